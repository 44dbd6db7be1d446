/*
 * Text-building helpers over C heap blocks, plus small conversions on std::string. FASTCAT and
 * SPRINTCAT grow a NUL-terminated malloc'd text through anexa and realloc. Insere and
 * InsereFormatado manage a BufferTexto whose `usado` bytes are always followed by a NUL inside
 * `capacidade`. A BufferTexto's first call allocates it, and later calls grow it through cresce.
 * The UTF-8 reader sequencia_utf8 is shared by the validity test and both Latin-1 conversions.
 */
#include "core/texto.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A failed reallocation is retried: a transient shortage should not lose
// an append.
constexpr int kTentativasRealloc = 3;

// realloc leaves the old block untouched when it fails, so after three failed tries the caller
// still owns its text unchanged.
char* realoca_com_tentativas(char* bloco, std::size_t tamanho) {
    for (int i = 0; i < kTentativasRealloc; ++i) {
        if (char* novo = static_cast<char*>(std::realloc(bloco, tamanho))) return novo;
    }
    return nullptr;
}

// Appends `tamanho` bytes to the heap text; the caller reports a failure.
int anexa(char** destino, const char* fonte, std::size_t tamanho) {
    // The old length comes from strlen, so the existing text ends at its first NUL. A null
    // *destino is accepted because realloc(nullptr, n) allocates.
    const std::size_t antigo = *destino ? std::strlen(*destino) : 0;
    // Totals at or above INT_MAX are refused so that the int result, length plus one, cannot
    // overflow.
    if (antigo + tamanho >= static_cast<std::size_t>(INT_MAX)) return 0;
    char* novo = realoca_com_tentativas(*destino, antigo + tamanho + 1);
    if (novo == nullptr) return 0;
    std::memcpy(novo + antigo, fonte, tamanho);
    novo[antigo + tamanho] = '\0';
    *destino = novo;
    return static_cast<int>(antigo + tamanho + 1);
}

constexpr std::uint32_t kCapacidadeInicialFormatado = 0x80000;

// Capacity for `necessario` bytes of content plus the NUL: doubling, or
// exactly enough when doubling is not.
std::uint64_t nova_capacidade(std::uint32_t capacidade, std::uint64_t necessario) {
    // Done in 64 bits so doubling a near-UINT32_MAX capacity cannot wrap. Example: capacity 10, 9
    // used, 30 to add gives needed 39; doubling gives only 20, so the result is 40.
    std::uint64_t nova = static_cast<std::uint64_t>(capacidade) * 2;
    if (nova < necessario + 1) nova = necessario + 1;
    return nova;
}

// Grows the block to `capacidade` bytes, zero-filling the new room. On
// failure the old block and its content stay as they were.
bool cresce(BufferTexto* b, std::uint64_t capacidade) {
    if (capacidade > UINT32_MAX) return false;
    char* novo = static_cast<char*>(std::realloc(b->dados, capacidade));
    if (novo == nullptr) return false;
    // Only the bytes past the old capacity are zeroed. The first `capacidade` bytes keep their
    // content.
    std::memset(novo + b->capacidade, 0, capacidade - b->capacidade);
    b->dados = novo;
    b->capacidade = static_cast<std::uint32_t>(capacidade);
    return true;
}

// A buffer zeroed by its owner counts as first use.
bool primeiro_uso(const BufferTexto* b) { return b->capacidade == 0 || b->dados == nullptr; }

bool aloca_primeiro(BufferTexto* b, std::size_t capacidade) {
    // Any earlier block is released first; free(nullptr) does nothing. On a calloc failure the
    // capacity stays 0, so the next call again takes the first-use path.
    std::free(b->dados);
    b->dados = static_cast<char*>(std::calloc(capacidade, 1));
    b->usado = 0;
    b->capacidade = b->dados ? static_cast<std::uint32_t>(capacidade) : 0;
    return b->dados != nullptr;
}

// Length in bytes of the valid UTF-8 sequence at `p`, or 0 when the bytes
// there are not one (overlong forms, surrogates and values beyond U+10FFFF
// included).
std::size_t sequencia_utf8(const unsigned char* p, std::size_t resta, char32_t* codigo) {
    const unsigned char c = p[0];
    if (c < 0x80) {
        *codigo = c;
        return 1;
    }
    std::size_t n;
    char32_t v;
    char32_t minimo;
    // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms. 0xF5 and up
    // would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, minimo = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, minimo = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, minimo = 0x10000;
    } else {
        return 0;
    }
    if (resta < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Example: E2 82 AC builds v = 2, then 0x82, then 0x20AC. That is at least 0x800, so the
        // call returns 3.
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < minimo || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *codigo = v;
    return n;
}

bool eh_utf8_valido(std::string_view texto) {
    const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
    std::size_t i = 0;
    char32_t codigo;
    while (i < texto.size()) {
        const std::size_t n = sequencia_utf8(p + i, texto.size() - i, &codigo);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

int FASTCAT(char** destino, const char* fonte) {
    if (destino == nullptr) return 0;
    // With no source the text is unchanged, and the result is its current length without the extra
    // one.
    if (fonte == nullptr) return *destino ? static_cast<int>(std::strlen(*destino)) : 0;
    const int r = anexa(destino, fonte, std::strlen(fonte));
    if (r == 0) std::fputs("FALHA FASTCAT\n", stdout);
    return r;
}

int SPRINTCAT(char** destino, const char* formato, ...) {
    if (destino == nullptr || formato == nullptr) return 0;
    // First guess for the formatted size. When vsnprintf reports more, the block is grown to
    // exactly n + 1 and the saved copy of the arguments formats again, because `args` was already
    // consumed.
    std::size_t tamanho = std::strlen(formato) + 50;
    char* rascunho = static_cast<char*>(std::malloc(tamanho));
    if (rascunho == nullptr) return 0;

    va_list args;
    va_start(args, formato);
    va_list copia;
    va_copy(copia, args);
    int n = std::vsnprintf(rascunho, tamanho, formato, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) >= tamanho) {
        tamanho = static_cast<std::size_t>(n) + 1;
        char* maior = static_cast<char*>(std::realloc(rascunho, tamanho));
        if (maior == nullptr) {
            va_end(copia);
            std::free(rascunho);
            return 0;
        }
        rascunho = maior;
        n = std::vsnprintf(rascunho, tamanho, formato, copia);
    }
    va_end(copia);
    if (n < 0) {
        std::fputs("FALHA MALLOC SPRINTCAT\n", stdout);
        std::free(rascunho);
        return 0;
    }
    const int r = anexa(destino, rascunho, static_cast<std::size_t>(n));
    if (r == 0) std::fputs("FALHA SPRINTCAT\n", stdout);
    std::free(rascunho);
    return r;
}

int Insere(BufferTexto* buffer, const void* bytes, int tamanho) {
    if (buffer == nullptr) return 0;
    if (primeiro_uso(buffer)) {
        // A size of -1 only sets up a first block of the formatted-text size. The checks below
        // then return 0 without appending.
        const std::size_t inicial =
            tamanho == -1 ? kCapacidadeInicialFormatado : static_cast<std::size_t>(tamanho) + 1;
        if (tamanho < -1 || !aloca_primeiro(buffer, inicial)) {
            if (tamanho < -1) std::fputs("FALHA MALLOC Insere\n", stdout);
            return 0;
        }
    }
    if (bytes == nullptr) return 0;
    if (tamanho < 0) {
        std::fputs("FALHA MALLOC Insere\n", stdout);
        return 0;
    }
    const auto livre = [buffer] {
        // One byte is always kept for the terminating NUL.
        return static_cast<std::uint64_t>(buffer->capacidade) - buffer->usado - 1;
    };
    // Example: capacity 100 with 90 used leaves 9 free. Adding 20 needs 110, and doubling gives a
    // capacity of 200.
    if (static_cast<std::uint64_t>(tamanho) > livre()) {
        const std::uint64_t necessario = static_cast<std::uint64_t>(buffer->usado) + tamanho;
        if (!cresce(buffer, nova_capacidade(buffer->capacidade, necessario))) return 0;
    }
    std::memcpy(buffer->dados + buffer->usado, bytes, static_cast<std::size_t>(tamanho));
    buffer->usado += static_cast<std::uint32_t>(tamanho);
    buffer->dados[buffer->usado] = '\0';
    return tamanho;
}

int InsereFormatado(BufferTexto* buffer, const char* formato, ...) {
    if (buffer == nullptr) return 0;
    if (primeiro_uso(buffer) && !aloca_primeiro(buffer, kCapacidadeInicialFormatado)) return 0;
    if (formato == nullptr) return 0;

    va_list args;
    va_start(args, formato);
    for (;;) {
        // Here the NUL's byte counts as free, since vsnprintf's size includes it. Output fits only
        // when n < livre.
        const std::size_t livre = buffer->capacidade - buffer->usado;
        va_list copia;
        // Each attempt formats from a fresh copy, because a va_list cannot be read twice.
        va_copy(copia, args);
        const int n = std::vsnprintf(buffer->dados + buffer->usado, livre, formato, copia);
        va_end(copia);
        if (n < 0) {
            buffer->dados[buffer->usado] = '\0';
            va_end(args);
            std::fputs("FALHA MALLOC Insere\n", stdout);
            return 0;
        }
        if (static_cast<std::size_t>(n) < livre) {
            buffer->usado += static_cast<std::uint32_t>(n);
            va_end(args);
            return n;
        }
        // A truncated attempt wrote into the free room: the content ends
        // where it did before.
        buffer->dados[buffer->usado] = '\0';
        std::uint64_t capacidade = buffer->capacidade;
        while (capacidade - buffer->usado <= static_cast<std::uint64_t>(n)) capacidade *= 2;
        if (!cresce(buffer, capacidade)) {
            va_end(args);
            return 0;
        }
    }
}

bool eh_espaco(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view apara(std::string_view texto) {
    std::size_t ini = 0;
    std::size_t fim = texto.size();
    while (ini < fim && eh_espaco(static_cast<unsigned char>(texto[ini]))) ++ini;
    while (fim > ini && eh_espaco(static_cast<unsigned char>(texto[fim - 1]))) --fim;
    return texto.substr(ini, fim - ini);
}

std::string& apara_texto(std::string& texto) {
    const std::string_view v = apara(texto);
    // The view points into `texto`, so its offset gives where the trimmed part starts.
    const std::size_t ini = static_cast<std::size_t>(v.data() - texto.data());
    const std::size_t n = v.size();
    // The tail is cut before the head so that `ini` still indexes the same bytes.
    texto.erase(ini + n);
    texto.erase(0, ini);
    return texto;
}

std::vector<std::string> divide_texto(std::string_view texto, std::string_view delimitadores) {
    std::vector<std::string> campos;
    std::size_t inicio = 0;
    for (;;) {
        // Each delimiter character ends one field. "a,,b" split at "," gives "a", "" and "b".
        const std::size_t fim = texto.find_first_of(delimitadores, inicio);
        if (fim == std::string_view::npos) {
            campos.emplace_back(texto.substr(inicio));
            return campos;
        }
        campos.emplace_back(texto.substr(inicio, fim - inicio));
        inicio = fim + 1;
    }
}

std::string latin1_para_utf8(std::string_view texto) {
    // A text that reads as valid UTF-8 is taken as already converted. This holds even when it was
    // meant as Latin-1.
    if (eh_utf8_valido(texto)) return std::string(texto);
    std::string saida;
    saida.reserve(texto.size() + texto.size() / 2 + 1);
    for (const char ch : texto) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            saida.push_back(ch);
        } else {
            // A byte from 0x80 becomes two bytes. Example: 0xE9 gives 0xC0 + 3 = 0xC3, then 0x80 +
            // 0x29 = 0xA9.
            saida.push_back(static_cast<char>(0xC0 + (c >> 6)));
            saida.push_back(static_cast<char>(0x80 + (c & 0x3F)));
        }
    }
    return saida;
}

std::string utf8_para_latin1(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size());
    const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
    std::size_t i = 0;
    while (i < texto.size()) {
        char32_t codigo;
        const std::size_t n = sequencia_utf8(p + i, texto.size() - i, &codigo);
        if (n == 0) {
            // A byte that starts no valid sequence is copied through as it stands.
            saida.push_back(static_cast<char>(p[i]));
            ++i;
            continue;
        }
        saida.push_back(codigo <= 0xFF ? static_cast<char>(codigo) : '?');
        i += n;
    }
    return saida;
}

std::string escapa_e_comercial(std::string_view texto, int* quantidade) {
    int achados = 0;
    for (const char c : texto) achados += c == '&';
    std::string saida;
    // Each "&" grows by four bytes, since "&amp;" replaces one character with five.
    saida.reserve(texto.size() + 4 * static_cast<std::size_t>(achados));
    for (const char c : texto) {
        if (c == '&')
            saida += "&amp;";
        else
            saida.push_back(c);
    }
    if (quantidade) *quantidade = achados;
    return saida;
}

std::string bytes_para_hex(const void* bytes, std::size_t quantidade) {
    static constexpr char kDigitos[] = "0123456789abcdef";
    std::string saida;
    if (bytes == nullptr) return saida;
    const auto* p = static_cast<const unsigned char*>(bytes);
    saida.reserve(quantidade * 2);
    for (std::size_t i = 0; i < quantidade; ++i) {
        // The high nibble comes first, so the byte 0x3C gives "3c".
        saida.push_back(kDigitos[p[i] >> 4]);
        saida.push_back(kDigitos[p[i] & 0x0F]);
    }
    return saida;
}

std::string mascara_segredo(std::string_view texto) {
    const std::size_t n = texto.size();
    // Example: 12 characters keep indices 0–2 and 9–11 visible and mask 3–8. The loop stops when i
    // + 3 reaches 12.
    const std::size_t visiveis = n >= 12 ? 3 : n >= 10 ? 2 : n >= 5 ? 1 : 0;
    std::string saida(texto);
    for (std::size_t i = visiveis; i + visiveis < n; ++i) saida[i] = '*';
    return saida;
}

int numero_aleatorio() { return std::rand(); }

const char* AnelRespostas::guarda(std::optional<std::string> valor) {
    // The ring has 5 slots, so the answer 5 calls back is overwritten.
    const std::size_t slot = indice_ % respostas_.size();
    respostas_[slot] = std::move(valor);
    // A miss does not advance the index, so the next answer reuses the slot the miss cleared.
    if (!respostas_[slot]) return nullptr;
    indice_ = slot + 1;
    return respostas_[slot]->c_str();
}

std::int32_t converte_atoi(std::string_view texto) {
    std::size_t i = 0;
    while (i < texto.size() && eh_espaco(static_cast<unsigned char>(texto[i]))) ++i;
    bool negativo = false;
    if (i < texto.size() && (texto[i] == '+' || texto[i] == '-')) {
        negativo = texto[i] == '-';
        ++i;
    }
    // Accumulated as a negative number: its range holds INT32_MIN.
    std::int64_t valor = 0;
    for (; i < texto.size() && texto[i] >= '0' && texto[i] <= '9'; ++i) {
        // Digits are subtracted, which keeps the value non-positive. INT32_MIN itself is reachable
        // without overflow.
        valor = valor * 10 - (texto[i] - '0');
        if (valor < INT32_MIN) {
            // Pinning the value one below INT32_MIN lets both signs saturate. "-2147483649" gives
            // INT32_MIN, and "2147483648" leaves -2147483648, whose negation exceeds INT32_MAX and
            // gives INT32_MAX.
            valor = INT32_MIN - std::int64_t{1};  // keeps saturating
        }
    }
    if (negativo) return valor < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(valor);
    return -valor > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(-valor);
}

std::int32_t converte_atoi(const char* texto) {
    return texto ? converte_atoi(std::string_view(texto)) : 0;
}

std::string formata_texto(const char* formato, ...) {
    if (formato == nullptr) return {};
    va_list args;
    va_start(args, formato);
    // With SIZE_MAX as the limit, no text is ever cut.
    std::string saida = formata_texto_v(SIZE_MAX, formato, args);
    va_end(args);
    return saida;
}

std::string formata_texto_v(std::size_t limite, const char* formato, va_list args) {
    std::string saida;
    if (formato == nullptr || limite == 0) return saida;
    va_list copia;
    va_copy(copia, args);
    char pequeno[256];
    // Most texts fit the 256-byte stack buffer. A longer one is formatted a second time, from the
    // copy, straight into the string.
    const int n = std::vsnprintf(pequeno, sizeof pequeno, formato, args);
    if (n > 0) {
        // `limite` - 1 bounds the kept length. A format that gives 0 characters or fails leaves
        // the text empty.
        const std::size_t tamanho = std::min(static_cast<std::size_t>(n), limite - 1);
        if (static_cast<std::size_t>(n) < sizeof pequeno) {
            saida.assign(pequeno, tamanho);
        } else {
            saida.resize(tamanho);
            std::vsnprintf(saida.data(), tamanho + 1, formato, copia);
        }
    }
    va_end(copia);
    return saida;
}
