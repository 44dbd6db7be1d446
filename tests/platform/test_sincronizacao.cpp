#include "kit/bloqueio.h"
#include "kit/kit.h"
#include "platform/sincronizacao.h"
#include "platform/trava_arquivo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using plataforma::Semaforo;
using plataforma::Trabalhador;

namespace {

using Relogio = std::chrono::steady_clock;

int tomadas(Semaforo& s) {
    int n = 0;
    while (s.espera(0ms)) ++n;
    return n;
}

TEST(Semaforo, EsperaVenceNoPrazoSemContagem) {
    Semaforo s;
    auto t0 = Relogio::now();
    EXPECT_FALSE(s.espera(80ms));
    EXPECT_GE(Relogio::now() - t0, 80ms);
    EXPECT_FALSE(s.espera(-5ms));
}

TEST(Semaforo, ContagemInicialEMaximoRespeitados) {
    struct Caso {
        std::uint32_t inicial, maximo;
        std::vector<std::uint32_t> liberacoes;
        int esperadas;
    } casos[] = {
        {2, 0x7fffffff, {}, 2},
        {0, 3, {2, 5}, 3},        // the surplus of a release is dropped
        {10, 2, {}, 2},           // never starts above the maximum
        {0, 0x7fffffff, {0x7fffffff, 0x7fffffff}, -1},  // no wrap-around
    };
    for (auto& c : casos) {
        Semaforo s(c.inicial, c.maximo);
        for (auto q : c.liberacoes) s.libera(q);
        if (c.esperadas >= 0) {
            EXPECT_EQ(tomadas(s), c.esperadas) << c.inicial << "/" << c.maximo;
        } else {
            EXPECT_TRUE(s.espera(0ms));
        }
    }
}

TEST(Semaforo, LiberacaoAcordaQuemEspera) {
    Semaforo s;
    std::atomic<bool> acordou{false}, voltou{false};
    std::atomic<pid_t> tid{0};
    auto t0 = Relogio::now();
    std::thread t([&] {
        tid = ::gettid();
        acordou = s.espera(10s);
        voltou = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    // Asleep in the wait before the release: the release is what wakes it.
    EXPECT_TRUE(kit::espera_bloqueio(tid.load(), SYS_futex, [&] { return voltou.load(); }));
    EXPECT_FALSE(voltou.load());
    s.libera();
    t.join();
    EXPECT_TRUE(acordou.load());
    EXPECT_LT(Relogio::now() - t0, 5s);
    EXPECT_FALSE(s.espera(0ms));  // the one count was taken
}

TEST(Semaforo, ProdutoresEConsumidoresNaoPerdemContagem) {
    Semaforo s;
    constexpr int por_thread = 5000;
    std::atomic<int> consumidas{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < por_thread; ++k) {
                s.espera();
                ++consumidas;
            }
        });
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < por_thread; ++k) s.libera();
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(consumidas.load(), 2 * por_thread);
    EXPECT_FALSE(s.espera(0ms));
}

TEST(Trabalhador, ParaAcordaEsperaLongaEJunta) {
    Trabalhador w;
    std::atomic<int> voltas{0};
    std::atomic<pid_t> tid{0};
    ASSERT_TRUE(w.inicia([&](Trabalhador& eu) {
        tid = ::gettid();
        while (eu.aguarda(60s)) ++voltas;
    }));
    EXPECT_FALSE(w.inicia([](Trabalhador&) {}));  // one thread at a time
    while (tid.load() == 0) std::this_thread::yield();
    // The stop must cut a wait already begun, not one not yet reached.
    EXPECT_TRUE(kit::espera_bloqueio(tid.load(), SYS_futex, [&] { return voltas.load() != 0; }));
    auto t0 = Relogio::now();
    w.para();
    EXPECT_LT(Relogio::now() - t0, 2s);
    EXPECT_EQ(voltas.load(), 0);
    EXPECT_TRUE(w.parando());

    // It can run again after a stop; a stop asked by the thread itself is fine.
    std::atomic<bool> rodou{false};
    ASSERT_TRUE(w.inicia([&](Trabalhador& eu) {
        rodou = true;
        eu.para();
        EXPECT_FALSE(eu.aguarda(60s));
    }));
    w.para();
    EXPECT_TRUE(rodou.load());
}

TEST(Trabalhador, DestruidoSemPararJunta) {
    std::atomic<bool> saiu{false};
    {
        Trabalhador w;
        w.inicia([&](Trabalhador& eu) {
            while (eu.aguarda(10ms)) {
            }
            saiu = true;
        });
    }
    EXPECT_TRUE(saiu.load());
}

// --- file lock -----------------------------------------------------------

// Whether another open of the file (as another process would make) could
// lock it now.
bool livre_para_outro(const std::string& caminho) {
    int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool livre = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return livre;
}

TEST(TravaArquivo, ExcluiOutrasAberturasEReentraNaMesmaThread) {
    kit::PastaTemporaria p;
    auto& trava = plataforma::TravaArquivo::de(p / "t.trava");
    EXPECT_EQ(&trava, &plataforma::TravaArquivo::de(p / "t.trava"));
    ASSERT_TRUE(trava.trava());
    EXPECT_EQ(kit::permissao(p / "t.trava"), 0600u);
    EXPECT_FALSE(livre_para_outro(p / "t.trava"));
    ASSERT_TRUE(trava.trava());  // the holder again
    trava.destrava();
    EXPECT_FALSE(livre_para_outro(p / "t.trava"));

    // Another thread waits until the last level is released.
    std::atomic<bool> tomou{false}, voltou{false};
    std::atomic<pid_t> tid{0};
    std::thread outra([&] {
        tid = ::gettid();
        plataforma::GuardaTravaArquivo g(trava);
        tomou = g.ok();
        voltou = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    // Asleep on the threads' lock while this thread holds it.
    EXPECT_TRUE(kit::espera_bloqueio(tid.load(), SYS_futex, [&] { return voltou.load(); }));
    EXPECT_FALSE(tomou.load());
    trava.destrava();
    outra.join();
    EXPECT_TRUE(tomou.load());
    EXPECT_TRUE(livre_para_outro(p / "t.trava"));
}

TEST(TravaArquivo, SemPastaNadaETomado) {
    kit::PastaTemporaria p;
    auto& trava = plataforma::TravaArquivo::de(p / "nao/existe.trava");
    plataforma::GuardaTravaArquivo g(trava);
    EXPECT_FALSE(g.ok());
    // Nothing is held: another thread can try again at once.
    std::thread([&] { EXPECT_FALSE(plataforma::GuardaTravaArquivo(trava).ok()); }).join();
}

}  // namespace
