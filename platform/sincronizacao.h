// Locks and threads. One recursive mutex type stands in for every lock of
// the library (the same owner may take it again; waits have no limit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plataforma {

class MutexRecursivo {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

using Trava = std::lock_guard<MutexRecursivo>;

// Counting semaphore with a timed wait (printer workers, background worker).
class Semaforo {
public:
    explicit Semaforo(std::uint32_t inicial = 0, std::uint32_t maximo = 0x7fffffff);
    void libera(std::uint32_t quantas = 1);
    // True when a count was taken before the time ran out.
    bool espera(std::chrono::milliseconds limite);
    void espera();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint32_t contagem_;
    std::uint32_t maximo_;
};

}  // namespace plataforma
