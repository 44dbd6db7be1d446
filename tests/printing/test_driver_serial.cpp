// The serial port and the generic serial driver, against a printer behind
// a pseudo-terminal.
#include "kit/impressora_local.h"
#include "printing/drivers/driver_serial.h"
#include "printing/drivers/porta_serial.h"

#include <gtest/gtest.h>

namespace {

TEST(PortaSerial, TextoDoModo) {
    // The baud must be present and in range. Parity is a single letter, and an unknown letter
    // means no parity. An empty data-bits field is rejected, and a missing stop field means one
    // stop bit.
    const struct {
        const char* texto;
        bool valido;
        std::uint32_t baud;
        std::optional<char> paridade;
        int dados;
        bool doisStop;
    } casos[] = {
        {"9600,n,8,1", true, 9600, 'n', 8, false},
        {"19200,e,7,2", true, 19200, 'e', 7, true},
        {"9600,x,8,1", true, 9600, std::nullopt, 8, false},
        {"9600,o,8", true, 9600, 'o', 8, false},
        {"123456789,n,8", false, 0, std::nullopt, 0, false},
        {",n,8,1", false, 0, std::nullopt, 0, false},
        {"9600,no,8,1", false, 0, std::nullopt, 0, false},
        {"9600,n,,1", false, 0, std::nullopt, 0, false},
    };
    for (const auto& c : casos) {
        auto m = le_modo_serial(c.texto);
        ASSERT_EQ(m.has_value(), c.valido) << c.texto;
        // Rejected texts have no fields to compare.
        if (!m) continue;
        EXPECT_EQ(m->baud, c.baud);
        EXPECT_EQ(m->paridade, c.paridade);
        EXPECT_EQ(m->bitsDados, c.dados);
        EXPECT_EQ(m->doisBitsParada, c.doisStop);
    }
}

TEST(PortaSerial, NomesDePortaFicamEmDev) {
    // COM numbers start at 1 and map to ttyS from 0, so COM12 is ttyS11 and COM0 is refused.
    EXPECT_EQ(caminho_porta_serial("COM1"), "/dev/ttyS0");
    EXPECT_EQ(caminho_porta_serial("COM12"), "/dev/ttyS11");
    EXPECT_EQ(caminho_porta_serial("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(caminho_porta_serial("pts/3"), "/dev/pts/3");
    // Empty names, absolute paths and names that climb with .., even below pts/, are all refused.
    for (const char* ruim : {"", "/etc/passwd", "../etc/x", "pts/../../etc", "COM0"})
        EXPECT_FALSE(caminho_porta_serial(ruim).has_value()) << ruim;
}

TEST(DriverSerial, ConfiguraAPortaComoOTextoPede) {
    kit::ImpressoraPty pty;
    DriverIOSerial d("PUERTO:" + pty.porta() + "|BAUD:19200,e,7,2|TIMEOUT:0,0,100,10,50|MODELO:X");
    ASSERT_TRUE(d.portaAberta());
    EXPECT_TRUE(d.estaPronto());
    const termios t = pty.atributos();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    // Hardware flow control is on; software flow control and output processing are off.
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    // A pseudo-terminal always reads 8 bits without parity: what the
    // driver asked for is checked on its side.
    const termios& pedido = d.atributosPedidos();
    // Parity e means PARENB on and PARODD off, and 7 data bits mean CS7.
    EXPECT_TRUE(pedido.c_cflag & PARENB);
    EXPECT_FALSE(pedido.c_cflag & PARODD);
    EXPECT_EQ(pedido.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    // TIMEOUT's five numbers are kept in Tempos in the order given.
    EXPECT_EQ(d.tempos(), (DriverIOPortaSerial::Tempos{0, 0, 100, 10, 50}));
}

TEST(DriverSerial, TextoDeModoInvalidoMantemAPortaPronta) {
    kit::ImpressoraPty pty;
    DriverIOSerial d("PUERTO:" + pty.porta() + "|BAUD:123456789,n,8");
    // A bad mode text still leaves the port open and ready; only configura reports the failure.
    EXPECT_TRUE(d.estaPronto());
    EXPECT_FALSE(d.configura("BAUD:123456789,n,8"));
}

TEST(DriverSerial, PortaRecusadaOuInexistenteNuncaFicaPronta) {
    // A refused path, a missing device, and a configuration with no port at all.
    for (const char* c : {"PUERTO:../etc/passwd", "PUERTO:naoexiste9", "BAUD:9600,n,8,1"}) {
        DriverIOSerial d(c);
        EXPECT_FALSE(d.estaPronto()) << c;
        const unsigned char b = 'x';
        // A write to a driver that is not ready returns -1, not 0.
        EXPECT_EQ(d.escreve(&b, 1), -1);
    }
}

// A port that cannot be opened yet (a printer switched on after the job
// began) is tried again at each readiness check, and set up as at
// construction once it opens.
TEST(DriverSerial, PortaQueAbreDepoisFicaProntaNaVerificacaoSeguinte) {
    kit::ImpressoraPty pty(kit::Ligacao::DESLIGADA);
    DriverIOSerial d("PUERTO:" + pty.porta() + "|BAUD:19200,n,8,2");
    EXPECT_FALSE(d.portaAberta());
    EXPECT_FALSE(d.estaPronto());
    EXPECT_FALSE(d.estaPronto());
    pty.liga();
    // The first check after the device appears opens it and applies the 19200-baud, two-stop-bit
    // mode given at construction.
    ASSERT_TRUE(d.estaPronto());
    const termios t = pty.atributos();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(d.escreve(reinterpret_cast<const unsigned char*>("recibo"), 6), 6);
    EXPECT_EQ(pty.tudoRecebido(), "recibo");
}

TEST(DriverSerial, EscreveERecebeARespostaInteira) {
    kit::ImpressoraPty pty;
    pty.responde({"\x1dIC", {"_TM", "-T20X", std::string(1, '\0')}});
    DriverIOSerial d("PUERTO:" + pty.porta() + "|BAUD:9600,n,8,1");
    const std::string q = "\x1dIC";
    EXPECT_EQ(d.escreve(reinterpret_cast<const unsigned char*>(q.data()), 3), 3);
    ASSERT_TRUE(pty.aguardaBytes(3));
    EXPECT_EQ(pty.recebidos(), q);
    std::string r;
    // What the write's drain already collected is taken before each
    // receive (which starts from an empty buffer).
    for (int i = 0; i < 200 && r.find('\0') == std::string::npos; ++i) {
        unsigned char buf[32];
        std::uint32_t n;
        while ((n = d.le(buf, sizeof buf)) > 0) r.append(reinterpret_cast<char*>(buf), n);
        // recebe refills the buffer that le drained; up to 200 rounds allow for the answer's three
        // pieces arriving at different times.
        if (r.find('\0') == std::string::npos) d.recebe(10, 10, false, 0);
    }
    EXPECT_EQ(r, std::string("_TM-T20X\0", 9));
}

TEST(DriverSerial, AguardaByteEsperaEDevolve) {
    kit::ImpressoraPty pty;
    pty.responde({"?", {"!"}});
    DriverIOSerial d("PUERTO:" + pty.porta() + "|BAUD:9600,n,8,1");
    // Nothing has been sent, so no byte arrives, even with a zero wait.
    EXPECT_FALSE(d.aguardaByte(0));
    const unsigned char q = '?';
    d.escreve(&q, 1);
    EXPECT_TRUE(d.aguardaByte(5));
    EXPECT_EQ(d.leByte(), '!');
    // leByte took the only byte that came.
    EXPECT_EQ(d.disponiveis(), 0u);
}

}  // namespace
