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

// Stands in for the digest when there is no XML to refer to. All zeros: it
// can never be taken for a real one.
constexpr const char* DIGEST_SUBSTITUTO = "0000000000000000000000000000000000000000000000000000000000000000";

// IdCSC when the record holds no usable CSC identifier (0 or negative):
// the same four-digit form as a real one, naming no identifier.
constexpr const char* ID_CSC_AUSENTE = "0000";

// Amount in the QR form: 8 decimals, "." and no grouping; eight zeros
// when the document does not carry it.
std::string valor_qr(const NoJSON& documento, std::string_view caminho) {
    std::optional<std::string> texto = pega_texto_json(documento, caminho);
    if (!texto) return "00000000";
    return DecimalGrande(*texto).formata(8);
}

std::string quantidade_itens(const NoJSON& documento) {
    const NoJSON* itens = pega_referencia_json(documento, "/EnvioPY/DatosItem");
    if (itens != nullptr && itens->is_array()) return formata_texto("%zu", itens->size());
    return "0";
}

// The digest of the QR: the stand-in when there is nothing to refer to (no
// XML or no CDC); nothing when the XML's reference cannot be digested.
// The conversion's XML is canonical already (`canonico`): its "DE" is cut
// from the text as it is. Any other XML is parsed and canonicalised.
// `trecho` is where the conversion wrote the "DE" in its text; the cut is
// hashed where it stands, its start tag and then the rest, never copied.
std::optional<std::string> digest_qr(const std::optional<std::string>& xml, bool canonico,
                                     std::optional<TrechoXml> trecho, const std::string& cdc) {
    if (!xml || cdc.empty()) return std::string(DIGEST_SUBSTITUTO);
    std::optional<std::string> digest;
    std::optional<RecorteCanonico> de = canonico ? localiza_canonico_filho(*xml, "DE", cdc, trecho) : std::nullopt;
    if (de) {
        auto sha1 = sha1_partes({de->inicio, de->resto});
        digest = base64_codifica(std::string_view(reinterpret_cast<const char*>(sha1.data()), sha1.size()));
    } else {
        digest = calcula_digest_referencia(*xml, cdc.c_str(), ALGORITMO_DIGEST_QR);
    }
    if (!digest || digest->empty()) return std::nullopt;
    // The Base64 text itself, written in hexadecimal.
    return bytes_para_hex(digest->data(), digest->size());
}

xmlNodePtr filho_elemento(xmlNodePtr pai, const char* nome) {
    return pai->children != nullptr ? busca_irmao_xml(pai->children, nome) : nullptr;
}

}  // namespace

namespace {

template <class Aceito>
bool so_com(std::string_view valor, std::size_t maximo, Aceito aceito) {
    if (valor.empty() || valor.size() > maximo) return false;
    for (char c : valor)
        if (!aceito(c)) return false;
    return true;
}

bool digito(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ruc_receptor_qr_valido(std::string_view valor) {
    return so_com(valor, 8, [](char c) { return digito(c) || (c >= 'A' && c <= 'D'); });
}

bool documento_receptor_qr_valido(std::string_view valor) {
    return so_com(valor, 20, [](char c) { return digito(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; });
}

bool DE::calculaQRCode(const DocumentoJSON& documento) {
    const NoJSON& v = documento.arvore();

    campos_.uf = "PY";
    std::shared_ptr<configuracao_uf> registro = registroUF();
    DadosUF dadosUF = registro ? registro->dados() : DadosUF{};

    std::string total = valor_qr(v, "/EnvioPY/Totales/MonTotalOperacion");
    std::string totalIva = valor_qr(v, "/EnvioPY/Totales/MonTotalLiquidacionIVA");
    std::string itens = quantidade_itens(v);
    const bool comRuc = campos_.rucReceptor.compare(0, 3, "000") != 0;
    if (comRuc ? !ruc_receptor_qr_valido(campos_.rucReceptor) : !documento_receptor_qr_valido(campos_.documentoReceptor)) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - identificacao do receptor invalida para o QR");
        return recusa(comRuc ? "NumRUCReceptor: solo dígitos y letras A a D, hasta 8."
                             : "NumDocumentoIdentidadReceptor: solo letras, dígitos y guion, de 1 a 20.");
    }
    std::optional<std::string> digest = digest_qr(xml_, xmlCanonico_, fimDE_ != 0 ? std::optional<TrechoXml>({inicioDE_, fimDE_}) : std::nullopt, id_.cdc);
    if (!digest) {
        // A document whose own reference cannot be digested is broken.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - digest da referencia %s falhou",
                          id_.cdc.c_str());
        return recusa("No se pudo calcular el digest del DE para el QR.");
    }
    std::string idCsc = dadosUF.idToken > 0 ? formata_texto("%04d", dadosUF.idToken % 1000) : ID_CSC_AUSENTE;

    std::string parametros;
    parametros.reserve(512);
    parametros += "nVersion=150";
    parametros += "&Id=";
    parametros += id_.cdc;
    parametros += "&dFeEmiDE=";
    parametros += bytes_para_hex(campos_.dataEmissao.data(), campos_.dataEmissao.size());
    if (comRuc) {
        parametros += "&dRucRec=";
        parametros += campos_.rucReceptor;
    } else {
        parametros += "&dNumIDRec=";
        parametros += campos_.documentoReceptor;
    }
    parametros += "&dTotGralOpe=";
    parametros += total;
    parametros += "&dTotIVA=";
    parametros += totalIva;
    parametros += "&cItems=";
    parametros += itens;
    parametros += "&DigestValue=";
    parametros += *digest;
    parametros += "&IdCSC=";
    parametros += idCsc;

    // The CSC is a secret: the text it is joined to is hashed here and
    // never logged nor kept.
    std::string assinado = parametros + dadosUF.CSC;
    auto hash = sha256_bin(assinado);
    OPENSSL_cleanse(assinado.data(), assinado.size());

    qrCode_ = ambiente_producao() ? sifen::QR_PRODUCAO : sifen::QR_TESTE;
    qrCode_ += parametros;
    qrCode_ += "&cHashQR=";
    qrCode_ += bytes_para_hex(hash.data(), hash.size());

    if (campos_.modoEmissao != 9 || !xml_) return true;

    // Contingency: the QR text travels in the XML.
    DocumentoXML documentoXml;
    xmlNodePtr raiz = documentoXml.carregaDocumento(*xml_) == 1 ? xmlDocGetRootElement(documentoXml.documento())
                                                                : nullptr;
    xmlNodePtr rde = raiz != nullptr ? busca_elemento_profundo_xml(raiz, "rDE") : nullptr;
    if (rde == nullptr) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - XML sem rDE para o dCarQR");
        return recusa("No se pudo escribir el QR en el XML de contingencia.");
    }

    xmlNodePtr camFuFD = filho_elemento(rde, "gCamFuFD");
    if (camFuFD == nullptr) camFuFD = xmlNewChild(rde, rde->ns, reinterpret_cast<const xmlChar*>("gCamFuFD"), nullptr);
    if (camFuFD == nullptr) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - nao foi possivel criar gCamFuFD");
        return recusa("No se pudo escribir el QR en el XML de contingencia.");
    }
    const xmlChar* textoQr = reinterpret_cast<const xmlChar*>(qrCode_.c_str());
    xmlNodePtr carQR = filho_elemento(camFuFD, "dCarQR");
    if (carQR == nullptr) {
        // xmlNewTextChild takes the text as characters and escapes it on output.
        carQR = xmlNewTextChild(camFuFD, camFuFD->ns, reinterpret_cast<const xmlChar*>("dCarQR"), textoQr);
        if (carQR == nullptr) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::calculaQRCode - nao foi possivel criar dCarQR");
            return recusa("No se pudo escribir el QR en el XML de contingencia.");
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
            return recusa("No se pudo escribir el QR en el XML de contingencia.");
        }
    }

    documentoXml.recarrega();
    std::string novo = documentoXml.texto();
    xml_ = apara_texto(novo);
    xmlCanonico_ = false;
    return true;
}
