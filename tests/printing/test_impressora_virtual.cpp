// The virtual printer: text placement, wrapping, sizes, justification,
// encodings, feeds, rules, bit images, page areas, streams fed in pieces
// and renders on several threads at once.
#include "apoio_raster.h"
#include "printing/raster/glifos.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using apoio::bytes;
using apoio::Imagem;
using apoio::renderiza;

// True when the cell at (x0, y0) shows the glyph's rows 0-19 (columns
// 0-11 of a "Sans Serif" cell).
bool mostra_glifo(const Imagem& im, int x0, int y0, unsigned char g) {
    // Column c of the cell is bit c + 1 of the glyph's row word, so bit 0 is never checked. A row
    // word of 0b110 means columns 0 and 1 are black.
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 12; ++c) {
            const bool esperado = (GLIFOS_RASTER[g][r] >> (c + 1)) & 1u;
            if (im.em(x0 + c, y0 + r) != esperado) return false;
        }
    return true;
}

// One line is a 24-row band, 576 dots wide. Glyphs start at row 4, so rows 0 to 3 stay blank, and
// cells sit 12 dots apart. Three cells end at x = 36, which bounds the second value of extensao.
TEST(ImpressoraVirtual, TextoNumaBandaComOsGlifosNasLinhas4a23) {
    Imagem im = renderiza("ABC\n");
    ASSERT_EQ(im.largura, 576);
    ASSERT_EQ(im.altura, 24);
    EXPECT_TRUE(mostra_glifo(im, 0, 4, 'A'));
    EXPECT_TRUE(mostra_glifo(im, 12, 4, 'B'));
    EXPECT_TRUE(mostra_glifo(im, 24, 4, 'C'));
    for (int y = 0; y < 4; ++y) EXPECT_EQ(im.pretosNaLinha(y), 0) << y;
    EXPECT_EQ(im.extensao().second <= 36, true);
}

// 576 / 12 = 48 cells fit on a line, so the 49th character opens a second band. That band appears
// only once a line end arrives.
TEST(ImpressoraVirtual, LinhaCheiaQuebraNoQuadragesimoNonoCaractere) {
    const std::string linha(49, 'M');
    Imagem semFim = renderiza(linha);
    EXPECT_EQ(semFim.altura, 24) << "the first 48 characters are drawn, the 49th waits for a line end";
    Imagem im = renderiza(linha + "\n");
    ASSERT_EQ(im.altura, 48);
    EXPECT_TRUE(mostra_glifo(im, 47 * 12, 4, 'M'));
    EXPECT_TRUE(mostra_glifo(im, 0, 24 + 4, 'M'));
    // x = 17 lies in the second cell of the second line, which must be blank.
    EXPECT_FALSE(im.em(12 + 5, 24 + 10)) << "only one character on the second line";
}

// ESC ! 16 makes one line two bands tall. With ESC ! 32, four M's must end between 72 and 96,
// which fits 24-dot cells. ESC ! 1 fits 64 characters (9 dots each) and wraps the 65th.
TEST(ImpressoraVirtual, TamanhosEFontes) {
    // Double height: two bands.
    Imagem alta = renderiza(bytes({0x1B, '!', 16}) + "A\n");
    EXPECT_EQ(alta.altura, 48);
    // Double width doubles the cell.
    Imagem larga = renderiza(bytes({0x1B, '!', 32}) + "MMMM\n");
    EXPECT_GT(larga.extensao().second, 3 * 24);
    EXPECT_LE(larga.extensao().second, 4 * 24);
    // The condensed font takes 64 characters a line.
    Imagem pequena = renderiza(bytes({0x1B, '!', 1}) + std::string(64, 'M') + "\n");
    EXPECT_EQ(pequena.altura, 24);
    Imagem pequena65 = renderiza(bytes({0x1B, '!', 1}) + std::string(65, 'M') + "\n");
    EXPECT_EQ(pequena65.altura, 48);
    // GS ! 0x11: double both ways.
    Imagem gs = renderiza(bytes({0x1D, '!', 0x11}) + "A\n");
    EXPECT_EQ(gs.altura, 48);
}

// Emphasis only has to add black dots. Underline 1 fills row 23 under both 12-dot cells (24 dots)
// and leaves row 22 blank; underline 2 also fills row 22.
TEST(ImpressoraVirtual, EnfaseESublinhado) {
    Imagem normal = renderiza("I\n");
    Imagem negrito = renderiza(bytes({0x1B, 'E', 1}) + "I\n");
    int a = 0, b = 0;
    for (int y = 0; y < 24; ++y) {
        a += normal.pretosNaLinha(y);
        b += negrito.pretosNaLinha(y);
    }
    EXPECT_GT(b, a);
    Imagem sub = renderiza(bytes({0x1B, '-', 1}) + "ab\n");
    EXPECT_EQ(sub.pretosNaLinha(23), 24);
    EXPECT_EQ(sub.pretosNaLinha(22), 0);
    Imagem sub2 = renderiza(bytes({0x1B, '-', 2}) + "ab\n");
    EXPECT_EQ(sub2.pretosNaLinha(22), 24);
}

// Right alignment: 576 - 24 = 552 is a whole byte (69 × 8), so the text lands exactly there.
// Centring: 276 is rounded down to 272.
TEST(ImpressoraVirtual, CentradoEAlinhadoADireitaPorBytesInteiros) {
    Imagem esquerda = renderiza("AB\n");
    Imagem centro = renderiza(bytes({0x1B, 'a', 1}) + "AB\n");
    Imagem direita = renderiza(bytes({0x1B, 'a', 2}) + "AB\n");
    // 24 dots of content: centred at 288 - 12 = 276, moved by 34 whole bytes.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
            EXPECT_EQ(centro.em(272 + x, y), esquerda.em(x, y));
            EXPECT_EQ(direita.em(552 + x, y), esquerda.em(x, y));
        }
    EXPECT_LT(centro.extensao().first, 272 + 12);
    EXPECT_GE(centro.extensao().first, 272);
}

TEST(ImpressoraVirtual, Utf8ELatin1) {
    // FS ( C with function 0x30 and value 2 selects UTF-8 for the rest of the stream.
    const std::string utf8 = bytes({0x1C, '(', 'C', 2, 0, 0x30, 2});
    // U+00E7 is drawn with Latin-1 glyph 0xE7.
    Imagem cedilha = renderiza(utf8 + bytes({0xC3, 0xA7}) + "\n");
    EXPECT_TRUE(mostra_glifo(cedilha, 0, 4, 0xE7));
    // The invalid pair C3 28 is consumed whole as one blank, so 'x' lands in the second cell. A
    // lone byte 200 gives one blank too.
    Imagem invalido = renderiza(utf8 + bytes({0xC3, 0x28}) + "x\n");
    EXPECT_TRUE(mostra_glifo(invalido, 0, 4, ' '));
    EXPECT_TRUE(mostra_glifo(invalido, 12, 4, 'x')) << "the pair draws one blank";
    Imagem solto = renderiza(utf8 + bytes({200}) + "x\n");
    EXPECT_TRUE(mostra_glifo(solto, 0, 4, ' '));
    EXPECT_TRUE(mostra_glifo(solto, 12, 4, 'x'));
    // Single-byte mode draws the Latin-1 glyph.
    Imagem latin1 = renderiza(bytes({0xE9}) + "\n");
    EXPECT_TRUE(mostra_glifo(latin1, 0, 4, 0xE9));
    // Text converted to Latin-1 keeps its glyphs even after a UTF-8
    // selection.
    Imagem convertido = renderiza(utf8 + bytes({'P', 'e', 0xF1, 'a'}) + "\n", true);
    EXPECT_TRUE(mostra_glifo(convertido, 24, 4, 0xF1));
    Imagem naoConvertido = renderiza(utf8 + bytes({'P', 'e', 0xF1, 'a'}) + "\n", false);
    EXPECT_TRUE(mostra_glifo(naoConvertido, 24, 4, ' '));
}

TEST(ImpressoraVirtual, AvancoReguaEImagemDeBits) {
    // The feed after the line adds only blank rows: everything below the first band is white.
    Imagem avanco = renderiza("A\n" + bytes({0x1B, 'd', 3}));
    ASSERT_EQ(avanco.altura, 48);
    for (int y = 24; y < 48; ++y) EXPECT_EQ(avanco.pretosNaLinha(y), 0);

    // GS - draws one row of 576 black dots.
    Imagem regua = renderiza(bytes({0x1D, '-'}));
    ASSERT_EQ(regua.altura, 1);
    EXPECT_EQ(regua.pretosNaLinha(0), 576);

    // A 24-dot image 576 columns wide with every bit set. The test expects 573 black dots per row,
    // with column 573 white.
    std::string imagem = bytes({0x1B, '*', 33, 576 % 256, 576 / 256});
    imagem += std::string(576 * 3, '\xFF');
    Imagem bits = renderiza(imagem + "\n");
    ASSERT_EQ(bits.altura, 24);
    for (int y = 0; y < 24; ++y) {
        EXPECT_EQ(bits.pretosNaLinha(y), 573) << y;
        EXPECT_FALSE(bits.em(573, y));
    }
    // 8-dot image, single density: each bit three rows, each column two dots.
    Imagem oito = renderiza(bytes({0x1B, '*', 0, 2, 0, 0x80, 0x01}) + "\n");
    ASSERT_EQ(oito.altura, 24);
    for (int y = 0; y < 3; ++y) EXPECT_TRUE(oito.em(0, y) && oito.em(1, y) && !oito.em(2, y));
    for (int y = 21; y < 24; ++y) EXPECT_TRUE(oito.em(2, y) && oito.em(3, y) && !oito.em(0, y));
    // An unknown mode prints the "*" and reads the rest as text.
    Imagem estrela = renderiza(bytes({0x1B, '*', 'x'}) + "\n");
    EXPECT_TRUE(mostra_glifo(estrela, 0, 4, '*'));
    EXPECT_TRUE(mostra_glifo(estrela, 12, 4, 'x'));
}

TEST(ImpressoraVirtual, SemFimDeLinhaNadaEDesenhado) {
    // Text with no line end still yields a result, of 62 bytes. Empty input renders an image of
    // height 0.
    auto bmp = apoio::bmp_de("texto sem fim");
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->size(), 62u);
    Imagem vazio = renderiza("");
    EXPECT_EQ(vazio.altura, 0);
}

TEST(ImpressoraVirtual, DuasAreasDePaginaLadoALado) {
    // ESC L enters page mode, and each ESC W sets an area whose x origin is 0 or 288 (low byte
    // then high byte). ESC S leaves page mode. The two columns share three 24-row bands, giving 72
    // rows.
    std::string f = bytes({0x1B, 'L'});
    f += bytes({0x1B, 'W', 0, 0, 0, 0, 0, 0, 0, 0}) + "A1\nA2\nA3\n";
    f += bytes({0x1B, 'W', 288 % 256, 288 / 256, 0, 0, 0, 0, 0, 0}) + "B1\nB2\nB3\n";
    f += bytes({0x1B, 'S'});
    Imagem im = renderiza(f);
    ASSERT_EQ(im.altura, 72);
    for (int linha = 0; linha < 3; ++linha) {
        EXPECT_TRUE(mostra_glifo(im, 0, 24 * linha + 4, 'A'));
        EXPECT_TRUE(mostra_glifo(im, 12, 24 * linha + 4, static_cast<unsigned char>('1' + linha)));
        EXPECT_TRUE(mostra_glifo(im, 288, 24 * linha + 4, 'B'));
        EXPECT_TRUE(mostra_glifo(im, 300, 24 * linha + 4, static_cast<unsigned char>('1' + linha)));
    }
}

// Mixes initialise, font and alignment changes, a tab, UTF-8, a rule, a GS k 73 barcode of length
// 9, QR store and print, a bit image, a 70-character line that wraps, a feed and a cut. Splitting
// tests then cross every kind of command.
std::string fluxo_misto() {
    std::string f = bytes({0x1B, '@', 0x1B, '!', 1, 0x1B, 'a', 1}) + "Centro\n";
    f += bytes({0x1B, 'a', 0, 0x1B, '!', 0x10}) + "Alto\tTab\n";
    f += bytes({0x1C, '(', 'C', 2, 0, 0x30, 2}) + "Pe" + bytes({0xC3, 0xB1}) + "a\n";
    f += bytes({0x1D, '-'});
    f += bytes({0x1D, 'h', 30, 0x1D, 'H', 2, 0x1D, 'w', 2, 0x1D, 'k', 73, 9}) + "{BABC-123";
    f += bytes({0x1D, '(', 'k', 3, 0, '1', 'C', 3, 0x1D, '(', 'k', 8, 0, '1', 'P', '0'}) + "HELLO";
    f += bytes({0x1D, '(', 'k', 3, 0, '1', 'Q', '0'}) + "\n";
    f += bytes({0x1B, '*', 33, 4, 0}) + std::string(12, '\x5A') + "img\n";
    f += std::string(70, 'w') + "\n" + bytes({0x1B, 'd', 2, 0x1D, 'V', 0});
    return f;
}

TEST(ImpressoraVirtual, FluxoPartidoEmDuasChamadasDaAMesmaImagem) {
    const std::string f = fluxo_misto();
    Imagem inteiro = renderiza(f);
    ASSERT_GT(inteiro.altura, 100);
    // Every split point is tried, including 0 and the full size. Any command left half-read at the
    // end of the first alimenta call must resume exactly in the second.
    for (std::size_t corte = 0; corte <= f.size(); ++corte) {
        ImpressoraVirtual iv;
        iv.comecaImagem();
        iv.alimenta(reinterpret_cast<const std::uint8_t*>(f.data()), corte);
        iv.alimenta(reinterpret_cast<const std::uint8_t*>(f.data()) + corte, f.size() - corte);
        auto bmp = iv.terminaBmp();
        ASSERT_TRUE(bmp);
        ASSERT_EQ(apoio::da_bmp(*bmp), inteiro) << "split at " << corte;
    }
}

// Both expected bitmaps are made serially first and must differ, so a render that picked up the
// other thread's data would show up as a mismatch.
TEST(ImpressoraVirtual, RendersEmParaleloIguaisAosEmSerie) {
    const std::string a = fluxo_misto();
    const std::string b = bytes({0x1B, 'a', 2}) + "Outro recibo\n" + bytes({0x1D, '-'}) + std::string(100, 'z') + "\n";
    const auto esperadoA = apoio::bmp_de(a);
    const auto esperadoB = apoio::bmp_de(b);
    ASSERT_TRUE(esperadoA && esperadoB);
    ASSERT_NE(*esperadoA, *esperadoB);
    // Each thread owns its printer and renders 200 times, calling inicia before each render; every
    // result must equal the serial one.
    auto trabalho = [](const std::string& f, const std::vector<std::uint8_t>& esperado, int& diferentes) {
        ImpressoraVirtual iv;
        for (int i = 0; i < 200; ++i) {
            iv.inicia();
            auto bmp = iv.FinalizaBufferImagem(f);
            if (!bmp || *bmp != esperado) ++diferentes;
        }
    };
    int difA = 0, difB = 0;
    std::thread t1(trabalho, std::cref(a), std::cref(*esperadoA), std::ref(difA));
    std::thread t2(trabalho, std::cref(b), std::cref(*esperadoB), std::ref(difB));
    t1.join();
    t2.join();
    EXPECT_EQ(difA, 0);
    EXPECT_EQ(difB, 0);
}

TEST(ImpressoraVirtual, ComandosDesconhecidosEControlesSaoIgnorados) {
    // ESC 0x7F, the control bytes 0x01, 0x12, 1, 2, 3, DLE EOT with its argument, and CR take no
    // cell, so A, B and C sit in adjacent cells.
    Imagem im = renderiza(bytes({0x1B, 0x7F, 'A', 0x01, 0x12, 1, 2, 3, 'B', 0x10, 0x04, 1, 'C', '\r'}) + "\n");
    EXPECT_TRUE(mostra_glifo(im, 0, 4, 'A'));
    EXPECT_TRUE(mostra_glifo(im, 12, 4, 'B'));
    EXPECT_TRUE(mostra_glifo(im, 24, 4, 'C'));
    // A line whose commands pass the line buffer's room drops bytes and
    // never overflows; the text before them is still drawn.
    std::string muitos = "A";
    // 5000 × ESC E 0 puts 15000 command bytes between 'A' and 'B' on one line.
    for (int i = 0; i < 5000; ++i) muitos += bytes({0x1B, 'E', 0});
    Imagem longa = renderiza(muitos + "B\n");
    EXPECT_EQ(longa.altura, 24);
    EXPECT_TRUE(mostra_glifo(longa, 0, 4, 'A'));
}

}  // namespace
