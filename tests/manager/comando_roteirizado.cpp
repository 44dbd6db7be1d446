#include "comando_roteirizado.h"

#include <mutex>

#include "manager/comando.h"

namespace teste {

namespace {

struct Estado {
    std::mutex mutex;
    RoteiroComando roteiro;
    std::vector<std::string> pedidos;
};

Estado& estado() {
    static Estado e;
    return e;
}

}  // namespace

void define_roteiro_comando(RoteiroComando roteiro) {
    std::lock_guard t(estado().mutex);
    estado().roteiro = std::move(roteiro);
}

std::vector<std::string> pedidos_gravados() {
    std::lock_guard t(estado().mutex);
    return estado().pedidos;
}

void limpa_pedidos() {
    std::lock_guard t(estado().mutex);
    estado().pedidos.clear();
}

}  // namespace teste

// The command layer, as the start-up queries see it.
std::optional<std::string> emiteDocumento(const char* dados, const char* parametros) {
    const std::string pedido = dados != nullptr ? dados : "";
    teste::RoteiroComando roteiro;
    {
        std::lock_guard t(teste::estado().mutex);
        teste::estado().pedidos.push_back(pedido);
        roteiro = teste::estado().roteiro;
    }
    (void)parametros;
    return roteiro ? roteiro(pedido) : std::nullopt;
}
