// Security code and CDC (the 44-character control code) of a DE.
#include "core/log.h"
#include "core/texto.h"
#include "document/de.h"
#include "platform/relogio.h"

#include <cctype>
#include <utility>

namespace {

constexpr std::uint32_t UM_BILHAO = 1000000000u;
// Largest multiple of 10^9 that fits in 32 bits: values from here on are
// drawn again so that every code is equally likely.
constexpr std::uint32_t LIMITE_SORTEIO = 4u * UM_BILHAO;
constexpr int TENTATIVAS_SORTEIO = 64;

bool so_digitos(std::string_view texto) {
    for (char c : texto)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Characters from `inicio` (0-based), as many as there are.
std::string trecho(const std::string& texto, std::size_t inicio, std::size_t tamanho) {
    if (inicio >= texto.size()) return std::string();
    return texto.substr(inicio, tamanho);
}

}  // namespace

int DE::digitoVerificadorCDC(std::string_view corpo) {
    std::string digitos;
    digitos.reserve(corpo.size() * 2);
    for (char c : corpo) {
        if (c >= '0' && c <= '9') digitos.push_back(c);
        else digitos += std::to_string(static_cast<int>(static_cast<signed char>(c)));
    }
    // Signed 32-bit sum with wrap-around (only absurdly long bodies reach it).
    std::uint32_t soma = 0;
    std::int32_t peso = 2;
    for (auto it = digitos.rbegin(); it != digitos.rend(); ++it) {
        std::int32_t valor = static_cast<std::int32_t>(*it) - '0';
        soma += static_cast<std::uint32_t>(valor * peso);
        peso = peso == 11 ? 2 : peso + 1;
    }
    std::int32_t resto = static_cast<std::int32_t>(soma) % 11;
    return resto > 1 ? 11 - resto : 0;
}

std::optional<std::string> DE::geraCodigoSeguranca() {
    for (int i = 0; i < TENTATIVAS_SORTEIO; ++i) {
        unsigned char b[4];
        if (!plataforma::bytes_aleatorios(b, sizeof b)) return std::nullopt;
        std::uint32_t n = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
                          (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
        if (n < LIMITE_SORTEIO) return formata_texto("%09u", n % UM_BILHAO);
    }
    return std::nullopt;
}

std::optional<std::string> DE::corpoCDC(const CamposDE& c, const std::string& codigoSeguranca) {
    // Each part with its exact width, all digits: anything else would
    // shift the parts after it.
    const std::pair<const std::string*, std::size_t> partes[] = {
        {&c.tipoDocumento, 2},   {&c.ruc, 8},         {&c.digitoVerificadorRuc, 1}, {&c.estabelecimento, 3},
        {&c.pontoExpedicao, 3},  {&c.numeroTexto, 7}, {&c.tipoContribuinte, 1},     {&codigoSeguranca, 9},
    };
    for (const auto& [parte, largura] : partes)
        if (parte->size() != largura || !so_digitos(*parte)) return std::nullopt;
    if (c.dataEmissao.size() < 10 || !so_digitos(trecho(c.dataEmissao, 0, 4)) ||
        !so_digitos(trecho(c.dataEmissao, 5, 2)) || !so_digitos(trecho(c.dataEmissao, 8, 2)))
        return std::nullopt;

    std::string corpo;
    corpo.reserve(44);
    corpo += c.tipoDocumento;
    corpo += c.ruc;
    corpo += c.digitoVerificadorRuc;
    corpo += c.estabelecimento;
    corpo += c.pontoExpedicao;
    corpo += c.numeroTexto;
    corpo += c.tipoContribuinte;
    corpo += trecho(c.dataEmissao, 0, 4);
    corpo += trecho(c.dataEmissao, 5, 2);
    corpo += trecho(c.dataEmissao, 8, 2);
    // The emission type of the CDC is "1" also in contingency.
    corpo += '1';
    corpo += codigoSeguranca;
    return corpo;
}

bool DE::calculaCDC() {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "DE::calculaCDC : ini");

    // A document that already carries its code keeps it (and so its CDC).
    std::optional<std::string> existente;
    if (documentoFinal_) {
        const NoJSON* valor = pega_referencia_json(documentoFinal_->arvore(), "/EnvioPY/IdDocumento/NumCodigoSeguridad");
        if (valor != nullptr && (valor->is_string() || valor->tipo() == NoJSON::Tipo::Inteiro ||
                                 valor->tipo() == NoJSON::Tipo::SemSinal)) {
            std::string texto = texto_decodificado(*valor);
            if (texto.size() == 9 && so_digitos(texto)) existente = texto;
        }
    }
    if (existente) {
        id_.codigoSeguranca = *existente;
    } else if (auto novo = geraCodigoSeguranca()) {
        id_.codigoSeguranca = *novo;
    } else {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DE::calculaCDC : sem numeros aleatorios para o codigo de seguranca");
        return recusa("Sin números aleatorios para el código de seguridad.");
    }

    std::optional<std::string> corpo = corpoCDC(campos_, id_.codigoSeguranca);
    if (!corpo) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DE::calculaCDC : partes do CDC com tamanho ou digitos invalidos");
        return recusa("Partes del CDC con tamaño o dígitos inválidos.");
    }
    id_.digitoVerificador = std::string(1, static_cast<char>('0' + digitoVerificadorCDC(*corpo)));
    id_.cdc = std::move(*corpo) + id_.digitoVerificador;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "DE::calculaCDC : fim");
    return true;
}
