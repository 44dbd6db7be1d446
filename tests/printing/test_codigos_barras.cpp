// Barcodes and QR symbols drawn by the virtual printer, read back from the
// picture by an independent decoder (zbarimg), and their widths.
#include "apoio_raster.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

namespace {

using apoio::bytes;
using apoio::Imagem;
using apoio::renderiza;

// What the layout's "code128" element writes: height 45, no HRI, module 2.
std::string code128(const std::string& dados, char conjunto = 'B', int modulo = 2) {
    return bytes({0x1D, 'h', 45, 0x1D, 'H', 0, 0x1D, 'w', modulo, 0x1D, 'k', 73, static_cast<int>(dados.size() + 2), '{', conjunto}) +
           dados;
}

std::string qr(const std::string& dados, int modulo = 4) {
    const std::size_t n = dados.size() + 3;
    return bytes({0x1D, '(', 'k', 3, 0, '1', 'C', modulo, 0x1D, '(', 'k', 3, 0, '1', 'E', '0', 0x1D, '(', 'k',
                  static_cast<int>(n & 0xFF), static_cast<int>(n >> 8), '1', 'P', '0'}) +
           dados + bytes({0x1D, '(', 'k', 3, 0, '1', 'Q', '0'});
}

class CodigosBarras : public ::testing::Test {
protected:
    std::string decodifica(const Imagem& im) { return apoio::decodifica(im, pasta_.caminho()); }
    kit::PastaTemporaria pasta_;
};

TEST_F(CodigosBarras, Code128LidoDeVolta) {
    struct Caso {
        std::string dados;
        int largura;  // dots at module width 2
    } casos[] = {
        {"ABC-123", 2 * (11 * 10 + 2)},   // start, 7 symbols, check, stop
        {"123456", 2 * (11 * 6 + 2)},     // set C: three values
        {"12345", 2 * (11 * 7 + 2)},      // 12 34 in C, code B, "5"
    };
    for (const Caso& c : casos) {
        Imagem im = renderiza(code128(c.dados));
        EXPECT_EQ(im.altura, 48) << c.dados << ": 45 rows take two bands";
        EXPECT_EQ(im.extensao(), std::make_pair(0, c.largura)) << c.dados;
        EXPECT_EQ(decodifica(im), "CODE-128:" + c.dados);
    }
}

TEST_F(CodigosBarras, Code128QueNaoCabe) {
    // 22 data symbols: 25 symbols with the stop, 277 modules; module 3
    // would need 831 dots, so it is drawn at module 2.
    const std::string vinte2 = "ABCDEFGHIJKLMNOPQRSTUV";
    Imagem estreito = renderiza(code128(vinte2, 'B', 3));
    EXPECT_EQ(estreito.extensao(), std::make_pair(0, 277 * 2));
    EXPECT_EQ(decodifica(estreito), "CODE-128:" + vinte2);
    // A length byte of 50 or more keeps 50 bytes; the rest is text.
    std::string longo = bytes({0x1D, 'h', 24, 0x1D, 'w', 1, 0x1D, 'k', 73, 60, '{', 'B'}) + std::string(48, 'X') + "yz\n";
    Imagem im = renderiza(longo);
    EXPECT_EQ(im.altura, 48) << "one band of bars, one line of text";
    EXPECT_EQ(im.extensao().second, 11 * 51 + 2) << "48 data symbols at module 1";
    // Malformed data, and set C values with no symbol, draw nothing.
    EXPECT_EQ(renderiza(bytes({0x1D, 'k', 73, 4, 'B', 'x', 'y', 'z'})).altura, 0);
    EXPECT_EQ(renderiza(bytes({0x1D, 'k', 73, 4, '{', 'C', 12, 200})).altura, 0);
}

TEST_F(CodigosBarras, Code128ComTextoLegivel) {
    Imagem im = renderiza(code128("ABC-123").replace(4, 2, bytes({'H', 2})) + "\n");
    EXPECT_EQ(im.altura, 48 + 24 + 24) << "bars, the HRI line, the empty line";
    EXPECT_GT(im.pretosNaLinha(48 + 12), 0) << "the HRI line below the bars";
}

TEST_F(CodigosBarras, Ean13EItf) {
    Imagem ean = renderiza(bytes({0x1D, 'h', 60, 0x1D, 'w', 2, 0x1D, 'k', 67, 12}) + "590123412345");
    EXPECT_EQ(ean.altura, 72 + 24) << "bars rounded up to whole bands, digits in the band below";
    EXPECT_EQ(decodifica(ean), "EAN-13:5901234123457");
    Imagem zeros = renderiza(bytes({0x1D, 'h', 48, 0x1D, 'k', 2}) + "000000000000" + bytes({0}));
    EXPECT_EQ(decodifica(zeros), "EAN-13:0000000000000");
    EXPECT_EQ(renderiza(bytes({0x1D, 'k', 67, 12}) + "59012341234X").altura, 0) << "non-digits draw nothing";

    Imagem itf = renderiza(bytes({0x1D, 'h', 60, 0x1D, 'w', 2, 0x1D, 'k', 70, 6}) + "123456");
    EXPECT_EQ(itf.extensao(), std::make_pair(0, 2 * (4 + 3 * 18 + 5)));
    EXPECT_EQ(decodifica(itf), "I2/5:123456");
    EXPECT_EQ(renderiza(bytes({0x1D, 'k', 70, 4}) + "12a4").altura, 0);
    // Too wide for module 6: narrowed, never past the paper's edge.
    Imagem larga = renderiza(bytes({0x1D, 'w', 6, 0x1D, 'k', 5}) + "12345678901234" + bytes({0}));
    EXPECT_GT(larga.altura, 0);
    EXPECT_LE(larga.extensao().second, 576);
}

// Published codes whose check digit changes when the weights of odd and
// even positions are swapped (that wrong digit after each): the drawn
// check digit must be the one the decoder verifies.
TEST_F(CodigosBarras, Ean13DigitoVerificadorDeCodigosPublicados) {
    const std::string codigos[] = {
        "4006381333931",  // EAN-13 (Wikipedia's example); swapped: 7
        "0036000291452",  // UPC-A 036000291452; swapped: 8
        "9783161484100",  // ISBN 978-3-16-148410-0; swapped: 2
        "9780131103627",  // ISBN 978-0-13-110362-7; swapped: 9
        "9780201633610",  // ISBN 978-0-201-63361-0; swapped: 6
    };
    for (const std::string& c : codigos) {
        Imagem im = renderiza(bytes({0x1D, 'h', 48, 0x1D, 'w', 2, 0x1D, 'k', 67, 12}) + c.substr(0, 12));
        EXPECT_EQ(decodifica(im), "EAN-13:" + c);
    }
}

TEST_F(CodigosBarras, QrLidoDeVolta) {
    Imagem dez = renderiza(qr("0123456789") + "\n");
    EXPECT_EQ(dez.altura, 96) << "21 modules of 4 dots: 84 rows, four bands";
    auto [x0, x1] = dez.extensao();
    EXPECT_EQ(x1 - x0, 84);
    EXPECT_EQ(decodifica(dez), "QR-Code:0123456789");

    const std::string texto = "https://ekuatia.set.gov.py/consultas-test/qr?nVersion=150&Id=01800123457001001000004222023013111234567899&dFeEmiDE=323032332d30312d33315431303a32303a3330&cHashQR=abc";
    Imagem centrado = renderiza(bytes({0x1B, 'a', 1}) + qr(texto) + "\n");
    EXPECT_EQ(decodifica(centrado), "QR-Code:" + texto);
    auto [c0, c1] = centrado.extensao();
    EXPECT_NEAR((c0 + c1) / 2, 288, 8) << "centred by the band's justification";
}

TEST_F(CodigosBarras, QrSemDadosOuGravandoPaginaNaoDesenha) {
    EXPECT_EQ(renderiza(bytes({0x1D, '(', 'k', 3, 0, '1', 'Q', '0'}) + "\n").pretosNaLinha(0), 0);
    std::string pagina = bytes({0x1B, 'L'}) + qr("abc") + bytes({0x1B, 'S'});
    EXPECT_EQ(renderiza(pagina).altura, 0);
    // The store was emptied: a later print has nothing to draw.
    ImpressoraVirtual iv;
    auto primeira = iv.FinalizaBufferImagem(pagina);
    auto segunda = iv.FinalizaBufferImagem(bytes({0x1D, '(', 'k', 3, 0, '1', 'Q', '0'}) + "x\n");
    ASSERT_TRUE(segunda);
    EXPECT_EQ(apoio::da_bmp(*segunda)->altura, 24);
    // More data than the store holds is cut, and still encodes.
    Imagem grande = renderiza(qr(std::string(600, 'a'), 2) + "\n");
    EXPECT_EQ(decodifica(grande), "QR-Code:" + std::string(512, 'a'));
}

}  // namespace
