// The framework's life in one process: the background worker re-sends
// pending documents when its timer is due (fake clock), and stops at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "ambiente_api.h"
#include "core/arquivos.h"
#include "include/zelvaroframework.h"
#include "manager/gerente_documentos.h"
#include "processo_proprio.h"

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

std::string texto_configuracao(const std::vector<std::pair<std::string, std::string>>& pares) {
    std::string t;
    for (const auto& [k, v] : pares) t += k + "=" + v + "\r\n";
    return t;
}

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
    auto emissoes = [&] {
        std::size_t n = 0;
        for (const auto& r : a.servico().requisicoes()) n += r.caminho == kit::CAMINHO_EMISSAO_FW;
        return n;
    };
    ASSERT_TRUE(espera_ate([&] { return emissoes() == 1; }));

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

}  // namespace
