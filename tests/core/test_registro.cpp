/*
 * Tests a store of named settings. Values written with grava_valor_registro or grava_registro are
 * read back by pega_valor_registro or pega_registro. A per-user entry wins over a machine-wide
 * one. When the store itself fails, a "zfwreg_" file in the base directory holds the value
 * instead. Names are checked before any file is touched. lista_registros and loga_estado_memoria
 * write lines to the captured log in a fixed order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/arquivos.h"
#include "kit/base.h"
#include "kit/kit.h"

namespace {

// Subkey appended under each root. With it, valor_usuario and valor_maquina build the exact path
// where a value lives, so tests can plant a value or check for it without going through the code
// under test.
const std::string CHAVE = "SOFTWARE/KESTOVA/RegistrosPY/";

// Members are built in declaration order, base before registro, and destroyed in reverse, so each
// test runs with a fresh base directory and store.
class Registro : public ::testing::Test {
protected:
    kit::BaseTemporaria base;
    kit::RegistroTemporario registro;

    // Path of a value in the "usuario" branch, the one the reads try first.
    std::string valor_usuario(const std::string& nome) const {
        return registro.raiz() + "/usuario/" + CHAVE + nome;
    }
    // Path of the same value in the "maquina" branch, read only when the user branch has nothing.
    std::string valor_maquina(const std::string& nome) const {
        return registro.raiz() + "/maquina/" + CHAVE + nome;
    }
};

TEST_F(Registro, ValorPersisteNoRegistro) {
    // ASSERT stops the test if the write fails, so the reads below never run against an empty
    // store.
    ASSERT_TRUE(grava_valor_registro("diretorio", "/srv/zfw"));
    EXPECT_EQ(pega_valor_registro("diretorio"), "/srv/zfw");
    // Kept in the store, not in a fallback file.
    EXPECT_TRUE(kit::existe(valor_usuario("diretorio")));
    // The fallback file name is "zfwreg_" followed by the value's name; it must not exist when the
    // store accepted the write.
    EXPECT_FALSE(kit::existe(base / "zfwreg_diretorio"));

    // Two-argument form: the subkey is given by the caller, and the name may carry dashes, digits
    // and letters.
    ASSERT_TRUE(grava_registro(SUBCHAVE_REGISTROS, "RegDE80012345-60010011AB123456781", "42"));
    EXPECT_EQ(pega_registro(SUBCHAVE_REGISTROS, "RegDE80012345-60010011AB123456781"), "42");
    // A missing name gives an empty optional, not an empty string.
    EXPECT_FALSE(pega_registro(SUBCHAVE_REGISTROS, "ausente").has_value());
    EXPECT_FALSE(pega_valor_registro("ausente").has_value());
}

TEST_F(Registro, UsuarioAntesDaMaquina) {
    // A planted machine value is seen while no user value exists; once the user value is planted
    // it shadows the machine one, for both read functions.
    kit::escreve_arquivo(valor_maquina("respTecnico00"), "maquina");
    EXPECT_EQ(pega_valor_registro("respTecnico00"), "maquina");
    kit::escreve_arquivo(valor_usuario("respTecnico00"), "usuario");
    EXPECT_EQ(pega_valor_registro("respTecnico00"), "usuario");
    // Reading under SUBCHAVE_REGISTROS reaches the same entry that pega_valor_registro reads.
    EXPECT_EQ(pega_registro(SUBCHAVE_REGISTROS, "respTecnico00"), "usuario");
}

TEST_F(Registro, ValorDoRegistroAntesDoArquivoReserva) {
    // With nothing in the store, the fallback file supplies the value; once the store holds one,
    // the file is ignored.
    kit::escreve_arquivo(base / "zfwreg_diretorio", "do-arquivo");
    EXPECT_EQ(pega_valor_registro("diretorio"), "do-arquivo");
    ASSERT_TRUE(grava_valor_registro("diretorio", "do-registro"));
    EXPECT_EQ(pega_valor_registro("diretorio"), "do-registro");
}

TEST_F(Registro, NomesRecusadosNaoTocamArquivos) {
    kit::LogCapturado log;
    // 201 characters: one more than the 200-character name accepted below.
    const std::string longo(201, 'a');
    for (const std::string& nome :
         {std::string("../fora"), std::string("a/b"), std::string("a\\b"), std::string(""),
          std::string(".oculto"), std::string("a..b"), std::string("com espaco"), std::string("x\ny"),
          std::string("nome*"), longo}) {
        // Each name here is refused by the check itself and then by every read and write. The set
        // covers parent references, both separators, the empty name, a leading dot, "..", a space,
        // a newline, a '*' and the overlong name.
        EXPECT_FALSE(nome_registro_valido(nome)) << nome;
        EXPECT_FALSE(grava_valor_registro(nome, "x")) << nome;
        EXPECT_FALSE(pega_valor_registro(nome).has_value()) << nome;
        EXPECT_FALSE(grava_registro(SUBCHAVE_REGISTROS, nome, "x")) << nome;
    }
    // Nothing was written anywhere: not in the base directory, not beside it.
    EXPECT_TRUE(kit::lista(base.caminho()).empty());
    EXPECT_FALSE(kit::existe(base.caminho() + "/../fora"));
    EXPECT_FALSE(kit::existe(registro.raiz()));
    // The refusal is logged with the name in brackets and a CRLF line end.
    EXPECT_NE(log.novos().find("|SAT|erro|grava_valor_registro - nome de registro recusado [../fora]\r\n"),
              std::string::npos);

    for (const std::string& nome :
         std::vector<std::string>{"diretorio", "RegDE80012345-6001001101AB1234567812", "respTecnico00",
                                  "cerEmitValidade80012345000190", "a.b_c-d", std::string(200, 'z')}) {
        // Dots, underscores and dashes inside a name are accepted, unlike "a..b" above, and 200
        // characters is still within the limit.
        EXPECT_TRUE(nome_registro_valido(nome)) << nome;
    }
}

TEST(RegistroFalhando, UsaArquivoReserva) {
    kit::BaseTemporaria base;
    // Built with true here, and in this group the value ends up in the fallback file.
    kit::RegistroTemporario registro(true);
    ASSERT_TRUE(grava_valor_registro("RegDE123", "17"));
    EXPECT_EQ(kit::le_arquivo(base / "zfwreg_RegDE123"), "17");
    // The fallback file is readable and writable by its owner only.
    EXPECT_EQ(kit::permissao(base / "zfwreg_RegDE123"), 0600u);
    EXPECT_EQ(pega_valor_registro("RegDE123"), "17");

    // An empty value is a value too.
    ASSERT_TRUE(grava_valor_registro("vazio", ""));
    EXPECT_EQ(pega_valor_registro("vazio"), "");
}

TEST(RegistroFalhando, SemRegistroNemPastaFalha) {
    kit::BaseTemporaria base;
    kit::RegistroTemporario registro(true);
    // Pointing the base at a directory that does not exist leaves the write nowhere to go, so it
    // fails.
    configura_basedir((base / "nao-existe").c_str());
    EXPECT_FALSE(grava_valor_registro("RegDE123", "17"));
}

TEST(RegistroFalhando, ArquivoReservaEAparado) {
    kit::BaseTemporaria base;
    kit::RegistroTemporario registro(true);
    // Spaces and the trailing CR LF around the file's text are trimmed on reading.
    kit::escreve_arquivo(base / "zfwreg_diretorio", " C:\\x \r\n");
    EXPECT_EQ(pega_valor_registro("diretorio"), "C:\\x");
}

TEST_F(Registro, ListaRegistrosNoLog) {
    // Written in the order b, a with " 2 " padded. The listing below must show them sorted by
    // name, numbered from 1, with the value trimmed to [2].
    ASSERT_TRUE(grava_valor_registro("b", " 2 "));
    ASSERT_TRUE(grava_valor_registro("a", "1"));
    kit::LogCapturado log;
    lista_registros();
    const std::string r = log.novos();
    // The title goes out under the GER tag, the entries under SAT.
    auto titulo = r.find("|GER|info|########## Config. de registros ##########\r\n");
    auto primeiro = r.find("|SAT|info|Reg 1 - a=[1]\r\n");
    auto segundo = r.find("|SAT|info|Reg 2 - b=[2]\r\n");
    ASSERT_NE(titulo, std::string::npos) << r;
    ASSERT_NE(primeiro, std::string::npos) << r;
    ASSERT_NE(segundo, std::string::npos) << r;
    EXPECT_LT(titulo, primeiro);
    EXPECT_LT(primeiro, segundo);
}

TEST_F(Registro, ListaVaziaNaoLoga) {
    kit::LogCapturado log;
    lista_registros();
    // An empty store logs nothing at all, not even the title.
    EXPECT_EQ(log.novos(), "");
}

// The seven labels must appear in this order, each line padded to the width of the longest label.
TEST(EstadoMemoria, SeteLinhasNaOrdem) {
    kit::LogCapturado log;
    loga_estado_memoria();
    const std::string r = log.novos();
    std::size_t pos = 0;
    for (const char* rotulo : {"|GER|info|           ullTotalPhys=[", "|GER|info|           ullAvailPhys=[",
                               "|GER|info|       ullTotalPageFile=[", "|GER|info|       ullAvailPageFile=[",
                               "|GER|info|        ullTotalVirtual=[", "|GER|info|        ullAvailVirtual=[",
                               "|GER|info|ullAvailExtendedVirtual=["}) {
        auto achado = r.find(rotulo, pos);
        ASSERT_NE(achado, std::string::npos) << rotulo << "\n" << r;
        // The next label is searched only after the previous match, so any line out of order makes
        // the find fail.
        pos = achado + 1;
    }
}

}  // namespace
