// Waits that a stop request cuts short: the drivers' and the workers'.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Waits up to `milissegundos` for `evento` (poll) on `fd`, in short slices
// so that a stop is seen: 1 ready, 0 time out or stopped, -1 error.
int espera_descritor(int fd, short evento, std::uint32_t milissegundos, const std::atomic<bool>* parada);

// Sleeps through the clock seam in steps of at most 100 ms; false (at
// once) when a stop was asked.
bool pausa_interrompivel(std::chrono::milliseconds duracao, const std::atomic<bool>* parada);
