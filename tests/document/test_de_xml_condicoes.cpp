// Element conditions of the DE tree, one small variation of the reference
// invoice per row: currencies and exchange rates, decimal totals, the tax
// type rules, zero padding, empty and missing groups, the values written
// even when empty, and the places where the tree follows the official
// schema. The tree is built directly, with fixed DE values.
#include "test_de_xml_apoio.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using teste_de::AmbienteDE;

namespace {

// One row of the table. Each entry of `presentes` and `ausentes` is tested as a plain substring of
// the canonical XML, so a row that joins several elements in one string also fixes their order and
// adjacency, not just their presence.
struct Caso {
    const char* nome;
    void (*altera)(json& envio);
    std::vector<std::string> presentes;
    std::vector<std::string> ausentes;
    // The tree must also pass the official schema.
    bool esquema = true;
    // Changes to the DE's own values and the "PY" record.
    void (*alteraDE)(CamposDE& campos, IdentificacaoDE& id, AmbienteDE& ambiente) = nullptr;
};

// Returns a reference so the row's lambda edits the item in place. Index 0 is the first item of
// the reference invoice and index 1 is the second.
json& item(json& envio, int i) { return envio["DatosItem"][i]; }

// Each row becomes its own test through `ValuesIn`, named by `nome`. Google Test needs these names
// to be unique and made of letters, digits and underscores, which is why 12.5 is spelled 12_5.
const Caso CASOS[] = {
    // Elements whose schema pattern refuses line breaks get one blank for
    // each; the rest of the text is kept as sent.
    {"QuebrasDeLinhaViramBranco",
     [](json& e) {
         // A single `\n` becomes one blank: "Yerba mate\n1 kg" gives "Yerba mate 1 kg".
         item(e, 0)["DescDescripcionItem"] = "Yerba mate\n1 kg";
         // Traced: "\r\n" counts as one break and gives one blank, the lone "\r" gives one, and
         // "\n\n" gives two. The trailing blank is kept, so the result is "Pedido 4471 retiro  en
         // local ".
         e["IdDocumento"]["DescInformacionesDocumento"] = "Pedido\r\n4471\rretiro\n\nen local ";
         e["Receptor"]["DescNombreReceptor"] = "Distribuidora\r\nGuaraní";
     },
     {"<dDesProSer>Yerba mate 1 kg</dDesProSer>", "<dInfoEmi>Pedido 4471 retiro  en local </dInfoEmi>",
      "<dNomRec>Distribuidora Guaraní</dNomRec>"},
     {"&#xD;", "\n"}},
    {"GuaraniSemCondicaoDeCambio",
     [](json& e) {
         // With the reference currency left as is, the condition 1 is not written at all, yet the
         // rate 12.5 still appears directly after the currency description.
         e["IdDocumento"]["CodCondicionTipoCambio"] = "1";
         e["IdDocumento"]["MonTipoCambioOperacion"] = "12.5";
     },
     {"<dDesMoneOpe>Guarani</dDesMoneOpe><dTiCam>12.5</dTiCam></gOpeCom>"},
     {"<dCondTiCam>"}},
    {"DolarCambio12_5",
     [](json& e) {
         // Here the rate is a JSON number, not a string, and it still comes out as "12.5". Both
         // the condition and the rate are written, in that order.
         e["IdDocumento"]["CodMonedaOperacion"] = "USD";
         e["IdDocumento"]["CodCondicionTipoCambio"] = "1";
         e["IdDocumento"]["MonTipoCambioOperacion"] = 12.5;
     },
     {"<cMoneOpe>USD</cMoneOpe><dDesMoneOpe>US Dollar</dDesMoneOpe><dCondTiCam>1</dCondTiCam><dTiCam>12.5</dTiCam>"},
     {}},
    {"DolarCambio0_95",
     [](json& e) {
         // Same as the row above except for the rate: 0.95 leaves out `dTiCam`, while the
         // condition is still closed by `gOpeCom`.
         e["IdDocumento"]["CodMonedaOperacion"] = "USD";
         e["IdDocumento"]["CodCondicionTipoCambio"] = "1";
         e["IdDocumento"]["MonTipoCambioOperacion"] = "0.95";
     },
     {"<dCondTiCam>1</dCondTiCam></gOpeCom>"},
     {"<dTiCam>"}},
    {"DolarCondicao2",
     [](json& e) {
         // Condition 2 drops the rate even though 12.5 is sent.
         e["IdDocumento"]["CodMonedaOperacion"] = "USD";
         e["IdDocumento"]["CodCondicionTipoCambio"] = "2";
         e["IdDocumento"]["MonTipoCambioOperacion"] = "12.5";
     },
     {"<dCondTiCam>2</dCondTiCam></gOpeCom>"},
     {"<dTiCam>"}},
    {"TotalGuaraniesZero", [](json& e) { e["Totales"]["MonTotalGeneralGuaranies"] = "0.00"; }, {}, {"<dTotalGs>"}},
    {"TotalGuaranies0_01",
     [](json& e) { e["Totales"]["MonTotalGeneralGuaranies"] = "0.01"; },
     {"<dTBasGraIVA>120000</dTBasGraIVA><dTotalGs>0.01</dTotalGs></gTotSub>"},
     {}},
    {"ComissaoAcimaDeZero",
     [](json& e) {
         // A commission as small as 0.001 is written with its three decimals, right after
         // `dRedon`. The negative commission tax of -1 produces no `dIVAComi`.
         e["Totales"]["MonComision"] = "0.001";
         e["Totales"]["MonIVAComision"] = "-1";
     },
     {"<dRedon>0</dRedon><dComi>0.001</dComi><dTotGralOpe>"},
     {"<dIVAComi>"}},
    {"Impuesto2SemIVA",
     [](json& e) { e["IdDocumento"]["CodTipoImpuesto"] = "2"; },
     {"<dDesTImp>ISC</dDesTImp>", "<dTotGralOpe>131000</dTotGralOpe><dTotIVA>11000</dTotIVA>"},
     {"<gCamIVA>", "<dIVA5>", "<dIVA10>", "<dLiqTotIVA5>", "<dLiqTotIVA10>"}},
    {"Impuesto3MantemItemSemLinhas",
     [](json& e) { e["IdDocumento"]["CodTipoImpuesto"] = "3"; },
     {"<gCamIVA><iAfecIVA>1</iAfecIVA>", "<dTotGralOpe>131000</dTotGralOpe><dTotIVA>11000</dTotIVA>"},
     {"<dIVA5>", "<dIVA10>", "<dLiqTotIVA5>", "<dLiqTotIVA10>"}},
    {"Impuesto5ComLinhas",
     [](json& e) { e["IdDocumento"]["CodTipoImpuesto"] = "5"; },
     {"<gCamIVA>",
      "<dIVA5>1000</dIVA5><dIVA10>10000</dIVA10><dLiqTotIVA5>0</dLiqTotIVA5><dLiqTotIVA10>0</dLiqTotIVA10>"},
     {}},
    {"CambioDoItemZero",
     [](json& e) { item(e, 0)["DatosValorItem"]["MonTipoCambioItem"] = "0"; },
     {"<dPUniProSer>55000</dPUniProSer><dTotBruOpeItem>"},
     {"<dTiCamIt>"}},
    {"CambioDoItem12_5",
     [](json& e) { item(e, 0)["DatosValorItem"]["MonTipoCambioItem"] = "12.5"; },
     {"<dPUniProSer>55000</dPUniProSer><dTiCamIt>12.5</dTiCamIt><dTotBruOpeItem>"},
     {}},
    {"ZerosAEsquerda",
     [](json& e) {
         // Padding widths traced: the establishment 1 becomes 001 (three digits), the point 7
         // becomes 007, the number 123 becomes 0000123 (seven digits), and the city 1 becomes
         // 00001 (five digits).
         e["IdDocumento"]["CodEstablecimiento"] = "1";
         e["IdDocumento"]["CodPuntoExpedicion"] = "7";
         e["IdDocumento"]["NumDocumento"] = "123";
         e["Emisor"]["CodCiudadEmisor"] = "1";
     },
     {"<dEst>001</dEst><dPunExp>007</dPunExp><dNumDoc>0000123</dNumDoc>", "<cCiuEmi>00001</cCiuEmi>"},
     {}},
    {"ChequeSemCartao",
     [](json& e) {
         // Replaces the whole cash-payment list with one cheque, type 2. Its number 1234 is padded
         // to eight digits (00001234), the bank name is kept with its blank, and no card group is
         // written.
         e["DatosPago"]["DatosTipoPagoContado"] = json::array(
             {{{"CodTipoPago", "2"}, {"MonPago", "131000"}, {"CodMoneda", "PYG"}, {"NumCheque", "1234"},
               {"DescBancoEmisor", "Banco Familiar"}}});
     },
     {"<dDMoneTiPag>Guarani</dDMoneTiPag><gPagCheq><dNumCheq>00001234</dNumCheq><dBcoEmi>Banco "
      "Familiar</dBcoEmi></gPagCheq></gPaConEIni>"},
     {"<gPagTarCD>"}},
    {"CambioDoPagamentoInteiroZero",
     [](json& e) {
         // Edits only the first cash payment. Its card group is still written after the currency
         // description "US Dollar", but a rate of 0.95 produces no `dTiCamTiPag`.
         e["DatosPago"]["DatosTipoPagoContado"][0]["CodMoneda"] = "USD";
         e["DatosPago"]["DatosTipoPagoContado"][0]["MonTipoCambio"] = "0.95";
     },
     {"<dDMoneTiPag>US Dollar</dDMoneTiPag><gPagTarCD>"},
     {"<dTiCamTiPag>"}},
    {"ValorRestaItemVazio",
     [](json& e) { item(e, 0)["DatosValorItem"].erase("DatosValorRestaItem"); },
     {"<dTotBruOpeItem>110000</dTotBruOpeItem><gValorRestaItem></gValorRestaItem></gValorItem>"},
     {},
     // The schema requires "dTotOpeItem" in the group.
     false},
    {"SemDatosItem",
     [](json& e) { e.erase("DatosItem"); },
     {"</gCamCond></gDtipDE>"},
     {"<gCamItem>"},
     // The schema requires one item at least.
     false},
    {"RelevanciaZero",
     [](json& e) { item(e, 0)["CodDatosRelevanciaMercaderias"] = "0"; },
     {},
     {"<cRelMerc>", "<dDesRelMerc>"}},
    {"Relevancia2",
     [](json& e) { item(e, 0)["CodDatosRelevanciaMercaderias"] = "2"; },
     {"<dCantProSer>2</dCantProSer><cRelMerc>2</cRelMerc><dDesRelMerc>Tolerancia de merma</dDesRelMerc><gValorItem>"},
     {}},
    {"PaisDeOrigem",
     [](json& e) { item(e, 1)["CodPaisOrigen"] = "ARG"; },
     {"<dCantProSer>3</dCantProSer><cPaisOrig>ARG</cPaisOrig><dDesPaisOrig>Argentina</dDesPaisOrig><gValorItem>"},
     {}},
    {"GtinAlemDe32Bits",
     [](json& e) {
         // 7891234567895 is larger than 4294967295, the largest unsigned 32-bit value, and must be
         // written whole. The second item's all-zero GTIN must not appear as
         // `<dGtin>00000000</dGtin>`.
         item(e, 0)["NumGTINProducto"] = "7891234567895";
         item(e, 1)["NumGTINProducto"] = "00000000";
     },
     {"<dCodInt>A-1001</dCodInt><dGtin>7891234567895</dGtin>"},
     {"<dGtin>00000000</dGtin>"}},
    {"SeguroSemApolice",
     [](json& e) { e["DatosComplementariosComerciales"]["DatosSeguros"] = {{"DescCodigoEmpresaSeguros", "SEG-01"}}; },
     {"</gCamItem><gCamEsp><gGrupSeg><dCodEmpSeg>SEG-01</dCodEmpSeg></gGrupSeg></gCamEsp></gDtipDE>"},
     {"<gGrupPolSeg>"},
     // The schema requires one policy at least.
     false},
    {"AdicionaisSemVencimentos",
     [](json& e) {
         // Cycle and contract without due dates: both sit inside `gGrupAdi`, under `gCamEsp`, and
         // no `dVencPag` is produced.
         e["DatosComplementariosComerciales"]["DatosAdicionales"] = {{"DescCiclo", "Enero 2023"},
                                                                     {"DescContrato", "CT-2022-15"}};
     },
     {"<gCamEsp><gGrupAdi><dCiclo>Enero 2023</dCiclo><dContrato>CT-2022-15</dContrato></gGrupAdi></gCamEsp>"},
     {"<dVencPag>"}},
    {"VeiculoNovoNoPrimeiroItem",
     [](json& e) {
         // One vehicle record goes to the first item only, right after its `gCamIVA`. The second
         // `presentes` string confirms the other item does not get it.
         e["DatosComplementariosComerciales"]["DatosVehiculosNuevos"] = {{"NumChasis", "9BWZZZ377VT004251"},
                                                                         {"DescColor", "Blanco"}};
     },
     {"<dBasExe>0</dBasExe></gCamIVA><gVehNuevo><dChasis>9BWZZZ377VT004251</dChasis><dColor>Blanco</dColor></"
      "gVehNuevo></gCamItem><gCamItem><dCodInt>B-2002</dCodInt>",
      // The second item ends without it.
      "<dBasExe>0</dBasExe></gCamIVA></gCamItem></gDtipDE>"},
     // Nothing else of the sector groups: no empty "gCamEsp".
     {"<gCamEsp>"}},
    {"Cilindradas",
     [](json& e) {
         // The cylinder count 1600 is written as `dCilin` after the chassis; only the schema check
         // is turned off.
         e["DatosComplementariosComerciales"]["DatosVehiculosNuevos"] = {{"NumChasis", "9BWZZZ377VT004251"},
                                                                         {"NumCilindradasMotor", "1600"}};
     },
     {"<gVehNuevo><dChasis>9BWZZZ377VT004251</dChasis><dCilin>1600</dCilin></gVehNuevo>"},
     {},
     // The published schema's pattern for "dCilin" is the literal "/d".
     false},
    {"ComprasPublicas",
     [](json& e) {
         // Each DNCP field maps to one element of `gCompPub`, which is placed in `gCamFE` after
         // the presence description. The values are copied as sent, including the two-digit year
         // 23.
         e["DatosEspecificosDocumento"]["ComprasPublicas"] = {{"CodModalidadDNCP", "CD"},
                                                              {"NumEntidadDNCP", "12345"},
                                                              {"NumAnoDNCP", "23"},
                                                              {"NumSecuenciaDNCP", "1234567"},
                                                              {"FechEmisionDNCP", "2023-01-02"}};
     },
     {"<gCamFE><iIndPres>1</iIndPres><dDesIndPres>Operación presencial</dDesIndPres><gCompPub><dModCont>CD</"
      "dModCont><dEntCont>12345</dEntCont><dAnoCont>23</dAnoCont><dSecCont>1234567</dSecCont><dFeCodCont>2023-01-02</"
      "dFeCodCont></gCompPub></gCamFE>"},
     {},
     // Not checked against the schema: the published schema declares the
     // element "dEntCont " with a trailing blank, so no "gCompPub" can
     // validate locally. The order above is the schema's.
     false},
    {"ValoresSempreEscritosMesmoVazios",
     [](json&) {},
     {"<DE Id=\"\"><dDVId></dDVId><dFecFirma></dFecFirma><dSisFact></dSisFact><gOpeDE><iTipEmi>1</"
      "iTipEmi><dDesTipEmi>Normal</dDesTipEmi><dCodSeg></dCodSeg>",
      "<gEmis><dRucEm></dRucEm><dDVEmi></dDVEmi><iTipCont>2</iTipCont>"},
     {},
     false,
     [](CamposDE& campos, IdentificacaoDE& id, AmbienteDE& ambiente) {
         // Resets the identification, the emission date, the RUC and two values of the PY record.
         // The expected text then shows each of these elements as an empty pair (for example
         // `Id=""` and `<dDVId></dDVId>`) rather than leaving it out. Empty values cannot satisfy
         // the schema, which is why `esquema` is false here.
         id = IdentificacaoDE{};
         campos.dataEmissao.clear();
         campos.ruc.clear();
         ambiente.py()->alteraDados([](DadosUF& d) {
             d.codSistemaFacturacion.clear();
             d.numRucDigitoVerificadorEmisor.clear();
         });
     }},
    {"DuasAtividadesDoisGrupos",
     [](json&) {},
     {"<dDenSuc>Casa Matriz</dDenSuc><gActEco><cActEco>46510</cActEco><dDesActEco>Comercio al por mayor de equipos "
      "informáticos</dDesActEco></gActEco><gActEco><cActEco>62010</cActEco><dDesActEco>Actividades de "
      "programación informática</dDesActEco></gActEco><gRespDE>"},
     {},
     true,
     [](CamposDE&, IdentificacaoDE&, AmbienteDE& ambiente) {
         // `alteraDE` runs after the test body sets one activity, so this call replaces that list.
         // Each activity then gives its own `gActEco`, in list order, between `dDenSuc` and
         // `gRespDE`.
         teste_xml::define_atividades(ambiente, teste_xml::duas_atividades());
     }},
};

// Google Test calls this to print a parameter in failure messages; without it the struct would be
// dumped as raw bytes. It must share the anonymous namespace with `Caso` so that
// argument-dependent lookup finds it.
void PrintTo(const Caso& caso, std::ostream* saida) { *saida << caso.nome; }

class CondicoesXml : public ::testing::TestWithParam<Caso> {};

TEST_P(CondicoesXml, ElementosEscritosConformeACondicao) {
    const Caso& caso = GetParam();
    // A fresh environment for each row, so changes made to the PY record by one row cannot leak
    // into the next.
    AmbienteDE ambiente;
    // Set before `alteraDE` runs so that a row can override the default single activity.
    teste_xml::define_atividades(ambiente, teste_xml::uma_atividade());

    json documento = json::parse(teste_de::factura());
    caso.altera(documento["EnvioPY"]);

    CamposDE campos;
    // Fixed DE values, chosen so the output does not depend on the clock or on random values. They
    // are applied after `alteraDE`, so a row's changes reach the DE.
    campos.dataEmissao = "2023-01-31T10:20:30";
    campos.ruc = "80012345";
    IdentificacaoDE id{"", "01800123450001001000004222023013111234567894", "4", "123456789"};
    if (caso.alteraDE != nullptr) caso.alteraDE(campos, id, ambiente);
    DE de;
    de.defineCampos(campos);
    de.defineIdentificacao(id);

    // `monta` returns no value when `montaXMLSifen` fails; the ASSERT then ends this row before
    // the substring checks.
    std::optional<std::string> xml = teste_xml::monta(de, documento["EnvioPY"].dump());
    ASSERT_TRUE(xml.has_value());
    // The whole XML is printed with each failed substring, so a mismatch can be located by eye.
    for (const std::string& p : caso.presentes) EXPECT_NE(xml->find(p), std::string::npos) << p << "\n" << *xml;
    for (const std::string& a : caso.ausentes) EXPECT_EQ(xml->find(a), std::string::npos) << a << "\n" << *xml;
    if (caso.esquema) {
        // `junta` puts one schema error per line, so an empty string means valid. Otherwise every
        // error is shown at once.
        EXPECT_EQ(teste_xml::junta(teste_xml::erros_esquema(*xml)), "") << *xml;
    }
}

// Test names become Variacoes/CondicoesXml.<nome> by way of the name generator.
INSTANTIATE_TEST_SUITE_P(Variacoes, CondicoesXml, ::testing::ValuesIn(CASOS),
                         [](const ::testing::TestParamInfo<Caso>& info) { return std::string(info.param.nome); });

// The root and its attributes, in their order.
TEST(ArvoreDE, RaizComNamespaceEEsquema) {
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente, teste_xml::uma_atividade());
    DE de;
    // Only the Id is given; no `CamposDE` are defined, and the root attributes do not depend on
    // them.
    de.defineIdentificacao(IdentificacaoDE{"", "01800123450001001000004222023013111234567894", "", ""});
    auto xml = teste_xml::monta(de, json::parse(teste_de::factura())["EnvioPY"].dump());
    ASSERT_TRUE(xml.has_value());
    // `rfind` started at position 0 can only match at the start, so this checks that the text
    // starts with the root, its three attributes in this order, `dVerFor` and the DE Id.
    EXPECT_EQ(xml->rfind("<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\" "
                         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                         "xsi:schemaLocation=\"http://ekuatia.set.gov.py/sifen/xsd siRecepDE_v150.xsd\">"
                         "<dVerFor>150</dVerFor><DE Id=\"01800123450001001000004222023013111234567894\">",
                         0),
              0u)
        << *xml;
    EXPECT_TRUE(xml->ends_with("</DE></rDE>"));
}

// Without the per-state record "PY" nothing is built (the pipeline then
// ends with its general error).
TEST(ArvoreDE, SemRegistroPYNadaEConstruido) {
    // The two false arguments give an environment in which `montaXMLSifen` finds no PY record, as
    // the log line checked below confirms.
    AmbienteDE ambiente(false, false);
    DE de;
    RegistroEnvioPY registro(json::parse(teste_de::factura())["EnvioPY"].dump());
    de.verificaGrupos(registro);
    XmlMontador montador;
    // Failure is reported as 0, and no partial tree remains: the document has no root element.
    EXPECT_EQ(de.montaXMLSifen(registro, montador), 0);
    EXPECT_EQ(xmlDocGetRootElement(montador.documento()), nullptr);
    // `novos()` is searched so that only the log text produced during this test counts toward the
    // match.
    EXPECT_NE(ambiente.log().novos().find("montaXMLSifen - registro PY inexistente"), std::string::npos);
}

}  // namespace
