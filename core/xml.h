// XML access over libxml2: DocumentoXML (one parsed document with XPath
// lookups and, for an "rDE" document, its DE Id, series and number), the
// XPath readers and element searches, the XmlMontador builder and the
// reference digest used for QR data.
//
// Parsing never substitutes entities, never loads a DTD and never touches
// the network.
#pragma once

#include "core/texto.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Initialises libxml2 once per process. Every entry point of this module
// calls it; a program that starts threads before its first XML use may
// call it earlier.
void inicia_xml();

struct LiberaDocumentoXml {
    void operator()(xmlDoc* documento) const { xmlFreeDoc(documento); }
};
struct LiberaContextoXPath {
    void operator()(xmlXPathContext* contexto) const { xmlXPathFreeContext(contexto); }
};
using DocumentoXmlPtr = std::unique_ptr<xmlDoc, LiberaDocumentoXml>;
using ContextoXPathPtr = std::unique_ptr<xmlXPathContext, LiberaContextoXPath>;

class DocumentoXML {
public:
    DocumentoXML() = default;
    ~DocumentoXML();
    DocumentoXML(const DocumentoXML&) = delete;
    DocumentoXML& operator=(const DocumentoXML&) = delete;

    // 0 and nothing changed when the text does not begin with "<"; 0 with
    // no document left when it does not parse; 1 when loaded.
    int carregaDocumento(const char* texto);
    int carregaDocumento(std::string_view texto);
    // Loads `texto`, the text of `origem`'s tree (origem loaded it or was
    // reloaded from it and has not changed since), by copying that tree
    // instead of parsing the text again. 0 and nothing changed when origem
    // holds no document or the copy fails; 1 when loaded.
    int carregaCopia(const DocumentoXML& origem, std::string_view texto);
    // Loads `texto` by taking `arvore`, a tree equal to the one parsing
    // that text gives (a builder's tree written out canonically). 0 and
    // nothing changed without a root element; 1 when loaded.
    int carregaArvore(DocumentoXmlPtr arvore, std::string_view texto);
    // The same, taking origem's tree instead of copying it: origem is left
    // holding no document (its texto() stays) until it is loaded again.
    int tomaArvore(DocumentoXML& origem, std::string_view texto);
    // Owned by the holder; valid during the next four lookups.
    const char* pegaValor(const char* formato, ...) ZFW_PRINTF(2, 3);
    // The first node selected (owned by the document), or nullptr.
    xmlNodePtr pegaNoFormatado(const char* formato, ...) ZFW_PRINTF(2, 3);
    xmlNodePtr pegaNo(const char* expressao);
    // Reloads from the tree, so that texto() follows changes made to it.
    void recarrega();

    const std::string& texto() const { return texto_; }
    std::uint32_t tamanhoTexto() const { return static_cast<std::uint32_t>(texto_.size()); }
    const std::optional<std::string>& idDE() const { return idDE_; }
    // Sets the Id text for a document whose root does not carry it the way
    // an "rDE" does (an NF-e's access key); reloads keep it.
    void defineIdDE(std::string id) { idDE_ = std::move(id); }
    const std::optional<std::string>& serie() const { return serie_; }
    std::int32_t numeroDocumento() const { return numeroDocumento_; }
    // The parsed tree and its XPath context, or nullptr when none loaded.
    xmlDocPtr documento() const { return documento_.get(); }
    xmlXPathContextPtr contextoXPath() const { return contextoXPath_.get(); }

private:
    void descarta();
    // What a load reads from an "rDE" root: its Id, series and number.
    void leCamposDE();

    std::string texto_;
    std::optional<std::string> idDE_;
    AnelRespostas respostas_;
    DocumentoXmlPtr documento_;
    ContextoXPathPtr contextoXPath_;  // declared after the document: freed first
    std::int32_t numeroDocumento_ = 0;
    std::optional<std::string> serie_;
};

// Text of the first node the expression selects: the XML text of its first
// child when that is an element (see serializa_elemento_xml), otherwise its
// text content (an attribute's value). nullopt when nothing is selected.
std::optional<std::string> pega_texto_xpath(xmlXPathContextPtr contexto, const char* expressao);
xmlNodePtr pega_no_xpath(xmlXPathContextPtr contexto, const char* expressao);

// Element searches by local name (no prefix):
// the node and its following siblings first, then their subtrees (only
// when one of them has an element as first child), each depth first.
xmlNodePtr busca_elemento_xml(xmlNodePtr no, const char* nome);
// Depth first among the node, its descendants and its following siblings.
xmlNodePtr busca_elemento_profundo_xml(xmlNodePtr no, const char* nome);
// The node itself or a following sibling; no descent.
xmlNodePtr busca_irmao_xml(xmlNodePtr no, const char* nome);
// Text content of the element busca_elemento_xml finds.
std::optional<std::string> pega_texto_elemento_xml(xmlNodePtr no, const char* nome);

// State of an element serialisation: the text written so far and the
// namespace to declare on the first element written when it declares none.
struct EstadoSerializacaoXml {
    std::string texto;
    std::optional<std::string> namespacePendente;
};
// Appends the element (local names, no prefixes) with its subtree.
void serializa_elemento_xml(xmlNodePtr elemento, EstadoSerializacaoXml& estado);

// Attribute value escaping: < & " tab, LF, CR LF and CR; nullopt for NULL.
std::optional<std::string> escapa_atributo_xml(const char* texto);

// Bytes [inicio, fim) of an element in an XML text.
struct TrechoXml {
    std::size_t inicio = 0;
    std::size_t fim = 0;
};

// Builder of one XML document. Elements added under a parent take the
// parent's namespace. Operations that need a current element return -1
// when there is none.
//
// A builder keeps what it is given in one of two forms. `Arvore` builds a
// libxml2 tree (documento() and the node accessors see it). `Canonica`
// writes the canonical text as it goes and keeps no tree, so a big
// document costs its text and no more; there documento() and the node
// accessors give nullptr, and what can only be done to a start tag
// (attributes, namespaces) must come before the element's first child.
class XmlMontador {
public:
    enum class Forma { Arvore, Canonica };

    explicit XmlMontador(Forma forma = Forma::Arvore);
    ~XmlMontador();
    XmlMontador(const XmlMontador&) = delete;
    XmlMontador& operator=(const XmlMontador&) = delete;

    // 1; the new element becomes current (the root when there is none).
    int adicionaElemento(const char* nome);
    int sobe();
    int adicionaAtributo(const char* nome, const char* valor);
    // Declares the default namespace (no prefix) on the current element.
    int adicionaNamespace(const char* uri);
    // Declares `prefixo` for `uri` on the current element, and gives it an
    // attribute in that namespace.
    int adicionaAtributoNamespace(const char* prefixo, const char* uri, const char* nome, const char* valor);
    // 0: a child element holding the text; the current element stays.
    // A text holding "<![CDATA[" becomes a CDATA section of what follows
    // the marker (less a closing "]]>"); otherwise the references &amp;
    // &lt; &gt; &quot; &apos; and &#...; are decoded and any other "&" is
    // taken literally.
    // Characters XML 1.0 cannot carry (NUL and the other C0 controls but
    // tab, LF and CR; U+FFFE, U+FFFF; lone surrogates) become one blank
    // each, here and in attribute values.
    int adicionaTexto(const char* nome, const char* texto);
    // The same for a text that may hold NUL.
    int adicionaTexto(const char* nome, std::string_view texto);
    int adicionaTextoFormatado(const char* nome, const char* formato, ...) ZFW_PRINTF(3, 4);
    // Canonical XML 1.0 of the whole document, without comments; elements
    // still open are closed in it.
    std::optional<std::string> canonico() const;
    // The same, handed over: the builder is left empty. For a big
    // document in the canonical form, the text is not copied.
    std::optional<std::string> entregaCanonico();
    // Room for a canonical text of about `bytes` (canonical form only): a
    // big document's text is then not grown by doubling, which holds the
    // old and the new copy at once.
    void reservaCanonico(std::size_t bytes);
    // Where the first child of the root named `nome` lies in the canonical
    // text, from its '<' to just past its end tag (canonical form only):
    // while building, once that child is closed; after entregaCanonico, in
    // the text handed over. Nothing otherwise.
    std::optional<TrechoXml> trechoFilhoDaRaiz(std::string_view nome) const;
    // The tree built so far, handed over (tree form only); the builder is
    // left empty.
    DocumentoXmlPtr entregaArvore();
    void libera();

    xmlDocPtr documento() const { return documento_.get(); }
    xmlNodePtr noAtual() const { return noAtual_; }
    xmlNodePtr ultimoFilho() const { return ultimoFilho_; }

private:
    class Canonica;

    DocumentoXmlPtr documento_;
    xmlNodePtr noAtual_ = nullptr;
    xmlNodePtr ultimoFilho_ = nullptr;
    std::unique_ptr<Canonica> canonica_;
    // The root's children of the canonical text handed over.
    std::vector<std::pair<std::string, TrechoXml>> filhosEntregues_;
};

// Base64 of the digest of the canonical element the reference names
// ("#Id" or "Id"). Without a reference or algorithm they are taken from
// the document's Signature (Reference/@URI, DigestMethod/@Algorithm).
// SHA-1 when the algorithm contains "#sha1", otherwise SHA-256.
std::optional<std::string> calcula_digest_referencia(std::string_view xml, const char* referencia = nullptr,
                                                     const char* algoritmo = nullptr);
// The canonical form of one child of the root, cut from the canonical text
// (inclusive C14N 1.0, no comments) of its whole document: the child whose
// start tag is exactly <nome Id="id">, with the root's namespace
// declarations on its start tag, as canonicalising that element alone
// writes it. Nothing when the text is not of that shape (the root carries
// other xml: attributes, the child declares namespaces of its own, a
// processing instruction, an Id that needs escaping).
std::optional<std::string> recorta_canonico_filho(std::string_view canonico, std::string_view nome,
                                                  std::string_view id);
// The same cut in two parts, with no copy of the element's content: its
// start tag as the cut writes it, then the rest of the element as it
// stands in `canonico`. `trecho`, where the builder says the element lies,
// spares the walk over the root's children; a trecho that does not hold
// that start tag is not taken.
struct RecorteCanonico {
    std::string inicio;
    std::string_view resto;
};
std::optional<RecorteCanonico> localiza_canonico_filho(std::string_view canonico, std::string_view nome,
                                                       std::string_view id,
                                                       std::optional<TrechoXml> trecho = std::nullopt);
// Inclusive canonical XML 1.0 (no comments) of the element whose "Id"
// equals the reference (a leading "#" skipped), with its subtree.
std::optional<std::string> canoniza_referencia(xmlDocPtr documento, const char* referencia);
// C14N visibility: the node (or, for a non-element, its parent) or one of
// its ancestors carries Id equal to the reference (a const char*).
int no_visivel_referencia(void* referencia, xmlNodePtr no, xmlNodePtr pai);
