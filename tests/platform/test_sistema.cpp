/*
 * Tests the plataforma system helpers. They cover returning freed heap pages, the ordering of
 * folder listings, folder creation, and three file-writing modes: atomic replacement, create-only,
 * and rewriting in place when the size matches. They also cover removal of temporaries whose
 * owning process is gone, user and documents folder lookup, time-zone offsets, the hardware
 * address, memory figures, and a SIGPIPE guard. Most tests work inside a kit::PastaTemporaria and
 * afterwards inspect contents, modes and leftover names with the kit helpers.
 */
#include "kit/kit.h"
#include "kit/pulo.h"
#include "platform/sistema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace plataforma;

namespace {

// The default mode is 0644. The size is passed explicitly, so embedded NUL bytes are written too.
bool grava(const std::string& caminho, const std::string& dados, unsigned modo = 0644) {
    return grava_atomico(caminho, dados.data(), dados.size(), modo);
}

// --- memory --------------------------------------------------------------

// Many small blocks freed while a later one stays in use: the C library
// keeps their pages until they are given back.
TEST(Memoria, DevolveOsBlocosLivres) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps memory of its own";
#else
    // The second field of statm is the count of resident pages. Scaling by page size over 1024
    // gives KiB, for example ×4 with 4096-byte pages.
    const auto residente_kb = [] {
        std::ifstream f("/proc/self/statm");
        long total = 0, residente = 0;
        f >> total >> residente;
        return residente * (sysconf(_SC_PAGESIZE) / 1024);
    };
    // 65536 blocks of 1000 bytes come to about 62.5 MiB. The memset touches every page so that all
    // of them count as resident.
    constexpr std::size_t BLOCOS = 65536, TAMANHO = 1000;
    std::vector<std::unique_ptr<char[]>> blocos;
    for (std::size_t i = 0; i < BLOCOS; ++i) {
        blocos.emplace_back(new char[TAMANHO]);
        std::memset(blocos.back().get(), 1, TAMANHO);
    }
    // Keeping the last block alive pins the top of the heap. Trimming only from the top then frees
    // nothing, so the drop must come from returning interior free pages.
    const std::unique_ptr<char[]> ultimo = std::move(blocos.back());
    blocos.clear();
    const long antes = residente_kb();
    devolve_memoria_livre();
    // The check requires at least 32 MiB (32*1024 KiB) less resident memory, roughly half of what
    // was freed.
    EXPECT_LT(residente_kb(), antes - 32 * 1024);
#endif
}

// --- folders -------------------------------------------------------------

TEST(ListaPasta, OrdemSemCaixaComoNtfsEDesempateByteAByte) {
    kit::PastaTemporaria p;
    for (const char* n : {"b", "a", "_1", "C", "A", ".x", "DOC2.json", "doc10.json"})
        kit::escreve_arquivo(p / n, "");
    fs::create_directory(p / "Pasta");
    // Letters collate as upper case, so "_" (0x5F) comes after them.
    EXPECT_EQ(lista_pasta(p.caminho()), (std::vector<std::string>{".x", "A", "a", "b", "C", "doc10.json",
                                                                  "DOC2.json", "Pasta", "_1"}));
    // A missing path and a regular file both list as empty.
    EXPECT_TRUE(lista_pasta(p / "falta").empty());
    EXPECT_TRUE(lista_pasta(p / "b").empty());
}

TEST(Pastas, TiposECriacao) {
    kit::PastaTemporaria p;
    kit::escreve_arquivo(p / "arq", "x");
    fs::create_directory_symlink(p.caminho(), p / "atalho");
    struct Caso {
        std::string caminho;
        bool pasta, regular;
    } casos[] = {{p.caminho(), true, false}, {p / "arq", false, true}, {p / "atalho", true, false},
                 {p / "falta", false, false}, {"", false, false}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caminho);
        EXPECT_EQ(eh_pasta(c.caminho), c.pasta);
        EXPECT_EQ(eh_arquivo_regular(c.caminho), c.regular);
    }

    EXPECT_TRUE(cria_pasta(p / "um"));
    // cria_pasta creates one level with mode 0700. It succeeds if the folder already exists, but
    // fails if the parent is missing or a file holds the name.
    EXPECT_EQ(kit::permissao(p / "um"), 0700u);
    EXPECT_TRUE(cria_pasta(p / "um"));            // already there
    EXPECT_FALSE(cria_pasta(p / "falta/dois"));   // one level only
    EXPECT_FALSE(cria_pasta(p / "arq"));          // a file is not a folder

    // Doubled and trailing slashes are accepted, and every level created gets 0700. A file in the
    // path, or an empty path, fails.
    EXPECT_TRUE(cria_pastas(p / "a/b//c/"));
    EXPECT_TRUE(eh_pasta(p / "a/b/c"));
    EXPECT_EQ(kit::permissao(p / "a"), 0700u);
    EXPECT_EQ(kit::permissao(p / "a/b/c"), 0700u);
    EXPECT_TRUE(cria_pastas(p / "a/b/c"));
    EXPECT_FALSE(cria_pastas(p / "arq/x/y"));
    EXPECT_FALSE(cria_pastas(""));
}

// --- atomic writes -------------------------------------------------------

TEST(GravaAtomico, SubstituiConteudoSemDeixarTemporario) {
    kit::PastaTemporaria p;
    const std::string f = p / "f";
    // Writing longer content and then shorter binary content proves the file is replaced whole,
    // with no tail of the first write left over.
    ASSERT_TRUE(grava(f, "primeiro conteudo, mais longo"));
    EXPECT_EQ(kit::permissao(f), 0644u);
    const std::string binario("a\0b\0\xff", 5);
    ASSERT_TRUE(grava(f, binario));
    EXPECT_EQ(kit::le_arquivo(f), binario);
    // A null pointer with zero length writes an empty file. With a nonzero length it is refused.
    ASSERT_TRUE(grava_atomico(f, nullptr, 0));
    EXPECT_EQ(kit::le_arquivo(f), "");
    EXPECT_EQ(kit::lista(p.caminho()), std::vector<std::string>{"f"});
    EXPECT_FALSE(grava_atomico(f, nullptr, 3));
}

TEST(GravaAtomico, PermissaoDeArquivoNovoEQueReescritaNaoAbre) {
    kit::PastaTemporaria p;
    ASSERT_TRUE(grava(p / "chave", "k", 0600));
    EXPECT_EQ(kit::permissao(p / "chave"), 0600u);
    // The requested mode applies to a new file. A rewrite keeps an existing 0600 even when 0644 is
    // asked for, and it narrows 0644 to 0600 when 0600 is asked for.
    ASSERT_TRUE(grava(p / "chave", "k2"));  // default 0644 asked
    EXPECT_EQ(kit::permissao(p / "chave"), 0600u);
    ASSERT_TRUE(grava(p / "aberto", "a"));
    ASSERT_TRUE(grava(p / "aberto", "b", 0600));
    EXPECT_EQ(kit::permissao(p / "aberto"), 0600u);
}

TEST(GravaAtomico, FalhaSemEstragarOQueHavia) {
    kit::PastaTemporaria p;
    kit::escreve_arquivo(p / "arq", "antigo");
    kit::escreve_arquivo(p / "pasta/dentro", "d");
    // The targets are a path under a regular file, a folder, a folder with a trailing slash, and
    // an empty path. Each fails, and none of them alters the existing files or leaves a temporary.
    for (const std::string& alvo : {p / "arq/f", p / "pasta", p / "pasta/", std::string()}) {
        SCOPED_TRACE(alvo);
        EXPECT_FALSE(grava(alvo, "novo"));
    }
    EXPECT_EQ(kit::le_arquivo(p / "arq"), "antigo");
    EXPECT_EQ(kit::le_arquivo(p / "pasta/dentro"), "d");
    EXPECT_EQ(kit::lista(p.caminho()), (std::vector<std::string>{"arq", "pasta"}));
    EXPECT_EQ(kit::lista(p / "pasta"), std::vector<std::string>{"dentro"});
}

TEST(GravaAtomico, EscritaCurtaEhFalhaEMantemArquivoAntigo) {
    kit::PastaTemporaria p;
    const std::string f = p / "numeracao";
    kit::escreve_arquivo(f, "antigo");
    const std::string grande(256 * 1024, 'n');

    // A file-size limit makes write() stop part-way, as a full disk would.
    rlimit antes{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &antes), 0);
    // SIGXFSZ is ignored so that exceeding the limit makes write() return short instead of killing
    // the process. The old limit and handler are put back before any expectation runs.
    auto sinal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit pequeno = antes;
    // A 64 KiB cap against 256 KiB of data forces the write to stop part-way.
    pequeno.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &pequeno), 0);
    bool ok = grava(f, grande);
    setrlimit(RLIMIT_FSIZE, &antes);
    std::signal(SIGXFSZ, sinal);

    EXPECT_FALSE(ok);
    EXPECT_EQ(kit::le_arquivo(f), "antigo");
    EXPECT_EQ(kit::lista(p.caminho()), std::vector<std::string>{"numeracao"});
}

// A new file only: a name that exists is never replaced (two writers that
// pick one name both keep what they wrote, one of them under another
// name), and a failed write leaves nothing behind.
TEST(GravaNovo, NuncaSubstituiUmArquivoQueExiste) {
    kit::PastaTemporaria p;
    const std::string f = p / "liquidacoes";
    ASSERT_TRUE(grava_novo(f, "primeiro", 8));
    EXPECT_EQ(kit::le_arquivo(f), "primeiro");
    EXPECT_EQ(kit::permissao(f), 0600u);
    // errno is cleared first, so EEXIST can only come from this call.
    errno = 0;
    EXPECT_FALSE(grava_novo(f, "segundo", 7));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kit::le_arquivo(f), "primeiro");
    // A missing folder and a null pointer with nonzero length fail, and neither leaves a file
    // behind.
    EXPECT_FALSE(grava_novo(p / "sem-pasta/f", "x", 1));
    EXPECT_FALSE(grava_novo(p / "g", nullptr, 3));
    EXPECT_EQ(kit::lista(p.caminho()), std::vector<std::string>{"liquidacoes"});
}

TEST(GravaNoLugar, MesmoTamanhoReescreveOMesmoArquivoOutroTamanhoSubstitui) {
    kit::PastaTemporaria p;
    const std::string f = p / "contador";
    auto inode = [&f] {
        struct stat st {};
        // A failed stat yields inode 0. That is also the start value, so the first step's
        // inequality checks that a file was actually created.
        return ::stat(f.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    struct Passo {
        const char* dados;
        bool mesmoArquivo;  // rewritten in place, no rename
    };
    // New file, same size (in place), another size (replaced), same size again.
    const Passo passos[] = {{"41        ", false}, {"42        ", true}, {"1000", false}, {"1001", true}};
    ino_t anterior = 0;
    for (const Passo& passo : passos) {
        SCOPED_TRACE(passo.dados);
        ASSERT_TRUE(grava_no_lugar(f, passo.dados, std::strlen(passo.dados)));
        EXPECT_EQ(kit::le_arquivo(f), passo.dados);
        if (passo.mesmoArquivo) EXPECT_EQ(inode(), anterior);
        else EXPECT_NE(inode(), anterior);
        anterior = inode();
    }
    EXPECT_EQ(kit::permissao(f), 0600u);
    EXPECT_EQ(kit::lista(p.caminho()), std::vector<std::string>{"contador"});
    // A folder in the way is a failure, never a partial write.
    fs::create_directory(p / "pasta");
    EXPECT_FALSE(grava_no_lugar(p / "pasta", "1", 1));
}

TEST(TemporariosOrfaos, SoOsDeProcessosQueNaoExistemMais) {
    kit::PastaTemporaria p;
    // The child exits at once and is reaped, so its pid names no living process when the cleanup
    // runs.
    pid_t morto = ::fork();
    ASSERT_GE(morto, 0);
    if (morto == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(morto, nullptr, 0), morto);
    const std::string deMorto = ".zfw-" + std::to_string(morto) + "-a1b2c3";
    const std::string deVivo = ".zfw-" + std::to_string(::getpid()) + "-a1b2c3";
    // Only ".zfw-<pid>-…" names whose pid is dead are removed. Names without a usable pid, such as
    // ".zfw-XXXXXX" and ".zfw--1", stay, as do the current process's own file and ordinary files.
    for (const std::string& n : {deMorto, deVivo, std::string(".zfw-XXXXXX"), std::string(".zfw--1"),
                                 std::string("valor")})
        kit::escreve_arquivo(p / n, "x");
    remove_temporarios_orfaos(p.caminho());
    std::vector<std::string> esperado{".zfw--1", deVivo, ".zfw-XXXXXX", "valor"};
    std::vector<std::string> restantes = kit::lista(p.caminho());
    std::sort(esperado.begin(), esperado.end());
    std::sort(restantes.begin(), restantes.end());
    EXPECT_EQ(restantes, esperado);
}

// --- user folders --------------------------------------------------------

TEST(PastasDoUsuario, DocumentosSegueXdgDepoisDocumentsDepoisCasa) {
    kit::PastaTemporaria p;
    const std::string casa = p / "casa";
    fs::create_directory(casa);
    // HOME is set with a trailing slash that pasta_usuario drops. XDG_DOCUMENTS_DIR starts unset,
    // so the fallback chain can be walked.
    kit::VariavelAmbiente h("HOME", casa + "/");
    kit::VariavelAmbiente x("XDG_DOCUMENTS_DIR", std::nullopt);

    EXPECT_EQ(pasta_usuario(), casa);
    // The documents folder is home itself until a Documents folder exists. After that, an absolute
    // or "$HOME"-prefixed XDG value wins, with any trailing slash removed, and a relative XDG
    // value is ignored.
    EXPECT_EQ(pasta_documentos(), casa);
    fs::create_directory(casa + "/Documents");
    EXPECT_EQ(pasta_documentos(), casa + "/Documents");
    {
        kit::VariavelAmbiente d("XDG_DOCUMENTS_DIR", std::string("$HOME/Documentos"));
        EXPECT_EQ(pasta_documentos(), casa + "/Documentos");
    }
    {
        kit::VariavelAmbiente d("XDG_DOCUMENTS_DIR", std::string("/srv/docs/"));
        EXPECT_EQ(pasta_documentos(), "/srv/docs");
    }
    {
        kit::VariavelAmbiente d("XDG_DOCUMENTS_DIR", std::string("relativo"));
        EXPECT_EQ(pasta_documentos(), casa + "/Documents");
    }
}

TEST(PastasDoUsuario, SemHomeUsaContaDoUsuario) {
    kit::VariavelAmbiente h("HOME", std::nullopt);
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // With HOME unset, the home folder comes from the account's passwd entry.
    EXPECT_EQ(pasta_usuario(), std::string(pw->pw_dir));
}

// --- machine facts -------------------------------------------------------

struct CasoFuso {
    const char* tz;
    int ano, mes, dia;
    long esperado;
};
void PrintTo(const CasoFuso& c, std::ostream* os) { *os << c.tz << " " << c.ano << "-" << c.mes; }

class Fuso : public ::testing::TestWithParam<CasoFuso> {};

TEST_P(Fuso, LesteDeUtcEhPositivo) {
    const CasoFuso& c = GetParam();
    // TZ strings starting with '<' or 'U' are POSIX rules or UTC and need no zone files. Named
    // zones are checked against the installed database first.
    if (c.tz[0] != '<' && c.tz[0] != 'U' && !fs::exists(std::string("/usr/share/zoneinfo/") + c.tz))
        ZFW_PULA_FORA_DE_CI("zone data not installed (package tzdata): " << c.tz);
    kit::FusoHorario fuso(c.tz);
    // The time sampled is noon UTC on the date. The offset is positive east of UTC: "<+0530>-5:30"
    // gives 19800, while the POSIX sign is inverted. The Paraguay rule puts January in summer time
    // (-3h) and July in standard time (-4h).
    EXPECT_EQ(fuso_segundos(kit::hora_utc(c.ano, c.mes, c.dia, 12)), c.esperado);
}

INSTANTIATE_TEST_SUITE_P(
    Tabela, Fuso,
    ::testing::Values(CasoFuso{"UTC", 2024, 1, 15, 0}, CasoFuso{"<-04>4", 2024, 1, 15, -4 * 3600},
                      CasoFuso{"<+0530>-5:30", 2024, 1, 15, 5 * 3600 + 1800},
                      // Paraguay's former rule: summer time from October to March.
                      CasoFuso{"<-04>4<-03>,M10.1.0/0,M3.4.0/0", 2020, 1, 15, -3 * 3600},
                      CasoFuso{"<-04>4<-03>,M10.1.0/0,M3.4.0/0", 2020, 7, 15, -4 * 3600},
                      CasoFuso{"America/Asuncion", 2020, 1, 15, -3 * 3600},
                      CasoFuso{"America/Asuncion", 2020, 7, 15, -4 * 3600},
                      CasoFuso{"Asia/Tokyo", 2020, 7, 15, 9 * 3600}));

TEST(Maquina, EnderecoMacDeInterfaceReal) {
    // The 6-byte addresses of the interfaces other than loopback, as the
    // kernel lists them (all zeros is no address).
    std::set<std::string> enderecos;
    for (const auto& e : fs::directory_iterator("/sys/class/net")) {
        if (e.path().filename() == "lo") continue;
        std::ifstream f(e.path() / "address");
        std::string a, limpo;
        std::getline(f, a);
        // Colons are stripped and letters upper-cased, so "52:54:00:ab:cd:ef" becomes
        // "525400ABCDEF".
        for (char c : a)
            if (c != ':') limpo += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (limpo.size() == 12 && limpo != std::string(12, '0')) enderecos.insert(limpo);
    }
    std::string mac = endereco_mac();
    // Only a machine without any such interface has nothing to give.
    if (enderecos.empty()) {
        EXPECT_EQ(mac, "");
        GTEST_SKIP() << "this machine has no interface with a hardware address";
    }
    // The result must be 12 upper-case hexadecimal characters and must match one of the interfaces
    // collected above.
    ASSERT_EQ(mac.size(), 12u) << "the machine has " << *enderecos.begin();
    for (char c : mac) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << mac;
    // It is the address of some interface other than loopback.
    EXPECT_EQ(enderecos.count(mac), 1u) << mac;
}

TEST(Maquina, FigurasDeMemoriaCoerentes) {
    EstadoMemoria m = estado_memoria();
    const auto fisica = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Total physical memory must equal physical pages times page size exactly. The extended
    // virtual figure is expected to be zero.
    EXPECT_EQ(m.totalFisica, fisica);
    EXPECT_GT(m.livreFisica, 0u);
    EXPECT_LE(m.livreFisica, m.totalFisica);
    EXPECT_LE(m.livrePaginacao, m.totalPaginacao);
    EXPECT_GT(m.totalVirtual, 0u);
    EXPECT_GT(m.livreVirtual, 0u);
    EXPECT_LT(m.livreVirtual, m.totalVirtual);
    EXPECT_EQ(m.livreVirtualEstendida, 0u);
}

// A write to a socket whose peer closed, made without MSG_NOSIGNAL (as
// libcups makes it): under the guard it fails with EPIPE and the process
// lives on; the SIGPIPE it raised is taken, and the thread's mask is as
// it was, with SIGPIPE still deliverable afterwards.
TEST(GuardaSinalPipe, EscritaNumSocketFechadoNaoTerminaOProcesso) {
    // The test runs in its own thread, so the signal mask it inspects and any change under the
    // guard stay local to that thread.
    std::thread([] {
        int par[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, par), 0);
        ::close(par[1]);
        sigset_t antes;
        pthread_sigmask(SIG_SETMASK, nullptr, &antes);
        int erro = 0;
        {
            GuardaSinalPipe guarda;
            const char c = 'x';
            // The peer end is already closed, so send without MSG_NOSIGNAL raises SIGPIPE and
            // fails. errno is saved before the guard's destructor runs.
            EXPECT_EQ(::send(par[0], &c, 1, 0), -1);
            erro = errno;
        }
        EXPECT_EQ(erro, EPIPE);
        sigset_t pendentes, depois;
        sigpending(&pendentes);
        // After the guard, SIGPIPE must be neither pending nor masked differently from before.
        EXPECT_EQ(sigismember(&pendentes, SIGPIPE), 0);
        pthread_sigmask(SIG_SETMASK, nullptr, &depois);
        EXPECT_EQ(sigismember(&depois, SIGPIPE), sigismember(&antes, SIGPIPE));
        ::close(par[0]);
    }).join();
}

}  // namespace
