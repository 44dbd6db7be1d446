/*
 * Tests CampoTexto, a text value that is absent, empty or holding text, and Campo, the optional
 * wrapper that records store it in. The constructors treat a null pointer, the exact text "null"
 * and a non-positive int32 as absent. vazio() is true for both absent and empty, and valor() then
 * returns nullptr, so a C string is only ever handed out for non-empty text. VALORES builds fields
 * around LIMITE_INTERNO and with embedded NULs, and confere checks every reader against one
 * expected value, so copies, moves and assignments can be run across each pair of states.
 */
#include "document/campo_texto.h"
#include "kit/documento.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace {

// A named const optional, so one row goes through the constructor taking a const lvalue optional
// rather than a temporary.
const std::optional<std::string> LONGO{"outro texto longo demais para caber no objeto"};

// Only the exact lowercase "null" is absent: "Null" and "null " stay text. Int32 0 and -3 are
// absent while 7 becomes "7".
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
        // Copying into Campo runs each check again through the optional wrapper used by records.
        Campo campo = c.campo;
        EXPECT_EQ(kit::estado(campo), c.esperado);
        EXPECT_EQ(CampoTexto::vazio(campo), c.vazio) << c.esperado;
        // valor() never hands out an empty text.
        if (c.vazio) EXPECT_EQ(CampoTexto::valor(campo), nullptr) << c.esperado;
        else EXPECT_STREQ(CampoTexto::valor(campo), c.esperado);
    }
}

// An empty Campo counts as empty, never compares equal, and formats to nullopt.
TEST(CampoTexto, OperacoesAceitamCampoQueNaoExiste) {
    Campo nenhum;
    EXPECT_TRUE(CampoTexto::vazio(nenhum));
    EXPECT_EQ(CampoTexto::valor(nenhum), nullptr);
    // igual with "" is true only for the empty text, so it separates empty from absent where
    // vazio() does not.
    EXPECT_FALSE(CampoTexto::igual(nenhum, ""));
    EXPECT_EQ(CampoTexto::formataZeros(nenhum, 3), std::nullopt);

    Campo ausente = CampoTexto("null");
    EXPECT_FALSE(CampoTexto::igual(ausente, ""));
    Campo vazio = CampoTexto("");
    EXPECT_TRUE(CampoTexto::igual(vazio, ""));
    Campo texto = CampoTexto("PYG");
    EXPECT_TRUE(CampoTexto::igual(texto, "PYG"));
    // The comparison is exact: case and trailing blanks both count.
    EXPECT_FALSE(CampoTexto::igual(texto, "pyg"));
    EXPECT_FALSE(CampoTexto::igual(texto, "PYG "));
}

// From the rows: leading blanks and '+' are skipped, digits are read up to the first non-digit
// ("abc" reads as 0), and a '-' is written first and then zeros are padded up to the full width,
// as in "-5" at width 3 giving "-05". A result wider than the width keeps its first characters, so
// 2147483647 at width 3 gives "214".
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
    // Each call formats again from the stored "42". If width 3 cut the earlier width-7 result
    // "0000042" instead, it would give "000", not "042".
    const CampoTexto campo("42");
    EXPECT_EQ(campo.formataZeros(7), "0000042");
    EXPECT_EQ(campo.formataZeros(3), "042");
    EXPECT_EQ(campo.formataZeros(1), "4");
    EXPECT_EQ(*campo.texto(), "42");  // the value stays as it was
}

// Every way a field can hold its value, around the length kept inside the
// field: each case's expected text, or nullptr when the value is absent.
struct Valor {
    const char* nome;
    CampoTexto (*faz)();
    std::optional<std::string> esperado;
};

// Cycles 'a'..'z' (repete(28) is "abc…zab"), so neighbouring positions differ and a shifted or
// shortened copy fails the comparison.
std::string repete(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

// The three LIMITE_INTERNO rows cover the length just below, at and just above the limit kept
// inside the field. The NUL rows need the stored length to be the real one and not strlen, and
// "texto longo com NUL" shows that a trailing "null" after a NUL does not make the value absent.
const Valor VALORES[] = {
    {"nulo", [] { return CampoTexto(static_cast<const char*>(nullptr)); }, std::nullopt},
    {"null", [] { return CampoTexto(std::optional<std::string>("null")); }, std::nullopt},
    {"padrao", [] { return CampoTexto(); }, std::nullopt},
    {"vazio", [] { return CampoTexto(""); }, ""},
    {"curto", [] { return CampoTexto("PYG"); }, "PYG"},
    {"numero", [] { return CampoTexto(std::int32_t{2147483647}); }, "2147483647"},
    {"com NUL", [] { return CampoTexto(std::optional<std::string>(std::string("a\0b", 3))); }, std::string("a\0b", 3)},
    {"um antes do limite", [] { return CampoTexto(std::optional<std::string>(repete(CampoTexto::LIMITE_INTERNO - 1))); },
     repete(CampoTexto::LIMITE_INTERNO - 1)},
    {"no limite", [] { return CampoTexto(std::optional<std::string>(repete(CampoTexto::LIMITE_INTERNO))); },
     repete(CampoTexto::LIMITE_INTERNO)},
    {"um alem do limite", [] { return CampoTexto(std::optional<std::string>(repete(CampoTexto::LIMITE_INTERNO + 1))); },
     repete(CampoTexto::LIMITE_INTERNO + 1)},
    {"longo", [] { return CampoTexto(repete(300).c_str()); }, repete(300)},
    {"longo com NUL", [] { return CampoTexto(std::optional<std::string>(repete(40) + '\0' + repete(40))); },
     repete(40) + '\0' + repete(40)},
    {"texto null", [] { return CampoTexto::deTexto("null"); }, std::nullopt},
    {"texto vazio", [] { return CampoTexto::deTexto(""); }, ""},
    {"texto no limite", [] { return CampoTexto::deTexto(repete(CampoTexto::LIMITE_INTERNO)); },
     repete(CampoTexto::LIMITE_INTERNO)},
    {"texto longo com NUL", [] { return CampoTexto::deTexto(std::string(repete(20) + '\0' + "null")); },
     repete(20) + '\0' + "null"},
};

// Everything a reader of the field sees, checked against the expected text.
void confere(const CampoTexto& campo, const std::optional<std::string>& esperado, const std::string& onde) {
    SCOPED_TRACE(onde);
    EXPECT_EQ(campo.ausente(), !esperado);
    EXPECT_EQ(campo.texto(), esperado ? std::optional<std::string_view>(*esperado) : std::nullopt);
    // Absent and empty both count as vazio.
    const bool vazio = !esperado || esperado->empty();
    EXPECT_EQ(campo.vazio(), vazio);
    if (vazio) {
        EXPECT_EQ(campo.valor(), nullptr);
    } else {
        // The whole text, NUL-terminated right after it.
        ASSERT_NE(campo.valor(), nullptr);
        EXPECT_EQ(std::string_view(campo.valor(), esperado->size()), *esperado);
        // The terminator must sit at the full length, which also shows that an embedded NUL did
        // not shorten the stored text.
        EXPECT_EQ(campo.valor()[esperado->size()], '\0');
    }
    EXPECT_EQ(campo.igual(""), esperado && esperado->empty());
    if (esperado) {
        EXPECT_TRUE(campo.igual(*esperado));
        // Adding or dropping one character must break equality, so igual compares whole lengths,
        // not prefixes.
        EXPECT_FALSE(campo.igual(*esperado + "x"));
        if (!esperado->empty()) {
            EXPECT_FALSE(campo.igual(esperado->substr(0, esperado->size() - 1)));
        }
    }
}

TEST(CampoTexto, EstadosEmTodosOsTamanhos) {
    for (const Valor& v : VALORES) {
        const CampoTexto campo = v.faz();
        confere(campo, v.esperado, v.nome);
        // The same through std::optional, as the record holds it.
        const Campo envolto = v.faz();
        // kit::estado reports the text, or kit::AUSENTE when the value is absent.
        EXPECT_EQ(kit::estado(envolto), v.esperado ? *v.esperado : kit::AUSENTE) << v.nome;
    }
}

TEST(CampoTexto, CopiasEMovimentosGuardamOValor) {
    for (const Valor& v : VALORES) {
        const std::string nome = v.nome;
        {
            // A copy owns its text: it outlives the original.
            auto original = std::make_unique<CampoTexto>(v.faz());
            const CampoTexto copia(*original);
            if (!copia.vazio()) {
                // Distinct pointers show the copy has its own buffer. They are only compared when
                // non-empty, because valor() is nullptr on both sides otherwise.
                EXPECT_NE(copia.valor(), original->valor()) << nome;
            }
            // The original is destroyed before the copy is read, so any storage they shared would
            // be read after it was freed.
            original.reset();
            confere(copia, v.esperado, nome + " copiado");
        }
        {
            CampoTexto origem = v.faz();
            const CampoTexto destino(std::move(origem));
            confere(destino, v.esperado, nome + " movido");
            // A moved-from field must read as absent, not keep or half-keep the value.
            confere(origem, std::nullopt, nome + " depois de movido");  // NOLINT(bugprone-use-after-move)
        }
        // Assigning onto a field in every other state frees or reuses what
        // it held; copies and moves onto itself keep the value.
        for (const Valor& antes : VALORES) {
            const std::string par = nome + " sobre " + antes.nome;
            CampoTexto copia = antes.faz();
            const CampoTexto fonte = v.faz();
            copia = fonte;
            confere(copia, v.esperado, par + " (copia)");
            confere(fonte, v.esperado, par + " (fonte da copia)");

            CampoTexto movido = antes.faz();
            CampoTexto origem = v.faz();
            movido = std::move(origem);
            confere(movido, v.esperado, par + " (movimento)");
            confere(origem, std::nullopt, par + " (fonte do movimento)");  // NOLINT(bugprone-use-after-move)
        }
        CampoTexto proprio = v.faz();
        CampoTexto& mesmo = proprio;
        // mesmo refers to proprio, so both assignments have the same object as source and target.
        // An assignment that released its own text before copying would lose the value here.
        proprio = mesmo;
        confere(proprio, v.esperado, nome + " copiado sobre si");
        proprio = std::move(mesmo);
        confere(proprio, v.esperado, nome + " movido sobre si");
    }
}

TEST(CampoTexto, RegistroCopiadoEmVetorQueCresce) {
    // The record's lists grow by moving their fields; a copied list stays
    // whole after the original is gone.
    std::vector<Campo> lista;
    // 100 rows cycle through VALORES, and every seventh index is an empty Campo. The check loop
    // uses the same modulo, so each index lines up with the row that built it.
    for (int i = 0; i < 100; ++i) {
        const Valor& v = VALORES[static_cast<std::size_t>(i) % std::size(VALORES)];
        if (i % 7 == 0) lista.emplace_back();  // a field never made
        else lista.emplace_back(v.faz());
    }
    // The copy is taken and the original vector is then emptied and its storage released, so every
    // copied field must own its text.
    auto copia = std::make_unique<std::vector<Campo>>(lista);
    lista.clear();
    lista.shrink_to_fit();
    for (std::size_t i = 0; i < copia->size(); ++i) {
        const Valor& v = VALORES[i % std::size(VALORES)];
        const Campo& campo = (*copia)[i];
        if (i % 7 == 0) {
            // An empty optional reports kit::SEM_CAMPO, which is distinct from a field holding an
            // absent value.
            EXPECT_EQ(kit::estado(campo), kit::SEM_CAMPO) << i;
        } else {
            confere(*campo, v.esperado, std::to_string(i) + " " + v.nome);
        }
    }
}

}  // namespace
