// Built-in schemas, their input callbacks and schema validation.
#include "ambiente_nfe.h"

#include "nfe/esquemas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace teste_nfe;

namespace {

// Reads the reference copy of a schema from ZFW_ESQUEMAS_NFE, against which the built-in texts are
// compared.
std::string arquivo_oficial(const std::string& nome) { return kit::le_arquivo(std::string(ZFW_ESQUEMAS_NFE) + "/" + nome); }

// The converted golden NF-e with its signature skeleton: valid.
std::string nfe_valida() { return nfe_convertida(); }

}  // namespace

// Each of the four schema names must be found in the built-in table, and its content must equal
// the reference file byte for byte.
TEST(Esquemas, TabelaGuardaOsArquivosOficiais) {
    const TabelaEsquemasXSD& t = TabelaEsquemasXSD::instancia();
    for (const char* nome : {"nfe_v4.00.xsd", "leiauteNFe_v4.00.xsd", "tiposBasico_v4.00.xsd", "xmldsig-core-schema_v1.01.xsd"}) {
        auto i = t.indice(nome);
        ASSERT_TRUE(i.has_value()) << nome;
        EXPECT_EQ(t.linha(*i).conteudo, arquivo_oficial(nome)) << nome;
    }
    EXPECT_EQ(texto_leiaute_nfe(), arquivo_oficial("leiauteNFe_v4.00.xsd"));
}

// Lookup is by exact name: upper case, a "./" prefix, an unknown name and the empty name are all
// refused. esquema_corresponde returns 1 or 0, and esquema_abre returns a handle only on a match.
TEST(Esquemas, CorrespondenciaExataDeNomes) {
    struct Caso {
        const char* nome;
        int esperado;
    } casos[] = {
        {"nfe_v4.00.xsd", 1},       {"tiposBasico_v4.00.xsd", 1}, {"xmldsig-core-schema_v1.01.xsd", 1},
        {"NFE_V4.00.XSD", 0},       {"./nfe_v4.00.xsd", 0},       {"zelvaro_v4.00.xsd", 0}, {"", 0},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(esquema_corresponde(c.nome), c.esperado) << c.nome;
        void* p = esquema_abre(c.nome);
        EXPECT_EQ(p != nullptr, c.esperado == 1) << c.nome;
        // Only a handle that was opened is closed.
        if (p) esquema_fecha(p);
    }
    EXPECT_EQ(esquema_corresponde(nullptr), 0);
}

// Reads through the input callback with buffers of 1, 7, 1000 and 100000 bytes. Each call returns
// at most the buffer size, 0 marks the end, and the joined pieces must equal the file.
TEST(Esquemas, LeituraEmPedacos) {
    const std::string esperado = arquivo_oficial("xmldsig-core-schema_v1.01.xsd");
    for (int pedaco : {1, 7, 1000, 100000}) {
        void* p = esquema_abre("xmldsig-core-schema_v1.01.xsd");
        ASSERT_NE(p, nullptr);
        std::string lido;
        std::string buffer(static_cast<std::size_t>(pedaco), '\0');
        int n;
        while ((n = esquema_le(p, buffer.data(), pedaco)) > 0) {
            EXPECT_LE(n, pedaco);
            lido.append(buffer.data(), static_cast<std::size_t>(n));
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(esquema_le(p, buffer.data(), pedaco), 0);  // stays at the end
        EXPECT_EQ(esquema_fecha(p), 0);
        EXPECT_EQ(lido, esperado) << pedaco;
    }
}

// valida_xml_schema returns 1 for a valid tree, 0 for an invalid tree, -1 for an unknown schema
// name, and 0 for a null document.
TEST(Esquemas, ValidaInvalidaEDesconhecido) {
    AmbienteNFe ambiente;
    DocumentoXML valido;
    ASSERT_EQ(valido.carregaDocumento(std::string_view(nfe_valida())), 1);
    EXPECT_EQ(valida_xml_schema(valido.documento(), "nfe_v4.00.xsd"), 1);

    // Two faults: a letter in cUF and no signature.
    std::string texto = nfe_valida();
    // 13 is the length of "<cUF>35</cUF>": 5 for "<cUF>", 2 for the digits, 6 for "</cUF>".
    texto.replace(texto.find("<cUF>35</cUF>"), 13, "<cUF>3X</cUF>");
    // Erases from the start of "<Signature" to the end of "</Signature>", which is 12 bytes long,
    // so the whole element goes.
    texto.erase(texto.find("<Signature"), texto.find("</Signature>") + 12 - texto.find("<Signature"));
    DocumentoXML invalido;
    ASSERT_EQ(invalido.carregaDocumento(std::string_view(texto)), 1);
    kit::LogCapturado log;
    EXPECT_EQ(valida_xml_schema(invalido.documento(), "nfe_v4.00.xsd"), 0);
    const std::string linhas = log.novos();
    // Each schema fault gives its own "Erro xml: " line, so the two faults must give exactly two.
    EXPECT_EQ(kit::ocorrencias(linhas, "Erro xml: "), 2u) << linhas;
    EXPECT_NE(linhas.find("cUF"), std::string::npos);
    EXPECT_NE(linhas.find("Signature"), std::string::npos);

    EXPECT_EQ(valida_xml_schema(valido.documento(), "zelvaro_v4.00.xsd"), -1);
    EXPECT_EQ(valida_xml_schema(nullptr, "nfe_v4.00.xsd"), 0);
}

// Repeated validation of one tree must keep returning 1.
TEST(Esquemas, VinteValidacoesSeguidas) {
    AmbienteNFe ambiente;
    DocumentoXML d;
    ASSERT_EQ(d.carregaDocumento(std::string_view(nfe_valida())), 1);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(valida_xml_schema(d.documento(), "nfe_v4.00.xsd"), 1) << i;
}

// existem_esquemas_debug needs all three schema files in debug; with two of them it still answers
// false. The missing layout file is the one named in the log when none exist.
TEST(Esquemas, ArquivosDeDepuracaoNaBase) {
    AmbienteNFe ambiente;
    kit::LogCapturado log;
    EXPECT_FALSE(existem_esquemas_debug());
    EXPECT_NE(log.novos().find("existe_arquivo - nao existe arquivo " + (ambiente.base() / "debug/leiauteNFe_v4.00.xsd")),
              std::string::npos);
    cria_diretorio(ambiente.base() / "debug");
    for (const char* nome : {"leiauteNFe_v4.00.xsd", "tiposBasico_v4.00.xsd"})
        kit::escreve_arquivo(ambiente.base() / (std::string("debug/") + nome), arquivo_oficial(nome));
    EXPECT_FALSE(existem_esquemas_debug());
    kit::escreve_arquivo(ambiente.base() / "debug/xmldsig-core-schema_v1.01.xsd",
                         arquivo_oficial("xmldsig-core-schema_v1.01.xsd"));
    EXPECT_TRUE(existem_esquemas_debug());
}

// 6 threads each run 4 validations, alternating good and bad by the parity of t+i, for 24 runs.
// The counters only grow when the result matches the expectation, so any wrong result leaves a
// count below 12.
TEST(Esquemas, ValidacoesSimultaneasCompartilhamOEsquema) {
    AmbienteNFe ambiente;
    std::string invalido = nfe_valida();
    invalido.replace(invalido.find("<cUF>35</cUF>"), 13, "<cUF>3X</cUF>");
    std::atomic<int> validos{0}, invalidos{0};
    std::vector<std::thread> linhas;
    for (int t = 0; t < 6; ++t) {
        linhas.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                DocumentoXML d;
                const bool bom = (t + i) % 2 == 0;
                d.carregaDocumento(std::string_view(bom ? nfe_valida() : invalido));
                const int r = valida_xml_schema(d.documento(), "nfe_v4.00.xsd");
                if (r == (bom ? 1 : 0)) ++(bom ? validos : invalidos);
            }
        });
    }
    for (std::thread& l : linhas) l.join();
    EXPECT_EQ(validos.load(), 12);
    EXPECT_EQ(invalidos.load(), 12);
}
