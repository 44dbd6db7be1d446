// The TCP driver against the loopback printer of the kit.
#include "kit/impressora_local.h"
#include "printing/drivers/driver_tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace {

std::string config(const kit::ImpressoraTCP& p, const std::string& extra = "") {
    return "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(p.porta()) + extra;
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(DriverTCP, DadosChegamEOParVeFimDeFluxo) {
    kit::ImpressoraTCP p;
    p.responde({"\x1dIC", {"_i", std::string("9\0", 2)}});
    {
        DriverIOTCPClient d;
        ASSERT_TRUE(d.configura("NOME_SERVIDOR:localhost|PUERTO:" + std::to_string(p.porta())));
        EXPECT_EQ(d.endereco(), "127.0.0.1");
        EXPECT_TRUE(d.estaPronto());
        EXPECT_EQ(d.escreve(U("\x1dIC"), 3), 3);
        std::string r;
        for (int i = 0; i < 400 && r.size() < 3; ++i) {
            unsigned char b[8];
            r.append(reinterpret_cast<char*>(b), d.le(b, sizeof b));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(r, std::string("_i9\0", 4));
        const std::string job(100000, 'z');
        std::size_t enviados = 0;
        while (enviados < job.size()) {
            const auto n = d.escreve(U(job) + enviados, static_cast<std::uint32_t>(std::min<std::size_t>(1024, job.size() - enviados)));
            ASSERT_GE(n, 0);
            enviados += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(d.finalizaEnvio(std::chrono::seconds(20)), std::nullopt);
        EXPECT_FALSE(d.estaPronto());
    }
    ASSERT_TRUE(p.aguardaConexoesEncerradas(1));
    EXPECT_EQ(p.conexoes().at(0), "\x1dIC" + std::string(100000, 'z'));
}

TEST(DriverTCP, ParQueFechaNoMeioDaErroSemSigpipe) {
    kit::ImpressoraTCP p(kit::ImpressoraTCP::Modo::FECHA, 10);
    DriverIOTCPClient d;
    ASSERT_TRUE(d.configura(config(p, "|BLOQUEANTE:1")));
    const std::string bloco(4096, 'a');
    bool falhou = false;
    for (int i = 0; i < 2000 && !falhou; ++i) {
        falhou = d.escreve(U(bloco), 4096) < 0;
        if (!falhou) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(falhou);
    EXPECT_FALSE(d.estaPronto());
    EXPECT_EQ(d.escreve(U(bloco), 1), -1);
}

TEST(DriverTCP, ParParadoEnchePoBufferEEscreveDevolveZero) {
    kit::ImpressoraTCP p(kit::ImpressoraTCP::Modo::PARADA);
    DriverIOTCPClient d;
    ASSERT_TRUE(d.configura(config(p)));
    EXPECT_FALSE(d.bloqueante());
    const std::string bloco(65536, 'b');
    std::int32_t r = 1;
    for (int i = 0; i < 2000 && r > 0; ++i) r = d.escreve(U(bloco), 65536);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(d.estaPronto());
}

// The printer stops reading until both socket buffers are full, then
// drains: a write that finds no room waits for it and then writes, so no
// write comes back empty, and the whole job arrives byte for byte.
TEST(DriverTCP, ParQueEstancaEDepoisEsvaziaRecebeOTrabalhoInteiro) {
    kit::ImpressoraTCP p(kit::ImpressoraTCP::Modo::ESTANCA);
    // Larger than both buffers together (the sender's grows to 4 MiB).
    std::string job(8u << 20, '\0');
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>((i ^ (i >> 10) ^ (i >> 20)) & 0xFF);
    {
        DriverIOTCPClient d;
        ASSERT_TRUE(d.configura(config(p)));
        for (std::size_t enviados = 0; enviados < job.size();) {
            const auto n = d.escreve(U(job) + enviados, static_cast<std::uint32_t>(std::min<std::size_t>(1024, job.size() - enviados)));
            ASSERT_GT(n, 0) << "at byte " << enviados << " of " << job.size();
            enviados += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(d.finalizaEnvio(std::chrono::seconds(20)), std::nullopt);
    }
    ASSERT_TRUE(p.aguardaConexoesEncerradas(1));
    EXPECT_EQ(p.esvaziadas(), 1u);
    const std::string r = p.conexoes().at(0);
    ASSERT_EQ(r.size(), job.size());
    const auto diferenca = std::mismatch(r.begin(), r.end(), job.begin());
    EXPECT_TRUE(diferenca.first == r.end()) << "first wrong byte at " << (diferenca.first - r.begin());
}

// A job the printer's end did not acknowledge whole is no job printed:
// written into the socket is not enough. A printer that takes 100 bytes
// and closes, or resets, fails the job; one that acknowledged every byte
// has it, whatever it does with the connection then: closes, resets,
// keeps it open, or closed its own sending side before reading at all.
TEST(DriverTCP, TrabalhoSoTerminaComTodosOsBytesNaImpressora) {
    using Modo = kit::ImpressoraTCP::Modo;
    std::string job(40394, '\0');
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>('a' + i % 23);
    const struct {
        const char* nome;
        Modo modo;
        bool imprime;
    } casos[] = {
        {"fecha-aos-100", Modo::FECHA, false},
        {"reinicia-aos-100", Modo::REINICIA, false},
        {"le-tudo-e-fecha", Modo::NORMAL, true},
        {"le-tudo-e-reinicia", Modo::REINICIA_NO_FIM, true},
        {"fecha-o-envio-e-le-devagar", Modo::MEIO_FECHADA, true},
        {"le-devagar", Modo::LENTA, true},
        {"mantem-aberta", Modo::MANTEM, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        kit::ImpressoraTCP p(c.modo, 100);
        std::optional<std::string> falha;
        bool escreveuTudo = true;
        {
            DriverIOTCPClient d;
            ASSERT_TRUE(d.configura(config(p)));
            for (std::size_t enviados = 0; enviados < job.size() && escreveuTudo;) {
                const auto n = d.escreve(U(job) + enviados, static_cast<std::uint32_t>(std::min<std::size_t>(1024, job.size() - enviados)));
                escreveuTudo = n >= 0;
                if (n > 0) enviados += static_cast<std::size_t>(n);
            }
            falha = d.finalizaEnvio(std::chrono::seconds(20));
            EXPECT_FALSE(d.estaPronto());
        }
        ASSERT_TRUE(p.aguardaConexoesEncerradas(1));
        if (c.imprime) {
            EXPECT_TRUE(escreveuTudo);
            EXPECT_EQ(falha, std::nullopt);
            EXPECT_EQ(p.conexoes().at(0), job);
        } else {
            // The reset may already fail a write; the end still says why.
            ASSERT_TRUE(falha.has_value());
            EXPECT_NE(falha->find("conexao"), std::string::npos) << *falha;
            EXPECT_EQ(p.conexoes().at(0), job.substr(0, 100));
        }
    }
}

// A printer that stops reading holds the end of the job until the time
// left runs out, or until the owner stops.
TEST(DriverTCP, ImpressoraQueNaoLeFalhaNoPrazoOuNaParada) {
    kit::ImpressoraTCP p(kit::ImpressoraTCP::Modo::PARADA);
    for (const bool parar : {false, true}) {
        SCOPED_TRACE(parar ? "stop" : "time out");
        std::atomic<bool> parada{false};
        DriverIOTCPClient d;
        d.defineParada(&parada);
        ASSERT_TRUE(d.configura(config(p)));
        const std::string bloco(65536, 'p');
        while (d.escreve(U(bloco), 65536) > 0) {
        }
        auto fim = std::async(std::launch::async, [&] {
            return d.finalizaEnvio(parar ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(300));
        });
        if (parar) parada = true;
        ASSERT_EQ(fim.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const std::optional<std::string> falha = fim.get();
        ASSERT_TRUE(falha.has_value());
        EXPECT_NE(falha->find(parar ? "interrompido ao encerrar" : "a impressora nao recebeu os ultimos "), std::string::npos)
            << *falha;
    }
}

// A printer switched on after the job began: each readiness check tries
// the connection again until one is made. The job's connection, once
// made and ended, is not made again.
TEST(DriverTCP, ImpressoraLigadaDepoisFicaProntaNaVerificacaoSeguinte) {
    kit::ImpressoraTCP p(kit::ImpressoraTCP::Modo::NORMAL, 0, kit::Ligacao::DESLIGADA);
    DriverIOTCPClient d;
    EXPECT_FALSE(d.configura(config(p)));
    EXPECT_FALSE(d.estaPronto());
    EXPECT_FALSE(d.estaPronto());
    p.liga();
    ASSERT_TRUE(d.estaPronto());
    EXPECT_EQ(d.escreve(U("recibo"), 6), 6);
    EXPECT_EQ(d.finalizaEnvio(std::chrono::seconds(20)), std::nullopt);
    EXPECT_FALSE(d.estaPronto());
    ASSERT_TRUE(p.aguardaConexoesEncerradas(1));
    EXPECT_EQ(p.conexoes(), std::vector<std::string>{"recibo"});
}

TEST(DriverTCP, SemServidorNaoFicaPronto) {
    std::uint16_t livre;
    { kit::ImpressoraTCP p; livre = p.porta(); }
    DriverIOTCPClient d;
    EXPECT_FALSE(d.configura("SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(livre)));
    EXPECT_FALSE(d.estaPronto());
    EXPECT_FALSE(d.configura("NOME_SERVIDOR:nome.invalid|PUERTO:9100"));
    EXPECT_EQ(d.escreve(U("x"), 1), -1);
}

}  // namespace
