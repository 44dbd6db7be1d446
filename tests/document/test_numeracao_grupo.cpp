// Numbers taken ahead for builds and saved by a shared flush: what several
// threads and processes issuing on one series at once receive, and what a
// failed build does with the number it took.
#include "core/arquivos.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "kit/base.h"
#include "kit/bloqueio.h"
#include "kit/kit.h"
#include "test_de_ambiente.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string RUC = "80012345";

std::unique_ptr<ReservaNumeroNF> reserva(const std::shared_ptr<configuracao_uf>& uf, std::uint32_t pedido = 0) {
    std::string serie = "00";
    return ReservaNumeroNF::toma(uf, 2, RUC, "001", "001", "01", serie, "12345678", pedido);
}

// The next number a fresh record (another process) would be offered now.
std::uint32_t proximo_de_outro_processo() {
    configuracao_uf outro(1, "PY");
    std::string serie = "00";
    auto n = outro.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0);
    return n ? n->numero : 0;
}

// What a fresh record reads as the series' last saved number.
std::optional<std::uint32_t> numero_salvo() {
    configuracao_uf outro(1, "PY");
    auto n = outro.buscaNumeracao(2, RUC, "001", "001", "01", "00", "12345678");
    if (!n) return std::nullopt;
    return n->numero;
}

// `passo` run on a thread of its own: its result, or nothing when it has
// not returned within a minute (the thread is left behind, asleep). `tid`
// gets the thread's id first.
std::optional<bool> a_parte(std::function<bool()> passo, std::atomic<pid_t>* tid = nullptr,
                            std::atomic<bool>* voltou = nullptr) {
    auto resultado = std::make_shared<std::promise<bool>>();
    std::future<bool> futuro = resultado->get_future();
    std::thread([resultado, passo = std::move(passo), tid, voltou] {
        if (tid) *tid = static_cast<pid_t>(::gettid());
        const bool ok = passo();
        if (voltou) *voltou = true;
        resultado->set_value(ok);
    }).detach();
    if (futuro.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return futuro.get();
}

class NumeracaoGrupo : public ::testing::Test {
protected:
    void SetUp() override { configuracaoGlobal().limpa(); }
    void TearDown() override {
        ReservaNumeroNF::defineAntesDaSincronia({});
        configuracaoGlobal().limpa();
    }

    kit::RegistroTemporario registro_;
    kit::BaseTemporaria base_;
    std::shared_ptr<configuracao_uf> uf_ = std::make_shared<configuracao_uf>(1, "PY");
};

// A number taken is written at once: another process offered a number
// meanwhile never gets the same one, though nothing was saved yet.
TEST_F(NumeracaoGrupo, NumeroTomadoJaNaoEOferecidoAOutroProcesso) {
    auto primeiro = reserva(uf_);
    ASSERT_NE(primeiro, nullptr);
    EXPECT_EQ(primeiro->numeracao().numero, 1u);
    EXPECT_EQ(proximo_de_outro_processo(), 2u);
    auto segundo = reserva(uf_);
    ASSERT_NE(segundo, nullptr);
    EXPECT_EQ(segundo->numeracao().numero, 2u);
    EXPECT_EQ(proximo_de_outro_processo(), 3u);
    ASSERT_TRUE(segundo->confirma());
    ASSERT_TRUE(primeiro->confirma());
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(2));
}

// A build that fails gives its number back: the next document of the
// series gets it, in this process when a later number was taken meanwhile,
// in any process when none was.
TEST_F(NumeracaoGrupo, NumeroDevolvidoEOProximoEntregue) {
    ASSERT_TRUE(reserva(uf_, 41)->confirma());

    // Alone: the series goes back, for every process.
    reserva(uf_).reset();
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(41));
    EXPECT_EQ(proximo_de_outro_processo(), 42u);

    // Two taken, the first given back while the second stands above it:
    // the next one taken here is the first.
    auto a = reserva(uf_);
    auto b = reserva(uf_);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->numeracao().numero, 42u);
    EXPECT_EQ(b->numeracao().numero, 43u);
    a.reset();
    ASSERT_TRUE(b->confirma());
    auto c = reserva(uf_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->numeracao().numero, 42u);
    ASSERT_TRUE(c->confirma());
    EXPECT_EQ(reserva(uf_)->numeracao().numero, 44u);

    // Both given back, the later first: the series ends where it was.
    auto d = reserva(uf_);
    auto e = reserva(uf_);
    ASSERT_TRUE(d && e);
    e.reset();
    d.reset();
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(43));
    EXPECT_EQ(reserva(uf_)->numeracao().numero, 44u);
}

// Eight threads that took their numbers and wait to save them share one
// flush, which leaves the highest of them stored.
TEST_F(NumeracaoGrupo, UmaSincroniaServeTodasAsThreadsQueEsperam) {
    // The series' value exists (made and flushed on its own) before.
    ASSERT_TRUE(reserva(uf_)->confirma());

    constexpr int THREADS = 8;
    std::mutex m;
    std::condition_variable cv;
    int tomados = 0;
    int chamadas = 0;
    // The thread that flushes first waits until every thread has written
    // its number.
    ReservaNumeroNF::defineAntesDaSincronia([&] {
        std::unique_lock<std::mutex> trava(m);
        ++chamadas;
        cv.wait(trava, [&] { return tomados == THREADS; });
    });
    const std::uint64_t antes = ReservaNumeroNF::sincronias();
    std::vector<std::uint32_t> numeros(THREADS);
    std::vector<char> salvos(THREADS, 0);
    std::vector<std::thread> grupo;
    for (int t = 0; t < THREADS; ++t) {
        grupo.emplace_back([&, t] {
            auto r = reserva(uf_);
            if (!r) return;
            numeros[t] = r->numeracao().numero;
            {
                std::lock_guard<std::mutex> trava(m);
                ++tomados;
            }
            cv.notify_all();
            salvos[t] = r->confirma();
        });
    }
    for (auto& t : grupo) t.join();

    EXPECT_EQ(ReservaNumeroNF::sincronias() - antes, 1u);
    EXPECT_EQ(chamadas, 1);
    EXPECT_EQ(std::count(salvos.begin(), salvos.end(), 1), THREADS);
    std::sort(numeros.begin(), numeros.end());
    std::vector<std::uint32_t> esperado(THREADS);
    for (int i = 0; i < THREADS; ++i) esperado[i] = static_cast<std::uint32_t>(i + 2);
    EXPECT_EQ(numeros, esperado);
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(THREADS + 1));
}

// A flush cut short (its thread failed before flushing: the hook throws,
// as running out of memory would) still ends: a thread asleep waiting for
// it wakes and flushes in turn, and the number of the failed thread is
// durable only through that later flush.
TEST_F(NumeracaoGrupo, SincroniaInterrompidaNaoPrendeQuemEspera) {
    ASSERT_TRUE(reserva(uf_)->confirma());  // the value file exists
    auto primeira = reserva(uf_);
    auto segunda = reserva(uf_);
    ASSERT_TRUE(primeira && segunda);

    std::promise<void> noGancho;
    std::atomic<pid_t> quemEspera{0};
    std::atomic<bool> segundaVoltou{false};
    std::atomic<int> chamadas{0};
    ReservaNumeroNF::defineAntesDaSincronia([&] {
        if (chamadas.fetch_add(1) != 0) return;
        noGancho.set_value();
        // Thrown once the second thread sleeps waiting for this flush.
        while (quemEspera.load() == 0) std::this_thread::yield();
        kit::espera_bloqueio(quemEspera.load(), SYS_futex, [&] { return segundaVoltou.load(); });
        throw std::runtime_error("flush cut short");
    });
    const std::uint64_t antes = ReservaNumeroNF::sincronias();

    std::thread primeiraThread([&] { EXPECT_THROW(primeira->confirma(), std::runtime_error); });
    noGancho.get_future().wait();
    const std::optional<bool> salva = a_parte([&] { return segunda->confirma(); }, &quemEspera, &segundaVoltou);
    primeiraThread.join();
    ASSERT_TRUE(salva) << "a cut flush never ended";
    EXPECT_TRUE(*salva);

    EXPECT_EQ(ReservaNumeroNF::sincronias() - antes, 1u);
    EXPECT_EQ(chamadas.load(), 2);
    // Covered by the second thread's flush: nothing more to flush.
    EXPECT_TRUE(primeira->confirma());
    EXPECT_EQ(ReservaNumeroNF::sincronias() - antes, 1u);
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(segunda->numeracao().numero));
}

// A flush waits for the number of the other thread that shared the last
// one, but only a while: a thread that stopped issuing holds no one back.
TEST_F(NumeracaoGrupo, ThreadQueParouDeNumerarNaoSeguraASincronia) {
    ASSERT_TRUE(reserva(uf_)->confirma());  // the value file exists
    std::atomic<int> tomados{0};
    ReservaNumeroNF::defineAntesDaSincronia([&] {
        while (tomados.load() < 2) std::this_thread::yield();
    });
    // Two threads share one flush; then one of them stops issuing (it
    // stays alive, so that no new thread takes its place).
    std::promise<void> fim;
    std::shared_future<void> terminou = fim.get_future().share();
    std::thread outra([&] {
        auto r = reserva(uf_);
        ASSERT_NE(r, nullptr);
        ++tomados;
        EXPECT_TRUE(r->confirma());
        terminou.wait();
    });
    struct Solta {
        std::promise<void>& fim;
        std::thread& outra;
        ~Solta() {
            fim.set_value();
            outra.join();
        }
    } solta{fim, outra};
    // This thread's two numbers: the first shares a flush with the other
    // thread's, the second is flushed without it.
    std::unique_ptr<ReservaNumeroNF> seguinte;
    std::uint64_t antes = 0;
    const std::optional<bool> salva = a_parte([&] {
        auto minha = reserva(uf_);
        ++tomados;
        if (!minha || !minha->confirma()) return false;
        ReservaNumeroNF::defineAntesDaSincronia({});
        antes = ReservaNumeroNF::sincronias();
        seguinte = reserva(uf_);
        return seguinte && seguinte->confirma();
    });
    ASSERT_TRUE(salva) << "a flush waited for a thread that no longer issues";
    EXPECT_TRUE(*salva);
    EXPECT_EQ(ReservaNumeroNF::sincronias() - antes, 1u);
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(seguinte->numeracao().numero));
}

// Another process changes the stored value between two numbers of this
// one, in every way a value file can change: the next number follows what
// it left, and is written where the next reader finds it.
TEST_F(NumeracaoGrupo, ValorMudadoPorOutroProcessoEntreNumeros) {
    const std::string nome = "RegDE" + RUC + "001" "001" "01" "00" "12345678" "2";
    const std::string usuario = registro_.raiz() + "/usuario/SOFTWARE/KESTOVA/RegistrosPY/" + nome;
    const std::string reservaArquivo = base_ / ("zfwreg_" + nome);
    auto no_lugar = [](const std::string& caminho, const std::string& texto) {
        const int fd = ::open(caminho.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, texto.data(), texto.size(), 0), static_cast<ssize_t>(texto.size()));
        ::close(fd);
    };
    const struct {
        const char* caso;
        std::function<void()> muda;
        std::uint32_t seguinte;
    } casos[] = {
        {"rewritten in place", [&] { no_lugar(usuario, "57        "); }, 58},
        {"truncated and rewritten shorter", [&] { kit::escreve_arquivo(usuario, "60"); }, 61},
        {"replaced by a file of the same size",
         [&] {
             kit::escreve_arquivo(usuario + ".novo", "70        ");
             ASSERT_EQ(std::rename((usuario + ".novo").c_str(), usuario.c_str()), 0);
         },
         71},
        {"removed, the fallback file written",
         [&] {
             ASSERT_EQ(::unlink(usuario.c_str()), 0);
             kit::escreve_arquivo(reservaArquivo, "80");
         },
         81},
        {"fallback file rewritten higher", [&] { kit::escreve_arquivo(reservaArquivo, "90"); }, 91},
    };
    ASSERT_TRUE(reserva(uf_, 41)->confirma());
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        c.muda();
        auto r = reserva(uf_);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->numeracao().numero, c.seguinte);
        ASSERT_TRUE(r->confirma());
        EXPECT_EQ(converte_atoi(kit::le_arquivo(usuario)), static_cast<std::int32_t>(c.seguinte));
    }
}

// Value files are kept open for the series in use, not for every series
// ever numbered.
TEST_F(NumeracaoGrupo, ArquivosAbertosTemLimite) {
    auto abertos = [&] {
        int n = 0;
        for (const std::string& fd : kit::lista("/proc/self/fd")) {
            std::error_code ec;
            const std::string alvo = std::filesystem::read_symlink("/proc/self/fd/" + fd, ec).string();
            if (!ec && alvo.rfind(registro_.raiz(), 0) == 0) ++n;
        }
        return n;
    };
    // The first number of a series makes its file; the second is written
    // through it, kept open.
    for (int i = 0; i < 100; ++i) {
        for (int vez = 0; vez < 2; ++vez) {
            std::string serie = "00";
            auto r = ReservaNumeroNF::toma(uf_, 2, RUC, "001", "001", "01", serie, std::to_string(10000000 + i), 0);
            ASSERT_NE(r, nullptr);
            ASSERT_TRUE(r->confirma());
        }
    }
    EXPECT_GT(abertos(), 0);
    EXPECT_LE(abertos(), 50);
}

// --- whole builds ----------------------------------------------------------

std::unique_ptr<DE> de_novo() {
    auto de = std::make_unique<DE>();
    de->carrega(teste_de::factura());
    de->preparaNovo();
    return de;
}

// A build that took its number no longer keeps other builds waiting: one
// held in its XML step lets a later one finish; when the held one then
// fails, its number goes to the next build.
TEST(NumeracaoGrupoDE, ConstrucaoParadaNaoSeguraAsOutras) {
    teste_de::AmbienteDE ambiente;
    ASSERT_TRUE(grava_valor_registro(teste_de::NOME_NUMERO_FACTURA, "41"));
    std::promise<void> chegou;
    std::promise<bool> resultado;
    std::shared_future<bool> solta = resultado.get_future().share();
    std::atomic<bool> primeira{true};
    DE::defineMontagemXML([&](DE& de, RegistroEnvioPY&, XmlMontador& m) {
        // The first build to get here waits for the test's word.
        if (primeira.exchange(false)) {
            chegou.set_value();
            if (!solta.get()) return false;
        }
        return teste_de::AmbienteDE::escreveDESimples(de, m);
    });

    auto parada = de_novo();
    auto construida = std::async(std::launch::async, [&] { return parada->documentoDE(1) != nullptr; });
    chegou.get_future().wait();
    EXPECT_EQ(parada->campos().numeroDocumento, 42u);

    // Were the builds still serialised, this one would wait for the held
    // one for ever: it is given a minute, then the held one is let go.
    auto outra = de_novo();
    auto feita = std::async(std::launch::async, [&] { return outra->documentoDE(1) != nullptr; });
    const bool terminou = feita.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    resultado.set_value(false);
    ASSERT_TRUE(terminou) << "a build waited for another one";
    ASSERT_TRUE(feita.get());
    EXPECT_EQ(outra->campos().numeroDocumento, 43u);
    EXPECT_TRUE(outra->numeroGravado());

    EXPECT_FALSE(construida.get());
    EXPECT_FALSE(parada->numeroGravado());

    auto seguinte = de_novo();
    ASSERT_NE(seguinte->documentoDE(1), nullptr);
    EXPECT_EQ(seguinte->campos().numeroDocumento, 42u);
    EXPECT_NE(de_novo()->documentoDE(1), nullptr);
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(44));
}

// --- several processes -----------------------------------------------------
//
// Workers are this program run again on the disabled test below; each runs
// threads that take numbers straight from the record, give one in
// GIVE_BACK back (a failed build) and save the others.
namespace processos {

constexpr const char* VAR_BASE = "ZFW_TESTE_GRUPO_BASE";
constexpr const char* VAR_SAIDA = "ZFW_TESTE_GRUPO_SAIDA";
constexpr const char* VAR_DEVOLVE = "ZFW_TESTE_GRUPO_DEVOLVE";  // one in this many given back; 0 none
constexpr int THREADS = 6;
constexpr int NUMEROS = 25;  // taken by each thread

void trabalha() {
    const char* base = std::getenv(VAR_BASE);
    const char* saida = std::getenv(VAR_SAIDA);
    const char* devolve = std::getenv(VAR_DEVOLVE);
    if (base == nullptr || saida == nullptr || devolve == nullptr) GTEST_SKIP() << "run by NumeracaoGrupoProcessos only";
    configura_basedir(base);
    const int cada = std::atoi(devolve);
    auto uf = std::make_shared<configuracao_uf>(1, "PY");
    const int fd = ::open(saida, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::atomic<int> falhas{0};
    std::vector<std::thread> grupo;
    for (int t = 0; t < THREADS; ++t) {
        grupo.emplace_back([&, t] {
            for (int i = 0; i < NUMEROS; ++i) {
                auto r = reserva(uf);
                if (!r) {
                    ++falhas;
                    continue;
                }
                // One line per number, with one write(): "s <n>" saved,
                // "d <n>" given back.
                const bool devolvido = cada > 0 && (t * NUMEROS + i) % cada == 0;
                if (!devolvido && !r->confirma()) {
                    ++falhas;
                    continue;
                }
                const std::string linha = (devolvido ? "d " : "s ") + std::to_string(r->numeracao().numero) + "\n";
                r.reset();
                if (::write(fd, linha.data(), linha.size()) != static_cast<ssize_t>(linha.size())) ++falhas;
            }
        });
    }
    for (auto& t : grupo) t.join();
    ::close(fd);
    EXPECT_EQ(falhas.load(), 0);
}

pid_t inicia(const std::map<std::string, std::string>& extras) {
    return kit::inicia_este_programa("NumeracaoGrupoProcessos.DISABLED_Trabalhador", extras);
}

}  // namespace processos

TEST(NumeracaoGrupoProcessos, DISABLED_Trabalhador) { processos::trabalha(); }

// Three processes of six threads on one series: no number saved twice, the
// saved value (read again afresh) at least every number saved, and gaps
// only where a number was given back while later ones were taken (none
// when nothing is given back).
TEST(NumeracaoGrupoProcessos, ProcessosEThreadsNaoRepetemNemPulamAlemDoDevolvido) {
    constexpr int PROCESSOS = 3;
    for (const char* devolve : {"0", "7"}) {
        SCOPED_TRACE(std::string("one in ") + devolve + " given back");
        kit::RegistroTemporario registro;
        kit::BaseTemporaria base;
        const std::string saida = base / "numeros.txt";
        std::vector<pid_t> filhos;
        for (int i = 0; i < PROCESSOS; ++i) {
            pid_t pid = processos::inicia({{processos::VAR_BASE, base.caminho()},
                                           {processos::VAR_SAIDA, saida},
                                           {processos::VAR_DEVOLVE, devolve}});
            ASSERT_GT(pid, 0);
            filhos.push_back(pid);
        }
        for (pid_t pid : filhos) {
            int estado = 0;
            ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
            EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "worker status " << estado;
        }
        std::vector<std::uint32_t> salvos;
        std::size_t devolvidos = 0;
        std::istringstream linhas(kit::le_arquivo(saida));
        std::string tipo;
        std::uint32_t numero = 0;
        while (linhas >> tipo >> numero) {
            if (tipo == "s") salvos.push_back(numero);
            else ++devolvidos;
        }
        ASSERT_EQ(salvos.size() + devolvidos, static_cast<std::size_t>(PROCESSOS * processos::THREADS * processos::NUMEROS));
        std::set<std::uint32_t> distintos(salvos.begin(), salvos.end());
        EXPECT_EQ(distintos.size(), salvos.size()) << "a number was saved twice";
        ASSERT_FALSE(distintos.empty());
        const auto lido = numero_salvo();
        ASSERT_TRUE(lido);
        EXPECT_GE(*lido, *distintos.rbegin());
        // Every number below the highest saved is saved, but for those
        // given back and not taken again.
        const std::size_t faltando = *distintos.rbegin() - distintos.size();
        EXPECT_LE(faltando, devolvidos);
        if (devolvidos == 0) {
            EXPECT_EQ(faltando, 0u);
        }
    }
}

}  // namespace
