// The SIFEN DE XML of whole builds: each fixture of the shared kit and a
// kitchen-sink document give exactly their reviewed golden file, and every
// golden DE passes the official schema.
#include "test_de_xml_apoio.h"

#include "core/cripto.h"
#include "core/arquivos.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using teste_de::AmbienteDE;

namespace {

struct CasoGolden {
    const char* envio;        // tests/fixtures/envio/<envio>.json
    bool duasAtividades;      // economic activities of the "PY" record
    const char* ultimoNumero;  // stored last number of the reference invoice, or none
    bool comCompPub;          // holds "gCompPub" (see erros_esquema)
};

// The invoice is numbered as in the reference derivation of its CDC (last
// number 41, so 0000042); the other documents keep their own numbers.
const CasoGolden GOLDENS[] = {
    {"factura", false, "41", false},
    {"nota_credito", false, nullptr, false},
    {"nota_remision", false, nullptr, false},
    {"autofactura", false, nullptr, false},
    {"completo", true, nullptr, true},
};

void PrintTo(const CasoGolden& caso, std::ostream* saida) { *saida << caso.envio; }

class GoldenDE : public ::testing::TestWithParam<CasoGolden> {};

TEST_P(GoldenDE, XmlIgualAoGoldenEValidoNoEsquema) {
    const CasoGolden& caso = GetParam();
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente,
                                 caso.duasAtividades ? teste_xml::duas_atividades() : teste_xml::uma_atividade());
    if (caso.ultimoNumero != nullptr) {
        ASSERT_TRUE(grava_valor_registro(teste_de::NOME_NUMERO_FACTURA, caso.ultimoNumero));
    }

    auto de = teste_xml::constroi(kit::fixture(std::string("envio/") + caso.envio + ".json"));
    ASSERT_EQ(de->codigoErro(), 0u) << de->mensagemErro().value_or("");
    ASSERT_TRUE(de->xml().has_value());
    EXPECT_TRUE(teste_xml::igual_ao_golden(caso.envio, *de->xml()));
    EXPECT_EQ(teste_xml::junta(teste_xml::erros_esquema(*de->xml(), caso.comCompPub)), "");

    // The finished JSON carries the same XML.
    auto base64 = pega_texto_json(de->documentoFinal()->valor(), "/XMLBase64");
    ASSERT_TRUE(base64.has_value());
    EXPECT_EQ(base64_decodifica(*base64), de->xml());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenDE, ::testing::ValuesIn(GOLDENS),
                         [](const ::testing::TestParamInfo<CasoGolden>& info) {
                             return std::string(info.param.envio);
                         });

// The reference invoice's golden carries the CDC derived by hand from the
// CDC rules (number 0000042, security code 123456789, check digit 4).
TEST(GoldenDEReferencia, FacturaTemOCdcDeReferencia) {
    const std::string xml = teste_xml::golden("factura");
    EXPECT_NE(xml.find("<DE Id=\"01800123450001001000004222023013111234567894\"><dDVId>4</dDVId>"),
              std::string::npos);
    EXPECT_NE(xml.find("<dNumDoc>0000042</dNumDoc>"), std::string::npos);
    EXPECT_NE(xml.find("<dCodSeg>123456789</dCodSeg>"), std::string::npos);
}

// The kitchen sink must stay what it is: every group of the DE, two items,
// a cheque-only and a card-only payment, two economic activities.
TEST(GoldenDEReferencia, CompletoTemTodosOsGrupos) {
    const std::string xml = teste_xml::golden("completo");
    auto conta = [&](const std::string& marca) {
        std::size_t n = 0;
        for (std::size_t p = xml.find(marca); p != std::string::npos; p = xml.find(marca, p + 1)) ++n;
        return n;
    };
    // "gOblAfe" is absent on purpose: no input key fills it.
    for (const char* grupo :
         {"gOpeDE",   "gTimb",      "gDatGralOpe", "gOpeCom",   "gEmis",     "gActEco",         "gRespDE",
          "gDatRec",  "gDtipDE",    "gCamFE",      "gCompPub",  "gCamAE",    "gCamNCDE",        "gCamNRE",
          "gCamCond", "gPaConEIni", "gPagTarCD",   "gPagCheq",  "gPagCred",  "gCuotas",         "gCamItem",
          "gValorItem", "gValorRestaItem", "gCamIVA", "gRasMerc", "gVehNuevo", "gCamEsp",       "gGrupEner",
          "gGrupSeg", "gGrupPolSeg", "gGrupSup",   "gGrupAdi",  "gTransp",   "gCamSal",         "gCamEnt",
          "gVehTras", "gCamTrans",  "gTotSub",     "gCamGen",   "gCamCarg",  "gCamDEAsoc"})
        EXPECT_GE(conta(std::string("<") + grupo + ">"), 1u) << grupo;
    EXPECT_EQ(conta("<gActEco>"), 2u);
    EXPECT_EQ(conta("<cActEco>"), 2u);
    EXPECT_EQ(conta("<gCamItem>"), 2u);
    EXPECT_EQ(conta("<gPaConEIni>"), 2u);
    EXPECT_EQ(conta("<gPagTarCD>"), 1u);
    EXPECT_EQ(conta("<gPagCheq>"), 1u);
    // Each payment holds one of the two.
    const std::size_t cheque = xml.find("<gPagCheq>");
    const std::size_t cartao = xml.find("<gPagTarCD>");
    const std::size_t segundoPagamento = xml.find("<gPaConEIni>", xml.find("<gPaConEIni>") + 1);
    EXPECT_LT(cheque, segundoPagamento);
    EXPECT_GT(cartao, segundoPagamento);
}

// The places where the tree follows the official schema instead of the
// older layout of this document: each older form, put back into the
// kitchen sink, is rejected by the schema (and the schema check is real).
TEST(GoldenDEReferencia, FormasAntigasSaoRejeitadasPeloEsquema) {
    const std::string golden = teste_xml::golden("completo");
    ASSERT_EQ(teste_xml::junta(teste_xml::erros_esquema(golden, true)), "");
    // Replaces `de` by `para`, then puts `insercao` right before `ancora`.
    struct Troca {
        const char* nome;
        std::string de;
        std::string para;
        std::string ancora = {};
        std::string insercao = {};
    };
    const std::string cota = "<cMoneCuo>USD</cMoneCuo><dDMoneCuo>US Dollar</dDMoneCuo>";
    const std::string vigencia =
        "<dFecIniVig>2023-02-01T00:00:00</dFecIniVig><dFecFinVig>2024-01-31T23:59:59</dFecFinVig>";
    const std::size_t vnInicio = golden.find("<gVehNuevo>");
    const std::size_t vnFim = golden.find("</gVehNuevo>") + std::string("</gVehNuevo>").size();
    ASSERT_NE(vnInicio, std::string::npos);
    const std::string veiculo = golden.substr(vnInicio, vnFim - vnInicio);
    const Troca trocas[] = {
        {"peso da carga", "<dTotPesMerc>12</dTotPesMerc>", "<dTotVolPes>12</dTotVolPes>"},
        {"segundo desconto global", "<dTotOpeGs>7081485</dTotOpeGs>",
         "<dTotOpeGs>7081485</dTotOpeGs><dDescGloItem>0.5</dDescGloItem>"},
        {"duas atividades num grupo", "</dDesActEco></gActEco><gActEco><cActEco>", "</dDesActEco><cActEco>"},
        {"moeda depois do valor da cota", cota + "<dMonCuota>500</dMonCuota>", "<dMonCuota>500</dMonCuota>" + cota},
        {"codigo interno antes da vigencia", vigencia + "<dCodInt>A-1001</dCodInt>",
         "<dCodInt>A-1001</dCodInt>" + vigencia},
        {"comissao no fim dos totais", "<dRedon>0.3</dRedon><dComi>10</dComi>", "<dRedon>0.3</dRedon>", "</gTotSub>",
         "<dComi>10</dComi>"},
        {"importador no rastreio", "<dNumReg>RP-1234</dNumReg>",
         "<dNomImp>Importadora Sur</dNomImp><dNumReg>RP-1234</dNumReg>"},
        {"veiculo novo entre os setores", veiculo + "</gCamItem>", "</gCamItem>", "<gGrupEner>", veiculo},
    };
    for (const Troca& t : trocas) {
        SCOPED_TRACE(t.nome);
        std::string xml = golden;
        const std::size_t p = xml.find(t.de);
        ASSERT_NE(p, std::string::npos);
        xml.replace(p, t.de.size(), t.para);
        if (!t.ancora.empty()) {
            const std::size_t a = xml.find(t.ancora);
            ASSERT_NE(a, std::string::npos);
            xml.insert(a, t.insercao);
        }
        EXPECT_FALSE(teste_xml::erros_esquema(xml, true).empty());
    }
}

// Caller text reaches the XML as text: a bare "&" and an undeclared
// reference keep their characters, an escaped "&amp;" stays the caller's
// "&", and the canonical form is made.
TEST(TextoDoChamador, EComercialChegaAoXmlComoTexto) {
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente, teste_xml::uma_atividade());
    const std::string texto = teste_de::factura_com([](json& e) {
        e["IdDocumento"]["DescInformacionesDocumento"] = "A & B";
        e["IdDocumento"]["DescInformacionesFisco"] = "x &amp; y";
        e["Receptor"]["DescNombreFantasiaReceptor"] = "Caf&x; <1> &#65;";
    });
    auto de = teste_xml::constroi(texto);
    ASSERT_EQ(de->codigoErro(), 0u) << de->mensagemErro().value_or("");
    ASSERT_TRUE(de->xml().has_value());
    const std::string& xml = *de->xml();
    EXPECT_NE(xml.find("<dInfoEmi>A &amp; B</dInfoEmi>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<dInfoFisc>x &amp; y</dInfoFisc>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<dNomFanRec>Caf&amp;x; &lt;1&gt; A</dNomFanRec>"), std::string::npos) << xml;
    EXPECT_EQ(teste_xml::junta(teste_xml::erros_esquema(xml)), "");

    // Read back, the texts are what the caller meant.
    DocumentoXML lido;
    ASSERT_EQ(lido.carregaDocumento(xml), 1);
    EXPECT_STREQ(lido.pegaValor("//*[local-name()='dInfoEmi']"), "A & B");
    EXPECT_STREQ(lido.pegaValor("//*[local-name()='dInfoFisc']"), "x & y");
    EXPECT_STREQ(lido.pegaValor("//*[local-name()='dNomFanRec']"), "Caf&x; <1> A");
}

}  // namespace
