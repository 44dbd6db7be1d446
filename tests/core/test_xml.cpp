// XML holder, XPath readers, element searches, the builder and the
// reference digest.

#include "core/xml.h"

#include "kit/kit.h"

#include <gtest/gtest.h>
#include <libxml/c14n.h>

#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace {

// Namespace URI used as the default namespace of the rDE documents built in these tests.
const char* const SIFEN = "http://ekuatia.set.gov.py/sifen/xsd";

// Reads a node's text content through libxml2 and frees the returned buffer. A node with no
// content gives "".
std::string conteudo(xmlNodePtr no) {
    xmlChar* texto = xmlNodeGetContent(no);
    std::string r = texto != nullptr ? reinterpret_cast<const char*>(texto) : "";
    xmlFree(texto);
    return r;
}

// Replaces only the first occurrence. The EXPECT fails the calling test when the pattern is
// missing, so a changed fixture cannot silently leave a case unmodified.
std::string substitui(std::string texto, const std::string& de, const std::string& para) {
    std::size_t p = texto.find(de);
    EXPECT_NE(p, std::string::npos) << de;
    if (p != std::string::npos) {
        texto.replace(p, de.size(), para);
    }
    return texto;
}

// ---------------------------------------------------------------------------
// Builder round trip

TEST(XmlMontador, DocumentoRdeComNamespacePadrao) {
    // Elements and attributes return 1 and text children return 0; any refused call returns -1. A
    // new element becomes the current one until sobe climbs back.
    XmlMontador m;
    ASSERT_EQ(m.adicionaElemento("rDE"), 1);
    ASSERT_EQ(m.adicionaNamespace(SIFEN), 1);
    ASSERT_EQ(m.adicionaAtributo("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"), 1);
    ASSERT_EQ(m.adicionaAtributo("xsi:schemaLocation", "http://ekuatia.set.gov.py/sifen/xsd siRecepDE_v150.xsd"), 1);
    // adicionaTexto adds a child element holding the text and stays on the current element; it
    // does not descend into the child.
    ASSERT_EQ(m.adicionaTexto("dVerFor", "150"), 0);
    ASSERT_EQ(m.adicionaElemento("DE"), 1);
    ASSERT_EQ(m.adicionaAtributo("Id", "01800695631001001000012322024030110000000017"), 1);
    ASSERT_EQ(m.adicionaElemento("gTimb"), 1);
    ASSERT_EQ(m.adicionaTexto("dNumDoc", "0000123"), 0);
    ASSERT_EQ(m.adicionaTexto("dSerieNum", "AB"), 0);
    // ultimoFilho is the element the last adicionaTexto created.
    EXPECT_STREQ(reinterpret_cast<const char*>(m.ultimoFilho()->name), "dSerieNum");
    // Two climbs from gTimb, one after dDesc, leave rDE current.
    ASSERT_EQ(m.sobe(), 1);
    ASSERT_EQ(m.adicionaTexto("dDesc", "A & B"), 0);
    ASSERT_EQ(m.sobe(), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.noAtual()->name), "rDE");

    // The canonical text writes the default namespace once on the root, namespace declarations
    // before other attributes, start and end tags for every element, and '&' as &amp;.
    std::optional<std::string> canonico = m.canonico();
    ASSERT_TRUE(canonico);
    EXPECT_EQ(*canonico,
              "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xsi:schemaLocation=\"http://ekuatia.set.gov.py/sifen/xsd siRecepDE_v150.xsd\">"
              "<dVerFor>150</dVerFor>"
              "<DE Id=\"01800695631001001000012322024030110000000017\">"
              "<gTimb><dNumDoc>0000123</dNumDoc><dSerieNum>AB</dSerieNum></gTimb>"
              "<dDesc>A &amp; B</dDesc></DE></rDE>");

    DocumentoXML doc;
    // Loading the canonical text keeps it verbatim in texto(). It reads the DE Id, the series and
    // the document number, where "0000123" becomes 123.
    ASSERT_EQ(doc.carregaDocumento(canonico->c_str()), 1);
    EXPECT_EQ(doc.texto(), *canonico);
    EXPECT_EQ(doc.tamanhoTexto(), canonico->size());
    EXPECT_EQ(doc.idDE(), "01800695631001001000012322024030110000000017");
    EXPECT_EQ(doc.serie(), "AB");
    EXPECT_EQ(doc.numeroDocumento(), 123);
    // pegaValor takes a printf-style format whose arguments fill the expression, and returns the
    // unescaped text.
    EXPECT_STREQ(doc.pegaValor("//*[local-name()='%s']", "dDesc"), "A & B");
    // Every element below the root is in the declared namespace.
    xmlNodePtr numero = doc.pegaNo("//*[local-name()='dNumDoc']");
    ASSERT_NE(numero, nullptr);
    ASSERT_NE(numero->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(numero->ns->href), SIFEN);
}

// With no current element, every call is refused and there is no text to give.
TEST(XmlMontador, OperacoesSemElementoAtual) {
    XmlMontador m;
    EXPECT_EQ(m.sobe(), -1);
    EXPECT_EQ(m.adicionaAtributo("a", "1"), -1);
    EXPECT_EQ(m.adicionaNamespace(SIFEN), -1);
    EXPECT_EQ(m.adicionaTexto("a", "1"), -1);
    EXPECT_EQ(m.canonico(), std::nullopt);  // nothing to give yet

    ASSERT_EQ(m.adicionaElemento("raiz"), 1);
    // A null name or null text is refused and adds nothing to the element.
    EXPECT_EQ(m.adicionaTexto("a", nullptr), -1);
    EXPECT_EQ(m.adicionaTexto(nullptr, "x"), -1);
    EXPECT_EQ(m.noAtual()->children, nullptr);
    // Climbing above the root leaves no current element, and a second
    // root is refused.
    EXPECT_EQ(m.sobe(), 1);
    EXPECT_EQ(m.noAtual(), nullptr);
    EXPECT_EQ(m.adicionaElemento("outra"), -1);
    EXPECT_EQ(m.canonico(), "<raiz></raiz>");

    // libera frees the whole document: unlike sobe, the builder then has nothing to serialise and
    // refuses every further element.
    m.libera();
    EXPECT_EQ(m.documento(), nullptr);
    EXPECT_EQ(m.canonico(), std::nullopt);
    EXPECT_EQ(m.adicionaElemento("raiz"), -1);
}

// Attribute values are stored as given and escaped once on output, so "&amp;" comes out as
// "&amp;amp;". A second call with the same name replaces the value.
TEST(XmlMontador, AtributoGuardadoComoVeioEscapadoUmaVez) {
    XmlMontador m;
    ASSERT_EQ(m.adicionaElemento("r"), 1);
    ASSERT_EQ(m.adicionaAtributo("a", "x&amp;<\""), 1);
    ASSERT_EQ(m.adicionaAtributo("a", "y&z"), 1);  // replaces, never duplicates
    EXPECT_EQ(m.canonico(), "<r a=\"y&amp;z\"></r>");
    ASSERT_EQ(m.adicionaAtributo("b", "x&amp;<\""), 1);
    EXPECT_EQ(m.canonico(), "<r a=\"y&amp;z\" b=\"x&amp;amp;&lt;&quot;\"></r>");
}

// One adicionaTexto case: the input text, what the child must contain after it is parsed, its
// canonical serialisation, and whether it must be held as CDATA.
struct CasoTexto {
    const char* texto;
    const char* conteudo;      // the child's character content
    const char* canonico;      // the child in the canonical text
    bool cdata;                // first child is a CDATA section
};

// The CDATA form starts at "<![CDATA[" and drops any text before the marker. It runs to the last
// "]]>", or to the end if there is none. Plain text decodes the named entities and valid numeric
// references exactly once. Unknown names, "&#0;", bad hex and a bare '&' are kept as literal
// characters.
TEST(XmlMontador, AdicionaTexto) {
    const CasoTexto casos[] = {
        {"<![CDATA[x<y]]>", "x<y", "<e>x&lt;y</e>", true},
        // No closing marker: the section runs to the end of the text.
        {"<![CDATA[sem fim", "sem fim", "<e>sem fim</e>", true},
        {"<![CDATA[ab", "ab", "<e>ab</e>", true},
        // A "]]>" in the text stays text.
        {"<![CDATA[a]]>b]]>", "a]]>b", "<e>a]]&gt;b</e>", true},
        {"<![CDATA[]]>]]>", "]]>", "<e>]]&gt;</e>", true},
        {"antes<![CDATA[x]]>", "x", "<e>x</e>", true},
        {"<![CDATA[]]>", "", "<e></e>", true},
        // Plain text: a bare "&" is the character itself.
        {"A & B", "A & B", "<e>A &amp; B</e>", false},
        {"x &amp; y", "x & y", "<e>x &amp; y</e>", false},
        {"&lt;t&gt; &quot;q&quot; &apos;", "<t> \"q\" '", "<e>&lt;t&gt; \"q\" '</e>", false},
        {"&#65;&#x42;&#xe1;", "AB\xc3\xa1", "<e>AB\xc3\xa1</e>", false},
        {"&x; &", "&x; &", "<e>&amp;x; &amp;</e>", false},
        {"&#0;&#xZ;&;", "&#0;&#xZ;&;", "<e>&amp;#0;&amp;#xZ;&amp;;</e>", false},
        {"&amp;lt;", "&lt;", "<e>&amp;lt;</e>", false},
        {"a<b>c", "a<b>c", "<e>a&lt;b&gt;c</e>", false},
        {"", "", "<e></e>", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        XmlMontador m;
        ASSERT_EQ(m.adicionaElemento("r"), 1);
        ASSERT_EQ(m.adicionaTexto("e", c.texto), 0);
        xmlNodePtr filho = m.ultimoFilho();
        ASSERT_NE(filho, nullptr);
        // The child is attached under the current element, which stays current after the call.
        EXPECT_EQ(m.noAtual(), filho->parent);
        EXPECT_EQ(conteudo(filho), c.conteudo);
        if (c.cdata) {
            ASSERT_NE(filho->children, nullptr);
            EXPECT_EQ(filho->children->type, XML_CDATA_SECTION_NODE);
        }

        // The canonical form writes CDATA content as escaped text, so '<' becomes &lt; and a "]]>"
        // inside it gets &gt;.
        std::optional<std::string> canonico = m.canonico();
        ASSERT_TRUE(canonico);
        EXPECT_EQ(*canonico, std::string("<r>") + c.canonico + "</r>");
        // What was written reads back as what was meant.
        DocumentoXML doc;
        ASSERT_EQ(doc.carregaDocumento(*canonico), 1);
        const char* lido = doc.pegaValor("/r/e");
        ASSERT_NE(lido, nullptr);
        EXPECT_STREQ(lido, c.conteudo);

        // The element's own serialisation parses back to the same text.
        EstadoSerializacaoXml estado;
        serializa_elemento_xml(filho, estado);
        DocumentoXML serializado;
        ASSERT_EQ(serializado.carregaDocumento(estado.texto), 1) << estado.texto;
        EXPECT_STREQ(serializado.pegaValor("/e"), c.conteudo);
    }
}

// The formatted result is kept as is: "a&b" holds its '&' as a plain character. A null format is
// refused.
TEST(XmlMontador, TextoFormatado) {
    XmlMontador m;
    ASSERT_EQ(m.adicionaElemento("r"), 1);
    EXPECT_EQ(m.adicionaTextoFormatado("codigo", "PING! %s-%d", "a&b", 5), 0);
    EXPECT_EQ(conteudo(m.ultimoFilho()), "PING! a&b-5");
    EXPECT_EQ(m.adicionaTextoFormatado("codigo", nullptr), -1);
}

// ---------------------------------------------------------------------------
// Serialisation and escaping

TEST(XmlSerializacao, CdataComMarcadorDentro) {
    XmlMontador m;
    ASSERT_EQ(m.adicionaElemento("r"), 1);
    ASSERT_EQ(m.adicionaTexto("e", "<![CDATA[a]]>b<c>]]>"), 0);
    EstadoSerializacaoXml estado;
    serializa_elemento_xml(m.ultimoFilho(), estado);
    EXPECT_EQ(estado.texto, "<e><![CDATA[a]]]]><![CDATA[>b<c>]]></e>");
}

// The document mixes a default namespace, a prefixed one, a CDATA section, a nested default
// namespace, a comment and a processing instruction. It also holds an element whose content is
// already split into two CDATA sections.
TEST(XmlSerializacao, PegaTextoXPath) {
    DocumentoXML doc;
    ASSERT_EQ(doc.carregaDocumento(
                  "<r xmlns=\"urn:a\" xmlns:p=\"urn:p\">"
                  "<p><c k=\"1&amp;&quot;&lt;2&gt;\">A &amp; B &gt; &lt;</c><d/></p>"
                  "<t>texto</t><q x=\"v&amp;w\"/>"
                  "<m><![CDATA[x<y]]>z</m>"
                  "<w xmlns=\"urn:w\"><i>1</i><i>2</i></w>"
                  "<n><p:f><g>1</g><!-- c --><?pi x?></p:f></n>"
                  "<h><j a=\"1\"><![CDATA[q]]]]><![CDATA[>]]></j></h>"
                  "</r>"),
              1);
    struct Caso {
        const char* expressao;
        std::optional<std::string> texto;
    };
    // When the match's first child is an element, only that first child is serialised. It gets the
    // nearest default namespace declaration, and its prefix, comments and processing instructions
    // are dropped. A '>' is escaped in text but not in attributes. An empty element gives "". No
    // match, a non-node result or a bad expression gives nullopt.
    const Caso casos[] = {
        // First child an element: its XML text, carrying the nearest
        // namespace declaration, escaped, prefixes dropped.
        {"//*[local-name()='p']", "<c xmlns=\"urn:a\" k=\"1&amp;&quot;&lt;2>\">A &amp; B &gt; &lt;</c>"},
        {"//*[local-name()='w']", "<i xmlns=\"urn:w\">1</i>"},
        {"//*[local-name()='n']", "<f xmlns=\"urn:a\"><g>1</g></f>"},
        {"//*[local-name()='h']", "<j xmlns=\"urn:a\" a=\"1\"><![CDATA[q]]]]><![CDATA[>]]></j>"},
        // Otherwise the text content.
        {"//*[local-name()='t']", "texto"},
        {"//*[local-name()='m']", "x<yz"},
        {"//*[local-name()='q']/@x", "v&w"},
        {"//*[local-name()='d']", ""},
        {"//*[local-name()='i'][2]", "2"},
        {"//*[local-name()='nada']", std::nullopt},
        {"count(//*)", std::nullopt},
        {"//[", std::nullopt},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.expressao);
        EXPECT_EQ(pega_texto_xpath(doc.contextoXPath(), c.expressao), c.texto);
    }
    // A null context or expression gives nullopt, and a namespace node is not returned as a node.
    EXPECT_EQ(pega_texto_xpath(nullptr, "/r"), std::nullopt);
    EXPECT_EQ(pega_texto_xpath(doc.contextoXPath(), nullptr), std::nullopt);
    EXPECT_EQ(pega_no_xpath(doc.contextoXPath(), "/*/namespace::*"), nullptr);
}

// '<', '&' and '"' are escaped while '>' and '\'' stay. A tab becomes &#x9;. CR LF, a lone CR and
// a lone LF each become a single &#xA;, so "\r\r\n\n" gives three. UTF-8 bytes pass untouched and
// a null text gives nullopt.
TEST(XmlSerializacao, EscapaAtributo) {
    struct Caso {
        const char* texto;
        std::optional<std::string> esperado;
    };
    const Caso casos[] = {
        {nullptr, std::nullopt},
        {"", ""},
        {"a<b&c\"d>e'f", "a&lt;b&amp;c&quot;d>e'f"},
        {"x\ty", "x&#x9;y"},
        {"1\r\n2", "1&#xA;2"},
        {"1\r2", "1&#xA;2"},
        {"1\n2", "1&#xA;2"},
        {"\r\r\n\n", "&#xA;&#xA;&#xA;"},
        {"a\xc3\xa7\xc3\xa3o", "a\xc3\xa7\xc3\xa3o"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto != nullptr ? c.texto : "(null)");
        EXPECT_EQ(escapa_atributo_xml(c.texto), c.esperado);
    }
}

// ---------------------------------------------------------------------------
// Element searches

TEST(XmlBusca, RegrasDeBusca) {
    // Rows under r, in order: a, b, x, y, s, z. Only a and b start with an element child; s and z
    // start with text.
    DocumentoXML doc;
    ASSERT_EQ(doc.carregaDocumento("<r><a><x>1</x></a><b><c><x>2</x></c></b><x>3</x><y/>"
                                   "<s>texto<x>9</x></s><p:z xmlns:p=\"urn:p\">4</p:z></r>"),
              1);
    xmlNodePtr a = doc.pegaNo("/r/a");
    xmlNodePtr s = doc.pegaNo("/r/s");
    xmlNodePtr y = doc.pegaNo("/r/y");
    ASSERT_TRUE(a && s && y);

    // Siblings first, then the subtrees.
    EXPECT_EQ(conteudo(busca_elemento_xml(a, "x")), "3");
    // c is in no sibling, so the search descends, and finds it under b, whose first child is an
    // element.
    EXPECT_EQ(busca_elemento_xml(a, "c"), doc.pegaNo("/r/b/c"));
    EXPECT_EQ(pega_texto_elemento_xml(a, "x"), "3");
    EXPECT_EQ(pega_texto_elemento_xml(a, "falta"), std::nullopt);
    // No descent when no node of the row starts with an element.
    EXPECT_EQ(busca_elemento_xml(s, "x"), nullptr);
    EXPECT_EQ(busca_elemento_xml(y, "x"), nullptr);
    // Depth first: children before the next sibling.
    EXPECT_EQ(conteudo(busca_elemento_profundo_xml(a, "x")), "1");
    EXPECT_EQ(conteudo(busca_elemento_profundo_xml(s, "x")), "9");
    // Siblings only.
    EXPECT_EQ(conteudo(busca_irmao_xml(a, "x")), "3");
    EXPECT_EQ(busca_irmao_xml(a, "c"), nullptr);
    EXPECT_EQ(busca_irmao_xml(a, "a"), a);
    // Local names, whatever the prefix.
    EXPECT_EQ(pega_texto_elemento_xml(a, "z"), "4");
    EXPECT_EQ(busca_elemento_xml(a, "p:z"), nullptr);
    EXPECT_EQ(busca_elemento_xml(a, nullptr), nullptr);
    EXPECT_EQ(busca_elemento_xml(nullptr, "x"), nullptr);
}

// ---------------------------------------------------------------------------
// DocumentoXML

const char* const RDE_1 =
    "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\"><DE Id=\"id1\"><gTimb>"
    "<dNumDoc>0000007</dNumDoc><dSerieNum>AA</dSerieNum></gTimb></DE>"
    "<gCamFuFD><dCarQR>qr</dCarQR></gCamFuFD></rDE>";

// Before any load, reads give null.
TEST(DocumentoXML, CarregaDocumentoMantemOAnteriorQuandoFalha) {
    DocumentoXML doc;
    EXPECT_EQ(doc.pegaValor("/r"), nullptr);  // nothing loaded yet
    EXPECT_EQ(doc.pegaNo("/r"), nullptr);
    ASSERT_EQ(doc.carregaDocumento(RDE_1), 1);

    // Each of these is refused and leaves the previous document, its text and its values in place:
    // a leading space, non-XML text, the empty text, an unclosed element, mismatched tags and a
    // declaration with no element.
    for (const char* texto : {" <a/>", "{}", "", "<a>", "<a></b>", "<?xml version=\"1.0\"?>"}) {
        SCOPED_TRACE(texto);
        EXPECT_EQ(doc.carregaDocumento(texto), 0);
        EXPECT_EQ(doc.texto(), RDE_1);
        EXPECT_STREQ(doc.pegaValor("//*[local-name()='dSerieNum']"), "AA");
    }
    EXPECT_EQ(doc.carregaDocumento(static_cast<const char*>(nullptr)), 0);

    // An rDE without series keeps the series it had; the rest is read.
    ASSERT_EQ(doc.carregaDocumento("<rDE><DE Id=\"id2\"><gTimb><dNumDoc>12</dNumDoc></gTimb></DE></rDE>"), 1);
    EXPECT_EQ(doc.idDE(), "id2");
    EXPECT_EQ(doc.serie(), "AA");
    EXPECT_EQ(doc.numeroDocumento(), 12);
    // Another root leaves the three values alone.
    ASSERT_EQ(doc.carregaDocumento("<outro><DE Id=\"id3\"/></outro>"), 1);
    EXPECT_EQ(doc.idDE(), "id2");
    EXPECT_EQ(doc.pegaValor("//dSerieNum"), nullptr);
}

// The pointer from the first read must still hold "1" after five more reads, four of them
// successful, so a returned text outlives at least that many later calls.
TEST(DocumentoXML, AnelEBuscaFormatada) {
    DocumentoXML doc;
    ASSERT_EQ(doc.carregaDocumento("<r><i>1</i><i>2</i><i>3</i><i>4</i><i>5</i><i>6</i></r>"), 1);
    EXPECT_EQ(doc.pegaValor(nullptr), nullptr);
    const char* primeiro = doc.pegaValor("(//i)[%d]", 1);
    ASSERT_NE(primeiro, nullptr);
    EXPECT_EQ(doc.pegaValor("(//i)[%d]", 99), nullptr);
    for (int i = 2; i <= 5; ++i) {
        EXPECT_NE(doc.pegaValor("(//i)[%d]", i), nullptr);
    }
    EXPECT_STREQ(primeiro, "1");

    // pegaNoFormatado fills the expression like pegaValor but returns the node. No match or a null
    // format gives null.
    xmlNodePtr no = doc.pegaNoFormatado("(//i)[%d]", 6);
    ASSERT_NE(no, nullptr);
    EXPECT_EQ(conteudo(no), "6");
    EXPECT_EQ(doc.pegaNoFormatado("(//i)[%d]", 7), nullptr);
    EXPECT_EQ(doc.pegaNoFormatado(nullptr), nullptr);
    EXPECT_EQ(doc.pegaNo(nullptr), nullptr);
}

// The tree is edited directly with libxml2. recarrega then rewrites texto() from the tree, here
// without the removed element and with a trailing newline, and re-reads the number.
TEST(DocumentoXML, RecarregaSegueOArvore) {
    DocumentoXML doc;
    ASSERT_EQ(doc.carregaDocumento(RDE_1), 1);
    xmlNodePtr qr = doc.pegaNo("//*[local-name()='gCamFuFD']");
    ASSERT_NE(qr, nullptr);
    xmlUnlinkNode(qr);
    xmlFreeNode(qr);
    doc.recarrega();
    EXPECT_EQ(doc.texto(),
              "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\"><DE Id=\"id1\"><gTimb>"
              "<dNumDoc>0000007</dNumDoc><dSerieNum>AA</dSerieNum></gTimb></DE></rDE>\n");
    EXPECT_EQ(doc.pegaNo("//*[local-name()='gCamFuFD']"), nullptr);
    EXPECT_EQ(doc.numeroDocumento(), 7);
}

// A tree taken over or handed in is loaded as a parse of its text would
// be: the same written-out bytes (UTF-8, not character references), and
// the DE fields of an "rDE" root.
TEST(DocumentoXML, ArvoreTomadaOuEntregueComoCarregada) {
    // The text holds non-ASCII characters as UTF-8, which the compared dumps must keep as bytes,
    // not character references.
    const std::string texto = "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\"><DE Id=\"id1\"><gTimb>"
                              "<dNumDoc>0000007</dNumDoc><dSerieNum>AA</dSerieNum></gTimb><x>Ação</x></DE></rDE>";
    // Dumps a tree to memory so two trees can be compared byte for byte. The libxml2 buffer is
    // freed, and a non-positive size gives "".
    auto despejo = [](xmlDocPtr d) {
        xmlChar* m = nullptr;
        int n = 0;
        xmlDocDumpMemory(d, &m, &n);
        std::string t(m != nullptr ? reinterpret_cast<const char*>(m) : "", n > 0 ? n : 0);
        xmlFree(m);
        return t;
    };
    DocumentoXML lido;
    ASSERT_EQ(lido.carregaDocumento(std::string_view(texto)), 1);

    XmlMontador m;
    m.adicionaElemento("rDE");
    m.adicionaNamespace("http://ekuatia.set.gov.py/sifen/xsd");
    m.adicionaElemento("DE");
    m.adicionaAtributo("Id", "id1");
    m.adicionaElemento("gTimb");
    m.adicionaTexto("dNumDoc", "0000007");
    m.adicionaTexto("dSerieNum", "AA");
    m.sobe();
    m.adicionaTexto("x", "Ação");
    // The builder's canonical text must equal the parsed text exactly before its tree is handed
    // over.
    ASSERT_EQ(m.canonico(), texto);
    DocumentoXML entregue;
    // entregaArvore hands the tree over and leaves the builder empty. carregaArvore reads the DE
    // values from it as a parse would. A null tree is refused and leaves the loaded text as it
    // was.
    ASSERT_EQ(entregue.carregaArvore(m.entregaArvore(), texto), 1);
    EXPECT_EQ(m.documento(), nullptr);
    EXPECT_EQ(despejo(entregue.documento()), despejo(lido.documento()));
    EXPECT_EQ(entregue.texto(), texto);
    EXPECT_EQ(entregue.idDE(), std::optional<std::string>("id1"));
    EXPECT_EQ(entregue.serie(), std::optional<std::string>("AA"));
    EXPECT_EQ(entregue.numeroDocumento(), 7);
    EXPECT_EQ(entregue.carregaArvore(nullptr, texto), 0);
    EXPECT_EQ(entregue.texto(), texto);

    DocumentoXML tomado;
    // tomaArvore moves the other holder's tree. The source keeps its text but no longer has a
    // document, so a second take from it gets nothing.
    ASSERT_EQ(tomado.tomaArvore(entregue, texto), 1);
    EXPECT_EQ(entregue.documento(), nullptr);
    EXPECT_EQ(entregue.texto(), texto);
    EXPECT_EQ(despejo(tomado.documento()), despejo(lido.documento()));
    EXPECT_STREQ(tomado.pegaValor("//*[local-name()='dSerieNum']"), "AA");
    EXPECT_EQ(tomado.numeroDocumento(), 7);
    // Nothing left to take.
    DocumentoXML outro;
    EXPECT_EQ(outro.tomaArvore(entregue, texto), 0);
    EXPECT_EQ(outro.documento(), nullptr);
}

TEST(DocumentoXML, EntidadesNaoSaoSubstituidas) {
    // A file with known contents, referred to as an external entity below.
    kit::PastaTemporaria pasta;
    const std::string segredo = pasta / "segredo.txt";
    kit::escreve_arquivo(segredo, "conteudo-secreto");

    DocumentoXML doc;
    const std::string externo = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + segredo + "\">]><r><v>&e;</v></r>";
    // The text does not begin with "<r" but with "<!": it is XML all the same.
    ASSERT_EQ(doc.carregaDocumento(externo), 1);
    const char* v = doc.pegaValor("/r/v");
    // The load must succeed, but the file's contents must never appear in the value: either there
    // is no value or it lacks the secret word.
    EXPECT_TRUE(v == nullptr || std::string(v).find("secreto") == std::string::npos);

    // Nested entities that expand exponentially are refused.
    std::string bomba = "<!DOCTYPE r [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
    for (int i = 1; i <= 12; ++i) {
        bomba += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            bomba += "&a" + std::to_string(i - 1) + ";";
        }
        bomba += "\">";
    }
    bomba += "]><r>&a12;</r>";
    DocumentoXML bomb;
    int carregado = bomb.carregaDocumento(bomba);
    // Refusing the document passes. If it loads, the expanded value must stay under a million
    // bytes.
    if (carregado == 1) {
        const char* texto = bomb.pegaValor("/r");
        EXPECT_TRUE(texto == nullptr || std::string(texto).size() < 1000000);
    }
}

// ---------------------------------------------------------------------------
// Reference digest
//
// The fixture's DE element (Id "abc") declares its own namespace, so its
// inclusive canonical form equals that of the element cut out as a
// document of its own. The expected values were computed once with
//   grep -o '<DE .*</DE>' tests/fixtures/xml/assinado.xml |
//     sed 's/<!--[^>]*-->//g' | xmllint --c14n - |
//     openssl dgst -sha256 -binary | base64
// and the same with -sha1 (the comment is removed first because
// xmllint --c14n keeps comments).

const char* const CANONICO_ABC =
    "<DE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\" Id=\"abc\"><dDVId>7</dDVId><gTimb><iTiDE>1</iTiDE>"
    "<dNumTim>12345678</dNumTim><dNumDoc>0000123</dNumDoc><dSerieNum>AB</dSerieNum></gTimb>"
    "<gDatRec a=\"1\" b=\"2\"></gDatRec><dDesc obs=\"x&amp;y&#x9;z\">A &amp; B &lt; C A\xc3\xa1</dDesc></DE>";
const char* const DIGEST_SHA256_ABC = "i4yTwfD80CdcOONXdpWvuW7entB15Fi6OO1KzV3SVlg=";
const char* const DIGEST_SHA1_ABC = "uqlnntBwRZR7F2K7Z7VQemW1eNk=";

// Algorithm identifiers as they appear in a DigestMethod Algorithm attribute.
const char* const METODO_SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
const char* const METODO_SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1";

// The Id is accepted with or without a leading '#'. An unknown Id, a bare "#" or a null document
// gives nullopt.
TEST(XmlDigest, CanonicoDaReferencia) {
    const std::string assinado = kit::fixture("xml/assinado.xml");
    DocumentoXML doc;
    ASSERT_EQ(doc.carregaDocumento(assinado), 1);
    EXPECT_EQ(canoniza_referencia(doc.documento(), "#abc"), CANONICO_ABC);
    EXPECT_EQ(canoniza_referencia(doc.documento(), "abc"), CANONICO_ABC);
    EXPECT_EQ(canoniza_referencia(doc.documento(), "#nada"), std::nullopt);
    EXPECT_EQ(canoniza_referencia(doc.documento(), "#"), std::nullopt);
    EXPECT_EQ(canoniza_referencia(nullptr, "#abc"), std::nullopt);
}

// With no reference given, the Reference URI of the document's Signature is used. With no
// algorithm given, the DigestMethod algorithm is used, and sha256 when the Algorithm attribute is
// missing. A given algorithm overrides the document's. An inherited namespace gives the same
// digest because the inclusive canonical form carries it onto DE.
TEST(XmlDigest, DigestDaReferencia) {
    const std::string assinado = kit::fixture("xml/assinado.xml");
    // The same element inheriting its namespace from rDE.
    const std::string herdado =
        substitui(assinado, "<DE Id=\"abc\" xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\">", "<DE Id=\"abc\">");
    const std::string sha1 = substitui(assinado, METODO_SHA256, METODO_SHA1);
    const std::string semAlgoritmo = substitui(assinado, std::string(" Algorithm=\"") + METODO_SHA256 + "\"", "");

    struct Caso {
        const char* nome;
        std::string xml;
        const char* referencia;
        const char* algoritmo;
        std::optional<std::string> esperado;
    };
    const std::vector<Caso> casos = {
        {"da assinatura", assinado, nullptr, nullptr, DIGEST_SHA256_ABC},
        {"namespace herdado", herdado, nullptr, nullptr, DIGEST_SHA256_ABC},
        {"DigestMethod sha1", sha1, nullptr, nullptr, DIGEST_SHA1_ABC},
        {"sem Algorithm", semAlgoritmo, nullptr, nullptr, DIGEST_SHA256_ABC},
        {"referencia dada", assinado, "#abc", nullptr, DIGEST_SHA256_ABC},
        {"referencia sem #", sha1, "abc", nullptr, DIGEST_SHA1_ABC},
        {"algoritmo dado", assinado, nullptr, METODO_SHA1, DIGEST_SHA1_ABC},
        {"algoritmo dado vence", sha1, nullptr, METODO_SHA256, DIGEST_SHA256_ABC},
        {"Id inexistente", assinado, "#nada", nullptr, std::nullopt},
        {"URI vazia", substitui(assinado, "URI=\"#abc\"", "URI=\"\""), nullptr, nullptr, std::nullopt},
        {"URI so #", substitui(assinado, "URI=\"#abc\"", "URI=\"#\""), nullptr, nullptr, std::nullopt},
        {"referencia vazia", assinado, "", nullptr, std::nullopt},
        {"sem Signature", "<r><a Id=\"abc\">1</a></r>", nullptr, nullptr, std::nullopt},
        {"nao e XML", "<r><a>", "#abc", nullptr, std::nullopt},
        {"texto vazio", "", "#abc", nullptr, std::nullopt},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(calcula_digest_referencia(c.xml, c.referencia, c.algoritmo), c.esperado);
    }

    // Another Id of the same document gives another digest.
    std::optional<std::string> outro = calcula_digest_referencia(assinado, "#outro");
    ASSERT_TRUE(outro);
    EXPECT_NE(*outro, DIGEST_SHA256_ABC);
    // Without a Signature the reference must come from the caller.
    EXPECT_TRUE(calcula_digest_referencia("<r><a Id=\"abc\">1</a></r>", "#abc"));
}

// The library is used from several threads at once, each on its own
// documents.
TEST(XmlDigest, VariasThreads) {
    // Six threads run 40 rounds each, computing a digest and building and parsing a document. Each
    // thread counts its own failures in its own slot of erros, so no counter is shared.
    const std::string assinado = kit::fixture("xml/assinado.xml");
    std::vector<std::thread> threads;
    std::vector<int> erros(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (calcula_digest_referencia(assinado) != DIGEST_SHA256_ABC) {
                    ++erros[t];
                }
                XmlMontador m;
                m.adicionaElemento("rDE");
                m.adicionaNamespace(SIFEN);
                m.adicionaTextoFormatado("n", "%d", i);
                DocumentoXML doc;
                // A builder with no text gives "", which fails to load and counts as an error.
                const char* n = doc.carregaDocumento(m.canonico().value_or("")) == 1
                                    ? doc.pegaValor("/*/*[local-name()='n']")
                                    : nullptr;
                if (n == nullptr || n != std::to_string(i)) {
                    ++erros[t];
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(erros, std::vector<int>(6, 0));
}

// no_visivel_referencia returns 1 for the element with the given Id, for its descendants, its
// attributes and text nodes below it. A node outside that subtree, or the root with no parent,
// gives 0.
TEST(XmlDigest, VisibilidadePorAncestral) {
    DocumentoXML doc;
    ASSERT_EQ(doc.carregaDocumento("<r><a Id=\"k\" x=\"1\"><b>t</b></a><c/></r>"), 1);
    xmlNodePtr a = doc.pegaNo("/r/a");
    xmlNodePtr b = doc.pegaNo("/r/a/b");
    xmlNodePtr c = doc.pegaNo("/r/c");
    // Mutable array, as the function takes a non-const pointer.
    char id[] = "k";
    EXPECT_EQ(no_visivel_referencia(id, a, a->parent), 1);
    EXPECT_EQ(no_visivel_referencia(id, b, a), 1);
    EXPECT_EQ(no_visivel_referencia(id, b->children, b), 1);  // text node: its parent decides
    EXPECT_EQ(no_visivel_referencia(id, reinterpret_cast<xmlNodePtr>(a->properties), a), 1);
    EXPECT_EQ(no_visivel_referencia(id, c, c->parent), 0);
    EXPECT_EQ(no_visivel_referencia(id, a->parent, nullptr), 0);
}


// An element cut from the canonical text of its whole document is what
// canonicalising that element alone gives (libxml2's C14N is the judge);
// any other shape gives nothing, never a wrong text.
TEST(XmlDigest, RecorteDoCanonicoIgualAoCanonicoDoElemento) {
    const std::string ns = "xmlns=\"urn:a\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    struct Caso {
        const char* nome;
        std::string xml;
        bool recorta;  // the text has the shape: the cut must equal C14N of the element
    };
    const std::vector<Caso> casos = {
        {"filho com irmaos", "<r " + ns + " xsi:schemaLocation=\"urn:a a.xsd\"><v>1</v><DE Id=\"k\"><a>x &amp; &lt;y&gt; \"q\""
                                 "</a><b c=\"&quot;1&#x9;\"></b></DE><z></z></r>", true},
        {"DE dentro de DE", "<r xmlns=\"urn:a\"><DE Id=\"k\"><DE>1</DE><e><DE>2</DE></e></DE></r>", true},
        {"sem namespace", "<r><p><q></q></p><DE Id=\"k\">\xc3\xa1</DE></r>", true},
        {"prefixo so no filho", "<r xmlns:p=\"urn:p\"><DE Id=\"k\"><p:a p:b=\"1\"></p:a></DE></r>", true},
        {"namespace proprio", "<r xmlns=\"urn:a\"><DE xmlns=\"urn:b\" Id=\"k\"></DE></r>", false},
        {"outro atributo", "<r><DE Id=\"k\" x=\"1\"></DE></r>", false},
        {"neto, nao filho", "<r><s xmlns:t=\"urn:t\"><DE Id=\"k\"></DE></s></r>", false},
        {"xml:lang herdado", "<r xml:lang=\"es\"><DE Id=\"k\"></DE></r>", false},
        {"outro Id", "<r><DE Id=\"j\"></DE></r>", false},
        {"instrucao de processamento", "<r><DE Id=\"k\"><?pi x?></DE></r>", false},
        {"nao fechado", "<r><DE Id=\"k\"><a></a>", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        DocumentoXML doc;
        // Only the unclosed text fails to load; every other case must parse.
        ASSERT_EQ(doc.carregaDocumento(c.xml), c.nome == std::string("nao fechado") ? 0 : 1);
        std::optional<std::string> recorte = recorta_canonico_filho(c.xml, "DE", "k");
        if (!c.recorta) {
            EXPECT_EQ(recorte, std::nullopt);
            continue;
        }
        std::optional<std::string> referencia = canoniza_referencia(doc.documento(), "#k");
        ASSERT_TRUE(referencia);
        EXPECT_EQ(recorte, referencia);
    }
    // An Id that canonical text would escape is never matched.
    EXPECT_EQ(recorta_canonico_filho("<r><DE Id=\"a&amp;b\"></DE></r>", "DE", "a&b"), std::nullopt);
    EXPECT_EQ(recorta_canonico_filho("", "DE", "k"), std::nullopt);
}


// The builder tells where each child of its root lies in its canonical
// text, once the child is closed; the "DE" cut taken from that place is
// the cut found by walking the text, and a place that does not hold the
// element is not taken (the walk decides).
TEST(XmlMontador, TrechoDoFilhoDaRaiz) {
    // The canonical form writes the text as calls arrive and keeps no tree. trechoFilhoDaRaiz
    // gives the start and end offsets of a closed root child, and nothing for one still open or
    // for a deeper element.
    XmlMontador m(XmlMontador::Forma::Canonica);
    m.adicionaElemento("rDE");
    m.adicionaNamespace("urn:a");
    // Arguments are prefix, namespace URI, local name and value; the declaration goes on the
    // current element.
    m.adicionaAtributoNamespace("xsi", "http://www.w3.org/2001/XMLSchema-instance", "schemaLocation", "urn:a a.xsd");
    m.adicionaTexto("dVerFor", "150");
    m.adicionaElemento("DE");
    m.adicionaAtributo("Id", "k");
    m.adicionaElemento("gTimb");
    EXPECT_EQ(m.trechoFilhoDaRaiz("DE"), std::nullopt);  // still open
    m.adicionaTexto("dNumDoc", "0000123");
    m.sobe();
    m.adicionaTexto("dDesc", "A & B");
    m.sobe();
    m.adicionaElemento("gCamFuFD");
    m.adicionaElemento("DE");
    const std::optional<TrechoXml> verFor = m.trechoFilhoDaRaiz("dVerFor");
    // The second DE, inside gCamFuFD, is a grandchild, so this is the first DE, a child of the
    // root.
    const std::optional<TrechoXml> de = m.trechoFilhoDaRaiz("DE");
    EXPECT_EQ(m.trechoFilhoDaRaiz("gTimb"), std::nullopt);     // a grandchild
    EXPECT_EQ(m.trechoFilhoDaRaiz("gCamFuFD"), std::nullopt);  // still open
    // Handing the text over closes every element left open, so gCamFuFD now has offsets. Its end
    // sits just before "</rDE>", 6 bytes from the end.
    const std::optional<std::string> texto = m.entregaCanonico();
    ASSERT_TRUE(texto && verFor && de);
    // Handed over, the children left open are closed in the text.
    const std::optional<TrechoXml> camFuFD = m.trechoFilhoDaRaiz("gCamFuFD");
    ASSERT_TRUE(camFuFD);
    EXPECT_EQ(texto->substr(camFuFD->inicio), "<gCamFuFD><DE></DE></gCamFuFD></rDE>");
    EXPECT_EQ(camFuFD->fim, texto->size() - 6);
    EXPECT_EQ(m.trechoFilhoDaRaiz("DE")->inicio, de->inicio);
    EXPECT_EQ(texto->substr(verFor->inicio, verFor->fim - verFor->inicio), "<dVerFor>150</dVerFor>");
    EXPECT_EQ(texto->substr(de->inicio, de->fim - de->inicio),
              "<DE Id=\"k\"><gTimb><dNumDoc>0000123</dNumDoc></gTimb><dDesc>A &amp; B</dDesc></DE>");

    const std::optional<std::string> percorrido = recorta_canonico_filho(*texto, "DE", "k");
    ASSERT_TRUE(percorrido);
    // The offsets are only a hint. Exact, shifted, short, long, past the end, a sibling's, or
    // empty, each must lead to the same cut the text walk finds; the two parts of the result
    // joined equal that cut.
    const std::pair<const char*, TrechoXml> trechos[] = {
        {"do montador", *de},
        {"deslocado", {de->inicio + 1, de->fim}},
        {"curto", {de->inicio, de->fim - 1}},
        {"longo", {de->inicio, de->fim + 1}},
        {"alem do texto", {de->inicio, texto->size() + 5}},
        {"o irmao", *verFor},
        {"vazio", {}},
    };
    for (const auto& [nome, trecho] : trechos) {
        SCOPED_TRACE(nome);
        const std::optional<RecorteCanonico> recorte = localiza_canonico_filho(*texto, "DE", "k", trecho);
        ASSERT_TRUE(recorte);
        EXPECT_EQ(recorte->inicio + std::string(recorte->resto), *percorrido);
    }
    // Another Id is not in the text, wherever the builder says "DE" is.
    EXPECT_EQ(localiza_canonico_filho(*texto, "DE", "j", *de), std::nullopt);
    // The tree form keeps no text to point into.
    XmlMontador arvore;
    arvore.adicionaElemento("r");
    arvore.adicionaTexto("a", "1");
    EXPECT_EQ(arvore.trechoFilhoDaRaiz("a"), std::nullopt);
}

// libxml2's canonical form of the builder's whole document.
std::optional<std::string> c14n_libxml2(const XmlMontador& m) {
    xmlChar* memoria = nullptr;
    const int tamanho = xmlC14NDocDumpMemory(m.documento(), nullptr, XML_C14N_1_0, nullptr, 0, &memoria);
    std::optional<std::string> texto;
    if (memoria != nullptr && tamanho > 0) texto.emplace(reinterpret_cast<const char*>(memoria), tamanho);
    xmlFree(memoria);
    return texto;
}

// The builder writes the canonical text itself; for every kind of tree it
// can be given, the text is libxml2's canonical form byte for byte.
TEST(XmlMontador, CanonicoIgualAoDaLibxml2) {
    using Monta = void (*)(XmlMontador&);
    // Each case mixes builder calls with direct libxml2 calls, adding prefixed attributes, a
    // comment, an element outside the default namespace and a processing instruction. The builder
    // must serialise all of these as libxml2 does.
    const std::pair<const char*, Monta> casos[] = {
        {"namespaces, atributos e escapes",
         [](XmlMontador& m) {
             m.adicionaElemento("rDE");
             m.adicionaNamespace("urn:sifen");
             xmlNsPtr xsi = xmlNewNs(m.noAtual(), BAD_CAST "http://www.w3.org/2001/XMLSchema-instance", BAD_CAST "xsi");
             xmlNewNsProp(m.noAtual(), xsi, BAD_CAST "schemaLocation", BAD_CAST "urn:sifen a.xsd");
             m.adicionaAtributo("z", "1");
             m.adicionaAtributo("Id", "a&b<c>\"d'\te\nf\rg");
             m.adicionaTexto("t", "A & B < C > D \" ' \r\n \t fim");
             m.adicionaTexto("u", "a\xc3\xa7\xc3\xa3o \xe2\x82\xac &amp; &#65; &x;");
             m.adicionaTexto("c", "<![CDATA[x < y & ]]> z]]>");
             m.adicionaTexto("vazio", "");
             m.adicionaElemento("g");
             m.adicionaElemento("h");
             m.adicionaTexto("i", "1");
             m.sobe();
             m.sobe();
         }},
        {"sem namespace",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             m.adicionaAtributo("b", "2");
             m.adicionaAtributo("a", "1");
             m.adicionaTexto("x", "y");
         }},
        {"namespaces em filhos",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             m.adicionaNamespace("urn:a");
             m.adicionaElemento("mesmo");
             m.adicionaNamespace("urn:a");  // already in force: not written again
             m.adicionaTexto("x", "1");
             m.sobe();
             m.adicionaElemento("outro");
             m.adicionaNamespace("urn:b");
             m.adicionaTexto("x", "2");
             xmlNsPtr q = xmlNewNs(m.noAtual(), BAD_CAST "urn:0", BAD_CAST "q");
             xmlNsPtr p = xmlNewNs(m.noAtual(), BAD_CAST "urn:9", BAD_CAST "p");
             // Attribute order is by namespace URI, not by prefix.
             xmlNewNsProp(m.noAtual(), p, BAD_CAST "a", BAD_CAST "p");
             xmlNewNsProp(m.noAtual(), q, BAD_CAST "b", BAD_CAST "q");
             m.adicionaAtributo("c", "sem");
             m.sobe();
         }},
        {"comentario",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             // The comment is left out of the expected text because the reference form is taken
             // without comments.
             xmlAddChild(m.noAtual(), xmlNewComment(BAD_CAST "nota"));
             m.adicionaTexto("x", "1");
         }},
        {"elemento fora do namespace padrao",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             m.adicionaNamespace("urn:a");
             // Created with no namespace under a default namespace, so the canonical form must
             // undeclare the default for it.
             xmlNewChild(m.noAtual(), nullptr, BAD_CAST "livre", BAD_CAST "1");
         }},
        {"instrucao ao lado da raiz",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             // A processing instruction placed before the root, outside any element, is still part
             // of the canonical document.
             xmlAddPrevSibling(m.noAtual(), xmlNewDocPI(m.documento(), BAD_CAST "pi", BAD_CAST "x"));
         }},
    };
    for (const auto& [nome, monta] : casos) {
        SCOPED_TRACE(nome);
        XmlMontador m;
        monta(m);
        const std::optional<std::string> esperado = c14n_libxml2(m);
        ASSERT_TRUE(esperado);
        EXPECT_EQ(m.canonico(), esperado);
    }
    XmlMontador vazio;
    EXPECT_EQ(vazio.canonico(), std::nullopt);
}

// The canonical form written as the builder goes is, for every sequence
// of builder calls, libxml2's canonical form of the tree the same calls
// build; elements left open are closed in it.
TEST(XmlMontador, FormaCanonicaIgualAArvore) {
    using Monta = void (*)(XmlMontador&);
    // Each sequence runs once on a tree builder, whose libxml2 form is the expectation, and once
    // on a canonical-form builder. The canonical builder must build no tree, match twice, then
    // hand the text over and refuse further calls.
    const std::pair<const char*, Monta> casos[] = {
        {"documento rDE",
         [](XmlMontador& m) {
             m.adicionaElemento("rDE");
             m.adicionaNamespace(SIFEN);
             m.adicionaAtributoNamespace("xsi", "http://www.w3.org/2001/XMLSchema-instance", "schemaLocation",
                                         "http://ekuatia.set.gov.py/sifen/xsd siRecepDE_v150.xsd");
             m.adicionaTexto("dVerFor", "150");
             m.adicionaElemento("DE");
             m.adicionaAtributo("Id", "0180069563");
             m.adicionaElemento("gTimb");
             m.adicionaTexto("dNumDoc", "0000123");
             m.sobe();
             m.adicionaTexto("dDesc", "A & B");
         }},
        {"textos e atributos a escapar",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             m.adicionaAtributo("z", "1");
             m.adicionaAtributo("Id", "a&b<c>\"d'\te\nf\rg");
             m.adicionaAtributo("z", "2");  // replaced, not added
             m.adicionaAtributoNamespace("p", "urn:9", "a", "p");
             m.adicionaAtributoNamespace("q", "urn:0", "b", "q&amp;");
             m.adicionaTexto("t", "A & B < C > D \" ' \r\n \t fim");
             m.adicionaTexto("u", "a\xc3\xa7\xc3\xa3o \xe2\x82\xac &amp; &#65; &#xD; &x; &#0;");
             m.adicionaTexto("c", "antes<![CDATA[x < y & ]]> z]]>");
             m.adicionaTexto("d", "<![CDATA[]]>");
             m.adicionaTexto("vazio", "");
             // Length 13 is given so the embedded NUL is kept. The text also carries control bytes
             // and UTF-8 sequences that are not valid characters, and the canonical builder must
             // treat them as the tree builder does.
             m.adicionaTexto("controles", std::string_view("a\0b\x01" "c\x1f" "\xef\xbf\xbe" "\xed\xa0\x80" "d", 13));
             m.adicionaTextoFormatado("f", "%s-%d", "a&b", 5);
         }},
        {"namespaces em filhos",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             m.adicionaNamespace("urn:a");
             m.adicionaElemento("mesmo");
             m.adicionaNamespace("urn:a");
             m.adicionaTexto("x", "1");
             m.sobe();
             m.adicionaElemento("outro");
             m.adicionaNamespace("urn:b");
             m.adicionaElemento("neto");
             m.adicionaTexto("x", "2");
             m.sobe();
             m.sobe();
             m.adicionaTexto("depois", "3");
             m.sobe();
         }},
        {"raiz vazia", [](XmlMontador& m) { m.adicionaElemento("r"); }},
        {"raiz so com atributo",
         [](XmlMontador& m) {
             m.adicionaElemento("r");
             m.adicionaAtributo("a", "1");
         }},
    };
    for (const auto& [nome, monta] : casos) {
        SCOPED_TRACE(nome);
        XmlMontador arvore;
        monta(arvore);
        const std::optional<std::string> esperado = c14n_libxml2(arvore);
        ASSERT_TRUE(esperado);
        XmlMontador texto(XmlMontador::Forma::Canonica);
        monta(texto);
        EXPECT_EQ(texto.documento(), nullptr);
        EXPECT_EQ(texto.canonico(), esperado);
        EXPECT_EQ(texto.canonico(), esperado);  // reading it changes nothing
        EXPECT_EQ(texto.entregaCanonico(), esperado);
        // Handed over: the builder is empty.
        EXPECT_EQ(texto.canonico(), std::nullopt);
        EXPECT_EQ(texto.adicionaElemento("r"), -1);
    }
}

// Caller texts take a short road when they are their own content (a ">"
// or CR escaped on the way) and the full one otherwise. With each special
// byte at every position of a word, in short texts put together on the
// stack, long ones written in place (and taken back when a byte late in
// them needs the full road), and at the size that fills the stack buffer
// exactly, the canonical text is still libxml2's for the tree.
TEST(XmlMontador, FormaCanonicaDeCadaTextoIgualAArvore) {
    const std::string especiais[] = {
        ">", "\r", "\r\n", "\t", "\n", "&", "&amp;", "&#x3E;", "<", "<![CDATA[x]]>", "\x01",
        std::string(1, '\0'), "\xc3\xa1", "\xed\xa0\x80", "\xef\xbf\xbe", "\xef\xbc\xa1", "]]>", "\"'",
    };
    struct Caso {
        std::string nome;
        std::string texto;
    };
    std::vector<Caso> casos;
    const std::string palavra = "abcdef";
    const std::string longa(600, 'x');
    for (const std::string& e : especiais) {
        // Each special text goes at every position of "abcdef", 7 places, and at the start, middle
        // and end of 600 'x's.
        for (std::size_t p = 0; p <= palavra.size(); ++p) casos.push_back({"t", std::string(palavra).insert(p, e)});
        for (const std::size_t p : {std::size_t{0}, std::size_t{300}, longa.size()})
            casos.push_back({"longo", std::string(longa).insert(p, e)});
    }
    // Two names and five bytes of tags beside five bytes per CR: 512 and 514.
    for (const char* nome : {"a", "ab"}) {
        casos.push_back({nome, std::string(101, '\r')});
        // '>' is escaped as &gt;, four bytes each, so 101 of them make 404 bytes of text.
        casos.push_back({nome, std::string(101, '>')});
        // 100 CRs and an '&' come to 505 bytes of escaped text, like the 101 CRs, but end with a
        // byte that needs the full road.
        casos.push_back({nome, std::string(100, '\r') + "&"});
    }
    for (const Caso& c : casos) {
        SCOPED_TRACE(testing::PrintToString(c.texto));
        XmlMontador arvore;
        XmlMontador texto(XmlMontador::Forma::Canonica);
        // Both builders get the same calls, so any difference lies in how the text form writes
        // them.
        for (XmlMontador* m : {&arvore, &texto}) {
            m->adicionaElemento("r");
            m->adicionaTexto("antes", "1");
            m->adicionaTexto(c.nome.c_str(), std::string_view(c.texto));
            m->adicionaTexto("depois", "2");
        }
        const std::optional<std::string> esperado = c14n_libxml2(arvore);
        ASSERT_TRUE(esperado);
        EXPECT_EQ(texto.canonico(), esperado);
    }
}

// Without a tree, what belongs to a start tag must come before the
// element's first child; one root; nothing without an open element.
TEST(XmlMontador, FormaCanonicaRecusaOQueNaoPodeEscrever) {
    // An empty builder refuses every call and has no text to give or hand over.
    XmlMontador m(XmlMontador::Forma::Canonica);
    EXPECT_EQ(m.sobe(), -1);
    EXPECT_EQ(m.adicionaAtributo("a", "1"), -1);
    EXPECT_EQ(m.adicionaNamespace("urn:a"), -1);
    EXPECT_EQ(m.adicionaTexto("a", "1"), -1);
    EXPECT_EQ(m.canonico(), std::nullopt);
    EXPECT_EQ(m.entregaCanonico(), std::nullopt);

    ASSERT_EQ(m.adicionaElemento("r"), 1);
    ASSERT_EQ(m.adicionaTexto("x", "1"), 0);
    // After the child x the root's start tag is already written, so attributes and namespaces for
    // it are refused.
    EXPECT_EQ(m.adicionaAtributo("a", "1"), -1);
    EXPECT_EQ(m.adicionaNamespace("urn:a"), -1);
    EXPECT_EQ(m.adicionaAtributoNamespace("p", "urn:p", "a", "1"), -1);
    EXPECT_EQ(m.adicionaTexto("a", nullptr), -1);
    EXPECT_EQ(m.adicionaTexto(nullptr, "x"), -1);
    // Climbing from the root closes it: no second root or further child can be added, and the text
    // is complete.
    EXPECT_EQ(m.sobe(), 1);
    EXPECT_EQ(m.adicionaElemento("outra"), -1);
    EXPECT_EQ(m.adicionaTexto("y", "2"), -1);
    EXPECT_EQ(m.canonico(), "<r><x>1</x></r>");
}

}  // namespace
