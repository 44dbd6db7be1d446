// "zfw imprime" run as a program against the loopback TCP printer and
// serial printers behind pseudo-terminals, and printers installed in a
// private print service.
#include "impressora_pty_que_fecha.h"
#include "kit/impressora_local.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

using namespace std::string_literals;

int zfw(const std::string& argumentos) {
    const std::string comando = std::string("'") + ZFW_BINARIO_ZFW + "' " + argumentos + " >/dev/null 2>&1";
    const int estado = std::system(comando.c_str());
    return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

TEST(ZfwImprime, ImprimeOReciboDeUmDEFinalizadoNumaImpressoraDeRede) {
    kit::PastaTemporaria base;
    kit::ImpressoraTCP rede;
    rede.responde({"\x1dIC", {std::string("_i9\0", 4)}});
    const std::string config = "NOME_SERVIDOR:localhost|PUERTO:" + std::to_string(rede.porta());
    ASSERT_EQ(zfw("imprime --base '" + base.caminho() + "' --impressora '" + config + "' --promocional Gracias '" +
                  kit::caminho_fixture("golden/factura.xml") + "'"),
              0);
    ASSERT_TRUE(rede.aguardaConexoesEncerradas(1));
    const std::string r = rede.conexoes().at(0);
    EXPECT_EQ(r.substr(0, 5), "\x1dIC\x1b@");
    EXPECT_NE(r.find("Comercial Zelvaro S.A."), std::string::npos);
    EXPECT_NE(r.find("Gracias"), std::string::npos);
    // The printer said it is an i9: its cut, then the drawer kick.
    const std::size_t corte = r.rfind(std::string("\x1dV\x41\x00", 4));
    ASSERT_NE(corte, std::string::npos);
    EXPECT_EQ(r.substr(corte + 4, 2), "\x1bp");
}

// An installed printer receives the receipt as a PDF when its queue takes
// it; a queue that does not accept jobs, or a destination the print
// service does not have, makes zfw say on one line that the receipt did
// not print, with the service's reason, and exit 1. The base's wait is a
// bound only: zfw returns once the job ended.
TEST(ZfwImprime, ImpressoraInstaladaImprimeSoQuandoOServicoAceita) {
    kit::CupsPrivado cups;
    kit::PastaTemporaria base;
    kit::escreve_arquivo(base / "zelvaroframework.cfg", "TEMPO_ESPERA_IMPRESION=60\r\n");
    const struct {
        const char* destino;
        const char* motivo;  // nullptr: printed
        const char* lpdest = "";  // the user's default destination
    } casos[] = {
        {kit::CupsPrivado::FILA, nullptr},
        {kit::CupsPrivado::FILA_RECUSA,
         "o servico de impressao recusou o trabalho: Destination \"zfwrecusa\" is not accepting jobs."},
        {"nao-existe", "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist."},
        {"", "o servico de impressao nao conhece o destino nao-existe: The printer or class does not exist.",
         "nao-existe"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.destino) + "|" + c.lpdest);
        const std::size_t antes = cups.dadosTrabalhos().size();
        const std::string ambiente = *c.lpdest != '\0' ? "env -u PRINTER LPDEST='"s + c.lpdest + "' "
                                                          : "env -u PRINTER -u LPDEST ";
        const auto e = kit::executa(ambiente + "'" + ZFW_BINARIO_ZFW + "' imprime --base '" + base.caminho() +
                                    "' --impressora 'IMPRESORA:" + c.destino + "' '" +
                                    kit::caminho_fixture("golden/factura.xml") + "' 2>&1");
        if (c.motivo == nullptr) {
            EXPECT_EQ(e.codigo, 0) << e.saida;
            EXPECT_EQ(e.saida, "recibo enviado\n");
            ASSERT_TRUE(cups.aguardaTrabalhos(antes + 1)) << cups.registroErros();
            EXPECT_EQ(cups.dadosTrabalhos().back().rfind("%PDF-", 0), 0u);
        } else {
            EXPECT_EQ(e.codigo, 1) << e.saida;
            EXPECT_EQ(e.saida, "zfw: recibo nao impresso: "s + c.motivo + "\n");
            EXPECT_EQ(cups.dadosTrabalhos().size(), antes);
        }
    }
}

// A print service that never confirmed the receipt's document (the
// connection cut in the middle of it, the service killed then) or that
// never answers (stopped): zfw says on one line that the receipt did not
// print and exits 1; against the stopped service it ends soon after the
// base's wait (3 s), not when the service would answer.
TEST(ZfwImprime, ImpressoraInstaladaSemConfirmacaoOuRespostaDoServicoNaoImprime) {
    using namespace std::chrono;
    kit::PastaTemporaria base;
    kit::escreve_arquivo(base / "zelvaroframework.cfg", "TEMPO_ESPERA_IMPRESION=3\r\n");
    enum class Falha { CORTE, MORTE, PARADA };
    const struct {
        const char* nome;
        Falha falha;
        const char* motivo;
    } casos[] = {
        {"conexao-cortada", Falha::CORTE, "o servico de impressao nao confirmou o trabalho: "},
        {"servico-morto", Falha::MORTE, "o servico de impressao nao confirmou o trabalho: "},
        {"servico-parado", Falha::PARADA, "a impressora nao terminou em 3 s"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        kit::CupsPrivado cups;
        kit::ReleFalho rele(cups.porta());
        rele.cortaApos("last-document", 600, [&] {
            if (c.falha == Falha::MORTE) cups.mata();
        });
        if (c.falha == Falha::PARADA) cups.congela();
        const auto inicio = steady_clock::now();
        const auto e = kit::executa("env -u PRINTER -u LPDEST CUPS_SERVER=" + rele.servidor() + " '" + ZFW_BINARIO_ZFW +
                                    "' imprime --base '" + base.caminho() + "' --impressora 'IMPRESORA:" +
                                    kit::CupsPrivado::FILA + "' '" + kit::caminho_fixture("golden/factura.xml") + "' 2>&1");
        const auto demora = steady_clock::now() - inicio;
        EXPECT_EQ(e.codigo, 1) << e.saida;
        EXPECT_EQ(e.saida.rfind("zfw: recibo nao impresso: "s + c.motivo, 0), 0u) << e.saida;
        EXPECT_EQ(e.saida.find('\n'), e.saida.size() - 1) << e.saida;
        EXPECT_LT(demora, 15s) << duration_cast<milliseconds>(demora).count() << " ms";
        EXPECT_EQ(rele.cortes(), c.falha == Falha::PARADA ? 0 : 1);
        if (c.falha == Falha::CORTE) {
            EXPECT_EQ(cups.trabalhosNaoConcluidos(), 0);
        }
        if (c.falha == Falha::PARADA) cups.descongela();
        std::cout << "[ figures  ] " << c.nome << ": zfw imprime ended in "
                  << duration_cast<milliseconds>(demora).count() << " ms\n";
    }
}

// "queue/instance" prints to that queue with the options the user's
// lpoptions file gives the instance; an instance nothing defines fails
// at once with the reason.
TEST(ZfwImprime, InstanciaDeImpressoraInstalada) {
    kit::CupsPrivado cups;
    kit::PastaTemporaria base, casa;
    std::filesystem::create_directories(casa / ".cups");
    kit::escreve_arquivo(casa / ".cups/lpoptions", "Dest "s + kit::CupsPrivado::FILA + "/recibo job-priority=77\n");
    const auto imprime = [&](const std::string& destino) {
        return kit::executa("env -u PRINTER -u LPDEST HOME='" + casa.caminho() + "' '" + ZFW_BINARIO_ZFW +
                            "' imprime --base '" + base.caminho() + "' --impressora 'IMPRESORA:" + destino + "' '" +
                            kit::caminho_fixture("golden/factura.xml") + "' 2>&1");
    };
    const auto e = imprime(kit::CupsPrivado::FILA + "/recibo"s);
    EXPECT_EQ(e.codigo, 0) << e.saida;
    ASSERT_TRUE(cups.aguardaTrabalhos(1)) << cups.registroErros();
    EXPECT_EQ(cups.dadosTrabalhos().back().rfind("%PDF-", 0), 0u);
    EXPECT_EQ(cups.atributoDosTrabalhos("job-priority"), std::vector<std::string>{"77"});
    const auto r = imprime(kit::CupsPrivado::FILA + "/rascunho"s);
    EXPECT_EQ(r.codigo, 1);
    EXPECT_EQ(r.saida, "zfw: recibo nao impresso: o destino "s + kit::CupsPrivado::FILA + " nao tem a instancia rascunho\n");
    EXPECT_EQ(cups.dadosTrabalhos().size(), 1u);
}

// A printer whose port refuses connections: zfw says on one line that
// the receipt did not print and exits 1 once the base's wait is over; the
// log names the printer and the receipt.
TEST(ZfwImprime, ImpressoraQueNaoAtendeSaiComFalhaEOMotivo) {
    // Bound, never listening: connections are refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    kit::PastaTemporaria base;
    kit::escreve_arquivo(base / "zelvaroframework.cfg", "TEMPO_ESPERA_IMPRESION=1\r\n");
    const auto e = kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' imprime --base '" + base.caminho() +
                                "' --impressora 'SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(ntohs(a.sin_port)) + "' '" +
                                kit::caminho_fixture("golden/factura.xml") + "' 2>&1 >/dev/null");
    ::close(fd);
    EXPECT_EQ(e.codigo, 1);
    EXPECT_EQ(e.saida.rfind("zfw: recibo nao impresso: ", 0), 0u) << e.saida;
    EXPECT_EQ(e.saida.find("recibo enviado"), std::string::npos);
    std::string registros;
    for (const auto& nome : kit::lista(base.caminho()))
        if (nome.rfind("zelvarofrmwrk", 0) == 0) registros += kit::le_arquivo(base / nome);
    EXPECT_NE(registros.find("Impressora PADRAO - documento recibo nao impresso"), std::string::npos);
}

// A receipt counts as sent only when the printer took every byte: one
// that takes 100 bytes of the 40 KB receipt (a logo makes it that big)
// and closes, or resets, makes zfw exit 1 with the reason; one that reads
// slowly gets it all. The printer's next receipt arrives whole.
TEST(ZfwImprime, ReciboSoEnviadoQuandoAImpressoraRecebeTudo) {
    using Modo = kit::ImpressoraTCP::Modo;
    kit::PastaTemporaria base;
    kit::escreve_arquivo(base / "logotipo.bmp",
                         kit::bmp_1bit(576, 520, [](int x, int y) { return (x / 8 + y / 8) % 2 == 0; }));
    auto imprime = [&](const kit::ImpressoraTCP& p) {
        return kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' imprime --base '" + base.caminho() +
                            "' --impressora 'SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(p.porta()) + "' '" +
                            kit::caminho_fixture("golden/factura.xml") + "' 2>&1");
    };
    const kit::RespostaRoteiro modelo{"\x1dIC", {std::string("_i9\0", 4)}};
    std::string recibo;
    {
        kit::ImpressoraTCP p;
        p.responde(modelo);
        ASSERT_EQ(imprime(p).codigo, 0);
        ASSERT_TRUE(p.aguardaConexoesEncerradas(1));
        recibo = p.conexoes().at(0);
        ASSERT_GT(recibo.size(), 40000u);
    }
    const struct {
        const char* nome;
        Modo modo;
        int codigo;
    } casos[] = {
        {"fecha-aos-100", Modo::FECHA, 1},
        {"reinicia-aos-100", Modo::REINICIA, 1},
        {"le-devagar", Modo::LENTA, 0},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        kit::ImpressoraTCP p(c.modo, 100);
        p.responde(modelo);
        const auto e = imprime(p);
        EXPECT_EQ(e.codigo, c.codigo) << e.saida;
        if (c.codigo == 0) {
            EXPECT_EQ(e.saida, "recibo enviado\n");
        } else {
            EXPECT_EQ(e.saida.rfind("zfw: recibo nao impresso: ", 0), 0u) << e.saida;
            EXPECT_NE(e.saida.find("conexao"), std::string::npos) << e.saida;
            EXPECT_EQ(e.saida.find("recibo enviado"), std::string::npos) << e.saida;
        }
        p.defineModo(Modo::NORMAL);
        EXPECT_EQ(imprime(p).codigo, 0);
        ASSERT_TRUE(p.aguardaConexoesEncerradas(2));
        const auto conexoes = p.conexoes();
        ASSERT_EQ(conexoes.size(), 2u);
        EXPECT_TRUE(conexoes[0] == (c.codigo == 0 ? recibo : recibo.substr(0, 100))) << conexoes[0].size() << " bytes";
        EXPECT_TRUE(conexoes[1] == recibo) << conexoes[1].size() << " bytes";
    }
}

// A brand printer prints the receipt's picture: one whose port closes
// after taking 5,000 bytes of it makes zfw say why the receipt did not
// print and exit 1; the same printer kept open prints it.
TEST(ZfwImprime, ImpressoraDeMarcaCujaPortaFechaNoMeioSaiComFalha) {
    kit::PastaTemporaria base;
    for (const char* modelo : {"DARUMA", "DIMEP", "ELGIN", "EPSON", "SWEDA", "MP-4200"}) {
        SCOPED_TRACE(modelo);
        auto imprime = [&](const std::string& porta) {
            return kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' imprime --base '" + base.caminho() +
                                "' --impressora 'PUERTO:" + porta + "|BAUD:115200,n,8,1|MODELO:" + modelo + "' '" +
                                kit::caminho_fixture("golden/factura.xml") + "' 2>&1");
        };
        {
            kit::ImpressoraPty aberta;
            const auto e = imprime(aberta.porta());
            EXPECT_EQ(e.codigo, 0) << e.saida;
            EXPECT_EQ(e.saida, "recibo enviado\n");
            EXPECT_GT(aberta.tudoRecebido().value_or("").size(), 20000u);
        }
        apoio::ImpressoraPtyQueFecha fechada(5000);
        const auto e = imprime(fechada.porta());
        EXPECT_EQ(e.codigo, 1) << e.saida;
        EXPECT_EQ(e.saida.rfind("zfw: recibo nao impresso: envio incompleto (", 0), 0u) << e.saida;
        EXPECT_NE(e.saida.find("porta serial"), std::string::npos) << e.saida;
        EXPECT_EQ(e.saida.find("recibo enviado"), std::string::npos) << e.saida;
        EXPECT_TRUE(fechada.aguardaFechar().has_value());
    }
}

TEST(ZfwImprime, UsoErrado) {
    EXPECT_EQ(zfw("imprime"), 2);
    EXPECT_EQ(zfw("imprime --impressora NULL"), 2);
    kit::PastaTemporaria base;
    kit::escreve_arquivo(base / "vazio.json", "{}");
    EXPECT_EQ(zfw("imprime --base '" + base.caminho() + "' --impressora NULL '" + (base / "vazio.json") + "'"), 1);
}

}  // namespace
