// Barcodes (CODE128, EAN-13, ITF) and QR symbols of the virtual printer.
// Unlike text they are not collected into the line: they are drawn
// straight into the ring, band after band, as the stream is read.
#include "printing/raster/impressora_virtual.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

// Bar and space widths of the 107 CODE128 symbols (values 0 to 105 and
// the stop), as in the standard's table.
constexpr const char* LARGURAS_CODE128[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};
// Index of the stop symbol; its pattern is read as 13 modules, all others as 11.
constexpr int PARADA_CODE128 = 106;

// Pattern of one symbol: bit i is module i (1 = bar).
constexpr std::uint16_t padrao_code128(int valor) {
    std::uint16_t padrao = 0;
    int modulo = 0;
    bool barra = true;
    // Digits alternate bar and space widths, starting with a bar, and each digit covers that many
    // modules. A width string "3112" would set modules 0-2 and 4, giving 0x17.
    for (const char* p = LARGURAS_CODE128[valor]; *p != 0; ++p) {
        for (int i = 0; i < *p - '0'; ++i, ++modulo)
            if (barra) padrao = static_cast<std::uint16_t>(padrao | (1u << modulo));
        barra = !barra;
    }
    return padrao;
}
// Checks at compile time that the 13-module stop pattern comes out as expected.
static_assert(padrao_code128(PARADA_CODE128) == 0x1AE3);

// Value of a byte in sets A and B (-1: not encodable); bytes 195-206 give
// the values 95-106 directly (function and code-switch values).
int valor_code128(int conjunto, std::uint8_t b) {
    // Tested before the set, so bytes 195-206 mean the same in A and B: byte 200 gives value 100.
    if (b >= 195 && b <= 206) return b - 100;
    if (conjunto == 0) {
        // Set A: control bytes 0-31 give 64-95 and bytes 32-95 give 0-63, so 'A' (65) is 33; lower
        // case has no value.
        if (b < 32) return b + 64;
        if (b < 96) return b - 32;
        return -1;
    }
    // Set B: printable bytes 32-126 give 0-94; control bytes have no value.
    if (b >= 32 && b <= 126) return b - 32;
    return -1;
}

// EAN-13 digit patterns, written left module first.
constexpr const char* EAN_L[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                   "0110001", "0101111", "0111011", "0110111", "0001011"};
// First digit's parity: "G" marks digits 2 to 7 that use the G set.
constexpr const char* EAN_PARIDADE[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                          "LGGLLG", "LGGGLG", "LGLGLG", "LGLGGL", "LGGLGL"};
// Interleaved 2 of 5: wide elements of each digit.
constexpr const char* ITF_LARGOS[10] = {"nnwwn", "wnnnw", "nwnnw", "wwnnn", "nnwnw",
                                        "wnwnn", "nwwnn", "nnnww", "wnnwn", "nwnwn"};

// Also true for an empty vector.
bool so_digitos(const std::vector<std::uint8_t>& dados) {
    return std::all_of(dados.begin(), dados.end(), [](std::uint8_t b) { return b >= '0' && b <= '9'; });
}

// One module per character, '1' being a bar.
void poe(std::vector<bool>& modulos, const char* bits) {
    for (const char* p = bits; *p != 0; ++p) modulos.push_back(*p == '1');
}

// Dots [de, ate) of a ring row set (bit 0 leftmost).
void marca_pontos(std::array<std::uint8_t, ImpressoraVirtual::BYTES_LINHA>& linha, int de, int ate) {
    while (de < ate) {
        // Each step fills up to the end of the current byte: de = 5, ate = 12 sets bits 5-7 of
        // byte 0, then bits 0-3 of byte 1.
        const int bit = de & 7;
        const int quantos = std::min(8 - bit, ate - de);
        linha[static_cast<std::size_t>(de >> 3)] |= static_cast<std::uint8_t>(((1u << quantos) - 1u) << bit);
        de += quantos;
    }
}

// Deleters, so that the libqrencode objects are freed on every early return.
struct LiberaQr {
    void operator()(QRcode* q) const { QRcode_free(q); }
};
struct LiberaEntradaQr {
    void operator()(QRinput* q) const { QRinput_free(q); }
};

}  // namespace

// Byte-by-byte state machine for the bytes after GS k, with st.fase keeping its place between
// calls. Types below 7, or 128 and up, take data up to a zero byte; types 65-78 take a length
// byte, then that many data bytes. Any other type prints 'k' as a character and returns Repete.
// Falta is returned while more bytes are expected, and Feito once the barcode is complete.
ImpressoraVirtual::Resultado ImpressoraVirtual::gsCodigo(Interpretador& st, std::uint8_t b) {
    switch (st.fase) {
        case 0:
            // While a band is already started, the command is not taken: 'k' is printed as a
            // character instead.
            if (bandaIniciada_) {
                caractere(st, 'k');
                return Resultado::Repete;
            }
            st.parametros[0] = b;
            if (b < 7 || b >= 128) {
                st.fase = 1;
                return Resultado::Falta;
            }
            if (b >= 65 && b <= 78) {
                st.fase = 2;
                return Resultado::Falta;
            }
            caractere(st, 'k');
            return Resultado::Repete;
        case 1:
            // Data up to a zero byte; the byte after the 50th ends it too.
            if (b != 0 && st.dados.size() < TAMANHO_CODIGO) {
                st.dados.push_back(b);
                return Resultado::Falta;
            }
            break;
        case 2:
            // The stated length is capped at TAMANHO_CODIGO; a length of zero draws at once with
            // empty data.
            st.restante = std::min<std::uint32_t>(b, TAMANHO_CODIGO);
            st.fase = 3;
            if (st.restante > 0) return Resultado::Falta;
            break;
        default:
            st.dados.push_back(b);
            // Counts the data bytes down; the last one falls through to drawing.
            if (--st.restante > 0) return Resultado::Falta;
            break;
    }
    // While gravando_ is set, the bytes are consumed but nothing is drawn.
    if (!gravando_) desenhaCodigo(st.parametros[0], st.dados);
    return Resultado::Feito;
}

void ImpressoraVirtual::desenhaCodigo(std::uint8_t tipo, const std::vector<std::uint8_t>& dados) {
    // Types 5 and 70 are ITF, 73 is CODE128, and 2 and 67 are EAN-13; any other type draws
    // nothing.
    if (tipo == 5 || tipo == 70)
        desenhaItf(dados);
    else if (tipo == 73)
        desenhaCode128(dados);
    else if (tipo == 2 || tipo == 67)
        desenhaEan13(dados);
}

// Dots per module: larguraModulo_ when every module fits between x and LARGURA, otherwise the
// widest that fits, possibly 0. With 200 dots free and 101 modules, a width of 3 drops to 200 /
// 101 = 1.
int ImpressoraVirtual::moduloQueCabe(std::size_t modulos, int x) const {
    if (modulos == 0 || x >= LARGURA) return 0;
    const std::size_t livre = static_cast<std::size_t>(LARGURA - x);
    if (modulos * larguraModulo_ <= livre) return larguraModulo_;
    return static_cast<int>(livre / modulos);
}

// Builds the bars once as a ring row (leftmost dot in bit 0 of byte 0), then ORs that row into
// altura consecutive ring rows. A band is started when needed, and each band is emitted once it
// holds ALTURA_BANDA rows. A partly filled last band is emitted as well.
void ImpressoraVirtual::desenhaBarras(const std::vector<bool>& modulos, int modulo, int altura, int x0) {
    std::array<std::uint8_t, BYTES_LINHA> linha{};
    for (std::size_t i = 0; i < modulos.size(); ++i) {
        if (!modulos[i]) continue;
        for (int d = 0; d < modulo; ++d) {
            const int x = x0 + static_cast<int>(i) * modulo + d;
            if (x >= 0 && x < LARGURA) linha[static_cast<std::size_t>(x >> 3)] |= static_cast<std::uint8_t>(1u << (x & 7));
        }
    }
    const int fim = std::min(LARGURA, x0 + static_cast<int>(modulos.size()) * modulo);
    int fila = 0;
    // falhou_ stops the drawing part-way, and whatever rows were placed are still emitted.
    for (int r = 0; r < altura && !falhou_; ++r) {
        if (fila == 0) {
            if (!bandaIniciada_) iniciaBanda();
            xInicio_ = x0;
            xMaximo_ = fim;
        }
        auto& destino = anel_[static_cast<std::size_t>(linhaAnel_ + fila)];
        for (int j = 0; j < BYTES_LINHA; ++j) destino[static_cast<std::size_t>(j)] |= linha[static_cast<std::size_t>(j)];
        if (++fila == ALTURA_BANDA) {
            emiteBanda();
            fila = 0;
        }
    }
    if (fila > 0) emiteBanda();
    x_ = 0;
}

// The human-readable text is printed as ordinary characters through a fresh interpreter state,
// then the line is ended.
void ImpressoraVirtual::textoHri(const std::vector<std::uint8_t>& texto) {
    Interpretador st;
    for (std::uint8_t b : texto) caractere(st, b);
    fimDeLinha();
}

void ImpressoraVirtual::desenhaCode128(const std::vector<std::uint8_t>& dados) {
    // Data must be '{', a set letter and at least two bytes, with the cursor at the line start;
    // otherwise nothing is drawn. 'A' picks set A, 'C' set C, and any other letter set B.
    if (dados.size() < 4 || dados[0] != '{' || x_ != xInicio_) return;
    int conjunto = dados[1] == 'A' ? 0 : dados[1] == 'C' ? 2 : 1;
    std::vector<std::uint8_t> corpo(dados.begin() + 2, dados.end());
    if (conjunto != 2 && corpo.size() >= 4 && so_digitos(corpo)) {
        // All digits: set C packs them two by two.
        std::vector<std::uint8_t> pares;
        std::size_t i = 0;
        // Example: "12345" becomes 12 and 34, then value 100 (switch to B) and the byte '5', which
        // B then codes as 21.
        for (; i + 1 < corpo.size(); i += 2)
            pares.push_back(static_cast<std::uint8_t>((corpo[i] - '0') * 10 + (corpo[i + 1] - '0')));
        if (i < corpo.size()) {
            pares.push_back(100);
            pares.push_back(corpo[i]);
        }
        corpo = std::move(pares);
        conjunto = 2;
    }
    // Start symbol 103, 104 or 105 for A, B or C, which also opens the checksum.
    std::vector<int> valores{103 + conjunto};
    int soma = 103 + conjunto;
    std::vector<std::uint8_t> hri;
    int posicao = 1;
    for (std::uint8_t b : corpo) {
        int valor;
        if (conjunto == 2) {
            valor = b;
            if (valor > PARADA_CODE128) return;  // no such symbol: nothing is drawn
            // Values from 100 up are switches and add no text.
            if (valor < 100) {
                hri.push_back(static_cast<std::uint8_t>('0' + valor / 10));
                hri.push_back(static_cast<std::uint8_t>('0' + valor % 10));
            }
            // In set C, 101 switches to A and 100 to B.
            if (valor == 101) conjunto = 0;
            else if (valor == 100) conjunto = 1;
        } else {
            valor = valor_code128(conjunto, b);
            // Bytes with no value in the current set are skipped silently.
            if (valor < 0) continue;
            if (b >= 32 && b <= 128) hri.push_back(b);
            // 100 in A switches to B, 101 in B switches to A, and 99 in either switches to C.
            if (conjunto == 0 && valor == 100) conjunto = 1;
            else if (conjunto == 1 && valor == 101) conjunto = 0;
            else if (valor == 99) conjunto = 2;
        }
        valores.push_back(valor);
        // Each value is weighted by its position from 1. Start B (104) with 'A' (33) and 'B' (34):
        // 104 + 33 + 68 = 205, and 205 % 103 = 102.
        soma += posicao * valor;
        ++posicao;
    }
    valores.push_back(soma % 103);
    valores.push_back(PARADA_CODE128);

    std::vector<bool> modulos;
    for (int v : valores) {
        const std::uint16_t padrao = padrao_code128(v);
        const int n = v == PARADA_CODE128 ? 13 : 11;
        for (int i = 0; i < n; ++i) modulos.push_back((padrao >> i) & 1u);
    }
    // When the code cannot fit even one dot per module, nothing is printed, not even the text.
    const int modulo = moduloQueCabe(modulos.size(), x_);
    if (modulo == 0) return;
    // Bit 0 of posicaoHri_ puts the text above the bars and bit 1 below; both may be set.
    if (posicaoHri_ & 1) textoHri(hri);
    desenhaBarras(modulos, modulo, alturaBarras_, x_);
    if (posicaoHri_ & 2) textoHri(hri);
}

void ImpressoraVirtual::desenhaEan13(const std::vector<std::uint8_t>& dados) {
    // Only the first 12 bytes count, and they must all be digits; shorter data is padded with '0'.
    // The check digit is computed here every time, so a supplied 13th digit is dropped.
    std::vector<std::uint8_t> digitos(dados.begin(), dados.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(dados.size(), 12)));
    if (!so_digitos(digitos)) return;
    digitos.resize(12, '0');
    int soma = 0;
    // Weights alternate 1 and 3 from the first digit, and the check is (10 - sum % 10) % 10. For
    // "000000000012": 1 + 2 × 3 = 7, so the check is 3.
    for (int i = 0; i < 12; ++i) soma += (digitos[static_cast<std::size_t>(i)] - '0') * (i % 2 == 1 ? 3 : 1);
    digitos.push_back(static_cast<std::uint8_t>('0' + (10 - soma % 10) % 10));

    std::vector<bool> modulos;
    // Seven quiet modules, then the start guard 101; "1010000000" mirrors this at the end, for 109
    // modules in all.
    poe(modulos, "0000000101");
    // The first digit gets no bars of its own; it only picks which of digits 2-7 use the G set.
    const char* paridade = EAN_PARIDADE[digitos[0] - '0'];
    for (int i = 1; i <= 6; ++i) {
        const char* l = EAN_L[digitos[static_cast<std::size_t>(i)] - '0'];
        if (paridade[i - 1] == 'G') {
            // G: the R pattern (L inverted) read backwards.
            for (int j = 6; j >= 0; --j) modulos.push_back(l[j] == '0');
        } else {
            poe(modulos, l);
        }
    }
    poe(modulos, "01010");
    // Right half: each digit's L pattern inverted.
    for (int i = 7; i <= 12; ++i) {
        const char* l = EAN_L[digitos[static_cast<std::size_t>(i)] - '0'];
        for (int j = 0; j < 7; ++j) modulos.push_back(l[j] == '0');
    }
    poe(modulos, "1010000000");

    const int modulo = moduloQueCabe(modulos.size(), x_);
    if (modulo == 0) return;
    const int x0 = x_;
    // Bar height is rounded up to whole bands, so the digit band starts fresh: 30 becomes 48 if
    // ALTURA_BANDA is 24.
    const int altura = (alturaBarras_ + ALTURA_BANDA - 1) / ALTURA_BANDA * ALTURA_BANDA;
    desenhaBarras(modulos, modulo, altura, x0);
    // The digits and guard extensions are drawn only when modules are at least 2 dots wide.
    if (modulo < 2) return;

    // The digits in the band below, with the guards reaching into it.
    iniciaBanda();
    xInicio_ = x0;
    xMaximo_ = std::min(LARGURA, x0 + static_cast<int>(modulos.size()) * modulo);
    // Module indices of the bars of the start, centre and end guards, extended 12 rows into the
    // digit band.
    for (int guarda : {7, 9, 53, 55, 99, 101})
        for (int r = 0; r < 12; ++r)
            for (int d = 0; d < modulo; ++d) ponto(linhaAnel_ + r, x0 + guarda * modulo + d);
    // Offset of a digit inside its 7 modules: with modulo 2, (14 - 12) / 2 = 1 dot.
    const int centro = (7 * modulo - 12) / 2;
    // The first digit sits in the quiet zone, one module left of its centred place.
    desenhaGlifoEm(digitos[0], x0 + std::max(0, centro - modulo), linhaAnel_);
    for (int i = 1; i <= 12; ++i) {
        // Digit i starts after the 10 leading modules at 7 modules per digit, and the right half
        // adds the 5 centre modules: i = 7 starts at module 57.
        const int inicio = i <= 6 ? 10 + 7 * (i - 1) : 10 + 42 + 5 + 7 * (i - 7);
        desenhaGlifoEm(digitos[static_cast<std::size_t>(i)], x0 + inicio * modulo + centro, linhaAnel_);
    }
    // The digit band goes out at once, and the next item starts at the left edge.
    emiteBanda();
    x_ = 0;
}

void ImpressoraVirtual::desenhaItf(const std::vector<std::uint8_t>& dados) {
    // Empty or non-digit data draws nothing; odd-length data gets a '0' appended to complete the
    // last pair.
    if (dados.empty() || !so_digitos(dados)) return;
    std::vector<std::uint8_t> digitos = dados;
    if (digitos.size() % 2 != 0) digitos.push_back('0');
    std::vector<bool> modulos;
    poe(modulos, "1010");
    // Digits go in pairs: the first digit's widths are the bars, the second's the spaces,
    // interleaved, wide being 3 modules and narrow 1.
    for (std::size_t i = 0; i < digitos.size(); i += 2) {
        const char* barras = ITF_LARGOS[digitos[i] - '0'];
        const char* espacos = ITF_LARGOS[digitos[i + 1] - '0'];
        for (int e = 0; e < 5; ++e) {
            for (int k = 0; k < (barras[e] == 'w' ? 3 : 1); ++k) modulos.push_back(true);
            for (int k = 0; k < (espacos[e] == 'w' ? 3 : 1); ++k) modulos.push_back(false);
        }
    }
    poe(modulos, "11101");
    // Drawn from the paper's left edge; narrowed like the other barcodes
    // when it would not fit, and clipped at the edge.
    const int modulo = moduloQueCabe(modulos.size(), 0);
    if (modulo == 0) return;
    desenhaBarras(modulos, modulo, alturaBarras_, 0);
}

// ---------------------------------------------------------------------------
// QR symbols

ImpressoraVirtual::Resultado ImpressoraVirtual::gsFuncao(Interpretador& st, std::uint8_t b) {
    // Until phase 3 the bytes are the function header, handled by cabecalhoFuncao; after that
    // st.indice counts the st.total parameter bytes.
    if (st.fase < 3) return cabecalhoFuncao(st, b);
    // Only function 'k' with at least three bytes is acted on; other functions are read through
    // and ignored.
    const bool qr = st.parametros[0] == 'k' && st.total >= 3;
    // The first three parameter bytes are kept in parametros[3..5]. For "1P0" the remaining bytes
    // are appended to dadosQr_, up to TAMANHO_QR.
    if (st.indice < 3) {
        st.parametros[3 + st.indice] = b;
    } else if (qr && st.parametros[3] == '1' && st.parametros[4] == 'P' && st.parametros[5] == '0') {
        if (dadosQr_.size() < TAMANHO_QR) dadosQr_.push_back(b);
    }
    ++st.indice;
    if (st.indice < st.total) return Resultado::Falta;
    // Acts only after the whole function is read, and only for the '1' group: 'C' sets the module
    // size, 'E' sets the error level from '0'-'3' (clamped, so '5' gives 3), and 'Q' prints the
    // stored data.
    if (!qr || st.parametros[3] != '1') return Resultado::Feito;
    const std::uint8_t n = st.parametros[5];
    switch (st.parametros[4]) {
        case 'C': moduloQr_ = n; break;
        case 'E': nivelQr_ = static_cast<std::uint8_t>(std::clamp(static_cast<int>(n) - '0', 0, 3)); break;
        case 'Q': imprimeQr(); break;
        default: break;
    }
    return Resultado::Feito;
}

// Takes the stored data, so the store is empty afterwards whether or not a symbol is drawn.
void ImpressoraVirtual::imprimeQr() {
    std::vector<std::uint8_t> dados;
    dados.swap(dadosQr_);
    if (gravando_ || dados.empty()) return;
    // Version 0 lets libqrencode pick the smallest version; the data goes in as one 8-bit segment.
    std::unique_ptr<QRinput, LiberaEntradaQr> entrada(QRinput_new2(0, static_cast<QRecLevel>(nivelQr_)));
    if (!entrada) return;
    if (QRinput_append(entrada.get(), QR_MODE_8, static_cast<int>(dados.size()), dados.data()) != 0) return;
    std::unique_ptr<QRcode, LiberaQr> simbolo(QRcode_encodeInput(entrada.get()));
    if (!simbolo || simbolo->width <= 0) return;  // cannot be encoded: nothing drawn
    const int largura = simbolo->width;
    // The module is at least 1 and is cut so the symbol fits right of x_. If even 1 does not fit
    // there, the symbol moves to the left edge, and if it cannot fit the paper at all, nothing is
    // drawn. Width 25 at x_ 500 with LARGURA 576 allows 76 / 25 = 3 dots.
    int modulo = std::max<int>(moduloQr_, 1);
    int cabe = (LARGURA - x_) / largura;
    if (cabe == 0) {
        x_ = 0;
        cabe = LARGURA / largura;
        if (cabe == 0) return;
    }
    modulo = std::min(modulo, cabe);
    const int x0 = x_;
    const int fim = x0 + largura * modulo;
    int fila = 0;
    // The dots of a symbol row are made once and ORed into each of its
    // ring rows (ring bytes hold the leftmost dot in bit 0).
    std::array<std::uint8_t, BYTES_LINHA> pontos{};
    for (int linha = 0; linha < largura && !falhou_; ++linha) {
        // libqrencode stores one byte per module, row after row, with bit 0 set for dark.
        const unsigned char* modulos = simbolo->data + static_cast<std::ptrdiff_t>(linha) * largura;
        pontos.fill(0);
        // Each run of dark modules is one run of dots.
        for (int c = 0; c < largura;) {
            if ((modulos[c] & 1) == 0) {
                ++c;
                continue;
            }
            const int inicio = c;
            while (c < largura && (modulos[c] & 1)) ++c;
            // The run of modules [inicio, c) becomes the dots [x0 + inicio × modulo, x0 + c ×
            // modulo), clipped to the paper.
            marca_pontos(pontos, std::max(x0 + inicio * modulo, 0), std::min(x0 + c * modulo, LARGURA));
        }
        // Each symbol row is repeated modulo times so the modules come out square, and full bands
        // are emitted as they fill.
        for (int copia = 0; copia < modulo; ++copia) {
            if (fila == 0) {
                if (!bandaIniciada_) iniciaBanda();
                xInicio_ = x0;
                xMaximo_ = fim;
            }
            // Rows that would fall past the ring are not written.
            if (linhaAnel_ + fila < LINHAS_ANEL) {
                std::uint8_t* destino = anel_[static_cast<std::size_t>(linhaAnel_ + fila)].data();
                for (int j = 0; j < BYTES_LINHA; ++j) destino[j] |= pontos[static_cast<std::size_t>(j)];
            }
            if (++fila == ALTURA_BANDA) {
                emiteBanda();
                fila = 0;
            }
        }
    }
    // The last, partly filled band goes out with the next line end.
    x_ = fim;
    if (fila > 0) {
        xInicio_ = x0;
        xMaximo_ = fim;
    }
}
