#include "printing/raster/memoria_recibo.h"

#include "core/memoria_reusada.h"

namespace memoria_recibo {

namespace {

// A thread's store, apart from the DE build's cache so that receipts and
// builds on one thread do not push each other's buffers out.
class Armazem {
public:
    ~Armazem() { vivo() = false; }

    // Set while the thread's store can take buffers back: a buffer let go
    // during the thread's end, after its store is gone, is freed at once.
    static bool& vivo() {
        thread_local bool v = false;
        return v;
    }

    memoria_reusada::TextosGuardados textos{MINIMO, MAXIMO};
};

Armazem* armazem() {
    thread_local Armazem a;
    thread_local bool iniciado = (Armazem::vivo() = true);
    (void)iniciado;
    return Armazem::vivo() ? &a : nullptr;
}

}  // namespace

std::string toma(std::size_t capacidade) {
    if (capacidade >= MINIMO)
        if (Armazem* a = armazem()) return a->textos.toma(capacidade);
    std::string texto;
    texto.reserve(capacidade);
    return texto;
}

void devolve(std::string&& texto) noexcept {
    if (texto.capacity() >= MINIMO && Armazem::vivo()) armazem()->textos.devolve(std::move(texto), BYTES_MAXIMOS);
    else std::string().swap(texto);
}

Estado estado() {
    Armazem* a = armazem();
    return a ? Estado{a->textos.quantos(), a->textos.bytes()} : Estado{};
}

}  // namespace memoria_recibo
