// A caller's process that ends while the library works: during a pass of
// the background worker over many pending files (the service answering,
// or hanging), and with receipts still queued for a TCP printer. The
// process ends at once and cleanly, loses no pending file, and every
// receipt is printed or reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ambiente_api.h"
#include "kit/impressora_local.h"
#include "kit/trava_de_outro.h"
#include "processo_proprio.h"

extern char** environ;

namespace {

using teste_api::AmbienteApi;

// How long the end of a process may take. The sanitizer build is several
// times slower at the work a pass still finishes (reading and closing the
// batch in hand); either is far below a transfer's time-out.
#if defined(__SANITIZE_ADDRESS__)
constexpr double LIMITE_SAIDA_MS = 10000;
#else
constexpr double LIMITE_SAIDA_MS = 3000;
#endif
// How much longer than its short waits for another process's locks a
// start (the first export) may take, and how long a forked child's exit
// (which waits for nothing of another process) may take.
#if defined(__SANITIZE_ADDRESS__)
constexpr long FOLGA_INICIO_MS = 4000;
constexpr long LIMITE_FILHO_MS = 4000;
#else
constexpr long FOLGA_INICIO_MS = 1000;
constexpr long LIMITE_FILHO_MS = 1000;
#endif

long long agora_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Termino {
    int estado = -1;     // as waitpid gives it
    std::string saida;   // standard output
    long long fimNs = 0;     // the child's "fim" line
    unsigned long long passes = 0;
    long long terminouNs = 0;  // when waitpid returned
    bool limpo() const { return WIFEXITED(estado) && WEXITSTATUS(estado) == 0; }
    // From the end of main to the end of the process.
    double saidaMs() const { return static_cast<double>(terminouNs - fimNs) / 1e6; }
};

// The caller's program, running. Left behind by the test (a failure, or a
// wait that ran out), it is continued and killed.
class Chamador {
public:
    Chamador(const std::vector<std::string>& argumentos, std::string saida) : saida_(std::move(saida)) {
        std::vector<char*> argv;
        std::string programa = ZFW_CHAMADOR_SAIDA;
        argv.push_back(programa.data());
        std::vector<std::string> copia = argumentos;
        for (auto& a : copia) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t acoes;
        posix_spawn_file_actions_init(&acoes);
        posix_spawn_file_actions_addopen(&acoes, 1, saida_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, programa.c_str(), &acoes, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&acoes);
    }
    ~Chamador() {
        if (pid_ <= 0 || terminou_) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Chamador(const Chamador&) = delete;
    Chamador& operator=(const Chamador&) = delete;

    pid_t pid() const { return pid_; }
    std::string saida() const { return kit::le_arquivo(saida_); }

    // The rest of the first output line that begins with `inicio`, once
    // there is one; nothing when none came within `limite`.
    std::optional<std::string> esperaLinha(const std::string& inicio, std::chrono::milliseconds limite) const {
        const auto fim = std::chrono::steady_clock::now() + limite;
        do {
            std::istringstream linhas(saida());
            for (std::string l; std::getline(linhas, l);)
                if (l.rfind(inicio, 0) == 0) return l.substr(inicio.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < fim);
        return std::nullopt;
    }
    // True once it has stopped itself (SIGSTOP) within `limite`.
    bool esperaParar(std::chrono::milliseconds limite) {
        const auto fim = std::chrono::steady_clock::now() + limite;
        do {
            int estado = 0;
            const pid_t r = ::waitpid(pid_, &estado, WNOHANG | WUNTRACED);
            if (r == pid_ && WIFSTOPPED(estado)) return true;
            if (r == pid_) {
                terminou_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < fim);
        return false;
    }
    void continua() const {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    void mata() const {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // Waits for its end; false when it did not end within `limite`.
    bool espera(std::chrono::milliseconds limite) {
        const auto fim = std::chrono::steady_clock::now() + limite;
        while (pid_ > 0 && !terminou_) {
            if (::waitpid(pid_, &termino_.estado, WNOHANG) == pid_) {
                terminou_ = true;
                termino_.terminouNs = agora_ns();
                break;
            }
            if (std::chrono::steady_clock::now() >= fim) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        termino_.saida = saida();
        const std::size_t p = termino_.saida.rfind("fim ");
        if (p != std::string::npos) {
            std::istringstream linha(termino_.saida.substr(p + 4));
            linha >> termino_.fimNs >> termino_.passes;
        }
        return terminou_;
    }
    const Termino& termino() const { return termino_; }

private:
    std::string saida_;
    pid_t pid_ = -1;
    bool terminou_ = false;
    Termino termino_;
};

// Runs the caller's program to its end (two minutes at most); standard
// output to a file.
Termino executa_chamador(const std::vector<std::string>& argumentos, const std::string& saida) {
    Chamador c(argumentos, saida);
    EXPECT_TRUE(c.espera(std::chrono::minutes(2))) << "the caller did not end: " << c.saida();
    return c.termino();
}

// The sample invoice, written in the folder; its path.
std::string factura_em(const kit::PastaTemporaria& pasta) {
    const std::string caminho = pasta / "factura.json";
    kit::escreve_arquivo(caminho, kit::amostra("factura.json"));
    return caminho;
}

std::string texto_configuracao(const std::vector<std::pair<std::string, std::string>>& pares) {
    std::string t;
    for (const auto& [k, v] : pares) t += k + "=" + v + "\r\n";
    return t;
}

// The files of a folder (not its sub-folders), by name.
std::map<std::string, std::string> arquivos(const std::string& pasta) {
    std::map<std::string, std::string> r;
    for (const auto& n : kit::lista(pasta))
        if (kit::existe(pasta + "/" + n) && n.find('.') != std::string::npos && n[0] != '.')
            r[n] = kit::le_arquivo(pasta + "/" + n);
    return r;
}

// What a pending file's request carries for sure: its CDC (a DE, or the
// DE an event cancels), else the kind of its event.
std::string chave_do_arquivo(const std::string& conteudo) {
    for (const char* campo : {"\"DescCDC\"", "\"NumCDC\""}) {
        const std::size_t p = conteudo.find(campo);
        if (p == std::string::npos) continue;
        const std::size_t a = conteudo.find('"', conteudo.find(':', p) + 1);
        const std::size_t b = conteudo.find('"', a + 1);
        if (a != std::string::npos && b != std::string::npos) return conteudo.substr(a + 1, b - a - 1);
    }
    const std::size_t p = conteudo.find("\"Evento", conteudo.find("DatosEventoEspecifico"));
    return p == std::string::npos ? conteudo : conteudo.substr(p, conteudo.find('"', p + 1) - p + 1);
}

std::vector<std::string> registros_do_log(const std::string& base) {
    std::vector<std::string> linhas;
    for (const auto& n : kit::lista(base)) {
        if (n.rfind("zelvarofrmwrk", 0) != 0) continue;
        for (const auto& l : AmbienteApi::linhas(kit::le_arquivo(base + "/" + n))) linhas.push_back(l);
    }
    return linhas;
}

// The numbers the journal records as taken.
std::set<std::uint32_t> numeros_do_diario() {
    std::set<std::uint32_t> numeros;
    std::istringstream linhas(kit::le_arquivo(AmbienteApi::pastaNumeracao() + "/.zfwnumeracao/diario"));
    for (std::string linha; std::getline(linhas, linha);) {
        const std::size_t inicio = linha.find('{');
        if (inicio == std::string::npos) continue;
        auto j = teste_api::json_de(linha.substr(inicio));
        if (!j.is_discarded() && j.value("t", "") == "T") numeros.insert(j["n"].get<std::uint32_t>());
    }
    return numeros;
}

// The events stored pending: the numbers the discards cover, and how many
// cancellations there are.
struct EventosPendentes {
    std::set<std::uint32_t> descartados;
    std::size_t cancelamentos = 0;
    bool vazio() const { return descartados.empty() && cancelamentos == 0; }
};
EventosPendentes eventos_pendentes(const std::string& pasta) {
    EventosPendentes e;
    for (const auto& [nome, conteudo] : arquivos(pasta)) {
        auto j = teste_api::json_de(conteudo);
        if (j.is_discarded() || !j.is_object()) continue;
        if (j.value("CodTipoEvento", 0) == 2)
            e.descartados.insert(j["DatosEventoEspecifico"]["EventoInutilizacion"]["NumDocumentoInicial"].get<std::uint32_t>());
        else if (j.value("CodTipoEvento", 0) == 1)
            ++e.cancelamentos;
    }
    return e;
}

// 20 exits at random instants of the worker's passes, then a few while
// the service hangs on the worker's request.
TEST(SaidaProcesso, SaiDuranteUmaPassagemSemAbortarNemPerderPendentes) {
    AmbienteApi a;
    a.preparaBase();
    kit::PastaTemporaria trabalho;
    kit::PortaRecusada recusada;

    // Pending files: documents issued while the emission address refuses.
    constexpr int DOCUMENTOS = 100;
    auto pares = a.configuracaoServico(recusada.url(kit::CAMINHO_EMISSAO_FW));
    pares.insert(pares.end(), {{"LOG_NIVEL", "1"}});
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));
    const std::string factura = factura_em(trabalho);
    const Termino emissao =
        executa_chamador({"emite", a.base(), std::to_string(DOCUMENTOS), factura}, trabalho / "emissao.txt");
    ASSERT_TRUE(emissao.limpo()) << emissao.estado;
    const std::map<std::string, std::string> originais = arquivos(a.pendentes());
    ASSERT_GE(originais.size(), static_cast<std::size_t>(DOCUMENTOS));

    // From now on the worker finds the stand-in, and sends at every pass.
    pares = a.configuracaoServico();
    pares.insert(pares.end(), {{"TEMPO_VERIFICACION", "0"}, {"LOG_NIVEL", "1"}});
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));

    struct Caso {
        const char* nome;
        bool pendura;
        int vezes;
        int atrasoMaximoMs;
    } casos[] = {
        {"the service answers", false, 20, 1200},
        {"the service hangs on the request", true, 4, 600},
    };
    std::random_device semente;
    const unsigned s = semente();
    std::mt19937 sorteio(s);
    SCOPED_TRACE("seed " + std::to_string(s));
    double pior = 0;
    std::size_t enviadosTotal = 0, durantePassagem = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        if (c.pendura) a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::pendura());
        std::uniform_int_distribution<int> atraso(0, c.atrasoMaximoMs);
        for (int i = 0; i < c.vezes; ++i) {
            // Every run starts from the same pending folder.
            for (const auto& [nome, conteudo] : arquivos(a.pendentes())) std::remove((a.pendentes() + "/" + nome).c_str());
            for (const auto& [nome, conteudo] : originais) kit::escreve_arquivo(a.pendentes() + "/" + nome, conteudo);
            const std::size_t antes = a.servico().quantidade();
            const int ms = atraso(sorteio);
            const char* fim = i % 2 == 0 ? "retorna" : "sai";
            const Termino t = executa_chamador({"pendentes", a.base(), std::to_string(ms), fim}, trabalho / "saida.txt");
            if (c.pendura) a.servico().liberaPendentes();
            SCOPED_TRACE(std::string("run ") + std::to_string(i) + ", " + fim + " after " + std::to_string(ms) + " ms");

            ASSERT_TRUE(t.limpo()) << "status " << t.estado << (WIFSIGNALED(t.estado) ? " (signal)" : "");
            ASSERT_GT(t.fimNs, 0) << t.saida;
            EXPECT_LT(t.saidaMs(), LIMITE_SAIDA_MS);
            pior = std::max(pior, t.saidaMs());
            if (t.passes >= 1) ++durantePassagem;

            // What left the folder reached the service; what stayed is whole.
            std::string recebido;
            const auto requisicoes = a.servico().requisicoes();
            for (std::size_t r = antes; r < requisicoes.size(); ++r) recebido += requisicoes[r].corpo;
            const auto agora = arquivos(a.pendentes());
            for (const auto& [nome, conteudo] : originais) {
                auto it = agora.find(nome);
                if (it == agora.end()) {
                    ++enviadosTotal;
                    EXPECT_NE(recebido.find(chave_do_arquivo(conteudo)), std::string::npos)
                        << nome << " left the folder without reaching the service: " << conteudo.substr(0, 400);
                } else {
                    EXPECT_EQ(it->second, conteudo) << nome << " changed";
                }
            }
            for (const auto& [nome, conteudo] : agora) EXPECT_TRUE(originais.count(nome)) << "new file " << nome;
            EXPECT_TRUE(arquivos(a.pendentes() + "/Erro").empty());
            for (const auto& n : kit::lista(a.pendentes())) EXPECT_NE(n.rfind(".zfw-", 0), 0u) << "temporary file " << n;
        }
    }
    std::cout << "[ figures  ] slowest end of process " << pior << " ms; " << enviadosTotal
              << " files sent over all runs; " << durantePassagem << " runs ended after the worker's first pass\n";
}

// A caller issues 20 receipts for a TCP printer and returns from main:
// the queue is drained before the process ends, and whatever could not
// print in the time allowed is in the log, one line per receipt.
TEST(SaidaProcesso, RecibosNaFilaAoSairSaoImpressosOuRegistrados) {
    constexpr int RECIBOS = 20;
    struct Caso {
        const char* nome;
        bool respondeModelo;  // the printer answers the model request: each job is quick
        const char* espera;   // TEMPO_ESPERA_IMPRESION
        bool todos;           // every receipt must print
    } casos[] = {
        {"a quick printer and the default wait", true, nullptr, true},
        {"a printer slower than the wait", false, "1", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        AmbienteApi a;
        a.preparaBase();
        kit::PastaTemporaria trabalho;
        kit::ImpressoraTCP impressora;
        if (c.respondeModelo) impressora.responde({"\x1dIC", {std::string("_i9\0", 4)}});
        auto pares = a.configuracaoServico();
        pares.emplace_back("IMPRESORA_CONFIGURACION", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(impressora.porta()));
        if (c.espera) pares.emplace_back("TEMPO_ESPERA_IMPRESION", c.espera);
        kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));
        const std::string factura = factura_em(trabalho);

        const Termino t = executa_chamador({"emite", a.base(), std::to_string(RECIBOS), factura}, trabalho / "saida.txt");
        ASSERT_TRUE(t.limpo()) << "status " << t.estado;
        EXPECT_LT(t.saidaMs(), 15000.0);

        // A receipt that printed whole ends with its cut.
        std::size_t impressos = 0;
        for (const auto& conexao : impressora.conexoes())
            if (conexao.find("\x1dV") != std::string::npos) ++impressos;
        std::size_t registrados = 0;
        for (const auto& l : registros_do_log(a.base()))
            if (l.find("Impressora PADRAO - documento DE") != std::string::npos && l.find("nao impresso") != std::string::npos)
                ++registrados;
        EXPECT_EQ(impressos + registrados, static_cast<std::size_t>(RECIBOS))
            << impressos << " printed, " << registrados << " logged as not printed";
        if (c.todos) {
            EXPECT_EQ(impressos, static_cast<std::size_t>(RECIBOS));
        } else {
            EXPECT_GE(registrados, 1u);
        }
        std::cout << "[ figures  ] " << c.nome << ": " << impressos << " printed, " << registrados
                  << " logged; end of process " << t.saidaMs() << " ms\n";
    }
}

// Another process stopped (SIGSTOP, a debugger) while it holds a lock the
// start's recovery needs (the numbering lock, or the pending folder's),
// and a number a process that ended left unsettled: a new process's first
// export tries the recovery itself, waits for the lock only its short
// while, and its exit takes its usual time; the recovery is left for
// later, neither forgotten nor alerted: the worker of a process whose
// start found the lock held covers the number once the holder lets go.
TEST(SaidaProcesso, TravaParadaNaoPrendeOInicioNemOFim) {
    using namespace std::chrono_literals;
    struct Caso {
        const char* nome;
        bool deNumeracao;
        long esperaMs;  // what the start waits for it
    } casos[] = {
        {"the numbering lock", true, 1500},
        {"the pending folder's lock", false, 2000},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        AmbienteApi a;
        a.preparaBase();
        kit::PastaTemporaria trabalho;
        kit::PortaRecusada recusada;
        const std::string cfg = a.base() + "/zelvaroframework.cfg";
        auto configura = [&](const char* tempoVerificacao) {
            auto pares = a.configuracaoServico(recusada.url(kit::CAMINHO_EMISSAO_FW));
            pares.insert(pares.end(), {{"TIPO_CONTINGENCIA", "0"}, {"TEMPO_VERIFICACION", tempoVerificacao}});
            kit::escreve_arquivo(cfg, texto_configuracao(pares));
        };
        // No answer and no contingency: the number stays unsettled.
        configura("3600");
        const std::string factura = factura_em(trabalho);
        ASSERT_TRUE(executa_chamador({"emite", a.base(), "1", factura}, trabalho / "emissao.txt").limpo());
        const std::set<std::uint32_t> numeros = numeros_do_diario();
        ASSERT_EQ(numeros.size(), 1u);
        ASSERT_TRUE(eventos_pendentes(a.pendentes()).vazio());

        const std::string trava =
            c.deNumeracao ? AmbienteApi::pastaNumeracao() + "/.zfwnumeracao.trava" : a.pendentes();
        Chamador dono({"trava", trava, c.deNumeracao ? "arquivo" : "pasta"}, trabalho / "trava.txt");
        ASSERT_TRUE(dono.esperaParar(20s)) << dono.saida();

        // The new process's worker recovers and runs pending documents at
        // every pass, and exits 300 ms after its start.
        configura("0");
        const std::string ja = trabalho / "ja";
        kit::escreve_arquivo(ja, "");
        {
            Chamador novo({"travado", a.base(), ja, "nada"}, trabalho / "novo.txt");
            if (!novo.espera(30s)) {
                ADD_FAILURE() << "not ended 30 s after its start: " << novo.saida();
                dono.continua();
                const bool terminou = novo.espera(60s);
                std::cout << "[ figures  ] " << c.nome << " held, once the holder let go: first export "
                          << novo.esperaLinha("inicio ", 0ms).value_or("?") << " ms, ended " << (terminou ? "" : "not ")
                          << "by then\n";
                return;
            }
            const Termino& t = novo.termino();
            ASSERT_TRUE(t.limpo()) << "status " << t.estado << ": " << t.saida;
            const std::optional<std::string> inicio = novo.esperaLinha("inicio ", 0ms);
            ASSERT_TRUE(inicio) << t.saida;
            EXPECT_GE(std::stol(*inicio), c.esperaMs - 10) << "the start did not try the recovery itself";
            EXPECT_LT(std::stol(*inicio), c.esperaMs + FOLGA_INICIO_MS) << "the first export waited for the holder";
            EXPECT_LT(t.saidaMs(), LIMITE_SAIDA_MS);
            EXPECT_TRUE(eventos_pendentes(a.pendentes()).vazio()) << "covered without the lock";
            std::cout << "[ figures  ] " << c.nome << " held by a stopped process: first export " << *inicio
                      << " ms, end of process " << t.saidaMs() << " ms\n";
        }

        // A start that finds the lock held keeps its recovery due, and its
        // worker runs it once the holder lets go.
        configura("3600");
        const std::string solto = trabalho / "solto";
        Chamador depois({"recupera", a.base(), solto}, trabalho / "recupera.txt");
        EXPECT_EQ(depois.esperaLinha("adiada ", 30s), "1") << depois.saida();
        EXPECT_TRUE(eventos_pendentes(a.pendentes()).vazio());
        dono.continua();
        EXPECT_TRUE(dono.espera(20s)) << "the holder did not let go";
        kit::escreve_arquivo(solto, "");
        ASSERT_TRUE(depois.espera(60s)) << depois.saida();
        EXPECT_TRUE(depois.termino().limpo()) << depois.termino().estado;
        EXPECT_EQ(depois.esperaLinha("recuperada ", 0ms), "1") << depois.saida();
        const EventosPendentes eventos = eventos_pendentes(a.pendentes());
        EXPECT_EQ(eventos.descartados, numeros);
        EXPECT_EQ(eventos.cancelamentos, 1u);
        // A lock held is no failure to alert; the log says what held it up.
        bool causa = false;
        for (const std::string& l : registros_do_log(a.base())) {
            EXPECT_EQ(l.find("sem inutilizacao gravada"), std::string::npos) << l;
            causa |= l.find(c.deNumeracao ? "ocupado por outro processo" : "pasta ocupada por outro processo") !=
                     std::string::npos;
        }
        EXPECT_TRUE(causa) << "the log does not say what held the recovery up";
    }
}

// Another process stopped while it holds a lock of the library, taken
// once this process has started, and an export of this process waiting
// for it: the numbering lock (a document waits to take its number, the
// worker's recoveries wait), a pending folder's (the pending report waits,
// and so do the worker's runs), the settings file's (where tokens are
// stored too: a setting waits). exit() still ends the process in about
// 2 s: the export and the worker are waited for a while, then left.
TEST(SaidaProcesso, FimComOutroProcessoParadoSegurandoUmaTrava) {
    using namespace std::chrono_literals;
    struct Caso {
        const char* nome;
        const char* trava;  // under the base folder, or the numbering folder for the numbering lock
        const char* tipo;
        const char* chamada;
    } casos[] = {
        {"the numbering lock", "/.zfwnumeracao.trava", "arquivo", "emitir"},
        {"the pending folder's lock", "/DocPendentes", "pasta", "informe"},
        {"the settings file's lock", "/.zelvaroframework.cfg.trava", "arquivo", "configurar"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        AmbienteApi a;
        a.preparaBase();
        kit::PastaTemporaria trabalho;
        auto pares = a.configuracaoServico();
        pares.emplace_back("TEMPO_VERIFICACION", "0");
        kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));
        const std::string factura = factura_em(trabalho);
        const std::string sinal = trabalho / "sinal";
        Chamador chamador({"travado", a.base(), sinal, c.chamada, factura}, trabalho / "chamador.txt");
        ASSERT_TRUE(chamador.esperaLinha("inicio ", 30s)) << chamador.saida();
        const bool deNumeracao = std::string(c.trava) == "/.zfwnumeracao.trava";
        Chamador dono({"trava", (deNumeracao ? AmbienteApi::pastaNumeracao() : a.base()) + c.trava, c.tipo},
                      trabalho / "trava.txt");
        ASSERT_TRUE(dono.esperaParar(20s)) << dono.saida();
        kit::escreve_arquivo(sinal, "");
        if (!chamador.espera(30s)) {
            ADD_FAILURE() << "not ended 30 s after it was to exit: " << chamador.saida();
            dono.continua();
            const bool terminou = chamador.espera(60s);
            std::cout << "[ figures  ] " << c.nome << ": ended " << (terminou ? "" : "not ")
                      << "once the holder let go\n";
            continue;
        }
        const Termino& t = chamador.termino();
        EXPECT_TRUE(t.limpo()) << "status " << t.estado << ": " << t.saida;
        ASSERT_GT(t.fimNs, 0) << t.saida;
        EXPECT_LT(t.saidaMs(), LIMITE_SAIDA_MS);
        EXPECT_FALSE(chamador.esperaLinha("chamada ", 0ms)) << "the export did not wait for the lock";
        std::cout << "[ figures  ] " << c.nome << " held by a stopped process: end of process " << t.saidaMs()
                  << " ms\n";
        dono.continua();
        EXPECT_TRUE(dono.espera(20s)) << "the holder did not let go";
    }
}

// A process that started the library forks while its worker waits for
// the next pass, and the child calls exit(): the child ends at once, for
// the worker and the printers it sees are its parent's.
TEST(SaidaProcesso, FilhoBifurcadoSaiNaHora) {
    AmbienteApi a;
    a.preparaBase();
    kit::PastaTemporaria trabalho;
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(a.configuracaoServico()));
    const Termino t = executa_chamador({"bifurca", a.base()}, trabalho / "saida.txt");
    ASSERT_TRUE(t.limpo()) << "status " << t.estado << ": " << t.saida;
    const std::size_t p = t.saida.find("filho ");
    ASSERT_NE(p, std::string::npos) << t.saida;
    long ms = -1;
    int estado = -1;
    std::istringstream(t.saida.substr(p + 6)) >> ms >> estado;
    EXPECT_GE(ms, 0) << "the child did not end in 10 s";
    EXPECT_LT(ms, LIMITE_FILHO_MS);
    EXPECT_TRUE(ms < 0 || (WIFEXITED(estado) && WEXITSTATUS(estado) == 0)) << "status " << estado;
    std::cout << "[ figures  ] a forked child's exit took " << ms << " ms\n";
}

// Children forked one after another while three threads of their parent
// issue, each child issuing once and exiting. A child forked while another
// thread was inside an export is refused at once with the export's
// failure result: what that thread held (the library's locks, its start,
// libcurl's and OpenSSL's own) was copied held by a thread the child does
// not have. One forked while the threads wait between two documents (every
// third) issues as its own process: told 100, or issued in contingency
// (108) when the service did not answer in time on a loaded machine. None
// waits without bound, none is killed, each exits well.
TEST(SaidaProcesso, FilhoBifurcadoDuranteExportacoesEmiteOuEhRecusadoNaHora) {
    constexpr int FILHOS = 30;
    AmbienteApi a;
    a.preparaBase();
    kit::PastaTemporaria trabalho;
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(a.configuracaoServico()));
    const std::string factura = factura_em(trabalho);
    const std::string respostas = trabalho / "respostas";
    std::filesystem::create_directories(respostas);

    const Termino t = executa_chamador({"bifurca-emitindo", a.base(), factura, std::to_string(FILHOS), respostas},
                                       trabalho / "saida.txt");
    ASSERT_TRUE(t.limpo()) << "status " << t.estado << ": " << t.saida;
    // By when they were forked (0: while the threads issue, 1: between
    // their documents): told 100, issued in contingency, refused.
    int aceitos[2] = {0, 0}, contingencia[2] = {0, 0}, recusados[2] = {0, 0};
    int outros = 0, presos = 0, vistos = 0;
    long pior = 0;
    std::istringstream linhas(t.saida);
    for (std::string l; std::getline(linhas, l);) {
        if (l.rfind("filho ", 0) != 0) continue;
        ++vistos;
        int i = -1, estado = -1, entre = -1;
        long ms = -1;
        std::istringstream(l.substr(6)) >> i >> ms >> estado >> entre;
        SCOPED_TRACE("child " + std::to_string(i) + (entre == 1 ? ", forked between documents" : ""));
        ASSERT_TRUE(entre == 0 || entre == 1) << l;
        if (ms < 0) {
            ++presos;
            ADD_FAILURE() << "the child did not end within 45 s";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "status " << estado;
        const std::string arquivo = respostas + "/filho-" + std::to_string(i);
        const std::string resposta = kit::existe(arquivo) ? kit::le_arquivo(arquivo) : "";
        const auto j = teste_api::json_de(resposta);
        const std::string codigo =
            j.is_object() && j.contains("ListadoDocumentos") && j["ListadoDocumentos"].is_array() &&
                    !j["ListadoDocumentos"].empty() &&
                    j["ListadoDocumentos"][0].value("RetornosZelvaro", nlohmann::json::array()).size() > 0
                ? j["ListadoDocumentos"][0]["RetornosZelvaro"][0].value("CodRetorno", "")
                : "";
        if (codigo == "100") {
            ++aceitos[entre];
        } else if (codigo == "108") {
            ++contingencia[entre];
        } else if (resposta == "{\"Mensaje\": \"error\"}") {
            ++recusados[entre];
            pior = std::max(pior, ms);
            EXPECT_EQ(entre, 0) << "refused, though no other thread was at work in the library";
            EXPECT_LT(ms, LIMITE_FILHO_MS) << "refused, but not at once";
        } else {
            ++outros;
            ADD_FAILURE() << "neither issued nor refused: " << resposta.substr(0, 400);
        }
    }
    EXPECT_EQ(vistos, FILHOS) << t.saida;
    std::cout << "[ figures  ] " << vistos << " children forked while three threads issued: " << aceitos[0]
              << " told 100, " << contingencia[0] << " in contingency, " << recusados[0]
              << " refused; forked between their documents: " << aceitos[1] << " told 100, " << contingencia[1]
              << " in contingency, " << recusados[1] << " refused; slowest refusal " << pior << " ms, " << outros
              << " other, " << presos << " hung (killed after 45 s)\n";
}

// A child forked while nothing was at work issues as a process of its
// own: its document is accepted while another process holds the numbering
// lock and no other file takes the settlement, which the child keeps and
// names in an alert. The lock is let go and the child calls exit(): the
// settlement gets its try at the end, as in any process, so the number is
// settled and the next start covers nothing. The end takes no longer
// than a process's.
TEST(SaidaProcesso, FilhoBifurcadoGravaAoSairAsLiquidacoesAdiadas) {
    using namespace std::chrono_literals;
    AmbienteApi a;
    a.preparaBase();
    kit::PastaTemporaria trabalho;
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(a.configuracaoServico()));
    const std::string factura = factura_em(trabalho);
    const std::string sinal = trabalho / "sinal";
    const std::string resposta = trabalho / "resposta";
    a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(120s));
    Chamador pai({"bifurca-adia", a.base(), factura, sinal, resposta}, trabalho / "pai.txt");
    ASSERT_TRUE(kit::aguarda_emissoes(a.servico(), 1, 60s))
        << "the child's document did not reach the service: " << pai.saida();
    std::optional<kit::TravaDeOutro> vizinho;
    vizinho.emplace(AmbienteApi::pastaNumeracao() + "/.zfwnumeracao.trava", kit::TravaDeOutro::Tipo::arquivo, 30s);
    ASSERT_TRUE(vizinho->travada()) << "the numbering lock stayed taken";
    a.servico().liberaPendentes();
    ASSERT_TRUE(pai.esperaLinha("emitido", 60s)) << pai.saida();
    const auto j = teste_api::json_de(kit::le_arquivo(resposta));
    ASSERT_FALSE(j.is_discarded()) << kit::le_arquivo(resposta);
    EXPECT_EQ(j["ListadoDocumentos"][0]["RetornosZelvaro"][0].value("CodRetorno", ""), "100") << j.dump();
    vizinho.reset();
    kit::escreve_arquivo(sinal, "");
    ASSERT_TRUE(pai.espera(60s)) << pai.saida();
    const std::optional<std::string> linha = pai.esperaLinha("filho ", 0ms);
    ASSERT_TRUE(linha) << pai.saida();
    long ms = -1;
    int estado = -1;
    std::istringstream(*linha) >> ms >> estado;
    EXPECT_GE(ms, 0) << "the child did not end in 30 s";
    EXPECT_LT(ms, LIMITE_SAIDA_MS);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "status " << estado;

    const Termino t = executa_chamador({"recupera", a.base()}, trabalho / "recupera.txt");
    EXPECT_TRUE(t.limpo()) << "status " << t.estado << ": " << t.saida;
    const EventosPendentes eventos = eventos_pendentes(a.pendentes());
    EXPECT_TRUE(eventos.vazio()) << "the child's accepted number was covered: " << eventos.descartados.size()
                                 << " discarded, " << eventos.cancelamentos << " cancelled";
    std::cout << "[ figures  ] a forked child's deferred settlement at its exit: ended " << ms
              << " ms after its signal; discarded at the next start " << eventos.descartados.size()
              << ", cancelled " << eventos.cancelamentos << "\n";
}

// A process left a number unsettled (no answer, no contingency) and forked
// a child that lives on; the process is killed. The next process's start
// covers the number (its discard and the cancellation of its CDC stored
// pending) while the child still lives: the child kept no claim of its
// parent's.
TEST(SaidaProcesso, NumeroDeUmPaiMortoEhCobertoComOFilhoVivo) {
    using namespace std::chrono_literals;
    if (!teste_api::em_processo_proprio()) return;
    // The child comes to this process when its parent dies, so that its
    // life can be watched.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    AmbienteApi a;
    a.preparaBase();
    kit::PastaTemporaria trabalho;
    kit::PortaRecusada recusada;
    auto pares = a.configuracaoServico(recusada.url(kit::CAMINHO_EMISSAO_FW));
    pares.insert(pares.end(), {{"TIPO_CONTINGENCIA", "0"}, {"TEMPO_VERIFICACION", "3600"}});
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));
    const std::string factura = factura_em(trabalho);

    Chamador pai({"bifurca-emite", a.base(), factura}, trabalho / "pai.txt");
    const std::optional<std::string> linha = pai.esperaLinha("filho ", 60s);
    ASSERT_TRUE(linha) << pai.saida();
    // Killed at the end, whatever happens.
    struct Filho {
        const pid_t pid;
        bool terminou = false;
        ~Filho() {
            if (pid <= 0 || terminou) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } filho{static_cast<pid_t>(std::stol(*linha))};
    ASSERT_GT(filho.pid, 1);
    const std::set<std::uint32_t> numeros = numeros_do_diario();
    ASSERT_EQ(numeros.size(), 1u);
    ASSERT_TRUE(eventos_pendentes(a.pendentes()).vazio());

    pai.mata();
    ASSERT_TRUE(pai.espera(20s));
    const Termino t = executa_chamador({"recupera", a.base()}, trabalho / "recupera.txt");
    EXPECT_TRUE(t.limpo()) << "status " << t.estado << ": " << t.saida;
    EXPECT_NE(t.saida.find("recuperada 1"), std::string::npos) << t.saida;
    const EventosPendentes eventos = eventos_pendentes(a.pendentes());
    EXPECT_EQ(eventos.descartados, numeros) << "the parent's number was not covered";
    EXPECT_EQ(eventos.cancelamentos, 1u);
    filho.terminou = ::waitpid(filho.pid, nullptr, WNOHANG) != 0;
    EXPECT_FALSE(filho.terminou) << "the child no longer lives";
    std::cout << "[ figures  ] a dead parent's number with its child alive: " << eventos.descartados.size()
              << " covered\n";
}

}  // namespace
