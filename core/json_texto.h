// Writing JSON strings the way nlohmann-json's compact dump does, shared by
// the writers of nlohmann values and of ArvoreJSON trees.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json_texto {

// Length of the well-formed UTF-8 sequence at the start of `t` (one to
// four bytes; no overlong forms, surrogates or values past U+10FFFF), or 0.
std::size_t sequencia_utf8(std::string_view t);
bool texto_utf8(std::string_view texto);
// The string as nlohmann-json writes it with dump(-1) and no ASCII
// escaping, appended; false (nothing appended) when the text is not
// well-formed UTF-8.
bool escreve_texto_utf8(std::string_view texto, std::string& saida);
// A string written byte for byte between quotes: printable ASCII without
// quote or backslash.
inline bool texto_simples(std::string_view texto) {
    // Eight bytes at a time (a finished document carries its whole XML in
    // Base64): a word holds a byte to escape when one is below 0x20, has
    // its high bit, or is a quote or a backslash.
    constexpr std::uint64_t UNS = 0x0101010101010101u, ALTOS = 0x8080808080808080u;
    const auto tem_zero = [](std::uint64_t x) { return (x - UNS) & ~x & ALTOS; };
    const auto escapa = [&](std::uint64_t x) {
        return (((x - 0x20 * UNS) & ~x & ALTOS) | (x & ALTOS) | tem_zero(x ^ ('"' * UNS)) | tem_zero(x ^ ('\\' * UNS))) != 0;
    };
    const std::size_t n = texto.size();
    if (n < 8) {
        // Short texts byte by byte: no copy of a length known only now.
        for (char c : texto) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return false;
        }
        return true;
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, texto.data() + i, sizeof x);
        if (escapa(x)) return false;
    }
    // The last bytes as the last whole word, read again where it overlaps.
    if (i == n) return true;
    std::uint64_t x;
    std::memcpy(&x, texto.data() + n - 8, sizeof x);
    return !escapa(x);
}

using ErrosUtf8 = nlohmann::json::error_handler_t;

// A string that needs escapes, or is not UTF-8, as escreve_texto writes it.
void escreve_texto_especial(std::string_view texto, std::string& saida, ErrosUtf8 erros = ErrosUtf8::replace);

// The string as dump(-1) writes it; bytes that are not UTF-8 are handled
// as `erros` says (replaced by U+FFFD unless told otherwise).
inline void escreve_texto(std::string_view texto, std::string& saida, ErrosUtf8 erros = ErrosUtf8::replace) {
    if (!texto_simples(texto)) {
        escreve_texto_especial(texto, saida, erros);
        return;
    }
    saida.push_back('"');
    saida.append(texto.data(), texto.size());
    saida.push_back('"');
}

// Characters of the decimal text of an integer (`negativo`: `n` is the
// magnitude of a negative one).
inline std::size_t digitos(std::uint64_t n, bool negativo) {
    std::size_t d = negativo ? 2 : 1;
    for (; n >= 10; n /= 10) ++d;
    return d;
}

}  // namespace json_texto
