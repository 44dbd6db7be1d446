// Pending runs of several processes on one base folder, against the
// loopback stand-in of the service, which runs in this (the parent)
// process and keeps every document it received: each document reaches the
// service once, and processes killed in the middle of their runs lose
// nothing, corrupt nothing and leave no temporary file behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "document/documento.h"
#include "include/zelvaroframework.h"
#include "kit/servico_local.h"
#include "pendentes_com_servico.h"
#include "manager/gerente_documentos.h"
#include "service/comunicacao.h"

namespace {

using nlohmann::json;

// A cancellation event told apart from the others by the CDC it cancels.
std::string cdc_cancelado(int n) {
    char cdc[64];
    std::snprintf(cdc, sizeof cdc, "0180012345001001%07d1123456789012345%05d", n, n);
    return cdc;
}

std::string evento(int n) {
    return json{{"CodTipoEvento", 1},
                {"NumVersion", 150},
                {"DatosEventoEspecifico",
                 {{"EventoCancelacion", {{"NumCDC", cdc_cancelado(n)}, {"DescMotivoCancelacion", "Reemplazado."}}}}}}
        .dump();
}

int variavel(const char* nome, int padrao) {
    const char* v = std::getenv(nome);
    return v != nullptr ? std::atoi(v) : padrao;
}

class PendentesProcessos : public teste::PendentesComServico {
protected:
    // Documents in the pending folder (not "Erro", not hidden files).
    std::vector<std::string> arquivos() const {
        std::vector<std::string> r;
        for (const auto& n : kit::lista(pasta()))
            if (n != "Erro" && n.front() != '.') r.push_back(n);
        return r;
    }
    std::vector<std::string> temporarios() const {
        std::vector<std::string> r;
        for (const std::string& p : {ambiente.base().caminho(), pasta(), pasta() + "/Erro"})
            for (const auto& n : kit::lista(p))
                if (n.rfind(".zfw-", 0) == 0) r.push_back(p + "/" + n);
        return r;
    }

    void gravaEventos(int de, int ate) {
        for (int n = de; n < ate; ++n)
            ASSERT_EQ(gerente.inserePendente(("EVT" + std::to_string(n)).c_str(), evento(n).c_str()), 1);
    }

    // How many times the stand-in received each DE (by CDC) and each
    // event (by the CDC it cancels).
    std::map<std::string, int> recebidos() const {
        std::map<std::string, int> vezes;
        for (const auto& r : servico.requisicoes()) {
            if (r.caminho != kit::CAMINHO_EMISSAO_FW && r.caminho != kit::CAMINHO_EVENTO) continue;
            json corpo = json::parse(r.corpo, nullptr, false);
            EXPECT_FALSE(corpo.is_discarded()) << r.corpo;
            if (!corpo.is_array()) corpo = json::array({corpo});
            for (const auto& d : corpo) {
                if (d.contains("EnvioPY")) ++vezes[d["EnvioPY"]["IdDocumento"]["DescCDC"].get<std::string>()];
                else ++vezes[d["DatosEventoEspecifico"]["EventoCancelacion"]["NumCDC"].get<std::string>()];
            }
        }
        return vezes;
    }

    // A process of its own, forked from this one (it inherits the settings
    // and the base folder, never the stand-in's work: it only connects to it).
    static pid_t processo(const std::function<void()>& corpo) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            corpo();
            ::_exit(0);
        }
        return pid;
    }
    // A pending run of a manager of its own, as another program's would be.
    static void executa_pendentes() {
        GerenteDocumentos outro;
        outro.abrePendentes();
        outro.processaPendentes(0);
    }
    static bool terminou_bem(pid_t pid) {
        int estado = 0;
        return ::waitpid(pid, &estado, 0) == pid && WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
    }
    // The number a child wrote on its pipe, waited for at most 60 s (a
    // child that hangs is killed); nothing when none came.
    static std::optional<int> numero_do_filho(pid_t pid, int fd) {
        pollfd p{fd, POLLIN, 0};
        int n = 0;
        std::optional<int> numero;
        if (::poll(&p, 1, 60000) == 1 && ::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) numero = n;
        ::close(fd);
        if (!numero) ::kill(pid, SIGKILL);
        if (!terminou_bem(pid)) return std::nullopt;
        return numero;
    }
};

TEST_F(PendentesProcessos, QuatroProcessosEnviamCadaDocumentoUmaVez) {
    const auto cdcs = emiteEmContingencia(40);
    gravaEventos(0, 80);
    ASSERT_EQ(arquivos().size(), 120u);

    // The four runs start together.
    int largada[2];
    ASSERT_EQ(::pipe(largada), 0);
    std::vector<pid_t> filhos;
    for (int i = 0; i < 4; ++i) {
        filhos.push_back(processo([&] {
            ::close(largada[1]);
            char c = 0;
            if (::read(largada[0], &c, 1) != 1) ::_exit(3);
            executa_pendentes();
        }));
        ASSERT_GT(filhos.back(), 0);
    }
    ::close(largada[0]);
    ASSERT_EQ(::write(largada[1], "1234", 4), 4);
    ::close(largada[1]);
    for (pid_t pid : filhos) EXPECT_TRUE(terminou_bem(pid));

    auto vezes = recebidos();
    std::vector<std::string> esperados = cdcs;
    for (int n = 0; n < 80; ++n) esperados.push_back(cdc_cancelado(n));
    // Documents the service did not receive exactly once: "<key> <times>".
    std::vector<std::string> fora;
    for (const auto& d : esperados) {
        if (vezes[d] != 1) fora.push_back(d + " " + std::to_string(vezes[d]));
        vezes.erase(d);
    }
    EXPECT_EQ(fora, std::vector<std::string>{});
    EXPECT_TRUE(vezes.empty()) << vezes.size() << " documents that were not pending";
    EXPECT_TRUE(arquivos().empty());
    EXPECT_TRUE(kit::lista(pasta() + "/Erro").empty());
}

// Two programs ask for the pending documents to be sent at the same time,
// round after round: each answers how many of the documents it sent left
// the folder, so the two answers add up to what was pending and neither
// says that nothing could be sent (the one that found everything taken
// answers 0), and the service received every document once.
TEST_F(PendentesProcessos, DoisProgramasContamCadaUmSeusDocumentos) {
    constexpr int RODADAS = 5;
    constexpr int PENDENTES = 24;
    for (int rodada = 0; rodada < RODADAS; ++rodada) {
        SCOPED_TRACE("round " + std::to_string(rodada));
        const int primeiro = rodada * PENDENTES;
        gravaEventos(primeiro, primeiro + PENDENTES);
        ASSERT_EQ(arquivos().size(), static_cast<std::size_t>(PENDENTES));

        int largada[2];
        ASSERT_EQ(::pipe(largada), 0);
        std::vector<std::pair<pid_t, int>> filhos;
        for (int i = 0; i < 2; ++i) {
            int resultado[2];
            ASSERT_EQ(::pipe(resultado), 0);
            const pid_t pid = processo([&] {
                ::close(largada[1]);
                ::close(resultado[0]);
                // Both programs are up before they ask.
                gerenteGlobal().inicia();
                char c = 0;
                if (::read(largada[0], &c, 1) != 1) ::_exit(3);
                const int n = ZelvaroFramework_EnviarDocumentosPendientes();
                if (::write(resultado[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
            });
            ::close(resultado[1]);
            ASSERT_GT(pid, 0);
            filhos.emplace_back(pid, resultado[0]);
        }
        ::close(largada[0]);
        ASSERT_EQ(::write(largada[1], "12", 2), 2);
        ::close(largada[1]);
        // Both are waited for before anything is judged.
        std::vector<std::optional<int>> respostas;
        for (const auto& [pid, fd] : filhos) respostas.push_back(numero_do_filho(pid, fd));
        ASSERT_TRUE(respostas[0] && respostas[1]) << "a program gave no answer";
        std::cout << "round " << rodada << ": " << *respostas[0] << " and " << *respostas[1] << "\n";
        EXPECT_NE(*respostas[0], -1);
        EXPECT_NE(*respostas[1], -1);
        EXPECT_EQ(*respostas[0] + *respostas[1], PENDENTES);

        EXPECT_TRUE(arquivos().empty());
        const auto livro = servico.livro();
        for (int n = primeiro; n < primeiro + PENDENTES; ++n) {
            const auto it = livro.find("cancelamento " + cdc_cancelado(n));
            EXPECT_TRUE(it != livro.end() && it->second.recebido == 1) << "event " << n;
        }
    }
    EXPECT_EQ(servico.livro().size(), static_cast<std::size_t>(RODADAS * PENDENTES));
}

// Processes killed at random instants while they store new pending
// documents and run the pending ones (ZFW_TESTE_QUEDAS_PENDENTES kills, 50
// by default, each within ZFW_TESTE_QUEDA_MS milliseconds, 300 by
// default). Afterwards every file is a whole document, the next start
// leaves no temporary file, and one run sends everything still pending:
// each document reached the service at least once.
TEST_F(PendentesProcessos, DISABLED_QuedasDuranteExecucoes) {
    const int quedas = variavel("ZFW_TESTE_QUEDAS_PENDENTES", 50);
    const int janela = variavel("ZFW_TESTE_QUEDA_MS", 300);
    const auto cdcs = emiteEmContingencia(40);
    gravaEventos(0, 80);
    std::set<std::string> conhecidos;
    for (const auto& n : arquivos()) conhecidos.insert(kit::le_arquivo(pasta() + "/" + n));
    constexpr int NOVOS_POR_PROCESSO = 10;
    for (int n = 1000; n < 1000 + quedas * NOVOS_POR_PROCESSO; ++n) conhecidos.insert(evento(n));

    std::mt19937 sorteio(20261214);
    std::uniform_int_distribution<int> espera(0, janela);
    int mortos = 0;
    for (int i = 0; i < quedas; ++i) {
        const pid_t pid = processo([i] {
            GerenteDocumentos outro;
            outro.abrePendentes();
            for (int n = 1000 + i * NOVOS_POR_PROCESSO; n < 1000 + (i + 1) * NOVOS_POR_PROCESSO; ++n)
                outro.inserePendente(("EVT" + std::to_string(n)).c_str(), evento(n).c_str());
            outro.processaPendentes(0);
        });
        ASSERT_GT(pid, 0);
        ::usleep(static_cast<useconds_t>(espera(sorteio)) * 1000);
        ::kill(pid, SIGKILL);
        int estado = 0;
        ::waitpid(pid, &estado, 0);
        mortos += WIFSIGNALED(estado) ? 1 : 0;
        for (const auto& n : arquivos())
            ASSERT_TRUE(conhecidos.count(kit::le_arquivo(pasta() + "/" + n))) << "corrupt pending file " << n;
    }
    ASSERT_TRUE(kit::lista(pasta() + "/Erro").empty());

    // The next start clears what killed writes left.
    ASSERT_TRUE(terminou_bem(processo([] {
        GerenteDocumentos outro;
        outro.abrePendentes();
    })));
    EXPECT_EQ(temporarios(), std::vector<std::string>{});

    ASSERT_TRUE(terminou_bem(processo(executa_pendentes)));
    EXPECT_TRUE(arquivos().empty());
    const auto vezes = recebidos();
    for (const auto& cdc : cdcs) EXPECT_GE(vezes.count(cdc) ? vezes.at(cdc) : 0, 1) << cdc;
    for (int n = 0; n < 80; ++n) EXPECT_GE(vezes.count(cdc_cancelado(n)) ? vezes.at(cdc_cancelado(n)) : 0, 1) << n;
    // Nothing the service received is anything but a document stored whole.
    std::set<std::string> possiveis(cdcs.begin(), cdcs.end());
    for (int n = 0; n < 80; ++n) possiveis.insert(cdc_cancelado(n));
    for (int n = 1000; n < 1000 + quedas * NOVOS_POR_PROCESSO; ++n) possiveis.insert(cdc_cancelado(n));
    int repetidos = 0;
    for (const auto& [chave, v] : vezes) {
        repetidos += v - 1;
        EXPECT_TRUE(possiveis.count(chave)) << chave;
    }
    std::cout << quedas << " processos, " << mortos << " mortos durante o trabalho, " << vezes.size()
              << " documentos recebidos, " << repetidos << " recebidos de novo (lote interrompido)\n";
}

}  // namespace
