// Reading the header of a BMP image, bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

struct CabecalhoBmp {
    std::uint32_t inicioPixels = 0;  // offset of the pixel data
    std::int32_t largura = 0;
    std::int32_t altura = 0;         // rows are stored bottom-up
    std::uint16_t bitsPorPixel = 0;
    // Bytes per stored row: ((largura * bits + 31) / 32) * 4.
    std::uint32_t passoLinha = 0;
};

// Absent when the bytes are not a BMP whose header fits in them.
std::optional<CabecalhoBmp> le_cabecalho_bmp(const unsigned char* dados, std::size_t tamanho);
