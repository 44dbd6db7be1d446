// Start-up queries through the command layer and the loopback stand-in of
// the service: the code tables and the company data reach their files,
// and an error page changes nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <ctime>

#include "../document/test_de_ambiente.h"
#include "kit/documento.h"
#include "kit/servico_local.h"
#include "manager/gerente_documentos.h"
#include "service/token.h"

namespace {

using nlohmann::json;

// Path of the company query; SetUp programs it with the answer from empresa(), and the tests count
// the requests made to it.
constexpr const char* CAMINHO_EMPRESA = "/aemisordados_api.aspx";

// Each table query's path paired with the file in the base folder that its answer is written to;
// every loop over this list uses both halves, to program the answer or to check the file.
const std::pair<const char*, const char*> TABELAS[] = {
    {"/adadosoperacao_api.aspx", "TabelaCodigosDescricoes.json"},
    {"/amonedas_api.aspx", "TabelaMonedas.json"},
    {"/apaises_api.aspx", "TabelaPaises.json"},
    {"/adepartamento.aspx", "TabelaDepartamentos.json"},
    {"/adistritos.aspx", "TabelaDistritos.json"},
    {"/aciudades.aspx", "TabelaCiudades.json"},
};

// Builds the company answer as JSON text; its EmpIdCSC 3 and EmpCSC "CSCDOSERVICO" are what the
// company tests read back from the PY configuration as idToken and CSC.
std::string empresa() {
    return json{{"Empresa", {{"EmpIdCSC", 3}, {"EmpCSC", "CSCDOSERVICO"}, {"CodTipoRegimenEmisor", "8"}}},
                {"EmpCodEstablecimiento", "002"},
                {"Parametros", {{"CodSistemaFacturacion", "1"}, {"HusoFech", "-03:00"}}},
                {"NumRucDigitoVerificadorEmisor", "0"},
                {"ActividadesEconomicas", {{{"CodActividadEconomica", "46510"}, {"DescActividadEconomica", "Venta"}}}}}
        .dump();
}

class ConsultasServico : public ::testing::Test {
protected:
    // Programs every path before each test. Each table answers a one-row array whose description
    // is that table's own file name, so a written file shows which answer reached it.
    void SetUp() override {
        // Token state is reset here and again in TearDown, so no test starts with a token left by
        // another.
        reinicia_estado_token();
        servico.apontaConfiguracao(configuracaoGlobal());
        // Points the global configuration at a file in the base folder; TearDown sets it back to
        // empty.
        configuracaoGlobal().defineArquivo("$BASEDIR/zelvaroframework.cfg");
        servico.programa(CAMINHO_EMPRESA, kit::RespostaRoteirizada::json(empresa()));
        for (const auto& [caminho, arquivo] : TABELAS)
            servico.programa(caminho, kit::RespostaRoteirizada::json(R"([{"Codigo":"1","Descripcion":")" +
                                                                     std::string(arquivo) + "\"}]"));
    }
    void TearDown() override {
        configuracaoGlobal().defineArquivo("");
        reinicia_estado_token();
    }
    // Counts the recorded requests whose path equals the one given, adding one per match.
    std::size_t pedidos(const char* caminho) const {
        std::size_t n = 0;
        for (const auto& r : servico.requisicoes()) n += r.caminho == caminho;
        return n;
    }
    // Without these two values the company query is not made, as SemRucSoAsTabelas shows by
    // leaving them out.
    void credenciais() {
        configuracaoGlobal().gravaValor("RUC", "80012345");
        configuracaoGlobal().gravaValor("CODIGOINTEGRACION", "42");
    }
    std::string base(const std::string& nome) const { return ambiente.base() / nome; }

    teste_de::AmbienteDE ambiente;
    kit::ServicoLocal servico;
    GerenteDocumentos gerente;
};

TEST_F(ConsultasServico, TabelasBaixadasUmaVez) {
    // Removing the files first makes the first call download every table.
    for (const auto& [caminho, arquivo] : TABELAS) std::remove(base(arquivo).c_str());
    EXPECT_EQ(gerente.obtemTabelaCodigosDescricoes(), 1);
    for (const auto& [caminho, arquivo] : TABELAS) {
        SCOPED_TRACE(arquivo);
        EXPECT_EQ(pedidos(caminho), 1u);
        EXPECT_EQ(kit::le_arquivo(base(arquivo)),
                  R"([{"Codigo":"1","Descripcion":")" + std::string(arquivo) + "\"}]");
    }
    // A second call, with every file now present, sends no request and still returns 1.
    const std::size_t antes = servico.quantidade();
    EXPECT_EQ(gerente.obtemTabelaCodigosDescricoes(), 1);
    EXPECT_EQ(servico.quantidade(), antes);
}

TEST_F(ConsultasServico, EmpresaGravadaEPerguntadaUmaVezPorDia) {
    credenciais();
    ASSERT_TRUE(gerente.consultaDadosEmpresa());
    EXPECT_EQ(pedidos(CAMINHO_EMPRESA), 1u);
    auto py = configuracaoGlobal().buscaConfiguracaoUF("PY");
    ASSERT_TRUE(py);
    EXPECT_EQ(py->dados().CSC, "CSCDOSERVICO");
    EXPECT_EQ(py->dados().idToken, 3);
    // The company answer also rewrites configura.xml, which lists CY under code 00 and PY under
    // 01.
    const std::string xml = kit::le_arquivo(base("configura.xml"));
    EXPECT_NE(xml.find("<UF cod=\"00\"><ident>CY</ident>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<UF cod=\"01\"><ident>PY</ident>"), std::string::npos) << xml;

    // A second query on the same day finds the data in place: the request count stays at 1.
    ASSERT_TRUE(gerente.consultaDadosEmpresa());
    EXPECT_EQ(pedidos(CAMINHO_EMPRESA), 1u);
}

// An error page of a proxy or of the service, or an answer that holds no
// company, changes nothing.
TEST_F(ConsultasServico, PaginaDeErroNaoMudaNada) {
    credenciais();
    struct Caso {
        const char* nome;
        kit::RespostaRoteirizada resposta;
    };
    // Three refused answers: an HTML page with status 200, one with 502, and a JSON object holding
    // only an error.
    const Caso casos[] = {
        {"pagina 200", kit::RespostaRoteirizada::html(200)},
        {"pagina 502", kit::RespostaRoteirizada::html(502)},
        {"erro em JSON", kit::RespostaRoteirizada::json(R"({"Error":"Sesion expirada"})")},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        servico.programa(CAMINHO_EMPRESA, caso.resposta);
        for (const auto& [caminho, arquivo] : TABELAS) {
            servico.programa(caminho, caso.resposta);
            // Each case rewrites the files, so an earlier case cannot leave them changed.
            kit::escreve_arquivo(base(arquivo), "[\"antiga\"]");
            // Sets both file times 40 days back (40 × 86400 = 3,456,000 s), so the files are not
            // fresh and their unchanged content is owed to the refused answer.
            const std::time_t velho = std::time(nullptr) - 40 * 86400;
            timeval tv[2] = {{velho, 0}, {velho, 0}};
            ASSERT_EQ(::utimes(base(arquivo).c_str(), tv), 0);
        }
        EXPECT_FALSE(gerente.consultaDadosEmpresa());
        EXPECT_EQ(gerente.obtemTabelaCodigosDescricoes(), 0);
        // The PY configuration must still be the environment's own object, with its original CSC.
        EXPECT_EQ(configuracaoGlobal().buscaConfiguracaoUF("PY"), ambiente.py());
        EXPECT_EQ(ambiente.py()->dados().CSC, "ABCD0000000000000000000000000000");
        EXPECT_FALSE(configuracaoGlobal().temValor("CONSULTA_CADASTRO_EMPRESA"));
        for (const auto& [caminho, arquivo] : TABELAS) EXPECT_EQ(kit::le_arquivo(base(arquivo)), "[\"antiga\"]");
    }
}

TEST_F(ConsultasServico, SemRucSoAsTabelas) {
    for (const auto& [caminho, arquivo] : TABELAS) std::remove(base(arquivo).c_str());
    // All three queries are marked due; with no RUC set, only the tables run.
    gerente.marcaConsultas(GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN |
                           GerenteDocumentos::CONSULTA_TABELAS);
    gerente.verificaEfetuaConsultasZelvaro();
    EXPECT_EQ(pedidos(CAMINHO_EMPRESA), 0u);
    for (const auto& [caminho, arquivo] : TABELAS) EXPECT_EQ(pedidos(caminho), 1u);
    // The company and token bits stay due for a later call; only the tables bit is cleared.
    EXPECT_EQ(gerente.consultasDevidas(), GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN);
}

// Callers that arrive while the queries are due wait for them: however
// many come at once, each one returns with the company data in place, and
// the service is asked once.
TEST_F(ConsultasServico, ChamadoresSimultaneosEsperamAsConsultasDevidas) {
    credenciais();
    kit::RespostaRoteirizada lenta = kit::RespostaRoteirizada::json(empresa());
    // The 300 ms delay keeps the first caller inside the query while the other seven arrive.
    lenta.atraso = std::chrono::milliseconds(300);
    servico.programa(CAMINHO_EMPRESA, lenta);
    gerente.marcaConsultas(GerenteDocumentos::CONSULTA_EMPRESA);
    constexpr int CHAMADORES = 8;
    // Counts the callers that returned before the PY CSC was the service's.
    std::atomic<int> semEmpresa{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < CHAMADORES; ++i) {
        ts.emplace_back([this, &semEmpresa] {
            gerente.verificaEfetuaConsultasZelvaro();
            auto py = configuracaoGlobal().buscaConfiguracaoUF("PY");
            if (!py || py->dados().CSC != "CSCDOSERVICO") ++semEmpresa;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(semEmpresa.load(), 0);
    // Eight callers, one request: the ones that arrive later wait for the query in progress
    // instead of sending their own.
    EXPECT_EQ(pedidos(CAMINHO_EMPRESA), 1u);
    EXPECT_EQ(gerente.consultasDevidas() & GerenteDocumentos::CONSULTA_EMPRESA, 0u);
}

}  // namespace
