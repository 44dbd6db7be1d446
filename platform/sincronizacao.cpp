/*
 * Provides a counting semaphore and a stoppable worker thread, both built on a mutex and a
 * condition variable, and a counter that waits through Linux futexes. The worker's stop flag, its
 * thread handle and its waits share one mutex.
 */
#include "platform/sincronizacao.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace plataforma {

// A starting count above the maximum is cut to the maximum.
Semaforo::Semaforo(std::uint32_t inicial, std::uint32_t maximo)
    : contagem_(std::min(inicial, maximo)), maximo_(maximo) {}

void Semaforo::libera(std::uint32_t quantas) {
    if (quantas == 0) return;
    {
        std::lock_guard<std::mutex> t(m_);
        // Never above the maximum: the surplus is dropped.
        contagem_ = (quantas > maximo_ - contagem_) ? maximo_ : contagem_ + quantas;
    }
    // Several released counts can feed several waiters, so all are woken.
    if (quantas == 1) cv_.notify_one();
    else cv_.notify_all();
}

bool Semaforo::espera(std::chrono::milliseconds limite) {
    std::unique_lock<std::mutex> t(m_);
    // A negative limit becomes zero, a single check with no wait.
    if (limite.count() < 0) limite = std::chrono::milliseconds(0);
    // The predicate is checked again after each wake, so a spurious wake takes nothing.
    if (!cv_.wait_for(t, limite, [this] { return contagem_ > 0; })) return false;
    --contagem_;
    return true;
}

void Semaforo::espera() {
    std::unique_lock<std::mutex> t(m_);
    cv_.wait(t, [this] { return contagem_ > 0; });
    --contagem_;
}

Trabalhador::~Trabalhador() {
    para();
    // Destroyed by its own thread: nobody else can join it any more.
    std::lock_guard<std::mutex> t(m_);
    // When the worker's own thread destroys it, para could not join, so the thread is detached.
    if (thread_.joinable()) thread_.detach();
}

bool Trabalhador::inicia(std::function<void(Trabalhador&)> corpo) {
    std::lock_guard<std::mutex> t(m_);
    // A finished, joined thread can be started again, since parar_ is reset.
    if (thread_.joinable() || !corpo) return false;
    parar_ = false;
    thread_ = std::thread([this, c = std::move(corpo)] { c(*this); });
    return true;
}

void Trabalhador::para() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_);
        parar_ = true;
        // The handle is moved out so the join runs without the mutex, which the body still needs
        // for parando and aguarda.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
}

bool Trabalhador::parando() {
    std::lock_guard<std::mutex> t(m_);
    return parar_;
}

bool Trabalhador::aguarda(std::chrono::milliseconds duracao) {
    std::unique_lock<std::mutex> t(m_);
    if (duracao.count() < 0) duracao = std::chrono::milliseconds(0);
    // True only when the whole duration passed with no stop asked.
    return !cv_.wait_for(t, duracao, [this] { return parar_; });
}

// The futex calls treat the atomic as a plain 32-bit word, which this layout check guarantees.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void ContadorDespertador::esperaMudar(std::uint32_t visto) {
    // The kernel sleeps only while the word still holds `visto`, so a
    // change between the load and the call is never missed.
    while (valor() == visto)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&valor_), FUTEX_WAIT_PRIVATE, visto, nullptr, nullptr,
                  0);
}

// Wakes every waiter; the value must be changed first (incrementa), or esperaMudar sends them back
// to sleep.
void ContadorDespertador::acordaTodos() {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&valor_), FUTEX_WAKE_PRIVATE,
              std::numeric_limits<int>::max(), nullptr, nullptr, 0);
}

}  // namespace plataforma
