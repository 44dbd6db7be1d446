// Reading a JSON text into a nlohmann-json value.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

// The value nlohmann-json's parser gives for the text, with the same types
// (a number without a minus sign is unsigned) and, for a text it refuses,
// the same exception. Texts up to LEITURA_RAPIDA_MAXIMA bytes are read by
// simdjson, several times faster; whatever simdjson refuses or cannot tell
// apart ("-0" beside a numeric zero) goes to nlohmann-json's parser, and so
// does every longer text.
// The text must not nest deeper than the caller's own limit allows: the
// conversion recurses once per level.
nlohmann::json le_texto_json(std::string_view texto);

inline constexpr std::size_t LEITURA_RAPIDA_MAXIMA = 1u << 20;
