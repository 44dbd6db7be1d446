/*
 * Drives single parameter changes through gravaParametro against the process-wide configuration
 * and manager, and checks what each change leaves behind: the value read back from memory and from
 * a freshly loaded file, the due-query marks, the log level, the printers callback, the pending
 * folders, the token store and the naming of pending documents. Before each test, SetUp writes a
 * settings file holding AMBIENTE=2 with logging off and clears every mark. Afterwards, TearDown
 * empties the configuration, detaches the file and the printers callback, and clears the marks
 * again, so no global state carries into the next test.
 */
#include <gtest/gtest.h>

#include "core/cripto.h"
#include "document/configuracao_emissao.h"
#include "document/documento.h"
#include "kit/base.h"
#include "kit/kit.h"
#include "kit/servico_local.h"
#include "manager/gerente_documentos.h"
#include "service/token.h"

namespace {

// The members are built before SetUp runs and destroyed after TearDown, in reverse order, so the
// temporary base directory and registry still exist while TearDown resets the globals.
class ConfiguracaoGerente : public ::testing::Test {
protected:
    void SetUp() override {
        ConfiguracaoEmissao& g = configuracaoGlobal();
        g.limpa();
        g.defineArquivo("$BASEDIR/zelvaroframework.cfg");
        g.gravaValor("AMBIENTE", "2");
        g.gravaValor("LOG_ACTIVO", "0");
        g.salvaArquivo();
        // The mask has every bit set, so no mark left by an earlier test or by the writes above
        // shows up in consultasDevidas.
        gerenteGlobal().limpaConsultas(~0u);
    }
    void TearDown() override {
        configuracaoGlobal().limpa();
        configuracaoGlobal().defineArquivo("");
        gerenteGlobal().limpaConsultas(~0u);
        // An empty callback here keeps a later test's configuration change from calling a lambda
        // that captured locals of a test that has already ended.
        gerenteGlobal().defineAplicacaoImpressoras({});
    }
    std::string arquivo() const { return kit::le_arquivo(base / "zelvaroframework.cfg"); }

    kit::RegistroTemporario registro;
    kit::BaseTemporaria base;
    kit::LogCapturado log;
};

TEST_F(ConfiguracaoGerente, TabelaDeMudancas) {
    struct Caso {
        const char* chave;
        const char* valor;
        std::optional<std::string> lido;  // the value read back afterwards
        // The consultasDevidas mask expected right after this one change; zero means the change
        // marks nothing.
        std::uint32_t marcas;
    };
    // Rows run in order on shared state: the "NULL" and empty RUC rows leave the 80012345 written
    // by the row before, and AMBIENTE 2 matches what SetUp wrote, so these rows mark nothing while
    // AMBIENTE 1 does.
    const Caso casos[] = {
        {"LOG_NIVEL", "1", "1", 0},
        {"RUC", "80012345", "80012345", 6},
        {"RUC", "NULL", "80012345", 0},
        {"RUC", "", "80012345", 0},
        {"AMBIENTE", "2", "2", 0},
        {"AMBIENTE", "1", "1", 14},
        {"CNPJ", "1", "1", 6},
        {"CODIGOINTEGRACION", "42", "42", 6},
        {"CRYPTO.ClavePartner", "p", "p", 6},
        {"CRYPTO.ChaveAcesso", "k", "k", 6},
        {"TIPO_CONTINGENCIA", "2", "2", 0},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(std::string(caso.chave) + "=" + caso.valor);
        // Clearing before each row makes the expected mask count only that row's change.
        gerenteGlobal().limpaConsultas(~0u);
        gravaParametro(caso.chave, caso.valor);
        EXPECT_EQ(configuracaoGlobal().pegaValor(caso.chave), caso.lido);
        EXPECT_EQ(gerenteGlobal().consultasDevidas(), caso.marcas);
        // A separate Configuracao loaded from disk shows the value was saved at once, not only
        // held in memory.
        Configuracao doArquivo(arquivo().empty() ? "" : "$BASEDIR/zelvaroframework.cfg");
        doArquivo.carregaArquivo();
        EXPECT_EQ(doArquivo.pegaValor(caso.chave), caso.lido) << "saved at once";
    }
    // The LOG_NIVEL row ran first, and the level stays 1 through all the later rows.
    EXPECT_EQ(logGlobal().nivel(), 1u) << "the log takes the change at once";
}

TEST_F(ConfiguracaoGerente, ValorCifradoNoArquivo) {
    gravaParametro("CRYPTO.ClaveAcceso", "segredo-de-acesso");
    const std::string texto = arquivo();
    EXPECT_NE(texto.find("CRYPTO.ClaveAcceso="), std::string::npos);
    // The plain text never reaches the file, yet it reads back from memory and from the reloaded
    // file, and it never appears in the captured log either.
    EXPECT_EQ(texto.find("segredo-de-acesso"), std::string::npos);
    EXPECT_EQ(configuracaoGlobal().pegaValor("CRYPTO.ClaveAcceso"), "segredo-de-acesso");
    Configuracao relido("$BASEDIR/zelvaroframework.cfg");
    relido.carregaArquivo();
    EXPECT_EQ(relido.pegaValor("CRYPTO.ClaveAcceso"), "segredo-de-acesso");
    EXPECT_EQ(log.novos().find("segredo-de-acesso"), std::string::npos);
    // The same value again changes nothing and marks nothing.
    gerenteGlobal().limpaConsultas(~0u);
    gravaParametro("CRYPTO.ClaveAcceso", "segredo-de-acesso");
    EXPECT_EQ(gerenteGlobal().consultasDevidas(), 0u);
}

TEST_F(ConfiguracaoGerente, QuebraDeLinhaRecusada) {
    const std::string antes = arquivo();
    // CR LF and LF alone in a value, CR LF in a key and an '=' in a key are each refused: the file
    // stays byte for byte as before and AMBIENTE keeps SetUp's 2.
    gravaParametro("RUC", "1\r\nAMBIENTE=1");
    gravaParametro("RUC", "1\nAMBIENTE=1");
    gravaParametro("RUC\r\nAMBIENTE", "1");
    gravaParametro("A=B", "1");
    EXPECT_EQ(arquivo(), antes);
    EXPECT_FALSE(configuracaoGlobal().pegaValor("RUC"));
    EXPECT_EQ(configuracaoGlobal().pegaValor("AMBIENTE"), "2");
    EXPECT_EQ(gerenteGlobal().consultasDevidas(), 0u);
    EXPECT_NE(log.novos().find("gravaParametro - valor com quebra de linha recusado para RUC"), std::string::npos);
}

TEST_F(ConfiguracaoGerente, PastasEImpressorasRecebemAConfiguracao) {
    int chamadas = 0;
    std::optional<std::string> visto;
    gerenteGlobal().defineAplicacaoImpressoras([&](const Configuracao& c) {
        ++chamadas;
        visto = c.pegaValor("IMPRESORA_CONFIGURACION");
    });
    // The callback runs once for this change and sees the new value in the configuration it is
    // handed.
    gravaParametro("IMPRESORA_CONFIGURACION", "PUERTO:COM1");
    EXPECT_EQ(chamadas, 1);
    EXPECT_EQ(visto, "PUERTO:COM1");
    const std::string pasta = base / "Emissao1";
    // A folder named in DIRETORIOS_EMISSAO is created on disk and joins the manager's pending
    // directories.
    gravaParametro("DIRETORIOS_EMISSAO", pasta.c_str());
    bool achou = false;
    for (const auto& d : gerenteGlobal().pendentes().diretorios()) achou |= d->caminho() == pasta;
    EXPECT_TRUE(achou);
    EXPECT_TRUE(kit::existe(pasta));
    gerenteGlobal().aplicaConfiguracao(nullptr);
    // Three calls in all: one for each of the two parameter changes and one for
    // aplicaConfiguracao(nullptr).
    EXPECT_EQ(chamadas, 3);
    // Nothing but the settings file in the base directory: saved in place.
    for (const auto& n : kit::lista(base.caminho())) EXPECT_NE(n.rfind(".zfw", 0), 0u) << n;
}

// A manager, once made, has the token request store new tokens through
// the process-wide manager's configuration change (which also reaches the
// printers); before that a token request sends nothing.
TEST_F(ConfiguracaoGerente, TokensNovosPassamPelaMudancaDeConfiguracao) {
    kit::ServicoLocal servico;
    ConfiguracaoEmissao& g = configuracaoGlobal();
    servico.apontaConfiguracao(g);
    g.gravaValor("RUC", "1234567");
    g.gravaValor("CODIGOINTEGRACION", "42");
    g.gravaValor("CRYPTO.ClavePartner", "parceiro");
    g.gravaValor("CRYPTO.ClaveAcceso", "acesso");
    g.salvaArquivo();
    reinicia_estado_token();
    define_aplicacao_tokens({});
    // With no manager made yet, a token request returns 0 and the local service records no
    // request.
    EXPECT_EQ(Autentica::buscaToken(), 0);
    EXPECT_EQ(servico.quantidade(), 0u);

    { GerenteDocumentos outro; }
    int impressoras = 0;
    gerenteGlobal().defineAplicacaoImpressoras([&](const Configuracao&) { ++impressoras; });
    // After a manager has been made, the token request succeeds and its store goes through the
    // configuration change, which is why the printers callback counts exactly one call.
    ASSERT_EQ(Autentica::buscaToken(), 1);
    EXPECT_EQ(impressoras, 1);
    EXPECT_EQ(token_acesso_atual(g), kit::TOKEN_ACESSO_PADRAO);
    // The stored key carries the RUC 1234567 followed by the integration code 42.
    EXPECT_NE(arquivo().find("CRYPTO.ZELVARO_AUTH.AT1234567422="), std::string::npos);
    // Token state is reset so later tests start without the token fetched here.
    reinicia_estado_token();
}

TEST_F(ConfiguracaoGerente, GravaPendenteNomeiaPeloConteudo) {
    // A document whose carrega only puts the text into a new JSON, enough for gravaPendente to
    // name and write it.
    struct Doc : DocumentoGeral {
        int carrega(std::string_view t) override {
            novoJSON().carregaDocumento(std::string(t).c_str());
            return 0;
        }
    };
    GerenteDocumentos& g = gerenteGlobal();
    g.abrePendentes();
    Doc d;
    d.carrega("{\"x\":1}");
    EXPECT_EQ(g.gravaPendente(&d), 1);
    // The name is DOC followed by the MD5 of the JSON text, so the same content always maps to the
    // same file.
    EXPECT_EQ(d.nome, "DOC" + md5_hex(d.documentoJSON->texto()));
    EXPECT_TRUE(kit::existe(base / ("DocPendentes/" + d.nome + ".json")));
    // Saving the same document again rewrites that one file instead of adding a second, so the
    // pending count stays 1.
    EXPECT_EQ(g.gravaPendente(&d), 1);
    EXPECT_EQ(g.quantidadeDocumentosPendentes().size(), 1u);
    // A null document, a null name and a name that climbs out with ".." are each refused with -1,
    // and the log records the failed read.
    EXPECT_EQ(g.gravaPendente(nullptr), -1);
    EXPECT_EQ(g.inserePendente(nullptr, "x"), -1);
    EXPECT_EQ(g.inserePendente("../fora", "x"), -1);
    EXPECT_NE(log.novos().find("GerenteDocumentos::inserePendente - nao foi possivel ler documento"), std::string::npos);
}

}  // namespace
