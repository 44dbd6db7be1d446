// What becomes of a print job: one that does not print is logged at level
// 0 and listed as an alert naming the printer and the document; the end of
// the print manager works through the queues for the time it is given and
// reports what is left; the log holds a job's length, never its bytes.
#include "core/alertas.h"
#include "core/texto.h"
#include "impressora_pty_que_fecha.h"
#include "kit/base.h"
#include "kit/impressora_local.h"
#include "platform/relogio.h"
#include "printing/drivers/driver_cups.h"
#include "printing/imprime_documento.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A loopback port bound but never listening: connections are refused.
class PortaFechada {
public:
    PortaFechada() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            porta_ = ntohs(a.sin_port);
    }
    ~PortaFechada() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortaFechada(const PortaFechada&) = delete;
    PortaFechada& operator=(const PortaFechada&) = delete;
    std::string endereco() const { return "127.0.0.1:" + std::to_string(porta_); }
    std::string configuracao() const { return "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(porta_); }

private:
    int fd_ = -1;
    int porta_ = 0;
};

// Every reading of the clock moves it a second on, so that the send
// deadline passes in a few hundred readings.
class RelogioCorrendo {
public:
    RelogioCorrendo() {
        plataforma::define_relogio([a = agora_] { return a->fetch_add(1); });
    }
    ~RelogioCorrendo() { plataforma::define_relogio({}); }
    RelogioCorrendo(const RelogioCorrendo&) = delete;
    RelogioCorrendo& operator=(const RelogioCorrendo&) = delete;

private:
    std::shared_ptr<std::atomic<std::time_t>> agora_ = std::make_shared<std::atomic<std::time_t>>(5000);
};

// Layouts go to the printer as their own text.
class MotorEco : public MotorLayout {
public:
    std::vector<unsigned char> interpreta(std::string_view layout, const std::optional<std::string>&,
                                          const std::vector<VariavelLayout>&, const std::string&) override {
        return {layout.begin(), layout.end()};
    }
    void renderiza(TrabalhoImpressao&) override {}
    std::string layoutEmbutido(TipoLayout) override { return "L"; }
};

// As MotorEco, with a picture of 576 x 1,500 dots (stripes of eight rows)
// and a cut as the job's command list, which brand printers print.
class MotorFaixas : public MotorEco {
public:
    void renderiza(TrabalhoImpressao& trabalho) override {
        static const std::string bmp = kit::bmp_1bit(576, 1500, [](int, int y) { return (y / 8) % 2 == 0; });
        trabalho.comandos = {"<bmp>" + bmp, "<cutter>"};
    }
};

std::optional<std::string> alerta_com(const std::string& parte) {
    for (const Alerta& a : alertasGlobais().copia())
        if (a.mensagem.find(parte) != std::string::npos) return a.mensagem;
    return std::nullopt;
}

template <typename F>
bool espera_ate(F condicao, std::chrono::milliseconds limite = 30s) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (!condicao()) {
        if (std::chrono::steady_clock::now() > fim) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ResultadoImpressao : public ::testing::Test {
protected:
    kit::BaseTemporaria base;
    kit::LogCapturado log;
    std::shared_ptr<MotorEco> motor = std::make_shared<MotorEco>();
};

// A job the printer did not take whole is reported with its reason; one
// for a printer configured without a device ("NULL") is not. A print
// service that cannot be reached may still come: its printer is waited
// for as long as any other.
TEST_F(ResultadoImpressao, TrabalhoNaoImpressoViraAlertaComImpressoraEDocumento) {
    PortaFechada fechada;
    const kit::VariavelAmbiente servicoFora("CUPS_SERVER", fechada.endereco());
    kit::ImpressoraTCP cortada(kit::ImpressoraTCP::Modo::FECHA, 64);
    cortada.responde({"\x1dIC", {"_i9"s + '\0'}});
    const std::string grande(2'000'000, 'x');
    struct Caso {
        const char* nome;
        std::string configuracao;
        std::string layout;
        const char* motivo;  // nullptr: the job ends without a report
    } casos[] = {
        {"DE-porta-fechada", fechada.configuracao(), "recibo", "nao ficou pronta em 120 s"},
        {"DE-conexao-cortada", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(cortada.porta()), grande,
         "envio incompleto"},
        {"DE-sem-dispositivo", "NULL", "recibo", nullptr},
        {"DE-servico-de-impressao-fora", "IMPRESORA:"s + kit::CupsPrivado::FILA, "recibo", "nao ficou pronta em 120 s"},
    };
    RelogioCorrendo relogio;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        ImprimeDocumento g(motor);
        g.configuraParametro("IMPRESORA_CONFIGURACION", c.configuracao);
        Impressora* impressora = g.buscaImpressora("PADRAO");
        ASSERT_NE(impressora, nullptr);
        g.imprimeLayout(c.layout, std::nullopt, nullptr, nullptr, c.nome);
        ASSERT_TRUE(impressora->aguardaFila(std::chrono::steady_clock::now() + 60s));
        if (c.motivo == nullptr) {
            EXPECT_EQ(impressora->naoImpressos(), 0u);
            EXPECT_FALSE(alerta_com(c.nome).has_value());
            continue;
        }
        EXPECT_EQ(impressora->naoImpressos(), 1u);
        ASSERT_TRUE(impressora->ultimaFalha().has_value());
        EXPECT_NE(impressora->ultimaFalha()->find(c.motivo), std::string::npos) << *impressora->ultimaFalha();
        const auto alerta = alerta_com(c.nome);
        ASSERT_TRUE(alerta.has_value());
        EXPECT_NE(alerta->find("Impressora PADRAO"), std::string::npos) << *alerta;
        EXPECT_NE(alerta->find(c.motivo), std::string::npos) << *alerta;
        EXPECT_EQ(kit::ocorrencias(log.novos(), "Impressora PADRAO - documento "s + c.nome + " nao impresso"), 1u);
    }
}

// A network printer's job is printed once the printer acknowledged every
// byte: one that takes 100 bytes of a 40 KB receipt and closes, or
// resets, fails it (an alert naming the printer and the receipt); one
// that takes everything prints it, whether it then closes, resets or
// keeps the connection open, and so does one that reads slowly, even
// after closing its own sending side at once. Either way the printer's
// next job goes whole on a new connection.
TEST_F(ResultadoImpressao, ImpressoraDeRedeSoImprimeOQueRecebeuInteiro) {
    using Modo = kit::ImpressoraTCP::Modo;
    const struct {
        const char* nome;
        Modo modo;
        bool imprime;
    } casos[] = {
        {"DE-fecha-aos-100", Modo::FECHA, false},
        {"DE-reinicia-aos-100", Modo::REINICIA, false},
        {"DE-le-tudo-e-fecha", Modo::NORMAL, true},
        {"DE-le-tudo-e-reinicia", Modo::REINICIA_NO_FIM, true},
        {"DE-fecha-o-envio-e-le-devagar", Modo::MEIO_FECHADA, true},
        {"DE-le-devagar", Modo::LENTA, true},
        {"DE-mantem-aberta", Modo::MANTEM, true},
    };
    std::string recibo(40394, '\0');
    for (std::size_t i = 0; i < recibo.size(); ++i) recibo[i] = static_cast<char>('A' + i % 26);
    const std::string seguinte = "seguinte " + recibo.substr(0, 5000);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        kit::ImpressoraTCP rede(c.modo, 100);
        rede.responde({"\x1dIC", {"_i9"s + '\0'}});
        ImprimeDocumento g(motor);
        g.configuraParametro("IMPRESORA_CONFIGURACION", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(rede.porta()));
        Impressora* impressora = g.buscaImpressora("PADRAO");
        ASSERT_NE(impressora, nullptr);
        g.imprimeLayout(recibo, std::nullopt, nullptr, nullptr, c.nome);
        ASSERT_TRUE(impressora->aguardaFila(std::chrono::steady_clock::now() + 60s));
        const auto alerta = alerta_com("documento "s + c.nome + " ");
        if (c.imprime) {
            EXPECT_EQ(impressora->naoImpressos(), 0u);
            EXPECT_FALSE(alerta.has_value()) << *alerta;
        } else {
            EXPECT_EQ(impressora->naoImpressos(), 1u);
            ASSERT_TRUE(alerta.has_value());
            EXPECT_EQ(alerta->rfind("Impressora PADRAO: documento "s + c.nome + " nao impresso (", 0), 0u) << *alerta;
            EXPECT_NE(alerta->find("conexao"), std::string::npos) << *alerta;
            EXPECT_EQ(kit::ocorrencias(log.novos(), "Impressora PADRAO - documento "s + c.nome + " nao impresso"), 1u);
        }
        // The model is known from the first job (unless the printer could
        // not answer): the next one is its bytes alone.
        const std::string pergunta = impressora->modelo() ? "" : "\x1dIC";
        rede.defineModo(Modo::NORMAL);
        g.imprimeLayout(seguinte, std::nullopt, nullptr, nullptr, c.nome + "-seguinte"s);
        ASSERT_TRUE(impressora->aguardaFila(std::chrono::steady_clock::now() + 60s));
        EXPECT_EQ(impressora->naoImpressos(), c.imprime ? 0u : 1u);
        ASSERT_TRUE(rede.aguardaConexoesEncerradas(2));
        const auto conexoes = rede.conexoes();
        ASSERT_EQ(conexoes.size(), 2u);
        EXPECT_EQ(conexoes[0], c.imprime ? "\x1dIC" + recibo : ("\x1dIC" + recibo).substr(0, 100));
        EXPECT_TRUE(conexoes[1] == pergunta + seguinte) << conexoes[1].size() << " bytes";
    }
}

// A brand printer prints the job's picture through its make's commands
// (the MP-4200 in text mode, the job's text): one whose port closes after
// taking 5,000 bytes, as a printer switched off in the middle of the
// receipt, fails the job with its level-0 line and its alert, for every
// make; the same job on a printer that stays open prints, and the bytes
// the closed printer took are the first bytes of that.
TEST_F(ResultadoImpressao, ImpressoraDeMarcaCujaPortaFechaNoMeioNaoImprime) {
    constexpr std::size_t LIMITE = 5000;
    const struct {
        const char* nome;
        const char* modelo;
    } casos[] = {
        {"DE-daruma", "MODELO:DARUMA"},   {"DE-dimep", "MODELO:DIMEP"},     {"DE-elgin", "MODELO:ELGIN"},
        {"DE-epson", "MODELO:EPSON"},     {"DE-sweda", "MODELO:SWEDA"},     {"DE-mp4200", "MODELO:MP-4200"},
        {"DE-mp4200-texto", "MODELO:MP-4200|TEXTO:"},
    };
    std::string texto(40000, '\0');
    for (std::size_t i = 0; i < texto.size(); ++i) texto[i] = i % 48 == 47 ? '\n' : static_cast<char>('A' + i % 26);
    const auto faixas = std::make_shared<MotorFaixas>();
    // The printer's jobs that did not print, and the last reason.
    auto imprime = [&](const std::string& porta, const std::string& modelo,
                       const std::string& nome) -> std::pair<std::uint64_t, std::optional<std::string>> {
        ImprimeDocumento g(faixas);
        g.configuraParametro("IMPRESORA_CONFIGURACION", "PUERTO:" + porta + "|BAUD:115200,n,8,1|" + modelo);
        Impressora* impressora = g.buscaImpressora("PADRAO");
        if (impressora == nullptr) {
            ADD_FAILURE() << "no printer";
            return {0, std::nullopt};
        }
        std::string imagem;
        g.imprimeLayout(texto, std::nullopt, nullptr, &imagem, nome);
        EXPECT_TRUE(impressora->aguardaFila(std::chrono::steady_clock::now() + 60s));
        return {impressora->naoImpressos(), impressora->ultimaFalha()};
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string aberta = c.nome + "-aberta"s, fechada = c.nome + "-fechada"s;
        std::string inteiro;
        {
            kit::ImpressoraPty continua;
            EXPECT_EQ(imprime(continua.porta(), c.modelo, aberta).first, 0u);
            inteiro = continua.tudoRecebido().value_or("");
        }
        EXPECT_FALSE(alerta_com(aberta).has_value());
        ASSERT_GT(inteiro.size(), 4 * LIMITE);

        apoio::ImpressoraPtyQueFecha cai(LIMITE);
        const auto [naoImpressos, falha] = imprime(cai.porta(), c.modelo, fechada);
        EXPECT_EQ(naoImpressos, 1u);
        ASSERT_TRUE(falha.has_value());
        EXPECT_NE(falha->find("envio incompleto"), std::string::npos) << *falha;
        EXPECT_NE(falha->find("porta serial"), std::string::npos) << *falha;
        EXPECT_TRUE(alerta_com("Impressora PADRAO: documento " + fechada + " nao impresso (" + *falha + ")").has_value())
            << alerta_com("documento " + fechada + " ").value_or("no alert");
        EXPECT_EQ(kit::ocorrencias(log.novos(), "Impressora PADRAO - documento " + fechada + " nao impresso: " + *falha),
                  1u);
        const auto tomados = cai.aguardaFechar();
        ASSERT_TRUE(tomados.has_value());
        EXPECT_TRUE(*tomados == inteiro.substr(0, LIMITE));
    }
}

// An installed printer's job prints only when the print service takes
// it. A queue that does not accept jobs, and a destination the service
// does not have, fail the job with the service's reason (the printer's
// last failure, one level-0 line, one alert naming the printer and the
// document); the destination it does not have fails it at once, not at
// the end of the 120 s the job waits for a printer that may still come.
// The accepting queue gets the receipt's PDF.
TEST_F(ResultadoImpressao, ImpressoraInstaladaSoImprimeOQueOServicoAceita) {
    kit::CupsPrivado cups;
    const auto faixas = std::make_shared<MotorFaixas>();
    const struct {
        const char* nome;
        std::string destino;
        const char* motivo;  // nullptr: printed
    } casos[] = {
        {"DE-fila-que-recusa", kit::CupsPrivado::FILA_RECUSA,
         "o servico de impressao recusou o trabalho: Destination \"zfwrecusa\" is not accepting jobs."},
        {"DE-destino-desconhecido", "nao-existe",
         "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist."},
        {"DE-fila-que-aceita", kit::CupsPrivado::FILA, nullptr},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        ImprimeDocumento g(faixas);
        g.configuraParametro("IMPRESORA_CONFIGURACION", "IMPRESORA:" + c.destino);
        Impressora* impressora = g.buscaImpressora("PADRAO");
        ASSERT_NE(impressora, nullptr);
        const std::size_t antes = cups.dadosTrabalhos().size();
        std::string imagem;  // asked for, so that the job gets its picture
        g.imprimeLayout("recibo", std::nullopt, nullptr, &imagem, c.nome);
        // Well inside the send deadline.
        ASSERT_TRUE(impressora->aguardaFila(std::chrono::steady_clock::now() + 60s)) << cups.registroErros();
        std::size_t alertas = 0;
        for (const Alerta& a : alertasGlobais().copia())
            if (a.mensagem.find("documento "s + c.nome + " ") != std::string::npos) ++alertas;
        if (c.motivo == nullptr) {
            EXPECT_EQ(impressora->naoImpressos(), 0u);
            EXPECT_EQ(alertas, 0u);
            ASSERT_TRUE(cups.aguardaTrabalhos(antes + 1)) << cups.registroErros();
            EXPECT_EQ(cups.dadosTrabalhos().back().rfind("%PDF-", 0), 0u);
            continue;
        }
        EXPECT_EQ(impressora->naoImpressos(), 1u);
        EXPECT_EQ(impressora->ultimaFalha(), c.motivo);
        EXPECT_EQ(alertas, 1u);
        EXPECT_TRUE(alerta_com("Impressora PADRAO: documento "s + c.nome + " nao impresso (" + c.motivo + ")").has_value())
            << alerta_com("documento "s + c.nome + " ").value_or("no alert");
        EXPECT_EQ(
            kit::ocorrencias(log.novos(), "Impressora PADRAO - documento "s + c.nome + " nao impresso: " + c.motivo), 1u);
        EXPECT_EQ(cups.dadosTrabalhos().size(), antes);
    }
}

// An installed printer's job whose document the print service never
// confirmed does not print: the connection cut in the middle of the
// document, or the service killed then. It is reported as a refusal is
// (the printer's last failure, one level-0 line, one alert), at once.
TEST_F(ResultadoImpressao, ImpressoraInstaladaSemConfirmacaoDoServicoNaoImprime) {
    const auto faixas = std::make_shared<MotorFaixas>();
    for (const bool morre : {false, true}) {
        const std::string nome = morre ? "DE-servico-morto" : "DE-conexao-cortada";
        SCOPED_TRACE(nome);
        kit::CupsPrivado cups;
        kit::ReleFalho rele(cups.porta());
        const kit::VariavelAmbiente servidor("CUPS_SERVER", rele.servidor());
        rele.cortaApos("last-document", 600, [&] {
            if (morre) cups.mata();
        });
        ImprimeDocumento g(faixas);
        g.configuraParametro("IMPRESORA_CONFIGURACION", "IMPRESORA:"s + kit::CupsPrivado::FILA);
        Impressora* impressora = g.buscaImpressora("PADRAO");
        ASSERT_NE(impressora, nullptr);
        std::string imagem;
        g.imprimeLayout("recibo", std::nullopt, nullptr, &imagem, nome);
        ASSERT_TRUE(impressora->aguardaFila(std::chrono::steady_clock::now() + 60s));
        EXPECT_EQ(rele.cortes(), 1);
        EXPECT_EQ(impressora->naoImpressos(), 1u);
        const std::string motivo = impressora->ultimaFalha().value_or("");
        EXPECT_EQ(motivo.rfind("o servico de impressao nao confirmou o trabalho: ", 0), 0u) << motivo;
        EXPECT_TRUE(alerta_com("Impressora PADRAO: documento " + nome + " nao impresso (" + motivo + ")").has_value());
        EXPECT_EQ(kit::ocorrencias(log.novos(), "Impressora PADRAO - documento " + nome + " nao impresso: " + motivo), 1u);
        if (!morre) {
            EXPECT_EQ(cups.trabalhosNaoConcluidos(), 0);
        }
    }
}

// A print service that accepts connections and never answers (stopped)
// holds the end of the print manager no longer than its wait: the job it
// was waiting for is reported as not printed.
TEST_F(ResultadoImpressao, ServicoDeImpressaoParadoNaoPrendeOEncerramento) {
    kit::CupsPrivado cups;
    cups.congela();
    for (const auto espera : {0ms, 2000ms}) {
        const std::string nome = "DE-servico-parado-" + std::to_string(espera.count());
        SCOPED_TRACE(nome);
        const auto inicio = std::chrono::steady_clock::now();
        {
            ImprimeDocumento g(motor);
            g.configuraParametro("IMPRESORA_CONFIGURACION", "IMPRESORA:"s + kit::CupsPrivado::FILA);
            g.imprimeLayout("recibo", std::nullopt, nullptr, nullptr, nome);
            // The worker is inside its first question to the service.
            ASSERT_TRUE(espera_ate([&] { return kit::ocorrencias(log.novos(), "Impressora::inicia") > 0; }));
            g.encerra(espera);
        }
        const auto demora = std::chrono::steady_clock::now() - inicio;
        EXPECT_LT(demora, espera + DriverIOPrinterRAW::PASSO_ESPERA + 2s)
            << std::chrono::duration_cast<std::chrono::milliseconds>(demora).count() << " ms";
        EXPECT_TRUE(alerta_com("documento " + nome + " nao impresso (interrompido ao encerrar)").has_value())
            << alerta_com(nome).value_or("no alert");
    }
    cups.descongela();
}

// A printer switched on 2 s after the receipt was queued prints it at a
// readiness check a second later, well inside the send deadline: a
// network printer that starts listening, a serial one whose port can
// then be opened.
TEST_F(ResultadoImpressao, ImpressoraLigadaDepoisDoTrabalhoImprimeORecibo) {
    kit::ImpressoraTCP rede(kit::ImpressoraTCP::Modo::NORMAL, 0, kit::Ligacao::DESLIGADA);
    rede.responde({"\x1dIC", {"_i9"s + '\0'}});
    kit::ImpressoraPty serial(kit::Ligacao::DESLIGADA);
    serial.responde({"\x1dIC", {"_i9"s + '\0'}});
    const struct {
        const char* nome;
        std::string configuracao;
        std::function<void()> liga;
        std::function<std::optional<std::string>()> recebido;
    } casos[] = {
        {"DE-rede-ligada-depois", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(rede.porta()), [&] { rede.liga(); },
         [&]() -> std::optional<std::string> {
             if (!rede.aguardaConexoesEncerradas(1)) return std::nullopt;
             return rede.conexoes().at(0);
         }},
        {"DE-serial-ligada-depois", "PUERTO:" + serial.porta() + "|BAUD:9600,n,8,1", [&] { serial.liga(); },
         [&] { return serial.tudoRecebido(); }},
    };
    const std::string recibo = "recibo de uma impressora ligada tarde";
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        ImprimeDocumento g(motor);
        g.configuraParametro("IMPRESORA_CONFIGURACION", c.configuracao);
        Impressora* impressora = g.buscaImpressora("PADRAO");
        ASSERT_NE(impressora, nullptr);
        const std::size_t esperas = kit::ocorrencias(log.novos(), "aguardando detecta");
        const auto enfileirado = std::chrono::steady_clock::now();
        g.imprimeLayout(recibo, std::nullopt, nullptr, nullptr, c.nome);
        // The job found no printer at its start.
        ASSERT_TRUE(espera_ate([&] { return kit::ocorrencias(log.novos(), "aguardando detecta") > esperas; }));
        std::this_thread::sleep_until(enfileirado + 2s);
        c.liga();
        const auto ligada = std::chrono::steady_clock::now();
        ASSERT_TRUE(impressora->aguardaFila(ligada + 60s));
        const auto demora = std::chrono::steady_clock::now() - ligada;
        EXPECT_EQ(impressora->naoImpressos(), 0u);
        EXPECT_FALSE(alerta_com(c.nome).has_value());
        EXPECT_EQ(c.recebido(), "\x1dIC" + recibo);
        EXPECT_LT(demora, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(demora).count() << " ms";
    }
}

// The end with a wait lets the worker print the whole queue; the end
// without one, or past the wait, reports every job left, one by one.
TEST_F(ResultadoImpressao, EncerrarEsperaAFilaEReportaOQueSobra) {
    kit::ImpressoraTCP rede;
    rede.responde({"\x1dIC", {"_i9"s + '\0'}});
    PortaFechada fechada;
    struct Caso {
        const char* nome;
        std::string configuracao;
        std::chrono::milliseconds espera;
        bool imprime;
    } casos[] = {
        {"fila-drenada", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(rede.porta()), 20s, true},
        {"fila-sem-espera", fechada.configuracao(), 0ms, false},
        {"fila-alem-da-espera", fechada.configuracao(), 300ms, false},
    };
    constexpr int TRABALHOS = 8;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto inicio = std::chrono::steady_clock::now();
        {
            ImprimeDocumento g(motor);
            g.configuraParametro("IMPRESORA_CONFIGURACION", c.configuracao);
            for (int i = 0; i < TRABALHOS; ++i)
                g.imprimeLayout("J" + std::to_string(i), std::nullopt, nullptr, nullptr,
                                std::string(c.nome) + "-" + std::to_string(i));
            g.encerra(c.espera);
        }
        // A printer that never answers holds nothing up beyond the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, c.espera + 3s);
        for (int i = 0; i < TRABALHOS; ++i) {
            const std::string nome = std::string(c.nome) + "-" + std::to_string(i);
            EXPECT_EQ(alerta_com(nome + " ").has_value(), !c.imprime) << nome;
        }
        if (c.imprime) {
            ASSERT_TRUE(rede.aguardaConexoesEncerradas(TRABALHOS));
            EXPECT_EQ(rede.conexoes().size(), static_cast<std::size_t>(TRABALHOS));
        }
    }
}

// The wait at the end comes from TEMPO_ESPERA_IMPRESION, in seconds.
TEST_F(ResultadoImpressao, EsperaNoEncerramentoVemDaConfiguracao) {
    ImprimeDocumento g(motor);
    EXPECT_EQ(g.esperaEncerramento(), ImprimeDocumento::ESPERA_ENCERRAMENTO_PADRAO);
    struct Caso {
        const char* valor;
        std::chrono::milliseconds espera;
    } casos[] = {{"3", 3s}, {"0", 0ms}, {"-4", 0ms}, {"25", 25s}};
    for (const Caso& c : casos) {
        EXPECT_EQ(g.configuraParametro("TEMPO_ESPERA_IMPRESION", c.valor), 0);
        EXPECT_EQ(g.esperaEncerramento(), c.espera) << c.valor;
    }
}

// At the default level the log tells a job by its length: neither the
// customer's text nor the job's bytes in hex.
TEST_F(ResultadoImpressao, LogNaoGuardaOsBytesDoRecibo) {
    kit::ImpressoraTCP rede;
    rede.responde({"\x1dIC", {"_i9"s + '\0'}});
    const std::string de = kit::fixture("golden/factura.xml");
    const std::string promocional = "Cliente Reservado 80012345";
    {
        ImprimeDocumento g;
        g.configuraParametro("IMPRESORA_CONFIGURACION", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(rede.porta()));
        ASSERT_EQ(g.imprimeDE(de, std::nullopt, promocional, nullptr, "DE-privado"), 1);
        ASSERT_TRUE(g.buscaImpressora("PADRAO")->aguardaFila(std::chrono::steady_clock::now() + 30s));
    }
    ASSERT_TRUE(rede.aguardaConexoesEncerradas(1));
    const std::string recebido = rede.conexoes().at(0).substr(3);
    ASSERT_NE(recebido.find(promocional), std::string::npos);
    const std::string registros = log.novos();
    EXPECT_NE(registros.find("Impressora::enviaImpressora - envia "), std::string::npos);
    const std::string empresa = "Comercial Zelvaro";
    for (const std::string& segredo : {promocional, empresa, bytes_para_hex(empresa.data(), empresa.size()),
                                       bytes_para_hex(promocional.data(), promocional.size())})
        EXPECT_EQ(registros.find(segredo), std::string::npos) << segredo;
    // Nor any other dump: no run of 64 hexadecimal digits.
    EXPECT_FALSE(std::regex_search(registros, std::regex("[0-9a-fA-F]{64}")));
}

}  // namespace
