// A value file kept open: what a path names, reads of any size in one
// piece, rewrites in place, and a file replaced behind the open one.
#include "platform/arquivo_aberto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <cerrno>

#include "kit/kit.h"

namespace {

namespace fs = std::filesystem;
using plataforma::ArquivoAberto;
using Modo = plataforma::ArquivoAberto::Modo;

TEST(DadosArquivo, OQueOCaminhoNomeia) {
    kit::PastaTemporaria p;
    kit::escreve_arquivo(p / "valor", "12345");
    fs::create_directory(p / "pasta");
    fs::create_symlink(p / "valor", p / "ligacao");
    struct Caso {
        std::string caminho;
        bool achado;
        bool ausente;
        bool regular;
        std::uint64_t tamanho;
    };
    const Caso casos[] = {
        {p / "valor", true, false, true, 5},
        {p / "ligacao", true, false, true, 5},  // followed
        {p / "pasta", true, false, false, 0},
        {p / "nada", false, true, false, 0},
        {p / "valor/dentro", false, true, false, 0},  // a file is no folder
        {"", false, true, false, 0},
    };
    const auto alvo = plataforma::dados_arquivo(p / "valor");
    ASSERT_TRUE(alvo);
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.caminho);
        bool ausente = !c.ausente;
        const auto dados = plataforma::dados_arquivo(c.caminho, &ausente);
        ASSERT_EQ(dados.has_value(), c.achado);
        EXPECT_EQ(ausente, c.ausente);
        if (!dados) continue;
        EXPECT_EQ(dados->regular, c.regular);
        if (c.regular) {
            EXPECT_EQ(dados->tamanho, c.tamanho);
        }
        EXPECT_EQ(dados->mesmoArquivo(*alvo), c.caminho != p / "pasta");
    }
}

// Writing never goes through a link (a value file replaced by a link to
// another file is not written through); reading follows it.
TEST(ArquivoAberto, EscritaNaoPassaPorLigacao) {
    kit::PastaTemporaria p;
    kit::escreve_arquivo(p / "alvo", "7         ");
    fs::create_symlink(p / "alvo", p / "ligacao");
    EXPECT_TRUE(ArquivoAberto::abre(p / "ligacao", Modo::leitura));
    for (Modo modo : {Modo::escrita, Modo::leituraEscrita}) {
        errno = 0;
        EXPECT_FALSE(ArquivoAberto::abre(p / "ligacao", modo));
        EXPECT_EQ(errno, ELOOP);
    }
    EXPECT_FALSE(ArquivoAberto::abre(p / "nada", Modo::leitura));
    EXPECT_EQ(kit::le_arquivo(p / "alvo"), "7         ");
}

// Whatever the size expected, the whole file comes back.
TEST(ArquivoAberto, LeOArquivoInteiro) {
    kit::PastaTemporaria p;
    const std::string grande(70000, 'x');
    for (const std::string& texto : {std::string(), std::string("10        "), grande}) {
        for (std::size_t esperado : {std::size_t{0}, std::size_t{10}, texto.size(), texto.size() + 5}) {
            SCOPED_TRACE(std::to_string(texto.size()) + " bytes, " + std::to_string(esperado) + " expected");
            kit::escreve_arquivo(p / "valor", texto);
            auto arquivo = ArquivoAberto::abre(p / "valor", Modo::leitura);
            ASSERT_TRUE(arquivo);
            EXPECT_EQ(arquivo->le(esperado), texto);
        }
    }
}

// A rewrite goes over the file's start in place, and the open file keeps
// its own file when another one is renamed over the path.
TEST(ArquivoAberto, ReescreveNoLugarEGuardaOArquivoAberto) {
    kit::PastaTemporaria p;
    kit::escreve_arquivo(p / "valor", "41        fim");
    auto arquivo = ArquivoAberto::abre(p / "valor", Modo::leituraEscrita);
    ASSERT_TRUE(arquivo);
    const auto antes = arquivo->dados();
    ASSERT_TRUE(antes);
    EXPECT_TRUE(arquivo->escreveNoInicio("42        ", 10));
    EXPECT_TRUE(arquivo->sincronizaDados());
    EXPECT_EQ(kit::le_arquivo(p / "valor"), "42        fim");
    const auto depois = plataforma::dados_arquivo(p / "valor");
    ASSERT_TRUE(depois);
    EXPECT_TRUE(depois->mesmoArquivo(*antes));

    kit::escreve_arquivo(p / "novo", "99        ");
    fs::rename(p / "novo", p / "valor");
    const auto trocado = plataforma::dados_arquivo(p / "valor");
    ASSERT_TRUE(trocado);
    EXPECT_FALSE(trocado->mesmoArquivo(*antes));
    EXPECT_EQ(arquivo->le(10), "42        fim");

    // Opened for reading only: nothing is written.
    auto leitura = ArquivoAberto::abre(p / "valor", Modo::leitura);
    ASSERT_TRUE(leitura);
    EXPECT_FALSE(leitura->escreveNoInicio("00", 2));
    EXPECT_EQ(kit::le_arquivo(p / "valor"), "99        ");
}

TEST(ArquivoAberto, FechadoNaoFazNada) {
    kit::PastaTemporaria p;
    kit::escreve_arquivo(p / "valor", "1");
    auto arquivo = ArquivoAberto::abre(p / "valor", Modo::leituraEscrita);
    ASSERT_TRUE(arquivo);
    EXPECT_TRUE(arquivo->fecha());
    EXPECT_TRUE(arquivo->fecha());
    EXPECT_FALSE(arquivo->dados());
    EXPECT_FALSE(arquivo->le());
    EXPECT_FALSE(arquivo->escreveNoInicio("2", 1));
    errno = 0;
    EXPECT_FALSE(arquivo->sincronizaDados());
    EXPECT_EQ(errno, EBADF);
    // A moved-from file is closed as well; the one it moved to works.
    auto outro = ArquivoAberto::abre(p / "valor", Modo::leitura);
    ASSERT_TRUE(outro);
    ArquivoAberto movido = std::move(*outro);
    EXPECT_EQ(movido.le(1), "1");
}

}  // namespace
