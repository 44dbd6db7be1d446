// The print manager: settings, printer choice, variables, the receipt
// entry points, and the workers (end to end against a pty printer).
#include "kit/base.h"
#include "kit/impressora_local.h"
#include "printing/codificacao.h"
#include "printing/imprime_documento.h"
#include "printing/raster/pdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

using namespace std::string_literals;

// An engine that records what it was asked and answers with fixed bytes.
struct Chamada {
    // Arguments of one interpreta call, copied so the test can inspect them after the manager's
    // workers are done.
    std::string layout;
    std::optional<std::string> documento;
    std::vector<VariavelLayout> variaveis;
    std::string logo;
};

// Returns the layout text wrapped in angle brackets, so the bytes a printer receives name the
// layout that produced them.
class MotorGravador : public MotorLayout {
public:
    std::vector<unsigned char> interpreta(std::string_view layout, const std::optional<std::string>& documento,
                                          const std::vector<VariavelLayout>& variaveis, const std::string& logo) override {
        // Print workers may call the engine from several threads at once, so each record is
        // appended under this lock.
        std::lock_guard<std::mutex> t(m);
        chamadas.push_back({std::string(layout), documento, variaveis, logo});
        const std::string s = "<" + std::string(layout) + ">";
        return {s.begin(), s.end()};
    }
    // A fixed image text that the image tests look for.
    void renderiza(TrabalhoImpressao& t) override { t.imagemBmp = "BMIMAGEM"; }
    // Built-in layouts are named by the enum's numeric value, which lets the tests tell which
    // built-in was chosen.
    std::string layoutEmbutido(TipoLayout tipo) override { return "embutido" + std::to_string(static_cast<int>(tipo)); }

    std::mutex m;
    std::vector<Chamada> chamadas;
};

class GerenteTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary base directory, log capture and engine; layout files and
    // debug copies are read and written under this base.
    kit::BaseTemporaria base;
    kit::LogCapturado log;
    std::shared_ptr<MotorGravador> motor = std::make_shared<MotorGravador>();
};

TEST_F(GerenteTest, ConfiguracoesDeImpressoras) {
    ImprimeDocumento g(motor);
    EXPECT_EQ(g.configuraParametro("IMPRESORA_CONFIGURACION", "NULL"), 1);
    // Repeating the same configuration adds no printer and logs nothing new: one printer, one log
    // line.
    EXPECT_EQ(g.configuraParametro("IMPRESORA_CONFIGURACION", "NULL"), 1);
    EXPECT_EQ(g.quantidadeImpressoras(), 1u);
    EXPECT_EQ(g.impressoraPadrao(), "PADRAO");
    EXPECT_EQ(kit::ocorrencias(log.novos(), "Impressora::configura - PADRAO = NULL"), 1u);

    // Accepted with 1, yet not kept, because no printer CAIXA2 exists yet (checked below).
    EXPECT_EQ(g.configuraParametro("LAYOUTCFE", "CAIXA2=/x/cfe.txt"), 1);
    // Angle brackets and the SECAO. prefix are dropped from the entries, which are separated by
    // ';'.
    EXPECT_EQ(g.configuraParametro("IDENTIFICAIMPRESSORA", "<CAIXA1=NULL;SECAO.CAIXA2=PUERTO:COM9>"), 1);
    ASSERT_NE(g.buscaImpressora("CAIXA2"), nullptr);
    EXPECT_EQ(g.buscaImpressora("CAIXA2")->configuracao(), "PUERTO:COM9");
    EXPECT_FALSE(g.buscaImpressora("CAIXA2")->layoutCFe().has_value());
    g.configuraParametro("LAYOUTCFE", "CAIXA2=/x/cfe.txt");
    EXPECT_EQ(g.buscaImpressora("CAIXA2")->layoutCFe(), "/x/cfe.txt");
    // Printer names are matched case-sensitively.
    EXPECT_EQ(g.buscaImpressora("caixa2"), nullptr);

    // LOGOTIPO returns 0 but is still stored; an unknown parameter also returns 0.
    EXPECT_EQ(g.configuraParametro("LOGOTIPO", "/x/logo.bmp"), 0);
    EXPECT_EQ(g.logotipo(), "/x/logo.bmp");
    EXPECT_EQ(g.configuraParametro("OUTRA", "1"), 0);

    const std::string longo(80, 'N');
    // Names longer than 63 characters are cut to 63, and the cut is logged.
    g.adicionaImpressora(longo, "NULL");
    EXPECT_NE(g.buscaImpressora(longo.substr(0, 63)), nullptr);
    EXPECT_NE(log.novos().find("cortado"), std::string::npos);
}

TEST_F(GerenteTest, ConfiguraPelaLojaDeConfiguracoes) {
    Configuracao c;
    // A section-prefixed key in the store sets up the default printer, even for a port that does
    // not exist.
    c.gravaValor("IMPRESORA.IMPRESORA_CONFIGURACION", "PUERTO:naoexiste0");
    c.gravaValor("LOGOTIPO", "$BASEDIR/l.bmp");
    ImprimeDocumento g(motor);
    g.configura(c);
    EXPECT_NE(g.buscaImpressora("PADRAO"), nullptr);
    EXPECT_EQ(g.logotipo(), "$BASEDIR/l.bmp");
}

TEST_F(GerenteTest, SemImpressoraOuSemDocumentoNadaEImpresso) {
    ImprimeDocumento g(motor);
    std::vector<VariavelLayout> v{{"a", TipoVariavel::TEXTO, "1"}};
    EXPECT_EQ(g.imprimeLayout("L", std::nullopt, &v, nullptr), 0);
    // With no printer nothing prints, and the variables stay with the caller; a print that starts
    // takes them (see the next test).
    EXPECT_EQ(v.size(), 1u);  // left with the caller
    EXPECT_EQ(g.imprimeDE("<x/>"s, std::nullopt, std::nullopt, nullptr), 0);
    g.configuraParametro("IMPRESORA_CONFIGURACION", "NULL");
    // An empty or absent document is refused before the engine is called.
    EXPECT_EQ(g.imprimeDE(""s, std::nullopt, std::nullopt, nullptr), 0);
    EXPECT_EQ(g.imprimeDE(std::nullopt, std::nullopt, std::nullopt, nullptr), 0);
    EXPECT_EQ(g.imprimeNFSe(""s, nullptr), 0);
    EXPECT_TRUE(motor->chamadas.empty());
}

TEST_F(GerenteTest, VariaveisLayoutsETextoConvertido) {
    ImprimeDocumento g(motor);
    g.configuraParametro("IDENTIFICAIMPRESSORA", "A=PUERTO:naoexiste0;B=PUERTO:naoexiste1");
    // The named default does not exist, so the default printer stays A.
    g.configuraParametro("IMPRESSORA_PADRAO", "NAO-EXISTE");
    g.configuraParametro("LAYOUTCFE", "A=$BASEDIR/nao-existe.txt");
    std::vector<VariavelLayout> v{{"x", TipoVariavel::TEXTO, "1"}, {"x", TipoVariavel::TEXTO, "2"}};
    // Layout and document are converted from UTF-8 before the engine sees them: á (C3 A1) becomes
    // the single byte E1.
    g.imprimeLayout("Ol\xc3\xa1", "<d>\xc3\xa7</d>"s, &v, nullptr);
    // The variables are moved out, and of the two named x only the first reaches the engine.
    EXPECT_TRUE(v.empty());
    kit::escreve_arquivo(base / "layoutDE.txt", "meu layout");
    // Via and promo become the variables msgVia and msgPromocional; promo text with markup is
    // first run through the engine alone, which adds one record.
    EXPECT_EQ(g.imprimeDE("<d/>"s, "Via cliente"s, "<b>promo"s, nullptr), 1);
    EXPECT_EQ(g.imprimeDE("<d/>"s, std::nullopt, "promo"s, nullptr), 1);
    EXPECT_EQ(g.imprimeSAT(std::nullopt, std::nullopt, nullptr), 1);
    EXPECT_EQ(g.imprimeNFSe("<n/>"s, nullptr), 1);

    ASSERT_EQ(motor->chamadas.size(), 6u);
    const Chamada& c0 = motor->chamadas[0];
    EXPECT_EQ(c0.layout, "Ol\xe1");
    EXPECT_EQ(c0.documento, "<d>\xe7</d>");
    ASSERT_EQ(c0.variaveis.size(), 1u);
    EXPECT_EQ(c0.variaveis[0].valor, "1");
    // With no LOGOTIPO set, the logo is $BASEDIR/logotipo.bmp.
    EXPECT_EQ(c0.logo, "$BASEDIR/logotipo.bmp");
    // The promotional markup runs alone first; its bytes reach the receipt.
    EXPECT_EQ(motor->chamadas[1].layout, "<b>promo");
    EXPECT_FALSE(motor->chamadas[1].documento.has_value());
    const Chamada& de = motor->chamadas[2];
    EXPECT_EQ(de.layout, "meu layout");
    ASSERT_EQ(de.variaveis.size(), 2u);
    EXPECT_EQ(de.variaveis[0].nome, "msgVia");
    EXPECT_EQ(de.variaveis[1].nome, "msgPromocional");
    EXPECT_EQ(de.variaveis[1].tipo, TipoVariavel::BYTES);
    EXPECT_EQ(de.variaveis[1].valor, "<<b>promo>");
    // A promo without markup is passed as text, not as engine bytes.
    EXPECT_EQ(motor->chamadas[3].variaveis.at(0).tipo, TipoVariavel::TEXTO);
    // The default printer "A"'s CF-e layout file is missing: built-in CF-e.
    EXPECT_EQ(motor->chamadas[4].layout, "embutido2");
    EXPECT_EQ(motor->chamadas[5].layout, "embutido1");
}

TEST_F(GerenteTest, ImagemSoComRegistroECopiaDeDiagnostico) {
    ImprimeDocumento g(motor);
    g.configuraParametro("IMPRESORA_CONFIGURACION", "NULL");
    g.imprimeLayout("L", std::nullopt, nullptr, nullptr);
    // With no debug directory and no image pointer, no diagnostic copy appears.
    EXPECT_FALSE(kit::existe(base / "debug/imagem_conversao.bmp"));
    std::filesystem::create_directories(base / "debug");
    std::string imagem = "antigo";
    g.imprimeLayout("L", std::nullopt, nullptr, &imagem);
    // The caller's string is replaced by the rendered image, and because the debug directory now
    // exists the same bytes are copied there.
    EXPECT_EQ(imagem, "BMIMAGEM");
    EXPECT_EQ(kit::le_arquivo(base / "debug/imagem_conversao.bmp"), "BMIMAGEM");
}

// Prints a fixture DE end to end on a printer behind a pseudo-terminal,
// with the engine the library uses by default.
TEST_F(GerenteTest, ImprimeDEFixtureNumaImpressoraSerial) {
    kit::ImpressoraPty pty;
    // With no engine given, the library's default engine renders the fixture.
    ImprimeDocumento g;
    g.configuraParametro("IMPRESORA_CONFIGURACION", "PUERTO:" + pty.porta() + "|BAUD:9600,n,8,1");
    const std::string de = kit::fixture("golden/factura.xml");
    std::string imagem;
    EXPECT_EQ(g.imprimeDE(de, "ORIGINAL"s, "Gracias por su compra"s, &imagem), 1);
    ASSERT_GT(imagem.size(), 30u);
    EXPECT_EQ(imagem.substr(0, 2), "BM");
    // In the BMP header the width at bytes 18-19 (little-endian) is 576, and the bits per pixel at
    // byte 28 is 1.
    EXPECT_EQ(static_cast<unsigned char>(imagem[18]) | static_cast<unsigned char>(imagem[19]) << 8, 576);
    EXPECT_EQ(imagem[28], 1);

    ASSERT_TRUE(pty.aguardaBytes(3));
    // The worker asks for the model first, and the job follows those three bytes.
    EXPECT_EQ(pty.recebidos().substr(0, 3), "\x1dIC");
    const std::string fim = "\x1dV\x00"s;
    // Waits up to 10 s (2000 × 5 ms) for the cut that ends the job.
    for (int i = 0; i < 2000 && pty.recebidos().find(fim) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string r = pty.recebidos();
    const std::string trabalho = r.substr(3);
    EXPECT_EQ(trabalho.substr(0, 2), "\x1b@") << log.novos();
    EXPECT_NE(trabalho.find("Gracias por su compra"), std::string::npos);
    EXPECT_NE(trabalho.find("Comercial Zelvaro S.A."), std::string::npos);
    // The built-in DE template does not print the via.
    EXPECT_EQ(trabalho.find("ORIGINAL"), std::string::npos);
    // The worker may still be finishing after its last byte, so this waits until no print is
    // counted in progress.
    for (int i = 0; i < 400 && impressoesEmAndamento() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(impressoesEmAndamento(), 0);
}

// The bytes the default engine makes for the fixture DE's receipt.
std::string bytes_do_recibo(const std::string& de, const std::string& via, const std::string& promo) {
    // Repeats what imprimeDE does with the built-in DE layout: layout and document converted to
    // ANSI, via and promo as text variables, and the default logo path.
    auto motor = motor_layout_padrao();
    const std::vector<VariavelLayout> v{{"msgVia", TipoVariavel::TEXTO, via}, {"msgPromocional", TipoVariavel::TEXTO, promo}};
    const auto b = motor->interpreta(*encodingToANSI(motor->layoutEmbutido(TipoLayout::DE)), encodingToANSI(de), v,
                                     "$BASEDIR/logotipo.bmp");
    return {b.begin(), b.end()};
}

TEST_F(GerenteTest, ImprimeDEFixtureByteAByteNumaImpressoraDeRede) {
    kit::ImpressoraTCP rede;
    const std::string de = kit::fixture("golden/factura.xml");
    {
        ImprimeDocumento g;
        g.configuraParametro("IMPRESORA_CONFIGURACION", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(rede.porta()));
        EXPECT_EQ(g.imprimeDE(de, "ORIGINAL"s, "Gracias"s, nullptr), 1);
        // The connection must have ended before the manager is destroyed.
        ASSERT_TRUE(rede.aguardaConexoesEncerradas(1));
    }
    // The connection holds the model question and then exactly the engine's bytes, with nothing
    // else around them.
    EXPECT_EQ(rede.conexoes().at(0), "\x1dIC" + bytes_do_recibo(de, "ORIGINAL", "Gracias"));
}

TEST_F(GerenteTest, ImprimeDEFixtureNumaFilaDoServicoDeImpressao) {
    kit::CupsPrivado cups;
    const std::string de = kit::fixture("golden/factura.xml");
    std::string imagem;
    {
        ImprimeDocumento g;
        // An IMPRESORA: field sends jobs to a print-service queue instead of to a port.
        g.configuraParametro("IMPRESORA_CONFIGURACION", std::string("IMPRESORA:") + kit::CupsPrivado::FILA);
        EXPECT_EQ(g.imprimeDE(de, std::nullopt, std::nullopt, &imagem), 1);
        ASSERT_TRUE(cups.aguardaTrabalhos(1)) << cups.registroErros();
    }
    const auto pdf = gera_pdf_bmp(reinterpret_cast<const std::uint8_t*>(imagem.data()), imagem.size());
    ASSERT_TRUE(pdf.has_value());
    // The queue receives exactly the PDF that gera_pdf_bmp makes from the rendered BMP.
    EXPECT_EQ(cups.dadosTrabalhos().at(0), *pdf);
}

TEST_F(GerenteTest, VariosChamadoresImprimemAoMesmoTempo) {
    kit::ImpressoraTCP rede;
    rede.responde({"\x1dIC", {std::string("_i9\0", 4)}, 1});
    {
        ImprimeDocumento g(motor);
        std::vector<std::thread> chamadores;
        for (int t = 0; t < 4; ++t)
            chamadores.emplace_back([&, t] {
                // Four threads configure the same printer at once, and there must still be only
                // one printer afterwards.
                g.configuraParametro("IMPRESORA_CONFIGURACION",
                                     "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(rede.porta()));
                for (int i = 0; i < 5; ++i) g.imprimeLayout("J" + std::to_string(t * 10 + i), std::nullopt, nullptr, nullptr);
            });
        for (auto& c : chamadores) c.join();
        EXPECT_EQ(g.quantidadeImpressoras(), 1u);
        ASSERT_TRUE(rede.aguardaConexoesEncerradas(20));
    }
    std::vector<std::string> recebidos = rede.conexoes();
    ASSERT_EQ(recebidos.size(), 20u);
    // Only the first connection carries the model question; it is removed so all 20 connections
    // compare as layout bytes.
    EXPECT_EQ(recebidos[0].rfind("\x1dIC", 0), 0u);
    recebidos[0].erase(0, 3);
    // Jobs from different threads arrive in no fixed order, so both lists are sorted before
    // comparing.
    std::sort(recebidos.begin(), recebidos.end());
    std::vector<std::string> esperado;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 5; ++i) esperado.push_back("<J" + std::to_string(t * 10 + i) + ">");
    std::sort(esperado.begin(), esperado.end());
    EXPECT_EQ(recebidos, esperado);
}

TEST_F(GerenteTest, DescarregarComTrabalhosNumaImpressoraMudaTerminaLogo) {
    kit::ImpressoraPty pty;
    // The printer stops reading, so the first job's bytes pile up unread.
    pty.defineParada(true);
    std::chrono::steady_clock::time_point parada;
    {
        ImprimeDocumento g(motor);
        g.configuraParametro("IMPRESORA_CONFIGURACION", "PUERTO:" + pty.porta() + "|BAUD:9600,n,8,1");
        const std::string grande(200000, 'x');
        // Three 200000-byte jobs: the worker takes one and two stay queued.
        for (int i = 0; i < 3; ++i) g.imprimeLayout(grande, std::nullopt, nullptr, nullptr);
        // The worker took the first job: its model question (GS I C) waits
        // unread in the port, and it now waits for an answer.
        ASSERT_TRUE(pty.aguardaRetidos(3));
        EXPECT_EQ(impressoesEmAndamento(), 1);
        EXPECT_EQ(g.buscaImpressora("PADRAO")->naFila(), 2u);
        // Timing starts just before the manager is destroyed with work still outstanding.
        parada = std::chrono::steady_clock::now();
    }
    // The send deadline (120 s), the identification window and the
    // one-second pauses are all cut short by the stop (timed from the
    // stop, not from the queuing, which a slow build stretches).
    EXPECT_LT(std::chrono::steady_clock::now() - parada, std::chrono::seconds(3));
    // Destruction also ended the print that was running.
    EXPECT_EQ(impressoesEmAndamento(), 0);
}

}  // namespace
