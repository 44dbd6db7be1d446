// The installed-printer driver through a private cupsd.
#include "kit/impressora_local.h"
#include "printing/drivers/driver_cups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace std::string_literals;

// Runs `f` on a thread of its own: libcups keeps the server it talks to,
// its connection and its last error per thread, so a new thread reads
// CUPS_SERVER anew.
void numa_thread(const std::function<void()>& f) { std::thread(f).join(); }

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
    // The job failed, with the first refusal's reason.
    EXPECT_EQ(d.finalizaEnvio(std::chrono::seconds(1)),
              "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist.");
}

// A job the service refuses (its queue does not accept jobs) fails: the
// submission says so and finalizaEnvio gives the service's reason, once.
// The accepting queue takes the same submissions and finalizaEnvio has
// nothing to say.
TEST_F(DriverCups, TrabalhoRecusadoPeloServicoFalhaComOMotivoDoServico) {
    const std::string bmp = kit::bmp_1bit(64, 10, [](int x, int y) { return x == y; });
    const std::string raw = "\x1b@Recibo\n";
    const struct {
        const char* nome;
        std::string configuracao;
        bool bitmap;
        std::optional<std::string> motivo;  // nothing: the job is taken
    } casos[] = {
        {"bitmap-recusado", "IMPRESORA:"s + kit::CupsPrivado::FILA_RECUSA, true,
         "o servico de impressao recusou o trabalho: Destination \"zfwrecusa\" is not accepting jobs."},
        {"raw-recusado", "IMPRESORA:"s + kit::CupsPrivado::FILA_RECUSA + "|RAW:1", false,
         "o servico de impressao recusou o trabalho: Destination \"zfwrecusa\" is not accepting jobs."},
        {"bitmap-aceito", "IMPRESORA:"s + kit::CupsPrivado::FILA, true, std::nullopt},
        {"raw-aceito", "IMPRESORA:"s + kit::CupsPrivado::FILA + "|RAW:1", false, std::nullopt},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        DriverIOPrinterRAW d;
        d.configura(c.configuracao);
        // The refusing queue exists: it is ready, and refuses the job.
        ASSERT_TRUE(d.estaPronto()) << cups_->registroErros();
        EXPECT_EQ(d.impedimento(), std::nullopt);
        const std::size_t antes = cups_->dadosTrabalhos().size();
        if (c.bitmap)
            EXPECT_EQ(d.imprimeBitmap(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size()), c.motivo ? 0 : 1);
        else
            EXPECT_EQ(d.escreve(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<std::uint32_t>(raw.size())),
                      c.motivo ? -1 : static_cast<std::int32_t>(raw.size()));
        EXPECT_EQ(d.finalizaEnvio(std::chrono::seconds(1)), c.motivo);
        // Reported once: the driver forgets it with the job.
        EXPECT_EQ(d.finalizaEnvio(std::chrono::seconds(1)), std::nullopt);
        // The service answered before the call returned: a refused job
        // left no file, a taken one is spooled.
        if (c.motivo) {
            EXPECT_EQ(cups_->dadosTrabalhos().size(), antes);
        } else {
            ASSERT_TRUE(cups_->aguardaTrabalhos(antes + 1)) << cups_->registroErros();
            EXPECT_EQ(cups_->dadosTrabalhos().back().rfind(c.bitmap ? "%PDF-" : raw, 0), 0u);
        }
    }
}

// A destination the service says it does not have (a name it does not
// know; no default one) will not be ready during the job, and the driver
// says why with the service's reason. A service that cannot be reached
// (nothing listens on its port) may still come: not ready, with nothing
// said.
TEST_F(DriverCups, DestinoQueOServicoNaoTemNaoVaiFicarPronto) {
    kit::CupsPrivado semPadrao(kit::CupsPrivado::Padrao::NENHUM);
    const kit::ImpressoraTCP desligado(kit::ImpressoraTCP::Modo::NORMAL, 0, kit::Ligacao::DESLIGADA);
    const struct {
        const char* nome;
        std::string servidor;
        std::string configuracao;
        bool pronto;
        std::optional<std::string> impedimento;
        std::optional<std::string> lpdest = std::nullopt;  // the user's default, as libcups reads it
        std::optional<std::string> lpoptions = std::nullopt;  // the user's lpoptions file
    } casos[] = {
        {"destino-desconhecido", cups_->servidor(), "IMPRESORA:nao-existe", false,
         "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist."},
        {"sem-destino-padrao", semPadrao.servidor(), "IMPRESORA:", false,
         "o servico de impressao nao tem destino padrao: No default destination."},
        {"padrao-do-usuario-desconhecido", cups_->servidor(), "IMPRESORA:", false,
         "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist.", "nao-existe"},
        {"instancia-de-padrao-desconhecido", semPadrao.servidor(), "IMPRESORA:", false,
         "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist.",
         "nao-existe/rascunho"},
        {"padrao-do-usuario-conhecido", semPadrao.servidor(), "IMPRESORA:", true, std::nullopt,
         kit::CupsPrivado::FILA},
        {"servico-inalcancavel", "127.0.0.1:" + std::to_string(desligado.porta()), "IMPRESORA:"s + kit::CupsPrivado::FILA,
         false, std::nullopt},
        {"servico-inalcancavel-destino-padrao", "127.0.0.1:" + std::to_string(desligado.porta()), "IMPRESORA:", false,
         std::nullopt},
        {"servico-inalcancavel-padrao-do-usuario", "127.0.0.1:" + std::to_string(desligado.porta()), "IMPRESORA:",
         false, std::nullopt, "nao-existe"},
        // A default that only the user's lpoptions file names fails as
        // one that LPDEST names, whether the service has one of its own.
        {"padrao-do-lpoptions-desconhecido", cups_->servidor(), "IMPRESORA:", false,
         "o servico de impressao nao tem destino padrao: ~/.cups/lpoptions file names default destination that does "
         "not exist.",
         std::nullopt, "Default fantasma\n"},
        {"padrao-do-lpoptions-desconhecido-sem-padrao-do-servico", semPadrao.servidor(), "IMPRESORA:", false,
         "o servico de impressao nao tem destino padrao: ~/.cups/lpoptions file names default destination that does "
         "not exist.",
         std::nullopt, "Default fantasma\n"},
        {"padrao-do-lpoptions-conhecido", semPadrao.servidor(), "IMPRESORA:", true, std::nullopt, std::nullopt,
         "Default "s + kit::CupsPrivado::FILA + "\n"},
        {"destino-padrao", cups_->servidor(), "IMPRESORA:", true, std::nullopt},
        {"fila-que-recusa", cups_->servidor(), "IMPRESORA:"s + kit::CupsPrivado::FILA_RECUSA, true, std::nullopt},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const kit::VariavelAmbiente servidor("CUPS_SERVER", c.servidor);
        const kit::VariavelAmbiente lpdest("LPDEST", c.lpdest);
        const kit::VariavelAmbiente printer("PRINTER", std::nullopt);
        kit::PastaTemporaria casa;
        if (c.lpoptions) {
            std::filesystem::create_directories(casa / ".cups");
            kit::escreve_arquivo(casa / ".cups/lpoptions", *c.lpoptions);
        }
        const kit::VariavelAmbiente home("HOME", casa.caminho());
        bool pronto = !c.pronto;
        std::optional<std::string> impedimento = "nao perguntado";
        numa_thread([&] {
            DriverIOPrinterRAW d;
            d.configura(c.configuracao);
            pronto = d.estaPronto();
            impedimento = d.impedimento();
        });
        EXPECT_EQ(pronto, c.pronto);
        EXPECT_EQ(impedimento, c.impedimento);
    }
}

// A document the print service never confirmed is no print: the
// connection cut in the middle of the document (the service stays up), or
// the service killed at that moment. The submission fails with the cause,
// the job left behind is cancelled where the service can still be asked,
// and the cut (EPIPE on the driver's next write) does not end the process.
TEST(DriverCupsFalhas, DocumentoQueOServicoNaoConfirmaNaoImprime) {
    const std::string bmp = kit::bmp_1bit(576, 400, [](int x, int y) { return (x / 8 + y / 8) % 2 == 0; });
    std::string raw(64 * 1024, 'x');
    const struct {
        const char* nome;
        bool bitmap;
        bool morre;  // the service is killed as the connection is cut
    } casos[] = {
        {"bitmap-conexao-cortada", true, false},
        {"raw-conexao-cortada", false, false},
        {"bitmap-servico-morto", true, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        kit::CupsPrivado cups;
        kit::ReleFalho rele(cups.porta());
        const kit::VariavelAmbiente servidor("CUPS_SERVER", rele.servidor());
        rele.cortaApos("last-document", 600, [&] {
            if (c.morre) cups.mata();
        });
        bool tomado = true;
        std::optional<std::string> falha;
        numa_thread([&] {
            DriverIOPrinterRAW d;
            d.configura("IMPRESORA:"s + kit::CupsPrivado::FILA + (c.bitmap ? "" : "|RAW:1"));
            if (c.bitmap)
                tomado = d.imprimeBitmap(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size()) == 1;
            else
                tomado = d.escreve(reinterpret_cast<const unsigned char*>(raw.data()),
                                   static_cast<std::uint32_t>(raw.size())) > 0;
            falha = d.finalizaEnvio(std::chrono::seconds(1));
        });
        EXPECT_EQ(rele.cortes(), 1);
        EXPECT_FALSE(tomado);
        ASSERT_TRUE(falha.has_value());
        EXPECT_EQ(falha->rfind("o servico de impressao nao confirmou o trabalho: ", 0), 0u) << *falha;
        if (!c.morre) {
            // Asked again: nothing of that job is left to print.
            EXPECT_EQ(cups.trabalhosNaoConcluidos(), 0) << cups.registroErros();
            EXPECT_TRUE(cups.dadosTrabalhos().empty());
        }
    }
}

// A print service that accepts connections and never answers (stopped):
// the printer is not ready, with nothing said against it, once the
// request's bound has passed; a stop asked of the worker ends the wait at
// once; a job fails with the cause. When the service goes on, the same
// driver is ready and prints.
TEST(DriverCupsFalhas, ServicoQueNaoRespondeEImpressoraQueNaoEstaPronta) {
    using namespace std::chrono;
    kit::CupsPrivado cups;
    const std::string bmp = kit::bmp_1bit(64, 10, [](int x, int y) { return x == y; });
    cups.congela();
    numa_thread([&] {
        DriverIOPrinterRAW d;
        d.configura("IMPRESORA:"s + kit::CupsPrivado::FILA);
        auto inicio = steady_clock::now();
        EXPECT_FALSE(d.estaPronto());
        const auto espera = steady_clock::now() - inicio;
        EXPECT_GE(espera, DriverIOPrinterRAW::PRAZO_PEDIDO - 1s);
        EXPECT_LT(espera, DriverIOPrinterRAW::PRAZO_PEDIDO + 3s);
        EXPECT_EQ(d.impedimento(), std::nullopt);

        std::atomic<bool> parada{false};
        d.defineParada(&parada);
        std::thread para([&] {
            std::this_thread::sleep_for(300ms);
            parada = true;
        });
        inicio = steady_clock::now();
        EXPECT_EQ(d.imprimeBitmap(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size()), 0);
        EXPECT_LT(steady_clock::now() - inicio, 300ms + DriverIOPrinterRAW::PASSO_ESPERA + 1s);
        para.join();
        EXPECT_EQ(d.finalizaEnvio(seconds(1)), "o servico de impressao nao respondeu: interrompido");

        parada = false;
        cups.descongela();
        ASSERT_TRUE(d.estaPronto()) << cups.registroErros();
        EXPECT_EQ(d.imprimeBitmap(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size()), 1);
        EXPECT_EQ(d.finalizaEnvio(seconds(1)), std::nullopt);
    });
    ASSERT_TRUE(cups.aguardaTrabalhos(1)) << cups.registroErros();
    EXPECT_EQ(cups.dadosTrabalhos().back().rfind("%PDF-", 0), 0u);
}

// "queue/instance" prints to the queue with the options the user's
// lpoptions file gives that instance, named or as the default; an
// instance nothing defines fails at once, as an unknown queue does.
TEST(DriverCupsFalhas, InstanciaImprimeComAsSuasOpcoes) {
    kit::CupsPrivado cups(kit::CupsPrivado::Padrao::NENHUM);
    kit::PastaTemporaria casa;
    std::filesystem::create_directories(casa / ".cups");
    kit::escreve_arquivo(casa / ".cups/lpoptions", "Dest "s + kit::CupsPrivado::FILA + "/recibo job-priority=77\n");
    const kit::VariavelAmbiente home("HOME", casa.caminho());
    const kit::VariavelAmbiente printer("PRINTER", std::nullopt);
    const std::string bmp = kit::bmp_1bit(64, 10, [](int x, int y) { return x == y; });
    const std::string fila = kit::CupsPrivado::FILA;
    const struct {
        const char* nome;
        std::string configuracao;
        std::optional<std::string> lpdest;
        const char* prioridade;              // the job's, when it prints
        std::optional<std::string> impedimento;
    } casos[] = {
        {"instancia", "IMPRESORA:" + fila + "/recibo", std::nullopt, "77", std::nullopt},
        {"fila-sem-instancia", "IMPRESORA:" + fila, std::nullopt, "50", std::nullopt},
        {"instancia-padrao", "IMPRESORA:", fila + "/recibo", "77", std::nullopt},
        {"instancia-desconhecida", "IMPRESORA:" + fila + "/rascunho", std::nullopt, nullptr,
         "o destino " + fila + " nao tem a instancia rascunho"},
        {"instancia-padrao-desconhecida", "IMPRESORA:", fila + "/rascunho", nullptr,
         "o destino " + fila + " nao tem a instancia rascunho"},
        {"fila-desconhecida", "IMPRESORA:nao-existe/recibo", std::nullopt, nullptr,
         "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist."},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const kit::VariavelAmbiente lpdest("LPDEST", c.lpdest);
        const std::size_t antes = cups.dadosTrabalhos().size();
        bool pronto = false;
        int impresso = -1;
        std::optional<std::string> impedimento, falha;
        numa_thread([&] {
            DriverIOPrinterRAW d;
            d.configura(c.configuracao);
            pronto = d.estaPronto();
            impedimento = d.impedimento();
            impresso = d.imprimeBitmap(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size());
            falha = d.finalizaEnvio(std::chrono::seconds(1));
        });
        EXPECT_EQ(pronto, c.prioridade != nullptr);
        EXPECT_EQ(impedimento, c.impedimento);
        if (c.prioridade == nullptr) {
            EXPECT_EQ(impresso, 0);
            EXPECT_EQ(falha, c.impedimento);
            EXPECT_EQ(cups.dadosTrabalhos().size(), antes);
            continue;
        }
        EXPECT_EQ(impresso, 1);
        EXPECT_EQ(falha, std::nullopt);
        ASSERT_TRUE(cups.aguardaTrabalhos(antes + 1)) << cups.registroErros();
        const std::vector<std::string> prioridades = cups.atributoDosTrabalhos("job-priority");
        ASSERT_FALSE(prioridades.empty());
        EXPECT_EQ(prioridades.back(), c.prioridade);
    }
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
