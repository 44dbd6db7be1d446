// The PDF copy of a receipt: the 1-bit BMP drawn on pages of at most
// 14,400 rows (one dot per PDF unit), through libharu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::uint32_t LINHAS_POR_PAGINA_PDF = 14400;

// The CCITT group 4 bytes of a 1-bit picture (K -1, 1 is black): `altura`
// rows of `passo` bytes, `largura` pixels each, the most significant bit
// first; the last row in memory is the top. As libharu writes them: two
// end-of-line codes close the data and a last partial byte is dropped.
std::string codifica_ccitt_g4(const std::uint8_t* dados, std::uint32_t largura, std::uint32_t altura,
                              std::uint32_t passo);

// The PDF document of a BMP, in memory; nothing on the failures below.
std::optional<std::string> gera_pdf_bmp(const std::uint8_t* bmp, std::size_t tamanho);

// Writes the BMP as a PDF file at `caminho` (atomically). 0 when written;
// 1 when there is no image (no bytes, a BMP that is not a sound 1-bit
// image, or one without rows) or any libharu step fails, which is logged.
// On failure no file is written.
int grava_pdf_bmp(const std::string& caminho, const std::uint8_t* bmp, std::size_t tamanho);
inline int grava_pdf_bmp(const std::string& caminho, const std::vector<std::uint8_t>& bmp) {
    return grava_pdf_bmp(caminho, bmp.data(), bmp.size());
}
