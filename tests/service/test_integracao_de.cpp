// A real DE, built by the document model, through the communication
// classes and the loopback service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "de_com_servico.h"
#include "document/documento.h"
#include "kit/servico_local.h"
#include "service/comunicacao.h"
#include "service/token.h"

namespace {

// Each test builds its factura afresh through the document model and marks it new before handing
// it to a communicator. The fixture supplies the loopback servico, the ambiente and the global
// settings used below.
class IntegracaoDE : public teste::DEComServico {
protected:
    std::unique_ptr<DocumentoGeral> factura() {
        auto d = DocumentoGenerico::criaDocumento(nullptr, teste_de::factura());
        d->novo = true;
        return d;
    }
};

TEST_F(IntegracaoDE, FacturaAceitaPeloServico) {
    auto d = factura();
    ComunicaZelvaroEmissaoEnvioPY c;
    c.adicionaDocumento(d.get());
    EXPECT_EQ(c.executa(), 100);
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_ACEITO);
    // executa returns 100 and the state is accepted, yet the document's own result code must still
    // be 0. Its message is printed on failure.
    ASSERT_EQ(d->codigoResultado, 0u) << d->mensagemResultado;
    auto g = servico.requisicoes();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].caminho, kit::CAMINHO_EMISSAO_FW);
    auto corpo = nlohmann::json::parse(g[0].corpo);
    ASSERT_EQ(corpo.size(), 1u);
    EXPECT_FALSE(corpo[0]["XMLBase64"].get<std::string>().empty());
    EXPECT_EQ(corpo[0]["Informacoes"]["Framework"], "ZelvaroFramework");
    EXPECT_EQ(corpo[0]["EnvioPY"]["IdDocumento"]["NumDocumento"], "0000042");
    ASSERT_EQ(c.resultados().size(), 1u);
    const ResultadoDocumento& r = *c.resultados()[0];
    EXPECT_EQ(r.documento, d.get());
    EXPECT_EQ(r.codigo, 100);
    // The receipt is tied to the sent document: its NumCDC equals the DescCDC inside the request
    // body.
    EXPECT_EQ(nlohmann::json::parse(copia_texto_recibo(r))["NumCDC"], corpo[0]["EnvioPY"]["IdDocumento"]["DescCDC"]);
}

TEST_F(IntegracaoDE, ServicoForaIniciaContingenciaEOEmissorDeContingenciaRecebe) {
    kit::PortaRecusada recusada;
    // Sending to a port that refuses connections yields no answer, which puts the PY environment
    // into contingency (1).
    configuracaoGlobal().gravaValor("URLEmisionFW", recusada.url(kit::CAMINHO_EMISSAO_FW).c_str());
    auto d = factura();
    ComunicaZelvaroEmissaoEnvioPY c;
    c.adicionaDocumento(d.get());
    c.executa();
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_SEM_RESPOSTA);
    EXPECT_EQ(ambiente.py()->contingencia(), 1);

    auto contingencia = factura();
    ComunicaZelvaroEmissaoEnvioPYContingencia e;
    e.adicionaDocumento(contingencia.get());
    // In contingency executa returns 0 while the document still succeeds. Its receipt carries
    // return code 108, state 99, a 44-character CDC and the XML.
    EXPECT_EQ(e.executa(), 0);
    ASSERT_EQ(contingencia->codigoResultado, 0u) << contingencia->mensagemResultado;
    EXPECT_EQ(e.estado(), GerenteComunica::ESTADO_CONTINGENCIA);
    ASSERT_EQ(e.resultados().size(), 1u);
    auto recibo = nlohmann::json::parse(copia_texto_recibo(*e.resultados()[0]));
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "108");
    EXPECT_EQ(recibo["CodEstadoDocumento"], "99");
    EXPECT_EQ(recibo["NumCDC"].get<std::string>().size(), 44u);
    EXPECT_FALSE(recibo["XMLBase64"].get<std::string>().empty());
}

}  // namespace
