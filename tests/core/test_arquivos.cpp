/*
 * Tests for the file helpers: setting the base directory, expanding a leading "$BASEDIR" marker
 * into it, writing, reading and checking files, creating one directory level, and listing a
 * directory. BaseDiretorio saves and restores the global base around each test. Arquivos puts the
 * base in a temporary folder through kit::BaseTemporaria, so "$BASEDIR/..." paths land there and
 * kit helpers can check the result on disk. The log test expects each failed call to leave two log
 * lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/arquivos.h"
#include "kit/base.h"
#include "kit/kit.h"

namespace {

// Keeps whatever base directory the test sets from leaking into the next.
class BaseDiretorio : public ::testing::Test {
protected:
    void SetUp() override { anterior_ = diretorio_base(); }
    // An empty saved base goes back as nullptr, which the table below shows also stores "".
    void TearDown() override { configura_basedir(anterior_.empty() ? nullptr : anterior_.c_str()); }

private:
    std::string anterior_;
};

TEST_F(BaseDiretorio, ConfiguraAcrescentaBarraSoQuandoFalta) {
    struct Caso {
        const char* entrada;
        const char* guardado;
    } casos[] = {
        {"C:\\data", "C:\\data/"},
        {"C:/data/", "C:/data/"},
        {"C:\\data\\", "C:\\data\\"},
        {"/var/zfw", "/var/zfw/"},
        {"", ""},  // an empty text must not make "/" the base of every path
        {nullptr, ""},
    };
    for (const auto& c : casos) {
        // "/antes" is set before each case, so a case that expects "" shows the call cleared the
        // earlier base instead of leaving it.
        configura_basedir("/antes");
        configura_basedir(c.entrada);
        EXPECT_EQ(diretorio_base(), c.guardado) << (c.entrada ? c.entrada : "(null)");
    }
}

TEST_F(BaseDiretorio, ExpansaoDoMarcador) {
    struct Caso {
        const char* base;  // nullptr: no base directory
        const char* caminho;
        const char* esperado;
    } casos[] = {
        {"C:\\data\\", "$BASEDIR/zelvaroframework.cfg", "C:/data/zelvaroframework.cfg"},
        {"C:\\data\\", "$BASEDIR\\zelvaroframework.cfg", "C:/data/zelvaroframework.cfg"},
        {"/srv/zfw", "$BASEDIR//\\recibos\\DE1.pdf", "/srv/zfw/recibos/DE1.pdf"},
        {"/srv/zfw", "$BASEDIR", "/srv/zfw/"},
        {nullptr, "$BASEDIR/zelvaroframework.cfg", "zelvaroframework.cfg"},
        {nullptr, "$BASEDIR\\zelvaroframework.cfg", "zelvaroframework.cfg"},
        {"/srv/zfw", "x/$BASEDIR/a", "x/$BASEDIR/a"},
        {"/srv/zfw", "/abs/path", "/abs/path"},
        {"/srv/zfw", "a\\b\\c.txt", "a/b/c.txt"},
        {"/srv/zfw", "$basedir/a", "$basedir/a"},
    };
    // Per the table: the marker counts only at the very start and only in upper case; the
    // separators after it collapse to one "/"; every backslash becomes "/"; with no base the
    // marker and its separators vanish and the path becomes relative.
    for (const auto& c : casos) {
        configura_basedir(c.base);
        EXPECT_EQ(expande_basedir(c.caminho), c.esperado) << c.caminho;
    }
}

class Arquivos : public ::testing::Test {
protected:
    kit::BaseTemporaria base;
};

TEST_F(Arquivos, GravaELeTodosOsBytes) {
    // Five bytes with a NUL inside check that the byte count is written and read, not a C-string
    // length; the return value is that count.
    const std::string dados("ab\0cd", 5);
    EXPECT_EQ(grava_dados_arquivo("$BASEDIR/dados.bin", dados), 5);
    EXPECT_EQ(kit::le_arquivo(base / "dados.bin"), dados);
    EXPECT_EQ(pega_dados_arquivo("$BASEDIR/dados.bin"), dados);
    EXPECT_TRUE(existe_arquivo("$BASEDIR\\dados.bin"));

    // Replacing with a shorter text leaves nothing of the old one.
    EXPECT_EQ(grava_dados_arquivo("$BASEDIR/dados.bin", "xy"), 2);
    EXPECT_EQ(kit::le_arquivo(base / "dados.bin"), "xy");
    // No temporary file is left behind.
    EXPECT_EQ(kit::lista(base.caminho()), std::vector<std::string>{"dados.bin"});
}

TEST_F(Arquivos, ArquivoVazioDaTextoVazio) {
    kit::escreve_arquivo(base / "vazio.txt", "");
    // An empty file gives an optional that holds "", which differs from the nullopt of a missing
    // file.
    auto dados = pega_dados_arquivo("$BASEDIR/vazio.txt");
    ASSERT_TRUE(dados.has_value());
    EXPECT_TRUE(dados->empty());
    EXPECT_TRUE(existe_arquivo("$BASEDIR/vazio.txt"));
}

TEST_F(Arquivos, PastaOuAusenteNaoEArquivo) {
    std::filesystem::create_directory(base / "pasta");
    EXPECT_FALSE(pega_dados_arquivo("$BASEDIR/pasta").has_value());
    EXPECT_FALSE(existe_arquivo("$BASEDIR/pasta"));
    EXPECT_FALSE(pega_dados_arquivo("$BASEDIR/nao-existe").has_value());
    EXPECT_FALSE(existe_arquivo("$BASEDIR/nao-existe"));
}

TEST_F(Arquivos, GravacaoFalhaSemDeixarArquivo) {
    // A missing parent makes the write return 0 and does not create the parent.
    EXPECT_EQ(grava_dados_arquivo("$BASEDIR/falta/dados.txt", "abc"), 0);
    EXPECT_FALSE(kit::existe(base / "falta"));
    // A folder in the way is not replaced.
    std::filesystem::create_directory(base / "pasta");
    EXPECT_EQ(grava_dados_arquivo("$BASEDIR/pasta", "abc"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(base / "pasta"));
}

TEST_F(Arquivos, ModoDoArquivoNovo) {
    // The third argument is the mode of the new file.
    ASSERT_EQ(grava_dados_arquivo("$BASEDIR/chave.txt", "segredo", 0600), 7);
    EXPECT_EQ(kit::permissao(base / "chave.txt"), 0600u);
}

TEST_F(Arquivos, FalhasVaoAoLogComSeusTextos) {
    kit::LogCapturado log;
    const std::string pasta = base.caminho();
    grava_dados_arquivo("$BASEDIR/falta/x.txt", "abc");
    pega_dados_arquivo("$BASEDIR/nada.txt");
    existe_arquivo("$BASEDIR/nada.txt");
    const std::string registros = log.novos();
    // Each failed call logs an APP line with the expanded path, then a SAT line with the reason.
    // Both end in "\r\n" and are matched byte for byte.
    for (const std::string& esperado : {
             "|APP|info|grava_dados_arquivo " + pasta + "/falta/x.txt\r\n",
             "|SAT|info|grava_dados_arquivo - nao foi poss\xEF\xBF\xBDvel criar o arquivo " + pasta +
                 "/falta/x.txt\r\n",
             "|APP|info|pega_dados_arquivo " + pasta + "/nada.txt\r\n",
             "|SAT|info|pega_dados_arquivo - nao foi poss\xEF\xBF\xBDvel abrir o arquivo " + pasta +
                 "/nada.txt\r\n",
             "|APP|info|existe_arquivo " + pasta + "/nada.txt\r\n",
             "|SAT|info|existe_arquivo - nao existe arquivo " + pasta + "/nada.txt\r\n",
         }) {
        EXPECT_NE(registros.find(esperado), std::string::npos) << esperado;
    }
}

TEST_F(Arquivos, CriaDiretorioUmNivel) {
    cria_diretorio("$BASEDIR/novo");
    EXPECT_TRUE(std::filesystem::is_directory(base / "novo"));
    cria_diretorio("$BASEDIR/novo");  // existing: ignored
    // Only one level is created, so "a" is not made either.
    cria_diretorio("$BASEDIR/a/b");   // parent missing: ignored
    EXPECT_FALSE(kit::existe(base / "a"));
}

TEST_F(Arquivos, ListagemPulaNomesComPontoEOrdena) {
    cria_diretorio("$BASEDIR/docs");
    for (const char* nome : {".hidden", "c.json", "a.json", "B.json"})
        kit::escreve_arquivo(base / (std::string("docs/") + nome), "x");
    // ListagemDiretorio is a cursor: each call gives the next name and nullptr at the end, and it
    // keeps giving nullptr. Names starting with "." are skipped, and the order ignores case
    // ("B.json" falls between "a.json" and "c.json").
    ListagemDiretorio l;
    l.diretorio = base / "docs";
    std::vector<std::string> nomes;
    while (const char* nome = lista_diretorio(l)) nomes.emplace_back(nome);
    EXPECT_EQ(nomes, (std::vector<std::string>{"a.json", "B.json", "c.json"}));
    EXPECT_EQ(lista_diretorio(l), nullptr);

    ListagemDiretorio ausente;
    ausente.diretorio = base / "nao-existe";
    EXPECT_EQ(lista_diretorio(ausente), nullptr);
}

}  // namespace
