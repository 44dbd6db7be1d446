// Clock, sleeps and random numbers: every use in the library goes through
// here so that tests can replace them (a fake clock, a fixed random source).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

namespace plataforma {

// Seconds since 1970 (UTC), as time(nullptr) gives them.
std::time_t agora();

// Monotonic seconds for short deadlines; never runs backwards.
std::uint32_t segundos_monotonicos();

// The system's real time in nanoseconds since 1970: the clock file times
// are stamped with (the application's clock above may be set to any date).
std::int64_t agora_sistema_ns();

// Sleeps the calling thread. With a fake clock installed the sleep still
// happens in real time (threads must make progress), but is capped short.
void dorme(std::chrono::milliseconds duracao);

// Fills the buffer with cryptographically strong random bytes (the
// kernel's generator unless a test source is installed). False when none
// could be had.
bool bytes_aleatorios(unsigned char* destino, std::size_t quantidade);

// Test seams. An empty function restores the real source.
void define_relogio(std::function<std::time_t()> relogio);
void define_fonte_aleatoria(std::function<bool(unsigned char*, std::size_t)> fonte);
// Runs agora_sistema_ns() this far ahead (zero restores it): files just
// written look as old as a test needs, without waiting.
void define_adiantamento_sistema(std::chrono::nanoseconds adiantamento);

}  // namespace plataforma
