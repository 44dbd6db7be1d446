// docs/enviopy.md against the readers' own list of keys: each key the
// record reads has its row in the section of its object, with the code
// table its description comes from, and no row names a key the record does
// not read. The worked example uses only keys the page lists.
#include "document/registro_envio_py.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string le_arquivo(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// "path|table|kind": one row of a reference table.
std::string linha(const std::string& caminho, const std::string& tabela, std::uint32_t tipo) {
    return caminho + "|" + tabela + "|" + std::to_string(tipo);
}

struct Pagina {
    std::multiset<std::string> chaves;    // the groups' tables
    std::set<std::string> outras;         // the table of keys read or written beside them
};

// The rows of the page's tables. A group's table stands under a heading
// "### `path`" and starts "| key | value |"; its first cell is the key in
// backticks and its fourth the code table ("DsaTipo N", "`TabelaX`" or
// empty).
Pagina le_pagina(const std::string& texto) {
    static const std::regex secao(R"(^### `([^`]+)`\s*$)");
    static const std::regex celula_chave(R"(^`([^`]+)`$)");
    static const std::regex dsa(R"(^DsaTipo (\d+)$)");
    static const std::regex arquivo(R"(^`(Tabela[A-Za-z]+)`$)");
    Pagina p;
    std::istringstream entrada(texto);
    std::string l, grupo;
    enum { FORA, GRUPO, OUTRAS } tabela = FORA;
    std::smatch m;
    while (std::getline(entrada, l)) {
        if (std::regex_match(l, m, secao)) {
            grupo = m[1];
            tabela = FORA;
            continue;
        }
        if (l.rfind("## ", 0) == 0) grupo.clear();
        if (l.rfind("| key | value |", 0) == 0) {
            tabela = GRUPO;
            continue;
        }
        if (l.rfind("| key | what the build does with it |", 0) == 0) {
            tabela = OUTRAS;
            continue;
        }
        if (l.rfind("| ---", 0) == 0) continue;
        if (l.rfind("| ", 0) != 0) {
            tabela = FORA;
            continue;
        }
        std::vector<std::string> celulas;
        for (std::size_t i = 2, j; (j = l.find(" |", i)) != std::string::npos; i = j + 3) celulas.push_back(l.substr(i, j - i));
        if (tabela == OUTRAS) {
            for (std::size_t i = 0; (i = celulas[0].find('`', i)) != std::string::npos;) {
                const std::size_t fim = celulas[0].find('`', i + 1);
                p.outras.insert(celulas[0].substr(i + 1, fim - i - 1));
                i = fim + 1;
            }
            continue;
        }
        if (tabela != GRUPO) continue;
        EXPECT_FALSE(grupo.empty()) << "a table row outside a group's section: " << l;
        EXPECT_GE(celulas.size(), 4u) << l;
        if (celulas.size() < 4 || !std::regex_match(celulas[0], m, celula_chave)) {
            ADD_FAILURE() << "a row without a key: " << l;
            continue;
        }
        const std::string chave = grupo + "/" + std::string(m[1]);
        const std::string& t = celulas[3];
        if (t.empty()) p.chaves.insert(linha(chave, "", 0));
        else if (std::regex_match(t, m, dsa)) p.chaves.insert(linha(chave, "TabelaCodigosDescricoes", std::stoul(m[1])));
        else if (std::regex_match(t, m, arquivo)) p.chaves.insert(linha(chave, m[1], 0));
        else ADD_FAILURE() << "a code table the page does not name so: " << l;
    }
    return p;
}

// Every member of the example that holds a value, as "a/b" paths ("[]"
// after an array).
void folhas(const nlohmann::json& v, const std::string& caminho, std::set<std::string>& saida) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) folhas(*it, caminho.empty() ? it.key() : caminho + "/" + it.key(), saida);
    } else if (v.is_array()) {
        for (const nlohmann::json& e : v) folhas(e, caminho + "[]", saida);
    } else {
        saida.insert(caminho);
    }
}

TEST(ReferenciaEnvioPY, APaginaNomeiaAsChavesQueOLeitorLe) {
    std::multiset<std::string> leitor;
    for (const ChaveEnvioPY& c : chaves_envio_py()) leitor.insert(linha(c.caminho, c.tabela, c.tipo));
    ASSERT_FALSE(leitor.empty());

    const std::string texto = le_arquivo(ZFW_DOCS "/enviopy.md");
    ASSERT_FALSE(texto.empty()) << ZFW_DOCS "/enviopy.md";
    const Pagina pagina = le_pagina(texto);

    for (const std::string& c : leitor)
        EXPECT_EQ(pagina.chaves.count(c), leitor.count(c)) << "the reader takes " << c << " (path|table|kind)";
    for (const std::string& c : pagina.chaves)
        EXPECT_EQ(leitor.count(c), pagina.chaves.count(c)) << "docs/enviopy.md lists " << c << " (path|table|kind)";
}

TEST(ReferenciaEnvioPY, OExemploUsaSoChavesDaPagina) {
    std::set<std::string> conhecidas;
    for (const ChaveEnvioPY& c : chaves_envio_py()) conhecidas.insert(c.caminho);
    const Pagina pagina = le_pagina(le_arquivo(ZFW_DOCS "/enviopy.md"));
    ASSERT_FALSE(pagina.outras.empty());
    conhecidas.insert(pagina.outras.begin(), pagina.outras.end());

    const nlohmann::json exemplo = nlohmann::json::parse(le_arquivo(ZFW_AMOSTRAS "/factura.json"));
    ASSERT_TRUE(exemplo.contains("EnvioPY"));
    std::set<std::string> usadas;
    folhas(exemplo["EnvioPY"], "", usadas);
    ASSERT_GT(usadas.size(), 50u);
    for (const std::string& c : usadas) EXPECT_EQ(conhecidas.count(c), 1u) << "tools/sample/factura.json uses " << c;
}

}  // namespace
