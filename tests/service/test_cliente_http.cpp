#include "service/cliente_http.h"

#include <gtest/gtest.h>

#include "core/configuracao.h"
#include "kit/servico_local.h"

namespace {

struct Troca {
    int resultado = 0;
    std::optional<std::string> resposta;
    std::uint32_t tamanho = 99;
    std::uint32_t codigo = 12345;
};

ClienteHttpJson cliente_para(const std::string& url, bool comCA = true) {
    ClienteHttpJson c(url);
    if (comCA) c.defineArquivoCA(kit::ServicoLocal::arquivoCA());
    return c;
}

Troca post(ClienteHttpJson& c, std::string_view corpo) {
    Troca t;
    t.resultado = c.enviaPost(corpo, t.resposta, t.tamanho, t.codigo);
    return t;
}

TEST(ClienteHttpJson, PostChegaByteAByteComOsCabecalhos) {
    kit::ServicoLocal servico;
    servico.programa("/eco", kit::RespostaRoteirizada::json(R"({"a":1})"));
    ClienteHttpJson c = cliente_para(servico.url("/eco"));
    c.defineCabecalhoExtra("Authorization: abc.def");
    const std::string corpo = "[{\"x\":\"\xc3\xa1\\n\"}]";
    Troca t = post(c, corpo);
    ASSERT_EQ(t.resultado, 0);
    EXPECT_EQ(t.codigo, 0u);
    EXPECT_EQ(t.resposta, std::optional<std::string>(R"({"a":1})"));
    EXPECT_EQ(t.tamanho, 7u);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].metodo, "POST");
    EXPECT_EQ(r[0].caminho, "/eco");
    EXPECT_EQ(r[0].corpo, corpo);
    EXPECT_EQ(r[0].cabecalho("Accept"), "application/json");
    EXPECT_EQ(r[0].cabecalho("Content-Type"), "application/json");
    EXPECT_EQ(r[0].cabecalho("Authorization"), "abc.def");
}

TEST(ClienteHttpJson, PostSemCorpoEnviaCorpoVazio) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/x"));
    Troca t = post(c, "");
    ASSERT_EQ(t.resultado, 0);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].corpo, "");
    EXPECT_EQ(r[0].cabecalho("Content-Length"), "0");
}

// Answers that complete a transfer are a success whatever their status;
// the bytes come back as they were sent.
TEST(ClienteHttpJson, RespostasCompletasSaoEntregues) {
    struct Caso {
        const char* nome;
        kit::RespostaRoteirizada resposta;
        std::optional<std::string> esperado;
        long status;
    };
    const std::string html = kit::RespostaRoteirizada::html().corpo;
    const Caso casos[] = {
        {"500 com corpo", kit::RespostaRoteirizada::json(R"({"erro":"interno"})", 500), R"({"erro":"interno"})", 500},
        {"pagina HTML", kit::RespostaRoteirizada::html(502), html, 502},
        {"corpo vazio", kit::RespostaRoteirizada::vazia(), std::nullopt, 200},
        {"nao JSON truncado", kit::RespostaRoteirizada::json(R"({"Encabezado": {"Cod)"), R"({"Encabezado": {"Cod)", 200},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        kit::ServicoLocal servico;
        servico.programa("/r", caso.resposta);
        ClienteHttpJson c = cliente_para(servico.url("/r"));
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, 0);
        EXPECT_EQ(t.resposta, caso.esperado);
        EXPECT_EQ(t.tamanho, caso.esperado ? caso.esperado->size() : 0u);
        EXPECT_EQ(c.statusHttp(), caso.status);
    }
}

TEST(ClienteHttpJson, ServidorMudoTentaUmaConexaoPorTentativa) {
    kit::ServicoLocal servico;
    servico.programa("/mudo", kit::RespostaRoteirizada::pendura());
    ClienteHttpJson c = cliente_para(servico.url("/mudo"));
    c.defineTempos(2, 2);
    c.defineTentativas(3);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 28u);
    EXPECT_EQ(t.tamanho, 0u);
    EXPECT_FALSE(t.resposta);
    EXPECT_EQ(c.transferencias(), 3);
    EXPECT_EQ(servico.quantidade(), 3u);
}

TEST(ClienteHttpJson, ConexaoRecusadaNaoRepete) {
    kit::PortaRecusada recusada;
    ClienteHttpJson c = cliente_para(recusada.url("/x"));
    c.defineTentativas(3);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 7u);
    EXPECT_EQ(c.transferencias(), 1);
    EXPECT_FALSE(t.resposta);
}

TEST(ClienteHttpJson, ConexaoFechadaNoMeioEhFalha) {
    kit::ServicoLocal servico;
    servico.programa("/meio", kit::RespostaRoteirizada::fechaNoMeio(std::string(4000, 'x')));
    ClienteHttpJson c = cliente_para(servico.url("/meio"));
    c.defineTentativas(2);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 18u);  // partial file: not retried
    EXPECT_FALSE(t.resposta);
    EXPECT_EQ(c.transferencias(), 1);
}

// Bytes of an attempt that timed out never join the next attempt's reply.
TEST(ClienteHttpJson, TentativaQueExpirouNaoDeixaBytes) {
    kit::ServicoLocal servico;
    servico.programa("/lento", {kit::RespostaRoteirizada::pendura(), kit::RespostaRoteirizada::json("{\"ok\":2}")});
    ClienteHttpJson c = cliente_para(servico.url("/lento"));
    c.defineTempos(2, 2);
    c.defineTentativas(2);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, 0);
    EXPECT_EQ(t.resposta, std::optional<std::string>("{\"ok\":2}"));
    EXPECT_EQ(c.transferencias(), 2);
}

TEST(ClienteHttpJson, CertificadoVerificado) {
    {
        SCOPED_TRACE("CA de teste desconhecida: recusado");
        kit::ServicoLocal servico;
        ClienteHttpJson c = cliente_para(servico.url("/x"), false);
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, -1);
        EXPECT_EQ(t.codigo, 60u);
        EXPECT_EQ(servico.quantidade(), 0u);
    }
    {
        SCOPED_TRACE("CA de teste na configuracao: aceito");
        kit::ServicoLocal servico;
        ClienteHttpJson c = cliente_para(servico.url("/x"), true);
        EXPECT_EQ(post(c, "{}").resultado, 0);
    }
    {
        SCOPED_TRACE("autoassinado: recusado mesmo com a CA");
        kit::ServicoLocal servico({.autoassinado = true});
        ClienteHttpJson c = cliente_para(servico.url("/x"), true);
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, -1);
        EXPECT_EQ(t.codigo, 60u);
    }
    {
        SCOPED_TRACE("nome do host diferente do certificado: recusado");
        kit::ServicoLocal servico;
        ClienteHttpJson c = cliente_para("https://127.0.0.2:" + std::to_string(servico.porta()) + "/x", true);
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, -1);
    }
}

TEST(ClienteHttpJson, ConsultaMontadaPorRequisicao) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/aconsulta.aspx"));
    const std::string endereco = c.url();
    for (int i = 0; i < 2; ++i) {
        Troca t;
        EXPECT_EQ(c.enviaGetConsulta("?a=1&b=x%20y", t.resposta, t.tamanho, t.codigo), 0);
    }
    EXPECT_EQ(c.url(), endereco);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& g : r) {
        EXPECT_EQ(g.metodo, "GET");
        EXPECT_EQ(g.consulta, "a=1&b=x%20y");
        EXPECT_EQ(g.corpo, "");
    }
}

TEST(ClienteHttpJson, GetComCorpo) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/q"));
    Troca t;
    EXPECT_EQ(c.enviaGetComCorpo("{\"TipoDocumentoInterno\":1}", t.resposta, t.tamanho, t.codigo), 0);
    EXPECT_EQ(c.enviaGetComCorpo("", t.resposta, t.tamanho, t.codigo), 0);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].metodo, "GET");
    EXPECT_EQ(r[0].corpo, "{\"TipoDocumentoInterno\":1}");
    EXPECT_EQ(r[1].metodo, "GET");
    EXPECT_EQ(r[1].corpo, "");
    EXPECT_EQ(r[1].cabecalho("Content-Length").value_or("0"), "0");
}

TEST(ClienteHttpJson, CabecalhoComQuebraDeLinhaRecusado) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/x"));
    c.defineCabecalhoExtra("Authorization: a\r\nX-Injetado: 1");
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(servico.quantidade(), 0u);
}

TEST(ClienteHttpJson, SemEnderecoFalhaSemTransferencia) {
    ClienteHttpJson c("");
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 12345u);
    EXPECT_EQ(t.tamanho, 0u);
}

TEST(ConfiguracaoProxy, EnderecoComposto) {
    struct Caso {
        const char* texto;
        bool ativo;
        const char* proxyUrl;
    };
    const Caso casos[] = {
        {"HOST=proxy.local\r\nPORTA=3128\r\n", true, "http://proxy.local:3128"},
        {"DOMINIO=dominio.local\r\n", true, "http://dominio.local"},
        {"DOMINIO=dominio.local\r\nPORTA=8080\r\n", true, "http://dominio.local:8080"},
        {"HOST=h\r\nDOMINIO=d\r\n", true, "http://h"},
        {"PORTA=8080\r\nUSUARIO=u\r\n", false, ""},
        {"PORTA=abc\r\nHOST=h\r\n", true, "http://h"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.texto);
        ConfiguracaoProxy proxy;
        EXPECT_EQ(proxy.carrega(caso.texto), 0);
        EXPECT_EQ(proxy.ativo(), caso.ativo);
        ClienteHttpJson c("https://x");
        if (proxy.ativo()) c.aplicaProxy(proxy);
        EXPECT_EQ(c.proxyUrl(), caso.proxyUrl);
    }
    ClienteHttpJson c("https://x");
    c.defineProxy(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(c.proxyUrl(), "http");
}

TEST(ConfiguracaoProxy, SecaoLidaDaConfiguracao) {
    Configuracao c;
    c.carregaTexto("AMBIENTE=2\r\nPROXY.HOST=p.local\r\nOUTRO.HOST=nao\r\nPROXY.USUARIO=u\r\nPROXY.PORTA=8080\r\n");
    auto texto = texto_proxy(c);
    ASSERT_TRUE(texto);
    EXPECT_EQ(*texto, "HOST=p.local\r\nUSUARIO=u\r\nPORTA=8080\r\n");
    ConfiguracaoProxy proxy;
    proxy.carrega(texto->c_str());
    EXPECT_TRUE(proxy.ativo());
    EXPECT_EQ(proxy.usuario(), "u");
    EXPECT_FALSE(proxy.senha());
    Configuracao vazia;
    vazia.carregaTexto("AMBIENTE=2\r\n");
    EXPECT_FALSE(texto_proxy(vazia));
}

// Through a proxy that is not there the request fails as a refused
// connection: the proxy address is used, not the service's.
TEST(ConfiguracaoProxy, RequisicaoVaiAoProxy) {
    kit::ServicoLocal servico;
    kit::PortaRecusada recusada;
    ClienteHttpJson c = cliente_para(servico.url("/x"));
    c.defineProxy("127.0.0.1", recusada.porta(), std::string("u"), std::nullopt, std::nullopt);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 7u);
    EXPECT_EQ(servico.quantidade(), 0u);
}

}  // namespace
