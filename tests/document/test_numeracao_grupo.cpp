// Numbers taken ahead for builds and saved by a shared flush: what several
// threads and processes issuing on one series at once receive, and what a
// failed build does with the number it took.
#include "core/arquivos.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "kit/base.h"
#include "kit/bloqueio.h"
#include "kit/diario.h"
#include "kit/kit.h"
#include "kit/trava_de_outro.h"
#include "platform/trava_arquivo.h"
#include "test_de_ambiente.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <utility>
#include <vector>

extern char** environ;

namespace {

using teste_de::RUC;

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

// A number taken holds the numbering lock until it is saved or dropped:
// nothing is written before, so another process asking meanwhile waits,
// then is offered the number that follows what was really saved.
TEST_F(NumeracaoGrupo, NumeroTomadoSeguraATravaAteSerSalvoOuLargado) {
    ASSERT_TRUE(reserva(uf_, 41)->confirma());
    for (const bool salva : {true, false}) {
        SCOPED_TRACE(salva ? "saved" : "dropped");
        auto tomado = reserva(uf_);
        ASSERT_NE(tomado, nullptr);
        const std::uint32_t numero = tomado->numeracao().numero;
        // Nothing written yet: a fresh reader of the stored value sees the
        // series as it was.
        std::atomic<pid_t> tid{0};
        std::atomic<bool> voltou{false};
        std::atomic<std::uint32_t> oferecido{0};
        std::thread outro([&] {
            tid = static_cast<pid_t>(::gettid());
            oferecido = proximo_de_outro_processo();
            voltou = true;
        });
        while (tid.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(kit::espera_bloqueio(tid.load(), SYS_futex, [&] { return voltou.load(); }));
        EXPECT_FALSE(voltou.load());
        if (salva) ASSERT_TRUE(tomado->confirma());
        else tomado.reset();
        outro.join();
        EXPECT_EQ(oferecido.load(), salva ? numero + 1 : numero);
        tomado.reset();
    }
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(42));
}

// A build that fails uses no number: the next one, in any thread or
// process, gets it. A thread holds one number at a time.
TEST_F(NumeracaoGrupo, NumeroLargadoEOProximoEntregue) {
    ASSERT_TRUE(reserva(uf_, 41)->confirma());
    reserva(uf_).reset();
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(41));
    EXPECT_EQ(proximo_de_outro_processo(), 42u);
    auto a = reserva(uf_);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->numeracao().numero, 42u);
    EXPECT_EQ(reserva(uf_), nullptr) << "a second number on one thread";
    a.reset();
    auto b = reserva(uf_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->numeracao().numero, 42u);
    ASSERT_TRUE(b->confirma());
    EXPECT_EQ(reserva(uf_)->numeracao().numero, 43u);
}

// Eight threads that saved their numbers and wait for them to be durable
// share one flush.
TEST_F(NumeracaoGrupo, UmaSincroniaServeTodasAsThreadsQueEsperam) {
    ASSERT_TRUE(reserva(uf_)->confirma());

    constexpr int THREADS = 8;
    std::atomic<int> chamadas{0};
    // The thread that flushes first waits until every thread has written
    // its number's record (after the journal's identity and the first
    // number's record).
    const std::string diario = diario_numeracao().caminho();
    ReservaNumeroNF::defineAntesDaSincronia([&] {
        ++chamadas;
        while (true) {
            const std::string texto = kit::le_arquivo(diario);
            if (std::count(texto.begin(), texto.end(), '\n') >= 2 + THREADS) return;
            std::this_thread::yield();
        }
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
            salvos[t] = r->confirma();
        });
    }
    for (auto& t : grupo) t.join();

    EXPECT_EQ(ReservaNumeroNF::sincronias() - antes, 1u);
    EXPECT_EQ(chamadas.load(), 1);
    EXPECT_EQ(std::count(salvos.begin(), salvos.end(), 1), THREADS);
    std::sort(numeros.begin(), numeros.end());
    std::vector<std::uint32_t> esperado(THREADS);
    for (int i = 0; i < THREADS; ++i) esperado[i] = static_cast<std::uint32_t>(i + 2);
    EXPECT_EQ(numeros, esperado);
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(THREADS + 1));
}

// A flush cut short (its thread failed before flushing: the hook throws,
// as running out of memory would) still ends: a thread asleep waiting for
// it wakes and flushes in turn, and that later flush covers the record of
// the failed thread's number too.
TEST_F(NumeracaoGrupo, SincroniaInterrompidaNaoPrendeQuemEspera) {
    ASSERT_TRUE(reserva(uf_)->confirma());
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

    std::uint32_t primeiroNumero = 0;
    std::thread primeiraThread([&] {
        auto primeira = reserva(uf_);
        ASSERT_NE(primeira, nullptr);
        primeiroNumero = primeira->numeracao().numero;
        EXPECT_THROW(primeira->confirma(), std::runtime_error);
    });
    noGancho.get_future().wait();
    std::uint32_t segundoNumero = 0;
    const std::optional<bool> salva = a_parte(
        [&] {
            auto segunda = reserva(uf_);
            if (!segunda) return false;
            segundoNumero = segunda->numeracao().numero;
            return segunda->confirma();
        },
        &quemEspera, &segundaVoltou);
    primeiraThread.join();
    ASSERT_TRUE(salva) << "a cut flush never ended";
    EXPECT_TRUE(*salva);
    EXPECT_EQ(segundoNumero, primeiroNumero + 1);
    EXPECT_EQ(ReservaNumeroNF::sincronias() - antes, 1u);
    EXPECT_EQ(chamadas.load(), 2);
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(segundoNumero));
}

// A flush waits for the number of the other thread that shared the last
// one, but only a while: a thread that stopped issuing holds no one back.
TEST_F(NumeracaoGrupo, ThreadQueParouDeNumerarNaoSeguraASincronia) {
    ASSERT_TRUE(reserva(uf_)->confirma());  // the value file exists
    // The first flush begins once both numbers are written, so it covers
    // both (a number taken is not written yet).
    std::atomic<int> salvos{0};
    ReservaNumeroNF::defineAntesDaSincronia([&] {
        while (salvos.load() < 2) std::this_thread::yield();
    });
    // Two threads share one flush; then one of them stops issuing (it
    // stays alive, so that no new thread takes its place).
    std::promise<void> fim;
    std::shared_future<void> terminou = fim.get_future().share();
    std::thread outra([&] {
        auto r = reserva(uf_);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->salva());
        ++salvos;
        EXPECT_TRUE(r->esperaDuravel());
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
        if (!minha || !minha->salva()) return false;
        ++salvos;
        if (!minha->esperaDuravel()) return false;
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

// A flush that fails fails every number it covered: none is handed out,
// each stays used and unsettled (a later recovery covers it with a
// discard), and a later flush that goes well changes nothing of that.
TEST_F(NumeracaoGrupo, SincroniaQueFalhaFalhaTodosOsNumerosQueCobria) {
    {
        auto primeiro = reserva(uf_);
        ASSERT_TRUE(primeiro->confirma());
        ASSERT_TRUE(primeiro->tomaPendencia()->liquida());
    }
    constexpr int THREADS = 3;
    const std::string diario = diario_numeracao().caminho();
    auto linhas = [&] {
        const std::string texto = kit::le_arquivo(diario);
        return std::count(texto.begin(), texto.end(), '\n');
    };
    const auto antes = linhas();
    std::atomic<int> voos{0};
    // The first flight waits for the three records, then fails.
    ReservaNumeroNF::defineAntesDaSincronia([&] {
        if (voos.load() != 0) return;
        while (true) {
            if (linhas() >= antes + THREADS) return;
            std::this_thread::yield();
        }
    });
    DiarioNumeracao::defineFalhaDaSincronia([&] { return voos.fetch_add(1) == 0 ? EIO : 0; });
    struct Restaura {
        ~Restaura() { DiarioNumeracao::defineFalhaDaSincronia({}); }
    } restaura;
    std::vector<std::uint32_t> numeros(THREADS);
    std::vector<int> erros(THREADS, 0);
    std::vector<char> salvos(THREADS, 1);
    std::vector<std::thread> grupo;
    for (int t = 0; t < THREADS; ++t) {
        grupo.emplace_back([&, t] {
            auto r = reserva(uf_);
            ASSERT_NE(r, nullptr);
            numeros[t] = r->numeracao().numero;
            salvos[t] = r->confirma();
            erros[t] = errno;
            EXPECT_EQ(r->tomaPendencia(), nullptr);
        });
    }
    for (auto& t : grupo) t.join();
    EXPECT_EQ(std::count(salvos.begin(), salvos.end(), 0), THREADS) << "a number of a failed flush was handed out";
    EXPECT_EQ(std::count(erros.begin(), erros.end(), EIO), THREADS);

    // Used: the next number follows them, and its flush goes well. The
    // journal is written anew first: the records the failed flush covered
    // may be gone from the device, and the next would chain to them.
    struct stat anterior {};
    ASSERT_EQ(::stat(diario.c_str(), &anterior), 0);
    auto seguinte = reserva(uf_);
    ASSERT_NE(seguinte, nullptr);
    EXPECT_EQ(seguinte->numeracao().numero, 2u + THREADS);
    ASSERT_TRUE(seguinte->confirma());
    struct stat depois {};
    ASSERT_EQ(::stat(diario.c_str(), &depois), 0);
    EXPECT_NE(anterior.st_ino, depois.st_ino) << "the journal was not written anew after a failed flush";
    std::unique_ptr<PendenciaNumero> pendencia = seguinte->tomaPendencia();
    ASSERT_NE(pendencia, nullptr);

    // The three are left to recovery; the one still held is not.
    std::set<std::uint32_t> recuperados;
    EXPECT_EQ(DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado& n) {
        recuperados.insert(n.numero);
        return true;
    }), THREADS);
    EXPECT_EQ(recuperados, std::set<std::uint32_t>(numeros.begin(), numeros.end()));
}

// The journal of saved numbers: a number is unsettled from its save until
// it is settled; a recovery takes over those no live work holds, once.
TEST_F(NumeracaoGrupo, RecuperacaoTomaSoOsNumerosQueNinguemSegura) {
    auto salva = [&](std::string dados = {}) {
        auto r = reserva(uf_);
        EXPECT_NE(r, nullptr);
        EXPECT_TRUE(r && r->confirma(dados));
        return r ? r->tomaPendencia() : nullptr;
    };
    auto liquidada = salva();
    ASSERT_TRUE(liquidada->liquida());
    auto segura = salva();
    auto largada = salva(R"({"EnvioPY":{"IdDocumento":{"NumDocumento":"0000003"}}})");
    largada.reset();
    std::vector<NumeroNaoLiquidado> vistos;
    auto coleta = [&](bool cobre) {
        vistos.clear();
        return DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado& n) {
            vistos.push_back(n);
            return cobre;
        });
    };
    // Not covered: handed over again next time.
    EXPECT_EQ(coleta(false), 0);
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(coleta(true), 1);
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(vistos[0].numero, 3u);
    EXPECT_EQ(vistos[0].serie, "RegDE" + RUC + "001" "001" "01" "00" "12345678" "2");
    EXPECT_EQ(json::parse(vistos[0].dados)["EnvioPY"]["IdDocumento"]["NumDocumento"], "0000003");
    // Covered once: never again.
    EXPECT_EQ(coleta(true), 0);
    // The held one goes once its holder lets it go unsettled.
    segura.reset();
    EXPECT_EQ(coleta(true), 1);
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(vistos[0].numero, 2u);
}

// A settlement that cannot be written anywhere (neither the journal, nor
// the owner's file, nor a file of its own takes it when the document's
// fate is known) is kept by the process and written by the next recovery:
// the number is settled, never handed over to be covered by a discard.
TEST_F(NumeracaoGrupo, LiquidacaoQueFalhaEhEscritaPelaRecuperacao) {
    auto r = reserva(uf_);
    ASSERT_TRUE(r->confirma());
    std::unique_ptr<PendenciaNumero> p = r->tomaPendencia();
    r.reset();
    std::atomic<int> falhas{0};
    DiarioNumeracao::defineFalhaDaEscrita([&](DiarioNumeracao::Escrita tipo) {
        if (tipo == DiarioNumeracao::Escrita::numero) return 0;
        ++falhas;
        return EIO;
    });
    EXPECT_FALSE(p->liquida());
    DiarioNumeracao::defineFalhaDaEscrita({});
    EXPECT_EQ(falhas.load(), 3) << "the journal, then the owner's file, then a file of its own";
    p.reset();

    int entregues = 0;
    auto recupera = [&] {
        return DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado&) {
            ++entregues;
            return true;
        });
    };
    EXPECT_EQ(recupera(), 0);
    EXPECT_EQ(entregues, 0) << "a number whose fate was known was handed over for a discard";
    // Settled on disk: read afresh, as another process would, nothing is left.
    const std::string diario = diario_numeracao().caminho();
    kit::escreve_arquivo(diario + ".copia", kit::le_arquivo(diario));
    ASSERT_EQ(std::rename((diario + ".copia").c_str(), diario.c_str()), 0);
    EXPECT_EQ(recupera(), 0);
    EXPECT_EQ(entregues, 0);
}

// A settlement its process's own file does not take goes to the journal
// after all, waiting for the numbering lock another process holds within
// the call's bound (prazo_numeracao(): a minute, then 300 ms here):
// written once the lock is let go. Not let go in time, it goes into a file
// of its own, which the recovery reads before it covers anything; kept
// only when that fails too, and then written at exit the same way, within
// the exit's deadline. With its own file healthy a settlement never waits
// for the lock.
TEST_F(NumeracaoGrupo, LiquidacaoQueODonoNaoTomaEsperaATravaDoDiario) {
    using relogio = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    struct Restaura {
        ~Restaura() {
            DiarioNumeracao::defineFalhaDaEscrita({});
            ReservaNumeroNF::defineEsperaMaxima(30s);
        }
    } restaura;
    auto salva = [&]() -> std::unique_ptr<PendenciaNumero> {
        auto r = reserva(uf_);
        if (!r || !r->confirma()) return nullptr;
        return r->tomaPendencia();
    };
    std::unique_ptr<PendenciaNumero> saudavel = salva(), esperou = salva(), atrasada = salva(), aParte = salva();
    ASSERT_TRUE(saudavel && esperou && atrasada && aParte);
    const std::string caminhoTrava = trava_numeracao().caminho();
    const std::string diario = diario_numeracao().caminho();
    auto aberto = [&](const PendenciaNumero& p) {
        for (const auto& [id, numero] : kit::le_diario(diario).naoLiquidados)
            if (numero == p.numero()) return true;
        return false;
    };
    ReservaNumeroNF::defineEsperaMaxima(1min);

    {
        kit::TravaDeOutro outro(caminhoTrava, kit::TravaDeOutro::Tipo::arquivo);
        ASSERT_TRUE(outro.travada());
        const auto inicio = relogio::now();
        EXPECT_TRUE(saudavel->liquida());
        EXPECT_LT(relogio::now() - inicio, 10s) << "a settlement its own file took waited for the lock";
    }

    std::atomic<int> falhasDono{0};
    std::atomic<bool> avulsaFalha{true};
    DiarioNumeracao::defineFalhaDaEscrita([&](DiarioNumeracao::Escrita tipo) {
        if (tipo == DiarioNumeracao::Escrita::avulsa) return avulsaFalha.load() ? EIO : 0;
        if (tipo != DiarioNumeracao::Escrita::dono) return 0;
        ++falhasDono;
        return EIO;
    });
    // `passo` while another process holds the lock, let go 200 ms after the
    // owner's file failed once more (never, with `solta` false); its result
    // (nothing: it did not return within a minute) and how long it took.
    auto comTravaPresa = [&](const std::function<bool()>& passo, bool solta) {
        kit::TravaDeOutro outro(caminhoTrava, kit::TravaDeOutro::Tipo::arquivo);
        EXPECT_TRUE(outro.travada());
        const int antes = falhasDono.load();
        std::atomic<bool> fim{false};
        std::thread soltador([&] {
            if (!solta) return;
            for (int i = 0; i < 60000 && falhasDono.load() == antes && !fim.load(); ++i)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(200ms);
            outro.solta();
        });
        const auto inicio = relogio::now();
        const std::optional<bool> r = a_parte(passo);
        const auto duracao = relogio::now() - inicio;
        fim = true;
        soltador.join();
        EXPECT_EQ(falhasDono.load(), antes + 1) << "its own file was not tried first";
        return std::make_pair(r, duracao);
    };

    // Let go while the call waits: the journal holds the settlement.
    {
        const auto [ok, duracao] = comTravaPresa([&] { return esperou->liquida(); }, true);
        EXPECT_EQ(ok, std::optional<bool>(true));
        EXPECT_GE(duracao, 200ms);
        EXPECT_FALSE(aberto(*esperou)) << "not settled in the journal";
    }
    // Not let go within the call's bound, and no file of its own written: kept.
    ReservaNumeroNF::defineEsperaMaxima(300ms);
    {
        const auto [ok, duracao] = comTravaPresa([&] { return atrasada->liquida(); }, false);
        EXPECT_EQ(ok, std::optional<bool>(false));
        EXPECT_GE(duracao, 300ms);
        EXPECT_LT(duracao, 10s);
        EXPECT_TRUE(aberto(*atrasada));
    }
    // At exit: kept again past the exit's deadline, written once the lock
    // is let go before it.
    {
        const auto [ok, duracao] =
            comTravaPresa([] { return DiarioNumeracao::liquidaAdiadas(relogio::now() + 300ms); }, false);
        EXPECT_EQ(ok, std::optional<bool>(false));
        EXPECT_GE(duracao, 300ms);
        EXPECT_LT(duracao, 10s);
        EXPECT_TRUE(aberto(*atrasada));
    }
    {
        const auto [ok, duracao] =
            comTravaPresa([] { return DiarioNumeracao::liquidaAdiadas(relogio::now() + 1min); }, true);
        EXPECT_EQ(ok, std::optional<bool>(true));
        EXPECT_GE(duracao, 200ms);
        EXPECT_FALSE(aberto(*atrasada)) << "not settled in the journal";
    }

    // Not let go in time, a file of its own taken: settled, though the
    // journal still shows it open; the recovery covers nothing, writes the
    // settlement into the journal and takes the file away.
    avulsaFalha = false;
    const std::string donos = std::filesystem::path(diario).parent_path().string() + "/donos";
    const std::vector<std::string> donosAntes = kit::lista(donos);
    {
        const auto [ok, duracao] = comTravaPresa([&] { return aParte->liquida(); }, false);
        EXPECT_EQ(ok, std::optional<bool>(true));
        EXPECT_GE(duracao, 300ms);
        EXPECT_LT(duracao, 10s);
        EXPECT_TRUE(aberto(*aParte));
    }
    EXPECT_EQ(kit::lista(donos).size(), donosAntes.size() + 1) << "no file of its own";
    int entregues = 0;
    EXPECT_EQ(DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado&) {
        ++entregues;
        return true;
    }), 0);
    EXPECT_EQ(entregues, 0) << "a settled number was handed over for a discard";
    EXPECT_FALSE(aberto(*aParte)) << "not settled in the journal";
    EXPECT_EQ(kit::lista(donos), donosAntes) << "the file of its own stays";
}

// Owners that left nothing unsettled go at the next recovery, with the
// temporary files of journal rewrites cut short; a live owner's file
// stays.
TEST_F(NumeracaoGrupo, RecuperacaoLimpaDonosMortosETemporarios) {
    ASSERT_TRUE(reserva(uf_)->confirma());
    const std::string pasta = std::filesystem::path(diario_numeracao().caminho()).parent_path().string();
    const std::string donos = pasta + "/donos";
    auto nomes = [&] {
        const std::vector<std::string> v = kit::lista(donos);
        return std::set<std::string>(v.begin(), v.end());
    };
    const std::set<std::string> proprios = nomes();
    ASSERT_EQ(proprios.size(), 1u);
    kit::escreve_arquivo(donos + "/1-1", "");
    kit::escreve_arquivo(donos + "/2-2", "");
    kit::escreve_arquivo(pasta + "/.zfw-999999999-abcdef", "x");
    std::optional<plataforma::ReservaArquivo> vivo = plataforma::ReservaArquivo::toma(donos + "/2-2");
    ASSERT_TRUE(vivo);
    ASSERT_GE(DiarioNumeracao::de(trava_numeracao()).recupera([](const NumeroNaoLiquidado&) { return true; }), 0);
    std::set<std::string> esperados = proprios;
    esperados.insert("2-2");
    EXPECT_EQ(nomes(), esperados);
    EXPECT_FALSE(std::filesystem::exists(pasta + "/.zfw-999999999-abcdef"));
}

// A recovery stopped between its listing of the owners' files and its
// claims (a debugger, SIGSTOP) while a file of settlements is linked (a
// process that met the numbering lock held settled a dead owner's number
// apart, was told, and exited): it reads that file before it covers
// anything. Of the dead owner's two numbers only the one nothing settles
// is covered; the journal then holds both closed, the dead owner's file
// goes, and the late file stays until a later recovery takes it away.
TEST_F(NumeracaoGrupo, RecuperacaoLeOArquivoLigadoDepoisDaListagem) {
    struct Restaura {
        ~Restaura() { DiarioNumeracao::defineDepoisDaListagem({}); }
    } restaura;
    {
        auto r = reserva(uf_);
        ASSERT_TRUE(r->confirma());
        ASSERT_TRUE(r->tomaPendencia()->liquida());
    }
    const std::string diario = diario_numeracao().caminho();
    const std::string donos = std::filesystem::path(diario).parent_path().string() + "/donos";
    auto nomes = [&] {
        const std::vector<std::string> v = kit::lista(donos);
        return std::set<std::string>(v.begin(), v.end());
    };
    const std::set<std::string> proprios = nomes();

    // The dead owner "1-1": two numbers recorded, its file there, unclaimed.
    const kit::Diario antes = kit::le_diario(diario);
    ASSERT_FALSE(antes.serie.empty());
    std::uint64_t cadeia = antes.cadeia;
    std::string linhas;
    for (std::uint32_t k : {1u, 2u})
        linhas += kit::linha_diario(cadeia, "{\"t\":\"T\",\"id\":\"1-1." + std::to_string(k) + "\",\"s\":\"" +
                                                antes.serie + "\",\"n\":" + std::to_string(antes.maior + k) + "}");
    {
        kit::TravaDeOutro outro(trava_numeracao().caminho(), kit::TravaDeOutro::Tipo::arquivo,
                                std::chrono::seconds(30));
        ASSERT_TRUE(outro.travada());
        const int fd = ::open(diario.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool escrito = ::pwrite(fd, linhas.data(), linhas.size(), static_cast<off_t>(antes.fimValido)) ==
                             static_cast<ssize_t>(linhas.size());
        ::close(fd);
        ASSERT_TRUE(escrito);
    }
    kit::escreve_arquivo(donos + "/1-1", "");

    // Linked while the recovery is stopped after its listing: the
    // settlement of "1-1.1" in a file of its own.
    bool ligado = false;
    DiarioNumeracao::defineDepoisDaListagem([&] {
        if (std::exchange(ligado, true)) return;
        kit::escreve_arquivo(donos + "/2-2", kit::linha_dono("{\"t\":\"S\",\"id\":\"1-1.1\"}"));
    });
    std::vector<std::uint32_t> cobertos;
    auto recupera = [&] {
        return DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado& n) {
            cobertos.push_back(n.numero);
            return true;
        });
    };
    EXPECT_EQ(recupera(), 1);
    ASSERT_TRUE(ligado) << "the recovery never stopped after its listing";
    EXPECT_EQ(cobertos, std::vector<std::uint32_t>{antes.maior + 2}) << "a number settled apart was covered";
    EXPECT_TRUE(kit::le_diario(diario).naoLiquidados.empty());
    std::set<std::string> esperados = proprios;
    esperados.insert("2-2");
    EXPECT_EQ(nomes(), esperados);

    // The next recovery covers nothing and takes the late file away.
    cobertos.clear();
    EXPECT_EQ(recupera(), 0);
    EXPECT_TRUE(cobertos.empty());
    EXPECT_EQ(nomes(), proprios);
}

// A child forked by a process that works on a number does not take the
// number over: its parent's claim says it is still worked on.
TEST_F(NumeracaoGrupo, FilhoDeForkNaoRecuperaONumeroDoPai) {
    {
        auto primeiro = reserva(uf_);
        ASSERT_TRUE(primeiro->confirma());
        ASSERT_TRUE(primeiro->tomaPendencia()->liquida());
    }
    int canal[2];
    ASSERT_EQ(::pipe(canal), 0);
    const pid_t filho = ::fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        // Once the parent took its next number.
        ::alarm(30);
        ::close(canal[1]);
        char c;
        if (::read(canal[0], &c, 1) != 1) ::_exit(2);
        const int n = DiarioNumeracao::de(trava_numeracao()).recupera([](const NumeroNaoLiquidado&) { return true; });
        ::_exit(n == 0 ? 0 : 10 + n);
    }
    ::close(canal[0]);
    auto r = reserva(uf_);
    ASSERT_TRUE(r->confirma());
    std::unique_ptr<PendenciaNumero> p = r->tomaPendencia();
    r.reset();
    ASSERT_EQ(::write(canal[1], "x", 1), 1);
    ::close(canal[1]);
    int estado = 0;
    ASSERT_EQ(::waitpid(filho, &estado, 0), filho);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "child status " << estado;
    EXPECT_TRUE(p->liquida());
}

// A record is read for its number even when what its caller recorded
// with it does not read: the number stays traced.
TEST_F(NumeracaoGrupo, RegistroComDadosIlegiveisAindaContaONumero) {
    auto r = reserva(uf_);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->confirma(R"({"EnvioPY":{"IdDocumento":})"));
    r.reset();
    // Read afresh, as another process would.
    std::vector<NumeroNaoLiquidado> vistos;
    const std::string diario = diario_numeracao().caminho();
    kit::escreve_arquivo(diario + ".copia", kit::le_arquivo(diario));
    ASSERT_EQ(std::rename((diario + ".copia").c_str(), diario.c_str()), 0);
    EXPECT_EQ(DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado& n) {
        vistos.push_back(n);
        return true;
    }), 1);
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(vistos[0].numero, 1u);
    EXPECT_TRUE(vistos[0].dados.empty());
    EXPECT_EQ(proximo_de_outro_processo(), 2u);
}

// The journal keeps the highest number of each series: a value file that
// lost its last numbers (a crash before they reached the device) never
// makes a number be offered again.
TEST_F(NumeracaoGrupo, DiarioGuardaOMaiorNumeroDeCadaSerie) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reserva(uf_)->confirma());
    const std::string usuario =
        registro_.raiz() + "/usuario/SOFTWARE/KESTOVA/RegistrosPY/RegDE" + RUC + "001" "001" "01" "00" "12345678" "2";
    kit::escreve_arquivo(usuario, "2         ");
    EXPECT_EQ(proximo_de_outro_processo(), 6u);
    EXPECT_EQ(reserva(uf_)->numeracao().numero, 6u);
}

// A journal written by an older version (each record behind a digest of
// the line before it only) is read as it is: its highest number counts and
// its unsettled number is still covered; it is written anew in this
// version's form before a record is added, so every record then verifies.
TEST_F(NumeracaoGrupo, DiarioDeVersaoAnteriorELidoEReescrito) {
    const std::string diario = diario_numeracao().caminho();
    const std::string pasta = std::filesystem::path(diario).parent_path().string();
    std::filesystem::create_directories(pasta);
    kit::escreve_arquivo(pasta + "/id", "versao-anterior");
    const std::string serie = "RegDE" + RUC + "001" "001" "01" "00" "12345678" "2";
    const std::string base = json(diretorio_base()).dump();
    std::string texto;
    std::uint64_t cadeia = kit::DIARIO_BASE_FNV;
    for (const std::string& registro :
         {std::string(R"({"t":"I","id":"versao-anterior"})"),
          R"({"t":"T","id":"1-1.1","s":")" + serie + R"(","n":7,"b":)" + base +
              R"(,"d":{"EnvioPY":{"IdDocumento":{"NumDocumento":"0000007"}}}})",
          R"({"t":"T","id":"1-1.2","s":")" + serie + R"(","n":8,"b":)" + base + "}",
          std::string(R"({"t":"S","id":"1-1.2"})")}) {
        const std::string linha = kit::prefixo_diario(cadeia) + registro + "\n";
        cadeia = kit::fnv1a(linha);
        texto += linha;
    }
    kit::escreve_arquivo(diario, texto + std::string(4096, '\0'));
    ASSERT_TRUE(kit::le_diario(diario).linhas.empty()) << "not written in the older form";

    auto r = reserva(uf_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->numeracao().numero, 9u);
    ASSERT_TRUE(r->confirma());
    std::unique_ptr<PendenciaNumero> emMaos = r->tomaPendencia();
    r.reset();
    const kit::Diario novo = kit::le_diario(diario);
    ASSERT_GE(novo.linhas.size(), 4u) << "identity, highest number, the older open record, the new one";
    EXPECT_EQ(novo.naoLiquidados.count("1-1.1"), 1u);
    EXPECT_EQ(novo.naoLiquidados.count("1-1.2"), 0u);
    EXPECT_EQ(novo.maior, 9u);

    std::vector<NumeroNaoLiquidado> vistos;
    EXPECT_EQ(DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado& n) {
        vistos.push_back(n);
        return true;
    }), 1);
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(vistos[0].numero, 7u);
    EXPECT_EQ(json::parse(vistos[0].dados)["EnvioPY"]["IdDocumento"]["NumDocumento"], "0000007");
    EXPECT_TRUE(emMaos->liquida());
}

// Once large, the journal is written anew with only what is still
// needed: the highest number of each series and the unsettled records.
TEST_F(NumeracaoGrupo, DiarioGrandeEReescritoComOQueAindaImporta) {
    const std::string diario = diario_numeracao().caminho();
    const std::string dados = R"({"EnvioPY":{"IdDocumento":{"DescCDC":")" + std::string(1500, '1') + "\"}}}";
    auto r = reserva(uf_);
    ASSERT_TRUE(r->confirma(dados));
    std::unique_ptr<PendenciaNumero> aberta = r->tomaPendencia();
    r.reset();
    std::uintmax_t maior = 0;
    int reescritas = 0;
    for (int i = 0; i < 250; ++i) {
        auto n = reserva(uf_);
        ASSERT_TRUE(n->confirma(dados));
        ASSERT_TRUE(n->tomaPendencia()->liquida());
        const std::uintmax_t tamanho = std::filesystem::file_size(diario);
        if (tamanho < maior) ++reescritas;
        maior = tamanho;
    }
    EXPECT_GE(reescritas, 1);
    EXPECT_LT(std::filesystem::file_size(diario), 256u << 10);
    EXPECT_EQ(proximo_de_outro_processo(), 252u);
    aberta.reset();
    std::vector<std::uint32_t> vistos;
    EXPECT_EQ(DiarioNumeracao::de(trava_numeracao()).recupera([&](const NumeroNaoLiquidado& n) {
        vistos.push_back(n.numero);
        return true;
    }), 1);
    EXPECT_EQ(vistos, std::vector<std::uint32_t>{1});
}

// A number whose record cannot be written is not taken: the series stays
// where it was, and the next build gets the number once the journal can
// be written again.
TEST_F(NumeracaoGrupo, SemRegistroNoDiarioONumeroNaoETomado) {
    ASSERT_TRUE(reserva(uf_, 41)->confirma());
    const std::string diario = diario_numeracao().caminho();
    ASSERT_EQ(std::rename(diario.c_str(), (diario + ".guardado").c_str()), 0);
    ASSERT_EQ(::mkdir(diario.c_str(), 0700), 0);
    auto r = reserva(uf_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->numeracao().numero, 42u);
    EXPECT_FALSE(r->confirma());
    r.reset();
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(41));
    ASSERT_EQ(::rmdir(diario.c_str()), 0);
    ASSERT_EQ(std::rename((diario + ".guardado").c_str(), diario.c_str()), 0);
    auto depois = reserva(uf_);
    ASSERT_NE(depois, nullptr);
    EXPECT_EQ(depois->numeracao().numero, 42u);
    EXPECT_TRUE(depois->confirma());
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

// A build holds its number until it is saved: a later build waits for it,
// and when the held one fails, the later one gets its number. A build
// that ends saved hands its number, unsettled, to whoever settles it.
TEST(NumeracaoGrupoDE, ConstrucaoQueFalhaDeixaSeuNumeroParaASeguinte) {
    teste_de::AmbienteDE ambiente;
    ASSERT_TRUE(grava_valor_registro(teste_de::NOME_NUMERO_FACTURA, "41"));
    std::promise<void> chegou;
    std::promise<bool> resultado;
    std::shared_future<bool> solta = resultado.get_future().share();
    std::atomic<bool> primeira{true};
    DE::defineMontagemXML([&](DE& de, RegistroEnvioPY&, XmlMontador& m) {
        // The small tree has no place for the number: a build makes it again
        // once its number is taken, under the numbering lock. The first
        // build to get there waits for the test's word.
        if (de.numeracao() != nullptr && primeira.exchange(false)) {
            chegou.set_value();
            if (!solta.get()) return false;
        }
        return teste_de::AmbienteDE::escreveDESimples(de, m);
    });

    auto parada = de_novo();
    auto construida = std::async(std::launch::async, [&] { return parada->documentoDE(1) != nullptr; });
    chegou.get_future().wait();
    EXPECT_EQ(parada->campos().numeroDocumento, 42u);

    auto outra = de_novo();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> voltou{false};
    auto feita = std::async(std::launch::async, [&] {
        tid = static_cast<pid_t>(::gettid());
        const bool ok = outra->documentoDE(1) != nullptr;
        voltou = true;
        return ok;
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(kit::espera_bloqueio(tid.load(), SYS_futex, [&] { return voltou.load(); }));
    EXPECT_FALSE(voltou.load()) << "a build took a number while another held one";
    resultado.set_value(false);
    EXPECT_FALSE(construida.get());
    EXPECT_FALSE(parada->numeroGravado());
    EXPECT_EQ(parada->pendencia(), nullptr);

    ASSERT_TRUE(feita.get());
    EXPECT_EQ(outra->campos().numeroDocumento, 42u);
    EXPECT_TRUE(outra->numeroGravado());
    ASSERT_NE(outra->pendencia(), nullptr);
    EXPECT_EQ(outra->pendencia()->numero(), 42u);
    // Its record holds what the number's discard and cancellation need.
    std::vector<NumeroNaoLiquidado> vistos;
    ASSERT_NE(outra->tomaPendencia(), nullptr);
    EXPECT_EQ(diario_numeracao().recupera([&](const NumeroNaoLiquidado& n) {
        vistos.push_back(n);
        return true;
    }), 1);
    ASSERT_EQ(vistos.size(), 1u);
    const json id = json::parse(vistos[0].dados)["EnvioPY"]["IdDocumento"];
    EXPECT_EQ(id["NumDocumento"], "0000042");
    EXPECT_EQ(id["DescCDC"], outra->cdc());
    for (const char* chave : {"NumTimbrado", "CodEstablecimiento", "CodPuntoExpedicion", "DescSerie", "CodTipoDocumento"})
        EXPECT_TRUE(id.contains(chave)) << chave;

    auto seguinte = de_novo();
    ASSERT_NE(seguinte->documentoDE(1), nullptr);
    EXPECT_EQ(seguinte->campos().numeroDocumento, 43u);
    EXPECT_TRUE(seguinte->liquidaNumero());
    EXPECT_EQ(numero_salvo(), std::optional<std::uint32_t>(43));
}

// --- several processes -----------------------------------------------------
//
// Workers are this program run again on the disabled test below; each runs
// threads that take numbers straight from the record, give one in
// GIVE_BACK back (a failed build) and save the others.
namespace processos_grupo {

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

}  // namespace processos_grupo

TEST(NumeracaoGrupoProcessos, DISABLED_Trabalhador) { processos_grupo::trabalha(); }

// Three processes of six threads on one series, one number in seven given
// back (a failed build): no number saved twice, none skipped, and every
// number given back saved later by some thread or process.
TEST(NumeracaoGrupoProcessos, ProcessosEThreadsNaoRepetemNemPulamMesmoComNumerosLargados) {
    constexpr int PROCESSOS = 3;
    for (const char* devolve : {"0", "7"}) {
        SCOPED_TRACE(std::string("one in ") + devolve + " given back");
        kit::RegistroTemporario registro;
        kit::BaseTemporaria base;
        const std::string saida = base / "numeros.txt";
        std::vector<pid_t> filhos;
        for (int i = 0; i < PROCESSOS; ++i) {
            pid_t pid = processos_grupo::inicia({{processos_grupo::VAR_BASE, base.caminho()},
                                           {processos_grupo::VAR_SAIDA, saida},
                                           {processos_grupo::VAR_DEVOLVE, devolve}});
            ASSERT_GT(pid, 0);
            filhos.push_back(pid);
        }
        for (pid_t pid : filhos) {
            int estado = 0;
            ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
            EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "worker status " << estado;
        }
        std::vector<std::uint32_t> salvos;
        std::vector<std::uint32_t> largados;
        std::size_t devolvidos = 0;
        std::istringstream linhas(kit::le_arquivo(saida));
        std::string tipo;
        std::uint32_t numero = 0;
        while (linhas >> tipo >> numero) {
            if (tipo == "s") {
                salvos.push_back(numero);
            } else {
                ++devolvidos;
                largados.push_back(numero);
            }
        }
        ASSERT_EQ(salvos.size() + devolvidos,
                  static_cast<std::size_t>(PROCESSOS * processos_grupo::THREADS * processos_grupo::NUMEROS));
        std::set<std::uint32_t> distintos(salvos.begin(), salvos.end());
        EXPECT_EQ(distintos.size(), salvos.size()) << "a number was saved twice";
        ASSERT_FALSE(distintos.empty());
        const auto lido = numero_salvo();
        ASSERT_TRUE(lido);
        EXPECT_EQ(*lido, *distintos.rbegin());
        EXPECT_EQ(*distintos.rbegin(), distintos.size()) << "a number was skipped";
        // Every number saved is in the journal, unsettled (the workers
        // settle none), whichever process wrote it: records of the
        // processes never write over one another.
        std::set<std::uint32_t> recuperados;
        EXPECT_EQ(diario_numeracao().recupera([&](const NumeroNaoLiquidado& n) {
            recuperados.insert(n.numero);
            return true;
        }), static_cast<int>(salvos.size()));
        EXPECT_EQ(recuperados, distintos);
        // A number given back is taken again by the next build, anywhere;
        // only one given back after the last save is left over.
        for (std::uint32_t n : largados) {
            if (n <= *distintos.rbegin()) EXPECT_EQ(distintos.count(n), 1u) << n << " given back and never saved";
            else EXPECT_EQ(n, *distintos.rbegin() + 1);
        }
    }
}

}  // namespace
