// Locks and threads. One recursive mutex type stands in for every lock of
// the library (the same owner may take it again; waits have no limit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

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

// A counter threads can sleep on until it moves. std::atomic's own wait
// spins and yields first, which costs a crowd of waiters more than the
// short event they wait for (a shared flush).
class ContadorDespertador {
public:
    std::uint32_t valor() const { return valor_.load(std::memory_order_acquire); }
    void incrementa() { valor_.fetch_add(1, std::memory_order_release); }
    // Returns once the value is no longer `visto`.
    void esperaMudar(std::uint32_t visto);
    void acordaTodos();

private:
    std::atomic<std::uint32_t> valor_{0};
};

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

// A background thread that can be told to stop: its waits end at once when
// it is, so unloading never sits out a long sleep. Stopping joins.
class Trabalhador {
public:
    Trabalhador() = default;
    ~Trabalhador();
    Trabalhador(const Trabalhador&) = delete;
    Trabalhador& operator=(const Trabalhador&) = delete;

    // Runs corpo(*this) on a new thread; false when one is already running.
    bool inicia(std::function<void(Trabalhador&)> corpo);
    // Asks the thread to stop, wakes its wait and joins it. From the
    // thread itself it only asks (the owner joins later).
    void para();
    bool parando();
    // Waits up to `duracao`; false when a stop was asked (at once, then).
    bool aguarda(std::chrono::milliseconds duracao);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool parar_ = false;
    std::thread thread_;
};

}  // namespace plataforma
