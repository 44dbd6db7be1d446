// Numbering series of a per-state record and its contingency window.
#include "core/alertas.h"
#include "core/arquivos.h"
#include "document/configuracao_emissao.h"
#include "kit/base.h"
#include "kit/bloqueio.h"
#include "kit/kit.h"
#include "kit/registro_py.h"
#include "platform/registro.h"
#include "platform/relogio.h"
#include "test_de_ambiente.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using teste_de::RUC;

class Numeracao : public ::testing::Test {
protected:
    void SetUp() override {
        configuracaoGlobal().limpa();
        uf_ = std::make_shared<configuracao_uf>(1, "PY");
    }
    void TearDown() override { configuracaoGlobal().limpa(); }

    std::unique_ptr<NumeracaoNF> busca(std::string& serie, std::uint32_t pedido = 0,
                                       configuracao_uf* uf = nullptr) {
        return (uf ? uf : uf_.get())->BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", pedido);
    }
    static std::string nome(const std::string& serie) {
        return "RegDE" + RUC + "001" "001" "01" + serie + "12345678" "2";
    }

    kit::RegistroTemporario registro_;
    kit::BaseTemporaria base_;
    std::shared_ptr<configuracao_uf> uf_;
};

TEST_F(Numeracao, NomePersistenteSemSeparadores) {
    const NumeracaoNF n{2, "00", 0, RUC, "001", "002", "01", "12345678"};
    EXPECT_EQ(n.nomePersistente(), "RegDE80012345001002010012345678" "2");
}

TEST_F(Numeracao, NumeroPedidoEUltimoArmazenado) {
    ASSERT_TRUE(grava_valor_registro(nome("00"), "41"));
    struct Caso {
        std::uint32_t pedido;
        std::uint32_t esperado;
    };
    for (const Caso& c : {Caso{0, 42}, Caso{50, 50}, Caso{41, 42}, Caso{1, 42}}) {
        std::string serie = "00";
        auto n = busca(serie, c.pedido);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->numero, c.esperado) << c.pedido;
        EXPECT_EQ(n->serie, "00");
        EXPECT_EQ(n->ambiente, 2u);
    }
}

TEST_F(Numeracao, NormalizacaoDaSerie) {
    struct Caso {
        const char* entrada;
        const char* serie;
    };
    for (const Caso& c : {Caso{"ab", "00"}, Caso{"0A", "00"}, Caso{"A", "A"}, Caso{"AB", "AB"}, Caso{"", "00"}}) {
        std::string serie = c.entrada;
        auto n = busca(serie);
        ASSERT_NE(n, nullptr) << c.entrada;
        EXPECT_EQ(serie, c.serie) << c.entrada;
        EXPECT_EQ(n->serie, c.serie);
    }
}

TEST_F(Numeracao, SerieNovaNaoGastaNumeroAteSerGravada) {
    std::string serie = "00";
    auto primeiro = busca(serie);
    ASSERT_NE(primeiro, nullptr);
    EXPECT_EQ(primeiro->numero, 1u);
    // Not saved (the document failed): the next one gets the same number.
    EXPECT_EQ(busca(serie)->numero, 1u);
    EXPECT_EQ(uf_->GravaNumeroNF(*primeiro), 0);
    EXPECT_EQ(busca(serie)->numero, 2u);
}

TEST_F(Numeracao, GravadoVoltaNumNovoRegistro) {
    std::string serie = "00";
    auto n = busca(serie, 7);
    ASSERT_EQ(uf_->GravaNumeroNF(*n), 0);
    EXPECT_EQ(pega_valor_registro(nome("00")), std::optional<std::string>("7"));
    // A new record (a restart) reads it back from the store.
    configuracao_uf outro(1, "PY");
    EXPECT_EQ(busca(serie, 0, &outro)->numero, 8u);
    auto cache = outro.buscaNumeracao(2, RUC, "001", "001", "01", "00", "12345678");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->numero, 7u);
}

TEST(NumeracaoFallback, ArquivoQuandoORegistroFalha) {
    kit::RegistroTemporario registro(true);
    kit::BaseTemporaria base;
    configuracao_uf uf(1, "PY");
    std::string serie = "00";
    auto n = uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 12);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(uf.GravaNumeroNF(*n), 0);
    const std::string arquivo = base / ("zfwreg_" + n->nomePersistente());
    // Blank-padded to a fixed width: later saves rewrite it in place.
    EXPECT_EQ(kit::le_arquivo(arquivo), "12        ");
    configuracao_uf outro(1, "PY");
    auto seguinte = outro.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0);
    ASSERT_NE(seguinte, nullptr);
    EXPECT_EQ(seguinte->numero, 13u);
    ASSERT_EQ(outro.GravaNumeroNF(*seguinte), 0);
    // Said once, naming the base folder whose values numbering uses (the
    // user's other base folders number apart).
    int avisos = 0;
    for (const Alerta& a : alertasGlobais().copia())
        if (a.mensagem.rfind("Armazenamento do usuario ", 0) == 0 &&
            a.mensagem.find("a numeracao usa os valores e a trava da pasta base " + base.caminho() + ",") !=
                std::string::npos)
            ++avisos;
    EXPECT_EQ(avisos, 1);
}

// The store and the fallback file are both read and the larger number
// wins, whichever is newer; either alone is enough.
TEST(NumeracaoFallback, OMaiorDosDoisLugaresVence) {
    struct Caso {
        const char* nome;
        const char* noRegistro;  // nullptr: no value
        const char* noArquivo;   // nullptr: no file
        std::uint32_t proximo;
    } casos[] = {
        {"arquivo mais novo", "41", "57\r\n", 58},
        {"registro mais novo", "57", "41        ", 58},
        {"so o registro", "41", nullptr, 42},
        {"so o arquivo", nullptr, "41        ", 42},
        {"nenhum", nullptr, nullptr, 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        kit::RegistroTemporario registro;
        kit::BaseTemporaria base;
        const NumeracaoNF n{2, "00", 0, RUC, "001", "001", "01", "12345678"};
        if (c.noRegistro != nullptr) {
            ASSERT_TRUE(grava_registro(SUBCHAVE_REGISTROS, n.nomePersistente(), c.noRegistro));
        }
        if (c.noArquivo != nullptr) kit::escreve_arquivo(base / ("zfwreg_" + n.nomePersistente()), c.noArquivo);
        configuracao_uf uf(1, "PY");
        std::string serie = "00";
        auto proximo = uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0);
        ASSERT_NE(proximo, nullptr);
        EXPECT_EQ(proximo->numero, c.proximo);
    }
}

TEST(NumeracaoFallback, NenhumLugarParaGravar) {
    kit::RegistroTemporario registro(true);
    kit::BaseTemporaria base;
    configuracao_uf uf(1, "PY");
    std::string serie = "00";
    auto n = uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0);
    // The base directory disappears: neither the store nor the file can be written.
    configura_basedir((base / "nao/existe").c_str());
    EXPECT_EQ(uf.GravaNumeroNF(*n), -1);
}

TEST_F(Numeracao, SerieEsgotadaAvanca) {
    struct Caso {
        const char* serie;
        const char* armazenado;
        const char* proxima;
    };
    for (const Caso& c : {Caso{"00", "10000000", "AA"}, Caso{"00", "9999999", "AA"}, Caso{"AB", "9999999", "AC"},
                          Caso{"AZ", "9999999", "BA"}}) {
        auto uf = std::make_shared<configuracao_uf>(1, "PY");
        ASSERT_TRUE(grava_valor_registro(nome(c.serie), c.armazenado));
        std::string serie = c.serie;
        auto n = busca(serie, 50, uf.get());
        ASSERT_NE(n, nullptr) << c.serie;
        EXPECT_EQ(serie, c.proxima);
        EXPECT_EQ(n->serie, c.proxima);
        // The serie moves on from its first number.
        EXPECT_EQ(n->numero, 1u);
        EXPECT_TRUE(uf->buscaNumeracao(2, RUC, "001", "001", "01", c.proxima, "12345678"));
    }
    // The next serie is itself used up ("AA" now, "AB" above): it moves on again.
    auto uf = std::make_shared<configuracao_uf>(1, "PY");
    ASSERT_TRUE(grava_valor_registro(nome("AA"), "9999999"));
    std::string serie = "00";
    EXPECT_EQ(busca(serie, 0, uf.get())->serie, "AC");
}

TEST_F(Numeracao, SerieSemSeguinteERecusada) {
    for (const char* s : {"ZZ", "A"}) {
        ASSERT_TRUE(grava_valor_registro(nome(s), "9999999"));
        auto uf = std::make_shared<configuracao_uf>(1, "PY");
        kit::LogCapturado log;
        std::string serie = s;
        EXPECT_EQ(busca(serie, 0, uf.get()), nullptr) << s;
        EXPECT_EQ(serie, s);
        EXPECT_NE(log.novos().find("esgotada"), std::string::npos);
    }
    std::string serie = "00";
    EXPECT_EQ(busca(serie, 10000000), nullptr);
}

TEST_F(Numeracao, PartesDoNomeSoLetrasEDigitos) {
    std::string serie = "00";
    EXPECT_EQ(uf_->BuscaNumeroNF(2, "", "001", "001", "01", serie, "1", 0), nullptr);
    for (const char* ruim : {"../", "0/1", "a b", "x\\y", "%s"}) {
        EXPECT_EQ(uf_->BuscaNumeroNF(2, RUC, ruim, "001", "01", serie, "1", 0), nullptr) << ruim;
        EXPECT_EQ(uf_->BuscaNumeroNF(2, RUC, "001", ruim, "01", serie, "1", 0), nullptr) << ruim;
    }
    NumeracaoNF n;
    n.ruc = RUC;
    n.estabelecimento = "../../x";
    EXPECT_EQ(uf_->GravaNumeroNF(n), -1);
    for (const std::string& arquivo : kit::lista(base_.caminho()))
        EXPECT_EQ(arquivo.find("zfwreg_"), std::string::npos) << arquivo;
}

TEST_F(Numeracao, ValorArmazenadoQueNaoENumeroLeComoZero) {
    ASSERT_TRUE(grava_valor_registro(nome("00"), "abc"));
    std::string serie = "00";
    EXPECT_EQ(busca(serie)->numero, 1u);
}

TEST(NumeracaoArmazenada, NumeroSalvoPorOutroProcessoEhVisto) {
    kit::RegistroTemporario registro;
    kit::BaseTemporaria base;
    configuracao_uf uf(1, "PY");
    std::string serie = "00";
    auto n = uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0);
    ASSERT_EQ(uf.GravaNumeroNF(*n), 0);
    // Another process saves 57 meanwhile (in the store, then in the file).
    const std::string nome = n->nomePersistente();
    ASSERT_TRUE(grava_registro(SUBCHAVE_REGISTROS, nome, "57"));
    EXPECT_EQ(uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0)->numero, 58u);
    kit::escreve_arquivo(base / ("zfwreg_" + nome), "60");
    EXPECT_EQ(uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0)->numero, 61u);
    // An older number is never written over a later one.
    n->numero = 30;
    ASSERT_EQ(uf.GravaNumeroNF(*n), 0);
    EXPECT_EQ(pega_registro(SUBCHAVE_REGISTROS, nome), std::optional<std::string>("57"));
    EXPECT_EQ(uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0)->numero, 61u);
}

TEST(NumeracaoArmazenada, LidoEGravadoSobATravaDosProcessos) {
    kit::RegistroTemporario registro;
    kit::BaseTemporaria base;
    configuracao_uf uf(1, "PY");
    // The lock of the store that holds the series values, which every base
    // folder of the user shares.
    const std::string caminho = plataforma::registro_pastas(SUBCHAVE_REGISTROS).front() + "/.zfwnumeracao.trava";
    EXPECT_EQ(trava_numeracao().caminho(), caminho);
    // Another process holds the lock (an open file of its own).
    int fd = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> tomou{false}, terminou{false};
    std::thread t([&] {
        tid = ::gettid();
        std::string serie = "00";
        tomou = uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0) != nullptr;
        terminou = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    // A wait with a deadline polls the lock between sleeps.
    EXPECT_TRUE(kit::espera_bloqueio(tid.load(), SYS_clock_nanosleep, [&] { return terminou.load(); }));
    EXPECT_FALSE(tomou.load());
    ::close(fd);
    t.join();
    EXPECT_TRUE(tomou.load());
}

// Only a build that takes a number waits for the processes' numbering lock.
TEST(NumeracaoArmazenada, SoQuemTomaNumeroEsperaATravaDosProcessos) {
    teste_de::AmbienteDE ambiente;
    teste_de::AmbienteDE::montagemSimples();
    auto constroi = [] {
        auto de = std::make_unique<DE>();
        de->carrega(teste_de::factura());
        de->preparaNovo();
        return de;
    };
    // Another process holds the lock (an open file of its own).
    int fd = ::open(trava_numeracao().caminho().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto semNumero = constroi();
    auto feito = std::async(std::launch::async, [&] { return semNumero->documentoDE(0) != nullptr; });
    const bool semEspera = feito.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto comNumero = constroi();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> numerado{false}, terminou{false};
    std::thread t([&] {
        tid = ::gettid();
        numerado = comNumero->documentoDE(1) != nullptr;
        terminou = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(kit::espera_bloqueio(tid.load(), SYS_clock_nanosleep, [&] { return terminou.load(); }));
    EXPECT_FALSE(numerado.load());
    ::close(fd);
    t.join();
    EXPECT_TRUE(semEspera);
    EXPECT_TRUE(feito.get());
    EXPECT_TRUE(numerado.load());
    EXPECT_TRUE(comNumero->numeroGravado());
}

TEST(NumeracaoArmazenada, NumeroQueNaoPodeSerSalvoNaoEhEntregue) {
    teste_de::AmbienteDE ambiente(true);  // the store refuses every write
    teste_de::AmbienteDE::montagemSimples();
    // ...and a folder stands where the fallback file would go.
    const std::string reserva = ambiente.base() / ("zfwreg_" + teste_de::NOME_NUMERO_FACTURA);
    ASSERT_EQ(::mkdir(reserva.c_str(), 0700), 0);
    auto constroi = [] {
        auto de = std::make_unique<DE>();
        de->carrega(teste_de::factura());
        de->preparaNovo();
        return de;
    };
    for (int tentativa = 0; tentativa < 2; ++tentativa) {
        auto de = constroi();
        EXPECT_EQ(de->documentoDE(1), nullptr) << tentativa;
        EXPECT_EQ(de->codigoErro(), 999u);
        // The caller is told why, after the table's text.
        EXPECT_EQ(de->mensagemErro().value_or(""),
                  "No fue posible validar las descripciones auxiliares del documentos. No se pudo guardar el "
                  "número del documento: almacén de numeración no escribible.");
        EXPECT_EQ(de->campos().numeroTexto, "0000001");
        EXPECT_FALSE(de->numeroGravado());
        EXPECT_EQ(de->documentoDE(1), nullptr);
        // The source is the caller's document again, as it was sent.
        ASSERT_NE(de->documentoOrigem(), nullptr);
        EXPECT_EQ(de->documentoOrigem()->texto(), teste_de::factura());
    }
    const std::string log = ambiente.log().novos();
    EXPECT_NE(log.find("nem o registro nem o arquivo"), std::string::npos);
    EXPECT_NE(log.find("numero 1 da serie 00 nao pode ser salvo"), std::string::npos);
    EXPECT_FALSE(kit::existe(ambiente.base() / "debug/ultimoDE.json"));

    // Repaired: the same number is taken and handed out.
    ASSERT_EQ(::rmdir(reserva.c_str()), 0);
    auto de = constroi();
    ASSERT_NE(de->documentoDE(1), nullptr);
    EXPECT_EQ(de->campos().numeroTexto, "0000001");
    EXPECT_TRUE(de->numeroGravado());
    EXPECT_EQ(kit::le_arquivo(reserva), "1         ");
}

TEST(NumeracaoArmazenada, TemporariosDeEscritasMortasSaoRemovidos) {
    kit::RegistroTemporario registro;
    kit::BaseTemporaria base;
    pid_t morto = ::fork();
    ASSERT_GE(morto, 0);
    if (morto == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(morto, nullptr, 0), morto);
    const std::string orfao = ".zfw-" + std::to_string(morto) + "-q1w2e3";
    kit::escreve_arquivo(base / orfao, "4");
    configuracao_uf uf(1, "PY");
    std::string serie = "00";
    ASSERT_NE(uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0), nullptr);
    EXPECT_FALSE(kit::existe(base / orfao));
}

// --- several processes ----------------------------------------------------
//
// The workers are this program run again on one of the disabled tests
// below; the variables tell them where and how much to issue.
namespace processos {

constexpr const char* VAR_BASE = "ZFW_TESTE_NUM_BASE";
constexpr const char* VAR_SAIDA = "ZFW_TESTE_NUM_SAIDA";
constexpr const char* VAR_THREADS = "ZFW_TESTE_NUM_THREADS";
constexpr const char* VAR_DOCUMENTOS = "ZFW_TESTE_NUM_DOCUMENTOS";  // per thread; 0 = until killed

long variavel(const char* nome, long padrao) {
    const char* v = std::getenv(nome);
    return v != nullptr && *v != '\0' ? std::atol(v) : padrao;
}

// The emission set-up of AmbienteDE over a base directory made by the parent.
void prepara_trabalhador(const std::string& base) {
    configura_basedir(base.c_str());
    teste_de::AmbienteDE::limpa();
    auto py = kit::registro_py();
    configuracaoGlobal().adicionaConfiguracaoUF(py);
    teste_de::AmbienteDE::montagemSimples();
}

// Each number handed out is one line, appended with one write() so that
// lines of threads and processes never mix.
void anota(int fd, std::uint32_t numero) {
    const std::string linha = std::to_string(numero) + "\n";
    ASSERT_EQ(::write(fd, linha.data(), linha.size()), static_cast<ssize_t>(linha.size()));
}

void trabalha() {
    const char* base = std::getenv(VAR_BASE);
    const char* saida = std::getenv(VAR_SAIDA);
    if (base == nullptr || saida == nullptr) GTEST_SKIP() << "run by NumeracaoProcessos tests only";
    prepara_trabalhador(base);
    const int fd = ::open(saida, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const long threads = variavel(VAR_THREADS, 8);
    const long documentos = variavel(VAR_DOCUMENTOS, 5);
    const std::string factura = teste_de::factura();
    std::atomic<int> falhas{0};
    std::vector<std::thread> grupo;
    for (long t = 0; t < threads; ++t) {
        grupo.emplace_back([&] {
            for (long i = 0; documentos == 0 || i < documentos; ++i) {
                DE de;
                de.carrega(factura);
                de.preparaNovo();
                if (de.documentoDE(1) == nullptr) {
                    ++falhas;
                    continue;
                }
                anota(fd, de.campos().numeroDocumento);
                // Handed out: as a document the service answered.
                if (!de.liquidaNumero()) ++falhas;
            }
        });
    }
    for (auto& t : grupo) t.join();
    ::close(fd);
    EXPECT_EQ(falhas.load(), 0);
}

// Runs this program on the worker test; the parent's variables (registry
// root included) pass on.
pid_t inicia_trabalhador(const std::map<std::string, std::string>& extras) {
    return kit::inicia_este_programa("NumeracaoProcessos.DISABLED_Trabalhador", extras);
}

std::vector<std::uint32_t> numeros_anotados(const std::string& arquivo) {
    std::vector<std::uint32_t> numeros;
    std::istringstream linhas(kit::existe(arquivo) ? kit::le_arquivo(arquivo) : std::string());
    std::string linha;
    while (std::getline(linhas, linha))
        if (!linha.empty()) numeros.push_back(static_cast<std::uint32_t>(std::stoul(linha)));
    return numeros;
}

// What a fresh process would read as the series' last saved number.
std::optional<std::uint32_t> numero_salvo() {
    configuracao_uf uf(1, "PY");
    auto n = uf.buscaNumeracao(2, "80012345", "001", "001", "01", "00", "12345678");
    if (!n) return std::nullopt;
    return n->numero;
}

}  // namespace processos

TEST(NumeracaoProcessos, DISABLED_Trabalhador) { processos::trabalha(); }

TEST(NumeracaoProcessos, QuatroProcessosDeOitoThreadsNumeramSemRepetirNemPular) {
    teste_de::AmbienteDE ambiente;
    const std::string saida = ambiente.base() / "numeros.txt";
    constexpr int PROCESSOS = 4, THREADS = 8, DOCUMENTOS = 4;
    std::vector<pid_t> filhos;
    for (int i = 0; i < PROCESSOS; ++i) {
        pid_t pid = processos::inicia_trabalhador({{processos::VAR_BASE, ambiente.base().caminho()},
                                                   {processos::VAR_SAIDA, saida},
                                                   {processos::VAR_THREADS, std::to_string(THREADS)},
                                                   {processos::VAR_DOCUMENTOS, std::to_string(DOCUMENTOS)}});
        ASSERT_GT(pid, 0);
        filhos.push_back(pid);
    }
    for (pid_t pid : filhos) {
        int estado = 0;
        ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
        EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "worker " << pid << " status " << estado;
    }
    std::vector<std::uint32_t> numeros = processos::numeros_anotados(saida);
    std::sort(numeros.begin(), numeros.end());
    std::vector<std::uint32_t> esperado(PROCESSOS * THREADS * DOCUMENTOS);
    for (std::size_t i = 0; i < esperado.size(); ++i) esperado[i] = static_cast<std::uint32_t>(i + 1);
    EXPECT_EQ(numeros, esperado);
    EXPECT_EQ(processos::numero_salvo(), std::optional<std::uint32_t>(esperado.size()));
}

// Crash test, outside the default run (several minutes for the full count):
//   test_documento --gtest_also_run_disabled_tests
//       --gtest_filter=NumeracaoProcessos.DISABLED_QuedasAleatorias
// ZFW_TESTE_QUEDAS sets the number of kills (1000 by default),
// ZFW_TESTE_QUEDA_MS the longest wait between two (20 by default; give
// sanitizer builds more, e.g. 200).
TEST(NumeracaoProcessos, DISABLED_QuedasAleatorias) {
    teste_de::AmbienteDE ambiente;
    const std::string saida = ambiente.base() / "numeros.txt";
    const long quedas = processos::variavel("ZFW_TESTE_QUEDAS", 1000);
    constexpr int PROCESSOS = 4;
    const std::map<std::string, std::string> variaveis{{processos::VAR_BASE, ambiente.base().caminho()},
                                                       {processos::VAR_SAIDA, saida},
                                                       {processos::VAR_THREADS, "2"},
                                                       {processos::VAR_DOCUMENTOS, "0"}};
    const auto semente = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 aleatorio(semente);
    std::cout << "seed " << semente << std::endl;

    // Kills come at random within this many milliseconds of each other.
    const long intervalo = processos::variavel("ZFW_TESTE_QUEDA_MS", 20);
    std::vector<pid_t> filhos;
    for (int i = 0; i < PROCESSOS; ++i) filhos.push_back(processos::inicia_trabalhador(variaveis));
    // The first kill waits for a first number (slow start-ups, sanitizers).
    for (int i = 0; i < 600 && processos::numeros_anotados(saida).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint32_t ultimoLido = 0;
    for (long q = 0; q < quedas; ++q) {
        std::this_thread::sleep_for(std::chrono::microseconds(aleatorio() % (intervalo * 1000 + 1)));
        const std::size_t alvo = aleatorio() % filhos.size();
        ASSERT_GT(filhos[alvo], 0);
        ::kill(filhos[alvo], SIGKILL);
        int estado = 0;
        ASSERT_EQ(::waitpid(filhos[alvo], &estado, 0), filhos[alvo]);
        // Killed, or finished with an error (it never finishes on its own).
        ASSERT_TRUE(WIFSIGNALED(estado)) << "worker status " << estado;
        // The saved state reads back after every kill, never going back.
        if (auto lido = processos::numero_salvo()) {
            ASSERT_GE(*lido, ultimoLido);
            ultimoLido = *lido;
        }
        filhos[alvo] = processos::inicia_trabalhador(variaveis);
    }
    for (pid_t pid : filhos) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    std::vector<std::uint32_t> numeros = processos::numeros_anotados(saida);
    std::set<std::uint32_t> distintos(numeros.begin(), numeros.end());
    EXPECT_EQ(distintos.size(), numeros.size()) << "a number was handed out twice";
    auto salvo = processos::numero_salvo();
    ASSERT_TRUE(salvo);
    ASSERT_FALSE(numeros.empty());
    EXPECT_GE(*salvo, *distintos.rbegin());
    // Every number saved and not handed out (its process died between the
    // two) is in the journal, unsettled: the next start covers each one.
    std::set<std::uint32_t> recuperados;
    ASSERT_GE(diario_numeracao().recupera([&](const NumeroNaoLiquidado& n) {
        recuperados.insert(n.numero);
        return true;
    }), 0);
    std::size_t lacunas = 0;
    for (std::uint32_t n = 1; n <= *salvo; ++n) {
        if (distintos.count(n) != 0) continue;
        ++lacunas;
        EXPECT_EQ(recuperados.count(n), 1u) << "number " << n << " skipped with no trace";
    }
    // A fresh process carries on from the saved number.
    {
        std::remove(saida.c_str());
        auto vars = variaveis;
        vars[processos::VAR_THREADS] = "1";
        vars[processos::VAR_DOCUMENTOS] = "3";
        pid_t pid = processos::inicia_trabalhador(vars);
        int estado = 0;
        ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
        EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
        EXPECT_EQ(processos::numeros_anotados(saida),
                  (std::vector<std::uint32_t>{*salvo + 1, *salvo + 2, *salvo + 3}));
    }
    // No temporary file of a killed write is left beside the values.
    for (const std::string& pasta : {ambiente.base().caminho(), ambiente.registro().raiz() + "/usuario/SOFTWARE/KESTOVA/RegistrosPY"})
        for (const std::string& nome : kit::lista(pasta)) EXPECT_NE(nome.rfind(".zfw-", 0), 0u) << pasta << "/" << nome;
    std::cout << "kills " << quedas << ", numbers handed out " << numeros.size() << ", last saved " << *salvo
              << ", gaps " << lacunas << " (each covered at the next start), recovered " << recuperados.size()
              << std::endl;
}

// Contingency window.
class Contingencia : public ::testing::Test {
protected:
    void SetUp() override { configuracaoGlobal().limpa(); }
    void TearDown() override { configuracaoGlobal().limpa(); }

    kit::FusoHorario fuso_{"UTC"};
    kit::RelogioFalso relogio_{kit::hora_local(2023, 1, 31, 10, 20, 30)};
    kit::LogCapturado log_;
    configuracao_uf uf_{1, "PY"};
};

TEST_F(Contingencia, FalhaAceiteEFimDepoisDoRetardo) {
    EXPECT_EQ(uf_.contingencia(), 0);
    InicioContingencia inicio = uf_.inicioContingencia();
    EXPECT_EQ(inicio.ano, 2023);
    EXPECT_EQ(inicio.mes, 1);
    EXPECT_EQ(inicio.dia, 31);
    EXPECT_EQ(inicio.hora, 10);
    EXPECT_EQ(uf_.contingencia(), 1);
    EXPECT_NE(log_.novos().find("iniciando contingencia para PY"), std::string::npos);

    relogio_.avanca(60);
    uf_.resetaContingencia();
    EXPECT_NE(uf_.fimContingenciaAgendado(), 0u);
    // A second failure while the end is scheduled changes nothing.
    InicioContingencia outra = uf_.inicioContingencia();
    EXPECT_EQ(outra.minuto, 20);
    EXPECT_NE(uf_.fimContingenciaAgendado(), 0u);

    relogio_.avanca(299);
    EXPECT_EQ(uf_.contingencia(), 1);
    relogio_.avanca(1);
    EXPECT_EQ(uf_.contingencia(), 0);
    EXPECT_EQ(uf_.fimContingenciaAgendado(), 0u);
    EXPECT_NE(log_.novos().find("finalizando contingencia para PY"), std::string::npos);
}

TEST_F(Contingencia, RetardoConfigurado) {
    configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "10");
    uf_.inicioContingencia();
    uf_.resetaContingencia();
    relogio_.avanca(9);
    EXPECT_EQ(uf_.contingencia(), 1);
    relogio_.avanca(1);
    EXPECT_EQ(uf_.contingencia(), 0);
}

TEST_F(Contingencia, ResetaForaDeContingenciaNaoAgenda) {
    uf_.resetaContingencia();
    EXPECT_EQ(uf_.fimContingenciaAgendado(), 0u);
    EXPECT_EQ(uf_.contingencia(), 0);
}

TEST_F(Contingencia, ConfiguracoesQueImpedemOInicio) {
    struct Caso {
        const char* chave;
        const char* valor;
    };
    for (const Caso& c : {Caso{"EMITIR_EN_CONTINGENCIA", "1"}, Caso{"TIPO_CONTINGENCIA", "0"}}) {
        configuracaoGlobal().limpa();
        configuracaoGlobal().gravaValor(c.chave, c.valor);
        configuracao_uf uf(1, "PY");
        InicioContingencia agora = uf.inicioContingencia();
        EXPECT_EQ(uf.contingencia(), 0) << c.chave;
        // EMITIR_EN_CONTINGENCIA hands back the current time, unchanged state.
        const int anoEsperado = std::string(c.chave) == "EMITIR_EN_CONTINGENCIA" ? 2023 : 0;
        EXPECT_EQ(agora.ano, anoEsperado);
    }
}

}  // namespace
