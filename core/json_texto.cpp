#include "core/json_texto.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

namespace json_texto {

// Length of the well-formed UTF-8 sequence at the start of `t` (one to
// four bytes; no overlong forms, surrogates or values past U+10FFFF), or 0.
std::size_t sequencia_utf8(std::string_view t) {
    const auto b = [&t](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char minimo = 0x80, maximo = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) minimo = 0xA0;
        if (c == 0xED) maximo = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) minimo = 0x90;
        if (c == 0xF4) maximo = 0x8F;
    } else {
        return 0;
    }
    if (t.size() < n || b(1) < minimo || b(1) > maximo) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

bool texto_utf8(std::string_view texto) {
    for (std::size_t i = 0; i < texto.size();) {
        // ASCII eight bytes at a time (the Base64 of a document's XML).
        if (i + 8 <= texto.size()) {
            std::uint64_t x;
            std::memcpy(&x, texto.data() + i, sizeof x);
            if ((x & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(texto[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequencia_utf8(texto.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The string as the library writes it with dump(-1) and no ASCII escaping,
// appended; false (nothing appended) when the text is not well-formed
// UTF-8, which is left to the library's error handling.
bool escreve_texto_utf8(std::string_view texto, std::string& saida) {
    const std::size_t inicio = saida.size();
    saida += '"';
    std::size_t corrido = 0;  // start of the bytes not yet appended
    for (std::size_t i = 0; i < texto.size();) {
        const auto c = static_cast<unsigned char>(texto[i]);
        if (c >= 0x80) {
            const std::size_t n = sequencia_utf8(texto.substr(i));
            if (n == 0) {
                saida.resize(inicio);
                return false;
            }
            i += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        saida.append(texto.data() + corrido, i - corrido);
        switch (c) {
            case '"': saida += "\\\""; break;
            case '\\': saida += "\\\\"; break;
            case '\b': saida += "\\b"; break;
            case '\f': saida += "\\f"; break;
            case '\n': saida += "\\n"; break;
            case '\r': saida += "\\r"; break;
            case '\t': saida += "\\t"; break;
            default: {
                static constexpr char HEX[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                saida.append(escape, sizeof escape);
            }
        }
        corrido = ++i;
    }
    saida.append(texto.data() + corrido, texto.size() - corrido);
    saida += '"';
    return true;
}


void escreve_texto_especial(std::string_view texto, std::string& saida, ErrosUtf8 erros) {
    if (!escreve_texto_utf8(texto, saida)) saida += nlohmann::json(std::string(texto)).dump(-1, ' ', false, erros);
}

}  // namespace json_texto
