// The NFC-e builder: loading (with conversion of "Envio" texts) and the
// pipeline that turns the loaded document into a finished NF-e.
#include "nfe/nfce.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "core/texto.h"
#include "nfe/esquemas.h"

#include <mutex>

namespace {

std::mutex mutexValidade;
NFCe::ValidadeCertificado& consultaValidade() {
    static NFCe::ValidadeCertificado consulta;
    return consulta;
}

bool certificado_valido(const std::string& uf) {
    NFCe::ValidadeCertificado consulta;
    {
        std::lock_guard<std::mutex> trava(mutexValidade);
        consulta = consultaValidade();
    }
    return !consulta || consulta(uf);
}

const char* nome_raiz(DocumentoXML& d) {
    xmlDocPtr doc = d.documento();
    xmlNodePtr raiz = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    return raiz != nullptr ? reinterpret_cast<const char*>(raiz->name) : "";
}

}  // namespace

void NFCe::defineValidadeCertificado(ValidadeCertificado consulta) {
    std::lock_guard<std::mutex> trava(mutexValidade);
    consultaValidade() = std::move(consulta);
}

NFCe::NFCe() = default;
NFCe::~NFCe() = default;

void NFCe::carregaDocumento(std::string_view texto) {
    textoDocumento_.assign(texto);
    if (!documentoEntrada_) documentoEntrada_ = std::make_unique<DocumentoXML>();
    documentoEntrada_->carregaDocumento(texto);
    preenchido_ = true;
    codigoErro_ = 0;

    const std::string raiz = nome_raiz(*documentoEntrada_);
    DocumentoXML& d = *documentoEntrada_;
    if (raiz == "Envio") {
        tipoRaiz_ = RAIZ_ENVIO;
        Configuracao& cfg = configuracaoGlobal().configuracaoAtiva();
        if (cfg.temValor("AUTO_RELLENAR") && cfg.pegaInteiro("AUTO_RELLENAR") == 0) return;
        if (const char* t = d.pegaValor("//*[local-name()='ide']/*[local-name()='tpEmis']"))
            tipoEmissao_ = static_cast<std::uint32_t>(converte_atoi(t));
        converteZelvaroNFCe(*this);
    } else if (raiz == "NFe") {
        tipoRaiz_ = RAIZ_NFE;
        if (const char* m = d.pegaValor(
                "//*[local-name()='NFe']/*[local-name()='infNFe']/*[local-name()='ide']/*[local-name()='mod']"))
            modelo_ = static_cast<std::uint32_t>(converte_atoi(m));
        if (const char* t = d.pegaValor("//*[local-name()='ide']/*[local-name()='tpEmis']"))
            tipoEmissao_ = static_cast<std::uint32_t>(converte_atoi(t));
    } else if (raiz == "nfeProc") {
        tipoRaiz_ = RAIZ_NFEPROC;
    } else if (raiz == "Documento") {
        if (d.pegaNo("//DocSitCodigo") != nullptr) tipoRaiz_ = RAIZ_DOCUMENTO_DOCSIT;
        if (d.pegaNo("//SitCodigo") != nullptr) tipoRaiz_ = RAIZ_DOCUMENTO_SIT;
    }
}

const std::string& NFCe::obtemChave() {
    if (chave_.empty() && documentoEntrada_ && std::string_view(nome_raiz(*documentoEntrada_)) == "NFe") {
        if (const char* id = documentoEntrada_->pegaValor("//*[local-name()='infNFe']/@*[local-name()='Id']"))
            chave_ = std::string(id).substr(0, 50);
    }
    return chave_;
}

const std::string& NFCe::obtemUF() {
    if (codigoUF_.empty() && documentoEntrada_ && std::string_view(nome_raiz(*documentoEntrada_)) == "NFe") {
        if (const char* uf = documentoEntrada_->pegaValor("//*[local-name()='ide']/*[local-name()='cUF']"))
            codigoUF_ = std::string(uf).substr(0, 3);
    }
    return codigoUF_;
}

DocumentoXML* NFCe::documentoNFCe() {
    Log& log = logGlobal();
    if (!documentoEntrada_) return nullptr;
    const std::string uf = obtemUF();
    if (!certificado_valido(uf)) {
        codigoErro_ = REJEICAO_CERTIFICADO;
        return nullptr;
    }
    if (documentoNFe_) return documentoNFe_.get();
    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : inicio formata documento");

    if (tipoRaiz_ == RAIZ_NFE) {
        std::string texto = documentoEntrada_->texto();
        apara_texto(texto);
        documentoNFe_ = std::make_unique<DocumentoXML>();
        if (documentoNFe_->carregaDocumento(std::string_view(texto)) != 1) documentoNFe_.reset();
    }
    if (!documentoNFe_) {
        indiceVersao_ = 0;
        return nullptr;
    }

    const char* v = documentoNFe_->pegaValor("//*[local-name()='infNFe']/@*[local-name()='versao']");
    if (v == nullptr) v = documentoNFe_->pegaValor("//*[local-name()='Envio']/*[local-name()='Versao']");
    std::string versao = v != nullptr ? v : "";
    for (char& c : versao)
        if (c == '.') c = '0';
    indiceVersao_ = linha_versao_nfe(static_cast<std::uint32_t>(converte_atoi(versao)));
    if (indiceVersao_ == 0) {
        documentoNFe_.reset();
        return nullptr;
    }
    if (preenchido_) return documentoNFe_.get();

    DocumentoXML& nfe = *documentoNFe_;
    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : preenche");
    preencheDadosNF(nfe, 1);

    std::string chave = calcula_chave(nfe);
    if (chave.size() > 3) chave_ = chave.substr(3);
    aplicaTributosIBPTXML(nfe);

    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : verifica erros");
    if (std::uint32_t codigo = verificaErros()) {
        log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : erro de preenchimento codigoErro=[%d]", static_cast<int>(codigo));
        codigoErro_ = codigo;
        documentoNFe_.reset();
        return nullptr;
    }

    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : trata assinatura");
    const char* assinatura = nfe.pegaValor("//*[local-name()='SignatureValue']");
    if (assinatura == nullptr || assinatura[0] == '\0') {
        // An empty skeleton leaves no trace.
        if (xmlNodePtr s = nfe.pegaNo("//*[local-name()='Signature']")) {
            xmlUnlinkNode(s);
            xmlFreeNode(s);
        }
    }
    nfe.recarrega();
    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : calcula QR");
    if (calculaQR(nfe) == 0) {
        documentoNFe_.reset();
        return nullptr;
    }
    nfe.recarrega();

    if (existem_esquemas_debug()) {
        log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : valida");
        const char* esquema = TabelaVersoesNFe[indiceVersao_].esquema;
        if (valida_xml_schema(nfe.documento(), esquema) != 1)
            log.grava(GER, LOG_ERRO, NIVEL_2, "documentoNFCe : DETECTADA FALHA NO SCHEMA XML");
    }

    std::string final = nfe.texto();
    apara_texto(final);
    grava_copia_depuracao("ultimoDocNFCe.xml", final);
    documentoEntrada_->carregaDocumento(std::string_view(final));
    if (numeracao_) {
        // Looked up again: the record found before may have been replaced.
        if (auto registro = configuracaoGlobal().buscaConfiguracaoUF(codigoUF_)) {
            if (registro->GravaNumeroNF(*numeracao_) == 0) numeroGravado_ = true;
        }
    }
    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : finaliza formata documento");
    return documentoNFe_.get();
}
