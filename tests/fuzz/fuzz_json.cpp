// libFuzzer target: arbitrary bytes read as JSON into the library's tree,
// by its fast reader and through nlohmann-json's parser, and by
// nlohmann-json's parser itself. Any difference (value, number type, a
// float's bits, compact text, or a text one reads and the other refuses)
// stops the run; the fast reader may decline a text.
#include "core/json_arvore.h"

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

bool tem_numero_como_escrito(const NoJSON& no) {
    bool tem = no.tipo() == NoJSON::Tipo::NumeroTexto;
    if (no.is_array() || no.is_object()) no.paraCada([&](const NoJSON& filho) { tem = tem || tem_numero_como_escrito(filho); });
    return tem;
}

// The signature of the tree's value followed by its compact text. A number
// no double holds as written is written as the caller wrote it: such a
// text is compared by what nlohmann-json reads from it.
std::string assina(const ArvoreJSON& arvore) {
    std::string s;
    assina(arvore.paraJson(), s);
    s += '|';
    std::string compacto;
    escreve_compacto(arvore.raiz(), compacto);
    s += tem_numero_como_escrito(arvore.raiz()) ? json::parse(compacto).dump() : compacto;
    return s;
}

void confere(const char* leitor, const std::string& esperado, const std::string& lido) {
    if (esperado == lido) return;
    std::fprintf(stderr, "differs:\n  nlohmann: %s\n  %s: %s\n", esperado.c_str(), leitor, lido.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
    const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
    std::string esperado;
    try {
        const json valor = json::parse(texto);
        assina(valor, esperado);
        esperado += '|' + valor.dump();
    } catch (const json::exception& e) {
        esperado = std::string("refused: ") + e.what();
    }
    std::string lento;
    try {
        bool profunda = false;
        const std::unique_ptr<ArvoreJSON> arvore = ArvoreJSON::le(texto, 64, profunda);
        if (profunda) return 0;  // refused before anything is compared
        lento = assina(*arvore);
    } catch (const json::exception& e) {
        lento = std::string("refused: ") + e.what();
    }
    confere("nlohmann into a tree", esperado, lento);
    if (const std::unique_ptr<ArvoreJSON> rapido = ArvoreJSON::leRapido(texto, 64)) confere("fast", esperado, assina(*rapido));
    return 0;
}
