// Money arithmetic: reading, formatting, the four operations, rounding and
// comparison, case by case.
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The int64 ends, where reading saturates and where rounding must cut instead of going up.
constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();

// ------------------------------------------------------------- DecimalFixo

struct CasoLeituraFixo {
    const char* texto;
    // Expected count of ten-thousandths, clamped to the int64 ends.
    std::int64_t contagem;
};

// leTexto reads decimal text as a count of ten-thousandths, returns it and stores it for valor();
// "1.5" is 1 × 10000 plus 5000, giving 15000.
TEST(DecimalFixo, LeTextoComoContagemDeDezMilesimos) {
    // The 21-character limit counts the sign and the digits but not the point: in
    // "000000000000000001.2345" the 18 integer characters and three decimals make 21, so the final
    // 5 is dropped, giving 12340.
    const CasoLeituraFixo casos[] = {
        {" -0.25", -2500},
        {"1.5", 15000},
        {".5", 5000},
        {"-.5", -5000},
        {"5.", 50000},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {".", 0},
        {"-0", 0},
        {"+5", 0},              // only "-" is a sign
        {"\t\n 7", 70000},      // leading white space of any kind
        {"12abc", 120000},      // the rest is ignored
        {"1,5", 10000},         // "," is not a decimal point
        {"1.2.3", 12000},
        {"1.23456", 12345},     // decimals past the fourth are cut
        {"1.99999", 19999},
        {"- 5", 0},
        // the int64 range, its exact ends, and beyond them
        {"922337203685477.5807", MAX64},
        {"-922337203685477.5808", MIN64},
        {"922337203685477.5808", MAX64},
        {"-922337203685477.5809", MIN64},
        {"922337203685478", MAX64},
        {"99999999999999999999", MAX64},
        {"-99999999999999999999.9999", MIN64},
        // 21 sign and digit characters are read, the rest ignored
        {"000000000000000000001.5", 10000},
        {"-00000000000000000000123", 0},
        {"000000000000000001.2345", 12340},
    };
    // Each text goes through leTexto, valor, the const char* constructor and the std::string
    // constructor, and all four must give the same count.
    for (const auto& c : casos) {
        DecimalFixo d;
        EXPECT_EQ(d.leTexto(c.texto), c.contagem) << '"' << c.texto << '"';
        EXPECT_EQ(d.valor(), c.contagem) << '"' << c.texto << '"';
        EXPECT_EQ(DecimalFixo(c.texto).valor(), c.contagem) << '"' << c.texto << '"';
        EXPECT_EQ(DecimalFixo(std::string(c.texto)).valor(), c.contagem) << '"' << c.texto << '"';
    }
}

// A null text reads as 0 and, like unreadable text, overwrites the count held before instead of
// keeping it.
TEST(DecimalFixo, NuloLeZeroESubstituiValorAnterior) {
    const char* nulo = nullptr;
    EXPECT_EQ(DecimalFixo(nulo).valor(), 0);
    DecimalFixo d("3");
    EXPECT_EQ(d.leTexto(nulo), 0);
    EXPECT_EQ(d.valor(), 0);
    d.leTexto("3");
    EXPECT_EQ(d.leTexto("xyz"), 0);
}

// Saturation holds at any length: 100000 nines clamp to the int64 ends, and a fraction of nines
// stops at four decimals, 1.9999 or 19999.
TEST(DecimalFixo, TextosMuitoLongosSaturamSemEstouro) {
    const std::string noves(100000, '9');
    EXPECT_EQ(DecimalFixo(noves).valor(), MAX64);
    EXPECT_EQ(DecimalFixo("-" + noves).valor(), MIN64);
    EXPECT_EQ(DecimalFixo(noves + "." + noves).valor(), MAX64);
    EXPECT_EQ(DecimalFixo("1." + noves).valor(), 19999);
    // Leading zeros count toward the characters read.
    EXPECT_EQ(DecimalFixo(std::string(5000, '0') + "7").valor(), 0);
}

struct CasoFormataFixo {
    std::int64_t contagem;
    int decimais;
    const char* esperado;
    std::int64_t arredondado;  // the count kept by the object afterwards
};

// formata rounds the held count to the given decimals, half to even by magnitude, prints it and
// keeps the rounded count; 12350 at 2 decimals is 1.23 with exactly half left after an odd 3, so
// it rises to 1.24 and the object keeps 12400.
TEST(DecimalFixo, FormataArredondaMetadeParaPar) {
    // MAX64 at 0 decimals is 922337203685477.5807; going up would give 922337203685478, whose
    // count passes MAX64, so the fraction is cut and the object keeps 9223372036854770000.
    const CasoFormataFixo casos[] = {
        {15000, 2, "1.50", 15000},
        {12345, 2, "1.23", 12300},
        {12355, 2, "1.24", 12400},   // more than half goes up
        {12350, 2, "1.24", 12400},   // exact half after an odd digit goes up
        {12250, 2, "1.22", 12200},   // exact half after an even digit stays
        {12251, 2, "1.23", 12300},
        {25000, 0, "2", 20000},
        {35000, 0, "4", 40000},
        {5000, 0, "0", 0},
        {15000, 0, "2", 20000},
        {-15000, 2, "-1.50", -15000},
        {-12350, 2, "-1.24", -12400},  // by magnitude, sign kept
        {-12250, 2, "-1.22", -12200},
        {-5, 2, "0.00", 0},            // never "-0.00"
        {-5000, 0, "0", 0},
        {-15001, 0, "-2", -20000},
        {123456789, 4, "12345.6789", 123456789},
        {123456789, 3, "12345.679", 123456790},
        {99995, 1, "10.0", 100000},
        {0, 4, "0.0000", 0},
        {7, 4, "0.0007", 7},
        {-7, 4, "-0.0007", -7},
        {12345, 9, "1.2345", 12345},  // decimals clamped to 0..4
        {12345, -1, "1", 10000},
        {MIN64, 4, "-922337203685477.5808", MIN64},
        {MAX64, 4, "922337203685477.5807", MAX64},
        // rounding up would leave the int64 range: cut instead
        {MAX64, 0, "922337203685477", 9223372036854770000},
        {MIN64, 2, "-922337203685477.58", -9223372036854775800},
        {MIN64, 0, "-922337203685477", -9223372036854770000},
    };
    for (const auto& c : casos) {
        // daContagem sets the raw count directly, with no text read.
        DecimalFixo d = DecimalFixo::daContagem(c.contagem);
        EXPECT_EQ(d.formata(c.decimais), c.esperado) << c.contagem << " / " << c.decimais;
        EXPECT_EQ(d.valor(), c.arredondado) << c.contagem << " / " << c.decimais;
    }
}

// The comparison operators take a raw count of ten-thousandths, not units: 1.5 equals 15000, and
// 0.0001 equals 1.
TEST(DecimalFixo, ComparaComContagemBruta) {
    DecimalFixo d("1.5");
    EXPECT_FALSE(d != 15000);
    EXPECT_TRUE(d != 1500);
    EXPECT_TRUE(DecimalFixo("abc") == 0);
    EXPECT_FALSE(DecimalFixo("0.0001") != 1);
}

// ------------------------------------------------------------ DecimalGrande

struct CasoLeituraGrande {
    const char* texto;
    // Every digit kept, with no sign, point or leading zeros; "0" for zero.
    const char* digitos;
    // 1 for zero even when the text began with "-", as the "-0" rows show.
    int sinal;
    // How many of the digits lie after the point; trailing zeros stay, "007.50" giving 2, but a
    // zero value has 0.
    int escala;
};

// Reading stops at the first character outside the form: "1.2.3" keeps 1.2, "1e5" keeps 1, and
// since "+" is not a sign "+1" reads as zero.
TEST(DecimalGrande, LeTextoNormaliza) {
    const CasoLeituraGrande casos[] = {
        {"007.50", "750", 1, 2},
        {"-0", "0", 1, 0},
        {"-0.00", "0", 1, 0},
        {"0.05", "5", 1, 2},
        {".05", "5", 1, 2},
        {"-.5", "5", -1, 1},
        {"  -1.5xyz", "15", -1, 1},
        {"12.", "12", 1, 0},
        {"1.2.3", "12", 1, 1},
        {"abc", "0", 1, 0},
        {"", "0", 1, 0},
        {"-", "0", 1, 0},
        {".", "0", 1, 0},
        {"+1", "0", 1, 0},
        {"1e5", "1", 1, 0},
        {"123456789012345678901234567890.123456789", "123456789012345678901234567890123456789", 1, 9},
    };
    for (const auto& c : casos) {
        const DecimalGrande d(c.texto);
        EXPECT_EQ(d.digitos, c.digitos) << '"' << c.texto << '"';
        EXPECT_EQ(d.sinal, c.sinal) << '"' << c.texto << '"';
        EXPECT_EQ(d.escala, c.escala) << '"' << c.texto << '"';
        // The std::string constructor must read the same value as the const char* one.
        const DecimalGrande s{std::string(c.texto)};
        EXPECT_EQ(s.texto(), d.texto()) << '"' << c.texto << '"';
    }
    // A null text and the default constructor both give zero.
    const char* nulo = nullptr;
    EXPECT_EQ(DecimalGrande(nulo).texto(), "0");
    EXPECT_EQ(DecimalGrande().texto(), "0");
}

// ehZero and negativo go by value, so -0.000 is zero and not negative, while texto keeps the
// escala and prints -0.050 with its trailing zero.
TEST(DecimalGrande, AcessoresDeSinalEZero) {
    EXPECT_TRUE(DecimalGrande("-0.000").ehZero());
    EXPECT_FALSE(DecimalGrande("-0.000").negativo());
    EXPECT_TRUE(DecimalGrande("-0.001").negativo());
    EXPECT_FALSE(DecimalGrande("0.001").ehZero());
    EXPECT_EQ(DecimalGrande("-0.050").texto(), "-0.050");
    EXPECT_EQ(DecimalGrande("12").texto(), "12");
}

// separaSinal moves a leading "-" out of digitos into sinal and drops the leading zeros, leaving
// escala alone, so "-000120" with escala 2 prints as -1.20; on an all-zero string
// removeZerosEsquerda leaves "0" with sinal 1 and escala 0.
TEST(DecimalGrande, NormalizacaoManual) {
    DecimalGrande d;
    d.digitos = "-000120";
    d.escala = 2;
    d.separaSinal();
    EXPECT_EQ(d.digitos, "120");
    EXPECT_EQ(d.sinal, -1);
    EXPECT_EQ(d.texto(), "-1.20");

    d.digitos = "0000";
    d.sinal = -1;
    d.escala = 3;
    d.removeZerosEsquerda();
    EXPECT_EQ(d.digitos, "0");
    EXPECT_EQ(d.sinal, 1);
    EXPECT_EQ(d.escala, 0);
}

// At most 199 sign and digit characters are read, the point not counted: 199 ones fill the limit
// before ".5"; "-" takes one, leaving 198 ones; in "0." the zero takes one, leaving 198 decimals.
TEST(DecimalGrande, TextosMuitoLongosLeemNoMaximo199Caracteres) {
    const std::string uns(100000, '1');
    const DecimalGrande a(uns + ".5");
    EXPECT_EQ(a.digitos, std::string(199, '1'));
    EXPECT_EQ(a.escala, 0);

    const DecimalGrande b("-" + uns);
    EXPECT_EQ(b.digitos, std::string(198, '1'));
    EXPECT_EQ(b.sinal, -1);

    const DecimalGrande c("0." + uns);
    EXPECT_EQ(c.digitos, std::string(198, '1'));
    EXPECT_EQ(c.escala, 198);
}

enum class Op { Soma, Subtrai, Multiplica, Divide };

struct CasoOperacao {
    const char* a;
    Op op;
    const char* b;
    const char* esperado;  // texto() of the result: its escala shows
};

// Operands are first brought to the larger escala and a product's escala is the sum of both, so
// 1.5 × 2.25 prints with 4 decimals as 3.3750; a quotient carries 5 decimals cut toward zero
// (0.001 / 0.0003 gives 3.33333), and a zero result prints as plain "0".
TEST(DecimalGrande, OperacoesExatas) {
    const CasoOperacao casos[] = {
        {"1.5", Op::Soma, "2.25", "3.75"},
        {"1.5", Op::Subtrai, "2.25", "-0.75"},
        {"1.5", Op::Multiplica, "2.25", "3.3750"},
        {"2", Op::Divide, "3", "0.66666"},
        {"-2", Op::Divide, "3", "-0.66666"},
        {"2", Op::Divide, "-3", "-0.66666"},
        {"-2", Op::Divide, "-3", "0.66666"},
        {"1681", Op::Divide, "100", "16.81000"},
        // unlike signs cross over between sum and difference
        {"-1.5", Op::Soma, "2.25", "0.75"},
        {"1.5", Op::Soma, "-2.25", "-0.75"},
        {"-1.5", Op::Soma, "-2.25", "-3.75"},
        {"-1.5", Op::Subtrai, "-2.25", "0.75"},
        {"-1.5", Op::Subtrai, "2.25", "-3.75"},
        {"1.5", Op::Subtrai, "-2.25", "3.75"},
        // zero results are plain zero, never negative
        {"1.50", Op::Subtrai, "1.5", "0"},
        {"-1.5", Op::Soma, "1.50", "0"},
        {"-1.5", Op::Multiplica, "0", "0"},
        {"1", Op::Divide, "-300000", "0"},
        {"0", Op::Subtrai, "5", "-5"},
        {"0", Op::Soma, "0.001", "0.001"},
        // carries and borrows across the whole number
        {"99999999999999999999.99", Op::Soma, "0.01", "100000000000000000000.00"},
        {"100000000000000000000", Op::Subtrai, "0.001", "99999999999999999999.999"},
        {"-2", Op::Multiplica, "-3", "6"},
        {"0.1", Op::Multiplica, "0.01", "0.0010"},  // escala 2 × 2
        {"123456789012345678901234567890", Op::Multiplica, "987654321098765432109876543210",
         "121932631137021795226185032733622923332237463801111263526900"},
        // quotient cut toward zero at 5 decimals, whatever the scales
        {"1.1234567890", Op::Divide, "2", "0.56172"},
        {"0.001", Op::Divide, "0.0003", "3.33333"},
        {"1", Op::Divide, "0.00000007", "14285714.28571"},
        {"10", Op::Divide, "4", "2.50000"},
        {"0.00001", Op::Divide, "3", "0"},
        {"121932631137021795226185032733622923332237463801111263526900", Op::Divide,
         "987654321098765432109876543210", "123456789012345678901234567890.00000"},
        // dividing by zero gives zero
        {"5", Op::Divide, "0", "0"},
        {"-5", Op::Divide, "0.000", "0"},
    };
    for (const auto& c : casos) {
        DecimalGrande a(c.a);
        const DecimalGrande b(c.b);
        DecimalGrande r;
        switch (c.op) {
        case Op::Soma: r = a.soma(b); break;
        case Op::Subtrai: r = a.subtrai(b); break;
        case Op::Multiplica: r = a.multiplica(b); break;
        case Op::Divide: r = a.divide(b); break;
        }
        // texto shows the result's escala, so the decimals count as well as the value; the operand
        // is then checked through formata(40) because its escala may grow while its value may not.
        EXPECT_EQ(r.texto(), c.esperado) << c.a << " op" << static_cast<int>(c.op) << ' ' << c.b;
        // The operand's value never changes.
        EXPECT_EQ(a.formata(40), DecimalGrande(c.a).formata(40)) << c.a;
    }
}

// The result carries five decimals, cut toward zero, so 1681 becomes 16.81000 and 0.001 becomes
// 0.00001.
TEST(DecimalGrande, DividePorCem) {
    EXPECT_EQ(DecimalGrande("1681").dividePorCem().texto(), "16.81000");
    EXPECT_EQ(DecimalGrande("-10").dividePorCem().texto(), "-0.10000");
    EXPECT_EQ(DecimalGrande("0.001").dividePorCem().texto(), "0.00001");
    EXPECT_EQ(DecimalGrande("-0.0001").dividePorCem().texto(), "0");  // cut to zero, no sign
}

// soma brings its own object to the larger escala, so a prints 1.50 afterwards with its value
// unchanged, while a zero object still prints "0".
TEST(DecimalGrande, AlinhamentoDeEscalaMudaSoARepresentacaoDoObjeto) {
    DecimalGrande a("1.5");
    a.soma(DecimalGrande("2.25"));
    EXPECT_EQ(a.escala, 2);
    EXPECT_EQ(a.texto(), "1.50");
    // The larger escala now carries into a product.
    EXPECT_EQ(a.multiplica(DecimalGrande("2")).texto(), "3.0000");
    DecimalGrande zero;
    zero.soma(DecimalGrande("0.001"));
    EXPECT_EQ(zero.texto(), "0");
}

TEST(DecimalGrande, ProdutoDeFracoesLongasNaoPassaDaEscalaMaxima) {
    // 1.5 written with 20000 decimals: its square needs 40000, which escala
    // cannot hold; the trailing zeros give way and the value stays exact.
    DecimalGrande a;
    a.digitos = "15" + std::string(19999, '0');
    a.escala = 20000;
    const DecimalGrande q = a.multiplica(a);
    // The product's escala is held at MAXIMA_ESCALA, and the two maiorOuIgual checks in opposite
    // directions show the value still equals 2.25.
    EXPECT_EQ(q.escala, DecimalGrande::MAXIMA_ESCALA);
    EXPECT_EQ(q.formata(4), "2.2500");
    EXPECT_TRUE(q.maiorOuIgual(DecimalGrande("2.25")) && DecimalGrande("2.25").maiorOuIgual(q));

    // 10^-20000 squared is below the last place kept: cut to zero.
    DecimalGrande b;
    b.digitos = "1";
    b.escala = 20000;
    EXPECT_EQ(b.multiplica(b).texto(), "0");
    // The same tiny value as a dividend or divisor stays well defined.
    EXPECT_EQ(b.divide(DecimalGrande("3")).texto(), "0");
    // Dividing 1 by 10^-20000 gives 10^20000, printed at 0 decimals as a 1 and 20000 zeros.
    EXPECT_EQ(DecimalGrande("1").divide(b).formata(0), "1" + std::string(20000, '0'));
}

// acumula adds into its own object and returns a copy of the new total; 106.875 plus -6.875 keeps
// escala 3 and prints as 100.000.
TEST(DecimalGrande, AcumulaSomaNoObjetoEDevolveCopia) {
    DecimalGrande total;
    const char* parcelas[] = {"10.25", "-3.5", "0.125", "100"};
    for (const char* p : parcelas) total.acumula(DecimalGrande(p));
    EXPECT_EQ(total.texto(), "106.875");
    DecimalGrande copia = total.acumula(DecimalGrande("-6.875"));
    EXPECT_EQ(copia.texto(), "100.000");
    EXPECT_EQ(total.texto(), "100.000");
    copia.acumula(DecimalGrande("1"));
    EXPECT_EQ(total.texto(), "100.000");  // an independent copy
}

struct CasoArredonda {
    const char* valor;
    int decimais;
    const char* esperado;
};

// arredonda rounds half to even on the magnitude, keeps the sign, changes its own object and
// returns the same value; -2.6250 to 2 decimals leaves exactly half after an even 2 and stays
// -2.62, while -2.6350 rises to -2.64, and a zero result prints "0" with no decimals.
TEST(DecimalGrande, ArredondaMetadeParaParPelaMagnitude) {
    const CasoArredonda casos[] = {
        {"2.6250", 2, "2.62"},
        {"2.6350", 2, "2.64"},
        {"2.6251", 2, "2.63"},
        {"-2.6260", 2, "-2.63"},
        {"-2.6240", 2, "-2.62"},
        {"-2.6250", 2, "-2.62"},
        {"-2.6350", 2, "-2.64"},
        {"0.0040", 2, "0"},
        {"-0.0040", 2, "0"},
        {"-0.005", 2, "0"},  // exact half of an even zero: no "-0"
        {"-0.015", 2, "-0.02"},
        {"0.05", 1, "0"},
        {"0.15", 1, "0.2"},
        {"0.25", 1, "0.2"},
        {"0.2500000000001", 1, "0.3"},  // anything past the half goes up
        {"9.995", 2, "10.00"},
        {"-99.5", 0, "-100"},
        {"0.5", 0, "0"},
        {"1.5", 0, "2"},
        {"2.5", 0, "2"},
        {"1.5", 3, "1.500"},  // a shorter fraction is padded
        {"7", 2, "7.00"},
        {"1.25", 2, "1.25"},
        {"1.26", -3, "1"},    // negative decimals count as 0
        {"0", 2, "0"},
    };
    for (const auto& c : casos) {
        DecimalGrande d(c.valor);
        const DecimalGrande r = d.arredonda(c.decimais);
        EXPECT_EQ(r.texto(), c.esperado) << c.valor << " / " << c.decimais;
        EXPECT_EQ(d.texto(), c.esperado) << c.valor << " / " << c.decimais;
        // A zero result must have sinal 1; for a nonzero result the check compares sinal with
        // itself.
        EXPECT_EQ(r.sinal, r.ehZero() ? 1 : r.sinal) << c.valor;
    }
}

struct CasoFormataGrande {
    const char* valor;
    int decimais;
    // 0 means no thousands separator.
    char milhar;
    char decimal;
    const char* esperado;
};

// formata rounds half to even and pads to exactly the decimals asked, so zero prints "0.00" here
// where texto prints "0"; digits are grouped in threes leftward from the point, no sign is printed
// when the rounded value is zero, and the object itself is left unchanged.
TEST(DecimalGrande, FormataComOuSemSeparadorDeMilhar) {
    const CasoFormataGrande casos[] = {
        {"1234567.891", 2, ',', '.', "1,234,567.89"},
        {"1234567.891", 2, 0, '.', "1234567.89"},
        {"1234.5", 2, '.', ',', "1.234,50"},
        {"0.05", 2, 0, '.', "0.05"},
        {"0.4", 0, 0, '.', "0"},
        {"-3.5", 1, 0, '.', "-3.5"},
        {"-0.004", 2, 0, '.', "0.00"},
        {"0", 3, ',', '.', "0.000"},
        {"123", 2, ',', '.', "123.00"},
        {"123456", 0, ',', '.', "123,456"},
        {"1234", 0, ',', '.', "1,234"},
        {"-1234567", 0, ',', '.', "-1,234,567"},
        {"999.995", 2, ',', '.', "1,000.00"},
        {"0.125", 2, ',', '.', "0.12"},
        {"0.000001", 8, 0, '.', "0.00000100"},
        {"1.5", 2, 0, 0, "1.50"},  // no decimal separator given: "."
        {"2.5", 0, 0, '.', "2"},
        {"12345678901234567890123456789012345678901234567890123456789.5", 2, ',', '.',
         "12,345,678,901,234,567,890,123,456,789,012,345,678,901,234,567,890,123,456,789.50"},
    };
    for (const auto& c : casos) {
        const DecimalGrande d(c.valor);
        const std::string antes = d.texto();
        EXPECT_EQ(d.formata(c.decimais, c.milhar, c.decimal), c.esperado) << c.valor << " / " << c.decimais;
        EXPECT_EQ(d.texto(), antes) << "formata changed " << c.valor;
    }
}

struct CasoComparacao {
    const char* a;
    const char* b;
    bool maior;
    bool maiorOuIgual;
};

// maiorQue and maiorOuIgual compare values, not text: 1.50 equals 1.5, 0 equals -0, and among
// negatives the smaller magnitude is the greater, -1.5 above -2.
TEST(DecimalGrande, ComparacoesNumericas) {
    const CasoComparacao casos[] = {
        {"1.5", "2", false, false},
        {"0.01", "0", true, true},
        {"0", "0", false, true},
        {"0", "-0", false, true},
        {"0.00", "0", false, true},
        {"-0.01", "0", false, false},
        {"0", "-0.001", true, true},
        {"2", "1.99", true, true},
        {"1.50", "1.5", false, true},
        {"-1.5", "-2", true, true},
        {"-2", "-1.5", false, false},
        {"10", "9.999", true, true},
        {"100000000000000000000000000001", "100000000000000000000000000000.9", true, true},
        {"-0.0000001", "-0.000001", true, true},
    };
    for (const auto& c : casos) {
        const DecimalGrande a(c.a), b(c.b);
        EXPECT_EQ(a.maiorQue(b), c.maior) << c.a << " > " << c.b;
        EXPECT_EQ(a.maiorOuIgual(b), c.maiorOuIgual) << c.a << " >= " << c.b;
    }
}

}  // namespace
