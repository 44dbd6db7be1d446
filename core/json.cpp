// Slash-path access to nlohmann-json values and the DocumentoJSON holder.

#include "core/json.h"

#include "core/log.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Longest path component the lookups accept; a longer one is "not found".
constexpr std::size_t TAMANHO_MAXIMO_COMPONENTE = 111;

// Room added to the format's own length when a lookup path is formatted.
constexpr std::size_t FOLGA_FORMATO_CAMINHO = 65536;

// The components of a slash path; leading and doubled "/" are skipped.
// Empty when the path has no component or one is too long.
std::vector<std::string_view> componentes(std::string_view caminho) {
    std::vector<std::string_view> partes;
    std::size_t i = 0;
    while (i < caminho.size()) {
        while (i < caminho.size() && caminho[i] == '/') {
            ++i;
        }
        if (i == caminho.size()) {
            break;
        }
        std::size_t fim = caminho.find('/', i);
        if (fim == std::string_view::npos) {
            fim = caminho.size();
        }
        std::string_view parte = caminho.substr(i, fim - i);
        if (parte.size() > TAMANHO_MAXIMO_COMPONENTE) {
            return {};
        }
        partes.push_back(parte);
        i = fim;
    }
    return partes;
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
template <typename J>
J* passo(J& atual, std::string_view componente) {
    if (atual.is_array() && so_digitos(componente)) {
        std::size_t indice = 0;
        auto [fim, erro] = std::from_chars(componente.data(), componente.data() + componente.size(), indice);
        if (erro != std::errc() || fim != componente.data() + componente.size() || indice >= atual.size()) {
            return nullptr;
        }
        return &atual[indice];
    }
    if (atual.is_object()) {
        auto it = atual.find(std::string(componente));
        if (it == atual.end()) {
            return nullptr;
        }
        return &*it;
    }
    return nullptr;
}

const json* segue(const json& documento, std::string_view caminho) {
    if (documento.is_null()) {
        return nullptr;
    }
    std::vector<std::string_view> partes = componentes(caminho);
    if (partes.empty()) {
        return nullptr;
    }
    const json* atual = &documento;
    for (std::string_view parte : partes) {
        atual = passo(*atual, parte);
        if (atual == nullptr) {
            return nullptr;
        }
    }
    return atual;
}

std::string serializa_compacto(const json& valor) {
    // Text that is not valid UTF-8 (only possible through the writers)
    // is still given back, with U+FFFD in place of the bad bytes.
    return valor.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The value text: compact JSON, a string without its enclosing quotes.
std::string texto_do_valor(const json& valor) {
    std::string texto = serializa_compacto(valor);
    if (valor.is_string() && texto.size() >= 2) {
        return texto.substr(1, texto.size() - 2);
    }
    return texto;
}

int grava(json& documento, std::string_view caminho, json valor) {
    if (documento.is_null()) {
        return 0;
    }
    std::vector<std::string_view> partes = componentes(caminho);
    if (partes.empty()) {
        return 0;
    }
    json* atual = &documento;
    for (std::size_t i = 0; i + 1 < partes.size(); ++i) {
        atual = passo(*atual, partes[i]);
        if (atual == nullptr) {
            return 0;
        }
    }
    if (!atual->is_object()) {
        return 0;
    }
    (*atual)[std::string(partes.back())] = std::move(valor);
    return 1;
}

// printf into a std::string of at most `limite` - 1 characters.
std::string formata_limitado(std::size_t limite, const char* formato, va_list args) {
    va_list copia;
    va_copy(copia, args);
    int necessario = std::vsnprintf(nullptr, 0, formato, copia);
    va_end(copia);
    if (necessario < 0) {
        return {};
    }
    std::size_t tamanho = std::min<std::size_t>(static_cast<std::size_t>(necessario), limite - 1);
    std::string texto(tamanho, '\0');
    std::vsnprintf(texto.data(), tamanho + 1, formato, args);
    return texto;
}

}  // namespace

std::optional<std::string> pega_valor_json(const json& documento, std::string_view caminho) {
    try {
        const json* valor = segue(documento, caminho);
        if (valor == nullptr) {
            return std::nullopt;
        }
        return texto_do_valor(*valor);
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
        return grava(documento, caminho, json(static_cast<std::int32_t>(numero)));
    } catch (const json::exception&) {
        return 0;
    }
}

int DocumentoJSON::carregaDocumento(const char* texto) {
    if (texto == nullptr) {
        texto_.clear();
        temTexto_ = false;
        return 1;
    }
    texto_ = texto;
    temTexto_ = true;

    const char inicio = texto[0];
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

    const char* tipo = inicio == '[' ? "array exception" : "elem exception";
    try {
        json valor = json::parse(texto_);
        if (inicio == '{' || !valor.empty()) {
            valor_ = std::move(valor);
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

const char* DocumentoJSON::pegaValor(const char* formato, ...) {
    if (formato == nullptr) {
        return nullptr;
    }
    va_list args;
    va_start(args, formato);
    std::string caminho = formata_limitado(std::strlen(formato) + FOLGA_FORMATO_CAMINHO, formato, args);
    va_end(args);

    const int slot = indiceResposta_ % static_cast<int>(respostas_.size());
    respostas_[slot].reset();
    std::optional<std::string> valor = pega_valor_json(valor_, caminho);
    if (!valor) {
        return nullptr;
    }
    respostas_[slot] = std::move(valor);
    indiceResposta_ = slot + 1;
    return respostas_[slot]->c_str();
}

void DocumentoJSON::recarrega() {
    std::string texto = serializa_compacto(valor_);
    carregaDocumento(texto.c_str());
}
