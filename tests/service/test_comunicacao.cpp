/*
 * Tests for the batch communicators (emission, contingency emission, events and queries), run
 * against the scripted service from the fixture or a per-case local one. Each test creates fake
 * documents, hands them to a communicator by pointer, calls executa, and then checks the returned
 * code, state, message, per-document results and the requests the service received. Contingency is
 * read from the "PY" state configuration that the fixture registers. Contingency tests reset that
 * configuration, set CONTINGENCIA_RETARDO, and point a URL at a refusing port to stand for a
 * service that is down. Documents are always added before executa, and results are read after it.
 */
#include "service/comunicacao.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambiente_servico.h"
#include "documento_falso.h"

namespace {

using teste::DocumentoFalso;

// Builds a document body whose number shows which document reached the service and which receipt
// came back: envio(2) sends NumDocumento "2" and DescCDC "CDC2", which the first test finds again
// as NumCDC.
std::string envio(int numero) {
    nlohmann::json d;
    d["EnvioPY"]["IdDocumento"] = {{"NumDocumento", std::to_string(numero)},
                                   {"NumTimbrado", "12345678"},
                                   {"DescSerie", "AA"},
                                   {"DescCDC", "CDC" + std::to_string(numero)}};
    d["XMLBase64"] = "PHJERS8+";
    return d.dump();
}

// Returns a result's receipt as text, so tests can compare it as a string or parse it as JSON.
std::string texto_recibo(const ResultadoDocumento& r) { return copia_texto_recibo(r); }

class Comunicacao : public teste::AmbienteServico {
protected:
    // Calls the base setup first, then registers state 1 "PY". The tests read its contingency
    // through py after the communicators have run, so that is the configuration the communicators
    // change.
    void SetUp() override {
        AmbienteServico::SetUp();
        py = std::make_shared<configuracao_uf>(1, "PY");
        configuracaoGlobal().adicionaConfiguracaoUF(py);
    }
    std::shared_ptr<configuracao_uf> py;
};

// A document that fails to build is kept out of the request but still gets a result. Results
// follow insertion order: the failure comes first and the accepted document second.
TEST_F(Comunicacao, AceitoComRecibosPareados) {
    DocumentoFalso falha(envio(1), DocumentoGeral::TIPO_DE_ENVIO_PY, 1001, "Falta RUC");
    DocumentoFalso bom(envio(2), DocumentoGeral::TIPO_DE_ENVIO_PY);
    bom.mensagemPromocional = "promo";
    bom.imprimeRecibo = false;
    ComunicaZelvaroEmissaoEnvioPY c;
    c.adicionaDocumento(&falha);
    c.adicionaDocumento(&bom);
    // executa returns the batch code, which here is the service's 100.
    EXPECT_EQ(c.executa(), 100);
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_ACEITO);
    EXPECT_EQ(c.mensagem(), "Lote recibido con exito.");
    // After the run the communicator holds no documents.
    EXPECT_EQ(c.quantidadeDocumentos(), 0u);
    auto g = servico.requisicoes();
    ASSERT_EQ(g.size(), 1u);
    // The request body is a JSON array with one element per document sent, so only document "2"
    // appears in it.
    auto corpo = nlohmann::json::parse(g[0].corpo);
    ASSERT_EQ(corpo.size(), 1u);
    EXPECT_EQ(corpo[0]["EnvioPY"]["IdDocumento"]["NumDocumento"], "2");
    // Takes the results out of the communicator and keeps them here, so the checks below read this
    // copy.
    auto r = c.retiraResultados();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->documento, &falha);
    EXPECT_EQ(r[0]->codigo, 1001);
    EXPECT_EQ(r[0]->descricao, "Falta RUC");
    // A document that failed to build gets a receipt made from its error code alone.
    EXPECT_EQ(texto_recibo(*r[0]), "{\"ReciboErro\": 1001}");
    EXPECT_EQ(r[1]->documento, &bom);
    EXPECT_EQ(r[1]->codigo, 100);
    EXPECT_EQ(r[1]->descricao, "Aprobado");
    ASSERT_TRUE(r[1]->recibo);
    // Fields set on the document before sending show up on the accepted document's receipt.
    EXPECT_EQ(r[1]->recibo->mensagemPromocional, "promo");
    EXPECT_FALSE(r[1]->recibo->imprimeRecibo);
    EXPECT_EQ(nlohmann::json::parse(texto_recibo(*r[1]))["NumCDC"], "CDC2");
}

// Each row scripts one service answer, or none, and states the expected outcome.
TEST_F(Comunicacao, TabelaDeDesfechos) {
    // In the table, the rows with estado 3 are exactly the ones that expect code 0, no message and
    // contingency 1.
    struct Caso {
        const char* nome;
        std::optional<kit::RespostaRoteirizada> resposta;  // nothing: service down
        std::vector<std::uint32_t> erros;                   // one document each
        std::uint32_t estado;
        std::int32_t codigo;
        std::optional<std::string> mensagem;
        std::size_t requisicoes;
        std::vector<std::int32_t> codigos;
        int contingencia;
    };
    // Examples the rows trace: a batch code " 100.0" is read as 100 and "+300" as 300, while
    // "300x" and "x300" count as no answer. An HTTP 500 with the default readable body is still
    // accepted with 100. A batch code 0 with an entry of 101 ends accepted with code 100, message
    // "?" and result 101. When every document fails to build, no request is made and the results
    // carry the build errors 5 and 6.
    const Caso casos[] = {
        {"todos falham: sem conexao", kit::RespostaRoteirizada::json("{}"), {5, 6}, 2, 100,
         "Documentos processadosDocumentos processados", 0, {5, 6}, 0},
        {"300 com o recibo", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": [{"RetornosZelvaro": [{"CodRetorno": "300", "DescRetorno": "Rechazado"}]}]})"),
         {0}, 2, 300, "Rechazado", 1, {300}, 0},
        // The service's rejection of the batch, whatever its list holds:
        // reported as sent, contingency left alone.
        {"300 lista vazia", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": []})"),
         {0}, 2, 300, "Rechazado", 1, {}, 0},
        {"300 sem lista", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}})"),
         {0}, 2, 300, "Rechazado", 1, {}, 0},
        {"300 lista objeto", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": {}})"),
         {0}, 2, 300, "Rechazado", 1, {}, 0},
        {"\"400\" em texto sem lista", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": "400", "DescMensaje": "JSON invalido"}})", 400),
         {0}, 2, 400, "JSON invalido", 1, {}, 0},
        // A success that says nothing about the document sent is no answer.
        {"100 sem entradas", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": []})"),
         {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"0 sem lista", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 0, "DescMensaje": "?"}})"),
         {0}, 3, 0, std::nullopt, 1, {}, 1},
        // The batch code is a whole number (text or JSON number); anything
        // else is no answer. A missing description is an empty text.
        {"codigo com letras depois do inteiro", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": "300x", "DescMensaje": "Rechazado"}})"),
         {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"codigo \"+300\"", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": "+300", "DescMensaje": "Rechazado"}})"),
         {0}, 2, 300, "Rechazado", 1, {}, 0},
        {"codigo sem inteiro", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": "x300", "DescMensaje": "Rechazado"}})"),
         {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"300 sem texto", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 300}, "ListadoDocumentos": []})"),
         {0}, 2, 300, "", 1, {}, 0},
        {"\" 100.0\" sem texto", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": " 100.0"}, "ListadoDocumentos": [{"RetornosZelvaro": [{"CodRetorno": "100"}]}]})"),
         {0}, 1, 100, "", 1, {100}, 0},
        {"0 com recibo", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 0, "DescMensaje": "?"}, "ListadoDocumentos": [{"RetornosZelvaro": [{"CodRetorno": "101"}]}]})"),
         {0}, 1, 100, "?", 1, {101}, 0},
        // An entry without a readable code is no rejection of its document.
        {"recibo sem codigo", kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": [{"RetornosZelvaro": [{"CodRetorno": "x"}]}]})"),
         {0}, 1, 100, "ok", 1, {GerenteComunica::CODIGO_SEM_LEITURA}, 0},
        {"500 legivel", kit::RespostaRoteirizada::padrao(500), {0}, 1, 100, "Lote recibido con exito.", 1, {100}, 0},
        {"pagina HTML", kit::RespostaRoteirizada::html(), {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"500 com corpo", kit::RespostaRoteirizada::json(R"({"erro": 1})", 500), {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"lixo", kit::RespostaRoteirizada::lixo(), {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"truncada", kit::RespostaRoteirizada::truncada(), {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"corpo vazio", kit::RespostaRoteirizada::vazia(), {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"500 sem corpo", kit::RespostaRoteirizada::vazia(500), {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"fechada no meio", kit::RespostaRoteirizada::fechaNoMeio(std::string(200, 'x')), {0}, 3, 0, std::nullopt, 1, {}, 1},
        {"servico fora", std::nullopt, {0, 0}, 3, 0, std::nullopt, 0, {}, 1},
    };
    // A reset ends contingency at once.
    configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Each row must start out of contingency so that its own contingency column is meaningful.
        // The ASSERT stops the row if the reset did not take.
        py->resetaContingencia();
        ASSERT_EQ(py->contingencia(), 0);
        // Every row gets a fresh local service and a refusing port. When a row has no scripted
        // answer, the URL points at the port, so nothing is ever answered.
        kit::ServicoLocal local;
        kit::PortaRecusada recusada;
        configuracaoGlobal().gravaValor("URLEmisionFW", caso.resposta ? local.url(kit::CAMINHO_EMISSAO_FW).c_str()
                                                                      : recusada.url(kit::CAMINHO_EMISSAO_FW).c_str());
        if (caso.resposta) local.programa(kit::CAMINHO_EMISSAO_FW, *caso.resposta);
        // The documents are owned here and outlive executa, because the communicator and its
        // results only hold pointers to them.
        std::vector<std::unique_ptr<DocumentoFalso>> docs;
        ComunicaZelvaroEmissaoEnvioPY c;
        for (std::size_t i = 0; i < caso.erros.size(); ++i) {
            // The document numbers start at 0. A nonzero entry in erros makes that document fail
            // to build with that code.
            docs.push_back(std::make_unique<DocumentoFalso>(envio(static_cast<int>(i)), DocumentoGeral::TIPO_DE_ENVIO_PY,
                                                            caso.erros[i], "erro"));
            c.adicionaDocumento(docs.back().get());
        }
        // The value returned by executa must match codigo() afterwards.
        EXPECT_EQ(c.executa(), caso.codigo);
        EXPECT_EQ(c.estado(), caso.estado);
        EXPECT_EQ(c.codigo(), caso.codigo);
        EXPECT_EQ(c.mensagem(), caso.mensagem);
        EXPECT_EQ(local.quantidade(), caso.requisicoes);
        std::vector<std::int32_t> codigos;
        for (const auto& r : c.resultados()) codigos.push_back(r->codigo);
        // Result codes are compared in document order, and an empty list means no result at all.
        EXPECT_EQ(codigos, caso.codigos);
        EXPECT_EQ(py->contingencia(), caso.contingencia);
    }
}

// Each entry's "CodRetorno" is read as the batch code is. In an accepted
// batch an entry with no readable code is no answer for its own document
// (its result carries CODIGO_SEM_LEITURA); in a rejected batch it is part
// of the service's rejection.
TEST_F(Comunicacao, CodigoDeCadaEntrada) {
    using nlohmann::json;
    // Builds one ListadoDocumentos entry. std::nullopt leaves CodRetorno out, which is a different
    // case from a JSON null.
    auto entrada = [](const std::optional<json>& codigo) {
        json retorno = {{"DescRetorno", "texto"}};
        if (codigo) retorno["CodRetorno"] = *codigo;
        return json{{"RetornosZelvaro", json::array({retorno})}};
    };
    // lote is the batch code, sent as text. codigo and semResposta are what the second document
    // should end with.
    struct Caso {
        const char* nome;
        const char* lote;
        json entrada;
        std::int32_t codigo;
        bool semResposta;
    };
    // Traced cases: "100.0", "+100", " 100" and "100 " all read as 100. An empty text, "abc",
    // null, a missing key, a missing RetornosZelvaro or a non-object entry each give
    // CODIGO_SEM_LEITURA. Under batch 300 the missing code still gives that code, but the document
    // is not marked without answer.
    const Caso casos[] = {
        {"\"100\"", "100", entrada(json("100")), 100, false},
        {"100", "100", entrada(json(100)), 100, false},
        {"100.0", "100", entrada(json(100.0)), 100, false},
        {"\"100.0\"", "100", entrada(json("100.0")), 100, false},
        {"\"+100\"", "100", entrada(json("+100")), 100, false},
        {"\" 100\"", "100", entrada(json(" 100")), 100, false},
        {"\"100 \"", "100", entrada(json("100 ")), 100, false},
        {"\"300\"", "100", entrada(json("300")), 300, false},
        {"\"0\"", "100", entrada(json("0")), 0, false},
        {"sem CodRetorno", "100", entrada(std::nullopt), GerenteComunica::CODIGO_SEM_LEITURA, true},
        {"\"abc\"", "100", entrada(json("abc")), GerenteComunica::CODIGO_SEM_LEITURA, true},
        {"\"\"", "100", entrada(json("")), GerenteComunica::CODIGO_SEM_LEITURA, true},
        {"null", "100", entrada(json(nullptr)), GerenteComunica::CODIGO_SEM_LEITURA, true},
        {"sem RetornosZelvaro", "100", json::object(), GerenteComunica::CODIGO_SEM_LEITURA, true},
        {"entrada que nao e objeto", "100", json(7), GerenteComunica::CODIGO_SEM_LEITURA, true},
        {"lote 0 sem CodRetorno", "0", entrada(std::nullopt), GerenteComunica::CODIGO_SEM_LEITURA, true},
        {"lote 300 sem CodRetorno", "300", entrada(std::nullopt), GerenteComunica::CODIGO_SEM_LEITURA, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // The document in front is answered (refused under a batch that
        // is); the second one's entry is the case.
        const std::int32_t frente = std::string_view(caso.lote) == "300" ? 300 : 100;
        // Both entries are listed in document order, and the first entry's code is sent as text.
        const json corpo = {{"Encabezado", {{"CodMensaje", caso.lote}, {"DescMensaje", "x"}}},
                            {"ListadoDocumentos", json::array({entrada(json(std::to_string(frente))), caso.entrada})}};
        servico.programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::json(corpo.dump()));
        DocumentoFalso primeiro(envio(1), DocumentoGeral::TIPO_DE_ENVIO_PY);
        DocumentoFalso segundo(envio(2), DocumentoGeral::TIPO_DE_ENVIO_PY);
        ComunicaZelvaroEmissaoEnvioPY c;
        c.adicionaDocumento(&primeiro);
        c.adicionaDocumento(&segundo);
        c.executa();
        ASSERT_EQ(c.resultados().size(), 2u);
        EXPECT_EQ(c.resultados()[0]->codigo, frente);
        // The front document always has an answer, whatever the batch code.
        EXPECT_FALSE(c.semResposta(&primeiro));
        EXPECT_EQ(c.resultados()[1]->documento, &segundo);
        EXPECT_EQ(c.resultados()[1]->codigo, caso.codigo);
        EXPECT_EQ(c.semResposta(&segundo), caso.semResposta);
        // A null document pointer is never reported as being without an answer.
        EXPECT_FALSE(c.semResposta(nullptr));
    }
}

// Contingency started by a batch without answer; an accepted batch then
// schedules its end.
TEST_F(Comunicacao, ContingenciaDoEstado) {
    // Pointing URLEvento at a refusing port makes the first event batch go unanswered. That opens
    // contingency but schedules no end yet.
    kit::PortaRecusada recusada;
    configuracaoGlobal().gravaValor("URLEvento", recusada.url(kit::CAMINHO_EVENTO).c_str());
    DocumentoFalso evento(R"({"CodTipoEvento": 1})", DocumentoGeral::TIPO_EVENTO);
    ComunicaZelvaroEvento c;
    c.adicionaDocumento(&evento);
    c.executa();
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_SEM_RESPOSTA);
    EXPECT_EQ(c.codigo(), 0);
    EXPECT_FALSE(c.mensagem());
    EXPECT_EQ(py->contingencia(), 1);
    EXPECT_EQ(py->fimContingenciaAgendado(), 0u);

    // From here on, events go to the fixture's service. The one recorded request therefore belongs
    // to the second batch, since the first went to the refusing port.
    servico.apontaConfiguracao(configuracaoGlobal());
    DocumentoFalso outro(R"({"CodTipoEvento": 1})", DocumentoGeral::TIPO_EVENTO);
    ComunicaZelvaroEvento aceito;
    aceito.adicionaDocumento(&outro);
    EXPECT_EQ(aceito.executa(), 100);
    EXPECT_EQ(aceito.estado(), GerenteComunica::ESTADO_ACEITO);
    // Only the accepted batch schedules the end of contingency.
    EXPECT_NE(py->fimContingenciaAgendado(), 0u);
    auto g = servico.requisicoes();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].caminho, kit::CAMINHO_EVENTO);
}

// A batch the service rejects neither starts contingency nor schedules its
// end: a state in contingency stays in it, one out of it stays out.
TEST_F(Comunicacao, RejeicaoDoLoteDeixaAContingencia) {
    // The fixture service answers every event batch with a 300 rejection.
    servico.programa(kit::CAMINHO_EVENTO, kit::RespostaRoteirizada::json(R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}})"));
    servico.apontaConfiguracao(configuracaoGlobal());
    for (bool emContingencia : {true, false}) {
        SCOPED_TRACE(emContingencia);
        // The delay is 0 only around the reset, so the reset ends any earlier contingency at once.
        // It goes back to 120 before the batch, so the final check runs under a nonzero delay.
        configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
        py->resetaContingencia();
        ASSERT_EQ(py->contingencia(), 0);
        if (emContingencia) py->inicioContingencia();
        configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "120");
        DocumentoFalso evento(R"({"CodTipoEvento": 1})", DocumentoGeral::TIPO_EVENTO);
        ComunicaZelvaroEvento c;
        c.adicionaDocumento(&evento);
        EXPECT_EQ(c.executa(), 300);
        EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_REJEITADO);
        EXPECT_EQ(c.mensagem(), "Rechazado");
        // This rejection carries no list, so no per-document result is produced.
        EXPECT_TRUE(c.resultados().empty());
        EXPECT_EQ(py->contingencia(), emContingencia ? 1 : 0);
        EXPECT_EQ(py->fimContingenciaAgendado(), 0u);
    }
}

// The end of contingency is fixed by the first batch the service accepts:
// later accepted batches do not push it out, a failure while it is
// scheduled does not cancel it, and once it has come the next failure
// opens a new window.
TEST_F(Comunicacao, FimDaContingenciaMarcadoPeloPrimeiroAceite) {
    // The clock is fake and the time zone is UTC, so moving the clock is the only way time passes.
    // The delay is 120 seconds.
    kit::FusoHorario fuso("UTC");
    kit::RelogioFalso relogio(kit::hora_local(2024, 5, 6, 8));
    configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "120");
    kit::PortaRecusada recusada;
    // With noAr true the event reaches the fixture service and is accepted. With noAr false it
    // goes to the refusing port and gets no answer.
    auto envia = [&](bool noAr) {
        if (noAr) servico.apontaConfiguracao(configuracaoGlobal());
        else configuracaoGlobal().gravaValor("URLEvento", recusada.url(kit::CAMINHO_EVENTO).c_str());
        DocumentoFalso evento(R"({"CodTipoEvento": 1})", DocumentoGeral::TIPO_EVENTO);
        ComunicaZelvaroEvento c;
        c.adicionaDocumento(&evento);
        c.executa();
        return c.estado();
    };
    // Trace with t in seconds: a failure at t=0 opens contingency, and acceptance at t=10 fixes
    // the end at 130. Acceptance and failure at t=60 leave 130 in place. At t=129 the state is
    // still in contingency, and at t=130 it is out with nothing scheduled. An acceptance while out
    // schedules nothing. A new failure reopens contingency, acceptance then fixes 250, and t=250
    // ends it.
    enum Passo { FALHA, ACEITE, TEMPO };
    struct Caso {
        Passo passo;
        long segundos;  // TEMPO: how far the clock moves
        int contingencia;
        bool fimAgendado;
    } roteiro[] = {
        {FALHA, 0, 1, false},  {TEMPO, 10, 1, false}, {ACEITE, 0, 1, true},  {TEMPO, 50, 1, true},
        {ACEITE, 0, 1, true},  {FALHA, 0, 1, true},   {TEMPO, 69, 1, true},  {TEMPO, 1, 0, false},
        {ACEITE, 0, 0, false}, {FALHA, 0, 1, false},  {ACEITE, 0, 1, true},  {TEMPO, 119, 1, true},
        {TEMPO, 1, 0, false},
    };
    // Holds the end seen at the previous step, so the check below can tell whether a scheduled end
    // moved.
    std::uint32_t fim = 0;
    int i = 0;
    for (const Caso& c : roteiro) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (c.passo == TEMPO) {
            // Contingency ends on the clock alone: these steps send nothing, yet the expected
            // state changes.
            relogio.avanca(c.segundos);
        } else {
            EXPECT_EQ(envia(c.passo == ACEITE),
                      c.passo == ACEITE ? GerenteComunica::ESTADO_ACEITO : GerenteComunica::ESTADO_SEM_RESPOSTA);
        }
        EXPECT_EQ(py->contingencia(), c.contingencia);
        const std::uint32_t agendado = py->fimContingenciaAgendado();
        EXPECT_EQ(agendado != 0, c.fimAgendado);
        // While scheduled, the end stays where the first acceptance put it.
        if (fim != 0 && agendado != 0) {
            EXPECT_EQ(agendado, fim);
        }
        // Clearing fim when nothing is scheduled lets the next window set a new end without
        // comparing it to the old one.
        fim = agendado;
    }
}

// Of three queued documents only the first is emitted and answered. All three leave the queue, and
// the response body becomes the first document's receipt unchanged.
TEST_F(Comunicacao, ConsultaZelvaroSoOPrimeiro) {
    DocumentoFalso a(R"({"TipoDocumentoInterno": 3})", DocumentoGeral::TIPO_INTERNO);
    DocumentoFalso b(R"({"TipoDocumentoInterno": 4})", DocumentoGeral::TIPO_INTERNO);
    DocumentoFalso d(R"({"TipoDocumentoInterno": 5})", DocumentoGeral::TIPO_INTERNO);
    servico.programa("/amonedas_api.aspx", kit::RespostaRoteirizada::json(R"([{"Moneda": "PYG"}])"));
    ComunicaZelvaroConsultaZelvaro c;
    for (auto* x : {&a, &b, &d}) c.adicionaDocumento(x);
    EXPECT_EQ(c.executa(), 100);
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_ACEITO);
    EXPECT_EQ(a.emissoes, 1);
    EXPECT_EQ(b.emissoes, 0);
    EXPECT_EQ(d.emissoes, 0);
    auto g = servico.requisicoes();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].caminho, "/amonedas_api.aspx");
    ASSERT_EQ(c.resultados().size(), 1u);
    EXPECT_EQ(c.resultados()[0]->documento, &a);
    EXPECT_EQ(texto_recibo(*c.resultados()[0]), R"([{"Moneda": "PYG"}])");
    EXPECT_EQ(c.quantidadeDocumentos(), 0u);
}

// The response carries an entry with CodRetorno "100", but the query result keeps code 0 and no
// description. This communicator does not take per-document codes from receipt entries.
TEST_F(Comunicacao, ConsultaSemCodigosDosRecibos) {
    const std::string consulta = R"({"Filtros": {"NumDocumentoInicial": 1, "NumDocumentoFinal": 2, "CodTipoDocumento": 1,
        "NumTimbrado": "1", "CodPuntoExpedicion": "001", "CodEstadoDocumento": 2, "DescSerie": "", "FechEmisionInicial": "",
        "FechEmisionFin": ""}, "Parametros": {"AccImpresion": "N"}})";
    servico.programa(kit::CAMINHO_CONSULTA, kit::RespostaRoteirizada::json(
        R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": [{"RetornosZelvaro": [{"CodRetorno": "100"}]}]})"));
    DocumentoFalso d(consulta, DocumentoGeral::TIPO_CONSULTA);
    ComunicaZelvaroConsulta c;
    c.adicionaDocumento(&d);
    EXPECT_EQ(c.executa(), 100);
    ASSERT_EQ(c.resultados().size(), 1u);
    EXPECT_EQ(c.resultados()[0]->codigo, 0);
    EXPECT_FALSE(c.resultados()[0]->descricao);
}

// ---------------------------------------------------------------- contingency sender

TEST_F(Comunicacao, ReciboDeContingenciaByteAByte) {
    // Sends one contingency document and checks the receipt text down to the byte.
    nlohmann::json d;
    d["EnvioPY"]["IdDocumento"] = {{"NumDocumento", "42"}, {"NumTimbrado", "12345678"}, {"DescSerie", "AA"}, {"DescCDC", "C"}};
    d["XMLBase64"] = "PHJERS8+";
    DocumentoFalso doc(d.dump(), DocumentoGeral::TIPO_DE_CONTINGENCIA);
    ComunicaZelvaroEmissaoEnvioPYContingencia c;
    c.adicionaDocumento(&doc);
    // executa returns 0 here, while codigo() and mensagem() still report 100 and its text.
    EXPECT_EQ(c.executa(), 0);
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_CONTINGENCIA);
    EXPECT_EQ(c.codigo(), 100);
    EXPECT_EQ(c.mensagem(), "Lote recibido con exito.");
    ASSERT_EQ(c.resultados().size(), 1u);
    const ResultadoDocumento& r = *c.resultados()[0];
    EXPECT_EQ(r.codigo, 108);
    EXPECT_EQ(r.descricao, "Documento emitido en contingencia");
    EXPECT_EQ(r.documento, &doc);
    // The receipt has a fixed key order, ": " after each key and no space after commas.
    // CodTipoDocumento is "0" and CodEstadoDocumento is "99". The fields the document lacks are
    // empty texts, and XMLBase64 is copied from the document.
    EXPECT_EQ(texto_recibo(r),
              "{\"CodTipoDocumento\": \"0\",\"NumDocumento\": \"42\",\"NumTimbrado\": \"12345678\",\"DescSerie\": \"AA\","
              "\"CodEstadoDocumento\": \"99\",\"DescImpresion\": \"\",\"DescImpresionLink\": \"\",\"NumCDC\": \"C\","
              "\"NumProtocolo\": \"\",\"RetornosZelvaro\": [{\"CodRetorno\": \"108\",\"DescRetorno\": \"Documento emitido en "
              "contingencia\"}],\"XMLBase64\": \"PHJERS8+\"}");
    // The receipt object must be a DocumentoRecibo marked as a contingency receipt.
    auto* recibo = dynamic_cast<DocumentoRecibo*>(r.recibo.get());
    ASSERT_NE(recibo, nullptr);
    EXPECT_EQ(recibo->tipoRecibo, DocumentoRecibo::RECIBO_DE_CONTINGENCIA);
}

// Quotes, backslashes and UTF-8 bytes in document fields must come back unchanged after parsing. A
// missing NumTimbrado becomes an empty text.
TEST_F(Comunicacao, ContingenciaEscapaEMantemErros) {
    nlohmann::json d;
    d["EnvioPY"]["IdDocumento"] = {{"NumDocumento", "7"}, {"DescSerie", "A\"B\\"}, {"DescCDC", "C\xc3\x81"}};
    DocumentoFalso aspas(d.dump(), DocumentoGeral::TIPO_DE_CONTINGENCIA);
    // A document that failed to build keeps its own code and description in RetornosZelvaro
    // instead of 108.
    DocumentoFalso falhou(envio(3), DocumentoGeral::TIPO_DE_CONTINGENCIA, 1234, "Timbrado vencido");
    // This document's JSON is withheld and its code 55 has no description, so the receipt falls
    // back to "Error desconocido" with an empty NumDocumento.
    DocumentoFalso semJson("{}", DocumentoGeral::TIPO_DE_CONTINGENCIA, 55);
    semJson.semJSON();
    ComunicaZelvaroEmissaoEnvioPYContingencia c;
    for (auto* x : {&aspas, &falhou, &semJson}) c.adicionaDocumento(x);
    c.executa();
    ASSERT_EQ(c.resultados().size(), 3u);
    auto r0 = nlohmann::json::parse(texto_recibo(*c.resultados()[0]));
    EXPECT_EQ(r0["DescSerie"], "A\"B\\");
    EXPECT_EQ(r0["NumCDC"], "C\xc3\x81");
    EXPECT_EQ(r0["NumTimbrado"], "");
    EXPECT_EQ(r0["RetornosZelvaro"][0]["CodRetorno"], "108");
    auto r1 = nlohmann::json::parse(texto_recibo(*c.resultados()[1]));
    EXPECT_EQ(c.resultados()[1]->codigo, 1234);
    EXPECT_EQ(r1["RetornosZelvaro"][0]["CodRetorno"], "1234");
    EXPECT_EQ(r1["RetornosZelvaro"][0]["DescRetorno"], "Timbrado vencido");
    auto r2 = nlohmann::json::parse(texto_recibo(*c.resultados()[2]));
    EXPECT_EQ(r2["RetornosZelvaro"][0]["DescRetorno"], "Error desconocido");
    EXPECT_EQ(r2["NumDocumento"], "");
    // The batch stays in the contingency state because at least one document was issued.
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_CONTINGENCIA);
}

// An empty batch returns 0 with code 100 and its message, but ends rejected with no results.
TEST_F(Comunicacao, ContingenciaSemDocumentosOuSoComFalhas) {
    {
        ComunicaZelvaroEmissaoEnvioPYContingencia c;
        EXPECT_EQ(c.executa(), 0);
        EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_REJEITADO);
        EXPECT_EQ(c.codigo(), 100);
        EXPECT_EQ(c.mensagem(), "Lote recibido con exito.");
        EXPECT_TRUE(c.resultados().empty());
    }
    // A batch whose only document failed to build also ends rejected.
    DocumentoFalso falhou(envio(3), DocumentoGeral::TIPO_DE_CONTINGENCIA, 1234, "x");
    ComunicaZelvaroEmissaoEnvioPYContingencia c;
    c.adicionaDocumento(&falhou);
    c.executa();
    EXPECT_EQ(c.estado(), GerenteComunica::ESTADO_REJEITADO) << "a failed build is never issued in contingency";
}

// Calls the receipt builder directly: the first argument lands in NumDocumento and the third in
// DescSerie. Valid UTF-8 is kept as it is. The single byte 0xC1, which is not valid UTF-8, is
// expected as the two bytes C3 81. A newline must be escaped so the text still parses back to
// "1\n".
TEST(ReciboContingencia, Latin1SoQuandoNaoEUtf8) {
    const std::string utf8 = ComunicaZelvaroEmissaoEnvioPYContingencia::reciboContingencia("1", "", "\xc3\x81", "", 108, "", "");
    EXPECT_NE(utf8.find("\"DescSerie\": \"\xc3\x81\""), std::string::npos);
    const std::string latin1 = ComunicaZelvaroEmissaoEnvioPYContingencia::reciboContingencia("1", "", "\xc1", "", 108, "", "");
    EXPECT_NE(latin1.find("\"DescSerie\": \"\xc3\x81\""), std::string::npos);
    const std::string controle = ComunicaZelvaroEmissaoEnvioPYContingencia::reciboContingencia("1\n", "", "", "", 108, "", "");
    EXPECT_EQ(nlohmann::json::parse(controle)["NumDocumento"], "1\n");
}

}  // namespace
