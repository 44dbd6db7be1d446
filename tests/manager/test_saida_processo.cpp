// A caller's process that ends while the library works: during a pass of
// the background worker over many pending files (the service answering,
// or hanging), and with receipts still queued for a TCP printer. The
// process ends at once and cleanly, loses no pending file, and every
// receipt is printed or reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "ambiente_api.h"
#include "kit/impressora_local.h"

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

// Runs the caller's program to its end; standard output to a file.
Termino executa_chamador(const std::vector<std::string>& argumentos, const std::string& saida) {
    std::vector<char*> argv;
    std::string programa = ZFW_CHAMADOR_SAIDA;
    argv.push_back(programa.data());
    std::vector<std::string> copia = argumentos;
    for (auto& a : copia) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Termino t;
    if (posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&acoes);
        return t;
    }
    posix_spawn_file_actions_destroy(&acoes);
    ::waitpid(pid, &t.estado, 0);
    t.terminouNs = agora_ns();
    t.saida = kit::le_arquivo(saida);
    const std::size_t p = t.saida.rfind("fim ");
    if (p != std::string::npos) {
        std::istringstream linha(t.saida.substr(p + 4));
        linha >> t.fimNs >> t.passes;
    }
    return t;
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
    const std::string factura = trabalho / "factura.json";
    kit::escreve_arquivo(factura, kit::amostra("factura.json"));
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
        const std::string factura = trabalho / "factura.json";
        kit::escreve_arquivo(factura, kit::amostra("factura.json"));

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

}  // namespace
