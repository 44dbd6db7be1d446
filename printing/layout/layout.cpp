/*
 * Holds the layout engine's state and text handling: typed variables, a parser that reads one
 * markup element with its attributes and content, and the context that collects printer output.
 * interpreta walks the template, hands each readable element to processaTag and sends plain text
 * to escreveTexto, which wraps at colunas_ and records in iniciosLinha_ the output offset of each
 * new visual line. Elements that must measure or transform their content render it in a child
 * context that starts at the parent's position, finds variables through pai_ and writes to its own
 * buffer; adota or insere then merges that buffer back.
 */
#include "printing/layout/layout.h"

#include "core/texto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

bool branco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A printf format with exactly one conversion among `conversoes`, with
// flags, width and precision only; "%%" is a literal.
bool formato_seguro(const std::string& f, std::string_view conversoes) {
    // Example: "%08.3f" passes for the decimal set; "%s", "%ld" and "%d%d" fail, and "100%%" fails
    // for having no conversion.
    int vistas = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        ++i;
        if (i < f.size() && f[i] == '%') continue;
        while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
        if (i < f.size() && f[i] == '.') {
            ++i;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
        }
        if (i >= f.size() || conversoes.find(f[i]) == std::string_view::npos) return false;
        ++vistas;
    }
    return vistas == 1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
std::string aplica(const std::string& formato, T valor) {
    // Output longer than the buffer is cut to 511 bytes; an encoding error gives an empty string.
    // Callers pass either a fixed format or one formato_seguro accepted.
    char buffer[512];
    int n = std::snprintf(buffer, sizeof buffer, formato.c_str(), valor);
    if (n < 0) return std::string();
    return std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}
#pragma GCC diagnostic pop

}  // namespace

// ---------------------------------------------------------------------------
// Variables

LayoutVariable LayoutVariable::texto(std::string nome, std::string_view valor) {
    LayoutVariable v(std::move(nome));
    v.define(std::string(valor));
    return v;
}

// Unlike define, the length is the exact byte count, and the type is MEM.
LayoutVariable LayoutVariable::bytes(std::string nome, std::string_view valor) {
    LayoutVariable v(std::move(nome));
    v.tipo_ = MEM;
    v.texto_ = std::string(valor);
    v.tamanho_ = static_cast<std::uint32_t>(valor.size());
    return v;
}

void LayoutVariable::define(std::optional<std::string> valor) {
    texto_ = std::move(valor);
    // A present value stores its size plus one; MEM formatting cuts to this length, and substr
    // stops at the end anyway.
    tamanho_ = texto_ ? static_cast<std::uint32_t>(texto_->size() + 1) : 0;
}

// A given format is used only if it has one conversion of the matching kind; otherwise the
// defaults apply, and an absent value prints as 0. Example: a decimal 1.5 with no format gives
// "1.50". Text ignores the format.
std::string LayoutVariable::formata(const std::optional<std::string>& formato) const {
    switch (tipo_) {
        case INTEIRO: {
            const std::string f = formato && formato_seguro(*formato, "diouxX") ? *formato : "%d";
            return aplica(f, texto_ ? converte_atoi(*texto_) : 0);
        }
        case DECIMAL: {
            const std::string f = formato && formato_seguro(*formato, "fFeEgG") ? *formato : "%04.2f";
            return aplica(f, texto_ ? std::atof(texto_->c_str()) : 0.0);
        }
        case MEM:
            if (!texto_) return std::string();
            return texto_->substr(0, tamanho_);
        default:
            return texto_.value_or(std::string());
    }
}

void LayoutVariable::soma(const std::string& operando) {
    const std::string atual = texto_.value_or(std::string());
    switch (tipo_) {
        case INTEIRO:
            // The sum is taken in 64 bits and converted back to int. Example: "7" plus "5" stores
            // "12".
            define(formata_texto("%d", static_cast<int>(static_cast<std::int64_t>(converte_atoi(atual)) + converte_atoi(operando))));
            break;
        // Decimals are stored with "%f", so 1.5 plus 2 stores "3.500000".
        case DECIMAL: define(formata_texto("%f", std::atof(atual.c_str()) + std::atof(operando.c_str()))); break;
        case MEM: break;
        // Text appends the operand, and an absent value becomes the operand alone.
        default: define(texto_ ? *texto_ + operando : operando); break;
    }
}

void LayoutVariable::subtrai(const std::string& operando) {
    const std::string atual = texto_.value_or(std::string());
    switch (tipo_) {
        case INTEIRO:
            define(formata_texto("%d", static_cast<int>(static_cast<std::int64_t>(converte_atoi(atual)) - converte_atoi(operando))));
            break;
        case DECIMAL: define(formata_texto("%f", std::atof(atual.c_str()) - std::atof(operando.c_str()))); break;
        case MEM: break;
        // Text removes the first occurrence: "abcabc" minus "bc" gives "aabc"; no match or an
        // empty operand leaves it unchanged.
        default: {
            if (!texto_ || operando.empty()) break;
            std::size_t p = texto_->find(operando);
            if (p == std::string::npos) break;
            std::string novo = *texto_;
            novo.erase(p, operando.size());
            define(std::move(novo));
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Elements

const std::string* LayoutNode::pegaAtributo(std::string_view nome) const {
    // Returns the first attribute of that name; duplicates are kept in order, and elementoIf reads
    // them all.
    for (const auto& [n, v] : atributos_)
        if (n == nome) return &v;
    return nullptr;
}

// Clears earlier contents so one node can be reloaded.
std::size_t LayoutNode::carrega(std::string_view t, int profundidade) {
    nome_.clear();
    conteudo_.reset();
    atributos_.clear();
    return le(t, profundidade, this);
}

// Parses the element at the start of `t` into `no`, or only measures it
// when `no` is null (nested elements skipped inside a content are measured
// only: nothing of theirs is copied).
std::size_t LayoutNode::le(std::string_view t, int profundidade, LayoutNode* no) {
    // Returns the bytes consumed from the start of t, including any text before the '<', or 0 when
    // no readable element starts there; each nested measurement deepens profundidade, and past the
    // limit an element counts as unreadable.
    if (profundidade > PROFUNDIDADE_MAXIMA) return 0;
    const std::size_t n = t.size();
    std::size_t i = t.find('<');
    if (i == std::string_view::npos) return 0;
    ++i;
    bool semConteudo = false;
    // A tag opening with "</" is taken as an element with no content, ended by its own '>'.
    if (i < n && t[i] == '/') {
        semConteudo = true;
        ++i;
    }
    std::size_t inicio = i;
    while (i < n && !branco(t[i]) && t[i] != '>') ++i;
    if (i >= n || i == inicio) return 0;
    const std::string_view nome = t.substr(inicio, i - inicio);
    if (no != nullptr) no->nome_ = std::string(nome);
    // Attributes: name, "=", value; blanks around "=", between attributes
    // and after the name.
    while (t[i] != '>') {
        // i < n holds at each pass of this loop, kept by the returns on running out of input.
        if (!branco(t[i])) return 0;
        while (i < n && branco(t[i])) ++i;
        if (i >= n || t[i] == '>') return 0;  // a blank right before ">"
        std::size_t nomeInicio = i;
        while (i < n && !branco(t[i]) && t[i] != '=' && t[i] != '>') ++i;
        const std::string_view nomeAtributo = t.substr(nomeInicio, i - nomeInicio);
        while (i < n && branco(t[i])) ++i;
        // An attribute without '=' makes the whole element unreadable.
        if (i >= n || t[i] != '=') return 0;
        ++i;
        while (i < n && branco(t[i])) ++i;
        if (i >= n) return 0;
        std::string_view valor;
        if (t[i] == '"') {
            std::size_t fim = t.find('"', i + 1);
            if (fim == std::string_view::npos) return 0;
            valor = t.substr(i + 1, fim - i - 1);
            i = fim + 1;
        } else {
            std::size_t valorInicio = i;
            while (i < n && !branco(t[i]) && t[i] != '>') ++i;
            valor = t.substr(valorInicio, i - valorInicio);
        }
        if (i >= n) return 0;
        if (no != nullptr) no->atributos_.emplace_back(std::string(nomeAtributo), std::string(valor));
    }
    const std::size_t aposTag = i + 1;
    // A tag that ends the input has no content.
    if (semConteudo || aposTag >= n) return aposTag;
    // The closing "</name>".
    auto fecha = [&](std::size_t k) {
        // Example: for "if" the closing tag needs five bytes, "</if>", starting at k.
        return k + 3 + nome.size() <= n && t[k + 1] == '/' && t.substr(k + 2, nome.size()) == nome &&
               t[k + 2 + nome.size()] == '>';
    };
    std::size_t k = aposTag;
    // Skipping nested elements whole lets an inner element of the same name close first, so
    // "<if><if></if></if>" ends at the outer closing tag.
    while (k < n) {
        k = t.find('<', k);
        if (k == std::string_view::npos) break;
        if (fecha(k)) {
            if (no != nullptr) no->conteudo_ = std::string(t.substr(aposTag, k - aposTag));
            return k + 3 + nome.size();
        }
        // A nested element is skipped whole; a "<" that starts none is
        // passed over like any byte.
        std::size_t m = le(t.substr(k), profundidade + 1, nullptr);
        k += m > 0 ? m : 1;
    }
    // With no closing tag the element swallows the rest of t and its content stays absent.
    return n;
}

// ---------------------------------------------------------------------------
// Context

ContextLayout::ContextLayout(ContextLayout* pai) : pai_(pai) {
    // A child copies position, width, logo path and depth; its output, variables and line starts
    // begin empty, and the parent's variables stay reachable through pai_.
    if (pai != nullptr) {
        linha_ = pai->linha_;
        coluna_ = pai->coluna_;
        colunas_ = pai->colunas_;
        caminhoLogotipo_ = pai->caminhoLogotipo_;
        profundidade_ = pai->profundidade_ + 1;
    }
}

ContextLayout::~ContextLayout() = default;

void ContextLayout::carregaDocumento(std::string_view xml) { documento_.carrega(xml); }

void ContextLayout::adicionaVariavel(LayoutVariable variavel) {
    // Only this context's own list is checked; a name already there keeps its first value.
    for (const auto& v : variaveis_)
        if (v->nome() == variavel.nome()) return;
    variaveis_.push_back(std::make_unique<LayoutVariable>(std::move(variavel)));
}

const LayoutVariable* ContextLayout::buscaVariavel(std::string_view nome) const {
    // Searches from this context outward, so a child's variable hides an ancestor's of the same
    // name.
    for (const ContextLayout* c = this; c != nullptr; c = c->pai_)
        for (const auto& v : c->variaveis_)
            if (v->nome() == nome) return v.get();
    return nullptr;
}

LayoutVariable* ContextLayout::buscaVariavelMutavel(std::string_view nome) {
    for (ContextLayout* c = this; c != nullptr; c = c->pai_)
        for (auto& v : c->variaveis_)
            if (v->nome() == nome) return v.get();
    return nullptr;
}

int ContextLayout::insere(const char* bytes, std::size_t quantidade) {
    // Returns 1 when bytes are dropped as well, both while printing is suppressed and when
    // allocation fails; 0 only for a null pointer.
    if (semImpressao_ != 0) return 1;
    if (bytes == nullptr) return 0;
    try {
        saida_.append(bytes, quantidade);
    } catch (const std::bad_alloc&) {
        return 1;  // the bytes are dropped
    }
    return 1;
}

void ContextLayout::fimDeLinha(bool comByte) {
    if (comByte) insere("\n", 1);
    // Counts the visual lines wrapped past too: with 48 columns, column 100 advances linha_ by 3.
    linha_ += coluna_ / colunas_ + 1;
    coluna_ = 0;
}

std::size_t ContextLayout::imprimeTexto(std::string_view texto, int valor) {
    // Text stops at the first '<'; the returned byte count is what interpreta advances by, leaving
    // the markup for it.
    std::size_t menor = texto.find('<');
    if (menor != std::string_view::npos) texto = texto.substr(0, menor);
    return escreveTexto(texto, valor);
}

// Wraps text at colunas_ without writing break bytes: a split only moves coluna_ past a multiple
// of colunas_, while a '\n' in the text is written and resets the column. With valor 0 a word that
// does not fit, when not at a line start, moves to a new line behind a written newline; with valor
// 1 it is split at the edge. Example: 10 columns, column 6, "abcdefgh": valor 0 breaks the line
// and writes all eight; valor 1 writes "abcd", then "efgh".
std::size_t ContextLayout::escreveTexto(std::string_view t, int valor) {
    const std::size_t n = t.size();
    if (colunas_ == 0) colunas_ = 1;
    // Bytes of `caracteres` characters from p (a 0xC3 pair is one).
    auto bytes_de = [&](std::size_t p, std::size_t caracteres) {
        std::size_t k = p;
        for (std::size_t c = 0; c < caracteres && k < n; ++c)
            k += (static_cast<unsigned char>(t[k]) == 0xC3 && k + 1 < n) ? 2 : 1;
        return k - p;
    };
    // Example: "ção" is five bytes but three characters.
    auto caracteres_ate = [&](std::size_t p, std::size_t fim) {
        std::size_t c = 0;
        for (std::size_t k = p; k < fim; ++c) k += (static_cast<unsigned char>(t[k]) == 0xC3 && k + 1 < fim) ? 2 : 1;
        return c;
    };
    std::size_t pos = 0;
    while (pos < n) {
        // livre is the room left on the current visual line.
        const std::uint32_t livre = colunas_ - coluna_ % colunas_;
        const std::uint32_t visualAntes = linha_ + coluna_ / colunas_;
        const std::size_t lf = t.find('\n', pos);
        std::size_t largura;
        // With no newline ahead the width is the remaining byte count.
        if (lf == pos)
            largura = 0;
        else if (lf != std::string_view::npos)
            largura = caracteres_ate(pos, lf);
        else
            largura = n - pos;
        std::size_t toma;
        if (largura <= livre) {
            toma = largura;
        } else if (pos + livre < n && t[pos + livre] == '\n') {
            // A chunk that exactly fills the line and is followed by a newline is taken along with
            // it.
            toma = livre;
        } else {
            bool temBranco = false;
            for (std::size_t j = 1; j <= livre && pos + j < n; ++j)
                if (t[pos + j] == ' ') {
                    temBranco = true;
                    break;
                }
            if (!temBranco && coluna_ % colunas_ != 0 && valor == 0) {
                // A template word that does not fit starts a new line.
                fimDeLinha(true);
                iniciosLinha_.push_back(tamanhoSaida());
                continue;
            }
            toma = livre;
        }
        std::size_t b = bytes_de(pos, toma);
        const std::size_t caracteres = caracteres_ate(pos, pos + b);
        // A newline right after the chunk is written with it and starts the next line at column 0.
        if (pos + b < n && t[pos + b] == '\n') {
            ++b;
            linha_ += coluna_ / colunas_ + 1;
            coluna_ = 0;
        } else {
            coluna_ += static_cast<std::uint32_t>(caracteres);
        }
        insere(t.data() + pos, b);
        // Any change of visual line records the output offset after these bytes.
        if (linha_ + coluna_ / colunas_ != visualAntes) iniciosLinha_.push_back(tamanhoSaida());
        pos += b;
    }
    return n;
}

void ContextLayout::interpreta(std::string_view t, const NoXmlSimples* dados) {
    if (t.empty()) return;
    // Elements interpret their content in turn: a template nested deeper
    // than this is not followed further.
    if (profundidade_ > LayoutNode::PROFUNDIDADE_MAXIMA) return;
    ++profundidade_;
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] == '<') {
            LayoutNode no;
            // carrega is given the rest of the text and returns the element's full length, closing
            // tag included.
            std::size_t m = no.carrega(t.substr(i));
            if (m > 0) {
                processaTag(no, dados);
                i += m;
            } else {
                // A "<" that starts no readable element is text.
                escreveTexto(t.substr(i, 1), 0);
                ++i;
            }
            continue;
        }
        // imprimeTexto returns at least one byte here, as t[i] is not '<'.
        i += imprimeTexto(t.substr(i), 0);
    }
    --profundidade_;
}

// Child line starts are offsets into the child's output, shifted by this output's size before its
// bytes are appended; the child's first entry is not copied. The position then becomes the
// child's.
void ContextLayout::adota(const ContextLayout& filho) {
    for (std::size_t i = 1; i < filho.iniciosLinha_.size(); ++i)
        iniciosLinha_.push_back(filho.iniciosLinha_[i] + tamanhoSaida());
    insere(filho.saida_);
    linha_ = filho.linha_;
    coluna_ = filho.coluna_;
}

std::optional<std::string> ContextLayout::valorNomeado(const std::string& nome, const NoXmlSimples* dados) const {
    // Names starting with '/' skip variables; a variable with no value falls through to the data,
    // and no data gives no value.
    if (nome.empty() || nome[0] != '/') {
        if (const LayoutVariable* v = buscaVariavel(nome))
            if (v->valor()) return v->formata(std::nullopt);
    }
    if (dados == nullptr) return std::nullopt;
    return dados->pegaValor(nome);
}
