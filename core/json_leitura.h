// Reading a JSON text with simdjson into an ArvoreJSON (ArvoreJSON::leRapido).
#pragma once

#include <cstddef>

// Longest text the fast reading takes; longer ones go to nlohmann-json's
// parser, whose memory does not grow with the text.
inline constexpr std::size_t LEITURA_RAPIDA_MAXIMA = 1u << 20;
