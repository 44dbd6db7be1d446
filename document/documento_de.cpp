// The DE document classes: load and issue through the DE builder, the
// error receipt, the discard and cancellation events, and the re-issue
// in contingency mode.
#include "core/log.h"
#include "core/texto.h"
#include "document/de.h"
#include "document/documento.h"

#include <memory>
#include <string>
#include <utility>

namespace {

// Caller text as a JSON string, quotes included. Bytes that are not UTF-8
// become U+FFFD instead of failing the whole text.
std::string texto_json(std::string_view texto) {
    return json(std::string(texto)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void atualiza_campos(DocumentoGeral& documento, const DE* nfDoc) {
    if (nfDoc == nullptr) return;
    documento.uf = nfDoc->campos().uf.substr(0, 3);
    documento.nome = nfDoc->chave();
    documento.chaveGrupo = 1;
    const DocumentoJSON* origem = nfDoc->documentoOrigem();
    std::optional<std::string> emissao =
        origem != nullptr ? pega_texto_json(origem->arvore(), "/EnvioPY/IdDocumento/CodTipoEmision") : std::nullopt;
    if (!emissao) documento.modoEmissao = 0;
    else documento.modoEmissao = converte_atoi(*emissao) == 2 ? 9 : 1;
}

int carrega_de(DocumentoGeral& documento, std::unique_ptr<DE>& nfDoc, std::string_view texto,
               std::unique_ptr<DocumentoJSON> lido = nullptr) {
    // The old holder belonged to the old builder.
    documento.documentoJSON = nullptr;
    nfDoc = std::make_unique<DE>();
    // A holder that already has the text spares the builder parsing it.
    nfDoc->carrega(texto, std::move(lido));
    atualiza_campos(documento, nfDoc.get());
    return 1;
}

void emite_de(DocumentoGeral& documento, DE* nfDoc, const char* classe) {
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "%s::emite - ini", classe);
    if (nfDoc == nullptr) {
        // Never loaded: nothing that could be sent.
        documento.codigoResultado = DE::ERRO_GERAL;
        documento.mensagemResultado = DE::mensagem(DE::ERRO_GERAL).value_or(std::string());
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "%s::emite - documento sem DE carregado", classe);
        return;
    }
    // A new document gets its number, CDC and defaults; one read back from
    // the pending store keeps them.
    if (documento.carregadoPendente == 0) nfDoc->preparaNovo();
    if (documento.documentoJSON == nullptr) {
        documento.documentoJSON = nfDoc->documentoDE(1);
        if (documento.novo) atualiza_campos(documento, nfDoc);
        if (nfDoc->codigoEfetivo() != 0) {
            documento.codigoResultado = nfDoc->codigoEfetivo();
            documento.mensagemResultado = nfDoc->mensagemErro().value_or(std::string());
        }
    }
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "%s::emite - fim", classe);
}

std::unique_ptr<DocumentoGeral> recibo_erro(const DocumentoGeral& documento, const DE* nfDoc, const char* classe) {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "%s::reciboErro - ini", classe);
    if (documento.codigoResultado == 0) return nullptr;
    std::string texto = "{\"CodTipoDocumento\": 1,";
    if (nfDoc != nullptr) {
        const CamposDE& c = nfDoc->campos();
        logGlobal().grava(GER, LOG_INFO, NIVEL_2, "%s::reciboErro - numeroDocumento=%lu serieDocumento=%s", classe,
                          static_cast<unsigned long>(c.numeroDocumento), c.serieDocumento.c_str());
        if (c.numeroDocumento != 0) {
            // A number taken but never saved was not used: the caller must
            // not take it for the document's number.
            unsigned long numero = nfDoc->numeroGravado() ? c.numeroDocumento : 0;
            std::string serie =
                nfDoc->numeroGravado() && c.serieDocumento != "00" ? c.serieDocumento : std::string();
            texto += formata_texto("\"NumDocumento\":%lu,", numero);
            texto += "\"DescSerie\":" + texto_json(serie) + ",";
        }
    }
    texto += "\"RetornosZelvaro\": [";
    texto += "{";
    texto += formata_texto("\"CodRetorno\": \"%d\",", static_cast<int>(documento.codigoResultado));
    texto += "\"DescRetorno\": " + texto_json(documento.mensagemResultado);
    texto += "}";
    texto += "]";
    texto += "}";
    auto recibo = std::make_unique<DocumentoRecibo>();
    recibo->carrega(texto);
    return recibo;
}

// The object the events are made from: the finished document when there
// is one, else the caller's document; its "EnvioPY" member.
const json* envio_fonte(const DocumentoGeral& documento, const DE* nfDoc) {
    const json* fonte = nullptr;
    if (documento.documentoJSON != nullptr) fonte = &std::as_const(*documento.documentoJSON).valor();
    else if (nfDoc != nullptr && nfDoc->documentoOrigem() != nullptr) fonte = &nfDoc->documentoOrigem()->valor();
    if (fonte == nullptr) return nullptr;
    const json* envio = pega_referencia_json(*fonte, "/EnvioPY");
    return envio != nullptr && envio->is_object() ? envio : nullptr;
}

// The first issue as its events read it: from its finished text. Its
// "IdDocumento" is all they read, so a holder whose value is still its
// text's gives that part as it stands instead of the whole (possibly
// large) text being read again.
std::unique_ptr<DocumentoDEEnvioPY> primeira_emissao(const DocumentoJSON& emitido) {
    auto copia = std::make_unique<DocumentoDEEnvioPY>();
    const json* id = emitido.carregadoCom(emitido.texto())
                         ? pega_referencia_json(emitido.valor(), "/EnvioPY/IdDocumento")
                         : nullptr;
    if (id == nullptr || !id->is_object()) {
        copia->carrega(emitido.texto());
        return copia;
    }
    json parte = json::object();
    parte["EnvioPY"]["IdDocumento"] = *id;
    auto lido = std::make_unique<DocumentoJSON>();
    lido->carregaValor(std::move(parte));
    std::shared_ptr<const std::string> texto = lido->textoCompartilhado();
    copia->carrega(*texto, std::move(lido));
    return copia;
}

// What names a number of a series, and a CDC, in "IdDocumento".
constexpr const char* CAMPOS_DO_NUMERO[] = {"/IdDocumento/NumTimbrado", "/IdDocumento/CodEstablecimiento",
                                            "/IdDocumento/CodPuntoExpedicion", "/IdDocumento/CodTipoDocumento",
                                            "/IdDocumento/DescSerie", "/IdDocumento/NumDocumento", nullptr};
constexpr const char* CAMPOS_DO_CDC[] = {"/IdDocumento/DescCDC", nullptr};

// Both "EnvioPY" objects hold the same values under `campos`; a number
// compares by its value (0000042 is 42).
bool mesmo_valor(const json* a, const json* b, const char* const* campos) {
    if (a == nullptr || b == nullptr) return false;
    for (; *campos != nullptr; ++campos) {
        const auto va = pega_texto_json(*a, *campos), vb = pega_texto_json(*b, *campos);
        if (!va || !vb) return false;
        const bool numero = std::string_view(*campos) == "/IdDocumento/NumDocumento";
        if (numero ? converte_atoi(*va) != converte_atoi(*vb) : *va != *vb) return false;
    }
    return true;
}

std::unique_ptr<DocumentoGeral> evento(const std::string& texto) {
    auto documento = std::make_unique<DocumentoGenerico>();
    documento->carrega(texto);
    return documento;
}

}  // namespace

// ---------------------------------------------------------------- DocumentoDE

DocumentoDE::DocumentoDE() { tipo = TIPO_DE; }

DocumentoDE::~DocumentoDE() { documentoJSON = nullptr; }

int DocumentoDE::carrega(std::string_view texto) { return carrega_de(*this, nfDoc, texto); }

int DocumentoDE::carrega(std::string_view texto, std::unique_ptr<DocumentoJSON> lido) {
    return carrega_de(*this, nfDoc, texto, std::move(lido));
}

DocumentoGeral* DocumentoDE::documentoPendente() { return carregadoPendente != 0 ? nullptr : this; }

std::unique_ptr<DocumentoGeral> DocumentoDE::reciboErro() { return recibo_erro(*this, nfDoc.get(), "DocumentoDE"); }

void DocumentoDE::emite() { emite_de(*this, nfDoc.get(), "DocumentoDE"); }

void DocumentoDE::atualizaCampos() { atualiza_campos(*this, nfDoc.get()); }

bool DocumentoDE::liquidaNumero(NumeroDoDocumento qual) {
    return qual != NumeroDoDocumento::atual || !nfDoc || nfDoc->liquidaNumero(false);
}

// ---------------------------------------------------------------- DocumentoDEEnvioPY

DocumentoDEEnvioPY::DocumentoDEEnvioPY() { tipo = TIPO_DE_ENVIO_PY; }

DocumentoDEEnvioPY::~DocumentoDEEnvioPY() { documentoJSON = nullptr; }

int DocumentoDEEnvioPY::carrega(std::string_view texto) { return carrega_de(*this, nfDoc, texto); }

int DocumentoDEEnvioPY::carrega(std::string_view texto, std::unique_ptr<DocumentoJSON> lido) {
    return carrega_de(*this, nfDoc, texto, std::move(lido));
}

DocumentoGeral* DocumentoDEEnvioPY::documentoPendente() { return carregadoPendente != 0 ? nullptr : this; }

std::unique_ptr<DocumentoGeral> DocumentoDEEnvioPY::reciboErro() {
    return recibo_erro(*this, nfDoc.get(), "DocumentoDEEnvioPY");
}

void DocumentoDEEnvioPY::emite() { emite_de(*this, nfDoc.get(), "DocumentoDEEnvioPY"); }

void DocumentoDEEnvioPY::atualizaCampos() { atualiza_campos(*this, nfDoc.get()); }

DocumentoGeral* DocumentoDEEnvioPY::geraDocDescarte(const DocumentoJSON* reemitido) {
    bool reemitidoComNumero = false;
    if (reemitido != nullptr) {
        const NoJSON& r = reemitido->arvore();
        reemitidoComNumero = pega_texto_json(r, "/EnvioPY/IdDocumento/DescSerie").has_value() &&
                             pega_texto_json(r, "/EnvioPY/IdDocumento/NumDocumento").has_value();
    }
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "DocumentoDEEnvioPY::geraDocDescarte - iniciando");

    const json* envio = envio_fonte(*this, nfDoc.get());
    if (envio == nullptr) return documentoInutilizacao.get();
    auto timbrado = pega_texto_json(*envio, "/IdDocumento/NumTimbrado");
    auto estabelecimento = pega_texto_json(*envio, "/IdDocumento/CodEstablecimiento");
    auto ponto = pega_texto_json(*envio, "/IdDocumento/CodPuntoExpedicion");
    auto numero = pega_texto_json(*envio, "/IdDocumento/NumDocumento");
    auto serie = pega_texto_json(*envio, "/IdDocumento/DescSerie");
    if (numero && (numero->empty() || converte_atoi(*numero) == 0)) numero.reset();
    if (!timbrado || !estabelecimento || !ponto || !numero || !serie) return documentoInutilizacao.get();

    // The number is disabled for the kind of document it belongs to (a
    // credit note's number is not an invoice's).
    std::int32_t tipoDocumento = 1;
    if (auto tipoTexto = pega_texto_json(*envio, "/IdDocumento/CodTipoDocumento"); tipoTexto && converte_atoi(*tipoTexto) > 0)
        tipoDocumento = converte_atoi(*tipoTexto);

    std::int32_t numeroInteiro = converte_atoi(*numero);
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2,
                      "DocumentoDEEnvioPY::geraDocDescarte - gerando documento de descarte para o numero %d",
                      static_cast<int>(numeroInteiro));
    std::string motivo = reemitidoComNumero
                             ? "Fallo de comunicación al emitir documento série=" + *serie + " número=" + *numero + "."
                             : std::string("Documento reemplazado por falla de comunicación.");

    std::string texto = "{\"CodTipoEvento\":2,\"NumVersion\":150,\"DatosEventoEspecifico\":{\"EventoInutilizacion\":{";
    texto += "\"NumTimbrado\":" + texto_json(*timbrado) + ",";
    texto += "\"CodEstablecimiento\":" + texto_json(*estabelecimento) + ",";
    texto += "\"CodPuntoExpedicion\":" + texto_json(*ponto) + ",";
    texto += formata_texto("\"NumDocumentoInicial\":%d,", static_cast<int>(numeroInteiro));
    texto += formata_texto("\"NumDocumentoFinal\":%d,", static_cast<int>(numeroInteiro));
    texto += formata_texto("\"CodTipoDocumento\":%d,", static_cast<int>(tipoDocumento));
    texto += "\"DescMotivoInutilizacion\":" + texto_json(motivo);
    texto += "}}}";

    documentoInutilizacao = evento(texto);
    return documentoInutilizacao.get();
}

DocumentoGeral* DocumentoDEEnvioPY::cancela() {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "DocumentoDEEnvioPY::cancela - iniciando");
    const json* envio = envio_fonte(*this, nfDoc.get());
    std::optional<std::string> cdc = envio != nullptr ? pega_texto_json(*envio, "/IdDocumento/DescCDC") : std::nullopt;
    if (!cdc) return documentoCancelamento.get();
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2,
                      "DocumentoDEEnvioPY::cancela - gerando documento de cancelamento para o CDC %s", cdc->c_str());
    std::string texto = "{\"CodTipoEvento\":1,\"NumVersion\":150,\"DatosEventoEspecifico\":{\"EventoCancelacion\":{";
    texto += "\"NumCDC\":" + texto_json(*cdc) + ",";
    texto += "\"DescMotivoCancelacion\":\"Documento reemplazado.\"";
    texto += "}}}";
    documentoCancelamento = evento(texto);
    return documentoCancelamento.get();
}

bool DocumentoDEEnvioPY::liquidaNumero(NumeroDoDocumento qual) {
    if (qual == NumeroDoDocumento::atual) return !nfDoc || nfDoc->liquidaNumero(false);
    return !pendenciaSubstituida_ || pendenciaSubstituida_->liquida(false);
}

std::pair<std::unique_ptr<DocumentoGeral>, std::unique_ptr<DocumentoGeral>> DocumentoDEEnvioPY::eventosDeNumeroSemResposta(
    std::string_view identificacao) {
    DocumentoDEEnvioPY primeira;
    primeira.carrega(identificacao);
    // Its reason names the number's serie and number, as for a re-issue.
    primeira.geraDocDescarte(primeira.nfDoc ? primeira.nfDoc->documentoOrigem() : nullptr);
    primeira.cancela();
    return {std::move(primeira.documentoInutilizacao), std::move(primeira.documentoCancelamento)};
}

int DocumentoDEEnvioPY::reemiteContingencia(int incrementar) {
    if (!nfDoc) return 0;
    // A new number replaces the first issue's, which is settled once its
    // discard and cancellation are stored.
    if (incrementar != 0 && nfDoc->pendencia() != nullptr) pendenciaSubstituida_ = nfDoc->tomaPendencia();

    // The first issue, as it was finished: its events name its number and CDC.
    std::unique_ptr<DocumentoDEEnvioPY> copia;
    if (documentoJSON != nullptr && documentoJSON->temTexto()) copia = primeira_emissao(*documentoJSON);
    nome.clear();

    // The holder goes with the finished document it points to.
    if (nfDoc->preparaContingencia()) documentoJSON = nullptr;
    documentoJSON = nfDoc->documentoDE(incrementar);

    if (copia) {
        // The re-issue carries the first issue's number, or its CDC, when it
        // took no new one (AUTO_INCREMENTO 0): voiding that would void the
        // sale itself.
        const json* primeira = envio_fonte(*copia, copia->nfDoc.get());
        const json* reemitida = documentoJSON != nullptr ? envio_fonte(*this, nfDoc.get()) : nullptr;
        if (!mesmo_valor(primeira, reemitida, CAMPOS_DO_NUMERO)) copia->geraDocDescarte(documentoJSON);
        if (!mesmo_valor(primeira, reemitida, CAMPOS_DO_CDC)) copia->cancela();
        // No event to make leaves the field empty.
        documentoInutilizacao = std::move(copia->documentoInutilizacao);
        documentoCancelamento = std::move(copia->documentoCancelamento);
    }

    if (documentoJSON == nullptr) return 0;
    tipo = TIPO_DE_CONTINGENCIA;
    atualizaCampos();
    return 1;
}
