// Local rejection checks and the CNPJ / CPF check digits.
#include "ambiente_nfe.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace teste_nfe;

// Each row pairs a string with the code valida_cnpj must return: 1 for a valid number, -1 when the
// thirteenth digit is wrong, -2 when only the fourteenth is, and -3 for anything that is not
// exactly fourteen plain digits (punctuation, 13 or 15 digits, a letter, or empty).
TEST(ValidaCNPJ, Tabela) {
    struct Caso {
        const char* cnpj;
        int esperado;
    } casos[] = {
        {"11222333000181", 1},      {"11222333000191", -1}, {"11222333000182", -2},
        {"00000000000000", -1},     {"11.222.333/0001-81", -3}, {"1122233300018", -3},
        {"112223330001811", -3},    {"1122233300018A", -3}, {"", -3},
    };
    // The number goes into the failure message so a failing row names itself, and EXPECT_EQ keeps
    // checking the remaining rows.
    for (const Caso& c : casos) EXPECT_EQ(valida_cnpj(c.cnpj), c.esperado) << c.cnpj;
}

// This is the same table for valida_cpf, except that a valid CPF gives 0, not 1. For 52998224725,
// the first nine digits weighted 10 down to 2 sum to 295, which leaves remainder 9 mod 11, so the
// tenth digit is 11−9=2. Changing it to 1 gives -1, and changing only the last digit to 6 gives
// -2. Repeated digits 11111111111 pass with 0.
TEST(ValidaCPF, Tabela) {
    struct Caso {
        const char* cpf;
        int esperado;
    } casos[] = {
        {"52998224725", 0},  {"52998224715", -1}, {"52998224726", -2}, {"11111111111", 0},
        {"529.982.247-25", -3}, {"5299822472", -3}, {"529982247250", -3}, {"5299822472X", -3}, {"", -3},
    };
    for (const Caso& c : casos) EXPECT_EQ(valida_cpf(c.cpf), c.esperado) << c.cpf;
}

namespace {

using Trocas = std::vector<std::pair<std::string, std::string>>;

// Replaces only the first occurrence of each pattern, in order, so a later pair sees the text left
// by earlier ones. A pattern that is not found fails the test through EXPECT_NE, but the remaining
// pairs still run on the unchanged text.
std::string aplica(std::string texto, const Trocas& trocas) {
    for (const auto& [de, para] : trocas) {
        auto p = texto.find(de);
        EXPECT_NE(p, std::string::npos) << de;
        if (p != std::string::npos) texto.replace(p, de.size(), para);
    }
    return texto;
}

// This intermediary group has the CNPJ that valida_cnpj accepts and a non-empty idCadIntTran.
// Cases replace <infAdic> with this string, so the group lands just before that tag and the tag
// itself survives.
const std::string INTERMED_OK = "<infIntermed><CNPJ>11222333000181</CNPJ><idCadIntTran>loja</idCadIntTran></infIntermed><infAdic>";

}  // namespace

// Each case edits the reference NF-e from nfe_convertida() and expects one code from
// verifica_erros_nfe. The first case expects 0, so every other code comes from that case's own
// edit alone. The intermediary cases need two edits, setting indIntermed to 1 and inserting the
// group.
TEST(VerificaErros, RegrasNaOrdem) {
    AmbienteNFe ambiente;
    // "<-03>3" is a POSIX TZ string: a zone named -03, three hours behind UTC, with no daylight
    // saving rule.
    kit::FusoHorario fuso("<-03>3");
    // This is noon on 2024-03-05, two hours after the reference dhEmi of 10:00-03:00. The "agora
    // mesmo" case shows an emission time equal to this value is accepted, while the 12:01 case
    // gives 212.
    const std::time_t agora = kit::hora_local(2024, 3, 5, 12, 0, 0);
    struct Caso {
        const char* nome;
        Trocas trocas;
        // The model is passed to verifica_erros_nfe apart from the document. Only the tpEmis 9
        // cases depend on it: 451 under 55 and 0 under 65.
        std::uint32_t modelo;
        std::uint32_t esperado;
    } casos[] = {
        {"documento de referencia", {}, 65, 0},
        {"sem Id", {{" Id=\"NFe35000000000000000000000000000000000000000000\"", ""}}, 65, 999},
        {"Id de 46", {{"NFe35000000000000000000000000000000000000000000", "NFe3500000000000000000000000000000000000000000"}}, 65, 236},
        {"sem serie", {{"<serie>1</serie>", ""}}, 65, 999},
        {"serie 900", {{"<serie>1</serie>", "<serie>900</serie>"}}, 65, 266},
        {"serie 0", {{"<serie>1</serie>", "<serie>0</serie>"}}, 65, 266},
        {"serie 899", {{"<serie>1</serie>", "<serie>899</serie>"}}, 65, 0},
        {"sem tpEmis", {{"<tpEmis>1</tpEmis>", ""}}, 65, 999},
        {"modelo 55 offline", {{"<tpEmis>1</tpEmis>", "<tpEmis>9</tpEmis>"}}, 55, 451},
        {"modelo 65 offline", {{"<tpEmis>1</tpEmis>", "<tpEmis>9</tpEmis>"}}, 65, 0},
        {"sem dhEmi", {{"<dhEmi>2024-03-05T10:00:00-03:00</dhEmi>", ""}}, 65, 999},
        {"um minuto adiante", {{"2024-03-05T10:00:00-03:00", "2024-03-05T12:01:00+05:00"}}, 65, 212},
        {"agora mesmo", {{"2024-03-05T10:00:00-03:00", "2024-03-05T12:00:00-03:00"}}, 65, 0},
        // Dates that would roll over into real ones, past or future: the
        // layout refuses them.
        {"mes 00", {{"2024-03-05T10:00:00-03:00", "2024-00-05T10:00:00-03:00"}}, 65, 215},
        {"dia 30 de fevereiro", {{"2024-03-05T10:00:00-03:00", "2024-02-30T10:00:00-03:00"}}, 65, 215},
        {"mes 13 e hora 25", {{"2024-03-05T10:00:00-03:00", "2023-13-45T25:61:61-03:00"}}, 65, 215},
        {"segundo 60", {{"2024-03-05T10:00:00-03:00", "2024-03-05T10:00:60-03:00"}}, 65, 215},
        {"29 de fevereiro bissexto", {{"2024-03-05T10:00:00-03:00", "2024-02-29T10:00:00-03:00"}}, 65, 0},
        // A digit group that is not all digits is no date, though a plain
        // conversion would read a real one from it (hour 1, day 5, year 24);
        // so is a time without its seconds.
        {"letra na hora", {{"2024-03-05T10:00:00-03:00", "2024-03-05T1a:00:00-03:00"}}, 65, 215},
        {"espaco no dia", {{"2024-03-05T10:00:00-03:00", "2024-03- 5T10:00:00-03:00"}}, 65, 215},
        {"espaco na hora", {{"2024-03-05T10:00:00-03:00", "2024-03-05T 1:00:00-03:00"}}, 65, 215},
        {"sinal no ano", {{"2024-03-05T10:00:00-03:00", "+024-03-05T10:00:00-03:00"}}, 65, 215},
        {"sinal no minuto", {{"2024-03-05T10:00:00-03:00", "2024-03-05T10:+1:00-03:00"}}, 65, 215},
        {"sem os segundos", {{"2024-03-05T10:00:00-03:00", "2024-03-05T10:00"}}, 65, 215},
        // Nor are other separators, or text behind the offset.
        {"separadores trocados", {{"2024-03-05T10:00:00-03:00", "2024x03y05T10:00:00-03:00"}}, 65, 215},
        {"espaco no lugar do T", {{"2024-03-05T10:00:00-03:00", "2024-03-05 10:00:00-03:00"}}, 65, 215},
        {"texto depois do fuso", {{"2024-03-05T10:00:00-03:00", "2024-03-05T10:00:00-03:00x"}}, 65, 215},
        {"sem fuso", {{"2024-03-05T10:00:00-03:00", "2024-03-05T10:00:00"}}, 65, 0},
        {"indPres 5 com indIntermed", {{"<indPres>1</indPres>", "<indPres>5</indPres>"}}, 65, 435},
        {"indPres 5 sem indIntermed", {{"<indPres>1</indPres>", "<indPres>5</indPres>"}, {"<indIntermed>0</indIntermed>", ""}}, 65, 0},
        {"intermediador sem idCadIntTran",
         {{"<indIntermed>0</indIntermed>", "<indIntermed>1</indIntermed>"},
          {"<infAdic>", "<infIntermed><CNPJ>11222333000181</CNPJ></infIntermed><infAdic>"}}, 65, 438},
        {"intermediador com CNPJ errado",
         {{"<indIntermed>0</indIntermed>", "<indIntermed>1</indIntermed>"},
          {"<infAdic>", "<infIntermed><CNPJ>11222333000182</CNPJ><idCadIntTran>x</idCadIntTran></infIntermed><infAdic>"}}, 65, 440},
        {"intermediador valido", {{"<indIntermed>0</indIntermed>", "<indIntermed>1</indIntermed>"}, {"<infAdic>", INTERMED_OK}}, 65, 0},
        {"intermediador indevido", {{"<infAdic>", INTERMED_OK}}, 65, 439},
        {"emitente por CPF", {{"<CNPJ>11222333000181</CNPJ>\n      <xNome>Posto", "<CPF>52998224725</CPF>\n      <xNome>Posto"}}, 65, 999},
        {"CNPJ do emitente pontuado", {{"<CNPJ>11222333000181</CNPJ>\n      <xNome>Posto", "<CNPJ>11.222.333/0001-81</CNPJ>\n      <xNome>Posto"}}, 65, 207},
        {"IE vazia", {{"<IE>123456789012</IE>", "<IE></IE>"}}, 65, 229},
        {"CNPJ do destinatario", {{"<CPF>52998224725</CPF>", "<CNPJ>11222333000182</CNPJ>"}}, 65, 208},
        {"CPF do destinatario", {{"<CPF>52998224725</CPF>", "<CPF>52998224726</CPF>"}}, 65, 237},
        {"vProd", {{"<vProd>68.90</vProd>", "<vProd>68.00</vProd>"}}, 65, 564},
        {"vBC", {{"<vBC>10.00</vBC>\n        <vICMS>1.80", "<vBC>9.00</vBC>\n        <vICMS>1.80"}}, 65, 531},
        {"vICMS", {{"<vICMS>1.80</vICMS>\n        <vICMSDeson>", "<vICMS>1.81</vICMS>\n        <vICMSDeson>"}}, 65, 532},
        {"vFCP", {{"<vFCP>0.00</vFCP>", "<vFCP>0.01</vFCP>"}}, 65, 999},
        {"vFrete", {{"<vFrete>0.00</vFrete>", "<vFrete>1.00</vFrete>"}}, 65, 535},
        {"vNF", {{"<vNF>68.90</vNF>", "<vNF>70.00</vNF>"}}, 65, 610},
        {"vTotTrib", {{"<vTotTrib>0.00</vTotTrib>\n      </ICMSTot>", "<vTotTrib>1.00</vTotTrib>\n      </ICMSTot>"}}, 65, 685},
        {"tPag 6", {{"<tPag>03</tPag>", "<tPag>6</tPag>"}}, 65, 436},
        {"tPag 99", {{"<tPag>03</tPag>", "<tPag>99</tPag>"}}, 65, 0},
        {"detPag sem tPag", {{"<tPag>03</tPag>", ""}}, 65, 0},
    };
    // Each case gets a fresh document built from an unedited copy of the reference, so edits never
    // accumulate between cases. ASSERT_EQ ends the whole test on the first document that fails to
    // load, skipping the cases after it.
    for (const Caso& c : casos) {
        DocumentoXML d;
        ASSERT_EQ(d.carregaDocumento(std::string_view(aplica(nfe_convertida(), c.trocas))), 1) << c.nome;
        EXPECT_EQ(verifica_erros_nfe(d, c.modelo, agora), c.esperado) << c.nome;
    }
}

// The document has three items: an ICMS20 product of 10.00 carrying vICMSDeson, an ISSQN service
// of 5.00, and an ICMS40 item with no vBC whose vProd varies. ICMSTot vProd stays 10.00 while
// vServ and vNF vary.
TEST(VerificaErros, ItensDeServicoEDesoneracao) {
    AmbienteNFe ambiente;
    auto documento = [](const char* vServ, const char* vNF, const char* deson, const char* vProdTerceiro) {
        return std::string("<NFe><infNFe Id=\"NFe35000000000000000000000000000000000000000000\"><ide><serie>1</serie>"
                           "<tpEmis>1</tpEmis><dhEmi>2024-01-01T00:00:00-03:00</dhEmi></ide>"
                           "<emit><CNPJ>11222333000181</CNPJ><IE>1</IE></emit>"
                           "<det><prod><vProd>10.00</vProd></prod><imposto><ICMS><ICMS20><vBC>10.0000</vBC>"
                           "<vICMSDeson>") + deson + "</vICMSDeson></ICMS20></ICMS></imposto></det>"
               "<det><prod><vProd>5.00</vProd></prod><imposto><ISSQN><vBC>5.00</vBC></ISSQN></imposto></det>"
               "<det><prod><vProd>" + vProdTerceiro + "</vProd></prod><imposto><ICMS><ICMS40/></ICMS></imposto></det>"
               "<total><ICMSTot><vProd>10.00</vProd><vNF>" + vNF + "</vNF></ICMSTot>"
               "<ISSQNtot><vServ>" + vServ + "</vServ></ISSQNtot></total></infNFe></NFe>";
    };
    struct Caso {
        const char *vServ, *vNF, *deson, *terceiro;
        // With the third item at 0, 10.00 of products plus 5.00 of service gives vNF 15.00, and
        // relief of 1.00 lets both 14.00 and 15.00 pass. With the third item at 2.00, it counts as
        // a product: vServ 7.00 gives 605, and vServ 5.00 with vNF 17.00 gives 564, since products
        // sum to 12.00 against the stated 10.00.
        std::uint32_t esperado;
    } casos[] = {
        {"5.00", "15.00", "0", "0", 0},  // the reference split
        {"4.00", "15.00", "0", "0", 605},
        {"5.00", "14.00", "0", "0", 610},
        {"5.00", "14.00", "1.00", "0", 0},  // T = 14.00 with relief 1.00
        {"5.00", "15.00", "1.00", "0", 0},  // T plus the relief also passes
        // An ICMS item without vBC after a service is still a product.
        {"7.00", "17.00", "0", "2.00", 605},
        {"5.00", "17.00", "0", "2.00", 564},
    };
    for (const Caso& c : casos) {
        DocumentoXML d;
        ASSERT_EQ(d.carregaDocumento(std::string_view(documento(c.vServ, c.vNF, c.deson, c.terceiro))), 1);
        // The clock is a year after dhEmi 2024-01-01, so the emission time is always in the past
        // here. vServ and vNF are streamed to name the row.
        EXPECT_EQ(verifica_erros_nfe(d, 65, kit::hora_local(2025, 1, 1)), c.esperado) << c.vServ << ' ' << c.vNF;
    }
}

namespace {

// A minimal NF-e around some items and totals.
std::string nfe_com_itens(const std::string& itens, const std::string& icmsTot, const std::string& issqnTot) {
    // The ISSQNtot group is emitted only when issqnTot is non-empty, so product-only cases have no
    // service total at all. The items go between <emit> and <total>.
    return "<NFe><infNFe Id=\"NFe35000000000000000000000000000000000000000000\"><ide><serie>1</serie>"
           "<tpEmis>1</tpEmis><dhEmi>2024-01-01T00:00:00-03:00</dhEmi></ide>"
           "<emit><CNPJ>11222333000181</CNPJ><IE>1</IE></emit>" +
           itens + "<total><ICMSTot>" + icmsTot + "</ICMSTot>" +
           (issqnTot.empty() ? "" : "<ISSQNtot>" + issqnTot + "</ISSQNtot>") + "</total></infNFe></NFe>";
}

// devolvido is placed after </imposto> inside the same det, where the impostoDevol group belongs.
std::string det(const std::string& vProd, const std::string& imposto, const std::string& devolvido = "") {
    return "<det><prod><vProd>" + vProd + "</vProd></prod><imposto>" + imposto + "</imposto>" + devolvido + "</det>";
}

const std::string ICMS70 = "<ICMS><ICMS70><vBC>9.00</vBC><vICMS>1.62</vICMS><vBCST>12.00</vBCST>"
                           "<vICMSST>0.54</vICMSST><vFCPST>0.24</vFCPST></ICMS70></ICMS>";
// ICMS60 carries no value fields, so its item contributes only its vProd.
const std::string ICMS60 = "<ICMS><ICMS60><orig>0</orig><CST>60</CST></ICMS60></ICMS>";
// This is a service of 10.00 with 0.50 of ISS; the cases' ISSQNtot repeats these values.
const std::string ISSQN = "<ISSQN><vBC>10.00</vBC><vISSQN>0.50</vISSQN></ISSQN>";

}  // namespace

// vNF 30.78 = vProd 20.00 (ICMS70 plus ICMS60) + vServ 10.00 + 0.54 + 0.24, wherever the ISSQN
// item sits. vII 1.00 and vIPIDevol 0.50 raise 10.00 to 11.50. When both totals misplace the
// ICMS60 item, 605 comes out rather than 564.
TEST(VerificaErros, TotalDaNotaComTodosOsComponentesEServicoPeloGrupoDoItem) {
    // These are the ICMSTot value fields that mirror the single ICMS70 item, shared by every case
    // that has one.
    const std::string ST = "<vBC>9.00</vBC><vICMS>1.62</vICMS><vBCST>12.00</vBCST><vST>0.54</vST><vFCPST>0.24</vFCPST>";
    struct Caso {
        const char* nome;
        std::string itens, icmsTot, issqnTot;
        std::uint32_t esperado;
    } casos[] = {
        {"FCP-ST no total", det("10.00", ICMS70), ST + "<vProd>10.00</vProd><vNF>10.78</vNF>", "", 0},
        {"total sem o FCP-ST", det("10.00", ICMS70), ST + "<vProd>10.00</vProd><vNF>10.54</vNF>", "", 610},
        {"servico no meio", det("10.00", ICMS70) + det("10.00", ISSQN) + det("10.00", ICMS60),
         ST + "<vProd>20.00</vProd><vNF>30.78</vNF>", "<vServ>10.00</vServ><vBC>10.00</vBC><vISS>0.50</vISS>", 0},
        {"servico por ultimo", det("10.00", ICMS70) + det("10.00", ICMS60) + det("10.00", ISSQN),
         ST + "<vProd>20.00</vProd><vNF>30.78</vNF>", "<vServ>10.00</vServ><vBC>10.00</vBC><vISS>0.50</vISS>", 0},
        {"servico primeiro", det("10.00", ISSQN) + det("10.00", ICMS60) + det("10.00", ICMS70),
         ST + "<vProd>20.00</vProd><vNF>30.78</vNF>", "<vServ>10.00</vServ><vBC>10.00</vBC><vISS>0.50</vISS>", 0},
        // The ICMS60 item counted as a service really breaks both totals.
        {"item ICMS contado como servico", det("10.00", ICMS70) + det("10.00", ISSQN) + det("10.00", ICMS60),
         ST + "<vProd>10.00</vProd><vNF>30.78</vNF>", "<vServ>20.00</vServ><vBC>10.00</vBC><vISS>0.50</vISS>", 605},
        {"vProd sem o item ICMS60", det("10.00", ICMS70) + det("10.00", ISSQN) + det("10.00", ICMS60),
         ST + "<vProd>10.00</vProd><vNF>30.78</vNF>", "<vServ>10.00</vServ><vBC>10.00</vBC><vISS>0.50</vISS>", 564},
        {"II e IPI devolvido", det("10.00", ICMS60 + "<II><vBC>10.00</vBC><vDespAdu>0</vDespAdu><vII>1.00</vII><vIOF>0</vIOF></II>",
                                   "<impostoDevol><pDevol>100.00</pDevol><IPI><vIPIDevol>0.50</vIPIDevol></IPI></impostoDevol>"),
         "<vProd>10.00</vProd><vIPIDevol>0.50</vIPIDevol><vNF>11.50</vNF>", "", 0},
        {"sem o IPI devolvido", det("10.00", ICMS60, "<impostoDevol><IPI><vIPIDevol>0.50</vIPIDevol></IPI></impostoDevol>"),
         "<vProd>10.00</vProd><vIPIDevol>0.50</vIPIDevol><vNF>10.00</vNF>", "", 610},
        // Neither ICMS nor ISSQN, or both: the layout has no such item.
        {"item sem grupo de imposto", det("10.00", "<ICMS/>"), "<vProd>10.00</vProd><vNF>10.00</vNF>", "", 215},
        {"item com ICMS e ISSQN", det("10.00", ICMS60 + ISSQN), "<vProd>0.00</vProd><vNF>10.00</vNF>",
         "<vServ>10.00</vServ><vBC>10.00</vBC><vISS>0.50</vISS>", 215},
    };
    // The pattern matches the earlier loops: a fresh document per case, with loading asserted
    // before the check runs, and the clock a year after dhEmi.
    for (const Caso& c : casos) {
        DocumentoXML d;
        ASSERT_EQ(d.carregaDocumento(std::string_view(nfe_com_itens(c.itens, c.icmsTot, c.issqnTot))), 1) << c.nome;
        EXPECT_EQ(verifica_erros_nfe(d, 65, kit::hora_local(2025, 1, 1)), c.esperado) << c.nome;
    }
}

// Versions are given as integers, 4000 for schema 4.00, which maps to row 1. Both 400 and 0 give
// 0.
TEST(TabelasNFe, VersoesERejeicoes) {
    EXPECT_EQ(linha_versao_nfe(4000), 1u);
    EXPECT_EQ(linha_versao_nfe(400), 0u);
    EXPECT_EQ(linha_versao_nfe(0), 0u);
    EXPECT_STREQ(TabelaVersoesNFe[1].esquema, "nfe_v4.00.xsd");
    std::size_t linhas = 0;
    // The table ends with a row whose codigo is 0. The walk counts rows up to that row and checks
    // that each text is at most 200 bytes, counting bytes, not characters.
    for (const RejeicaoNFe* r = TabelaRejeicoesNFe; r->codigo != 0; ++r) {
        ++linhas;
        EXPECT_LE(std::string(r->texto).size(), 200u) << r->codigo;
    }
    // Adding or removing a table row must change this count.
    EXPECT_EQ(linhas, 61u);
    EXPECT_STREQ(texto_rejeicao_nfe(103), "Rejeição: Data de validade do certificado está expirada");
    EXPECT_STREQ(texto_rejeicao_nfe(607), "Rejeição: Rejeição: Total do ISS difere do somatório dos itens");
    EXPECT_STREQ(texto_rejeicao_nfe(950),
                 "Rejeição: Informações Adicionais de Interesse do Fisco abaixo do tamanho mínimo exigido pela UF");
    // Codes with no table row give an empty string.
    for (std::uint32_t sem : {236u, 451u, 464u, 1u}) EXPECT_STREQ(texto_rejeicao_nfe(sem), "") << sem;
}
