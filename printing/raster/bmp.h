// 1-bit BMP files: a bounds-checked reader and the writer of the receipt
// images. Used by the logo reader, the receipt copy and the printer
// drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A checked view of a 1-bit BMP held in memory (the bytes stay the
// caller's and must outlive the view). Every row the view hands out lies
// inside the bytes it was made from.
class VistaBmp {
public:
    // Nothing unless the bytes are an uncompressed 1-bit BMP whose header
    // (size, planes, bits per pixel, width, height) is sound and whose
    // pixel rows (offset + rows × padded stride) lie within the bytes.
    // Rows may be stored bottom-up (positive height) or top-down.
    static std::optional<VistaBmp> le(std::string_view bytes);
    static std::optional<VistaBmp> le(const std::vector<std::uint8_t>& bytes) {
        return le(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    std::uint32_t largura() const { return largura_; }
    std::uint32_t altura() const { return altura_; }
    // Bytes per stored row (a multiple of 4).
    std::uint32_t passo() const { return passo_; }
    // Row y counted from the top of the picture: passo() bytes, the most
    // significant bit of each byte the leftmost dot.
    const std::uint8_t* linha(std::uint32_t y) const;
    // The raw bit of dot (x, y), y from the top; false outside the image.
    bool bit(std::uint32_t x, std::uint32_t y) const;
    // Whether a set bit shows white (palette entry 1 lighter than entry 0).
    bool bitClaro() const { return bitClaro_; }
    // The pixel data as stored (bottom row first when bottom-up).
    const std::uint8_t* dados() const { return dados_; }
    bool deBaixoParaCima() const { return deBaixoParaCima_; }

private:
    const std::uint8_t* dados_ = nullptr;
    std::uint32_t largura_ = 0;
    std::uint32_t altura_ = 0;
    std::uint32_t passo_ = 0;
    bool deBaixoParaCima_ = true;
    bool bitClaro_ = true;
};

// The 62-byte header of the BMP below for `altura` rows of `largura` dots
// (rows bottom-up), written at `destino`. False, and nothing written, when
// the sizes are out of range.
inline constexpr std::uint32_t CABECALHO_BMP_MONO = 62;
bool escreve_cabecalho_bmp_mono(std::uint8_t* destino, std::uint32_t largura, std::uint32_t altura);

// The BMP of a 1-bit image (rows top first, `bytesPorLinha` bytes each,
// most significant bit leftmost, 1 = white): the 62-byte header with a
// black and a white palette entry, then the rows bottom-up, each padded to
// a multiple of 4 bytes. Nothing when the sizes do not add up or the
// memory cannot be had.
std::optional<std::vector<std::uint8_t>> grava_bmp_mono(std::uint32_t largura, std::uint32_t altura,
                                                        const std::uint8_t* linhas, std::uint32_t bytesPorLinha);
// The same with the rows anywhere in memory: one pointer per row, top first.
std::optional<std::vector<std::uint8_t>> grava_bmp_mono(std::uint32_t largura,
                                                        const std::vector<const std::uint8_t*>& linhas,
                                                        std::uint32_t bytesPorLinha);
