// The tests reach the loopback stand-in of the issuing service (a
// component of the tools, which "zfw servicio-local" runs too) under the
// kit's names.
#pragma once

#include "tools/servico_local/servico_local.h"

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

}  // namespace kit
