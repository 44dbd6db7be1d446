// QR data of a DE: the parameter text and hash against values derived
// independently (tests/fixtures/qr/deriva_qr.py: lxml C14N, hashlib), the
// environment rule, and the "gCamFuFD"/"dCarQR" group of contingency.
#include "test_de_ambiente.h"

#include "core/cripto.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <utility>
#include <vector>

using teste_de::AmbienteDE;
using teste_de::factura;
using teste_de::texto_em;

namespace {

using kit::ocorrencias;

constexpr const char* CDC = "01800123450001001000004222023013110123456783";
constexpr const char* CSC = "ABCD0000000000000000000000000000";

// Pinned from deriva_qr.py: hexadecimal of the Base64 text of the SHA-1 of
// the canonical "DE" element of qr/de_qr.xml.
constexpr const char* DIGEST_HEX = "316b736e782f6d49564d462f76616d3841753370324547506762773d";
const std::string INICIO = std::string("nVersion=150&Id=") + CDC + "&dFeEmiDE=323032332d30312d33315431303a32303a3330";
const std::string FIM =
    std::string("&dTotGralOpe=110000.00000000&dTotIVA=10000.50000000&cItems=2&DigestValue=") + DIGEST_HEX + "&IdCSC=0001";

const char* const TOTAIS =
    R"({"EnvioPY":{"Totales":{"MonTotalOperacion":"110000","MonTotalLiquidacionIVA":"10000.5"},"DatosItem":[{},{}]}})";

std::string texto_dcarqr(const std::string& xml) {
    DocumentoXML d;
    if (d.carregaDocumento(xml) != 1) return "<sem xml>";
    const char* v = d.pegaValor("%s", "/*[local-name()='rDE']/*[local-name()='gCamFuFD']/*[local-name()='dCarQR']");
    return v ? v : "<sem dCarQR>";
}

class QRCodeDE : public ::testing::Test {
protected:
    void SetUp() override {
        ambiente_.py()->alteraDados([](DadosUF& d) {
            d.idToken = 1001;
            d.CSC = CSC;
        });
        campos_.dataEmissao = "2023-01-31T10:20:30";
        campos_.rucReceptor = "80098765";
        campos_.documentoReceptor = "0";
        de_.defineIdentificacao(IdentificacaoDE{"", CDC, "", ""});
        de_.defineXml(kit::fixture("qr/de_qr.xml"));
        documento_.carregaDocumento(TOTAIS);
    }

    // The QR step on the fixture's fields.
    bool calcula(const DocumentoJSON& documento) {
        de_.defineCampos(campos_);
        return de_.calculaQRCode(documento);
    }

    AmbienteDE ambiente_;
    CamposDE campos_;
    DE de_;
    DocumentoJSON documento_;
};

TEST_F(QRCodeDE, ParametrosEHashIguaisAosDerivadosIndependentemente) {
    struct Caso {
        const char* rucReceptor;
        const char* documentoReceptor;
        const char* receptor;
        const char* hash;
    } casos[] = {
        {"80098765", "0", "&dRucRec=80098765", "28746512817e7f24b6f03a5fa3face9d9cd9f5be7af63f8199d6166c62f7b055"},
        {"000", "4567890", "&dNumIDRec=4567890", "6871dea2c99555c05f1c45e3a3f6e57b1cb8586058a7e7ca8b3bc76cd6248603"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.receptor);
        campos_.rucReceptor = c.rucReceptor;
        campos_.documentoReceptor = c.documentoReceptor;
        EXPECT_TRUE(calcula(documento_));
        EXPECT_EQ(de_.qrCode(), std::string(sifen::QR_TESTE) + INICIO + c.receptor + FIM + "&cHashQR=" + c.hash);
    }
}

TEST_F(QRCodeDE, ValoresAusentesEIdCSC) {
    // No totals, items not an array, no XML to refer to.
    DocumentoJSON vazio;
    vazio.carregaDocumento(R"({"EnvioPY":{"DatosItem":{"a":1}}})");
    de_.defineXml(std::nullopt);
    EXPECT_TRUE(calcula(vazio));
    EXPECT_NE(de_.qrCode().find("&dTotGralOpe=00000000&dTotIVA=00000000&cItems=0&DigestValue=" + std::string(64, '0') +
                                "&IdCSC=0001&cHashQR="),
              std::string::npos)
        << de_.qrCode();

    struct {
        std::int32_t idToken;
        const char* idCsc;
    } ids[] = {{1, "0001"}, {999, "0999"}, {2024, "0024"}, {0, "0000"}, {-5, "0000"}};
    for (const auto& c : ids) {
        ambiente_.py()->alteraDados([&](DadosUF& d) { d.idToken = c.idToken; });
        calcula(documento_);
        EXPECT_NE(de_.qrCode().find(std::string("&IdCSC=") + c.idCsc + "&cHashQR="), std::string::npos)
            << c.idToken << ": " << de_.qrCode();
    }

    DocumentoJSON decimais;
    decimais.carregaDocumento(R"({"EnvioPY":{"Totales":{"MonTotalOperacion":"0.123456785","MonTotalLiquidacionIVA":"7"}}})");
    calcula(decimais);
    EXPECT_NE(de_.qrCode().find("&dTotGralOpe=0.12345678&dTotIVA=7.00000000&cItems=0&"), std::string::npos);
}

// A digest that cannot be made is never written as zeros: the XML is the
// document's own, so its reference must be there and readable.
TEST_F(QRCodeDE, ReferenciaQueNaoSeDigereFalhaCom999) {
    struct {
        const char* nome;
        const char* cdc;
        std::string xml;
    } casos[] = {
        {"sem elemento com o Id", "OUTRO", kit::fixture("qr/de_qr.xml")},
        {"XML mal formado", CDC, "<rDE><DE Id=\"" + std::string(CDC) + "\">\x01</DE></rDE>"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        DE de;
        de.defineCampos(campos_);
        de.defineIdentificacao(IdentificacaoDE{"", c.cdc, "", ""});
        de.defineXml(c.xml);
        EXPECT_FALSE(de.calculaQRCode(documento_));
        EXPECT_EQ(de.codigoErro(), 999u);
    }
}

// The service recomputes the hash over the parameters as written: a value
// with any character its schema element does not allow is refused, never
// written or encoded.
TEST_F(QRCodeDE, ReceptorQueMudariaParametrosERecusado) {
    struct {
        const char* rucReceptor;
        const char* documentoReceptor;
        bool aceito;
    } casos[] = {
        {"000", "1&cItems=99", false}, {"000", "1=2", false},   {"000", "1#x", false},     {"000", "1%26", false},
        {"000", "1+2", false},         {"8009&8", "0", false},  {"000", "A\x01", false},   {"000", "AB 123-4", false},
        {"000", "AB-123-4", true},     {"000", "12<3", false},  {"000", "\xC3\xA9", false}, {"8009876A", "0", true},
        {"8009 765", "0", false},      {"80098765", "0", true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.rucReceptor) + " / " + c.documentoReceptor);
        campos_.rucReceptor = c.rucReceptor;
        campos_.documentoReceptor = c.documentoReceptor;
        DE de;
        de.defineCampos(campos_);
        de.defineIdentificacao(IdentificacaoDE{"", CDC, "", ""});
        de.defineXml(kit::fixture("qr/de_qr.xml"));
        EXPECT_EQ(de.calculaQRCode(documento_), c.aceito);
        if (!c.aceito) {
            EXPECT_EQ(de.codigoErro(), 999u);
            EXPECT_TRUE(de.qrCode().empty());
        }
    }
}

TEST_F(QRCodeDE, UmaSoRegraDeAmbiente) {
    struct {
        const char* ambiente;  // nullptr: no setting
        const char* base;
    } casos[] = {{"1", sifen::QR_PRODUCAO}, {"2", sifen::QR_TESTE}, {nullptr, sifen::QR_TESTE},
                 {"3", sifen::QR_TESTE},    {"", sifen::QR_TESTE},   {"0", sifen::QR_TESTE}};
    for (const auto& c : casos) {
        configuracaoGlobal().gravaValor("AMBIENTE", c.ambiente);
        calcula(documento_);
        EXPECT_EQ(de_.qrCode().rfind(c.base, 0), 0u) << (c.ambiente ? c.ambiente : "(absent)") << ": " << de_.qrCode();
        EXPECT_EQ(de_.qrCode().find(c.base == sifen::QR_TESTE ? "/consultas/" : "/consultas-test/"), std::string::npos);
    }
}

TEST_F(QRCodeDE, ContingenciaGravaUmDCarQRIgualAoTexto) {
    const std::string original = *de_.xml();
    auto digest = calcula_digest_referencia(original, CDC, "http://www.w3.org/2000/09/xmldsig#sha1");

    campos_.modoEmissao = 1;
    calcula(documento_);
    EXPECT_EQ(*de_.xml(), original) << "normal mode leaves the XML alone";

    campos_.modoEmissao = 9;
    EXPECT_TRUE(calcula(documento_));
    EXPECT_EQ(ocorrencias(*de_.xml(), "<gCamFuFD>"), 1u) << *de_.xml();
    EXPECT_EQ(ocorrencias(*de_.xml(), "<dCarQR>"), 1u);
    EXPECT_EQ(texto_dcarqr(*de_.xml()), de_.qrCode());
    EXPECT_NE(de_.xml()->find("&amp;cHashQR="), std::string::npos);
    EXPECT_EQ(de_.xml()->find("<?xml"), std::string::npos);
    // The group is the last child of rDE; the signed part is unchanged.
    EXPECT_NE(de_.xml()->find("</gCamFuFD></rDE>"), std::string::npos);
    EXPECT_NE(de_.xml()->find("Tom &amp; Jerry &lt;SA&gt; Asunción"), std::string::npos);
    EXPECT_EQ(calcula_digest_referencia(*de_.xml(), CDC, "http://www.w3.org/2000/09/xmldsig#sha1"), digest);

    // A second call replaces the text instead of adding a group.
    ambiente_.py()->alteraDados([](DadosUF& d) { d.CSC = "OUTRO-CSC"; });
    const std::string primeiro = de_.qrCode();
    calcula(documento_);
    ASSERT_NE(de_.qrCode(), primeiro);
    EXPECT_EQ(ocorrencias(*de_.xml(), "<gCamFuFD>"), 1u);
    EXPECT_EQ(ocorrencias(*de_.xml(), "<dCarQR>"), 1u);
    EXPECT_EQ(texto_dcarqr(*de_.xml()), de_.qrCode());

    // Without an rDE there is nowhere to put the QR text: the build fails.
    de_.defineXml("<DE Id=\"x\"><a>1</a></DE>");
    de_.defineIdentificacao(IdentificacaoDE{"", "x", "", ""});
    EXPECT_FALSE(calcula(documento_));
    EXPECT_EQ(de_.codigoErro(), 999u);
    EXPECT_EQ(*de_.xml(), "<DE Id=\"x\"><a>1</a></DE>");
}

// The whole road: a contingency build carries the group once, a re-send
// of the stored document takes it out again, and the CSC reaches no log.
TEST(QRCodePipeline, ContingenciaEReenvio) {
    AmbienteDE ambiente;
    AmbienteDE::montagemSimples();
    ambiente.py()->inicioContingencia();

    DE de;
    de.carrega(factura());
    de.preparaNovo();
    DocumentoJSON* final = de.documentoDE(1);
    ASSERT_NE(final, nullptr) << de.codigoErro();
    EXPECT_EQ(de.campos().modoEmissao, 9u);
    auto enviado = base64_decodifica(texto_em(*final, "/XMLBase64"));
    ASSERT_TRUE(enviado);
    EXPECT_EQ(ocorrencias(*enviado, "<gCamFuFD>"), 1u) << *enviado;
    EXPECT_EQ(texto_dcarqr(*enviado), de.qrCode());
    EXPECT_EQ(de.qrCode().rfind(sifen::QR_TESTE, 0), 0u);
    EXPECT_NE(de.qrCode().find("&dRucRec=80054321&dTotGralOpe=131000.00000000&dTotIVA=11000.00000000&cItems=2&"),
              std::string::npos)
        << de.qrCode();

    // Read back as a pending document: already prepared, sent again.
    DE reenvio;
    reenvio.carrega(final->texto());
    DocumentoJSON* outra = reenvio.documentoDE(1);
    ASSERT_NE(outra, nullptr);
    auto reenviado = base64_decodifica(texto_em(*outra, "/XMLBase64"));
    ASSERT_TRUE(reenviado);
    EXPECT_EQ(reenviado->find("gCamFuFD"), std::string::npos) << *reenviado;
    EXPECT_EQ(reenviado->find("dCarQR"), std::string::npos);
    EXPECT_NE(reenviado->find(std::string("Id=\"") + de.cdc() + "\""), std::string::npos);

    const std::string log = ambiente.log().novos();
    EXPECT_NE(log.find("qrCode=["), std::string::npos);
    EXPECT_EQ(log.find("ABCD0000000000000000000000000000"), std::string::npos);
}

// An offline (contingency) build read back from what it sends: the QR
// text in "dCarQR", rDE's last group (after the "DE" it describes),
// carries its parameters in their fixed order, each equal to the value
// sent (the digest that of the "DE" element sent), and a hash over
// exactly that text and the CSC.
TEST(QRCodePipeline, ContingenciaParametrosEmOrdemTiradosDoXml) {
    AmbienteDE ambiente;
    AmbienteDE::montagemSimples();
    const std::string csc = "CSC-DE-TESTE-0123456789";
    ambiente.py()->alteraDados([&](DadosUF& d) {
        d.idToken = 7;
        d.CSC = csc;
    });
    ambiente.py()->inicioContingencia();
    DE de;
    de.carrega(factura());
    de.preparaNovo();
    DocumentoJSON* final = de.documentoDE(1);
    ASSERT_NE(final, nullptr) << de.codigoErro();
    const auto xml = base64_decodifica(texto_em(*final, "/XMLBase64"));
    ASSERT_TRUE(xml);

    DocumentoXML d;
    ASSERT_EQ(d.carregaDocumento(*xml), 1);
    const xmlNodePtr ultimo = d.pegaNo("/*[local-name()='rDE']/*[last()]");
    ASSERT_NE(ultimo, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(ultimo->name), "gCamFuFD");
    const std::string qr = texto_dcarqr(*xml);
    ASSERT_EQ(qr.rfind(sifen::QR_TESTE, 0), 0u) << qr;
    EXPECT_EQ(qr, de.qrCode());

    std::vector<std::pair<std::string, std::string>> parametros;
    const std::string consulta = qr.substr(std::string(sifen::QR_TESTE).size());
    for (std::size_t i = 0; i <= consulta.size();) {
        std::size_t fim = consulta.find('&', i);
        if (fim == std::string::npos) fim = consulta.size();
        const std::string par = consulta.substr(i, fim - i);
        const std::size_t igual = par.find('=');
        ASSERT_NE(igual, std::string::npos) << par;
        parametros.emplace_back(par.substr(0, igual), par.substr(igual + 1));
        i = fim + 1;
    }
    std::vector<std::string> nomes;
    for (const auto& [nome, valor] : parametros) nomes.push_back(nome);
    EXPECT_EQ(nomes, (std::vector<std::string>{"nVersion", "Id", "dFeEmiDE", "dRucRec", "dTotGralOpe", "dTotIVA",
                                               "cItems", "DigestValue", "IdCSC", "cHashQR"}))
        << qr;
    ASSERT_EQ(parametros.size(), 10u);

    auto hexa = [](const std::string& bytes) {
        std::string h;
        char par[3];
        for (unsigned char c : bytes) {
            std::snprintf(par, sizeof par, "%02x", c);
            h += par;
        }
        return h;
    };
    const char* id = d.pegaValor("//*[local-name()='DE']/@Id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(parametros[1].second, id);
    // The document's own values, as the builder wrote them back.
    EXPECT_EQ(parametros[2].second, hexa(texto_em(*final, "/EnvioPY/IdDocumento/FechEmision")));
    EXPECT_EQ(parametros[3].second, texto_em(*final, "/EnvioPY/Receptor/NumRUCReceptor"));
    EXPECT_EQ(parametros[4].second, texto_em(*final, "/EnvioPY/Totales/MonTotalOperacion") + ".00000000");
    EXPECT_EQ(parametros[5].second, texto_em(*final, "/EnvioPY/Totales/MonTotalLiquidacionIVA") + ".00000000");
    EXPECT_EQ(parametros[6].second, "2");
    const auto digest = calcula_digest_referencia(*xml, id, "http://www.w3.org/2000/09/xmldsig#sha1");
    ASSERT_TRUE(digest);
    EXPECT_EQ(parametros[7].second, hexa(*digest));
    EXPECT_EQ(parametros[8].second, "0007");

    const std::string assinado = consulta.substr(0, consulta.find("&cHashQR=")) + csc;
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(assinado.data()), assinado.size(), hash);
    EXPECT_EQ(parametros[9].second, hexa(std::string(reinterpret_cast<const char*>(hash), sizeof hash)));
}

}  // namespace
