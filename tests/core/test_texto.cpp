#include "core/texto.h"

#include "core/da_thread.h"
#include "core/memoria_reusada.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Heap text owned by the test.
struct TextoC {
    char* p = nullptr;
    explicit TextoC(const char* inicial) {
        if (inicial) p = strdup(inicial);
    }
    ~TextoC() { std::free(p); }
    TextoC(const TextoC&) = delete;
    TextoC& operator=(const TextoC&) = delete;
};

struct Buffer : BufferTexto {
    Buffer() : BufferTexto{} {}
    ~Buffer() { std::free(dados); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

struct CasoFastcat {
    const char* destino;
    const char* fonte;
    int retorno;
    const char* resultado;  // NULL: the destination stays NULL
};

TEST(Fastcat, AnexaEDevolveTamanhoMaisUm) {
    const CasoFastcat casos[] = {
        {nullptr, "", 1, ""},
        {nullptr, "abc", 4, "abc"},
        {"abc", nullptr, 3, "abc"},
        {nullptr, nullptr, 0, nullptr},
        {"ab", "cd", 5, "abcd"},
        {"", "", 1, ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.destino ? c.destino : "NULL") + " + " + (c.fonte ? c.fonte : "NULL"));
        TextoC t(c.destino);
        EXPECT_EQ(FASTCAT(&t.p, c.fonte), c.retorno);
        if (c.resultado == nullptr) {
            EXPECT_EQ(t.p, nullptr);
        } else {
            ASSERT_NE(t.p, nullptr);
            EXPECT_STREQ(t.p, c.resultado);
        }
    }
}

TEST(Sprintcat, FormataEAnexa) {
    TextoC t("ab");
    EXPECT_EQ(SPRINTCAT(&t.p, "%d-%s", 7, "x"), 6);
    EXPECT_STREQ(t.p, "ab7-x");

    // Longer than the format plus 50 bytes: formatted a second time, whole.
    const std::string longo(300, 'z');
    EXPECT_EQ(SPRINTCAT(&t.p, "[%s]%d", longo.c_str(), 42), static_cast<int>(5 + 302 + 2 + 1));
    EXPECT_EQ(std::string(t.p), "ab7-x[" + longo + "]42");

    TextoC vazio(nullptr);
    EXPECT_EQ(SPRINTCAT(&vazio.p, "%s", ""), 1);
    EXPECT_STREQ(vazio.p, "");
}

TEST(Sprintcat, FormatoNuloNaoMudaNada) {
    TextoC t("ab");
    char* antes = t.p;
    EXPECT_EQ(SPRINTCAT(&t.p, nullptr), 0);
    EXPECT_EQ(t.p, antes);
    EXPECT_STREQ(t.p, "ab");
}

TEST(Insere, PrimeiroUsoECrescimento) {
    Buffer b;
    EXPECT_EQ(Insere(&b, "0123456789", 10), 10);
    EXPECT_EQ(b.capacidade, 11u);
    EXPECT_EQ(b.usado, 10u);
    EXPECT_EQ(Insere(&b, "abcde", 5), 5);
    EXPECT_EQ(b.capacidade, 22u);
    EXPECT_EQ(b.usado, 15u);
    EXPECT_STREQ(b.dados, "0123456789abcde");

    // More than doubling gives: exactly what is needed.
    const std::string grande(100, 'x');
    EXPECT_EQ(Insere(&b, grande.data(), 100), 100);
    EXPECT_EQ(b.capacidade, 116u);
    EXPECT_EQ(std::string(b.dados), "0123456789abcde" + grande);

    // Bytes with NULs are kept as bytes.
    b.usado = 0;
    EXPECT_EQ(Insere(&b, "a\0b", 3), 3);
    EXPECT_EQ(std::string(b.dados, b.usado), std::string("a\0b", 3));
    EXPECT_EQ(b.dados[3], '\0');
}

TEST(Insere, BytesNulosOuTamanhoNegativo) {
    Buffer b;
    // A first use with length -1 reserves the large block.
    EXPECT_EQ(Insere(&b, nullptr, -1), 0);
    EXPECT_EQ(b.capacidade, 0x80000u);
    EXPECT_EQ(b.usado, 0u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(Insere(&b, "abc", -5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FALHA MALLOC Insere\n");
    EXPECT_EQ(b.usado, 0u);
    EXPECT_EQ(Insere(&b, "abc", 3), 3);
    EXPECT_STREQ(b.dados, "abc");
}

TEST(InsereFormatado, PrimeiroUsoEDobraQuandoNaoCabe) {
    Buffer b;
    EXPECT_EQ(InsereFormatado(&b, "%s=%d;", "a", 1), 4);
    EXPECT_EQ(b.capacidade, 0x80000u);
    EXPECT_EQ(InsereFormatado(&b, "%s", "xy"), 2);
    EXPECT_STREQ(b.dados, "a=1;xy");

    // A text that does not fit doubles the block until it does.
    const std::string grande(0x80000, 'g');
    EXPECT_EQ(InsereFormatado(&b, "%s", grande.c_str()), 0x80000);
    EXPECT_EQ(b.capacidade, 0x100000u);
    EXPECT_EQ(b.usado, 6u + 0x80000u);
    EXPECT_EQ(std::string(b.dados, 6), "a=1;xy");
    EXPECT_EQ(std::strlen(b.dados), b.usado);

    EXPECT_EQ(InsereFormatado(&b, nullptr), 0);
    EXPECT_EQ(b.usado, 6u + 0x80000u);
}

// The address-space limit makes the next large allocation fail.
class LimiteDeMemoria {
public:
    explicit LimiteDeMemoria(rlim_t folga) {
        getrlimit(RLIMIT_AS, &anterior_);
        rlimit novo = anterior_;
        novo.rlim_cur = tamanho_atual() + folga;
        ativo_ = setrlimit(RLIMIT_AS, &novo) == 0;
    }
    ~LimiteDeMemoria() { setrlimit(RLIMIT_AS, &anterior_); }
    bool ativo() const { return ativo_; }

private:
    static rlim_t tamanho_atual() {
        std::ifstream status("/proc/self/status");
        std::string linha;
        while (std::getline(status, linha)) {
            if (linha.rfind("VmSize:", 0) == 0) return std::strtoull(linha.c_str() + 7, nullptr, 10) * 1024;
        }
        return 0;
    }
    rlimit anterior_{};
    bool ativo_ = false;
};

TEST(Insere, FalhaAoCrescerMantemOConteudo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve the address space this test limits";
#else
    constexpr int kGrande = 256 << 20;
    char* fonte = static_cast<char*>(std::calloc(kGrande, 1));  // untouched pages
    ASSERT_NE(fonte, nullptr);
    Buffer b;
    ASSERT_EQ(Insere(&b, "conteudo", 8), 8);
    ASSERT_EQ(InsereFormatado(&b, "%s", "!"), 1);
    {
        LimiteDeMemoria limite(64 << 20);
        ASSERT_TRUE(limite.ativo());
        EXPECT_EQ(Insere(&b, fonte, kGrande), 0);
        EXPECT_EQ(InsereFormatado(&b, "%*s", kGrande, "x"), 0);
    }
    std::free(fonte);
    ASSERT_NE(b.dados, nullptr);
    EXPECT_STREQ(b.dados, "conteudo!");
    EXPECT_EQ(b.usado, 9u);
    // The buffer stays usable.
    EXPECT_EQ(Insere(&b, "?", 1), 1);
    EXPECT_STREQ(b.dados, "conteudo!?");
#endif
}

TEST(DivideTexto, CamposEntreDelimitadores) {
    struct Caso {
        const char* texto;
        const char* delimitadores;
        std::vector<std::string> campos;
    } casos[] = {
        {"a;;b", ";", {"a", "", "b"}},
        {"", ";", {""}},
        {"a|b|", "|", {"a", "b", ""}},
        {"x,y;z", ",;", {"x", "y", "z"}},
        {"sem", ";", {"sem"}},
        {";", ";", {"", ""}},
        {"a;b", "", {"a;b"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        EXPECT_EQ(divide_texto(c.texto, c.delimitadores), c.campos);
    }
}

TEST(AparaTexto, RemoveEspacosDasPontas) {
    struct Caso {
        std::string entrada, saida;
    } casos[] = {
        {" \t\r\n abc \r\n\v\f", "abc"},
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
        {"\xA0x\xA0", "\xA0x\xA0"},  // bytes from 0x80 are not white space
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.entrada);
        std::string texto = c.entrada;
        EXPECT_EQ(&apara_texto(texto), &texto);
        EXPECT_EQ(texto, c.saida);
        EXPECT_EQ(apara(c.entrada), c.saida);
    }
}

TEST(MascaraSegredo, MantemPontasConformeOTamanho) {
    struct Caso {
        const char *entrada, *saida;
    } casos[] = {
        {"", ""},
        {"abcd", "****"},
        {"abcde", "a***e"},
        {"123456789", "1*******9"},
        {"0123456789", "01******89"},
        {"abcdefghijk", "ab*******jk"},
        {"abcdefghijkl", "abc******jkl"},
        {"abcdefghijklmnopqrst", "abc**************rst"},
    };
    for (const auto& c : casos) EXPECT_EQ(mascara_segredo(c.entrada), c.saida) << c.entrada;
}

TEST(EscapaEComercial, CadaEComercialViraEntidade) {
    struct Caso {
        const char* entrada;
        const char* saida;
        int quantidade;
    } casos[] = {
        {"a&b&&c", "a&amp;b&amp;&amp;c", 3},
        {"abc", "abc", 0},
        {"&amp;", "&amp;amp;", 1},
        {"", "", 0},
    };
    for (const auto& c : casos) {
        int n = -1;
        EXPECT_EQ(escapa_e_comercial(c.entrada, &n), c.saida);
        EXPECT_EQ(n, c.quantidade) << c.entrada;
    }
}

TEST(Latin1Utf8, ConverteSoOQueNaoEhUtf8) {
    struct Caso {
        std::string entrada, saida;
    } casos[] = {
        {"\xE9", "\xC3\xA9"},
        {"abc", "abc"},
        {"Asunci\xC3\xB3n", "Asunci\xC3\xB3n"},  // already UTF-8: unchanged
        {"\xFF" "A\x80", "\xC3\xBF" "A\xC2\x80"},
        // One invalid byte makes the whole text Latin-1.
        {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},              // overlong form
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
        {"", ""},
    };
    for (const auto& c : casos) EXPECT_EQ(latin1_para_utf8(c.entrada), c.saida) << c.entrada;
}

TEST(Utf8Latin1, PontosAcimaDeFFViramInterrogacao) {
    struct Caso {
        std::string entrada, saida;
    } casos[] = {
        {"Asunci\xC3\xB3n", "Asunci\xF3n"},
        {"\xE2\x82\xAC 10", "? 10"},
        {"\xF0\x9F\x98\x80", "?"},
        {"\xE9x", "\xE9x"},    // invalid bytes pass as they are
        {"\xE2\x82", "\xE2\x82"},  // cut sequence
        {"", ""},
    };
    for (const auto& c : casos) EXPECT_EQ(utf8_para_latin1(c.entrada), c.saida) << c.entrada;

    std::string todos;
    for (int i = 1; i < 256; ++i) todos.push_back(static_cast<char>(i));
    EXPECT_EQ(utf8_para_latin1(latin1_para_utf8(todos)), todos);
}

TEST(BytesParaHex, DoisDigitosMinusculosPorByte) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
    EXPECT_EQ(bytes_para_hex(bytes, 2), "00ab");
    EXPECT_EQ(bytes_para_hex(bytes, 4), "00ab0ff0");
    EXPECT_EQ(bytes_para_hex(bytes, 0), "");
    EXPECT_EQ(bytes_para_hex(nullptr, 4), "");
}

TEST(ConverteAtoi, ComoAtoiSemEstourar) {
    struct Caso {
        const char* texto;
        std::int32_t valor;
    } casos[] = {
        {"42", 42},
        {"  -17abc", -17},
        {"+5", 5},
        {"\t\n\v\f\r 12", 12},
        {"007", 7},
        {"abc", 0},
        {"", 0},
        {"- 3", 0},
        {"0x1A", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(converte_atoi(c.texto), c.valor) << c.texto;
        EXPECT_EQ(converte_atoi(std::string_view(c.texto)), c.valor) << c.texto;
    }
    EXPECT_EQ(converte_atoi(static_cast<const char*>(nullptr)), 0);
    // A view stops where it ends, not at a NUL further on.
    EXPECT_EQ(converte_atoi(std::string_view("12345", 2)), 12);
}

TEST(FormataTexto, CurtoELongo) {
    EXPECT_EQ(formata_texto("%s=%03d", "n", 7), "n=007");
    EXPECT_EQ(formata_texto("%s", ""), "");
    const std::string longo(1000, 'L');
    EXPECT_EQ(formata_texto("<%s>", longo.c_str()), "<" + longo + ">");
}


}  // namespace

// Buffers kept per thread between builds (core/memoria_reusada.h).
namespace reuso {

using namespace memoria_reusada;

// Each test starts and ends with the calling thread's cache empty.
class MemoriaReusada : public ::testing::Test {
protected:
    void SetUp() override { esvazia(); }
    void TearDown() override { esvazia(); }
};

TEST_F(MemoriaReusada, BlocoDevolvidoServeOProximoPedidoParecido) {
    struct Caso {
        std::size_t dado, pedido;
        bool mesmo;
    };
    // A kept block serves what it holds, unless it is more than twice the
    // request (a small holder must not keep a big block); a block under
    // BLOCO_MINIMO is not kept at all.
    const Caso casos[] = {
        {200u << 10, 200u << 10, true},
        {200u << 10, 150u << 10, true},
        {200u << 10, 101u << 10, true},
        {200u << 10, 60u << 10, false},
        {200u << 10, 210u << 10, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.dado) + " -> " + std::to_string(c.pedido));
        void* a = toma_bloco(c.dado);
        ASSERT_GE(tamanho_bloco(a), c.dado);
        std::memset(a, 1, c.dado);  // written through: the whole block is ours
        devolve_bloco(a);
        ASSERT_EQ(estado().blocos, 1u);
        void* b = toma_bloco(c.pedido);
        EXPECT_GE(tamanho_bloco(b), c.pedido);
        EXPECT_EQ(a == b, c.mesmo);
        devolve_bloco(b);
        esvazia();
    }
    devolve_bloco(toma_bloco(BLOCO_MINIMO / 2));
    EXPECT_EQ(estado().blocos, 0u);
}

TEST_F(MemoriaReusada, GuardaDentroDosLimitesEOResto) {
    // More blocks than MAXIMO_BLOCOS, and more bytes than BYTES_MAXIMOS.
    std::vector<void*> blocos;
    for (std::size_t i = 0; i < MAXIMO_BLOCOS + 4; ++i) blocos.push_back(toma_bloco(64u << 10));
    for (std::size_t i = 0; i < 6; ++i) blocos.push_back(toma_bloco(BYTES_MAXIMOS / 4));
    blocos.push_back(toma_bloco(BYTES_MAXIMOS + 1));  // never kept
    for (void* b : blocos) devolve_bloco(b);
    Estado e = estado();
    EXPECT_LE(e.blocos, MAXIMO_BLOCOS);
    EXPECT_LE(e.bytes, BYTES_MAXIMOS);
    // Larger blocks displaced smaller ones: the big ones are there.
    void* grande = toma_bloco(BYTES_MAXIMOS / 4);
    EXPECT_TRUE(std::find(blocos.begin(), blocos.end(), grande) != blocos.end());
    devolve_bloco(grande);

    std::vector<std::string> textos;
    for (std::size_t i = 0; i < MAXIMO_TEXTOS + 3; ++i) textos.push_back(toma_texto(100u << 10));
    for (std::string& t : textos) devolve_texto(std::move(t));
    e = estado();
    EXPECT_LE(e.textos, MAXIMO_TEXTOS);
    EXPECT_LE(e.bytes, BYTES_MAXIMOS);
    esvazia();
    e = estado();
    EXPECT_EQ(e.blocos + e.textos + e.bytes, 0u);
}

TEST_F(MemoriaReusada, TextoCompartilhadoSoVoltaQuandoNinguemOTem) {
    std::string texto = toma_texto(100u << 10);
    texto.assign(90u << 10, 'x');
    const char* dados = texto.data();
    std::shared_ptr<const std::string> primeiro = compartilha(std::move(texto));
    std::shared_ptr<const std::string> copia = primeiro;
    primeiro.reset();
    {
        // Still owned by the copy: never handed out.
        std::string outro = toma_texto(100u << 10);
        EXPECT_NE(outro.data(), dados);
        EXPECT_EQ(copia->size(), 90u << 10);
        EXPECT_EQ((*copia)[0], 'x');
    }
    EXPECT_EQ(estado().textos, 0u);
    copia.reset();
    EXPECT_EQ(estado().textos, 1u);
    // Its last owner let it go: the next text of that size is it, empty.
    std::string proximo = toma_texto(100u << 10);
    EXPECT_EQ(proximo.data(), dados);
    EXPECT_TRUE(proximo.empty());
    devolve_texto(std::move(proximo));
}

TEST_F(MemoriaReusada, CadaThreadTemOSeu) {
    void* meu = toma_bloco(200u << 10);
    devolve_bloco(meu);
    // Another thread never gets this thread's kept block; what it keeps
    // is freed when it ends (the sanitizer build sees a leak otherwise),
    // and a text whose last owner is on it goes to its cache.
    std::string texto = toma_texto(100u << 10);
    auto compartilhado = compartilha(std::move(texto));
    void* doOutro = nullptr;
    std::size_t textosNoOutro = 0;
    std::thread t([&] {
        doOutro = toma_bloco(200u << 10);
        devolve_bloco(doOutro);
        compartilhado.reset();
        textosNoOutro = estado().textos;
        devolve_bloco(toma_bloco(300u << 10));
    });
    t.join();
    EXPECT_NE(doOutro, meu);
    EXPECT_EQ(textosNoOutro, 1u);
    EXPECT_EQ(toma_bloco(200u << 10), meu);
    devolve_bloco(meu);
    // This thread's cache did not get the text the other thread let go.
    EXPECT_EQ(estado().textos, 0u);
}

}  // namespace reuso

// One object per thread (core/da_thread.h).
namespace da_thread_teste {

struct Contado {
    static inline std::atomic<int> vivos{0};
    Contado() { ++vivos; }
    ~Contado() { --vivos; }
    int usos = 0;
};

// Destroyed at the thread's end after the holder's object (thread-local
// objects go in reverse order of their making), it calls in as a buffer
// let go at that moment would.
struct ChamaNoFim {
    Contado** visto = nullptr;
    Contado** existente = nullptr;
    ~ChamaNoFim() {
        *visto = da_thread::Objeto<Contado>::obtem();
        *existente = da_thread::Objeto<Contado>::existente();
    }
};

TEST(DaThread, UmPorThreadFeitoNoUsoEDesfeitoNoFim) {
    Contado* aqui = da_thread::Objeto<Contado>::obtem();
    ASSERT_NE(aqui, nullptr);
    EXPECT_EQ(da_thread::Objeto<Contado>::obtem(), aqui);
    const int antes = Contado::vivos;

    Contado* noOutro = nullptr;
    Contado* antesDeFazer = aqui;
    Contado* vistoNoFim = aqui;
    Contado* existenteNoFim = aqui;
    std::thread t([&] {
        thread_local ChamaNoFim fim;
        fim.visto = &vistoNoFim;
        fim.existente = &existenteNoFim;
        // Made after `fim`, so gone before it.
        antesDeFazer = da_thread::Objeto<Contado>::existente();
        noOutro = da_thread::Objeto<Contado>::obtem();
        ++noOutro->usos;
    });
    t.join();
    EXPECT_EQ(antesDeFazer, nullptr);
    EXPECT_NE(noOutro, nullptr);
    EXPECT_NE(noOutro, aqui);
    // Gone with its thread; a call during the thread's end after that gets
    // nothing and makes nothing again.
    EXPECT_EQ(Contado::vivos, antes);
    EXPECT_EQ(vistoNoFim, nullptr);
    EXPECT_EQ(existenteNoFim, nullptr);
    EXPECT_EQ(aqui->usos, 0);
}

}  // namespace da_thread_teste
