// libFuzzer target: arbitrary bytes read as JSON by the library's fast
// reader and by nlohmann-json's parser. Wherever the fast reader gives a
// value, any difference (value, number type, a float's bits, or a text
// nlohmann-json refuses) stops the run.
#include "core/json_leitura.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

// The value written with each node's type, floats by their bits.
void assina(const json& v, std::string& s) {
    s += static_cast<char>('A' + static_cast<int>(v.type()));
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            s += json(it.key()).dump();
            assina(it.value(), s);
        }
    } else if (v.is_array()) {
        for (const json& x : v) assina(x, s);
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        s += std::to_string(bits);
    } else {
        s += v.dump();
    }
    s += ';';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
    const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
    const std::optional<json> rapido = le_texto_json_rapido(texto, 64);
    if (!rapido) return 0;  // nlohmann-json's parser reads it
    std::string esperado, lido;
    try {
        assina(json::parse(texto), esperado);
    } catch (const json::exception& e) {
        esperado = std::string("refused: ") + e.what();
    }
    assina(*rapido, lido);
    if (esperado != lido) {
        std::fprintf(stderr, "differs:\n  nlohmann: %s\n  fast:     %s\n", esperado.c_str(), lido.c_str());
        std::abort();
    }
    return 0;
}
