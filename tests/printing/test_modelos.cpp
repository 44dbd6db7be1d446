// The built-in templates: the DE template pinned by length and digest, its
// golden ESC/POS stream for a fixture DE, the receipt picture with its QR
// read back, and the other two templates over small documents.
#include "apoio_raster.h"
#include "core/cripto.h"
#include "core/texto.h"
#include "kit/kit.h"
#include "printing/layout/modelos.h"
#include "printing/layout/recibo.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Printable text as it is; "\" doubled; a line feed as "\n" and a real
// line break; other bytes as "\xNN".
std::string legivel(const std::string& s) {
    std::string r;
    char b[8];
    // Each byte is read as unsigned char, so bytes from 128 to 255 fail the printable test and are
    // written as "\xNN" rather than as negative chars.
    for (unsigned char c : s) {
        if (c == '\\')
            r += "\\\\";
        else if (c == '\n')
            r += "\\n\n";
        else if (c >= 32 && c < 127)
            r.push_back(static_cast<char>(c));
        else {
            // "\xNN" takes four characters plus the terminator, which fits in b; %02X gives two
            // uppercase digits, so 0x1B becomes "\x1B".
            std::snprintf(b, sizeof b, "\\x%02X", c);
            r += b;
        }
    }
    return r;
}

// Only the first occurrence is replaced. If de is missing, a non-fatal failure naming it is
// recorded and t comes back unchanged, so the test goes on.
std::string substitui(std::string t, const std::string& de, const std::string& para) {
    std::size_t p = t.find(de);
    EXPECT_NE(p, std::string::npos) << de;
    if (p != std::string::npos) t.replace(p, de.size(), para);
    return t;
}

std::string saida_de(const std::string& xml, const OpcoesRecibo& opcoes = {}) {
    return interpreta_recibo(MODELO_DE, xml, opcoes)->saida();
}

// Any edit to MODELO_DE fails here until both the length and the SHA-256 digest are updated
// together. The template must also hold the query address followed by a line break.
TEST(ModeloDE, TamanhoEDigestFixos) {
    EXPECT_EQ(MODELO_DE.size(), 4636u);
    const auto d = sha256_bin(MODELO_DE);
    EXPECT_EQ(bytes_para_hex(d.data(), d.size()), "d4a499f33526e8de6faf738a14cb99ae04a842108902f89c6ed90cd410811825");
    EXPECT_NE(MODELO_DE.find("https://ekuatia.set.gov.py/consultas/\n"), std::string_view::npos);
}

TEST(ModeloDE, FluxoDouradoDoDocumentoDeExemplo) {
    kit::PastaTemporaria pasta;
    OpcoesRecibo opcoes;
    // The path points into a fresh temporary folder where nothing is written, so the stream is
    // rendered without a logo.
    opcoes.caminhoLogotipo = pasta / "sem_logo.bmp";
    const std::string s = saida_de(kit::fixture("recibo/de.xml"), opcoes);
    const std::string caminho = kit::caminho_fixture("recibo/de_escpos.txt");
    // With the variable set, the golden file is first rewritten from this output, so the
    // comparison below then passes. It is stored in readable form so that a change shows up line
    // by line.
    if (std::getenv("ZFW_REGRAVA_DOURADOS") != nullptr) kit::escreve_arquivo(caminho, legivel(s));
    EXPECT_EQ(legivel(s), kit::le_arquivo(caminho));
}

TEST(ModeloDE, ConteudoDoRecibo) {
    const std::string xml = kit::fixture("recibo/de.xml");
    const std::string s = saida_de(xml);
    // Latin-1 for the printer, the template's text included.
    EXPECT_NE(s.find("Tel\xE9" "fono 021555123"), std::string::npos);
    // The output is Latin-1 (é 0xE9, ñ 0xF1, í 0xED). Each escape is closed by splitting the
    // literal, because "\xE9f" would swallow the hex digit f.
    EXPECT_NE(s.find("Pe\xF1" "a & C\xED" "a."), std::string::npos) << "dInfAdic decoded, \"|\" removed";
    EXPECT_NE(s.find("Gracias por su compraVuelva pronto"), std::string::npos);
    EXPECT_EQ(s.find('|'), std::string::npos);
    // The 44-digit code is printed in eleven groups of four.
    EXPECT_NE(s.find("0180 0123 4570 0100 1000 0042 2202 3013 1112 3456 7899"), std::string::npos);
    EXPECT_NE(s.find("Edificio Central\n"), std::string::npos);
    EXPECT_NE(s.find("131.000,00"), std::string::npos);
    // A description past column 42 pushes quantity and total to the next
    // line, at their columns; a short one keeps them on its line.
    EXPECT_NE(s.find("B-2002     Az\xFA" "car blanca refinada en paquete familiar 1 kg x \n" + std::string(41, ' ') + "3" +
                     std::string(12, ' ') + "21.000,00\n"),
              std::string::npos);
    // "A-1001     " (11) + "Yerba mate 1 kg" (15) + 15 spaces puts the quantity at column 42, the
    // same as the 41 spaces above. Both totals end at column 63: 42+11+10 and 42+12+9.
    EXPECT_NE(s.find("A-1001     Yerba mate 1 kg" + std::string(15, ' ') + "2" + std::string(11, ' ') + "110.000,00\n"),
              std::string::npos);

    // No address complements: no empty lines for them.
    std::string semComp = substitui(substitui(xml, "<dCompDir1>Edificio Central</dCompDir1>", ""), "<dCompDir2>Piso 3</dCompDir2>", "");
    // Without the complements, the output must shrink by exactly their two lines and line feeds,
    // which leaves no blank line behind.
    const std::string s2 = saida_de(semComp);
    EXPECT_EQ(s2.find("Edificio"), std::string::npos);
    EXPECT_EQ(s.size() - s2.size(), std::string("Edificio Central\nPiso 3\n").size());

    // The promotional message: absent or empty prints nothing.
    OpcoesRecibo vazio;
    vazio.msgPromocional = "";
    // An empty message must give the same bytes as the default options.
    EXPECT_EQ(saida_de(xml, vazio), s);
    OpcoesRecibo promo;
    promo.msgPromocional = "Oferta: 2x1 en yerba";
    const std::string s3 = saida_de(xml, promo);
    // The message follows the additional information, then a blank line, then the cut command GS
    // V.
    EXPECT_NE(s3.find("Pe\xF1" "a & C\xED" "a.\nOferta: 2x1 en yerba\n\n\x1D\x56"), std::string::npos)
        << legivel(s3.substr(s3.size() - 80));
}

TEST(ModeloDE, ReciboDesenhadoComQrLegivel) {
    kit::PastaTemporaria pasta;
    auto c = interpreta_recibo(MODELO_DE, kit::fixture("recibo/de.xml"));
    c->geraBitmap();
    ASSERT_TRUE(c->imagemBmp());
    auto im = apoio::da_bmp(*c->imagemBmp());
    ASSERT_TRUE(im);
    EXPECT_GT(im->altura, 1000);
    // The picture is also written into the folder whose path decodifica is given.
    kit::escreve_arquivo(pasta / "recibo.bmp", std::string(c->imagemBmp()->begin(), c->imagemBmp()->end()));
    EXPECT_EQ(apoio::decodifica(*im, pasta.caminho()), "QR-Code:" + kit::fixture("recibo/qr.txt"));
}

TEST(ModelosCfeNfse, InterpretamDocumentosPequenos) {
    const std::string cfe =
        "<CFe><infCFe Id=\"CFe35150812345678000190599000001230000050123456\"><ide><cUF>35</cUF><nCFe>000123</nCFe>"
        "<dEmi>20150815</dEmi><hEmi>143015</hEmi><nserieSAT>900000012</nserieSAT><assinaturaQRCODE>QWxv</assinaturaQRCODE></ide>"
        "<emit><CNPJ>12345678000190</CNPJ><xNome>Loja Exemplo</xNome><xFant>Exemplo</xFant><enderEmit><xLgr>Rua A</xLgr>"
        "<nro>10</nro><xBairro>Centro</xBairro><xMun>Sao Paulo</xMun></enderEmit><IE>111111111111</IE></emit>"
        "<dest><CPF>12345678909</CPF></dest><det nItem=\"1\"><prod><cProd>001</cProd><xProd>Cafe</xProd><qCom>2.0000</qCom>"
        "<uCom>UN</uCom><vUnCom>5.00</vUnCom><vProd>10.00</vProd><vDesc>1.00</vDesc></prod></det>"
        "<total><ICMSTot><vProd>10.00</vProd><vDesc>1.00</vDesc></ICMSTot><vCFe>9.00</vCFe></total>"
        "<pgto><MP><cMP>01</cMP><vMP>10.00</vMP></MP><vTroco>1.00</vTroco></pgto></infCFe></CFe>";
    auto c = interpreta_recibo(MODELO_CFE, cfe);
    const std::string& s = c->saida();
    EXPECT_NE(s.find("Sao Paulo-SP"), std::string::npos);
    EXPECT_NE(s.find("CNPJ 12.345.678/0001-90"), std::string::npos);
    EXPECT_NE(s.find("123.456.789-09"), std::string::npos);
    // The quantity 2.0000 is shown with two decimals.
    EXPECT_NE(s.find("2.00"), std::string::npos) << "the quantity through \"quanti\"";
    EXPECT_NE(s.find("Dinheiro"), std::string::npos);
    EXPECT_NE(s.find("Descontos"), std::string::npos);
    // dEmi 20150815 and hEmi 143015 become day/month/year and hours:minutes:seconds.
    EXPECT_NE(s.find("15/08/2015 - 14:30:15"), std::string::npos);
    // GS k 0x49 is a CODE128 barcode whose length 0x18 = 24 counts "{B" plus the 22 digits shown.
    EXPECT_NE(s.find("\x1D\x6B\x49\x18{B3515081234567800019059"), std::string::npos);
    // The stream ends with a full cut, GS V 0, then the drawer pulse ESC p with its two timing
    // bytes.
    EXPECT_EQ(s.substr(s.size() - 8), std::string("\x1D\x56\x00\x1B\x70\x00\x0A\x05", 8));

    const std::string rps =
        "<Envio><Prestador><xNome>Servicos Ltda</xNome></Prestador><CNPJ_prest>12345678000190</CNPJ_prest><IM>777</IM>"
        "<RPS><dEmis>2015-08-15</dEmis><RPSNumero>55</RPSNumero><RPSSerie>A</RPSSerie></RPS>"
        "<Servico><IteListServico>0107</IteListServico><Discriminacao>Suporte tecnico</Discriminacao></Servico>"
        "<Valores><ValServicos>100.00</ValServicos><ValLiquido>95.00</ValLiquido></Valores></Envio>";
    auto n = interpreta_recibo(MODELO_NFSE, rps);
    const std::string& t = n->saida();
    EXPECT_NE(t.find("CNPJ: 12.345.678/0001-90    IM: 777"), std::string::npos);
    // The ISO date 2015-08-15 is reordered to day/month/year.
    EXPECT_NE(t.find("Data 15/08/2015"), std::string::npos);
    EXPECT_NE(t.find("RPS No. 55 Serie A"), std::string::npos);
    // ValLiquido 95.00 is printed with a decimal comma.
    EXPECT_NE(t.find("95,00"), std::string::npos);
    // The NFS-e receipt ends with the same 8-byte cut and drawer pulse as the CF-e.
    EXPECT_EQ(t.substr(t.size() - 8), std::string("\x1D\x56\x00\x1B\x70\x00\x0A\x05", 8));
}

}  // namespace
