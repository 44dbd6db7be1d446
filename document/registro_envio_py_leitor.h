// The reader engine of the DE input record (internal to the readers).
// Each group is a table of rows {key, field, lookup, "DsaTipo",
// description field, flags}; the engine reads the rows in order. The rules
// that do not fit a row (card payments, the document type, lists) are code
// in the readers around it.
#pragma once

#include "document/registro_envio_py.h"

#include "core/json_arvore.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

enum class Busca : std::uint8_t { Nenhuma, Codigo, Moeda, Pais, Departamento, Distrito, Cidade };

enum FlagLinha : unsigned {
    // The description is made even for an absent or empty code (empty then).
    DESCREVE_SEMPRE = 1u << 0,
    // The description is that of code "1", whatever code is sent.
    DESCREVE_CODIGO_1 = 1u << 1,
    // A code not found is looked up again as an auxiliary code.
    DESCREVE_AUXILIAR = 1u << 2,
};

// A row's key, relative to the group: a member's name, or "A/B" for member
// B of object A (told apart once, when the table is made).
struct ChaveLinha {
    constexpr ChaveLinha(const char* chave) : texto(chave), caminho(texto.find('/') != std::string_view::npos) {}
    std::string_view texto;
    bool caminho;
};

template <class R>
struct Linha {
    ChaveLinha chave;
    Campo R::*campo;
    Busca busca = Busca::Nenhuma;
    std::uint32_t tipo = 0;  // "DsaTipo" for Busca::Codigo
    Campo R::*descricao = nullptr;
    unsigned flags = 0;
};

// A "DsaTipo" the code tables know; any other stops the build.
consteval std::uint32_t tipo_dsa(TipoCodigo tipo) {
    if (!TabelasCodigos::tipoConhecido(static_cast<std::uint32_t>(tipo))) throw "unknown DsaTipo";
    return static_cast<std::uint32_t>(tipo);
}

// Rows whose key is the field's name, so a typo cannot split them.
#define LINHA_TEXTO(R, nome) Linha<R>{#nome, &R::nome}
#define LINHA_TEXTO_EM(R, objeto, nome) Linha<R>{objeto "/" #nome, &R::nome}
#define LINHA_CODIGO(R, nome, tipo) \
    Linha<R>{#nome, &R::nome, Busca::Codigo, tipo_dsa(TipoCodigo::tipo), &R::nome##Descricao}
#define LINHA_CODIGO_EM(R, objeto, nome, tipo) \
    Linha<R>{objeto "/" #nome, &R::nome, Busca::Codigo, tipo_dsa(TipoCodigo::tipo), &R::nome##Descricao}
#define LINHA_CODIGO_FLAGS(R, nome, tipo, flags) \
    Linha<R>{#nome, &R::nome, Busca::Codigo, tipo_dsa(TipoCodigo::tipo), &R::nome##Descricao, flags}
#define LINHA_TABELA(R, nome, busca) Linha<R>{#nome, &R::nome, Busca::busca, 0, &R::nome##Descricao}

// The keys of the readers' rows with the path of their group, for
// chaves_envio_py().
class ListaChaves {
public:
    explicit ListaChaves(std::vector<ChaveEnvioPY>& chaves) : chaves_(chaves) {}

    template <class R, std::size_t N>
    void acrescenta(std::string_view grupo, const Linha<R> (&linhas)[N]) {
        for (const Linha<R>& linha : linhas) acrescenta(grupo, linha.chave.texto, linha.busca, linha.tipo);
    }
    void acrescenta(std::string_view grupo, std::string_view chave, Busca busca = Busca::Nenhuma, std::uint32_t tipo = 0);

private:
    std::vector<ChaveEnvioPY>& chaves_;
};

// Each reader file lists its own groups.
void lista_chaves_identificacao(ListaChaves& lista);
void lista_chaves_especificos(ListaChaves& lista);
void lista_chaves_pago_item(ListaChaves& lista);
void lista_chaves_complementares(ListaChaves& lista);
void lista_chaves_totais(ListaChaves& lista);

class LeitorEnvioPY {
public:
    explicit LeitorEnvioPY(RegistroEnvioPY& registro) : registro_(registro) {}

    // A field from the key's text: absent for a missing key or null.
    static CampoTexto leChave(const NoJSON& objeto, ChaveLinha chave);

    // The description of `codigo` (nullptr: none) into the record's scratch
    // text; empty when nothing matched.
    const std::string& descreve(Busca busca, std::uint32_t tipo, const char* codigo, unsigned flags = 0);

    template <class R>
    void leLinha(R& destino, const NoJSON& objeto, const Linha<R>& linha) {
        destino.*linha.campo = leChave(objeto, linha.chave);
        if (linha.busca == Busca::Nenhuma || linha.descricao == nullptr) return;
        const CampoTexto& campo = *(destino.*linha.campo);
        if (campo.vazio() && !(linha.flags & DESCREVE_SEMPRE)) return;
        const char* codigo = campo.valor();
        if ((linha.flags & DESCREVE_CODIGO_1) && codigo != nullptr) codigo = "1";
        destino.*linha.descricao = CampoTexto(descreve(linha.busca, linha.tipo, codigo, linha.flags).c_str());
    }

    template <class R, std::size_t N>
    void le(R& destino, const NoJSON& objeto, const Linha<R> (&linhas)[N]) {
        for (const Linha<R>& linha : linhas) leLinha(destino, objeto, linha);
    }

    // An array (or any non-null value, iterated as the JSON library does)
    // into a list: each entry is read completely before it is appended, so
    // an error leaves the entries before it.
    template <class E, class F>
    void leLista(ListaRegistros<E>& lista, const NoJSON& valor, F&& leElemento) {
        if (valor.is_null()) return;
        registro_.reservaListas(valor.size(), valor.size() * sizeof(E));
        lista.emplace();
        // Room for every entry at once: no doubling, no copies of the
        // entries read so far.
        lista->reserve(valor.size());
        valor.paraCada([&](const NoJSON& entrada) {
            E elemento{};
            leElemento(elemento, entrada);
            lista->push_back(std::move(elemento));
        });
    }

    RegistroEnvioPY& registro() { return registro_; }

private:
    RegistroEnvioPY& registro_;
};
