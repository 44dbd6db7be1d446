// Security code and CDC (the 44-character control code) of a DE.
#include "core/log.h"
#include "core/texto.h"
#include "document/de.h"
#include "platform/relogio.h"

#include <cctype>

namespace {

constexpr std::uint32_t UM_BILHAO = 1000000000u;
// Largest multiple of 10^9 that fits in 32 bits: values from here on are
// drawn again so that every code is equally likely.
constexpr std::uint32_t LIMITE_SORTEIO = 4u * UM_BILHAO;
constexpr int TENTATIVAS_SORTEIO = 64;

bool nove_digitos(const std::string& texto) {
    if (texto.size() != 9) return false;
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

int DE::calculaCDC() {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "DE::calculaCDC : ini");

    // A document that already carries its code keeps it (and so its CDC).
    std::optional<std::string> existente;
    if (documentoFinal) {
        const json* valor = pega_referencia_json(documentoFinal->valor(), "/EnvioPY/IdDocumento/NumCodigoSeguridad");
        if (valor != nullptr && (valor->is_string() || valor->is_number_integer())) {
            std::string texto = valor->is_string() ? valor->get<std::string>() : valor->dump();
            if (nove_digitos(texto)) existente = texto;
        }
    }
    if (existente) {
        codigoSeguranca = *existente;
    } else if (auto novo = geraCodigoSeguranca()) {
        codigoSeguranca = *novo;
    } else {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DE::calculaCDC : sem numeros aleatorios para o codigo de seguranca");
        codigoErro = ERRO_GERAL;
        return -1;
    }

    std::string corpo;
    corpo.reserve(48);
    corpo += tipoDocumento;
    corpo += ruc;
    corpo += digitoVerificadorRuc;
    corpo += estabelecimento;
    corpo += pontoExpedicao;
    corpo += numeroTexto;
    corpo += tipoContribuinte;
    corpo += trecho(dataEmissao, 0, 4);
    corpo += trecho(dataEmissao, 5, 2);
    corpo += trecho(dataEmissao, 8, 2);
    // The emission type of the CDC is "1" also in contingency.
    corpo += '1';
    corpo += codigoSeguranca;

    int dv = digitoVerificadorCDC(corpo);
    digitoVerificador = std::string(1, static_cast<char>('0' + dv));
    cdc = corpo + digitoVerificador;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "DE::calculaCDC : fim");
    return 0;
}
