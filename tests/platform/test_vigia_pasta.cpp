#include "kit/kit.h"
#include "kit/pulo.h"
#include "platform/vigia_pasta.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using plataforma::VigiaPasta;

namespace {

void escreve(const std::string& caminho, const std::string& dados) {
    std::ofstream(caminho, std::ios::binary | std::ios::trunc) << dados;
}

// Every kind of change in the folder moves the generation, once seen;
// nothing else does.
TEST(VigiaPasta, CadaMudancaNaPastaMudaAGeracao) {
    kit::PastaTemporaria pasta;
    const std::string p = pasta.caminho();
    escreve(p + "/t.json", "[1]");
    fs::create_directory(p + "/sub");
    VigiaPasta vigia(p);
    if (!vigia.ativa()) ZFW_PULA_FORA_DE_CI("no inotify watch could be set on this file system (or inotify is out of instances)");
    const struct {
        const char* nome;
        std::function<void()> muda;
    } casos[] = {
        {"conteudo no lugar", [&] { escreve(p + "/t.json", "[2]"); }},
        {"mesmo conteudo regravado", [&] { escreve(p + "/t.json", "[2]"); }},
        {"atributos", [&] { ::chmod((p + "/t.json").c_str(), 0600); }},
        {"novo arquivo", [&] { escreve(p + "/novo.json", "{}"); }},
        {"renomeado por cima", [&] { fs::rename(p + "/novo.json", p + "/t.json"); }},
        {"apagado", [&] { fs::remove(p + "/t.json"); }},
        {"pasta criada", [&] { fs::create_directory(p + "/debug"); }},
        {"pasta apagada", [&] { fs::remove(p + "/debug"); }},
    };
    std::uint64_t antes = vigia.geracao();
    EXPECT_EQ(vigia.geracao(), antes);
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        caso.muda();
        const std::uint64_t depois = vigia.geracao();
        EXPECT_NE(depois, antes);
        EXPECT_EQ(vigia.geracao(), depois);
        antes = depois;
    }
    // Inside a sub-folder is not the folder's own entries.
    escreve(p + "/sub/x", "1");
    EXPECT_EQ(vigia.geracao(), antes);
}

// A folder removed and made again: changed, and watched again after.
TEST(VigiaPasta, PastaRecriadaVoltaASerVigiada) {
    kit::PastaTemporaria raiz;
    const std::string p = raiz.caminho() + "/base";
    fs::create_directory(p);
    VigiaPasta vigia(p);
    if (!vigia.ativa()) ZFW_PULA_FORA_DE_CI("no inotify watch could be set on this file system (or inotify is out of instances)");
    const std::uint64_t inicial = vigia.geracao();
    fs::remove_all(p);
    const std::uint64_t semPasta = vigia.geracao();
    EXPECT_NE(semPasta, inicial);
    EXPECT_NE(vigia.geracao(), semPasta);  // no watch: always "changed"
    fs::create_directory(p);
    const std::uint64_t recriada = vigia.geracao();
    EXPECT_TRUE(vigia.ativa());
    EXPECT_EQ(vigia.geracao(), recriada);
    escreve(p + "/t.json", "[]");
    EXPECT_NE(vigia.geracao(), recriada);
}

// Where changes cannot be seen, every call says "changed".
TEST(VigiaPasta, SemVigiaTudoMuda) {
    VigiaPasta vigia("/nao/existe/zfw");
    EXPECT_FALSE(vigia.ativa());
    const std::uint64_t g = vigia.geracao();
    EXPECT_NE(vigia.geracao(), g);
}

}  // namespace

namespace {

// A forked child does not take its parent's events: each sees the change.
TEST(VigiaPasta, FilhoNaoTomaOsEventosDoPai) {
    kit::PastaTemporaria pasta;
    VigiaPasta vigia(pasta.caminho());
    if (!vigia.ativa()) ZFW_PULA_FORA_DE_CI("no inotify watch could be set on this file system (or inotify is out of instances)");
    const std::uint64_t antes = vigia.geracao();
    escreve(pasta / "t.json", "[1]");
    const pid_t filho = fork();
    if (filho == 0) {
        // The child cannot know what happened before its own watch.
        const std::uint64_t noFilho = vigia.geracao();
        const bool ok = noFilho != antes && vigia.geracao() == noFilho;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(filho, 0);
    int estado = 0;
    ASSERT_EQ(waitpid(filho, &estado, 0), filho);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
    EXPECT_NE(vigia.geracao(), antes);
}

}  // namespace
