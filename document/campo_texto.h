// One input value of the DE input record. A field can be in four states
// that the DE builder tells apart: missing (the group reader never ran,
// the Campo holds no value), present with an absent value (the key was
// absent, null or "null"), present and empty, present and non-empty.
//
// A record holds thousands of fields, most of them absent or a few
// characters long, so a field is 16 bytes, the missing state included:
// texts up to LIMITE_INTERNO bytes live in the field itself, longer ones in
// one heap block the field owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

class Campo;

class CampoTexto {
public:
    // The longest text kept inside the field without a heap block.
    static constexpr std::size_t LIMITE_INTERNO = 15;

    // An absent value.
    CampoTexto() noexcept { bytes_[ESTADO] = static_cast<char>(AUSENTE); }
    // Absent for NULL and for exactly "null"; the empty text stays empty.
    explicit CampoTexto(const char* texto);
    explicit CampoTexto(const std::optional<std::string>& texto);
    explicit CampoTexto(std::optional<std::string>&& texto);
    // Absent below 1, else the decimal text.
    explicit CampoTexto(std::int32_t numero);
    // The text as it stands (absent for exactly "null"), without a
    // std::string made for it first.
    static CampoTexto deTexto(std::string_view texto);

    CampoTexto(const CampoTexto& outro);
    // The moved-from field is left absent.
    CampoTexto(CampoTexto&& outro) noexcept {
        std::memcpy(bytes_, outro.bytes_, sizeof bytes_);
        outro.esquece();
    }
    CampoTexto& operator=(const CampoTexto& outro);
    CampoTexto& operator=(CampoTexto&& outro) noexcept {
        if (this != &outro) {
            libera();
            std::memcpy(bytes_, outro.bytes_, sizeof bytes_);
            outro.esquece();
        }
        return *this;
    }
    ~CampoTexto() { libera(); }

    // Absent or empty value.
    bool vazio() const { return estado() == AUSENTE || estado() == LIMITE_INTERNO; }
    // False for an absent value; else a byte comparison.
    bool igual(std::string_view texto) const { return !ausente() && vista() == texto; }
    // The value (NUL-terminated), or nullptr when it is absent or empty.
    const char* valor() const { return vazio() ? nullptr : dados(); }
    // The value's integer as atoi reads it, written "%0*d" with `largura`
    // digits and then cut to its first `largura` characters (123 with 2
    // gives "12"); nothing when `vazio`.
    std::optional<std::string> formataZeros(int largura) const;

    bool ausente() const { return estado() == AUSENTE; }
    // The whole value (NUL bytes included), or nothing when it is absent.
    // The view lives as long as the field is neither changed nor destroyed.
    std::optional<std::string_view> texto() const {
        if (ausente()) return std::nullopt;
        return vista();
    }

    // The same operations on a field that may never have been made: a
    // missing field behaves as one with an absent value.
    static bool vazio(const Campo& campo);
    static bool igual(const Campo& campo, std::string_view texto);
    static const char* valor(const Campo& campo);
    static std::optional<std::string> formataZeros(const Campo& campo, int largura);

private:
    // The last byte holds the state. An inline text of n bytes stores
    // LIMITE_INTERNO - n there, so a text of exactly LIMITE_INTERNO bytes
    // ends on the zero that terminates it. A longer text keeps the block's
    // address in bytes 0-7 and its length in bytes 8-14.
    static constexpr std::size_t ESTADO = 15;
    static constexpr unsigned char AUSENTE = 0x40;
    // Only in a Campo: no field at all.
    static constexpr unsigned char SEM_CAMPO = 0x41;
    static constexpr unsigned char LONGO = 0x80;
    friend class Campo;

    unsigned char estado() const { return static_cast<unsigned char>(bytes_[ESTADO]); }
    bool longo() const { return estado() == LONGO; }
    char* ponteiro() const {
        char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    std::size_t tamanho() const {
        if (!longo()) return LIMITE_INTERNO - estado();
        std::size_t n = 0;
        for (std::size_t i = ESTADO; i-- > sizeof(char*);) n = n << 8 | static_cast<unsigned char>(bytes_[i]);
        return n;
    }
    const char* dados() const { return longo() ? ponteiro() : bytes_; }
    std::string_view vista() const { return {dados(), tamanho()}; }

    // Takes `texto` into an absent field.
    void guarda(std::string_view texto);
    void libera() noexcept {
        if (longo()) delete[] ponteiro();
        esquece();
    }
    // Absent, without freeing anything (the block has gone elsewhere).
    void esquece() noexcept {
        std::memset(bytes_, 0, sizeof bytes_);
        bytes_[ESTADO] = static_cast<char>(AUSENTE);
    }

    // Aligned so that the block's address sits where a leak checker
    // looks for pointers.
    alignas(char*) char bytes_[16] = {};
};

// A field of the record: a CampoTexto, or none when the field was never
// made. Used as std::optional<CampoTexto> is, in the CampoTexto's own 16
// bytes (its state byte tells a field that was never made).
class Campo {
public:
    Campo() noexcept { semCampo(); }
    Campo(std::nullopt_t) noexcept : Campo() {}
    Campo(const CampoTexto& texto) : texto_(texto) {}
    Campo(CampoTexto&& texto) noexcept : texto_(std::move(texto)) {}
    Campo& operator=(std::nullopt_t) noexcept {
        reset();
        return *this;
    }
    Campo& operator=(const CampoTexto& texto) {
        texto_ = texto;
        return *this;
    }
    Campo& operator=(CampoTexto&& texto) noexcept {
        texto_ = std::move(texto);
        return *this;
    }

    bool has_value() const noexcept { return texto_.estado() != CampoTexto::SEM_CAMPO; }
    explicit operator bool() const noexcept { return has_value(); }
    const CampoTexto& operator*() const noexcept { return texto_; }
    CampoTexto& operator*() noexcept { return texto_; }
    const CampoTexto* operator->() const noexcept { return &texto_; }
    CampoTexto* operator->() noexcept { return &texto_; }
    void reset() noexcept {
        texto_.libera();
        semCampo();
    }
    friend bool operator==(const Campo& campo, std::nullopt_t) noexcept { return !campo; }

private:
    void semCampo() noexcept { texto_.bytes_[CampoTexto::ESTADO] = static_cast<char>(CampoTexto::SEM_CAMPO); }

    CampoTexto texto_;
};

inline bool CampoTexto::vazio(const Campo& campo) { return !campo || campo->vazio(); }
inline bool CampoTexto::igual(const Campo& campo, std::string_view texto) { return campo && campo->igual(texto); }
inline const char* CampoTexto::valor(const Campo& campo) { return campo ? campo->valor() : nullptr; }
inline std::optional<std::string> CampoTexto::formataZeros(const Campo& campo, int largura) {
    return campo ? campo->formataZeros(largura) : std::nullopt;
}

static_assert(sizeof(CampoTexto) == 16);
static_assert(sizeof(Campo) == 16);
