// The layout engine: element parsing, text accounting and wrapping, the
// bytes each element writes, the logo bands, and the device commands.
#include "apoio_raster.h"
#include "kit/kit.h"
#include "printing/layout/layout.h"
#include "printing/layout/modelos.h"
#include "printing/layout/recibo.h"

#include <gtest/gtest.h>

namespace {

using apoio::bytes;

// Turns each byte into two uppercase hex digits and a space, then drops the final space, so
// "\x1B@" reads "1B 40" and an empty input stays empty; the four-char buffer holds two digits, the
// space and snprintf's terminator.
std::string hex(const std::string& s) {
    std::string r;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        r += b;
    }
    if (!r.empty()) r.pop_back();
    return r;
}

// Output of a template over a document (none: an empty one).
std::string saida(const std::string& modelo, const std::string& xml = "<d/>") {
    // The document has to be loaded before interpreting, because the template runs against its
    // root; the default "<d/>" gives paths nothing to find.
    ContextLayout c;
    c.carregaDocumento(xml);
    c.interpreta(modelo, c.documento().raiz());
    return c.saida();
}

TEST(LayoutNode, Elementos) {
    LayoutNode no;
    // carrega returns how many bytes the element used, counting the leading "ab" and stopping
    // after "</x>", so "resto" stays unread; a quoted value may hold blanks and '>', and blanks
    // may surround '='.
    EXPECT_EQ(no.carrega("ab<x a=1 b = \"c d>e\" c=\"\">conteudo</x>resto"), std::string("ab<x a=1 b = \"c d>e\" c=\"\">conteudo</x>").size());
    EXPECT_EQ(no.nome(), "x");
    EXPECT_EQ(no.conteudo(), "conteudo");
    ASSERT_EQ(no.atributos().size(), 3u);
    EXPECT_EQ(*no.pegaAtributo("b"), "c d>e");
    EXPECT_EQ(*no.pegaAtributo("c"), "");
    // A leading slash marks an element with no content: the 20 bytes of the tag are used, the
    // following "x" is not, and conteudo is empty.
    EXPECT_EQ(no.carrega("</cutter cut=\"half\">x"), 20u);
    EXPECT_FALSE(no.conteudo());
    // Each malformed start tag below uses no bytes at all, so the caller can treat the '<' as
    // plain text.
    EXPECT_EQ(no.carrega("<a x>y</a>"), 0u) << "attribute without =";
    EXPECT_EQ(no.carrega("<a >y</a>"), 0u) << "blank before >";
    EXPECT_EQ(no.carrega("<a b=1"), 0u) << "ends inside the start tag";
    EXPECT_EQ(no.carrega("< b"), 0u);
    // Nested elements of the same name are skipped whole.
    const std::string aninhado = "<if var=a><if var=b>x</if>depois</if>fim";
    // The inner "<if>" is matched with its own closing tag, so the outer one ends at the second
    // "</if>" and only "fim" (3 bytes) is left.
    EXPECT_EQ(no.carrega(aninhado), aninhado.size() - 3);
    EXPECT_EQ(no.conteudo(), "<if var=b>x</if>depois");
    // No closing text: no content, the rest of the text.
    EXPECT_EQ(no.carrega("<b>sem fim"), 10u);
    EXPECT_FALSE(no.conteudo());
    EXPECT_EQ(no.carrega("<b></b>"), 7u);
    EXPECT_EQ(no.conteudo(), "");
    // Deep nesting is bounded, never a stack overflow.
    std::string fundo;
    for (int i = 0; i < 100000; ++i) fundo += "<a>";
    // 100000 unclosed "<a>" are all used: the parse ends instead of recursing once per level.
    EXPECT_EQ(no.carrega(fundo), fundo.size());
}

TEST(ContextLayout, TextoColunasEInicios) {
    ContextLayout c;
    // linha counts from 0, coluna counts characters since the last line feed, and iniciosLinha
    // holds the output offset where each line starts, here 0 and 3, just past the '\n' at offset
    // 2.
    c.interpreta("ab\ncd", nullptr);
    EXPECT_EQ(c.saida(), "ab\ncd");
    EXPECT_EQ(c.linha(), 1u);
    EXPECT_EQ(c.coluna(), 2u);
    EXPECT_EQ(c.iniciosLinha(), (std::vector<std::uint32_t>{0, 3}));

    ContextLayout cem;
    cem.interpreta(std::string(100, 'x'), nullptr);
    EXPECT_EQ(cem.saida(), std::string(100, 'x')) << "no line feed: the printer wraps";
    // Without a line feed a new line start is still noted at 64, the width the wraps in this test
    // imply, while coluna runs on to 100.
    EXPECT_EQ(cem.iniciosLinha(), (std::vector<std::uint32_t>{0, 64}));
    EXPECT_EQ(cem.coluna(), 100u);

    // At column 60 a template word of 8 goes to a new line; a value runs on.
    ContextLayout modelo;
    modelo.interpreta(std::string(60, '.'), nullptr);
    // 60 + 8 = 68 passes 64, so template text gets a line feed before the word; text printed with
    // imprimeTexto's second argument set to 1 is not moved and leaves the column at 68.
    modelo.interpreta("palavras", nullptr);
    EXPECT_EQ(modelo.saida(), std::string(60, '.') + "\npalavras");
    EXPECT_EQ(modelo.linha(), 1u);
    ContextLayout valor;
    valor.interpreta(std::string(60, '.'), nullptr);
    valor.imprimeTexto("palavras", 1);
    EXPECT_EQ(valor.saida(), std::string(60, '.') + "palavras");
    EXPECT_EQ(valor.coluna(), 68u);

    ContextLayout acento;
    // Columns count UTF-8 characters, not bytes: "ação" is 6 bytes and 4 columns.
    acento.imprimeTexto("a\xC3\xA7\xC3\xA3o", 0);
    EXPECT_EQ(acento.coluna(), 4u);
    ContextLayout lider;
    // The dangling lead byte still counts as one character, giving 3 both as the returned count
    // and as the column.
    EXPECT_EQ(lider.imprimeTexto("ab\xC3", 0), 3u) << "a trailing lead byte ends the text";
    EXPECT_EQ(lider.coluna(), 3u);
}

TEST(ContextLayout, MenorQueSoltoEEscritoComoTexto) {
    // A '<' that does not start a well-formed element is copied as text; inside a false if it is
    // skipped with the rest, inside align it is written.
    EXPECT_EQ(saida("a < b"), "a < b");
    EXPECT_EQ(saida("x<y<z"), "x<y<z");
    EXPECT_EQ(saida("<if var=\"/d\" exist=\"1\">1 < 2</if>fim"), "fim");
    EXPECT_EQ(saida("<align left=0>1 < 2</align>"), "1 < 2");
}

// One case: the name shown on failure, the template, and the expected output (hex in the byte
// test, plain text in the variables test).
struct Caso {
    const char* nome;
    std::string modelo;
    std::string esperado;
};

TEST(ContextLayout, BytesDosElementos) {
    // The escaped "a&lt;b" in lt lets the "pValue para no menor" case check that the value stops
    // before the '<', giving only "a".
    const std::string xml = "<d><v>ABCDEFG</v><n>1234.5</n><u>35</u><w>99</w><z>banana</z><e></e><lt>a&lt;b</lt></d>";
    const Caso casos[] = {
        {"center com conteudo", "<center>x</center>", "1B 61 01"},
        {"center sem conteudo", "</center>", "1B 61 01"},
        {"fixos", "</reset></left></fontsmall></fontbold></fontnormal></codeUTF8></linespacing0></linespacingdefault>",
         "1B 40 1B 61 00 1B 21 01 1B 45 01 1B 45 00 1C 28 43 02 00 30 02 1B 33 12 1B 32"},
        {"drawer padrao", "</drawer>", "1B 70 00 0A 05"},
        {"cutter half", "</cutter cut=\"half\">", "1D 56 01"},
        {"cutter outro", "</cutter cut=\"full\">", "1D 56 00"},
        {"feed", "</feed lines=3></reversefeed lines=2>", "1B 64 03 1B 65 02"},
        {"pagemodesetarea", "</pagemodesetarea xl=1 dyh=2>", "1B 57 01 00 00 00 00 00 00 02"},
        {"code128 C", "<code128 set=\"C\">12345</code128>",
         "1D 68 2D 1D 48 00 1D 77 02 1D 77 02 1D 6B 49 04 7B 43 0C 22"},
        {"code128 B", "<code128 height=\"80\" hri=\"2\" width=\"3\">AB</code128>",
         "1D 68 50 1D 48 02 1D 77 03 1D 77 03 1D 6B 49 04 7B 42 41 42"},
        {"qrcode", "<qrcode>0123456789</qrcode>",
         "1D 28 6B 03 00 31 43 03 1D 28 6B 03 00 31 45 30 1D 28 6B 0D 00 31 50 30 30 31 32 33 34 35 36 37 38 39 "
         "1D 28 6B 03 00 31 51 30"},
        {"qrcodemini", "<qrcodemini size=\"5\">ab</qrcodemini>", "1D 5A 02 1B 5A 02 03 05 02 00 61 62"},
        {"pValue index size", "<pValue index=2 size=3>//v</pValue>", "43 44 45"},
        {"pValue decimals", "<pValue decimals=2>//n</pValue>", "31 2E 32 33 34 2C 35 30"},
        {"pValue index alem", "<pValue index=20>//v</pValue>", ""},
        {"pValue ausente", "<pValue>//nada</pValue>", ""},
        {"pValue para no menor", "<pValue>//lt</pValue>", "61"},
        {"if ausente exist 0", "<if var=//nada exist=0>s</if>", "73"},
        {"if ausente exist 1", "<if var=//nada exist=1>s</if>", ""},
        {"if vazio", "<if var=//e>s</if>", ""},
        {"if segunda condicao", "<if var=//v equal=X var=//u equal=35>s</if>", "73"},
        {"if less greater", "<if var=//n less=2000>a</if><if var=//n greater=2000>b</if>", "61"},
        {"if aninhado", "<if var=//v><if var=//u>1</if>2</if>", "31 32"},
        {"uf 35", "<uf><pValue>//u</pValue></uf>", "53 50"},
        {"uf 99", "<uf><pValue>//w</pValue></uf>", ""},
        {"replace", "<replace from=\"a\" to=\"b\"><pValue>//z</pValue></replace>", "62 62 6E 62 6E 62"},
        {"replace que contem from", "<replace from=\"a\" to=\"aa\"><pValue>//z</pValue></replace>",
         "62 61 61 6E 61 61 6E 61 61"},
        {"hex", "<hex>1b40zz4</hex>", "1B 40 40"},
        {"np", "<np>invisivel</np>v", "76"},
        {"desconhecido", "<outro>nada</outro>x", "78"},
        {"align right", "ab<align right=10>xyz</align>", "61 62 20 20 20 20 20 78 79 7A"},
        {"align left", "ab<align left=5>xyz</align>", "61 62 20 20 20 78 79 7A"},
        {"align line 0", "ab<align left=4 line=0>xyz</align>", "61 62 20 20 78 79 7A"},
        {"align negativo", "abcdef<align left=2>x</align>", "61 62 63 64 65 66 78"},
    };
    // Among these: index 2 size 3 on ABCDEFG gives "CDE", counting from 0; decimals=2 on 1234.5
    // gives "1.234,50"; right=10 after "ab" pads with five blanks so "xyz" ends at column 10;
    // replace "a" with "aa" does not rescan what it inserted; and align left=2 at column 6 adds
    // nothing.
    for (const Caso& c : casos) EXPECT_EQ(hex(saida(c.modelo, xml)), c.esperado) << c.nome;

    // CODE128 data longer than the one-byte count can say is cut at 253.
    const std::string longo = saida("<code128>" + std::string(300, 'X') + "</code128>");
    // 12 bytes for height, HRI and the two width commands, 6 for GS k, type, count, "{" and "B",
    // then 253 data bytes.
    EXPECT_EQ(longo.size(), 12u + 6u + 253u);
    // Offset 15 is the count byte after 1D 6B 49; it holds 253 data bytes plus the two of "{B",
    // which is 255.
    EXPECT_EQ(static_cast<unsigned char>(longo[15]), 255u);
}

TEST(ContextLayout, Variaveis) {
    const Caso casos[] = {
        {"add texto", "<var name=v op=set>ab</var><var name=v op=add>c</var><pValue>v</pValue>", "abc"},
        {"sub texto", "<var name=v op=set>abcabc</var><var name=v op=sub>ab</var><pValue>v</pValue>", "cabc"},
        {"sub ausente", "<var name=v op=set>abc</var><var name=v op=sub>x</var><pValue>v</pValue>", "abc"},
        {"int", "<var name=i type=int op=set>7</var><var name=i op=add>5</var><var name=i op=print></var>", "12"},
        {"int sub", "<var name=i type=int op=set>7</var><var name=i op=sub>10</var><pValue>i</pValue>", "-3"},
        {"float", "<var name=f type=float op=set>1.5</var><var name=f op=add>2.25</var><var name=f op=print></var>", "3.75"},
        {"formato", "<var name=f type=float op=set>2</var><var name=f op=print>R$ %08.3f</var>", "R$ 0002.000"},
        {"formato perigoso %s", "<var name=f type=int op=set>5</var><var name=f op=print>%s%s%n</var>", "5"},
        {"formato com duas", "<var name=f type=int op=set>5</var><var name=f op=print>%d%d</var>", "5"},
        {"formato do tipo errado", "<var name=f type=int op=set>5</var><var name=f op=print>%f</var>", "5"},
        {"formato com *", "<var name=f type=float op=set>5</var><var name=f op=print>%*f</var>", "5.00"},
        {"sem op", "<var name=v>x</var><pValue>v</pValue>", ""},
        {"sem name", "<var op=set>x</var>ok", "ok"},
        {"variavel do filho some", "<align left=0><var name=t op=set>x</var></align><pValue>t</pValue>", ""},
        {"if na variavel", "<var name=m op=set>oi</var><if var=\"m\" exist=\"1\"><pValue>m</pValue></if>", "oi"},
    };
    // sub removes the first match only ("abcabc" less "ab" is "cabc"); print takes a format as
    // content and falls back to the bare value when the format uses %s or %n, has two conversions
    // or the wrong type; a variable set inside a child element is gone once it closes.
    for (const Caso& c : casos) EXPECT_EQ(saida(c.modelo), c.esperado) << c.nome;

    ContextLayout ctx;
    // Two variables with one name: the output shows the first, the raw bytes, is the one used,
    // with its NUL and '<' passed through and the column left at 0.
    ctx.adicionaVariavel(LayoutVariable::bytes("logo", std::string("\x1B\x40<\0x", 5)));
    ctx.adicionaVariavel(LayoutVariable::texto("logo", "outra"));
    ctx.interpreta("<pValue>logo</pValue>", nullptr);
    EXPECT_EQ(ctx.saida(), std::string("\x1B\x40<\0x", 5)) << "raw bytes are appended as they are";
    EXPECT_EQ(ctx.coluna(), 0u);
}

TEST(ContextLayout, ForESameline) {
    const std::string xml = "<d><i><c>1</c></i><x/><i><c>2</c></i><g><i><c>3</c></i></g></d>";
    // all matches i at any depth, so the one under g comes third, in document order; no all
    // attribute or no match writes nothing.
    EXPECT_EQ(saida("<for all=\"//i\">[<pValue>//c</pValue>]</for>", xml), "[1][2][3]");
    EXPECT_EQ(saida("<for>x</for><for all=\"//nada\">y</for>", xml), "");

    ContextLayout cabe;
    // 10 + 20 = 30 fits the line, so the block follows on; at 50, 50 + 20 passes 64 and a line
    // feed goes first, making the new line start at offset 51.
    cabe.interpreta(std::string(10, '.') + "<sameline>" + std::string(20, 'x') + "</sameline>", nullptr);
    EXPECT_EQ(cabe.saida(), std::string(10, '.') + std::string(20, 'x'));
    ContextLayout naoCabe;
    naoCabe.interpreta(std::string(50, '.') + "<sameline>" + std::string(20, 'x') + "</sameline>", nullptr);
    EXPECT_EQ(naoCabe.saida(), std::string(50, '.') + "\n" + std::string(20, 'x'));
    EXPECT_EQ(naoCabe.linha(), 1u);
    EXPECT_EQ(naoCabe.coluna(), 20u);
    EXPECT_EQ(naoCabe.iniciosLinha(), (std::vector<std::uint32_t>{0, 51}));
}

// A 1-bit BMP of w x h dots, black where preto(x, y).
template <typename F>
std::vector<std::uint8_t> bmp(std::uint32_t w, std::uint32_t h, F preto) {
    // Rows are padded to whole bytes (100 dots give 13 bytes) and start at 0xFF, so a set bit is
    // white and clearing the bit, most significant first, draws a black dot.
    const std::uint32_t passo = (w + 7) / 8;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(passo) * h, 0xFF);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            if (preto(x, y)) px[y * passo + x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
    return *grava_bmp_mono(w, h, px.data(), passo);
}

TEST(ContextLayout, CabecalhoComLogoLateral) {
    kit::PastaTemporaria pasta;
    const std::string logo = pasta / "logo.bmp";
    // Black on the picture's top row and its left column.
    const auto l = bmp(100, 100, [](std::uint32_t x, std::uint32_t y) { return y == 0 || x == 0; });
    kit::escreve_arquivo(logo, std::string(l.begin(), l.end()));
    ContextLayout c;
    c.defineCaminhoLogotipo(logo);
    c.interpreta("<header>A\nB\nC</header>", nullptr);
    const std::string& s = c.saida();
    // Band: ESC * 33, 108 dots (100 rounded up to 9s), 3 bytes a column.
    const std::size_t tamanhoBanda = 5 + 3 * 108;
    const std::string prefixo("\x1B\x40\x1B\x21\x01\x1B\x33\x12\x1B\x61\x00", 11);
    ASSERT_EQ(s.substr(0, 11), prefixo);
    std::size_t p = 11;
    std::vector<std::string> linhas;
    for (int r = 0; r < 5; ++r) {
        ASSERT_EQ(s.substr(p, 5), std::string("\x1B\x2A\x21\x6C\x00", 5)) << "band " << r;
        const std::string banda = s.substr(p + 5, tamanhoBanda - 5);
        // Column 0 is black all the way down; column 1 only on the top row.
        EXPECT_EQ(hex(banda.substr(0, 3)), r < 4 ? "FF FF FF" : "F0 00 00") << r;
        EXPECT_EQ(hex(banda.substr(3, 3)), r == 0 ? "80 00 00" : "00 00 00") << r;
        // Byte 300 is column 100, past the picture's 100 dots, so it is blank in every band.
        EXPECT_EQ(hex(banda.substr(300, 3)), r == 0 ? "00 00 00" : "00 00 00") << "beyond the image: no dots";
        p += tamanhoBanda;
        // The text written after a band runs until the next ESC, which starts the next band or
        // ends the header.
        std::size_t fim = s.find('\x1B', p);
        linhas.push_back(s.substr(p, fim == std::string::npos ? std::string::npos : fim - p));
        p = fim == std::string::npos ? s.size() : fim;
    }
    // Text on rows 1 to 3, each band after a line end.
    EXPECT_EQ(linhas, (std::vector<std::string>{"\n", "A\n", "B\n", "C\n", ""}));
    EXPECT_EQ(c.coluna(), 12u);
}

TEST(ContextLayout, CabecalhoComLogoRuimOuGrande) {
    kit::PastaTemporaria pasta;
    const std::string logo = pasta / "logo.bmp";
    auto l = bmp(100, 100, [](std::uint32_t, std::uint32_t) { return true; });
    // Offset 22 is the low byte of the BMP height field, so the header now claims 200 rows that
    // the 100-row file does not have.
    l[22] = 200;  // height beyond the file
    kit::escreve_arquivo(logo, std::string(l.begin(), l.end()));
    ContextLayout ruim;
    ruim.defineCaminhoLogotipo(logo);
    ruim.interpreta("<header>T</header>", nullptr);
    // The header goes out without a logo and without the ESC a alignment that a logo brings.
    EXPECT_EQ(ruim.saida(), std::string("\x1B\x40\x1B\x21\x01\x1B\x33\x12T", 9)) << "a bad logo: no logo";

    auto grande = bmp(300, 30, [](std::uint32_t x, std::uint32_t) { return x < 8; });
    kit::escreve_arquivo(logo, std::string(grande.begin(), grande.end()));
    ContextLayout topo;
    topo.defineCaminhoLogotipo(logo);
    topo.interpreta("<header>T</header>", nullptr);
    const std::string& s = topo.saida();
    // A 300-dot logo is not put beside the text: it is centered (ESC a 1) above it.
    ASSERT_EQ(s.substr(0, 11), std::string("\x1B\x40\x1B\x21\x01\x1B\x33\x12\x1B\x61\x01", 11));
    const std::size_t banda = 5 + 3 * 300;
    // Width 300 is 0x012C, written 2C 01; 30 rows need two 24-dot bands, each closed by a line
    // feed, then one more, and the header text starts after its own reset.
    EXPECT_EQ(s.substr(11, 5), std::string("\x1B\x2A\x21\x2C\x01", 5));
    EXPECT_EQ(s[11 + banda], '\n');
    EXPECT_EQ(s.substr(11 + banda + 1, 5), std::string("\x1B\x2A\x21\x2C\x01", 5));
    EXPECT_EQ(s.substr(11 + 2 * banda + 1, 2), "\n\n");
    EXPECT_EQ(s.substr(11 + 2 * banda + 3), std::string("\x1B\x40\x1B\x21\x01\x1B\x33\x12T", 9));
}

TEST(ContextLayout, ComandosDosBitmaps) {
    ContextLayout c;
    c.interpreta("texto\n</cutter cut=\"half\"></drawer>", nullptr);
    // The output becomes one picture entry, "<bmp>" and BMP bytes, then one entry per cut and
    // drawer kick, in stream order; a single text line renders 24 dots high.
    c.geraBitmapsComandos();
    ASSERT_EQ(c.comandos().size(), 3u);
    EXPECT_EQ(c.comandos()[0].substr(0, 7), "<bmp>BM");
    EXPECT_EQ(c.comandos()[1], "<cutterhalf>");
    EXPECT_EQ(c.comandos()[2], "<drawer>");
    auto img = VistaBmp::le(std::string_view(c.comandos()[0]).substr(5));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->altura(), 24u);

    ContextLayout semCorte;
    semCorte.interpreta("a\nb\n", nullptr);
    semCorte.geraBitmapsComandos();
    // With no cut or drawer only the picture entry is made.
    ASSERT_EQ(semCorte.comandos().size(), 1u);

    // Image bytes that read "1D 56" or "1B 70" are payload, not commands.
    ContextLayout imagem;
    // The payload of ESC *, GS k and GS ( k is skipped by its own length field: 4 columns of 3
    // bytes here cover the eleven bytes after the header and the '\n'; the truncated last one is
    // read to the end of the stream.
    std::string dados = bytes({0x1B, '*', 33, 4, 0, 0x1D, 0x56, 0x00, 0x1B, 0x70, 0, 1, 2, 0x1D, 0x56, 0x01}) + "\n";
    imagem.insere(dados);
    imagem.insere(bytes({0x1D, 'k', 73, 4, '{', 'B', 0x1D, 0x56}) + "\n");
    imagem.insere(bytes({0x1D, '(', 'k', 5, 0, '1', 'P', '0', 0x1B, 'p'}));
    imagem.insere(bytes({0x1B, '*', 33, 200, 0, 0x1D, 0x56}));  // cut short: ends at the end
    imagem.geraBitmapsComandos();
    ASSERT_EQ(imagem.comandos().size(), 1u);
    EXPECT_EQ(imagem.comandos()[0].substr(0, 5), "<bmp>");
}

// The image and the command list made together (the image kept, or handed
// out as text) are the ones the two renders make apart: with one picture that is the output's start (the
// receipt), with a last line the cut flushes or a cut that feeds (the rest
// draws rows), with two pictures, and with no command at all.
TEST(ContextLayout, ImagemEComandosJuntosIguaisAosSeparados) {
    kit::PastaTemporaria pasta;
    OpcoesRecibo opcoes;
    // The logo path names a file never written in the fresh folder.
    opcoes.caminhoLogotipo = pasta / "sem_logo.bmp";
    const std::string recibo = interpreta_recibo(MODELO_DE, kit::fixture("recibo/de.xml"), opcoes)->saida();
    const struct {
        const char* caso;
        std::string fluxo;
    } casos[] = {
        {"receipt", recibo},
        {"last line unended", "abc\ndef" + bytes({0x1D, 'V', 0})},
        {"cut that feeds", "abc\n" + bytes({0x1D, 'V', 65, 3, 0x1B, 'p', 0, 10, 5})},
        {"two pictures", "abc\n" + bytes({0x1D, 'V', 1}) + "def\n" + bytes({0x1D, 'V', 0})},
        {"no command", "abc\n" + bytes({0x1B, '!', 0x30}) + "def\n"},
    };
    for (const auto& c : casos) {
        ContextLayout separados;
        // Both sides decode text the same way, so any difference comes from the combined render
        // alone.
        separados.defineTextoLatin1(true);
        separados.insere(c.fluxo);
        separados.geraBitmap();
        separados.geraBitmapsComandos();
        ContextLayout juntos;
        juntos.defineTextoLatin1(true);
        juntos.insere(c.fluxo);
        juntos.geraBitmapEComandos();
        ASSERT_TRUE(separados.imagemBmp()) << c.caso;
        ASSERT_TRUE(juntos.imagemBmp()) << c.caso;
        EXPECT_TRUE(*juntos.imagemBmp() == *separados.imagemBmp()) << c.caso;
        EXPECT_EQ(juntos.comandos(), separados.comandos()) << c.caso;
        // The same with the image handed out as text.
        ContextLayout emTexto;
        emTexto.defineTextoLatin1(true);
        emTexto.insere(c.fluxo);
        const std::string imagem = emTexto.geraBitmapEComandosEmTexto();
        // The text form carries exactly the bytes of the image kept by the separate render.
        EXPECT_EQ(imagem, std::string(separados.imagemBmp()->begin(), separados.imagemBmp()->end())) << c.caso;
        EXPECT_EQ(emTexto.comandos(), separados.comandos()) << c.caso;
    }
    // The cases reach both roads: the flushed last line makes the whole
    // image taller than its picture.
    ContextLayout alta;
    alta.insere(casos[1].fluxo);
    alta.geraBitmapEComandos();
    ASSERT_EQ(alta.comandos().size(), 2u);
    // The picture entry ("<bmp>" plus 5 bytes) is smaller than the whole image, because the
    // unended "def" adds rows that only the whole image holds.
    EXPECT_GT(alta.getTamanhoBmpImage() + 5, alta.comandos()[0].size());
}

TEST(ContextLayout, ImagemDoRecibo) {
    ContextLayout c;
    c.interpreta("</reset>ABC\n", nullptr);
    c.geraBitmap();
    ASSERT_TRUE(c.imagemBmp());
    // 62 bytes of 1-bit BMP headers and two-colour palette, then one 24-dot text line of 72 bytes
    // a row, 576 dots wide.
    EXPECT_EQ(c.getTamanhoBmpImage(), 62u + 72u * 24u);
}

}  // namespace
