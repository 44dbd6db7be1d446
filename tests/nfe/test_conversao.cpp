// Conversion of the caller's "Envio" XML into an NF-e 4.00.
#include "ambiente_nfe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace teste_nfe;

namespace {

// Loads the text and converts it with the given emission type. The load check uses EXPECT, so a
// bad load is recorded but conversion is still attempted. An empty optional means
// converte_envio_nfce refused the input.
std::optional<std::string> converte(const std::string& texto, std::uint32_t tipoEmissao = 1) {
    DocumentoXML envio;
    EXPECT_EQ(envio.carregaDocumento(std::string_view(texto)), 1);
    return converte_envio_nfce(envio, tipoEmissao);
}

// Wraps a body in an Envio root with the model and version 4.00. For example, envio_com("<ide/>")
// gives "<Envio><ModeloDocumento>NFCe</ModeloDocumento><Versao>4.00</Versao><ide/></Envio>";
// passing "NFe" as the model is how the refusal tests are built.
std::string envio_com(const std::string& corpo, const char* modelo = "NFCe") {
    return std::string("<Envio><ModeloDocumento>") + modelo + "</ModeloDocumento><Versao>4.00</Versao>" + corpo +
           "</Envio>";
}

// Minimal ide with cUF 35 that most cases prefix to their own groups, so the Id and the other ide
// fields have known values.
const std::string IDE = "<ide><cUF>35</cUF><cNF>00001234</cNF><serie>2</serie><nNF>7</nNF></ide>";

// One det holding cProd 1, followed by the given prod children and imposto children; either string
// may be empty.
std::string item(const std::string& prod, const std::string& imposto) {
    return "<det><detItem><prod><cProd>1</cProd>" + prod + "</prod><imposto>" + imposto + "</imposto></detItem></det>";
}

}  // namespace

// The converted fixture must match nfe_convertida() after canonicalisation, then reparse and pass
// the official schema. valida_oficial returns 0 on success and writes its messages into erros.
TEST(Conversao, FixtureDouradaValidaNoEsquemaOficial) {
    AmbienteNFe ambiente;
    std::optional<std::string> nfe = converte(envio());
    ASSERT_TRUE(nfe.has_value());
    EXPECT_EQ(canonico(*nfe), canonico(nfe_convertida()));

    DocumentoXML d;
    ASSERT_EQ(d.carregaDocumento(std::string_view(*nfe)), 1);
    std::string erros;
    EXPECT_EQ(valida_oficial(d.documento(), &erros), 0) << erros;
    // Caller text stays what it was: escaped once, never decoded again.
    EXPECT_STREQ(d.pegaValor("//*[local-name()='emit']/*[local-name()='xNome']"), "Posto A & B Ltda <![CDATA[x]]>");
    // The raw text is checked as well as the parsed value: the name's ampersand and angle brackets
    // must appear as entity references, not as markup.
    EXPECT_NE(nfe->find("Posto A &amp; B Ltda &lt;![CDATA[x]]&gt;"), std::string::npos);
}

// Loading an Envio through NFCe converts it at once. The root becomes RAIZ_NFE and the model 65,
// but the document is not yet filled. A copy is written under debug, which is created first so the
// copy has a place to go.
TEST(Conversao, CarregaNoConstrutorEGravaCopiaDeDepuracao) {
    AmbienteNFe ambiente;
    cria_diretorio(ambiente.base() / "debug");
    NFCe b;
    b.carregaDocumento(envio());
    EXPECT_EQ(b.tipoRaiz(), NFCe::RAIZ_NFE);
    EXPECT_FALSE(b.preenchido());
    EXPECT_EQ(b.modelo(), 65u);
    EXPECT_EQ(canonico(kit::le_arquivo(ambiente.base() / "debug/ultimoDocConvertidoNFCe.xml")), canonico(nfe_convertida()));
}

// With model NFe nothing is converted: the root stays RAIZ_ENVIO and no debug copy appears, even
// though the debug directory exists.
TEST(Conversao, OutroModeloNaoConverteNemGrava) {
    AmbienteNFe ambiente;
    cria_diretorio(ambiente.base() / "debug");
    EXPECT_FALSE(converte(envio_com(IDE, "NFe")).has_value());
    NFCe b;
    b.carregaDocumento(envio_com(IDE, "NFe"));
    EXPECT_EQ(b.tipoRaiz(), NFCe::RAIZ_ENVIO);
    EXPECT_FALSE(kit::existe(ambiente.base() / "debug/ultimoDocConvertidoNFCe.xml"));
}

TEST(Conversao, AutoRellenarZeroDeixaSemConverter) {
    AmbienteNFe ambiente;
    // AUTO_RELLENAR set to 0 turns off conversion on load, so there is no NF-e tree to hand out.
    AmbienteNFe::ajusta("AUTO_RELLENAR", "0");
    NFCe b;
    b.carregaDocumento(envio());
    EXPECT_EQ(b.tipoRaiz(), NFCe::RAIZ_ENVIO);
    EXPECT_EQ(b.documentoNFCe(), nullptr);
}

TEST(Conversao, TipoEmissao) {
    AmbienteNFe ambiente;
    for (auto [entrada, esperado] : {std::pair{9u, "9"}, std::pair{3u, "1"}, std::pair{1u, "1"}}) {
        // A separate variable is needed because converte_envio_nfce rewrites the type through its
        // argument. Entry 9 stays 9, while 3 and 1 both come back as 1, matching the tpEmis
        // written.
        std::uint32_t tipo = entrada;
        DocumentoXML envio;
        envio.carregaDocumento(std::string_view(envio_com(IDE)));
        auto nfe = converte_envio_nfce(envio, tipo);
        ASSERT_TRUE(nfe);
        DocumentoXML d;
        d.carregaDocumento(std::string_view(*nfe));
        EXPECT_STREQ(d.pegaValor("//*[local-name()='tpEmis']"), esperado);
        EXPECT_EQ(tipo, entrada == 9 ? 9u : 1u);
    }
}

// Each case converts one small Envio and reads one XPath. A few traced rules: without cUF the Id
// gets two spaces where "35" would be; dhEmi is concatenated with fusoHorario and left empty
// without it; tpImp 1 becomes 4 and indPres 2 becomes 1. A missing serie or nNF defaults to 1,
// while a missing cNF stays empty. A 14-digit CNPJ_dest wins over CPF, but a 13-digit one falls
// back to the CPF.
TEST(Conversao, CasosDeCampo) {
    AmbienteNFe ambiente;
    const std::string ICMS_SP = "<ICMS><orig>0</orig><CST>90</CST><UFST>SP</UFST></ICMS>";
    // Further traced rules: vFrete 12.5 is written as 12.50 and a zero vFrete is dropped. CST "0"
    // is padded to "00" and a zero pFCP is dropped. CST 20 puts vFCP before the exemption value. A
    // missing vTotTrib becomes "0", and a missing vNF becomes "0.00" while a given one keeps its
    // text. The signature Reference URI is "#N".
    struct Caso {
        const char* nome;
        std::string corpo;
        const char* xpath;
        std::optional<std::string> esperado;  // nullopt: no such node
    } casos[] = {
        {"Id com cUF", envio_com(IDE), "//*[local-name()='infNFe']/@Id", "NFe35" + std::string(42, '0')},
        {"Id sem cUF", envio_com("<ide><nNF>1</nNF></ide>"), "//*[local-name()='infNFe']/@Id", "NFe  " + std::string(42, '0')},
        {"dhEmi com fuso", envio_com("<ide><dhEmi>2024-03-05T10:00:00</dhEmi><fusoHorario>-03:00</fusoHorario></ide>"),
         "//*[local-name()='dhEmi']", "2024-03-05T10:00:00-03:00"},
        {"dhEmi sem fuso", envio_com("<ide><dhEmi>2024-03-05T10:00:00</dhEmi></ide>"), "//*[local-name()='dhEmi']", ""},
        {"tpImp 5", envio_com("<ide><tpImp>5</tpImp></ide>"), "//*[local-name()='tpImp']", "5"},
        {"tpImp 1", envio_com("<ide><tpImp>1</tpImp></ide>"), "//*[local-name()='tpImp']", "4"},
        {"indPres 4", envio_com("<ide><indPres>4</indPres></ide>"), "//*[local-name()='indPres']", "4"},
        {"indPres 2", envio_com("<ide><indPres>2</indPres></ide>"), "//*[local-name()='indPres']", "1"},
        {"cNF ausente", envio_com("<ide/>"), "//*[local-name()='cNF']", ""},
        {"serie ausente", envio_com("<ide/>"), "//*[local-name()='serie']", "1"},
        {"nNF ausente", envio_com("<ide/>"), "//*[local-name()='nNF']", "1"},
        {"dest por CNPJ", envio_com(IDE + "<dest><CNPJ_dest>11222333000181</CNPJ_dest><CPF_dest>52998224725</CPF_dest></dest>"),
         "//*[local-name()='dest']/*[1]", "11222333000181"},
        {"dest por CPF", envio_com(IDE + "<dest><CNPJ_dest>1122233300018</CNPJ_dest><CPF_dest>52998224725</CPF_dest></dest>"),
         "//*[local-name()='dest']/*[local-name()='CPF']", "52998224725"},
        {"dest estrangeiro", envio_com(IDE + "<dest><CPF_dest>123</CPF_dest><idEstrangeiro>AB12</idEstrangeiro></dest>"),
         "//*[local-name()='dest']/*[local-name()='idEstrangeiro']", "AB12"},
        {"vFrete 12.5", envio_com(IDE + item("<vFrete>12.5</vFrete>", "")), "//*[local-name()='vFrete']", "12.50"},
        {"vFrete zero", envio_com(IDE + item("<vFrete>0.00</vFrete>", "")), "//*[local-name()='vFrete']", std::nullopt},
        {"CST 0", envio_com(IDE + item("", "<ICMS><orig>0</orig><CST>0</CST><pFCP>0</pFCP></ICMS>")),
         "//*[local-name()='ICMS00']/*[local-name()='CST']", "00"},
        {"pFCP zero", envio_com(IDE + item("", "<ICMS><orig>0</orig><CST>0</CST><pFCP>0</pFCP></ICMS>")),
         "//*[local-name()='pFCP']", std::nullopt},
        {"CST 90 com UFST", envio_com(IDE + item("", ICMS_SP)), "//*[local-name()='ICMSPart']/*[last()]", "SP"},
        // The layout's ICMSST is for CST 41 and 60: a CST 40 stays ICMS40.
        {"CST 40 com vBCSTDest", envio_com(IDE + item("", "<ICMS><CST>40</CST><vBCSTDest>1</vBCSTDest></ICMS>")),
         "//*[local-name()='ICMS40']/*[local-name()='CST']", "40"},
        // No situation at all: no ICMS element rather than an empty one.
        {"CSOSN com CRT 3", envio_com(IDE + "<emit><CRT>3</CRT></emit>" + item("", "<ICMS><orig>0</orig><CST>102</CST></ICMS>")),
         "//*[local-name()='ICMS']", std::nullopt},
        {"ICMS20: FCP antes da desoneracao",
         envio_com(IDE + item("", "<ICMS><orig>0</orig><CST>20</CST><vICMSDeson>0.18</vICMSDeson><motDesICMS>9</motDesICMS>"
                                  "<vBCFCP>9.00</vBCFCP><pFCP>2.00</pFCP><vFCP>0.18</vFCP></ICMS>")),
         "//*[local-name()='ICMS20']/*[local-name()='vFCP']/following-sibling::*[1]", "0.18"},
        {"ICMSPart com pBCOp zero", envio_com(IDE + item("", ICMS_SP)), "//*[local-name()='ICMSPart']/*[local-name()='pBCOp']", "0.00"},
        // Without a CST the caller gave no IPI situation: no IPI group.
        {"CST_IPI ausente", envio_com(IDE + item("", "<IPI><cEnq>999</cEnq></IPI>")), "//*[local-name()='IPI']", std::nullopt},
        {"clEnq fora do leiaute", envio_com(IDE + item("", "<IPI><clEnq>A1</clEnq><cEnq>301</cEnq><CST_IPI>53</CST_IPI></IPI>")),
         "//*[local-name()='clEnq']", std::nullopt},
        {"IPI antes do ISSQN",
         envio_com(IDE + item("", "<ISSQN><vBC_issqn>1</vBC_issqn></ISSQN><IPI><cEnq>301</cEnq><CST_IPI>53</CST_IPI></IPI>")),
         "//*[local-name()='ISSQN']/preceding-sibling::*[1]/*[local-name()='cEnq']", "301"},
        {"CST_pis 49", envio_com(IDE + item("", "<PIS><CST_pis>49</CST_pis></PIS>")), "//*[local-name()='PISOutr']/*[local-name()='CST']", "49"},
        {"CST_pis ausente", envio_com(IDE + item("", "<PIS><vPIS>1</vPIS></PIS>")), "//*[local-name()='PIS']", std::nullopt},
        {"vTotTrib ausente", envio_com(IDE + item("", "")), "//*[local-name()='imposto']/*[local-name()='vTotTrib']", "0"},
        {"vNF ausente", envio_com(IDE + "<total><ICMStot/></total>"), "//*[local-name()='vNF']", "0.00"},
        {"vNF inalterado", envio_com(IDE + "<total><ICMStot><vNF>10.5</vNF></ICMStot></total>"), "//*[local-name()='vNF']", "10.5"},
        {"sem infSuplem", envio_com(IDE), "//*[local-name()='infNFeSupl']/*", std::nullopt},
        {"URI da assinatura", envio_com(IDE), "//*[local-name()='Reference']/@URI", "#N"},
    };
    // Every case must convert and reparse. The case name is streamed into each failure so the
    // failing row can be found.
    for (const Caso& c : casos) {
        auto nfe = converte(c.corpo);
        ASSERT_TRUE(nfe.has_value()) << c.nome;
        DocumentoXML d;
        ASSERT_EQ(d.carregaDocumento(std::string_view(*nfe)), 1) << c.nome;
        // The XPath is passed as an argument to the "%s" format rather than as the format itself,
        // so any percent sign in it is not read as a directive.
        const char* v = d.pegaValor("%s", c.xpath);
        if (c.esperado) {
            ASSERT_NE(v, nullptr) << c.nome;
            EXPECT_EQ(std::string(v), *c.esperado) << c.nome;
        } else {
            // On an unexpected node the found text is printed; v is null-checked because streaming
            // a null char pointer is undefined.
            EXPECT_EQ(v, nullptr) << c.nome << ": " << (v ? v : "");
        }
    }
}

// grupo_icms maps CST or CSOSN, CRT and the two ST flags to a group name; an empty string means no
// ICMS group. CRT 1 and 4 take CSOSN codes: 102, 103, 300 and 400 share ICMSSN102, and 202 and 203
// share ICMSSN202. CRT 2 and 3 refuse CSOSN codes. CST 10 or 90 with UFST gives ICMSPart. CST 41
// or 60 with vBCSTDest gives ICMSST, but 40 and 50 stay ICMS40.
TEST(Conversao, TabelaDoGrupoICMS) {
    struct Caso {
        const char* cst;
        int crt;
        bool ufst, vbcstdest;
        const char* grupo;
    } casos[] = {
        {"00", 3, false, false, "ICMS00"},   {"0", 3, false, false, "ICMS00"},   {"20", 3, true, true, "ICMS20"},
        {"30", 3, false, false, "ICMS30"},   {"51", 3, false, false, "ICMS51"},  {"70", 3, false, false, "ICMS70"},
        {"10", 3, true, false, "ICMSPart"},  {"90", 3, true, false, "ICMSPart"}, {"10", 3, false, false, "ICMS10"},
        {"90", 3, false, false, "ICMS90"},   {"41", 3, false, true, "ICMSST"},   {"60", 3, false, true, "ICMSST"},
        {"40", 3, false, true, "ICMS40"},    {"40", 3, false, false, "ICMS40"},  {"41", 3, false, false, "ICMS40"},
        {"50", 3, false, true, "ICMS40"},    {"102", 4, false, false, "ICMSSN102"}, {"900", 4, false, false, "ICMSSN900"},
        {"102", 2, false, false, ""},
        {"50", 3, false, false, "ICMS40"},   {"60", 3, false, false, "ICMS60"},  {"101", 1, false, false, "ICMSSN101"},
        {"102", 1, false, false, "ICMSSN102"}, {"103", 1, false, false, "ICMSSN102"}, {"300", 1, false, false, "ICMSSN102"},
        {"400", 1, false, false, "ICMSSN102"}, {"201", 1, false, false, "ICMSSN201"}, {"202", 1, false, false, "ICMSSN202"},
        {"203", 1, false, false, "ICMSSN202"}, {"500", 1, false, false, "ICMSSN500"}, {"900", 1, false, false, "ICMSSN900"},
        {"102", 3, false, false, ""},        {"99", 1, false, false, ""},        {"", 1, false, false, ""},
    };
    // No environment is set up here: the mapping is checked as a plain function of its four
    // inputs.
    for (const Caso& c : casos)
        EXPECT_STREQ(grupo_icms(c.cst, c.crt, c.ufst, c.vbcstdest), c.grupo)
            << c.cst << " CRT " << c.crt << " UFST " << c.ufst << " vBCSTDest " << c.vbcstdest;
}

TEST(Conversao, QRCodeDoChamadorEmCDATA) {
    AmbienteNFe ambiente;
    // The only CDATA section: the caller's qrCode (a "]]>" inside survives).
    auto nfe = converte(envio_com(IDE + "<infSuplem><qrCode>http://x/?p=1]]&gt;2</qrCode></infSuplem>"));
    ASSERT_TRUE(nfe);
    DocumentoXML d;
    d.carregaDocumento(std::string_view(*nfe));
    // The caller escaped the terminator as "]]&gt;", and the parsed qrCode must read back with the
    // literal "]]>" still inside it.
    EXPECT_STREQ(d.pegaValor("//*[local-name()='qrCode']"), "http://x/?p=1]]>2");
}

TEST(Conversao, ObservacoesNoInfCpl) {
    AmbienteNFe ambiente;
    // Three observation items: one complete, one with an empty xCampo, and one with no xTexto.
    auto nfe = converte(envio_com(IDE + "<infAdic><infCpl>Obrigado</infCpl><obsCont>"
                                        "<obsContItem><xCampo>nBomba</xCampo><xTexto>2</xTexto></obsContItem>"
                                        "<obsContItem><xCampo></xCampo><xTexto>ignorado</xTexto></obsContItem>"
                                        "<obsContItem><xCampo>vEncFim</xCampo></obsContItem>"
                                        "</obsCont></infAdic>"));
    ASSERT_TRUE(nfe);
    DocumentoXML d;
    d.carregaDocumento(std::string_view(*nfe));
    // The parts are joined with "|" after the caller's infCpl and with " - " between them. nBomba
    // is labelled "Bomba: " and vEncFim "Enc. final: ", and a missing xTexto leaves its label with
    // nothing after it. The item with an empty xCampo adds nothing.
    EXPECT_STREQ(d.pegaValor("//*[local-name()='infCpl']"), "Obrigado|Bomba: 2 - Enc. final: ");
    // A second obsCont but no third: the two items with a field name are kept, and the one without
    // is not.
    EXPECT_NE(d.pegaNo("(//*[local-name()='obsCont'])[2]"), nullptr);
    EXPECT_EQ(d.pegaNo("(//*[local-name()='obsCont'])[3]"), nullptr);
}
