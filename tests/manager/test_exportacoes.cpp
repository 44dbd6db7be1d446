// The shared library as a caller loads it: what it exports and what the
// exports that exist today answer.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "include/zelvaroframework.h"

namespace {

// Runs nm -D --defined-only and keeps each name whose type letter is T, D, B or W. Lines without
// three fields are skipped. If popen fails, the set comes back empty.
std::set<std::string> simbolos_exportados(const std::string& biblioteca) {
    std::set<std::string> nomes;
    const std::string comando = "nm -D --defined-only '" + biblioteca + "'";
    FILE* p = popen(comando.c_str(), "r");
    if (p == nullptr) return nomes;
    std::array<char, 1024> linha;
    while (fgets(linha.data(), linha.size(), p) != nullptr) {
        std::istringstream in(linha.data());
        std::string endereco, tipo, nome;
        if (in >> endereco >> tipo >> nome && (tipo == "T" || tipo == "D" || tipo == "B" || tipo == "W"))
            nomes.insert(nome);
    }
    pclose(p);
    return nomes;
}

// An empty set is rejected first, so a failing nm cannot pass the loop by default. Apart from
// _init and _fini, every exported name must carry the ZelvaroFramework_ prefix.
TEST(Exportacoes, SoFuncoesDoFrameworkSaoVisiveis) {
    const auto nomes = simbolos_exportados(ZFW_BIBLIOTECA);
    ASSERT_FALSE(nomes.empty());
    for (const auto& n : nomes) {
        if (n.rfind("_init", 0) == 0 || n.rfind("_fini", 0) == 0) continue;
        EXPECT_EQ(n.rfind("ZelvaroFramework_", 0), 0U) << n;
    }
    EXPECT_TRUE(nomes.count("ZelvaroFramework_Version"));
}

TEST(Exportacoes, VersionPeloDlopen) {
    void* h = dlopen(ZFW_BIBLIOTECA, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    using Versao = int (*)();
    auto versao = reinterpret_cast<Versao>(dlsym(h, "ZelvaroFramework_Version"));
    ASSERT_NE(versao, nullptr);
    EXPECT_EQ(versao(), 10209);
    // Comparing with the header macro makes the loaded library and the included header agree on
    // the version.
    EXPECT_EQ(versao(), ZELVAROFRAMEWORK_VERSION);
    dlclose(h);
}

// The public header as C89, C99 and C++98 callers include it, with every
// warning an error.
TEST(Exportacoes, CabecalhoCompilaEmCECpp98) {
    const std::string cabecalho = std::string(ZFW_FIXTURES) + "/../../include/zelvaroframework.h";
    // -fsyntax-only parses without building, and 2>&1 captures the diagnostics. A nonzero exit
    // from any of the three compilers fails the test, and its output is printed.
    for (const char* compilador : {"gcc -std=c89 -x c", "gcc -std=c99 -x c", "g++ -std=c++98 -x c++"}) {
        const std::string comando = std::string(compilador) + " -Wall -Wextra -pedantic -Werror -fsyntax-only '" +
                                    cabecalho + "' 2>&1";
        FILE* p = popen(comando.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string saida;
        std::array<char, 512> bloco;
        while (fgets(bloco.data(), bloco.size(), p) != nullptr) saida += bloco.data();
        EXPECT_EQ(pclose(p), 0) << compilador << ": " << saida;
    }
}

}  // namespace
