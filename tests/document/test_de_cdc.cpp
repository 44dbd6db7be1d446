// CDC, its check digit and the security code.
#include "test_de_ambiente.h"

#include <gtest/gtest.h>

using teste_de::AmbienteDE;
using teste_de::texto_em;

namespace {

struct CasoDigito {
    const char* nome;
    std::string corpo;
    int digito;
};

TEST(DigitoVerificadorCDC, TabelaDeCasos) {
    const CasoDigito casos[] = {
        // sum 0, remainder 0 -> 0
        {"vazio", "", 0},
        {"zero", "0", 0},
        // 6*2 = 12, remainder 1 -> 0
        {"resto_1", "6", 0},
        // 1*2 = 2, remainder 2 -> 9
        {"resto_2", "1", 9},
        // 5*2 = 10, remainder 10 -> 1
        {"resto_10", "5", 1},
        // "A" counts as "65": 5*2 + 6*3 = 28, remainder 6 -> 5
        {"letra", "A", 5},
        // byte 0xC3 is -61 as a signed byte: "-61" -> 1*2 + 6*3 + ('-'-'0' = -3)*4 = 8 -> 3
        {"byte_negativo", "\xC3", 3},
        // byte 0xFF is -1: "-1" -> 1*2 + (-3)*3 = -7; remainder -7 -> 0
        {"soma_negativa", "\xFF", 0},
        // weights restart at 2 after 11: eleven "1" -> 2+3+...+11 + 2 = 67, remainder 1 -> 0
        {"pesos_reiniciam", "11111111111", 0},
        // the reference invoice, derivation in DocumentoReferencia below
        {"referencia", "0180012345000100100000422202301311123456789", 4},
    };
    for (const CasoDigito& c : casos) EXPECT_EQ(DE::digitoVerificadorCDC(c.corpo), c.digito) << c.nome;
}

TEST(CodigoSeguranca, NoveDigitosDaFonteAleatoria) {
    {
        // 0x075BCD15 = 123456789
        kit::AleatorioFixo fonte({0x07, 0x5B, 0xCD, 0x15});
        EXPECT_EQ(DE::geraCodigoSeguranca(), std::optional<std::string>("123456789"));
    }
    {
        // 0xFFFFFFFF is past the last whole 10^9 block and is drawn again;
        // then 0x0000002A = 42.
        kit::AleatorioFixo fonte({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x2A});
        EXPECT_EQ(DE::geraCodigoSeguranca(), std::optional<std::string>("000000042"));
    }
    {
        // 0xEE6B2800 = 4,000,000,000 is the first value drawn again.
        kit::AleatorioFixo fonte({0xEE, 0x6B, 0x27, 0xFF});
        EXPECT_EQ(DE::geraCodigoSeguranca(), std::optional<std::string>("999999999"));
    }
    {
        kit::AleatorioFixo fonte({0xFF});
        EXPECT_EQ(DE::geraCodigoSeguranca(), std::nullopt);
    }
    // The real source: nine digits, and two draws practically never agree.
    auto a = DE::geraCodigoSeguranca();
    auto b = DE::geraCodigoSeguranca();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 9u);
    EXPECT_EQ(a->find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(*a, *b);
}

CamposDE campos_referencia() {
    CamposDE c;
    c.tipoDocumento = "01";
    c.ruc = "80012345";
    c.digitoVerificadorRuc = "0";
    c.estabelecimento = "001";
    c.pontoExpedicao = "001";
    c.numeroTexto = "0000005";
    c.tipoContribuinte = "2";
    c.dataEmissao = "2023-01-31T10:20:30";
    return c;
}

TEST(CalculaCDC, PartesComoEstaoNosCampos) {
    kit::AleatorioFixo fonte({0x00, 0x00, 0x00, 0x07});
    DE de;
    de.defineCampos(campos_referencia());
    ASSERT_TRUE(de.calculaCDC());
    EXPECT_EQ(de.identificacao().codigoSeguranca, "000000007");
    const std::string corpo = "01800123450" "001" "001" "0000005" "2" "20230131" "1" "000000007";
    EXPECT_EQ(de.cdc(), corpo + std::to_string(DE::digitoVerificadorCDC(corpo)));
    EXPECT_EQ(de.cdc().size(), 44u);
    EXPECT_EQ(de.identificacao().digitoVerificador, de.cdc().substr(43));
}

// A part with the wrong width or anything but digits would shift the parts
// after it: no CDC at all.
TEST(CalculaCDC, PartesInvalidasNaoDaoCdc) {
    struct Caso {
        const char* nome;
        std::string CamposDE::*parte;
        const char* valor;
    };
    const Caso casos[] = {
        {"tipo negativo", &CamposDE::tipoDocumento, "-1"},
        {"tipo de 3 digitos", &CamposDE::tipoDocumento, "101"},
        {"RUC de 9 digitos", &CamposDE::ruc, "800123456"},
        {"digito negativo", &CamposDE::digitoVerificadorRuc, "-3"},
        {"digito de 2 digitos", &CamposDE::digitoVerificadorRuc, "10"},
        {"estabelecimento sem zeros", &CamposDE::estabelecimento, "1"},
        {"ponto com letra", &CamposDE::pontoExpedicao, "00A"},
        {"numero de 8 digitos", &CamposDE::numeroTexto, "10000000"},
        {"contribuinte vazio", &CamposDE::tipoContribuinte, ""},
        {"data curta", &CamposDE::dataEmissao, "2023-0"},
        {"data com letras", &CamposDE::dataEmissao, "20AA-01-31T10:20:30"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        CamposDE campos = campos_referencia();
        campos.*c.parte = c.valor;
        EXPECT_FALSE(DE::corpoCDC(campos, "000000007"));
        kit::AleatorioFixo fonte({0x00, 0x00, 0x00, 0x07});
        DE de;
        de.defineCampos(campos);
        EXPECT_FALSE(de.calculaCDC());
        EXPECT_EQ(de.codigoErro(), 999u);
        EXPECT_TRUE(de.cdc().empty());
    }
}

TEST(CalculaCDC, SemAleatorioFalhaCom999) {
    kit::AleatorioFixo fonte({0xFF});
    DE de;
    de.defineCampos(campos_referencia());
    EXPECT_FALSE(de.calculaCDC());
    EXPECT_EQ(de.codigoErro(), 999u);
    EXPECT_TRUE(de.cdc().empty());
}

// The reference invoice built end to end (up to the XML, which a small
// stand-in tree replaces here).
//
// Inputs: CodTipoDocumento 1 -> "01"; RUC 80012345 -> "80012345"; DV "0"
// (weights 2..9 from the right: 10+12+12+10+6+0+0+72 = 122, remainder 1
// -> 0); establishment "001"; point "001"; stored last number 41 and
// requested number 1 -> 42 -> "0000042"; taxpayer type "2"; FechEmision
// 2023-01-31T10:20:30 -> "2023" "01" "31"; emission type "1"; security
// code from the random bytes 07 5B CD 15 = 123456789.
// Body (43): 01 80012345 0 001 001 0000042 2 20230131 1 123456789
//   = "0180012345000100100000422202301311123456789"
// Weights 2..11 from the right over the digits
//   9 8 7 6 5 4 3 2 1 1 | 1 3 1 0 3 2 0 2 2 2 | 4 0 0 0 0 0 1 0 0 1 | 0 0 0 5 4 3 2 1 0 0 | 8 1 0
//   products 18 24 28 30 30 28 24 18 10 11 | 2 9 4 0 18 14 0 18 20 22 |
//            8 0 0 0 0 0 8 0 0 11 | 0 0 0 25 24 21 16 9 0 0 | 16 3 0
//   sum 469; 469 = 42*11 + 7, remainder 7 -> check digit 11-7 = 4.
// CDC = "0180012345000100100000422202301311123456789" + "4".
TEST(DocumentoReferencia, NumeroECdcCalculadosAMao) {
    AmbienteDE ambiente;
    AmbienteDE::montagemSimples();
    ASSERT_TRUE(grava_valor_registro(teste_de::NOME_NUMERO_FACTURA, "41"));
    kit::AleatorioFixo fonte({0x07, 0x5B, 0xCD, 0x15});

    DE de;
    de.carrega(teste_de::factura());
    de.preparaNovo();
    DocumentoJSON* final = de.documentoDE(1);
    ASSERT_NE(final, nullptr) << de.codigoErro();

    const std::string cdc = "01800123450001001000004222023013111234567894";
    EXPECT_EQ(de.campos().numeroTexto, "0000042");
    EXPECT_EQ(de.campos().numeroDocumento, 42u);
    EXPECT_EQ(de.identificacao().codigoSeguranca, "123456789");
    EXPECT_EQ(de.cdc(), cdc);
    EXPECT_EQ(de.identificacao().digitoVerificador, "4");
    EXPECT_EQ(de.chave(), cdc);

    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/NumDocumento"), "0000042");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/NumCodigoSeguridad"), "123456789");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/NumDigitoVerificador"), "4");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/DescCDC"), cdc);
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/HusoFech"), "-03:00");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/CodSistemaFacturacion"), "1");
    // The number is saved once the build is complete.
    EXPECT_TRUE(de.numeroGravado());
    EXPECT_EQ(pega_valor_registro(teste_de::NOME_NUMERO_FACTURA), std::optional<std::string>("42"));
}

TEST(DocumentoReferencia, CodigoJaPresenteEMantido) {
    AmbienteDE ambiente;
    AmbienteDE::montagemSimples();
    // No random bytes would do: the document's own code must be used.
    kit::AleatorioFixo fonte({0xFF});
    DE de;
    de.carrega(teste_de::factura_com([](json& e) { e["IdDocumento"]["NumCodigoSeguridad"] = "000000777"; }));
    de.preparaNovo();
    ASSERT_NE(de.documentoDE(1), nullptr) << de.codigoErro();
    EXPECT_EQ(de.identificacao().codigoSeguranca, "000000777");
    EXPECT_EQ(de.cdc().substr(34, 9), "000000777");
}

TEST(DocumentoReferencia, ContingenciaMantemTipo1NoCdc) {
    AmbienteDE ambiente;
    AmbienteDE::montagemSimples();
    ambiente.py()->inicioContingencia();
    kit::AleatorioFixo fonte({0x07, 0x5B, 0xCD, 0x15});
    DE de;
    de.carrega(teste_de::factura());
    de.preparaNovo();
    DocumentoJSON* final = de.documentoDE(1);
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(de.campos().modoEmissao, 9u);
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/CodTipoEmision"), "2");
    EXPECT_EQ(de.cdc().substr(33, 1), "1");
}

}  // namespace
