// The send loop, the driver factory, the model rewrite and the printer text.
#include "kit/base.h"
#include "kit/impressora_local.h"
#include "kit/kit.h"
#include "printing/codificacao.h"
#include "printing/conversao_modelo.h"
#include "printing/drivers/driver_cups.h"
#include "printing/drivers/driver_marcas.h"
#include "printing/drivers/driver_mp4200.h"
#include "printing/drivers/driver_serial.h"
#include "printing/drivers/driver_tcp.h"
#include "printing/drivers/fabrica_driver.h"
#include "printing/impressora.h"
#include "platform/relogio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <random>

namespace {

// glibc sets up its time-zone state at the first local time, under a lock
// ThreadSanitizer cannot see: set up here, before any printer worker logs,
// the workers and the test's thread never race to make it.
[[maybe_unused]] const bool fusoPronto = (tzset(), true);

// B copies a string's bytes into the byte vector that jobs and the model conversion take. S turns
// bytes back into a string, so EXPECT_EQ can compare against literals that hold zero bytes.
std::vector<unsigned char> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<unsigned char>& v) { return {v.begin(), v.end()}; }

// A device that records what the send loop does with it.
struct Registro {
    // One entry per successful escreve call, cut to the count that call returned. For example, a
    // scripted 512 on a 1000-byte chunk records only 512 bytes.
    std::vector<std::string> escritas;
    // Failed writes, bitmaps, cuts and finaliza, in the order the send loop called them.
    std::vector<std::string> eventos;
    // Counts estaPronto calls, so a test can tell that the loop never polled the device (0 for a
    // NULL configuration) or that it kept polling while waiting.
    int chamadasPronto = 0;
};

// Fake driver that writes into a shared Registro; the test keeps the Registro after the Impressora
// destroys the driver. Writes succeed in full unless scripted, and only the GS I C query queues a
// reply to read back.
class DriverGravador : public DriverIO {
public:
    DriverGravador(std::shared_ptr<Registro> r, std::uint32_t caps, bool pronto, std::string resposta,
                   std::deque<std::int32_t> resultados)
        : r_(std::move(r)), caps_(caps), pronto_(pronto), resposta_(std::move(resposta)), resultados_(std::move(resultados)) {}

    bool estaPronto() override {
        ++r_->chamadasPronto;
        return pronto_;
    }
    bool configura(std::string_view) override { return true; }
    // Takes the next scripted result if there is one, otherwise reports all n bytes written. With
    // resultados {3, -1, -1, 512}, the 3-byte query succeeds, the next two calls log "falha" and
    // the fourth records 512 bytes.
    std::int32_t escreve(const unsigned char* d, std::uint32_t n) override {
        std::int32_t r = static_cast<std::int32_t>(n);
        if (!resultados_.empty()) {
            r = resultados_.front();
            resultados_.pop_front();
        }
        if (r > 0) r_->escritas.emplace_back(reinterpret_cast<const char*>(d), static_cast<std::size_t>(r));
        else r_->eventos.push_back("falha");
        // The check looks at the bytes asked for, not the scripted result, so the reply is queued
        // again each time the exact 3-byte query is written.
        if (n == 3 && std::string(reinterpret_cast<const char*>(d), 3) == "\x1dIC") recepcao_ += resposta_;
        return r;
    }
    // Drains up to m bytes from the front of the queued reply and returns 0 once nothing is left,
    // which is how a reader sees the reply end.
    std::uint32_t le(unsigned char* d, std::uint32_t m) override {
        const std::uint32_t n = std::min<std::uint32_t>(m, static_cast<std::uint32_t>(recepcao_.size()));
        std::memcpy(d, recepcao_.data(), n);
        recepcao_.erase(0, n);
        return n;
    }
    unsigned char leByte() override { return 0; }
    std::uint32_t disponiveis() override { return static_cast<std::uint32_t>(recepcao_.size()); }
    std::optional<std::string> finalizaEnvio(std::chrono::milliseconds) override {
        r_->eventos.push_back("finaliza");
        return std::nullopt;
    }
    bool aguardaByte(std::uint32_t) override { return false; }
    std::uint32_t recebe(std::uint32_t, std::uint32_t, bool, unsigned char) override { return 0; }
    // Records only the byte count: the command "<bmp>12345" shows up as "bmp 5".
    int imprimeBitmap(const unsigned char*, std::size_t n) override {
        r_->eventos.push_back("bmp " + std::to_string(n));
        return 1;
    }
    // Records the cut parameter; the command test expects <cutterhalf> to give 1 and <cutter> to
    // give 0.
    void corta(int p) override { r_->eventos.push_back("corta " + std::to_string(p)); }
    std::optional<std::string> pegaModelo() override { return std::nullopt; }
    std::optional<std::string> pegaFirmware() override { return std::nullopt; }
    std::optional<std::string> pegaStatus() override { return std::nullopt; }
    std::uint32_t capacidades() override { return caps_; }

private:
    std::shared_ptr<Registro> r_;
    std::uint32_t caps_;
    bool pronto_;
    std::string resposta_;
    std::deque<std::int32_t> resultados_;
    std::string recepcao_;
};

// Script for every driver a fabrica builds. It is copied into the lambda, so each new driver
// starts from the same resultados queue.
struct Cenario {
    std::uint32_t caps = CAPACIDADE_BASICA;
    bool pronto = true;
    std::string resposta;
    std::deque<std::int32_t> resultados;
};

// The factory does what the real one does for a NULL-type configuration, returning nullptr, and it
// hands the Impressora's stop flag to each driver it builds.
Impressora::FabricaDriver fabrica(std::shared_ptr<Registro> r, Cenario c) {
    return [r, c](std::string_view configuracao, const std::atomic<bool>* parada) -> std::unique_ptr<DriverIO> {
        if (tipo_driver(configuracao) == TipoDriver::NENHUM) return nullptr;
        auto d = std::make_unique<DriverGravador>(r, c.caps, c.pronto, c.resposta, c.resultados);
        d->defineParada(parada);
        return d;
    };
}

// A job made of raw bytes plus an optional list of driver commands.
TrabalhoImpressao trabalho(std::string_view bytes, std::vector<std::string> comandos = {}) {
    TrabalhoImpressao t;
    t.saida = B(bytes);
    t.comandos = std::move(comandos);
    return t;
}

// Which text wins decides the driver type. SERVIDOR with MODELO:EPSON is TCP, while PUERTO with
// MODELO:EPSON is EPSON. BEMATECH maps to MP4200, an unlisted brand such as BIXOLON falls back to
// SERIAL, and "IMPRESORA:NULL" is SPOOLER while bare "NULL" is NENHUM.
TEST(FabricaDriver, EscolheOPrimeiroTextoQueAConfiguracaoContem) {
    const struct {
        const char* configuracao;
        TipoDriver tipo;
    } casos[] = {
        {"PUERTO:COM3|BAUD:9600,n,8,1", TipoDriver::SERIAL},
        {"PUERTO:COM3|BAUD:9600,n,8,1|MODELO:EPSON", TipoDriver::EPSON},
        {"IMPRESORA:|RAW:1", TipoDriver::SPOOLER},
        {"NOME_SERVIDOR:impressora.local|PUERTO:9100", TipoDriver::TCP},
        {"SERVIDOR:10.0.0.5|PUERTO:9100|MODELO:EPSON", TipoDriver::TCP},
        {"IMPRESORA:NULL", TipoDriver::SPOOLER},
        {"NULL", TipoDriver::NENHUM},
        {"PUERTO:COM1|MODELO:MP-4200 TH", TipoDriver::MP4200},
        {"PUERTO:COM1|MODELO:BEMATECH", TipoDriver::MP4200},
        {"PUERTO:COM1|MODELO:DIMEP", TipoDriver::DIMEP},
        {"PUERTO:COM1|MODELO:ELGIN", TipoDriver::ELGIN},
        {"PUERTO:COM1|MODELO:DARUMA|FLAGS:DR700", TipoDriver::DARUMA},
        {"PUERTO:COM1|MODELO:SWEDA", TipoDriver::SWEDA},
        {"PUERTO:COM1|MODELO:BIXOLON", TipoDriver::SERIAL},
    };
    for (const auto& c : casos) EXPECT_EQ(tipo_driver(c.configuracao), c.tipo) << c.configuracao;
    EXPECT_EQ(cria_driver("NULL", nullptr), nullptr);
    // The real factory returns an Epson serial driver object even for a port name that does not
    // exist.
    EXPECT_NE(dynamic_cast<DriverIOSerialEpson*>(cria_driver("PUERTO:naoexiste0|MODELO:EPSON", nullptr).get()), nullptr);
}

// The capability values the send-loop tests below rely on: 1 for plain serial and TCP, 5 for the
// brand drivers and the RAW spooler, 15 for MP4200.
TEST(FabricaDriver, CapacidadesDeCadaDriver) {
    EXPECT_EQ(DriverIOSerial().capacidades(), 1u);
    EXPECT_EQ(DriverIOTCPClient().capacidades(), 1u);
    EXPECT_EQ(DriverIOPrinterRAW().capacidades(), 5u);
    EXPECT_EQ(DriverIOSerialDaruma().capacidades(), 5u);
    EXPECT_EQ(DriverIOSerialDimep().capacidades(), 5u);
    EXPECT_EQ(DriverIOSerialElgin().capacidades(), 5u);
    EXPECT_EQ(DriverIOSerialEpson().capacidades(), 5u);
    EXPECT_EQ(DriverIOSerialSweda().capacidades(), 5u);
    EXPECT_EQ(DriverIOSerialMP4200().capacidades(), 15u);
}

// _i9 turns GS V 0 and GS V 1 into GS V 0x41 0. TM-T88VII puts five line feeds before a cut and
// MP-4200 TH puts two. MP-4200 TH drops ESC from ESC J. For _i9 some commands lose a lead byte (FS
// &, GS Z, ESC q, the DLE before GS V), and FS ( C with its stated length vanishes entirely. An
// unknown model passes everything through.
TEST(ConversaoModelo, ReescreveOsComandosPorModelo) {
    const std::string corte("\x1dV\x00", 3);
    const struct {
        const char* modelo;
        std::string entrada;
        std::string saida;
    } casos[] = {
        {"_i9", "A" + corte + "B", std::string("A\x1dV\x41\x00", 5) + "B"},
        {"_i9", std::string("\x1dV\x01", 3), std::string("\x1dV\x41\x00", 4)},
        {"_TM-T88VII", corte, "\n\n\n\n\n" + corte},
        {"_TM-T20X", "\x1bJ\x05", "\x1bJ\x05"},
        {"_MP-4200 TH", corte, "\n\n" + corte},
        {"_MP-4200 TH", "\x1bJ\x05", "J\x05"},
        // The layout's feed passes whole.
        {"_i9", "\x1b" "d\x03", "\x1b" "d\x03"},
        {"_i9", "\x1b@\x1b!\x10x", "\x1b@\x1b!\x10x"},
        {"_i9", "\x1b*\x21\x01\x00\x1b\x1d\x10", "\x1b*\x21\x01\x00\x1b\x1d\x10"},
        {"_i9", std::string("\x1c(C\x02\x00\x30\x08x", 8), "x"},
        {"_i9", "\x1c&x", "&x"},
        {"_i9", "\x1dZ", "Z"},
        {"_i9", std::string("\x1dk\x49\x01" "AB", 6) + "x", std::string("\x1dk\x49\x01" "AB", 6) + "x"},
        {"_i9", std::string("\x10\x1dV\x00", 4), std::string("\x1dV\x00", 3)},
        {"_i9", "\x1bq", "q"},
        {"outro", "\x1bq" + corte, "\x1bq" + corte},
    };
    for (const auto& c : casos) {
        auto e = B(c.entrada);
        // The hex dump in the message shows which input failed, since the inputs hold control
        // bytes.
        EXPECT_EQ(S(converteDadosConformeModeloImpressora(e.data(), e.size(), c.modelo)), c.saida)
            << c.modelo << " " << bytes_para_hex(c.entrada.data(), c.entrada.size());
    }
    // A null pointer with size 0 gives an empty result.
    EXPECT_TRUE(converteDadosConformeModeloImpressora(nullptr, 0, "_i9").empty());
}

// The stated lengths of 0xffff far exceed the bytes present. Every prefix, from 1 byte up to the
// whole string, must convert without growing past its own size.
TEST(ConversaoModelo, ComandosCortadosNoFimNaoLeemAlemDoTrabalho) {
    // Each prefix of commands with long stated lengths, on a heap block of
    // exactly its size (ASan sees any read beyond it).
    const std::string longo = std::string("\x1b*\x21\xff\xff", 5) + std::string("\x1d(k\xff\xff", 5) +
                              std::string("\x1dk\x49\x00", 4) + std::string("\x1c(", 2) + "\x1b\x57\x01";
    for (const char* m : {"_i9", "_TM-T20X", "_MP-4200 TH"}) {
        for (std::size_t n = 1; n <= longo.size(); ++n) {
            std::vector<unsigned char> bloco(longo.begin(), longo.begin() + static_cast<std::ptrdiff_t>(n));
            const auto saida = converteDadosConformeModeloImpressora(bloco.data(), bloco.size(), m);
            EXPECT_LE(saida.size(), n);
        }
    }
}

// The fixed seed makes every run see the same 4000 inputs of 0 to 63 bytes.
TEST(ConversaoModelo, FuzzSemLeituraForaEComCrescimentoLimitado) {
    std::mt19937 gerador(12345);
    const unsigned char especiais[] = {0x10, 0x1B, 0x1C, 0x1D, 'V', '(', '*', 'k', 'J', 'd', 0x00, 0xFF, 0x0A};
    for (int rodada = 0; rodada < 4000; ++rodada) {
        std::vector<unsigned char> d(gerador() % 64);
        // The byte comes from the command-starting list two times in three (whenever gerador() % 3
        // is nonzero) and is a random byte otherwise.
        for (auto& b : d) b = gerador() % 3 ? especiais[gerador() % sizeof especiais] : static_cast<unsigned char>(gerador());
        for (const char* m : {"_i9", "_TM-T88VII", "_MP-4200 TH"}) {
            const auto saida = converteDadosConformeModeloImpressora(d.data(), d.size(), m);
            // Output may grow, but boundedly: a 63-byte input allows at most 63 / 3 * 8 + 8 = 176
            // bytes.
            EXPECT_LE(saida.size(), d.size() / 3 * 8 + 8);
        }
    }
}

// UTF-8 becomes single-byte Latin-1. Code points above 0xFF, including a 4-byte emoji, become one
// '?' each. Invalid UTF-8 gives nullopt rather than a partial string, and empty input gives an
// empty string.
TEST(Codificacao, LatinUmParaImpressoraESemComandosEscondidos) {
    const struct {
        std::string entrada;
        std::optional<std::string> saida;
    } casos[] = {
        {"a\xc3\xa7\xc3\xa3o", std::string("a\xe7\xe3o")},
        {"Jos\xc3\xa9", std::string("Jos\xe9")},
        // U+011B (low byte 1B) and U+011D must not become ESC and GS.
        {"x\xc4\x9b\xc4\x9d", std::string("x??")},
        {"\xf0\x9f\x98\x80!", std::string("?!")},
        {"\xe2\x82\xac", std::string("?")},
        {"ruim\xff", std::nullopt},
        {"", std::string()},
    };
    for (const auto& c : casos) EXPECT_EQ(encodingToANSI(c.entrada), c.saida) << c.entrada;
}

// Each test gets a fresh Registro; log captures the log lines, which tests read through novos().
class EnvioTest : public ::testing::Test {
protected:
    std::shared_ptr<Registro> r = std::make_shared<Registro>();
    kit::LogCapturado log;
};

// The zero byte ends the model name in the reply. Three writes in all show the model is asked only
// before the first job, and the cut in both jobs is rewritten for _i9.
TEST_F(EnvioTest, ModeloIdentificadoReescreveOCorteEPerguntaUmaVez) {
    Cenario c;
    c.resposta = std::string("_i9\0", 4);
    Impressora imp("T", fabrica(r, c));
    imp.defineConfiguracao("PUERTO:ttyUSB0|BAUD:9600,n,8,1");
    imp.enviaImpressora(trabalho(std::string("\x1b@A\x1dV\x00", 6)));
    ASSERT_EQ(imp.modelo(), "_i9");
    imp.enviaImpressora(trabalho(std::string("B\x1dV\x00", 4)));
    ASSERT_EQ(r->escritas.size(), 3u);
    EXPECT_EQ(r->escritas[0], "\x1dIC");
    EXPECT_EQ(r->escritas[1], std::string("\x1b@A\x1dV\x41\x00", 7));
    EXPECT_EQ(r->escritas[2], std::string("B\x1dV\x41\x00", 5));
}

// 2500 = 1024 + 1024 + 452. No reply to the query arrives, so the model stays unknown and no
// rewrite happens.
TEST_F(EnvioTest, TrabalhoLongoVaiEmBlocosDe1024) {
    Impressora imp("T", fabrica(r, Cenario{}));
    imp.defineConfiguracao("PUERTO:ttyUSB0");
    const std::string dados(2500, 'x');
    imp.enviaImpressora(trabalho(dados));
    ASSERT_EQ(r->escritas.size(), 4u);  // GS I C, then the job
    EXPECT_EQ(r->escritas[1].size(), 1024u);
    EXPECT_EQ(r->escritas[2].size(), 1024u);
    EXPECT_EQ(r->escritas[3].size(), 452u);
    EXPECT_FALSE(imp.modelo().has_value());
}

// Joining every write after the query must give the data exactly once. So after a 512-byte partial
// write the loop resumes at byte 512, and the failed calls write nothing twice.
TEST_F(EnvioTest, EscritasQueFalhamSaoRepetidasSemDuplicarBytes) {
    kit::RelogioFalso relogio(1000);
    Cenario c;
    c.resultados = {3, -1, -1, 512};  // GS I C, two failures, then part of the chunk
    Impressora imp("T", fabrica(r, c));
    imp.defineConfiguracao("PUERTO:ttyUSB0");
    const std::string dados(1000, 'y');
    imp.enviaImpressora(trabalho(dados));
    std::string enviado;
    for (std::size_t i = 1; i < r->escritas.size(); ++i) enviado += r->escritas[i];
    EXPECT_EQ(enviado, dados);
    const std::string linhas = log.novos();
    std::size_t erros = 0;
    // Moving p one past each match keeps the search going; the two failed writes must log two
    // errors.
    for (std::size_t p = 0; (p = linhas.find("Impressora::enviaImpressora - Erro de envio", p)) != std::string::npos; ++p) ++erros;
    EXPECT_EQ(erros, 2u);
}

// Each clock reading advances a second, so the wait deadline passes without real sleeping. The
// device is never ready, so nothing is written, yet estaPronto is polled at least twice.
TEST_F(EnvioTest, ImpressoraQueNuncaFicaProntaEDescartadaNoPrazo) {
    // Every reading of the clock (the log's included) moves it a second on.
    std::atomic<std::time_t> agora{5000};
    plataforma::define_relogio([&agora] { return agora.fetch_add(1); });
    Cenario c;
    c.pronto = false;
    Impressora imp("T", fabrica(r, c));
    imp.defineConfiguracao("PUERTO:ttyUSB0");
    imp.enviaImpressora(trabalho("abc"));
    // Replaces the counting clock, which refers to the local agora, before the checks and before
    // agora goes out of scope.
    plataforma::define_relogio({});
    EXPECT_TRUE(r->escritas.empty());
    EXPECT_GE(r->chamadasPronto, 2);
    const std::string linhas = log.novos();
    EXPECT_NE(linhas.find("Impressora::enviaImpressora - aguardando detecta"), std::string::npos);
    EXPECT_NE(linhas.find("Impressora::enviaImpressora - finalizado"), std::string::npos);
}

// With capability 5, the commands go to the driver, the unknown <outro> is skipped, finaliza comes
// last, and the raw bytes are never written.
TEST_F(EnvioTest, CaminhoDeComandosSoComCapacidade) {
    // Brand driver: the command list is played, the raw job is not written.
    Cenario marca;
    marca.caps = 5;
    Impressora a("A", fabrica(r, marca));
    a.defineConfiguracao("PUERTO:ttyUSB0|MODELO:EPSON");
    a.enviaImpressora(trabalho("raw", {"<bmp>12345", "<cutterhalf>", "<cutter>", "<drawer>", "<outro>"}));
    EXPECT_TRUE(r->escritas.empty());
    EXPECT_EQ(r->eventos, (std::vector<std::string>{"bmp 5", "corta 1", "corta 0", "finaliza"}));

    // Capability 15: command list, then the raw job once.
    r->eventos.clear();
    Cenario mp;
    mp.caps = 15;
    Impressora b("B", fabrica(r, mp));
    b.defineConfiguracao("PUERTO:ttyUSB0|MODELO:MP-4200");
    b.enviaImpressora(trabalho("raw", {"<cutter>"}));
    // Only "raw" is written, so the MP4200-capability path sends no model query first.
    EXPECT_EQ(r->escritas, (std::vector<std::string>{"raw"}));

    // A model item on a driver with neither capability: the byte path.
    r->escritas.clear();
    Impressora c("C", fabrica(r, Cenario{}));
    // The TCP type with the default capabilities takes the byte path: the query write, then the
    // text.
    c.defineConfiguracao("SERVIDOR:127.0.0.1|PUERTO:9100|MODELO:EPSON");
    c.enviaImpressora(trabalho("texto"));
    ASSERT_EQ(r->escritas.size(), 2u);
    EXPECT_EQ(r->escritas[1], "texto");
}

// The factory returns nullptr, so the job is dropped without polling any device, yet the loop
// still logs that it finished.
TEST_F(EnvioTest, ConfiguracaoNullDescartaOTrabalho) {
    Impressora imp("T", fabrica(r, Cenario{}));
    imp.defineConfiguracao("NULL");
    imp.enviaImpressora(trabalho("abc"));
    EXPECT_EQ(r->chamadasPronto, 0);
    EXPECT_NE(log.novos().find("Impressora::enviaImpressora - finalizado"), std::string::npos);
}

// A real serial printer whose model reply comes in two pieces.
TEST_F(EnvioTest, RespostaEmDuasPartesNumaPortaSerial) {
    // A pseudo-terminal stands in for the port. The Impressora uses its default factory, so the
    // real serial driver must join the reply, which arrives as "_TM-" and then "T88VII" with its
    // zero byte.
    kit::ImpressoraPty pty;
    pty.responde({"\x1dIC", {"_TM-", std::string("T88VII\0", 7)}});
    Impressora imp("P");
    imp.defineConfiguracao("PUERTO:" + pty.porta() + "|BAUD:9600,n,8,1");
    imp.enviaImpressora(trabalho(std::string("A\x1bJ\x02\x1dV\x00", 7)));
    EXPECT_EQ(imp.modelo(), "_TM-T88VII");
    // The query, then the job for TM-T88VII: ESC J 2 unchanged and five line feeds before the cut.
    const std::string esperado = std::string("\x1dIC") + "A\x1bJ\x02\n\n\n\n\n" + std::string("\x1dV\x00", 3);
    // Waits until the pty has received as many bytes as expected before comparing them.
    ASSERT_TRUE(pty.aguardaBytes(esperado.size()));
    EXPECT_EQ(pty.recebidos(), esperado);
}

}  // namespace
