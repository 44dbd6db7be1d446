// The framework's life in one process: the background worker re-sends
// pending documents when its timer is due (fake clock), and stops at once.
#include "document/diario_numeracao.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "ambiente_api.h"
#include "core/arquivos.h"
#include "core/log.h"
#include "core/texto.h"
#include "include/zelvaroframework.h"
#include "kit/trava_de_outro.h"
#include "manager/gerente_documentos.h"
#include "processo_proprio.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using teste_api::AmbienteApi;

// Waits (in real time) until the condition holds; false after 20 s.
template <typename F>
bool espera_ate(F condicao) {
    for (int i = 0; i < 2000; ++i) {
        if (condicao()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condicao();
}

// The threads of this process, by their ids.
std::set<pid_t> tarefas() {
    std::set<pid_t> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atol(e->d_name)));
        ::closedir(d);
    }
    return ids;
}

// Returns once the stand-in listening on the port has taken a connection
// and dropped it (a TLS server given no handshake): its threads are all
// there by then.
void cutuca(int porta) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limite{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(s, "\r\n\r\n", 4, MSG_NOSIGNAL), 4);
    ::shutdown(s, SHUT_WR);
    char lixo[256];
    while (::recv(s, lixo, sizeof lixo, 0) > 0) {
    }
    ::close(s);
}

using teste_api::texto_configuracao;

TEST(Ciclo, TrabalhadorReenviaOsPendentesQuandoOTemporizadorVence) {
    if (!teste_api::em_processo_proprio()) return;
    kit::RelogioFalso relogio(kit::hora_local(2026, 12, 13, 10));
    AmbienteApi a;
    a.preparaBase();
    kit::PortaRecusada recusada;
    auto pares = a.configuracaoServico(recusada.url(kit::CAMINHO_EMISSAO_FW));
    pares.insert(pares.end(), {{"TEMPO_VERIFICACION", "300"}});
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));

    GerenteDocumentos& g = gerenteGlobal();
    g.definePeriodoVerificacao(20ms);
    ASSERT_FALSE(g.iniciado());
    cutuca(a.servico().porta());
    const std::set<pid_t> antes = tarefas();
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(a.base().c_str()), 1);
    ASSERT_TRUE(g.iniciado());
    // The threads the start made: the worker among them.
    std::set<pid_t> doInicio;
    for (pid_t t : tarefas())
        if (antes.count(t) == 0) doInicio.insert(t);
    ASSERT_FALSE(doInicio.empty());
    const std::string factura = kit::amostra("factura.json");
    auto resposta = teste_api::json_de(ZelvaroFramework_Emitir(factura.c_str(), nullptr));
    ASSERT_EQ(resposta["ListadoDocumentos"][0]["CodEstadoDocumento"], "99") << resposta.dump();
    // The DE issued in contingency, and the discard and cancellation events
    // of its failed first issue.
    ASSERT_EQ(a.arquivosPendentes().size(), 3u);

    // The service is back, but the timer is not due: passes go by, the file stays.
    ZelvaroFramework_Configurar("URLEmisionFW", a.servico().url(kit::CAMINHO_EMISSAO_FW).c_str());
    const auto passes = g.passesVerificacao();
    ASSERT_TRUE(espera_ate([&] { return g.passesVerificacao() >= passes + 3; }));
    EXPECT_EQ(a.arquivosPendentes().size(), 3u);
    EXPECT_EQ(a.servico().quantidade(), 0u);

    relogio.avanca(301);
    ASSERT_TRUE(espera_ate([&] { return a.arquivosPendentes().empty(); }));
    std::size_t emissoes = 0, eventos = 0;
    for (const auto& r : a.servico().requisicoes()) {
        emissoes += r.caminho == kit::CAMINHO_EMISSAO_FW;
        eventos += r.caminho == kit::CAMINHO_EVENTO;
    }
    EXPECT_EQ(emissoes, 1u);
    EXPECT_GE(eventos, 1u);

    // Stopping does not wait for the period, and no pass follows. A pass
    // that ends after the new period is set waits for that period next.
    g.definePeriodoVerificacao(1h);
    const auto antesDoPeriodo = g.passesVerificacao();
    ASSERT_TRUE(espera_ate([&] { return g.passesVerificacao() > antesDoPeriodo; }));
    const auto inicio = std::chrono::steady_clock::now();
    g.encerra();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
    const auto fim = g.passesVerificacao();
    EXPECT_FALSE(g.iniciado());
    // Once the threads of the start are gone, no pass can come any more.
    EXPECT_TRUE(espera_ate([&] {
        const std::set<pid_t> agora = tarefas();
        for (pid_t t : doInicio)
            if (agora.count(t) != 0) return false;
        return true;
    })) << "a thread of the start outlived the stop";
    EXPECT_EQ(g.passesVerificacao(), fim);
}

// A relative folder is taken against the working directory of the call
// and kept absolute, in the process and in the registry: a caller that
// changes its working directory later (or starts again from another one)
// still finds its base.
TEST(Ciclo, DiretorioRelativoGuardadoComoAbsoluto) {
    AmbienteApi a;
    kit::PastaTemporaria trabalho;
    char anterior[4096];
    ASSERT_NE(::getcwd(anterior, sizeof anterior), nullptr);
    ASSERT_EQ(::chdir(trabalho.caminho().c_str()), 0);
    char atual[4096];
    ASSERT_NE(::getcwd(atual, sizeof atual), nullptr);
    struct Caso {
        const char* dado;
        std::string absoluto;
    } casos[] = {
        {"loja/base", std::string(atual) + "/loja/base"},
        {"./caixa2", std::string(atual) + "/caixa2"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.dado);
        ASSERT_EQ(::chdir(atual), 0);
        ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(c.dado), 1);
        ASSERT_EQ(::chdir("/"), 0);
        EXPECT_EQ(diretorio_base(), c.absoluto + "/");
        EXPECT_EQ(pega_valor_registro("diretorio"), c.absoluto);
        EXPECT_EQ(expande_basedir("$BASEDIR/zelvaroframework.cfg"), c.absoluto + "/zelvaroframework.cfg");
        EXPECT_TRUE(kit::existe(c.absoluto + "/zelvaroframework.cfg"));
    }
    ASSERT_EQ(::chdir(anterior), 0);
}

// The base folder changed every 2 ms while four threads issue: no call
// ever waits for good, and every number is saved in the base its build
// began in. The registry store refuses writes here, so each base keeps its
// numbers in its own fallback file: in each base, the journal's numbers
// run 1, 2, 3... without a repeat and end at that file's value.
TEST(Ciclo, TrocaDeDiretorioDuranteEmissoesNaoTrava) {
    if (!teste_api::em_processo_proprio()) return;
    kit::PastaTemporaria casa;
    kit::VariavelAmbiente home("HOME", casa.caminho());
    kit::RegistroTemporario registro(true);
    kit::ServicoLocal servico;
    std::vector<std::string> bases;
    for (const char* nome : {"A", "B"}) {
        const std::string base = casa / nome;
        teste_api::prepara_base_com_servico(base, servico);
        bases.push_back(base);
    }
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(bases[0].c_str()), 1);
    const std::string factura = kit::amostra("factura.json");
    constexpr int RODADAS = 30;
    constexpr int THREADS = 4;
    for (int rodada = 0; rodada < RODADAS; ++rodada) {
        std::atomic<bool> parar{false};
        std::atomic<int> emitidos{0};
        std::vector<std::future<void>> chamadores;
        for (int t = 0; t < THREADS; ++t) {
            chamadores.push_back(std::async(std::launch::async, [&] {
                while (!parar.load()) {
                    auto r = teste_api::json_de(ZelvaroFramework_Emitir(factura.c_str(), nullptr));
                    if (!r.is_discarded() && r.contains("ListadoDocumentos")) ++emitidos;
                }
            }));
        }
        auto troca = std::async(std::launch::async, [&] {
            for (int i = 0; !parar.load(); ++i) {
                ZelvaroFramework_ConfigurarDirectorio(bases[static_cast<std::size_t>(i % 2)].c_str());
                std::this_thread::sleep_for(2ms);
            }
        });
        // A few documents per run, then everything must come to an end.
        const auto limite = std::chrono::steady_clock::now() + 60s;
        while (emitidos.load() < 8 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(1ms);
        parar = true;
        bool terminou = troca.wait_until(limite + 30s) == std::future_status::ready;
        for (auto& c : chamadores) terminou = terminou && c.wait_until(limite + 30s) == std::future_status::ready;
        if (!terminou) {
            ADD_FAILURE() << "run " << rodada << ": a call never came back (deadlock)";
            // The threads are stuck: this process cannot end normally.
            std::_Exit(1);
        }
        EXPECT_GE(emitidos.load(), 8) << "run " << rodada;
    }
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        std::vector<std::uint32_t> numeros;
        std::istringstream linhas(kit::le_arquivo(base + "/.zfwnumeracao/diario"));
        for (std::string linha; std::getline(linhas, linha);) {
            const std::size_t inicio = linha.find('{');
            if (inicio == std::string::npos) continue;
            auto j = teste_api::json_de(linha.substr(inicio));
            if (!j.is_discarded() && j.value("t", "") == "T") numeros.push_back(j["n"].get<std::uint32_t>());
        }
        ASSERT_FALSE(numeros.empty());
        std::sort(numeros.begin(), numeros.end());
        for (std::size_t i = 0; i < numeros.size(); ++i) ASSERT_EQ(numeros[i], i + 1) << "repeated or skipped";
        std::vector<std::string> valores;
        for (const std::string& nome : kit::lista(base))
            if (nome.rfind("zfwreg_RegDE", 0) == 0) valores.push_back(nome);
        ASSERT_EQ(valores.size(), 1u);
        EXPECT_EQ(converte_atoi(kit::le_arquivo(base + "/" + valores[0])), static_cast<std::int32_t>(numeros.size()));
    }
}

// The end of the process waits for the exports in progress (one issuing,
// its request hanging at the service), and every export that begins once
// it has started answers its failure at once and touches nothing: no
// request, no setting stored.
TEST(Ciclo, FimDoProcessoEsperaAsChamadasEmCursoERecusaAsNovas) {
    if (!teste_api::em_processo_proprio()) return;
    AmbienteApi a;
    a.preparaBase();
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(a.configuracaoServico()));
    a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::pendura());
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(a.base().c_str()), 1);
    GerenteDocumentos& g = gerenteGlobal();
    const std::string factura = kit::amostra("factura.json");
    std::string resposta;
    std::thread emitindo([&] { resposta = ZelvaroFramework_Emitir(factura.c_str(), nullptr); });
    ASSERT_TRUE(espera_ate([&] { return kit::emissoes(a.servico()) == 1; }));

    EXPECT_FALSE(g.esperaExportacoes(100ms)) << "the export in progress was not waited for";
    const std::size_t requisicoes = a.servico().quantidade();
    const std::string cfg = kit::le_arquivo(a.base() + "/zelvaroframework.cfg");
    EXPECT_STREQ(ZelvaroFramework_Emitir(factura.c_str(), nullptr), R"({"Mensaje": "error"})");
    EXPECT_STREQ(ZelvaroFramework_EnviarDocumentosPendientesCantidad(0), "<erro/>");
    EXPECT_EQ(ZelvaroFramework_EnviarDocumentosPendientes(), -1);
    EXPECT_STREQ(ZelvaroFramework_InformePendientes(), "");
    EXPECT_EQ(ZelvaroFramework_Alertas(), nullptr);
    EXPECT_EQ(ZelvaroFramework_ImprimirDE(factura.c_str()), 0);
    EXPECT_EQ(ZelvaroFramework_Configurar("LOG_DIAS", "9"), 0);
    EXPECT_EQ(ZelvaroFramework_ConfigurarZelvaro("80012345", "0001", "acesso", "parceiro"), 0);
    EXPECT_EQ(ZelvaroFramework_AmbienteEmision(1), 0);
    EXPECT_EQ(ZelvaroFramework_ConfigurarDirectorio((a.casa() + "/outra").c_str()), 0);
    EXPECT_EQ(ZelvaroFramework_Version(), 10209);
    EXPECT_EQ(a.servico().quantidade(), requisicoes);
    EXPECT_EQ(kit::le_arquivo(a.base() + "/zelvaroframework.cfg"), cfg);
    EXPECT_FALSE(kit::existe(a.casa() + "/outra"));

    // The export in progress ends once its request does, and the wait with it.
    a.servico().liberaPendentes();
    EXPECT_TRUE(g.esperaExportacoes(20s));
    emitindo.join();
    EXPECT_EQ(resposta.rfind("{\"Encabezado\"", 0), 0u) << resposta;
    g.encerra();
}

// Another process holds the pending folder (stopped while it works there)
// while this one issues in contingency: Emitir answers once its wait for
// the folder ends (30 s, shortened here) and not much later, with the
// document reported not stored and the cause in the log. Nothing is lost:
// its number stays unsettled, and once the folder is free the next
// pending call stores the number's discard and the cancellation of its
// CDC, and sends them with the rest.
TEST(Ciclo, EmitirEmContingenciaComAPastaPresaRespondeNoPrazo) {
    if (!teste_api::em_processo_proprio()) return;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto FOLGA = 5s;
#else
    constexpr auto FOLGA = 2s;
#endif
    AmbienteApi a;
    a.preparaBase();
    kit::PortaRecusada recusada;
    auto pares = a.configuracaoServico(recusada.url(kit::CAMINHO_EMISSAO_FW));
    pares.emplace_back("TEMPO_VERIFICACION", "3600");
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(a.base().c_str()), 1);
    const std::string factura = kit::amostra("factura.json");
    // The service is not reached: contingency from now on.
    auto primeira = teste_api::json_de(ZelvaroFramework_Emitir(factura.c_str(), nullptr));
    ASSERT_EQ(primeira["ListadoDocumentos"][0]["RetornosZelvaro"][0]["CodRetorno"], "108") << primeira.dump();
    const std::vector<std::string> arquivos = a.arquivosPendentes();
    ASSERT_EQ(arquivos.size(), 3u);

    kit::TravaDeOutro outro(a.pendentes(), kit::TravaDeOutro::Tipo::pasta);
    ASSERT_TRUE(outro.travada());
    constexpr auto ESPERA = 1500ms;
    PrazoPastasPendentes::defineEsperaMaxima(ESPERA);
    const auto inicio = std::chrono::steady_clock::now();
    auto resposta = teste_api::json_de(ZelvaroFramework_Emitir(factura.c_str(), nullptr));
    const auto duracao = std::chrono::steady_clock::now() - inicio;
    PrazoPastasPendentes::defineEsperaMaxima(30s);
    std::cout << "[ figures  ] Emitir in contingency with the pending folder held: answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(duracao).count() << " ms (wait "
              << ESPERA.count() << " ms): " << resposta.dump() << "\n";
    EXPECT_GE(duracao, ESPERA);
    EXPECT_LT(duracao, ESPERA + FOLGA) << "answered well after its wait";
    const auto& recibo = resposta["ListadoDocumentos"][0];
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "999") << resposta.dump();
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["DescRetorno"], "Falha ao gravar documento pendente");
    ASSERT_TRUE(recibo["NumDocumento"].is_number()) << resposta.dump();
    const int numero = recibo["NumDocumento"];
    EXPECT_EQ(a.arquivosPendentes(), arquivos);
    EXPECT_NE(logGlobal().copiaMemoria().find("pasta ocupada por outro processo"), std::string::npos);
    const char* alertas = ZelvaroFramework_Alertas();
    ASSERT_NE(alertas, nullptr);
    EXPECT_NE(std::string(alertas).find("nao gravado como pendente"), std::string::npos) << alertas;

    // The folder free and the service back: the number's events go with the rest.
    outro.solta();
    ASSERT_EQ(ZelvaroFramework_Configurar("URLEmisionFW", a.servico().url(kit::CAMINHO_EMISSAO_FW).c_str()), 1);
    EXPECT_EQ(ZelvaroFramework_EnviarDocumentosPendientes(), 5);
    EXPECT_TRUE(a.arquivosPendentes().empty());
    bool descartado = false;
    for (const auto& [identidade, lancamento] : a.servico().livro()) {
        if (identidade.rfind("inutilizacao ", 0) != 0 || lancamento.processado == 0) continue;
        const auto faixa = teste_api::json_de(identidade.substr(13));
        descartado |= faixa.value("NumDocumentoInicial", 0) <= numero && numero <= faixa.value("NumDocumentoFinal", 0);
    }
    EXPECT_TRUE(descartado) << "number " << numero << " was not discarded";
    gerenteGlobal().encerra();
}

// Another process holds a pending folder's lock for good (stopped in a
// debugger, here by SIGSTOP) while the worker's pending run waits for it:
// a stop with a deadline returns by then and leaves the worker running,
// and once the lock is let go the worker ends by itself, its run cut
// short, having touched nothing the stop took down.
TEST(Ciclo, ParadaComPrazoDeixaOTrabalhadorPresoNumaTravaDeOutroProcesso) {
    if (!teste_api::em_processo_proprio()) return;
    AmbienteApi a;
    a.preparaBase();
    auto pares = a.configuracaoServico();
    pares.emplace_back("TEMPO_VERIFICACION", "0");
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", texto_configuracao(pares));
    GerenteDocumentos& g = gerenteGlobal();
    g.definePeriodoVerificacao(5ms);
    cutuca(a.servico().porta());
    const std::set<pid_t> antes = tarefas();
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(a.base().c_str()), 1);
    std::set<pid_t> doInicio;
    for (pid_t t : tarefas())
        if (antes.count(t) == 0) doInicio.insert(t);
    ASSERT_TRUE(espera_ate([&] { return g.passesVerificacao() >= 2; }));

    // The holder: the caller's program, stopped once it has the lock.
    kit::PastaTemporaria trabalho;
    const std::string saida = trabalho / "trava.txt";
    std::string programa = ZFW_CHAMADOR_SAIDA, modo = "trava", pasta = a.pendentes(), tipo = "pasta";
    char* argv[] = {programa.data(), modo.data(), pasta.data(), tipo.data(), nullptr};
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t dono = -1;
    ASSERT_EQ(posix_spawn(&dono, programa.c_str(), &acoes, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&acoes);
    // Left behind by a failure, the holder is continued and killed.
    struct Solta {
        const pid_t pid;
        bool terminou = false;
        ~Solta() {
            if (pid <= 0 || terminou) return;
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } solta{dono};
    ASSERT_GT(dono, 0);
    int estado = 0;
    ASSERT_TRUE(espera_ate([&] { return ::waitpid(dono, &estado, WNOHANG | WUNTRACED) == dono; }));
    solta.terminou = !WIFSTOPPED(estado);
    ASSERT_TRUE(WIFSTOPPED(estado)) << "status " << estado << ": " << kit::le_arquivo(saida);
    // The worker's pending run now waits for the folder's lock: its passes stop.
    ASSERT_TRUE(espera_ate([&] {
        const auto passes = g.passesVerificacao();
        std::this_thread::sleep_for(200ms);
        return g.passesVerificacao() == passes;
    }));

    const auto inicio = std::chrono::steady_clock::now();
    auto parada = std::async(std::launch::async, [&] {
        g.encerra(inicio + 300ms);
        return std::chrono::steady_clock::now() - inicio;
    });
    if (parada.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the stop waits for the worker without bound";
        ::kill(dono, SIGCONT);
    }
    const auto duracao = parada.get();
    EXPECT_GE(duracao, 300ms) << "the worker was not waited for";
    EXPECT_LT(duracao, 3s);
    EXPECT_FALSE(g.iniciado());
    const auto passes = g.passesVerificacao();
    EXPECT_TRUE(std::any_of(doInicio.begin(), doInicio.end(), [](pid_t t) { return tarefas().count(t) != 0; }))
        << "no thread of the start was left running";

    // The holder goes on and lets go: the worker's run ends by itself.
    ::kill(dono, SIGCONT);
    ASSERT_TRUE(espera_ate([&] { return ::waitpid(dono, &estado, WNOHANG) == dono; }));
    solta.terminou = true;
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "status " << estado;
    EXPECT_TRUE(espera_ate([&] {
        const std::set<pid_t> agora = tarefas();
        return std::none_of(doInicio.begin(), doInicio.end(), [&](pid_t t) { return agora.count(t) != 0; });
    })) << "the worker did not end once the lock was let go";
    EXPECT_LE(g.passesVerificacao(), passes + 1);
}

}  // namespace
