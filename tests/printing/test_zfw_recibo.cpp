// "zfw recibo" run as a program: a finished DE (XML, or JSON with
// XMLBase64) to its printer stream, picture and PDF copy; the PDF's QR
// reads back as the document's dCarQR.
#include "apoio_raster.h"
#include "core/cripto.h"
#include "kit/kit.h"
#include "printing/layout/modelos.h"
#include "printing/layout/recibo.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }

int zfw(const std::string& argumentos) {
    const std::string comando = std::string("'") + ZFW_BINARIO_ZFW + "' " + argumentos + " >/dev/null 2>&1";
    const int estado = std::system(comando.c_str());
    return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

class ZfwRecibo : public ::testing::Test {
protected:
    kit::RegistroTemporario registro_;
    kit::PastaTemporaria pasta_;
    std::string base_ = pasta_ / "base";
};

TEST_F(ZfwRecibo, PdfComQrDoDocumento) {
    const std::string xml = pasta_ / "de.xml";
    kit::escreve_arquivo(xml, kit::fixture("recibo/de.xml"));
    const std::string pdf = pasta_ / "recibo.pdf", bmp = pasta_ / "recibo.bmp", bin = pasta_ / "recibo.bin";
    ASSERT_EQ(zfw("recibo --base " + q(base_) + " --pdf " + q(pdf) + " --bmp " + q(bmp) + " --escpos " + q(bin) + " " + q(xml)), 0);

    // The stream is the built-in template's over the document.
    EXPECT_EQ(kit::le_arquivo(bin), interpreta_recibo(MODELO_DE, kit::fixture("recibo/de.xml"))->saida());
    const std::string b = kit::le_arquivo(bmp);
    auto imagem = apoio::da_bmp(std::vector<std::uint8_t>(b.begin(), b.end()));
    ASSERT_TRUE(imagem);
    EXPECT_EQ(apoio::decodifica(*imagem, pasta_.caminho()), "QR-Code:" + kit::fixture("recibo/qr.txt"));

    // The PDF: one page as tall as the picture, its QR read back.
    const std::string info = apoio::executa("pdfinfo " + q(pdf) + " | grep -E '^(Pages|Page size)' | tr -s ' '");
    EXPECT_EQ(info, "Pages: 1\nPage size: 576 x " + std::to_string(imagem->altura) + " pts\n");
    const std::string png = pasta_ / "pagina";
    apoio::executa("pdftoppm -gray -r 144 -singlefile " + q(pdf) + " " + q(png));
    EXPECT_EQ(apoio::executa("zbarimg -q " + q(png + ".pgm") + " 2>/dev/null"), "QR-Code:" + kit::fixture("recibo/qr.txt") + "\n");
}

TEST_F(ZfwRecibo, JsonComXmlBase64) {
    const std::string json = pasta_ / "de.json";
    kit::escreve_arquivo(json, "{\"EnvioPY\": {}, \"XMLBase64\": \"" + base64_codifica(kit::fixture("recibo/de.xml")) + "\"}");
    const std::string bin = pasta_ / "recibo.bin";
    ASSERT_EQ(zfw("recibo --base " + q(base_) + " --escpos " + q(bin) + " " + q(json)), 0);
    EXPECT_EQ(kit::le_arquivo(bin), interpreta_recibo(MODELO_DE, kit::fixture("recibo/de.xml"))->saida());

    // A layout file in the base directory replaces the built-in template.
    kit::escreve_arquivo(base_ + "/layoutDE.txt", "Timbrado <pValue>//gTimb/dNumTim</pValue>\n");
    ASSERT_EQ(zfw("recibo --base " + q(base_) + " --escpos " + q(bin) + " " + q(json)), 0);
    EXPECT_EQ(kit::le_arquivo(bin), "Timbrado 12345678\n");
}

TEST_F(ZfwRecibo, ErrosDeUso) {
    const std::string lixo = pasta_ / "lixo.txt";
    kit::escreve_arquivo(lixo, "nada aqui");
    EXPECT_EQ(zfw("recibo"), 2);
    EXPECT_EQ(zfw("recibo --pdf"), 2);
    // A file that is not there or holds no DE: the call failed.
    EXPECT_EQ(zfw("recibo --base " + q(base_) + " " + q(pasta_ / "nao_existe.xml")), 1);
    EXPECT_EQ(zfw("recibo --base " + q(base_) + " --pdf " + q(pasta_ / "x.pdf") + " " + q(lixo)), 1);
    EXPECT_FALSE(kit::existe(pasta_ / "x.pdf"));
}

}  // namespace
