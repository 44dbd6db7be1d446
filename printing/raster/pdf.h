// The PDF copy of a receipt: the 1-bit BMP drawn on pages of at most
// 14,400 rows (one dot per PDF unit), through libharu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::uint32_t LINHAS_POR_PAGINA_PDF = 14400;

// The PDF document of a BMP, in memory; nothing on the failures below. The
// text is a buffer of the thread's receipt store: a caller done with it
// may give it back (memoria_recibo::devolve).
std::optional<std::string> gera_pdf_bmp(const std::uint8_t* bmp, std::size_t tamanho);

// Writes the BMP as a PDF file at `caminho` (atomically). 0 when written;
// 1 when there is no image (no bytes, a BMP that is not a sound 1-bit
// image, or one without rows) or any libharu step fails, which is logged.
// On failure no file is written.
int grava_pdf_bmp(const std::string& caminho, const std::uint8_t* bmp, std::size_t tamanho);
inline int grava_pdf_bmp(const std::string& caminho, const std::vector<std::uint8_t>& bmp) {
    return grava_pdf_bmp(caminho, bmp.data(), bmp.size());
}
