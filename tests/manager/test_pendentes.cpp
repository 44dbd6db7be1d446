/*
 * Tests of the pending-document store, RepositorioPendentes, each run on a fresh temporary base
 * folder with a captured log. Each test registers folders with adicionaDiretorio or
 * defineDiretoriosEmissao, stores documents with insere and rescans with lista, whose entries
 * carry a content key (base64 of a SHA-256) that moveParaErro and remove_arquivo take to find a
 * file. The tests rescan before acting by key. Other tests cover the folder table and its settings
 * files, safe file names, deadlines while another process holds a folder's lock, concurrent
 * writers and readers, and the clearing of temporary files left by killed writes when a manager
 * opens its folders.
 */
#include "manager/pendentes.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <atomic>
#include <thread>
#include <vector>

#include "core/cripto.h"
#include "kit/base.h"
#include "kit/trava_de_outro.h"
#include "manager/gerente_documentos.h"

namespace {

// Keeps the listing's order, so comparisons against it also check how the store sorts its entries.
std::vector<std::string> nomes(const std::vector<ArquivoPendente>& listagem) {
    std::vector<std::string> n;
    for (const auto& a : listagem) n.push_back(a.nome());
    return n;
}

// The same key the store reports through chaveConteudo: base64 of the raw 32-byte SHA-256 digest
// of the content, not of its hex form.
std::string chave_de(const std::string& conteudo) {
    auto d = sha256_bin(conteudo);
    return base64_codifica(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// pasta joins a name onto the base folder with a slash, giving the path the store resolves
// "$BASEDIR/<nome>" to.
class Pendentes : public ::testing::Test {
protected:
    std::string pasta(const std::string& nome) const { return base.caminho() + "/" + nome; }
    kit::BaseTemporaria base;
    kit::LogCapturado log;
};

TEST_F(Pendentes, MesmoDocumentoDuasVezesUmArquivo) {
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    const std::string nome = "DOC" + md5_hex("{\"a\":1}") + ".json";
    // Storing the same name and content again still reports 1 and leaves one file and one entry.
    EXPECT_EQ(r.insere(nome, "{\"a\":1}"), 1);
    EXPECT_EQ(r.insere(nome, "{\"a\":1}"), 1);
    EXPECT_EQ(kit::lista(pasta("DocPendentes")), std::vector<std::string>{nome});
    EXPECT_EQ(kit::le_arquivo(pasta("DocPendentes/" + nome)), "{\"a\":1}");
    EXPECT_EQ(r.lista().size(), 1u);
    // A file deleted behind the store's back is written again.
    std::remove(pasta("DocPendentes/" + nome).c_str());
    EXPECT_EQ(r.insere(nome, "{\"a\":1}"), 1);
    EXPECT_TRUE(kit::existe(pasta("DocPendentes/" + nome)));
}

// The first folder's settings come from loja.cnf, and its grupo.cfg is ignored, while the emission
// folder's settings come from its grupo.cfg.
TEST_F(Pendentes, TabelaDePastas) {
    const std::string p = pasta("DocPendentes");
    const std::string outra = pasta("Outra");
    std::filesystem::create_directories(p + "/Erro");
    std::filesystem::create_directories(p + "/sub");
    std::filesystem::create_directories(p + "/pasta.json");
    std::filesystem::create_directories(outra);
    kit::escreve_arquivo(p + "/a.json", "A");
    kit::escreve_arquivo(p + "/grupo.cfg", "X=1\r\n");
    kit::escreve_arquivo(p + "/B.json", "B");
    kit::escreve_arquivo(p + "/semponto", "S");
    kit::escreve_arquivo(p + "/loja.cnf", "LOJA=7\r\n");
    kit::escreve_arquivo(p + "/Erro/e.json", "E");
    kit::escreve_arquivo(p + "/sub/s.json", "S");
    kit::escreve_arquivo(outra + "/c.json", "A");  // same content as a.json
    kit::escreve_arquivo(outra + "/d.json", "D");
    kit::escreve_arquivo(outra + "/grupo.cfg", "GRUPO=2\r\n");
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    // The same folder named twice adds it only once, so the table holds two folders.
    r.defineDiretoriosEmissao((outra + "|" + outra).c_str());
    // Only regular .json files directly in a folder are listed, not semponto, a folder named
    // pasta.json, or files under Erro and sub. a.json comes before B.json, so the order ignores
    // case. c.json is left out because its content repeats a.json.
    EXPECT_EQ(nomes(r.lista()), (std::vector<std::string>{"a.json", "B.json", "d.json"}));
    auto d = r.diretorios();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0]->configuracao()->pegaValor("LOJA"), "7");
    EXPECT_FALSE(d[0]->configuracao()->pegaValor("X"));
    EXPECT_EQ(d[1]->configuracao()->pegaValor("GRUPO"), "2");
    EXPECT_EQ(d[0]->nomesSubdiretorios(), (std::vector<std::string>{"Erro", "pasta.json", "sub"}));
    // grupo.cfg is never handed out as a file.
    std::uint32_t cursor = 0;
    std::vector<std::string> vistos;
    while (auto a = d[1]->proximoArquivo(&cursor)) vistos.push_back(a->nome());
    EXPECT_EQ(vistos, (std::vector<std::string>{"c.json", "d.json"}));
}

// A later call keeps the folders already added and adds none twice: X stays second, Y third, and Y
// is created on disk.
TEST_F(Pendentes, DiretoriosEmissaoSoAcrescentam) {
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    r.defineDiretoriosEmissao((pasta("X") + "|" + pasta("Y")).c_str());
    r.defineDiretoriosEmissao(pasta("X").c_str());
    auto d = r.diretorios();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1]->caminho(), pasta("X"));
    EXPECT_EQ(d[2]->caminho(), pasta("Y"));
    EXPECT_TRUE(std::filesystem::is_directory(pasta("Y")));
}

// The first folder's path is a plain file, so insere falls through to the next folder and still
// reports success.
TEST_F(Pendentes, PrimeiraPastaQueNaoGravaPassaParaASegunda) {
    kit::escreve_arquivo(pasta("bloqueio"), "um arquivo, nao uma pasta");
    RepositorioPendentes r;
    r.adicionaDiretorio(pasta("bloqueio"), "bloqueio");
    r.adicionaDiretorio(pasta("Segunda"), "Segunda");
    EXPECT_EQ(r.insere("DOC1.json", "{}"), 1);
    EXPECT_TRUE(kit::existe(pasta("Segunda/DOC1.json")));
    auto d = r.diretorios();
    EXPECT_TRUE(d[0]->nomesArquivos().empty()) << "no entry without its file";
    EXPECT_EQ(d[1]->nomesArquivos(), std::vector<std::string>{"DOC1.json"});
}

TEST_F(Pendentes, RemoveEMoveParaErroComNomesUnicos) {
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    r.insere("DOCa.json", "{\"n\":1}");
    r.insere("DOCb.json", "{\"n\":2}");
    r.lista();
    // The note starts with a newline, so it is appended after the document text, and its message
    // is XML-escaped.
    const std::string nota = nota_erro(300, "Rechazado <x> & y");
    EXPECT_EQ(nota, "\n<Resultado><Codigo>300</Codigo><Mensagem>Rechazado &lt;x&gt; &amp; y</Mensagem></Resultado>");
    EXPECT_TRUE(r.moveParaErro(chave_de("{\"n\":1}"), nota));
    EXPECT_EQ(kit::le_arquivo(pasta("DocPendentes/Erro/DOCa.json")), "{\"n\":1}" + nota);
    EXPECT_FALSE(kit::existe(pasta("DocPendentes/DOCa.json")));
    // The same name rejected again gets a name of its own.
    r.insere("DOCa.json", "{\"n\":3}");
    r.lista();
    EXPECT_TRUE(r.moveParaErro(chave_de("{\"n\":3}"), nota_erro(301, "outro")));
    // A second rejection of DOCa.json gets the suffix "-1" instead of overwriting the first copy
    // in Erro.
    EXPECT_EQ(kit::lista(pasta("DocPendentes/Erro")), (std::vector<std::string>{"DOCa-1.json", "DOCa.json"}));
    EXPECT_EQ(kit::le_arquivo(pasta("DocPendentes/Erro/DOCa.json")), "{\"n\":1}" + nota);
    r.remove_arquivo(chave_de("{\"n\":2}"));
    EXPECT_FALSE(kit::existe(pasta("DocPendentes/DOCb.json")));
    EXPECT_TRUE(r.lista().empty());
    // Removing a file by its key leaves a log line that starts with "remove_arquivo ".
    EXPECT_NE(log.novos().find("remove_arquivo "), std::string::npos);
}

// With Erro blocked by a file, the move reports false and the original stays on disk and in the
// listing.
TEST_F(Pendentes, MovimentoQueFalhaDeixaOOriginalIntacto) {
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    // "Erro" is a file: nothing can be written under it.
    kit::escreve_arquivo(pasta("DocPendentes/Erro"), "bloqueio");
    r.insere("DOCa.json", "{\"n\":1}");
    r.lista();
    EXPECT_FALSE(r.moveParaErro(chave_de("{\"n\":1}"), nota_erro(300, "x")));
    EXPECT_EQ(kit::le_arquivo(pasta("DocPendentes/DOCa.json")), "{\"n\":1}");
    EXPECT_EQ(nomes(r.lista()), std::vector<std::string>{"DOCa.json"});
}

// Another process holds the pending folder's lock (stopped while it works
// there): every operation gives up at the thread's deadline instead of
// waiting for the holder, and none half-happens: a rescan keeps what it
// had, a store leaves no file, a claim, a read, a removal and a move touch
// nothing. One wait covers every operation made under it, and the cause is
// logged once for it. Once the folder is free, all of it works again.
TEST_F(Pendentes, PastaPresaPorOutroProcessoDesisteNoPrazo) {
    using namespace std::chrono_literals;
    using relogio = std::chrono::steady_clock;
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    ASSERT_EQ(r.insere("DOCa.json", "{\"n\":1}"), 1);
    const std::vector<ArquivoPendente> antes = r.lista();
    ASSERT_EQ(nomes(antes), std::vector<std::string>{"DOCa.json"});
    // Written by the holder: no rescan that gives up sees it.
    kit::escreve_arquivo(pasta("DocPendentes/DOCb.json"), "{\"n\":2}");
    const std::string chaveA = chave_de("{\"n\":1}");

    // Holds the pending folder's lock from another process until solta is called.
    kit::TravaDeOutro outro(pasta("DocPendentes"), kit::TravaDeOutro::Tipo::pasta);
    ASSERT_TRUE(outro.travada());
    struct Caso {
        const char* nome;
        std::function<bool()> desiste;
    };
    const Caso casos[] = {
        {"rescan", [&] { return nomes(r.lista()) == std::vector<std::string>{"DOCa.json"}; }},
        {"store",
         [&] {
             // errno is cleared so the check sees what insere set, not a value left by an earlier
             // call.
             errno = 0;
             return r.insere("DOCc.json", "{\"n\":3}") == -1 && errno == ETIMEDOUT;
         }},
        {"claim", [&] { return !r.reserva(antes[0]); }},
        {"read", [&] { return !r.le(antes[0]); }},
        {"removal", [&] { return !r.remove_arquivo(chaveA); }},
        {"move into Erro", [&] { return !r.moveParaErro(chaveA, nota_erro(300, "x")); }},
    };
    // Six operations share one deadline of 1 s, so the whole run takes at least 1 s and less than
    // 2 s. If each operation waited on its own, it would take about 6 s.
    constexpr auto ESPERA = 1s;
    const auto inicio = relogio::now();
    {
        // The deadline lasts as long as this scope.
        PrazoPastasPendentes prazo(ESPERA);
        for (const Caso& c : casos) EXPECT_TRUE(c.desiste()) << c.nome;
    }
    const auto todos = relogio::now() - inicio;
    EXPECT_GE(todos, ESPERA);
    EXPECT_LT(todos, 2 * ESPERA) << "each operation waited again";
    const std::string registros = log.novos();
    std::size_t causas = 0;
    // Counts each place the cause appears in the log, since it must be logged only once for the
    // whole wait.
    for (std::size_t p = 0; (p = registros.find("pasta ocupada por outro processo", p)) != std::string::npos; ++p)
        ++causas;
    EXPECT_EQ(causas, 1u) << registros;

    // A wait inside another never ends later than it; outside every wait
    // each hold waits up to the longest wait.
    {
        PrazoPastasPendentes fora(300ms);
        const auto t = relogio::now();
        // Nested inside the 300 ms deadline, the 30 s one cannot extend it, so insere gives up
        // within 300 ms, plus a margin of 1 s.
        PrazoPastasPendentes dentro(30s);
        EXPECT_EQ(r.insere("DOCc.json", "{\"n\":3}"), -1);
        EXPECT_LT(relogio::now() - t, 300ms + ESPERA) << "the inner wait ran past the outer one";
    }
    // Outside any deadline, each hold waits up to this maximum. It is set back to 30 s straight
    // after, so the later steps are not cut short.
    PrazoPastasPendentes::defineEsperaMaxima(300ms);
    const auto t = relogio::now();
    EXPECT_EQ(r.insere("DOCc.json", "{\"n\":3}"), -1);
    const auto semPrazo = relogio::now() - t;
    PrazoPastasPendentes::defineEsperaMaxima(30s);
    EXPECT_GE(semPrazo, 300ms);
    EXPECT_LT(semPrazo, 300ms + ESPERA);

    // Only DOCa.json and the holder's DOCb.json remain, so no operation that gave up left
    // DOCc.json or a temporary file.
    EXPECT_EQ(kit::lista(pasta("DocPendentes")), (std::vector<std::string>{"DOCa.json", "DOCb.json"}))
        << "a file or a temporary copy was left";
    EXPECT_EQ(kit::le_arquivo(pasta("DocPendentes/DOCa.json")), "{\"n\":1}");

    outro.solta();
    // After the lock is released, the rescan finally sees DOCb.json. The keys taken before the
    // wait still work, and the move creates Erro.
    EXPECT_EQ(nomes(r.lista()), (std::vector<std::string>{"DOCa.json", "DOCb.json"}));
    EXPECT_EQ(r.insere("DOCc.json", "{\"n\":3}"), 1);
    EXPECT_EQ(r.le(antes[0]), "{\"n\":1}");
    EXPECT_TRUE(r.reserva(antes[0]));
    EXPECT_TRUE(r.moveParaErro(chaveA, nota_erro(300, "x")));
    EXPECT_TRUE(r.remove_arquivo(chave_de("{\"n\":2}")));
    EXPECT_EQ(kit::lista(pasta("DocPendentes")), (std::vector<std::string>{"DOCc.json", "Erro"}));
}

// Accepted names use letters, digits, hyphen and underscore before .json. Path separators of
// either kind, "..", a leading dot, spaces and an empty name are refused.
TEST_F(Pendentes, NomesInseguros) {
    EXPECT_TRUE(nome_pendente_valido("DOC0123abc.json"));
    EXPECT_TRUE(nome_pendente_valido("0123-4_5.json"));
    for (const char* n : {"../x.json", "a/b.json", ".oculto.json", "", "a b.json", "a\\b.json"}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(nome_pendente_valido(n));
    }
}

// Insertions on one thread while another rescans the same folder: every
// document ends pending, on disk and in the listing.
TEST_F(Pendentes, InsercoesConcorrentesComReleituras) {
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    // The reader thread rescans nonstop while the main thread stores 200 documents. Every insert
    // must report 1, and the final listing and the disk must both hold all 200.
    std::atomic<bool> fim{false};
    std::thread leitor([&] {
        while (!fim.load()) r.lista();
    });
    int gravados = 0;
    for (int i = 0; i < 200; ++i) gravados += r.insere("DOC" + std::to_string(i) + ".json", "{\"i\":" + std::to_string(i) + "}") == 1;
    fim = true;
    leitor.join();
    EXPECT_EQ(gravados, 200);
    EXPECT_EQ(r.lista().size(), 200u);
    EXPECT_EQ(kit::lista(pasta("DocPendentes")).size(), 200u);
}

// Callers storing documents at once, each through its own store of the
// same folder (as processes do), some of them the same document: every
// insertion succeeds, each document is one whole file, and no temporary
// file is left behind.
TEST_F(Pendentes, InsercoesSimultaneasDeVariosChamadores) {
    // Each caller has its own store, as separate processes would. The DOCcomum0 to DOCcomum2 names
    // are stored by all eight callers, so identical documents race for one name.
    constexpr int CHAMADORES = 8;
    constexpr int DOCUMENTOS = 30;
    std::atomic<int> falhas{0};
    // Meanwhile a reader (a run of another process) never finds a
    // document under its name before it is whole.
    std::atomic<bool> fim{false};
    std::atomic<int> incompletos{0};
    std::thread leitor([this, &fim, &incompletos] {
        while (!fim.load()) {
            std::error_code erro;
            for (const auto& e : std::filesystem::directory_iterator(pasta("DocPendentes"), erro)) {
                const std::string nome = e.path().filename();
                // Hidden names are skipped: these are temporary files, which are not yet whole.
                if (nome.empty() || nome.front() == '.') continue;
                std::ifstream f(e.path(), std::ios::binary);
                const std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                // is_open skips a file that was renamed away between the listing and the open. Any
                // other visible file must already end with its closing brace.
                if (f.is_open() && (texto.empty() || texto.back() != '}')) ++incompletos;
            }
        }
    });
    std::vector<std::thread> ts;
    for (int c = 0; c < CHAMADORES; ++c) {
        ts.emplace_back([c, &falhas] {
            RepositorioPendentes r;
            r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
            for (int i = 0; i < DOCUMENTOS; ++i) {
                const std::string texto = "{\"c\":" + std::to_string(c) + ",\"i\":" + std::to_string(i) + "," +
                                          "\"x\":\"" + std::string(static_cast<std::size_t>(100 * i), 'x') + "\"}";
                if (r.insere("DOC" + std::to_string(c) + "-" + std::to_string(i) + ".json", texto) != 1) ++falhas;
                if (r.insere("DOCcomum" + std::to_string(i % 3) + ".json", "{\"comum\":" + std::to_string(i % 3) + "}") != 1)
                    ++falhas;
            }
        });
    }
    for (auto& t : ts) t.join();
    fim = true;
    leitor.join();
    EXPECT_EQ(falhas.load(), 0);
    EXPECT_EQ(incompletos.load(), 0);
    std::vector<std::string> esperados;
    for (int c = 0; c < CHAMADORES; ++c)
        for (int i = 0; i < DOCUMENTOS; ++i) esperados.push_back("DOC" + std::to_string(c) + "-" + std::to_string(i) + ".json");
    for (int i = 0; i < 3; ++i) esperados.push_back("DOCcomum" + std::to_string(i) + ".json");
    std::sort(esperados.begin(), esperados.end());
    std::vector<std::string> achados;
    for (const auto& e : std::filesystem::directory_iterator(pasta("DocPendentes"))) achados.push_back(e.path().filename());
    std::sort(achados.begin(), achados.end());
    EXPECT_EQ(achados, esperados);
    for (int c = 0; c < CHAMADORES; ++c) {
        for (int i = 0; i < DOCUMENTOS; ++i) {
            EXPECT_EQ(kit::le_arquivo(pasta("DocPendentes/DOC" + std::to_string(c) + "-" + std::to_string(i) + ".json")),
                      "{\"c\":" + std::to_string(c) + ",\"i\":" + std::to_string(i) + ",\"x\":\"" +
                          std::string(static_cast<std::size_t>(100 * i), 'x') + "\"}");
        }
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kit::le_arquivo(pasta("DocPendentes/DOCcomum" + std::to_string(i) + ".json")),
                  "{\"comum\":" + std::to_string(i) + "}");
    // A fresh store scanning the folder afterwards lists all 243 documents: 8 callers × 30
    // documents plus 3 shared ones.
    for (const auto& d : {std::string("DocPendentes")}) {
        RepositorioPendentes r;
        r.adicionaDiretorio("$BASEDIR/" + d, d);
        EXPECT_EQ(r.lista().size(), esperados.size());
    }
}

}  // namespace

namespace {

// A rescan keeps the key of a file it finds unchanged and takes a new one
// for a file that was replaced.
TEST_F(Pendentes, ChaveRenovadaQuandoOArquivoMuda) {
    RepositorioPendentes r;
    r.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes");
    r.insere("DOCa.json", "{\"n\":1}");
    auto primeira = r.lista();
    ASSERT_EQ(primeira.size(), 1u);
    EXPECT_EQ(primeira[0].chaveConteudo(), chave_de("{\"n\":1}"));
    EXPECT_EQ(r.lista()[0].chaveConteudo(), chave_de("{\"n\":1}"));
    // The replacement is written beside the file and renamed over it, so the name never goes
    // missing while the content changes.
    kit::escreve_arquivo(pasta("DocPendentes/DOCa.json.tmp"), "{\"n\":22}");
    std::rename(pasta("DocPendentes/DOCa.json.tmp").c_str(), pasta("DocPendentes/DOCa.json").c_str());
    auto depois = r.lista();
    ASSERT_EQ(depois.size(), 1u);
    EXPECT_EQ(depois[0].chaveConteudo(), chave_de("{\"n\":22}"));
    // The new key, not the old one, now finds the file.
    r.remove_arquivo(chave_de("{\"n\":22}"));
    EXPECT_FALSE(kit::existe(pasta("DocPendentes/DOCa.json")));
}

}  // namespace

namespace {

// A process id that no process holds: a child that has ended.
pid_t pid_encerrado() {
    // The child exits at once and is reaped here, so the returned id belongs to no running
    // process.
    const pid_t filho = ::fork();
    if (filho == 0) ::_exit(0);
    int estado = 0;
    ::waitpid(filho, &estado, 0);
    return filho;
}

// Temporary files of writes killed half-way go when the folders are
// opened; a live writer's file and every document stay.
TEST_F(Pendentes, TemporariosDeEscritasInterrompidasSaemAoAbrir) {
    const std::string pendentes = pasta("DocPendentes");
    std::filesystem::create_directories(pendentes + "/Erro");
    // Temporary names are ".zfw-<process id>-<suffix>". Files of the ended child count as orphans,
    // while files naming this process are a live write.
    const std::string morto = ".zfw-" + std::to_string(pid_encerrado());
    const std::string vivo = ".zfw-" + std::to_string(::getpid()) + "-AbC123";
    const std::vector<std::string> orfaos = {
        base.caminho() + "/" + morto + "-Xy12Zw",     // settings
        pendentes + "/" + morto + "-Qw34Er",           // a pending document
        pendentes + "/Erro/" + morto + "-erro7",       // a copy into "Erro"
        pendentes + "/Erro/" + morto + "-Ty56Ui",
    };
    for (const auto& o : orfaos) kit::escreve_arquivo(o, "{\"meio\":");
    kit::escreve_arquivo(pendentes + "/" + vivo, "{\"escrevendo\":");
    kit::escreve_arquivo(pendentes + "/DOCa.json", "{\"n\":1}");
    kit::escreve_arquivo(pendentes + "/Erro/DOCb.json", "{\"n\":2}");

    GerenteDocumentos g;
    // Opening the folders removes orphans from the base folder, the pending folder and Erro, and
    // keeps the live temporary file and every document.
    g.abrePendentes();

    for (const auto& o : orfaos) EXPECT_FALSE(kit::existe(o)) << o;
    EXPECT_TRUE(kit::existe(pendentes + "/" + vivo));
    EXPECT_EQ(kit::le_arquivo(pendentes + "/DOCa.json"), "{\"n\":1}");
    EXPECT_EQ(kit::le_arquivo(pendentes + "/Erro/DOCb.json"), "{\"n\":2}");
    // The document already in Erro is not counted as pending.
    EXPECT_EQ(nomes(g.quantidadeDocumentosPendentes()), std::vector<std::string>{"DOCa.json"});
}

}  // namespace
