// The NFC-e road in a process where the library started through its
// exports: the certificate check it asks is the manager's
// certificate-validity query (the test installs none of its own).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ambiente_api.h"
#include "core/cripto.h"
#include "include/zelvaroframework.h"
#include "nfe/nfce.h"
#include "processo_proprio.h"

namespace {

using teste_api::AmbienteApi;

constexpr const char* CNPJ = "11222333000181";
constexpr const char* CNPJ_VENCIDO = "99888777000166";
constexpr const char* CNPJ_NOVO = "33444555000166";

struct Emissao {
    std::uint32_t codigo;
    std::string mensagem;
    bool documento;
};

// The golden Envio through the road, as the manager's sending runs it.
Emissao emite_nfce() {
    DocumentoNFCe d;
    d.carrega(kit::fixture("nfe/envio_nfce.xml"));
    d.novo = true;
    d.emite();
    return {d.codigoResultado, d.mensagemResultado, d.xmlNFe() != nullptr};
}

std::size_t pedidos_de_validade(kit::ServicoLocal& servico) {
    std::size_t n = 0;
    for (const auto& r : servico.requisicoes()) n += r.caminho == servico_local::CAMINHO_VALIDADE_CERTIFICADO;
    return n;
}

// A base with the NFC-e's per-state records and every address at the
// stand-in, where the library works from now on.
bool prepara_base_nfce(AmbienteApi& a) {
    a.preparaBase();
    kit::escreve_arquivo(a.base() + "/configura.xml", kit::fixture("nfe/configura.xml"));
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", teste_api::texto_configuracao(a.configuracaoServico()));
    return ZelvaroFramework_ConfigurarDirectorio(a.base().c_str()) == 1;
}

}  // namespace

TEST(ValidadeNFCe, ConsultaDoGerenteDesdeOInicio) {
    if (!teste_api::em_processo_proprio()) return;
    AmbienteApi a;
    ASSERT_TRUE(prepara_base_nfce(a));

    // No CNPJ: no certificate can be known; the service is not asked.
    Emissao e = emite_nfce();
    EXPECT_EQ(e.codigo, REJEICAO_CERTIFICADO);
    EXPECT_EQ(e.mensagem, "Rejeição: Data de validade do certificado está expirada");
    EXPECT_FALSE(e.documento);
    EXPECT_EQ(pedidos_de_validade(a.servico()), 0u);

    // With the CNPJ, the service's answer (a year ahead) lets it through.
    ASSERT_EQ(ZelvaroFramework_Configurar("CNPJ", CNPJ), 1);
    e = emite_nfce();
    EXPECT_EQ(e.codigo, 0u) << e.mensagem;
    EXPECT_TRUE(e.documento);
    EXPECT_EQ(pedidos_de_validade(a.servico()), 1u);

    // A CNPJ whose stored certificate has expired, and no service to ask.
    auto cifrado = cifra_dados(std::string("2020-01-01T00:00:00-00:00|") + CNPJ_VENCIDO);
    ASSERT_TRUE(cifrado.has_value());
    ASSERT_TRUE(grava_valor_registro(std::string("cerEmitValidade") + CNPJ_VENCIDO, base64_codifica(*cifrado)));
    kit::PortaRecusada semServico;
    ASSERT_EQ(ZelvaroFramework_Configurar("URLConsultaCertificado",
                                          semServico.url(servico_local::CAMINHO_VALIDADE_CERTIFICADO).c_str()),
              1);
    ASSERT_EQ(ZelvaroFramework_Configurar("CNPJ", CNPJ_VENCIDO), 1);
    e = emite_nfce();
    EXPECT_EQ(e.codigo, REJEICAO_CERTIFICADO);
    EXPECT_FALSE(e.documento);
}

// The day's query was another CNPJ's: a CNPJ with no validity stored is
// asked, once, and then known for the rest of the day like the first.
TEST(ValidadeNFCe, OutroCNPJNoMesmoDiaPerguntado) {
    if (!teste_api::em_processo_proprio()) return;
    AmbienteApi a;
    ASSERT_TRUE(prepara_base_nfce(a));
    const struct {
        const char* nome;
        const char* cnpj;
        std::size_t pedidos;  // validity queries so far
    } passos[] = {
        {"primeiro CNPJ", CNPJ, 1},
        {"outro CNPJ no mesmo dia", CNPJ_NOVO, 2},
        {"o outro de novo", CNPJ_NOVO, 2},
        {"de volta ao primeiro", CNPJ, 2},
    };
    for (const auto& p : passos) {
        SCOPED_TRACE(p.nome);
        ASSERT_EQ(ZelvaroFramework_Configurar("CNPJ", p.cnpj), 1);
        const Emissao e = emite_nfce();
        EXPECT_EQ(e.codigo, 0u) << e.mensagem;
        EXPECT_TRUE(e.documento);
        EXPECT_EQ(pedidos_de_validade(a.servico()), p.pedidos);
    }
}
