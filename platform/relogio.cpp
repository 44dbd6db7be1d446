#include "platform/relogio.h"

#include <sys/random.h>

#include <cerrno>

#include <mutex>
#include <thread>

namespace plataforma {
namespace {

std::mutex& trava_seam() {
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

}  // namespace

std::time_t agora() {
    std::function<std::time_t()> f;
    {
        std::lock_guard<std::mutex> t(trava_seam());
        f = relogio_atual();
    }
    return f ? f() : std::time(nullptr);
}

std::uint32_t segundos_monotonicos() {
    {
        std::lock_guard<std::mutex> t(trava_seam());
        if (relogio_atual()) return static_cast<std::uint32_t>(relogio_atual()());
    }
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

void dorme(std::chrono::milliseconds duracao) {
    bool falso;
    {
        std::lock_guard<std::mutex> t(trava_seam());
        falso = static_cast<bool>(relogio_atual());
    }
    if (falso && duracao > std::chrono::milliseconds(10)) duracao = std::chrono::milliseconds(10);
    if (duracao.count() > 0) std::this_thread::sleep_for(duracao);
}

bool bytes_aleatorios(unsigned char* destino, std::size_t quantidade) {
    if (quantidade == 0) return true;
    if (destino == nullptr) return false;
    std::function<bool(unsigned char*, std::size_t)> f;
    {
        std::lock_guard<std::mutex> t(trava_seam());
        f = fonte_atual();
    }
    if (f) return f(destino, quantidade);
    // The kernel's generator directly: one call, where the library's
    // generator also checks for a fork on every call.
    while (quantidade > 0) {
        const ssize_t lidos = getrandom(destino, quantidade, 0);
        if (lidos < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        destino += lidos;
        quantidade -= static_cast<std::size_t>(lidos);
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
