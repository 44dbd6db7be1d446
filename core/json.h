// JSON access over nlohmann-json values and ArvoreJSON trees: slash paths
// ("/EnvioPY/IdDocumento/0") and DocumentoJSON, the holder of one parsed
// document whose lookups hand out texts from a ring of five.
#pragma once

#include "core/json_arvore.h"
#include "core/texto.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using json = nlohmann::json;

// Value text: compact JSON of the value; a string loses its quotes but
// keeps its escapes (a quote comes back as \", a line break as \n).
std::string texto_valor_json(const json& valor);
// The value text of the value at the path.
std::optional<std::string> pega_valor_json(std::string_view caminho, const json& documento);
std::optional<std::string> pega_valor_json(const json& documento, std::string_view caminho);
// As pega_valor_json, but a string value comes back decoded (the
// characters the caller meant). Null gives "null", as for the value text.
std::optional<std::string> pega_texto_json(const json& documento, std::string_view caminho);
// A copy of the value at the path; null when it cannot be followed.
json pega_objeto_json(std::string_view caminho, const json& documento);
json pega_objeto_json(const json& documento, std::string_view caminho);
// The value at the path inside the document, or nullptr (no copy).
const json* pega_referencia_json(const json& documento, std::string_view caminho);
// Sets the last component's member to a string / an integer; 1, or 0
// when a component before the last is not an existing object.
int grava_valor_json(json& documento, std::string_view caminho, std::string_view texto);
int grava_inteiro_json(json& documento, std::string_view caminho, std::uint32_t numero);

// The same lookups on a tree.
std::string texto_valor_json(const NoJSON& valor);
// A string decoded, anything else as its compact text (pega_texto_json of
// a value at hand). A number no double holds as written comes as the
// caller's digits in plain decimal notation (1E+2 as 100), never through a
// double; both functions read it so.
std::string texto_decodificado(const NoJSON& valor);
std::optional<std::string> pega_valor_json(const NoJSON& documento, std::string_view caminho);
std::optional<std::string> pega_texto_json(const NoJSON& documento, std::string_view caminho);
const NoJSON* pega_referencia_json(const NoJSON& documento, std::string_view caminho);

// True when the value's compact text reads back as the value itself (an
// integer may come back unsigned): every string is well-formed UTF-8 and
// every number finite. A reader may then take the value as it stands
// instead of a copy loaded through its text.
bool valor_fiel_ao_texto(const json& valor);

// Each value of a text takes tens of bytes while it is read (the fast
// reader's index and tape, the tree being built and the tree), and "0,"
// is two bytes: a text of TEXTO_COM_CONTAGEM_VALORES bytes or more may
// hold at most one value per BYTES_POR_VALOR_MINIMO bytes (a document of
// a thousand items has one per 25 or so). Values are counted by the
// commas, "[" and "{" outside strings.
constexpr std::size_t TEXTO_COM_CONTAGEM_VALORES = 1u << 20;
constexpr std::size_t BYTES_POR_VALOR_MINIMO = 8;
bool valores_dentro_do_limite(std::string_view texto);

class DocumentoJSON {
public:
    DocumentoJSON() = default;
    DocumentoJSON(const DocumentoJSON&) = delete;
    DocumentoJSON& operator=(const DocumentoJSON&) = delete;

    // Deepest nesting of objects and arrays a loaded text may have.
    static constexpr std::size_t PROFUNDIDADE_MAXIMA = 64;
    // Longest text a holder loads (64 MiB): a document takes several times
    // its size in memory while it is built.
    static constexpr std::size_t TAMANHO_MAXIMO = 64u << 20;

    // 1 on success, -1 (logged) when the text is not JSON, does not
    // begin with "[" or "{", is longer than TAMANHO_MAXIMO, or nests deeper
    // than PROFUNDIDADE_MAXIMA
    // (the holder keeps its previous value then).
    int carregaDocumento(const char* texto);
    // As carregaDocumento(texto->c_str()), the text shared instead of
    // copied (nullptr as carregaDocumento(nullptr)).
    int carregaTexto(std::shared_ptr<const std::string> texto);
    // As carregaDocumento(outro.texto().c_str()); the text is shared, and
    // the other holder's value copied instead of parsed again when it is
    // its text's.
    int carregaDocumento(const DocumentoJSON& outro);
    // As carregaDocumento of the value's compact text; an object or array
    // whose text reads back as the value itself is taken without parsing.
    int carregaValor(json valor);
    // True when the holder holds exactly this text and the value parsed
    // from it: loading the text again would change nothing.
    bool carregadoCom(std::string_view texto) const;
    // Owned by the holder; valid during the next four lookups.
    const char* pegaValor(const char* formato, ...) ZFW_PRINTF(2, 3);
    // The text becomes the value's compact text, and the value what that
    // text reads back as.
    void recarrega();

    // Changes of the value that keep track of whether its compact text
    // still reads back as the value (see valorFiel): as grava_valor_json /
    // grava_inteiro_json on valor(), and a member of the top object set to
    // a string (moved in; nothing when the value is no object).
    int gravaTexto(std::string_view caminho, std::string_view texto);
    int gravaInteiro(std::string_view caminho, std::uint32_t numero);
    void gravaMembro(std::string_view nome, std::string texto);
    // As gravaMembro(nome, Base64 of `dados`) then recarrega, the Base64
    // written straight into the text: a document's XML is its largest
    // text, and its Base64 is held once, in the text.
    void recarregaComBase64(std::string_view nome, std::string_view dados);
    // True when the value's compact text is known to read back as exactly
    // the value, types included, without walking it: the value was read
    // from a text and changed since only through the three calls above,
    // with well-formed UTF-8.
    bool valorFiel() const { return valorFiel_; }

    const std::string& texto() const { return *texto_; }
    // The text as it stands now, kept alive and unchanged whatever the
    // holder loads afterwards (no copy).
    std::shared_ptr<const std::string> textoCompartilhado() const { return texto_; }
    bool temTexto() const { return temTexto_; }
    // Handing out the value for change ends its tie to the text until the
    // next load or recarrega (a reference kept from before a load must not
    // be used to change the value after it).
    json& valor();
    const json& valor() const;
    // The value as a tree, what the DE build reads: a text loaded is read
    // into a tree, and the nlohmann-json value is made from it only when
    // asked for. A tree borrowed from the holder is valid until the holder
    // is loaded again or its value handed out for change. Either const
    // call may make the other form: a holder is used by one thread at a
    // time, like its other calls.
    const NoJSON& arvore() const;

private:
    static const std::shared_ptr<const std::string>& textoVazio();
    // Text and value of a value whose text reads back as itself.
    void adota(std::string texto, json valor);
    void soArvore();
    // recarrega of a tree, with a top member written as the Base64 of
    // `base64` when it is not null.
    void recarregaArvore(std::string_view nome, const std::string_view* base64);

    // Never null; shared with textoCompartilhado() and with holders loaded
    // from this one, so it is replaced, never changed in place.
    std::shared_ptr<const std::string> texto_ = textoVazio();
    bool temTexto_ = false;
    // The value is what parsing texto_ gives (set by a load that replaced
    // the value, cleared when the value is handed out for change).
    bool valorDoTexto_ = false;
    // See valorFiel().
    bool valorFiel_ = false;
    AnelRespostas respostas_;
    // The value is held as a tree, as a nlohmann-json value, or both: at
    // least one of them is current. The tree, when there is one, is the
    // value; the other is made from it on demand.
    mutable std::unique_ptr<ArvoreJSON> arvore_;
    mutable json valor_;
    mutable bool valorEmDia_ = true;
};
