// The receipt's PDF copy made from its 1-bit BMP image.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

std::optional<std::string> pdf_do_bmp(const unsigned char* bmp, std::size_t tamanho);
