// The installed-printer driver through a private cupsd.
#include "kit/impressora_local.h"
#include "printing/drivers/driver_cups.h"

#include <gtest/gtest.h>

namespace {

class DriverCups : public ::testing::Test {
protected:
    // One daemon for the suite; a daemon that cannot start fails every
    // test (never skips it).
    static void SetUpTestSuite() {
        try {
            cups_ = new kit::CupsPrivado();
        } catch (const std::exception& e) {
            erro_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete cups_;
        cups_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(cups_, nullptr) << "cupsd: " << erro_; }
    static kit::CupsPrivado* cups_;
    static std::string erro_;
};
kit::CupsPrivado* DriverCups::cups_ = nullptr;
std::string DriverCups::erro_;

TEST_F(DriverCups, TrabalhoRawChegaIntactoAoSpool) {
    DriverIOPrinterRAW d;
    d.configura(std::string("IMPRESORA:") + kit::CupsPrivado::FILA + "|RAW:1");
    ASSERT_TRUE(d.estaPronto()) << cups_->registroErros();
    std::string bytes("\x1b@Recibo\n\x1dV\x00", 12);
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    const std::size_t antes = cups_->dadosTrabalhos().size();
    EXPECT_EQ(d.escreve(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    ASSERT_TRUE(cups_->aguardaTrabalhos(antes + 1)) << cups_->registroErros();
    EXPECT_EQ(cups_->dadosTrabalhos().back(), bytes);
}

TEST_F(DriverCups, BitmapVaiComoPdfParaODestinoPadrao) {
    DriverIOPrinterRAW d;
    d.configura("IMPRESORA:");
    ASSERT_TRUE(d.estaPronto());
    const std::string bmp = kit::bmp_1bit(64, 10, [](int x, int y) { return x == y; });
    const std::size_t antes = cups_->dadosTrabalhos().size();
    EXPECT_EQ(d.imprimeBitmap(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size()), 1);
    ASSERT_TRUE(cups_->aguardaTrabalhos(antes + 1)) << cups_->registroErros();
    const std::string pdf = cups_->dadosTrabalhos().back();
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    EXPECT_NE(pdf.find("/Width 64"), std::string::npos);
    EXPECT_NE(pdf.find("/Height 10"), std::string::npos);
}

TEST_F(DriverCups, DestinoDesconhecidoEErro) {
    DriverIOPrinterRAW d;
    d.configura("IMPRESORA:nao-existe|RAW:1");
    EXPECT_FALSE(d.estaPronto());
    EXPECT_EQ(d.escreve(reinterpret_cast<const unsigned char*>("x"), 1), -1);
    const std::string bmp = kit::bmp_1bit(8, 1, [](int, int) { return true; });
    EXPECT_EQ(d.imprimeBitmap(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size()), 0);
}

TEST(DriverCupsConfiguracao, ModoRawPelosNomesEPeloItem) {
    const struct {
        const char* configuracao;
        bool raw;
    } casos[] = {
        {"IMPRESORA:POS80 Printer", true},
        {"IMPRESORA:POS80 Printer|RAW:0", false},
        {"RAW:1|IMPRESORA:Outra", false},
        {"IMPRESORA:NIX(S)", true},
        {"IMPRESORA:x|RAW:1", true},
    };
    for (const auto& c : casos) {
        DriverIOPrinterRAW d;
        d.configura(c.configuracao);
        EXPECT_EQ(d.modoRaw(), c.raw) << c.configuracao;
    }
    DriverIOPrinterRAW d;
    d.configura("IMPRESORA:x");
    EXPECT_EQ(d.escreve(reinterpret_cast<const unsigned char*>("abc"), 3), 3);  // held, never printed
}

}  // namespace
