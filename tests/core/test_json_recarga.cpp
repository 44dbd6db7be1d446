// DocumentoJSON without needless parsing: recarrega writes the text without
// parsing it back, a holder takes another's value, a value is loaded
// without its text being parsed. Each must leave the holder exactly as
// parsing the text would (text, value and its number types, return code).

#include "core/json.h"

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/log.h"
#include "json_identicos.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using teste_json::identicos;

constexpr auto SUBSTITUI = json::error_handler_t::replace;

std::string texto_da_biblioteca(const json& valor) { return valor.dump(-1, ' ', false, SUBSTITUI); }

// The value, read without handing it out for change.
const json& valor_de(const DocumentoJSON& doc) { return doc.valor(); }

// What the holder must hold after recarrega: the text of the value, and
// the value that text parses to.
void confere_recarga(const json& valor) {
    const std::string esperado = texto_da_biblioteca(valor);
    DocumentoJSON doc;
    doc.valor() = valor;
    doc.recarrega();
    EXPECT_TRUE(doc.temTexto());
    EXPECT_EQ(doc.texto(), esperado);
    EXPECT_TRUE(identicos(valor_de(doc), json::parse(esperado)));
    EXPECT_TRUE(doc.carregadoCom(esperado));
}

json valores_dificeis() {
    json v = json::object();
    v["ascii"] = "plain text 0123 ~!@#$%^&*()_+{}|:<>?";
    v["aspas"] = "a \"quoted\" \\ back\\slash /";
    v["controle"] = std::string("tab\t nl\n cr\r ff\f bs\b nul") + std::string(1, '\0') + "\x01\x1f";
    v["del"] = "\x7f";
    v["utf8"] = "a\u00e7\u00e3o \u20ac \U0001F600";
    v["utf8 na chave \u00e7"] = 1;
    v["chave \"com\" aspas"] = "x";
    v["inteiros"] = {0, 1, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     std::numeric_limits<std::uint64_t>::max()};
    v["reais"] = {0.0, -0.0, 0.1, 1.0, -2.5, 1e300, 1e-300, 4.9406564584124654e-324, 123456789.125};
    v["literais"] = {true, false, nullptr};
    v["vazios"] = {json::object(), json::array(), ""};
    v["aninhado"] = {{"a", {{"b", {{"c", json::array({json::array({1})})}}}}}};
    v["longo"] = std::string(20000, 'Q') + "=";
    return v;
}

TEST(DocumentoJSONRecarga, TextoEValorComoOsDeUmaLeitura) {
    const json v = valores_dificeis();
    confere_recarga(v);
    for (auto it = v.begin(); it != v.end(); ++it) {
        SCOPED_TRACE(it.key());
        confere_recarga(json::array({*it}));
        confere_recarga(json{{it.key(), *it}});
    }
}

// Random documents over an alphabet of the characters that the text
// writer treats differently (plain, escaped, multi-byte, malformed).
TEST(DocumentoJSONRecarga, DocumentosAleatorios) {
    std::mt19937 gerador(20240531);
    const std::vector<std::string> pedacos = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", std::string(1, '\0'),
                                              "\x1f", "\x7f", "\xc3\xa7", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                              "\xff", "\xc3", "\xed\xa0\x80"};
    auto texto = [&] {
        std::string t;
        for (int n = std::uniform_int_distribution<int>(0, 12)(gerador); n > 0; --n)
            t += pedacos[std::uniform_int_distribution<std::size_t>(0, pedacos.size() - 1)(gerador)];
        return t;
    };
    std::function<json(int)> valor = [&](int profundidade) -> json {
        switch (std::uniform_int_distribution<int>(0, profundidade > 3 ? 5 : 7)(gerador)) {
            case 0: return texto();
            case 1: return std::uniform_int_distribution<std::int64_t>(-1000000, 1000000)(gerador);
            case 2: return static_cast<std::uint64_t>(gerador()) << 20;
            case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(gerador);
            case 4: return gerador() % 2 == 0;
            case 5: return nullptr;
            case 6: {
                json a = json::array();
                for (int n = std::uniform_int_distribution<int>(0, 4)(gerador); n > 0; --n) a.push_back(valor(profundidade + 1));
                return a;
            }
            default: {
                json o = json::object();
                for (int n = std::uniform_int_distribution<int>(0, 4)(gerador); n > 0; --n) o[texto()] = valor(profundidade + 1);
                return o;
            }
        }
    };
    for (int i = 0; i < 400; ++i) {
        json documento = {{"k", valor(0)}, {texto(), valor(0)}};
        SCOPED_TRACE(texto_da_biblioteca(documento));
        confere_recarga(documento);
    }
}

// Each byte that needs escaping (or not) at every place of a text that
// the writer reads eight bytes at a time.
TEST(DocumentoJSONRecarga, CaractereEspecialEmCadaPosicao) {
    const std::string especiais[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", "\x7f", " ", "~",
                                     "\xc3\xa7", "\xff"};
    for (const std::string& especial : especiais) {
        for (std::size_t posicao = 0; posicao <= 17; ++posicao) {
            std::string t(17, 'a');
            t.insert(posicao, especial);
            SCOPED_TRACE(::testing::Message() << posicao << " " << texto_da_biblioteca(t));
            confere_recarga(json::array({t}));
        }
    }
}

TEST(DocumentoJSONRecarga, TiposDosNumerosComoOsDaLeitura) {
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"a": 1})"), 1);
    ASSERT_EQ(grava_inteiro_json(doc.valor(), "/positivo", 7), 1);
    ASSERT_EQ(grava_inteiro_json(doc.valor(), "/negativo", 4294967295u), 1);
    doc.recarrega();
    EXPECT_EQ(doc.texto(), R"({"a":1,"negativo":-1,"positivo":7})");
    const json& v = valor_de(doc);
    EXPECT_TRUE(v.at("positivo").is_number_unsigned());
    EXPECT_TRUE(v.at("negativo").is_number_integer() && !v.at("negativo").is_number_unsigned());
    EXPECT_TRUE(doc.carregadoCom(doc.texto()));

    // A number with no JSON text is written null, and reads back null.
    doc.valor()["fora"] = std::nan("");
    doc.valor()["infinito"] = -std::numeric_limits<double>::infinity();
    doc.recarrega();
    EXPECT_EQ(doc.texto(), R"({"a":1,"fora":null,"infinito":null,"negativo":-1,"positivo":7})");
    EXPECT_TRUE(valor_de(doc).at("fora").is_null());
    EXPECT_TRUE(valor_de(doc).at("infinito").is_null());
    EXPECT_TRUE(doc.carregadoCom(doc.texto()));
}

TEST(DocumentoJSONRecarga, TextoQueNaoEUtf8VoltaSubstituido) {
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"a": "b"})"), 1);
    ASSERT_EQ(grava_valor_json(doc.valor(), "/a", "x\xff" "y"), 1);
    doc.valor()["chave\xc3"] = 1;
    doc.recarrega();
    EXPECT_EQ(doc.texto(), "{\"a\":\"x\xef\xbf\xbdy\",\"chave\xef\xbf\xbd\":1}");
    EXPECT_EQ(pega_texto_json(valor_de(doc), "/a"), "x\xef\xbf\xbdy");
    EXPECT_TRUE(doc.carregadoCom(doc.texto()));
}

// Only containers are documents: anything else is loaded (and refused)
// through its text, as before.
TEST(DocumentoJSONRecarga, ValorQueNaoEDocumento) {
    static kit::PastaTemporaria pasta;
    configura_basedir(pasta.caminho().c_str());
    logGlobal().ativa();
    const std::string antes = logGlobal().copiaMemoria();

    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"x":1})"), 1);
    doc.valor() = "texto";
    doc.recarrega();
    EXPECT_EQ(doc.texto(), "\"texto\"");
    EXPECT_FALSE(doc.carregadoCom(doc.texto()));
    EXPECT_NE(logGlobal().copiaMemoria().find("no início - \"", antes.size()), std::string::npos);

    // An empty array keeps the value it replaces, as loading "[]" does.
    DocumentoJSON vazio;
    ASSERT_EQ(vazio.carregaDocumento(R"({"x":1})"), 1);
    EXPECT_EQ(vazio.carregaValor(json::array()), 1);
    EXPECT_EQ(vazio.texto(), "[]");
    EXPECT_EQ(valor_de(vazio).dump(), R"({"x":1})");
    EXPECT_FALSE(vazio.carregadoCom("[]"));

    DocumentoJSON escalar;
    EXPECT_EQ(escalar.carregaValor(json(5)), -1);
    EXPECT_EQ(escalar.texto(), "5");
    EXPECT_TRUE(valor_de(escalar).is_null());
    logGlobal().fechaArquivo();
}

TEST(DocumentoJSONRecarga, CarregaValorComoOTextoDoValor) {
    const json v = valores_dificeis();
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaValor(v), 1);
    EXPECT_EQ(doc.texto(), texto_da_biblioteca(v));
    EXPECT_TRUE(identicos(valor_de(doc), json::parse(doc.texto())));
    EXPECT_TRUE(doc.carregadoCom(doc.texto()));
}

TEST(DocumentoJSONRecarga, CopiaDeOutroDocumento) {
    DocumentoJSON origem;
    ASSERT_EQ(origem.carregaDocumento(R"({"b": [1, -2, 0.5], "a": "x"})"), 1);

    DocumentoJSON copia;
    EXPECT_EQ(copia.carregaDocumento(origem), 1);
    EXPECT_EQ(copia.texto(), origem.texto());
    EXPECT_TRUE(identicos(valor_de(copia), json::parse(origem.texto())));
    EXPECT_TRUE(copia.carregadoCom(origem.texto()));

    // A value changed since its text was made is not the text's: the copy
    // is what the text gives.
    origem.valor()["novo"] = 1;
    DocumentoJSON doTexto;
    EXPECT_EQ(doTexto.carregaDocumento(origem), 1);
    EXPECT_EQ(doTexto.texto(), origem.texto());
    EXPECT_EQ(valor_de(doTexto), json::parse(origem.texto()));
    EXPECT_FALSE(origem.carregadoCom(origem.texto()));

    // A holder without a document gives what loading its text gives.
    DocumentoJSON semTexto;
    DocumentoJSON destino;
    ASSERT_EQ(destino.carregaDocumento(R"({"y":2})"), 1);
    EXPECT_EQ(destino.carregaDocumento(semTexto), -1);
    EXPECT_EQ(destino.texto(), "");
    EXPECT_EQ(valor_de(destino).dump(), R"({"y":2})");
    EXPECT_FALSE(destino.carregadoCom(""));

    EXPECT_EQ(destino.carregaDocumento(destino), -1);
}

TEST(DocumentoJSONRecarga, CarregadoComSoQuandoOValorEODoTexto) {
    DocumentoJSON doc;
    EXPECT_FALSE(doc.carregadoCom(""));
    ASSERT_EQ(doc.carregaDocumento(R"({"a":1})"), 1);
    EXPECT_TRUE(doc.carregadoCom(R"({"a":1})"));
    EXPECT_FALSE(doc.carregadoCom(R"({"a":2})"));
    doc.valor();  // handed out for change
    EXPECT_FALSE(doc.carregadoCom(R"({"a":1})"));
    doc.recarrega();
    EXPECT_TRUE(doc.carregadoCom(R"({"a":1})"));
    EXPECT_EQ(doc.carregaDocumento("{mau"), -1);
    EXPECT_FALSE(doc.carregadoCom("{mau"));
    EXPECT_EQ(doc.carregaDocumento(nullptr), 1);
    EXPECT_FALSE(doc.carregadoCom(""));
}

}  // namespace

// Changes made through the holder keep it knowing that its value reads
// back from its compact text; recarrega then writes the text without
// checking the value, and must still leave the holder as a parse would.
TEST(DocumentoJSONRecarga, AlteracoesPeloDocumentoMantemOValorFiel) {
    struct Caso {
        const char* nome;
        std::function<void(DocumentoJSON&)> altera;
        bool fiel;
    };
    const Caso casos[] = {
        {"nada", [](DocumentoJSON&) {}, true},
        {"texto utf-8",
         [](DocumentoJSON& d) { EXPECT_EQ(d.gravaTexto("/a/novo", "a\u00e7\u00e3o \"x\"\n"), 1); }, true},
        {"inteiros",
         [](DocumentoJSON& d) {
             EXPECT_EQ(d.gravaInteiro("/a/i", 7), 1);
             EXPECT_EQ(d.gravaInteiro("/n", 0x80000000u), 1);
         },
         true},
        {"membro do topo", [](DocumentoJSON& d) { d.gravaMembro("XMLBase64", std::string(1000, 'Q') + "=="); }, true},
        {"caminho sem objeto", [](DocumentoJSON& d) { EXPECT_EQ(d.gravaTexto("/nada/x", "y"), 0); }, true},
        {"texto que nao e utf-8", [](DocumentoJSON& d) { EXPECT_EQ(d.gravaTexto("/a/ruim", "ru\xffim"), 1); }, false},
        {"membro que nao e utf-8", [](DocumentoJSON& d) { d.gravaMembro("r", "\xc3"); }, false},
        {"valor entregue para mudar", [](DocumentoJSON& d) { d.valor()["a"]["x"] = 1.5; }, false},
        {"texto solto", [](DocumentoJSON& d) { EXPECT_EQ(d.carregaTexto(nullptr), 1); }, true},
        {"leitura recusada", [](DocumentoJSON& d) { EXPECT_EQ(d.carregaDocumento("{ruim"), -1); }, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        DocumentoJSON doc;
        ASSERT_EQ(doc.carregaDocumento(R"({"a": {"b": "x"}, "n": 5, "l": [1, -2, 2.5]})"), 1);
        EXPECT_TRUE(doc.valorFiel());
        caso.altera(doc);
        EXPECT_EQ(doc.valorFiel(), caso.fiel);
        const json antes = valor_de(doc);
        doc.recarrega();
        EXPECT_EQ(doc.texto(), texto_da_biblioteca(antes));
        if (caso.fiel) {
            EXPECT_TRUE(identicos(valor_de(doc), json::parse(doc.texto())));
        }
        EXPECT_TRUE(doc.carregadoCom(doc.texto()));
    }
}

namespace {

// Both forms of the holder's value agree: the tree's compact text is the
// text of the nlohmann-json value.
::testing::AssertionResult formas_iguais(const DocumentoJSON& doc) {
    std::string daArvore;
    escreve_compacto(doc.arvore(), daArvore);
    const std::string doValor = texto_da_biblioteca(doc.valor());
    if (daArvore != doValor) return ::testing::AssertionFailure() << daArvore << " / " << doValor;
    return ::testing::AssertionSuccess();
}

}  // namespace

// Changes through either form are seen through the other, whichever was
// read last.
TEST(DocumentoJSONArvore, ArvoreEValorSempreIguais) {
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"b": {"x": "1", "z": [1, -2, 2.5, null, true]}, "a": "y"})"), 1);
    EXPECT_TRUE(formas_iguais(doc));
    EXPECT_EQ(doc.gravaTexto("/b/m", "meio"), 1);  // between "x" and "z"
    EXPECT_EQ(doc.gravaInteiro("/b/x", 7), 1);      // replaced, now a number
    EXPECT_EQ(doc.gravaTexto("/b/z/0", "no"), 0);   // the parent is no object
    EXPECT_EQ(valor_de(doc).at("b").at("m"), "meio");
    EXPECT_TRUE(formas_iguais(doc));
    doc.valor()["c"] = json::array({"d"});
    EXPECT_EQ(pega_texto_json(doc.arvore(), "/c/0"), "d");
    EXPECT_EQ(doc.gravaTexto("/c2", "e"), 1);
    EXPECT_TRUE(formas_iguais(doc));
    EXPECT_STREQ(doc.pegaValor("/b/x"), "7");
    doc.recarrega();
    EXPECT_EQ(doc.texto(), R"({"a":"y","b":{"m":"meio","x":7,"z":[1,-2,2.5,null,true]},"c":["d"],"c2":"e"})");
    // A failed load keeps the value; an empty array leaves it too.
    EXPECT_EQ(doc.carregaDocumento("{ruim"), -1);
    EXPECT_EQ(doc.carregaDocumento("[]"), 1);
    EXPECT_EQ(pega_texto_json(doc.arvore(), "/c2"), "e");
    EXPECT_TRUE(formas_iguais(doc));
}

// A Base64 member written straight into the text gives the text and the
// value that the member set as a string gives.
TEST(DocumentoJSONArvore, Base64EscritoNoTextoComoOMembro) {
    struct Caso {
        const char* nome;
        const char* documento;
        std::string dados;
        bool valorEntregue = false;  // the value handed out for change before
    };
    std::string binario;
    for (int i = 0; i < 256; ++i) binario += static_cast<char>(i);
    const Caso casos[] = {
        {"vazio", R"({"EnvioPY": {"a": "1"}})", ""},
        {"um byte", R"({"EnvioPY": {"a": "1"}})", "x"},
        {"dois bytes", R"({"EnvioPY": {"a": "1"}})", "xy"},
        {"todos os bytes", R"({"EnvioPY": {"a": "1"}, "ZZ": 1})", binario},
        {"substitui o membro", R"({"XMLBase64": "velho", "Z": [1]})", std::string(1000, '<')},
        {"texto que nao e utf-8", R"({"a": "1"})", "<rDE/>"},
        {"valor entregue", R"({"EnvioPY": {}})", "<rDE/>", true},
        {"lista", R"([1, 2])", "<rDE/>"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        DocumentoJSON comTexto, comMembro;
        ASSERT_EQ(comTexto.carregaDocumento(caso.documento), 1);
        ASSERT_EQ(comMembro.carregaDocumento(caso.documento), 1);
        if (caso.valorEntregue) {
            comTexto.valor()["n"] = 1;
            comMembro.valor()["n"] = 1;
        }
        if (std::string_view(caso.nome) == "texto que nao e utf-8") {
            comTexto.gravaTexto("/b", "\xff");
            comMembro.gravaTexto("/b", "\xff");
        }
        comMembro.gravaMembro("XMLBase64", base64_codifica(caso.dados));
        comMembro.recarrega();
        comTexto.recarregaComBase64("XMLBase64", caso.dados);
        EXPECT_EQ(comTexto.texto(), comMembro.texto());
        EXPECT_TRUE(comTexto.carregadoCom(comMembro.texto()));
        EXPECT_EQ(pega_texto_json(comTexto.arvore(), "/XMLBase64"), pega_texto_json(comMembro.arvore(), "/XMLBase64"));
        EXPECT_TRUE(formas_iguais(comTexto));
    }
    // The member is part of the finished text, which stays alive with the
    // holder's value after the holder lets its text go.
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"a": 1})"), 1);
    doc.recarregaComBase64("XMLBase64", std::string(3000, 'x'));
    const std::string texto = doc.texto();
    EXPECT_EQ(doc.carregaTexto(nullptr), 1);
    EXPECT_EQ(pega_texto_json(doc.arvore(), "/XMLBase64"), base64_codifica(std::string(3000, 'x')));
    doc.recarrega();
    EXPECT_EQ(doc.texto(), texto);
}
