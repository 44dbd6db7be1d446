// Helpers of the printing tests: rendering a stream to a picture, reading
// its dots, and running the command-line decoders (zbarimg, pdfinfo,
// pdftoppm) on files in a temporary folder.
#pragma once

#include "printing/raster/bmp.h"
#include "printing/raster/impressora_virtual.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace apoio {

// A rendered picture: rows top first, true = black.
struct Imagem {
    int largura = 0;
    int altura = 0;
    std::vector<bool> preto;
    bool em(int x, int y) const {
        return x >= 0 && y >= 0 && x < largura && y < altura && preto[static_cast<std::size_t>(y * largura + x)];
    }
    bool operator==(const Imagem&) const = default;
    // Columns [x0, x1) of the black dots, or {-1, -1} when none.
    std::pair<int, int> extensao() const {
        int a = -1, b = -1;
        for (int y = 0; y < altura; ++y)
            for (int x = 0; x < largura; ++x)
                if (em(x, y)) {
                    if (a < 0 || x < a) a = x;
                    if (x + 1 > b) b = x + 1;
                }
        return {a, b};
    }
    int pretosNaLinha(int y) const {
        int n = 0;
        for (int x = 0; x < largura; ++x) n += em(x, y);
        return n;
    }
};

inline std::optional<Imagem> da_bmp(const std::vector<std::uint8_t>& bmp) {
    std::optional<VistaBmp> v = VistaBmp::le(bmp);
    if (!v) return std::nullopt;
    Imagem im;
    im.largura = static_cast<int>(v->largura());
    im.altura = static_cast<int>(v->altura());
    im.preto.resize(static_cast<std::size_t>(im.largura) * static_cast<std::size_t>(im.altura));
    for (int y = 0; y < im.altura; ++y)
        for (int x = 0; x < im.largura; ++x)
            im.preto[static_cast<std::size_t>(y * im.largura + x)] =
                v->bit(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) != v->bitClaro();
    return im;
}

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

inline std::optional<std::vector<std::uint8_t>> bmp_de(const std::string& fluxo, bool latin1 = false) {
    ImpressoraVirtual iv;
    iv.defineTextoLatin1(latin1);
    return iv.FinalizaBufferImagem(fluxo);
}

inline Imagem renderiza(const std::string& fluxo, bool latin1 = false) {
    auto bmp = bmp_de(fluxo, latin1);
    if (!bmp) return Imagem{};
    return da_bmp(*bmp).value_or(Imagem{});
}

// A PBM copy with a white margin, for the barcode decoder.
inline void grava_pbm(const Imagem& im, const std::string& caminho, int margem = 40) {
    const int w = im.largura + 2 * margem, h = im.altura + 2 * margem;
    std::ofstream f(caminho, std::ios::binary);
    f << "P4\n" << w << " " << h << "\n";
    const int passo = (w + 7) / 8;
    std::vector<unsigned char> linha(static_cast<std::size_t>(passo));
    for (int y = 0; y < h; ++y) {
        std::fill(linha.begin(), linha.end(), 0);
        for (int x = 0; x < w; ++x)
            if (im.em(x - margem, y - margem)) linha[static_cast<std::size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
        f.write(reinterpret_cast<const char*>(linha.data()), passo);
    }
}

inline std::string executa(const std::string& comando) {
    std::string saida;
    FILE* p = popen(comando.c_str(), "r");
    if (p == nullptr) return saida;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) saida.append(buf, n);
    pclose(p);
    return saida;
}

// Decoded symbols as zbarimg prints them ("CODE-128:ABC-123"), one a line.
inline std::string decodifica(const Imagem& im, const std::string& pasta) {
    const std::string arquivo = pasta + "/simbolo.pbm";
    grava_pbm(im, arquivo);
    std::string s = executa("zbarimg -q '" + arquivo + "' 2>/dev/null");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Reads a binary PBM (P4) as pdftoppm -mono writes it.
inline std::optional<Imagem> le_pbm(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::string magia;
    Imagem im;
    if (!(f >> magia >> im.largura >> im.altura) || magia != "P4") return std::nullopt;
    f.get();
    const int passo = (im.largura + 7) / 8;
    std::vector<unsigned char> linha(static_cast<std::size_t>(passo));
    im.preto.resize(static_cast<std::size_t>(im.largura) * static_cast<std::size_t>(im.altura));
    for (int y = 0; y < im.altura; ++y) {
        if (!f.read(reinterpret_cast<char*>(linha.data()), passo)) return std::nullopt;
        for (int x = 0; x < im.largura; ++x)
            im.preto[static_cast<std::size_t>(y * im.largura + x)] = (linha[static_cast<std::size_t>(x / 8)] >> (7 - x % 8)) & 1;
    }
    return im;
}

// Reads a binary PGM (P5, 8 bits) as pdftoppm -gray writes it; a dot is
// black below half grey. (pdftoppm -mono dithers the grey of its image
// scaling, so its dots do not map one to one.)
inline std::optional<Imagem> le_pgm(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::string magia;
    int maximo = 0;
    Imagem im;
    if (!(f >> magia >> im.largura >> im.altura >> maximo) || magia != "P5" || maximo != 255) return std::nullopt;
    f.get();
    std::vector<unsigned char> linha(static_cast<std::size_t>(im.largura));
    im.preto.resize(static_cast<std::size_t>(im.largura) * static_cast<std::size_t>(im.altura));
    for (int y = 0; y < im.altura; ++y) {
        if (!f.read(reinterpret_cast<char*>(linha.data()), im.largura)) return std::nullopt;
        for (int x = 0; x < im.largura; ++x) im.preto[static_cast<std::size_t>(y * im.largura + x)] = linha[static_cast<std::size_t>(x)] < 128;
    }
    return im;
}

}  // namespace apoio
