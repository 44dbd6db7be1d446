// XML access over libxml2: document holder, XPath readers, element
// searches and serialisation, the builder and the reference digest.

#include "core/xml.h"

#include "core/cripto.h"
#include "core/memoria_reusada.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

// Blank text between elements is dropped; no network, no entity
// substitution, no DTD loading, and parse errors are not printed.
constexpr int OPCOES_LEITURA = XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Room added to the format's own length when a text is formatted.
constexpr std::size_t FOLGA_FORMATO_XPATH = 65536;
constexpr std::size_t FOLGA_FORMATO_NO = 8192;
constexpr std::size_t FOLGA_FORMATO_TEXTO = 1048576;

const xmlChar* X(const char* texto) { return reinterpret_cast<const xmlChar*>(texto); }
const char* C(const xmlChar* texto) { return reinterpret_cast<const char*>(texto); }

struct LiberaTextoXml {
    void operator()(xmlChar* texto) const { xmlFree(texto); }
};
using TextoXmlPtr = std::unique_ptr<xmlChar, LiberaTextoXml>;

struct LiberaResultadoXPath {
    void operator()(xmlXPathObject* objeto) const { xmlXPathFreeObject(objeto); }
};
using ResultadoXPathPtr = std::unique_ptr<xmlXPathObject, LiberaResultadoXPath>;

struct LiberaSaidaXml {
    void operator()(xmlOutputBuffer* saida) const { xmlOutputBufferClose(saida); }
};
using SaidaXmlPtr = std::unique_ptr<xmlOutputBuffer, LiberaSaidaXml>;

void ignora_erro_xml(void*, xmlErrorPtr) {}

// An XPath context for the tree whose errors are not printed (a lookup that
// finds nothing is an answer, not an error); nothing when it cannot be made.
ContextoXPathPtr contexto_silencioso(xmlDocPtr documento) {
    ContextoXPathPtr contexto(xmlXPathNewContext(documento));
    if (contexto) contexto->error = ignora_erro_xml;
    return contexto;
}

DocumentoXmlPtr le_memoria(std::string_view texto, const char* url, const char* codificacao) {
    if (texto.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return DocumentoXmlPtr(
        xmlReadMemory(texto.data(), static_cast<int>(texto.size()), url, codificacao, OPCOES_LEITURA));
}

ResultadoXPathPtr avalia(xmlXPathContextPtr contexto, const char* expressao) {
    if (contexto == nullptr || expressao == nullptr) {
        return nullptr;
    }
    ResultadoXPathPtr resultado(xmlXPathEvalExpression(X(expressao), contexto));
    if (!resultado || resultado->type != XPATH_NODESET || resultado->nodesetval == nullptr ||
        resultado->nodesetval->nodeNr == 0) {
        return nullptr;
    }
    return resultado;
}

bool eh_elemento(xmlNodePtr no, const char* nome) {
    return no->type == XML_ELEMENT_NODE && no->name != nullptr && std::strcmp(C(no->name), nome) == 0;
}

// Value of the attribute with that local name (any namespace); no DTD
// defaults are consulted.
std::optional<std::string> atributo(xmlNodePtr no, const char* nome) {
    if (no == nullptr || no->type != XML_ELEMENT_NODE) {
        return std::nullopt;
    }
    for (xmlAttrPtr a = no->properties; a != nullptr; a = a->next) {
        if (a->name != nullptr && std::strcmp(C(a->name), nome) == 0) {
            TextoXmlPtr valor(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
            return std::string(valor ? C(valor.get()) : "");
        }
    }
    return std::nullopt;
}

// Whether the element has an attribute with that local name (any
// namespace) whose value is `valor`; as comparing atributo()'s answer,
// without copying the value when it is one plain text node.
bool atributo_igual(xmlNodePtr no, const char* nome, const char* valor) {
    if (no == nullptr || no->type != XML_ELEMENT_NODE) {
        return false;
    }
    for (xmlAttrPtr a = no->properties; a != nullptr; a = a->next) {
        if (a->name == nullptr || std::strcmp(C(a->name), nome) != 0) {
            continue;
        }
        xmlNodePtr texto = a->children;
        if (texto == nullptr) {
            return *valor == '\0';
        }
        if (texto->type == XML_TEXT_NODE && texto->next == nullptr && texto->content != nullptr) {
            return std::strcmp(C(texto->content), valor) == 0;
        }
        TextoXmlPtr conteudo(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
        return std::strcmp(conteudo ? C(conteudo.get()) : "", valor) == 0;
    }
    return false;
}

std::optional<std::string> conteudo(xmlNodePtr no) {
    TextoXmlPtr texto(xmlNodeGetContent(no));
    if (!texto) {
        return std::nullopt;
    }
    return std::string(C(texto.get()));
}

void escapa_texto(std::string& saida, const char* texto) {
    for (const char* p = texto; p != nullptr && *p != '\0'; ++p) {
        switch (*p) {
            case '&': saida += "&amp;"; break;
            case '<': saida += "&lt;"; break;
            case '>': saida += "&gt;"; break;
            default: saida += *p;
        }
    }
}

void escapa_valor_atributo(std::string& saida, const char* texto) {
    for (const char* p = texto; p != nullptr && *p != '\0'; ++p) {
        switch (*p) {
            case '&': saida += "&amp;"; break;
            case '<': saida += "&lt;"; break;
            case '"': saida += "&quot;"; break;
            default: saida += *p;
        }
    }
}

// A CDATA section; a "]]>" inside the content is split across two
// sections so that it cannot end the first one early.
void escreve_cdata(std::string& saida, std::string_view texto) {
    saida += "<![CDATA[";
    std::size_t inicio = 0;
    for (std::size_t p = texto.find("]]>"); p != std::string_view::npos; p = texto.find("]]>", p + 1)) {
        saida.append(texto.substr(inicio, p + 2 - inicio));
        saida += "]]><![CDATA[";
        inicio = p + 2;
    }
    saida.append(texto.substr(inicio));
    saida += "]]>";
}

bool caractere_xml_valido(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void utf8(std::string& saida, unsigned long c) {
    if (c < 0x80) {
        saida += static_cast<char>(c);
    } else if (c < 0x800) {
        saida += static_cast<char>(0xC0 | (c >> 6));
        saida += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        saida += static_cast<char>(0xE0 | (c >> 12));
        saida += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        saida += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        saida += static_cast<char>(0xF0 | (c >> 18));
        saida += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        saida += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        saida += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The character a well-formed predefined or numeric reference stands for;
// nullopt for anything else (an undeclared name, a bad number).
std::optional<unsigned long> referencia_conhecida(std::string_view nome) {
    if (nome == "amp") return '&';
    if (nome == "lt") return '<';
    if (nome == "gt") return '>';
    if (nome == "quot") return '"';
    if (nome == "apos") return '\'';
    if (nome.size() < 2 || nome[0] != '#') {
        return std::nullopt;
    }
    bool hexa = nome[1] == 'x';
    std::string_view digitos = nome.substr(hexa ? 2 : 1);
    if (digitos.empty() || digitos.size() > 8) {
        return std::nullopt;
    }
    unsigned long valor = 0;
    for (char d : digitos) {
        int v;
        if (d >= '0' && d <= '9') {
            v = d - '0';
        } else if (hexa && d >= 'a' && d <= 'f') {
            v = d - 'a' + 10;
        } else if (hexa && d >= 'A' && d <= 'F') {
            v = d - 'A' + 10;
        } else {
            return std::nullopt;
        }
        valor = valor * (hexa ? 16 : 10) + static_cast<unsigned long>(v);
    }
    if (!caractere_xml_valido(valor)) {
        return std::nullopt;
    }
    return valor;
}

// Caller text to character content: well-formed references are decoded,
// any other "&" is the character itself.
std::string decodifica_referencias(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size());
    std::size_t i = 0;
    while (i < texto.size()) {
        if (texto[i] == '&') {
            // A reference is short: looking further for its ";" would make
            // a long run of "&" quadratic.
            std::size_t fim = texto.substr(i + 1, 12).find(';');
            if (fim != std::string_view::npos) {
                fim += i + 1;
                if (auto c = referencia_conhecida(texto.substr(i + 1, fim - i - 1))) {
                    utf8(saida, *c);
                    i = fim + 1;
                    continue;
                }
            }
        }
        saida += texto[i];
        ++i;
    }
    return saida;
}

// Caller text with every character XML 1.0 cannot carry made one blank:
// NUL and the other C0 controls but tab, LF and CR, U+FFFE, U+FFFF and
// surrogates encoded on their own (ED A0..BF xx). Anything else is kept.
std::string texto_para_xml(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size());
    for (std::size_t i = 0; i < texto.size(); ++i) {
        const auto c = static_cast<unsigned char>(texto[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            saida += ' ';
            continue;
        }
        if ((c == 0xED || c == 0xEF) && i + 2 < texto.size()) {
            const auto c1 = static_cast<unsigned char>(texto[i + 1]);
            const auto c2 = static_cast<unsigned char>(texto[i + 2]);
            const bool continuacao = (c2 & 0xC0) == 0x80;
            const bool surrogate = c == 0xED && c1 >= 0xA0 && c1 <= 0xBF && continuacao;
            const bool naoCaractere = c == 0xEF && c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF);
            if (surrogate || naoCaractere) {
                saida += ' ';
                i += 2;
                continue;
            }
        }
        saida += static_cast<char>(c);
    }
    return saida;
}

// Nearest namespace declaration on the element or its ancestors.
std::optional<std::string> namespace_mais_proximo(xmlNodePtr no) {
    for (xmlNodePtr p = no; p != nullptr && p->type == XML_ELEMENT_NODE; p = p->parent) {
        if (p->nsDef != nullptr && p->nsDef->href != nullptr) {
            return std::string(C(p->nsDef->href));
        }
    }
    return std::nullopt;
}

// libxml2's memory functions: the C library's, called through functions
// of our own (see inicia_xml).
void libera_xml(void* p) { std::free(p); }
void* aloca_xml(std::size_t n) { return std::malloc(n); }
void* realoca_xml(void* p, std::size_t n) { return std::realloc(p, n); }
char* duplica_xml(const char* s) { return ::strdup(s); }

}  // namespace

void inicia_xml() {
    static std::once_flag uma_vez;
    std::call_once(uma_vez, [] {
        // libxml2 frees its process-wide state (dictionaries, encodings,
        // schema types) from a destructor at exit, but only while its
        // memory functions are the C library's own. Calls may still run
        // on other threads while the process ends, so the same functions
        // go in through ours and that clean-up never runs. A program that
        // installed functions of its own keeps them (libxml2 then skips
        // the clean-up as well).
        xmlFreeFunc livre = nullptr;
        xmlMallocFunc aloca = nullptr;
        xmlReallocFunc realoca = nullptr;
        xmlStrdupFunc duplica = nullptr;
        if (xmlMemGet(&livre, &aloca, &realoca, &duplica) == 0 && livre == &std::free)
            xmlMemSetup(libera_xml, aloca_xml, realoca_xml, duplica_xml);
        xmlInitParser();
    });
}

// ---------------------------------------------------------------------------
// XPath readers and element searches

std::optional<std::string> pega_texto_xpath(xmlXPathContextPtr contexto, const char* expressao) {
    inicia_xml();
    ResultadoXPathPtr resultado = avalia(contexto, expressao);
    if (!resultado) {
        return std::nullopt;
    }
    xmlNodePtr no = resultado->nodesetval->nodeTab[0];
    if (no == nullptr) {
        return std::nullopt;
    }
    if (no->type == XML_NAMESPACE_DECL) {
        const xmlNs* ns = reinterpret_cast<const xmlNs*>(no);
        return std::string(ns->href != nullptr ? C(ns->href) : "");
    }
    if (no->children != nullptr && no->children->type == XML_ELEMENT_NODE) {
        EstadoSerializacaoXml estado;
        estado.namespacePendente = namespace_mais_proximo(no->children);
        serializa_elemento_xml(no->children, estado);
        return std::move(estado.texto);
    }
    return conteudo(no);
}

xmlNodePtr pega_no_xpath(xmlXPathContextPtr contexto, const char* expressao) {
    inicia_xml();
    ResultadoXPathPtr resultado = avalia(contexto, expressao);
    if (!resultado) {
        return nullptr;
    }
    xmlNodePtr no = resultado->nodesetval->nodeTab[0];
    // A namespace node is a copy that dies with the result: not a node of
    // the document.
    if (no == nullptr || no->type == XML_NAMESPACE_DECL) {
        return nullptr;
    }
    return no;
}

xmlNodePtr busca_irmao_xml(xmlNodePtr no, const char* nome) {
    if (nome == nullptr) {
        return nullptr;
    }
    for (xmlNodePtr n = no; n != nullptr; n = n->next) {
        if (eh_elemento(n, nome)) {
            return n;
        }
    }
    return nullptr;
}

xmlNodePtr busca_elemento_profundo_xml(xmlNodePtr no, const char* nome) {
    if (nome == nullptr) {
        return nullptr;
    }
    for (xmlNodePtr n = no; n != nullptr; n = n->next) {
        if (eh_elemento(n, nome)) {
            return n;
        }
        if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
            if (xmlNodePtr achado = busca_elemento_profundo_xml(n->children, nome)) {
                return achado;
            }
        }
    }
    return nullptr;
}

xmlNodePtr busca_elemento_xml(xmlNodePtr no, const char* nome) {
    if (nome == nullptr) {
        return nullptr;
    }
    bool desce = false;
    for (xmlNodePtr n = no; n != nullptr; n = n->next) {
        if (eh_elemento(n, nome)) {
            return n;
        }
        if (n->children != nullptr && n->children->type == XML_ELEMENT_NODE) {
            desce = true;
        }
    }
    if (!desce) {
        return nullptr;
    }
    for (xmlNodePtr n = no; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
            if (xmlNodePtr achado = busca_elemento_profundo_xml(n->children, nome)) {
                return achado;
            }
        }
    }
    return nullptr;
}

std::optional<std::string> pega_texto_elemento_xml(xmlNodePtr no, const char* nome) {
    xmlNodePtr elemento = busca_elemento_xml(no, nome);
    if (elemento == nullptr) {
        return std::nullopt;
    }
    return conteudo(elemento);
}

// ---------------------------------------------------------------------------
// Serialisation and escaping

void serializa_elemento_xml(xmlNodePtr elemento, EstadoSerializacaoXml& estado) {
    if (elemento == nullptr || elemento->type != XML_ELEMENT_NODE) {
        return;
    }
    std::string& saida = estado.texto;
    const char* nome = C(elemento->name);
    saida += '<';
    saida += nome;
    if (elemento->nsDef != nullptr) {
        saida += " xmlns=\"";
        escapa_valor_atributo(saida, C(elemento->nsDef->href));
        saida += '"';
    } else if (estado.namespacePendente) {
        saida += " xmlns=\"";
        escapa_valor_atributo(saida, estado.namespacePendente->c_str());
        saida += '"';
    }
    // The carried namespace is for the first element written only.
    estado.namespacePendente.reset();
    for (xmlAttrPtr a = elemento->properties; a != nullptr; a = a->next) {
        TextoXmlPtr valor(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
        saida += ' ';
        saida += C(a->name);
        saida += "=\"";
        escapa_valor_atributo(saida, valor ? C(valor.get()) : "");
        saida += '"';
    }
    saida += '>';

    xmlNodePtr primeiro = elemento->children;
    if (primeiro != nullptr) {
        if (primeiro->type == XML_ELEMENT_NODE) {
            for (xmlNodePtr f = primeiro; f != nullptr; f = f->next) {
                if (f->type == XML_ELEMENT_NODE) {
                    serializa_elemento_xml(f, estado);
                }
            }
        } else if (primeiro->type == XML_TEXT_NODE || primeiro->type == XML_CDATA_SECTION_NODE) {
            // Character content may be split over several text and CDATA
            // nodes (a long CDATA text is); all of them are written.
            for (xmlNodePtr f = primeiro; f != nullptr; f = f->next) {
                if (f->type == XML_TEXT_NODE) {
                    escapa_texto(saida, C(f->content));
                } else if (f->type == XML_CDATA_SECTION_NODE) {
                    escreve_cdata(saida, f->content != nullptr ? C(f->content) : "");
                }
            }
        }
    }
    saida += "</";
    saida += nome;
    saida += '>';
}

std::optional<std::string> escapa_atributo_xml(const char* texto) {
    if (texto == nullptr) {
        return std::nullopt;
    }
    std::string saida;
    for (const char* p = texto; *p != '\0'; ++p) {
        switch (*p) {
            case '<': saida += "&lt;"; break;
            case '&': saida += "&amp;"; break;
            case '"': saida += "&quot;"; break;
            case '\t': saida += "&#x9;"; break;
            case '\n': saida += "&#xA;"; break;
            case '\r':
                saida += "&#xA;";
                if (p[1] == '\n') {
                    ++p;
                }
                break;
            default: saida += *p;
        }
    }
    return saida;
}

// ---------------------------------------------------------------------------
// DocumentoXML

DocumentoXML::~DocumentoXML() { descarta(); }

void DocumentoXML::descarta() {
    contextoXPath_.reset();
    documento_.reset();
}

int DocumentoXML::carregaDocumento(const char* texto) {
    if (texto == nullptr) {
        return 0;
    }
    return carregaDocumento(std::string_view(texto));
}

int DocumentoXML::carregaDocumento(std::string_view texto) {
    if (texto.empty() || texto[0] != '<') {
        return 0;
    }
    inicia_xml();
    // A text that does not parse leaves the loaded document as it was.
    DocumentoXmlPtr documento = le_memoria(texto, "noname.xml", "UTF-8");
    if (!documento) {
        return 0;
    }
    xmlNodePtr raiz = xmlDocGetRootElement(documento.get());
    if (raiz == nullptr) {
        return 0;
    }
    ContextoXPathPtr contexto = contexto_silencioso(documento.get());
    if (!contexto) {
        return 0;
    }

    descarta();
    texto_.assign(texto);
    documento_ = std::move(documento);
    contextoXPath_ = std::move(contexto);

    leCamposDE();
    return 1;
}

void DocumentoXML::leCamposDE() {
    if (std::strcmp(C(xmlDocGetRootElement(documento_.get())->name), "rDE") != 0) {
        return;
    }
    xmlXPathContextPtr ctx = contextoXPath_.get();
    if (auto id = pega_texto_xpath(ctx, "//*[local-name()='DE']/@*[local-name()='Id']")) {
        idDE_ = std::move(id);
    }
    if (auto serie =
            pega_texto_xpath(ctx, "//*[local-name()='DE']/*[local-name()='gTimb']/*[local-name()='dSerieNum']")) {
        serie_ = std::move(serie);
    }
    if (auto numero =
            pega_texto_xpath(ctx, "//*[local-name()='DE']/*[local-name()='gTimb']/*[local-name()='dNumDoc']")) {
        numeroDocumento_ = converte_atoi(*numero);
    }
}

int DocumentoXML::carregaCopia(const DocumentoXML& origem, std::string_view texto) {
    if (!origem.documento_ || &origem == this) {
        return 0;
    }
    inicia_xml();
    DocumentoXmlPtr documento(xmlCopyDoc(origem.documento_.get(), 1));
    if (!documento || xmlDocGetRootElement(documento.get()) == nullptr) {
        return 0;
    }
    ContextoXPathPtr contexto = contexto_silencioso(documento.get());
    if (!contexto) {
        return 0;
    }

    descarta();
    texto_.assign(texto);
    documento_ = std::move(documento);
    contextoXPath_ = std::move(contexto);
    // What a load of the same text would have read from an "rDE" root.
    if (std::strcmp(C(xmlDocGetRootElement(documento_.get())->name), "rDE") == 0) {
        if (origem.idDE_) idDE_ = origem.idDE_;
        if (origem.serie_) serie_ = origem.serie_;
        if (origem.numeroDocumento_ != 0) numeroDocumento_ = origem.numeroDocumento_;
    }
    return 1;
}

int DocumentoXML::carregaArvore(DocumentoXmlPtr arvore, std::string_view texto) {
    if (!arvore || xmlDocGetRootElement(arvore.get()) == nullptr) {
        return 0;
    }
    inicia_xml();
    ContextoXPathPtr contexto = contexto_silencioso(arvore.get());
    if (!contexto) {
        return 0;
    }
    // What a load records of its text: written out, the tree then gives
    // the same bytes as a loaded one (UTF-8, not character references).
    if (arvore->encoding == nullptr) {
        arvore->encoding = xmlStrdup(X("UTF-8"));
    }
    if (arvore->URL == nullptr) {
        arvore->URL = xmlStrdup(X("noname.xml"));
    }

    descarta();
    texto_.assign(texto);
    documento_ = std::move(arvore);
    contextoXPath_ = std::move(contexto);
    leCamposDE();
    return 1;
}

int DocumentoXML::tomaArvore(DocumentoXML& origem, std::string_view texto) {
    if (!origem.documento_ || &origem == this) {
        return 0;
    }
    inicia_xml();
    ContextoXPathPtr contexto = contexto_silencioso(origem.documento_.get());
    if (!contexto) {
        return 0;
    }

    descarta();
    texto_.assign(texto);
    origem.contextoXPath_.reset();
    documento_ = std::move(origem.documento_);
    contextoXPath_ = std::move(contexto);
    if (std::strcmp(C(xmlDocGetRootElement(documento_.get())->name), "rDE") == 0) {
        if (origem.idDE_) idDE_ = origem.idDE_;
        if (origem.serie_) serie_ = origem.serie_;
        if (origem.numeroDocumento_ != 0) numeroDocumento_ = origem.numeroDocumento_;
    }
    return 1;
}

const char* DocumentoXML::pegaValor(const char* formato, ...) {
    if (formato == nullptr) {
        return nullptr;
    }
    va_list args;
    va_start(args, formato);
    std::string expressao = formata_texto_v(std::strlen(formato) + FOLGA_FORMATO_XPATH, formato, args);
    va_end(args);

    return respostas_.guarda(pega_texto_xpath(contextoXPath_.get(), expressao.c_str()));
}

xmlNodePtr DocumentoXML::pegaNoFormatado(const char* formato, ...) {
    if (formato == nullptr) {
        return nullptr;
    }
    va_list args;
    va_start(args, formato);
    std::string expressao = formata_texto_v(std::strlen(formato) + FOLGA_FORMATO_NO, formato, args);
    va_end(args);
    return pega_no_xpath(contextoXPath_.get(), expressao.c_str());
}

xmlNodePtr DocumentoXML::pegaNo(const char* expressao) {
    if (expressao == nullptr) {
        return nullptr;
    }
    return pega_no_xpath(contextoXPath_.get(), expressao);
}

void DocumentoXML::recarrega() {
    if (!documento_) {
        return;
    }
    xmlChar* memoria = nullptr;
    int tamanho = 0;
    xmlDocDumpMemory(documento_.get(), &memoria, &tamanho);
    TextoXmlPtr dono(memoria);
    if (memoria == nullptr || tamanho <= 0) {
        return;
    }
    std::string_view texto(C(memoria), static_cast<std::size_t>(tamanho));
    if (texto.starts_with("<?xml")) {
        std::size_t proximo = texto.find('<', 1);
        texto = proximo == std::string_view::npos ? std::string_view() : texto.substr(proximo);
    }
    // The dump is its own block, apart from the tree: read straight from it.
    carregaDocumento(texto);
}

// ---------------------------------------------------------------------------
// XmlMontador

namespace {

// Appends `t` with the characters `troca` names replaced (an empty
// replacement leaves the character as it is). Runs between replacements
// go in with one append each.
template <typename Troca>
void escapa_com(std::string& saida, std::string_view t, Troca troca) {
    std::size_t corrido = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string_view substituto = troca(t[i]);
        if (substituto.empty()) continue;
        saida.append(t.data() + corrido, i - corrido).append(substituto);
        corrido = i + 1;
    }
    saida.append(t.data() + corrido, t.size() - corrido);
}

// Character content as canonical XML writes it.
void texto_canonico(std::string& saida, std::string_view t) {
    escapa_com(saida, t, [](char c) -> std::string_view {
        switch (c) {
            case '&': return "&amp;";
            case '<': return "&lt;";
            case '>': return "&gt;";
            case '\r': return "&#xD;";
            default: return {};
        }
    });
}

// An attribute value as canonical XML writes it.
void atributo_canonico(std::string& saida, std::string_view t) {
    escapa_com(saida, t, [](char c) -> std::string_view {
        switch (c) {
            case '&': return "&amp;";
            case '<': return "&lt;";
            case '"': return "&quot;";
            case '\t': return "&#x9;";
            case '\n': return "&#xA;";
            case '\r': return "&#xD;";
            default: return {};
        }
    });
}

// What a byte of caller text asks of the canonical writer: nothing, an
// escape, or the whole treatment (a reference, a CDATA marker, or a
// character XML may not carry: C0 controls but tab, LF and CR, and the
// lead bytes 0xED and 0xEF that U+D800..U+DFFF and U+FFFE/U+FFFF begin with).
enum class Byte : unsigned char { Direto, Escapa, Completo };

constexpr std::array<Byte, 256> tabela_bytes_texto() {
    std::array<Byte, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c) t[c] = Byte::Completo;
    t['\t'] = Byte::Direto;
    t['\n'] = Byte::Direto;
    t['\r'] = Byte::Escapa;
    t['>'] = Byte::Escapa;
    t['&'] = Byte::Completo;
    t['<'] = Byte::Completo;
    t[0xED] = Byte::Completo;
    t[0xEF] = Byte::Completo;
    return t;
}
constexpr std::array<Byte, 256> kBytesTexto = tabela_bytes_texto();

// Caller text that is its own character content (most builder texts) is
// escaped with a table: first its escaped length, or nothing when the text
// needs the whole treatment; then the escaped text itself.
std::optional<std::size_t> tamanho_texto_direto(std::string_view t) {
    std::size_t tamanho = t.size();
    for (const char ch : t) {
        switch (kBytesTexto[static_cast<unsigned char>(ch)]) {
            case Byte::Direto: break;
            case Byte::Escapa: tamanho += ch == '>' ? 3 : 4; break;
            case Byte::Completo: return std::nullopt;
        }
    }
    return tamanho;
}

// Only for a text tamanho_texto_direto accepted, into room of that size.
char* escreve_texto_direto(char* o, std::string_view t) {
    for (const char ch : t) {
        if (kBytesTexto[static_cast<unsigned char>(ch)] == Byte::Direto) {
            *o++ = ch;
        } else if (ch == '>') {
            o = std::copy_n("&gt;", 4, o);
        } else {
            o = std::copy_n("&#xD;", 5, o);
        }
    }
    return o;
}

// The character content a builder text stands for (see adicionaTexto):
// whether it came from a CDATA marker, and the content.
struct ConteudoTexto {
    bool cdata = false;
    std::string conteudo;
};

ConteudoTexto conteudo_do_texto(std::string_view chamador) {
    std::string texto = texto_para_xml(chamador);
    constexpr std::string_view MARCADOR_CDATA = "<![CDATA[";
    const std::size_t marcador = texto.find(MARCADOR_CDATA);
    if (marcador == std::string::npos) return {false, decodifica_referencias(texto)};
    std::string_view secao = std::string_view(texto).substr(marcador + MARCADOR_CDATA.size());
    if (secao.ends_with("]]>")) secao.remove_suffix(3);
    return {true, std::string(secao)};
}

}  // namespace

// The canonical form written as the builder goes: the element names still
// open, the namespace bindings in force, and the start tag of the current
// element while it may still take attributes and declarations.
class XmlMontador::Canonica {
public:
    Canonica() { texto_.reserve(16384); }

    void reserva(std::size_t bytes) {
        if (bytes <= texto_.capacity()) return;
        // A big text's room comes from the thread's kept buffers: its owner
        // (the DE) gives it back when it is done with it.
        std::string maior = memoria_reusada::toma_texto(bytes);
        maior.append(texto_);
        texto_.swap(maior);
    }

    bool vazio() const { return !temRaiz_; }

    int elemento(const char* nome) {
        if (abertos_.empty() && temRaiz_) return -1;  // one root
        fechaInicio();
        // A child is in its parent's namespace, declared there already.
        if (abertos_.size() == 1) filhosRaiz_.push_back({nome, {texto_.size(), std::string::npos}});
        abertos_.push_back({nome, escopo_.size()});
        inicioPendente_ = true;
        temRaiz_ = true;
        return 1;
    }

    int sobe() {
        if (abertos_.empty()) return -1;
        fechaInicio();
        fecha();
        return 1;
    }

    int atributo(std::string_view uri, std::string_view prefixo, const char* nome, std::string valor) {
        if (!inicioPendente_) return -1;
        std::string qualificado = prefixo.empty() ? std::string(nome) : std::string(prefixo) + ":" + nome;
        for (Atributo& a : atributos_) {
            if (a.qualificado == qualificado) {
                a.valor = std::move(valor);
                return 1;
            }
        }
        atributos_.push_back({std::string(uri), nome, std::move(qualificado), std::move(valor)});
        return 1;
    }

    int declara(std::string_view prefixo, std::string_view uri) {
        if (!inicioPendente_) return -1;
        for (Declaracao& d : declaracoes_) {
            if (d.prefixo == prefixo) {
                d.uri = uri;
                return 1;
            }
        }
        declaracoes_.push_back({std::string(prefixo), std::string(uri)});
        return 1;
    }

    int filhoComTexto(const char* nome, std::string_view chamador) {
        if (abertos_.empty()) return -1;
        fechaInicio();
        const std::string_view n(nome);
        const std::size_t inicio = texto_.size();
        if (!filhoDireto(n, chamador)) {
            abre(n);
            texto_canonico(texto_, conteudo_do_texto(chamador).conteudo);
            fecha(n);
        }
        if (abertos_.size() == 1) filhosRaiz_.push_back({std::string(n), {inicio, texto_.size()}});
        return 0;
    }

    // The text so far, with the elements still open closed in it.
    std::string textoFechado() const {
        std::string saida = texto_;
        if (inicioPendente_) saida += inicio();
        for (auto it = abertos_.rbegin(); it != abertos_.rend(); ++it) saida.append("</").append(it->nome).append(1, '>');
        return saida;
    }

    std::optional<TrechoXml> trechoFilhoDaRaiz(std::string_view nome) const {
        for (const FilhoRaiz& f : filhosRaiz_) {
            if (f.nome == nome) {
                if (f.trecho.fim == std::string::npos) return std::nullopt;
                return f.trecho;
            }
        }
        return std::nullopt;
    }

    // The root's children, once the text is handed over (all closed).
    std::vector<std::pair<std::string, TrechoXml>> filhosRaiz() {
        std::vector<std::pair<std::string, TrechoXml>> filhos;
        filhos.reserve(filhosRaiz_.size());
        for (FilhoRaiz& f : filhosRaiz_) filhos.emplace_back(std::move(f.nome), f.trecho);
        return filhos;
    }

    // The same, handed over without a copy.
    std::string entrega() {
        fechaInicio();
        while (!abertos_.empty()) fecha();
        return std::move(texto_);
    }

private:
    struct Declaracao {
        std::string prefixo;
        std::string uri;
    };
    struct Atributo {
        std::string uri;
        std::string local;
        std::string qualificado;
        std::string valor;
    };
    struct Aberto {
        std::string nome;
        std::size_t escopo;  // bindings in force before it
    };

    void abre(std::string_view nome) {
        texto_.push_back('<');
        texto_.append(nome.data(), nome.size());
        texto_.push_back('>');
    }

    void fecha(std::string_view nome) {
        texto_.append("</", 2);
        texto_.append(nome.data(), nome.size());
        texto_.push_back('>');
    }

    // Writes the child for a text that is its own content (see
    // tamanho_texto_direto); false, with nothing written, for any other.
    // The child goes straight into the text, in room made for it at once.
    bool filhoDireto(std::string_view nome, std::string_view t) {
        const std::optional<std::size_t> tamanho = tamanho_texto_direto(t);
        if (!tamanho) return false;
        const std::size_t antes = texto_.size();
        texto_.resize(antes + 2 * nome.size() + 5 + *tamanho);
        char* o = texto_.data() + antes;
        *o++ = '<';
        o = std::copy(nome.begin(), nome.end(), o);
        *o++ = '>';
        o = escreve_texto_direto(o, t);
        *o++ = '<';
        *o++ = '/';
        o = std::copy(nome.begin(), nome.end(), o);
        *o = '>';
        return true;
    }

    // The URI the prefix is bound to where the stack stands, or nullptr.
    const std::string* vinculo(std::string_view prefixo) const {
        for (auto it = escopo_.rbegin(); it != escopo_.rend(); ++it)
            if (it->prefixo == prefixo) return &it->uri;
        return nullptr;
    }

    // The start tag: declarations not already in force (default first,
    // then by prefix), then attributes by namespace URI and local name.
    std::string inicio() const {
        std::vector<const Declaracao*> novas;
        for (const Declaracao& d : declaracoes_) {
            const std::string* atual = vinculo(d.prefixo);
            if (atual == nullptr || *atual != d.uri) novas.push_back(&d);
        }
        std::sort(novas.begin(), novas.end(),
                  [](const Declaracao* a, const Declaracao* b) { return a->prefixo < b->prefixo; });
        std::vector<const Atributo*> ordem;
        for (const Atributo& a : atributos_) ordem.push_back(&a);
        std::sort(ordem.begin(), ordem.end(), [](const Atributo* a, const Atributo* b) {
            return a->uri != b->uri ? a->uri < b->uri : a->local < b->local;
        });
        std::string s = "<" + abertos_.back().nome;
        for (const Declaracao* d : novas) {
            s.append(d->prefixo.empty() ? " xmlns" : " xmlns:").append(d->prefixo).append("=\"");
            atributo_canonico(s, d->uri);
            s += '"';
        }
        for (const Atributo* a : ordem) {
            s.append(1, ' ').append(a->qualificado).append("=\"");
            atributo_canonico(s, a->valor);
            s += '"';
        }
        s += '>';
        return s;
    }

    // Called before every child: the common case, nothing pending, stays
    // a test at the caller.
    void fechaInicio() {
        if (inicioPendente_) escreveInicio();
    }

    void escreveInicio() {
        if (declaracoes_.empty() && atributos_.empty()) {
            abre(abertos_.back().nome);
        } else {
            texto_ += inicio();
            for (Declaracao& d : declaracoes_) escopo_.push_back(std::move(d));
        }
        declaracoes_.clear();
        atributos_.clear();
        inicioPendente_ = false;
    }

    void fecha() {
        fecha(abertos_.back().nome);
        if (abertos_.size() == 2) filhosRaiz_.back().trecho.fim = texto_.size();
        escopo_.resize(abertos_.back().escopo);
        abertos_.pop_back();
    }

    struct FilhoRaiz {
        std::string nome;
        TrechoXml trecho;  // fim npos while open
    };

    std::string texto_;
    std::vector<FilhoRaiz> filhosRaiz_;
    std::vector<Aberto> abertos_;
    std::vector<Declaracao> escopo_;
    std::vector<Declaracao> declaracoes_;
    std::vector<Atributo> atributos_;
    bool inicioPendente_ = false;
    bool temRaiz_ = false;
};

XmlMontador::XmlMontador(Forma forma) {
    if (forma == Forma::Canonica) {
        canonica_ = std::make_unique<Canonica>();
        return;
    }
    inicia_xml();
    documento_.reset(xmlNewDoc(X("1.0")));
}

XmlMontador::~XmlMontador() = default;

void XmlMontador::libera() {
    noAtual_ = nullptr;
    ultimoFilho_ = nullptr;
    documento_.reset();
    canonica_.reset();
}

int XmlMontador::adicionaElemento(const char* nome) {
    if (nome == nullptr) {
        return -1;
    }
    if (canonica_) {
        return canonica_->elemento(nome);
    }
    if (!documento_) {
        return -1;
    }
    xmlNodePtr novo;
    if (noAtual_ != nullptr) {
        novo = xmlNewChild(noAtual_, noAtual_->ns, X(nome), nullptr);
    } else {
        // A document has one root: after climbing above it nothing more
        // can be added at the top.
        if (xmlDocGetRootElement(documento_.get()) != nullptr) {
            return -1;
        }
        novo = xmlNewDocNode(documento_.get(), nullptr, X(nome), nullptr);
        if (novo != nullptr) {
            xmlDocSetRootElement(documento_.get(), novo);
        }
    }
    if (novo == nullptr) {
        return -1;
    }
    noAtual_ = novo;
    return 1;
}

int XmlMontador::sobe() {
    if (canonica_) {
        return canonica_->sobe();
    }
    if (noAtual_ == nullptr) {
        return -1;
    }
    xmlNodePtr pai = noAtual_->parent;
    noAtual_ = (pai != nullptr && pai->type == XML_ELEMENT_NODE) ? pai : nullptr;
    return 1;
}

int XmlMontador::adicionaAtributo(const char* nome, const char* valor) {
    if (nome == nullptr) {
        return -1;
    }
    // Stored as given, less what XML cannot carry; serialisation escapes it once.
    std::string texto = texto_para_xml(valor != nullptr ? valor : "");
    if (canonica_) {
        return canonica_->atributo({}, {}, nome, std::move(texto));
    }
    if (noAtual_ == nullptr) {
        return -1;
    }
    return xmlSetProp(noAtual_, X(nome), X(texto.c_str())) != nullptr ? 1 : -1;
}

int XmlMontador::adicionaNamespace(const char* uri) {
    if (uri == nullptr) {
        return -1;
    }
    if (canonica_) {
        return canonica_->declara({}, uri);
    }
    if (noAtual_ == nullptr) {
        return -1;
    }
    xmlNsPtr ns = xmlNewNs(noAtual_, X(uri), nullptr);
    if (ns == nullptr) {
        return -1;
    }
    xmlSetNs(noAtual_, ns);
    return 1;
}

int XmlMontador::adicionaAtributoNamespace(const char* prefixo, const char* uri, const char* nome,
                                           const char* valor) {
    if (prefixo == nullptr || *prefixo == '\0' || uri == nullptr || *uri == '\0' || nome == nullptr) {
        return -1;
    }
    std::string texto = texto_para_xml(valor != nullptr ? valor : "");
    if (canonica_) {
        if (canonica_->declara(prefixo, uri) != 1) return -1;
        return canonica_->atributo(uri, prefixo, nome, std::move(texto));
    }
    if (noAtual_ == nullptr) {
        return -1;
    }
    xmlNsPtr ns = xmlNewNs(noAtual_, X(uri), X(prefixo));
    if (ns == nullptr) {
        return -1;
    }
    return xmlNewNsProp(noAtual_, ns, X(nome), X(texto.c_str())) != nullptr ? 1 : -1;
}

int XmlMontador::adicionaTexto(const char* nome, const char* texto) {
    if (texto == nullptr) {
        return -1;
    }
    return adicionaTexto(nome, std::string_view(texto));
}

int XmlMontador::adicionaTexto(const char* nome, std::string_view textoChamador) {
    if (nome == nullptr) {
        return -1;
    }
    // Done once here, where caller text enters the document.
    if (canonica_) {
        return canonica_->filhoComTexto(nome, textoChamador);
    }
    if (noAtual_ == nullptr) {
        return -1;
    }
    const ConteudoTexto texto = conteudo_do_texto(textoChamador);
    xmlNodePtr filho;
    if (texto.cdata) {
        const std::string_view secao = texto.conteudo;
        if (secao.size() > static_cast<std::size_t>(INT_MAX)) {
            return -1;
        }
        filho = xmlNewChild(noAtual_, noAtual_->ns, X(nome), nullptr);
        if (filho == nullptr) {
            return -1;
        }
        // A "]]>" inside the text would end the section: the text is split
        // behind its "]]" into consecutive sections.
        std::size_t inicio = 0;
        do {
            std::size_t fim = secao.find("]]>", inicio);
            fim = fim == std::string_view::npos ? secao.size() : fim + 2;
            xmlNodePtr bloco = xmlNewCDataBlock(documento_.get(), X(secao.data() + inicio),
                                                static_cast<int>(fim - inicio));
            if (bloco != nullptr) {
                xmlAddChild(filho, bloco);
            }
            inicio = fim;
        } while (inicio < secao.size());
    } else {
        // The raw-text form: the library escapes the content on output
        // instead of parsing references in it.
        filho = xmlNewTextChild(noAtual_, noAtual_->ns, X(nome),
                                texto.conteudo.empty() ? nullptr : X(texto.conteudo.c_str()));
        if (filho == nullptr) {
            return -1;
        }
    }
    ultimoFilho_ = filho;
    return 0;
}

int XmlMontador::adicionaTextoFormatado(const char* nome, const char* formato, ...) {
    if (formato == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, formato);
    std::string texto = formata_texto_v(std::strlen(formato) + FOLGA_FORMATO_TEXTO, formato, args);
    va_end(args);
    return adicionaTexto(nome, texto.c_str());
}

namespace {

// Canonical XML 1.0 (inclusive, no comments) of a whole document written
// straight from the tree, for the trees a builder makes: elements, text,
// CDATA and attributes with text values, namespaces declared with a URI.
// Anything else (comments, processing instructions, entity references,
// an undeclared or emptied namespace, nodes beside the root) makes it give
// up, and the document is left to libxml2's general canonicaliser.
class EscritorCanonico {
public:
    explicit EscritorCanonico(std::string& saida) : saida_(saida) {}

    bool documento(xmlDocPtr doc) {
        xmlNodePtr raiz = xmlDocGetRootElement(doc);
        if (raiz == nullptr || doc->children != raiz || raiz->next != nullptr) {
            return false;
        }
        return elemento(raiz);
    }

private:
    struct Declaracao {
        std::string_view prefixo;
        std::string_view uri;
    };

    static std::string_view V(const xmlChar* texto) { return texto != nullptr ? C(texto) : std::string_view(); }

    // The URI the prefix is bound to where the stack stands, or nothing.
    const Declaracao* vinculo(std::string_view prefixo) const {
        for (auto it = escopo_.rbegin(); it != escopo_.rend(); ++it) {
            if (it->prefixo == prefixo) {
                return &*it;
            }
        }
        return nullptr;
    }

    // The namespace is the one its prefix names at this point.
    bool visivel(const xmlNs* ns) const {
        const Declaracao* d = vinculo(V(ns->prefix));
        return d != nullptr && d->uri == V(ns->href);
    }

    void nome(const xmlNs* ns, const xmlChar* local) {
        if (ns != nullptr && ns->prefix != nullptr) {
            saida_.append(C(ns->prefix)).append(1, ':');
        }
        saida_.append(C(local));
    }

    void texto(std::string_view t) { texto_canonico(saida_, t); }
    void valorAtributo(std::string_view t) { atributo_canonico(saida_, t); }

    bool elemento(xmlNodePtr e) {
        const std::size_t escopo = escopo_.size();
        // Declarations not already in force, default namespace first, then
        // by prefix.
        std::vector<Declaracao> novas;
        for (const xmlNs* ns = e->nsDef; ns != nullptr; ns = ns->next) {
            const Declaracao d{V(ns->prefix), V(ns->href)};
            if (d.uri.empty() || d.prefixo == "xml" || d.prefixo == "xmlns") {
                return false;
            }
            const Declaracao* atual = vinculo(d.prefixo);
            if (atual == nullptr || atual->uri != d.uri) {
                novas.push_back(d);
            }
        }
        std::sort(novas.begin(), novas.end(),
                  [](const Declaracao& a, const Declaracao& b) { return a.prefixo < b.prefixo; });
        escopo_.insert(escopo_.end(), novas.begin(), novas.end());
        // An element outside the default namespace in force would need an
        // undeclaration.
        if (e->ns != nullptr ? !visivel(e->ns) : vinculo("") != nullptr) {
            return false;
        }
        // Attributes by namespace URI (none first), then local name.
        struct Atributo {
            std::string_view uri;
            std::string_view local;
            xmlAttrPtr no;
        };
        std::vector<Atributo> atributos;
        for (xmlAttrPtr a = e->properties; a != nullptr; a = a->next) {
            if (a->ns != nullptr && (a->ns->prefix == nullptr || !visivel(a->ns))) {
                return false;
            }
            atributos.push_back({a->ns != nullptr ? V(a->ns->href) : std::string_view(), V(a->name), a});
        }
        std::sort(atributos.begin(), atributos.end(), [](const Atributo& a, const Atributo& b) {
            return a.uri != b.uri ? a.uri < b.uri : a.local < b.local;
        });

        saida_ += '<';
        nome(e->ns, e->name);
        for (const Declaracao& d : novas) {
            saida_.append(d.prefixo.empty() ? " xmlns" : " xmlns:").append(d.prefixo).append("=\"");
            valorAtributo(d.uri);
            saida_ += '"';
        }
        for (const Atributo& a : atributos) {
            saida_ += ' ';
            nome(a.no->ns, a.no->name);
            saida_.append("=\"");
            for (xmlNodePtr t = a.no->children; t != nullptr; t = t->next) {
                if (t->type != XML_TEXT_NODE) {
                    return false;
                }
                valorAtributo(V(t->content));
            }
            saida_ += '"';
        }
        saida_ += '>';
        for (xmlNodePtr filho = e->children; filho != nullptr; filho = filho->next) {
            switch (filho->type) {
                case XML_ELEMENT_NODE:
                    if (!elemento(filho)) {
                        return false;
                    }
                    break;
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                    texto(V(filho->content));
                    break;
                default:
                    return false;
            }
        }
        saida_.append("</");
        nome(e->ns, e->name);
        saida_ += '>';
        escopo_.resize(escopo);
        return true;
    }

    std::string& saida_;
    std::vector<Declaracao> escopo_;
};

}  // namespace

std::optional<std::string> XmlMontador::canonico() const {
    if (canonica_) {
        if (canonica_->vazio()) {
            return std::nullopt;
        }
        return canonica_->textoFechado();
    }
    if (!documento_) {
        return std::nullopt;
    }
    std::string texto;
    texto.reserve(16384);
    if (EscritorCanonico(texto).documento(documento_.get())) {
        return texto;
    }
    xmlChar* memoria = nullptr;
    int tamanho = xmlC14NDocDumpMemory(documento_.get(), nullptr, XML_C14N_1_0, nullptr, 0, &memoria);
    TextoXmlPtr dono(memoria);
    if (memoria == nullptr || tamanho <= 0) {
        return std::nullopt;
    }
    return std::string(C(memoria), static_cast<std::size_t>(tamanho));
}

void XmlMontador::reservaCanonico(std::size_t bytes) {
    if (canonica_) canonica_->reserva(bytes);
}

std::optional<TrechoXml> XmlMontador::trechoFilhoDaRaiz(std::string_view nome) const {
    if (canonica_) return canonica_->trechoFilhoDaRaiz(nome);
    for (const auto& [filho, trecho] : filhosEntregues_)
        if (filho == nome) return trecho;
    return std::nullopt;
}

DocumentoXmlPtr XmlMontador::entregaArvore() {
    DocumentoXmlPtr arvore = std::move(documento_);
    libera();
    return arvore;
}

std::optional<std::string> XmlMontador::entregaCanonico() {
    if (!canonica_) {
        std::optional<std::string> texto = canonico();
        libera();
        return texto;
    }
    if (canonica_->vazio()) {
        return std::nullopt;
    }
    std::string texto = canonica_->entrega();
    std::vector<std::pair<std::string, TrechoXml>> filhos = canonica_->filhosRaiz();
    libera();
    filhosEntregues_ = std::move(filhos);
    return texto;
}
// ---------------------------------------------------------------------------
// Reference digest

int no_visivel_referencia(void* referencia, xmlNodePtr no, xmlNodePtr pai) {
    const char* id = static_cast<const char*>(referencia);
    if (id == nullptr) {
        return 0;
    }
    xmlNodePtr atual = (no != nullptr && no->type == XML_ELEMENT_NODE) ? no : pai;
    for (; atual != nullptr && atual->type == XML_ELEMENT_NODE; atual = atual->parent) {
        if (atributo_igual(atual, "Id", id)) {
            return 1;
        }
    }
    return 0;
}

std::optional<std::string> canoniza_referencia(xmlDocPtr documento, const char* referencia) {
    if (documento == nullptr || referencia == nullptr) {
        return std::nullopt;
    }
    inicia_xml();
    const char* id = referencia[0] == '#' ? referencia + 1 : referencia;
    if (*id == '\0') {
        return std::nullopt;
    }
    SaidaXmlPtr saida(xmlAllocOutputBuffer(nullptr));
    if (!saida) {
        return std::nullopt;
    }
    int resultado = xmlC14NExecute(documento, no_visivel_referencia, const_cast<char*>(id), XML_C14N_1_0, nullptr, 0,
                                   saida.get());
    if (resultado < 0) {
        return std::nullopt;
    }
    const xmlChar* conteudo = xmlOutputBufferGetContent(saida.get());
    std::size_t tamanho = xmlOutputBufferGetSize(saida.get());
    if (conteudo == nullptr || tamanho == 0) {
        return std::nullopt;
    }
    return std::string(C(conteudo), tamanho);
}

namespace {

// Position of the '<' that ends the element whose content starts at `p`
// (depth 1), or npos. Canonical text has no '<' outside markup, no empty-
// element tags and no comments; a processing instruction is not followed.
std::size_t fim_do_elemento(std::string_view c, std::size_t p) {
    int profundidade = 1;
    for (;;) {
        p = c.find('<', p);
        if (p == std::string_view::npos || p + 1 >= c.size() || c[p + 1] == '?' || c[p + 1] == '!') {
            return std::string_view::npos;
        }
        if (c[p + 1] == '/') {
            if (--profundidade == 0) {
                return p;
            }
        } else {
            ++profundidade;
        }
        ++p;
    }
}

}  // namespace

std::optional<std::string> recorta_canonico_filho(std::string_view c, std::string_view nome, std::string_view id) {
    std::optional<RecorteCanonico> recorte = localiza_canonico_filho(c, nome, id);
    if (!recorte) {
        return std::nullopt;
    }
    std::string elemento = memoria_reusada::toma_texto(recorte->inicio.size() + recorte->resto.size());
    elemento.append(recorte->inicio).append(recorte->resto);
    return elemento;
}

std::optional<RecorteCanonico> localiza_canonico_filho(std::string_view c, std::string_view nome,
                                                       std::string_view id, std::optional<TrechoXml> trecho) {
    if (c.empty() || c[0] != '<' || nome.empty() || id.find_first_of("&<\"\t\n\r") != std::string_view::npos) {
        return std::nullopt;
    }
    // The root's start tag: its namespace declarations, in canonical order.
    std::size_t p = c.find_first_of(" >", 1);
    std::string declaracoes;
    while (p != std::string_view::npos && c[p] == ' ') {
        const std::size_t igual = c.find("=\"", p);
        const std::size_t aspas = igual == std::string_view::npos ? igual : c.find('"', igual + 2);
        if (aspas == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view atributo = c.substr(p + 1, igual - p - 1);
        if (atributo == "xmlns" || atributo.starts_with("xmlns:")) {
            declaracoes.append(c.substr(p, aspas + 1 - p));
        } else if (atributo.starts_with("xml:")) {
            // Inherited by the element alone: not this shape.
            return std::nullopt;
        }
        p = aspas + 1 < c.size() ? aspas + 1 : std::string_view::npos;
    }
    if (p == std::string_view::npos || c[p] != '>') {
        return std::nullopt;
    }
    // The children of the root before the element, skipped whole.
    std::string abertura = "<";
    abertura.append(nome).append(" Id=\"").append(id).append("\">");
    // Where the builder wrote the element: its end tag is where it says.
    if (trecho && trecho->inicio > p && trecho->inicio + abertura.size() + nome.size() + 3 <= trecho->fim &&
        trecho->fim <= c.size() && c.compare(trecho->inicio, abertura.size(), abertura) == 0 &&
        c.compare(trecho->fim - nome.size() - 3, 2, "</") == 0 &&
        c.compare(trecho->fim - nome.size() - 1, nome.size(), nome) == 0 && c[trecho->fim - 1] == '>') {
        const std::size_t conteudo = trecho->inicio + abertura.size();
        RecorteCanonico recorte;
        recorte.inicio.append("<").append(nome).append(declaracoes).append(" Id=\"").append(id).append("\">");
        recorte.resto = c.substr(conteudo, trecho->fim - conteudo);
        return recorte;
    }
    for (++p;;) {
        p = c.find('<', p);
        if (p == std::string_view::npos || p + 1 >= c.size() || c[p + 1] == '/') {
            return std::nullopt;
        }
        if (c.compare(p, abertura.size(), abertura) == 0) {
            break;
        }
        p = fim_do_elemento(c, p + 1);
        if (p == std::string_view::npos) {
            return std::nullopt;
        }
        ++p;
    }
    const std::size_t conteudo = p + abertura.size();
    const std::size_t fim = fim_do_elemento(c, conteudo);
    if (fim == std::string_view::npos || c.compare(fim + 2, nome.size(), nome) != 0 ||
        c.compare(fim + 2 + nome.size(), 1, ">") != 0) {
        return std::nullopt;
    }
    const std::size_t depois = fim + 3 + nome.size();
    RecorteCanonico recorte;
    recorte.inicio.append("<").append(nome).append(declaracoes).append(" Id=\"").append(id).append("\">");
    recorte.resto = c.substr(conteudo, depois - conteudo);
    return recorte;
}

std::optional<std::string> calcula_digest_referencia(std::string_view xml, const char* referencia,
                                                     const char* algoritmo) {
    inicia_xml();
    DocumentoXmlPtr documento = le_memoria(xml, "VerificaXML.xml", nullptr);
    if (!documento) {
        return std::nullopt;
    }
    std::optional<std::string> ref;
    std::optional<std::string> alg;
    if (referencia != nullptr) {
        ref = referencia;
    }
    if (algoritmo != nullptr) {
        alg = algoritmo;
    }
    xmlNodePtr assinatura = busca_elemento_xml(xmlDocGetRootElement(documento.get()), "Signature");
    if (assinatura != nullptr) {
        if (!ref) {
            ref = atributo(busca_elemento_xml(assinatura->children, "Reference"), "URI");
        }
        if (!alg) {
            alg = atributo(busca_elemento_xml(assinatura->children, "DigestMethod"), "Algorithm");
        }
    }
    // An empty reference ("" or "#") names no element.
    if (!ref || ref->empty() || *ref == "#") {
        return std::nullopt;
    }
    std::optional<std::string> canonico = canoniza_referencia(documento.get(), ref->c_str());
    if (!canonico || canonico->empty()) {
        return std::nullopt;
    }
    if (alg && alg->find("#sha1") != std::string::npos) {
        auto digest = sha1_bin(*canonico);
        return base64_codifica(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    }
    auto digest = sha256_bin(*canonico);
    return base64_codifica(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}
