// A read-mostly JSON tree in one arena: what the DE build reads and
// changes of the caller's document. Strings and member arrays sit in the
// arena, members sorted by key as nlohmann-json keeps them, so the tree
// writes the same compact text nlohmann-json does, at a fraction of its
// memory (no allocation per node, per member or per string).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct MembroJSON;

// One value; a string, an object or an array points into its tree's
// memory and lives as long as the tree.
class NoJSON {
public:
    // NumeroTexto: a number no 64-bit integer or double holds as written (a
    // longer integer, more digits than a double keeps, an exponent): kept as
    // its text, so that its digits reach whoever reads it unchanged.
    enum class Tipo : std::uint8_t { Nulo, Objeto, Lista, Texto, Inteiro, SemSinal, Real, Logico, NumeroTexto };

    NoJSON() : inteiro_(0) {}
    // A signed integer; read from a text, only a negative one (or "-0") is.
    static NoJSON inteiro(std::int64_t n) { return NoJSON(Tipo::Inteiro, n); }
    static NoJSON semSinal(std::uint64_t n) { return NoJSON(Tipo::SemSinal, static_cast<std::int64_t>(n)); }
    static NoJSON real(double d);
    static NoJSON logico(bool b) { return NoJSON(Tipo::Logico, b ? 1 : 0); }

    Tipo tipo() const { return tipo_; }
    bool is_null() const { return tipo_ == Tipo::Nulo; }
    bool is_object() const { return tipo_ == Tipo::Objeto; }
    bool is_array() const { return tipo_ == Tipo::Lista; }
    bool is_string() const { return tipo_ == Tipo::Texto; }
    bool is_number() const {
        return tipo_ == Tipo::Inteiro || tipo_ == Tipo::SemSinal || tipo_ == Tipo::Real || tipo_ == Tipo::NumeroTexto;
    }
    // Members of an object, elements of an array, 0 for null, 1 otherwise
    // (as nlohmann-json counts).
    std::size_t size() const;

    // A string's text (only of a string), or a NumeroTexto's number as
    // written.
    std::string_view texto() const { return {texto_, tamanho_}; }
    // The double a NumeroTexto stands for (as nlohmann-json reads it).
    double numeroComoReal() const;
    std::span<const MembroJSON> membros() const;
    std::span<const NoJSON> elementos() const { return {elementos_, is_array() ? tamanho_ : 0u}; }
    std::int64_t comoInteiro() const { return inteiro_; }
    std::uint64_t comoSemSinal() const { return static_cast<std::uint64_t>(inteiro_); }
    double comoReal() const { return real_; }
    bool comoLogico() const { return inteiro_ != 0; }

    // The member's value, or nullptr (also when this is no object).
    const NoJSON* membro(std::string_view chave) const;

    // What iterating the value with nlohmann-json visits: an array's
    // elements, an object's member values, nothing for null, the value
    // itself otherwise.
    template <class F>
    void paraCada(F&& f) const;

private:
    friend class ArvoreJSON;
    NoJSON(Tipo tipo, std::int64_t n) : tipo_(tipo), inteiro_(n) {}
    // A string node over text that lives elsewhere in the tree.
    static NoJSON deVista(std::string_view t);
    const MembroJSON* busca(std::string_view chave) const;
    MembroJSON* membroMutavel(std::string_view chave);

    Tipo tipo_ = Tipo::Nulo;
    std::uint32_t tamanho_ = 0;
    union {
        const char* texto_;
        const MembroJSON* membros_;
        const NoJSON* elementos_;
        std::int64_t inteiro_;
        double real_;
    };
};

// A member: its key, kept in the tree's memory right after its length
// (24 bytes a member), and its value.
struct MembroJSON {
    const char* chaveGuardada;
    NoJSON valor;

    std::string_view chave() const {
        std::uint32_t n;
        std::memcpy(&n, chaveGuardada - sizeof n, sizeof n);
        return {chaveGuardada, n};
    }
};

template <class F>
void NoJSON::paraCada(F&& f) const {
    switch (tipo_) {
        case Tipo::Nulo: return;
        case Tipo::Lista:
            for (const NoJSON& e : elementos()) f(e);
            return;
        case Tipo::Objeto:
            for (const MembroJSON& m : membros()) f(m.valor);
            return;
        default: f(*this);
    }
}

// The tree and the memory it lives in. Not copyable: a document is held
// once.
class ArvoreJSON {
public:
    // `tamanhoPrevisto`: about how much memory the tree will take.
    explicit ArvoreJSON(std::size_t tamanhoPrevisto = 0);
    ~ArvoreJSON();
    ArvoreJSON(const ArvoreJSON&) = delete;
    ArvoreJSON& operator=(const ArvoreJSON&) = delete;

    // The tree of a JSON text read by simdjson, several times faster than
    // nlohmann-json's parser, with the same values and number types (a
    // number without a minus sign is unsigned). Nothing when simdjson cannot
    // give what that parser would, and the caller then asks le(): a text
    // simdjson refuses, one longer than LEITURA_RAPIDA_MAXIMA, one nesting
    // arrays and objects more than `profundidadeMaxima` deep, or "-0"
    // beside a numeric zero (both read as 0 there, of different types here).
    static std::unique_ptr<ArvoreJSON> leRapido(std::string_view texto, std::size_t profundidadeMaxima);
    // The tree of a JSON text as nlohmann-json's parser reads it; throws its
    // parse errors. `profundidadeExcedida` is set, and nothing returned,
    // when arrays and objects nest deeper than `profundidadeMaxima`.
    static std::unique_ptr<ArvoreJSON> le(std::string_view texto, std::size_t profundidadeMaxima,
                                          bool& profundidadeExcedida);
    // The tree of a nlohmann-json value.
    static std::unique_ptr<ArvoreJSON> deJson(const nlohmann::json& valor);

    const NoJSON& raiz() const { return raiz_; }
    NoJSON& raizMutavel() { return raiz_; }

    // The nlohmann-json value of the tree.
    nlohmann::json paraJson() const;

    // Values for the setters below (kept in the tree's memory).
    NoJSON texto(std::string_view texto);
    // A key for gravaMembro's members, kept after its length.
    const char* guardaChave(std::string_view chave);
    // A long text taken over without a copy.
    NoJSON adotaTexto(std::string texto);
    // Part of a text the tree keeps alive with it.
    NoJSON textoMantido(std::shared_ptr<const std::string> dono, std::string_view parte);
    // Sets member `chave` of `objeto`, added in key order when absent.
    void gravaMembro(NoJSON& objeto, std::string_view chave, NoJSON valor);

    // Construction, for the readers: values in document order, an object's
    // members as key then value. A repeated key keeps its last value, as
    // nlohmann-json does.
    class Construtor;

private:
    struct Arena;
    std::unique_ptr<Arena> arena_;
    // Texts kept for values that are (parts of) them.
    std::vector<std::shared_ptr<const std::string>> mantidos_;
    NoJSON raiz_;
};

class ArvoreJSON::Construtor {
public:
    // `tamanhoTexto`: the text's size, from which the memory is sized.
    explicit Construtor(std::size_t tamanhoTexto, bool internaChaves = false);
    ~Construtor();
    Construtor(const Construtor&) = delete;
    Construtor& operator=(const Construtor&) = delete;

    void nulo() { valor(NoJSON()); }
    void logico(bool b) { valor(NoJSON::logico(b)); }
    void inteiro(std::int64_t n) { valor(NoJSON::inteiro(n)); }
    void semSinal(std::uint64_t n) { valor(NoJSON::semSinal(n)); }
    void real(double d) { valor(NoJSON::real(d)); }
    // A number with a fraction or an exponent, or an integer too long for
    // 64 bits, as read (`d`) and as written (`escrito`): kept as a double
    // only when the double writes back exactly as the caller wrote it.
    void numero(double d, std::string_view escrito);
    void texto(std::string_view t) { valor(arvore_->texto(t)); }
    void chave(std::string_view c);
    void abreObjeto() { abre(true); }
    void abreLista() { abre(false); }
    void fechaObjeto();
    void fechaLista();
    // Arrays and objects open now.
    std::size_t profundidade() const { return niveis_.size(); }
    // The tree of the one value given.
    std::unique_ptr<ArvoreJSON> conclui();

private:
    struct Nivel {
        bool objeto;
        std::size_t inicio;
        const char* chavePai;
    };
    void abre(bool objeto);
    void valor(NoJSON v);

    std::unique_ptr<ArvoreJSON> arvore_;
    std::vector<Nivel> niveis_;
    std::vector<MembroJSON> membros_;
    std::vector<NoJSON> elementos_;
    const char* chave_ = nullptr;
    // Keys seen, kept once (a big document repeats a few dozen keys in
    // every item).
    struct Chaves;
    std::unique_ptr<Chaves> chaves_;
};

// A string value written from elsewhere: the value at `no` is written as
// the Base64 of `dados`, which lands at [inicio, fim) of the text.
struct TextoBase64 {
    const NoJSON* no;
    std::string_view dados;
    std::size_t inicio = 0, fim = 0;
};

// Compact text of the tree's value, the bytes nlohmann-json's dump(-1)
// writes for the same value (bytes that are not UTF-8 replaced by U+FFFD).
void escreve_compacto(const NoJSON& valor, std::string& saida, TextoBase64* base64 = nullptr);
std::size_t tamanho_previsto(const NoJSON& valor);
// True when every string and key is well-formed UTF-8 and every number
// finite: the compact text reads back as the value.
bool valor_fiel_ao_texto(const NoJSON& valor);
