// Start-up queries against a scripted command layer: code tables and
// their freshness, company data once a day per taxpayer and environment,
// answers that must change nothing, and the due marks.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "comando_roteirizado.h"
#include "document/configuracao_emissao.h"
#include "kit/base.h"
#include "kit/documento.h"
#include "kit/registro_py.h"
#include "manager/gerente_documentos.h"
#include "core/arquivos.h"
#include "core/cripto.h"
#include "service/token.h"

namespace {

// The description holds '&', '<' and '>', which must come through unchanged into the record; the
// second activity has no description at all; the test below expects CodSistemaFacturacion "19" to
// be stored as "1".
constexpr const char* RESPOSTA_EMPRESA = R"({"Encabezado":{"CodMensaje":"100","DescMensaje":"ok"},
  "ListadoDocumentos":[{"Empresa":{"EmpIdCSC":2,"EmpCSC":"CSC0123","CodTipoRegimenEmisor":"8"},
    "EmpCodEstablecimiento":"002","Parametros":{"CodSistemaFacturacion":"19","HusoFech":"-04:00"},
    "NumRucDigitoVerificadorEmisor":"7",
    "ActividadesEconomicas":[{"CodActividadEconomica":"46510","DescActividadEconomica":"Venta & <mayor>"},
                             {"CodActividadEconomica":"62010"}]}]})";

// Parsing is told not to throw, so text that is not JSON, or JSON without TipoDocumentoInterno,
// gives -1; a field that is not a numeric string still throws from get or std::stoi.
int tipo_interno(const std::string& pedido) {
    const auto j = nlohmann::json::parse(pedido, nullptr, false);
    if (j.is_discarded() || !j.contains("TipoDocumentoInterno")) return -1;
    return std::stoi(j["TipoDocumentoInterno"].get<std::string>());
}

// The answer's ListadoDocumentos holds one array with a single object, and that inner array is
// what the table file must end up holding: type 2 gives [{"Codigo":2}].
std::string resposta_tabela(int tipo) {
    return nlohmann::json{{"Encabezado", {{"CodMensaje", "100"}}},
                          {"ListadoDocumentos", nlohmann::json::array({nlohmann::json::array({{{"Codigo", tipo}}})})}}
        .dump();
}

// Answers as a service that holds the company and the tables would.
std::optional<std::string> servico_completo(const std::string& pedido) {
    // Type 1 is the company query and types 2 to 7 are the tables; any other request gets no
    // answer at all.
    const int tipo = tipo_interno(pedido);
    if (tipo == 1) return std::string(RESPOSTA_EMPRESA);
    if (tipo >= 2 && tipo <= 7) return resposta_tabela(tipo);
    return std::nullopt;
}

// The requested types, in the order the scripted command layer recorded them.
std::vector<int> tipos_pedidos() {
    std::vector<int> t;
    for (const auto& p : teste::pedidos_gravados()) t.push_back(tipo_interno(p));
    return t;
}

// SetUp resets the token and clears the configuration with its per-state records, points the
// settings file at the base and installs servico_completo as the answer to every request; TearDown
// undoes each of these steps.
class Consultas : public ::testing::Test {
protected:
    void SetUp() override {
        reinicia_estado_token();
        ConfiguracaoEmissao& g = configuracaoGlobal();
        g.limpa();
        g.reiniciaConfiguracaoUF();
        g.defineArquivo("$BASEDIR/zelvaroframework.cfg");
        teste::limpa_pedidos();
        teste::define_roteiro_comando(servico_completo);
    }
    void TearDown() override {
        teste::define_roteiro_comando(nullptr);
        ConfiguracaoEmissao& g = configuracaoGlobal();
        g.limpa();
        g.reiniciaConfiguracaoUF();
        g.defineArquivo("");
        reinicia_estado_token();
    }
    void credenciais(const char* ruc = "80012345") {
        configuracaoGlobal().gravaValor("RUC", ruc);
        configuracaoGlobal().gravaValor("CODIGOINTEGRACION", "42");
    }
    // Sets a table file's modification time that many days before now.
    void idade(const std::string& nome, int dias) const {
        // The age is counted in whole days of 86400 seconds back from the fake clock, not the real
        // one, and both access and modification time are set; the file must already exist or
        // utimes fails.
        const std::time_t t = relogio.agora() - static_cast<std::time_t>(dias) * 86400;
        timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimes((base.caminho() + "/" + nome).c_str(), tv), 0);
    }
    std::string tabela(const std::string& nome) const { return kit::le_arquivo(base.caminho() + "/" + nome); }

    kit::FusoHorario fuso{"UTC"};
    kit::RelogioFalso relogio{kit::hora_utc(2026, 12, 13, 15, 0, 0)};
    kit::RegistroTemporario registro;
    kit::BaseComTabelas base{false};
    kit::LogCapturado log;
    // Declared last, the manager is built after the clock, base and log it depends on and
    // destroyed before them.
    GerenteDocumentos gerente;
};

TEST_F(Consultas, TabelasBaixadasUmaVezERenovadasApos30Dias) {
    // A first run asks each table once, types 2 to 7 in order, and the request body carries
    // nothing but its type; table i in TABELAS_CODIGOS holds the answer to type i + 2.
    EXPECT_EQ(gerente.obtemTabelaCodigosDescricoes(), 1);
    EXPECT_EQ(tipos_pedidos(), (std::vector<int>{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(teste::pedidos_gravados()[0], R"({"TipoDocumentoInterno":"2"})");
    for (std::size_t i = 0; i < kit::TABELAS_CODIGOS.size(); ++i)
        EXPECT_EQ(tabela(kit::TABELAS_CODIGOS[i]), "[{\"Codigo\":" + std::to_string(i + 2) + "}]");

    // Fresh tables are not asked again.
    teste::limpa_pedidos();
    EXPECT_EQ(gerente.obtemTabelaCodigosDescricoes(), 1);
    EXPECT_TRUE(teste::pedidos_gravados().empty());

    // 29 days old is fresh; 30 days old is downloaded again.
    idade("TabelaMonedas.json", 29);
    idade("TabelaPaises.json", 30);
    idade("TabelaCiudades.json", 45);
    EXPECT_EQ(gerente.obtemTabelaCodigosDescricoes(), 1);
    EXPECT_EQ(tipos_pedidos(), (std::vector<int>{4, 7}));
}

// A download that fails keeps the old file; with nothing fresh and nothing
// written, the result is 0.
TEST_F(Consultas, RespostaRuimNaoTocaNaTabela) {
    struct Caso {
        const char* nome;
        std::optional<std::string> resposta;
    };
    const Caso casos[] = {
        {"sem resposta", std::nullopt},
        {"pagina de erro", std::string("<html><body><h1>Bad Gateway</h1></body></html>")},
        {"codigo 999", std::string(R"({"Encabezado":{"CodMensaje":"999"},"ListadoDocumentos":[[1]]})")},
        {"lista que nao e lista", std::string(R"({"Encabezado":{"CodMensaje":"100"},"ListadoDocumentos":[{"a":1}]})")},
        {"sem lista", std::string(R"({"Encabezado":{"CodMensaje":"100"}})")},
    };
    // Every table starts with known content and an age of 40 days, so each one is due on every
    // run.
    for (const char* nome : kit::TABELAS_CODIGOS) {
        base.escreveTabela(nome, "[\"antiga\"]");
        idade(nome, 40);
    }
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        teste::define_roteiro_comando([&caso](const std::string&) { return caso.resposta; });
        teste::limpa_pedidos();
        // Each bad answer still sends all six requests, returns 0 and leaves every old file
        // untouched, whether the answer is missing, HTML, code 999, a list whose item is no array,
        // or no list at all.
        EXPECT_EQ(gerente.obtemTabelaCodigosDescricoes(), 0);
        EXPECT_EQ(teste::pedidos_gravados().size(), 6u);
        for (const char* nome : kit::TABELAS_CODIGOS) EXPECT_EQ(tabela(nome), "[\"antiga\"]");
    }
}

TEST_F(Consultas, DadosDaEmpresaGravadosNoRegistroPY) {
    credenciais();
    // One request of type 1 only; the tables are not asked by this call.
    ASSERT_TRUE(gerente.consultaDadosEmpresa());
    EXPECT_EQ(teste::pedidos_gravados(), std::vector<std::string>{R"({"TipoDocumentoInterno":"1"})"});

    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    const auto registros = cfg.registrosUF();
    // The list is rebuilt as the default CY record first and then PY with code 01, which takes the
    // answer's data.
    ASSERT_EQ(registros.size(), 2u);
    EXPECT_EQ(registros[0]->ufTexto(), "CY");
    EXPECT_EQ(registros[1]->ufTexto(), "PY");
    EXPECT_EQ(registros[1]->codigoTexto(), "01");
    const DadosUF d = registros[1]->dados();
    // EmpIdCSC 2 becomes idToken, and the remaining fields map one to one from the answer.
    EXPECT_EQ(d.idToken, 2);
    EXPECT_EQ(d.CSC, "CSC0123");
    EXPECT_EQ(d.empCodigoEstablecimiento, "002");
    EXPECT_EQ(d.codSistemaFacturacion, "1");
    EXPECT_EQ(d.numRucDigitoVerificadorEmisor, "7");
    EXPECT_EQ(d.husoFech, "-04:00");
    EXPECT_EQ(d.codTipoRegimenEmisor, "8");
    ASSERT_EQ(d.atividadesEconomicas.size(), 2u);
    EXPECT_EQ(d.atividadesEconomicas[0].codigo, "46510");
    EXPECT_EQ(d.atividadesEconomicas[0].descricao, "Venta & <mayor>");
    EXPECT_EQ(d.atividadesEconomicas[1].codigo, "62010");
    // A missing description comes through as nullopt, not as an empty string.
    EXPECT_EQ(d.atividadesEconomicas[1].descricao, std::nullopt);

    // A good answer also stamps the query time, names PY as the registration state and writes
    // configura.xml holding both records and the CSC.
    EXPECT_EQ(cfg.pegaValor("UF_CADASTRO"), "PY");
    EXPECT_EQ(cfg.pegaValor("CONSULTA_CADASTRO_EMPRESA"), "2026-12-13T15:00:00-00:00");
    const std::string xml = kit::le_arquivo(base.caminho() + "/configura.xml");
    EXPECT_NE(xml.find("<UF cod=\"00\"><ident>CY</ident>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<UF cod=\"01\"><ident>PY</ident>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<CSC>CSC0123</CSC>"), std::string::npos) << xml;
}

// Once a day for one taxpayer in one environment.
TEST_F(Consultas, DadosDaEmpresaUmaVezPorDiaPorRucEAmbiente) {
    credenciais();
    ASSERT_TRUE(gerente.consultaDadosEmpresa());
    struct Passo {
        const char* nome;
        std::function<void()> muda;
        std::size_t pedidos;
    };
    // Steps build on each other: changing the environment or the RUC asks once, the same day again
    // asks nothing, the last second of the day asks nothing, and one second past midnight asks
    // again.
    const Passo passos[] = {
        {"mesmo dia", [] {}, 0},
        {"outro ambiente", [] { configuracaoGlobal().gravaValor("AMBIENTE", "1"); }, 1},
        {"mesmo dia, mesmo ambiente", [] {}, 0},
        {"outro RUC", [] { configuracaoGlobal().gravaValor("RUC", "80099999"); }, 1},
        {"fim do dia", [this] { relogio.define(kit::hora_utc(2026, 12, 13, 23, 59, 59)); }, 0},
        {"dia seguinte", [this] { relogio.define(kit::hora_utc(2026, 12, 14, 0, 0, 1)); }, 1},
    };
    for (const Passo& p : passos) {
        SCOPED_TRACE(p.nome);
        p.muda();
        teste::limpa_pedidos();
        // A skipped query still reports success.
        EXPECT_TRUE(gerente.consultaDadosEmpresa());
        EXPECT_EQ(teste::pedidos_gravados().size(), p.pedidos);
    }
}

// Only an answer that holds the company replaces the per-state records.
TEST_F(Consultas, RespostaSemEmpresaNaoMudaNada) {
    struct Caso {
        const char* nome;
        std::optional<std::string> resposta;
    };
    const Caso casos[] = {
        {"sem resposta", std::nullopt},
        {"pagina de erro", std::string("<html><head><title>502 Bad Gateway</title></head></html>")},
        {"codigo 999", std::string(R"({"Encabezado":{"CodMensaje":"999"},"ListadoDocumentos":[{"Empresa":{}}]})")},
        {"aceito sem lista", std::string(R"({"Encabezado":{"CodMensaje":"100"}})")},
        {"aceito sem empresa", std::string(R"({"Encabezado":{"CodMensaje":"100"},"ListadoDocumentos":[{}]})")},
        {"empresa que nao e objeto",
         std::string(R"({"Encabezado":{"CodMensaje":"100"},"ListadoDocumentos":[{"Empresa":"<p>erro</p>"}]})")},
    };
    // A known PY record is added first, so the list already holds the default record ahead of it.
    credenciais();
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    auto py = kit::registro_py();
    cfg.adicionaConfiguracaoUF(py);
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        teste::define_roteiro_comando([&caso](const std::string&) { return caso.resposta; });
        // After each bad answer the call fails, the very same PY object stays at index 1 with its
        // old CSC, and no query stamp or configura.xml is written.
        EXPECT_FALSE(gerente.consultaDadosEmpresa());
        const auto registros = cfg.registrosUF();
        ASSERT_EQ(registros.size(), 2u);
        EXPECT_EQ(registros[1], py);
        EXPECT_EQ(py->dados().CSC, "ABCD0000000000000000000000000000");
        EXPECT_FALSE(cfg.temValor("CONSULTA_CADASTRO_EMPRESA"));
        EXPECT_FALSE(kit::existe(base.caminho() + "/configura.xml"));
    }
}

// A record another thread holds outlives the rebuild of the list.
TEST_F(Consultas, RegistroEmUsoSobreviveARecarga) {
    credenciais();
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    cfg.adicionaConfiguracaoUF(kit::registro_py());
    // The shared_ptr held here keeps the old record alive across the reload.
    std::shared_ptr<configuracao_uf> emUso = cfg.buscaConfiguracaoUF("PY");
    ASSERT_TRUE(gerente.consultaDadosEmpresa());
    // The reload swaps in a new object instead of changing the old one, so a holder keeps the old
    // data while a fresh lookup sees the answer's CSC.
    EXPECT_EQ(emUso->dados().CSC, "ABCD0000000000000000000000000000");
    EXPECT_EQ(cfg.buscaConfiguracaoUF("PY")->dados().CSC, "CSC0123");
    EXPECT_NE(cfg.buscaConfiguracaoUF("PY"), emUso);
}

TEST_F(Consultas, MarcasDevidas) {
    // The three marks a run starts with.
    constexpr std::uint32_t INICIO = GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN |
                                     GerenteDocumentos::CONSULTA_TABELAS;
    struct Caso {
        const char* nome;
        bool comRuc;
        std::vector<int> pedidos;
        std::uint32_t restam;
    };
    const Caso casos[] = {
        // No taxpayer: no company query, the tables still come; the token
        // needs keys that are not set.
        {"sem RUC", false, {2, 3, 4, 5, 6, 7}, GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
        {"com RUC", true, {1, 2, 3, 4, 5, 6, 7}, GerenteDocumentos::CONSULTA_TOKEN},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Each case removes the tables and clears the configuration so both start alike, and uses
        // its own new manager.
        for (const char* nome : kit::TABELAS_CODIGOS) base.removeTabela(nome);
        configuracaoGlobal().limpa();
        if (caso.comRuc) credenciais();
        teste::limpa_pedidos();
        GerenteDocumentos g;
        g.marcaConsultas(INICIO);
        g.verificaEfetuaConsultasZelvaro();
        // Without a RUC only the tables are asked; with one the company comes first, and either
        // way the token stays due for want of keys.
        EXPECT_EQ(tipos_pedidos(), caso.pedidos);
        EXPECT_EQ(g.consultasDevidas(), caso.restam);
    }
}

TEST_F(Consultas, NadaDevidoNadaPerguntado) {
    credenciais();
    // With credentials set but nothing marked on the fixture's manager, a check sends no request.
    gerente.verificaEfetuaConsultasZelvaro();
    EXPECT_TRUE(teste::pedidos_gravados().empty());
}

// The command layer may come back into the queries while one runs.
TEST_F(Consultas, ConsultaQueVoltaAoGerenteNaoSeRepete) {
    credenciais();
    gerente.marcaConsultas(GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TABELAS);
    // Every request made while the check runs calls the check again from inside the command layer.
    teste::define_roteiro_comando([this](const std::string& pedido) {
        gerente.verificaEfetuaConsultasZelvaro();
        return servico_completo(pedido);
    });
    gerente.verificaEfetuaConsultasZelvaro();
    // The nested calls repeat nothing: each type is asked exactly once and every mark ends
    // cleared.
    EXPECT_EQ(tipos_pedidos(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(gerente.consultasDevidas(), 0u);
}

// The issuer certificate's validity, as stored for a CNPJ.
std::optional<std::string> validade_guardada(const std::string& cnpj) {
    // Any step that fails, whether reading the registry, decoding base64 or decrypting, yields
    // nullopt.
    auto v = pega_valor_registro("cerEmitValidade" + cnpj);
    if (!v) return std::nullopt;
    auto bytes = base64_decodifica_tolerante(*v);
    if (!bytes) return std::nullopt;
    auto texto = decifra_dados(*bytes);
    // The decrypted text is cut at its first NUL byte, so only the text up to there is compared.
    if (texto) texto->resize(std::strlen(texto->c_str()));
    return texto;
}

// Exactly the reverse of validade_guardada: encrypt, base64 and write under cerEmitValidade
// followed by the CNPJ. A failed ASSERT returns from this helper only, and the calling test goes
// on.
void guarda_validade(const std::string& texto, const std::string& cnpj) {
    auto cifrado = cifra_dados(texto);
    ASSERT_TRUE(cifrado.has_value());
    ASSERT_TRUE(grava_valor_registro("cerEmitValidade" + cnpj, base64_codifica(*cifrado)));
}

// Nothing readable stored for the CNPJ.
void esquece_validade(const std::string& cnpj) { ASSERT_TRUE(grava_valor_registro("cerEmitValidade" + cnpj, "")); }

// Besides the expiry, the answer carries ImprimirUmaViaContingencia 1 and the NTEmVigor value that
// the first test expects to be stored.
std::string resposta_certificado(const std::string& data, const std::string& hora) {
    return "<Retorno><Documento><Certificado><CertDtaVencimento>" + data + "</CertDtaVencimento><CertHoraVencimento>" +
           hora + "</CertHoraVencimento></Certificado></Documento>"
                  "<ImprimirUmaViaContingencia>1</ImprimirUmaViaContingencia><NTEmVigor>NT2020.005</NTEmVigor>"
                  "</Retorno>";
}

class ValidadeCertificado : public Consultas {
protected:
    // Every test here runs with a CNPJ set and a PY record that has a code, so the service is
    // actually asked.
    void SetUp() override {
        Consultas::SetUp();
        configuracaoGlobal().gravaValor("CNPJ", CNPJ);
        configuracaoGlobal().adicionaConfiguracaoUF(kit::registro_py());
    }
    static constexpr const char* CNPJ = "12345678000195";
};

TEST_F(ValidadeCertificado, PedidoEValidadeLida) {
    teste::define_roteiro_comando(
        [](const std::string&) { return resposta_certificado("2027-05-01", "23:59:59"); });
    EXPECT_EQ(gerente.consultaDataValidadeCertificado(), 1);
    // The request is XML carrying the environment 2, the CNPJ and dhUF 01 taken from the PY
    // record's code.
    EXPECT_EQ(teste::pedidos_gravados(),
              std::vector<std::string>{
                  "<Consulta><ModeloDocumento>NFCe</ModeloDocumento><Versao>4.00</Versao><tpAmb>2</tpAmb>"
                  "<CnpjEmissor>12345678000195</CnpjEmissor><NumeroInicial>0</NumeroInicial><NumeroFinal>0</NumeroFinal>"
                  "<Serie></Serie><ChaveAcesso></ChaveAcesso><DataEmissaoInicial>0000-00-00T00:00:00</DataEmissaoInicial>"
                  "<DataEmissaoFinal>0000-00-00T00:00:00</DataEmissaoFinal><dhUF>01</dhUF></Consulta>"});
    // The stored validity joins date, T, time and -00:00, then a '|' and the CNPJ it belongs to.
    EXPECT_EQ(validade_guardada(CNPJ), "2027-05-01T23:59:59-00:00|12345678000195");
    EXPECT_EQ(configuracaoGlobal().pegaValor("CONSULTA_CERTIFICADO"), "2026-12-13T15:00:00-00:00");
    // NT_EM_VIGOR is stored with a trailing '|', and the PY record takes
    // ImprimirUmaViaContingencia and is written back to configura.xml.
    EXPECT_EQ(configuracaoGlobal().pegaValor("NT_EM_VIGOR"), "NT2020.005|");
    EXPECT_EQ(configuracaoGlobal().buscaConfiguracaoUF("PY")->dados().imprimirUmaViaContingencia, 1);
    EXPECT_NE(kit::le_arquivo(base.caminho() + "/configura.xml").find("<UF cod=\"01\">"), std::string::npos);

    // Known and far from expiring: not asked again today.
    teste::limpa_pedidos();
    // With a validity of its own far from expiry and a query already made today, the call returns
    // 1 without asking.
    EXPECT_EQ(gerente.consultaDataValidadeCertificado(), 1);
    EXPECT_TRUE(teste::pedidos_gravados().empty());
}

// Only a date read from the answer is stored.
TEST_F(ValidadeCertificado, RespostaSemDataNaoGuardaNada) {
    struct Caso {
        const char* nome;
        std::optional<std::string> resposta;
    };
    const Caso casos[] = {
        {"sem resposta", std::nullopt},
        {"texto que nao e JSON", std::string(R"({"Mensaje": "El contenido de los datos no es un JSON."})")},
        {"sem documento", std::string("<Retorno><Codigo>999</Codigo></Retorno>")},
        {"documento sem data", std::string("<Retorno><Documento><Certificado/></Documento></Retorno>")},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        teste::define_roteiro_comando([&caso](const std::string&) { return caso.resposta; });
        teste::limpa_pedidos();
        // Each case asks once and returns 0, stores no validity and records no query stamp; JSON
        // text is no answer, since the answer is read as XML.
        EXPECT_EQ(gerente.consultaDataValidadeCertificado(), 0);
        EXPECT_EQ(teste::pedidos_gravados().size(), 1u);
        EXPECT_EQ(validade_guardada(CNPJ), std::nullopt);
        EXPECT_FALSE(configuracaoGlobal().temValor("CONSULTA_CERTIFICADO"));
    }
}

// Only a real date is a validity: an answer whose expiry is no real date
// and time (a conversion would roll it over into another, real one) is no
// answer, and nothing is stored; a stored validity that is no real date
// counts for nothing; one that is real and unexpired still counts when the
// answer is unreadable.
TEST_F(ValidadeCertificado, DataImpossivelNaoEValidade) {
    // Dates that a conversion would roll into other real ones: month 13, February 29 in a non-leap
    // year, February 30, April 31, day or month 0, hour 24, minute 60, second 60, and dates or
    // times with letters in them.
    const std::pair<const char*, const char*> impossiveis[] = {
        {"2027-13-45", "25:61:61"}, {"2031xx", "12:00:00"},   {"2027-02-29", "12:00:00"},
        {"2028-02-30", "12:00:00"}, {"2027-04-31", "12:00:00"}, {"2027-00-10", "12:00:00"},
        {"2027-05-00", "12:00:00"}, {"2027-05-01", "24:00:00"}, {"2027-05-01", "23:60:00"},
        {"2027-05-01", "23:59:60"}, {"2027-1a-05", "12:00:00"}, {"2027-05-01", "2x:00:00"},
    };
    ConfiguracaoEmissao& g = configuracaoGlobal();
    for (const auto& [data, hora] : impossiveis) {
        SCOPED_TRACE(std::string(data) + " " + hora);
        teste::define_roteiro_comando([&](const std::string&) { return resposta_certificado(data, hora); });
        // Another CNPJ's validity counts for nothing here.
        for (const char* antes : {"2027-05-01T23:59:59-00:00|99999999000199", "2027-05-01T23:59:59-00:00|12345678000195"}) {
            SCOPED_TRACE(antes);
            // The stamp is set to NULL before each call, so the temValor check afterwards shows
            // whether the call stamped a query.
            guarda_validade(antes, CNPJ);
            g.gravaValor("CONSULTA_CERTIFICADO", "NULL");
            teste::limpa_pedidos();
            // With an impossible answer the call still returns 1 when its own unexpired validity
            // is stored, and 0 when the stored one belongs to another CNPJ.
            EXPECT_EQ(gerente.consultaDataValidadeCertificado(), std::string(antes).find(CNPJ) != std::string::npos ? 1 : 0);
            EXPECT_EQ(teste::pedidos_gravados().size(), 1u);
            // Either way the stored value stays exactly as it was.
            EXPECT_EQ(validade_guardada(CNPJ), antes) << "the answer was stored";
            EXPECT_FALSE(g.temValor("CONSULTA_CERTIFICADO"));
        }
    }
    // Stored, not answered.
    teste::define_roteiro_comando([](const std::string&) { return std::optional<std::string>(); });
    for (const char* guardada : {"2027-13-45T25:61:61-00:00", "2027-02-29T12:00:00-00:00", "2027-05-01T23:59:60-00:00"}) {
        SCOPED_TRACE(guardada);
        // Stored values that are no real date, even with a query stamped earlier today and no
        // answer, give 0.
        guarda_validade(std::string(guardada) + "|" + CNPJ, CNPJ);
        g.gravaValor("CONSULTA_CERTIFICADO", "2026-12-13T08:00:00-00:00");
        EXPECT_EQ(gerente.consultaDataValidadeCertificado(), 0);
    }
    // The same answers with real dates are validities (the table above
    // fails for its dates, not for its form).
    for (const auto& [data, hora] : {std::pair<const char*, const char*>{"2028-02-29", "12:00:00"},
                                     {"2027-04-30", "23:59:59"}, {"2027-12-31", "00:00:00"}}) {
        SCOPED_TRACE(std::string(data) + " " + hora);
        teste::define_roteiro_comando([&](const std::string&) { return resposta_certificado(data, hora); });
        g.gravaValor("CONSULTA_CERTIFICADO", "NULL");
        // A leap day in a leap year, the last day of a 30-day month and midnight are real, so each
        // is stored and the call gives 1.
        EXPECT_EQ(gerente.consultaDataValidadeCertificado(), 1);
        EXPECT_EQ(validade_guardada(CNPJ), std::string(data) + "T" + hora + "-00:00|" + CNPJ);
    }
}

TEST_F(ValidadeCertificado, QuandoPerguntarDeNovo) {
    struct Caso {
        const char* nome;
        std::optional<std::string> guardada;
        std::optional<std::string> ultimaConsulta;
        std::size_t pedidos;
        int resultado;
    };
    // Against the fake clock, a stored validity counts only for its own CNPJ and only if it is a
    // real, unexpired date; near expiry a query from three hours ago is asked again while one from
    // an hour ago is not, and an expired validity already queried today gives 0 without asking.
    const Caso casos[] = {
        {"sem CNPJ", std::nullopt, std::nullopt, 0, 0},
        {"valido, ja consultado hoje", "2027-05-01T23:59:59-00:00|12345678000195", "2026-12-13T08:00:00-00:00", 0, 1},
        {"valido, consultado ontem", "2027-05-01T23:59:59-00:00|12345678000195", "2026-12-12T08:00:00-00:00", 1, 1},
        // The day's query skips only a CNPJ whose own validity is stored:
        // the query of the day may have been another CNPJ's.
        {"de outro CNPJ, ja consultado hoje", "2027-05-01T23:59:59-00:00|99999999000199", "2026-12-13T08:00:00-00:00",
         1, 0},
        {"nada guardado, ja consultado hoje", std::nullopt, "2026-12-13T08:00:00-00:00", 1, 0},
        {"data impossivel guardada, ja consultado hoje", "2027-02-29T12:00:00-00:00|12345678000195",
         "2026-12-13T08:00:00-00:00", 1, 0},
        {"vence em 10 dias, consultado ha 3 horas", "2026-12-23T00:00:00-00:00|12345678000195",
         "2026-12-13T12:00:00-00:00", 1, 1},
        {"vence em 10 dias, consultado ha 1 hora", "2026-12-23T00:00:00-00:00|12345678000195",
         "2026-12-13T14:00:00-00:00", 0, 1},
        {"vencido", "2026-12-01T00:00:00-00:00|12345678000195", "2026-12-13T08:00:00-00:00", 0, 0},
    };
    // The service's answer never holds a date here: the result comes from
    // what is stored.
    teste::define_roteiro_comando([](const std::string&) { return std::optional<std::string>(); });
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ConfiguracaoEmissao& g = configuracaoGlobal();
        // Only the case named "sem CNPJ" clears the CNPJ, and then nothing is asked.
        g.gravaValor("CNPJ", std::string(caso.nome) == "sem CNPJ" ? "NULL" : CNPJ);
        g.gravaValor("CONSULTA_CERTIFICADO", caso.ultimaConsulta ? caso.ultimaConsulta->c_str() : "NULL");
        // Every case first writes its own stored state, so nothing carries over from the case
        // before.
        if (caso.guardada) guarda_validade(*caso.guardada, CNPJ);
        else esquece_validade(CNPJ);
        teste::limpa_pedidos();
        EXPECT_EQ(gerente.consultaDataValidadeCertificado(), caso.resultado);
        EXPECT_EQ(teste::pedidos_gravados().size(), caso.pedidos);
    }
}

// The answer's date and time are each read whole, blanks around them
// aside: anything else around them is no answer (nothing stored, the day's
// query not recorded), never another time read from fixed positions.
TEST_F(ValidadeCertificado, DataEHoraDaRespostaLidasInteiras) {
    struct Caso {
        const char* data;
        const char* hora;
        bool validade;
    };
    // Spaces, tabs and newlines around the date or time are accepted; an offset, a T, slashes,
    // fractional seconds, trailing text, dots or missing seconds are each refused.
    const Caso casos[] = {
        {" 2027-05-01 ", "\t23:59:59\n", true},
        {"2027-05-01\n", " 23:59:59", true},
        {"2027-05-01-03:00", "23:59:59", false},
        {"2027-05-01T23:59:59", "23:59:59", false},
        {"2027/05/01", "23:59:59", false},
        {"2027-05-01", "23:59:59-03:00", false},
        {"2027-05-01", "23:59:59.000", false},
        {"2027-05-01", "23:59:59 x", false},
        {"2027-05-01", "23.59.59", false},
        {"2027-05-01", "23:59", false},
    };
    ConfiguracaoEmissao& g = configuracaoGlobal();
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::string("[") + c.data + "] [" + c.hora + "]");
        esquece_validade(CNPJ);
        g.gravaValor("CONSULTA_CERTIFICADO", "NULL");
        teste::define_roteiro_comando([&c](const std::string&) { return resposta_certificado(c.data, c.hora); });
        teste::limpa_pedidos();
        EXPECT_EQ(gerente.consultaDataValidadeCertificado(), c.validade ? 1 : 0);
        EXPECT_EQ(teste::pedidos_gravados().size(), 1u);
        if (c.validade) {
            EXPECT_EQ(validade_guardada(CNPJ), std::string("2027-05-01T23:59:59-00:00|") + CNPJ);
            EXPECT_EQ(g.pegaValor("CONSULTA_CERTIFICADO"), "2026-12-13T15:00:00-00:00");
        } else {
            // On refusal the entry stays as empty as esquece_validade left it.
            EXPECT_EQ(pega_valor_registro(std::string("cerEmitValidade") + CNPJ).value_or(""), "");
            EXPECT_FALSE(g.temValor("CONSULTA_CERTIFICADO"));
        }
    }
}

// Every refusal gives the one 0; the log names its cause.
TEST_F(ValidadeCertificado, CausaDaRecusaNoLog) {
    // Expired at noon on the clock's own day, three hours before the clock's time.
    constexpr const char* VENCIDA = "2026-12-13T12:00:00-00:00|12345678000195";
    constexpr const char* HOJE = "2026-12-13T08:00:00-00:00";
    constexpr const char* ONTEM = "2026-12-12T08:00:00-00:00";
    struct Caso {
        const char* nome;
        bool registroComCodigo;
        std::optional<std::string> guardada;
        const char* ultimaConsulta;
        std::optional<std::string> resposta;
        std::size_t pedidos;
        const char* causa;
    };
    // Only when the sole record is the default one, which has no code, is the service never asked;
    // the expired case with today's query done asks nothing either, and every other case asks
    // once.
    const Caso casos[] = {
        {"so o registro padrao", false, "2027-05-01T23:59:59-00:00|12345678000195", ONTEM,
         resposta_certificado("2027-05-01", "23:59:59"), 0,
         "nenhum registro de estado com codigo (servico nao consultado)"},
        {"vencida, consulta do dia feita", true, VENCIDA, HOJE, resposta_certificado("2027-05-01", "23:59:59"), 0,
         "validade vencida em 2026-12-13T12:00:00-00:00 e consulta do dia ja feita"},
        {"vencida, sem resposta", true, VENCIDA, ONTEM, std::nullopt, 1,
         "sem resposta do servico e validade vencida em 2026-12-13T12:00:00-00:00"},
        {"nada guardado, sem resposta", true, std::nullopt, HOJE, std::nullopt, 1,
         "sem resposta do servico e nenhuma validade guardada"},
        {"de outro CNPJ, resposta sem validade", true, "2027-05-01T23:59:59-00:00|99999999000199", HOJE,
         std::string("<Retorno><Codigo>999</Codigo></Retorno>"), 1,
         "resposta do servico sem validade legivel e nenhuma validade guardada"},
        {"vencida, resposta com data que nao e validade", true, VENCIDA, ONTEM,
         resposta_certificado("2027-05-01-03:00", "23:59:59"), 1,
         "resposta do servico sem validade legivel e validade vencida em 2026-12-13T12:00:00-00:00"},
        {"resposta vencida", true, std::nullopt, ONTEM, resposta_certificado("2026-12-01", "00:00:00"), 1,
         "validade vencida em 2026-12-01T00:00:00-00:00 na resposta do servico"},
    };
    ConfiguracaoEmissao& g = configuracaoGlobal();
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Records are reset for every case, so a case without a coded record is left with the
        // default one alone.
        g.reiniciaConfiguracaoUF();
        if (caso.registroComCodigo) g.adicionaConfiguracaoUF(kit::registro_py());
        if (caso.guardada) guarda_validade(*caso.guardada, CNPJ);
        else esquece_validade(CNPJ);
        g.gravaValor("CONSULTA_CERTIFICADO", caso.ultimaConsulta);
        teste::define_roteiro_comando([&caso](const std::string&) { return caso.resposta; });
        teste::limpa_pedidos();
        // Capture starts after the setup writes, so only the call's own log lines are seen.
        kit::LogCapturado capturado;
        EXPECT_EQ(gerente.consultaDataValidadeCertificado(), 0);
        EXPECT_EQ(teste::pedidos_gravados().size(), caso.pedidos);
        const std::string novos = capturado.novos();
        // The whole cause: the record ends there.
        EXPECT_NE(novos.find(std::string("nenhum certificado valido para o CNPJ ") + CNPJ + ": " + caso.causa + "\r\n"),
                  std::string::npos)
            << novos;
    }
}

}  // namespace
