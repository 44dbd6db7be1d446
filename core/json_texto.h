// Writing JSON strings the way nlohmann-json's compact dump does, shared by
// the writers of nlohmann values and of ArvoreJSON trees.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json_texto {

// A string written byte for byte between quotes: printable ASCII without
// quote or backslash.
bool texto_simples(std::string_view texto);
// Length of the well-formed UTF-8 sequence at the start of `t` (one to
// four bytes; no overlong forms, surrogates or values past U+10FFFF), or 0.
std::size_t sequencia_utf8(std::string_view t);
bool texto_utf8(std::string_view texto);
// The string as nlohmann-json writes it with dump(-1) and no ASCII
// escaping, appended; false (nothing appended) when the text is not
// well-formed UTF-8.
bool escreve_texto_utf8(std::string_view texto, std::string& saida);
// The string as dump(-1) writes it, bytes that are not UTF-8 replaced by
// U+FFFD.
void escreve_texto(std::string_view texto, std::string& saida);

}  // namespace json_texto
