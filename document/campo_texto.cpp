/*
 * Builds CampoTexto values from C strings, optional strings and integers, all through deTexto and
 * guarda. guarda keeps texts up to 15 bytes inside bytes_ and places longer ones in a heap block
 * whose address and length are packed into bytes_. A copy duplicates that block. formataZeros
 * renders the value's integer with zero padding and a width cut.
 */
#include "document/campo_texto.h"

#include "core/texto.h"

#include <charconv>
#include <string>
#include <utility>

// The address occupies the first sizeof(char*) bytes. With 8-byte pointers, bytes 8 to 14 remain
// for the length.
static_assert(sizeof(char*) <= 8, "the block's address must fit before the length");

// NULL gives an absent value, and any other text goes through deTexto.
CampoTexto::CampoTexto(const char* texto) : CampoTexto(texto != nullptr ? deTexto(texto) : CampoTexto()) {}

CampoTexto::CampoTexto(const std::optional<std::string>& texto)
    : CampoTexto(texto ? deTexto(*texto) : CampoTexto()) {}

// A std::string's buffer cannot be taken over; the text is copied as above.
CampoTexto::CampoTexto(std::optional<std::string>&& texto) : CampoTexto(std::as_const(texto)) {}

// Zero and negative numbers stay absent. 16 characters hold any int32_t, whose longest form
// "-2147483648" has 11.
CampoTexto::CampoTexto(std::int32_t numero) : CampoTexto() {
    if (numero < 1) return;
    char digitos[16];
    const std::to_chars_result r = std::to_chars(digitos, digitos + sizeof digitos, numero);
    guarda(std::string_view(digitos, static_cast<std::size_t>(r.ptr - digitos)));
}

CampoTexto CampoTexto::deTexto(std::string_view texto) {
    CampoTexto campo;
    // Only the exact lowercase "null" is absent, so "NULL" is stored. An empty text is stored with
    // state LIMITE_INTERNO, which is the empty state.
    if (texto != "null") campo.guarda(texto);
    return campo;
}

CampoTexto::CampoTexto(const CampoTexto& outro) : CampoTexto() {
    // A long value gets its own block. An inline one is copied byte for byte, state included.
    if (outro.longo()) guarda(outro.vista());
    else std::memcpy(bytes_, outro.bytes_, sizeof bytes_);
}

CampoTexto& CampoTexto::operator=(const CampoTexto& outro) {
    // The copy is built first and then move-assigned, which frees the old block.
    if (this != &outro) *this = CampoTexto(outro);
    return *this;
}

void CampoTexto::guarda(std::string_view texto) {
    const std::size_t n = texto.size();
    // Worked example: "abc" puts its bytes in 0-2, a zero in 3 and state 12, and tamanho gives 15
    // - 12 = 3.
    if (n <= LIMITE_INTERNO) {
        if (n > 0) std::memcpy(bytes_, texto.data(), n);
        bytes_[n] = '\0';  // the state byte itself when n is LIMITE_INTERNO, set next
        bytes_[ESTADO] = static_cast<char>(LIMITE_INTERNO - n);
        return;
    }
    // guarda does not free anything, so the field must be absent beforehand, as every caller
    // ensures.
    char* bloco = new char[n + 1];
    std::memcpy(bloco, texto.data(), n);
    bloco[n] = '\0';
    std::memcpy(bytes_, &bloco, sizeof bloco);
    // The length is stored low byte first: for n = 20, byte 8 holds 20 and bytes 9-14 hold zero.
    for (std::size_t i = sizeof(char*); i < ESTADO; ++i) bytes_[i] = static_cast<char>(n >> (8 * (i - sizeof(char*))));
    bytes_[ESTADO] = static_cast<char>(LONGO);
}

std::optional<std::string> CampoTexto::formataZeros(int largura) const {
    if (vazio()) return std::nullopt;
    std::int32_t numero = converte_atoi(vista());
    std::string texto;
    if (largura > 0) {
        // "%0*d": the sign first, then zeros up to the width, then digits.
        std::string digitos = std::to_string(numero);
        bool negativo = numero < 0;
        if (negativo) digitos.erase(0, 1);
        // The sign takes one place of the width. For -5 with width 4, three digits are needed,
        // which gives "-005".
        std::size_t minimo = static_cast<std::size_t>(largura) - (negativo ? 1 : 0);
        if (digitos.size() < minimo) digitos.insert(0, minimo - digitos.size(), '0');
        texto = negativo ? "-" + digitos : digitos;
        if (texto.size() > static_cast<std::size_t>(largura)) texto.resize(static_cast<std::size_t>(largura));
    }
    // A width of 0 or less yields an empty string rather than nothing.
    return texto;
}
