// The BMP of a render and its PDF copy: header bytes, the checked reader,
// page cutting, and the PDF drawn back by pdftoppm equal to the BMP.
#include "apoio_raster.h"
#include "kit/kit.h"
#include "printing/raster/pdf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

namespace {

using apoio::bytes;
using apoio::Imagem;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t i) {
    return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}

// A picture of `linhas` rows, each with a diagonal dot and a marker block
// in the first rows, so that flips and inversions show.
std::vector<std::uint8_t> bmp_teste(std::uint32_t linhas) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(linhas) * 72, 0xFF);
    for (std::uint32_t y = 0; y < linhas; ++y) {
        const std::uint32_t x = (y * 7) % 576;
        px[y * 72 + x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
        if (y < 10) px[y * 72] = 0x00;
    }
    return *grava_bmp_mono(576, linhas, px.data(), 72);
}

TEST(Bmp, CabecalhoDaImagem) {
    auto bmp = apoio::bmp_de("ABC\n");
    ASSERT_TRUE(bmp);
    ASSERT_EQ(bmp->size(), 62u + 72u * 24u);
    const std::vector<std::uint8_t>& b = *bmp;
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(le32(b, 2), 62u + 72u * 24u);
    EXPECT_EQ(le32(b, 6), 0u);
    EXPECT_EQ(le32(b, 10), 62u);
    EXPECT_EQ(le32(b, 14), 40u);
    EXPECT_EQ(le32(b, 18), 576u);
    EXPECT_EQ(le32(b, 22), 24u);
    EXPECT_EQ(b[26] | b[27] << 8, 1);
    EXPECT_EQ(b[28] | b[29] << 8, 1);
    for (std::size_t i = 30; i < 54; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 54, b.begin() + 62),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}));
    // The picture's top row is stored last; "ABC" sits on rows 4-23, so the
    // first stored row (the picture's bottom) has dots and the last none.
    const auto linha = [&](int armazenada) { return std::vector<std::uint8_t>(b.begin() + 62 + 72 * armazenada, b.begin() + 62 + 72 * (armazenada + 1)); };
    EXPECT_EQ(linha(23), std::vector<std::uint8_t>(72, 0xFF));

    auto vazio = apoio::bmp_de("");
    ASSERT_TRUE(vazio);
    EXPECT_EQ(vazio->size(), 62u);
    EXPECT_EQ(le32(*vazio, 22), 0u);
}

TEST(Bmp, LeitorRecusaCabecalhosRuins) {
    const std::vector<std::uint8_t> bom = bmp_teste(10);
    ASSERT_TRUE(VistaBmp::le(bom));
    struct Caso {
        const char* nome;
        std::size_t posicao;
        std::vector<std::uint8_t> valor;
    } casos[] = {
        {"assinatura", 0, {'X'}},
        {"8 bits por ponto", 28, {8, 0}},
        {"comprimido", 30, {1, 0, 0, 0}},
        {"largura zero", 18, {0, 0, 0, 0}},
        {"altura alem do arquivo", 22, {11, 0, 0, 0}},
        {"offset alem do arquivo", 10, {0xFF, 0xFF, 0, 0}},
        {"offset dentro do cabecalho", 10, {20, 0, 0, 0}},
        {"altura enorme", 22, {0, 0, 0, 0x40}},
        {"largura negativa", 18, {0, 0, 0, 0x80}},
    };
    for (const Caso& c : casos) {
        std::vector<std::uint8_t> b = bom;
        std::copy(c.valor.begin(), c.valor.end(), b.begin() + static_cast<std::ptrdiff_t>(c.posicao));
        EXPECT_FALSE(VistaBmp::le(b)) << c.nome;
    }
    std::vector<std::uint8_t> curto(bom.begin(), bom.end() - 1);
    EXPECT_FALSE(VistaBmp::le(curto)) << "a BMP shorter than its header says";
    EXPECT_FALSE(VistaBmp::le(std::vector<std::uint8_t>(bom.begin(), bom.begin() + 30)));
    // A top-down file reads in picture order.
    std::vector<std::uint8_t> topo = bom;
    const std::int32_t menos10 = -10;
    std::memcpy(topo.data() + 22, &menos10, 4);
    auto v = VistaBmp::le(topo);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->linha(0), topo.data() + 62);
}

class Pdf : public ::testing::Test {
protected:
    // Page count and sizes as pdfinfo reports them.
    std::string info(const std::string& pdf) {
        return apoio::executa("pdfinfo -f 1 -l 99 '" + pdf + "' 2>&1 | grep -E '^(Pages|Page +[0-9]+ size)' | tr -s ' '");
    }
    kit::PastaTemporaria pasta_;
};

// The copy holds the buyer's data: the owner's only, whatever the umask.
TEST_F(Pdf, CopiaSoDoDonoComQualquerMascara) {
    for (mode_t mascara : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        const mode_t anterior = ::umask(mascara);
        const std::string pdf = pasta_ / ("m" + std::to_string(mascara) + ".pdf");
        const int resultado = grava_pdf_bmp(pdf, bmp_teste(10));
        ::umask(anterior);
        ASSERT_EQ(resultado, 0);
        EXPECT_EQ(kit::permissao(pdf), 0600u) << mascara;
    }
}

TEST_F(Pdf, PaginasETamanhos) {
    struct Caso {
        std::uint32_t linhas;
        const char* esperado;
    } casos[] = {
        {100, "Pages: 1\nPage 1 size: 576 x 100 pts\n"},
        {20000, "Pages: 2\nPage 1 size: 576 x 5600 pts\nPage 2 size: 576 x 14400 pts\n"},
        {28800, "Pages: 2\nPage 1 size: 576 x 14400 pts\nPage 2 size: 576 x 14400 pts\n"},
        {2, "Pages: 1\nPage 1 size: 576 x 3 pts\n"},
    };
    for (const Caso& c : casos) {
        const std::string pdf = pasta_ / ("r" + std::to_string(c.linhas) + ".pdf");
        ASSERT_EQ(grava_pdf_bmp(pdf, bmp_teste(c.linhas)), 0) << c.linhas;
        EXPECT_EQ(info(pdf), c.esperado) << c.linhas;
    }
}

// Rows [y0, y0 + n) of a page drawn back by pdftoppm at four times the
// resolution, each dot read at the centre of its 4 x 4 block (at 72 dpi
// the rasteriser's image smoothing greys dots across their neighbours).
std::optional<Imagem> pagina_pdf(const std::string& pdf, int pagina, int y0, int n, const std::string& pasta) {
    const std::string raiz = pasta + "/pagina";
    apoio::executa("pdftoppm -gray -r 288 -singlefile -f " + std::to_string(pagina) + " -l " + std::to_string(pagina) +
                   " -x 0 -y " + std::to_string(4 * y0) + " -W 2304 -H " + std::to_string(4 * n) + " '" + pdf + "' '" +
                   raiz + "'");
    std::optional<Imagem> grande = apoio::le_pgm(raiz + ".pgm");
    std::remove((raiz + ".pgm").c_str());
    if (!grande || grande->largura != 2304 || grande->altura != 4 * n) return std::nullopt;
    Imagem im;
    im.largura = 576;
    im.altura = n;
    im.preto.resize(static_cast<std::size_t>(576 * n));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < 576; ++x) im.preto[static_cast<std::size_t>(y * 576 + x)] = grande->em(4 * x + 2, 4 * y + 2);
    return im;
}

Imagem recorte(const Imagem& im, int y0, int n) {
    Imagem r;
    r.largura = im.largura;
    r.altura = n;
    r.preto.assign(im.preto.begin() + y0 * im.largura, im.preto.begin() + (y0 + n) * im.largura);
    return r;
}

TEST_F(Pdf, RasterDoPdfIgualAoBmp) {
    const std::string pdf = pasta_ / "copia.pdf";
    const std::vector<std::uint8_t> pequeno = bmp_teste(100);
    ASSERT_EQ(grava_pdf_bmp(pdf, pequeno), 0);
    EXPECT_EQ(pagina_pdf(pdf, 1, 0, 100, pasta_.caminho()), *apoio::da_bmp(pequeno));

    // Two pages: the top 5,600 rows, then 14,400; each page's first and
    // last rows are where they belong.
    const std::vector<std::uint8_t> grande = bmp_teste(20000);
    ASSERT_EQ(grava_pdf_bmp(pdf, grande), 0);
    const Imagem esperado = *apoio::da_bmp(grande);
    struct Faixa {
        int pagina, y0, n, yImagem;
    } faixas[] = {{1, 0, 60, 0}, {1, 5540, 60, 5540}, {2, 0, 60, 5600}, {2, 14340, 60, 19940}};
    for (const Faixa& f : faixas)
        EXPECT_EQ(pagina_pdf(pdf, f.pagina, f.y0, f.n, pasta_.caminho()), recorte(esperado, f.yImagem, f.n))
            << "page " << f.pagina << " row " << f.y0;
}

TEST_F(Pdf, EntradaRuimNaoGravaArquivo) {
    const std::string pdf = pasta_ / "nao.pdf";
    std::vector<std::uint8_t> bom = bmp_teste(50);
    std::vector<std::uint8_t> curto(bom.begin(), bom.end() - 72);
    std::vector<std::uint8_t> vazio = *grava_bmp_mono(576, 0, nullptr, 72);
    EXPECT_EQ(grava_pdf_bmp(pdf, nullptr, 0), 1);
    EXPECT_EQ(grava_pdf_bmp(pdf, bom.data(), 0), 1);
    EXPECT_EQ(grava_pdf_bmp(pdf, curto), 1);
    EXPECT_EQ(grava_pdf_bmp(pdf, vazio), 1);
    EXPECT_EQ(grava_pdf_bmp(pdf, std::vector<std::uint8_t>{'B', 'M'}), 1);
    EXPECT_FALSE(kit::existe(pdf));
    // A folder that cannot be written: failure, nothing left behind.
    EXPECT_EQ(grava_pdf_bmp(pasta_ / "nao/existe/x.pdf", bom), 1);
    EXPECT_FALSE(kit::existe(pasta_ / "nao"));
}

}  // namespace
