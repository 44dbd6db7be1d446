// Reading a JSON text into a nlohmann-json value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

inline constexpr std::size_t LEITURA_RAPIDA_MAXIMA = 1u << 20;

// The value nlohmann-json's parser gives for the text, with the same types
// (a number without a minus sign is unsigned), read by simdjson, several
// times faster. Nothing when simdjson cannot give it, and the caller then
// asks nlohmann-json's parser (which also gives the refusals' messages): a text it refuses,
// one longer than LEITURA_RAPIDA_MAXIMA, one nesting arrays and objects
// more than `profundidadeMaxima` deep, or "-0" beside a numeric zero (both
// read as 0 there, of different types here).
std::optional<nlohmann::json> le_texto_json_rapido(std::string_view texto, std::size_t profundidadeMaxima);
