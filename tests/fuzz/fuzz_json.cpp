// libFuzzer target: arbitrary bytes read as JSON by the library's fast
// reader and by nlohmann-json's parser. Any difference (value, number
// type, a float's bits, or the refusal) stops the run.
#include "core/json_leitura.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string le(std::string_view texto, bool rapido) {
    try {
        std::string s;
        assina(rapido ? le_texto_json(texto) : json::parse(texto), s);
        return s;
    } catch (const json::exception& e) {
        return std::string("erro: ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
    const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
    const std::string esperado = le(texto, false), lido = le(texto, true);
    if (esperado != lido) {
        std::fprintf(stderr, "differs:\n  nlohmann: %s\n  rapido:   %s\n", esperado.c_str(), lido.c_str());
        std::abort();
    }
    return 0;
}
