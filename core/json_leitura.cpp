#include "core/json_leitura.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

using nlohmann::json;

namespace {

// Where simdjson's reading and nlohmann-json's would differ.
struct Desiste {};

class Conversao {
public:
    explicit Conversao(std::string_view texto) : texto_(texto) {}

    json valor(simdjson::dom::element e) {
        switch (e.type()) {
            case simdjson::dom::element_type::OBJECT: {
                json objeto(json::value_t::object);
                auto& membros = objeto.get_ref<json::object_t&>();
                // A repeated key keeps its last value, as nlohmann-json does.
                for (simdjson::dom::key_value_pair par : simdjson::dom::object(e))
                    membros.insert_or_assign(std::string(par.key), valor(par.value));
                return objeto;
            }
            case simdjson::dom::element_type::ARRAY: {
                const simdjson::dom::array elementos(e);
                json lista(json::value_t::array);
                auto& itens = lista.get_ref<json::array_t&>();
                itens.reserve(elementos.size());
                for (simdjson::dom::element x : elementos) itens.push_back(valor(x));
                return lista;
            }
            case simdjson::dom::element_type::STRING:
                return json(std::string(std::string_view(e)));
            case simdjson::dom::element_type::INT64: {
                const std::int64_t n = std::int64_t(e);
                if (n < 0) return json(n);
                // "0" is unsigned and "-0" is not; simdjson reads both as 0.
                if (n == 0 && tem_menos_zero()) throw Desiste{};
                return json(static_cast<std::uint64_t>(n));
            }
            case simdjson::dom::element_type::UINT64:
                return json(std::uint64_t(e));
            case simdjson::dom::element_type::DOUBLE:
                return json(double(e));
            case simdjson::dom::element_type::BOOL:
                return json(bool(e));
            case simdjson::dom::element_type::NULL_VALUE:
                return json(nullptr);
        }
        throw Desiste{};
    }

private:
    bool tem_menos_zero() {
        if (!menosZero_) menosZero_ = texto_.find("-0") != std::string_view::npos;
        return *menosZero_;
    }

    std::string_view texto_;
    std::optional<bool> menosZero_;
};

}  // namespace

std::optional<json> le_texto_json_rapido(std::string_view texto, std::size_t profundidadeMaxima) {
    if (texto.size() > LEITURA_RAPIDA_MAXIMA || std::memchr(texto.data(), '\0', texto.size()) != nullptr)
        return std::nullopt;
    // One parser per thread. Its buffers (about fourteen bytes per byte
    // read) are kept for texts of an everyday size only: after a longer
    // one they go back to that size.
    constexpr std::size_t CAPACIDADE_RETIDA = 64u << 10;
    thread_local simdjson::dom::parser leitor(LEITURA_RAPIDA_MAXIMA);
    thread_local std::size_t profundidade = 0;
    if (profundidade != profundidadeMaxima) {
        if (leitor.allocate(CAPACIDADE_RETIDA, profundidadeMaxima) != simdjson::SUCCESS) return std::nullopt;
        profundidade = profundidadeMaxima;
    }
    std::optional<json> lido;
    const simdjson::padded_string copia(texto);
    simdjson::dom::element raiz;
    if (leitor.parse(copia).get(raiz) == simdjson::SUCCESS) {
        try {
            lido = Conversao(texto).valor(raiz);
        } catch (const Desiste&) {
            lido.reset();
        }
    }
    if (leitor.capacity() > CAPACIDADE_RETIDA && leitor.allocate(CAPACIDADE_RETIDA, profundidadeMaxima) != simdjson::SUCCESS)
        profundidade = 0;  // allocated again at the next text
    return lido;
}
