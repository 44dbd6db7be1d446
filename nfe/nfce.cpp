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
    // Never destroyed: documents may be checked until the process ends.
    static auto* consulta = new NFCe::ValidadeCertificado;
    return *consulta;
}

bool certificado_valido(const std::string& uf) {
    NFCe::ValidadeCertificado consulta;
    {
        std::lock_guard<std::mutex> trava(mutexValidade);
        consulta = consultaValidade();
    }
    return consulta && consulta(uf);
}

const char* nome_raiz(DocumentoXML& d) {
    xmlDocPtr doc = d.documento();
    xmlNodePtr raiz = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    return raiz != nullptr ? reinterpret_cast<const char*>(raiz->name) : "";
}

// An element of the identification group of an NF-e.
std::optional<std::string> valor_ide(DocumentoXML& d, const char* nome) {
    return nfe_xml::conteudo(nfe_xml::caminho(nfe_xml::infNFe_de(d.documento()), {"ide", nome}));
}

// Neighbouring text nodes merged and empty ones dropped: the texts a parse
// of the tree's own text gives.
void junta_textos(xmlNodePtr raiz) {
    for (xmlNodePtr n = raiz; n != nullptr;) {
        if (n->type == XML_ELEMENT_NODE) {
            xmlNodePtr f = n->children;
            while (f != nullptr) {
                xmlNodePtr proximo = f->next;
                if (f->type == XML_TEXT_NODE) {
                    while (proximo != nullptr && proximo->type == XML_TEXT_NODE) {
                        xmlNodeAddContent(f, proximo->content);
                        xmlNodePtr junto = proximo;
                        proximo = proximo->next;
                        xmlUnlinkNode(junto);
                        xmlFreeNode(junto);
                    }
                    if (f->content == nullptr || *f->content == '\0') {
                        xmlUnlinkNode(f);
                        xmlFreeNode(f);
                    }
                }
                f = proximo;
            }
        }
        if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
            n = n->children;
            continue;
        }
        while (n != nullptr && n != raiz && n->next == nullptr) n = n->parent;
        n = (n == nullptr || n == raiz) ? nullptr : n->next;
    }
}

// The text of a tree as a reload writes it: no XML declaration.
std::optional<std::string> texto_da_arvore(xmlDocPtr documento) {
    xmlChar* memoria = nullptr;
    int tamanho = 0;
    xmlDocDumpMemory(documento, &memoria, &tamanho);
    if (memoria == nullptr) return std::nullopt;
    std::optional<std::string> texto;
    if (tamanho > 0) {
        std::string_view t(reinterpret_cast<const char*>(memoria), static_cast<std::size_t>(tamanho));
        if (t.starts_with("<?xml")) {
            std::size_t proximo = t.find('<', 1);
            t = proximo == std::string_view::npos ? std::string_view() : t.substr(proximo);
        }
        if (!t.empty() && t[0] == '<') texto.emplace(t);
    }
    xmlFree(memoria);
    return texto;
}

}  // namespace

void NFCe::defineValidadeCertificado(ValidadeCertificado consulta) {
    std::lock_guard<std::mutex> trava(mutexValidade);
    consultaValidade() = std::move(consulta);
}

NFCe::NFCe() = default;
NFCe::~NFCe() = default;

void NFCe::carregaDocumento(std::string_view texto) { carregaDocumento(texto, nullptr); }

void NFCe::carregaDocumento(std::string_view texto, DocumentoXmlPtr arvore) {
    textoDocumento_.assign(texto);
    if (!documentoEntrada_) documentoEntrada_ = std::make_unique<DocumentoXML>();
    if (!arvore || documentoEntrada_->carregaArvore(std::move(arvore), texto) != 1)
        documentoEntrada_->carregaDocumento(texto);
    preenchido_ = true;
    codigoErro_ = 0;

    const std::string raiz = nome_raiz(*documentoEntrada_);
    DocumentoXML& d = *documentoEntrada_;
    if (raiz == "Envio") {
        tipoRaiz_ = RAIZ_ENVIO;
        Configuracao& cfg = configuracaoGlobal().configuracaoAtiva();
        if (cfg.temValor("AUTO_RELLENAR") && cfg.pegaInteiro("AUTO_RELLENAR") == 0) return;
        xmlNodePtr ide = busca_elemento_profundo_xml(xmlDocGetRootElement(d.documento()), "ide");
        if (auto t = nfe_xml::conteudo(nfe_xml::filho(ide, "tpEmis")))
            tipoEmissao_ = static_cast<std::uint32_t>(converte_atoi(*t));
        converteZelvaroNFCe(*this);
    } else if (raiz == "NFe") {
        tipoRaiz_ = RAIZ_NFE;
        if (auto m = valor_ide(d, "mod")) modelo_ = static_cast<std::uint32_t>(converte_atoi(*m));
        if (auto t = valor_ide(d, "tpEmis")) tipoEmissao_ = static_cast<std::uint32_t>(converte_atoi(*t));
    } else if (raiz == "nfeProc") {
        tipoRaiz_ = RAIZ_NFEPROC;
    } else if (raiz == "Documento") {
        if (d.pegaNo("//DocSitCodigo") != nullptr) tipoRaiz_ = RAIZ_DOCUMENTO_DOCSIT;
        if (d.pegaNo("//SitCodigo") != nullptr) tipoRaiz_ = RAIZ_DOCUMENTO_SIT;
    }
}

const std::string& NFCe::obtemChave() {
    if (chave_.empty() && documentoEntrada_ && std::string_view(nome_raiz(*documentoEntrada_)) == "NFe") {
        // Only a real access key: "NFe" and 44 digits.
        auto id = nfe_xml::atributo(nfe_xml::infNFe_de(documentoEntrada_->documento()), "Id");
        if (id && chave_de_id(*id)) chave_ = *id;
    }
    return chave_;
}

const std::string& NFCe::obtemUF() {
    if (codigoUF_.empty() && documentoEntrada_ && std::string_view(nome_raiz(*documentoEntrada_)) == "NFe") {
        if (auto uf = valor_ide(*documentoEntrada_, "cUF")) codigoUF_ = uf->substr(0, 3);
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

    // The loaded tree is that text's tree: the NF-e takes it over instead
    // of a copy. The loaded document gets the finished NF-e's tree at the
    // end; on any other way out it reads its own text again.
    struct RestauraEntrada {
        DocumentoXML& entrada;
        bool concluido = false;
        ~RestauraEntrada() {
            if (concluido || entrada.documento() != nullptr) return;
            const std::string texto = entrada.texto();
            entrada.carregaDocumento(std::string_view(texto));
        }
    } restaura{*documentoEntrada_};
    if (tipoRaiz_ == RAIZ_NFE) {
        std::string texto = documentoEntrada_->texto();
        apara_texto(texto);
        documentoNFe_ = std::make_unique<DocumentoXML>();
        if (documentoNFe_->tomaArvore(*documentoEntrada_, texto) != 1) documentoNFe_.reset();
    }
    if (!documentoNFe_) {
        indiceVersao_ = 0;
        return nullptr;
    }

    std::string versao;
    if (xmlNodePtr infNFe = nfe_xml::infNFe_de(documentoNFe_->documento())) {
        versao = nfe_xml::atributo(infNFe, "versao").value_or("");
    } else if (const char* v = documentoNFe_->pegaValor("//*[local-name()='Envio']/*[local-name()='Versao']")) {
        versao = v;
    }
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

    const std::string chave = calcula_chave(nfe);
    // A key of the wrong shape is refused by the checks (236); it is never
    // taken as the document's key.
    if (auto digitos = chave_de_id(chave)) {
        chave_ = *digitos;
        nfe.defineIdDE(chave);
    } else {
        chave_.clear();
    }
    aplicaTributosIBPTXML(nfe);

    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : verifica erros");
    if (std::uint32_t codigo = verificaErros()) {
        log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : erro de preenchimento codigoErro=[%d]", static_cast<int>(codigo));
        codigoErro_ = codigo;
        documentoNFe_.reset();
        return nullptr;
    }

    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : trata assinatura");
    xmlNodePtr raiz = xmlDocGetRootElement(nfe.documento());
    xmlNodePtr assinatura = nfe_xml::filho(raiz, "Signature");
    if (assinatura == nullptr) assinatura = busca_elemento_profundo_xml(raiz, "Signature");
    const auto valorAssinatura = nfe_xml::conteudo(busca_elemento_profundo_xml(assinatura, "SignatureValue"));
    if (assinatura != nullptr && valorAssinatura.value_or("").empty()) {
        // An empty skeleton leaves no trace.
        xmlUnlinkNode(assinatura);
        xmlFreeNode(assinatura);
    }
    // The QR step reads the tree itself; the text is written after it.
    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : calcula QR");
    if (calculaQR(nfe) == 0) {
        documentoNFe_.reset();
        return nullptr;
    }
    // Once its texts are as a parse leaves them, the tree is the one its
    // text parses to: the text is written from it and the tree kept.
    junta_textos(xmlDocGetRootElement(nfe.documento()));
    if (auto texto = texto_da_arvore(nfe.documento())) {
        auto pronto = std::make_unique<DocumentoXML>();
        if (pronto->tomaArvore(nfe, *texto) == 1) {
            if (nfe.idDE()) pronto->defineIdDE(*nfe.idDE());
            documentoNFe_ = std::move(pronto);
        }
    }
    DocumentoXML& pronto = *documentoNFe_;

    if (existem_esquemas_debug()) {
        log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : valida");
        const char* esquema = TabelaVersoesNFe[indiceVersao_].esquema;
        if (valida_xml_schema(pronto.documento(), esquema) != 1)
            log.grava(GER, LOG_ERRO, NIVEL_2, "documentoNFCe : DETECTADA FALHA NO SCHEMA XML");
    }

    std::string final = pronto.texto();
    apara_texto(final);
    grava_copia_depuracao("ultimoDocNFCe.xml", final);
    // The finished tree is that text's tree: copied, not parsed.
    restaura.concluido = documentoEntrada_->carregaCopia(pronto, final) == 1;
    if (numeracao_) {
        // Looked up again: the record found before may have been replaced.
        if (auto registro = configuracaoGlobal().buscaConfiguracaoUF(codigoUF_)) {
            if (registro->GravaNumeroNF(*numeracao_) == 0) numeroGravado_ = true;
        }
    }
    log.grava(GER, LOG_INFO, NIVEL_2, "documentoNFCe : finaliza formata documento");
    return documentoNFe_.get();
}
