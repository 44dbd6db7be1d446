#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "core/configuracao.h"
#include "core/log.h"
#include "kit/base.h"
#include "kit/kit.h"

namespace {

// Every test gets its own log object, base directory, zone and clock, so
// nothing carries over between tests.
class LogTeste : public ::testing::Test {
protected:
    kit::FusoHorario fuso{"UTC"};
    kit::BaseTemporaria base;
    kit::RelogioFalso relogio{kit::hora_local(2024, 3, 31, 10, 0, 0)};
    Log log;

    void configura(const char* texto) {
        Configuracao c;
        c.carregaTexto(texto);
        log.configura(c);
    }
    std::string arquivo(const std::string& data, const std::string& pasta = "") const {
        return base / (pasta + "zelvarofrmwrk" + data + ".log");
    }
    std::string le(const std::string& data, const std::string& pasta = "") const {
        return kit::le_arquivo(arquivo(data, pasta));
    }
};

std::vector<std::string> linhas(const std::string& texto) {
    std::vector<std::string> r;
    std::size_t inicio = 0;
    while (inicio < texto.size()) {
        auto fim = texto.find("\r\n", inicio);
        if (fim == std::string::npos) {
            r.push_back(texto.substr(inicio));
            break;
        }
        r.push_back(texto.substr(inicio, fim - inicio));
        inicio = fim + 2;
    }
    return r;
}

TEST_F(LogTeste, FormatoDaLinha) {
    log.ativa();
    log.grava(SAT, LOG_ERRO, NIVEL_0, "valor %d [%s]", 42, "100% certo");
    relogio.avanca(3723);
    log.grava(APP, LOG_INFO, NIVEL_2, "linha\ncom quebra");
    const std::string esperado =
        "20240331 10:00:00|SAT|erro|valor 42 [100% certo]\r\n"
        "20240331 11:02:03|APP|info|linha\ncom quebra\r\n";
    EXPECT_EQ(le("20240331"), esperado);
    EXPECT_EQ(log.copiaMemoria(), esperado);
    // The records carry buyers' data: the owner's only.
    EXPECT_EQ(kit::permissao(arquivo("20240331")), 0600u);
}

// A record logged while its thread ends, after the thread's own record
// buffer is gone (as the main thread logs from what runs at process exit),
// comes out whole, and so does the thread's earlier one.
struct GravaNoFim {
    Log* log = nullptr;
    ~GravaNoFim() {
        if (log != nullptr) log->grava(GER, LOG_INFO, NIVEL_0, "no fim da thread %d", 2);
    }
};

TEST_F(LogTeste, RegistroDoFimDaThreadSaiInteiro) {
    log.ativa();
    std::thread t([this] {
        // Made before the thread's record buffer, so destroyed after it.
        thread_local GravaNoFim fim;
        fim.log = &log;
        log.grava(GER, LOG_INFO, NIVEL_0, "durante a thread %d", 1);
    });
    t.join();
    const std::string esperado =
        "20240331 10:00:00|GER|info|durante a thread 1\r\n"
        "20240331 10:00:00|GER|info|no fim da thread 2\r\n";
    EXPECT_EQ(log.copiaMemoria(), esperado);
    EXPECT_EQ(le("20240331"), esperado);
}

// A new file is the owner's only whatever the umask; one left readable by
// others (an older version) is narrowed when it is opened, before the
// next record reaches it.
TEST_F(LogTeste, ArquivoSoDoDono) {
    struct Caso {
        mode_t mascara;
        int existente;  // mode of a file already there, 0: none
    } casos[] = {{022, 0}, {077, 0}, {0, 0}, {022, 0644}, {077, 0666}, {022, 0600}, {022, 0640}};
    int dia = 1;
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.mascara) + " " + std::to_string(c.existente));
        Log proprio;
        proprio.ativa();
        relogio.avanca(86400);
        const std::string data = "202404" + std::string(dia < 10 ? "0" : "") + std::to_string(dia);
        ++dia;
        if (c.existente != 0) {
            kit::escreve_arquivo(arquivo(data), "antigo\r\n");
            ASSERT_EQ(::chmod(arquivo(data).c_str(), static_cast<mode_t>(c.existente)), 0);
        }
        const mode_t anterior = ::umask(c.mascara);
        proprio.grava(SAT, LOG_ERRO, NIVEL_0, "comprador %d", 1);
        ::umask(anterior);
        EXPECT_EQ(kit::permissao(arquivo(data)), 0600u);
        EXPECT_NE(le(data).find("comprador 1"), std::string::npos);
    }
}

TEST_F(LogTeste, EtiquetasDeOrigemETipo) {
    log.ativa();
    const char* tags[] = {"APP", "ACS", "SAT", "SAC", "SSE", "SSA", "GER", "POS"};
    for (int o = APP; o <= POS; ++o) log.grava(static_cast<OrigemLog>(o), LOG_INFO, NIVEL_0, "o%d", o);
    log.grava(GER, static_cast<TipoLog>(2), NIVEL_0, "tipo fora da faixa");
    log.grava(static_cast<OrigemLog>(8), LOG_INFO, NIVEL_0, "origem fora da faixa");
    auto l = linhas(log.copiaMemoria());
    ASSERT_EQ(l.size(), 8u);
    for (int o = 0; o < 8; ++o) {
        EXPECT_EQ(l[static_cast<std::size_t>(o)],
                  std::string("20240331 10:00:00|") + tags[o] + "|info|o" + std::to_string(o));
    }
}

TEST_F(LogTeste, NadaAntesDeAtivar) {
    log.grava(APP, LOG_ERRO, NIVEL_0, "cedo demais");
    EXPECT_EQ(log.copiaMemoria(), "");
    EXPECT_TRUE(kit::lista(base.caminho()).empty());
    EXPECT_EQ(log.nivel(), 0u);
    EXPECT_EQ(log.dias(), 30);
}

TEST_F(LogTeste, Niveis) {
    struct Caso {
        const char* valor;
        std::uint32_t nivel;
    } casos[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"5", 2}, {"-1", 2}};
    log.ativa();
    EXPECT_EQ(log.nivel(), 2u);
    for (const auto& c : casos) {
        configura((std::string("LOG_NIVEL=") + c.valor).c_str());
        EXPECT_EQ(log.nivel(), c.nivel) << c.valor;
    }
    configura("OUTRA=1");  // absent key: unchanged
    EXPECT_EQ(log.nivel(), 2u);

    configura("LOG_NIVEL=1");
    log.grava(APP, LOG_INFO, NIVEL_0, "n0");
    log.grava(APP, LOG_INFO, NIVEL_1, "n1");
    log.grava(APP, LOG_INFO, NIVEL_2, "n2");
    auto l = linhas(log.copiaMemoria());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].find("|n0"), std::string::npos);
    EXPECT_NE(l[1].find("|n1"), std::string::npos);

    // ativa raises the level again (the start banner is always written).
    log.ativa();
    EXPECT_EQ(log.nivel(), 2u);
}

TEST_F(LogTeste, ArquivoSoComActivoUm) {
    struct Caso {
        const char* texto;
        bool arquivo;
    } casos[] = {{"LOG_ACTIVO=0", false}, {"LOG_ACTIVO=2", false}, {"LOG_ACTIVO=1", true}};
    log.ativa();
    for (const auto& c : casos) {
        std::filesystem::remove(arquivo("20240331"));
        log.fechaArquivo();
        configura(c.texto);
        log.grava(APP, LOG_INFO, NIVEL_0, "%s", c.texto);
        EXPECT_EQ(kit::existe(arquivo("20240331")), c.arquivo) << c.texto;
        EXPECT_NE(log.copiaMemoria().find(c.texto), std::string::npos) << c.texto;
    }
}

// One thread's records in turn, of every length around the room a message
// first gets and past it: each reaches the file whole and exact, a short
// one after a long one included, and the stamp follows the clock.
TEST_F(LogTeste, RegistrosDeTodoTamanhoNoMesmoThread) {
    log.ativa();
    struct Caso {
        std::size_t tamanho;
        int segundosDepois;  // clock moved before the record
    };
    const Caso casos[] = {{0, 0},    {1, 0},      {1020, 0}, {1021, 0}, {1023, 0}, {1024, 1},
                          {1025, 0}, {300000, 0}, {5, 1},    {1021, 0}, {2000, 0}, {0, 0}};
    std::string esperado;
    int segundo = 0;
    char letra = 'a';
    for (const Caso& c : casos) {
        relogio.avanca(c.segundosDepois);
        segundo += c.segundosDepois;
        const std::string mensagem(c.tamanho, letra++);
        log.grava(SAT, LOG_INFO, NIVEL_0, "%d%%|%s|", static_cast<int>(c.tamanho), mensagem.c_str());
        char carimbo[32];
        std::snprintf(carimbo, sizeof carimbo, "20240331 10:00:%02d", segundo);
        esperado += std::string(carimbo) + "|SAT|info|" + std::to_string(c.tamanho) + "%|" + mensagem + "|\r\n";
    }
    EXPECT_TRUE(le("20240331") == esperado);
    EXPECT_TRUE(log.copiaMemoria() == esperado);
}

// A message that cannot be formatted (a wide character with no multibyte
// form), short or behind a long text, is dropped from the file and the
// memory copy; the thread's next records come out whole.
TEST_F(LogTeste, MensagemQueNaoSeFormataECaladaEAsSeguintesSaemInteiras) {
    log.ativa();
    const wchar_t invalido[] = {static_cast<wchar_t>(0xD800), 0};
    const std::string longo(5000, 'l');
    log.grava(APP, LOG_INFO, NIVEL_0, "a%ls", invalido);
    log.grava(APP, LOG_INFO, NIVEL_0, "curto");
    log.grava(APP, LOG_INFO, NIVEL_0, "%s%ls", longo.c_str(), invalido);
    log.grava(APP, LOG_INFO, NIVEL_0, "%s", longo.c_str());
    log.grava(APP, LOG_INFO, NIVEL_0, "fim");
    const std::string esperado = "20240331 10:00:00|APP|info|curto\r\n"
                                 "20240331 10:00:00|APP|info|" + longo + "\r\n"
                                 "20240331 10:00:00|APP|info|fim\r\n";
    EXPECT_TRUE(le("20240331") == esperado);
    EXPECT_TRUE(log.copiaMemoria() == esperado);
}

TEST_F(LogTeste, ViradaDaMeiaNoite) {
    kit::escreve_arquivo(arquivo("20240301"), "velho\r\n");
    kit::escreve_arquivo(arquivo("20240302"), "velho\r\n");
    relogio.define(kit::hora_local(2024, 3, 31, 23, 59, 59));
    log.ativa();
    log.grava(APP, LOG_INFO, NIVEL_0, "antes");
    EXPECT_TRUE(kit::existe(arquivo("20240301")));  // 30 days before 31 March: kept

    relogio.define(kit::hora_local(2024, 4, 1, 0, 0, 1));
    log.grava(APP, LOG_INFO, NIVEL_0, "depois");
    EXPECT_EQ(le("20240331"), "20240331 23:59:59|APP|info|antes\r\n");
    EXPECT_EQ(le("20240401"), "20240401 00:00:01|APP|info|depois\r\n");
    // The new day purged: 1 March is now past the limit, 2 March is not.
    EXPECT_FALSE(kit::existe(arquivo("20240301")));
    EXPECT_TRUE(kit::existe(arquivo("20240302")));
}

TEST_F(LogTeste, LimpezaGuardaEApagaOsArquivosCertos) {
    const std::vector<std::string> apagados = {"zelvarofrmwrk20240229.log", "zelvarofrmwrk20240115.log",
                                               "zelvarofrmwrk20231231.log"};
    const std::vector<std::string> guardados = {
        "zelvarofrmwrk20240301.log",     "zelvarofrmwrk20240330.log",  "zelvarofrmwrk20240401.log",
        "zelvarofrmwrk20240101.log.bak", "zelvarofrmwrk2024010.log",   "zelvarofrmwrkABCDEFGH.log",
        "zelvarofrmwrk20240101.txt",     "outro20240101.log",          "Zelvarofrmwrk20240101.log",
        "zelvarofrmwrk20240101",         "zelvarofrmwrk-20240101.log",
    };
    for (const auto& n : apagados) kit::escreve_arquivo(base / n, "x");
    for (const auto& n : guardados) kit::escreve_arquivo(base / n, "x");
    std::filesystem::create_directory(base / "zelvarofrmwrk20240101.log.d");

    log.ativa();
    configura("LOG_DIAS=30");
    log.grava(APP, LOG_INFO, NIVEL_0, "primeiro registro do dia");

    for (const auto& n : apagados) EXPECT_FALSE(kit::existe(base / n)) << n;
    for (const auto& n : guardados) EXPECT_TRUE(kit::existe(base / n)) << n;
    EXPECT_TRUE(kit::existe(arquivo("20240331")));
}

TEST_F(LogTeste, LimpezaNuncaApagaOArquivoDeHoje) {
    log.ativa();
    configura("LOG_DIAS=-5");
    EXPECT_EQ(log.dias(), -5);
    log.grava(APP, LOG_INFO, NIVEL_0, "hoje");
    kit::escreve_arquivo(base / "zelvarofrmwrk20240330.log", "x");
    log.limpaArquivosAntigos();
    EXPECT_EQ(le("20240331"), "20240331 10:00:00|APP|info|hoje\r\n");
    EXPECT_FALSE(kit::existe(base / "zelvarofrmwrk20240330.log"));
}

TEST_F(LogTeste, SubpastaDoLog) {
    kit::escreve_arquivo(base / "logs/zelvarofrmwrk20240101.log", "x");
    kit::escreve_arquivo(base / "zelvarofrmwrk20240101.log", "x");
    log.ativa();
    configura("LOG_DIRECTORIO=logs");
    log.grava(APP, LOG_INFO, NIVEL_0, "na subpasta");
    EXPECT_EQ(le("20240331", "logs/"), "20240331 10:00:00|APP|info|na subpasta\r\n");
    // The purge looks in the log's own folder only.
    EXPECT_FALSE(kit::existe(base / "logs/zelvarofrmwrk20240101.log"));
    EXPECT_TRUE(kit::existe(base / "zelvarofrmwrk20240101.log"));

    // A new folder applies from the next opening of the file.
    configura("LOG_DIRECTORIO=outra");
    EXPECT_TRUE(std::filesystem::is_directory(base / "outra"));
    log.grava(APP, LOG_INFO, NIVEL_0, "ainda na primeira");
    log.fechaArquivo();
    log.grava(APP, LOG_INFO, NIVEL_0, "na outra");
    EXPECT_EQ(linhas(le("20240331", "logs/")).size(), 2u);
    EXPECT_EQ(le("20240331", "outra/"), "20240331 10:00:00|APP|info|na outra\r\n");
}

TEST_F(LogTeste, SubpastaForaDaBaseERecusada) {
    kit::PastaTemporaria fora;
    log.ativa();
    for (const std::string& valor : {std::string(".."), std::string("../fora"), std::string("a/../../b"),
                                     std::string("a\\..\\..\\b"), fora.caminho(), std::string("\\raiz")}) {
        const std::size_t antes = log.copiaMemoria().size();
        configura(("LOG_DIRECTORIO=" + valor).c_str());
        const std::string novos = log.copiaMemoria().substr(antes);
        EXPECT_EQ(linhas(novos).size(), 1u) << valor;
        EXPECT_NE(novos.find("|GER|erro|Log::configura - LOG_DIRECTORIO recusado [" + valor + "]"),
                  std::string::npos)
            << valor;
    }
    log.fechaArquivo();
    log.grava(APP, LOG_INFO, NIVEL_0, "na base");
    EXPECT_NE(le("20240331").find("|na base\r\n"), std::string::npos);
    EXPECT_TRUE(kit::lista(fora.caminho()).empty());
    EXPECT_FALSE(kit::existe(base.caminho() + "/../fora"));
}

TEST_F(LogTeste, FechaArquivoSegueNovaBase) {
    log.ativa();
    log.grava(APP, LOG_INFO, NIVEL_0, "na primeira");
    kit::PastaTemporaria nova;
    configura_basedir(nova.caminho().c_str());
    log.fechaArquivo();
    log.grava(APP, LOG_INFO, NIVEL_0, "na nova");
    EXPECT_EQ(kit::le_arquivo(nova / "zelvarofrmwrk20240331.log"), "20240331 10:00:00|APP|info|na nova\r\n");
    EXPECT_EQ(linhas(le("20240331")).size(), 1u);
}

TEST_F(LogTeste, RegistroGrandeChegaAoArquivoEOSeguinteTambem) {
    log.ativa();
    const std::string grande(4u << 20, 'g');
    log.grava(APP, LOG_INFO, NIVEL_0, "%s", grande.c_str());
    log.grava(APP, LOG_INFO, NIVEL_0, "%s", grande.c_str());
    log.grava(APP, LOG_INFO, NIVEL_0, "seguinte");
    const std::string prefixo = "20240331 10:00:00|APP|info|";
    const std::string linha = prefixo + grande + "\r\n";
    EXPECT_TRUE(le("20240331") == linha + linha + prefixo + "seguinte\r\n");
    // Trimming found no line feed beyond 2 MiB but the end of the first
    // record: the memory copy keeps the second one and the last.
    EXPECT_TRUE(log.copiaMemoria() == linha + prefixo + "seguinte\r\n");
}

TEST_F(LogTeste, RegistroMaiorQueAMemoria) {
    log.ativa();
    log.grava(APP, LOG_INFO, NIVEL_0, "primeiro");
    const std::string enorme(Log::TAMANHO_MEMORIA + 1000, 'e');
    log.grava(APP, LOG_INFO, NIVEL_0, "%s", enorme.c_str());
    log.grava(APP, LOG_INFO, NIVEL_0, "seguinte");
    const std::string prefixo = "20240331 10:00:00|APP|info|";
    EXPECT_TRUE(le("20240331") ==
                prefixo + "primeiro\r\n" + prefixo + enorme + "\r\n" + prefixo + "seguinte\r\n");
    const std::string memoria = log.copiaMemoria();
    EXPECT_LT(memoria.size(), static_cast<std::size_t>(Log::TAMANHO_MEMORIA));
    EXPECT_EQ(memoria, prefixo + "seguinte\r\n");
}

TEST_F(LogTeste, CorteDaMemoriaComecaAposAQuebraDepoisDeDoisMiB) {
    log.ativa();
    configura("LOG_ACTIVO=0");
    const std::string corpo(971, 'm');  // lines of 1000 bytes with the stamp and tags
    const int cabem = static_cast<int>(Log::TAMANHO_MEMORIA / 1000);
    for (int i = 0; i < cabem; ++i) log.grava(POS, LOG_INFO, NIVEL_0, "%s", corpo.c_str());
    const std::string antes = log.copiaMemoria();
    ASSERT_EQ(linhas(antes)[0].size(), 998u);
    log.grava(APP, LOG_INFO, NIVEL_0, "%s", corpo.c_str());
    const std::string depois = log.copiaMemoria();
    const std::size_t corte = antes.find('\n', 2097152) + 1;
    const std::string esperado = antes.substr(corte) + "20240331 10:00:00|APP|info|" + corpo + "\r\n";
    EXPECT_TRUE(depois == esperado) << depois.size() << " vs " << esperado.size();
}

// A record whose long text is written from where it is reads, in the file
// and in the memory copy, exactly as the record grava("%s%s") makes, for
// texts below and above the size where it stops being copied, beyond the
// memory copy, and cut at a NUL as "%s" cuts it.
TEST_F(LogTeste, TextoLongoComoOGrava) {
    const std::string prefixo = "Exportacao dadosRet=";
    std::string comNulo(300u << 10, 'n');
    comNulo[200u << 10] = '\0';
    const std::vector<std::string> textos = {
        "", "curto", std::string(100u << 10, 'c'), std::string(300u << 10, 'l'), std::string(4u << 20, 'g'),
        std::string(Log::TAMANHO_MEMORIA + 1000, 'e'), comNulo,
    };
    // The same records through each road, each in a log folder of its own.
    auto registra = [&](const char* pasta, bool longo) {
        Log l;
        l.ativa();
        Configuracao c;
        c.gravaValor("LOG_NIVEL", "2");
        c.gravaValor("LOG_DIRECTORIO", pasta);
        l.configura(c);
        for (const std::string& t : textos) {
            l.grava(APP, LOG_INFO, NIVEL_2, "antes");
            if (longo) l.gravaTexto(SSA, LOG_ERRO, NIVEL_2, prefixo, t);
            else l.grava(SSA, LOG_ERRO, NIVEL_2, "%s%s", prefixo.c_str(), t.c_str());
        }
        l.grava(APP, LOG_INFO, NIVEL_2, "fim");
        // Not at this level: nothing.
        l.gravaTexto(APP, LOG_INFO, static_cast<NivelLog>(3), prefixo, textos[4]);
        l.fechaArquivo();
        return std::make_pair(le("20240331", std::string(pasta) + "/"), l.copiaMemoria());
    };
    const auto esperado = registra("grava", false);
    const auto obtido = registra("texto", true);
    ASSERT_GT(esperado.first.size(), Log::TAMANHO_MEMORIA);
    EXPECT_TRUE(obtido.first == esperado.first) << obtido.first.size() << " vs " << esperado.first.size();
    EXPECT_TRUE(obtido.second == esperado.second) << obtido.second.size() << " vs " << esperado.second.size();
}

// Long texts written from where they are while other threads log: every
// line whole, each thread's records once and in its order.
TEST_F(LogTeste, TextoLongoEntreOutrasThreads) {
    log.ativa();
    configura("LOG_NIVEL=2");
    constexpr int THREADS = 4;
    constexpr int REGISTROS = 2000;
    constexpr int LONGOS = 20;
    const std::string longo(1u << 20, 'L');
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([this, t] {
            for (int i = 0; i < REGISTROS; ++i) log.grava(APP, LOG_INFO, NIVEL_1, "t%d r%d", t, i);
        });
    }
    for (int i = 0; i < LONGOS; ++i) log.gravaTexto(POS, LOG_INFO, NIVEL_2, "longo=", longo);
    for (auto& t : ts) t.join();

    const std::regex formato(R"(20240331 10:00:00\|APP\|info\|t(\d) r(\d+))");
    const std::string linhaLonga = "20240331 10:00:00|POS|info|longo=" + longo;
    auto l = linhas(le("20240331"));
    ASSERT_EQ(l.size(), static_cast<std::size_t>(THREADS * REGISTROS + LONGOS));
    std::vector<int> proximo(THREADS, 0);
    int longos = 0;
    for (const auto& linha : l) {
        if (linha.size() == linhaLonga.size()) {
            EXPECT_TRUE(linha == linhaLonga);
            ++longos;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(linha, m, formato)) << linha.substr(0, 80);
        const auto t = static_cast<std::size_t>(std::stoi(m[1]));
        ASSERT_LT(t, proximo.size());
        EXPECT_EQ(std::stoi(m[2]), proximo[t]);
        proximo[t] = std::stoi(m[2]) + 1;
    }
    EXPECT_EQ(longos, LONGOS);
    for (int p : proximo) EXPECT_EQ(p, REGISTROS);
}

TEST_F(LogTeste, OitoThreadsLinhasIntactas) {
    log.ativa();
    constexpr int THREADS = 8;
    constexpr int REGISTROS = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([this, t] {
            for (int i = 0; i < REGISTROS; ++i)
                log.grava(APP, LOG_INFO, NIVEL_1, "t%d r%d %s", t, i, "carga-util");
        });
    }
    for (auto& t : ts) t.join();

    const std::regex formato(R"(20240331 10:00:00\|APP\|info\|t(\d) r(\d+) carga-util)");
    for (const std::string& texto : {le("20240331"), log.copiaMemoria()}) {
        auto l = linhas(texto);
        ASSERT_EQ(l.size(), static_cast<std::size_t>(THREADS * REGISTROS));
        std::vector<int> proximo(THREADS, 0);
        for (const auto& linha : l) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(linha, m, formato)) << linha;
            int t = std::stoi(m[1]);
            int i = std::stoi(m[2]);
            ASSERT_LT(t, THREADS);
            // Each thread's records arrive whole, once, in its own order.
            EXPECT_EQ(i, proximo[static_cast<std::size_t>(t)]);
            proximo[static_cast<std::size_t>(t)] = i + 1;
        }
        for (int p : proximo) EXPECT_EQ(p, REGISTROS);
    }
}

// The memory copy trimmed many times over, with records of every size:
// always what the plain rule gives (keep everything behind the first line
// feed at or after 2 MiB; no such line feed clears the copy; a record is
// cut at the copy's end).
TEST_F(LogTeste, CopiaEmMemoriaSegueARegraAtravesDeMuitosCortes) {
    log.ativa();
    configura("LOG_ACTIVO=0");
    const std::size_t maximo = Log::TAMANHO_MEMORIA - 1;
    std::string modelo;
    auto guarda = [&](const std::string& registro) {
        if (modelo.size() + registro.size() > maximo) {
            const std::size_t corte = modelo.size() > 2097152 ? modelo.find('\n', 2097152) : std::string::npos;
            if (corte == std::string::npos) modelo.clear();
            else modelo.erase(0, corte + 1);
        }
        modelo.append(registro, 0, std::min(registro.size(), maximo - modelo.size()));
    };
    const std::string prefixo = "20240331 10:00:00|APP|info|";
    // Sizes that land cuts and the ring's end at many offsets, a record
    // with line breaks inside, and records longer than 3 MiB.
    const std::size_t tamanhos[] = {1, 97, 4093, 65537, 700001, 12, 1000003, 3u << 20, 333, 2999999, 5};
    std::uint32_t semente = 7;
    for (int i = 0; i < 160; ++i) {
        std::size_t tamanho = tamanhos[static_cast<std::size_t>(i) % std::size(tamanhos)];
        semente = semente * 1103515245u + 12345u;
        tamanho += semente % 251;
        std::string corpo(tamanho, static_cast<char>('a' + i % 26));
        if (i % 7 == 3) corpo[tamanho / 2] = '\n';
        log.grava(APP, LOG_INFO, NIVEL_0, "%s", corpo.c_str());
        guarda(prefixo + corpo + "\r\n");
        if (i % 10 == 9) {
            ASSERT_TRUE(log.copiaMemoria() == modelo) << "registro " << i;
        }
    }
    EXPECT_TRUE(log.copiaMemoria() == modelo);
}

// While threads log, the file is closed and moves between two base
// directories: every record reaches exactly one of the files, whole, and
// each file holds the records in the memory copy's order.
TEST_F(LogTeste, FechamentosDuranteGravacaoNaoPerdemNemRepetem) {
    log.ativa();
    kit::PastaTemporaria outra;
    constexpr int THREADS = 6;
    constexpr int REGISTROS = 1500;
    std::atomic<int> prontas{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([this, t, &prontas] {
            for (int i = 0; i < REGISTROS; ++i) {
                // Some records are long, so that groups take a while to write.
                log.grava(APP, LOG_INFO, NIVEL_1, "t%d r%d %s", t, i, i % 50 == 0 ? std::string(20000, 'x').c_str() : "");
                if (i == 10) ++prontas;
            }
        });
    }
    while (prontas.load() < THREADS) std::this_thread::yield();
    for (int troca = 0; troca < 40; ++troca) {
        configura_basedir((troca % 2 == 0 ? outra.caminho() : base.caminho()).c_str());
        log.fechaArquivo();
    }
    for (auto& t : ts) t.join();

    // "<stamp>|APP|info|t<thread> r<record> " and the record's x's.
    auto le_linha = [](const std::string& linha, int& t, int& i) {
        const std::string prefixo = "20240331 10:00:00|APP|info|t";
        if (linha.compare(0, prefixo.size(), prefixo) != 0) return false;
        char* fim = nullptr;
        t = static_cast<int>(std::strtol(linha.c_str() + prefixo.size(), &fim, 10));
        if (*fim != ' ' || fim[1] != 'r') return false;
        i = static_cast<int>(std::strtol(fim + 2, &fim, 10));
        if (*fim != ' ' || t < 0 || t >= THREADS || i < 0 || i >= REGISTROS) return false;
        const std::size_t xs = linha.size() - static_cast<std::size_t>(fim + 1 - linha.c_str());
        return xs == (i % 50 == 0 ? 20000u : 0u) && linha.find_first_not_of('x', linha.size() - xs) == std::string::npos;
    };
    std::vector<std::vector<int>> vistos(THREADS, std::vector<int>(REGISTROS, 0));
    // Where each line stands in the memory copy (its newest part).
    std::map<std::string, std::size_t> naMemoria;
    for (const std::string& linha : linhas(log.copiaMemoria())) naMemoria.emplace(linha, naMemoria.size());
    // A fast series of moves may leave one of the folders without a record.
    auto le_se_existe = [](const std::string& caminho) { return kit::existe(caminho) ? kit::le_arquivo(caminho) : std::string(); };
    for (const std::string& texto : {le_se_existe(arquivo("20240331")), le_se_existe(outra / "zelvarofrmwrk20240331.log")}) {
        std::size_t anterior = 0;
        for (const std::string& linha : linhas(texto)) {
            int t = 0, i = 0;
            ASSERT_TRUE(le_linha(linha, t, i)) << linha.substr(0, 80);
            ++vistos[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
            if (auto p = naMemoria.find(linha); p != naMemoria.end()) {
                EXPECT_GE(p->second, anterior) << linha.substr(0, 80);
                anterior = p->second;
            }
        }
    }
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < REGISTROS; ++i) {
            ASSERT_EQ(vistos[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], 1) << "t" << t << " r" << i;
        }
    }
}

// grava returns once its record is in the file, whatever the other
// threads are writing: each thread finds its record there at once.
TEST_F(LogTeste, GravaVoltaComORegistroNoArquivo) {
    log.ativa();
    constexpr int THREADS = 8;
    constexpr int REGISTROS = 60;
    std::atomic<int> ausentes{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([this, t, &ausentes] {
            for (int i = 0; i < REGISTROS; ++i) {
                const std::string marca = "|t" + std::to_string(t) + " r" + std::to_string(i) + "\r\n";
                log.grava(APP, LOG_INFO, NIVEL_1, "%s", marca.substr(1, marca.size() - 3).c_str());
                if (le("20240331").find(marca) == std::string::npos) ++ausentes;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ausentes.load(), 0);
    EXPECT_EQ(linhas(le("20240331")).size(), static_cast<std::size_t>(THREADS * REGISTROS));
}

// The state letter of one of this process's threads ("R" running, "S"
// sleeping, ...).
char estado_da_thread(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string linha;
    std::getline(f, linha);
    const std::size_t fim = linha.rfind(')');
    return fim == std::string::npos || fim + 2 >= linha.size() ? '?' : linha[fim + 2];
}

// A writer held up for long (the daily file is a pipe nobody reads yet and
// its record is larger than the pipe holds): the threads whose records wait
// behind it stop waiting on the processor and sleep; none returns before its
// record is in the file; once the pipe is read every one of them is woken,
// and the file receives exactly the memory copy, in its order.
TEST_F(LogTeste, EscritorDemoradoSegueOsQueEsperamSemSoltarAntes) {
    log.ativa();
    const std::string caminho = arquivo("20240331");
    ASSERT_EQ(::mkfifo(caminho.c_str(), 0600), 0);
    // Opened first so that the log's own open of the pipe does not block.
    const int leitor = ::open(caminho.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(leitor, 0);
    auto na_memoria = [this](const std::string& trecho) { return log.copiaMemoria().find(trecho) != std::string::npos; };

    const std::string grande(1u << 18, 'g');
    std::thread escritor([&] { log.grava(APP, LOG_INFO, NIVEL_1, "%s", grande.c_str()); });
    while (!na_memoria(grande)) std::this_thread::yield();

    constexpr int THREADS = 6;
    constexpr int REGISTROS = 3;
    std::atomic<int> voltas{0};
    std::vector<std::atomic<pid_t>> tids(THREADS);
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&, t] {
            tids[static_cast<std::size_t>(t)] = ::gettid();
            for (int i = 0; i < REGISTROS; ++i) {
                log.grava(APP, LOG_INFO, NIVEL_1, "t%d r%d", t, i);
                ++voltas;
            }
        });
    }
    // Every first record is in the memory copy and every thread is asleep,
    // unless one has come back already.
    auto todos_dormem = [&] {
        for (int t = 0; t < THREADS; ++t) {
            const pid_t tid = tids[static_cast<std::size_t>(t)].load();
            if (tid == 0 || !na_memoria("|t" + std::to_string(t) + " r0\r\n") || estado_da_thread(tid) != 'S')
                return false;
        }
        return true;
    };
    while (!todos_dormem() && voltas.load() == 0) std::this_thread::yield();
    EXPECT_EQ(voltas.load(), 0);

    const std::string prefixo = "20240331 10:00:00|APP|info|";
    std::size_t esperado = prefixo.size() + grande.size() + 2;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < REGISTROS; ++i) esperado += prefixo.size() + ("t" + std::to_string(t) + " r" + std::to_string(i)).size() + 2;
    ASSERT_EQ(::fcntl(leitor, F_SETFL, 0), 0);
    std::string lido;
    char bloco[65536];
    while (lido.size() < esperado) {
        const ssize_t n = ::read(leitor, bloco, sizeof bloco);
        ASSERT_GT(n, 0);
        lido.append(bloco, static_cast<std::size_t>(n));
    }
    escritor.join();
    for (auto& t : ts) t.join();
    ::close(leitor);
    EXPECT_EQ(voltas.load(), THREADS * REGISTROS);
    EXPECT_TRUE(lido == log.copiaMemoria()) << lido.size() << " vs " << log.copiaMemoria().size();
    EXPECT_EQ(lido.compare(0, prefixo.size() + grande.size() + 2, prefixo + grande + "\r\n"), 0);
}

}  // namespace
