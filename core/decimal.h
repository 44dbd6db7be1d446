// Exact money arithmetic. Amounts, quantities and tax figures never pass
// through floating point:
//  - DecimalFixo: a signed 64-bit count of ten-thousandths (1.5 is 15000);
//  - DecimalGrande: a decimal digit text with a sign and a scale, for exact
//    sums, products and percentages of any length.
// Both round half to even, and neither ever writes a zero with a minus
// sign. Values are plain objects of one thread; formatting returns a new
// string, so any number of threads may format their own values at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class DecimalFixo {
public:
    // Ten-thousandths per unit.
    static constexpr std::int64_t UNIDADE = 10000;
    // Sign and digit characters read at most; the rest of a longer number
    // is ignored like any text after it.
    static constexpr int MAXIMO_CARACTERES = 21;

    DecimalFixo() = default;
    // Zero when the text is NULL, else as leTexto.
    explicit DecimalFixo(const char* texto);
    explicit DecimalFixo(const std::string& texto);

    // A value from its raw count of ten-thousandths.
    static DecimalFixo daContagem(std::int64_t contagem);

    // Reads leading blanks, an optional "-", digits, and optionally "."
    // with up to 4 more digits (later decimals are cut, not rounded); the
    // rest of the text is ignored, and a text without digits (or NULL)
    // reads as 0. Stores and returns the count. A number too large for the
    // count saturates at the nearest int64 limit (INT64_MAX or INT64_MIN):
    // such amounts are far beyond any document, and a pinned extreme is
    // easy to spot where a wrapped value would not be.
    std::int64_t leTexto(const char* texto);
    std::int64_t leTexto(std::string_view texto);

    // The raw count of ten-thousandths.
    std::int64_t valor() const { return valor_; }

    bool operator!=(std::int64_t contagem) const { return valor_ != contagem; }
    bool operator==(std::int64_t contagem) const { return valor_ == contagem; }

    // The value with exactly `decimais` decimals (0 to 4; others are
    // clamped) after ".", at least one integer digit, no grouping, "-"
    // before a negative non-zero value. With fewer than 4 decimals the
    // stored count itself is first rounded half to even (by magnitude), so
    // the object keeps the rounded value. At the very ends of the int64
    // range, where rounding up cannot be stored, the value is cut instead.
    std::string formata(int decimais);

private:
    std::int64_t valor_ = 0;
};

// The value is sinal × (digitos read as an integer) × 10^-escala; 0.05 is
// "5" with escala 2. Invariants kept by every operation: digitos holds only
// decimal digits with no leading zeros (zero is "0"), sinal is +1 or -1,
// escala is not negative, and zero is always "0", +1, escala 0. Trailing
// zeros of the fraction stay (1.50 is "150" with escala 2).
//
// Arithmetic aligns scales first by appending zeros to the operand with
// the smaller escala: this is done on `this` too (its value is unchanged,
// its escala may grow) and on a copy of the other operand.
class DecimalGrande {
public:
    // Sign and digit characters read at most; the rest of a longer number
    // is ignored like any text after it.
    static constexpr int MAXIMO_CARACTERES = 199;
    // Digits kept after the decimal point at most (the range of escala);
    // only a product of products of very long fractions reaches it, and
    // the fraction is then cut toward zero.
    static constexpr int MAXIMA_ESCALA = INT16_MAX;

    std::string digitos = "0";
    std::int16_t sinal = 1;
    std::int16_t escala = 0;

    DecimalGrande() = default;
    // Zero when the text is NULL, else as leTexto.
    explicit DecimalGrande(const char* texto);
    explicit DecimalGrande(const std::string& texto);

    // Reads leading blanks, an optional "-", the integer digits and, after
    // a ".", the fraction digits (escala = their count, trailing zeros
    // included); then separaSinal. The rest of the text is ignored; a text
    // without digits reads as zero.
    void leTexto(const char* texto);
    void leTexto(std::string_view texto);

    // Removes leading zeros of digitos; nothing left makes the value zero.
    void removeZerosEsquerda();
    // Takes a leading "-" of digitos into sinal (-1, else +1), then
    // removeZerosEsquerda.
    void separaSinal();

    // Exact sum and difference, escala the larger of the two.
    DecimalGrande soma(DecimalGrande outro);
    DecimalGrande subtrai(DecimalGrande outro);
    // Adds the other into this and returns a copy of the new value.
    DecimalGrande acumula(DecimalGrande outro);
    // Exact product; with both scales aligned to S the result has escala
    // 2 × S.
    DecimalGrande multiplica(DecimalGrande outro);
    // Quotient cut toward zero to 5 decimals (escala 5). Dividing by zero
    // gives zero.
    DecimalGrande divide(DecimalGrande divisor);
    // divide by 100: a percentage as a factor.
    DecimalGrande dividePorCem();

    // Rounds this to `decimais` decimals (negative counts as 0) half to
    // even by magnitude and returns the new value. A shorter fraction is
    // padded with zeros, so a non-zero result has exactly that escala.
    DecimalGrande arredonda(int decimais);

    // Numeric comparisons.
    bool maiorQue(const DecimalGrande& outro) const;
    bool maiorOuIgual(const DecimalGrande& outro) const;

    // A copy rounded to `decimais` (this unchanged), written as: "-" for a
    // negative non-zero value, the integer digits ("0" below 1) grouped in
    // threes with `milhar` when it is not 0, then, for decimais above 0,
    // `separadorDecimal` (a 0 there writes ".") and exactly that many
    // fraction digits.
    std::string formata(int decimais, char milhar = 0, char separadorDecimal = '.') const;

    bool ehZero() const;
    bool negativo() const { return sinal < 0 && !ehZero(); }
    // The exact value in plain text: its own escala, "." and no grouping
    // ("-0.05", "1.50", "0").
    std::string texto() const;

private:
    void alinhaEscala(int novaEscala);
};
