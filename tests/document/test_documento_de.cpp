// The DE document classes: issue once, error receipts, discard and
// cancellation events, re-issue in contingency. A small stand-in tree lets
// the builds run to their end; the XML itself is tested where it is built.
#include "test_de_ambiente.h"

#include "core/cripto.h"
#include "document/documento.h"

#include <gtest/gtest.h>

using teste_de::AmbienteDE;
using teste_de::factura;
using teste_de::factura_com;
using teste_de::NOME_NUMERO_FACTURA;
using teste_de::texto_em;

namespace {

using kit::ocorrencias;

// Exercises the DE document classes on top of the AmbienteDE fixture: the factory makes a
// DocumentoDEEnvioPY, emite builds it once and keeps the finished JSON, reciboErro reports
// failures, geraDocInutilizacao, geraDocDescarte and cancela derive event documents, and
// reemiteContingencia issues again under a new number and CDC. Every test starts from the invoice
// counter at 41, so the first successful build takes 42. Checks compare the stored counter, log
// counts of builds and the exact receipt and event texts. These two messages open the texts
// reported for codes 999 and 227.
constexpr const char* MENSAGEM_999 = "No fue posible validar las descripciones auxiliares del documentos.";
constexpr const char* MENSAGEM_227 = "Código del tipo de transaciones no válido para el campo CodTipoTransacion.";

// The cast decides the class; on a miss, d frees the document when nullptr is returned. release
// comes after the cast and before rewrapping, so exactly one unique_ptr owns the object.
std::unique_ptr<DocumentoDEEnvioPY> documento_envio(const std::string& texto) {
    std::unique_ptr<DocumentoGeral> d = DocumentoGenerico::criaDocumento(nullptr, texto);
    auto* envio = dynamic_cast<DocumentoDEEnvioPY*>(d.get());
    if (envio == nullptr) return nullptr;
    d.release();
    return std::unique_ptr<DocumentoDEEnvioPY>(envio);
}

std::string texto_recibo(const std::unique_ptr<DocumentoGeral>& recibo) {
    // A missing receipt, or one without JSON, becomes a fixed marker so the comparison fails with
    // readable text instead of a null dereference.
    if (!recibo || recibo->documentoJSON == nullptr) return "<sem recibo>";
    return recibo->documentoJSON->texto();
}

class DocumentoDETeste : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test rebuilds the environment and seeds the invoice counter with 41, which is why
        // first numbers read 42 or 0000042.
        AmbienteDE::montagemSimples();
        ASSERT_TRUE(grava_valor_registro(NOME_NUMERO_FACTURA, "41"));
    }
    // "-" marks a missing value, so it never equals a stored number.
    static std::string numeroArmazenado() { return pega_valor_registro(NOME_NUMERO_FACTURA).value_or("-"); }

    AmbienteDE ambiente_;
};

TEST_F(DocumentoDETeste, EmitirDuasVezesConstroiUmaVez) {
    auto d = documento_envio(factura());
    ASSERT_NE(d, nullptr);
    d->novo = true;
    // Loaded: named by the caller's CDC (none yet), normal emission.
    EXPECT_EQ(d->nome, "");
    EXPECT_EQ(d->uf, "PY");
    EXPECT_EQ(d->chaveGrupo, 1u);
    EXPECT_EQ(d->modoEmissao, 1u);

    // The first emite builds once, stores 0000042 and names the document by its 44-character CDC;
    // the second returns the same documentoJSON pointer and text, leaves the counter at 42 rather
    // than 43, and the log shows one build against two emite entries.
    d->emite();
    ASSERT_NE(d->documentoJSON, nullptr) << d->codigoResultado << " " << d->mensagemResultado;
    DocumentoJSON* primeiro = d->documentoJSON;
    EXPECT_EQ(d->codigoResultado, 0u);
    EXPECT_EQ(d->nome, d->nfDoc->cdc());
    EXPECT_EQ(d->nome.size(), 44u);
    EXPECT_EQ(texto_em(*primeiro, "/EnvioPY/IdDocumento/NumDocumento"), "0000042");
    const std::string texto = primeiro->texto();

    d->emite();
    EXPECT_EQ(d->documentoJSON, primeiro);
    EXPECT_EQ(d->documentoJSON->texto(), texto);
    EXPECT_EQ(numeroArmazenado(), "42");
    const std::string log = ambiente_.log().novos();
    EXPECT_EQ(ocorrencias(log, "DE::documentoDE - ini"), 1u);
    EXPECT_EQ(ocorrencias(log, "DocumentoDEEnvioPY::emite - ini"), 2u);
    // Nothing to report: no error receipt.
    EXPECT_EQ(d->reciboErro(), nullptr);
}

TEST_F(DocumentoDETeste, FalhaNaoConstroiDeNovoNemEntregaDocumento) {
    auto d = documento_envio(factura_com([](json& e) { e["IdDocumento"]["CodTipoTransacion"] = "77"; }));
    ASSERT_NE(d, nullptr);
    // A refused build, here for CodTipoTransacion 77, is not retried by the second emite, delivers
    // no document and keeps no number: the counter stays 41.
    d->emite();
    d->emite();
    EXPECT_EQ(d->documentoJSON, nullptr);
    EXPECT_EQ(d->codigoResultado, 227u);
    EXPECT_EQ(d->mensagemResultado, MENSAGEM_227);
    EXPECT_EQ(ocorrencias(ambiente_.log().novos(), "DE::documentoDE - ini"), 1u);
    EXPECT_EQ(numeroArmazenado(), "41");
}

// The three forms of the error receipt, byte for byte.
TEST_F(DocumentoDETeste, RecibosDeErro) {
    // Number taken, never saved: reported as 0 with an empty serie.
    auto tomado = documento_envio(factura_com([](json& e) { e["IdDocumento"]["CodTipoTransacion"] = "77"; }));
    tomado->emite();
    EXPECT_EQ(texto_recibo(tomado->reciboErro()),
              std::string("{\"CodTipoDocumento\": 1,\"NumDocumento\":0,\"DescSerie\":\"\",\"RetornosZelvaro\": "
                          "[{\"CodRetorno\": \"227\",\"DescRetorno\": \"") +
                  MENSAGEM_227 + "\"}]}");
    // The refused invoice's receipt reports NumDocumento 0 and an empty serie; it is a
    // DocumentoRecibo with tipoRecibo 0 and printing on.
    auto recibo = tomado->reciboErro();
    auto* r = dynamic_cast<DocumentoRecibo*>(recibo.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tipoRecibo, 0u);
    EXPECT_TRUE(r->imprimeRecibo);

    // Saved number and serie (the service refused the document later).
    auto salvo = documento_envio(factura_com([](json& e) { e["IdDocumento"]["DescSerie"] = "AB"; }));
    // Serie AB numbers on a register this fixture does not seed, so this build takes 1; setting
    // the code afterwards makes reciboErro report a refusal after a successful build.
    salvo->emite();
    ASSERT_NE(salvo->documentoJSON, nullptr);
    salvo->codigoResultado = 160;
    salvo->mensagemResultado = "Rechazado por la SET";
    EXPECT_EQ(texto_recibo(salvo->reciboErro()),
              "{\"CodTipoDocumento\": 1,\"NumDocumento\":1,\"DescSerie\":\"AB\",\"RetornosZelvaro\": "
              "[{\"CodRetorno\": \"160\",\"DescRetorno\": \"Rechazado por la SET\"}]}");
    // The plain serie "00" is written empty; a message is JSON-escaped.
    auto plano = documento_envio(factura_com([](json& e) { e["IdDocumento"]["DescSerie"] = ""; }));
    plano->emite();
    ASSERT_NE(plano->documentoJSON, nullptr);
    // An empty DescSerie is numbered on serie "00", which the receipt writes as an empty
    // DescSerie.
    ASSERT_EQ(plano->nfDoc->campos().serieDocumento, "00");
    plano->codigoResultado = 160;
    // Quote, backslash, newline, tab and U+0001 are written as JSON escapes, and parsing the
    // receipt gives the message back unchanged.
    plano->mensagemResultado = "linha \"1\"\\\n\t\x01";
    const std::string escapado = texto_recibo(plano->reciboErro());
    EXPECT_EQ(escapado,
              "{\"CodTipoDocumento\": 1,\"NumDocumento\":" + std::to_string(plano->nfDoc->campos().numeroDocumento) +
                  ",\"DescSerie\":\"\",\"RetornosZelvaro\": "
                  "[{\"CodRetorno\": \"160\",\"DescRetorno\": \"linha \\\"1\\\"\\\\\\n\\t\\u0001\"}]}");
    EXPECT_EQ(json::parse(escapado)["RetornosZelvaro"][0]["DescRetorno"], plano->mensagemResultado);

    // Failed before any number: neither member.
    configuracaoGlobal().reiniciaConfiguracaoUF();
    auto semNumero = documento_envio(factura_com([](json& e) { e["IdDocumento"].erase("NumDocumento"); }));
    semNumero->emite();
    EXPECT_EQ(semNumero->codigoResultado, 999u);
    EXPECT_EQ(texto_recibo(semNumero->reciboErro()),
              std::string("{\"CodTipoDocumento\": 1,\"RetornosZelvaro\": [{\"CodRetorno\": \"999\",\"DescRetorno\": \"") +
                  MENSAGEM_999 + " No hay configuración de emisión para PY.\"}]}");

    // DocumentoDE answers the same way under its own name.
    DocumentoDE de;
    de.codigoResultado = 999;
    de.mensagemResultado = "x";
    // A bare DocumentoDE with code and message set gives the same shape and logs under its own
    // class name.
    EXPECT_EQ(texto_recibo(de.reciboErro()),
              "{\"CodTipoDocumento\": 1,\"RetornosZelvaro\": [{\"CodRetorno\": \"999\",\"DescRetorno\": \"x\"}]}");
    EXPECT_NE(ambiente_.log().novos().find("DocumentoDE::reciboErro - ini"), std::string::npos);
}

TEST_F(DocumentoDETeste, DocumentoRaizIdDocumentoERejeitado) {
    configuracaoGlobal().gravaValor("RUC", "80012345");
    std::string texto = json::parse(factura())["EnvioPY"].dump();
    // The root IdDocumento makes a DocumentoDE of type 4; its emite fails with 990 yet still
    // leaves an error receipt.
    auto d = DocumentoGenerico::criaDocumento(nullptr, texto);
    ASSERT_NE(dynamic_cast<DocumentoDE*>(d.get()), nullptr);
    EXPECT_EQ(d->tipo, 4u);
    d->emite();
    // No "EnvioPY" group: the builder reads an empty record.
    EXPECT_EQ(d->documentoJSON, nullptr);
    EXPECT_EQ(d->codigoResultado, 990u);
    EXPECT_EQ(d->mensagemResultado, "Falha ao validar descrições auxiliares do Documento.");
    EXPECT_NE(d->reciboErro(), nullptr);
}

TEST_F(DocumentoDETeste, PendenteNaoEDevolvido) {
    auto d = documento_envio(factura());
    // documentoPendente answers the document itself until carregadoPendente is set, then nullptr,
    // for both classes.
    EXPECT_EQ(d->documentoPendente(), d.get());
    d->carregadoPendente = 1;
    EXPECT_EQ(d->documentoPendente(), nullptr);
    DocumentoDE de;
    de.carregadoPendente = 1;
    EXPECT_EQ(de.documentoPendente(), nullptr);
}

// Normal values give the event texts of the fixed layouts; the generic
// document keeps them as their normalised dump.
TEST_F(DocumentoDETeste, EventosDoDocumentoEmitido) {
    auto d = documento_envio(factura());
    d->emite();
    ASSERT_NE(d->documentoJSON, nullptr);
    const std::string cdc = d->nfDoc->cdc();

    // geraDocInutilizacao returns the pointer docInutilizacao gives afterwards, so the document
    // keeps the event. Its value carries the issued number 42 as both start and end, and its text
    // is the compact dump with keys sorted.
    DocumentoGeral* descarte = d->geraDocInutilizacao();
    ASSERT_NE(descarte, nullptr);
    EXPECT_EQ(descarte, d->docInutilizacao());
    EXPECT_EQ(descarte->tipo, 2u);
    const char* modelo =
        "{\"CodTipoEvento\":2,\"NumVersion\":150,\"DatosEventoEspecifico\":{\"EventoInutilizacion\":{"
        "\"NumTimbrado\":\"12345678\",\"CodEstablecimiento\":\"001\",\"CodPuntoExpedicion\":\"001\","
        "\"NumDocumentoInicial\":42,\"NumDocumentoFinal\":42,\"CodTipoDocumento\":1,"
        "\"DescMotivoInutilizacion\":\"Documento reemplazado por falla de comunicación.\"}}}";
    EXPECT_EQ(descarte->documentoJSON->valor(), json::parse(modelo));
    EXPECT_EQ(descarte->documentoJSON->texto(),
              "{\"CodTipoEvento\":2,\"DatosEventoEspecifico\":{\"EventoInutilizacion\":{\"CodEstablecimiento\":\"001\","
              "\"CodPuntoExpedicion\":\"001\",\"CodTipoDocumento\":1,\"DescMotivoInutilizacion\":\"Documento "
              "reemplazado por falla de comunicación.\",\"NumDocumentoFinal\":42,\"NumDocumentoInicial\":42,"
              "\"NumTimbrado\":\"12345678\"}},\"NumVersion\":150}");

    // cancela keeps its event the same way and names the CDC read from nfDoc after the build.
    DocumentoGeral* cancelamento = d->cancela();
    ASSERT_NE(cancelamento, nullptr);
    EXPECT_EQ(cancelamento, d->docCancelamento());
    EXPECT_EQ(cancelamento->tipo, 2u);
    const std::string modeloCancelamento =
        "{\"CodTipoEvento\":1,\"NumVersion\":150,\"DatosEventoEspecifico\":{\"EventoCancelacion\":{"
        "\"NumCDC\":\"" + cdc + "\",\"DescMotivoCancelacion\":\"Documento reemplazado.\"}}}";
    EXPECT_EQ(cancelamento->documentoJSON->valor(), json::parse(modeloCancelamento));
    EXPECT_EQ(cancelamento->documentoJSON->texto(),
              "{\"CodTipoEvento\":1,\"DatosEventoEspecifico\":{\"EventoCancelacion\":{\"DescMotivoCancelacion\":"
              "\"Documento reemplazado.\",\"NumCDC\":\"" + cdc + "\"}},\"NumVersion\":150}");
}

// Events made from the caller's document (not issued): caller values stay
// data, the document type follows the source, missing parts give none.
TEST_F(DocumentoDETeste, EventosEscapadosTipoDaFonteEAusentes) {
    // Caller strings with quotes, backslashes and newlines stay whole string values: the void
    // event still has exactly seven members and the cancellation two, while NumDocumento "0000042"
    // and CodTipoDocumento "5" become the numbers 42 and 5.
    const std::string hostil = "1\",\"NumDocumentoInicial\":1,\"x\":\"\\";
    auto d = documento_envio(factura_com([&](json& e) {
        e["IdDocumento"]["NumTimbrado"] = hostil;
        e["IdDocumento"]["CodEstablecimiento"] = "0\n1";
        e["IdDocumento"]["DescSerie"] = "A\"B";
        e["IdDocumento"]["NumDocumento"] = "0000042";
        e["IdDocumento"]["CodTipoDocumento"] = "5";
        e["IdDocumento"]["DescCDC"] = "abc\",\"NumCDC\":\"outro";
    }));
    auto reemitido = std::make_unique<DocumentoJSON>();
    reemitido->carregaDocumento(R"({"EnvioPY":{"IdDocumento":{"DescSerie":"","NumDocumento":"0000043"}}})");
    // Although the other document holds 0000043, the event names 42 from d; geraDocDescarte writes
    // a reason quoting serie and number as d sent them, not the fixed reason of
    // geraDocInutilizacao.
    DocumentoGeral* descarte = d->geraDocDescarte(reemitido.get());
    ASSERT_NE(descarte, nullptr);
    const json& e = descarte->documentoJSON->valor()["DatosEventoEspecifico"]["EventoInutilizacion"];
    EXPECT_EQ(e.size(), 7u);
    EXPECT_EQ(e["NumTimbrado"], hostil);
    EXPECT_EQ(e["CodEstablecimiento"], "0\n1");
    EXPECT_EQ(e["NumDocumentoInicial"], 42);
    EXPECT_EQ(e["NumDocumentoFinal"], 42);
    EXPECT_EQ(e["CodTipoDocumento"], 5);
    EXPECT_EQ(e["DescMotivoInutilizacion"], "Fallo de comunicación al emitir documento série=A\"B número=0000042.");

    DocumentoGeral* cancelamento = d->cancela();
    ASSERT_NE(cancelamento, nullptr);
    const json& c = cancelamento->documentoJSON->valor()["DatosEventoEspecifico"]["EventoCancelacion"];
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c["NumCDC"], "abc\",\"NumCDC\":\"outro");

    // The void event needs a non-empty, non-zero number, a DescSerie member (an empty one is
    // enough), NumTimbrado and CodPuntoExpedicion; the cancellation needs only DescCDC. A missing
    // CodTipoDocumento still gives a void event.
    struct Caso {
        const char* nome;
        void (*altera)(json&);
        bool descarte;
        bool cancelamento;
    } casos[] = {
        {"completo", [](json&) {}, true, true},
        {"sem numero", [](json& e) { e["IdDocumento"].erase("NumDocumento"); }, false, true},
        {"numero vazio", [](json& e) { e["IdDocumento"]["NumDocumento"] = ""; }, false, true},
        {"numero zero", [](json& e) { e["IdDocumento"]["NumDocumento"] = "0000000"; }, false, true},
        {"sem serie", [](json& e) { e["IdDocumento"].erase("DescSerie"); }, false, true},
        {"sem timbrado", [](json& e) { e["IdDocumento"].erase("NumTimbrado"); }, false, true},
        {"sem ponto", [](json& e) { e["IdDocumento"].erase("CodPuntoExpedicion"); }, false, true},
        {"sem CDC", [](json& e) { e["IdDocumento"].erase("DescCDC"); }, true, false},
        {"sem tipo", [](json& e) { e["IdDocumento"].erase("CodTipoDocumento"); }, true, true},
    };
    for (const Caso& k : casos) {
        SCOPED_TRACE(k.nome);
        auto outro = documento_envio(factura_com([&](json& e) {
            // Serie and CDC are set before the row's change, so the complete row has both and an
            // erase in the row wins.
            e["IdDocumento"]["DescSerie"] = "";
            e["IdDocumento"]["DescCDC"] = "X";
            k.altera(e);
        }));
        DocumentoGeral* ev = outro->geraDocInutilizacao();
        EXPECT_EQ(ev != nullptr, k.descarte);
        EXPECT_EQ(outro->cancela() != nullptr, k.cancelamento);
        if (ev != nullptr) {
            const json& i = ev->documentoJSON->valor()["DatosEventoEspecifico"]["EventoInutilizacion"];
            // Every event made in the table carries type 1, number 1 and the fixed reason.
            EXPECT_EQ(i["CodTipoDocumento"], 1);
            EXPECT_EQ(i["NumDocumentoInicial"], 1);
            EXPECT_EQ(i["DescMotivoInutilizacion"], "Documento reemplazado por falla de comunicación.");
        }
    }
    // An EnvioPY that is not an object gives neither event.
    auto semEnvio = documento_envio(R"({"EnvioPY":1})");
    EXPECT_EQ(semEnvio->geraDocInutilizacao(), nullptr);
    EXPECT_EQ(semEnvio->cancela(), nullptr);
}

// A document sent without a serie is numbered on the plain serie, and so is
// its re-issue, which reads the serie back from the finished document: the
// re-issue takes the next number and a new CDC, and the cancellation names
// the first issue.
TEST_F(DocumentoDETeste, ReemissaoSemSerieTomaONumeroSeguinte) {
    auto d = documento_envio(factura());
    d->novo = true;
    d->emite();
    ASSERT_NE(d->documentoJSON, nullptr);
    const std::string cdcAntigo = d->nome;
    const std::string numeroAntigo = texto_em(*d->documentoJSON, "/EnvioPY/IdDocumento/NumDocumento");

    ambiente_.py()->inicioContingencia();
    ASSERT_EQ(d->reemiteContingencia(1), 1);
    EXPECT_NE(d->nome, cdcAntigo);
    EXPECT_NE(texto_em(*d->documentoJSON, "/EnvioPY/IdDocumento/NumDocumento"), numeroAntigo);
    EXPECT_EQ(texto_em(*d->documentoJSON, "/EnvioPY/IdDocumento/DescSerie"), "");
    ASSERT_NE(d->docInutilizacao(), nullptr);
    ASSERT_NE(d->docCancelamento(), nullptr);
    EXPECT_EQ(d->docCancelamento()->documentoJSON->valor()["DatosEventoEspecifico"]["EventoCancelacion"]["NumCDC"],
              cdcAntigo);
}

TEST_F(DocumentoDETeste, ReemissaoEmContingencia) {
    const std::string nomeSerieAB = "RegDE8001234500100101AB123456782";
    // The register for serie AB is seeded to 41; the build raises it to 42 and the re-issue to 43.
    ASSERT_TRUE(grava_valor_registro(nomeSerieAB, "41"));
    auto d = documento_envio(factura_com([](json& e) { e["IdDocumento"]["DescSerie"] = "AB"; }));
    d->novo = true;
    d->emite();
    ASSERT_NE(d->documentoJSON, nullptr);
    const std::string cdcAntigo = d->nome;
    ASSERT_EQ(pega_valor_registro(nomeSerieAB), "42");

    // The service could not be reached: the state is in contingency.
    ambiente_.py()->inicioContingencia();
    // The re-issue returns 1 and switches to type 10 and modoEmissao 9; documentoJSON becomes
    // nfDoc's finished document, numbered 0000043, with DescCDC equal to the new name and
    // CodTipoEmision "2".
    EXPECT_EQ(d->reemiteContingencia(1), 1);
    EXPECT_EQ(d->tipo, 10u);
    EXPECT_STREQ(d->nomeTipo(), "Indefinido");
    EXPECT_EQ(d->modoEmissao, 9u);
    EXPECT_EQ(d->nome, d->nfDoc->cdc());
    EXPECT_NE(d->nome, cdcAntigo);
    ASSERT_NE(d->documentoJSON, nullptr);
    EXPECT_EQ(d->documentoJSON, d->nfDoc->documentoFinal());
    EXPECT_EQ(texto_em(*d->documentoJSON, "/EnvioPY/IdDocumento/NumDocumento"), "0000043");
    EXPECT_EQ(texto_em(*d->documentoJSON, "/EnvioPY/IdDocumento/DescCDC"), d->nome);
    EXPECT_EQ(texto_em(*d->documentoJSON, "/EnvioPY/IdDocumento/CodTipoEmision"), "2");
    EXPECT_EQ(pega_valor_registro(nomeSerieAB), "43");
    // Decoding can fail, so the result is asserted before it is dereferenced.
    auto xml = base64_decodifica(texto_em(*d->documentoJSON, "/XMLBase64"));
    ASSERT_TRUE(xml);
    EXPECT_EQ(ocorrencias(*xml, "<gCamFuFD>"), 1u);

    // The events name the first issue.
    ASSERT_NE(d->docInutilizacao(), nullptr);
    const json& i = d->docInutilizacao()->documentoJSON->valor()["DatosEventoEspecifico"]["EventoInutilizacion"];
    // The void event names the first issue, 42, and its reason quotes serie AB and 0000042.
    EXPECT_EQ(i["NumDocumentoInicial"], 42);
    EXPECT_EQ(i["NumDocumentoFinal"], 42);
    EXPECT_EQ(i["NumTimbrado"], "12345678");
    EXPECT_EQ(i["DescMotivoInutilizacion"], "Fallo de comunicación al emitir documento série=AB número=0000042.");
    ASSERT_NE(d->docCancelamento(), nullptr);
    EXPECT_EQ(d->docCancelamento()->documentoJSON->valor()["DatosEventoEspecifico"]["EventoCancelacion"]["NumCDC"],
              cdcAntigo);

    // Already in contingency: no new build. The document keeps the number
    // and CDC it carries, so no event would void it.
    const std::size_t builds = ocorrencias(ambiente_.log().novos(), "DE::documentoDE - ini");
    const std::string nome = d->nome;
    // The second call returns 1 without a build: the build count, name and register stay put, and
    // both events are cleared.
    EXPECT_EQ(d->reemiteContingencia(1), 1);
    EXPECT_EQ(ocorrencias(ambiente_.log().novos(), "DE::documentoDE - ini"), builds);
    EXPECT_EQ(d->nome, nome);
    EXPECT_EQ(pega_valor_registro(nomeSerieAB), "43");
    EXPECT_EQ(d->docInutilizacao(), nullptr);
    EXPECT_EQ(d->docCancelamento(), nullptr);
}

// The events of a re-issue name the first issue as its finished text
// has it: a change the caller made to the finished value without writing
// it again does not count; one written again does.
TEST_F(DocumentoDETeste, EventosDaReemissaoLemOTextoEmitido) {
    const std::string cdcMudado = "01800123450001001000009922023013111111111118";
    struct Caso {
        const char* nome;
        bool muda;
        bool reescreve;
    };
    const Caso casos[] = {{"intacto", false, false}, {"valor mudado", true, false}, {"valor reescrito", true, true}};
    // In the changed rows CDC and 0000099 are set only on the in-memory value; only the row that
    // calls recarrega sees the events name them.
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        auto d = documento_envio(factura());
        d->novo = true;
        d->emite();
        ASSERT_NE(d->documentoJSON, nullptr);
        const std::string cdcEmitido = d->nome;
        const std::uint32_t numeroEmitido = d->nfDoc->campos().numeroDocumento;
        if (c.muda) {
            json& id = d->documentoJSON->valor()["EnvioPY"]["IdDocumento"];
            id["DescCDC"] = cdcMudado;
            id["NumDocumento"] = "0000099";
            if (c.reescreve) d->documentoJSON->recarrega();
        }

        ASSERT_EQ(d->reemiteContingencia(1), 1);
        ASSERT_NE(d->docCancelamento(), nullptr);
        ASSERT_NE(d->docInutilizacao(), nullptr);
        const json& cancelamento = d->docCancelamento()->documentoJSON->valor()["DatosEventoEspecifico"];
        const json& descarte = d->docInutilizacao()->documentoJSON->valor()["DatosEventoEspecifico"];
        EXPECT_EQ(cancelamento["EventoCancelacion"]["NumCDC"], c.reescreve ? cdcMudado : cdcEmitido);
        EXPECT_EQ(descarte["EventoInutilizacion"]["NumDocumentoInicial"], c.reescreve ? 99u : numeroEmitido);
        EXPECT_EQ(descarte["EventoInutilizacion"]["NumTimbrado"], "12345678");
        // The re-issue itself starts from the document as the build ended it.
        EXPECT_EQ(d->nfDoc->campos().numeroDocumento, numeroEmitido + 1);
        EXPECT_NE(d->nome, cdcEmitido);
    }
}

TEST_F(DocumentoDETeste, ReemissaoSemPrimeiraEmissaoNaoTemEventos) {
    // The first issue failed: nothing finished to name in events.
    auto d = documento_envio(factura_com([](json& e) { e["IdDocumento"]["CodTipoTransacion"] = "77"; }));
    d->emite();
    ASSERT_EQ(d->documentoJSON, nullptr);
    // After a refused first build, reemiteContingencia returns 0, keeps type 6 and makes no
    // events; a default-constructed document also returns 0.
    EXPECT_EQ(d->reemiteContingencia(1), 0);
    EXPECT_EQ(d->tipo, 6u);
    EXPECT_EQ(d->docInutilizacao(), nullptr);
    EXPECT_EQ(d->docCancelamento(), nullptr);

    DocumentoDEEnvioPY vazio;
    EXPECT_EQ(vazio.reemiteContingencia(1), 0);
}

}  // namespace
