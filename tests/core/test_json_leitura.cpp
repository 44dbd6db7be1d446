// Both readings of JSON texts into a tree against nlohmann-json's own
// parser: the same value with the same types and the same compact text, or
// the same refusal.
#include "core/json_arvore.h"
#include "core/json.h"
#include "core/json_leitura.h"
#include "json_identicos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using teste_json::identicos;

constexpr std::size_t PROFUNDIDADE = 64;

std::optional<json> le_texto_json_rapido(std::string_view texto, std::size_t profundidade) {
    const std::unique_ptr<ArvoreJSON> arvore = ArvoreJSON::leRapido(texto, profundidade);
    if (!arvore) return std::nullopt;
    return arvore->paraJson();
}

bool tem_numero_como_escrito(const NoJSON& no) {
    bool tem = no.tipo() == NoJSON::Tipo::NumeroTexto;
    if (no.is_array() || no.is_object()) no.paraCada([&](const NoJSON& filho) { tem = tem || tem_numero_como_escrito(filho); });
    return tem;
}

// nlohmann-json's compact text; a number no double holds as written is
// written as the caller wrote it, so the text reads back as the same value.
::testing::AssertionResult mesmo_texto(const ArvoreJSON& arvore, const json& esperado) {
    std::string texto;
    escreve_compacto(arvore.raiz(), texto);
    if (!tem_numero_como_escrito(arvore.raiz())) {
        if (texto != esperado.dump())
            return ::testing::AssertionFailure() << "text " << texto << " vs " << esperado.dump();
        return ::testing::AssertionSuccess();
    }
    const std::string relido = json::parse(texto).dump();
    if (relido != esperado.dump())
        return ::testing::AssertionFailure() << "text " << texto << " reads back as " << relido << " vs " << esperado.dump();
    return ::testing::AssertionSuccess();
}

// Where the fast reading gives a value, nlohmann-json's parser gives the
// same one; where it gives none, the caller asks nlohmann-json. The
// reading through nlohmann-json's parser gives its value or its refusal.
::testing::AssertionResult le_como_nlohmann(std::string_view texto) {
    std::optional<json> esperado;
    try {
        esperado = json::parse(texto);
    } catch (const json::exception&) {
    }
    bool profunda = false;
    std::unique_ptr<ArvoreJSON> lento;
    try {
        lento = ArvoreJSON::le(texto, PROFUNDIDADE, profunda);
    } catch (const json::exception& e) {
        if (esperado) return ::testing::AssertionFailure() << "refused a text nlohmann-json reads: " << e.what();
    }
    if (esperado && !profunda) {
        if (!lento) return ::testing::AssertionFailure() << "no tree";
        if (auto r = identicos(*esperado, lento->paraJson()); !r) return r;
        if (auto r = mesmo_texto(*lento, *esperado); !r) return r;
    }
    const std::unique_ptr<ArvoreJSON> rapido = ArvoreJSON::leRapido(texto, PROFUNDIDADE);
    if (!rapido) return ::testing::AssertionSuccess();
    if (!esperado) return ::testing::AssertionFailure() << "read a text nlohmann-json refuses";
    if (auto r = identicos(*esperado, rapido->paraJson()); !r) return r;
    return mesmo_texto(*rapido, *esperado);
}

TEST(LeituraJson, CasosDeFronteira) {
    const std::string_view casos[] = {
        "{}", "[]", " [1] ", "\t{\"a\" :\n 1}\r\n",
        // Numbers: sign decides unsigned or not; "-0" beside a numeric zero.
        "[0, 5, -5, 18446744073709551615, 9223372036854775807, -9223372036854775808]",
        "[-0]", "[0, -0]", "{\"a\": 0, \"b\": \"-0\"}", "[-0.0, 0.0, 1.0, 1E+2, 1e-400, 4.9e-324]",
        "[18446744073709551616, -9223372036854775809, 123456789012345678901234567890]",
        "[0.1, 2.2250738585072011e-308, 1.7976931348623157e308]", "[1e400]", "[-1e400]",
        "[01]", "[1.]", "[-]", "[.5]", "[1e]", "[+1]",
        // Strings and escapes.
        "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"]", "[\"\\u0000\\u001f\\u00e1\\u20ac\"]",
        "[\"\\ud83d\\ude00\"]", "[\"\\ud800\"]", "[\"\\udc00x\"]", "[\"\\ud800\\u0041\"]", "[\"\\x\"]",
        "[\"\xc3\xa1\xe2\x82\xac\xf0\x9f\x98\x80\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "[\"\xc0\xaf\"]",
        "[\"a\tb\"]", "[\"a\nb\"]",
        // Structure.
        "{\"a\": 1, \"a\": 2}", "{\"b\": 1, \"a\": [true, false, null]}", "[1,]", "{\"a\":1,}", "[1 2]",
        "{\"a\"}", "{1: 2}", "[1] [2]", "[1] x", "", " ", "[", "]", "{\"a\": [}",
        "\xef\xbb\xbf[1]", "[tru]", "[nul]", "[True]",
    };
    for (std::string_view t : casos) EXPECT_TRUE(le_como_nlohmann(t)) << t;
    // What callers send is read fast.
    for (std::string_view t : {"{\"EnvioPY\": {\"a\": \"b\", \"n\": [1, 2.5, -3]}}", "[0, \"A-1\"]", "[]"})
        EXPECT_TRUE(le_texto_json_rapido(t, PROFUNDIDADE)) << t;
    // A NUL inside the text.
    EXPECT_TRUE(le_como_nlohmann(std::string_view("[1]\0", 4)));
    EXPECT_TRUE(le_como_nlohmann(std::string_view("[\"a\0b\"]", 7)));
}

// Numbers reach their readers with the caller's digits: as the double's
// own text when that is how they were written, else as written (plain
// notation for an exponent), whichever reader took the text.
TEST(LeituraJson, NumerosComOsDigitosDoChamador) {
    struct Caso {
        const char* numero;
        NoJSON::Tipo tipo;
        const char* lido;  // texto_decodificado
    };
    const Caso casos[] = {
        {"12.5", NoJSON::Tipo::Real, "12.5"},
        {"-0.0", NoJSON::Tipo::Real, "-0.0"},
        {"150", NoJSON::Tipo::SemSinal, "150"},
        {"18446744073709551615", NoJSON::Tipo::SemSinal, "18446744073709551615"},
        {"-9223372036854775808", NoJSON::Tipo::Inteiro, "-9223372036854775808"},
        {"18446744073709551616", NoJSON::Tipo::NumeroTexto, "18446744073709551616"},
        {"100000000000000000000", NoJSON::Tipo::NumeroTexto, "100000000000000000000"},
        {"-9223372036854775809", NoJSON::Tipo::NumeroTexto, "-9223372036854775809"},
        {"123456789012345678901234567890", NoJSON::Tipo::NumeroTexto, "123456789012345678901234567890"},
        {"12345678901234567890.5", NoJSON::Tipo::NumeroTexto, "12345678901234567890.5"},
        {"999999999999999.99999999", NoJSON::Tipo::NumeroTexto, "999999999999999.99999999"},
        {"0.1000", NoJSON::Tipo::NumeroTexto, "0.1000"},
        {"12.50", NoJSON::Tipo::NumeroTexto, "12.50"},
        {"1E+2", NoJSON::Tipo::NumeroTexto, "100"},
        {"1e30", NoJSON::Tipo::NumeroTexto, "1000000000000000000000000000000"},
        {"1.5e1", NoJSON::Tipo::NumeroTexto, "15"},
        {"-1.50e-3", NoJSON::Tipo::NumeroTexto, "-0.00150"},
        {"0.5e1", NoJSON::Tipo::NumeroTexto, "5"},
        {"25e-1", NoJSON::Tipo::NumeroTexto, "2.5"},
        // Too long for any field in plain notation: kept as written.
        {"1e100", NoJSON::Tipo::NumeroTexto, "1e100"},
        {"-2.5E-101", NoJSON::Tipo::NumeroTexto, "-2.5E-101"},
    };
    for (const Caso& c : casos) {
        const std::string texto = std::string("{\"a\":[\"x1.5\",2,") + c.numero + ",\"3.25\"]}";
        SCOPED_TRACE(texto);
        bool profunda = false;
        const std::unique_ptr<ArvoreJSON> lento = ArvoreJSON::le(texto, PROFUNDIDADE, profunda);
        std::unique_ptr<ArvoreJSON> rapido = ArvoreJSON::leRapido(texto, PROFUNDIDADE);
        ASSERT_TRUE(lento);
        for (const ArvoreJSON* arvore : {lento.get(), rapido.get()}) {
            if (arvore == nullptr) continue;  // simdjson refuses integers past 64 bits
            const NoJSON& no = arvore->raiz().membro("a")->elementos()[2];
            EXPECT_EQ(no.tipo(), c.tipo);
            EXPECT_EQ(texto_decodificado(no), c.lido);
            EXPECT_EQ(texto_valor_json(no), c.lido);
            // The text written keeps the number as the caller wrote it.
            std::string compacto;
            escreve_compacto(arvore->raiz(), compacto);
            EXPECT_EQ(compacto, std::string("{\"a\":[\"x1.5\",2,") + (c.tipo == NoJSON::Tipo::NumeroTexto ? c.numero : c.lido) + ",\"3.25\"]}");
            EXPECT_TRUE(le_como_nlohmann(texto));
        }
    }
    // A text of fractions read fast finds each number's own digits.
    const std::string varios = "{\"b\":\"1.50\",\"c\":[1.50,2,-0.250,\"e\",true,3.0,4.10]}";
    const std::unique_ptr<ArvoreJSON> rapido = ArvoreJSON::leRapido(varios, PROFUNDIDADE);
    ASSERT_TRUE(rapido);
    std::string compacto;
    escreve_compacto(rapido->raiz(), compacto);
    EXPECT_EQ(compacto, varios);
}

// The fast reading never lets through more nesting than it is told.
// Every member of an object is found by its key and no other key finds
// one, in small objects (walked in key order) and large ones (searched),
// with keys that are empty, start with a NUL or with bytes past 0x7F,
// share a first byte or differ only in length; both readers' trees.
TEST(LeituraJson, MembroPorChave) {
    const std::vector<std::string> chaves = {
        "", std::string("\0z", 2), "A", "Ab", "Abc", "B", "Cod", "CodX", "Desc", "Datos", "DescA", "Mon", "a",
        "\x7f", "\xc3\xa7", "\xc3\xa7" "a", "\xf0\x9f\x8d\xb5",
    };
    const std::vector<std::string> ausentes = {std::string("\0", 1), "0", "AB", "Abcd", "C", "Co", "Dat", "Z",
                                               "b", "\xc3", "\xc3\xa8", "\xfe", "\xff\xff"};
    for (const std::size_t extras : {std::size_t{0}, std::size_t{40}}) {
        json objeto = json::object();
        for (std::size_t i = 0; i < chaves.size(); ++i) objeto[chaves[i]] = i;
        for (std::size_t i = 0; i < extras; ++i) objeto["m" + std::to_string(i)] = 1000 + i;
        const std::string texto = objeto.dump();
        SCOPED_TRACE(extras);
        bool profunda = false;
        const std::unique_ptr<ArvoreJSON> lento = ArvoreJSON::le(texto, PROFUNDIDADE, profunda);
        const std::unique_ptr<ArvoreJSON> rapido = ArvoreJSON::leRapido(texto, PROFUNDIDADE);
        ASSERT_TRUE(lento && rapido);
        for (const ArvoreJSON* arvore : {lento.get(), rapido.get()}) {
            const NoJSON& raiz = arvore->raiz();
            ASSERT_EQ(raiz.size(), chaves.size() + extras);
            for (std::size_t i = 0; i < chaves.size(); ++i) {
                const NoJSON* valor = raiz.membro(chaves[i]);
                ASSERT_NE(valor, nullptr) << ::testing::PrintToString(chaves[i]);
                EXPECT_EQ(valor->comoSemSinal(), i);
            }
            for (const std::string& chave : ausentes) EXPECT_EQ(raiz.membro(chave), nullptr) << ::testing::PrintToString(chave);
        }
    }
}

TEST(LeituraJson, ProfundidadeLimitada) {
    for (std::size_t limite : {1u, 2u, 8u, 64u}) {
        for (std::size_t niveis = 1; niveis <= limite + 2; ++niveis) {
            const std::string listas = std::string(niveis, '[') + std::string(niveis, ']');
            const std::string objetos = [&] {
                std::string t;
                for (std::size_t i = 0; i < niveis; ++i) t += "{\"a\":";
                return t + "1" + std::string(niveis, '}');
            }();
            for (const std::string& t : {listas, objetos}) {
                SCOPED_TRACE(t);
                const std::optional<json> rapido = le_texto_json_rapido(t, limite);
                if (niveis > limite) {
                    EXPECT_FALSE(rapido);
                } else if (niveis + 1 < limite) {
                    EXPECT_TRUE(rapido);
                }
                if (rapido) {
                    EXPECT_TRUE(identicos(*rapido, json::parse(t)));
                }
            }
        }
    }
}

// A text beyond the fast reader's size is left to nlohmann-json whole.
TEST(LeituraJson, TextoGrande) {
    const std::string no_limite = "[\"" + std::string(LEITURA_RAPIDA_MAXIMA - 4, 'x') + "\"]";
    EXPECT_TRUE(le_texto_json_rapido(no_limite, PROFUNDIDADE));
    EXPECT_FALSE(le_texto_json_rapido(no_limite + " ", PROFUNDIDADE));
}

// Random documents of the shapes callers send, and their corruptions.
class Gerador {
public:
    explicit Gerador(std::uint32_t semente) : r_(semente) {}

    std::string valor(int nivel) {
        switch (n(nivel < 4 ? 7 : 4)) {
            case 0: return numero();
            case 1: return texto();
            case 2: return std::string(n(2) ? "true" : n(2) ? "false" : "null");
            case 3: return texto();
            case 4: {
                std::string s = "{";
                for (int i = 0, k = n(5); i < k; ++i) s += (i ? "," : "") + texto() + ":" + valor(nivel + 1);
                return s + "}";
            }
            case 5: {
                std::string s = "[";
                for (int i = 0, k = n(5); i < k; ++i) s += (i ? ", " : "") + valor(nivel + 1);
                return s + "]";
            }
            default: return numero();
        }
    }

    // One byte changed, dropped or doubled.
    std::string corrompe(std::string s) {
        if (s.empty()) return s;
        const std::size_t p = static_cast<std::size_t>(n(static_cast<int>(s.size())));
        switch (n(3)) {
            case 0: s[p] = "{}[]\",:\\-0e.\x01\xc3 a"[n(17)]; break;
            case 1: s.erase(p, 1); break;
            default: s.insert(p, 1, s[p]); break;
        }
        return s;
    }

private:
    int n(int limite) { return static_cast<int>(r_() % static_cast<std::uint32_t>(limite)); }

    std::string numero() {
        static const char* const fixos[] = {"0", "-0", "1", "-1", "18446744073709551615", "18446744073709551616",
                                            "-9223372036854775808", "-9223372036854775809", "1e308", "1e309",
                                            "2.5e-324", "0.30000000000000004", "-0.0", "1E-7", "123456.789e3"};
        if (n(3) == 0) return fixos[n(static_cast<int>(std::size(fixos)))];
        std::string s = n(3) == 0 ? "-" : "";
        s += std::to_string(r_() % 100000);
        if (n(2)) s += "." + std::to_string(r_() % 1000);
        if (n(4) == 0) s += (n(2) ? "e" : "E") + std::string(n(2) ? "-" : "") + std::to_string(r_() % 30);
        return s;
    }

    std::string texto() {
        static const char* const pedacos[] = {"a", "Yerba", " ", "\\\"", "\\\\", "\\n", "\\u00e1", "\\ud83d\\ude00",
                                              "\xc3\xb1", "&", "<", "\\/", "\\u0000", "-0", "\xe2\x82\xac"};
        std::string s = "\"";
        for (int i = 0, k = n(6); i < k; ++i) s += pedacos[n(static_cast<int>(std::size(pedacos)))];
        return s + "\"";
    }

    std::mt19937 r_;
};

TEST(LeituraJson, DocumentosAleatoriosECorrompidos) {
    Gerador g(20261213);
    for (int i = 0; i < 3000; ++i) {
        const std::string t = g.valor(0);
        ASSERT_TRUE(le_como_nlohmann(t)) << t;
        const std::string c = g.corrompe(t);
        ASSERT_TRUE(le_como_nlohmann(c)) << c;
    }
}

}  // namespace
