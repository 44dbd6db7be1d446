// One input value of the DE input record. A field can be in four states
// that the DE builder tells apart: missing (the group reader never ran,
// the field is std::nullopt), present with an absent value (the key was
// absent, null or "null"), present and empty, present and non-empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CampoTexto;

// A field of the record; std::nullopt is the field that was never made.
using Campo = std::optional<CampoTexto>;

class CampoTexto {
public:
    // An absent value.
    CampoTexto() = default;
    // Absent for NULL and for exactly "null"; the empty text stays empty.
    explicit CampoTexto(const char* texto);
    explicit CampoTexto(const std::optional<std::string>& texto);
    explicit CampoTexto(std::optional<std::string>&& texto);
    // Absent below 1, else the decimal text.
    explicit CampoTexto(std::int32_t numero);

    // Absent or empty value.
    bool vazio() const { return !valor_ || valor_->empty(); }
    // False for an absent value; else a byte comparison.
    bool igual(std::string_view texto) const { return valor_ && *valor_ == texto; }
    // The value, or nullptr when it is absent or empty.
    const char* valor() const { return vazio() ? nullptr : valor_->c_str(); }
    // The value's integer as atoi reads it, written "%0*d" with `largura`
    // digits and then cut to its first `largura` characters (123 with 2
    // gives "12"); nothing when `vazio`.
    std::optional<std::string> formataZeros(int largura) const;

    bool ausente() const { return !valor_; }
    const std::optional<std::string>& texto() const { return valor_; }

    // The same operations on a field that may never have been made: a
    // missing field behaves as one with an absent value.
    static bool vazio(const Campo& campo) { return !campo || campo->vazio(); }
    static bool igual(const Campo& campo, std::string_view texto) { return campo && campo->igual(texto); }
    static const char* valor(const Campo& campo) { return campo ? campo->valor() : nullptr; }
    static std::optional<std::string> formataZeros(const Campo& campo, int largura) {
        return campo ? campo->formataZeros(largura) : std::nullopt;
    }

private:
    std::optional<std::string> valor_;
};
