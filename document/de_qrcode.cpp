// The QR data of a DE: the tax authority's consultation address, the
// parameters that describe the document and their SHA-256 hash with the
// taxpayer's CSC. In contingency the text also goes into the XML as
// "rDE"/"gCamFuFD"/"dCarQR", where the receipt layouts read it.
#include "core/cripto.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/de.h"
#include "document/sifen.h"

#include <libxml/tree.h>
#include <openssl/crypto.h>

namespace {

// Digest method of the QR reference: SHA-1 over the canonical "DE".
constexpr const char* ALGORITMO_DIGEST_QR = "http://www.w3.org/2000/09/xmldsig#sha1";

// Stands in for the digest when the XML gives none (no XML, or no element
// whose Id is the CDC). All zeros: it can never be taken for a real one.
constexpr const char* DIGEST_SUBSTITUTO = "0000000000000000000000000000000000000000000000000000000000000000";

// IdCSC when the record holds no usable CSC identifier (0 or negative):
// the same four-digit form as a real one, naming no identifier.
constexpr const char* ID_CSC_AUSENTE = "0000";

// Amount in the QR form: 8 decimals, "." and no grouping; eight zeros
// when the document does not carry it.
std::string valor_qr(const json& documento, std::string_view caminho) {
    std::optional<std::string> texto = pega_texto_json(documento, caminho);
    if (!texto) return "00000000";
    return DecimalGrande(*texto).formata(8);
}

std::string quantidade_itens(const json& documento) {
    try {
        const json* itens = pega_referencia_json(documento, "/EnvioPY/DatosItem");
        if (itens != nullptr && itens->is_array()) return formata_texto("%zu", itens->size());
    } catch (const std::exception&) {
        // An unreadable item list counts as none.
    }
    return "0";
}

std::string digest_qr(const std::optional<std::string>& xml, const std::string& cdc) {
    if (!xml || cdc.empty()) return DIGEST_SUBSTITUTO;
    std::optional<std::string> digest = calcula_digest_referencia(*xml, cdc.c_str(), ALGORITMO_DIGEST_QR);
    if (!digest || digest->empty()) return DIGEST_SUBSTITUTO;
    // The Base64 text itself, written in hexadecimal.
    return bytes_para_hex(digest->data(), digest->size());
}

xmlNodePtr filho_elemento(xmlNodePtr pai, const char* nome) {
    return pai->children != nullptr ? busca_irmao_xml(pai->children, nome) : nullptr;
}

}  // namespace

int DE::calculaQRCode(DocumentoJSON& documento) {
    const json& v = documento.valor();

    uf = "PY";
    std::shared_ptr<configuracao_uf> registro = registroUF();
    DadosUF dadosUF = registro ? registro->dados() : DadosUF{};

    std::string total = valor_qr(v, "/EnvioPY/Totales/MonTotalOperacion");
    std::string totalIva = valor_qr(v, "/EnvioPY/Totales/MonTotalLiquidacionIVA");
    std::string itens = quantidade_itens(v);
    std::string digest = digest_qr(xml, cdc);
    std::string idCsc = dadosUF.idToken > 0 ? formata_texto("%04d", dadosUF.idToken % 1000) : ID_CSC_AUSENTE;

    std::string parametros;
    parametros.reserve(512);
    parametros += "nVersion=150";
    parametros += "&Id=";
    parametros += cdc;
    parametros += "&dFeEmiDE=";
    parametros += bytes_para_hex(dataEmissao.data(), dataEmissao.size());
    if (rucReceptor.compare(0, 3, "000") != 0) {
        parametros += "&dRucRec=";
        parametros += rucReceptor;
    } else {
        parametros += "&dNumIDRec=";
        parametros += documentoReceptor;
    }
    parametros += "&dTotGralOpe=";
    parametros += total;
    parametros += "&dTotIVA=";
    parametros += totalIva;
    parametros += "&cItems=";
    parametros += itens;
    parametros += "&DigestValue=";
    parametros += digest;
    parametros += "&IdCSC=";
    parametros += idCsc;

    // The CSC is a secret: the text it is joined to is hashed here and
    // never logged nor kept.
    std::string assinado = parametros + dadosUF.CSC;
    auto hash = sha256_bin(assinado);
    OPENSSL_cleanse(assinado.data(), assinado.size());

    qrCode = ambiente_producao() ? sifen::QR_PRODUCAO : sifen::QR_TESTE;
    qrCode += parametros;
    qrCode += "&cHashQR=";
    qrCode += bytes_para_hex(hash.data(), hash.size());

    if (modoEmissao != 9 || qrCode.empty() || !xml) return 0;

    // Contingency: the QR text travels in the XML.
    DocumentoXML documentoXml;
    if (documentoXml.carregaDocumento(*xml) != 1) return 0;
    xmlNodePtr raiz = xmlDocGetRootElement(documentoXml.documento());
    xmlNodePtr rde = raiz != nullptr ? busca_elemento_profundo_xml(raiz, "rDE") : nullptr;
    if (rde == nullptr) return 0;

    xmlNodePtr camFuFD = filho_elemento(rde, "gCamFuFD");
    if (camFuFD == nullptr) camFuFD = xmlNewChild(rde, rde->ns, reinterpret_cast<const xmlChar*>("gCamFuFD"), nullptr);
    if (camFuFD == nullptr) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - nao foi possivel criar gCamFuFD");
        return 1;
    }
    const xmlChar* textoQr = reinterpret_cast<const xmlChar*>(qrCode.c_str());
    xmlNodePtr carQR = filho_elemento(camFuFD, "dCarQR");
    if (carQR == nullptr) {
        // xmlNewTextChild takes the text as characters and escapes it on output.
        carQR = xmlNewTextChild(camFuFD, camFuFD->ns, reinterpret_cast<const xmlChar*>("dCarQR"), textoQr);
        if (carQR == nullptr) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - nao foi possivel criar dCarQR");
            return 1;
        }
    } else {
        while (carQR->children != nullptr) {
            xmlNodePtr filho = carQR->children;
            xmlUnlinkNode(filho);
            xmlFreeNode(filho);
        }
        xmlNodePtr texto = xmlNewDocText(documentoXml.documento(), textoQr);
        if (texto == nullptr || xmlAddChild(carQR, texto) == nullptr) {
            if (texto != nullptr) xmlFreeNode(texto);
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - nao foi possivel gravar dCarQR");
            return 1;
        }
    }

    documentoXml.recarrega();
    std::string novo = documentoXml.texto();
    xml = std::move(apara_texto(novo));
    return 0;
}
