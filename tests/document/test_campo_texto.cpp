#include "document/campo_texto.h"
#include "kit/documento.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

const std::optional<std::string> LONGO{"outro texto longo demais para caber no objeto"};

TEST(CampoTexto, EstadosDoValor) {
    // NULL and "null" are absent; the empty text stays empty.
    struct Caso {
        CampoTexto campo;
        const char* esperado;
        bool vazio;
    } casos[] = {
        {CampoTexto(static_cast<const char*>(nullptr)), kit::AUSENTE, true},
        {CampoTexto("null"), kit::AUSENTE, true},
        {CampoTexto("Null"), "Null", false},
        {CampoTexto("null "), "null ", false},
        {CampoTexto(""), "", true},
        {CampoTexto("150"), "150", false},
        {CampoTexto(std::int32_t{0}), kit::AUSENTE, true},
        {CampoTexto(std::int32_t{-3}), kit::AUSENTE, true},
        {CampoTexto(std::int32_t{7}), "7", false},
        {CampoTexto(std::optional<std::string>{}), kit::AUSENTE, true},
        {CampoTexto(std::optional<std::string>{"null"}), kit::AUSENTE, true},
        {CampoTexto(std::optional<std::string>{"um texto longo demais para caber no objeto"}),
         "um texto longo demais para caber no objeto", false},
        {CampoTexto(std::as_const(LONGO)), "outro texto longo demais para caber no objeto", false},
    };
    for (const Caso& c : casos) {
        Campo campo = c.campo;
        EXPECT_EQ(kit::estado(campo), c.esperado);
        EXPECT_EQ(CampoTexto::vazio(campo), c.vazio) << c.esperado;
        // valor() never hands out an empty text.
        if (c.vazio) EXPECT_EQ(CampoTexto::valor(campo), nullptr) << c.esperado;
        else EXPECT_STREQ(CampoTexto::valor(campo), c.esperado);
    }
}

TEST(CampoTexto, OperacoesAceitamCampoQueNaoExiste) {
    Campo nenhum;
    EXPECT_TRUE(CampoTexto::vazio(nenhum));
    EXPECT_EQ(CampoTexto::valor(nenhum), nullptr);
    EXPECT_FALSE(CampoTexto::igual(nenhum, ""));
    EXPECT_EQ(CampoTexto::formataZeros(nenhum, 3), std::nullopt);

    Campo ausente = CampoTexto("null");
    EXPECT_FALSE(CampoTexto::igual(ausente, ""));
    Campo vazio = CampoTexto("");
    EXPECT_TRUE(CampoTexto::igual(vazio, ""));
    Campo texto = CampoTexto("PYG");
    EXPECT_TRUE(CampoTexto::igual(texto, "PYG"));
    EXPECT_FALSE(CampoTexto::igual(texto, "pyg"));
    EXPECT_FALSE(CampoTexto::igual(texto, "PYG "));
}

TEST(CampoTexto, FormataZeros) {
    struct Caso {
        const char* valor;
        int largura;
        const char* esperado;  // nullptr: no text
    } casos[] = {
        {"7", 3, "007"},
        {"abc", 3, "000"},
        {"-5", 3, "-05"},
        {"123", 2, "12"},  // the first characters, not the last
        {"1234567", 7, "1234567"},
        {" +42x", 5, "00042"},
        {"1", 5, "00001"},
        {"-5", 1, "-"},
        {"7", 0, ""},
        {"7", 12, "000000000007"},
        // Saturated at the 32-bit limits instead of overflowing.
        {"99999999999999999999", 3, "214"},
        {"99999999999999999999", 12, "002147483647"},
        {"-99999999999999999999", 12, "-02147483648"},
        {"", 3, nullptr},
        {"null", 3, nullptr},
    };
    for (const Caso& c : casos) {
        Campo campo = CampoTexto(c.valor);
        const std::optional<std::string> r = CampoTexto::formataZeros(campo, c.largura);
        if (c.esperado == nullptr) EXPECT_EQ(r, std::nullopt) << c.valor;
        else EXPECT_EQ(r, c.esperado) << c.valor << " / " << c.largura;
    }
}

TEST(CampoTexto, FormataZerosRefazAFormaACadaLargura) {
    const CampoTexto campo("42");
    EXPECT_EQ(campo.formataZeros(7), "0000042");
    EXPECT_EQ(campo.formataZeros(3), "042");
    EXPECT_EQ(campo.formataZeros(1), "4");
    EXPECT_EQ(*campo.texto(), "42");  // the value stays as it was
}

}  // namespace
