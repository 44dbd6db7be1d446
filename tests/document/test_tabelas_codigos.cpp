/*
 * Tests TabelasCodigos lookups against JSON table files that kit::BaseComTabelas writes into a
 * temporary base. Each test writes or removes table files and then builds a fresh TabelasCodigos,
 * so every record reads the files as they stand at that moment. The cases pin down how lookups
 * match: exact text, the numeric kind of a member, and atoi on numeric codes. They also fix what a
 * miss leaves in the outputs, when a load counts as done, that a malformed entry throws only once
 * the scan reaches it, and that long descriptions are cut without splitting a UTF-8 character.
 */
#include "document/tabelas_codigos.h"
#include "kit/documento.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Besides the plain rows, this table holds a null entry before the two kind-40 units; the kind-40
// cases reach those units past the null without throwing.
const char* const TABELA_CASOS = R"([
 {"DsaTipo": 25, "DsaCodigo": "1", "DsaCodAuxiliar": "", "DsaDescricao": "Primeira"},
 {"DsaTipo": 25, "DsaCodigo": "1", "DsaCodAuxiliar": "", "DsaDescricao": "Repetida"},
 {"DsaTipo": "25", "DsaCodigo": "2", "DsaCodAuxiliar": "", "DsaDescricao": "Tipo em texto"},
 {"DsaTipo": 25.0, "DsaCodigo": "3", "DsaCodAuxiliar": "", "DsaDescricao": "Tipo fracionario"},
 {"DsaTipo": 25, "DsaCodigo": "4", "DsaDescricao": "Sem auxiliar"},
 {"DsaTipo": 25, "DsaCodigo": "5", "DsaCodAuxiliar": ""},
 null,
 {"DsaTipo": 40, "DsaCodigo": "77", "DsaCodAuxiliar": "UNI", "DsaDescricao": "Unidad"},
 {"DsaTipo": 40, "DsaCodigo": "83", "DsaCodAuxiliar": "kg", "DsaDescricao": "Kilogramos"}
])";

// A null code never matches, while a null auxiliary leaves the code alone to decide, so 40/"83"
// still finds Kilogramos.
TEST(TabelasCodigos, BuscaDescricao) {
    kit::BaseComTabelas base;
    base.escreveTabela("TabelaCodigosDescricoes.json", TABELA_CASOS);
    TabelasCodigos tabelas;
    struct Caso {
        std::uint32_t tipo;
        const char* codigo;
        const char* auxiliar;
        const char* esperado;  // nullptr: not found
    } casos[] = {
        {25, "1", "", "Primeira"},        // first of a repeated code
        {25, "2", "", nullptr},           // "DsaTipo" as text never matches
        {25, "3", "", "Tipo fracionario"},// 25.0 is 25
        {25, "4", "", nullptr},           // no "DsaCodAuxiliar": never matches
        {25, "5", "", nullptr},           // no "DsaDescricao"
        {24, "1", "", nullptr},
        {25, "1 ", "", nullptr},          // exact comparison
        {40, "UNI", "", nullptr},         // a unit by its code only
        {40, "", "UNI", "Unidad"},        // ... or by its auxiliary code
        {40, "", "uni", nullptr},
        {40, "", "kg", "Kilogramos"},
        {40, "77", "kg", nullptr},
        {40, "", "", "Unidad"},           // both empty: any entry of the kind
        {40, "83", nullptr, "Kilogramos"},
        {25, nullptr, "", nullptr},
    };
    for (const Caso& c : casos) {
        // Seeding with "anterior" shows that a miss clears the output to "" instead of leaving the
        // old text.
        std::string descricao = "anterior";
        bool achou = tabelas.buscaDescricao(c.tipo, c.codigo, c.auxiliar, descricao);
        EXPECT_EQ(achou, c.esperado != nullptr) << c.tipo << "/" << (c.codigo ? c.codigo : "NULL");
        EXPECT_EQ(descricao, c.esperado ? c.esperado : "") << c.tipo << "/" << (c.codigo ? c.codigo : "NULL");
    }
}

TEST(TabelasCodigos, BuscasDasTabelasDoKit) {
    kit::BaseComTabelas base;
    TabelasCodigos tabelas;
    std::string d;
    // The sequence starts at 99 so the hit's write of 2 shows; the misses that follow leave it at
    // 2.
    std::uint32_t seq = 99;
    EXPECT_TRUE(tabelas.buscaMoneda("USD", d, seq));
    EXPECT_EQ(d, "US Dollar");
    EXPECT_EQ(seq, 2u);
    // Not found: empty description, the sequence number untouched.
    EXPECT_FALSE(tabelas.buscaMoneda("XYZ", d, seq));
    EXPECT_EQ(d, "");
    EXPECT_EQ(seq, 2u);
    EXPECT_FALSE(tabelas.buscaMoneda("", d, seq));
    // Currency codes compare exactly, so lower case misses.
    EXPECT_FALSE(tabelas.buscaMoneda("pyg", d, seq));
    EXPECT_FALSE(tabelas.buscaMoneda(nullptr, d, seq));

    EXPECT_TRUE(tabelas.buscaPais("PRY", d));
    EXPECT_EQ(d, "Paraguay");
    EXPECT_FALSE(tabelas.buscaPais("PY", d));
    EXPECT_EQ(d, "");

    // Departments, districts and cities compare the code's atoi.
    struct Caso {
        // A pointer to member lets one case list drive the three lookups that share this
        // signature.
        bool (TabelasCodigos::*busca)(const char*, std::string&) const;
        const char* codigo;
        const char* esperado;
    } casos[] = {
        {&TabelasCodigos::buscaDepartamento, "01", "CAPITAL"},
        {&TabelasCodigos::buscaDepartamento, " 12abc", "CENTRAL"},
        {&TabelasCodigos::buscaDepartamento, "+11", "ALTO PARANA"},
        {&TabelasCodigos::buscaDepartamento, "abc", nullptr},
        {&TabelasCodigos::buscaDepartamento, "99", nullptr},
        {&TabelasCodigos::buscaDistrito, "0165", "SAN LORENZO"},
        {&TabelasCodigos::buscaCiudad, "6111", "LUQUE"},
        {&TabelasCodigos::buscaCiudad, "1", "ASUNCION (DISTRITO)"},
        {&TabelasCodigos::buscaCiudad, nullptr, nullptr},
    };
    // Traced through atoi, " 12abc" skips the space and stops at the letters, giving 12, and "+11"
    // gives 11. "abc" gives 0, which matches no department, and "0165" gives 165.
    for (const Caso& c : casos) {
        d = "anterior";
        EXPECT_EQ((tabelas.*c.busca)(c.codigo, d), c.esperado != nullptr) << (c.codigo ? c.codigo : "NULL");
        EXPECT_EQ(d, c.esperado ? c.esperado : "");
    }
}

// Only a parsed table with content counts as loaded: a non-empty array or even a bare 5 gives 1.
// An empty array, an empty object, null, malformed text or a missing file give 0.
TEST(TabelasCodigos, CarregaSinalizaSoTabelaComConteudo) {
    kit::BaseComTabelas base;
    struct Caso {
        const char* texto;  // nullptr: no file
        int carregado;
    } casos[] = {
        {R"([{"MdaCodigo": "PYG", "MdaDescricao": "Guarani", "MdaSequencial": 1}])", 1},
        {"[]", 0}, {"{}", 0}, {"null", 0}, {"[1, 2", 0}, {"5", 1}, {nullptr, 0},
    };
    for (const Caso& c : casos) {
        // One file is rewritten or removed before each case, and a new TabelasCodigos is built so
        // it reads that state.
        if (c.texto) base.escreveTabela("TabelaMonedas.json", c.texto);
        else base.removeTabela("TabelaMonedas.json");
        TabelasCodigos tabelas;
        EXPECT_EQ(tabelas.carregaMonedas(), c.carregado) << (c.texto ? c.texto : "no file");
    }
}

TEST(TabelasCodigos, SemArquivosNadaEAchadoENadaFalha) {
    // With no table files, every lookup below returns false without throwing, and the description
    // ends empty.
    kit::BaseComTabelas base(false);
    TabelasCodigos tabelas;
    std::string d;
    std::uint32_t seq = 0;
    EXPECT_FALSE(tabelas.buscaDescricao(25, "1", "", d));
    EXPECT_FALSE(tabelas.buscaMoneda("PYG", d, seq));
    EXPECT_FALSE(tabelas.buscaPais("PRY", d));
    EXPECT_FALSE(tabelas.buscaDepartamento("1", d));
    EXPECT_FALSE(tabelas.buscaDistrito("1", d));
    EXPECT_FALSE(tabelas.buscaCiudad("1", d));
    EXPECT_EQ(d, "");
}

// A bad entry is found the way a scan in file order finds it: every
// member of every entry up to the match is examined; entries after the
// match never are.
TEST(TabelasCodigos, EntradaInvalidaSoFalhaQuandoAVarreduraChegaNela) {
    kit::BaseComTabelas base;
    base.escreveTabela("TabelaCodigosDescricoes.json", R"([
 {"DsaTipo": 25, "DsaCodigo": "1", "DsaCodAuxiliar": "", "DsaDescricao": "Antes"},
 {"DsaTipo": 25, "DsaCodigo": 7, "DsaCodAuxiliar": "", "DsaDescricao": "Codigo numerico"},
 {"DsaTipo": 30, "DsaCodigo": "2", "DsaCodAuxiliar": "", "DsaDescricao": 5},
 {"DsaTipo": 25, "DsaCodigo": "3", "DsaCodAuxiliar": "", "DsaDescricao": "Depois"}
])");
    TabelasCodigos tabelas;
    std::string d;
    // The scan stops at the first entry, so the malformed ones after it are never examined.
    EXPECT_TRUE(tabelas.buscaDescricao(25, "1", "", d));  // match before the bad entries
    EXPECT_EQ(d, "Antes");
    // A numeric code is only an error where any code is accepted; the
    // members of an entry of another kind are examined as well.
    EXPECT_THROW(tabelas.buscaDescricao(30, "", "", d), std::exception);
    // To reach "Depois", the scan must pass the numeric code and the numeric description of the
    // kind-30 entry, and it throws there.
    EXPECT_THROW(tabelas.buscaDescricao(25, "3", "", d), std::exception);
    EXPECT_THROW(tabelas.buscaDescricao(25, "9", "", d), std::exception);  // nothing found before them

    // A non-text auxiliary code stops a search by code alone, not one
    // that finds its entry first.
    base.escreveTabela("TabelaCodigosDescricoes.json", R"([
 {"DsaTipo": 25, "DsaCodigo": "1", "DsaCodAuxiliar": "", "DsaDescricao": "Primeira"},
 {"DsaTipo": 25, "DsaCodigo": "2", "DsaCodAuxiliar": 4, "DsaDescricao": "Auxiliar numerico"},
 {"DsaTipo": 25, "DsaCodigo": "3", "DsaCodAuxiliar": "", "DsaDescricao": "Depois"}
])");
    TabelasCodigos auxiliar;
    EXPECT_TRUE(auxiliar.buscaDescricao(25, "1", "", d));
    EXPECT_EQ(d, "Primeira");
    // A search for code "2" has to examine the entry whose auxiliary is numeric, so it throws, and
    // so does any search that scans past it.
    EXPECT_THROW(auxiliar.buscaDescricao(25, "2", "", d), std::exception);
    EXPECT_THROW(auxiliar.buscaDescricao(25, "3", "", d), std::exception);

    // The bare 7 follows the CAPITAL entry: "1" matches before reaching it, while "2" scans into
    // it.
    base.escreveTabela("TabelaDepartamentos.json", R"([{"DepCodigo": 1, "DepDescricao": "CAPITAL"}, 7])");
    base.escreveTabela("TabelaMonedas.json",
                       R"([{"MdaCodigo": "PYG", "MdaDescricao": "Guarani", "MdaSequencial": "1"}])");
    TabelasCodigos outras;
    EXPECT_TRUE(outras.buscaDepartamento("1", d));
    EXPECT_THROW(outras.buscaDepartamento("2", d), std::exception);  // an entry that is not an object
    std::uint32_t seq = 0;
    EXPECT_THROW(outras.buscaMoneda("PYG", d, seq), std::exception);  // "MdaSequencial" in text
}

TEST(TabelasCodigos, DescricaoLongaECortadaSemPartirCaractere) {
    kit::BaseComTabelas base;
    // The limit is 159 bytes: A is exactly 159 bytes and stays whole, B is 160 bytes and loses its
    // final "b". C is 200 bytes of two-byte characters; cutting at 159 would split one, so it is
    // cut at 158.
    std::string ascii(159, 'a');
    std::string longa;
    for (int i = 0; i < 100; ++i) longa += "\xc3\xa3";  // "ã", two bytes
    nlohmann::json tabela = nlohmann::json::array({
        {{"PaisCodigo", "A"}, {"PaisDescricao", ascii}},
        {{"PaisCodigo", "B"}, {"PaisDescricao", ascii + "b"}},
        {{"PaisCodigo", "C"}, {"PaisDescricao", longa}},
    });
    base.escreveTabela("TabelaPaises.json", tabela.dump());
    TabelasCodigos tabelas;
    std::string d;
    ASSERT_TRUE(tabelas.buscaPais("A", d));
    EXPECT_EQ(d, ascii);
    ASSERT_TRUE(tabelas.buscaPais("B", d));
    EXPECT_EQ(d, ascii);
    ASSERT_TRUE(tabelas.buscaPais("C", d));
    EXPECT_EQ(d, longa.substr(0, 158));
    // Six bytes form two three-byte characters; a limit of 4 keeps only the first 3 bytes, and a
    // limit of 0 gives an empty string.
    EXPECT_EQ(corta_utf8("\xe2\x82\xac\xe2\x82\xac", 4), "\xe2\x82\xac");
    EXPECT_EQ(corta_utf8("abc", 0), "");
}

}  // namespace
