/*
 * Builds, reads and writes the compact tree form of JSON values. A Construtor takes value events,
 * either from nlohmann-json's SAX parser through LeitorSax or from a walk over a nlohmann-json
 * value. It gathers members and elements in flat pending vectors and copies each finished object
 * or array into the tree's arena, sorting object members by key and keeping only the last value of
 * a repeated key. Trees turn back into nlohmann-json values through para_json. They are written as
 * compact text through Saida, which writes into a string's own buffer and can put a Base64 text in
 * place of one chosen node, while tamanho_previsto estimates the room to reserve first.
 */
#include "core/json_arvore.h"

#include "core/cripto.h"
#include "core/json_texto.h"
#include "core/memoria_reusada.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

using nlohmann::json;

namespace {

// Arena block bounds: the first block is at least 4 KiB, and no block grows past 64 MiB unless a
// single request is larger, since novoBloco takes the larger of the request and proximo.
constexpr std::size_t BLOCO_MINIMO = 4096;
constexpr std::size_t BLOCO_MAXIMO = 64u << 20;

// Nodes and members sit packed in arena arrays; a change to NoJSON's or MembroJSON's fields that
// makes them larger fails the build here.
static_assert(sizeof(NoJSON) == 16 && sizeof(MembroJSON) == 24);

// Member order: by key, as nlohmann-json's std::map has it.
bool chave_antes(const MembroJSON& a, std::string_view chave) { return a.chave() < chave; }

// The first-byte shortcut compares as unsigned char so that it agrees with string_view's own
// comparison, which orders bytes as unsigned: a key starting with byte 0xC3 sorts after "z" either
// way.
bool chave_menor(const MembroJSON& a, const MembroJSON& b) {
    const std::string_view x = a.chave(), y = b.chave();
    // Most keys differ in their first byte.
    if (!x.empty() && !y.empty() && x[0] != y[0]) return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    return x < y;
}

// Stable: of a repeated key, the last value stays last.
void ordena(std::vector<MembroJSON>::iterator inicio, std::vector<MembroJSON>::iterator fim) {
    // Above 32 members stable_sort is used, which may take a buffer; smaller ranges use the
    // insertion sort below.
    if (fim - inicio > 32) {
        std::stable_sort(inicio, fim, chave_menor);
        return;
    }
    // An object's few members, often in order already: no buffer needed.
    for (auto i = inicio + (inicio != fim); i < fim; ++i) {
        // Only an element strictly less than the one before it moves, so equal keys never pass
        // each other and the sort stays stable.
        if (!chave_menor(*i, *(i - 1))) continue;
        MembroJSON m = *i;
        auto j = i;
        for (; j != inicio && chave_menor(m, *(j - 1)); --j) *j = *(j - 1);
        *j = m;
    }
}

}  // namespace

// Memory handed out in order from a few large blocks, all freed together.
struct ArvoreJSON::Arena {
    // The first block follows the expected size within the bounds: a 1000-byte text gets 4096
    // bytes, and a 100 MiB text gets 64 MiB.
    explicit Arena(std::size_t primeiro) : proximo(std::clamp(primeiro, BLOCO_MINIMO, BLOCO_MAXIMO)) {}

    void* aloca(std::size_t n, std::size_t alinhamento) {
        // Bytes to skip so the result is aligned: with livre ending in 0x13 and alignment 8, 0x13
        // % 8 is 3 and (8 - 3) % 8 is 5, so p lands on 0x18; an already aligned livre gives (8 -
        // 0) % 8 = 0.
        std::size_t ajuste = (alinhamento - reinterpret_cast<std::uintptr_t>(livre) % alinhamento) % alinhamento;
        // When the block has too little left, a new one is taken and its start is used without
        // padding. A zero-byte request before any block exists returns livre, a null pointer,
        // which empty objects and lists then carry with size zero.
        if (n + ajuste > resto) [[unlikely]] {
            novoBloco(n);
            ajuste = 0;
        }
        char* p = livre + ajuste;
        livre = p + n;
        resto -= n + ajuste;
        return p;
    }

    [[gnu::noinline]] void novoBloco(std::size_t n) {
        // resto takes the size memoria_reusada reports for the block, not the size asked for.
        const std::size_t tamanho = std::max(n, proximo);
        // Growing the vector before taking the block means emplace_back cannot throw once the
        // block is held, so the block always ends up owned by a unique_ptr.
        blocos.reserve(blocos.size() + 1);
        // The thread's kept blocks first: a big document's tree does not
        // fault its pages in again at every build.
        blocos.emplace_back(static_cast<char*>(memoria_reusada::toma_bloco(tamanho)));
        livre = blocos.back().get();
        resto = memoria_reusada::tamanho_bloco(livre);
        // Pages never written are never resident: a large block costs what
        // is used of it.
        proximo = std::min(tamanho * 2, BLOCO_MAXIMO);
    }

    // Blocks go back to memoria_reusada when the arena is destroyed, all together.
    struct Devolve {
        void operator()(char* bloco) const noexcept { memoria_reusada::devolve_bloco(bloco); }
    };
    std::vector<std::unique_ptr<char, Devolve>> blocos;
    char* livre = nullptr;
    std::size_t resto = 0;
    std::size_t proximo;
};

NoJSON NoJSON::real(double d) {
    NoJSON no(Tipo::Real, 0);
    no.real_ = d;
    return no;
}

// The arena copy of the digits has no terminating zero, so a std::string is built to give strtod a
// terminated text.
double NoJSON::numeroComoReal() const {
    // As nlohmann-json reads a number: strtod over the text (which is a
    // valid JSON number, so the C locale's "." is the decimal point).
    return std::strtod(std::string(texto()).c_str(), nullptr);
}

// Null counts 0, an object or list its members or elements, and any other value 1, as
// nlohmann-json's size() counts.
std::size_t NoJSON::size() const {
    switch (tipo_) {
        case Tipo::Nulo: return 0;
        case Tipo::Objeto:
        case Tipo::Lista: return tamanho_;
        default: return 1;
    }
}

// A node other than an object gives an empty span, so any node can be walked as an object.
std::span<const MembroJSON> NoJSON::membros() const { return {membros_, is_object() ? tamanho_ : 0u}; }

const NoJSON* NoJSON::membro(std::string_view chave) const {
    const MembroJSON* m = busca(chave);
    return m != nullptr ? &m->valor : nullptr;
}

MembroJSON* NoJSON::membroMutavel(std::string_view chave) {
    // Members live in the tree's own memory; only the view is const.
    return const_cast<MembroJSON*>(busca(chave));
}

const MembroJSON* NoJSON::busca(std::string_view chave) const {
    const std::span<const MembroJSON> m = membros();
    // The objects of a document have a few dozen members at most: read in
    // order, a key of another length or first byte is passed over without
    // a comparison call, and the walk ends at the first key whose first
    // byte sorts after the one sought (members are in key order).
    if (m.size() <= 32) {
        // An empty key sorts before every other key, so it can only be the first member.
        if (chave.empty()) return !m.empty() && m.front().chave().empty() ? &m.front() : nullptr;
        const auto primeiro = static_cast<unsigned char>(chave[0]);
        for (const MembroJSON& membro : m) {
            const std::string_view k = membro.chave();
            if (k.empty()) continue;
            const auto c = static_cast<unsigned char>(k[0]);
            if (c > primeiro) break;
            if (c == primeiro && k.size() == chave.size() && std::memcmp(k.data(), chave.data(), chave.size()) == 0)
                return &membro;
        }
        return nullptr;
    }
    // Larger objects use a binary search over the sorted members.
    auto it = std::lower_bound(m.begin(), m.end(), chave, chave_antes);
    return it != m.end() && it->chave() == chave ? &*it : nullptr;
}

// The first arena block is sized from the expected text size.
ArvoreJSON::ArvoreJSON(std::size_t tamanhoPrevisto) : arena_(std::make_unique<Arena>(tamanhoPrevisto)) {}
ArvoreJSON::~ArvoreJSON() = default;

// The node only points at the bytes; the arena or mantidos_ keeps them alive as long as the tree,
// and the length is held in 32 bits.
NoJSON NoJSON::deVista(std::string_view t) {
    NoJSON no(Tipo::Texto, 0);
    no.texto_ = t.data();
    no.tamanho_ = static_cast<std::uint32_t>(t.size());
    return no;
}

// The copy goes into the arena without a terminating zero.
NoJSON ArvoreJSON::texto(std::string_view t) {
    char* p = static_cast<char*>(arena_->aloca(t.size(), 1));
    if (!t.empty()) std::memcpy(p, t.data(), t.size());
    return NoJSON::deVista({p, t.size()});
}

NoJSON ArvoreJSON::adotaTexto(std::string t) {
    // A short text is copied rather than kept in a block of its own.
    if (t.size() < 256) return texto(t);
    // A longer string is moved into a shared string held in mantidos_, and the node views it: a
    // 300-byte text is not copied into the arena.
    auto dono = std::make_shared<const std::string>(std::move(t));
    const std::string_view vista = *dono;
    return textoMantido(std::move(dono), vista);
}

// The layout is a 4-byte length followed by the key's bytes, and the pointer returned is just past
// the length; with alignment 1 the length may be unaligned, hence memcpy. The key "id" takes 6
// bytes.
const char* ArvoreJSON::guardaChave(std::string_view chave) {
    const auto n = static_cast<std::uint32_t>(chave.size());
    char* p = static_cast<char*>(arena_->aloca(sizeof n + n, 1));
    std::memcpy(p, &n, sizeof n);
    if (n > 0) std::memcpy(p + sizeof n, chave.data(), n);
    return p + sizeof n;
}

// The owner is held for the tree's life, so the view stays valid as long as the tree.
NoJSON ArvoreJSON::textoMantido(std::shared_ptr<const std::string> dono, std::string_view parte) {
    mantidos_.push_back(std::move(dono));
    return NoJSON::deVista(parte);
}

// An existing key's value is replaced in place. A new key gets a new arena array one member larger
// with the key at its sorted place, so inserting "b" into keys a, c puts it at index 1; the old
// array stays in the arena until the tree is freed.
void ArvoreJSON::gravaMembro(NoJSON& objeto, std::string_view chave, NoJSON valor) {
    if (MembroJSON* existente = objeto.membroMutavel(chave)) {
        existente->valor = valor;
        return;
    }
    const std::span<const MembroJSON> antes = objeto.membros();
    const auto pos = std::lower_bound(antes.begin(), antes.end(), chave, chave_antes);
    const std::size_t indice = static_cast<std::size_t>(pos - antes.begin());
    auto* novos = static_cast<MembroJSON*>(arena_->aloca((antes.size() + 1) * sizeof(MembroJSON), alignof(MembroJSON)));
    std::uninitialized_copy(antes.begin(), pos, novos);
    new (novos + indice) MembroJSON{guardaChave(chave), valor};
    std::uninitialized_copy(pos, antes.end(), novos + indice + 1);
    objeto.membros_ = novos;
    objeto.tamanho_ = static_cast<std::uint32_t>(antes.size() + 1);
}

// ---- construction

struct ArvoreJSON::Construtor::Chaves {
    // Views of keys already copied into the arena, so each distinct key text is stored once.
    std::unordered_set<std::string_view> vistas;
};

ArvoreJSON::Construtor::Construtor(std::size_t tamanhoTexto, bool internaChaves)
    : arvore_(new ArvoreJSON(tamanhoTexto)) {
    if (internaChaves) chaves_ = std::make_unique<Chaves>();
}

ArvoreJSON::Construtor::~Construtor() = default;

// A number is kept as a double only when it has no exponent, is finite, and nlohmann-json writes
// that double back as exactly the written text. "12.5" becomes a Real, while "12.50" (written back
// as "12.5") and "1E+2" are kept as their digits.
void ArvoreJSON::Construtor::numero(double d, std::string_view escrito) {
    // The everyday number ("12.5") is the double's own shortest text.
    const bool expoente = escrito.find_first_of("eE") != std::string_view::npos;
    if (!expoente && std::isfinite(d)) {
        if (json(d).dump() == escrito) {
            real(d);
            return;
        }
    }
    NoJSON no = arvore_->texto(escrito);
    no.tipo_ = NoJSON::Tipo::NumeroTexto;
    valor(no);
}

// The lookup uses the parser's string, but the set stores the arena copy, so no view points into
// the parser's temporary string.
void ArvoreJSON::Construtor::chave(std::string_view c) {
    if (chaves_) {
        auto it = chaves_->vistas.find(c);
        if (it == chaves_->vistas.end())
            it = chaves_->vistas.insert(std::string_view(arvore_->guardaChave(c), c.size())).first;
        chave_ = it->data();
        return;
    }
    chave_ = arvore_->guardaChave(c);
}

// A level records whether it is an object, where its members or elements start in the pending
// vector, and the key it will be stored under in its parent, since inner keys overwrite chave_.
void ArvoreJSON::Construtor::abre(bool objeto) {
    niveis_.push_back({objeto, objeto ? membros_.size() : elementos_.size(), chave_});
}

// With no level open the value becomes the root; otherwise it waits in the pending vector of the
// open container.
void ArvoreJSON::Construtor::valor(NoJSON v) {
    if (niveis_.empty()) {
        arvore_->raiz_ = v;
    } else if (niveis_.back().objeto) {
        membros_.push_back({chave_, v});
    } else {
        elementos_.push_back(v);
    }
}

void ArvoreJSON::Construtor::fechaObjeto() {
    const Nivel nivel = niveis_.back();
    niveis_.pop_back();
    const auto inicio = membros_.begin() + static_cast<std::ptrdiff_t>(nivel.inicio);
    // Key order, and of a repeated key the last value only.
    ordena(inicio, membros_.end());
    auto fim = inicio;
    // After the stable sort a repeated key's values sit together, the last one last, and only the
    // value whose next neighbour has another key is kept: a:1, b:2, a:3 sorts to a:1, a:3, b:2 and
    // leaves a:3, b:2.
    for (auto it = inicio; it != membros_.end(); ++it) {
        if (std::next(it) != membros_.end() && std::next(it)->chave() == it->chave()) continue;
        *fim++ = *it;
    }
    const std::size_t n = static_cast<std::size_t>(fim - inicio);
    NoJSON no(NoJSON::Tipo::Objeto, 0);
    // The surviving members are copied into the arena, and the pending vector shrinks back to
    // where this object started.
    auto* membros = static_cast<MembroJSON*>(arvore_->arena_->aloca(n * sizeof(MembroJSON), alignof(MembroJSON)));
    std::uninitialized_copy(inicio, fim, membros);
    no.membros_ = membros;
    no.tamanho_ = static_cast<std::uint32_t>(n);
    membros_.resize(nivel.inicio);
    // The parent's key is restored before the object is stored, since inner keys replaced chave_.
    chave_ = nivel.chavePai;
    valor(no);
}

// Same as fechaObjeto for a list, without sorting: elements keep their order.
void ArvoreJSON::Construtor::fechaLista() {
    const Nivel nivel = niveis_.back();
    niveis_.pop_back();
    const std::size_t n = elementos_.size() - nivel.inicio;
    NoJSON no(NoJSON::Tipo::Lista, 0);
    auto* elementos = static_cast<NoJSON*>(arvore_->arena_->aloca(n * sizeof(NoJSON), alignof(NoJSON)));
    std::uninitialized_copy(elementos_.begin() + static_cast<std::ptrdiff_t>(nivel.inicio), elementos_.end(),
                            elementos);
    no.elementos_ = elementos;
    no.tamanho_ = static_cast<std::uint32_t>(n);
    elementos_.resize(nivel.inicio);
    chave_ = nivel.chavePai;
    valor(no);
}

// The tree moves out, so the builder holds no tree afterwards.
std::unique_ptr<ArvoreJSON> ArvoreJSON::Construtor::conclui() { return std::move(arvore_); }

namespace {

// nlohmann-json's parser feeding a tree.
class LeitorSax {
public:
    LeitorSax(ArvoreJSON::Construtor& c, std::size_t maxima) : c_(c), maxima_(maxima) {}

    bool null() { return c_.nulo(), true; }
    bool boolean(bool b) { return c_.logico(b), true; }
    bool number_integer(json::number_integer_t n) { return c_.inteiro(n), true; }
    bool number_unsigned(json::number_unsigned_t n) { return c_.semSinal(n), true; }
    // The parser hands over the written text too, so numero can keep the number's exact digits.
    bool number_float(json::number_float_t d, const json::string_t& escrito) { return c_.numero(d, escrito), true; }
    bool string(json::string_t& s) { return c_.texto(s), true; }
    // Binary values are refused, which stops the parse.
    bool binary(json::binary_t&) { return false; }
    bool key(json::string_t& s) { return c_.chave(s), true; }
    // The depth is checked before the level opens; a false return makes sax_parse stop and return
    // false.
    bool start_object(std::size_t) { return abre() && (c_.abreObjeto(), true); }
    bool end_object() { return c_.fechaObjeto(), true; }
    bool start_array(std::size_t) { return abre() && (c_.abreLista(), true); }
    bool end_array() { return c_.fechaLista(), true; }
    template <class Excecao>
    bool parse_error(std::size_t, const std::string&, const Excecao& e) {
        throw e;
    }

    bool excedida() const { return excedida_; }

private:
    // Opening is refused once the builder reports maxima_ levels, and the flag tells le that depth
    // was the cause.
    bool abre() {
        if (c_.profundidade() < maxima_) return true;
        excedida_ = true;
        return false;
    }

    ArvoreJSON::Construtor& c_;
    std::size_t maxima_;
    bool excedida_ = false;
};

// Walks a nlohmann-json value recursively with no depth limit; a float goes in through real, with
// no written digits to keep.
void constroi_de_json(const json& valor, ArvoreJSON::Construtor& c) {
    switch (valor.type()) {
        case json::value_t::object:
            c.abreObjeto();
            for (auto it = valor.begin(); it != valor.end(); ++it) {
                c.chave(it.key());
                constroi_de_json(it.value(), c);
            }
            c.fechaObjeto();
            return;
        case json::value_t::array:
            c.abreLista();
            for (const json& e : valor) constroi_de_json(e, c);
            c.fechaLista();
            return;
        case json::value_t::string: c.texto(valor.get_ref<const std::string&>()); return;
        case json::value_t::boolean: c.logico(valor.get<bool>()); return;
        case json::value_t::number_integer: c.inteiro(valor.get<std::int64_t>()); return;
        case json::value_t::number_unsigned: c.semSinal(valor.get<std::uint64_t>()); return;
        case json::value_t::number_float: c.real(valor.get<double>()); return;
        default: c.nulo(); return;
    }
}

}  // namespace

std::unique_ptr<ArvoreJSON> ArvoreJSON::le(std::string_view texto, std::size_t profundidadeMaxima,
                                           bool& profundidadeExcedida) {
    // Long texts repeat their keys item after item: each is kept once.
    Construtor c(texto.size(), true);
    LeitorSax leitor(c, profundidadeMaxima);
    profundidadeExcedida = false;
    if (!json::sax_parse(texto, &leitor)) {
        // A false return comes only from a refused callback, and the flag tells a depth excess
        // apart from a binary value.
        profundidadeExcedida = leitor.excedida();
        return nullptr;
    }
    return c.conclui();
}

std::unique_ptr<ArvoreJSON> ArvoreJSON::deJson(const json& valor) {
    // No text size is known, so the arena starts at the minimum block, and keys are not interned.
    Construtor c(BLOCO_MINIMO);
    constroi_de_json(valor, c);
    return c.conclui();
}

namespace {

json para_json(const NoJSON& no) {
    switch (no.tipo()) {
        case NoJSON::Tipo::Objeto: {
            json objeto(json::value_t::object);
            auto& membros = objeto.get_ref<json::object_t&>();
            // Members come in key order already, so each goes in with a hint at the map's end.
            for (const MembroJSON& m : no.membros()) membros.emplace_hint(membros.end(), m.chave(), para_json(m.valor));
            return objeto;
        }
        case NoJSON::Tipo::Lista: {
            json lista(json::value_t::array);
            auto& elementos = lista.get_ref<json::array_t&>();
            elementos.reserve(no.size());
            for (const NoJSON& e : no.elementos()) elementos.push_back(para_json(e));
            return lista;
        }
        case NoJSON::Tipo::Texto: return json(std::string(no.texto()));
        case NoJSON::Tipo::Inteiro: return json(no.comoInteiro());
        case NoJSON::Tipo::SemSinal: return json(no.comoSemSinal());
        case NoJSON::Tipo::Real: return json(no.comoReal());
        // Kept digits become the nearest double here, so 1E+2 becomes 100.0.
        case NoJSON::Tipo::NumeroTexto: return json(no.numeroComoReal());
        case NoJSON::Tipo::Logico: return json(no.comoLogico());
        case NoJSON::Tipo::Nulo: break;
    }
    return json();
}

}  // namespace

json ArvoreJSON::paraJson() const { return para_json(raiz_); }

// ---- writing

namespace {

// The text being written, through a cursor into the string's own buffer:
// a document is thousands of short pieces, each a few stores here.
class Saida {
public:
    // Written up to the room the string has already (the writers reserve
    // about the whole text).
    explicit Saida(std::string& texto) : texto_(texto), usado_(texto.size()) {
        // The string is grown to its whole capacity, at least 64 bytes past its current content,
        // so pieces are written by index; the destructor cuts it back to what was written.
        texto_.resize(std::max(texto_.capacity(), usado_ + 64));
    }
    Saida(const Saida&) = delete;
    Saida& operator=(const Saida&) = delete;
    // The string holds the finished text only once the Saida is destroyed.
    ~Saida() { texto_.resize(usado_); }

    void caractere(char c) {
        garante(1);
        texto_[usado_++] = c;
    }
    void bytes(const char* p, std::size_t n) {
        garante(n);
        if (n > 0) std::memcpy(texto_.data() + usado_, p, n);
        usado_ += n;
    }
    void bytes(std::string_view t) { bytes(t.data(), t.size()); }
    // A string as nlohmann-json writes it.
    void texto(std::string_view t) {
        // Strings that need escapes go through json_texto; the rest are copied between quotes in
        // one store.
        if (!json_texto::texto_simples(t)) {
            std::string escapado;
            json_texto::escreve_texto_especial(t, escapado);
            bytes(escapado);
            return;
        }
        garante(t.size() + 2);
        char* p = texto_.data() + usado_;
        *p = '"';
        if (!t.empty()) std::memcpy(p + 1, t.data(), t.size());
        p[t.size() + 1] = '"';
        usado_ += t.size() + 2;
    }
    void base64(std::string_view dados) {
        garante(tamanho_base64(dados.size()));
        // The room for the Base64 is made first, and base64_escreve returns the end of what it
        // wrote, which becomes the new used size.
        usado_ = static_cast<std::size_t>(base64_escreve(dados, texto_.data() + usado_) - texto_.data());
    }
    std::size_t tamanho() const { return usado_; }

private:
    // Room at least doubles: with 64 bytes, 60 used and 10 needed, the string grows to 128.
    void garante(std::size_t n) {
        if (texto_.size() - usado_ < n) [[unlikely]]
            texto_.resize(std::max(texto_.size() * 2, usado_ + n));
    }

    std::string& texto_;
    std::size_t usado_;
};

void escreve(const NoJSON& valor, Saida& saida, TextoBase64* base64) {
    // The chosen node is matched by address, so only that one node is replaced. Its Base64 goes
    // between quotes, and inicio and fim record where the Base64 starts and ends in the text,
    // quotes excluded.
    if (base64 != nullptr && &valor == base64->no) {
        saida.caractere('"');
        base64->inicio = saida.tamanho();
        saida.base64(base64->dados);
        base64->fim = saida.tamanho();
        saida.caractere('"');
        return;
    }
    switch (valor.tipo()) {
        case NoJSON::Tipo::Objeto: {
            saida.caractere('{');
            bool primeiro = true;
            for (const MembroJSON& m : valor.membros()) {
                if (!primeiro) saida.caractere(',');
                primeiro = false;
                saida.texto(m.chave());
                saida.caractere(':');
                escreve(m.valor, saida, base64);
            }
            saida.caractere('}');
            return;
        }
        case NoJSON::Tipo::Lista: {
            saida.caractere('[');
            bool primeiro = true;
            for (const NoJSON& e : valor.elementos()) {
                if (!primeiro) saida.caractere(',');
                primeiro = false;
                escreve(e, saida, base64);
            }
            saida.caractere(']');
            return;
        }
        case NoJSON::Tipo::Texto: saida.texto(valor.texto()); return;
        case NoJSON::Tipo::Logico: saida.bytes(valor.comoLogico() ? "true" : "false"); return;
        case NoJSON::Tipo::Nulo: saida.bytes("null"); return;
        case NoJSON::Tipo::Inteiro:
        case NoJSON::Tipo::SemSinal: {
            // 24 characters hold any 64-bit integer: up to 20 digits and a sign.
            char numero[24];
            const std::to_chars_result fim =
                valor.tipo() == NoJSON::Tipo::SemSinal
                    ? std::to_chars(numero, numero + sizeof numero, valor.comoSemSinal())
                    : std::to_chars(numero, numero + sizeof numero, valor.comoInteiro());
            saida.bytes(numero, static_cast<std::size_t>(fim.ptr - numero));
            return;
        }
        // nlohmann-json's own writing of the double, so the text matches what a nlohmann-json
        // value would give.
        case NoJSON::Tipo::Real: saida.bytes(json(valor.comoReal()).dump()); return;
        // As the caller wrote it (a valid JSON number), not as a double.
        case NoJSON::Tipo::NumeroTexto: saida.bytes(valor.texto()); return;
    }
}

}  // namespace

// Writing starts after what the string already holds, so the text is appended.
void escreve_compacto(const NoJSON& valor, std::string& saida, TextoBase64* base64) {
    Saida s(saida);
    escreve(valor, s, base64);
}

// Room to reserve before writing. An object counts its two braces and n - 1 commas as 1 + max(n,
// 1), and each member its key plus quotes and colon: {"a":1} gives 2 + (1 + 3 + 1) = 7, its exact
// length. Strings that need escapes and reals can take more than counted here.
std::size_t tamanho_previsto(const NoJSON& valor) {
    switch (valor.tipo()) {
        case NoJSON::Tipo::Objeto: {
            std::size_t tamanho = 1 + std::max<std::size_t>(valor.size(), 1);  // braces and commas
            for (const MembroJSON& m : valor.membros()) tamanho += m.chave().size() + 3 + tamanho_previsto(m.valor);
            return tamanho;
        }
        case NoJSON::Tipo::Lista: {
            std::size_t tamanho = 1 + std::max<std::size_t>(valor.size(), 1);
            for (const NoJSON& e : valor.elementos()) tamanho += tamanho_previsto(e);
            return tamanho;
        }
        case NoJSON::Tipo::Texto: return valor.texto().size() + 2;
        case NoJSON::Tipo::Logico: return 5;
        case NoJSON::Tipo::Nulo: return 4;
        case NoJSON::Tipo::Inteiro:
        case NoJSON::Tipo::SemSinal: {
            const bool negativo = valor.tipo() == NoJSON::Tipo::Inteiro;
            return json_texto::digitos(negativo ? 0 - valor.comoSemSinal() : valor.comoSemSinal(), negativo);
        }
        case NoJSON::Tipo::Real: return 24;
        case NoJSON::Tipo::NumeroTexto: return valor.texto().size();
    }
    return 0;
}

// Keys and strings must be well-formed UTF-8 and reals finite; integers, booleans, null and kept
// digits always read back as written.
bool valor_fiel_ao_texto(const NoJSON& valor) {
    switch (valor.tipo()) {
        case NoJSON::Tipo::Objeto:
            for (const MembroJSON& m : valor.membros())
                if (!json_texto::texto_utf8(m.chave()) || !valor_fiel_ao_texto(m.valor)) return false;
            return true;
        case NoJSON::Tipo::Lista:
            for (const NoJSON& e : valor.elementos())
                if (!valor_fiel_ao_texto(e)) return false;
            return true;
        case NoJSON::Tipo::Texto: return json_texto::texto_utf8(valor.texto());
        case NoJSON::Tipo::Real: return std::isfinite(valor.comoReal());
        default: return true;
    }
}
