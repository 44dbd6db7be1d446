/*
 * Builds the service addresses from configuration or from built-in hosts, maps internal query
 * types to their reference endpoints, and fills an Informacoes block in outgoing JSON. The MAC
 * address for that block is read from the interfaces and kept for a minute in a process-wide
 * record guarded by a mutex.
 */
#include "service/enderecos.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/configuracao.h"
#include "core/texto.h"
#include "platform/relogio.h"
#include "platform/sistema.h"
#include "service/hosts.h"

namespace {

// Each part is printed as two hex digits, giving "01.02.09".
constexpr int VERSAO_MAIOR = 1, VERSAO_MENOR = 2, VERSAO_REVISAO = 9;
constexpr std::size_t TAMANHO_MINIMO_ENDERECO = 5;
// How long an address read from the interfaces is used again.
constexpr std::time_t VALIDADE_MAC = 60;

std::string mac_das_interfaces() {
    std::string hex = plataforma::endereco_mac();
    // Any length other than twelve characters gives the fixed zero text; "a1b2c3d4e5f6" becomes
    // "A1:B2:C3:D4:E5:F6".
    if (hex.size() != 12) return "00:00:00:00:00:00";
    std::string texto;
    for (std::size_t i = 0; i < 12; i += 2) {
        if (i > 0) texto += ':';
        texto += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        texto += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return texto;
}

}  // namespace

std::int32_t ambiente_servico(const Configuracao& configuracao) {
    auto valor = configuracao.pegaValor("AMBIENTE");
    // A missing or empty AMBIENTE gives 2; only 1 counts as production below, so any other value
    // selects the test hosts.
    if (!valor || valor->empty()) return 2;
    return converte_atoi(*valor);
}

std::string endereco_servico(const EnderecoServico& endereco, std::int32_t ambiente, const Configuracao& configuracao) {
    if (configuracao.temValor(endereco.chave)) {
        auto valor = configuracao.pegaValor(endereco.chave);
        // A configured override shorter than five characters is ignored in favour of the built-in
        // host.
        if (valor && valor->size() >= TAMANHO_MINIMO_ENDERECO) return *valor;
    }
    const bool producao = ambiente == 1;
    const char* host = endereco.autenticacao ? (producao ? zelvaro::HOST_AUTENTICACAO_PRODUCAO : zelvaro::HOST_AUTENTICACAO_TESTE)
                                             : (producao ? zelvaro::HOST_PRODUCAO : zelvaro::HOST_TESTE);
    return std::string("https://") + host + endereco.caminho;
}

std::string url_emissao(std::int32_t ambiente, const Configuracao& configuracao) {
    return endereco_servico(enderecos::EMISSAO, ambiente, configuracao);
}
std::string url_evento(std::int32_t ambiente, const Configuracao& configuracao) {
    return endereco_servico(enderecos::EVENTO, ambiente, configuracao);
}
std::string url_consulta(std::int32_t ambiente, const Configuracao& configuracao) {
    return endereco_servico(enderecos::CONSULTA, ambiente, configuracao);
}

// Unlisted types, 0 included, fall back to the query endpoint.
const EnderecoServico& endereco_referencia(std::int32_t tipoInterno) {
    switch (tipoInterno) {
        case 1: return enderecos::DADOS_EMISSOR;
        case 2: return enderecos::DESCRICOES;
        case 3: return enderecos::MOEDAS;
        case 4: return enderecos::PAISES;
        case 5: return enderecos::DEPARTAMENTOS;
        case 6: return enderecos::DISTRITOS;
        case 7: return enderecos::CIDADES;
        default: return enderecos::CONSULTA;
    }
}

std::string pega_endereco_mac() {
    // Reading the interfaces is a round trip to the kernel that every
    // request paid, on every caller's thread: the address is kept a minute.
    struct Lido {
        std::mutex mutex;
        std::string texto;
        std::optional<std::time_t> quando;
    };
    static auto* lido = new Lido;  // never destroyed: requests may run until the end
    const std::time_t agora = plataforma::agora();
    {
        std::lock_guard t(lido->mutex);
        // A stamp in the future, after the clock moved back, counts as stale and forces a new
        // read.
        if (lido->quando && agora >= *lido->quando && agora - *lido->quando < VALIDADE_MAC) return lido->texto;
    }
    // Read outside the lock so a slow read blocks no one; two threads may both read, and the last
    // to store wins.
    std::string texto = mac_das_interfaces();
    std::lock_guard t(lido->mutex);
    lido->texto = texto;
    lido->quando = agora;
    return texto;
}

// Null becomes an object; a value or Informacoes block of another type, or a JSON exception,
// returns false. The first argument is unused.
bool adiciona_informacoes(void*, nlohmann::json& valor) {
    try {
        if (valor.is_null()) valor = nlohmann::json::object();
        if (!valor.is_object()) return false;
        nlohmann::json& info = valor["Informacoes"];
        if (info.is_null()) info = nlohmann::json::object();
        if (!info.is_object()) return false;
        info["Framework"] = "ZelvaroFramework";
        info["VersaoFramework"] = formata_texto("%02x.%02x.%02x", VERSAO_MAIOR, VERSAO_MENOR, VERSAO_REVISAO);
        info["Plataforma"] = "Windows64";
        info["Impressora"] = "Termica nao fiscal";
        info["MAC"] = pega_endereco_mac();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}
