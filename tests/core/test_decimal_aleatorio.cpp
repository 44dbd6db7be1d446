// Money arithmetic against __int128: thousands of random values of both
// signs, small and large magnitudes and different scales, with every
// expected result computed here on plain integers.
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

using i128 = __int128;

constexpr int CASOS = 4000;

// Multiplies 1 by ten n times, so n of zero or less gives 1; potencia10(3) is 1000.
i128 potencia10(int n) {
    i128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

i128 absoluto(i128 v) { return v < 0 ? -v : v; }

std::string inteiro_texto(i128 v) {
    if (v == 0) return "0";
    std::string r;
    // Digits come from the lowest end and are each inserted at the front, so -120 builds "0",
    // "20", "120", and the sign is added last.
    for (i128 m = absoluto(v); m > 0; m /= 10) r.insert(r.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    if (v < 0) r.insert(r.begin(), '-');
    return r;
}

// v × 10^-escala as plain text with exactly `escala` decimals; zero is "0".
std::string texto_esperado(i128 v, int escala) {
    if (v == 0) return "0";
    std::string d = inteiro_texto(absoluto(v));
    // Pads with leading zeros so that one digit is left before the point: v = 5 at escala 3
    // becomes "0005", then "0.005".
    if (static_cast<int>(d.size()) <= escala) d.insert(0, escala + 1 - d.size(), '0');
    if (escala > 0) d.insert(d.size() - escala, ".");
    return (v < 0 ? "-" : "") + d;
}

// v at `escala` rounded half to even to n decimals (n < escala).
i128 arredonda_par(i128 v, int escala, int n) {
    // The rounding works on the magnitude and restores the sign at the end. Ties go to an even
    // quotient: -125 at escala 2 to n = 1 gives q = 12 with resto 5, which stays -12, while 135
    // gives q = 13, which becomes 14.
    const i128 passo = potencia10(escala - n);
    const i128 m = absoluto(v);
    i128 q = m / passo;
    const i128 resto = m % passo;
    if (2 * resto > passo || (2 * resto == passo && q % 2 == 1)) ++q;
    return v < 0 ? -q : q;
}

struct Numero {
    i128 valor;  // count of 10^-escala
    int escala;
    // Zero reads back with escala 0.
    int escalaLida() const { return valor == 0 ? 0 : escala; }
    std::string texto() const { return texto_esperado(valor, escala); }
};

// A seeded mt19937_64, so each test draws the same sequence on every run from its fixed seed.
class Aleatorio {
public:
    explicit Aleatorio(std::uint64_t semente) : gerador_(semente) {}

    // Both ends are inclusive, and each call builds a new distribution over the shared generator.
    int entre(int a, int b) { return std::uniform_int_distribution<int>(a, b)(gerador_); }

    // A magnitude of up to `maxDigitos` digits, often small, sometimes 0.
    i128 magnitude(int maxDigitos) {
        const int sorte = entre(0, 9);
        if (sorte == 0) return 0;
        // One draw in ten is zero and four in ten have at most 4 digits. Leading draws may be 0,
        // so a number can have fewer significant digits than were drawn.
        const int digitos = sorte < 5 ? entre(1, std::min(4, maxDigitos)) : entre(1, maxDigitos);
        i128 m = 0;
        for (int k = 0; k < digitos; ++k) m = m * 10 + entre(0, 9);
        return m;
    }

    Numero numero(int maxDigitos, int maxEscala) {
        i128 m = magnitude(maxDigitos);
        // Ties matter for rounding: end some values in an exact 5.
        if (entre(0, 7) == 0) m = m * 10 + 5;
        // Sign and scale are drawn independently; a zero magnitude stays 0 whatever sign is drawn.
        return {entre(0, 1) ? -m : m, entre(0, maxEscala)};
    }

    std::int64_t contagem() {
        // Each quarter of the draws is near the int64 minimum, near the maximum, small, or a full
        // 64-bit draw converted to signed, which can give either sign.
        switch (entre(0, 3)) {
        case 0: return std::numeric_limits<std::int64_t>::min() + entre(0, 20000);
        case 1: return std::numeric_limits<std::int64_t>::max() - entre(0, 20000);
        case 2: return entre(-200000, 200000);
        default: return static_cast<std::int64_t>(gerador_());
        }
    }

private:
    std::mt19937_64 gerador_;
};

void alinha(const Numero& a, const Numero& b, i128& va, i128& vb, int& s) {
    s = std::max(a.escalaLida(), b.escalaLida());
    va = a.valor * potencia10(s - a.escalaLida());
    vb = b.valor * potencia10(s - b.escalaLida());
}

TEST(DecimalGrandeAleatorio, SomaESubtracao) {
    Aleatorio r(20240611);
    for (int i = 0; i < CASOS; ++i) {
        const Numero a = r.numero(30, 6), b = r.numero(30, 6);
        i128 va, vb;
        int s;
        alinha(a, b, va, vb, s);
        DecimalGrande x(a.texto()), y(a.texto());
        const DecimalGrande soma = x.soma(DecimalGrande(b.texto()));
        const DecimalGrande diferenca = y.subtrai(DecimalGrande(b.texto()));
        // The result keeps the aligned scale with trailing zeros: 1.5 + 0.5 is expected as "2.0".
        ASSERT_EQ(soma.texto(), texto_esperado(va + vb, s)) << a.texto() << " + " << b.texto();
        ASSERT_EQ(diferenca.texto(), texto_esperado(va - vb, s)) << a.texto() << " - " << b.texto();
    }
}

TEST(DecimalGrandeAleatorio, Multiplicacao) {
    Aleatorio r(77);
    for (int i = 0; i < CASOS; ++i) {
        const Numero a = r.numero(12, 6), b = r.numero(12, 6);
        i128 va, vb;
        int s;
        alinha(a, b, va, vb, s);
        DecimalGrande x(a.texto());
        // The expected scale is 2 × s, not the sum of the two scales: 1.5 × 2.25 gives 150 × 225 =
        // 33750 at scale 4, which is "3.3750".
        ASSERT_EQ(x.multiplica(DecimalGrande(b.texto())).texto(), texto_esperado(va * vb, 2 * s))
            << a.texto() << " * " << b.texto();
    }
}

TEST(DecimalGrandeAleatorio, DivisaoCortadaEmCincoDecimais) {
    Aleatorio r(4242);
    for (int i = 0; i < CASOS; ++i) {
        const Numero a = r.numero(24, 12), b = r.numero(14, 6);
        // A zero divisor expects "0".
        i128 q = 0;
        if (b.valor != 0) {
            // a / b × 10^5, truncated: C++ integer division cuts toward zero.
            const int k = 5 + b.escalaLida() - a.escalaLida();
            if (k >= 0)
                q = a.valor * potencia10(k) / b.valor;
            else
                q = a.valor / (b.valor * potencia10(-k));
        }
        DecimalGrande x(a.texto());
        ASSERT_EQ(x.divide(DecimalGrande(b.texto())).texto(), texto_esperado(q, 5))
            << a.texto() << " / " << b.texto();
    }
}

TEST(DecimalGrandeAleatorio, ArredondamentoEFormatacao) {
    Aleatorio r(1108);
    for (int i = 0; i < CASOS; ++i) {
        const Numero a = r.numero(28, 8);
        const int n = r.entre(0, 8);
        i128 v;
        // With at least as many decimals requested, the value is only padded: 1.5 to n = 3 is
        // 1500, which is "1.500".
        if (a.escalaLida() <= n)
            v = a.valor * potencia10(n - a.escalaLida());
        else
            v = arredonda_par(a.valor, a.escalaLida(), n);
        const DecimalGrande d(a.texto());
        DecimalGrande copia = d;
        ASSERT_EQ(copia.arredonda(n).texto(), texto_esperado(v, n)) << a.texto() << " / " << n;

        // formata: the same digits, always n decimals, grouped when asked.
        std::string esperado = texto_esperado(v, n);
        // formata shows zero with all n decimals, while texto_esperado gives a bare "0".
        if (v == 0 && n > 0) esperado = "0." + std::string(n, '0');
        ASSERT_EQ(d.formata(n), esperado) << a.texto() << " / " << n;
        const bool negativo = esperado[0] == '-';
        std::size_t fim = esperado.find('.');
        if (fim == std::string::npos) fim = esperado.size();
        // Spaces are inserted every three digits, walking left from the point; p only decreases,
        // so earlier inserts don't move later positions. "-1234567.50" becomes "-1234 567.50",
        // then "-1 234 567.50", and the loop stops before a group would sit right after the sign.
        for (std::size_t p = fim; p > (negativo ? 4u : 3u); p -= 3) esperado.insert(p - 3, " ");
        // The point becomes a comma only when there are decimals.
        if (n > 0) esperado[esperado.rfind('.')] = ',';
        ASSERT_EQ(d.formata(n, ' ', ','), esperado) << a.texto() << " / " << n;
    }
}

TEST(DecimalGrandeAleatorio, Comparacoes) {
    Aleatorio r(9);
    for (int i = 0; i < CASOS; ++i) {
        // Half of the first operands are at most 4 digits, so operands of very different sizes
        // meet.
        const Numero a = r.numero(r.entre(0, 1) ? 4 : 30, 6);
        // Near neighbours as well: equal values at other scales, ±1 unit.
        Numero b = r.numero(30, 6);
        switch (r.entre(0, 3)) {
        // This gives the same value two scales up: 1.5 becomes 1.500, which must compare equal.
        // The other branch moves by at most one unit at a's scale, and the last two draws keep the
        // independent b.
        case 0: b = {a.valor * 100, a.escala + 2}; break;
        case 1: b = {a.valor + r.entre(-1, 1), a.escala}; break;
        default: break;
        }
        i128 va, vb;
        int s;
        alinha(a, b, va, vb, s);
        const DecimalGrande x(a.texto()), y(b.texto());
        ASSERT_EQ(x.maiorQue(y), va > vb) << a.texto() << " > " << b.texto();
        ASSERT_EQ(x.maiorOuIgual(y), va >= vb) << a.texto() << " >= " << b.texto();
    }
}

// ------------------------------------------------------------- DecimalFixo

TEST(DecimalFixoAleatorio, FormataComoInteiros) {
    Aleatorio r(31337);
    for (int i = 0; i < CASOS; ++i) {
        const std::int64_t c = r.contagem();
        const int n = r.entre(0, 4);
        // c counts units of 10^-4. For c = 12345 (1.2345) and n = 2, the quotient is 123 with
        // resto 45, so the expected text is "1.23".
        i128 v = n == 4 ? c : arredonda_par(c, 4, n);
        // valor() is checked against the rounded value scaled back to 4 decimals; in the example
        // above that is 12300.
        i128 guardado = v * potencia10(4 - n);
        // Rounding up past the int64 ends is cut instead.
        if (guardado > std::numeric_limits<std::int64_t>::max() || guardado < std::numeric_limits<std::int64_t>::min()) {
            // The int64 maximum ends in 5807, so at n = 0 rounding up would pass the maximum. Here
            // the division cuts toward zero instead, giving 922337203685477.
            v = c / static_cast<std::int64_t>(potencia10(4 - n));
            guardado = v * potencia10(4 - n);
        }
        std::string esperado = texto_esperado(v, n);
        if (v == 0) esperado = n > 0 ? "0." + std::string(n, '0') : "0";
        DecimalFixo d = DecimalFixo::daContagem(c);
        ASSERT_EQ(d.formata(n), esperado) << inteiro_texto(c) << " / " << n;
        ASSERT_EQ(d.valor(), static_cast<std::int64_t>(guardado)) << inteiro_texto(c) << " / " << n;
    }
}

TEST(DecimalFixoAleatorio, LeituraSaturaSemEstouro) {
    Aleatorio r(5150);
    const i128 maximo = std::numeric_limits<std::int64_t>::max();
    const i128 minimo = std::numeric_limits<std::int64_t>::min();
    for (int i = 0; i < CASOS; ++i) {
        const bool negativo = r.entre(0, 1);
        std::string inteiro, fracao;
        const int nInteiro = r.entre(0, 24), nFracao = r.entre(0, 7);
        for (int k = 0; k < nInteiro; ++k) inteiro.push_back(static_cast<char>('0' + r.entre(0, 9)));
        for (int k = 0; k < nFracao; ++k) fracao.push_back(static_cast<char>('0' + r.entre(0, 9)));
        const bool temPonto = r.entre(0, 3) != 0;
        // Trailing letters follow the number and must be ignored by the reader.
        const std::string texto = (negativo ? "-" : "") + inteiro + (temPonto ? "." : "") + fracao + "xyz";
        if (!temPonto) {
            inteiro += fracao;  // without a point they are one run of digits
            fracao.clear();
        }

        // Expected: the 21 sign and digit characters, at most 4 decimals.
        int lidos = negativo ? 1 : 0;
        i128 m = 0;
        bool algum = false;
        int decimais = 0;
        for (char c : inteiro) {
            // At most 21 characters are read, the sign included; further digits are dropped, not
            // scaled.
            if (lidos == 21) break;
            m = m * 10 + (c - '0');
            ++lidos;
            algum = true;
        }
        // Decimals are read only after a point, when every integer digit was taken and room
        // remains.
        if (temPonto && lidos < 21 && lidos - (negativo ? 1 : 0) == static_cast<int>(inteiro.size())) {
            for (char c : fracao) {
                if (lidos == 21 || decimais == 4) break;
                m = m * 10 + (c - '0');
                ++lidos;
                ++decimais;
                algum = true;
            }
        }
        // Scaled to four decimals: "-12.3" gives m = 123 with 1 decimal, which becomes -12300. No
        // digits at all gives 0.
        i128 v = algum ? m * potencia10(4 - decimais) : 0;
        if (negativo) v = -v;
        // Out-of-range results saturate to the int64 ends.
        if (v > maximo) v = maximo;
        if (v < minimo) v = minimo;

        DecimalFixo d;
        ASSERT_EQ(d.leTexto(texto), static_cast<std::int64_t>(v)) << texto;
    }
}

}  // namespace
