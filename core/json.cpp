// Slash-path access to nlohmann-json values and the DocumentoJSON holder.

#include "core/json.h"

#include "core/cripto.h"
#include "core/json_texto.h"
#include "core/log.h"
#include "core/memoria_reusada.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <utility>

using json_texto::texto_utf8;

namespace {

// Longest path component the lookups accept; a longer one is "not found".
constexpr std::size_t TAMANHO_MAXIMO_COMPONENTE = 111;

// Room added to the format's own length when a lookup path is formatted.
constexpr std::size_t FOLGA_FORMATO_CAMINHO = 65536;

// The components of a slash path, one at a time; leading and doubled "/"
// are skipped.
class Componentes {
public:
    explicit Componentes(std::string_view caminho) : resto_(caminho) {}

    // The next component; false when there is none left.
    bool proximo(std::string_view& parte) {
        std::size_t inicio = resto_.find_first_not_of('/');
        if (inicio == std::string_view::npos) {
            resto_ = {};
            return false;
        }
        resto_.remove_prefix(inicio);
        std::size_t fim = std::min(resto_.find('/'), resto_.size());
        parte = resto_.substr(0, fim);
        resto_.remove_prefix(fim);
        return true;
    }

private:
    std::string_view resto_;
};

// How many components the path has; 0 when it has none or one is too long
// (such a path finds nothing).
std::size_t conta_componentes(std::string_view caminho) {
    Componentes partes(caminho);
    std::size_t quantidade = 0;
    for (std::string_view parte; partes.proximo(parte);) {
        if (parte.size() > TAMANHO_MAXIMO_COMPONENTE) {
            return 0;
        }
        ++quantidade;
    }
    return quantidade;
}

bool so_digitos(std::string_view texto) {
    if (texto.empty()) {
        return false;
    }
    for (char c : texto) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// One step: an array element when the value is an array and the component
// is all digits, otherwise an object member. nullptr when there is none.
// The element a component names in an array of `tamanho` elements.
std::optional<std::size_t> indice(std::string_view componente, std::size_t tamanho) {
    std::size_t i = 0;
    auto [fim, erro] = std::from_chars(componente.data(), componente.data() + componente.size(), i);
    if (erro != std::errc() || fim != componente.data() + componente.size() || i >= tamanho) return std::nullopt;
    return i;
}

template <typename J>
J* passo(J& atual, std::string_view componente) {
    if (atual.is_array() && so_digitos(componente)) {
        const std::optional<std::size_t> i = indice(componente, atual.size());
        return i ? &atual[*i] : nullptr;
    }
    if (atual.is_object()) {
        auto it = atual.find(componente);
        if (it == atual.end()) {
            return nullptr;
        }
        return &*it;
    }
    return nullptr;
}

const NoJSON* passo(const NoJSON& atual, std::string_view componente) {
    if (atual.is_array() && so_digitos(componente)) {
        const std::optional<std::size_t> i = indice(componente, atual.size());
        return i ? &atual.elementos()[*i] : nullptr;
    }
    return atual.membro(componente);
}

// The tree's nodes live in its own memory: only the view is const.
NoJSON* passo(NoJSON& atual, std::string_view componente) {
    return const_cast<NoJSON*>(passo(std::as_const(atual), componente));
}

// Follows the first `quantidade` components of the path.
template <typename J>
J* segue_componentes(J& documento, std::string_view caminho, std::size_t quantidade) {
    Componentes partes(caminho);
    J* atual = &documento;
    std::string_view parte;
    for (std::size_t i = 0; i < quantidade && partes.proximo(parte); ++i) {
        atual = passo(*atual, parte);
        if (atual == nullptr) {
            return nullptr;
        }
    }
    return atual;
}

template <typename J>
const J* segue(const J& documento, std::string_view caminho) {
    if (documento.is_null()) {
        return nullptr;
    }
    // One member name, the most frequent path, needs no splitting.
    if (!caminho.empty() && caminho.size() <= TAMANHO_MAXIMO_COMPONENTE && caminho.find('/') == std::string_view::npos) {
        return passo(documento, caminho);
    }
    std::size_t quantidade = conta_componentes(caminho);
    if (quantidade == 0) {
        return nullptr;
    }
    return segue_componentes(documento, caminho, quantidade);
}

// The library's compact text of the value (dump(-1), no ASCII escaping),
// appended. The library itself writes floats, text that is not UTF-8 and
// anything unusual; the rest is written here, the same bytes without the
// library's character-by-character path (a document's text is mostly
// plain strings, among them the long Base64 of its XML).
void escreve_compacto(const json& valor, std::string& saida, json::error_handler_t erros) {
    auto escreve_texto = [&saida, erros](const std::string& texto) { json_texto::escreve_texto(texto, saida, erros); };
    switch (valor.type()) {
        case json::value_t::object: {
            saida += '{';
            bool primeiro = true;
            for (auto it = valor.begin(); it != valor.end(); ++it) {
                if (!primeiro) {
                    saida += ',';
                }
                primeiro = false;
                escreve_texto(it.key());
                saida += ':';
                escreve_compacto(it.value(), saida, erros);
            }
            saida += '}';
            break;
        }
        case json::value_t::array: {
            saida += '[';
            bool primeiro = true;
            for (const json& elemento : valor) {
                if (!primeiro) {
                    saida += ',';
                }
                primeiro = false;
                escreve_compacto(elemento, saida, erros);
            }
            saida += ']';
            break;
        }
        case json::value_t::string:
            escreve_texto(valor.get_ref<const std::string&>());
            break;
        case json::value_t::boolean:
            saida += valor.get<bool>() ? "true" : "false";
            break;
        case json::value_t::null:
            saida += "null";
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            char numero[24];
            std::to_chars_result fim = valor.is_number_unsigned()
                                           ? std::to_chars(numero, numero + sizeof numero, valor.get<std::uint64_t>())
                                           : std::to_chars(numero, numero + sizeof numero, valor.get<std::int64_t>());
            saida.append(numero, fim.ptr);
            break;
        }
        default:
            saida += valor.dump(-1, ' ', false, erros);
            break;
    }
}

// Deepest nesting of arrays and objects in a JSON text (brackets inside
// strings do not count); stops counting past `limite`.
std::size_t profundidade_json(std::string_view texto, std::size_t limite) {
    std::size_t profundidade = 0, maxima = 0;
    bool emTexto = false, escape = false;
    for (char c : texto) {
        if (emTexto) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') emTexto = false;
            continue;
        }
        if (c == '"') {
            emTexto = true;
        } else if (c == '[' || c == '{') {
            if (++profundidade > maxima && (maxima = profundidade) > limite) break;
        } else if ((c == ']' || c == '}') && profundidade > 0) {
            --profundidade;
        }
    }
    return maxima;
}

// Length of the value's compact text when no string needs escapes (a
// number not an integer counted at its longest): the text is made in one
// buffer of about its size, not grown by doubling past it.
std::size_t tamanho_previsto(const json& valor) {
    switch (valor.type()) {
        case json::value_t::object: {
            const auto& membros = valor.get_ref<const json::object_t&>();
            std::size_t tamanho = 1 + std::max<std::size_t>(membros.size(), 1);  // braces and commas
            for (const auto& [chave, membro] : membros) tamanho += chave.size() + 3 + tamanho_previsto(membro);
            return tamanho;
        }
        case json::value_t::array: {
            const auto& elementos = valor.get_ref<const json::array_t&>();
            std::size_t tamanho = 1 + std::max<std::size_t>(elementos.size(), 1);
            for (const json& elemento : elementos) tamanho += tamanho_previsto(elemento);
            return tamanho;
        }
        case json::value_t::string: return valor.get_ref<const std::string&>().size() + 2;
        case json::value_t::boolean: return 5;
        case json::value_t::null: return 4;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            const bool negativo = valor.is_number_integer() && valor.get<std::int64_t>() < 0;
            const std::uint64_t n = valor.get<std::uint64_t>();
            return json_texto::digitos(negativo ? 0 - n : n, negativo);
        }
        default: return 24;
    }
}

std::string serializa_compacto(const json& valor, json::error_handler_t erros = json::error_handler_t::replace) {
    // Text that is not valid UTF-8 (only possible through the writers)
    // is still given back, with U+FFFD in place of the bad bytes.
    std::string texto;
    texto.reserve(tamanho_previsto(valor));
    escreve_compacto(valor, texto, erros);
    return texto;
}

// Gives the value the types that parsing its text gives (a non-negative
// integer reads back unsigned); false when its text would not read back as
// the same value (a number that is not finite is written "null").
bool normaliza_como_lido(json& valor) {
    switch (valor.type()) {
        case json::value_t::object:
        case json::value_t::array:
            for (json& elemento : valor) {
                if (!normaliza_como_lido(elemento)) {
                    return false;
                }
            }
            return true;
        case json::value_t::number_integer:
            if (valor.get<std::int64_t>() >= 0) {
                valor = static_cast<std::uint64_t>(valor.get<std::int64_t>());
            }
            return true;
        case json::value_t::number_float:
            return std::isfinite(valor.get<double>());
        case json::value_t::binary:
        case json::value_t::discarded:
            return false;
        default:
            return true;
    }
}

// The compact text of an object or a non-empty array that parses back to
// exactly the value (normalised in place first, unless `jaFiel` says it
// is known to); nothing when no text does (bytes that are not UTF-8, a
// number that is not finite).
std::optional<std::string> texto_fiel(json& valor, bool jaFiel = false) {
    if (!(valor.is_object() || (valor.is_array() && !valor.empty()))) {
        return std::nullopt;
    }
    // A value known to read back from its text is written as it stands.
    if (jaFiel) {
        return serializa_compacto(valor);
    }
    if (!normaliza_como_lido(valor)) {
        return std::nullopt;
    }
    try {
        return serializa_compacto(valor, json::error_handler_t::strict);
    } catch (const json::type_error&) {
        return std::nullopt;
    }
}

// The member a path sets: its last component.
std::string_view ultimo_componente(std::string_view caminho) {
    std::string_view membro = caminho.substr(0, caminho.find_last_not_of('/') + 1);
    membro.remove_prefix(membro.find_last_of('/') + 1);
    return membro;
}

int grava(json& documento, std::string_view caminho, json valor) {
    if (documento.is_null()) {
        return 0;
    }
    std::size_t quantidade = conta_componentes(caminho);
    if (quantidade == 0) {
        return 0;
    }
    json* atual = segue_componentes(documento, caminho, quantidade - 1);
    if (atual == nullptr || !atual->is_object()) {
        return 0;
    }
    (*atual)[std::string(ultimo_componente(caminho))] = std::move(valor);
    return 1;
}

int grava_arvore(ArvoreJSON& arvore, std::string_view caminho, NoJSON valor) {
    NoJSON& raiz = arvore.raizMutavel();
    if (raiz.is_null()) return 0;
    const std::size_t quantidade = conta_componentes(caminho);
    if (quantidade == 0) return 0;
    NoJSON* atual = segue_componentes(raiz, caminho, quantidade - 1);
    if (atual == nullptr || !atual->is_object()) return 0;
    arvore.gravaMembro(*atual, ultimo_componente(caminho), valor);
    return 1;
}

NoJSON no_inteiro(std::uint32_t numero) {
    // Kept with the type its text reads back as (a value not below zero
    // is unsigned).
    const auto valor = static_cast<std::int32_t>(numero);
    return valor < 0 ? NoJSON::inteiro(valor) : NoJSON::semSinal(static_cast<std::uint64_t>(valor));
}

std::string serializa_compacto(const NoJSON& valor) {
    std::string texto;
    texto.reserve(tamanho_previsto(valor));
    escreve_compacto(valor, texto);
    return texto;
}

// A number kept as written, in plain decimal notation: the digits as sent,
// the point moved by the exponent. A text whose plain form would be longer
// than any field takes stays as written.
std::string numero_simples(std::string_view escrito) {
    constexpr std::size_t MAIS_LONGO = 100;
    const std::size_t e = escrito.find_first_of("eE");
    if (e == std::string_view::npos) return std::string(escrito);
    std::string_view mantissa = escrito.substr(0, e);
    long expoente = 0;
    const std::string_view textoExpoente = escrito.substr(e + 1);
    const char* inicioExpoente = textoExpoente.data() + (!textoExpoente.empty() && textoExpoente[0] == '+' ? 1 : 0);
    const auto lido = std::from_chars(inicioExpoente, textoExpoente.data() + textoExpoente.size(), expoente);
    if (lido.ec != std::errc() || expoente > static_cast<long>(MAIS_LONGO) || expoente < -static_cast<long>(MAIS_LONGO))
        return std::string(escrito);
    std::string saida;
    if (!mantissa.empty() && mantissa[0] == '-') {
        saida += '-';
        mantissa.remove_prefix(1);
    }
    const std::size_t ponto = mantissa.find('.');
    const std::string_view inteira = mantissa.substr(0, ponto);
    const std::string_view fracao = ponto == std::string_view::npos ? std::string_view() : mantissa.substr(ponto + 1);
    const std::string digitos = std::string(inteira) + std::string(fracao);
    const long posicao = static_cast<long>(inteira.size()) + expoente;
    std::string simples;
    if (posicao <= 0) {
        simples = "0." + std::string(static_cast<std::size_t>(-posicao), '0') + digitos;
    } else if (static_cast<std::size_t>(posicao) >= digitos.size()) {
        simples = digitos + std::string(static_cast<std::size_t>(posicao) - digitos.size(), '0');
    } else {
        simples = digitos.substr(0, static_cast<std::size_t>(posicao)) + "." + digitos.substr(static_cast<std::size_t>(posicao));
    }
    // No leading zeros before the units.
    const std::size_t fimInteira = std::min(simples.find('.'), simples.size());
    std::size_t zeros = 0;
    while (zeros + 1 < fimInteira && simples[zeros] == '0') ++zeros;
    simples.erase(0, zeros);
    if (simples.size() > MAIS_LONGO) return std::string(escrito);
    return saida + simples;
}

}  // namespace

std::string texto_valor_json(const NoJSON& valor) {
    if (valor.tipo() == NoJSON::Tipo::NumeroTexto) return numero_simples(valor.texto());
    if (valor.is_string()) {
        std::string texto;
        texto.reserve(valor.texto().size() + 2);
        json_texto::escreve_texto(valor.texto(), texto);
        return texto.substr(1, texto.size() - 2);
    }
    return serializa_compacto(valor);
}

std::optional<std::string> pega_valor_json(const NoJSON& documento, std::string_view caminho) {
    const NoJSON* valor = segue(documento, caminho);
    if (valor == nullptr) return std::nullopt;
    return texto_valor_json(*valor);
}

std::string texto_decodificado(const NoJSON& valor) {
    if (valor.is_string()) return std::string(valor.texto());
    if (valor.tipo() == NoJSON::Tipo::NumeroTexto) return numero_simples(valor.texto());
    return serializa_compacto(valor);
}

std::optional<std::string> pega_texto_json(const NoJSON& documento, std::string_view caminho) {
    const NoJSON* valor = segue(documento, caminho);
    if (valor == nullptr) return std::nullopt;
    return texto_decodificado(*valor);
}

const NoJSON* pega_referencia_json(const NoJSON& documento, std::string_view caminho) {
    return segue(documento, caminho);
}

bool valor_fiel_ao_texto(const json& valor) {
    switch (valor.type()) {
        case json::value_t::object:
            for (auto it = valor.begin(); it != valor.end(); ++it) {
                if (!texto_utf8(it.key()) || !valor_fiel_ao_texto(it.value())) return false;
            }
            return true;
        case json::value_t::array:
            for (const json& elemento : valor) {
                if (!valor_fiel_ao_texto(elemento)) return false;
            }
            return true;
        case json::value_t::string:
            return texto_utf8(valor.get_ref<const std::string&>());
        case json::value_t::number_float:
            return std::isfinite(valor.get<double>());
        case json::value_t::binary:
        case json::value_t::discarded:
            return false;
        default:
            return true;
    }
}

std::string texto_valor_json(const json& valor) {
    std::string texto = serializa_compacto(valor);
    if (valor.is_string() && texto.size() >= 2) {
        return texto.substr(1, texto.size() - 2);
    }
    return texto;
}

std::optional<std::string> pega_valor_json(const json& documento, std::string_view caminho) {
    try {
        const json* valor = segue(documento, caminho);
        if (valor == nullptr) {
            return std::nullopt;
        }
        return texto_valor_json(*valor);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> pega_valor_json(std::string_view caminho, const json& documento) {
    return pega_valor_json(documento, caminho);
}

std::optional<std::string> pega_texto_json(const json& documento, std::string_view caminho) {
    try {
        const json* valor = segue(documento, caminho);
        if (valor == nullptr) {
            return std::nullopt;
        }
        if (valor->is_string()) {
            return valor->get<std::string>();
        }
        return serializa_compacto(*valor);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

json pega_objeto_json(const json& documento, std::string_view caminho) {
    try {
        const json* valor = segue(documento, caminho);
        if (valor == nullptr) {
            return json();
        }
        return *valor;
    } catch (const json::exception&) {
        return json();
    }
}

json pega_objeto_json(std::string_view caminho, const json& documento) {
    return pega_objeto_json(documento, caminho);
}

const json* pega_referencia_json(const json& documento, std::string_view caminho) {
    try {
        return segue(documento, caminho);
    } catch (const json::exception&) {
        return nullptr;
    }
}

int grava_valor_json(json& documento, std::string_view caminho, std::string_view texto) {
    try {
        return grava(documento, caminho, json(std::string(texto)));
    } catch (const json::exception&) {
        return 0;
    }
}

int grava_inteiro_json(json& documento, std::string_view caminho, std::uint32_t numero) {
    try {
        // Kept with the type its text reads back as (a value not below zero
        // is unsigned), so the value still equals what its text parses to.
        const auto valor = static_cast<std::int32_t>(numero);
        return grava(documento, caminho, valor >= 0 ? json(static_cast<std::uint64_t>(valor)) : json(valor));
    } catch (const json::exception&) {
        return 0;
    }
}

const std::shared_ptr<const std::string>& DocumentoJSON::textoVazio() {
    static const auto* vazio = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
    return *vazio;
}

int DocumentoJSON::carregaDocumento(const char* texto) {
    if (texto == nullptr) return carregaTexto(nullptr);
    return carregaTexto(std::make_shared<const std::string>(texto));
}

bool valores_dentro_do_limite(std::string_view texto) {
    if (texto.size() < TEXTO_COM_CONTAGEM_VALORES) return true;
    const std::size_t maximo = texto.size() / BYTES_POR_VALOR_MINIMO;
    std::size_t valores = 0;
    const char* p = texto.data();
    const char* const fim = p + texto.size();
    while (p < fim) {
        const char c = *p++;
        if (c == '"') {
            // To the closing quote, past escaped characters.
            while (p < fim && *p != '"') p += *p == '\\' ? 2 : 1;
            ++p;
        } else if ((c == ',' || c == '[' || c == '{') && ++valores > maximo) {
            return false;
        }
    }
    return true;
}

int DocumentoJSON::carregaTexto(std::shared_ptr<const std::string> texto) {
    // The value stays as it is until a text replaces it: whether it is
    // faithful to its own compact text does not change.
    valorDoTexto_ = false;
    if (texto == nullptr) {
        texto_ = textoVazio();
        temTexto_ = false;
        return 1;
    }
    // Read as a C text: nothing past a NUL byte.
    if (std::size_t nulo = texto->find('\0'); nulo != std::string::npos)
        texto = std::make_shared<const std::string>(*texto, 0, nulo);
    texto_ = std::move(texto);
    temTexto_ = true;
    const std::string& lido = *texto_;

    const char inicio = lido.empty() ? '\0' : lido[0];
    if (inicio != '[' && inicio != '{') {
        if (inicio == '\0') {
            // No character to show: keep a NUL byte out of the log line.
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                              "DocumentoJSON::carregaDocumento - não é um json pois não tem [ ou { no início - ");
        } else {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                              "DocumentoJSON::carregaDocumento - não é um json pois não tem [ ou { no início - %c",
                              inicio);
        }
        return -1;
    }

    if (lido.size() > TAMANHO_MAXIMO) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                          "DocumentoJSON::carregaDocumento - json recusado: %zu bytes, mais que o limite de %zu",
                          lido.size(), TAMANHO_MAXIMO);
        return -1;
    }
    if (!valores_dentro_do_limite(lido)) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                          "DocumentoJSON::carregaDocumento - json recusado: mais de um valor a cada %zu bytes",
                          BYTES_POR_VALOR_MINIMO);
        return -1;
    }
    // Copies, dumps and frees of a value recurse once per level: deeper
    // text is refused before anything is built from it.
    std::unique_ptr<ArvoreJSON> arvore = ArvoreJSON::leRapido(lido, PROFUNDIDADE_MAXIMA);
    const char* tipo = inicio == '[' ? "array exception" : "elem exception";
    try {
        bool profunda = false;
        if (!arvore) {
            try {
                arvore = ArvoreJSON::le(lido, PROFUNDIDADE_MAXIMA, profunda);
            } catch (...) {
                // A text both too deep and malformed is reported as too deep.
                if (profundidade_json(lido, PROFUNDIDADE_MAXIMA) <= PROFUNDIDADE_MAXIMA) throw;
                profunda = true;
            }
        }
        if (profunda) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                              "DocumentoJSON::carregaDocumento - json recusado: mais de %d niveis de objetos e listas",
                              static_cast<int>(PROFUNDIDADE_MAXIMA));
            return -1;
        }
        if (inicio == '{' || !arvore->raiz().elementos().empty()) {
            arvore_ = std::move(arvore);
            valor_ = json();
            valorEmDia_ = false;
            valorDoTexto_ = true;
            // Both readers refuse malformed UTF-8 and numbers out of a
            // double's range: what they give reads back from its text.
            valorFiel_ = true;
        }
        return 1;
    } catch (const std::exception& e) {
        const char* mensagem = e.what();
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DocumentoJSON::carregaDocumento - %s: %s", tipo,
                          (mensagem != nullptr && mensagem[0] != '\0') ? mensagem : "desconhecida");
    } catch (...) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DocumentoJSON::carregaDocumento - %s: desconhecida", tipo);
    }
    return -1;
}

json& DocumentoJSON::valor() {
    std::as_const(*this).valor();
    arvore_.reset();
    valorDoTexto_ = false;
    valorFiel_ = false;
    return valor_;
}

const json& DocumentoJSON::valor() const {
    if (!valorEmDia_) {
        valor_ = arvore_->paraJson();
        valorEmDia_ = true;
    }
    return valor_;
}

const NoJSON& DocumentoJSON::arvore() const {
    if (!arvore_) arvore_ = ArvoreJSON::deJson(valor_);
    return arvore_->raiz();
}

// The tree is about to change: the other form is let go.
void DocumentoJSON::soArvore() {
    valor_ = json();
    valorEmDia_ = false;
}

const char* DocumentoJSON::pegaValor(const char* formato, ...) {
    if (formato == nullptr) {
        return nullptr;
    }
    va_list args;
    va_start(args, formato);
    std::string caminho = formata_texto_v(std::strlen(formato) + FOLGA_FORMATO_CAMINHO, formato, args);
    va_end(args);

    return respostas_.guarda(arvore_ ? pega_valor_json(arvore_->raiz(), caminho) : pega_valor_json(valor_, caminho));
}

int DocumentoJSON::carregaDocumento(const DocumentoJSON& outro) {
    // A tree is not shared between holders: read again from the text.
    if (&outro == this || !outro.valorDoTexto_ || outro.arvore_) {
        return carregaTexto(outro.texto_);
    }
    texto_ = outro.texto_;
    temTexto_ = true;
    arvore_.reset();
    valor_ = outro.valor_;
    valorEmDia_ = true;
    valorDoTexto_ = true;
    valorFiel_ = outro.valorFiel_;
    return 1;
}

int DocumentoJSON::carregaValor(json valor) {
    if (std::optional<std::string> texto = texto_fiel(valor)) {
        adota(std::move(*texto), std::move(valor));
        return 1;
    }
    return carregaTexto(std::make_shared<const std::string>(serializa_compacto(valor)));
}

int DocumentoJSON::gravaTexto(std::string_view caminho, std::string_view texto) {
    valorDoTexto_ = false;
    if (!texto_utf8(texto)) valorFiel_ = false;
    if (arvore_) {
        soArvore();
        return grava_arvore(*arvore_, caminho, arvore_->texto(texto));
    }
    return grava_valor_json(valor_, caminho, texto);
}

int DocumentoJSON::gravaInteiro(std::string_view caminho, std::uint32_t numero) {
    valorDoTexto_ = false;
    if (arvore_) {
        soArvore();
        return grava_arvore(*arvore_, caminho, no_inteiro(numero));
    }
    return grava_inteiro_json(valor_, caminho, numero);
}

void DocumentoJSON::gravaMembro(std::string_view nome, std::string texto) {
    if (!(arvore_ ? arvore_->raiz().is_object() : valor_.is_object())) return;
    valorDoTexto_ = false;
    if (!texto_utf8(texto)) valorFiel_ = false;
    if (arvore_) {
        soArvore();
        arvore_->gravaMembro(arvore_->raizMutavel(), nome, arvore_->adotaTexto(std::move(texto)));
        return;
    }
    valor_[std::string(nome)] = std::move(texto);
}

void DocumentoJSON::recarregaComBase64(std::string_view nome, std::string_view dados) {
    if (!arvore_) {
        gravaMembro(nome, base64_codifica(dados));
        recarrega();
        return;
    }
    recarregaArvore(nome, &dados);
}

bool DocumentoJSON::carregadoCom(std::string_view texto) const {
    if (!valorDoTexto_) return false;
    // A text shared with this holder is its text without comparing.
    if (texto.data() == texto_->data() && texto.size() == texto_->size()) return true;
    return *texto_ == texto;
}

void DocumentoJSON::adota(std::string texto, json valor) {
    texto_ = std::make_shared<const std::string>(std::move(texto));
    temTexto_ = true;
    arvore_.reset();
    valor_ = std::move(valor);
    valorEmDia_ = true;
    valorDoTexto_ = true;
    valorFiel_ = true;
}

void DocumentoJSON::recarrega() {
    // Parsing the text again would give the value back: only the text is
    // made, unless the value holds something its text cannot carry.
    if (arvore_) {
        recarregaArvore({}, nullptr);
        return;
    }
    if (std::optional<std::string> texto = texto_fiel(valor_, valorFiel_)) {
        texto_ = std::make_shared<const std::string>(std::move(*texto));
        temTexto_ = true;
        valorDoTexto_ = true;
        valorFiel_ = true;
        return;
    }
    carregaTexto(std::make_shared<const std::string>(serializa_compacto(valor_)));
}

void DocumentoJSON::recarregaArvore(std::string_view nome, const std::string_view* base64) {
    NoJSON& raiz = arvore_->raizMutavel();
    std::optional<TextoBase64> membro;
    std::size_t previsto = 0;
    if (base64 != nullptr && raiz.is_object()) {
        soArvore();
        valorDoTexto_ = false;
        // Its place in the tree first, written from the bytes.
        arvore_->gravaMembro(raiz, nome, NoJSON());
        membro = TextoBase64{raiz.membro(nome), *base64};
        previsto = tamanho_base64(base64->size());
    }
    // The finished text's room is the thread's again once its last owner
    // lets it go: the next build of that size does not fault it in anew.
    std::string texto = memoria_reusada::toma_texto(previsto + tamanho_previsto(raiz));
    escreve_compacto(raiz, texto, membro ? &*membro : nullptr);
    auto escrito = memoria_reusada::compartilha(std::move(texto));
    if (membro) {
        // The member's value is its place in the text.
        const std::string_view valor = std::string_view(*escrito).substr(membro->inicio, membro->fim - membro->inicio);
        arvore_->gravaMembro(raiz, nome, arvore_->textoMantido(escrito, valor));
    }
    // Parsing the text again would give the value back, unless the value
    // holds something its text cannot carry.
    if ((raiz.is_object() || (raiz.is_array() && raiz.size() > 0)) && (valorFiel_ || valor_fiel_ao_texto(raiz))) {
        texto_ = std::move(escrito);
        temTexto_ = true;
        valorDoTexto_ = true;
        valorFiel_ = true;
        return;
    }
    carregaTexto(std::move(escrito));
}
