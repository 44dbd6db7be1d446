// Many caller threads issue at once while the background worker re-sends
// pending documents and the service goes down and up again: every answer
// is valid JSON, every number is handed out once, and every document ends
// accepted by the service, none lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <iostream>
#include <thread>

#include "ambiente_api.h"
#include "include/zelvaroframework.h"
#include "manager/gerente_documentos.h"
#include "processo_proprio.h"

namespace {

using namespace std::chrono_literals;
using teste_api::AmbienteApi;

// The stand-in on one fixed port, stopped and started again; what every
// run of it received is kept.
class ServicoIntermitente {
public:
    ServicoIntermitente() : servico_(std::make_unique<kit::ServicoLocal>()) { porta_ = servico_->porta(); }
    ~ServicoIntermitente() { desce(); }
    // The settings that point the library at it, whatever run is up.
    std::string configuracao() {
        std::lock_guard t(mutex_);
        Configuracao c;
        servico_->apontaConfiguracao(c);
        std::string texto;
        for (const auto& e : c.entradas()) texto += e.chave + "=" + e.valor + "\r\n";
        return texto;
    }
    void sobe() {
        std::lock_guard t(mutex_);
        kit::ServicoLocal::Opcoes o;
        o.porta = porta_;
        // The port may stay busy for a moment after a stop.
        for (int i = 0; i < 200 && !servico_; ++i) {
            try {
                auto s = std::make_unique<kit::ServicoLocal>(o);
                if (s->porta() == porta_) servico_ = std::move(s);
            } catch (const std::exception& e) {
                erro_ = e.what();
            }
            if (!servico_) std::this_thread::sleep_for(10ms);
        }
        if (!servico_) ADD_FAILURE() << "the stand-in did not come back on its port: " << erro_;
    }
    void desce() {
        std::lock_guard t(mutex_);
        if (!servico_) return;
        servico_->para();
        auto r = servico_->requisicoes();
        servico_.reset();
        recebidas_.insert(recebidas_.end(), r.begin(), r.end());
    }
    bool no_ar() {
        std::lock_guard t(mutex_);
        return servico_ != nullptr;
    }
    std::vector<kit::RequisicaoGravada> recebidas() {
        std::lock_guard t(mutex_);
        auto r = recebidas_;
        if (servico_) {
            auto agora = servico_->requisicoes();
            r.insert(r.end(), agora.begin(), agora.end());
        }
        return r;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<kit::ServicoLocal> servico_;
    int porta_ = 0;
    std::string erro_;
    std::vector<kit::RequisicaoGravada> recebidas_;
};

std::string numero_do_cdc(const std::string& cdc) { return cdc.size() == 44 ? cdc.substr(17, 7) : std::string(); }

TEST(Confiabilidade, OitoThreadsComServicoIntermitenteETrabalhador) {
    if (!teste_api::em_processo_proprio()) return;
    constexpr int THREADS = 8;
    constexpr int POR_THREAD = 100;
    AmbienteApi a;
    a.preparaBase();
    ServicoIntermitente servico;
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg",
                         servico.configuracao() + "TEMPO_VERIFICACION=0\r\nCONTINGENCIA_RETARDO=0\r\nLOG_NIVEL=1\r\n");
    GerenteDocumentos& g = gerenteGlobal();
    g.definePeriodoVerificacao(50ms);
    ASSERT_FALSE(g.iniciado());
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(a.base().c_str()), 1);
    ASSERT_TRUE(g.iniciado());

    std::atomic<bool> fim{false};
    std::thread pisca([&] {
        // Up for longer than down, so that pending runs can finish between falls.
        while (!fim.load()) {
            const bool noAr = servico.no_ar();
            std::this_thread::sleep_for(noAr ? 400ms : 150ms);
            if (noAr) servico.desce();
            else servico.sobe();
        }
        servico.sobe();
    });

    const std::string factura = kit::amostra("factura.json");
    std::vector<std::vector<std::string>> respostas(THREADS);
    std::vector<std::thread> caixas;
    for (int t = 0; t < THREADS; ++t)
        caixas.emplace_back([&, t] {
            // A till's pace, so that the run spans several ups and downs.
            for (int i = 0; i < POR_THREAD; ++i) {
                respostas[t].emplace_back(ZelvaroFramework_Emitir(factura.c_str(), nullptr));
                std::this_thread::sleep_for(10ms);
            }
        });
    for (auto& c : caixas) c.join();
    fim = true;
    pisca.join();

    std::set<std::string> cdcs, numeros;
    int aceitos = 0, contingencia = 0;
    for (const auto& lista : respostas)
        for (const auto& r : lista) {
            auto j = teste_api::json_de(r);
            ASSERT_FALSE(j.is_discarded()) << r;
            ASSERT_EQ(j["ListadoDocumentos"].size(), 1u) << r;
            const auto& recibo = j["ListadoDocumentos"][0];
            const std::string codigo = recibo["RetornosZelvaro"][0]["CodRetorno"];
            if (codigo == "100") ++aceitos;
            else if (codigo == "108") ++contingencia;
            else ADD_FAILURE() << r;
            const std::string cdc = recibo["NumCDC"];
            EXPECT_TRUE(cdcs.insert(cdc).second) << "CDC handed out twice: " << cdc;
            EXPECT_TRUE(numeros.insert(numero_do_cdc(cdc)).second) << "number handed out twice: " << cdc;
        }
    EXPECT_EQ(cdcs.size(), static_cast<std::size_t>(THREADS * POR_THREAD));
    std::cout << "aceitos " << aceitos << ", em contingencia " << contingencia << "\n";

    // The service stays up: the worker sends what is pending.
    // (However slow the build, as long as the worker makes progress.)
    for (std::size_t antes = a.arquivosPendentes().size(); antes > 0;) {
        std::size_t agora = antes;
        for (int i = 0; i < 3000 && agora >= antes; ++i) {
            std::this_thread::sleep_for(10ms);
            agora = a.arquivosPendentes().size();
        }
        if (agora >= antes) break;
        antes = agora;
    }
    EXPECT_TRUE(a.arquivosPendentes().empty()) << a.arquivosPendentes().size() << " still pending";
    g.encerra();

    std::map<std::string, int> recebidos;
    for (const auto& r : servico.recebidas()) {
        if (r.caminho != kit::CAMINHO_EMISSAO_FW) continue;
        auto corpo = teste_api::json_de(r.corpo);
        if (corpo.is_discarded()) continue;
        for (const auto& d : corpo) ++recebidos[d["EnvioPY"]["IdDocumento"]["DescCDC"].get<std::string>()];
    }
    for (const auto& cdc : cdcs) EXPECT_GE(recebidos[cdc], 1) << "never reached the service: " << cdc;
}

}  // namespace
