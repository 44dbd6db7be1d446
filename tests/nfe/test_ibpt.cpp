// Tax-approximation amounts and texts from the IBPT table.
#include "ambiente_nfe.h"

#include "nfe/ibpt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace teste_nfe;

namespace {

// Header of the semicolon-separated table: 13 fields and CRLF line ends.
constexpr const char* CABECALHO =
    "codigo;ex;tipo;descricao;nacionalfederal;importadosfederal;estadual;municipal;vigenciainicio;vigenciafim;"
    "chave;versao;fonte\r\n";
// The 27101259 row with an empty ex: 13.45 national federal, 15.50 imported federal, 18.00 state
// and 0.00 municipal.
constexpr const char* LINHA_GASOLINA = "27101259;;0;GASOLINA;13.45;15.50;18.00;0.00;01/01/2024;31/12/2024;K;24.1;IBPT\r\n";

// Options for one det: an empty ncm omits NCM, an empty extipi or infAdProd omits that element,
// and comVTotTrib false leaves the item without vTotTrib.
struct Item {
    std::optional<std::string> ncm = {};
    std::string extipi = {};
    std::string orig = "0";
    std::string vProd = "10.00";
    bool comVTotTrib = true;
    std::string infAdProd = {};
};

// Builds a minimal NF-e with items numbered from 1, each with an input vTotTrib of 9.99. It also
// adds one obsCont, and the infCpl and cUF are chosen by the caller.
std::string nfe(const std::vector<Item>& itens, const std::string& infCpl = "Obrigado", const char* cUF = "35") {
    std::string t = "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe35\" versao=\"4.00\"><ide><cUF>";
    t += cUF;
    t += "</cUF></ide>";
    int n = 0;
    for (const Item& i : itens) {
        t += "<det nItem=\"" + std::to_string(++n) + "\"><prod>";
        if (i.ncm) t += "<NCM>" + *i.ncm + "</NCM>";
        if (!i.extipi.empty()) t += "<EXTIPI>" + i.extipi + "</EXTIPI>";
        t += "<vProd>" + i.vProd + "</vProd></prod><imposto>";
        if (i.comVTotTrib) t += "<vTotTrib>9.99</vTotTrib>";
        t += "<ICMS><ICMS00><orig>" + i.orig + "</orig></ICMS00></ICMS></imposto>";
        if (!i.infAdProd.empty()) t += "<infAdProd>" + i.infAdProd + "</infAdProd>";
        t += "</det>";
    }
    t += "<total><ICMSTot><vNF>10.00</vNF></ICMSTot></total><infAdic><infCpl>" + infCpl +
         "</infCpl><obsCont xCampo=\"a\"><xTexto>b</xTexto></obsCont></infAdic></infNFe></NFe>";
    return t;
}

class IBPT : public ::testing::Test {
protected:
    // Before each test a table for state 35 is written in the base directory, under the file name
    // the default lookup uses.
    void SetUp() override { tabela(std::string(CABECALHO) + LINHA_GASOLINA); }
    void tabela(const std::string& conteudo) { kit::escreve_arquivo(ambiente.base() / "tabelaibptuf35.cfg", conteudo); }
    // Runs the step over the text and keeps the result.
    void aplica(const std::string& texto) {
        // The tree stays in doc so the helpers below can read the result; a new NFCe is made for
        // each call.
        ASSERT_EQ(doc.carregaDocumento(std::string_view(texto)), 1);
        NFCe b;
        b.aplicaTributosIBPTXML(doc);
    }
    // A missing node reads as "<ausente>", so absence compares as an ordinary string.
    std::string valor(const std::string& xpath) {
        const char* v = doc.pegaValor("%s", xpath.c_str());
        return v ? v : "<ausente>";
    }
    std::string item(int n, const char* nome) {
        return valor("(//*[local-name()='det'])[" + std::to_string(n) + "]//*[local-name()='" + nome + "']");
    }
    std::string infCpl() { return valor("//*[local-name()='infCpl']"); }

    AmbienteNFe ambiente;
    DocumentoXML doc;
};

}  // namespace

TEST_F(IBPT, TaxasEValoresPorOrigem) {
    // Mode 1 replaces each vTotTrib and puts the total in front of infCpl, but adds no item text.
    AmbienteNFe::ajusta("LEI_DO_IMPOSTO_CALCULAR_VALORES", "1");
    aplica(nfe({{.ncm = "27101259"}, {.ncm = "27101259", .orig = "1"}, {.ncm = "27101259", .orig = "8", .vProd = "0.10"}}));
    EXPECT_EQ(item(1, "vTotTrib"), "3.14");  // 1.345 -> 1.34 (half to even) + 1.80
    EXPECT_EQ(item(2, "vTotTrib"), "3.35");  // imported: 1.55 + 1.80
    EXPECT_EQ(item(3, "vTotTrib"), "0.04");  // 0.0155 -> 0.02 + 0.018 -> 0.02
    // The invoice total is the sum of the rounded item values, 3.14 + 3.35 + 0.04 = 6.53,
    // replacing the input 9.99 amounts.
    EXPECT_EQ(valor("//*[local-name()='ICMSTot']/*[local-name()='vTotTrib']"), "6.53");
    EXPECT_EQ(infCpl(), "Valor Aprox dos Tributos: R$ 6.53|Obrigado");
    EXPECT_EQ(item(1, "infAdProd"), "<ausente>");
}

// Modes 1 and 6 leave the item text "antigo" alone, while 2, 3 and 4 replace it with the
// per-sphere line. Mode 3 writes a multi-part infCpl, mode 4 a single breakdown line, and mode 6
// adds no infCpl text at all. Every mode still sets vTotTrib to 3.14.
TEST_F(IBPT, TextosPorModo) {
    struct Caso {
        const char* modo;
        const char* infCpl;
        const char* infAdProd;
    } casos[] = {
        {"1", "Valor Aprox dos Tributos: R$ 3.14|Obrigado", "antigo"},
        {"2", "Valor Aprox dos Tributos: R$ 3.14|Obrigado",
         "Trib aprox R$: 1.34 Federal, 1.80 Estadual e 0.00 Municipal Fonte: IBPT"},
        {"3",
         "Valor Aprox dos Tributos|Voce pagou aproximadamente:|R$ 1.34 de tributos federais|R$ 1.80 de tributos "
         "estaduais|R$ 0.00 de tributos municipais||R$ 3.14 de tributos totais incidentes||Fonte: IBPT|Obrigado",
         "Trib aprox R$: 1.34 Federal, 1.80 Estadual e 0.00 Municipal Fonte: IBPT"},
        {"4",
         "Valor Aprox dos Tributos: R$ 3.14|Federal: R$ 1.34 Estadual: R$ 1.80 Municipal: R$ 0.00 |Fonte: IBPT|Obrigado",
         "Trib aprox R$: 1.34 Federal, 1.80 Estadual e 0.00 Municipal Fonte: IBPT"},
        {"6", "Obrigado", "antigo"},
    };
    for (const Caso& c : casos) {
        AmbienteNFe::ajusta("LEI_DO_IMPOSTO_CALCULAR_VALORES", c.modo);
        aplica(nfe({{.ncm = "27101259", .infAdProd = "antigo"}}));
        EXPECT_EQ(infCpl(), c.infCpl) << c.modo;
        EXPECT_EQ(item(1, "infAdProd"), c.infAdProd) << c.modo;
        EXPECT_EQ(item(1, "vTotTrib"), "3.14") << c.modo;
    }
}

TEST_F(IBPT, SegundaExecucaoNaoRepeteOTexto) {
    // The older setting name also turns the step on. Running it again on an already processed tree
    // must not add the text a second time.
    AmbienteNFe::ajusta("CALCULAR_VALORES_LEI12741", "1");
    aplica(nfe({{.ncm = "27101259"}}));
    std::string primeira = infCpl();
    NFCe b;
    b.aplicaTributosIBPTXML(doc);
    EXPECT_EQ(infCpl(), primeira);
}

// In each case the document must come back unchanged and the log must give the reason. Mode 0 wins
// over the older setting's 3. A table with LF-only lines is not loaded, and an empty or
// non-numeric cUF finds no table.
TEST_F(IBPT, DesligadoOuSemTabelaDeixaODocumentoIgual) {
    const std::string original = nfe({{.ncm = "27101259"}});
    struct Caso {
        const char* nome;
        const char* modo;         // LEI_DO_IMPOSTO_CALCULAR_VALORES
        const char* modoAntigo;   // CALCULAR_VALORES_LEI12741
        const char* conteudo;     // table file, nullptr: none
        const char* cUF;
        const char* log;
    } casos[] = {
        {"modo 0 prevalece", "0", "3", nullptr, "35", "desabilitado"},
        {"so LF", "1", nullptr, "27101259;;0;G;13.45;15.50;18.00;0.00;a;b;c;d;e\n", "35", "tabela não foi carregada"},
        {"sem cUF", "1", nullptr, nullptr, "", "tabela não foi carregada"},
        {"cUF nao numerico", "1", nullptr, nullptr, "A1", "tabela não foi carregada"},
    };
    for (const Caso& c : casos) {
        // Settings are cleared each time so one case's mode does not leak into the next.
        AmbienteNFe::limpa();
        AmbienteNFe::ajusta("LEI_DO_IMPOSTO_CALCULAR_VALORES", c.modo);
        if (c.modoAntigo) AmbienteNFe::ajusta("CALCULAR_VALORES_LEI12741", c.modoAntigo);
        if (c.conteudo) tabela(c.conteudo);
        // A file named after a non-numeric state code is never read.
        kit::escreve_arquivo(ambiente.base() / "tabelaibptufA1.cfg", std::string(CABECALHO) + LINHA_GASOLINA);
        kit::LogCapturado log;
        const std::string texto = nfe({{.ncm = "27101259"}}, "Obrigado", c.cUF);
        aplica(texto);
        doc.recarrega();
        EXPECT_EQ(canonico(doc.texto()), canonico(texto)) << c.nome;
        EXPECT_NE(log.novos().find(c.log), std::string::npos) << c.nome;
    }
}

// The item with ex 02 uses its own row: 1% of 10.00 gives 0.10. For 22030000 the first matching
// line decides, and its extra fourteenth field gives no rates, even though a valid line follows.
TEST_F(IBPT, BuscaPorExcecaoENCM) {
    tabela(std::string(CABECALHO) + "27101259;02;0;G;1.00;0;0;0;a;b;c;d;e\r\n" + LINHA_GASOLINA +
           "22030000;;0;CERVEJA;10.00;0;0;0;a;b;c;d;e;extra\r\n" + "22030000;;0;CERVEJA;20.00;0;0;0;a;b;c;d;e\r\n");
    AmbienteNFe::ajusta("LEI_DO_IMPOSTO_CALCULAR_VALORES", "1");
    aplica(nfe({{.ncm = "27101259", .extipi = "01"},    // no row for ex 01: the row with an empty ex
                {.ncm = "27101259", .extipi = "02"},    // its own row: 1% of 10.00
                {.ncm = "22030000"},                    // the first matching line has 14 fields: no rates
                {.ncm = std::nullopt},                  // no NCM: no rates, not the previous item's
                {.ncm = "27101259", .comVTotTrib = false}}));
    EXPECT_EQ(item(1, "vTotTrib"), "3.14");
    EXPECT_EQ(item(2, "vTotTrib"), "0.10");
    EXPECT_EQ(item(3, "vTotTrib"), "0.00");
    EXPECT_EQ(item(4, "vTotTrib"), "0.00");
    // A new vTotTrib goes where the layout wants it: first in imposto.
    EXPECT_EQ(valor("(//*[local-name()='det'])[5]/*[local-name()='imposto']/*[1]"), "3.14");
}

// An explicit file path replaces the default. buscaLinha selects the row, which linha() then
// exposes with two-decimal formatting.
TEST_F(IBPT, TabelaEmArquivoDoAjusteELinhaLida) {
    kit::escreve_arquivo(ambiente.base() / "outra.cfg", std::string(CABECALHO) + "1234;;0;X;1.5;2.5;3.5;4.5;a;b;c;d;e\r\n");
    TabelaIBPT t("35", (ambiente.base() / "outra.cfg").c_str());
    ASSERT_TRUE(t.carregada());
    t.buscaLinha("1234", "");
    EXPECT_EQ(t.linha().codigo, "1234");
    EXPECT_EQ(t.linha().importadosFederal.formata(2), "2.50");
    EXPECT_EQ(t.linha().municipal.formata(2), "4.50");
    // Without a path the table file is tabelaibptuf plus the state code under $BASEDIR.
    TabelaIBPT padrao("35", nullptr);
    EXPECT_TRUE(padrao.carregada());
    EXPECT_EQ(padrao.arquivo(), "$BASEDIR/tabelaibptuf35.cfg");
}

// A long infCpl is cut to at most 5000 bytes and never inside a UTF-8 character.
TEST_F(IBPT, InfCplCortadoEm5000BytesSemPartirCaractere) {
    AmbienteNFe::ajusta("LEI_DO_IMPOSTO_CALCULAR_VALORES", "1");
    std::string longo = "x";
    for (int i = 0; i < 3000; ++i) longo += "\xC3\xA9";  // é
    aplica(nfe({{.ncm = "27101259"}}, longo));
    std::string r = infCpl();
    // 34 bytes of text, "x", then é from byte 35 on: byte 5000 would split one.
    EXPECT_EQ(r.size(), 4999u);
    EXPECT_EQ(r.substr(r.size() - 2), "\xC3\xA9");
    // corta_utf8 keeps at most the given number of bytes, dropping a character that would be
    // split: 2 bytes would split é, so only "a" remains, while 3 keeps it whole.
    EXPECT_EQ(corta_utf8("a\xC3\xA9", 2), "a");
    EXPECT_EQ(corta_utf8("a\xC3\xA9", 3), "a\xC3\xA9");
}
