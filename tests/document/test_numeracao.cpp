// Numbering series of a per-state record and its contingency window.
#include "core/arquivos.h"
#include "document/configuracao_emissao.h"
#include "kit/base.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

const std::string RUC = "80012345";

class Numeracao : public ::testing::Test {
protected:
    void SetUp() override {
        configuracaoGlobal().limpa();
        uf_ = std::make_shared<configuracao_uf>(1, "PY");
    }
    void TearDown() override { configuracaoGlobal().limpa(); }

    std::unique_ptr<NumeracaoNF> busca(std::string& serie, std::uint32_t pedido = 0,
                                       configuracao_uf* uf = nullptr) {
        return (uf ? uf : uf_.get())->BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", pedido);
    }
    static std::string nome(const std::string& serie) {
        return "RegDE" + RUC + "001" "001" "01" + serie + "12345678" "2";
    }

    kit::RegistroTemporario registro_;
    kit::BaseTemporaria base_;
    std::shared_ptr<configuracao_uf> uf_;
};

TEST_F(Numeracao, NomePersistenteSemSeparadores) {
    const NumeracaoNF n{2, "00", 0, RUC, "001", "002", "01", "12345678"};
    EXPECT_EQ(n.nomePersistente(), "RegDE80012345001002010012345678" "2");
}

TEST_F(Numeracao, NumeroPedidoEUltimoArmazenado) {
    ASSERT_TRUE(grava_valor_registro(nome("00"), "41"));
    struct Caso {
        std::uint32_t pedido;
        std::uint32_t esperado;
    };
    for (const Caso& c : {Caso{0, 42}, Caso{50, 50}, Caso{41, 42}, Caso{1, 42}}) {
        std::string serie = "00";
        auto n = busca(serie, c.pedido);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->numero, c.esperado) << c.pedido;
        EXPECT_EQ(n->serie, "00");
        EXPECT_EQ(n->ambiente, 2u);
    }
}

TEST_F(Numeracao, NormalizacaoDaSerie) {
    struct Caso {
        const char* entrada;
        const char* serie;
    };
    for (const Caso& c : {Caso{"ab", "00"}, Caso{"0A", "00"}, Caso{"A", "A"}, Caso{"AB", "AB"}, Caso{"", "00"}}) {
        std::string serie = c.entrada;
        auto n = busca(serie);
        ASSERT_NE(n, nullptr) << c.entrada;
        EXPECT_EQ(serie, c.serie) << c.entrada;
        EXPECT_EQ(n->serie, c.serie);
    }
}

TEST_F(Numeracao, SerieNovaNaoGastaNumeroAteSerGravada) {
    std::string serie = "00";
    auto primeiro = busca(serie);
    ASSERT_NE(primeiro, nullptr);
    EXPECT_EQ(primeiro->numero, 1u);
    // Not saved (the document failed): the next one gets the same number.
    EXPECT_EQ(busca(serie)->numero, 1u);
    EXPECT_EQ(uf_->GravaNumeroNF(*primeiro), 0);
    EXPECT_EQ(busca(serie)->numero, 2u);
}

TEST_F(Numeracao, GravadoVoltaNumNovoRegistro) {
    std::string serie = "00";
    auto n = busca(serie, 7);
    ASSERT_EQ(uf_->GravaNumeroNF(*n), 0);
    EXPECT_EQ(pega_valor_registro(nome("00")), std::optional<std::string>("7"));
    // A new record (a restart) reads it back from the store.
    configuracao_uf outro(1, "PY");
    EXPECT_EQ(busca(serie, 0, &outro)->numero, 8u);
    auto cache = outro.buscaNumeracao(2, RUC, "001", "001", "01", "00", "12345678");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->numero, 7u);
}

TEST(NumeracaoFallback, ArquivoQuandoORegistroFalha) {
    kit::RegistroTemporario registro(true);
    kit::BaseTemporaria base;
    configuracao_uf uf(1, "PY");
    std::string serie = "00";
    auto n = uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 12);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(uf.GravaNumeroNF(*n), 0);
    const std::string arquivo = base / ("zfwreg_" + n->nomePersistente());
    EXPECT_EQ(kit::le_arquivo(arquivo), "12");
    configuracao_uf outro(1, "PY");
    EXPECT_EQ(outro.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0)->numero, 13u);
}

TEST(NumeracaoFallback, ArquivoMaisNovoQueORegistroVence) {
    kit::RegistroTemporario registro;
    kit::BaseTemporaria base;
    const NumeracaoNF n{2, "00", 0, RUC, "001", "001", "01", "12345678"};
    // The store kept 41 while a later number went to the fallback file.
    ASSERT_TRUE(grava_registro(SUBCHAVE_REGISTROS, n.nomePersistente(), "41"));
    kit::escreve_arquivo(base / ("zfwreg_" + n.nomePersistente()), "57\r\n");
    configuracao_uf uf(1, "PY");
    std::string serie = "00";
    EXPECT_EQ(uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0)->numero, 58u);
}

TEST(NumeracaoFallback, NenhumLugarParaGravar) {
    kit::RegistroTemporario registro(true);
    kit::BaseTemporaria base;
    configuracao_uf uf(1, "PY");
    std::string serie = "00";
    auto n = uf.BuscaNumeroNF(2, RUC, "001", "001", "01", serie, "12345678", 0);
    // The base directory disappears: neither the store nor the file can be written.
    configura_basedir((base / "nao/existe").c_str());
    EXPECT_EQ(uf.GravaNumeroNF(*n), -1);
}

TEST_F(Numeracao, SerieEsgotadaAvanca) {
    struct Caso {
        const char* serie;
        const char* armazenado;
        const char* proxima;
    };
    for (const Caso& c : {Caso{"00", "10000000", "AA"}, Caso{"00", "9999999", "AA"}, Caso{"AB", "9999999", "AC"},
                          Caso{"AZ", "9999999", "BA"}}) {
        auto uf = std::make_shared<configuracao_uf>(1, "PY");
        ASSERT_TRUE(grava_valor_registro(nome(c.serie), c.armazenado));
        std::string serie = c.serie;
        auto n = busca(serie, 50, uf.get());
        ASSERT_NE(n, nullptr) << c.serie;
        EXPECT_EQ(serie, c.proxima);
        EXPECT_EQ(n->serie, c.proxima);
        // The serie moves on from its first number.
        EXPECT_EQ(n->numero, 1u);
        EXPECT_TRUE(uf->buscaNumeracao(2, RUC, "001", "001", "01", c.proxima, "12345678"));
    }
    // The next serie is itself used up ("AA" now, "AB" above): it moves on again.
    auto uf = std::make_shared<configuracao_uf>(1, "PY");
    ASSERT_TRUE(grava_valor_registro(nome("AA"), "9999999"));
    std::string serie = "00";
    EXPECT_EQ(busca(serie, 0, uf.get())->serie, "AC");
}

TEST_F(Numeracao, SerieSemSeguinteERecusada) {
    for (const char* s : {"ZZ", "A"}) {
        ASSERT_TRUE(grava_valor_registro(nome(s), "9999999"));
        auto uf = std::make_shared<configuracao_uf>(1, "PY");
        kit::LogCapturado log;
        std::string serie = s;
        EXPECT_EQ(busca(serie, 0, uf.get()), nullptr) << s;
        EXPECT_EQ(serie, s);
        EXPECT_NE(log.novos().find("esgotada"), std::string::npos);
    }
    std::string serie = "00";
    EXPECT_EQ(busca(serie, 10000000), nullptr);
}

TEST_F(Numeracao, PartesDoNomeSoLetrasEDigitos) {
    std::string serie = "00";
    EXPECT_EQ(uf_->BuscaNumeroNF(2, "", "001", "001", "01", serie, "1", 0), nullptr);
    for (const char* ruim : {"../", "0/1", "a b", "x\\y", "%s"}) {
        EXPECT_EQ(uf_->BuscaNumeroNF(2, RUC, ruim, "001", "01", serie, "1", 0), nullptr) << ruim;
        EXPECT_EQ(uf_->BuscaNumeroNF(2, RUC, "001", ruim, "01", serie, "1", 0), nullptr) << ruim;
    }
    NumeracaoNF n;
    n.ruc = RUC;
    n.estabelecimento = "../../x";
    EXPECT_EQ(uf_->GravaNumeroNF(n), -1);
    for (const std::string& arquivo : kit::lista(base_.caminho()))
        EXPECT_EQ(arquivo.find("zfwreg_"), std::string::npos) << arquivo;
}

TEST_F(Numeracao, ValorArmazenadoQueNaoENumeroLeComoZero) {
    ASSERT_TRUE(grava_valor_registro(nome("00"), "abc"));
    std::string serie = "00";
    EXPECT_EQ(busca(serie)->numero, 1u);
}

// Contingency window.
class Contingencia : public ::testing::Test {
protected:
    void SetUp() override { configuracaoGlobal().limpa(); }
    void TearDown() override { configuracaoGlobal().limpa(); }

    kit::FusoHorario fuso_{"UTC"};
    kit::RelogioFalso relogio_{kit::hora_local(2023, 1, 31, 10, 20, 30)};
    kit::LogCapturado log_;
    configuracao_uf uf_{1, "PY"};
};

TEST_F(Contingencia, FalhaAceiteEFimDepoisDoRetardo) {
    EXPECT_EQ(uf_.contingencia(), 0);
    InicioContingencia inicio = uf_.inicioContingencia();
    EXPECT_EQ(inicio.ano, 2023);
    EXPECT_EQ(inicio.mes, 1);
    EXPECT_EQ(inicio.dia, 31);
    EXPECT_EQ(inicio.hora, 10);
    EXPECT_EQ(uf_.contingencia(), 1);
    EXPECT_NE(log_.novos().find("iniciando contingencia para PY"), std::string::npos);

    relogio_.avanca(60);
    uf_.resetaContingencia();
    EXPECT_NE(uf_.fimContingenciaAgendado(), 0u);
    // A second failure while the end is scheduled changes nothing.
    InicioContingencia outra = uf_.inicioContingencia();
    EXPECT_EQ(outra.minuto, 20);
    EXPECT_NE(uf_.fimContingenciaAgendado(), 0u);

    relogio_.avanca(299);
    EXPECT_EQ(uf_.contingencia(), 1);
    relogio_.avanca(1);
    EXPECT_EQ(uf_.contingencia(), 0);
    EXPECT_EQ(uf_.fimContingenciaAgendado(), 0u);
    EXPECT_NE(log_.novos().find("finalizando contingencia para PY"), std::string::npos);
}

TEST_F(Contingencia, RetardoConfigurado) {
    configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "10");
    uf_.inicioContingencia();
    uf_.resetaContingencia();
    relogio_.avanca(9);
    EXPECT_EQ(uf_.contingencia(), 1);
    relogio_.avanca(1);
    EXPECT_EQ(uf_.contingencia(), 0);
}

TEST_F(Contingencia, ResetaForaDeContingenciaNaoAgenda) {
    uf_.resetaContingencia();
    EXPECT_EQ(uf_.fimContingenciaAgendado(), 0u);
    EXPECT_EQ(uf_.contingencia(), 0);
}

TEST_F(Contingencia, ConfiguracoesQueImpedemOInicio) {
    struct Caso {
        const char* chave;
        const char* valor;
    };
    for (const Caso& c : {Caso{"EMITIR_EN_CONTINGENCIA", "1"}, Caso{"TIPO_CONTINGENCIA", "0"}}) {
        configuracaoGlobal().limpa();
        configuracaoGlobal().gravaValor(c.chave, c.valor);
        configuracao_uf uf(1, "PY");
        InicioContingencia agora = uf.inicioContingencia();
        EXPECT_EQ(uf.contingencia(), 0) << c.chave;
        // EMITIR_EN_CONTINGENCIA hands back the current time, unchanged state.
        const int anoEsperado = std::string(c.chave) == "EMITIR_EN_CONTINGENCIA" ? 2023 : 0;
        EXPECT_EQ(agora.ano, anoEsperado);
    }
}

}  // namespace
