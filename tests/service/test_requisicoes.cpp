#include "service/requisicoes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambiente_servico.h"
#include "service/cliente_http.h"
#include "service/enderecos.h"

namespace {

using Requisicoes = teste::AmbienteServico;

ClienteHttpJson cliente_de(const kit::ServicoLocal& servico, const char* caminho) {
    return ClienteHttpJson::prepara(servico.url(caminho));
}

TEST_F(Requisicoes, UmDocumentoComInformacoes) {
    const std::string documento = kit::documento_envio("factura").dump();
    ZelvaroExecuteEmissaoEnvioPY r;
    r.adicionaItem({documento, std::nullopt});
    ClienteHttpJson c = cliente_de(servico, kit::CAMINHO_EMISSAO_FW);
    ASSERT_EQ(r.executa(nullptr, c), 1);
    auto g = servico.requisicoes();
    ASSERT_EQ(g.size(), 1u);
    const std::string& corpo = g[0].corpo;
    // "[", the document written back compact with members in ascending
    // order and "Informacoes" added, "]".
    auto enviado = nlohmann::json::parse(corpo);
    ASSERT_TRUE(enviado.is_array());
    ASSERT_EQ(enviado.size(), 1u);
    nlohmann::json esperado = nlohmann::json::parse(documento);
    esperado["Informacoes"] = enviado[0]["Informacoes"];
    EXPECT_EQ(enviado[0], esperado);
    EXPECT_EQ(corpo, "[" + esperado.dump() + "]");
    EXPECT_EQ(enviado[0]["Informacoes"]["Framework"], "ZelvaroFramework");
    EXPECT_EQ(g[0].metodo, "POST");
    EXPECT_EQ(g[0].caminho, kit::CAMINHO_EMISSAO_FW);
}

TEST_F(Requisicoes, CorposDeVariosDocumentosELotes) {
    struct Caso {
        const char* nome;
        std::unique_ptr<RequisicaoEmissao> (*cria)();
        std::vector<std::string> documentos;
        std::string corpo;
    };
    const std::string invalido = "{\"a\":\"\xff\"}";
    const Caso casos[] = {
        {"dois documentos", [] { return std::unique_ptr<RequisicaoEmissao>(new ZelvaroExecuteEmissao); },
         {"{\"b\":1, \"a\":2}", "{\"c\":3}"}, "[{\"b\":1, \"a\":2},{\"c\":3}]"},
        {"lote", [] { return std::unique_ptr<RequisicaoEmissao>(new ZelvaroExecuteEmissaoLote); },
         {"[ {\"b\":1,\"a\":2} ]"}, "[{\"a\":2,\"b\":1}]"},
        {"evento", [] { return std::unique_ptr<RequisicaoEmissao>(new ZelvaroExecuteEvento); },
         {"{\"CodTipoEvento\":1}"}, ""},
        {"UTF-8 invalido", [] { return std::unique_ptr<RequisicaoEmissao>(new ZelvaroExecuteEmissao); }, {invalido},
         "[" + invalido + "]"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        auto r = caso.cria();
        for (const auto& d : caso.documentos) r->adicionaItem({d, std::nullopt});
        const std::string corpo = r->corpo();
        if (caso.corpo.empty()) {
            auto v = nlohmann::json::parse(corpo);
            EXPECT_TRUE(v.is_array() && v[0].contains("Informacoes"));
        } else {
            EXPECT_EQ(corpo, caso.corpo);
        }
    }
    ZelvaroExecuteEmissao vazio;
    EXPECT_FALSE(vazio.obtemDocumentos());
}

TEST_F(Requisicoes, TokenETemposDoCliente) {
    configuraCredenciais();
    ConfiguracaoEmissao& g = configuracaoGlobal();
    g.gravaValor("WS_TIMEOUT_CONEXION", "5");
    g.gravaValor("WS_TIMEOUT_RECEPCION", "30");
    {
        ZelvaroExecuteEmissao r;
        r.adicionaItem({"{}", std::nullopt});
        ClienteHttpJson c = cliente_de(servico, kit::CAMINHO_EMISSAO);
        r.executa(nullptr, c);
        EXPECT_EQ(c.tempoConexao(), 10);
        EXPECT_EQ(c.tempoTotal(), 40);
    }
    g.gravaValor("CRYPTO.ZELVARO_AUTH.AT1234567422", "tok-A");
    {
        ZelvaroExecuteEmissao r;
        r.adicionaItem({"{}", std::nullopt});
        ClienteHttpJson c = cliente_de(servico, kit::CAMINHO_EMISSAO);
        r.executa(nullptr, c);
    }
    auto req = servico.requisicoes();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_FALSE(req[0].cabecalho("Authorization"));
    EXPECT_EQ(req[1].cabecalho("Authorization"), "tok-A");
    EXPECT_EQ(log.novos().find("tok-A"), std::string::npos);
}

// A token the service answers 401 to is no longer usable.
TEST_F(Requisicoes, TokenRecusadoPeloServico) {
    configuraCredenciais();
    configuracaoGlobal().gravaValor("CRYPTO.ZELVARO_AUTH.AT1234567422", "tok-A");
    ASSERT_TRUE(token_utilizavel(configuracaoGlobal()));
    servico.programa(kit::CAMINHO_EMISSAO, kit::RespostaRoteirizada::json(R"({"Message": "Unauthorized"})", 401));
    ZelvaroExecuteEmissao r;
    r.adicionaItem({"{}", std::nullopt});
    ClienteHttpJson c = cliente_de(servico, kit::CAMINHO_EMISSAO);
    EXPECT_EQ(r.executa(nullptr, c), 1);
    EXPECT_FALSE(token_utilizavel(configuracaoGlobal()));
}

TEST_F(Requisicoes, ArvoreDaResposta) {
    struct Caso {
        const char* nome;
        std::string resposta;
        bool arvore;
        std::vector<std::string> documentos;
    };
    const Caso casos[] = {
        {"lista vazia", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": []})", true, {}},
        {"dois recibos", R"({"Encabezado": {"CodMensaje": "100", "DescMensaje": "ok"}, "ListadoDocumentos": [{"b": 1, "a": "x"}, 7]})",
         true, {R"({"a":"x","b":1})", "7"}},
        {"lista objeto", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": {}})", false, {}},
        {"sem DescMensaje", R"({"Encabezado": {"CodMensaje": 100}, "ListadoDocumentos": []})", false, {}},
        {"HTML", kit::RespostaRoteirizada::html().corpo, false, {}},
        {"truncada", R"({"Encabezado": {"CodMensaje": 100, "Desc)", false, {}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ZelvaroExecuteEmissao r;
        EXPECT_EQ(r.trataRetorno(caso.resposta), 1);
        ItemRetorno* item = r.raiz().buscaFilho("MensagemItem");
        ASSERT_EQ(item != nullptr, caso.arvore);
        if (!item) continue;
        EXPECT_EQ(item->valor(), "0");
        EXPECT_EQ(item->pai(), &r.raiz());
        EXPECT_EQ(item->buscaFilho("Mensagem")->valor(), caso.resposta);
        EXPECT_EQ(item->buscaFilho("Codigo")->valor(), "100");
        EXPECT_EQ(item->buscaFilho("Descricao")->valor(), "ok");
        EXPECT_EQ(item->buscaFilho("codigo"), nullptr);
        ItemRetorno* docs = item->buscaFilho("Documentos");
        ASSERT_NE(docs, nullptr);
        std::vector<std::string> textos;
        for (const auto& f : docs->filhos()) {
            EXPECT_EQ(f->nome(), "Documento");
            textos.push_back(f->valor().value_or("<nulo>"));
        }
        EXPECT_EQ(textos, caso.documentos);
    }
}

TEST_F(Requisicoes, SemRespostaDepoisDasTentativas) {
    kit::PortaRecusada recusada;
    ZelvaroExecuteEvento r;
    r.adicionaItem({"{}", std::nullopt});
    ClienteHttpJson c(recusada.url("/x"));
    EXPECT_EQ(r.tentativas(), 3);
    EXPECT_EQ(r.executa(nullptr, c), 0);
    const std::string registros = log.novos();
    EXPECT_NE(registros.find("ZelvaroExecuteEvento::enviaWS - Erro 7 ao comunicar com o Zelvaro"), std::string::npos);
    EXPECT_NE(registros.find("Erro ao executar chamada ao servico ZelvaroExecuteEvento"), std::string::npos);
    EXPECT_EQ(r.raiz().primeiroFilho(), nullptr);
}

TEST_F(Requisicoes, RespostaVaziaParaAsTentativas) {
    servico.programa(kit::CAMINHO_EMISSAO, kit::RespostaRoteirizada::vazia());
    ZelvaroExecuteEmissao r;
    r.adicionaItem({"{}", std::nullopt});
    ClienteHttpJson c = cliente_de(servico, kit::CAMINHO_EMISSAO);
    EXPECT_EQ(r.executa(nullptr, c), 0);
    EXPECT_EQ(servico.quantidade(), 1u);
}

TEST_F(Requisicoes, ConsultaComValoresCodificados) {
    const std::string documento = R"({"Filtros": {"NumDocumentoInicial": 1, "NumDocumentoFinal": 9.7,
        "CodTipoDocumento": 1, "NumTimbrado": "123&x=1", "CodPuntoExpedicion": "001", "CodEstadoDocumento": 2,
        "DescSerie": "A B", "FechEmisionInicial": "2024-01-01", "FechEmisionFin": "2024-01-31"},
        "Parametros": {"AccImpresion": "N"}})";
    ZelvaroExecuteConsulta r;
    r.adicionaItem({documento, std::nullopt});
    ClienteHttpJson c = cliente_de(servico, kit::CAMINHO_CONSULTA);
    ASSERT_EQ(r.executa(nullptr, c), 1);
    auto g = servico.requisicoes();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].metodo, "GET");
    EXPECT_EQ(g[0].consulta,
              "NumDocumentoInicial=1&NumDocumentoFinal=9&CodTipoDocumento=1&NumTimbrado=123%26x%3D1"
              "&CodPuntoExpedicion=001&CodEstadoDocumento=2&DescSerie=A%20B&FechEmisionInicial=2024-01-01"
              "&FechEmisionFin=2024-01-31&AccImpresion=N");
    EXPECT_EQ(g[0].corpo, "");
    EXPECT_NE(r.raiz().buscaFilho("MensagemItem"), nullptr);

    ZelvaroExecuteConsulta semSerie;
    nlohmann::json d = nlohmann::json::parse(documento);
    d["Filtros"].erase("DescSerie");
    semSerie.adicionaItem({d.dump(), std::nullopt});
    std::optional<std::string> resposta;
    EXPECT_EQ(semSerie.enviaWS(c, resposta), -1);
    EXPECT_EQ(servico.quantidade(), 1u);
    EXPECT_NE(log.novos().find("ZelvaroExecuteConsulta::enviaWS - Excecao:"), std::string::npos);
}

TEST_F(Requisicoes, ConsultaZelvaroGuardaARespostaInteira) {
    servico.programa("/adistritos.aspx", kit::RespostaRoteirizada::json("[1,2,3]"));
    ZelvaroExecuteConsultaZelvaro r;
    r.adicionaItem({R"({"TipoDocumentoInterno": 6})", std::nullopt});
    ClienteHttpJson c = ClienteHttpJson::prepara(endereco_servico(endereco_referencia(6), 2, configuracaoGlobal()));
    ASSERT_EQ(r.executa(nullptr, c), 1);
    auto g = servico.requisicoes();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].metodo, "GET");
    EXPECT_EQ(g[0].caminho, "/adistritos.aspx");
    EXPECT_EQ(g[0].consulta, "departamento=0");
    EXPECT_EQ(g[0].corpo, R"({"TipoDocumentoInterno": 6})");
    ItemRetorno* item = r.raiz().buscaFilho("MensagemItem");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->buscaFilho("Mensagem")->valor(), "[1,2,3]");
    EXPECT_EQ(item->buscaFilho("Codigo")->valor(), "100");
    EXPECT_EQ(item->buscaFilho("Descricao")->valor(), "Resposta recebida");
}

}  // namespace
