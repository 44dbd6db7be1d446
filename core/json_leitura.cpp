#include "core/json_leitura.h"

#include "core/json_arvore.h"
#include "core/memoria_reusada.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Where simdjson's reading and nlohmann-json's would differ.
struct Desiste {};

class Conversao {
public:
    Conversao(std::string_view texto, ArvoreJSON::Construtor& c) : texto_(texto), c_(c) {}

    void valor(simdjson::dom::element e) {
        switch (e.type()) {
            case simdjson::dom::element_type::OBJECT:
                c_.abreObjeto();
                for (simdjson::dom::key_value_pair par : simdjson::dom::object(e)) {
                    c_.chave(par.key);
                    valor(par.value);
                }
                c_.fechaObjeto();
                return;
            case simdjson::dom::element_type::ARRAY:
                c_.abreLista();
                for (simdjson::dom::element x : simdjson::dom::array(e)) valor(x);
                c_.fechaLista();
                return;
            case simdjson::dom::element_type::STRING:
                c_.texto(std::string_view(e));
                return;
            case simdjson::dom::element_type::INT64: {
                ++numeros_;
                const std::int64_t n = std::int64_t(e);
                // "0" is unsigned and "-0" is not; simdjson reads both as 0.
                if (n == 0 && tem_menos_zero()) throw Desiste{};
                if (n < 0) c_.inteiro(n);
                else c_.semSinal(static_cast<std::uint64_t>(n));
                return;
            }
            case simdjson::dom::element_type::UINT64:
                ++numeros_;
                c_.semSinal(std::uint64_t(e));
                return;
            case simdjson::dom::element_type::DOUBLE:
                ++numeros_;
                c_.numero(double(e), escrito());
                return;
            case simdjson::dom::element_type::BOOL:
                c_.logico(bool(e));
                return;
            case simdjson::dom::element_type::NULL_VALUE:
                c_.nulo();
                return;
        }
        throw Desiste{};
    }

private:
    // The text of the number just visited: the tree holds no positions, but
    // it is visited in text order, so the n-th number of the visit is the
    // n-th number token of the text. Texts without fractions never get here.
    std::string_view escrito() {
        for (;;) {
            if (pos_ >= texto_.size()) throw Desiste{};
            const char c = texto_[pos_];
            if (c == '"') {
                // A string (or a key): to its closing quote.
                for (++pos_; pos_ < texto_.size() && texto_[pos_] != '"'; ++pos_)
                    if (texto_[pos_] == '\\') ++pos_;
                ++pos_;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const std::size_t inicio = pos_;
                while (pos_ < texto_.size() && std::strchr("0123456789+-.eE", texto_[pos_]) != nullptr &&
                       texto_[pos_] != '\0')
                    ++pos_;
                if (++passados_ == numeros_) return texto_.substr(inicio, pos_ - inicio);
            } else {
                ++pos_;  // blanks, punctuation, the letters of true/false/null
            }
        }
    }

    bool tem_menos_zero() {
        if (!menosZero_) menosZero_ = texto_.find("-0") != std::string_view::npos;
        return *menosZero_;
    }

    std::string_view texto_;
    ArvoreJSON::Construtor& c_;
    std::optional<bool> menosZero_;
    // Numbers visited, number tokens passed and where the passing stands.
    std::size_t numeros_ = 0, passados_ = 0, pos_ = 0;
};

}  // namespace

std::unique_ptr<ArvoreJSON> ArvoreJSON::leRapido(std::string_view texto, std::size_t profundidadeMaxima) {
    if (texto.size() > LEITURA_RAPIDA_MAXIMA || std::memchr(texto.data(), '\0', texto.size()) != nullptr)
        return nullptr;
    // One parser per thread. Its buffers (about fourteen bytes per byte
    // read) are kept for texts up to the size of a thousand-item invoice,
    // so such builds do not allocate and free megabytes each time; after a
    // longer text they go back to that size.
    constexpr std::size_t CAPACIDADE_RETIDA = 512u << 10;
    thread_local simdjson::dom::parser leitor(LEITURA_RAPIDA_MAXIMA);
    thread_local std::size_t profundidade = 0;
    if (profundidade != profundidadeMaxima) {
        if (leitor.allocate(CAPACIDADE_RETIDA, profundidadeMaxima) != simdjson::SUCCESS) return nullptr;
        profundidade = profundidadeMaxima;
    }
    std::unique_ptr<ArvoreJSON> lido;
    // The padded copy simdjson reads, in one of the thread's kept blocks.
    struct Copia {
        char* bloco;
        ~Copia() { memoria_reusada::devolve_bloco(bloco); }
    } copia{static_cast<char*>(memoria_reusada::toma_bloco(texto.size() + simdjson::SIMDJSON_PADDING))};
    std::memcpy(copia.bloco, texto.data(), texto.size());
    std::memset(copia.bloco + texto.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element raiz;
    if (leitor.parse(reinterpret_cast<const std::uint8_t*>(copia.bloco), texto.size(), false).get(raiz) ==
        simdjson::SUCCESS) {
        try {
            ArvoreJSON::Construtor c(texto.size());
            Conversao(texto, c).valor(raiz);
            lido = c.conclui();
        } catch (const Desiste&) {
            lido.reset();
        }
    }
    if (leitor.capacity() > CAPACIDADE_RETIDA && leitor.allocate(CAPACIDADE_RETIDA, profundidadeMaxima) != simdjson::SUCCESS)
        profundidade = 0;  // allocated again at the next text
    return lido;
}
