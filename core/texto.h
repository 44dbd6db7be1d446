// Text helpers: growing heap texts (FASTCAT, SPRINTCAT), the growing byte
// buffer BufferTexto, and small transformations used across the library.
// FASTCAT, SPRINTCAT and BufferTexto keep their C heap ownership on
// purpose (their callers build texts handed across the C interface); the
// other helpers work on std::string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define ZFW_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Appends `fonte` to the heap text *destino (which may be NULL); returns
// the new length plus one. See the implementation for the failure rules.
int FASTCAT(char** destino, const char* fonte);
int SPRINTCAT(char** destino, const char* formato, ...) ZFW_PRINTF(2, 3);

// Growing byte buffer, zeroed by its owner before first use; the owner
// frees `dados` with free().
struct BufferTexto {
    char* dados;
    std::uint32_t capacidade;
    std::uint32_t usado;
};

// Appends `tamanho` bytes (-1 on a first use allocates 512 KiB). Both
// appends return 0 when the buffer cannot grow; it then keeps its block
// and content.
int Insere(BufferTexto* buffer, const void* bytes, int tamanho);
// Appends printf-formatted text.
int InsereFormatado(BufferTexto* buffer, const char* formato, ...) ZFW_PRINTF(2, 3);

// White space as the C locale sees it (blank, \t \n \v \f \r); bytes from
// 0x80 never are.
bool eh_espaco(unsigned char c);
// Removes leading and trailing white space in place and returns the text.
std::string& apara_texto(std::string& texto);
std::string_view apara(std::string_view texto);

// Fields of `texto` split at every character of `delimitadores`; an empty
// text gives one empty field, a trailing delimiter a trailing empty field.
std::vector<std::string> divide_texto(std::string_view texto, std::string_view delimitadores);

// Latin-1 to UTF-8. Text that is already valid UTF-8 comes back unchanged.
std::string latin1_para_utf8(std::string_view texto);
// UTF-8 to Latin-1 for printers; code points above U+00FF become "?".
std::string utf8_para_latin1(std::string_view texto);

// Every "&" written "&amp;"; `quantidade` (when given) receives the count.
std::string escapa_e_comercial(std::string_view texto, int* quantidade = nullptr);

// Two lower-case hexadecimal digits per byte; empty for no bytes.
std::string bytes_para_hex(const void* bytes, std::size_t quantidade);

// A copy for the log with the middle masked by "*" (12+ keeps 3 and 3,
// 10-11 keeps 2 and 2, 5-9 keeps 1 and 1, 0-4 masks all).
std::string mascara_segredo(std::string_view texto);

// Next value of the C run-time generator (rand, 0 to RAND_MAX).
// The last five answers of a lookup that hands out C texts: an answer
// stays valid until five more have been given. A miss clears the slot it
// would have taken and gives nullptr.
class AnelRespostas {
public:
    const char* guarda(std::optional<std::string> valor);

private:
    std::array<std::optional<std::string>, 5> respostas_;
    std::size_t indice_ = 0;
};

int numero_aleatorio();

// The C library's atoi (leading white space, optional sign, decimal digits
// up to the first other character), saturating at the int32 limits
// instead of overflowing. No digits gives 0.
std::int32_t converte_atoi(std::string_view texto);
std::int32_t converte_atoi(const char* texto);

// printf into a std::string.
std::string formata_texto(const char* formato, ...) ZFW_PRINTF(1, 2);
// vprintf into a std::string of at most `limite` - 1 characters (a longer
// text is cut); empty when the format fails. `args` is consumed.
std::string formata_texto_v(std::size_t limite, const char* formato, va_list args);
