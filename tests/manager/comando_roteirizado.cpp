/*
 * Shares one mutex-guarded state between a scripted query route and its readers.
 * define_roteiro_comando stores the script and installs the route, or removes the route when the
 * script is empty. Each route call records its request text, then answers through the script.
 */
#include "comando_roteirizado.h"

#include <mutex>

#include "manager/rotas.h"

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
    const bool vazio = !roteiro;
    {
        std::lock_guard t(estado().mutex);
        estado().roteiro = std::move(roteiro);
    }
    if (vazio) {
        define_rota_consultas(nullptr);
        return;
    }
    define_rota_consultas([](const char* dados) -> std::optional<std::string> {
        const std::string pedido = dados != nullptr ? dados : "";
        RoteiroComando r;
        {
            std::lock_guard t(estado().mutex);
            estado().pedidos.push_back(pedido);
            // Copied under the lock and called outside it, so a script may call pedidos_gravados
            // without deadlocking on the non-recursive mutex.
            r = estado().roteiro;
        }
        return r ? r(pedido) : std::nullopt;
    });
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

