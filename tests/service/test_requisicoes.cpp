/*
 * Tests the request classes that send documents to the service and read its replies. It covers how
 * each class builds its body or query string, adds the information block, passes the token through
 * the HTTP client, and turns a reply into a tree under the root: a "MensagemItem" with code,
 * description, the full reply and one "Documento" per receipt. Requests run with executa against a
 * loopback service whose recorded requests are then inspected. trataRetorno and
 * le_codigo_servico_json are also called directly, so reply parsing is covered without the
 * network. A reply the classes cannot read gives 0 and no tree, whatever its HTTP status.
 */
#include "service/requisicoes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "ambiente_servico.h"
#include "service/cliente_http.h"
#include "service/enderecos.h"

namespace {

using Requisicoes = teste::AmbienteServico;

// Builds a client for one path of a given loopback service, so a test can aim at the fixture's
// servico or at a local one programmed with its own reply.
ClienteHttpJson cliente_de(const kit::ServicoLocal& servico, const char* caminho) {
    return ClienteHttpJson::prepara(servico.url(caminho));
}

TEST_F(Requisicoes, UmDocumentoComInformacoes) {
    const std::string documento = kit::documento_envio("factura").dump();
    ZelvaroExecuteEmissaoEnvioPY r;
    // One document is queued, and executa returns 1 when the reply reads as an answer.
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
    // The sent element must be the input plus "Informacoes" only. The body must equal its compact
    // dump in brackets, so the document is parsed and written again rather than copied as text.
    nlohmann::json esperado = nlohmann::json::parse(documento);
    esperado["Informacoes"] = enviado[0]["Informacoes"];
    EXPECT_EQ(enviado[0], esperado);
    EXPECT_EQ(corpo, "[" + esperado.dump() + "]");
    EXPECT_EQ(enviado[0]["Informacoes"]["Framework"], "ZelvaroFramework");
    EXPECT_EQ(g[0].metodo, "POST");
    EXPECT_EQ(g[0].caminho, kit::CAMINHO_EMISSAO_FW);
}

// Bodies differ by class. ZelvaroExecuteEmissao joins the documents' text unchanged inside
// brackets, spacing and key order included. The lot class unwraps its one array and rewrites it
// compact with keys sorted. The event class adds "Informacoes", so it is checked only for that
// member. Bytes that are not valid UTF-8 pass through raw instead of failing.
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
        // An empty expected body marks a case that is checked by structure rather than by text.
        if (caso.corpo.empty()) {
            auto v = nlohmann::json::parse(corpo);
            EXPECT_TRUE(v.is_array() && v[0].contains("Informacoes"));
        } else {
            EXPECT_EQ(corpo, caso.corpo);
        }
    }
    // With nothing queued, obtemDocumentos reports no documents.
    ZelvaroExecuteEmissao vazio;
    EXPECT_FALSE(vazio.obtemDocumentos());
}

TEST_F(Requisicoes, TokenETemposDoCliente) {
    configuraCredenciais();
    ConfiguracaoEmissao& g = configuracaoGlobal();
    // With 5 and 30 in these settings, the client reads 10 for connecting and 40 in all after
    // executa, so its times are not these values as written.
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
    // The token is stored only after the first request, so that request goes without an
    // Authorization header and the second carries the stored value as it is. The value must never
    // appear in the log.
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

// A token the service answers 401 or 403 to is no longer usable, in this
// process or the next: it leaves the settings file. A token stored since
// under the same name (another value) is kept.
TEST_F(Requisicoes, TokenRecusadoPeloServico) {
    const std::string nome = "CRYPTO.ZELVARO_AUTH.AT1234567422";
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        // Forgets the in-process token state so each status starts clean. It is called again below
        // to act as a new process.
        reinicia_estado_token();
        configuraCredenciais();
        configuracaoGlobal().gravaValor(nome, "tok-A");
        // The token is saved to the file first, so the refusal has to remove it there as well as
        // in memory.
        ASSERT_TRUE(configuracaoGlobal().salvaArquivo());
        ASSERT_TRUE(token_utilizavel(configuracaoGlobal()));
        kit::ServicoLocal local;
        local.programa(kit::CAMINHO_EMISSAO, kit::RespostaRoteirizada::json(R"({"Message": "Unauthorized"})", status));
        ZelvaroExecuteEmissao r;
        r.adicionaItem({"{}", std::nullopt});
        ClienteHttpJson c = cliente_de(local, kit::CAMINHO_EMISSAO);
        // A 401 or 403 makes executa return 0 although the token was sent, and the refusal makes
        // the token unusable at once.
        EXPECT_EQ(r.executa(nullptr, c), 0);
        EXPECT_EQ(local.requisicoes().at(0).cabecalho("Authorization"), "tok-A");
        EXPECT_FALSE(token_utilizavel(configuracaoGlobal()));
        // A new process: nothing remembered but the file.
        reinicia_estado_token();
        Configuracao arquivo(teste::ARQUIVO_CONFIGURACAO);
        ASSERT_TRUE(arquivo.carregaArquivo());
        // Only the token entry leaves the file; other settings such as RUC stay.
        EXPECT_TRUE(arquivo.pegaValor("RUC"));
        EXPECT_FALSE(arquivo.pegaValor(nome));
        EXPECT_FALSE(token_utilizavel(arquivo));
    }
    // The refusal of an older token leaves a newer one alone.
    configuracaoGlobal().gravaValor(nome, "tok-B");
    // A refusal is matched by value: refusing "tok-A" leaves the newer "tok-B" under the same name
    // usable, and neither value is logged.
    marca_token_recusado("tok-A");
    EXPECT_TRUE(token_utilizavel(configuracaoGlobal()));
    EXPECT_EQ(log.novos().find("tok-"), std::string::npos);
}

// The tree of a readable answer; a reply that is not one builds nothing
// and reads as 0. Every case queues as many documents as it names.
TEST_F(Requisicoes, ArvoreDaResposta) {
    struct Caso {
        const char* nome;
        std::string resposta;
        // Number of placeholder documents queued before the reply is read.
        std::size_t enviados;
        // Whether trataRetorno must return 1 and build the tree.
        bool arvore;
        // Text of each "Documento" child, in order; receipts are written compact with their keys
        // sorted.
        std::vector<std::string> documentos;
        // Expected code and description, defaulting to a success.
        const char* codigo = "100";
        const char* descricao = "ok";
    };
    // With code 100 or 0, "ListadoDocumentos" must be an array with at least one entry per queued
    // document, and extra entries are kept: two entries for one document pass, one for two does
    // not. Any other whole code, such as 300, 400 or -1, is an answer whatever the list holds, and
    // only array entries become documents. A code that is not a whole number, or a root that is
    // not an object, leaves the reply unread.
    const Caso casos[] = {
        {"lista vazia sem documentos", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": []})", 0, true, {}},
        {"dois recibos", R"({"Encabezado": {"CodMensaje": "100", "DescMensaje": "ok"}, "ListadoDocumentos": [{"b": 1, "a": "x"}, 7]})",
         2, true, {R"({"a":"x","b":1})", "7"}},
        {"um recibo para dois documentos", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": [{}]})",
         2, false, {}},
        {"dois recibos para um documento", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": [1, 2]})",
         1, true, {"1", "2"}},
        {"lista vazia para um documento", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": []})", 1,
         false, {}},
        {"lista objeto", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": {}})", 0, false, {}},
        // A missing description is an empty text.
        {"sem DescMensaje", R"({"Encabezado": {"CodMensaje": 100}, "ListadoDocumentos": []})", 0, true, {}, "100", ""},
        {"CodMensaje nao numerico", R"({"Encabezado": {"CodMensaje": "ok", "DescMensaje": "ok"}, "ListadoDocumentos": []})", 0, false, {}},
        {"HTML", kit::RespostaRoteirizada::html().corpo, 0, false, {}},
        {"truncada", R"({"Encabezado": {"CodMensaje": 100, "Desc)", 0, false, {}},
        {"lixo", kit::RespostaRoteirizada::lixo().corpo, 1, false, {}},
        // A rejection of the batch is an answer whatever its list holds.
        {"300 sem lista", R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}})", 1, true, {}, "300", "Rechazado"},
        {"300 lista vazia", R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": []})", 2, true, {},
         "300", "Rechazado"},
        {"300 lista objeto", R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": {"a": 1}})", 1,
         true, {}, "300", "Rechazado"},
        {"300 com uma entrada para dois", R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": [{"c": 3}]})",
         2, true, {R"({"c":3})"}, "300", "Rechazado"},
        {"\"400\" em texto sem lista", R"({"Encabezado": {"CodMensaje": "400", "DescMensaje": "JSON invalido"}})", 1, true, {}, "400",
         "JSON invalido"},
        {"-1 sem lista", R"({"Encabezado": {"CodMensaje": -1, "DescMensaje": "x"}})", 1, true, {}, "-1", "x"},
        // A success needs an entry per document.
        {"100 sem lista", R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}})", 0, false, {}},
        {"0 lista vazia para um documento", R"({"Encabezado": {"CodMensaje": 0, "DescMensaje": "ok"}, "ListadoDocumentos": []})", 1,
         false, {}},
        // A batch code that is not a whole number leaves the answer unread.
        {"codigo decimal", R"({"Encabezado": {"CodMensaje": 300.5, "DescMensaje": "x"}})", 1, false, {}},
        {"codigo com letras depois", R"({"Encabezado": {"CodMensaje": "300x", "DescMensaje": "x"}})", 1, false, {}},
        {"codigo 300.0", R"({"Encabezado": {"CodMensaje": "300.0", "DescMensaje": "x"}})", 1, true, {}, "300", "x"},
        {"codigo vazio", R"({"Encabezado": {"CodMensaje": "", "DescMensaje": "x"}})", 1, false, {}},
        {"codigo logico", R"({"Encabezado": {"CodMensaje": true, "DescMensaje": "x"}})", 1, false, {}},
        {"300 sem DescMensaje", R"({"Encabezado": {"CodMensaje": 300}})", 1, true, {}, "300", ""},
        {"vetor na raiz", R"([{"Encabezado": {"CodMensaje": 300, "DescMensaje": "x"}}])", 1, false, {}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ZelvaroExecuteEmissao r;
        for (std::size_t i = 0; i < caso.enviados; ++i) r.adicionaItem({"{}", std::nullopt});
        // trataRetorno returns 1 exactly when the tree is built; otherwise the root gets no
        // "MensagemItem".
        EXPECT_EQ(r.trataRetorno(caso.resposta), caso.arvore ? 1 : 0);
        ItemRetorno* item = r.raiz().buscaFilho("MensagemItem");
        ASSERT_EQ(item != nullptr, caso.arvore);
        if (!item) continue;
        // The item's value is "0" and it hangs straight from the root. "Mensagem" keeps the reply
        // text unchanged. Child names are matched with their case, so "codigo" is not found.
        EXPECT_EQ(item->valor(), "0");
        EXPECT_EQ(item->pai(), &r.raiz());
        EXPECT_EQ(item->buscaFilho("Mensagem")->valor(), caso.resposta);
        EXPECT_EQ(item->buscaFilho("Codigo")->valor(), caso.codigo);
        EXPECT_EQ(item->buscaFilho("Descricao")->valor(), caso.descricao);
        EXPECT_EQ(item->buscaFilho("codigo"), nullptr);
        ItemRetorno* docs = item->buscaFilho("Documentos");
        ASSERT_NE(docs, nullptr);
        std::vector<std::string> textos;
        // A child without a value would show as "<nulo>" and fail the comparison.
        for (const auto& f : docs->filhos()) {
            EXPECT_EQ(f->nome(), "Documento");
            textos.push_back(f->valor().value_or("<nulo>"));
        }
        EXPECT_EQ(textos, caso.documentos);
    }
}

// The batch code as the tree gives it: a whole number within 32 bits, as
// text (blanks around it, a sign, a fraction of zeros only) or as a JSON
// number with no fraction. Anything else makes the answer unreadable.
TEST_F(Requisicoes, CodigoDoLoteEhOInteiroDoSeuTexto) {
    struct Caso {
        const char* codigo;  // JSON of "CodMensaje"; nullptr: absent
        // The code text the tree must hold, or nullopt when the reply must be unreadable.
        std::optional<std::string> lido;
    };
    // The JSON number 1.5e2 is accepted as 150, but the text "1e2" is not. "100." and "+ 100"
    // fail. 2147483647 and -2147483648 pass, while 2147483648 is out of range.
    const Caso casos[] = {
        {"100", "100"},
        {R"("100")", "100"},
        {"100.0", "100"},
        {R"("100.0")", "100"},
        {R"("+100")", "100"},
        {R"(" 100")", "100"},
        {R"("100 ")", "100"},
        {R"("\t\n100")", "100"},
        {R"("100.00")", "100"},
        {"1.5e2", "150"},
        {R"("-300")", "-300"},
        {"2147483647", "2147483647"},
        {R"("-2147483648")", "-2147483648"},
        {"100.7", std::nullopt},
        {R"("100.5")", std::nullopt},
        {R"("100.")", std::nullopt},
        {R"("1e2")", std::nullopt},
        {R"("100abc")", std::nullopt},
        {R"("100 0")", std::nullopt},
        {"-300.9", std::nullopt},
        {"99999999999", std::nullopt},
        {R"("99999999999")", std::nullopt},
        {R"("2147483648")", std::nullopt},
        {"-99999999999", std::nullopt},
        {"1e30", std::nullopt},
        {R"("abc")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("  ")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("+ 100")", std::nullopt},
        {R"("x100")", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[100]", std::nullopt},
        {R"({"v": 100})", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.codigo ? caso.codigo : "ausente");
        nlohmann::json encabezado = {{"DescMensaje", "x"}};
        // CodMensaje is parsed from JSON text, so a number and the same digits in a string are
        // separate cases; nullptr leaves the member out.
        if (caso.codigo) encabezado["CodMensaje"] = nlohmann::json::parse(caso.codigo);
        // An empty list and no queued documents mean only the code decides whether the reply is
        // read.
        const std::string resposta =
            nlohmann::json{{"Encabezado", encabezado}, {"ListadoDocumentos", nlohmann::json::array()}}.dump();
        ZelvaroExecuteEmissao r;
        EXPECT_EQ(r.trataRetorno(resposta), caso.lido ? 1 : 0);
        ItemRetorno* item = r.raiz().buscaFilho("MensagemItem");
        ASSERT_EQ(item != nullptr, caso.lido.has_value());
        if (item) {
            EXPECT_EQ(item->buscaFilho("Codigo")->valor(), caso.lido);
        }

        // The same reading for a receipt's code.
        const std::optional<std::int32_t> direto =
            caso.codigo ? le_codigo_servico_json(nlohmann::json::parse(caso.codigo)) : std::nullopt;
        EXPECT_EQ(direto ? std::optional<std::string>(std::to_string(*direto)) : std::nullopt, caso.lido);
    }
}

// What the request classes make of each kind of reply over the wire: only
// a readable service answer is an answer, whatever the HTTP status; every
// other reply reads as none (0, no tree), like a time-out.
TEST_F(Requisicoes, SoRespostaLegivelEhResposta) {
    // One byte more than the client's response limit.
    constexpr std::size_t MAIS_QUE_O_LIMITE = ClienteHttpJson::TAMANHO_MAXIMO_RESPOSTA + 1;
    using R = kit::RespostaRoteirizada;
    enum class Classe { Emissao, Lote, Evento, Consulta, Referencia };
    struct Caso {
        const char* nome;
        Classe classe;
        R resposta;
        // 1 when the reply must count as an answer, 0 when it must read as none.
        int resultado;
    };
    const std::string semEntradas = R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": []})";
    const std::string umRecibo = R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": [{}]})";
    const std::string rejeicao = R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}})";
    const std::string rejeicaoListaVazia = R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": []})";
    // HTTP status alone decides nothing: a readable 500 is an answer, and a JSON 401 without the
    // service's header is not. The reference class reads no envelope and takes HTML under 200 and
    // JSON under 500. It does not take HTML under 502 or an oversized reply.
    const Caso casos[] = {
        {"emissao 200 legivel", Classe::Emissao, R::padrao(), 1},
        {"emissao 500 legivel", Classe::Emissao, R::padrao(500), 1},
        {"emissao 500 sem corpo", Classe::Emissao, R::vazia(500), 0},
        {"emissao 500 JSON sem entradas", Classe::Emissao, R::json(R"({"erro": 1})", 500), 0},
        {"emissao 502 HTML", Classe::Emissao, R::html(502), 0},
        {"emissao 200 HTML", Classe::Emissao, R::html(200), 0},
        {"emissao lixo", Classe::Emissao, R::lixo(), 0},
        {"emissao truncada", Classe::Emissao, R::truncada(), 0},
        {"emissao sem entrada para o documento", Classe::Emissao, R::json(semEntradas), 0},
        {"emissao 300 sem lista", Classe::Emissao, R::json(rejeicao), 1},
        {"emissao \"400\" em texto com status 400", Classe::Emissao,
         R::json(R"({"Encabezado": {"CodMensaje": "400", "DescMensaje": "JSON invalido"}})", 400), 1},
        {"lote de dois 300 lista vazia", Classe::Lote, R::json(rejeicaoListaVazia), 1},
        {"evento 300 sem lista", Classe::Evento, R::json(rejeicao), 1},
        {"consulta 300 sem lista", Classe::Consulta, R::json(rejeicao), 1},
        {"emissao excessiva", Classe::Emissao, R::excessiva(MAIS_QUE_O_LIMITE, true), 0},
        {"lote de dois com dois recibos", Classe::Lote, R::padrao(), 1},
        {"lote de dois com um recibo", Classe::Lote, R::json(umRecibo), 0},
        {"evento 401 JSON", Classe::Evento, R::json(R"({"Message": "Unauthorized"})", 401), 0},
        {"evento legivel", Classe::Evento, R::padrao(), 1},
        {"consulta lista vazia", Classe::Consulta, R::json(semEntradas), 1},
        {"consulta HTML", Classe::Consulta, R::html(502), 0},
        {"referencia 200 nao JSON", Classe::Referencia, R::html(200), 1},
        {"referencia 500 JSON", Classe::Referencia, R::json(R"({"erro": 1})", 500), 1},
        {"referencia 502 HTML", Classe::Referencia, R::html(502), 0},
        {"referencia excessiva", Classe::Referencia, R::excessiva(MAIS_QUE_O_LIMITE, false), 0},
    };
    // Carries every filter ConsultaComValoresCodificados uses, since without DescSerie the query
    // class fails before sending.
    const std::string consulta = R"({"Filtros": {"NumDocumentoInicial": 1, "NumDocumentoFinal": 2, "CodTipoDocumento": 1,
        "NumTimbrado": "1", "CodPuntoExpedicion": "001", "CodEstadoDocumento": 2, "DescSerie": "", "FechEmisionInicial": "",
        "FechEmisionFin": ""}, "Parametros": {"AccImpresion": "N"}})";
    kit::ServicoLocal local;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Each case must cause exactly one request on the shared local service, counted from
        // before it.
        const std::size_t antes = local.quantidade();
        std::unique_ptr<NfeWS> r;
        const char* caminho = kit::CAMINHO_EMISSAO;
        switch (caso.classe) {
            case Classe::Emissao:
                r = std::make_unique<ZelvaroExecuteEmissao>();
                r->adicionaItem({R"({"EnvioPY": {"IdDocumento": {"DescCDC": "1"}}})", std::nullopt});
                break;
            case Classe::Lote:
                r = std::make_unique<ZelvaroExecuteEmissaoLote>();
                // One array holding two documents, so the lot is checked against two entries: two
                // receipts pass, one does not.
                r->adicionaItem({R"([{"a": 1}, {"a": 2}])", std::nullopt});
                break;
            case Classe::Evento:
                r = std::make_unique<ZelvaroExecuteEvento>();
                r->adicionaItem({R"({"CodTipoEvento": 1})", std::nullopt});
                caminho = kit::CAMINHO_EVENTO;
                break;
            case Classe::Consulta:
                r = std::make_unique<ZelvaroExecuteConsulta>();
                r->adicionaItem({consulta, std::nullopt});
                caminho = kit::CAMINHO_CONSULTA;
                break;
            case Classe::Referencia:
                r = std::make_unique<ZelvaroExecuteConsultaZelvaro>();
                r->adicionaItem({R"({"TipoDocumentoInterno": 3})", std::nullopt});
                caminho = "/amonedas_api.aspx";
                break;
        }
        local.programa(caminho, caso.resposta);
        ClienteHttpJson c = cliente_de(local, caminho);
        // One attempt only, so an unreadable reply is not retried and the request count stays
        // exact.
        r->defineTentativas(1);
        EXPECT_EQ(r->executa(nullptr, c), caso.resultado);
        EXPECT_EQ(local.quantidade(), antes + 1);
        // A tree exists exactly when the result is 1.
        EXPECT_EQ(r->raiz().primeiroFilho() != nullptr, caso.resultado == 1);
    }
}

// A refused connection is tried the default three times and ends as 0 with no tree. The log
// records both the communication error and the failed call.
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

// An empty reply reads as none (0) and causes exactly one request on the service.
TEST_F(Requisicoes, RespostaVaziaParaAsTentativas) {
    servico.programa(kit::CAMINHO_EMISSAO, kit::RespostaRoteirizada::vazia());
    ZelvaroExecuteEmissao r;
    r.adicionaItem({"{}", std::nullopt});
    ClienteHttpJson c = cliente_de(servico, kit::CAMINHO_EMISSAO);
    EXPECT_EQ(r.executa(nullptr, c), 0);
    EXPECT_EQ(servico.quantidade(), 1u);
}

// The query goes as a GET with an empty body. Filters come first, then parameters, in a fixed
// order. Values are percent-encoded ("&" as %26, "=" as %3D, space as %20), and the number 9.7 is
// cut to 9.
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

    // Without DescSerie the query cannot be built: enviaWS logs the exception and returns -1
    // before anything is sent, so the count stays 1.
    ZelvaroExecuteConsulta semSerie;
    nlohmann::json d = nlohmann::json::parse(documento);
    d["Filtros"].erase("DescSerie");
    semSerie.adicionaItem({d.dump(), std::nullopt});
    std::optional<std::string> resposta;
    EXPECT_EQ(semSerie.enviaWS(c, resposta), -1);
    EXPECT_EQ(servico.quantidade(), 1u);
    EXPECT_NE(log.novos().find("ZelvaroExecuteConsulta::enviaWS - Excecao:"), std::string::npos);
}

// The reference request sends a GET to the path and query from endereco_referencia(6), with the
// document text unchanged as its body. The reply is not read as an envelope: all of it goes to
// "Mensagem", with code "100" and description "Resposta recebida" filled in.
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
