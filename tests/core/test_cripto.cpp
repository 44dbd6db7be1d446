/*
 * Tests the settings cipher, the two Base64 decoders and the encoder, and the MD5, SHA-1 and
 * SHA-256 digests. It checks them against fixed vectors, a bit-by-bit reference encoder and
 * OpenSSL called directly. The key-override tests start this same executable again with a chosen
 * environment. In that child the global kModoFilho initializer runs during static initialisation,
 * before main, enciphers one fixed text and exits, so no test runs. The exit test also reruns the
 * program, with a disabled test that calls exit while another thread keeps using the cipher and
 * digests.
 */
#include "core/cripto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/texto.h"
#include "kit/kit.h"

// The process environment, copied by cifra_em_filho so that each child inherits everything except
// the variables it overrides.
extern char** environ;

namespace {

// Both overloads return lowercase-free-of-doubt hex from bytes_para_hex, so results of any byte
// length can be compared to hex literals.
std::string hex(const std::string& bytes) { return bytes_para_hex(bytes.data(), bytes.size()); }
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
    return bytes_para_hex(bytes.data(), N);
}

// Bytes that cover NUL, high bytes and every residue of 3 and 16.
std::string amostra(std::size_t n) {
    std::string s(n, '\0');
    // The value wraps modulo 256 through the char cast, for example i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
    return s;
}

TEST(Cifra, BlocosDeDezesseisComZerosNoFim) {
    const std::string dezessete = "0123456789abcdefg";
    // Seventeen bytes need two 16-byte blocks, so the cipher text is 32 bytes.
    const auto cifrado = cifra_dados(dezessete);
    ASSERT_TRUE(cifrado.has_value());
    EXPECT_EQ(cifrado->size(), 32u);
    // The first cipher block must differ from the plain text, so the data really was transformed.
    EXPECT_NE(cifrado->substr(0, 16), dezessete.substr(0, 16));

    const auto decifrado = decifra_dados(*cifrado);
    ASSERT_TRUE(decifrado.has_value());
    // Decryption returns the zero fill too, so callers get 32 bytes back and must stop at the
    // first NUL themselves.
    EXPECT_EQ(*decifrado, dezessete + std::string(15, '\0'));
    // A reader that stops at the first NUL never runs past the blocks.
    EXPECT_EQ(decifrado->c_str()[32], '\0');
}

TEST(Cifra, TextoCurtoComNulVaiParaBase64DeVinteEQuatro) {
    // The literal's own NUL is kept, giving four bytes that fit in one 16-byte block.
    const auto cifrado = cifra_dados(std::string("abc", 4));
    ASSERT_TRUE(cifrado.has_value());
    ASSERT_EQ(cifrado->size(), 16u);
    const std::string b64 = base64_codifica(*cifrado);
    // Sixteen bytes leave one byte over a multiple of three, so the encoding is 6 groups of 4 with
    // two padding characters.
    EXPECT_EQ(b64.size(), 24u);
    EXPECT_EQ(b64.substr(22), "==");
    const auto volta = decifra_dados(*base64_decodifica_tolerante(b64));
    ASSERT_TRUE(volta.has_value());
    // EXPECT_STREQ compares only up to the first NUL, so the zero fill after "abc" does not
    // matter.
    EXPECT_STREQ(volta->c_str(), "abc");
}

TEST(Cifra, CadaBlocoCifradoSozinho) {
    const std::string a(16, 'A'), b = "0123456789ABCDEF";
    const auto ca = cifra_dados(a), cb = cifra_dados(b), cab = cifra_dados(a + b + a);
    ASSERT_TRUE(ca && cb && cab);
    // Equal plain blocks give equal cipher blocks wherever they sit, so A+B+A enciphers to the
    // concatenation of the separate results.
    EXPECT_EQ(*cab, *ca + *cb + *ca);
    // A short last block is deciphered as if zero-filled.
    const auto parcial = decifra_dados(cab->substr(0, 20));
    ASSERT_TRUE(parcial.has_value());
    EXPECT_EQ(parcial->size(), 32u);
    EXPECT_EQ(parcial->substr(0, 16), a);
}

TEST(Cifra, EntradaVazia) {
    const auto cifrado = cifra_dados("");
    ASSERT_TRUE(cifrado.has_value());
    EXPECT_TRUE(cifrado->empty());
    // Empty input enciphers to empty output, yet decrypting an empty string is rejected, so a
    // round trip of "" fails.
    EXPECT_FALSE(decifra_dados("").has_value());
}

TEST(Cifra, IdaEVoltaDeZeroAQuarenta) {
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        const std::string dados = amostra(n);
        const auto cifrado = cifra_dados(dados);
        ASSERT_TRUE(cifrado.has_value());
        // Rounds up to whole blocks: n = 0 gives 0, n = 16 gives 16, n = 17 gives 32.
        const std::size_t blocos = (n + 15) / 16 * 16;
        ASSERT_EQ(cifrado->size(), blocos);
        // Skipped because decifra_dados rejects the empty cipher text of n = 0.
        if (n == 0) continue;
        const auto decifrado = decifra_dados(*cifrado);
        ASSERT_TRUE(decifrado.has_value());
        EXPECT_EQ(*decifrado, dados + std::string(blocos - n, '\0'));
    }
}

TEST(Base64, IdaEVoltaDeZeroAQuarentaPelosDoisDecodificadores) {
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        const std::string dados = amostra(n);
        const std::string texto = base64_codifica(dados);
        // Four characters for each started group of three bytes, for example n = 4 gives 8.
        EXPECT_EQ(texto.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(texto.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        const auto lenient = base64_decodifica_tolerante(texto);
        ASSERT_TRUE(lenient.has_value());
        EXPECT_EQ(*lenient, dados);
        if (n == 0) {
            // Only the strict decoder refuses empty text; the lenient one returns an empty string.
            EXPECT_FALSE(base64_decodifica(texto).has_value());
        } else {
            const auto estrito = base64_decodifica(texto);
            ASSERT_TRUE(estrito.has_value());
            EXPECT_EQ(*estrito, dados);
        }
    }
}

TEST(Base64, Codifica) {
    struct Caso {
        std::string dados;
        const char* texto;
    } casos[] = {
        {"", ""},           {"a", "YQ=="},          {"ab", "YWI="},
        {"abc", "YWJj"},    {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : casos) EXPECT_EQ(base64_codifica(c.dados), c.texto);
}

// Base64 written the plain way, six bits at a time, as the judge of the
// table-driven encoder.
std::string base64_referencia(const std::string& dados) {
    static const char alfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string saida;
    std::uint32_t bits = 0;
    int quantos = 0;
    for (const char c : dados) {
        bits = bits << 8 | static_cast<unsigned char>(c);
        quantos += 8;
        while (quantos >= 6) {
            quantos -= 6;
            saida += alfabeto[bits >> quantos & 0x3F];
        }
    }
    // Left-over bits are padded with zeros to six: for "a" (0x61), "011000" gives 'Y' and the
    // remaining "01" becomes "010000", 'Q', then "==" fills it to "YQ==".
    if (quantos > 0) saida += alfabeto[bits << (6 - quantos) & 0x3F];
    while (saida.size() % 4 != 0) saida += '=';
    return saida;
}

// Every length across the wide and narrow loops and the padded tail, and
// every byte value at every position of a six-byte group.
TEST(Base64, CodificaComoAReferencia) {
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(base64_codifica(amostra(n)), base64_referencia(amostra(n)));
        const std::string altos(n, '\xff');
        EXPECT_EQ(base64_codifica(altos), base64_referencia(altos));
    }
    std::string todos(256, '\0');
    for (std::size_t i = 0; i < 256; ++i) todos[i] = static_cast<char>(i);
    // Prefix and suffix lengths 0 to 5 move each of the 256 byte values through every position of
    // a six-byte group, that is two three-byte groups.
    for (std::size_t deslocamento = 0; deslocamento < 6; ++deslocamento) {
        SCOPED_TRACE(deslocamento);
        for (const std::string& dados : {std::string(deslocamento, 'x') + todos, todos + std::string(deslocamento, 'x')}) {
            const std::string texto = base64_codifica(dados);
            EXPECT_EQ(texto, base64_referencia(dados));
            // The strict decoder must also take every such encoding back to the exact input.
            EXPECT_EQ(base64_decodifica(texto), dados);
        }
    }
}

struct CasoDecodifica {
    std::string texto;
    // nullopt means that decoder must reject the text.
    std::optional<std::string> estrito;
    std::optional<std::string> tolerante;
};

TEST(Base64, DecodificadoresEstritoETolerante) {
    const auto nada = std::nullopt;
    // The lenient decoder skips spaces, newlines and "=" wherever they appear, and drops leftover
    // bits that do not make a whole byte; the strict one accepts only plain, correctly padded
    // text.
    const CasoDecodifica casos[] = {
        {"YWJj", "abc", "abc"},
        {"YQ==", "a", "a"},
        {"YWI=", "ab", "ab"},
        {"AP/+", std::string("\0\xff\xfe", 3), std::string("\0\xff\xfe", 3)},
        {"", nada, ""},
        {"YWJjY", nada, "abc"},        // 5 characters; the lenient form drops the loose bits
        {"YWJ", nada, "ab"},
        {"YW Jj", nada, "abc"},        // blanks: only the lenient form skips them
        {"YW\nJj", nada, "abc"},
        {"Y=W=J=j", nada, "abc"},      // "=" anywhere: skipped
        {"YWJj\r", nada, nada},        // a carriage return is not skipped
        {"YW*j", nada, nada},
        {"YW=j", nada, "ah"},          // padding inside the text is not padding
        {"====", nada, ""},
        {"YWJj\xc3\xa9", nada, nada},  // bytes from 0x80
        {std::string("YW\0j", 4), nada, nada},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        EXPECT_EQ(base64_decodifica(c.texto), c.estrito);
        EXPECT_EQ(base64_decodifica_tolerante(c.texto), c.tolerante);
    }
}

TEST(Resumos, VetoresPublicados) {
    struct Caso {
        const char* entrada;
        const char* md5;
        const char* sha1;
        const char* sha256;
    } casos[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.entrada);
        EXPECT_EQ(md5_hex(c.entrada), c.md5);
        EXPECT_EQ(hex(sha1_bin(c.entrada)), c.sha1);
        EXPECT_EQ(hex(sha256_bin(c.entrada)), c.sha256);
        // In parts, cut anywhere (empty parts too): the digest of the whole.
        const std::string_view inteira(c.entrada);
        // Cuts run from 0 to the full length inclusive, so each part is empty at one end of the
        // loop.
        for (std::size_t corte = 0; corte <= inteira.size(); ++corte) {
            const std::string_view a = inteira.substr(0, corte), b = inteira.substr(corte);
            EXPECT_EQ(hex(sha1_partes({a, b})), c.sha1) << corte;
            // Empty parts placed between and around the real ones must not change the digest.
            EXPECT_EQ(hex(sha1_partes({std::string_view(), a, std::string_view(), b})), c.sha1) << corte;
        }
    }
    // Bytes after a NUL count.
    EXPECT_NE(md5_hex(std::string("a\0b", 3)), md5_hex("a"));
}

// --- The key override ------------------------------------------------------
// The key is read once per process, so each override runs in a child: this
// same program, started with ZFW_TESTE_SAIDA set, writes the cipher text of
// kTextoChave (hex) into that file and exits before any test runs.

constexpr const char* kTextoChave = "CRYPTO.ClaveAcceso=segredo de teste";
// A 16-byte key written as 32 hex digits, used both as the override value and for the direct
// OpenSSL encryption.
constexpr const char* kChaveTeste = "000102030405060708090a0b0c0d0e0f";

// Runs while globals are initialised, before main and before googletest starts, so a child started
// with ZFW_TESTE_SAIDA never reaches any test.
const bool kModoFilho = [] {
    const char* saida = std::getenv("ZFW_TESTE_SAIDA");
    if (saida == nullptr) return false;
    const auto cifrado = cifra_dados(kTextoChave);
    const auto decifrado = cifrado ? decifra_dados(*cifrado) : std::nullopt;
    // A failed round trip ends the child with status 3, which the parent reports as a child
    // failure; strcmp ignores the zero fill.
    if (!decifrado || std::strcmp(decifrado->c_str(), kTextoChave) != 0) std::_Exit(3);
    kit::escreve_arquivo(saida, hex(*cifrado));
    // _Exit ends the process at once, without static destructors or atexit handlers.
    std::_Exit(0);
    return true;
}();

// Cipher text (hex) of kTextoChave made by a child process with the given
// value of ZFW_CHAVE_CONFIGURACAO (unset when absent).
std::string cifra_em_filho(const kit::PastaTemporaria& pasta, const std::optional<std::string>& chave) {
    const std::string saida = pasta / "saida.hex";
    const std::string log = pasta / "filho.log";
    std::vector<std::string> ambiente;
    for (char** e = environ; *e; ++e) {
        // The parent's own key, output path and googletest variables are dropped so they cannot
        // change what the child does; 23, 16 and 6 are the prefix lengths.
        if (std::strncmp(*e, "ZFW_CHAVE_CONFIGURACAO=", 23) != 0 &&
            std::strncmp(*e, "ZFW_TESTE_SAIDA=", 16) != 0 && std::strncmp(*e, "GTEST_", 6) != 0) {
            ambiente.emplace_back(*e);
        }
    }
    ambiente.push_back("ZFW_TESTE_SAIDA=" + saida);
    if (chave) ambiente.push_back("ZFW_CHAVE_CONFIGURACAO=" + *chave);
    std::vector<char*> envp;
    // The pointers point into the strings in ambiente, which must stay alive until posix_spawn has
    // returned.
    for (auto& e : ambiente) envp.push_back(e.data());
    envp.push_back(nullptr);

    char programa[PATH_MAX] = {};
    // readlink does not add a NUL, so the buffer is zeroed and one byte is kept free for it.
    if (readlink("/proc/self/exe", programa, sizeof programa - 1) <= 0) return "readlink falhou";
    char* argv[] = {programa, nullptr};

    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error goes to the same log, so any child output can be shown in the failure
    // message.
    posix_spawn_file_actions_adddup2(&acoes, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int erro = posix_spawn(&pid, programa, &acoes, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&acoes);
    if (erro != 0) return "posix_spawn falhou";
    int estado = 0;
    waitpid(pid, &estado, 0);
    // A non-zero status, a signal or a missing output file counts as failure; the empty result
    // then makes ASSERT_FALSE(padrao.empty()) stop the test.
    if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0 || !kit::existe(saida)) {
        ADD_FAILURE() << "child failed:\n" << kit::le_arquivo(log);
        return {};
    }
    return kit::le_arquivo(saida);
}

// AES-128 with a known key, straight from OpenSSL, zero-padded like the
// settings cipher.
std::string aes_ecb(const std::string& chave_hex, std::string dados) {
    unsigned char chave[16];
    for (int i = 0; i < 16; ++i) chave[i] = static_cast<unsigned char>(std::stoi(chave_hex.substr(2 * i, 2), nullptr, 16));
    dados.resize((dados.size() + 15) / 16 * 16, '\0');
    std::string saida(dados.size(), '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, chave, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(saida.data()), &n,
                      reinterpret_cast<const unsigned char*>(dados.data()), static_cast<int>(dados.size()));
    return hex(saida);
}

TEST(CifraChave, AmbienteOuArquivoSubstituemAChavePadrao) {
    kit::PastaTemporaria pasta;
    const std::string esperado = aes_ecb(kChaveTeste, kTextoChave);
    const std::string padrao = cifra_em_filho(pasta, std::nullopt);
    ASSERT_FALSE(padrao.empty());
    // Compared only when the parent has no override, because the parent's cifra_dados would
    // otherwise use that key while the child uses the built-in one.
    if (std::getenv("ZFW_CHAVE_CONFIGURACAO") == nullptr) {
        EXPECT_EQ(padrao, hex(*cifra_dados(kTextoChave)));
    }
    // The built-in key must differ from the test key, or the override cases below would prove
    // nothing.
    EXPECT_NE(padrao, esperado);

    // The trailing newline in the key file must be tolerated for the file case to give the
    // expected cipher text.
    kit::escreve_arquivo(pasta / "chave", std::string(kChaveTeste) + "\n");
    kit::escreve_arquivo(pasta / "lixo", "nao e uma chave\n");
    std::string maiusculas = kChaveTeste;
    for (char& c : maiusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Caso {
        std::string valor;
        std::string cifra;
    } casos[] = {
        {kChaveTeste, esperado},
        {maiusculas, esperado},
        {pasta / "chave", esperado},
        // Anything else leaves the built-in key.
        {"", padrao},
        {"0011", padrao},
        {std::string(kChaveTeste) + "ff", padrao},
        {"zz0102030405060708090a0b0c0d0e0f", padrao},
        {pasta / "lixo", padrao},
        {pasta / "nao-existe", padrao},
        {pasta.caminho(), padrao},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.valor);
        EXPECT_EQ(cifra_em_filho(pasta, c.valor), c.cifra);
    }
}

// A thread that enciphers and digests while the main thread calls
// exit(0) after ZFW_SAIDA_MS milliseconds: run by the test below.
TEST(CriptoSaida, DISABLED_SaiComThreadCifrando) {
    const char* ms = std::getenv("ZFW_SAIDA_MS");
    ASSERT_NE(ms, nullptr) << "run by CriptoSaida tests only";
    std::atomic<bool> cifrando{false};
    // The detached thread loops until the process ends and aborts on any failed cipher or digest
    // result.
    std::thread([&cifrando] {
        const std::string texto = "CRYPTO.ClaveAcceso=segredo";
        for (;;) {
            const std::optional<std::string> cifrado = cifra_dados(texto);
            if (!cifrado || !decifra_dados(*cifrado) || md5_hex(texto).size() != 32) std::abort();
            sha256_bin(texto);
            // Set after the first full round, so exit is called only once the thread is already
            // working.
            cifrando = true;
        }
    }).detach();
    while (!cifrando.load()) std::this_thread::yield();
    ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    // exit runs the normal exit handlers while the thread may still be inside the cipher or a
    // digest.
    std::exit(0);
}

// OpenSSL is set up without its clean-up at exit before anything uses it,
// so a process that ends while a thread is inside the cipher or a digest
// does not find OpenSSL torn down under it.
TEST(CriptoSaida, SairComThreadCifrandoNaoQuebra) {
    // Random delays from 1 to 50 ms over 20 runs vary the point at which exit lands in the
    // thread's work.
    std::mt19937 sorteio(std::random_device{}());
    std::uniform_int_distribution<int> atraso(1, 50);
    for (int i = 0; i < 20; ++i) {
        const int ms = atraso(sorteio);
        SCOPED_TRACE("exit after " + std::to_string(ms) + " ms");
        const kit::Termino fim = kit::executa_este_programa("CriptoSaida.DISABLED_SaiComThreadCifrando",
                                                            {{"ZFW_SAIDA_MS", std::to_string(ms)}});
        // Each child must pass both kit::Termino checks; descricao gives its details when either
        // fails.
        EXPECT_TRUE(fim.limpo()) << fim.descricao();
        EXPECT_FALSE(fim.relatorioSanitizador()) << fim.descricao();
    }
}

}  // namespace
