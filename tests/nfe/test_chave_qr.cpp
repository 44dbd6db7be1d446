// Access key, cNF, check digit and the NFC-e QR text.
#include "ambiente_nfe.h"

#include "core/cripto.h"
#include "platform/relogio.h"

#include <gtest/gtest.h>

#include <string>

using namespace teste_nfe;

namespace {

// Wraps a loaded document. The XPath readers match on local-name(), so namespace prefixes do not
// matter, and the load is checked with a non-fatal expectation.
struct Documento {
    DocumentoXML xml;
    explicit Documento(const std::string& texto) { EXPECT_EQ(xml.carregaDocumento(std::string_view(texto)), 1); }
    // An absent ide field reads as "<ausente>", which can be told apart from a present but empty
    // value.
    std::string valor(const char* nome) {
        const char* v = xml.pegaValor("//*[local-name()='ide']/*[local-name()='%s']", nome);
        return v ? v : "<ausente>";
    }
    std::string id() {
        const char* v = xml.pegaValor("//*[local-name()='infNFe']/@Id");
        return v ? v : "";
    }
    std::string qr() {
        const char* v = xml.pegaValor("//*[local-name()='qrCode']");
        return v ? v : "";
    }
};

// The zone "<-03>3" is a POSIX TZ string three hours west of UTC. The clock is fixed at 15:30 UTC,
// which is 12:30 local time, the dhEmi the empty-dhEmi test expects.
class ChaveQR : public ::testing::Test {
protected:
    AmbienteNFe ambiente;
    kit::FusoHorario fuso{"<-03>3"};
    kit::RelogioFalso relogio{kit::hora_utc(2025, 7, 20, 15, 30, 0)};
};

}  // namespace

TEST_F(ChaveQR, ChaveDoExemploComCNFMantido) {
    Documento d(nfe_convertida());
    // The key is "NFe" plus 44 digits, 47 characters in all. The fixture's cNF is kept, and the
    // last digit is cDV.
    EXPECT_EQ(calcula_chave(d.xml), "NFe35240311222333000181650010000001231000012345");
    EXPECT_EQ(d.id(), "NFe35240311222333000181650010000001231000012345");
    EXPECT_EQ(d.valor("cDV"), "5");
    EXPECT_EQ(d.valor("cNF"), "00001234");
}

TEST(DigitoChaveNFe, TabelaDeRestos) {
    struct Caso {
        const char* digitos;
        int esperado;
    } casos[] = {
        {"3524031122233300018165001000000123100001234", 5},  // remainder 6
        {"5260181590830166131860913909960308246281948", 8},  // remainder 3
        {"3137215901092815901396245957117777412154728", 9},  // remainder 2
        {"0831240234483478245040008838737167868433532", 0},  // remainder 0
        {"0154048684431802433253659368778006394369919", 0},  // remainder 1
        {"35240311X22333000181650010000001231000012345", -1},
    };
    // The cases show remainders 0 and 1 giving 0 and the others giving 11 minus the remainder
    // (6→5, 3→8, 2→9). A non-digit anywhere gives -1.
    for (const Caso& c : casos) EXPECT_EQ(digito_chave_nfe(c.digitos), c.esperado) << c.digitos;
}

TEST_F(ChaveQR, CNFGeradoPeloNumeroOuSorteado) {
    kit::AleatorioFixo aleatorio({0x00, 0x00, 0x30, 0x39});  // 12345
    relogio.define(kit::hora_utc(2025, 3, 20, 15, 0, 0));    // March
    struct Caso {
        const char* cNF;
        bool comNNF;
        const char* esperado;
    } casos[] = {
        {"00001234", true, "00001234"},  // kept: non-zero with 8 characters
        {"0", true, "00000130"},         // (10 + 3) * 10
        {"123", true, "00000130"},
        {"", false, "00012345"},  // random branch without nNF
    };
    // Each case rewrites cNF and sets nNF to 10 or removes it. A non-zero 8-character cNF is kept.
    // Otherwise cNF is derived from nNF and the March clock, (10 + 3) * 10 = 130 padded to 8
    // digits, and with no nNF it comes from the fixed random source as 12345.
    for (const Caso& c : casos) {
        std::string t = troca(nfe_convertida(), "<cNF>00001234</cNF>", std::string("<cNF>") + c.cNF + "</cNF>");
        t = troca(t, "<nNF>123</nNF>", c.comNNF ? "<nNF>10</nNF>" : "");
        Documento d(t);
        std::string chave = calcula_chave(d.xml);
        EXPECT_EQ(d.valor("cNF"), c.esperado) << c.cNF;
        // cNF is the eight characters just before the final check digit, so for a 47-character key
        // they start at index 38.
        EXPECT_EQ(chave.substr(chave.size() - 9, 8), c.esperado) << c.cNF;
    }
}

TEST_F(ChaveQR, DhEmiVazioRecebeAHoraLocalEEntraNaChave) {
    // With dhEmi empty, the fixture clock fills it: 15:30 UTC becomes 12:30-03:00, and the key's
    // year-month becomes 2507 after "NFe35".
    Documento d(troca(nfe_convertida(), "<dhEmi>2024-03-05T10:00:00-03:00</dhEmi>", "<dhEmi></dhEmi>"));
    std::string chave = calcula_chave(d.xml);
    EXPECT_EQ(d.valor("dhEmi"), "2025-07-20T12:30:00-03:00");
    EXPECT_EQ(chave.substr(0, 9), "NFe352507");
    EXPECT_EQ(chave.size(), 47u);
}

// The offset is the zone's real offset at that instant: Kolkata turns 06:20:36 UTC into
// 11:50:36+05:30. São Paulo in January 2018 gives -02:00, and UTC is written as -00:00.
TEST(DataHoraNFe, DeslocamentoRealDaZonaNoInstante) {
    struct Caso {
        const char* tz;
        std::time_t instante;
        const char* esperado;
    } casos[] = {
        {"Asia/Kolkata", kit::hora_utc(2024, 3, 5, 6, 20, 36), "2024-03-05T11:50:36+05:30"},
        {"America/Sao_Paulo", kit::hora_utc(2024, 3, 5, 6, 20, 36), "2024-03-05T03:20:36-03:00"},
        {"America/Manaus", kit::hora_utc(2024, 3, 5, 6, 20, 36), "2024-03-05T02:20:36-04:00"},
        {"America/Noronha", kit::hora_utc(2024, 3, 5, 6, 20, 36), "2024-03-05T04:20:36-02:00"},
        // Summer time of that instant, not of today.
        {"America/Sao_Paulo", kit::hora_utc(2018, 1, 15, 12, 0, 0), "2018-01-15T10:00:00-02:00"},
        {"UTC", kit::hora_utc(2024, 3, 5, 6, 20, 36), "2024-03-05T06:20:36-00:00"},
    };
    for (const Caso& c : casos) {
        kit::FusoHorario fuso(c.tz);
        EXPECT_EQ(data_hora_nfe(c.instante), c.esperado) << c.tz;
    }
}

// The same per-zone offsets reach an empty dhEmi through calcula_chave.
TEST(DataHoraNFe, DhEmiPreenchidoComODeslocamentoDaZona) {
    AmbienteNFe ambiente;
    kit::RelogioFalso relogio{kit::hora_utc(2025, 7, 20, 6, 20, 36)};
    struct Caso {
        const char* tz;
        const char* esperado;
    } casos[] = {
        {"Asia/Kolkata", "2025-07-20T11:50:36+05:30"},
        {"America/Sao_Paulo", "2025-07-20T03:20:36-03:00"},
        {"America/Manaus", "2025-07-20T02:20:36-04:00"},
        {"America/Noronha", "2025-07-20T04:20:36-02:00"},
    };
    for (const Caso& c : casos) {
        kit::FusoHorario fuso(c.tz);
        Documento d(troca(nfe_convertida(), "<dhEmi>2024-03-05T10:00:00-03:00</dhEmi>", "<dhEmi></dhEmi>"));
        calcula_chave(d.xml);
        EXPECT_EQ(d.valor("dhEmi"), c.esperado) << c.tz;
    }
}

TEST_F(ChaveQR, CampoLongoNaoDeslocaAChaveEEhRejeitado) {
    // A punctuated CNPJ makes a longer key; nothing before it moves.
    Documento d(troca(nfe_convertida(), "<CNPJ>11222333000181</CNPJ>", "<CNPJ>11.222.333/0001-81</CNPJ>"));
    std::string chave = calcula_chave(d.xml);
    // The 27 characters are "NFe" (3) + cUF (2) + year-month (4) + the 18-character punctuated
    // CNPJ. The fields in front of the CNPJ keep their places.
    EXPECT_EQ(chave.substr(0, 27), "NFe35240311.222.333/0001-81");
    EXPECT_NE(chave.size(), 47u);
    // The overlong key is what the check rejects with REJEICAO_CHAVE.
    EXPECT_EQ(verifica_erros_nfe(d.xml, 65, plataforma::agora()), REJEICAO_CHAVE);
}

TEST_F(ChaveQR, QRDoExemploEmCDATA) {
    Documento d(nfe_convertida());
    calcula_chave(d.xml);
    NFCe b;
    ASSERT_EQ(b.calculaQR(d.xml), 1);
    // Online form: the query is key|2|2|idToken|hash, with idToken 1 taken from the SP record.
    EXPECT_EQ(d.qr(),
              "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode?p=35240311222333000181650010000001231000012345"
              "|2|2|1|8e95b9b95aa94510b0e4bd0af50d0d8153a511aa");
    // The QR text must end up as exactly one CDATA child, with no leftover sibling nodes.
    xmlNodePtr qr = d.xml.pegaNo("//*[local-name()='qrCode']");
    ASSERT_NE(qr, nullptr);
    ASSERT_NE(qr->children, nullptr);
    EXPECT_EQ(qr->children->type, XML_CDATA_SECTION_NODE);
    EXPECT_EQ(qr->children->next, nullptr);
    const char* url = d.xml.pegaValor("//*[local-name()='urlChave']");
    EXPECT_STREQ(url, "https://www.homologacao.nfce.fazenda.sp.gov.br/consulta");
}

TEST_F(ChaveQR, QRVazioRecebeTextoSimples) {
    std::string t = nfe_convertida();
    auto i = t.find("<qrCode>"), f = t.find("</qrCode>");
    // The + 9 covers "</qrCode>", so the whole element becomes an empty one. It is then filled
    // with a plain text node carrying the same hash as the CDATA case.
    t.replace(i, f + 9 - i, "<qrCode/>");
    Documento d(t);
    calcula_chave(d.xml);
    NFCe b;
    ASSERT_EQ(b.calculaQR(d.xml), 1);
    xmlNodePtr qr = d.xml.pegaNo("//*[local-name()='qrCode']");
    ASSERT_NE(qr->children, nullptr);
    EXPECT_EQ(qr->children->type, XML_TEXT_NODE);
    EXPECT_NE(d.qr().find("|8e95b9b95aa94510b0e4bd0af50d0d8153a511aa"), std::string::npos);
}

TEST_F(ChaveQR, QROfflineComDigestDaAssinatura) {
    // With tpEmis 9 the key's tpEmis digit and its check digit change. The offline query adds the
    // day "05" of dhEmi, vNF 68.90, and the DigestValue "abc=" written as the hex of its bytes,
    // 6162633d.
    std::string t = troca(nfe_convertida(), "<tpEmis>1</tpEmis>", "<tpEmis>9</tpEmis>");
    t = troca(t, "<DigestValue/>", "<DigestValue>abc=</DigestValue>");
    Documento d(t);
    calcula_chave(d.xml);
    NFCe b;
    ASSERT_EQ(b.calculaQR(d.xml), 1);
    EXPECT_EQ(d.qr(),
              "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode?p=35240311222333000181650010000001239000012340"
              "|2|2|05|68.90|6162633d|1|c46f070c9b2b75bed3d92940f3489dc68bf2b44e");
}

TEST_F(ChaveQR, QROfflineSemReferenciaUsaODigestCalculado) {
    std::string t = troca(nfe_convertida(), "<tpEmis>1</tpEmis>", "<tpEmis>9</tpEmis>");
    auto i = t.find("<Signature"), f = t.find("</Signature>");
    // The + 12 is the length of "</Signature>"; with no DigestValue to copy, the digest is
    // computed.
    t.erase(i, f + 12 - i);
    Documento d(t);
    calcula_chave(d.xml);
    d.xml.recarrega();  // as the pipeline does: the digest is taken over the text
    NFCe b;
    ASSERT_EQ(b.calculaQR(d.xml), 1);
    std::vector<std::string> campos = divide_texto(d.qr(), "|");
    // Offline QR fields: key, 2, 2, day, vNF, digest, idToken and hash, so the digest is at index
    // 5.
    ASSERT_EQ(campos.size(), 8u);
    // The hexadecimal form of a Base64 SHA-1 digest: 28 characters, 56 digits.
    ASSERT_EQ(campos[5].size(), 56u);
    std::string base64;
    // Each pair of hex digits becomes one Base64 character; the 28 characters must decode to the
    // 20 bytes of a SHA-1 digest.
    for (std::size_t k = 0; k < 56; k += 2) base64 += static_cast<char>(std::stoi(campos[5].substr(k, 2), nullptr, 16));
    auto bruto = base64_decodifica(base64);
    ASSERT_TRUE(bruto.has_value());
    EXPECT_EQ(bruto->size(), 20u);
}

TEST_F(ChaveQR, SemCSCDa464) {
    // With the CSC cleared, calculaQR fails and reports REJEICAO_SEM_CSC.
    ambiente.sp()->alteraDados([](DadosUF& d) { d.CSC.clear(); });
    Documento d(nfe_convertida());
    calcula_chave(d.xml);
    NFCe b;
    EXPECT_EQ(b.calculaQR(d.xml), 0);
    EXPECT_EQ(b.codigoErro(), REJEICAO_SEM_CSC);
}

TEST_F(ChaveQR, IdTokenZeroUsaOIdentificadorDoQRExistente) {
    // With idToken 0, the identifier comes from the QR text already in the document, and "000007"
    // is written without its leading zeros, as 7.
    ambiente.sp()->alteraDados([](DadosUF& d) { d.idToken = 0; });
    Documento d(troca(nfe_convertida(), "|2|2|1|0000", "|2|2|000007|0000"));
    calcula_chave(d.xml);
    NFCe b;
    ASSERT_EQ(b.calculaQR(d.xml), 1);
    EXPECT_NE(d.qr().find("|2|2|7|"), std::string::npos) << d.qr();
}

TEST_F(ChaveQR, SemRegistroDoEstadoNaoHaQR) {
    // Only SP (35) is configured, so cUF 41 has no record: calculaQR returns 0 but sets no error
    // code.
    Documento d(troca(nfe_convertida(), "<cUF>35</cUF>", "<cUF>41</cUF>"));
    calcula_chave(d.xml);
    NFCe b;
    EXPECT_EQ(b.calculaQR(d.xml), 0);
    EXPECT_EQ(b.codigoErro(), 0u);
}

TEST(VersaoModulo, TextoENotaTecnica) {
    AmbienteNFe ambiente;
    // The settings start cleared, so NT2020.005 counts as in force only while NT_EM_VIGOR lists it
    // among its '|'-separated entries.
    EXPECT_EQ(texto_versao_modulo(), "01.02.09");
    EXPECT_FALSE(nt2020005_em_vigor());
    AmbienteNFe::ajusta("NT_EM_VIGOR", "NT2019.001|NT2020.005");
    EXPECT_TRUE(nt2020005_em_vigor());
    AmbienteNFe::ajusta("NT_EM_VIGOR", "NT2019.001");
    EXPECT_FALSE(nt2020005_em_vigor());
}
