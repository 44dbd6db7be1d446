/*
 * Tests the registry store. registro_grava writes each value as its own file under a folder tree
 * for the subkey, and there is one tree for the user and one for the machine. registro_le reads
 * the user copy first and falls back to the machine copy only when the user has none.
 * registro_lista merges the two trees. Each test gets a temporary root from
 * kit::RegistroTemporario. The tests cover file modes, visibility across processes, the fallback
 * in both directions, rejection of names and subkeys that would leave the key folder, whole values
 * under concurrent writers, and choosing the root from the environment.
 */
#include "kit/kit.h"
#include "platform/registro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using plataforma::registro_grava;
using plataforma::registro_le;
using plataforma::registro_lista;
using plataforma::registro_nome_valido;

namespace {

// The default subkey uses backslash separators with a trailing one. chave_usuario and
// chave_maquina give the folder it maps to under each tree.
const std::string SUB = "SOFTWARE\\KESTOVA\\RegistrosPY\\";

// Every file under a folder, relative to it, sorted.
std::vector<std::string> arquivos_sob(const std::string& pasta) {
    std::vector<std::string> r;
    std::error_code ec;
    // The error_code overloads keep a missing root from throwing, so an absent folder simply
    // yields an empty list.
    if (!fs::is_directory(pasta, ec)) return r;
    for (const auto& e : fs::recursive_directory_iterator(pasta, ec))
        if (!e.is_directory()) r.push_back(fs::relative(e.path(), pasta).string());
    // Iteration order is unspecified, so the result is sorted to compare reliably against fixed
    // expected lists.
    std::sort(r.begin(), r.end());
    return r;
}

// Every TEST_F gets a fresh store root. The two helpers spell out where SUB lands, with each
// backslash level becoming a folder.
class Registro : public ::testing::Test {
protected:
    kit::RegistroTemporario reg;
    std::string chave_usuario() const { return reg.raiz() + "/usuario/SOFTWARE/KESTOVA/RegistrosPY"; }
    std::string chave_maquina() const { return reg.raiz() + "/maquina/SOFTWARE/KESTOVA/RegistrosPY"; }
};

TEST_F(Registro, ValorPersisteEmArquivoPrivadoQueOutroProcessoLe) {
    ASSERT_TRUE(registro_grava(SUB, "diretorio", "/srv/zfw/"));

    // One private file per value, inside private folders made on demand.
    EXPECT_EQ(kit::le_arquivo(chave_usuario() + "/diretorio"), "/srv/zfw/");
    // Mode 0600 keeps the value readable by its owner only. Each folder level created on the way
    // gets 0700.
    EXPECT_EQ(kit::permissao(chave_usuario() + "/diretorio"), 0600u);
    for (const char* nivel : {"/usuario", "/usuario/SOFTWARE", "/usuario/SOFTWARE/KESTOVA",
                              "/usuario/SOFTWARE/KESTOVA/RegistrosPY"})
        EXPECT_EQ(kit::permissao(reg.raiz() + nivel), 0700u) << nivel;

    // A fresh process finds it: nothing is only in memory.
    pid_t filho = fork();
    ASSERT_NE(filho, -1);
    // The child reads the value through a new call and reports the result only through its exit
    // status. _exit skips the atexit handlers and gtest teardown inherited from the parent.
    if (filho == 0) {
        auto v = registro_le(SUB, "diretorio");
        _exit(v && *v == "/srv/zfw/" ? 0 : 1);
    }
    int estado = 0;
    ASSERT_EQ(waitpid(filho, &estado, 0), filho);
    ASSERT_TRUE(WIFEXITED(estado));
    EXPECT_EQ(WEXITSTATUS(estado), 0);

    // "/" separates levels as well; a rewrite replaces and leaves no temporary file.
    ASSERT_TRUE(registro_grava("SOFTWARE/KESTOVA/RegistrosPY", "diretorio", "outro"));
    EXPECT_EQ(registro_le(SUB, "diretorio"), "outro");
    // A single entry after the rewrite shows that the replacement left no temporary file beside
    // the value.
    EXPECT_EQ(kit::lista(chave_usuario()), std::vector<std::string>{"diretorio"});

    // An empty value is a value, not an absence.
    ASSERT_TRUE(registro_grava(SUB, "vazio", ""));
    // An empty string and nullopt must stay distinct, so a stored empty value is never mistaken
    // for a missing one.
    EXPECT_EQ(registro_le(SUB, "vazio"), std::string());
    EXPECT_EQ(registro_le(SUB, "nunca"), std::nullopt);
}

TEST_F(Registro, UsuarioLidoAntesDaMaquina) {
    // These values are seeded straight into the machine tree, with no user copy, so the first read
    // has to fall through to the machine.
    kit::escreve_arquivo(chave_maquina() + "/RegDE001", "10");
    kit::escreve_arquivo(chave_maquina() + "/soMaquina", "m");
    EXPECT_EQ(registro_le(SUB, "RegDE001"), "10");

    // The write lands in the user store and hides the machine's copy.
    ASSERT_TRUE(registro_grava(SUB, "RegDE001", "11"));
    EXPECT_EQ(kit::le_arquivo(chave_maquina() + "/RegDE001"), "10");
    EXPECT_EQ(registro_le(SUB, "RegDE001"), "11");

    ASSERT_TRUE(registro_grava(SUB, "b_usuario", "u"));
    using Par = std::pair<std::string, std::string>;
    // The expected order ignores case: b, R, s. Byte order would put "RegDE001" first, because 'R'
    // is 0x52 and 'b' is 0x62. The merge shows the user's "11" over the machine's "10" and still
    // includes the machine-only value.
    EXPECT_EQ(registro_lista(SUB), (std::vector<Par>{{"b_usuario", "u"}, {"RegDE001", "11"}, {"soMaquina", "m"}}));
}

TEST_F(Registro, ValorDoUsuarioIlegivelNaoCaiNaCopiaVelhaDaMaquina) {
    // A numbering value read from an old copy would repeat numbers.
    fs::create_directories(chave_usuario() + "/RegDE002/x");
    kit::escreve_arquivo(chave_maquina() + "/RegDE002", "5");
    EXPECT_EQ(registro_le(SUB, "RegDE002"), std::nullopt);
    // The write fails instead of landing elsewhere, and the machine copy keeps its "5".
    EXPECT_FALSE(registro_grava(SUB, "RegDE002", "6"));
    EXPECT_EQ(kit::le_arquivo(chave_maquina() + "/RegDE002"), "5");
}

TEST_F(Registro, UsuarioQueNaoGravaPassaParaMaquina) {
    // A plain file stands where the user tree's root should be, so no user folder can be created.
    // Writes and reads then use the machine tree.
    kit::escreve_arquivo(reg.raiz() + "/usuario", "nao e pasta");
    ASSERT_TRUE(registro_grava(SUB, "diretorio", "/d/"));
    EXPECT_EQ(kit::le_arquivo(chave_maquina() + "/diretorio"), "/d/");
    EXPECT_EQ(registro_le(SUB, "diretorio"), "/d/");
}

TEST(RegistroFalhando, RaizQueEhArquivoFazTodaGravacaoFalhar) {
    // With this flag the store root is itself a file, holding "x" as the last check shows. Every
    // operation fails and that file is left as it was.
    kit::RegistroTemporario reg(true);
    EXPECT_FALSE(registro_grava(SUB, "diretorio", "/x/"));
    EXPECT_EQ(registro_le(SUB, "diretorio"), std::nullopt);
    EXPECT_TRUE(registro_lista(SUB).empty());
    EXPECT_EQ(kit::le_arquivo(reg.raiz()), "x");
}

struct CasoNome {
    const char* rotulo;
    std::string nome;
    bool valido;
};
// Printing the label keeps gtest's messages readable for names holding NUL, newline or raw UTF-8
// bytes.
void PrintTo(const CasoNome& c, std::ostream* os) { *os << c.rotulo; }

class NomesDeValor : public ::testing::TestWithParam<CasoNome> {};

TEST_P(NomesDeValor, SoNomesQueFicamNaPastaDaChave) {
    const CasoNome& c = GetParam();
    kit::RegistroTemporario reg;
    // Something a name with ".." could reach one level up.
    const std::string vizinho = reg.raiz() + "/usuario/SOFTWARE/KESTOVA/x";
    kit::escreve_arquivo(vizinho, "segredo");

    EXPECT_EQ(registro_nome_valido(c.nome), c.valido);
    // Name validation and the outcome of a write must agree for every case.
    EXPECT_EQ(registro_grava(SUB, c.nome, "v"), c.valido);
    if (c.valido) {
        EXPECT_EQ(registro_le(SUB, c.nome), "v");
        // A valid name adds exactly one file inside the key folder. An invalid one creates
        // nothing, not even the key's folders.
        EXPECT_EQ(arquivos_sob(reg.raiz()),
                  (std::vector<std::string>{"usuario/SOFTWARE/KESTOVA/RegistrosPY/" + c.nome,
                                            "usuario/SOFTWARE/KESTOVA/x"}));
    } else {
        EXPECT_EQ(registro_le(SUB, c.nome), std::nullopt);
        EXPECT_EQ(arquivos_sob(reg.raiz()), std::vector<std::string>{"usuario/SOFTWARE/KESTOVA/x"});
    }
    EXPECT_EQ(kit::le_arquivo(vizinho), "segredo");
}

// The rejected names contain separators or control bytes, start with a dot, contain ".." anywhere
// (even "a..b"), or exceed 255 bytes. The accepted names include a single inner dot, spaces,
// multibyte UTF-8, and exactly 255 bytes. Each label doubles as the test name, so it must be a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Tabela, NomesDeValor,
    ::testing::Values(CasoNome{"sobe", "../x", false}, CasoNome{"barra", "a/b", false},
                      CasoNome{"contrabarra", "a\\b", false}, CasoNome{"vazio", "", false},
                      CasoNome{"pontoponto", "..", false}, CasoNome{"ponto", ".", false},
                      CasoNome{"oculto", ".oculto", false}, CasoNome{"pontos_no_meio", "a..b", false},
                      CasoNome{"longo_demais", std::string(256, 'n'), false},
                      CasoNome{"quebra_de_linha", "a\nb", false}, CasoNome{"tab", "a\tb", false},
                      CasoNome{"del", "a\x7f", false}, CasoNome{"nul", std::string("a\0b", 3), false},
                      CasoNome{"diretorio", "diretorio", true},
                      CasoNome{"numeracao", "RegDE0010010000001", true},
                      CasoNome{"resp_tecnico", "respTecnico80012345-6", true},
                      CasoNome{"com_ponto", "cerEmitValidade.80012345", true},
                      CasoNome{"com_espaco", "nome com espaco", true},
                      CasoNome{"utf8", "a\xc3\xa7\xc3\xa3o", true},
                      CasoNome{"limite", std::string(255, 'n'), true}),
    [](const ::testing::TestParamInfo<CasoNome>& i) { return std::string(i.param.rotulo); });

TEST_F(Registro, SubchaveComNivelRecusadoNaoSaiDoArmazem) {
    kit::escreve_arquivo(reg.raiz() + "/fora", "f");
    // Each subkey has a level that is refused: "..", ".", a leading dot, or a control byte. Read,
    // write and list all refuse it, and nothing besides "fora" may appear under the root.
    for (const char* sub : {"..\\fora", "SOFTWARE\\..\\..\\..", "SOFTWARE/./x", "A\\.oculto\\", "A\\\x01"}) {
        SCOPED_TRACE(sub);
        EXPECT_FALSE(registro_grava(sub, "v", "x"));
        EXPECT_EQ(registro_le(sub, "v"), std::nullopt);
        EXPECT_TRUE(registro_lista(sub).empty());
    }
    EXPECT_EQ(arquivos_sob(reg.raiz()), std::vector<std::string>{"fora"});
}

TEST_F(Registro, LeitoresNuncaVeemValorPelaMetade) {
    constexpr int escritores = 4, vezes = 100;
    // Each value encodes its writer and its round. For example, t=2 and i=5 gives "2:" followed by
    // 3485 'c', 3487 bytes in all. A torn value would have the wrong letter or a length where
    // (size-2-3000) is not a multiple of 97.
    auto valor = [](int t, int i) { return std::to_string(t) + ":" + std::string(3000 + 97 * i, 'a' + t); };
    std::atomic<bool> fim{false};
    std::atomic<int> ruins{0};
    std::thread leitor([&] {
        while (!fim.load()) {
            auto v = registro_le(SUB, "disputado");
            // Before the first write lands the value is absent. That state is skipped, not counted
            // as bad.
            if (!v) continue;
            int t = (*v)[0] - '0';
            bool ok = v->size() > 2 && (*v)[1] == ':' && t >= 0 && t < escritores &&
                      (v->size() - 2 - 3000) % 97 == 0 &&
                      v->find_first_not_of(static_cast<char>('a' + t), 2) == std::string::npos;
            if (!ok) ++ruins;
        }
    });
    std::vector<std::thread> ts;
    std::atomic<int> falhas{0};
    for (int t = 0; t < escritores; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < vezes; ++i)
                if (!registro_grava(SUB, "disputado", valor(t, i))) ++falhas;
        });
    for (auto& t : ts) t.join();
    fim = true;
    leitor.join();
    EXPECT_EQ(falhas.load(), 0);
    EXPECT_EQ(ruins.load(), 0);
    // After 400 overlapping replacements, no temporary file may remain beside the value.
    EXPECT_EQ(kit::lista(chave_usuario()), std::vector<std::string>{"disputado"});
}

TEST(RegistroRaizes, SemVariavelUsaXdgConfigHomeDepoisHome) {
    kit::PastaTemporaria p;
    // With ZFW_REGISTRO removed, the root comes from XDG_CONFIG_HOME if it is absolute, otherwise
    // from HOME/.config, each followed by the same fixed subpath. A subkey without separators is a
    // single folder.
    kit::VariavelAmbiente sem_raiz("ZFW_REGISTRO", std::nullopt);
    {
        kit::VariavelAmbiente xdg("XDG_CONFIG_HOME", p / "cfg");
        ASSERT_TRUE(registro_grava("K", "v", "1"));
        EXPECT_EQ(kit::le_arquivo(p / "cfg/zelvaroframework/registro/K/v"), "1");
    }
    {
        // A relative XDG_CONFIG_HOME does not count.
        kit::VariavelAmbiente xdg("XDG_CONFIG_HOME", std::string("relativo"));
        kit::VariavelAmbiente casa("HOME", p / "casa");
        ASSERT_TRUE(registro_grava("K", "v", "2"));
        EXPECT_EQ(kit::le_arquivo(p / "casa/.config/zelvaroframework/registro/K/v"), "2");
        EXPECT_EQ(registro_le("K", "v"), "2");
    }
}

}  // namespace
