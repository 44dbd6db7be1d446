/*
 * Parses a small XML subset in two passes. normaliza first reduces the text to its tags and
 * trimmed text runs. carrega then builds the tree with recursive criaNo calls that read that
 * normalised text, each node recording in continuacao_ the offset just past its element so that
 * the caller resumes scanning there. The nodes are owned by nos_, and proximo_ and filho_ are
 * plain pointers into it. Queries go through segue, which walks slash paths with busca or
 * buscaIrmao, and then through valorAtributo or textoDecodificado.
 */
#include "core/xml_simples.h"

#include "core/texto.h"

#include <algorithm>

namespace {

// The byte is passed as unsigned char so that bytes above 0x7F do not reach eh_espaco as negative
// values.
bool branco(char c) { return eh_espaco(static_cast<unsigned char>(c)); }

bool comeca(std::string_view t, std::size_t i, std::string_view prefixo) {
    // The i <= size test is needed because substr throws std::out_of_range past the end. At i ==
    // size, substr yields an empty view, so only an empty prefix matches there.
    return i <= t.size() && t.substr(i, prefixo.size()) == prefixo;
}

// Where a step's name ends.
bool fim_de_nome(char c) { return c == '/' || c == ':' || c == '|' || c == '\r' || c == '\n'; }

}  // namespace

// ---------------------------------------------------------------------------
// Normalising

std::optional<std::string> XmlSimples::normaliza(std::string_view t) {
    // Text between tags that holds only blanks is dropped. For example, "<a>\n  <b/>\n</a>"
    // becomes "<a><b/></a>".
    const std::size_t n = t.size();
    std::string saida;
    bool algumaTag = false;
    // Passing over characters to reach the next "<": a "<?" does not stop
    // the scan there, so a processing instruction met between texts is
    // dropped with what follows it.
    auto proximo_tag = [&](std::size_t i) {
        while (i < n && !(t[i] == '<' && (i + 1 >= n || t[i + 1] != '?'))) ++i;
        return i;
    };
    // Text before the first tag is skipped, so "abc<a/>" gives "<a/>".
    std::size_t i = proximo_tag(0);
    // A text that starts with "<" is copied from offset 0 even when it opens "<?", because
    // proximo_tag would have stepped past it. A leading "<?xml ...?>" is therefore kept as a tag.
    if (n > 0 && t[0] == '<') i = 0;
    while (i < n) {
        // A tag, copied up to its first ">".
        std::size_t fim = t.find('>', i);
        // With no ">" left, the rest of the text is copied unchanged and still counts as a tag.
        if (fim == std::string_view::npos) {
            saida.append(t.substr(i));
            algumaTag = true;
            break;
        }
        saida.append(t.substr(i, fim + 1 - i));
        algumaTag = true;
        i = fim + 1;
        while (i < n && branco(t[i])) ++i;
        if (i >= n) break;
        if (t[i] == '<') continue;
        // A text run up to the next "<", trimmed.
        std::size_t proximo = t.find('<', i);
        if (proximo == std::string_view::npos) proximo = n;
        // Only the run's ends are trimmed, so inner blanks stay: "<a>  x  y </a>" keeps "x  y".
        saida.append(apara(t.substr(i, proximo - i)));
        i = proximo;
        // proximo_tag starts after the "<", so the scan runs to the next "<" that does not open
        // "<?". For example, "<a>x<?p?>y</a>" becomes "<a>x</a>".
        if (i < n && i + 1 < n && t[i + 1] == '?') i = proximo_tag(i + 1);
    }
    // Empty input or plain text such as "abc" yields nothing, and carrega then leaves the document
    // empty.
    if (!algumaTag) return std::nullopt;
    return saida;
}

// ---------------------------------------------------------------------------
// Parsing

void XmlSimples::carrega(const char* texto) {
    // NULL leaves the same empty state as a text without tags, without calling normaliza.
    if (texto == nullptr) {
        textoNormalizado_.reset();
        nos_.clear();
        raiz_ = nullptr;
        return;
    }
    carrega(std::string_view(texto));
}

void XmlSimples::carrega(std::string_view texto) {
    // nos_ is cleared before anything else because raiz_ and every link point into it. The old
    // pointers become invalid at this point.
    nos_.clear();
    raiz_ = nullptr;
    textoNormalizado_ = normaliza(texto);
    if (!textoNormalizado_) return;
    // The root is parsed at depth 0 from offset 0. If it fails, raiz_ stays null and no sibling is
    // tried.
    raiz_ = criaNo(0, 0);
    NoXmlSimples* ultimo = raiz_;
    // Each top-level sibling is parsed from where the previous one ended. The chain stops at the
    // first criaNo that returns nullptr: no "<" left, a closing tag, or an invalid element. The
    // last node's proximo_ gets that nullptr.
    while (ultimo != nullptr) {
        NoXmlSimples* outro = criaNo(ultimo->continuacao_, 0);
        ultimo->proximo_ = outro;
        ultimo = outro;
    }
}

NoXmlSimples* XmlSimples::novoNo() {
    // Nodes are held through unique_ptr, so the pointers handed out stay valid when the vector
    // reallocates.
    nos_.push_back(std::make_unique<NoXmlSimples>());
    return nos_.back().get();
}

NoXmlSimples* XmlSimples::criaNo(std::size_t i, int profundidade) {
    // Every recursive call adds one to the depth, so the stack never holds more than
    // PROFUNDIDADE_MAXIMA nested criaNo frames.
    if (profundidade >= PROFUNDIDADE_MAXIMA) return nullptr;
    // Precondition: textoNormalizado_ holds a value. carrega only calls this after normaliza
    // succeeded.
    const std::string_view t = *textoNormalizado_;
    const std::size_t n = t.size();
    for (;;) {
        i = t.find('<', i);
        if (i == std::string_view::npos || i + 1 >= n) return nullptr;
        // At top level, a "</" means there is no further element, which ends carrega's sibling
        // chain.
        if (t[i + 1] == '/') return nullptr;
        if (t[i + 1] != '?') break;
        ++i;  // a processing instruction: parsing starts at the next "<"
    }
    // Name: up to a blank, ">" or "/".
    std::size_t inicioNome = i + 1;
    std::size_t p = inicioNome;
    while (p < n && !branco(t[p]) && t[p] != '>' && t[p] != '/') ++p;
    // Reaching the end inside the name fails before any node is made.
    if (p >= n) return nullptr;
    NoXmlSimples* no = novoNo();
    no->nome_ = std::string(t.substr(inicioNome, p - inicioNome));
    if (branco(t[p])) {
        while (p < n && branco(t[p])) ++p;
        std::size_t fim = t.find('>', p);
        if (fim == std::string_view::npos) return nullptr;
        // For a self-closing tag, the "/" before ">" is left out of the attributes. For example,
        // in `<a x="1"/>` the attributes are `x="1"` and p moves to the "/".
        std::size_t fimAtributos = (fim > p && t[fim - 1] == '/') ? fim - 1 : fim;
        // For "<a />", fimAtributos equals p, so atributos_ is present but empty.
        std::string_view atributos = apara(t.substr(p, fimAtributos > p ? fimAtributos - p : 0));
        no->atributos_ = std::string(atributos);
        p = fimAtributos;
    }
    if (t[p] == '/') {
        // An empty element "<name .../>".
        no->continuacao_ = std::min(p + 2, n);
        return no;
    }
    if (t[p] != '>') return nullptr;
    ++p;
    NoXmlSimples* ultimoFilho = nullptr;
    for (;;) {
        while (p < n && branco(t[p])) ++p;
        if (p >= n) {
            // The text ended inside the element: it ends here.
            no->continuacao_ = n;
            return no;
        }
        if (t[p] == '<' && p + 1 < n && t[p + 1] != '!' && t[p + 1] != '/') {
            // The child is parsed from its own "<" with the depth raised by one.
            NoXmlSimples* filho = criaNo(p, profundidade + 1);
            // A failing child fails the whole element. Nodes already made stay in nos_ unlinked.
            if (filho == nullptr) return nullptr;
            if (ultimoFilho == nullptr)
                no->filho_ = filho;
            else
                ultimoFilho->proximo_ = filho;
            ultimoFilho = filho;
            // Parsing resumes just past the child's element, for example after its closing ">".
            p = filho->continuacao_;
            continue;
        }
        if (comeca(t, p, "</")) break;
        if (comeca(t, p, "<![CDATA[")) {
            // An element keeps a single text. A CDATA section after text or another CDATA section
            // makes it invalid.
            if (no->texto_) return nullptr;
            // 9 is the length of "<![CDATA[".
            std::size_t inicio = p + 9;
            std::size_t fim = t.find("]]>", inicio);
            // An unterminated section takes the rest of the text and closes the element at the
            // end.
            if (fim == std::string_view::npos) {
                no->texto_ = std::string(t.substr(inicio));
                no->continuacao_ = n;
                return no;
            }
            no->texto_ = std::string(t.substr(inicio, fim - inicio));
            // 3 skips "]]>".
            p = fim + 3;
            continue;
        }
        if (t[p] == '<') return nullptr;  // a comment or another "<!" construct, or a lone "<"
        if (no->texto_) return nullptr;   // a second text run
        std::size_t fim = t.find('<', p);
        // A text run must be followed by a "<", such as its closing tag. Otherwise the element is
        // invalid.
        if (fim == std::string_view::npos) return nullptr;
        // The text is kept escaped. textoDecodificado resolves the references on demand.
        no->texto_ = std::string(t.substr(p, fim - p));
        p = fim;
    }
    // The closing tag must repeat the name.
    if (!comeca(t, p + 2, no->nome_)) return nullptr;
    std::size_t fim = t.find('>', p + 2);
    // With no ">" after the closing name, the element runs to the end of the text.
    no->continuacao_ = fim == std::string_view::npos ? n : fim + 1;
    return no;
}

// ---------------------------------------------------------------------------
// Queries

bool NoXmlSimples::temNome(std::string_view nome) const {
    std::string_view proprio = nome_;
    std::size_t dois = proprio.find(':');
    // Everything up to the first ":" is dropped. "ns:DE" matches "DE", but a name passed with a
    // prefix, such as "ns:DE", never matches.
    if (dois != std::string_view::npos) proprio.remove_prefix(dois + 1);
    return proprio == nome;
}

const NoXmlSimples* NoXmlSimples::busca(std::string_view nome) const {
    // Siblings are walked in a loop and children by recursion, so recursion depth follows tree
    // depth, which parsing bounds.
    for (const NoXmlSimples* no = this; no != nullptr; no = no->proximo_) {
        if (no->temNome(nome)) return no;
        if (no->filho_ != nullptr) {
            if (const NoXmlSimples* achado = no->filho_->busca(nome)) return achado;
        }
    }
    return nullptr;
}

const NoXmlSimples* NoXmlSimples::buscaIrmao(std::string_view nome) const {
    for (const NoXmlSimples* no = this; no != nullptr; no = no->proximo_)
        if (no->temNome(nome)) return no;
    return nullptr;
}

const NoXmlSimples* NoXmlSimples::segue(std::string_view c, std::optional<std::string_view>* atributo) const {
    // A path must start with "/". Otherwise nothing is found.
    if (c.empty() || c[0] != '/') return nullptr;
    const NoXmlSimples* atual = this;
    std::size_t i = 0;
    while (i < c.size() && c[i] == '/') {
        // "//" searches all descendants of the current node, depth first. A single "/" looks only
        // at its direct children.
        bool profundo = i + 1 < c.size() && c[i + 1] == '/';
        i += profundo ? 2 : 1;
        std::size_t inicio = i;
        while (i < c.size() && !fim_de_nome(c[i])) ++i;
        std::string_view nome = c.substr(inicio, i - inicio);
        if (nome.empty()) break;  // "/" alone, or a trailing "/"
        // An "@name" step ends the walk at the current element, and any steps after it are
        // ignored.
        if (nome[0] == '@') {
            if (atributo != nullptr) *atributo = nome.substr(1);
            return atual;
        }
        // Only while still at the starting node may a step name that node itself. From a root
        // "DE", "/DE/gTimb" consumes DE and then looks for gTimb among its children.
        if (atual == this && temNome(nome)) continue;
        if (atual->filho_ == nullptr) return nullptr;
        // busca also covers filho_'s following siblings, so a deep step searches every child
        // subtree in order.
        atual = profundo ? atual->filho_->busca(nome) : atual->filho_->buscaIrmao(nome);
        if (atual == nullptr) return nullptr;
    }
    return atual;
}

const NoXmlSimples* NoXmlSimples::pegaNo(std::string_view caminho) const { return segue(caminho, nullptr); }

std::optional<std::string> NoXmlSimples::valorAtributo(std::string_view nome) const {
    if (!atributos_ || nome.empty()) return std::nullopt;
    std::string_view a = *atributos_;
    // The name is searched as a raw substring of the attribute text. The value starts after the
    // first "=" that follows it.
    std::size_t p = a.find(nome);
    if (p == std::string_view::npos) return std::nullopt;
    p = a.find('=', p + nome.size());
    if (p == std::string_view::npos) return std::nullopt;
    ++p;
    auto termina = [](char ch) { return ch == ':' || ch == '|' || ch == '\r' || ch == '\n'; };
    std::size_t fim = p;
    // A quoted value runs to the next quote and an unquoted one to the next space. Both also stop
    // at ":", "|", CR or LF. For `Id="DE12" v="1"` and "Id", the value is "DE12".
    if (p < a.size() && a[p] == '"') {
        ++p;
        fim = p;
        while (fim < a.size() && a[fim] != '"' && !termina(a[fim])) ++fim;
    } else {
        while (fim < a.size() && a[fim] != ' ' && !termina(a[fim])) ++fim;
    }
    // References in the value are not decoded, and an unterminated quote runs to the end.
    return std::string(a.substr(p, fim - p));
}

std::optional<std::string> NoXmlSimples::pegaValor(std::string_view caminho) const {
    std::optional<std::string_view> atributo;
    const NoXmlSimples* no = segue(caminho, &atributo);
    if (no == nullptr) return std::nullopt;
    // For an attribute step, the element's text is not consulted.
    if (atributo) return no->valorAtributo(*atributo);
    return no->textoDecodificado();
}

std::optional<std::string> NoXmlSimples::textoDecodificado() const {
    if (!texto_) return std::nullopt;
    static constexpr struct {
        std::string_view de;
        char para;
    } REFERENCIAS[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&#x9;", '\t'}, {"&#xA;", '\n'}};
    const std::string& t = *texto_;
    std::string r;
    // Each replacement shortens the text, so the result never exceeds the input length.
    r.reserve(t.size());
    // This is a single left-to-right pass that never rescans its output. "&amp;lt;" gives "&lt;",
    // not "<". Unlisted or differently cased references such as "&apos;" or "&#xa;" are copied
    // unchanged.
    for (std::size_t i = 0; i < t.size();) {
        bool trocou = false;
        if (t[i] == '&') {
            for (const auto& ref : REFERENCIAS) {
                if (std::string_view(t).substr(i, ref.de.size()) == ref.de) {
                    r.push_back(ref.para);
                    i += ref.de.size();
                    trocou = true;
                    break;
                }
            }
        }
        if (!trocou) r.push_back(t[i++]);
    }
    return r;
}
