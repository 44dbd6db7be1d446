// The tests reach the loopback stand-in of the issuing service (a
// component of the tools, which "zfw servicio-local" runs too) under the
// kit's names.
#pragma once

#include "tools/servico_local/servico_local.h"

#include <chrono>
#include <cstddef>
#include <thread>

namespace kit {

using servico_local::CAMINHO_CONSULTA;
using servico_local::CAMINHO_EMISSAO;
using servico_local::CAMINHO_EMISSAO_FW;
using servico_local::CAMINHO_EVENTO;
using servico_local::CAMINHO_TOKEN;
using servico_local::identidade_documento;
using servico_local::identidades_pendentes;
using servico_local::LancamentoLivro;
using servico_local::PortaRecusada;
using servico_local::RequisicaoGravada;
using servico_local::RespostaRoteirizada;
using servico_local::ServicoLocal;
using servico_local::TOKEN_ACESSO_PADRAO;
using servico_local::TOKEN_RENOVACAO_PADRAO;

// The requests the stand-in received at the documents' path so far.
inline std::size_t emissoes(const ServicoLocal& servico) {
    std::size_t n = 0;
    for (const auto& r : servico.requisicoes()) n += r.caminho == CAMINHO_EMISSAO_FW ? 1 : 0;
    return n;
}

// Waits until `n` of them came, `limite` at most; whether they did.
inline bool aguarda_emissoes(const ServicoLocal& servico, std::size_t n, std::chrono::milliseconds limite) {
    const auto prazo = std::chrono::steady_clock::now() + limite;
    while (emissoes(servico) < n) {
        if (std::chrono::steady_clock::now() >= prazo) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kit
