// The light XML reader: normalising, parsing, path queries, decoding, and
// the limits that keep hostile input harmless.
#include "core/xml_simples.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Loads the text into a fresh reader and queries from its root. A document that yields no root
// (empty, tagless, malformed or too deep) also maps to nullopt, so a case cannot tell it apart
// from a path that finds no text.
std::optional<std::string> valor(const std::string& xml, const std::string& caminho) {
    XmlSimples d;
    d.carrega(xml);
    if (d.raiz() == nullptr) return std::nullopt;
    return d.raiz()->pegaValor(caminho);
}

struct Caso {
    const char* nome;
    const char* xml;
    const char* caminho;
    std::optional<std::string> esperado;
};

// Several rows pin behaviour that departs from full XML: a first step may name the root or one of
// its children, "//" takes the first match in document order, prefixes are dropped, and a comment
// or a second text run anywhere makes even an unrelated path such as /a/c fail.
TEST(XmlSimples, CasosDeConsulta) {
    const char* const abc = "<a><b>x</b><c y=\"1\"/></a>";
    // In the CDATA row with '>', the normaliser trims blanks after every '>' even inside CDATA, so
    // "1 > 2" comes back as "1 >2". In the "/a/a" row the first step names the root and stays
    // there, so the second step matches the root itself and its own text "raiz" is returned.
    const Caso casos[] = {
        {"caminho absoluto", abc, "/a/b", "x"},
        {"primeiro passo nomeia um filho", abc, "/b", "x"},
        {"atributo", abc, "/a/c/@y", "1"},
        {"atributo ausente", abc, "/a/c/@z", std::nullopt},
        {"sem texto", abc, "/a/c", std::nullopt},
        {"nao encontrado", abc, "/a/q", std::nullopt},
        {"caminho sem barra", abc, "a/b", std::nullopt},
        {"brancos entre tags", "<a>\n  <b>  x  </b>\r\n\t<c y=\"1\" />\n</a>\n", "/a/b", "x"},
        {"busca profunda, ordem do documento", "<a><p><q><d>1</d></q></p><d>2</d></a>", "//d", "1"},
        {"passo profundo depois de outro", "<a><p><q><d>1</d></q></p></a>", "/p//d", "1"},
        {"declaracao antes da raiz", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rDE><DE Id=\"9\"><v>1</v></DE></rDE>",
         "/rDE/DE/v", "1"},
        {"texto depois da ultima tag", "<a><b>x</b></a>  sobra  \n", "/a/b", "x"},
        {"referencias decodificadas uma vez", "<a><b>A &amp; B &amp;lt; &quot;q&quot;&#xA;&copy;</b></a>", "/a/b",
         "A & B &lt; \"q\"\n&copy;"},
        {"CDATA", "<a><b><![CDATA[1 &amp; 2]]></b></a>", "/a/b", "1 & 2"},
        {"prefixo ignorado", "<ns:a><ns:b>x</ns:b></ns:a>", "/a/b", "x"},
        {"nome exato, sensivel a caixa", "<a><B>x</B></a>", "/a/b", std::nullopt},
        {"comentario invalida tudo", "<a><b>x<!-- c --></b></a>", "/a/b", std::nullopt},
        {"dois textos invalidam tudo", "<a><b>x<i/>y</b><c>z</c></a>", "/a/c", std::nullopt},
        {"fechamento diferente", "<a><b>x</c></a>", "/a/b", std::nullopt},
        {"CDATA com > cortado pelo normalizador", "<a><b><![CDATA[1 > 2]]></b></a>", "/a/b", "1 >2"},
        {"/a/a fica no inicio", "<a><a>filho</a>raiz</a>", "/a/a", "raiz"},
        {"atributo sem aspas", "<a><c y=12 z=3/></a>", "/a/c/@y", "12"},
        {"texto sem tags", "so texto", "/", std::nullopt},
        {"vazio", "", "/", std::nullopt},
    };
    // The case name goes into the failure message, since otherwise a failed check inside the loop
    // does not say which row broke.
    for (const Caso& c : casos) EXPECT_EQ(valor(c.xml, c.caminho), c.esperado) << c.nome;
}

TEST(XmlSimples, ArvoreEPegaNo) {
    XmlSimples d;
    // The trailing <z/> is kept as a sibling of the root, reachable only through proximo().
    d.carrega("<a><b>x</b><c y=\"1\"/></a><z/>");
    const NoXmlSimples* a = d.raiz();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nome(), "a");
    ASSERT_NE(a->proximo(), nullptr);
    EXPECT_EQ(a->proximo()->nome(), "z");
    // A path ending in an attribute step resolves to the element that carries the attribute, and
    // atributos() holds the attribute text exactly as written.
    const NoXmlSimples* c = a->pegaNo("/a/c/@y");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nome(), "c");
    EXPECT_EQ(c->atributos(), "y=\"1\"");
    EXPECT_EQ(a->pegaNo("/"), a);
    // "/a/a" with a child a stays at the start node.
    XmlSimples dd;
    dd.carrega("<a><a>f</a></a>");
    EXPECT_EQ(dd.raiz()->pegaNo("/a/a"), dd.raiz());
    // The deep search tries the start node itself before its descendants, so "//a" also returns
    // the outer a.
    EXPECT_EQ(dd.raiz()->pegaNo("//a"), dd.raiz());
    EXPECT_EQ(dd.raiz()->filho()->pegaValor("/"), std::optional<std::string>("f"));
}

// Normalising drops text before the first tag and trims blanks around tags. A declaration at the
// very start is kept, while one after leading blanks is dropped with them, and truncated input is
// trimmed rather than rejected.
TEST(XmlSimples, Normaliza) {
    EXPECT_EQ(XmlSimples::normaliza("lixo<a>\n  <b> x y </b>\n</a>\n"), "<a><b>x y</b></a>");
    EXPECT_EQ(XmlSimples::normaliza("<?xml version=\"1.0\"?>\n<a/>"), "<?xml version=\"1.0\"?><a/>");
    EXPECT_EQ(XmlSimples::normaliza("  <?pi?> <a/>"), "<a/>");
    // Only input with no tag at all, including the empty string, gives nullopt.
    EXPECT_EQ(XmlSimples::normaliza("sem tags"), std::nullopt);
    EXPECT_EQ(XmlSimples::normaliza(""), std::nullopt);
    EXPECT_EQ(XmlSimples::normaliza("<a>texto sem fim  "), "<a>texto sem fim");
    EXPECT_EQ(XmlSimples::normaliza("<a"), "<a");
}

TEST(XmlSimples, DocumentoDoDE) {
    XmlSimples d;
    d.carrega(kit::fixture("golden/factura.xml"));
    ASSERT_NE(d.raiz(), nullptr);
    EXPECT_EQ(d.raiz()->nome(), "rDE");
    // A deep step may be followed by plain steps, which then continue below the deep match.
    EXPECT_EQ(d.raiz()->pegaValor("//gTimb/dNumTim"), "12345678");
    EXPECT_EQ(d.raiz()->pegaValor("//DE/@Id"), "01800123450001001000004222023013111234567894");
    EXPECT_EQ(d.raiz()->pegaValor("//gDatGralOpe/gEmis/dNomEmi"), "Comercial Zelvaro S.A.");
    EXPECT_EQ(d.raiz()->pegaValor("/rDE/dVerFor"), "150");
    // The element named in a "for" walks: the next item by name from the
    // next sibling.
    const NoXmlSimples* item = d.raiz()->pegaNo("//gDtipDE/gCamItem");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->pegaValor("//dDesProSer").has_value());
}

// Nesting far beyond PROFUNDIDADE_MAXIMA makes the load fail with no root, and the test can only
// finish if the reader stops before going that deep.
TEST(XmlSimples, AninhamentoProfundoEInvalidoSemEstourarAPilha) {
    std::string xml;
    const int n = 100000;
    for (int i = 0; i < n; ++i) xml += "<a>";
    xml += "x";
    for (int i = 0; i < n; ++i) xml += "</a>";
    XmlSimples d;
    d.carrega(xml);
    EXPECT_EQ(d.raiz(), nullptr);

    // Right at the limit the document is still read.
    std::string raso;
    // Exactly PROFUNDIDADE_MAXIMA levels is still accepted, so the limit is inclusive.
    for (int i = 0; i < XmlSimples::PROFUNDIDADE_MAXIMA; ++i) raso += "<a>";
    raso += "x";
    for (int i = 0; i < XmlSimples::PROFUNDIDADE_MAXIMA; ++i) raso += "</a>";
    d.carrega(raso);
    ASSERT_NE(d.raiz(), nullptr);
    // "//a" stops at the outermost a, which holds only a child element, so no value comes back
    // even though the innermost a holds "x".
    EXPECT_EQ(d.raiz()->pegaValor("//a"), std::nullopt) << "the root a holds no text";
}

TEST(XmlSimples, EntradasTruncadasTerminamNoFim) {
    // Every prefix of a document parses without reading past its end
    // (ASan checks the reads).
    const std::string xml = "<?xml version=\"1.0\"?><a x=\"1\"><b>t &amp; u</b><![CDATA[z]]><c/></a>";
    // The bound is inclusive, so the empty prefix and the whole document are both loaded.
    for (std::size_t i = 0; i <= xml.size(); ++i) {
        XmlSimples d;
        d.carrega(xml.substr(0, i));
        if (d.raiz() != nullptr) (void)d.raiz()->pegaValor("//b");
    }
    XmlSimples d;
    // The const char* overload given a null pointer must leave the reader without a root.
    d.carrega(static_cast<const char*>(nullptr));
    EXPECT_EQ(d.raiz(), nullptr);
}

}  // namespace
