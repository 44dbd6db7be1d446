/*
 * Reads and writes uncompressed 1-bit BMP images. VistaBmp::le validates the header and the extent
 * of the pixels in caller-owned bytes and records where the rows start, so linha and bit can index
 * them with only a coordinate check. The writers build the 62-byte header (file header, 40-byte
 * info header, black and white palette entries) through escreve_cabecalho_bmp_mono. They then copy
 * the caller's top-first rows bottom-up into a zeroed buffer, padding each to a 4-byte stride. The
 * contiguous-rows writer only builds a row-pointer list and passes it to the pointer writer.
 */
#include "printing/raster/bmp.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Limits shared by the reader and the writers: width up to 65536 dots and height up to 1048576
// rows.
constexpr std::uint32_t CABECALHO = CABECALHO_BMP_MONO;
constexpr std::uint32_t LARGURA_MAXIMA = 1u << 16;
constexpr std::uint32_t ALTURA_MAXIMA = 1u << 20;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void poe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void poe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::optional<VistaBmp> VistaBmp::le(std::string_view texto) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(texto.data());
    const std::size_t n = texto.size();
    if (n < CABECALHO || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t tamanhoInfo = le32(b + 14);
    // The info header must be at least 40 bytes and must fit in the data; longer info headers are
    // accepted, and only their first fields are read.
    if (tamanhoInfo < 40 || 14 + static_cast<std::size_t>(tamanhoInfo) > n) return std::nullopt;
    const auto largura = static_cast<std::int32_t>(le32(b + 18));
    const auto altura = static_cast<std::int32_t>(le32(b + 22));
    // Requires planes 1, bit count 1 and compression 0 (none).
    if (le16(b + 26) != 1 || le16(b + 28) != 1 || le32(b + 30) != 0) return std::nullopt;
    if (largura <= 0 || static_cast<std::uint32_t>(largura) > LARGURA_MAXIMA) return std::nullopt;
    // INT32_MIN is refused because negating it overflows; otherwise a negative height means
    // top-down rows, and its magnitude is the row count.
    if (altura == std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    const std::uint32_t linhas = static_cast<std::uint32_t>(altura < 0 ? -altura : altura);
    if (linhas > ALTURA_MAXIMA) return std::nullopt;
    const std::uint32_t offset = le32(b + 10);
    // Kept in 64 bits so that offset + passo × linhas cannot wrap: at the limits the stride is
    // 8192, and 8192 × 1048576 = 8589934592 exceeds 32 bits.
    const std::uint64_t passo = (static_cast<std::uint64_t>(largura) + 31) / 32 * 4;
    // Pixels must start after both headers, leaving room for a palette in between.
    if (offset < 14 + tamanhoInfo || offset > n) return std::nullopt;
    if (static_cast<std::uint64_t>(offset) + passo * linhas > n) return std::nullopt;
    VistaBmp v;
    v.dados_ = b + offset;
    v.largura_ = static_cast<std::uint32_t>(largura);
    v.altura_ = linhas;
    v.passo_ = static_cast<std::uint32_t>(passo);
    v.deBaixoParaCima_ = altura > 0;
    // The palette follows the info header when the offset leaves room.
    const std::size_t paleta = 14 + static_cast<std::size_t>(tamanhoInfo);
    // A set bit counts as light when entry 1's R+G+B is at least entry 0's; without room for two
    // 4-byte entries, the default true stays. Example: black then white gives 765 ≥ 0, so true.
    if (paleta + 8 <= offset) {
        const int claro0 = b[paleta] + b[paleta + 1] + b[paleta + 2];
        const int claro1 = b[paleta + 4] + b[paleta + 5] + b[paleta + 6];
        v.bitClaro_ = claro1 >= claro0;
    }
    return v;
}

const std::uint8_t* VistaBmp::linha(std::uint32_t y) const {
    if (y >= altura_) return nullptr;
    // y counts from the top. With bottom-up storage and 10 rows, y = 0 reads stored row 9.
    const std::uint32_t guardada = deBaixoParaCima_ ? altura_ - 1 - y : y;
    return dados_ + static_cast<std::size_t>(guardada) * passo_;
}

bool VistaBmp::bit(std::uint32_t x, std::uint32_t y) const {
    if (x >= largura_ || y >= altura_) return false;
    // Byte x / 8, most significant bit first: x = 10 reads bit 5 of byte 1.
    return (linha(y)[x >> 3] >> (7 - (x & 7))) & 1u;
}

std::optional<std::vector<std::uint8_t>> grava_bmp_mono(std::uint32_t largura, std::uint32_t altura,
                                                        const std::uint8_t* linhas, std::uint32_t bytesPorLinha) {
    // A null row pointer is allowed only for zero rows. The height limit is checked before the
    // pointer vector is sized.
    if (altura > 0 && linhas == nullptr) return std::nullopt;
    if (altura > ALTURA_MAXIMA) return std::nullopt;
    std::vector<const std::uint8_t*> ponteiros(altura);
    // Row y starts y × bytesPorLinha bytes in, computed in size_t.
    for (std::uint32_t y = 0; y < altura; ++y) ponteiros[y] = linhas + static_cast<std::size_t>(y) * bytesPorLinha;
    return grava_bmp_mono(largura, ponteiros, bytesPorLinha);
}

// Writes nothing and returns false when the sizes are out of range or the file would exceed 32
// bits; b must hold 62 bytes. Zero height is allowed. After the memset only non-zero fields are
// set, so compression, image size, resolutions and colour counts stay 0.
bool escreve_cabecalho_bmp_mono(std::uint8_t* b, std::uint32_t largura, std::uint32_t altura) {
    if (largura == 0 || largura > LARGURA_MAXIMA || altura > ALTURA_MAXIMA) return false;
    const std::uint32_t passo = (largura + 31) / 32 * 4;
    const std::uint64_t total = CABECALHO + static_cast<std::uint64_t>(passo) * altura;
    if (total > std::numeric_limits<std::uint32_t>::max()) return false;
    std::memset(b, 0, CABECALHO);
    b[0] = 'B';
    b[1] = 'M';
    poe32(b + 2, static_cast<std::uint32_t>(total));
    poe32(b + 10, CABECALHO);
    poe32(b + 14, 40);
    poe32(b + 18, largura);
    poe32(b + 22, altura);
    poe16(b + 26, 1);
    poe16(b + 28, 1);
    // Palette: entry 0 black, entry 1 white.
    b[58] = 0xFF;
    b[59] = 0xFF;
    b[60] = 0xFF;
    return true;
}

std::optional<std::vector<std::uint8_t>> grava_bmp_mono(std::uint32_t largura,
                                                        const std::vector<const std::uint8_t*>& linhas,
                                                        std::uint32_t bytesPorLinha) {
    // Clamped before the range check below, so the cast to 32 bits cannot truncate an oversized
    // list that is about to be rejected.
    const std::uint32_t altura = static_cast<std::uint32_t>(std::min<std::size_t>(linhas.size(), ALTURA_MAXIMA + 1));
    if (largura == 0 || largura > LARGURA_MAXIMA || linhas.size() > ALTURA_MAXIMA) return std::nullopt;
    // Each source row must hold every dot: 100 dots need at least 13 bytes.
    if (bytesPorLinha < (largura + 7) / 8) return std::nullopt;
    const std::uint32_t passo = (largura + 31) / 32 * 4;
    const std::uint64_t total = CABECALHO + static_cast<std::uint64_t>(passo) * altura;
    if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::vector<std::uint8_t> bmp;
    // A failed allocation becomes an empty result instead of an exception.
    try {
        bmp.resize(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::uint8_t* b = bmp.data();
    // The same limits were checked above, so this cannot return false here.
    escreve_cabecalho_bmp_mono(b, largura, altura);
    // Rows bottom-up, each padded to the stride (the padding is already 0),
    // written in place.
    const std::uint32_t copia = std::min(passo, bytesPorLinha);
    std::uint8_t* destino = b + CABECALHO;
    // y runs from the last source row down to 0 while destino moves forward, so the top row ends
    // up last in the file.
    for (std::uint32_t y = altura; y-- > 0; destino += passo) std::memcpy(destino, linhas[y], copia);
    return bmp;
}
