// Light XML reader for the receipt layouts: a forgiving parser of the XML
// the system itself writes (one text run or child elements per element,
// CDATA sections), with slash-path queries ("//gTimb/dNumDoc",
// "//DE/@Id"). Not a full XML parser: no entities, no DTD, no namespaces
// beyond ignoring a name's prefix.
//
// Every scan stops at the end of the text, and elements nested deeper
// than PROFUNDIDADE_MAXIMA make the document invalid instead of
// exhausting the stack. Work is linear in the text's length.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class XmlSimples;

// One element. Nodes belong to their XmlSimples document.
class NoXmlSimples {
public:
    // The tag name as written, prefix included.
    const std::string& nome() const { return nome_; }
    // The element's text, still escaped (a CDATA section's content as is).
    const std::optional<std::string>& texto() const { return texto_; }
    // The raw text between the name and the end of the start tag, trimmed.
    const std::optional<std::string>& atributos() const { return atributos_; }
    const NoXmlSimples* proximo() const { return proximo_; }
    const NoXmlSimples* filho() const { return filho_; }

    // True when the name after its first ":" equals `nome` exactly.
    bool temNome(std::string_view nome) const;
    // Depth first among this node, its descendants and its following
    // siblings (children before the next sibling).
    const NoXmlSimples* busca(std::string_view nome) const;
    // This node or one of its following siblings; no descent.
    const NoXmlSimples* buscaIrmao(std::string_view nome) const;
    // Follows a path from this node; a final "@name" step stays at the
    // element that carries it.
    const NoXmlSimples* pegaNo(std::string_view caminho) const;
    // The attribute's value as written for a final "@name" step, else the
    // reached element's decoded text; nothing when not found or no text.
    std::optional<std::string> pegaValor(std::string_view caminho) const;
    // The text with &lt; &gt; &amp; &quot; &#x9; &#xA; replaced once each.
    std::optional<std::string> textoDecodificado() const;

private:
    friend class XmlSimples;
    // Walks the element steps; `atributo` receives a final "@name" step.
    const NoXmlSimples* segue(std::string_view caminho, std::optional<std::string_view>* atributo) const;
    std::optional<std::string> valorAtributo(std::string_view nome) const;

    std::string nome_;
    std::optional<std::string> texto_;
    std::optional<std::string> atributos_;
    NoXmlSimples* proximo_ = nullptr;
    NoXmlSimples* filho_ = nullptr;
    std::size_t continuacao_ = 0;
};

class XmlSimples {
public:
    static constexpr int PROFUNDIDADE_MAXIMA = 256;

    XmlSimples() = default;
    XmlSimples(const XmlSimples&) = delete;
    XmlSimples& operator=(const XmlSimples&) = delete;
    XmlSimples(XmlSimples&&) = default;
    XmlSimples& operator=(XmlSimples&&) = default;

    // Clears the document and parses the text (nothing for NULL): its
    // first element becomes the root, further top-level elements follow
    // it as siblings.
    void carrega(const char* texto);
    void carrega(std::string_view texto);

    // The text reduced to its tags and trimmed text runs; nothing when it
    // holds no tag.
    static std::optional<std::string> normaliza(std::string_view texto);

    const NoXmlSimples* raiz() const { return raiz_; }
    const std::optional<std::string>& textoNormalizado() const { return textoNormalizado_; }

private:
    NoXmlSimples* criaNo(std::size_t posicao, int profundidade);
    NoXmlSimples* novoNo();

    std::optional<std::string> textoNormalizado_;
    // Every node made while parsing; invalid fragments stay here unused
    // until the document is cleared, so nothing is freed recursively.
    std::vector<std::unique_ptr<NoXmlSimples>> nos_;
    NoXmlSimples* raiz_ = nullptr;
};
