// Hostile caller input through the whole DE build: deep nesting, long runs
// of "&", characters XML cannot carry. Each case ends as the table says,
// takes no number when refused, and never leaves a broken XML behind.
#include "test_de_xml_apoio.h"

#include "core/cripto.h"
#include "core/json.h"
#include "core/xml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <sys/stat.h>

#include <functional>
#include <string>

using teste_de::AmbienteDE;
using teste_de::factura;
using teste_de::factura_com;
using teste_de::NOME_NUMERO_FACTURA;
using teste_de::texto_em;

namespace {

// The invoice with a member holding `niveis` nested arrays, written into
// the text (no JSON value that deep is ever built here).
std::string factura_com_aninhamento(std::size_t niveis) {
    std::string texto = json::parse(factura()).dump();
    const std::string marca = "\"IdDocumento\":{";
    const std::size_t onde = texto.find(marca);
    if (onde == std::string::npos) return texto;
    texto.insert(onde + marca.size(), "\"Extra\":" + std::string(niveis, '[') + std::string(niveis, ']') + ",");
    return texto;
}

std::string com_receptor(const std::string& nome) {
    return factura_com([&](json& e) { e["Receptor"]["DescNombreReceptor"] = nome; });
}

bool xml_bem_formado(const std::string& xml) {
    xmlDocPtr d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "de.xml()", nullptr, XML_PARSE_NONET);
    if (d == nullptr) return false;
    xmlFreeDoc(d);
    return true;
}

struct Caso {
    const char* nome;
    std::function<std::string()> texto;
    bool emitido;
    const char* noXml;   // emitted: text the XML holds
    const char* noJson;  // emitted: "DescNombreReceptor" written back as sent
    const char* noLog;   // refused: the reason logged
};

class EntradasHostis : public ::testing::Test {
protected:
    void SetUp() override {
        teste_xml::define_atividades(ambiente_, teste_xml::uma_atividade());
        ASSERT_TRUE(grava_valor_registro(NOME_NUMERO_FACTURA, "41"));
    }
    static std::string numeroArmazenado() { return pega_valor_registro(NOME_NUMERO_FACTURA).value_or("-"); }

    AmbienteDE ambiente_;
};

TEST_F(EntradasHostis, CadaEntradaTerminaComoATabelaDiz) {
    const std::string nul("Distri\0buidora", 14);
    const Caso casos[] = {
        // JSON nesting: the bound itself passes, one more level is refused.
        {"64 niveis", [] { return factura_com_aninhamento(61); }, true, nullptr, nullptr, nullptr},
        {"65 niveis", [] { return factura_com_aninhamento(62); }, false, nullptr, nullptr, "mais de 64 niveis"},
        {"100000 niveis", [] { return factura_com_aninhamento(100000); }, false, nullptr, nullptr,
         "mais de 64 niveis"},
        // Runs of "&" are read in linear time (1 MB took seconds when each
        // "&" looked for a ";" in the rest of the text). A text of nothing
        // but "&" this long passes the limit of what the XML's references
        // may add; half of it "&" does not.
        {"1 MB de &", [] { return com_receptor(std::string(1 << 20, '&')); }, false, nullptr, nullptr,
         "caracteres escapados acima do limite"},
        {"1 MB de & e letras", [] {
             std::string nome;
             for (int i = 0; i < (1 << 19); ++i) nome += "&a";
             return com_receptor(nome);
         }, true, "<dNomRec>&amp;a&amp;a", nullptr, nullptr},
        {"& com referencias", [] { return com_receptor("A&amp;B &#x41; &x; &#1; &"); }, true,
         "<dNomRec>A&amp;B A &amp;x; &amp;#1; &amp;</dNomRec>", "A&amp;B &#x41; &x; &#1; &", nullptr},
        // Characters XML 1.0 cannot carry become one blank each in the XML;
        // the JSON written back keeps what was sent.
        {"controles C0", [] { return com_receptor("Dis\x01tri\x1f" "buidora\x7f\t"); }, true,
         "<dNomRec>Dis tri buidora\x7f\t</dNomRec>", "Dis\x01tri\x1f" "buidora\x7f\t", nullptr},
        {"U+FFFE e U+FFFF", [] { return com_receptor("Guara\xEF\xBF\xBEni\xEF\xBF\xBF"); }, true,
         "<dNomRec>Guara ni </dNomRec>", "Guara\xEF\xBF\xBEni\xEF\xBF\xBF", nullptr},
        {"NUL", [nul] { return com_receptor(nul); }, true, "<dNomRec>Distri buidora</dNomRec>", nul.c_str(),
         nullptr},
    };
    std::uint32_t proximo = 42;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        auto de = teste_xml::constroi(c.texto());
        if (!c.emitido) {
            EXPECT_EQ(de->documentoFinal() && de->codigoErro() == 0, false);
            EXPECT_EQ(de->codigoErro(), 999u);
            EXPECT_NE(ambiente_.log().novos().find(c.noLog), std::string::npos);
            EXPECT_EQ(numeroArmazenado(), std::to_string(proximo - 1));
            continue;
        }
        ASSERT_EQ(de->codigoErro(), 0u) << de->mensagemErro().value_or("");
        ASSERT_TRUE(de->xml());
        EXPECT_EQ(de->campos().numeroDocumento, proximo++);
        EXPECT_TRUE(xml_bem_formado(*de->xml()));
        // The QR digest was taken over a real canonical form.
        EXPECT_EQ(de->qrCode().find(std::string(40, '0')), std::string::npos) << de->qrCode();
        if (c.noXml != nullptr) {
            EXPECT_NE(de->xml()->find(c.noXml), std::string::npos) << de->xml()->substr(0, 4000);
        }
        if (c.noJson != nullptr) {
            const std::string esperado = std::string(c.nome) == "NUL" ? nul : std::string(c.noJson);
            EXPECT_EQ(texto_em(*de->documentoOrigem(), "/EnvioPY/Receptor/DescNombreReceptor"), esperado);
        }
    }
}

TEST(TextoParaXml, CaracteresProibidosViramUmBranco) {
    struct CasoXml {
        std::string entrada;
        const char* esperado;
    };
    const CasoXml casos[] = {
        {std::string("a\0b", 3), "<t>a b</t>"},
        {"\x01\x08\x0b\x0c\x0e\x1f", "<t>      </t>"},
        {"tab\tlf\ncr\r", "<t>tab\tlf\ncr&#xD;</t>"},
        // Surrogates encoded alone (ED A0..BF xx), U+FFFE, U+FFFF; U+FFFD and
        // U+D7FF stay.
        {"\xED\xA0\x80|\xED\xBF\xBF|\xEF\xBF\xBE|\xEF\xBF\xBF|\xEF\xBF\xBD|\xED\x9F\xBF",
         "<t> | | | |\xEF\xBF\xBD|\xED\x9F\xBF</t>"},
        {"<![CDATA[x\x02y]]>", "<t>x y</t>"},
    };
    for (const CasoXml& c : casos) {
        XmlMontador m;
        ASSERT_EQ(m.adicionaElemento("r"), 1);
        ASSERT_EQ(m.adicionaTexto("t", std::string_view(c.entrada)), 0);
        ASSERT_EQ(m.adicionaAtributo("a", c.entrada.c_str()), 1);
        auto canonico = m.canonico();
        ASSERT_TRUE(canonico);
        EXPECT_NE(canonico->find(c.esperado), std::string::npos) << *canonico;
        EXPECT_TRUE(xml_bem_formado(*canonico));
    }
}

TEST(TextoParaXml, QuatroMegabytesDeEComercial) {
    XmlMontador m;
    ASSERT_EQ(m.adicionaElemento("r"), 1);
    const std::string texto(4 << 20, '&');
    ASSERT_EQ(m.adicionaTexto("t", texto.c_str()), 0);
    auto canonico = m.canonico();
    ASSERT_TRUE(canonico);
    EXPECT_EQ(canonico->size(), std::string("<r><t></t></r>").size() + 5 * texto.size());
}

// `niveis` objects one inside the other: {"a":{"a":...1...}}.
std::string objetos(int niveis) {
    std::string texto;
    for (int i = 0; i < niveis; ++i) texto += "{\"a\":";
    texto += "1";
    return texto + std::string(static_cast<std::size_t>(niveis), '}');
}

TEST(JsonProfundo, RecusadoAoCarregarSemRecursao) {
    struct CasoJson {
        std::string texto;
        int resultado;
    };
    const std::string fundo(1000000, '[');
    const CasoJson casos[] = {
        {std::string(64, '[') + std::string(64, ']'), 1},
        {std::string(65, '[') + std::string(65, ']'), -1},
        {fundo + std::string(1000000, ']'), -1},
        {fundo, -1},  // never closed
        // Brackets inside strings do not count.
        {"{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", 1},
        {objetos(64), 1},
        {objetos(65), -1},
    };
    for (const CasoJson& c : casos) {
        DocumentoJSON d;
        EXPECT_EQ(d.carregaDocumento(c.texto.c_str()), c.resultado) << c.texto.substr(0, 80);
    }
}

// Past the size limit a text is refused before it is parsed.
TEST(JsonGrande, AcimaDoLimiteRecusadoSemLer) {
    kit::LogCapturado log;
    std::string texto = "[\"" + std::string(DocumentoJSON::TAMANHO_MAXIMO, 'a') + "\"]";
    DocumentoJSON d;
    EXPECT_EQ(d.carregaDocumento(texto.c_str()), -1);
    EXPECT_TRUE(d.valor().is_null());
    EXPECT_NE(log.novos().find("mais que o limite"), std::string::npos);
}

TEST_F(EntradasHostis, CopiaDeDiagnosticoSoDoDono) {
    ASSERT_EQ(::mkdir((ambiente_.base() / "debug").c_str(), 0700), 0);
    auto de = teste_xml::constroi(factura());
    ASSERT_EQ(de->codigoErro(), 0u);
    EXPECT_EQ(kit::permissao(ambiente_.base() / "debug/ultimoDE.json"), 0600u);
}

}  // namespace
