/*
 * Tests for Configuracao, the key=value settings store. They cover reading text (";" and line
 * separators, "<...>" framing, removal through an empty value or NULL/null, and a result of 1 only
 * when something changed), section and short key, integers, and "CRYPTO." entries kept enciphered
 * as Base64. They also cover file load and save with an MD5 digest that skips unchanged work. A
 * save merges with what the file holds when another store or process saved first, and a lock with
 * a bounded wait guards the file. Child processes are this same binary rerun on the disabled
 * Trabalhador test, steered by environment variables.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/cripto.h"
#include "kit/base.h"
#include "kit/kit.h"
#include "kit/trava_de_outro.h"

namespace {

using Pares = std::vector<std::pair<std::string, std::string>>;

Pares pares(const Configuracao& c) {
    Pares r;
    // Pairs keep the store's order, so tests check order as well as content.
    for (const auto& e : c.entradas()) r.emplace_back(e.chave, e.valor);
    return r;
}

// ---------------------------------------------------------------- text format

struct CasoTexto {
    const char* nome;
    const char* inicial;  // loaded first (nullptr: empty store)
    const char* texto;
    // What carregaTexto must return: 1 when the text changed the store, 0 when it changed nothing
    // (same value, empty text, only removals of absent keys).
    int resultado;
    Pares esperado;
};

std::ostream& operator<<(std::ostream& os, const CasoTexto& c) { return os << c.nome; }

class FormatoTexto : public ::testing::TestWithParam<CasoTexto> {};

TEST_P(FormatoTexto, Carrega) {
    const CasoTexto& c = GetParam();
    Configuracao cfg;
    // The initial text gives the removal and replace cases something to act on.
    if (c.inicial != nullptr) cfg.carregaTexto(c.inicial);
    EXPECT_EQ(cfg.carregaTexto(c.texto), c.resultado);
    EXPECT_EQ(pares(cfg), c.esperado);
}

// Traced cases: only the text between "<" and ">" is read; a ">" after leading blanks ends the
// text; leading blanks are trimmed but trailing ones stay in the value; ";" ends a value, so
// "K=a;b" keeps "a" and the "b" without "=" is skipped; an empty value, NULL or null removes the
// key, while "Null" is an ordinary value; a CRYPTO value that cannot be deciphered creates
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Casos, FormatoTexto,
    ::testing::Values(
        CasoTexto{"linhas", nullptr, "KEY=VALUE\r\nKEY2=V2", 1, {{"KEY", "VALUE"}, {"KEY2", "V2"}}},
        CasoTexto{"ponto_e_virgula", nullptr, "A=1;B=2", 1, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"envolto", nullptr, "<A=1;B=2>C=3", 1, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"maior_no_inicio_da_linha", nullptr, "A=1\r\n  >B=2", 1, {{"A", "1"}}},
        CasoTexto{"brancos", nullptr, "  KEY=value with blanks  \r\n", 1, {{"KEY", "value with blanks  "}}},
        CasoTexto{"branco_na_chave", nullptr, "KEY =x", 1, {{"KEY ", "x"}}},
        CasoTexto{"linha_sem_igual", nullptr, "sem igual aqui\r\nB=2", 1, {{"B", "2"}}},
        CasoTexto{"linhas_em_branco", nullptr, "\r\n\n\tA=1\n\n\n   B=2\n", 1, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"igual_no_valor", nullptr, "URL=http://h/?a=b", 1, {{"URL", "http://h/?a=b"}}},
        CasoTexto{"chave_vazia", nullptr, "=v", 1, {{"", "v"}}},
        CasoTexto{"valor_cortado", nullptr, "K=a;b", 1, {{"K", "a"}}},
        CasoTexto{"vazio", nullptr, "", 0, {}},
        CasoTexto{"so_menor", nullptr, "<", 0, {}},
        CasoTexto{"null_nao_cria", nullptr, "A=NULL;B=null;C=", 0, {}},
        CasoTexto{"vazio_remove", "A=1\r\nKEY=v\r\nB=2", "KEY=", 1, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"NULL_remove", "A=1\r\nKEY=v\r\nB=2", "KEY=NULL", 1, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"null_remove", "A=1\r\nKEY=v\r\nB=2", "KEY=null", 1, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"Null_e_valor", "KEY=v", "KEY=Null", 1, {{"KEY", "Null"}}},
        CasoTexto{"mesmo_valor", "A=1;B=2", "B=2", 0, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"troca_no_lugar", "A=1;B=2;C=3", "B=9", 1, {{"A", "1"}, {"B", "9"}, {"C", "3"}}},
        CasoTexto{"outras_ficam", "A=1", "B=2", 1, {{"A", "1"}, {"B", "2"}}},
        CasoTexto{"cifrado_invalido_nao_cria", "A=1", "CRYPTO.X=@@@@;A=1", 0, {{"A", "1"}}}),
    [](const ::testing::TestParamInfo<CasoTexto>& i) { return std::string(i.param.nome); });

TEST(Configuracao, TextoSalvoRecarregaSemMudanca) {
    Configuracao c;
    c.carregaTexto("A=1\r\nPROXY.HOST=h\r\nB=x y ");
    c.gravaValor("CRYPTO.Senha", "s3gr3d0");
    // The store's own saved text changes nothing (values without ";" or ">").
    Configuracao vazio;
    std::string texto;
    // Each entry as "key=value\r\n". The CRYPTO entry holds its cipher text (see
    // CifradaIdaEVolta), so reading it back deciphers it into the same pair.
    for (const auto& e : c.entradas()) texto += e.chave + "=" + e.valor + "\r\n";
    EXPECT_EQ(c.carregaTexto(texto.c_str()), 0);
    EXPECT_EQ(vazio.carregaTexto(texto.c_str()), 1);
    EXPECT_EQ(pares(vazio), pares(c));
}

TEST(Configuracao, SecaoEChaveCurta) {
    Configuracao c;
    // The section is the text before the first dot and the short key the rest ("A.B.C" gives "A"
    // and "B.C"); with no dot there is no section.
    c.carregaTexto("PROXY.HOST=h;SOLO=s;A.B.C=x");
    auto e = c.entradas();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].chaveCurta, "HOST");
    EXPECT_EQ(e[0].secao, "PROXY");
    EXPECT_EQ(e[1].chaveCurta, "SOLO");
    EXPECT_FALSE(e[1].secao.has_value());
    EXPECT_EQ(e[2].chaveCurta, "B.C");
    EXPECT_EQ(e[2].secao, "A");
}

TEST(Configuracao, GravaValorERemocao) {
    Configuracao c;
    // gravaValor returns 1 only on a change. nullptr, the same value again, or a removal of an
    // absent key return 0. Removing B moves C from index 2 to 1. Out-of-range indexes give
    // nullopt, and buscaIndice of nullptr gives -1.
    EXPECT_EQ(c.gravaValor("A", nullptr), 0);
    EXPECT_EQ(c.gravaValor("A", "1"), 1);
    EXPECT_EQ(c.gravaValor("A", "1"), 0);
    EXPECT_EQ(c.gravaValor("B", "2"), 1);
    EXPECT_EQ(c.gravaValor("C", "3"), 1);
    EXPECT_EQ(c.gravaValor("B", "NULL"), 1);
    EXPECT_EQ(c.quantidade(), 2);
    EXPECT_EQ(c.pegaValorIndice(0), "1");
    EXPECT_EQ(c.pegaValorIndice(1), "3");
    EXPECT_FALSE(c.pegaValorIndice(2).has_value());
    EXPECT_FALSE(c.pegaValorIndice(-1).has_value());
    EXPECT_EQ(c.buscaIndice("C", false), 1);
    EXPECT_EQ(c.buscaIndice(nullptr, true), -1);
    EXPECT_EQ(c.gravaValor("B", "null"), 0);  // absent: nothing to remove
    // Keys are compared exactly.
    EXPECT_FALSE(c.pegaValor("a").has_value());
}

TEST(Configuracao, InteirosEPresenca) {
    Configuracao c;
    // pegaInteiro skips leading blanks and stops at the first non-digit (" 42x" gives 42);
    // non-numeric and absent keys give 0. temValor is true for "0", because it asks about
    // presence, not value.
    c.carregaTexto("N= 42x;T=abc;Z=0;M=-7");
    EXPECT_EQ(c.pegaInteiro("N"), 42);
    EXPECT_EQ(c.pegaInteiro("T"), 0);
    EXPECT_EQ(c.pegaInteiro("M"), -7);
    EXPECT_EQ(c.pegaInteiro("AUSENTE"), 0);
    EXPECT_TRUE(c.temValor("Z"));
    EXPECT_FALSE(c.temValor("AUSENTE"));
}

// ------------------------------------------------------------ enciphered values

TEST(Configuracao, CifradaTemPrecedenciaSobreAPlana) {
    // With both X and CRYPTO.X present, a lookup of "X" returns the enciphered one. The second
    // argument of buscaIndice chooses between them: false finds the plain entry at 0, true the
    // CRYPTO one at 1.
    Configuracao c;
    c.gravaValor("X", "plano");
    c.gravaValor("CRYPTO.X", "secreto");
    EXPECT_EQ(c.pegaValor("X"), "secreto");
    EXPECT_EQ(c.pegaValor("CRYPTO.X"), "secreto");
    EXPECT_EQ(c.buscaIndice("X", false), 0);
    EXPECT_EQ(c.buscaIndice("X", true), 1);
    EXPECT_TRUE(c.temValor("X"));
}

TEST(Configuracao, CifradaComBrancosNoBase64) {
    Configuracao origem;
    origem.gravaValor("CRYPTO.S", "abc");
    std::string b64 = origem.entradas()[0].valor;
    // At least eight characters, so a blank can go inside the Base64 after the fourth; deciphering
    // ignores it and still gives "abc".
    ASSERT_GE(b64.size(), 8u);
    std::string comBrancos = "CRYPTO.S=" + b64.substr(0, 4) + " " + b64.substr(4);
    Configuracao c;
    EXPECT_EQ(c.carregaTexto(comBrancos.c_str()), 1);
    EXPECT_EQ(c.pegaValor("S"), "abc");
}

TEST(Configuracao, CifradaInvalidaRemoveAChave) {
    Configuracao c;
    c.gravaValor("CRYPTO.S", "abc");
    c.gravaValor("A", "1");
    // Unlike a new key (see cifrado_invalido_nao_cria), an existing CRYPTO key given an
    // undecodable value is removed, and that counts as a change.
    EXPECT_EQ(c.carregaTexto("CRYPTO.S=n@o-e-base64"), 1);
    EXPECT_FALSE(c.pegaValor("S").has_value());
    EXPECT_EQ(c.quantidade(), 1);
}

class ArquivoConfiguracao : public ::testing::Test {
protected:
    kit::BaseTemporaria base;
    // Because of the temporary base, "$BASEDIR/zelvaroframework.cfg" resolves to this path.
    std::string caminho() const { return base / "zelvaroframework.cfg"; }
};

TEST_F(ArquivoConfiguracao, CifradaIdaEVolta) {
    const std::string segredo = "minha-senha-secreta";
    {
        Configuracao c("$BASEDIR/zelvaroframework.cfg");
        c.gravaValor("RUC", "80012345-6");
        c.gravaValor("CRYPTO.ClaveAcceso", segredo.c_str());
        // Entry 1 is the CRYPTO one; the store holds its cipher text, never the secret itself.
        EXPECT_NE(c.entradas()[1].valor, segredo);
        ASSERT_TRUE(c.salvaArquivo());
        // The masked text keeps every key and the plain lines but hides enciphered values.
        const std::string mascarado = c.textoMascarado();
        EXPECT_EQ(mascarado.find(c.entradas()[1].valor), std::string::npos);
        EXPECT_NE(mascarado.find("RUC=80012345-6\r\n"), std::string::npos);
        EXPECT_NE(mascarado.find("CRYPTO.ClaveAcceso="), std::string::npos);
    }
    const std::string texto = kit::le_arquivo(caminho());
    EXPECT_EQ(texto.find(segredo), std::string::npos);
    const std::string prefixo = "RUC=80012345-6\r\nCRYPTO.ClaveAcceso=";
    ASSERT_EQ(texto.substr(0, prefixo.size()), prefixo);
    ASSERT_EQ(texto.substr(texto.size() - 2), "\r\n");
    // Standard Base64 of whole cipher blocks.
    auto cifrado = base64_decodifica(texto.substr(prefixo.size(), texto.size() - prefixo.size() - 2));
    ASSERT_TRUE(cifrado.has_value());
    EXPECT_EQ(cifrado->size() % 16, 0u);
    EXPECT_GT(cifrado->size(), segredo.size());

    // The saved settings file is readable by its owner only.
    EXPECT_EQ(kit::permissao(caminho()), 0600u);

    Configuracao nova("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(nova.carregaArquivo());
    EXPECT_EQ(nova.pegaValor("ClaveAcceso"), segredo);
    EXPECT_EQ(nova.pegaValor("RUC"), "80012345-6");
}

TEST_F(ArquivoConfiguracao, CarregaEDigest) {
    kit::escreve_arquivo(caminho(), "A=1\r\nB=2\r\n");
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    EXPECT_FALSE(c.digest().has_value());
    ASSERT_TRUE(c.carregaArquivo());
    // The digest is the MD5 hex of the file bytes that were read; before any load there is none.
    EXPECT_EQ(c.digest(), md5_hex("A=1\r\nB=2\r\n"));
    // An unchanged file is not parsed again: changes made in memory stay.
    c.gravaValor("C", "3");
    // The file is unchanged, so parsing is skipped: C survives and the count stays 3.
    ASSERT_TRUE(c.carregaArquivo());
    EXPECT_EQ(c.quantidade(), 3);
    // A changed file replaces every entry.
    kit::escreve_arquivo(caminho(), "D=4");
    ASSERT_TRUE(c.carregaArquivo());
    EXPECT_EQ(pares(c), (Pares{{"D", "4"}}));

    Configuracao semArquivo;
    EXPECT_FALSE(semArquivo.carregaArquivo());
    EXPECT_FALSE(semArquivo.salvaArquivo());
}

TEST_F(ArquivoConfiguracao, DuasGravacoesEscrevemUmaVez) {
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    // With nothing to write, the save fails and creates no file. After a successful save with no
    // later change, it returns true without writing, as the "marca" text shows.
    EXPECT_FALSE(c.salvaArquivo());  // nothing to write
    EXPECT_FALSE(kit::existe(caminho()));

    c.gravaValor("A", "1");
    ASSERT_TRUE(c.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(caminho()), "A=1\r\n");
    kit::escreve_arquivo(caminho(), "marca");
    EXPECT_TRUE(c.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(caminho()), "marca");  // not written again

    c.gravaValor("B", "2");
    ASSERT_TRUE(c.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(caminho()), "A=1\r\nB=2\r\n");
}

TEST_F(ArquivoConfiguracao, PrimeiraGravacaoAposCarregarSoReescreveSeMudou) {
    kit::escreve_arquivo(caminho(), "A=1\r\n");
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(c.carregaArquivo());
    kit::escreve_arquivo(caminho(), "marca");
    EXPECT_TRUE(c.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(caminho()), "marca");  // the loaded text was already on disk

    // The loaded text differs from what the store would write (a comment line, "\n" endings), so
    // the first save rewrites it in the store's own form and drops the comment.
    kit::escreve_arquivo(caminho(), "# comentario\nA=1\n");
    Configuracao d("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(d.carregaArquivo());
    ASSERT_TRUE(d.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(caminho()), "A=1\r\n");
}

TEST(ConfiguracaoBases, NovaBaseRecebeOArquivo) {
    for (bool recarrega : {false, true}) {
        SCOPED_TRACE(recarrega ? "reloaded in B" : "not reloaded in B");
        kit::BaseTemporaria a;
        kit::PastaTemporaria b;
        kit::escreve_arquivo(a / "zelvaroframework.cfg", "A=1\r\nB=2\r\n");
        Configuracao c("$BASEDIR/zelvaroframework.cfg");
        ASSERT_TRUE(c.carregaArquivo());

        // The path is expanded at each use, so after the move the save goes to b. When b is
        // reloaded, the load fails for lack of a file and clears the digest but keeps the entries,
        // and the whole store is then written to b.
        configura_basedir(b.caminho().c_str());
        if (recarrega) {
            EXPECT_FALSE(c.carregaArquivo());
            EXPECT_FALSE(c.digest().has_value());
            EXPECT_EQ(c.quantidade(), 2);  // an unreadable file leaves the entries
        }
        ASSERT_TRUE(c.salvaArquivo());
        ASSERT_TRUE(kit::existe(b / "zelvaroframework.cfg"));
        EXPECT_EQ(kit::le_arquivo(b / "zelvaroframework.cfg"), "A=1\r\nB=2\r\n");
    }
}

TEST(ConfiguracaoBases, GravacaoFalhaNaoImpedeAProxima) {
    kit::PastaTemporaria raiz;
    const std::string pasta = raiz / "base";
    std::filesystem::create_directory(pasta);
    const std::string anterior = diretorio_base();
    configura_basedir(pasta.c_str());

    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    c.gravaValor("A", "1");
    std::filesystem::remove_all(pasta);
    // A failed save clears the digest, so once the folder is back the next save writes again
    // instead of taking the file as up to date.
    EXPECT_FALSE(c.salvaArquivo());
    EXPECT_FALSE(c.digest().has_value());

    std::filesystem::create_directory(pasta);
    EXPECT_TRUE(c.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(pasta + "/zelvaroframework.cfg"), "A=1\r\n");
    EXPECT_EQ(c.digest(), md5_hex("A=1\r\n"));

    configura_basedir(anterior.empty() ? nullptr : anterior.c_str());
}

// ---------------------------------------------------------------- one file, several stores

// Two stores on one file, as two processes that loaded it: the second
// changes and saves, then the first (whose copy is stale) does.
struct CasoMescla {
    const char* nome;
    const char* inicial;
    const char* primeiro;
    const char* segundo;
    const char* esperado;
};

std::ostream& operator<<(std::ostream& os, const CasoMescla& c) { return os << c.nome; }

class MesclaArquivo : public ::testing::TestWithParam<CasoMescla> {
protected:
    kit::BaseTemporaria base;
};

// The second store saves first; then the first store, whose copy is stale, saves its own changes
// on top of what the file now holds.
TEST_P(MesclaArquivo, GravacaoIntercaladaGuardaAsDuas) {
    const CasoMescla& caso = GetParam();
    const std::string caminho = base / "zelvaroframework.cfg";
    kit::escreve_arquivo(caminho, caso.inicial);
    Configuracao primeiro("$BASEDIR/zelvaroframework.cfg"), segundo("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(primeiro.carregaArquivo());
    ASSERT_TRUE(segundo.carregaArquivo());

    segundo.carregaTexto(caso.segundo);
    ASSERT_TRUE(segundo.salvaArquivo());
    primeiro.carregaTexto(caso.primeiro);
    ASSERT_TRUE(primeiro.salvaArquivo());

    EXPECT_EQ(kit::le_arquivo(caminho), caso.esperado);
    // The store that saved holds what the file holds.
    Configuracao relida("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(relida.carregaArquivo());
    EXPECT_EQ(pares(primeiro), pares(relida));
    EXPECT_EQ(primeiro.digest(), md5_hex(caso.esperado));
}

// Traced cases: keys this store did not touch take the file's values (A=9); keys it set win even
// when the value equals its stale copy (A=1); the other store's removals stay; new keys go at the
// end, first the file's in its order, then this store's in its order; a key removed and set again
// also goes to the end.
INSTANTIATE_TEST_SUITE_P(
    Casos, MesclaArquivo,
    ::testing::Values(
        CasoMescla{"ChavesDiferentes", "A=1\r\n", "P=1", "S=2", "A=1\r\nS=2\r\nP=1\r\n"},
        CasoMescla{"ChaveQueEsteNaoTocouFicaComOValorDoOutro", "A=1\r\nB=2\r\n", "B=3", "A=9",
                   "A=9\r\nB=3\r\n"},
        CasoMescla{"MesmaChaveAUltimaGravacaoVence", "A=1\r\n", "A=3", "A=2", "A=3\r\n"},
        CasoMescla{"ValorIgualAoDaCopiaAindaVence", "A=1\r\n", "A=1", "A=2", "A=1\r\n"},
        CasoMescla{"RemocaoDoOutroFica", "A=1\r\nB=2\r\nC=3\r\n", "D=4", "B=", "A=1\r\nC=3\r\nD=4\r\n"},
        CasoMescla{"RemocaoDesteSobreOArquivoNovo", "A=1\r\nB=2\r\n", "A=", "C=3", "B=2\r\nC=3\r\n"},
        CasoMescla{"RemovidaEGravadaDeNovoVaiAoFim", "A=1\r\nB=2\r\n", "A=;A=5", "C=3",
                   "B=2\r\nC=3\r\nA=5\r\n"},
        CasoMescla{"NovasDosDoisNaOrdemDeCadaUm", "A=1\r\n", "P=1;Q=2", "S=1;T=2",
                   "A=1\r\nS=1\r\nT=2\r\nP=1\r\nQ=2\r\n"}),
    [](const ::testing::TestParamInfo<CasoMescla>& info) { return std::string(info.param.nome); });

// The tokens a request stores (enciphered, as the token request hands them
// over) and a caller's change saved by another process with a stale copy:
// neither wipes the other, whichever saves first.
TEST(MesclaArquivoTokens, TokenDeUmNaoApagaChaveDoOutro) {
    // The token store loads its CRYPTO entries through carregaTexto, as the token request hands
    // them over. In either order the file never holds the plain token text and ends with five
    // keys: RUC, CODIGOINTEGRACION, the two tokens and LOG_NIVEL.
    for (bool tokenPrimeiro : {false, true}) {
        SCOPED_TRACE(tokenPrimeiro ? "token saved first" : "caller's change saved first");
        kit::BaseTemporaria base;
        kit::escreve_arquivo(base / "zelvaroframework.cfg", "RUC=80012345\r\nCODIGOINTEGRACION=42\r\n");
        Configuracao caixa("$BASEDIR/zelvaroframework.cfg"), token("$BASEDIR/zelvaroframework.cfg");
        ASSERT_TRUE(caixa.carregaArquivo());
        ASSERT_TRUE(token.carregaArquivo());

        auto guardaToken = [&] {
            Configuracao novos;
            novos.gravaValor("CRYPTO.ZELVARO_AUTH.AT80012345421", "token-de-acesso");
            novos.gravaValor("CRYPTO.ZELVARO_AUTH.RT80012345421", "token-de-renovacao");
            std::string texto;
            for (const auto& e : novos.entradas()) texto += e.chave + "=" + e.valor + "\r\n";
            token.gravaValor("ZELVARO_AUTH.AT80012345421", "NULL");
            token.carregaTexto(texto.c_str());
            ASSERT_TRUE(token.salvaArquivo());
        };
        auto mudaCaixa = [&] {
            caixa.gravaValor("LOG_NIVEL", "2");
            ASSERT_TRUE(caixa.salvaArquivo());
        };
        if (tokenPrimeiro) {
            guardaToken();
            mudaCaixa();
        } else {
            mudaCaixa();
            guardaToken();
        }

        const std::string texto = kit::le_arquivo(base / "zelvaroframework.cfg");
        EXPECT_EQ(texto.find("token-de"), std::string::npos);
        Configuracao relida("$BASEDIR/zelvaroframework.cfg");
        ASSERT_TRUE(relida.carregaArquivo());
        EXPECT_EQ(relida.pegaValor("ZELVARO_AUTH.AT80012345421"), "token-de-acesso");
        EXPECT_EQ(relida.pegaValor("ZELVARO_AUTH.RT80012345421"), "token-de-renovacao");
        EXPECT_EQ(relida.pegaValor("LOG_NIVEL"), "2");
        EXPECT_EQ(relida.pegaValor("RUC"), "80012345");
        EXPECT_EQ(relida.quantidade(), 5);
    }
}

// A value removed because it went stale (a refused token) is removed from
// the file only while the file still holds it: a newer one that another
// store (another process) saved meanwhile stays, and this store takes it.
TEST(MesclaArquivoTokens, RemocaoCondicionalGuardaOValorNovoDoOutro) {
    // removeSeValor removes a key only while the file still holds the given value. If the file is
    // unchanged, or another store saved the same value, the key goes from the store and the file.
    // If another store saved a newer value, enciphered or plain, that value stays and this store
    // takes it.
    struct Caso {
        const char* nome;
        const char* chaveGravada;   // how the other store keeps it
        const char* valorDoOutro;   // nothing: the other store saves nothing
        std::optional<std::string> esperado;
    } casos[] = {
        {"file still holds the stale value", "CRYPTO.ZELVARO_AUTH.AT1", nullptr, std::nullopt},
        {"another store saved a new one", "CRYPTO.ZELVARO_AUTH.AT1", "novo", "novo"},
        {"another store saved a new plain one", "ZELVARO_AUTH.AT1", "novo", "novo"},
        {"another store saved the same one", "CRYPTO.ZELVARO_AUTH.AT1", "velho", std::nullopt},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        kit::BaseTemporaria base;
        {
            Configuracao inicial("$BASEDIR/zelvaroframework.cfg");
            inicial.gravaValor("RUC", "80012345");
            inicial.gravaValor("CRYPTO.ZELVARO_AUTH.AT1", "velho");
            ASSERT_TRUE(inicial.salvaArquivo());
        }
        Configuracao esta("$BASEDIR/zelvaroframework.cfg"), outra("$BASEDIR/zelvaroframework.cfg");
        ASSERT_TRUE(esta.carregaArquivo());
        ASSERT_TRUE(outra.carregaArquivo());
        if (c.valorDoOutro != nullptr) {
            outra.gravaValor("CRYPTO.ZELVARO_AUTH.AT1", "NULL");
            outra.gravaValor(c.chaveGravada, c.valorDoOutro);
            ASSERT_TRUE(outra.salvaArquivo());
        }

        // It returns true in every case, whether it removed the key or took the newer value.
        EXPECT_TRUE(esta.removeSeValor("ZELVARO_AUTH.AT1", "velho"));
        EXPECT_EQ(esta.pegaValor("ZELVARO_AUTH.AT1"), c.esperado);
        Configuracao relida("$BASEDIR/zelvaroframework.cfg");
        ASSERT_TRUE(relida.carregaArquivo());
        EXPECT_EQ(relida.pegaValor("ZELVARO_AUTH.AT1"), c.esperado);
        EXPECT_EQ(relida.pegaValor("RUC"), "80012345");
    }
}

// Another process keeps the settings file's lock (stopped while it saves):
// a save, and a conditional removal, give up once their wait ends, say why
// in the log and leave the file as it was; the changes stay for the next
// save, which goes through once the lock is free.
TEST(ConfiguracaoTrava, OutroProcessoComATravaFazAGravacaoDesistirNoPrazo) {
    using namespace std::chrono_literals;
    kit::BaseTemporaria base;
    kit::LogCapturado log;
    const std::string caminho = base / "zelvaroframework.cfg";
    kit::escreve_arquivo(caminho, "A=1\r\n");
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(c.carregaArquivo());
    // The lock file next to the settings is held as another process would hold it, so every save
    // here waits for it.
    kit::TravaDeOutro outro(base / ".zelvaroframework.cfg.trava", kit::TravaDeOutro::Tipo::arquivo);
    ASSERT_TRUE(outro.travada());
    constexpr auto ESPERA = 300ms;
    // A short wait keeps the test quick; 30 s is set back before the lock is freed.
    Configuracao::defineEsperaMaxima(ESPERA);
    struct Caso {
        const char* nome;
        std::function<bool()> grava;
    };
    const Caso casos[] = {
        {"Configuracao::salvaArquivo", [&] { return c.gravaValor("B", "2") == 1 && c.salvaArquivo(); }},
        {"Configuracao::removeSeValor", [&] { return c.removeSeValor("A", "1"); }},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const auto inicio = std::chrono::steady_clock::now();
        EXPECT_FALSE(caso.grava());
        const auto duracao = std::chrono::steady_clock::now() - inicio;
        // The lower bound shows the full wait was spent; the upper bound allows 3 s of slack.
        EXPECT_GE(duracao, ESPERA);
        EXPECT_LT(duracao, ESPERA + 3s);
        EXPECT_EQ(kit::le_arquivo(caminho), "A=1\r\n");
        // The log line names the method, the file path and the reason.
        EXPECT_NE(log.novos().find(std::string(caso.nome) + " - trava do arquivo " + caminho +
                                   " nao obtida: ocupada por outro processo"),
                  std::string::npos)
            << log.novos();
    }
    Configuracao::defineEsperaMaxima(30s);
    outro.solta();
    // The B=2 change from the failed save stayed in memory and is written now; the failed
    // conditional removal left A=1 in place.
    EXPECT_TRUE(c.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(caminho), "A=1\r\nB=2\r\n");
}

// ---------------------------------------------------------------- processes

namespace processos {

// The environment carries the base folder, the key prefix, the number of keys and the size of one
// big value to the child.
constexpr const char* VAR_BASE = "ZFW_TESTE_CFG_BASE";
constexpr const char* VAR_PREFIXO = "ZFW_TESTE_CFG_PREFIXO";
constexpr const char* VAR_CHAVES = "ZFW_TESTE_CFG_CHAVES";
constexpr const char* VAR_GRANDE = "ZFW_TESTE_CFG_GRANDE";

std::string valor(const std::string& chave) { return "v-" + chave; }

// A process that loads the settings once, as the framework's start does,
// then sets and saves its own keys one by one; with VAR_GRANDE, one key
// with a value that big (so its write takes a while).
void trabalha() {
    const char* base = std::getenv(VAR_BASE);
    const char* prefixo = std::getenv(VAR_PREFIXO);
    // Run on its own (without the variables), the disabled worker skips instead of touching a real
    // settings file.
    if (base == nullptr || prefixo == nullptr) GTEST_SKIP() << "run by the ConfiguracaoProcessos tests only";
    configura_basedir(base);
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    c.carregaArquivo();
    if (const char* grande = std::getenv(VAR_GRANDE)) {
        // One value of that many 'x' bytes; the kill test uses 16 MiB, so the write leaves a
        // window before the rename.
        const std::string v(std::strtoul(grande, nullptr, 10), 'x');
        c.gravaValor(prefixo, v.c_str());
        ASSERT_TRUE(c.salvaArquivo());
        return;
    }
    // One key by default. Each key is saved on its own, so every save merges with whatever the
    // other processes wrote in between.
    const long chaves = std::strtol(std::getenv(VAR_CHAVES) ? std::getenv(VAR_CHAVES) : "1", nullptr, 10);
    for (long i = 0; i < chaves; ++i) {
        const std::string chave = prefixo + std::to_string(i);
        c.gravaValor(chave, valor(chave).c_str());
        ASSERT_TRUE(c.salvaArquivo()) << chave;
    }
}

pid_t inicia(const std::map<std::string, std::string>& extras) {
    // Starts this test binary filtered to the worker test with the extra variables and returns the
    // child's pid.
    return kit::inicia_este_programa("ConfiguracaoProcessos.DISABLED_Trabalhador", extras);
}

void espera(pid_t pid) {
    int estado = 0;
    ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
    // A failed ASSERT in the child makes it exit nonzero, so a child's failure shows up here.
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "worker " << pid << " status " << estado;
}

}  // namespace processos

TEST(ConfiguracaoProcessos, DISABLED_Trabalhador) { processos::trabalha(); }

TEST(ConfiguracaoProcessos, OutroProcessoGravaEntreCarregarESalvar) {
    kit::BaseTemporaria base;
    kit::escreve_arquivo(base / "zelvaroframework.cfg", "A=1\r\n");
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(c.carregaArquivo());

    const pid_t pid = processos::inicia({{processos::VAR_BASE, base.caminho()}, {processos::VAR_PREFIXO, "OUTRO"}});
    ASSERT_GT(pid, 0);
    processos::espera(pid);

    c.gravaValor("ESTE", "1");
    ASSERT_TRUE(c.salvaArquivo());
    // The child saved OUTRO0 between this store's load and its save; the merge keeps A, then
    // OUTRO0, then ESTE, and the store takes OUTRO0 too.
    EXPECT_EQ(kit::le_arquivo(base / "zelvaroframework.cfg"), "A=1\r\nOUTRO0=v-OUTRO0\r\nESTE=1\r\n");
    EXPECT_EQ(c.pegaValor("OUTRO0"), "v-OUTRO0");
}

TEST(ConfiguracaoProcessos, VariosProcessosGuardamTodasAsChaves) {
    kit::BaseTemporaria base;
    kit::escreve_arquivo(base / "zelvaroframework.cfg", "FIXA=1\r\n");
    constexpr int PROCESSOS = 6, CHAVES = 15;
    std::vector<pid_t> filhos;
    for (int p = 0; p < PROCESSOS; ++p) {
        const pid_t pid = processos::inicia({{processos::VAR_BASE, base.caminho()},
                                             {processos::VAR_PREFIXO, "P" + std::to_string(p) + "_"},
                                             {processos::VAR_CHAVES, std::to_string(CHAVES)}});
        ASSERT_GT(pid, 0);
        filhos.push_back(pid);
    }
    for (pid_t pid : filhos) processos::espera(pid);

    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(c.carregaArquivo());
    // 6 processes × 15 keys plus FIXA gives 91 entries; none may be lost among interleaved saves.
    EXPECT_EQ(c.quantidade(), 1 + PROCESSOS * CHAVES);
    EXPECT_EQ(c.pegaValor("FIXA"), "1");
    for (int p = 0; p < PROCESSOS; ++p) {
        for (int i = 0; i < CHAVES; ++i) {
            const std::string chave = "P" + std::to_string(p) + "_" + std::to_string(i);
            EXPECT_EQ(c.pegaValor(chave), processos::valor(chave)) << chave;
        }
    }
}

// A process killed after its new text went to the temporary file and
// before the rename: the file keeps its old text whole, and the lock goes
// with the process.
TEST(ConfiguracaoProcessos, MortoAntesDeRenomearDeixaOArquivoAntigo) {
    kit::BaseTemporaria base;
    const std::string caminho = base / "zelvaroframework.cfg";
    kit::escreve_arquivo(caminho, "A=1\r\n");
    bool apanhado = false;
    // Catching a child between its write and its rename depends on timing, so up to 10 children
    // are tried; a child's temporary file starts with ".zfw-<pid>-".
    for (int tentativa = 0; tentativa < 10 && !apanhado; ++tentativa) {
        const pid_t pid = processos::inicia({{processos::VAR_BASE, base.caminho()},
                                             {processos::VAR_PREFIXO, "GRANDE"},
                                             {processos::VAR_GRANDE, std::to_string(16u << 20)}});
        ASSERT_GT(pid, 0);
        const std::string temporario = ".zfw-" + std::to_string(pid) + "-";
        int estado = 0;
        bool terminou = false;
        // Killed as soon as its temporary file shows.
        while (!terminou) {
            bool visto = false;
            for (const std::string& nome : kit::lista(base.caminho()))
                if (nome.rfind(temporario, 0) == 0) visto = true;
            if (visto) {
                ::kill(pid, SIGKILL);
                ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
                terminou = true;
            } else {
                terminou = ::waitpid(pid, &estado, WNOHANG) == pid;
            }
        }
        // Still there after the death: the rename had not happened.
        for (const std::string& nome : kit::lista(base.caminho())) {
            if (nome.rfind(temporario, 0) == 0) {
                apanhado = true;
                std::filesystem::remove(base / nome);
            }
        }
        // If the temporary file remained, the rename never happened and the settings must hold the
        // old text; if the child finished, its new text is undone for the next try.
        if (apanhado) {
            EXPECT_EQ(kit::le_arquivo(caminho), "A=1\r\n");
        } else {
            kit::escreve_arquivo(caminho, "A=1\r\n");
        }
    }
    ASSERT_TRUE(apanhado) << "no worker was caught between its write and its rename";

    // The lock died with the process, so a new store can load and save without waiting.
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(c.carregaArquivo());
    c.gravaValor("B", "2");
    ASSERT_TRUE(c.salvaArquivo());
    EXPECT_EQ(kit::le_arquivo(caminho), "A=1\r\nB=2\r\n");
}

// ---------------------------------------------------------------- concurrency

TEST(ConfiguracaoConcorrente, QuatroLeitoresUmEscritor) {
    // One store is shared by four readers and a writer. The readers check what must always hold:
    // FIXO unchanged, SEGREDO deciphered with its leading 's', CONTADOR not negative, no empty key
    // or value, and at least two entries.
    kit::BaseTemporaria base;
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    c.gravaValor("FIXO", "fixo");
    c.gravaValor("CRYPTO.SEGREDO", "s0");
    std::atomic<int> falhas{0};
    std::atomic<bool> fim{false};

    std::vector<std::thread> leitores;
    for (int t = 0; t < 4; ++t) {
        leitores.emplace_back([&] {
            // Capped: with readers always inside, the writer may wait long.
            for (int i = 0; i < 20000 && !fim.load(); ++i) {
                if (c.pegaValor("FIXO") != "fixo") ++falhas;
                auto s = c.pegaValor("SEGREDO");
                if (!s || s->size() < 2 || (*s)[0] != 's') ++falhas;
                if (c.pegaInteiro("CONTADOR") < 0) ++falhas;
                for (const auto& e : c.entradas()) {
                    if (e.chave.empty() || e.valor.empty()) ++falhas;
                }
                if (c.textoMascarado().find("FIXO=fixo\r\n") == std::string::npos) ++falhas;
                int n = c.quantidade();
                if (n < 2) ++falhas;
                // The last index may already be gone after a writer removal; the result is
                // ignored.
                c.pegaValorIndice(n - 1);
                c.temValor("K3");
            }
        });
    }
    std::thread escritor([&] {
        for (int i = 0; i < 400; ++i) {
            const std::string v = std::to_string(i);
            c.gravaValor("CONTADOR", v.c_str());
            c.gravaValor("CRYPTO.SEGREDO", ("s" + v).c_str());
            // K0 to K6 are set or removed (i % 3 == 0 removes), so the number of entries changes
            // under the readers.
            c.gravaValor("K" + std::to_string(i % 7), i % 3 == 0 ? "NULL" : v.c_str());
            c.carregaTexto(("L=" + v + ";M=" + v).c_str());
            // Every 50 rounds a save and a reload go through the file while the readers are
            // inside.
            if (i % 50 == 0) {
                c.salvaArquivo();
                c.carregaArquivo();
            }
        }
        fim.store(true);
    });
    escritor.join();
    for (auto& l : leitores) l.join();
    EXPECT_EQ(falhas.load(), 0);
    // The last round, i = 399, set "s399".
    EXPECT_EQ(c.pegaValor("SEGREDO"), "s399");
}

// Threads with a store each on one file, as processes have: every key
// each one saved is in the file at the end.
TEST(ConfiguracaoConcorrente, LojasDeThreadsNoMesmoArquivo) {
    kit::BaseTemporaria base;
    constexpr int THREADS = 4, CHAVES = 20;
    std::vector<std::thread> grupo;
    std::atomic<int> falhas{0};
    for (int t = 0; t < THREADS; ++t) {
        grupo.emplace_back([&, t] {
            // Each thread has its own store, as a process would; all 80 keys must reach the file,
            // so merging and locking also hold between threads of one process.
            Configuracao c("$BASEDIR/zelvaroframework.cfg");
            c.carregaArquivo();
            for (int i = 0; i < CHAVES; ++i) {
                c.gravaValor("T" + std::to_string(t) + "_" + std::to_string(i), "v");
                if (!c.salvaArquivo()) ++falhas;
            }
        });
    }
    for (auto& t : grupo) t.join();
    EXPECT_EQ(falhas.load(), 0);
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(c.carregaArquivo());
    EXPECT_EQ(c.quantidade(), THREADS * CHAVES);
}

}  // namespace

namespace {

// A caller's change saved while another thread moves the store to another
// base directory and reloads it: whichever comes first, the change is in
// the file of one of the two folders once the call says it is saved.
TEST(ConfiguracaoConcorrente, MudancaSalvaDuranteRecargaDeOutraBase) {
    kit::PastaTemporaria raiz;
    // Each folder has its own file, and the reload thread switches the base between them and
    // reloads.
    const std::string pastas[2] = {raiz / "a", raiz / "b"};
    for (const auto& p : pastas) {
        std::filesystem::create_directory(p);
        kit::escreve_arquivo(p + "/zelvaroframework.cfg", "BASE=" + p + "\r\n");
    }
    const std::string anterior = diretorio_base();
    configura_basedir(pastas[0].c_str());
    Configuracao c("$BASEDIR/zelvaroframework.cfg");
    ASSERT_TRUE(c.carregaArquivo());

    std::atomic<bool> fim{false};
    std::thread recarga([&] {
        for (int i = 0; !fim.load(); ++i) {
            configura_basedir(pastas[i % 2].c_str());
            c.carregaArquivo();
        }
    });
    int perdidas = 0, falhas = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string valor = "K=" + std::to_string(i) + "\r\n";
        bool salvo = false;
        // The text is applied and saved in one call that reports through salvo; the save may land
        // in either folder, so both files are searched.
        c.carregaTextoESalva(valor.c_str(), &salvo);
        if (!salvo) ++falhas;
        // Only this thread writes: a value saved is still in its file.
        else if (kit::le_arquivo(pastas[0] + "/zelvaroframework.cfg").find(valor) == std::string::npos &&
                 kit::le_arquivo(pastas[1] + "/zelvaroframework.cfg").find(valor) == std::string::npos)
            ++perdidas;
    }
    fim = true;
    recarga.join();
    configura_basedir(anterior.empty() ? nullptr : anterior.c_str());
    EXPECT_EQ(falhas, 0);
    EXPECT_EQ(perdidas, 0);
}

}  // namespace
