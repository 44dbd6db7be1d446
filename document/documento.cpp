// The document base class, the type probe and factory, generic documents
// and receipts.
#include "document/documento.h"

#include "core/cripto.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/resultado_documento.h"

#include <memory>
#include <utility>

namespace {

// Escapes caller text for XML character content.
std::string escapa_xml(std::string_view texto) {
    // Only &, < and > are replaced, which is enough for text between tags but not for attribute
    // values in quotes. For example, "a<b&c" becomes "a&lt;b&amp;c". The reserve uses the input
    // size, which is a lower bound because each replacement only makes the output longer.
    std::string saida;
    saida.reserve(texto.size());
    for (char c : texto) {
        switch (c) {
            case '&': saida += "&amp;"; break;
            case '<': saida += "&lt;"; break;
            case '>': saida += "&gt;"; break;
            default: saida += c;
        }
    }
    return saida;
}

}  // namespace

// ---------------------------------------------------------------- DocumentoGeral

DocumentoGeral::~DocumentoGeral() = default;

// Replaces any holder made before, so a documentoJSON pointer taken earlier no longer points at a
// live object. The returned reference stays valid until the next novoJSON() or liberaJSON().
DocumentoJSON& DocumentoGeral::novoJSON() {
    jsonProprio = std::make_unique<DocumentoJSON>();
    documentoJSON = jsonProprio.get();
    return *jsonProprio;
}

// The pointer is cleared before the holder is freed, so documentoJSON never refers to a destroyed
// object.
void DocumentoGeral::liberaJSON() {
    documentoJSON = nullptr;
    jsonProprio.reset();
}

// parametros is emptied first, so a null text leaves it empty. mensagemPromocional and
// imprimeRecibo are only overwritten when their paths are present, so an absent key keeps the
// value from an earlier call. For example, ImpresionRecibo "0" gives false and "1" gives true.
void DocumentoGeral::defineParametros(const char* texto) {
    parametros.clear();
    if (texto == nullptr) return;
    DocumentoJSON documento;
    documento.carregaDocumento(texto);
    const json& v = documento.valor();
    if (auto mensagem = pega_texto_json(v, "/ParametrosAdicionales/MensajePromocional")) mensagemPromocional = *mensagem;
    if (auto imprime = pega_texto_json(v, "/ParametrosAdicionales/ImpresionRecibo"))
        imprimeRecibo = converte_atoi(*imprime) != 0;
    parametros = texto;
}

// Several codes share one name: 11, 12 and 23 all give "NFCe". Any code not listed gives
// "Indefinido".
const char* DocumentoGeral::nomeTipo(std::uint32_t tipo) {
    switch (tipo) {
        case 1:
        case 22: return "Consulta";
        case 2: return "Evento";
        case 3: return "EventoLote";
        case 4:
        case 6: return "DE";
        case 5: return "DELote";
        case 11:
        case 12:
        case 23: return "NFCe";
        case 13:
        case 15:
        case 26: return "CFeSAT";
        case 14: return "CFeSATCancelamento";
        case 16: return "NFe";
        case 17:
        case 18: return "NFSe";
        case 19: return "Recibo";
        case 20: return "Zelvaro";
        case 21: return "Descarta";
        case 24: return "NFCeCancelamento";
        case 25: return "Inutilizacao";
        default: return "Indefinido";
    }
}

// ---------------------------------------------------------------- DocumentoGenerico

namespace {

// The holder of a text loaded as carregaDocumento loads it.
std::unique_ptr<DocumentoJSON> le_json(std::string_view texto) {
    auto documento = std::make_unique<DocumentoJSON>();
    documento->carregaTexto(std::make_shared<const std::string>(texto));
    return documento;
}

// The first matching path decides, so the order is a priority. A text with both EnvioPY and
// IdDocumento is TIPO_DE_ENVIO_PY. TipoDocumentoInterno counts only when it converts to more than
// 0, so "0" falls through to the checks on a top-level array's first element ("/0/...").
std::uint32_t tipo_do_json(const NoJSON& v) {
    std::uint32_t tipo = DocumentoGeral::TIPO_INDEFINIDO;
    if (pega_referencia_json(v, "/EnvioPY") != nullptr) {
        tipo = DocumentoGeral::TIPO_DE_ENVIO_PY;
    } else if (pega_referencia_json(v, "/IdDocumento") != nullptr) {
        tipo = DocumentoGeral::TIPO_DE;
    } else if (pega_referencia_json(v, "/CodTipoEvento") != nullptr) {
        tipo = DocumentoGeral::TIPO_EVENTO;
    } else if (pega_referencia_json(v, "/Filtros") != nullptr) {
        tipo = DocumentoGeral::TIPO_CONSULTA;
    } else if (auto interno = pega_texto_json(v, "/TipoDocumentoInterno"); interno && converte_atoi(*interno) > 0) {
        tipo = DocumentoGeral::TIPO_INTERNO;
    } else if (pega_referencia_json(v, "/0/IdDocumento") != nullptr) {
        tipo = DocumentoGeral::TIPO_DE_LOTE;
    } else if (pega_referencia_json(v, "/0/CodTipoEvento") != nullptr) {
        tipo = DocumentoGeral::TIPO_EVENTO_LOTE;
    }
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "DocumentoGenerico::tipoDocumento tipoIdentificado=%d",
                      static_cast<int>(tipo));
    return tipo;
}

// The context learns of the new object before carrega() runs on it. The holder already parsed is
// handed over, so the text is not read again for its tree.
template <class D>
std::unique_ptr<DocumentoGeral> cria_de(DocumentoGenerico* contexto, std::string_view texto,
                                        std::unique_ptr<DocumentoJSON> lido) {
    auto documento = std::make_unique<D>();
    if (contexto != nullptr) contexto->documentoCriado = documento.get();
    documento->carrega(texto, std::move(lido));
    return documento;
}

}  // namespace

// Parses the text into a holder of its own, which is freed on return; only the type is kept.
std::uint32_t DocumentoGenerico::tipoDocumento(std::string_view texto) {
    std::unique_ptr<const DocumentoJSON> documento = le_json(texto);
    return tipo_do_json(documento->arvore());
}

std::unique_ptr<DocumentoGeral> DocumentoGenerico::criaDocumento(DocumentoGenerico* contexto, std::string_view texto) {
    // The text is parsed once: a DE class takes the holder its type was
    // read from.
    std::unique_ptr<DocumentoJSON> lido = le_json(texto);
    // Only the two DE types reuse the holder `lido`. Every other type, including TIPO_INDEFINIDO,
    // becomes a DocumentoGenerico that reads the text again in its own carrega().
    switch (tipo_do_json(lido->arvore())) {
        case TIPO_DE_ENVIO_PY: return cria_de<DocumentoDEEnvioPY>(contexto, texto, std::move(lido));
        case TIPO_DE: return cria_de<DocumentoDE>(contexto, texto, std::move(lido));
        default: break;
    }
    auto documento = std::make_unique<DocumentoGenerico>();
    if (contexto != nullptr) contexto->documentoCriado = documento.get();
    documento->carrega(texto);
    return documento;
}

// Always returns 0: a text that fails to load leaves the holder loaded with nullptr rather than
// reporting an error. tipo comes from the text whether or not it loads. The std::string copy
// supplies the terminating NUL that c_str() needs and a string_view does not guarantee.
int DocumentoGenerico::carrega(std::string_view texto) {
    documentoXML.reset();
    liberaJSON();
    tipo = tipoDocumento(texto);
    DocumentoJSON& documento = novoJSON();
    std::string copia(texto);
    if (documento.carregaDocumento(copia.c_str()) == 1) {
        // Kept as its normalised dump.
        documento.recarrega();
    } else {
        documento.carregaDocumento(nullptr);
    }
    return 0;
}

// Returns null when codigoResultado is 0. For example, code 3 with message "A<B" produces
// "<SitCodigo>3</SitCodigo><SitDescricao>A&lt;B</SitDescricao>" inside the fixed NFCe wrapper.
std::unique_ptr<DocumentoGeral> DocumentoGenerico::reciboInutilizacao() {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DocumentoGenerico::reciboInutilizacao - ini");
    if (codigoResultado == 0) return nullptr;
    std::string texto = "<Documento><DocModelo>NFCe</DocModelo><Situacao>";
    texto += formata_texto("<SitCodigo>%d</SitCodigo>", static_cast<int>(codigoResultado));
    texto += "<SitDescricao>" + escapa_xml(mensagemResultado) + "</SitDescricao>";
    texto += "</Situacao></Documento>";
    auto recibo = std::make_unique<DocumentoRecibo>();
    recibo->carrega(texto);
    return recibo;
}

// ---------------------------------------------------------------- DocumentoRecibo

int DocumentoRecibo::carrega(std::string_view texto) {
    // Every holder and the receipt kind are reset first, so a second load never keeps the receipt
    // found by the first one.
    documentoXML.reset();
    liberaJSON();
    xmlRecibo.reset();
    jsonRecibo.reset();
    tipo = TIPO_RECIBO;
    tipoRecibo = RECIBO_NENHUM;

    std::string copia(texto);
    documentoXML = std::make_unique<DocumentoXML>();
    documentoXML->carregaDocumento(std::string_view(copia));
    DocumentoJSON& documento = novoJSON();
    documento.carregaDocumento(copia.c_str());

    // Both receipt holders are made empty up front; the code below either fills them or drops them
    // again.
    xmlRecibo = std::make_unique<DocumentoXML>();
    jsonRecibo = std::make_unique<DocumentoJSON>();

    const NoJSON& v = documento.arvore();
    if (auto base64 = pega_texto_json(v, "/XMLBase64")) {
        // A value that does not decode leaves xmlRecibo empty, while the kind can still be set
        // from CodEstadoDocumento below.
        if (auto xml = base64_decodifica_tolerante(*base64)) xmlRecibo->carregaDocumento(std::string_view(*xml));
    }
    if (auto estado = pega_texto_json(v, "/CodEstadoDocumento")) {
        // 2 and 5 map to RECIBO_DE and 99 maps to RECIBO_DE_CONTINGENCIA. Any other value leaves
        // the kind to the XML check below.
        switch (converte_atoi(*estado)) {
            case 2:
            case 5: tipoRecibo = RECIBO_DE; break;
            case 99: tipoRecibo = RECIBO_DE_CONTINGENCIA; break;
            default: break;
        }
    }
    // Used only when the JSON state gave no kind. If the text as XML has a dNumTim under
    // rDE/DE/gTimb, the whole text becomes the receipt XML.
    if (tipoRecibo == RECIBO_NENHUM &&
        documentoXML->pegaValor("%s", "/*[local-name()='rDE']/*[local-name()='DE']/*[local-name()='gTimb']"
                                      "/*[local-name()='dNumTim']") != nullptr) {
        tipoRecibo = RECIBO_DE;
        xmlRecibo->carregaDocumento(std::string_view(copia));
    }
    // With no kind found, both holders are dropped, even one filled from XMLBase64, so a null
    // xmlRecibo means no receipt.
    if (tipoRecibo == RECIBO_NENHUM) {
        xmlRecibo.reset();
        jsonRecibo.reset();
    }
    return 0;
}

// ---------------------------------------------------------------- results

std::string copia_texto_recibo(const ResultadoDocumento& resultado) {
    // A text that did not read as JSON (an error page where the receipt
    // should be) is no receipt: the answers that carry receipts stay JSON.
    const DocumentoJSON* texto = resultado.recibo ? resultado.recibo->documentoJSON : nullptr;
    // Gives an empty string when there is no receipt, when its holder has no text, or when the
    // text parsed to a null tree.
    if (texto == nullptr || !texto->temTexto() || texto->arvore().is_null()) return std::string();
    return texto->texto();
}
