// Claims on a file shared by every process: one holder at a time, the
// claim reads the file it holds, and a claim ends with its process.
#include "platform/trava_arquivo.h"
#include "platform/vigia_pasta.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "kit/kit.h"
#include "kit/pulo.h"

namespace {

using plataforma::ReservaArquivo;

// A folder is locked as itself: another open of it (as another process
// would make) cannot lock it, and the folder gains no file.
TEST(TravaArquivo, PastaTravadaSemArquivoNovo) {
    kit::PastaTemporaria p;
    const std::string pasta = p / "DocPendentes";
    std::filesystem::create_directories(pasta);
    auto outra_abertura_trava = [&] {
        int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool livre = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return livre;
    };
    {
        plataforma::GuardaTravaArquivo g(plataforma::TravaArquivo::dePasta(pasta));
        ASSERT_TRUE(g.ok());
        EXPECT_FALSE(outra_abertura_trava());
    }
    EXPECT_TRUE(outra_abertura_trava());
    EXPECT_TRUE(kit::lista(pasta).empty());

    // A folder that does not exist is neither locked nor made (not even
    // as a file).
    plataforma::GuardaTravaArquivo g(plataforma::TravaArquivo::dePasta(p / "falta"));
    EXPECT_FALSE(g.ok());
    EXPECT_FALSE(kit::existe(p / "falta"));
}

// Taking and letting go of a lock file is no change to its folder: a watch
// on the folder (the base folder's, which the code tables rely on) sees
// nothing, though the lock is taken for every number. Each hold has a
// number of its own; a nested one is the same hold.
TEST(TravaArquivo, TomarELargarNaoMudaAPasta) {
    kit::PastaTemporaria p;
    plataforma::TravaArquivo& trava = plataforma::TravaArquivo::de(p / ".trava");
    std::uint64_t posse = 0;
    {
        plataforma::GuardaTravaArquivo g(trava);  // makes the file
        ASSERT_TRUE(g.ok());
        posse = trava.posse();
    }
    plataforma::VigiaPasta vigia(p.caminho());
    if (!vigia.ativa()) ZFW_PULA_FORA_DE_CI("no inotify watch could be set on this file system (or inotify is out of instances)");
    const std::uint64_t geracao = vigia.geracao();
    for (int i = 0; i < 3; ++i) {
        plataforma::GuardaTravaArquivo g(trava);
        ASSERT_TRUE(g.ok());
        EXPECT_NE(trava.posse(), posse);
        posse = trava.posse();
        plataforma::GuardaTravaArquivo dentro(trava);
        ASSERT_TRUE(dentro.ok());
        EXPECT_EQ(trava.posse(), posse);
    }
    EXPECT_EQ(vigia.geracao(), geracao);
}

TEST(ReservaArquivo, UmDetentorPorVezNoMesmoProcesso) {
    kit::PastaTemporaria pasta;
    const std::string arquivo = pasta / "DOC1.json";
    kit::escreve_arquivo(arquivo, "{\"n\":1}");

    auto primeira = ReservaArquivo::toma(arquivo);
    ASSERT_TRUE(primeira.has_value());
    EXPECT_EQ(primeira->le(), "{\"n\":1}");
    // Another holder (another thread's open) is refused while it lives.
    EXPECT_FALSE(ReservaArquivo::toma(arquivo).has_value());
    // A move keeps the claim; only the end of the last owner lets it go.
    ReservaArquivo movida = std::move(*primeira);
    primeira.reset();
    EXPECT_FALSE(ReservaArquivo::toma(arquivo).has_value());
    { ReservaArquivo fim = std::move(movida); }
    EXPECT_TRUE(ReservaArquivo::toma(arquivo).has_value());
}

TEST(ReservaArquivo, SoArquivosQueExistem) {
    kit::PastaTemporaria pasta;
    std::filesystem::create_directories(pasta / "sub.json");
    std::filesystem::create_symlink(pasta / "alvo.json", pasta / "link.json");
    kit::escreve_arquivo(pasta / "alvo.json", "x");
    for (const char* nome : {"falta.json", "sub.json", "link.json"}) {
        SCOPED_TRACE(nome);
        EXPECT_FALSE(ReservaArquivo::toma(pasta / nome).has_value());
    }
}

// The holder deletes the file and a new one takes its name: what a later
// claim holds and reads is the new file.
TEST(ReservaArquivo, ArquivoSubstituidoEhOutro) {
    kit::PastaTemporaria pasta;
    const std::string arquivo = pasta / "DOC1.json";
    kit::escreve_arquivo(arquivo, "antigo");
    auto antiga = ReservaArquivo::toma(arquivo);
    ASSERT_TRUE(antiga.has_value());
    std::filesystem::remove(arquivo);
    kit::escreve_arquivo(arquivo, "novo");
    auto nova = ReservaArquivo::toma(arquivo);
    ASSERT_TRUE(nova.has_value());
    EXPECT_EQ(nova->le(), "novo");
    EXPECT_EQ(antiga->le(), "antigo");
}

// Another process cannot take the claim, and a killed holder leaves none.
TEST(ReservaArquivo, ReservaMorreComOProcesso) {
    kit::PastaTemporaria pasta;
    const std::string arquivo = pasta / "DOC1.json";
    kit::escreve_arquivo(arquivo, "{}");
    int canal[2];
    ASSERT_EQ(::pipe(canal), 0);
    const pid_t filho = ::fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        ::close(canal[0]);
        auto r = ReservaArquivo::toma(arquivo);
        const char c = r ? '1' : '0';
        if (::write(canal[1], &c, 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(canal[1]);
    char c = 0;
    ASSERT_EQ(::read(canal[0], &c, 1), 1);
    ::close(canal[0]);
    ASSERT_EQ(c, '1');
    EXPECT_FALSE(ReservaArquivo::toma(arquivo).has_value());
    ::kill(filho, SIGKILL);
    int estado = 0;
    ASSERT_EQ(::waitpid(filho, &estado, 0), filho);
    EXPECT_TRUE(ReservaArquivo::toma(arquivo).has_value());
}

// A claim taken before a fork is not the child's: once its holder dies, the
// file can be claimed while the child still lives.
TEST(ReservaArquivo, FilhoNaoGuardaAReservaDoPai) {
    kit::PastaTemporaria pasta;
    const std::string arquivo = pasta / "dono";
    kit::escreve_arquivo(arquivo, "");
    int canal[2];
    ASSERT_EQ(::pipe(canal), 0);
    const pid_t pai = ::fork();
    ASSERT_GE(pai, 0);
    if (pai == 0) {
        // The holder: claims, forks a child that lives on, and dies.
        ::close(canal[0]);
        auto r = ReservaArquivo::toma(arquivo);
        if (!r) ::_exit(2);
        const pid_t neto = ::fork();
        if (neto < 0) ::_exit(3);
        if (neto == 0) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::write(canal[1], pid.data(), pid.size()) < 0) ::_exit(4);
            ::close(canal[1]);
            for (;;) ::pause();
        }
        ::_exit(0);
    }
    ::close(canal[1]);
    int estado = 0;
    ASSERT_EQ(::waitpid(pai, &estado, 0), pai);
    ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
    char texto[32] = {};
    ASSERT_GT(::read(canal[0], texto, sizeof texto - 1), 0);
    ::close(canal[0]);
    const pid_t neto = static_cast<pid_t>(std::atoi(texto));
    ASSERT_GT(neto, 0);
    EXPECT_TRUE(ReservaArquivo::toma(arquivo).has_value());
    ::kill(neto, SIGKILL);
}

// A deadline bounds the wait for a lock another process holds, and the lock
// is taken at once when it is let go.
TEST(TravaArquivo, PrazoLimitaAEsperaPorOutroProcesso) {
    kit::PastaTemporaria p;
    const std::string caminho = p / ".trava";
    plataforma::TravaArquivo& trava = plataforma::TravaArquivo::de(caminho);
    { plataforma::GuardaTravaArquivo g(trava); ASSERT_TRUE(g.ok()); }
    // Another open of the file stands for another process.
    const int outro = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outro, 0);
    ASSERT_EQ(::flock(outro, LOCK_EX), 0);
    const auto inicio = std::chrono::steady_clock::now();
    {
        plataforma::GuardaTravaArquivo g(trava, inicio + std::chrono::milliseconds(300));
        EXPECT_FALSE(g.ok());
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    const auto esperou = std::chrono::steady_clock::now() - inicio;
    EXPECT_GE(esperou, std::chrono::milliseconds(300));
    EXPECT_LT(esperou, std::chrono::seconds(5));
    std::thread solta([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::flock(outro, LOCK_UN);
    });
    {
        plataforma::GuardaTravaArquivo g(trava, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        EXPECT_TRUE(g.ok());
    }
    solta.join();
    ::close(outro);
}

// A process whose threads pass the lock among themselves without a pause
// still gives a process that waits with a deadline its turns.
TEST(TravaArquivo, QuemEsperaComPrazoTemSuaVez) {
    kit::PastaTemporaria p;
    const std::string caminho = p / ".trava";
    int canal[2];
    ASSERT_EQ(::pipe(canal), 0);
    const pid_t filho = ::fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        ::close(canal[0]);
        plataforma::TravaArquivo& trava = plataforma::TravaArquivo::de(caminho);
        // Starts once the parent's threads are busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int tomadas = 0, recusadas = 0;
        for (int i = 0; i < 20; ++i) {
            plataforma::GuardaTravaArquivo g(trava, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            (g.ok() ? tomadas : recusadas)++;
        }
        const char r[2] = {static_cast<char>('0' + std::min(tomadas, 9)), static_cast<char>('0' + std::min(recusadas, 9))};
        if (::write(canal[1], r, 2) != 2) ::_exit(2);
        ::_exit(0);
    }
    ::close(canal[1]);
    plataforma::TravaArquivo& trava = plataforma::TravaArquivo::de(caminho);
    std::atomic<bool> parar{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!parar.load())
                plataforma::GuardaTravaArquivo g(trava, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        });
    char r[2] = {};
    const bool leu = ::read(canal[0], r, 2) == 2;
    parar = true;
    for (auto& t : threads) t.join();
    ::close(canal[0]);
    int estado = 0;
    ASSERT_EQ(::waitpid(filho, &estado, 0), filho);
    ASSERT_TRUE(leu);
    EXPECT_EQ(r[0], '9');  // every one of its 20 holds (shown up to 9)
    EXPECT_EQ(r[1], '0');
}

}  // namespace
