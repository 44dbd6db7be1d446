// Exact money arithmetic on 64-bit counts and on decimal digit texts.
#include "core/decimal.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// The readers saturate at these magnitudes: INT64_MAX for a positive value, and one more,
// |INT64_MIN|, for a negative one.
constexpr std::uint64_t MAXIMO_POSITIVO = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t MAXIMO_NEGATIVO = MAXIMO_POSITIVO + 1;  // |INT64_MIN|

bool eh_branco(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool eh_digito(char c) { return c >= '0' && c <= '9'; }

std::size_t pula_brancos(std::string_view texto) {
    std::size_t i = 0;
    while (i < texto.size() && eh_branco(texto[i])) ++i;
    return i;
}

std::uint64_t magnitude(std::int64_t v) {
    // Unsigned negation is defined for INT64_MIN as well.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::int64_t com_sinal(std::uint64_t mag, bool negativo) {
    if (!negativo) return static_cast<std::int64_t>(mag);
    // 2^63 does not fit in int64_t, so it cannot be cast and then negated; INT64_MIN is returned
    // directly.
    if (mag == MAXIMO_NEGATIVO) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(mag);
}

// --- Magnitudes: texts of decimal digits read as non-negative integers ---

std::string_view sem_zeros(std::string_view d) {
    std::size_t i = 0;
    while (i < d.size() && d[i] == '0') ++i;
    return d.substr(i);
}

int compara_magnitudes(std::string_view a, std::string_view b) {
    a = sem_zeros(a);
    b = sem_zeros(b);
    // Once leading zeros are gone, the longer text is the larger; at equal length the character
    // order is the numeric order, since '0' to '9' are consecutive.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Digit by digit from the right with a carry.
std::string soma_magnitudes(std::string_view a, std::string_view b) {
    std::string r;
    r.reserve(std::max(a.size(), b.size()) + 1);
    std::size_t i = a.size(), j = b.size();
    int vai = 0;
    // The carry keeps the loop going past both texts: "95" + "7" gives digits 2, 0, 1, reversed to
    // "102". Leading zeros of the inputs survive into the result, and monta removes them.
    while (i > 0 || j > 0 || vai) {
        int s = vai;
        if (i > 0) s += a[--i] - '0';
        if (j > 0) s += b[--j] - '0';
        r.push_back(static_cast<char>('0' + s % 10));
        vai = s / 10;
    }
    std::reverse(r.begin(), r.end());
    return r.empty() ? std::string("0") : r;
}

// a − b for a ≥ b, digit by digit from the right with a borrow.
std::string subtrai_magnitudes(std::string_view a, std::string_view b) {
    std::string r;
    r.reserve(a.size());
    std::size_t i = a.size(), j = b.size();
    int empresta = 0;
    // Example: "100" − "1" borrows through both zeros and gives "099"; the result keeps the width
    // of a, and its leading zeros stay for the caller to strip.
    while (i > 0) {
        int s = (a[--i] - '0') - empresta;
        if (j > 0) s -= b[--j] - '0';
        empresta = s < 0 ? 1 : 0;
        if (s < 0) s += 10;
        r.push_back(static_cast<char>('0' + s));
    }
    std::reverse(r.begin(), r.end());
    return r.empty() ? std::string("0") : r;
}

// Schoolbook product, least significant digit first, then reversed.
std::string multiplica_magnitudes(std::string_view a, std::string_view b) {
    a = sem_zeros(a);
    b = sem_zeros(b);
    if (a.empty() || b.empty()) return "0";
    // Each cell holds a digit value from 0 to 9, so a step sums at most 9 + 81 + 8 and stays
    // within int. a + b cells hold the whole product, and "2" × "3" gives "06", whose zero monta
    // strips.
    std::string r(a.size() + b.size(), 0);  // digit values, reversed
    for (std::size_t i = 0; i < a.size(); ++i) {
        int da = a[a.size() - 1 - i] - '0';
        if (da == 0) continue;
        int vai = 0;
        std::size_t k = i;
        for (std::size_t j = 0; j < b.size(); ++j, ++k) {
            int p = r[k] + da * (b[b.size() - 1 - j] - '0') + vai;
            r[k] = static_cast<char>(p % 10);
            vai = p / 10;
        }
        while (vai) {
            int p = r[k] + vai;
            r[k++] = static_cast<char>(p % 10);
            vai = p / 10;
        }
    }
    for (char& c : r) c = static_cast<char>(c + '0');
    std::reverse(r.begin(), r.end());
    return r;
}

// Long division truncated toward zero; the divisor is not zero. Each digit
// of the dividend is brought down onto the remainder and the divisor taken
// away as often as it fits.
std::string divide_magnitudes(std::string_view a, std::string_view b) {
    b = sem_zeros(b);
    std::string q;
    q.reserve(a.size());
    std::string resto;
    // Each quotient digit is 0 to 9, since the remainder before the subtractions is under ten
    // times the divisor. The quotient keeps one digit per dividend digit, so "1000000" ÷ "3" gives
    // "0333333".
    for (char c : a) {
        resto.push_back(c);
        resto.erase(0, resto.size() - sem_zeros(resto).size());
        char digito = '0';
        while (compara_magnitudes(resto, b) >= 0) {
            resto = subtrai_magnitudes(resto, b);
            resto.erase(0, resto.size() - sem_zeros(resto).size());
            ++digito;
        }
        q.push_back(digito);
    }
    return q.empty() ? std::string("0") : q;
}

// Keeps a fraction within the range of escala: trailing zeros go first
// (the value stays exact), then digits are cut toward zero.
void limita_escala(std::string& digitos, int& escala) {
    // Example, with escala two over MAXIMA_ESCALA: "123400" loses its two zeros and stays exact,
    // while "123456" loses "56", a cut toward zero.
    while (escala > DecimalGrande::MAXIMA_ESCALA && digitos.size() > 1 && digitos.back() == '0') {
        digitos.pop_back();
        --escala;
    }
    if (escala > DecimalGrande::MAXIMA_ESCALA) {
        std::size_t corte = static_cast<std::size_t>(escala - DecimalGrande::MAXIMA_ESCALA);
        digitos.erase(digitos.size() - std::min(corte, digitos.size()));
        if (digitos.empty()) digitos.assign(1, '0');
        escala = DecimalGrande::MAXIMA_ESCALA;
    }
}

DecimalGrande monta(std::string digitos, int sinal, int escala) {
    limita_escala(digitos, escala);
    DecimalGrande r;
    r.digitos = std::move(digitos);
    r.sinal = static_cast<std::int16_t>(sinal < 0 ? -1 : 1);
    r.escala = static_cast<std::int16_t>(escala);
    // A result that is all zeros becomes the single zero form, with sign +1 and escala 0, whatever
    // sign the operation gave.
    r.removeZerosEsquerda();
    return r;
}

}  // namespace

// ---------------------------------------------------------------- DecimalFixo

DecimalFixo::DecimalFixo(const char* texto) {
    if (texto) leTexto(texto);
}

DecimalFixo::DecimalFixo(const std::string& texto) { leTexto(std::string_view(texto)); }

DecimalFixo DecimalFixo::daContagem(std::int64_t contagem) {
    DecimalFixo d;
    d.valor_ = contagem;
    return d;
}

std::int64_t DecimalFixo::leTexto(const char* texto) {
    if (!texto) return valor_ = 0;
    return leTexto(std::string_view(texto));
}

std::int64_t DecimalFixo::leTexto(std::string_view texto) {
    // Reads an optional "-", the integer digits and at most four decimals into a count of
    // ten-thousandths. "12.5" gives 125000, and "-0.12345" gives -1234, its fifth decimal dropped
    // without rounding. No "+" is read, so "+5" gives 0.
    valor_ = 0;
    std::size_t i = pula_brancos(texto);
    int lidos = 0;
    bool negativo = false;
    if (i < texto.size() && texto[i] == '-') {
        negativo = true;
        ++i;
        ++lidos;
    }
    const std::uint64_t limite = negativo ? MAXIMO_NEGATIVO : MAXIMO_POSITIVO;
    std::uint64_t mag = 0;
    bool estouro = false, algum = false;
    auto acumula = [&](char c) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // The test is mag × 10 + d > limite, rearranged so that nothing overflows; once it is set,
        // later digits are still counted but no longer added.
        if (!estouro && mag > (limite - d) / 10) estouro = true;
        if (!estouro) mag = mag * 10 + d;
        algum = true;
        ++lidos;
    };
    while (i < texto.size() && eh_digito(texto[i]) && lidos < MAXIMO_CARACTERES) acumula(texto[i++]);
    int decimais = 0;
    if (i < texto.size() && texto[i] == '.' && lidos < MAXIMO_CARACTERES) {
        ++i;
        while (i < texto.size() && eh_digito(texto[i]) && lidos < MAXIMO_CARACTERES && decimais < 4) {
            acumula(texto[i++]);
            ++decimais;
        }
    }
    if (!algum) return valor_;
    // Scales the number read up to four decimals; one decimal read takes three more
    // multiplications by 10.
    for (; decimais < 4 && !estouro; ++decimais) {
        if (mag > limite / 10)
            estouro = true;
        else
            mag *= 10;
    }
    // An overflow saturates at INT64_MAX or INT64_MIN instead of wrapping.
    if (estouro) mag = limite;
    valor_ = com_sinal(mag, negativo);
    return valor_;
}

std::string DecimalFixo::formata(int decimais) {
    decimais = std::clamp(decimais, 0, 4);
    const bool negativo = valor_ < 0;
    std::uint64_t mag = magnitude(valor_);
    if (decimais < 4) {
        std::uint64_t passo = 1;
        for (int k = decimais; k < 4; ++k) passo *= 10;
        const std::uint64_t resto = mag % passo, metade = passo / 2;
        const std::uint64_t base = mag - resto;
        // Rounding is half to even at the kept decimals. With 2 kept, passo is 100: 12350 goes up
        // to 12400 because 123 is odd, 12250 stays 12200, and 12345 becomes 12300.
        bool sobe = resto > metade || (resto == metade && (mag / passo) % 2 == 1);
        const std::uint64_t limite = negativo ? MAXIMO_NEGATIVO : MAXIMO_POSITIVO;
        if (sobe && base > limite - passo) sobe = false;  // cannot be stored: cut
        mag = sobe ? base + passo : base;
        // The rounded count is stored back in valor_, so formatting changes the object; a value
        // rounded to zero prints without "-".
        valor_ = mag == 0 ? 0 : com_sinal(mag, negativo);
    }
    std::string r;
    if (valor_ < 0) r.push_back('-');
    r += std::to_string(mag / UNIDADE);
    if (decimais > 0) {
        std::string fracao = std::to_string(mag % UNIDADE);
        // Pads to four digits, so a remainder of 5 reads "0005" before the requested decimals are
        // taken.
        fracao.insert(0, 4 - fracao.size(), '0');
        r.push_back('.');
        r.append(fracao, 0, static_cast<std::size_t>(decimais));
    }
    return r;
}

// -------------------------------------------------------------- DecimalGrande

DecimalGrande::DecimalGrande(const char* texto) {
    if (texto) leTexto(std::string_view(texto));
}

DecimalGrande::DecimalGrande(const std::string& texto) { leTexto(std::string_view(texto)); }

void DecimalGrande::leTexto(const char* texto) {
    if (!texto) {
        *this = DecimalGrande();
        return;
    }
    leTexto(std::string_view(texto));
}

void DecimalGrande::leTexto(std::string_view texto) {
    *this = DecimalGrande();
    // The value is the magnitude in digitos (no sign, no point), with sinal ±1 and escala counting
    // the fraction digits: "-12.50" gives "1250", -1, 2. All fraction digits are kept up to
    // MAXIMO_CARACTERES, and text without a digit gives the zero form.
    std::size_t i = pula_brancos(texto);
    std::string lido;
    int lidos = 0, fracao = 0;
    if (i < texto.size() && texto[i] == '-') {
        lido.push_back('-');
        ++i;
        ++lidos;
    }
    while (i < texto.size() && eh_digito(texto[i]) && lidos < MAXIMO_CARACTERES) {
        lido.push_back(texto[i++]);
        ++lidos;
    }
    if (i < texto.size() && texto[i] == '.' && lidos < MAXIMO_CARACTERES) {
        ++i;
        while (i < texto.size() && eh_digito(texto[i]) && lidos < MAXIMO_CARACTERES) {
            lido.push_back(texto[i++]);
            ++lidos;
            ++fracao;
        }
    }
    if (lido.empty() || lido == "-") return;
    digitos = std::move(lido);
    escala = static_cast<std::int16_t>(fracao);
    // separaSinal moves the collected "-" into sinal and turns "-0.0" into the zero form.
    separaSinal();
}

void DecimalGrande::removeZerosEsquerda() {
    digitos.erase(0, digitos.size() - sem_zeros(digitos).size());
    if (digitos.empty()) {
        digitos.assign(1, '0');
        sinal = 1;
        escala = 0;
    }
}

void DecimalGrande::separaSinal() {
    if (!digitos.empty() && digitos.front() == '-') {
        sinal = -1;
        digitos.erase(0, 1);
    } else {
        sinal = 1;
    }
    removeZerosEsquerda();
}

bool DecimalGrande::ehZero() const { return sem_zeros(digitos).empty(); }

void DecimalGrande::alinhaEscala(int novaEscala) {
    // Zero keeps its single form; its value is the same at any scale.
    if (novaEscala <= escala || novaEscala > MAXIMA_ESCALA || ehZero()) return;
    // Example: 1.5 ("15", escala 1) aligned to 3 becomes "1500". A scale above MAXIMA_ESCALA is
    // ignored, which leaves the object unaligned.
    digitos.append(static_cast<std::size_t>(novaEscala - escala), '0');
    escala = static_cast<std::int16_t>(novaEscala);
}

DecimalGrande DecimalGrande::soma(DecimalGrande outro) {
    // Unlike signs turn a sum into a difference with the other's sign flipped, and subtrai turns
    // back into soma the same way. After one flip the signs agree, so there is no second round.
    if (sinal != outro.sinal) {
        outro.sinal = static_cast<std::int16_t>(-outro.sinal);
        return subtrai(std::move(outro));
    }
    const int s = std::max(escala, outro.escala);
    alinhaEscala(s);
    outro.alinhaEscala(s);
    return monta(soma_magnitudes(digitos, outro.digitos), sinal, s);
}

DecimalGrande DecimalGrande::subtrai(DecimalGrande outro) {
    if (sinal != outro.sinal) {
        outro.sinal = static_cast<std::int16_t>(-outro.sinal);
        return soma(std::move(outro));
    }
    const int s = std::max(escala, outro.escala);
    alinhaEscala(s);
    outro.alinhaEscala(s);
    // The smaller magnitude is taken from the larger, and the sign follows the larger: 1.2 − 3.45
    // aligns to "120" and "345", gives "225" with sign −1, so -2.25. Alignment may extend the
    // receiver's own digits, leaving its value unchanged.
    if (compara_magnitudes(digitos, outro.digitos) >= 0)
        return monta(subtrai_magnitudes(digitos, outro.digitos), sinal, s);
    return monta(subtrai_magnitudes(outro.digitos, digitos), -sinal, s);
}

DecimalGrande DecimalGrande::acumula(DecimalGrande outro) {
    *this = soma(std::move(outro));
    return *this;
}

DecimalGrande DecimalGrande::multiplica(DecimalGrande outro) {
    const int s = std::max(escala, outro.escala);
    alinhaEscala(s);
    outro.alinhaEscala(s);
    // With both at scale s, the product has 2s decimals: 1.5 × 2 becomes "15" × "20" = "300" at
    // escala 2, which is 3.00. Beyond MAXIMA_ESCALA, monta trims it.
    return monta(multiplica_magnitudes(digitos, outro.digitos), sinal * outro.sinal, 2 * s);
}

DecimalGrande DecimalGrande::divide(DecimalGrande divisor) {
    if (divisor.ehZero()) return DecimalGrande();
    // Five decimals more in the dividend than in the divisor make the
    // integer quotient the quotient at escala 5.
    if (escala - 5 > divisor.escala) {
        // Zeros appended to the divisor cut as many last digits of the
        // quotient; dropping them from the dividend gives the same cut
        // quotient with shorter texts.
        const std::size_t j = static_cast<std::size_t>(escala - 5 - divisor.escala);
        // With no more than j digits, the dividend's magnitude is below 10^j, so the cut quotient
        // is zero.
        if (digitos.size() <= j) return DecimalGrande();
        std::string dividendo = digitos.substr(0, digitos.size() - j);
        return monta(divide_magnitudes(dividendo, divisor.digitos), sinal * divisor.sinal, 5);
    }
    // Example: 10 ÷ 3 aligns "10" to "1000000" at escala 5; the quotient "0333333" is read at
    // escala 5 as 3.33333, cut rather than rounded.
    alinhaEscala(divisor.escala + 5);
    std::string dividendo = digitos;
    const int k = divisor.escala + 5 - escala;  // still off where escala tops out
    if (k > 0) dividendo.append(static_cast<std::size_t>(k), '0');
    return monta(divide_magnitudes(dividendo, divisor.digitos), sinal * divisor.sinal, 5);
}

DecimalGrande DecimalGrande::dividePorCem() { return divide(DecimalGrande("100")); }

DecimalGrande DecimalGrande::arredonda(int decimais) {
    decimais = std::clamp(decimais, 0, static_cast<int>(MAXIMA_ESCALA));
    if (ehZero()) {
        *this = DecimalGrande();
        return *this;
    }
    if (escala <= decimais) {
        alinhaEscala(decimais);
        return *this;
    }
    const std::size_t cortados = static_cast<std::size_t>(escala - decimais);
    std::string mag = digitos;
    // Pads so that at least one kept digit exists: 0.004 rounded to 0 decimals gives "0004",
    // keeping "0" and cutting "004".
    if (mag.size() <= cortados) mag.insert(0, cortados + 1 - mag.size(), '0');
    std::string mantidos = mag.substr(0, mag.size() - cortados);
    std::string_view resto = std::string_view(mag).substr(mag.size() - cortados);
    bool sobe;
    // Rounding is half to even. Cutting one digit turns 2.345 into 2.34 and 2.355 into 2.36, while
    // 2.3451 goes up to 2.35 because a digit after its 5 is not zero.
    if (resto.front() != '5') {
        sobe = resto.front() > '5';
    } else if (resto.find_first_not_of('0', 1) != std::string_view::npos) {
        sobe = true;
    } else {
        sobe = (mantidos.back() - '0') % 2 == 1;  // exactly half: to even
    }
    if (sobe) mantidos = soma_magnitudes(mantidos, "1");
    *this = monta(std::move(mantidos), sinal, decimais);
    return *this;
}

namespace {

// Sign first, then magnitude at equal scale.
int compara(const DecimalGrande& a, const DecimalGrande& b) {
    const int sa = a.ehZero() ? 0 : (a.sinal < 0 ? -1 : 1);
    const int sb = b.ehZero() ? 0 : (b.sinal < 0 ? -1 : 1);
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    std::string da = a.digitos, db = b.digitos;
    if (a.escala < b.escala) da.append(static_cast<std::size_t>(b.escala - a.escala), '0');
    if (b.escala < a.escala) db.append(static_cast<std::size_t>(a.escala - b.escala), '0');
    // Multiplying by the sign reverses the order for negatives: -1.5 against -1.25 compares "150"
    // with "125", gets 1, and so gives -1.
    return sa * compara_magnitudes(da, db);
}

}  // namespace

bool DecimalGrande::maiorQue(const DecimalGrande& outro) const { return compara(*this, outro) > 0; }

bool DecimalGrande::maiorOuIgual(const DecimalGrande& outro) const { return compara(*this, outro) >= 0; }

std::string DecimalGrande::formata(int decimais, char milhar, char separadorDecimal) const {
    decimais = std::clamp(decimais, 0, static_cast<int>(MAXIMA_ESCALA));
    DecimalGrande v = *this;
    v.arredonda(decimais);
    const std::size_t casas = static_cast<std::size_t>(decimais);
    std::string mag = v.ehZero() ? std::string("0") : v.digitos;
    // Pads so the integer part has at least one digit: 0.05 at two decimals is "5", padded to
    // "005" and written "0.05".
    if (mag.size() <= casas) mag.insert(0, casas + 1 - mag.size(), '0');
    const std::size_t tamanhoInteiro = mag.size() - casas;

    std::string r;
    r.reserve(mag.size() + mag.size() / 3 + 3);
    if (v.negativo()) r.push_back('-');
    for (std::size_t k = 0; k < tamanhoInteiro; ++k) {
        // A separator goes before each digit that starts a group of three, counted from the right:
        // 1234567.891 with decimais 2, milhar '.' and separator ',' gives "1.234.567,89".
        if (milhar != 0 && k > 0 && (tamanhoInteiro - k) % 3 == 0) r.push_back(milhar);
        r.push_back(mag[k]);
    }
    if (casas > 0) {
        r.push_back(separadorDecimal != 0 ? separadorDecimal : '.');
        r.append(mag, tamanhoInteiro, casas);
    }
    return r;
}

std::string DecimalGrande::texto() const { return formata(escala, 0, '.'); }
