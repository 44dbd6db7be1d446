/*
 * Waits that a stop flag can cut short: a poll on one descriptor in slices of at most 50 ms, and a
 * sleep in steps of at most 100 ms, each checking the flag between slices.
 */
#include "printing/drivers/espera.h"

#include "platform/relogio.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>

namespace {

bool parado(const std::atomic<bool>* parada) { return parada != nullptr && parada->load(std::memory_order_acquire); }

}  // namespace

int espera_descritor(int fd, short evento, std::uint32_t milissegundos, const std::atomic<bool>* parada) {
    using namespace std::chrono;
    const auto fim = steady_clock::now() + milliseconds(milissegundos);
    for (;;) {
        if (parado(parada)) return 0;
        const auto resta = duration_cast<milliseconds>(fim - steady_clock::now()).count();
        pollfd p{fd, evento, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(resta, 0, 50)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // An error or invalid-descriptor flag counts only when the awaited event is absent; a
        // hang-up alone still returns 1.
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & evento) ? -1 : 1;
        if (resta <= 0) return 0;
    }
}

bool pausa_interrompivel(std::chrono::milliseconds duracao, const std::atomic<bool>* parada) {
    using namespace std::chrono;
    while (duracao.count() > 0) {
        if (parado(parada)) return false;
        // A 250 ms pause sleeps 100, 100 and 50 ms, so a stop is noticed within one step.
        const milliseconds passo = std::min(duracao, milliseconds(100));
        plataforma::dorme(passo);
        duracao -= passo;
    }
    return !parado(parada);
}
