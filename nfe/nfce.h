// The NF-e 4.00 / NFC-e road: the builder NFCe with its pipeline (fill,
// access key, tax-approximation texts, local rejection checks, QR text,
// schema validation), the document class DocumentoNFCe, the layout-version
// and rejection-message tables, and the helpers the converter uses.
//
// Ownership: a DocumentoNFCe owns its builder; the builder owns the loaded
// document (documentoEntrada) and the finished NF-e (documentoNFe). The
// document's view of the finished NF-e (xmlNFe) never owns it.
#pragma once

#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/documento.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Namespaces of the documents this road writes.
inline constexpr const char* NAMESPACE_NFE = "http://www.portalfiscal.inf.br/nfe";
inline constexpr const char* NAMESPACE_XMLDSIG = "http://www.w3.org/2000/09/xmldsig#";

// Layout versions: {row, version, schema name}; row 0 means no match.
struct VersaoNFe {
    std::uint32_t linha;
    std::uint32_t versao;
    const char* esquema;
};
inline constexpr VersaoNFe TabelaVersoesNFe[] = {
    {0, 0, nullptr},
    {1, 4000, "nfe_v4.00.xsd"},
    {2, 4000, "zelvaro_v4.00.xsd"},
};
// Row of the first entry whose version equals the value (0 for none).
std::uint32_t linha_versao_nfe(std::uint32_t versao);

// Rejection messages, ending with {0, ""}.
struct RejeicaoNFe {
    std::uint32_t codigo;
    const char* texto;
};
extern const RejeicaoNFe TabelaRejeicoesNFe[];
// The text of a code, or "" when no row has it.
const char* texto_rejeicao_nfe(std::uint32_t codigo);

// Rejection codes this road gives itself.
inline constexpr std::uint32_t REJEICAO_CERTIFICADO = 103;
inline constexpr std::uint32_t REJEICAO_ESQUEMA = 215;
inline constexpr std::uint32_t REJEICAO_CHAVE = 236;
inline constexpr std::uint32_t REJEICAO_SEM_CSC = 464;
inline constexpr std::uint32_t REJEICAO_NAO_CATALOGADO = 999;

class NFCe {
public:
    // Root kinds of the loaded text.
    static constexpr std::int32_t RAIZ_OUTRA = 0, RAIZ_NFE = 1, RAIZ_ENVIO = 2, RAIZ_NFEPROC = 3,
                                  RAIZ_DOCUMENTO_SIT = 4, RAIZ_DOCUMENTO_DOCSIT = 5;

    // Answers whether the issuer's certificate is still valid for a state
    // code: the manager installs its certificate-validity query when the
    // framework starts. Without one no certificate is known to be valid,
    // so every document is refused (103).
    using ValidadeCertificado = std::function<bool(const std::string& uf)>;
    static void defineValidadeCertificado(ValidadeCertificado consulta);

    NFCe();
    ~NFCe();
    NFCe(const NFCe&) = delete;
    NFCe& operator=(const NFCe&) = delete;

    // Loads a text: an "Envio" document is converted into an NF-e.
    void carregaDocumento(std::string_view texto);
    // The same with the tree parsing that text gives, already made.
    void carregaDocumento(std::string_view texto, DocumentoXmlPtr arvore);
    // The pipeline: the finished NF-e (kept by the builder), or nullptr
    // with the reason in codigoErro().
    DocumentoXML* documentoNFCe();

    const std::string& obtemChave();
    const std::string& obtemUF();
    void liberaPreenchimento() { preenchido_ = false; }

    // Steps of the pipeline, public for the manager and the tests.
    // 1 filled, 0 nothing to do, -1 no ide/cUF or no per-state record.
    int preencheDadosNF(DocumentoXML& documento, int incrementar);
    // 1 when the QR text was written, else 0 (codigoErro 464 without CSC).
    int calculaQR(DocumentoXML& documento);
    void aplicaTributosIBPTXML(DocumentoXML& documento);
    // The first failed rule's code over documentoNFe, 0 when all pass.
    std::uint32_t verificaErros() const;

    // For the manager's contingency re-issue.
    void defineTipoEmissao(std::uint32_t tipo) { tipoEmissao_ = tipo; }
    void liberaDocumentoNFe() { documentoNFe_.reset(); }
    // A numbering record for the next fill (none is ever required: without
    // one the caller's nNF stays and nothing is saved).
    void defineNumeracao(std::unique_ptr<NumeracaoNF> numeracao) { numeracao_ = std::move(numeracao); }

    // Read access.
    std::int32_t tipoRaiz() const { return tipoRaiz_; }
    std::uint32_t indiceVersao() const { return indiceVersao_; }
    std::uint32_t codigoErro() const { return codigoErro_; }
    bool preenchido() const { return preenchido_; }
    std::uint32_t numeroDocumento() const { return numeroDocumento_; }
    std::uint32_t serieDocumento() const { return serieDocumento_; }
    std::uint32_t modelo() const { return modelo_; }
    std::uint32_t tipoEmissao() const { return tipoEmissao_; }
    bool numeroGravado() const { return numeroGravado_; }
    const std::string& textoDocumento() const { return textoDocumento_; }
    DocumentoXML* documentoEntrada() const { return documentoEntrada_.get(); }
    DocumentoXML* documentoNFe() const { return documentoNFe_.get(); }

private:
    std::string chave_;
    std::string codigoUF_;
    std::string textoDocumento_;
    std::int32_t tipoRaiz_ = RAIZ_OUTRA;
    std::uint32_t indiceVersao_ = 0;
    std::uint32_t codigoErro_ = 0;
    bool preenchido_ = true;
    std::unique_ptr<DocumentoXML> documentoNFe_;
    std::unique_ptr<NumeracaoNF> numeracao_;
    std::uint32_t numeroDocumento_ = 0;
    std::uint32_t serieDocumento_ = 0;
    std::uint32_t modelo_ = 0;
    std::uint32_t tipoEmissao_ = 1;
    std::unique_ptr<DocumentoXML> documentoEntrada_;
    bool numeroGravado_ = false;
};

class DocumentoNFCe : public DocumentoGeral {
public:
    static constexpr std::uint32_t TIPO_NFCE = 11;
    static constexpr std::uint32_t TIPO_NFCE_PREPARADA = 12;
    static constexpr std::uint32_t TIPO_NFCE_OFFLINE = 23;
    static constexpr std::uint32_t TIPO_NFCE_CONTINGENCIA = 24;

    DocumentoNFCe() { tipo = TIPO_NFCE; }
    ~DocumentoNFCe() override;

    int carrega(std::string_view texto) override;
    DocumentoGeral* geraDocInutilizacao() override;
    DocumentoGeral* documentoPendente() override { return carregadoPendente ? nullptr : this; }
    std::unique_ptr<DocumentoGeral> reciboErro() override;
    void emite() override;
    DataHora* dataEmissao() override;

    void atualizaCampos();
    // The finished (or, for a "<Contingencia>" text, the loaded) NF-e;
    // owned by the builder.
    DocumentoXML* xmlNFe() const { return xmlNFe_; }
    NFCe* nfDoc() const { return nfDoc_.get(); }

private:
    std::unique_ptr<NFCe> nfDoc_;
    DocumentoXML* xmlNFe_ = nullptr;
};

// Access key: "NFe" and the 44 digits; fills cNF, cDV, dhEmi when needed
// and the infNFe Id. Empty without an infNFe.
std::string calcula_chave(DocumentoXML& documento);
// The NF-e access-key check digit over a digit text (modulo 11, weights
// 2..9 from the right; remainders 0 and 1 give 0). -1 for a non-digit.
int digito_chave_nfe(std::string_view digitos);
// Module version text "01.02.09".
std::string texto_versao_modulo();
// True when NT_EM_VIGOR lists "NT2020.005".
bool nt2020005_em_vigor();
// Date-time "YYYY-MM-DDThh:mm:ss" of an instant in local time, followed by
// the zone's offset at that instant ("-03:00", "+05:30").
std::string data_hora_nfe(std::time_t instante);

// Converts the builder's "Envio" document into an NF-e 4.00 and loads it.
void converteZelvaroNFCe(NFCe& builder);
// The converted text of an "Envio" document, or nothing when it is not an
// NFC-e; `tipoEmissao` is read and normalised (9 stays, else 1).
std::optional<std::string> converte_envio_nfce(DocumentoXML& envio, std::uint32_t& tipoEmissao);
// ICMS group of a CST/CSOSN text; "" when none matches.
const char* grupo_icms(std::string_view cst, std::int32_t crt, bool temUFST, bool temVBCSTDest);

// The 44 digits of an infNFe Id that is "NFe" followed by 44 digits, else
// nothing.
std::optional<std::string> chave_de_id(std::string_view id);

// Local rejection checks over a finished NF-e at a given time.
std::uint32_t verifica_erros_nfe(DocumentoXML& documento, std::uint32_t modelo, std::time_t agora);
int valida_cnpj(std::string_view cnpj);
int valida_cpf(std::string_view cpf);

// Small tree helpers shared by the steps (names by local name).
namespace nfe_xml {
// Replaces the children of an element with a text (written escaped).
void define_texto(xmlNodePtr elemento, std::string_view texto);
// A new child holding the text (escaped), appended last.
xmlNodePtr novo_filho(xmlNodePtr pai, const char* nome, std::string_view texto);
// A new child holding the text, placed before the first child named in
// `antes` (a list ending with nullptr), else appended.
xmlNodePtr novo_filho_antes(xmlNodePtr pai, const char* nome, std::string_view texto, const char* const* antes);
// The content of an element found by busca_elemento_xml below a node.
std::optional<std::string> texto_abaixo(xmlNodePtr no, const char* nome);
// Direct child by local name.
xmlNodePtr filho(xmlNodePtr pai, const char* nome);
// An element of that local name.
bool eh_elemento(xmlNodePtr no, const char* nome);
// The next sibling that is an element, or nullptr.
xmlNodePtr proximo_elemento(xmlNodePtr no);
// Text content of a node and its descendants.
std::optional<std::string> conteudo(xmlNodePtr no);
// The first child that is an element, or nullptr.
xmlNodePtr primeiro_elemento(xmlNodePtr pai);
// An attribute's value, or nothing.
std::optional<std::string> atributo(xmlNodePtr no, const char* nome);
// The infNFe element of an NF-e (below the root "NFe", else the first one
// anywhere), or nullptr.
xmlNodePtr infNFe_de(xmlDocPtr documento);
// The element at a path of direct children below a node, or nullptr.
xmlNodePtr caminho(xmlNodePtr no, std::initializer_list<const char*> nomes);
}  // namespace nfe_xml

