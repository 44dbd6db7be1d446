#include "document/tabelas_codigos.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "core/texto.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

constexpr const char* ARQUIVO_CODIGOS = "TabelaCodigosDescricoes.json";
constexpr const char* ARQUIVO_MOEDAS = "TabelaMonedas.json";
constexpr const char* ARQUIVO_PAISES = "TabelaPaises.json";
constexpr const char* ARQUIVO_DEPARTAMENTOS = "TabelaDepartamentos.json";
constexpr const char* ARQUIVO_DISTRITOS = "TabelaDistritos.json";
constexpr const char* ARQUIVO_CIDADES = "TabelaCiudades.json";

[[noreturn]] void tabela_invalida(const char* arquivo, std::size_t indice, const char* problema) {
    throw std::runtime_error(formata_texto("tabela %s, entrada %zu: %s", arquivo, indice, problema));
}

// A visited entry must be an object; null entries have no members.
bool entrada_visitavel(const json& entrada, const char* arquivo, std::size_t indice) {
    if (entrada.is_null()) return false;
    if (!entrada.is_object()) tabela_invalida(arquivo, indice, "entrada nao e um objeto");
    return true;
}

// The description member, which must be a text when present.
const std::string* descricao_da_entrada(const json& entrada, const char* membro, const char* arquivo,
                                        std::size_t indice) {
    auto it = entrada.find(membro);
    if (it == entrada.end()) return nullptr;
    if (!it->is_string()) tabela_invalida(arquivo, indice, formata_texto("%s nao e um texto", membro).c_str());
    return &it->get_ref<const std::string&>();
}

// A code member against the searched code: equal texts; an empty search
// value takes any text, and then a member of another type is an error.
bool confere_codigo(const json& membro, std::string_view busca, const char* nome, const char* arquivo,
                    std::size_t indice) {
    if (busca.empty()) {
        if (!membro.is_string()) tabela_invalida(arquivo, indice, formata_texto("%s nao e um texto", nome).c_str());
        return true;
    }
    return membro.is_string() && membro.get_ref<const std::string&>() == busca;
}

// "MdaSequencial" as a 32-bit number.
std::uint32_t numero32(const json& valor) {
    if (valor.is_number_unsigned()) return static_cast<std::uint32_t>(valor.get<std::uint64_t>());
    if (valor.is_number_integer()) return static_cast<std::uint32_t>(valor.get<std::int64_t>());
    double d = valor.get<double>();
    if (!std::isfinite(d) || d <= -2147483649.0 || d >= 4294967296.0) return 0;
    return d < 0 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(d)) : static_cast<std::uint32_t>(d);
}

}  // namespace

std::string corta_utf8(std::string_view texto, std::size_t limite) {
    if (texto.size() <= limite) return std::string(texto);
    std::size_t n = limite;
    // Back up while the byte at the cut is a continuation byte.
    while (n > 0 && (static_cast<unsigned char>(texto[n]) & 0xC0) == 0x80) --n;
    return std::string(texto.substr(0, n));
}

TabelasCodigos::TabelasCodigos() {
    carregaCodigosDescricoes();
    carregaMonedas();
    carregaPaises();
    carregaDepartamentos();
    carregaDistritos();
    carregaCiudades();
}

int TabelasCodigos::carrega(const char* arquivo, json& valor, std::uint8_t& carregado) {
    valor = nullptr;
    carregado = 0;
    std::optional<std::string> texto = pega_dados_arquivo(expande_basedir(std::string("$BASEDIR/") + arquivo));
    if (!texto) return 0;
    try {
        valor = json::parse(*texto);
    } catch (const json::parse_error& e) {
        valor = nullptr;
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "Tabela de codigos %s ignorada: %s", arquivo, e.what());
        return 0;
    }
    if (valor.is_array() || valor.is_object()) carregado = valor.empty() ? 0 : 1;
    else carregado = valor.is_null() ? 0 : 1;
    return carregado;
}

int TabelasCodigos::carregaCodigosDescricoes() {
    return carrega(ARQUIVO_CODIGOS, codigosDescricoes_, codigosDescricoesCarregado_);
}
int TabelasCodigos::carregaMonedas() { return carrega(ARQUIVO_MOEDAS, moedas_, moedasCarregado_); }
int TabelasCodigos::carregaPaises() { return carrega(ARQUIVO_PAISES, paises_, paisesCarregado_); }
int TabelasCodigos::carregaDepartamentos() {
    return carrega(ARQUIVO_DEPARTAMENTOS, departamentos_, departamentosCarregado_);
}
int TabelasCodigos::carregaDistritos() { return carrega(ARQUIVO_DISTRITOS, distritos_, distritosCarregado_); }
int TabelasCodigos::carregaCiudades() { return carrega(ARQUIVO_CIDADES, cidades_, cidadesCarregado_); }

bool TabelasCodigos::buscaDescricao(std::uint32_t tipo, const char* codigo, const char* codigoAuxiliar,
                                    std::string& descricao) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    std::string_view busca(codigo);
    std::string_view buscaAuxiliar(codigoAuxiliar != nullptr ? codigoAuxiliar : "");
    std::size_t indice = 0;
    for (const json& entrada : codigosDescricoes_) {
        ++indice;
        if (!entrada_visitavel(entrada, ARQUIVO_CODIGOS, indice)) continue;
        // Every member of a visited entry is examined, in key order
        // ("DsaCodAuxiliar", "DsaCodigo", "DsaDescricao", "DsaTipo"), so a
        // bad member stops the scan even in an entry that would not match.
        bool auxiliarConfere = false, codigoConfere = false, tipoConfere = false;
        const std::string* texto = nullptr;
        for (auto it = entrada.begin(); it != entrada.end(); ++it) {
            const std::string& chave = it.key();
            if (chave == "DsaCodAuxiliar")
                auxiliarConfere = confere_codigo(*it, buscaAuxiliar, "DsaCodAuxiliar", ARQUIVO_CODIGOS, indice);
            else if (chave == "DsaCodigo")
                codigoConfere = confere_codigo(*it, busca, "DsaCodigo", ARQUIVO_CODIGOS, indice);
            else if (chave == "DsaDescricao")
                texto = descricao_da_entrada(entrada, "DsaDescricao", ARQUIVO_CODIGOS, indice);
            else if (chave == "DsaTipo")
                tipoConfere = it->is_number() && *it == json(tipo);
        }
        if (tipoConfere && codigoConfere && auxiliarConfere && texto != nullptr) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaMoneda(const char* codigo, std::string& descricao, std::uint32_t& sequencial) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    std::string_view busca(codigo);
    std::size_t indice = 0;
    for (const json& entrada : moedas_) {
        ++indice;
        if (!entrada_visitavel(entrada, ARQUIVO_MOEDAS, indice)) continue;
        const std::string* texto = descricao_da_entrada(entrada, "MdaDescricao", ARQUIVO_MOEDAS, indice);
        auto seq = entrada.find("MdaSequencial");
        if (seq != entrada.end() && !seq->is_number())
            tabela_invalida(ARQUIVO_MOEDAS, indice, "MdaSequencial nao e um numero");
        auto cod = entrada.find("MdaCodigo");
        bool confere = cod != entrada.end() && cod->is_string() && cod->get_ref<const std::string&>() == busca;
        if (confere && texto != nullptr && seq != entrada.end()) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            sequencial = numero32(*seq);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaPais(const char* codigo, std::string& descricao) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    std::string_view busca(codigo);
    std::size_t indice = 0;
    for (const json& entrada : paises_) {
        ++indice;
        if (!entrada_visitavel(entrada, ARQUIVO_PAISES, indice)) continue;
        const std::string* texto = descricao_da_entrada(entrada, "PaisDescricao", ARQUIVO_PAISES, indice);
        auto cod = entrada.find("PaisCodigo");
        bool confere = cod != entrada.end() && cod->is_string() && cod->get_ref<const std::string&>() == busca;
        if (confere && texto != nullptr) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaNumerica(const json& tabela, const char* arquivo, const char* membroCodigo,
                                   const char* membroDescricao, const char* codigo,
                                   std::string& descricao) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    const json numero(converte_atoi(codigo));
    std::size_t indice = 0;
    for (const json& entrada : tabela) {
        ++indice;
        if (!entrada_visitavel(entrada, arquivo, indice)) continue;
        const std::string* texto = descricao_da_entrada(entrada, membroDescricao, arquivo, indice);
        auto cod = entrada.find(membroCodigo);
        bool confere = cod != entrada.end() && cod->is_number() && *cod == numero;
        if (confere && texto != nullptr) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaDepartamento(const char* codigo, std::string& descricao) const {
    return buscaNumerica(departamentos_, ARQUIVO_DEPARTAMENTOS, "DepCodigo", "DepDescricao", codigo, descricao);
}
bool TabelasCodigos::buscaDistrito(const char* codigo, std::string& descricao) const {
    return buscaNumerica(distritos_, ARQUIVO_DISTRITOS, "DisCodigo", "DisDescricao", codigo, descricao);
}
bool TabelasCodigos::buscaCiudad(const char* codigo, std::string& descricao) const {
    return buscaNumerica(cidades_, ARQUIVO_CIDADES, "CidCodigo", "CidDescricao", codigo, descricao);
}
