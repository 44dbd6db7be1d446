#include "printing/raster/memoria_recibo.h"

#include "core/da_thread.h"
#include "core/memoria_reusada.h"

namespace memoria_recibo {

namespace {

// A thread's store, apart from the DE build's cache so that receipts and
// builds on one thread do not push each other's buffers out. A buffer let
// go during the thread's end, after its store is gone, is freed at once.
struct Armazem {
    memoria_reusada::TextosGuardados textos{MINIMO, MAXIMO};
};

using ArmazemDaThread = da_thread::Objeto<Armazem>;

}  // namespace

std::string toma(std::size_t capacidade) {
    if (capacidade >= MINIMO)
        if (Armazem* a = ArmazemDaThread::obtem()) return a->textos.toma(capacidade);
    std::string texto;
    texto.reserve(capacidade);
    return texto;
}

void devolve(std::string&& texto) noexcept {
    Armazem* a = texto.capacity() >= MINIMO ? ArmazemDaThread::existente() : nullptr;
    if (a != nullptr) a->textos.devolve(std::move(texto), BYTES_MAXIMOS);
    else std::string().swap(texto);
}

Estado estado() {
    Armazem* a = ArmazemDaThread::obtem();
    return a ? Estado{a->textos.quantos(), a->textos.bytes()} : Estado{};
}

}  // namespace memoria_recibo
