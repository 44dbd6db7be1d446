// Two base folders of one user share the stored values of their series,
// and so the numbering lock: whatever ConfigurarDirectorio does, and however
// many programs issue on one series from different base folders, the
// service never receives one number under two CDCs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ambiente_api.h"
#include "include/zelvaroframework.h"
#include "kit/kit.h"
#include "kit/servico_local.h"
#include "processo_proprio.h"

namespace {

using namespace std::chrono_literals;

// What the service accepted, by document number (the CDC's digits 18 to
// 24 of one establishment, point and type): the numbers it received under
// more than one CDC, and how many documents it accepted.
struct Contagem {
    std::size_t aceitos = 0;
    std::vector<int> repetidos;
};

Contagem conta(const kit::ServicoLocal& servico) {
    std::map<std::string, std::set<std::string>> porNumero;
    Contagem c;
    for (const auto& [identidade, lancamento] : servico.livro()) {
        if (lancamento.processado == 0 || identidade.rfind("DE ", 0) != 0) continue;
        const std::string cdc = identidade.substr(3);
        // Type, establishment, point and number.
        porNumero[cdc.substr(0, 2) + cdc.substr(11, 13)].insert(cdc);
        ++c.aceitos;
    }
    for (const auto& [chave, cdcs] : porNumero)
        if (cdcs.size() > 1) c.repetidos.push_back(std::stoi(chave.substr(8)));
    return c;
}

// Some documents accepted, and no number under two CDCs.
void nenhum_numero_duas_vezes(const kit::ServicoLocal& servico) {
    const Contagem c = conta(servico);
    std::cout << c.aceitos << " accepted, " << c.repetidos.size() << " numbers accepted twice\n";
    EXPECT_GT(c.aceitos, 0u);
    EXPECT_TRUE(c.repetidos.empty()) << c.repetidos.size() << " numbers twice, the first " << c.repetidos.front();
}

int segundos(const char* variavel, int padrao) {
    const char* v = std::getenv(variavel);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : padrao;
}

// Issues from `threads` threads until the time is up.
void emite_ate(std::chrono::steady_clock::time_point fim, int threads, std::atomic<int>& emitidos) {
    const std::string factura = kit::amostra("factura.json");
    std::vector<std::future<void>> chamadores;
    for (int t = 0; t < threads; ++t) {
        chamadores.push_back(std::async(std::launch::async, [&] {
            while (std::chrono::steady_clock::now() < fim) {
                auto r = teste_api::json_de(ZelvaroFramework_Emitir(factura.c_str(), nullptr));
                if (!r.is_discarded() && r.contains("ListadoDocumentos")) ++emitidos;
            }
        }));
    }
    for (auto& c : chamadores) c.get();
}

// The base folder switched every 3 ms while eight threads issue, for ten
// seconds (ZFW_TESTE_TROCAS_SEGUNDOS): both bases' numbers come from one
// store, and none is handed out twice.
TEST(Ciclo, TrocaDeBaseNaoEntregaUmNumeroDuasVezes) {
    if (!teste_api::em_processo_proprio()) return;
    kit::PastaTemporaria casa;
    kit::VariavelAmbiente home("HOME", casa.caminho());
    kit::RegistroTemporario registro;
    kit::ServicoLocal::Opcoes opcoes;
    opcoes.guardaRequisicoes = false;
    kit::ServicoLocal servico(opcoes);
    const std::string bases[] = {casa / "A", casa / "B"};
    for (const std::string& base : bases) teste_api::prepara_base_com_servico(base, servico);
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(bases[0].c_str()), 1);

    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(segundos("ZFW_TESTE_TROCAS_SEGUNDOS", 10));
    auto troca = std::async(std::launch::async, [&] {
        for (int i = 0; std::chrono::steady_clock::now() < fim; ++i) {
            ZelvaroFramework_ConfigurarDirectorio(bases[i % 2].c_str());
            std::this_thread::sleep_for(3ms);
        }
    });
    std::atomic<int> emitidos{0};
    emite_ate(fim, 8, emitidos);
    troca.get();

    nenhum_numero_duas_vezes(servico);
}

// One program on one base folder (run by the test below).
TEST(Ciclo, DISABLED_ProgramaEmitindoNumaBase) {
    const char* base = std::getenv("ZFW_TESTE_BASE");
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(base), 1);
    std::atomic<int> emitidos{0};
    emite_ate(std::chrono::steady_clock::now() + std::chrono::seconds(segundos("ZFW_TESTE_SEGUNDOS", 10)), 4, emitidos);
    EXPECT_GT(emitidos.load(), 0);
}

// Two programs of one user, each on a base folder of its own, issue one
// series at once for ten seconds: no number reaches the service twice.
TEST(Ciclo, DoisProgramasEmDuasBasesNaoRepetemNumeros) {
    kit::PastaTemporaria casa;
    kit::VariavelAmbiente home("HOME", casa.caminho());
    kit::RegistroTemporario registro;
    kit::ServicoLocal::Opcoes opcoes;
    opcoes.guardaRequisicoes = false;
    kit::ServicoLocal servico(opcoes);
    const std::string segundosPrograma = std::to_string(segundos("ZFW_TESTE_TROCAS_SEGUNDOS", 10));
    std::vector<std::future<kit::Termino>> programas;
    for (const char* nome : {"A", "B"}) {
        const std::string base = casa / nome;
        teste_api::prepara_base_com_servico(base, servico);
        programas.push_back(std::async(std::launch::async, [base, segundosPrograma] {
            return kit::executa_este_programa("Ciclo.DISABLED_ProgramaEmitindoNumaBase",
                                              {{"ZFW_TESTE_BASE", base}, {"ZFW_TESTE_SEGUNDOS", segundosPrograma}});
        }));
    }
    for (auto& p : programas) {
        ASSERT_EQ(p.wait_for(120s), std::future_status::ready) << "a program never ended";
        const kit::Termino t = p.get();
        EXPECT_TRUE(t.limpo()) << t.erros;
    }
    nenhum_numero_duas_vezes(servico);
}

}  // namespace
