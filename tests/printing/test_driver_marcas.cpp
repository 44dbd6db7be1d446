// Brand drivers and the MP-4200 against scripted printers behind
// pseudo-terminals.
#include "kit/impressora_local.h"
#include "printing/drivers/driver_marcas.h"
#include "printing/drivers/driver_mp4200.h"
#include "core/texto.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::string_literals;

// Views a string's bytes as the unsigned buffer the driver calls take; the string must outlive the
// call.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Driver configuration for this pseudo-terminal at 115200 baud, no parity, 8 data bits, 1 stop
// bit; tests append more fields after a '|'.
std::string porta(const kit::ImpressoraPty& p) { return "PUERTO:" + p.porta() + "|BAUD:115200,n,8,1"; }

// Everything the driver has written to the printer, with nothing of it
// still on the way (the kit's mark comes back behind it).
std::string recebidos(kit::ImpressoraPty& p) {
    const auto r = p.tudoRecebido();
    // On failure this reports how many bytes had arrived, and the bytes received so far are still
    // returned so the comparison shows the difference.
    EXPECT_TRUE(r.has_value()) << p.recebidos().size();
    return r.value_or(p.recebidos());
}

TEST(DriverEpson, Imagem576x48EmUmaBandaRaster) {
    kit::ImpressoraPty p;
    DriverIOSerialEpson d(porta(p) + "|MODELO:EPSON");
    // Row r is black from column r on: each row differs.
    const std::string bmp = kit::bmp_1bit(576, 48, [](int x, int y) { return x >= y * 12; });
    EXPECT_EQ(d.imprimeBitmap(U(bmp), bmp.size()), 1);
    // One raster command carries all 48 rows: its length field 0x0d8a (3466) is 72 × 48 = 3456
    // pixel bytes plus 10, followed by width 0x0240 (576) and height 0x30 (48).
    std::string esperado = "\x1b@\x1b\x33\x12"s + "\x1d\x38\x4c\x8a\x0d\x00\x00\x30\x70\x30\x01\x01\x31\x40\x02\x30\x00"s;
    // Rebuilds the pixels as the lambda paints them, 72 bytes per row with the leftmost pixel in
    // the high bit; row 1 is black from column 12, so its byte 1 (columns 8-15) is 0x0f.
    for (int y = 0; y < 48; ++y)
        for (int b = 0; b < 72; ++b) {
            unsigned char v = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (b * 8 + bit >= y * 12) v |= static_cast<unsigned char>(0x80 >> bit);
            esperado.push_back(static_cast<char>(v));
        }
    // Nothing is sent between rows; the data is followed only by a fixed seven-byte trailer and a
    // two-byte command.
    esperado += "\x1d\x28\x4c\x02\x00\x30\x32"s + "\x1b\x32"s;
    EXPECT_EQ(recebidos(p), esperado);
}

TEST(DriverEpson, LarguraForaDoMultiploDe32UsaOPassoDaLinha) {
    kit::ImpressoraPty p;
    DriverIOSerialEpson d(porta(p));
    // 40 pixels: stored rows are 8 bytes, printed rows 5.
    const std::string bmp = kit::bmp_1bit(40, 2, [](int x, int y) { return y == 0 ? x < 8 : x >= 32; });
    // BMP rows are padded to 4 bytes, so a 40-pixel row (5 bytes) is stored in 8; the driver must
    // step 8 bytes per row but send 5.
    d.imprimeBitmap(U(bmp), bmp.size());
    // Length 0x14 = 20 is 2 rows × 5 bytes + 10. Row 0's 0xff comes first and row 1's comes last,
    // so any of the 3 padding bytes sent would shift row 1.
    const std::string esperado = "\x1b@\x1b\x33\x12"s + "\x1d\x38\x4c\x14\x00\x00\x00\x30\x70\x30\x01\x01\x31\x28\x00\x02\x00"s +
                                 "\xff\x00\x00\x00\x00"s + "\x00\x00\x00\x00\xff"s + "\x1d\x28\x4c\x02\x00\x30\x32\x1b\x32"s;
    EXPECT_EQ(recebidos(p), esperado);
}

TEST(DriverEpson, BmpDeOitoBitsRecusadoSemEnviarNada) {
    kit::ImpressoraPty p;
    DriverIOSerialEpson d(porta(p));
    // An 8-bit-per-pixel image cannot be sent as one-bit data.
    const std::string bmp = kit::bmp_bits(16, 4, 8);
    EXPECT_EQ(d.imprimeBitmap(U(bmp), bmp.size()), 0);
    EXPECT_EQ(d.imprimeBitmap(nullptr, 0), 0);
    // 20 bytes are fewer than the BMP file and info headers need, so this image is cut short.
    EXPECT_EQ(d.imprimeBitmap(U(bmp), 20), 0);
    d.corta(0);
    // Only the cut arrives: none of the refused bitmaps sent even the initialisation an accepted
    // one starts with.
    EXPECT_EQ(recebidos(p), "\x1dV\x41\x00"s);
    // Raw bytes are held and never reach the printer.
    EXPECT_EQ(d.escreve(U("abc"s), 3), 3);
    d.finalizaEnvio(std::chrono::seconds(1));
    // Although escreve reported all 3 bytes taken, nothing is left held once the send is finished.
    EXPECT_TRUE(d.retidos().empty());
}

TEST(DriverEpson, StatusPelosBytesDeResposta) {
    kit::ImpressoraPty p;
    p.responde({"\x10\x04\x01"s, {"\x0c"s}});  // bits 2 and 3 set: nothing
    p.responde({"\x10\x04\x03"s, {"\x10"s}});  // bit 4 set: position 1 stays "0"
    p.responde({"\x10\x04\x04"s, {"\x20"s}});  // bit 5: position 3 becomes "1"
    DriverIOSerialEpson d(porta(p));
    // Each answer changes at most one of the eight positions and the rest keep their defaults,
    // which gives this string.
    EXPECT_EQ(d.pegaStatus(), "00111010");
}

TEST(DriverDimep, DuasBandasDeColunasComMoldura) {
    kit::ImpressoraPty p;
    DriverIOSerialDimep d(porta(p));
    const std::string bmp = kit::bmp_1bit(576, 30, [](int, int) { return true; });
    d.imprimeBitmap(U(bmp), bmp.size());
    // Each band is a 5-byte header plus 3 bytes (24 dots) for every one of the 576 columns; 0x0240
    // in the header is 576.
    const std::size_t banda = 5 + 3 * 576;
    const std::string r = recebidos(p);
    // 30 rows need two 24-dot bands. The total is the 5 initialisation bytes, then each band with
    // a 3-byte advance, then a 3-byte spacing command and six line feeds.
    ASSERT_EQ(r.size(), 5 + 2 * (banda + 3) + 3 + 6);
    EXPECT_EQ(r.substr(0, 5), "\x1b@\x1b\x33\x12"s);
    EXPECT_EQ(r.substr(5, 5), "\x1b*\x21\x40\x02"s);
    EXPECT_EQ(r.substr(5 + 5, 3), "\xff\xff\xff"s);
    EXPECT_EQ(r.substr(5 + banda, 3), "\x1bJ\x01"s);
    // The second band covers rows 24-47, but only rows 24-29 exist, so each column's first byte
    // has just its top six bits set.
    const std::size_t segunda = 5 + banda + 3;
    EXPECT_EQ(r.substr(segunda, 5), "\x1b*\x21\x40\x02"s);
    // Rows 24-29 exist, rows 30-47 do not.
    EXPECT_EQ(r.substr(segunda + 5, 3), "\xfc\x00\x00"s);
    EXPECT_EQ(r.substr(segunda + banda, 3), "\x1bJ\x01"s);
    // The job ends with line feeds and no cut.
    EXPECT_EQ(r.substr(segunda + banda + 3), "\x1b\x33\x1e\n\n\n\n\n\n"s);
}

TEST(DriverDaruma, Dr700UsaEscXECortaComEscM) {
    kit::ImpressoraPty p;
    // The FLAGS field turns on the DR700 behaviour that flagMarca reports.
    DriverIOSerialDaruma d(porta(p) + "|FLAGS:XDR700");
    EXPECT_TRUE(d.flagMarca());
    const std::string bmp = kit::bmp_1bit(8, 1, [](int x, int) { return x == 0; });
    d.imprimeBitmap(U(bmp), bmp.size());
    d.corta(0);
    // The one 8-pixel row becomes 8 columns of 3 bytes: column 0 has only its top dot and the
    // other 21 bytes are blank. Two line feeds come before the cut.
    const std::string esperado = "\x1b@\x1b\x33\x12"s + "\x1bX\x08\x00"s + "\x80\x00\x00"s + std::string(21, '\0') +
                                 "\x1bJ\x00"s + "\n\n"s + "\x1bm"s;
    EXPECT_EQ(recebidos(p), esperado);
}

TEST(DriverDaruma, ModeloPelaRespostaTerminadaEmCR) {
    kit::ImpressoraPty p;
    // The model answer arrives in two pieces, and the driver reads until the carriage return, so
    // stopping after the first piece would give a wrong model.
    p.responde({"\x1b\xc3"s, {":2000", "2xyz\r"}});
    DriverIOSerialDaruma d(porta(p));
    EXPECT_FALSE(d.flagMarca());
    EXPECT_EQ(d.pegaModelo(), "DR800 H");
}

TEST(DriverDaruma, StatusPorEnqEGsEnq) {
    kit::ImpressoraPty p;
    p.responde({"\x05"s, {"\x09"s}, 1});      // bits 0 and 3
    p.responde({"\x1d\x05"s, {"\x80"s}, 1});  // bit 7
    DriverIOSerialDaruma d(porta(p));
    // This result combines the two answers, one from each query.
    EXPECT_EQ(d.pegaStatus(), "11000011");
}

TEST(DriverElgin, StatusComOBitCincoNaTerceiraConsulta) {
    kit::ImpressoraPty p;
    p.responde({"\x10\x04\x01"s, {"\x0c"s}});
    // For the third query, bit 5 of the answer is the one that counts, where the Epson test used
    // bit 4.
    p.responde({"\x10\x04\x03"s, {"\x20"s}});
    DriverIOSerialElgin d(porta(p));
    // No answer to the second and fourth: those positions stay.
    EXPECT_EQ(d.pegaStatus(), "00101010");
}

TEST(DriverSweda, ModeloAntigoImprimeColunasOutroRaster) {
    {
        kit::ImpressoraPty p;
        // With S12345 as the model answer flagMarca is true; with TM-T20 below it is false, and
        // the two models print the same bitmap differently.
        p.responde({"\x1dIC"s, {"S12345"s + '\0'}});
        DriverIOSerialSweda d(porta(p));
        EXPECT_TRUE(d.flagMarca());
        // Skips what construction already sent, the identification query, so only the job is
        // compared.
        const std::size_t inicio = recebidos(p).size();
        const std::string bmp = kit::bmp_1bit(8, 1, [](int, int) { return true; });
        d.imprimeBitmap(U(bmp), bmp.size());
        d.corta(0);
        std::string colunas;
        for (int x = 0; x < 8; ++x) colunas += "\x80\x00\x00"s;
        const std::string esperado = "\x1b@\x1b\x33\x12"s + "\x1b*\x21\x08\x00"s + colunas + "\x1bJ\x00"s +
                                     std::string(12, '\n') + "\x1bm"s;
        EXPECT_EQ(recebidos(p).substr(inicio), esperado);
    }
    {
        kit::ImpressoraPty p;
        p.responde({"\x1dIC"s, {"TM-T20"s + '\0'}});
        DriverIOSerialSweda d(porta(p));
        EXPECT_FALSE(d.flagMarca());
        const std::size_t inicio = recebidos(p).size();
        const std::string bmp = kit::bmp_1bit(8, 1, [](int, int) { return true; });
        d.imprimeBitmap(U(bmp), bmp.size());
        d.corta(0);
        // This model gets a raster image instead: length 0x0b is 1 byte + 10, width 8, one row of
        // 0xff, then four line feeds and a different cut.
        const std::string esperado = "\x1b@\x1b$\x00\x00"s + "\x1d\x38\x4c\x0b\x00\x00\x00\x30\x70\x30\x01\x01\x31\x08\x00\x01\x00\xff"s +
                                     "\x1d\x28\x4c\x01\x00\x30\x32"s + "\n\n\n\n"s + "\x1d\x56\x31"s;
        EXPECT_EQ(recebidos(p).substr(inicio), esperado);
    }
}

// Query for the MP-4200's current command set; the one-byte answer is the set number.
const std::string CONSULTA_CONJUNTO = "\x1d\xf9\x43\x00\x00\x00\x00\x00"s;

TEST(DriverMP4200, ConstrucaoPerguntaConjuntoModeloEFirmwareEODestrutorRestaura) {
    kit::ImpressoraPty p;
    // The two answers, 0 then 1, serve the constructor's query and the destructor's query, in that
    // order.
    p.responde({CONSULTA_CONJUNTO, {"\x00"s}, 1});
    p.responde({CONSULTA_CONJUNTO, {"\x01"s}, 1});
    p.responde({"\x1dIC"s, {"_MP-4200 TH"s + '\0'}});
    // _1.7 gives firmware 107 (1 × 100 + 7); _1.11 below gives 111, so the minor part is a whole
    // number, not a decimal fraction.
    p.responde({"\x1dIA"s, {"_1.7"s + '\0'}});
    {
        DriverIOSerialMP4200 d(porta(p) + "|MODELO:MP-4200");
        EXPECT_EQ(d.conjuntoInicial(), 0);
        EXPECT_EQ(d.conjuntoAtual(), 1);
        EXPECT_EQ(d.firmware(), 107);
        EXPECT_FALSE(d.modoTexto());
    }
    // Construction asks the set, switches to set 1, then asks model and firmware. The destructor
    // asks again and switches back to set 0, the initial one.
    const std::string esperado = CONSULTA_CONJUNTO + "\x1d\xf9\x20\x31"s + "\x1dIC"s + "\x1dIA"s + CONSULTA_CONJUNTO +
                                 "\x1d\xf9\x20\x30"s;
    EXPECT_EQ(recebidos(p), esperado);
}

// A make's port that opens only at a readiness check gets the questions
// its constructor would have asked.
TEST(DriverMP4200, PortaQueAbreDepoisPerguntaOQueAConstrucaoPerguntaria) {
    kit::ImpressoraPty p(kit::Ligacao::DESLIGADA);
    p.responde({CONSULTA_CONJUNTO, {"\x00"s}, 1});
    p.responde({"\x1dIC"s, {"_MP-4200 TH"s + '\0'}});
    p.responde({"\x1dIA"s, {"_1.11"s + '\0'}});
    DriverIOSerialMP4200 d(porta(p) + "|MODELO:MP-4200");
    // Every readiness check retries the open. The first one that succeeds runs the constructor's
    // queries, as the expected bytes show.
    EXPECT_FALSE(d.estaPronto());
    p.liga();
    ASSERT_TRUE(d.estaPronto());
    EXPECT_EQ(d.conjuntoInicial(), 0);
    EXPECT_EQ(d.conjuntoAtual(), 1);
    EXPECT_EQ(d.firmware(), 111);
    EXPECT_EQ(recebidos(p), CONSULTA_CONJUNTO + "\x1d\xf9\x20\x31"s + "\x1dIC"s + "\x1dIA"s);

    // The Sweda driver likewise identifies its model only once its port opens.
    kit::ImpressoraPty s(kit::Ligacao::DESLIGADA);
    s.responde({"\x1dIC"s, {"S12345"s + '\0'}});
    DriverIOSerialSweda sweda(porta(s));
    EXPECT_FALSE(sweda.estaPronto());
    s.liga();
    ASSERT_TRUE(sweda.estaPronto());
    EXPECT_TRUE(sweda.flagMarca());
}

TEST(DriverMP4200, CorteNoConjuntoZeroEBitmapEmEscPos) {
    kit::ImpressoraPty p;
    p.responde({CONSULTA_CONJUNTO, {"\x01"s}});
    DriverIOSerialMP4200 d(porta(p));
    EXPECT_EQ(d.firmware(), FIRMWARE_MP4200_ATUAL);  // no model answer
    const std::size_t inicio = recebidos(p).size();
    // corta(1) switches to set 0 before its cut. corta(0) then cuts without switching back, and
    // the bitmap starts by initialising and returning to set 1.
    d.corta(1);
    d.corta(0);
    const std::string bmp = kit::bmp_1bit(8, 1, [](int, int) { return false; });
    d.imprimeBitmap(U(bmp), bmp.size());
    // The blank 8×1 bitmap is 8 columns of 3 zero bytes, and the job ends with five line feeds and
    // no cut.
    const std::string esperado = "\x1d\xf9\x20\x30\x1bm"s + "\x1bi"s + "\x1b@\x1d\xf9\x20\x31\x1b\x33\x12"s +
                                 "\x1b*\x21\x08\x00"s + std::string(24, '\0') + "\x1bJ\x00"s + "\x1b\x33\x1e\n\n\n\n\n"s;
    EXPECT_EQ(recebidos(p).substr(inicio), esperado);
}

TEST(DriverMP4200, ModoTextoEnviaOTrabalhoReescritoNoFim) {
    kit::ImpressoraPty p;
    p.responde({CONSULTA_CONJUNTO, {"\x01"s}});
    // In text mode bitmaps are refused with 0 and corta sends nothing, so only the rewritten job
    // reaches the port.
    DriverIOSerialMP4200 d(porta(p) + "|TEXTO:");
    EXPECT_TRUE(d.modoTexto());
    const std::size_t inicio = recebidos(p).size();
    const std::string bmp = kit::bmp_1bit(8, 1, [](int, int) { return true; });
    EXPECT_EQ(d.imprimeBitmap(U(bmp), bmp.size()), 0);
    d.corta(0);
    const std::string job = "Oi\x1dV\x00"s;
    d.escreve(U(job), static_cast<std::uint32_t>(job.size()));
    // The job is rewritten and sent when the send is finished: three line feeds go in before its
    // cut.
    d.finalizaEnvio(std::chrono::seconds(1));
    const std::string esperado = "Oi\n\n\n\x1dV\x00"s;
    EXPECT_EQ(recebidos(p).substr(inicio), esperado);
}

// Rewrites a copy of the job for the given firmware and starting command set, and returns the
// result as a string.
std::string texto(const std::string& job, int firmware, int conjunto = 1) {
    std::vector<unsigned char> d(job.begin(), job.end());
    const auto r = reescreveTextoMP4200(d.data(), d.size(), firmware, conjunto);
    return {r.begin(), r.end()};
}

TEST(TextoMP4200, ReescritaPorFirmware) {
    const std::string escpos = "\x1d\xf9\x20\x31"s, zero = "\x1d\xf9\x20\x30"s;
    // Under firmware 107 or 111, rewritten commands are wrapped in a switch to set 0 and a final
    // return to set 1, and a job already in set 0 skips the first switch. Under 123 most commands
    // pass through, a line feed after column image data becomes an advance unless spacing was
    // reset, and unknown escape sequences lose their escape byte.
    const struct {
        std::string job;
        int firmware;
        int conjunto;
        std::string saida;
    } casos[] = {
        {"\x1b!\x30"s, 107, 1, zero + "\x1bH\x1b!\x30"s + escpos},
        {"\x1b!\x30\x1b!\x00"s, 111, 1, zero + "\x1bH\x1b!\x30\x1bH"s + escpos},
        {"\x1b!\x01"s, 107, 0, "\x1bH\x1b\x0f"s + escpos},
        {"\x1b" "E\x01\x1b" "E\x00"s, 107, 1, zero + "\x1b" "E\x1b" "F"s + escpos},
        {"\x1b!\x30\x1b" "E\x01\x1bW12345678\x1b\\\x01\x02"s, 123, 1, "\x1b!\x30\x1b" "E\x01\x1bW12345678\x1b\\\x01\x02"s},
        {"\x1bW12345678\x1b\\\x01\x02x"s, 107, 1, "x"s + escpos.substr(0, 0)},
        {"\x1dV\x00"s, 123, 0, "\n\n\n"s + escpos + "\x1dV\x00"s},
        {"\x1dV\x00"s, 123, 1, "\n\n\n\x1dV\x00"s},
        {"\x1d(k\x0b\x00\x31\x50\x30" "ABCDEFGH"s, 107, 1, zero + "\x1dkQ\x01\x08\x01\x01\x08\x00" "ABCDEFGH"s + escpos},
        {"\x1d(k\x03\x00\x31\x43\x05"s, 107, 1, zero + "\x1d\x68\xa2\x1d\x77\x02\x1d\x66\x00\x1d\x6b\x84\x00\x00"s + escpos},
        {"\x1d(k\x01\x00\x31\x50\x30"s, 107, 1, zero + "\x1dkQ\x01\x08\x01\x01\x00\x00"s + escpos},
        {"\x1d(k\x0b\x00\x31\x50\x30" "AB"s, 123, 1, "\x1d(k\x0b\x00\x31\x50\x30" "AB"s},
        {"\x1b*\x21\x01\x00xyz\nA\n"s, 123, 1, "\x1b*\x21\x01\x00xyz\x1bJ\x00" "A\x1bJ\x00"s},
        {"\x1b*\x21\x01\x00xyz\x1b\x32\n"s, 123, 1, "\x1b*\x21\x01\x00xyz\x1b\x32\n"s},
        {"\x1c(C\x02\x00\x30\x08" "a\x1c&\x10\x1b@"s, 123, 1, "a&\x1b@"s},
        {"\x1bq"s, 123, 1, "q"s},
    };
    // A failing case prints its input as hex.
    for (const auto& c : casos)
        EXPECT_EQ(texto(c.job, c.firmware, c.conjunto), c.saida) << bytes_para_hex(c.job.data(), c.job.size());
}

TEST(TextoMP4200, FuzzNuncaLeAlemDoFim) {
    std::mt19937 g(777);
    // Seed 777 makes the 4000 inputs repeatable. Lengths run from 0 to 47 bytes, and two bytes in
    // three are command bytes, so most inputs end inside an unfinished command.
    const unsigned char especiais[] = {0x10, 0x1B, 0x1C, 0x1D, '(', '*', 'k', 'V', '!', 'E', 'P', 'C', 0x0A, 0x00, 0xFF};
    for (int i = 0; i < 4000; ++i) {
        std::vector<unsigned char> d(g() % 48);
        for (auto& b : d) b = g() % 3 ? especiais[g() % sizeof especiais] : static_cast<unsigned char>(g());
        for (int fw : {107, 123}) {
            int conjunto = static_cast<int>(g() % 2);
            reescreveTextoMP4200(d.data(), d.size(), fw, conjunto);
            // The rewriter updates conjunto through the reference and leaves it at 1, whatever set
            // it started in.
            EXPECT_EQ(conjunto, 1);
        }
    }
}

}  // namespace
