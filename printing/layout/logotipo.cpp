// The "header" element: the logo beside the header text when it is small,
// above it otherwise, read from a 1-bit BMP into ESC * bands.
#include "core/arquivos.h"
#include "printing/layout/layout.h"
#include "printing/raster/bmp.h"

#include <algorithm>

namespace {

// Widest logo, in dots, that is used at all; a wider BMP gives no logo, either beside or above the
// text.
constexpr std::uint32_t LARGURA_PAPEL = 576;
// A logo whose width and height are both at most this many dots goes beside the header text; any
// other logo that fits the paper goes above it.
constexpr std::uint32_t LADO_MAXIMO = 210;
// Dots counted as one text column when a logo's width is turned into columns (k and colunasLogo).
constexpr std::uint32_t LARGURA_COLUNA = 9;

}  // namespace

// Rounds the width up to the multiple, then cuts the image into 24-row bands; each band is a
// 5-byte header followed by 3 bytes per dot column, one byte per 8 rows. Columns beyond the image
// and rows beyond its last line stay blank, so a 50-row image gives three bands, the last holding
// only 2 real rows.
std::optional<LogoBandas> le_logo_bandas(std::string_view bmp, std::uint32_t multiploLargura) {
    // Every size is checked before a pixel is read; a bad file gives no logo.
    std::optional<VistaBmp> v = VistaBmp::le(bmp);
    // A zero multiple is refused here because the rounding below divides by it.
    if (!v || v->largura() > LARGURA_PAPEL || multiploLargura == 0) return std::nullopt;
    LogoBandas l;
    // Example: width 100, multiple 9: (100 + 8) / 9 * 9 = 12 * 9 = 108 dots; with multiple 1 the
    // width is unchanged.
    const std::uint32_t largura = (v->largura() + multiploLargura - 1) / multiploLargura * multiploLargura;
    l.largura = static_cast<std::int32_t>(largura);
    l.altura = static_cast<std::int32_t>(v->altura());
    l.larguraImagem = static_cast<std::int32_t>(v->largura());
    for (std::uint32_t topo = 0; topo < v->altura(); topo += 24) {
        // The width goes low byte first, then high byte; 108 gives 108 and 0.
        std::string banda = {'\x1B', '\x2A', '\x21', static_cast<char>(largura & 0xFF), static_cast<char>(largura >> 8)};
        banda.reserve(5 + 3 * largura);
        for (std::uint32_t x = 0; x < largura; ++x) {
            for (int parte = 0; parte < 3; ++parte) {
                unsigned char b = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    // Bit 0 of each byte, the 0x80 bit, is the top row of its group of 8.
                    const std::uint32_t y = topo + static_cast<std::uint32_t>(parte * 8 + bit);
                    // A dot where the file's bit is 0 (outside the image: none).
                    if (x < v->largura() && y < v->altura() && !v->bit(x, y)) b |= static_cast<unsigned char>(0x80 >> bit);
                }
                banda.push_back(static_cast<char>(b));
            }
        }
        l.bandas.push_back(std::move(banda));
    }
    return l;
}

// The logo is read from caminhoLogotipo_ with its base directory expanded. A large one is written
// at once, band by band. A small one is kept as lateral, and the content is interpreted in a child
// context narrowed by the logo's k columns. The child's lines are then merged with the bands row
// by row, with the shorter of the two centred vertically against the longer.
void ContextLayout::elementoHeader(const LayoutNode& no, const NoXmlSimples* dados) {
    std::optional<LogoBandas> lateral;
    std::uint32_t k = 0;
    if (std::optional<std::string> arquivo = pega_dados_arquivo(expande_basedir(caminhoLogotipo_))) {
        std::optional<VistaBmp> v = VistaBmp::le(*arquivo);
        if (v && v->largura() <= LARGURA_PAPEL) {
            if (v->largura() <= LADO_MAXIMO && v->altura() <= LADO_MAXIMO) {
                lateral = le_logo_bandas(*arquivo, LARGURA_COLUNA);
                // Example: 100 dots rounded to 108 gives k = 12 columns.
                if (lateral) k = static_cast<std::uint32_t>(lateral->largura) / LARGURA_COLUNA;
            } else if (std::optional<LogoBandas> topo = le_logo_bandas(*arquivo, 1)) {
                // A large logo goes above the text, centred, band by band.
                insere(std::string_view("\x1B\x40\x1B\x21\x01\x1B\x33\x12\x1B\x61\x01", 11));
                // Image width in columns, rounded up: 100 dots gives 12.
                const std::uint32_t colunasLogo = (static_cast<std::uint32_t>(topo->larguraImagem) + LARGURA_COLUNA - 1) / LARGURA_COLUNA;
                for (const std::string& banda : topo->bandas) {
                    if (coluna_ % colunas_ != 0) fimDeLinha(false);
                    insere(banda);
                    insere("\n", 1);
                    // Adding the logo's columns leaves the line marked as used, so the next band's
                    // check above closes it first.
                    coluna_ += colunasLogo;
                }
                insere("\n", 1);
            }
        }
    }
    ContextLayout filho(this);
    // Example: 64 - 12 = 52 columns. The width never drops to 0, because column counts are taken
    // modulo this width.
    filho.colunas_ = colunas_ > k ? colunas_ - k : 1;
    if (no.conteudo()) filho.interpreta(*no.conteudo(), dados);
    insere(std::string_view("\x1B\x40\x1B\x21\x01\x1B\x33\x12", 8));
    if (lateral) insere(std::string_view("\x1B\x61\x00", 3));

    // There is one line start per child line, so t is at least 1. Example: b = 5, t = 2 gives t0 =
    // 1 (text on rows 1 and 2). t = 7, b = 3 gives b0 = 2 (bands on rows 2 to 4).
    const std::size_t t = filho.iniciosLinha_.size();
    const std::size_t b = lateral ? lateral->bandas.size() : 0;
    const std::size_t t0 = b > t ? (b - t) / 2 : 0;
    const std::size_t b0 = t > b ? (t - b) / 2 : 0;
    // Stops at the first row that has neither a band nor any text bytes.
    for (std::size_t r = 0;; ++r) {
        const std::string* banda = (lateral && r >= b0 && r - b0 < b) ? &lateral->bandas[r - b0] : nullptr;
        std::string_view fatia;
        if (r >= t0 && r - t0 < t) {
            // Line starts are clamped to the output size, and the last line runs to the end of the
            // output.
            const std::size_t inicio = std::min<std::size_t>(filho.iniciosLinha_[r - t0], filho.saida_.size());
            const std::size_t fim = r - t0 + 1 < t ? std::min<std::size_t>(filho.iniciosLinha_[r - t0 + 1], filho.saida_.size())
                                                   : filho.saida_.size();
            if (fim > inicio) fatia = std::string_view(filho.saida_).substr(inicio, fim - inicio);
        }
        if (fatia.empty() && banda == nullptr) break;
        if (banda != nullptr) {
            if (coluna_ % colunas_ != 0) fimDeLinha(true);
            insere(*banda);
        } else {
            // A row without a band gets k spaces, so its text stays in line with the rows beside
            // the logo.
            insere(std::string(k, ' '));
        }
        coluna_ += k;
        // The child's bytes are written with accounting but not interpreted again.
        if (!fatia.empty()) escreveTexto(fatia, 1);
    }
}
