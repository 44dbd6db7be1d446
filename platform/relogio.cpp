/*
 * Supplies the library's clock, sleep and random bytes, each one first looking for a replacement
 * function set through define_relogio or define_fonte_aleatoria and otherwise using the system's.
 * All replacements sit behind one mutex, and readers take it only to copy or test the function.
 * The real random source is getrandom, fed through a 4096-byte pool in each thread that is emptied
 * whenever geracao_do_processo changes. agora_sistema_ns never looks at the replacement clock,
 * only at an atomic offset.
 */
#include "platform/relogio.h"

#include "platform/sistema.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <mutex>
#include <thread>

namespace plataforma {
namespace {

std::mutex& trava_seam() {
    // Allocated and never deleted, so the object outlives static destruction and calls made during
    // exit still find it.
    static auto* m = new std::mutex;
    return *m;
}
std::function<std::time_t()>& relogio_atual() {
    static auto* f = new std::function<std::time_t()>;
    return *f;
}
std::function<bool(unsigned char*, std::size_t)>& fonte_atual() {
    static auto* f = new std::function<bool(unsigned char*, std::size_t)>;
    return *f;
}

std::atomic<std::int64_t> adiantamento_sistema_ns{0};

}  // namespace

std::time_t agora() {
    std::function<std::time_t()> f;
    {
        std::lock_guard<std::mutex> t(trava_seam());
        f = relogio_atual();
    }
    // The function is copied under the lock and called after it is released, so a replacement
    // clock runs without holding the mutex.
    return f ? f() : std::time(nullptr);
}

std::uint32_t segundos_monotonicos() {
    {
        std::lock_guard<std::mutex> t(trava_seam());
        // With a fake clock, the monotonic seconds are its time_t cut to 32 bits, called while the
        // lock is still held.
        if (relogio_atual()) return static_cast<std::uint32_t>(relogio_atual()());
    }
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t agora_sistema_ns() {
    using namespace std::chrono;
    // The offset is simply added: an offset of 5,000,000,000 ns makes every reading 5 s later.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() + adiantamento_sistema_ns.load();
}

void define_adiantamento_sistema(std::chrono::nanoseconds adiantamento) {
    adiantamento_sistema_ns.store(adiantamento.count());
}

void dorme(std::chrono::milliseconds duracao) {
    bool falso;
    {
        std::lock_guard<std::mutex> t(trava_seam());
        falso = static_cast<bool>(relogio_atual());
    }
    // With a fake clock, a request for 500 ms sleeps only 10 ms; zero or negative durations do not
    // sleep at all.
    if (falso && duracao > std::chrono::milliseconds(10)) duracao = std::chrono::milliseconds(10);
    if (duracao.count() > 0) std::this_thread::sleep_for(duracao);
}

namespace {

bool le_do_sistema(unsigned char* destino, std::size_t quantidade) {
    while (quantidade > 0) {
        const ssize_t lidos = getrandom(destino, quantidade, 0);
        if (lidos < 0) {
            // An interrupted call is retried, and a short read advances the pointer until the
            // whole count is filled.
            if (errno == EINTR) continue;
            return false;
        }
        destino += lidos;
        quantidade -= static_cast<std::size_t>(lidos);
    }
    return true;
}

}  // namespace

bool bytes_aleatorios(unsigned char* destino, std::size_t quantidade) {
    // Checked before the null test, so a null buffer with a count of zero succeeds.
    if (quantidade == 0) return true;
    if (destino == nullptr) return false;
    std::function<bool(unsigned char*, std::size_t)> f;
    {
        std::lock_guard<std::mutex> t(trava_seam());
        f = fonte_atual();
    }
    if (f) return f(destino, quantidade);
    // The kernel's generator, a few kilobytes at a time: a build takes a
    // few bytes, and a system call costs more than they do. Each thread
    // has its own pool; a forked child never hands out its parent's bytes,
    // and a byte handed out is wiped from the pool.
    struct Reserva {
        unsigned char bytes[4096];
        // Starting as fully used makes the first request refill the pool.
        std::size_t usados = sizeof bytes;
        std::uint64_t processo = 0;
    };
    thread_local Reserva reserva;
    const std::uint64_t processo = geracao_do_processo();
    // A new generation (a fork) wipes the pool and marks it empty, so the child reads fresh bytes
    // from the kernel.
    if (reserva.processo != processo) {
        explicit_bzero(reserva.bytes, sizeof reserva.bytes);
        reserva.usados = sizeof reserva.bytes;
        reserva.processo = processo;
    }
    // Requests above 1024 bytes skip the pool and go straight to the kernel.
    if (quantidade > sizeof reserva.bytes / 4) return le_do_sistema(destino, quantidade);
    while (quantidade > 0) {
        if (reserva.usados == sizeof reserva.bytes) {
            if (!le_do_sistema(reserva.bytes, sizeof reserva.bytes)) return false;
            reserva.usados = 0;
        }
        // For example, 100 bytes with 30 left in the pool copy those 30, refill, then copy 70 from
        // the start.
        const std::size_t n = std::min(quantidade, sizeof reserva.bytes - reserva.usados);
        std::memcpy(destino, reserva.bytes + reserva.usados, n);
        explicit_bzero(reserva.bytes + reserva.usados, n);
        reserva.usados += n;
        destino += n;
        quantidade -= n;
    }
    return true;
}

void define_relogio(std::function<std::time_t()> relogio) {
    std::lock_guard<std::mutex> t(trava_seam());
    relogio_atual() = std::move(relogio);
}

void define_fonte_aleatoria(std::function<bool(unsigned char*, std::size_t)> fonte) {
    std::lock_guard<std::mutex> t(trava_seam());
    fonte_atual() = std::move(fonte);
}

}  // namespace plataforma
