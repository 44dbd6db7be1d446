// The NFC-e member of the document class tree.
#include "nfe/nfce.h"

#include "core/log.h"
#include "core/texto.h"

namespace {

// Copies the view into a std::string so the escaper gets a null-terminated pointer; an empty
// optional from the escaper becomes an empty string.
std::string escapa(std::string_view texto) { return escapa_atributo_xml(std::string(texto).c_str()).value_or(""); }

constexpr std::string_view ABRE_CONTINGENCIA = "<Contingencia>";
constexpr std::string_view FECHA_CONTINGENCIA = "</Contingencia>";

}  // namespace

DocumentoNFCe::~DocumentoNFCe() {
    // The view first, then the builder that owns what it points at.
    xmlNFe_ = nullptr;
    nfDoc_.reset();
}

// Each call drops the previous builder and view. Text that starts with the opening contingency tag
// and also holds the closing tag has its inner part loaded instead, and is typed as contingency.
// For example, "<Contingencia>X</Contingencia>" gives inicio 14, fim 15, and loads "X". Always
// returns 1.
int DocumentoNFCe::carrega(std::string_view texto) {
    xmlNFe_ = nullptr;
    nfDoc_ = std::make_unique<NFCe>();
    std::optional<std::string> interno;
    if (texto.starts_with(ABRE_CONTINGENCIA)) {
        std::size_t fim = texto.find(FECHA_CONTINGENCIA);
        if (fim != std::string_view::npos) {
            std::size_t inicio = ABRE_CONTINGENCIA.size();
            // When the closing tag comes right after the opening one, everything from the closing
            // tag to the end is passed on.
            interno = fim == inicio ? std::string(texto.substr(inicio)) : std::string(texto.substr(inicio, fim - inicio));
            tipo = TIPO_NFCE_CONTINGENCIA;
        }
    }
    nfDoc_->carregaDocumento(interno ? std::string_view(*interno) : texto);
    atualizaCampos();
    // An emission type of 9 overrides the contingency type set above, because it is checked after
    // loading.
    if (nfDoc_->tipoEmissao() == 9) tipo = TIPO_NFCE_OFFLINE;
    // Taken as already built: emite leaves it alone.
    if (interno) xmlNFe_ = nfDoc_->documentoEntrada();
    return 1;
}

// Does nothing without a builder. It resets both numeric fields to 0 before reading, so a value
// that is absent leaves 0 rather than a value from an earlier load. uf keeps at most the first
// three characters.
void DocumentoNFCe::atualizaCampos() {
    if (!nfDoc_) return;
    uf = nfDoc_->obtemUF().substr(0, 3);
    nome = nfDoc_->obtemChave();
    chaveGrupo = 0;
    modoEmissao = 0;
    if (DocumentoXML* e = nfDoc_->documentoEntrada()) {
        auto valor = [e](const char* nome) -> std::optional<std::string> {
            // An NF-e keeps them in its identification group; any other
            // document is searched whole.
            if (xmlNodePtr infNFe = nfe_xml::infNFe_de(e->documento())) {
                // Looks under infNFe/ide first. If that fails, it falls back to the first element
                // of that local name anywhere in the document.
                if (auto v = nfe_xml::conteudo(nfe_xml::caminho(infNFe, {"ide", nome}))) return v;
            }
            const char* v = e->pegaValor("//*[local-name()='%s']", nome);
            return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
        };
        if (auto a = valor("tpAmb")) chaveGrupo = static_cast<std::uint32_t>(converte_atoi(*a));
        if (auto t = valor("tpEmis")) modoEmissao = static_cast<std::uint32_t>(converte_atoi(*t));
    }
}

// Always returns nullptr. It only logs, and only when documentoJSON is set.
DocumentoGeral* DocumentoNFCe::geraDocInutilizacao() {
    if (documentoJSON != nullptr) logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DocumentoNFCe::geraDocInutilizacao - ini");
    return nullptr;
}

void DocumentoNFCe::emite() {
    Log& log = logGlobal();
    log.grava(APP, LOG_INFO, NIVEL_2, "DocumentoNFCe::emite - ini");
    if (!nfDoc_) {
        log.grava(APP, LOG_INFO, NIVEL_2, "DocumentoNFCe::emite - fim");
        return;
    }
    // The builder's fill is released only when nothing is pending.
    if (carregadoPendente == 0) nfDoc_->liberaPreenchimento();
    // Building happens once: a view already set by carrega or by an earlier emite skips this block
    // entirely.
    if (xmlNFe_ == nullptr) {
        xmlNFe_ = nfDoc_->documentoNFCe();
        if (novo) atualizaCampos();
        std::uint32_t codigo = nfDoc_->codigoErro();
        // With no NF-e document and no error code, a generic rejection code is used, so a build
        // that yields nothing still reports a result.
        if (nfDoc_->documentoNFe() == nullptr && codigo == 0) codigo = REJEICAO_NAO_CATALOGADO;
        // A zero code leaves any earlier codigoResultado and message as they were.
        if (codigo != 0) {
            codigoResultado = codigo;
            mensagemResultado = texto_rejeicao_nfe(codigo);
        }
    }
    log.grava(APP, LOG_INFO, NIVEL_2, "DocumentoNFCe::emite - fim");
}

std::unique_ptr<DocumentoGeral> DocumentoNFCe::reciboErro() {
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "DocumentoNFCe::reciboErro - ini");
    // With no error result there is no receipt.
    if (codigoResultado == 0) return nullptr;
    std::string texto = "<Documento>";
    if (nfDoc_) {
        NFCe& b = *nfDoc_;
        log.grava(GER, LOG_INFO, NIVEL_2, "DocumentoNFCe::reciboErro - nfDoc->numeroDocumento=%d nfDoc->serieDocumento=%d",
                  static_cast<int>(b.numeroDocumento()), static_cast<int>(b.serieDocumento()));
        // Number 0 with series 1 sends identification to the infNFe element of the built view
        // instead of the builder's fields.
        if (b.numeroDocumento() != 0 || b.serieDocumento() != 1) {
            texto += b.modelo() == 55 ? "<DocModelo>NFe</DocModelo>" : "<DocModelo>NFCe</DocModelo>";
            // A number not yet recorded is reported as number 0 and series 0.
            if (b.numeroGravado()) {
                texto += formata_texto("<DocNumero>%lu</DocNumero><DocSerie>%ld</DocSerie>",
                                       static_cast<unsigned long>(b.numeroDocumento()), static_cast<long>(b.serieDocumento()));
            } else {
                texto += "<DocNumero>0</DocNumero><DocSerie>0</DocSerie>";
            }
            texto += "<DocChaAcesso>" + escapa(b.obtemChave()) + "</DocChaAcesso>";
        } else if (xmlNodePtr inf = xmlNFe_ ? xmlNFe_->pegaNo("//*[local-name()='infNFe']") : nullptr) {
            auto campo = [inf](const char* nome) { return nfe_xml::texto_abaixo(inf, nome); };
            texto += campo("mod").value_or("") == "55" ? "<DocModelo>NFe</DocModelo>" : "<DocModelo>NFCe</DocModelo>";
            texto += "<DocNumero>" + escapa(campo("nNF").value_or("")) + "</DocNumero>";
            texto += "<DocSerie>" + escapa(campo("serie").value_or("")) + "</DocSerie>";
            // Only a real access key; any other Id gives an empty one.
            const std::string chave = chave_de_id(nfe_xml::atributo(inf, "Id").value_or("")).value_or("");
            texto += "<DocChaAcesso>" + chave + "</DocChaAcesso>";
        }
    }
    // Protocol, event, PDF, XML and printer fields are always emitted empty or zero in an error
    // receipt.
    texto += "<DocProtocolo /><DocEvenSeq>0</DocEvenSeq><DocEveTp>0</DocEveTp><DocEveId /><DocPDFBase64 />"
             "<DocPDFDownload /><DocDhAut /><DocDigestValue></DocDigestValue><DocXMLBase64 /><DocXMLDownload />"
             "<DocImpressora />";
    texto += "<Situacao>" + formata_texto("<SitCodigo>%d</SitCodigo>", static_cast<int>(codigoResultado)) +
             "<SitDescricao>" + escapa(mensagemResultado) + "</SitDescricao></Situacao></Documento>";
    // The assembled XML text is parsed into a receipt document, which the caller owns.
    auto recibo = std::make_unique<DocumentoRecibo>();
    recibo->carrega(texto);
    return recibo;
}

DataHora* DocumentoNFCe::dataEmissao() {
    // Reads dhEmi only while the year is still 0, so a date already set is never replaced.
    if (dataHoraEmissao.ano == 0 && nfDoc_ && nfDoc_->documentoEntrada() != nullptr) {
        if (const char* dh = nfDoc_->documentoEntrada()->pegaValor("//*[local-name()='ide']/*[local-name()='dhEmi']")) {
            DataHora lido;
            // The parsed value is taken when the conversion reports nonzero or yields a nonzero
            // year; the existing texto field is kept across the copy.
            if (converte_data_hora(dh, lido) != 0 || lido.ano != 0) {
                std::string texto = dataHoraEmissao.texto;
                dataHoraEmissao = lido;
                dataHoraEmissao.texto = texto;
            }
        }
    }
    return &dataHoraEmissao;
}
