// JSON slash paths and the DocumentoJSON holder.

#include "core/json.h"
#include "core/json_texto.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const DOCUMENTO = R"({
  "a": {"b": "x\"y", "c": [1, 2]},
  "l": [{"k": 1}, {"k": 2}],
  "n": null,
  "0": "z",
  "t": true, "f": false,
  "num": 1.5, "i": -42, "grande": 12345678901,
  "s": "linha\nnova\\barra",
  "u": "a\u00e7\u00e3o",
  "vazio": {}, "lista": []
})";

json documento_de_teste() {
    json doc = json::parse(DOCUMENTO);
    // Members whose names are exactly at and just over the component limit.
    doc[std::string(111, 'k')] = "no limite";
    doc[std::string(112, 'k')] = "longo demais";
    return doc;
}

struct CasoLeitura {
    std::string caminho;
    std::optional<std::string> valor;  // pega_valor_json: escapes kept
    std::optional<std::string> texto;  // pega_texto_json: strings decoded
};

TEST(JsonCaminho, TabelaDeLeituras) {
    const json doc = documento_de_teste();
    const std::vector<CasoLeitura> casos = {
        {"/a/b", R"(x\"y)", "x\"y"},
        {"/a", R"({"b":"x\"y","c":[1,2]})", R"({"b":"x\"y","c":[1,2]})"},
        {"//a///b", R"(x\"y)", "x\"y"},
        {"a/b", R"(x\"y)", "x\"y"},
        {"/a/b/", R"(x\"y)", "x\"y"},
        {"/a/c/0", "1", "1"},
        {"/a/c/5", std::nullopt, std::nullopt},
        {"/a/b/c", std::nullopt, std::nullopt},
        {"/l/1/k", "2", "2"},
        {"/l/01/k", "2", "2"},
        {"/l/2/k", std::nullopt, std::nullopt},
        {"/l/x", std::nullopt, std::nullopt},
        {"/l/99999999999999999999999/k", std::nullopt, std::nullopt},
        {"/n", "null", "null"},
        {"/n/x", std::nullopt, std::nullopt},
        {"/0", "z", "z"},
        {"/t", "true", "true"},
        {"/f", "false", "false"},
        {"/num", "1.5", "1.5"},
        {"/i", "-42", "-42"},
        {"/grande", "12345678901", "12345678901"},
        {"/s", R"(linha\nnova\\barra)", "linha\nnova\\barra"},
        {"/u", "a\u00e7\u00e3o", "a\u00e7\u00e3o"},
        {"/vazio", "{}", "{}"},
        {"/lista", "[]", "[]"},
        {"/falta", std::nullopt, std::nullopt},
        {"/A", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {"/" + std::string(111, 'k'), "no limite", "no limite"},
        {"/" + std::string(112, 'k'), std::nullopt, std::nullopt},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE("caminho " + c.caminho);
        EXPECT_EQ(pega_valor_json(doc, c.caminho), c.valor);
        EXPECT_EQ(pega_valor_json(c.caminho, doc), c.valor);
        EXPECT_EQ(pega_texto_json(doc, c.caminho), c.texto);

        const json* ref = pega_referencia_json(doc, c.caminho);
        EXPECT_EQ(ref != nullptr, c.valor.has_value());
        json copia = pega_objeto_json(c.caminho, doc);
        if (ref != nullptr) {
            EXPECT_EQ(copia, *ref);
            EXPECT_EQ(pega_objeto_json(doc, c.caminho), *ref);
        } else {
            EXPECT_TRUE(copia.is_null());
        }
    }
}

TEST(JsonCaminho, ReferenciaApontaParaDentroDoDocumento) {
    json doc = documento_de_teste();
    const json* ref = pega_referencia_json(doc, "/l/1");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref, &doc["l"][1]);
}

TEST(JsonCaminho, DocumentoNuloNaoTemNada) {
    json nulo;
    EXPECT_EQ(pega_valor_json(nulo, "/a"), std::nullopt);
    EXPECT_EQ(pega_texto_json(nulo, "/a"), std::nullopt);
    EXPECT_EQ(pega_referencia_json(nulo, "/a"), nullptr);
    EXPECT_TRUE(pega_objeto_json(nulo, "/a").is_null());
    EXPECT_EQ(grava_valor_json(nulo, "/a", "x"), 0);
    EXPECT_EQ(grava_inteiro_json(nulo, "/a", 1), 0);
    EXPECT_TRUE(nulo.is_null());
}

TEST(JsonCaminho, Gravacao) {
    json doc = json::parse(R"({"EnvioPY": {"IdDocumento": {}, "Itens": [{"k": 1}], "s": "t"}})");
    const json original = doc;

    struct Caso {
        const char* caminho;
        int esperado;
    };
    const Caso recusados[] = {
        {"/EnvioPY/Falta/DescCDC", 0},  // intermediate member missing
        {"/EnvioPY/s/x", 0},            // intermediate value is a string
        {"/EnvioPY/Itens/5", 0},        // container is an array
        {"/EnvioPY/Itens/9/k", 0},      // index out of range
        {"", 0},
    };
    for (const auto& c : recusados) {
        SCOPED_TRACE(c.caminho);
        EXPECT_EQ(grava_valor_json(doc, c.caminho, "v"), c.esperado);
        EXPECT_EQ(grava_inteiro_json(doc, c.caminho, 5), c.esperado);
    }
    EXPECT_EQ(doc, original);

    EXPECT_EQ(grava_valor_json(doc, "/EnvioPY/IdDocumento/DescCDC", "abc"), 1);
    EXPECT_EQ(pega_texto_json(doc, "/EnvioPY/IdDocumento/DescCDC"), "abc");
    // Replacing a value; the text is stored as a JSON string, not parsed.
    EXPECT_EQ(grava_valor_json(doc, "/EnvioPY/IdDocumento/DescCDC", "x\"y {1}"), 1);
    EXPECT_EQ(pega_texto_json(doc, "/EnvioPY/IdDocumento/DescCDC"), "x\"y {1}");
    EXPECT_EQ(pega_valor_json(doc, "/EnvioPY/IdDocumento/DescCDC"), R"(x\"y {1})");
    // A string replaced by an integer, and an integer taken as signed.
    EXPECT_EQ(grava_inteiro_json(doc, "/EnvioPY/s", 7), 1);
    EXPECT_EQ(doc["EnvioPY"]["s"], 7);
    EXPECT_EQ(grava_inteiro_json(doc, "//EnvioPY//IdDocumento/Num", 4294967295u), 1);
    EXPECT_EQ(pega_valor_json(doc, "/EnvioPY/IdDocumento/Num"), "-1");
    // An array element that is an object can be written through.
    EXPECT_EQ(grava_valor_json(doc, "/EnvioPY/Itens/0/k", "novo"), 1);
    EXPECT_EQ(pega_texto_json(doc, "/EnvioPY/Itens/0/k"), "novo");
}

// The holder's text of a string is byte for byte what the JSON library
// writes for it (no ASCII escaping, bad UTF-8 replaced), including control
// characters, the edges of each UTF-8 length and malformed sequences.
TEST(JsonTexto, StringsComoABibliotecaAsEscreve) {
    std::vector<std::string> textos = {
        "", "simples", "aspas \" e \\ barra / e \x7f", "a\u00e7\u00e3o \u20ac \U0001F375",
        "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
        "\xed\x9f\xbf\xee\x80\x80",  // around the surrogates
        "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
        "\xe2\x82", "fim\xe2", "\x80 solto", "a\xffz", "\xc3\x28",
        std::string("nul \0 no meio", 13),
    };
    std::string controles;
    for (int c = 1; c < 0x20; ++c) controles += static_cast<char>(c);
    textos.push_back(controles + "x" + controles);
    for (const std::string& t : textos) {
        SCOPED_TRACE(::testing::PrintToString(t));
        const json valor(t);
        EXPECT_EQ("\"" + texto_valor_json(valor) + "\"", valor.dump(-1, ' ', false, json::error_handler_t::replace));
        json objeto = {{"k", t}, {"lista", {t, 1}}};
        DocumentoJSON d;
        d.valor() = objeto;
        d.recarrega();
        EXPECT_EQ(d.texto(), objeto.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// A string is written as it stands only when none of its bytes needs an
// escape, wherever that byte sits: in a short text, in a whole word, in
// the last bytes, or where the last word is read over the one before.
TEST(JsonTexto, TextoSimplesOlhaCadaByte) {
    for (std::size_t n = 0; n <= 25; ++n) {
        const std::string base(n, 'a');
        EXPECT_TRUE(json_texto::texto_simples(base)) << n;
        for (std::size_t i = 0; i < n; ++i) {
            for (const char c : {'"', '\\', '\0', '\n', '\x1f', '\x80', '\xc3', '\xff', ' ', '~', '\x7f', '/'}) {
                std::string t = base;
                t[i] = c;
                const bool simples = c == ' ' || c == '~' || c == '\x7f' || c == '/';
                EXPECT_EQ(json_texto::texto_simples(t), simples) << n << " " << i << " " << static_cast<int>(c);
            }
        }
    }
}

// A value whose text reads back as itself, and the ways a value built in
// memory can fail that.
TEST(JsonTexto, ValorFielAoTexto) {
    const std::pair<json, bool> casos[] = {
        {json::parse(DOCUMENTO), true},
        {json{{"i", static_cast<std::int64_t>(5)}, {"n", -3}, {"u", "a\xc3\xa7"}}, true},
        {json{{"a", {{"b", json::array({"ok", "ru\xffim"})}}}}, false},
        {json{{"ru\xe2", 1}}, false},
        {json{{"x", std::nan("")}}, false},
        {json{{"x", {1.0, HUGE_VAL}}}, false},
        {json{{"x", json::binary({1, 2})}}, false},
    };
    for (const auto& [valor, fiel] : casos) {
        SCOPED_TRACE(valor.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(valor_fiel_ao_texto(valor), fiel);
    }
}

TEST(DocumentoJSON, CarregaDocumento) {
    struct Caso {
        const char* texto;
        int retorno;
        const char* valorDepois;  // compact JSON of the value afterwards
    };
    const char* anterior = R"({"x":1})";
    const Caso casos[] = {
        {"[]", 1, anterior},  // an empty array keeps the value
        {"[1,2]", 1, "[1,2]"},
        {"{}", 1, "{}"},
        {"{ \"b\" : [ true ] }  \n", 1, R"({"b":[true]})"},
        {" {}", -1, anterior},
        {"\"texto\"", -1, anterior},
        {"{bad", -1, anterior},
        {"[1,", -1, anterior},
        {"{} x", -1, anterior},
        {"", -1, anterior},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        DocumentoJSON doc;
        ASSERT_EQ(doc.carregaDocumento(anterior), 1);
        EXPECT_EQ(doc.carregaDocumento(c.texto), c.retorno);
        EXPECT_EQ(doc.valor().dump(), c.valorDepois);
        EXPECT_TRUE(doc.temTexto());
        EXPECT_EQ(doc.texto(), c.texto);
    }

    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(anterior), 1);
    EXPECT_EQ(doc.carregaDocumento(nullptr), 1);
    EXPECT_FALSE(doc.temTexto());
    EXPECT_EQ(doc.texto(), "");
    EXPECT_EQ(doc.valor().dump(), anterior);
}

// From 1 MiB on a text may hold one value per 8 bytes; commas, "[" and
// "{" inside strings (escaped quotes included) are no values.
TEST(DocumentoJSON, ValoresPorTamanhoDoTexto) {
    const auto lista = [](std::string_view valor, std::size_t tamanho) {
        std::string texto = "[";
        while (texto.size() + valor.size() + 2 <= tamanho) (texto += valor) += ',';
        texto += "0]";
        return texto;
    };
    const std::size_t MIB = TEXTO_COM_CONTAGEM_VALORES;
    struct Caso {
        const char* nome;
        std::string texto;
        bool aceito;
    };
    const Caso casos[] = {
        {"zeros abaixo de 1 MiB", lista("0", MIB - 1), true},
        {"zeros em 1 MiB", lista("0", MIB), false},
        {"objetos vazios", lista("{}", MIB + 10), false},
        {"listas vazias", lista("[]", MIB + 10), false},
        {"um valor a cada 9 bytes", lista("12345678", MIB + 10), true},
        {"um valor a cada 7 bytes", lista("123456", MIB + 10), false},
        {"virgulas num texto", lista("\"" + std::string(MIB, ',') + "\"", MIB + 10), true},
        {"aspas escapadas num texto", lista("\"\\\"" + std::string(MIB, '[') + "\"", MIB + 10), true},
        {"barra antes da aspa final", lista("\"a\\\\\"", MIB + 10), false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(valores_dentro_do_limite(c.texto), c.aceito);
        DocumentoJSON doc;
        EXPECT_EQ(doc.carregaDocumento(c.texto.c_str()), c.aceito ? 1 : -1);
    }
}

TEST(DocumentoJSON, AnelDeCincoRespostas) {
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"v":["um","dois","tres","quatro","cinco","seis"],"l":[{"k":1},{"k":2}]})"), 1);
    EXPECT_EQ(doc.pegaValor(nullptr), nullptr);

    const char* primeiro = doc.pegaValor("/v/%d", 0);
    ASSERT_NE(primeiro, nullptr);
    // A failed lookup neither advances the ring nor gives anything.
    EXPECT_EQ(doc.pegaValor("/v/%d", 99), nullptr);
    const char* outros[4];
    for (int i = 0; i < 4; ++i) {
        outros[i] = doc.pegaValor("/v/%d", i + 1);
        ASSERT_NE(outros[i], nullptr);
    }
    // Five lookups later (one of them failed) the first text still stands.
    EXPECT_STREQ(primeiro, "um");
    EXPECT_STREQ(outros[0], "dois");
    EXPECT_STREQ(outros[1], "tres");
    EXPECT_STREQ(outros[2], "quatro");
    EXPECT_STREQ(outros[3], "cinco");

    // The sixth success reuses the first slot; the other four remain.
    const char* sexto = doc.pegaValor("/l/%d/k", 1);
    ASSERT_NE(sexto, nullptr);
    EXPECT_STREQ(sexto, "2");
    EXPECT_STREQ(outros[0], "dois");
    EXPECT_STREQ(outros[3], "cinco");
}

TEST(DocumentoJSON, PegaValorCortaCaminhoLongo) {
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"a":"b"})"), 1);
    // The formatted path is cut at the format's length + 65,535
    // characters: here the cut falls inside the run of slashes, so the
    // trailing "/zzz" is lost and the path resolves to "/a".
    std::string caminho = "/a" + std::string(70000, '/') + "zzz";
    EXPECT_STREQ(doc.pegaValor("%s", caminho.c_str()), "b");
    std::string curto = "/a" + std::string(60000, '/') + "zzz";
    EXPECT_EQ(doc.pegaValor("%s", curto.c_str()), nullptr);
}

TEST(DocumentoJSON, RecarregaSegueAsGravacoes) {
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"b": 1, "a": {"x": "y"}})"), 1);
    ASSERT_EQ(grava_valor_json(doc.valor(), "/a/novo", "ç\"\n"), 1);
    ASSERT_EQ(grava_inteiro_json(doc.valor(), "/c", 3), 1);
    doc.recarrega();
    EXPECT_EQ(doc.texto(), "{\"a\":{\"novo\":\"ç\\\"\\n\",\"x\":\"y\"},\"b\":1,\"c\":3}");
    EXPECT_STREQ(doc.pegaValor("/a/novo"), "ç\\\"\\n");
}

// A shared text is the holder's text itself, not a copy, and it never
// changes under whoever keeps it: the holder's later loads and re-writes
// take a new text.
TEST(DocumentoJSON, TextoCompartilhadoFicaComoEstava) {
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"a":1})"), 1);
    std::shared_ptr<const std::string> antes = doc.textoCompartilhado();
    EXPECT_EQ(antes->data(), doc.texto().data());
    EXPECT_TRUE(doc.carregadoCom(*antes));

    // Handed out for change: the text no longer stands for the value.
    doc.valor()["b"] = 2;
    EXPECT_FALSE(doc.carregadoCom(*antes));
    doc.recarrega();
    EXPECT_EQ(doc.texto(), R"({"a":1,"b":2})");
    ASSERT_EQ(doc.carregaDocumento(R"({"c":3})"), 1);
    EXPECT_EQ(*antes, R"({"a":1})");

    // Loaded from the shared text: the same bytes, read again.
    DocumentoJSON outro;
    ASSERT_EQ(outro.carregaTexto(antes), 1);
    EXPECT_EQ(outro.texto().data(), antes->data());
    EXPECT_EQ(std::as_const(outro).valor(), json::parse(*antes));
    EXPECT_TRUE(outro.carregadoCom(*antes));

    // Loaded from another holder: its text shared, its value copied.
    DocumentoJSON terceiro;
    ASSERT_EQ(terceiro.carregaDocumento(outro), 1);
    EXPECT_EQ(terceiro.texto().data(), antes->data());
    EXPECT_EQ(std::as_const(terceiro).valor(), json::parse(*antes));
    terceiro.valor()["d"] = 4;
    EXPECT_EQ(std::as_const(outro).valor(), json::parse(*antes));
}

// carregaTexto reads its text as carregaDocumento reads a C text.
TEST(DocumentoJSON, CarregaTextoComoCarregaDocumento) {
    const std::string casos[] = {
        R"({"a":[1,2]})", std::string("{\"a\":1}\0lixo", 12), std::string("\0{}", 3), "", "{ruim", "[]",
    };
    for (const std::string& texto : casos) {
        SCOPED_TRACE(texto);
        DocumentoJSON porTexto, porCompartilhado;
        ASSERT_EQ(porTexto.carregaDocumento(R"({"x":1})"), 1);
        ASSERT_EQ(porCompartilhado.carregaDocumento(R"({"x":1})"), 1);
        EXPECT_EQ(porCompartilhado.carregaTexto(std::make_shared<const std::string>(texto)),
                  porTexto.carregaDocumento(texto.c_str()));
        EXPECT_EQ(porCompartilhado.texto(), porTexto.texto());
        EXPECT_EQ(porCompartilhado.temTexto(), porTexto.temTexto());
        EXPECT_EQ(std::as_const(porCompartilhado).valor(), std::as_const(porTexto).valor());
        EXPECT_EQ(porCompartilhado.carregadoCom(texto), porTexto.carregadoCom(texto));
    }
    DocumentoJSON doc;
    ASSERT_EQ(doc.carregaDocumento(R"({"x":1})"), 1);
    EXPECT_EQ(doc.carregaTexto(nullptr), 1);
    EXPECT_FALSE(doc.temTexto());
    EXPECT_EQ(doc.texto(), "");
    // The value stays: a re-write gives its text back.
    doc.recarrega();
    EXPECT_EQ(doc.texto(), R"({"x":1})");
}

// The failure records go to the process-wide log; its files land in a
// folder kept for the whole run.
TEST(DocumentoJSON, FalhasVaoParaOLog) {
    static kit::PastaTemporaria pasta;
    configura_basedir(pasta.caminho().c_str());
    logGlobal().ativa();

    struct Caso {
        const char* texto;
        const char* registro;
    };
    const Caso casos[] = {
        {"xyz", "|GER|erro|DocumentoJSON::carregaDocumento - não é um json pois não tem [ ou { no início - x\r\n"},
        {" {}", "|GER|erro|DocumentoJSON::carregaDocumento - não é um json pois não tem [ ou { no início -  \r\n"},
        {"[1,", "|GER|erro|DocumentoJSON::carregaDocumento - array exception: [json.exception.parse_error."},
        {"{bad", "|GER|erro|DocumentoJSON::carregaDocumento - elem exception: [json.exception.parse_error."},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        DocumentoJSON doc;
        EXPECT_EQ(doc.carregaDocumento(c.texto), -1);
        EXPECT_NE(logGlobal().copiaMemoria().find(c.registro), std::string::npos);
    }
    logGlobal().fechaArquivo();
}

}  // namespace
