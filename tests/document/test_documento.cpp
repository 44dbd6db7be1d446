// The document class tree: type probe and factory, type names, the
// caller's parameters, receipts and the copy of a result's receipt text.
#include "core/cripto.h"
#include "document/documento.h"
#include "document/resultado_documento.h"
#include "kit/base.h"

#include <gtest/gtest.h>

namespace {

// Checks the document class tree through its public entry points: the factory and tipoDocumento,
// which read a caller text and pick a class and a numeric type; the nomeTipo table;
// defineParametros; DocumentoRecibo::carrega; and the receipt helpers reciboInutilizacao and
// copia_texto_recibo. Classe and classe_de turn a created object into a comparable value by
// probing it with dynamic_cast. Table tests build a fresh document per row and name the row with
// SCOPED_TRACE or a streamed value, so a failure points at its input.
enum class Classe { Generico, DE, DEEnvioPY };

// Probes DocumentoDEEnvioPY before DocumentoDE, so an object that casts to both is reported as
// DEEnvioPY; anything else must at least cast to DocumentoGenerico, and if it does not, the
// non-fatal EXPECT records a failure while the function still answers Generico.
Classe classe_de(const DocumentoGeral& d) {
    if (dynamic_cast<const DocumentoDEEnvioPY*>(&d)) return Classe::DEEnvioPY;
    if (dynamic_cast<const DocumentoDE*>(&d)) return Classe::DE;
    EXPECT_NE(dynamic_cast<const DocumentoGenerico*>(&d), nullptr);
    return Classe::Generico;
}

// Each row fixes both the type tipoDocumento reads and the class and type the factory gives. A
// top-level EnvioPY wins over a root IdDocumento (DEEnvioPY, 6); a root IdDocumento alone gives DE
// with 4; in an array, IdDocumento items give 5 and CodTipoEvento items 3, but EnvioPY items give
// 0; TipoDocumentoInterno "8" or 3 gives 9, while "0" and "abc" give 0; non-JSON, XML and empty
// text give 0.
TEST(FabricaDocumento, ClasseETipoPeloConteudo) {
    kit::LogCapturado log;
    struct Caso {
        const char* texto;
        Classe classe;
        std::uint32_t tipo;
    } casos[] = {
        {R"({"EnvioPY":{"IdDocumento":{}},"IdDocumento":{}})", Classe::DEEnvioPY, 6},
        {R"({"EnvioPY":{}})", Classe::DEEnvioPY, 6},
        {R"({"IdDocumento":{"NumDocumento":"1"}})", Classe::DE, 4},
        {R"({"CodTipoEvento":1,"Filtros":{}})", Classe::Generico, 2},
        {R"({"Filtros":{"CDC":"x"}})", Classe::Generico, 1},
        {R"({"TipoDocumentoInterno":"8"})", Classe::Generico, 9},
        {R"({"TipoDocumentoInterno":3})", Classe::Generico, 9},
        {R"({"TipoDocumentoInterno":"0"})", Classe::Generico, 0},
        {R"({"TipoDocumentoInterno":"abc"})", Classe::Generico, 0},
        {R"([{"IdDocumento":{}},{"IdDocumento":{}}])", Classe::Generico, 5},
        {R"([{"CodTipoEvento":2}])", Classe::Generico, 3},
        {R"([{"EnvioPY":{}}])", Classe::Generico, 0},
        {R"({"Outro":1})", Classe::Generico, 0},
        {"isto nao e json", Classe::Generico, 0},
        {"<rDE><DE/></rDE>", Classe::Generico, 0},
        {"", Classe::Generico, 0},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.texto);
        EXPECT_EQ(DocumentoGenerico::tipoDocumento(c.texto), c.tipo);
        DocumentoGenerico contexto;
        std::unique_ptr<DocumentoGeral> d = DocumentoGenerico::criaDocumento(&contexto, c.texto);
        ASSERT_NE(d, nullptr);
        // The factory records the object it returns on the context it is given; the next test
        // passes nullptr there instead.
        EXPECT_EQ(contexto.documentoCriado, d.get());
        EXPECT_EQ(classe_de(*d), c.classe);
        EXPECT_EQ(d->tipo, c.tipo);
        // Whatever the class, a factory-made document starts with novo false and imprimeRecibo
        // true.
        EXPECT_FALSE(d->novo);
        EXPECT_TRUE(d->imprimeRecibo);
    }
    // Two rows give type 9; finding the log line once shows that case is logged.
    EXPECT_NE(log.novos().find("DocumentoGenerico::tipoDocumento tipoIdentificado=9"), std::string::npos);
}

TEST(FabricaDocumento, CargaGenericaNormalizaOuFicaSemJSON) {
    // Valid JSON is reparsed and dumped compactly with keys sorted, so the caller's spacing and
    // member order are lost.
    auto d = DocumentoGenerico::criaDocumento(nullptr, "{ \"Filtros\" : { \"b\": 1, \"a\": \"x\" } }");
    ASSERT_NE(d->documentoJSON, nullptr);
    EXPECT_EQ(d->documentoJSON->texto(), R"({"Filtros":{"a":"x","b":1}})");

    // Text that does not parse still leaves a non-null documentoJSON, with no text and a null
    // value.
    auto ruim = DocumentoGenerico::criaDocumento(nullptr, "nao e json");
    ASSERT_NE(ruim->documentoJSON, nullptr);
    EXPECT_FALSE(ruim->documentoJSON->temTexto());
    EXPECT_TRUE(ruim->documentoJSON->valor().is_null());
    // Generic documents answer the blank slots.
    EXPECT_EQ(ruim->documentoPendente(), ruim.get());
    EXPECT_EQ(ruim->reciboErro(), nullptr);
    EXPECT_EQ(ruim->geraDocInutilizacao(), nullptr);
    EXPECT_EQ(ruim->docCancelamento(), nullptr);
    // dataEmissao hands back the address of the document's own dataHoraEmissao member.
    EXPECT_EQ(ruim->dataEmissao(), &ruim->dataHoraEmissao);
}

// Several numbers share a name (1 and 22 are Consulta; 11, 12 and 23 are NFCe; 13, 15 and 26 are
// CFeSAT), and the unnamed ones tested, 7 to 10, 27 and 4000000000, fall to Indefinido.
TEST(NomeTipoDocumento, Tabela) {
    struct {
        std::uint32_t tipo;
        const char* nome;
    } casos[] = {{0, "Indefinido"},       {1, "Consulta"},  {22, "Consulta"},  {2, "Evento"},
                 {3, "EventoLote"},       {4, "DE"},        {6, "DE"},         {5, "DELote"},
                 {7, "Indefinido"},       {8, "Indefinido"}, {9, "Indefinido"}, {10, "Indefinido"},
                 {11, "NFCe"},            {12, "NFCe"},     {23, "NFCe"},      {13, "CFeSAT"},
                 {15, "CFeSAT"},          {26, "CFeSAT"},   {14, "CFeSATCancelamento"},
                 {16, "NFe"},             {17, "NFSe"},     {18, "NFSe"},      {19, "Recibo"},
                 {20, "Zelvaro"},         {21, "Descarta"}, {24, "NFCeCancelamento"},
                 {25, "Inutilizacao"},    {27, "Indefinido"}, {4000000000u, "Indefinido"}};
    for (const auto& c : casos) EXPECT_STREQ(DocumentoGeral::nomeTipo(c.tipo), c.nome) << c.tipo;
    DocumentoGenerico d;
    // The member nomeTipo() reads the object's own tipo field.
    d.tipo = 6;
    EXPECT_STREQ(d.nomeTipo(), "DE");
}

// ImpresionRecibo turns printing off for "0", "abc" and the number 0, and on for "2"; without that
// member the flag keeps its value. MensajePromocional replaces the message even when empty;
// absent, the old one stays. Text that is not JSON changes neither, and parametros keeps the raw
// text passed, or becomes empty for nullptr.
TEST(ParametrosDocumento, MensagemEImpressao) {
    kit::LogCapturado log;
    struct Caso {
        const char* texto;  // nullptr: no parameters
        bool imprimeAntes;
        bool imprime;
        const char* mensagem;
        const char* parametros;
    } casos[] = {
        {R"({"ParametrosAdicionales":{"MensajePromocional":"Oferta \"2x1\" & más","ImpresionRecibo":"0"}})", true,
         false, "Oferta \"2x1\" & más", nullptr},
        {R"({"ParametrosAdicionales":{"ImpresionRecibo":"abc"}})", true, false, "antiga", nullptr},
        {R"({"ParametrosAdicionales":{"ImpresionRecibo":"2"}})", false, true, "antiga", nullptr},
        {R"({"ParametrosAdicionales":{"ImpresionRecibo":0}})", true, false, "antiga", nullptr},
        {R"({"ParametrosAdicionales":{"MensajePromocional":""}})", false, false, "", nullptr},
        {R"({"Outro":{}})", true, true, "antiga", nullptr},
        {"nao e json", false, false, "antiga", nullptr},
        {nullptr, false, false, "antiga", ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.texto ? c.texto : "(NULL)");
        DocumentoGenerico d;
        d.parametros = "anteriores";
        d.imprimeRecibo = c.imprimeAntes;
        d.mensagemPromocional = "antiga";
        d.defineParametros(c.texto);
        EXPECT_EQ(d.imprimeRecibo, c.imprime);
        EXPECT_EQ(d.mensagemPromocional, c.mensagem);
        // A null const char* cannot build a std::string, so the null row names its expected empty
        // text in parametros.
        EXPECT_EQ(d.parametros, c.parametros ? c.parametros : c.texto);
    }
}

// carrega returns 0 for every row and always makes the type 19, named Recibo. CodEstadoDocumento
// "2" or 5 gives tipoRecibo 1, "99" gives 2, "3" or its absence gives 0; a raw rDE counts as 1
// only when it holds dNumTim. Rows with tipoRecibo 1 or 2 get an xmlRecibo, empty without
// XMLBase64 and the decoded XML with it.
TEST(ReciboDocumento, EstadosDoRecibo) {
    kit::LogCapturado log;
    const std::string rde =
        "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\"><DE Id=\"1\"><gTimb><dNumTim>12345678</dNumTim>"
        "</gTimb></DE></rDE>";
    const std::string semTimbrado = "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\"><DE Id=\"1\"/></rDE>";
    struct Caso {
        std::string texto;
        std::uint32_t tipoRecibo;
        const char* xmlRecibo;  // the text xmlRecibo holds; nullptr: no xmlRecibo
    } casos[] = {
        {R"({"CodEstadoDocumento":"2","CodRetorno":"100"})", 1, ""},
        {R"({"CodEstadoDocumento":5})", 1, ""},
        {R"({"CodEstadoDocumento":"99"})", 2, ""},
        {R"({"CodEstadoDocumento":"3"})", 0, nullptr},
        {R"({"CodRetorno":"100"})", 0, nullptr},
        {R"({"CodEstadoDocumento":"2","XMLBase64":")" + base64_codifica(rde) + "\"}", 1, rde.c_str()},
        {R"({"CodEstadoDocumento":"99","XMLBase64":")" + base64_codifica(rde) + "\"}", 2, rde.c_str()},
        {rde, 1, rde.c_str()},
        {semTimbrado, 0, nullptr},
        {"texto qualquer", 0, nullptr},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.texto);
        DocumentoRecibo r;
        EXPECT_EQ(r.carrega(c.texto), 0);
        EXPECT_EQ(r.tipo, 19u);
        EXPECT_STREQ(r.nomeTipo(), "Recibo");
        EXPECT_EQ(r.tipoRecibo, c.tipoRecibo);
        if (c.xmlRecibo == nullptr) {
            EXPECT_EQ(r.xmlRecibo, nullptr);
            EXPECT_EQ(r.jsonRecibo, nullptr);
        } else {
            ASSERT_NE(r.xmlRecibo, nullptr);
            ASSERT_NE(r.jsonRecibo, nullptr);
            EXPECT_EQ(r.xmlRecibo->texto(), c.xmlRecibo);
        }
        ASSERT_NE(r.documentoJSON, nullptr);
        // Unlike the factory load, the receipt's documentoJSON keeps the loaded text exactly, XML
        // and plain text included.
        EXPECT_EQ(r.documentoJSON->texto(), c.texto);
    }
    // A reload forgets the previous receipt.
    DocumentoRecibo r;
    r.carrega(rde);
    // The second load must clear what the first left: tipoRecibo goes from 1 back to 0 and
    // xmlRecibo to null.
    r.carrega(R"({"CodEstadoDocumento":"3"})");
    EXPECT_EQ(r.tipoRecibo, 0u);
    EXPECT_EQ(r.xmlRecibo, nullptr);
}

TEST(ReciboDocumento, SituacaoEscapadaECopiaDoTexto) {
    kit::LogCapturado log;
    DocumentoGenerico d;
    // A fresh document yields no receipt; once a code and message are set, the receipt's
    // SitDescricao escapes < and & as entities.
    EXPECT_EQ(d.reciboInutilizacao(), nullptr);
    d.codigoResultado = 215;
    d.mensagemResultado = "a < b & c";
    auto recibo = d.reciboInutilizacao();
    ASSERT_NE(recibo, nullptr);
    ASSERT_NE(recibo->documentoXML, nullptr);
    EXPECT_EQ(recibo->documentoXML->texto(),
              "<Documento><DocModelo>NFCe</DocModelo><Situacao><SitCodigo>215</SitCodigo>"
              "<SitDescricao>a &lt; b &amp; c</SitDescricao></Situacao></Documento>");

    ResultadoDocumento resultado;
    // copia_texto_recibo gives an empty string both without a receipt and with one never loaded,
    // and the exact loaded text otherwise.
    EXPECT_EQ(copia_texto_recibo(resultado), "");
    resultado.recibo = std::make_unique<DocumentoRecibo>();
    EXPECT_EQ(copia_texto_recibo(resultado), "");
    resultado.recibo->carrega(R"({"CodRetorno":"100"})");
    EXPECT_EQ(copia_texto_recibo(resultado), R"({"CodRetorno":"100"})");
}

}  // namespace
