// A short wait on the processor for what another thread is about to finish
// (a few microseconds), before falling back to sleeping: a sleep and its
// wake-up cost more than such a wait.
#pragma once

#include <chrono>

namespace plataforma {

// One turn of a waiting loop: lets the core's other thread run and keeps
// the loop from flooding the memory bus.
void pausa_de_giro();

// Checks `pronto` until it holds or `limite` has passed; whether it held.
template <class Condicao>
bool espera_curta(std::chrono::nanoseconds limite, Condicao&& pronto) {
    if (pronto()) return true;
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
        // The clock is read once per few turns: a turn is far shorter.
        for (int i = 0; i < 16; ++i) {
            pausa_de_giro();
            if (pronto()) return true;
        }
        if (std::chrono::steady_clock::now() >= fim) return pronto();
    }
}

}  // namespace plataforma
