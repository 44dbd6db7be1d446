// The SIFEN DE XML of whole builds: each fixture of the shared kit and a
// kitchen-sink document give exactly their reviewed golden file, and every
// golden DE passes the official schema.
#include "test_de_xml_apoio.h"

#include "kit/pulo.h"

#include "core/cripto.h"
#include "core/arquivos.h"
#include "core/memoria_reusada.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>

using teste_de::AmbienteDE;

namespace {

struct CasoGolden {
    const char* envio;        // tests/fixtures/envio/<envio>.json
    bool duasAtividades;      // economic activities of the "PY" record
    const char* ultimoNumero;  // stored last number of the reference invoice, or none
    bool comCompPub;          // holds "gCompPub" (see erros_esquema)
};

// The invoice is numbered as in the reference derivation of its CDC (last
// number 41, so 0000042); the other documents keep their own numbers.
const CasoGolden GOLDENS[] = {
    {"factura", false, "41", false},
    {"nota_credito", false, nullptr, false},
    {"nota_remision", false, nullptr, false},
    {"autofactura", false, nullptr, false},
    {"completo", true, nullptr, true},
};

void PrintTo(const CasoGolden& caso, std::ostream* saida) { *saida << caso.envio; }

class GoldenDE : public ::testing::TestWithParam<CasoGolden> {};

TEST_P(GoldenDE, XmlIgualAoGoldenEValidoNoEsquema) {
    const CasoGolden& caso = GetParam();
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente,
                                 caso.duasAtividades ? teste_xml::duas_atividades() : teste_xml::uma_atividade());
    if (caso.ultimoNumero != nullptr) {
        ASSERT_TRUE(grava_valor_registro(teste_de::NOME_NUMERO_FACTURA, caso.ultimoNumero));
    }

    auto de = teste_xml::constroi(kit::fixture(std::string("envio/") + caso.envio + ".json"));
    ASSERT_EQ(de->codigoErro(), 0u) << de->mensagemErro().value_or("");
    ASSERT_TRUE(de->xml().has_value());
    EXPECT_TRUE(teste_xml::igual_ao_golden(caso.envio, *de->xml()));
    EXPECT_EQ(teste_xml::junta(teste_xml::erros_esquema(*de->xml(), caso.comCompPub)), "");

    // The finished JSON carries the same XML.
    auto base64 = pega_texto_json(de->documentoFinal()->valor(), "/XMLBase64");
    ASSERT_TRUE(base64.has_value());
    EXPECT_EQ(base64_decodifica(*base64), de->xml());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenDE, ::testing::ValuesIn(GOLDENS),
                         [](const ::testing::TestParamInfo<CasoGolden>& info) {
                             return std::string(info.param.envio);
                         });

// The reference invoice's golden carries the CDC derived by hand from the
// CDC rules (number 0000042, security code 123456789, check digit 4).
TEST(GoldenDEReferencia, FacturaTemOCdcDeReferencia) {
    const std::string xml = teste_xml::golden("factura");
    EXPECT_NE(xml.find("<DE Id=\"01800123450001001000004222023013111234567894\"><dDVId>4</dDVId>"),
              std::string::npos);
    EXPECT_NE(xml.find("<dNumDoc>0000042</dNumDoc>"), std::string::npos);
    EXPECT_NE(xml.find("<dCodSeg>123456789</dCodSeg>"), std::string::npos);
}

// The kitchen sink must stay what it is: every group of the DE, two items,
// a cheque-only and a card-only payment, two economic activities.
TEST(GoldenDEReferencia, CompletoTemTodosOsGrupos) {
    const std::string xml = teste_xml::golden("completo");
    auto conta = [&](const std::string& marca) {
        std::size_t n = 0;
        for (std::size_t p = xml.find(marca); p != std::string::npos; p = xml.find(marca, p + 1)) ++n;
        return n;
    };
    // "gOblAfe" is absent on purpose: no input key fills it.
    for (const char* grupo :
         {"gOpeDE",   "gTimb",      "gDatGralOpe", "gOpeCom",   "gEmis",     "gActEco",         "gRespDE",
          "gDatRec",  "gDtipDE",    "gCamFE",      "gCompPub",  "gCamAE",    "gCamNCDE",        "gCamNRE",
          "gCamCond", "gPaConEIni", "gPagTarCD",   "gPagCheq",  "gPagCred",  "gCuotas",         "gCamItem",
          "gValorItem", "gValorRestaItem", "gCamIVA", "gRasMerc", "gVehNuevo", "gCamEsp",       "gGrupEner",
          "gGrupSeg", "gGrupPolSeg", "gGrupSup",   "gGrupAdi",  "gTransp",   "gCamSal",         "gCamEnt",
          "gVehTras", "gCamTrans",  "gTotSub",     "gCamGen",   "gCamCarg",  "gCamDEAsoc"})
        EXPECT_GE(conta(std::string("<") + grupo + ">"), 1u) << grupo;
    EXPECT_EQ(conta("<gActEco>"), 2u);
    EXPECT_EQ(conta("<cActEco>"), 2u);
    EXPECT_EQ(conta("<gCamItem>"), 2u);
    EXPECT_EQ(conta("<gPaConEIni>"), 2u);
    EXPECT_EQ(conta("<gPagTarCD>"), 1u);
    EXPECT_EQ(conta("<gPagCheq>"), 1u);
    // Each payment holds one of the two.
    const std::size_t cheque = xml.find("<gPagCheq>");
    const std::size_t cartao = xml.find("<gPagTarCD>");
    const std::size_t segundoPagamento = xml.find("<gPaConEIni>", xml.find("<gPaConEIni>") + 1);
    EXPECT_LT(cheque, segundoPagamento);
    EXPECT_GT(cartao, segundoPagamento);
}

// The places where the tree follows the official schema instead of the
// older layout of this document: each older form, put back into the
// kitchen sink, is rejected by the schema (and the schema check is real).
TEST(GoldenDEReferencia, FormasAntigasSaoRejeitadasPeloEsquema) {
    const std::string golden = teste_xml::golden("completo");
    ASSERT_EQ(teste_xml::junta(teste_xml::erros_esquema(golden, true)), "");
    // Replaces `de` by `para`, then puts `insercao` right before `ancora`.
    struct Troca {
        const char* nome;
        std::string de;
        std::string para;
        std::string ancora = {};
        std::string insercao = {};
    };
    const std::string cota = "<cMoneCuo>USD</cMoneCuo><dDMoneCuo>US Dollar</dDMoneCuo>";
    const std::string vigencia =
        "<dFecIniVig>2023-02-01T00:00:00</dFecIniVig><dFecFinVig>2024-01-31T23:59:59</dFecFinVig>";
    const std::size_t vnInicio = golden.find("<gVehNuevo>");
    const std::size_t vnFim = golden.find("</gVehNuevo>") + std::string("</gVehNuevo>").size();
    ASSERT_NE(vnInicio, std::string::npos);
    const std::string veiculo = golden.substr(vnInicio, vnFim - vnInicio);
    const Troca trocas[] = {
        {"peso da carga", "<dTotPesMerc>12</dTotPesMerc>", "<dTotVolPes>12</dTotVolPes>"},
        {"segundo desconto global", "<dTotOpeGs>7081485</dTotOpeGs>",
         "<dTotOpeGs>7081485</dTotOpeGs><dDescGloItem>0.5</dDescGloItem>"},
        {"duas atividades num grupo", "</dDesActEco></gActEco><gActEco><cActEco>", "</dDesActEco><cActEco>"},
        {"moeda depois do valor da cota", cota + "<dMonCuota>500</dMonCuota>", "<dMonCuota>500</dMonCuota>" + cota},
        {"codigo interno antes da vigencia", vigencia + "<dCodInt>A-1001</dCodInt>",
         "<dCodInt>A-1001</dCodInt>" + vigencia},
        {"comissao no fim dos totais", "<dRedon>0.3</dRedon><dComi>10</dComi>", "<dRedon>0.3</dRedon>", "</gTotSub>",
         "<dComi>10</dComi>"},
        {"importador no rastreio", "<dNumReg>RP-1234</dNumReg>",
         "<dNomImp>Importadora Sur</dNomImp><dNumReg>RP-1234</dNumReg>"},
        {"veiculo novo entre os setores", veiculo + "</gCamItem>", "</gCamItem>", "<gGrupEner>", veiculo},
    };
    for (const Troca& t : trocas) {
        SCOPED_TRACE(t.nome);
        std::string xml = golden;
        const std::size_t p = xml.find(t.de);
        ASSERT_NE(p, std::string::npos);
        xml.replace(p, t.de.size(), t.para);
        if (!t.ancora.empty()) {
            const std::size_t a = xml.find(t.ancora);
            ASSERT_NE(a, std::string::npos);
            xml.insert(a, t.insercao);
        }
        EXPECT_FALSE(teste_xml::erros_esquema(xml, true).empty());
    }
}

// Caller text reaches the XML as text: a bare "&" and an undeclared
// reference keep their characters, an escaped "&amp;" stays the caller's
// "&", and the canonical form is made.
TEST(TextoDoChamador, EComercialChegaAoXmlComoTexto) {
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente, teste_xml::uma_atividade());
    const std::string texto = teste_de::factura_com([](json& e) {
        e["IdDocumento"]["DescInformacionesDocumento"] = "A & B";
        e["IdDocumento"]["DescInformacionesFisco"] = "x &amp; y";
        e["Receptor"]["DescNombreFantasiaReceptor"] = "Caf&x; <1> &#65;";
    });
    auto de = teste_xml::constroi(texto);
    ASSERT_EQ(de->codigoErro(), 0u) << de->mensagemErro().value_or("");
    ASSERT_TRUE(de->xml().has_value());
    const std::string& xml = *de->xml();
    EXPECT_NE(xml.find("<dInfoEmi>A &amp; B</dInfoEmi>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<dInfoFisc>x &amp; y</dInfoFisc>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<dNomFanRec>Caf&amp;x; &lt;1&gt; A</dNomFanRec>"), std::string::npos) << xml;
    EXPECT_EQ(teste_xml::junta(teste_xml::erros_esquema(xml)), "");

    // Read back, the texts are what the caller meant.
    DocumentoXML lido;
    ASSERT_EQ(lido.carregaDocumento(xml), 1);
    EXPECT_STREQ(lido.pegaValor("//*[local-name()='dInfoEmi']"), "A & B");
    EXPECT_STREQ(lido.pegaValor("//*[local-name()='dInfoFisc']"), "x & y");
    EXPECT_STREQ(lido.pegaValor("//*[local-name()='dNomFanRec']"), "Caf&x; <1> A");
}

}  // namespace

// ------------------------------------------------------------------ corpus
//
// A thousand generated documents (fixed seeds) built whole: the digests of
// each finished JSON, XML and QR text must stay what they were when the
// list in fixtures/corpus/digests.txt was written. Any change of an output
// byte shows here with the document's number; rebuild the document with
// corpus::documento(n) to see it. With ZFW_ATUALIZA_CORPUS set the list is
// written anew instead (only for a change of output that was meant).
namespace corpus {

constexpr int DOCUMENTOS = 1000;

const char* const BASES[] = {"factura", "nota_credito", "nota_remision", "autofactura", "completo"};

// Pieces of caller text: markup characters, references, quotes, line
// breaks and letters beyond ASCII.
const char* const PEDACOS[] = {"Yerba", " & ", "<", ">", "\"", "'", "&amp;", "&#65;", "&x;", "Ñandutí",
                               "ação", "€", "\xF0\x9F\x8D\xB5", "\n", "\r\n", "\t", "  ", "]]>", "São Paulo",
                               "ü", "100%", "a;b", "Café", "Mbaracayú"};

struct Gerador {
    std::mt19937 r;
    explicit Gerador(int semente) : r(static_cast<std::mt19937::result_type>(7919 * semente + 17)) {}
    std::uint32_t ate(std::uint32_t n) { return static_cast<std::uint32_t>(r() % n); }
    std::string texto() {
        std::string t;
        for (std::uint32_t i = 0, n = 1 + ate(6); i < n; ++i) t += PEDACOS[ate(std::size(PEDACOS))];
        return t;
    }
    std::string decimal() {
        std::string t = std::to_string(1 + ate(250000));
        if (ate(3) == 0) t += "." + std::to_string(ate(100));
        return t;
    }
};

struct Documento {
    std::string texto;
    bool contingencia = false;
};

// Document `n` of the corpus: a fixture of the kit with 1 to 100 items,
// texts, amounts, currency and receiver drawn from seed `n`.
inline Documento documento(int n) {
    Gerador g(n);
    json j = json::parse(kit::fixture(std::string("envio/") + BASES[g.ate(std::size(BASES))] + ".json"));
    json& e = j["EnvioPY"];
    json& id = e["IdDocumento"];
    id["NumDocumento"] = std::to_string(1 + g.ate(9999999));
    if (g.ate(2) == 0) id["DescInformacionesDocumento"] = g.texto();
    if (g.ate(3) == 0) id["DescInformacionesFisco"] = g.texto();
    if (g.ate(4) == 0) {
        id["CodMonedaOperacion"] = g.ate(2) == 0 ? "USD" : "BRL";
        id["CodCondicionTipoCambio"] = "1";
        id["MonTipoCambioOperacion"] = std::to_string(5000 + g.ate(3000)) + "." + std::to_string(g.ate(10));
    }
    if (e.contains("Receptor")) {
        json& rec = e["Receptor"];
        rec["DescNombreReceptor"] = g.texto();
        if (g.ate(2) == 0) rec["DescDireccionReceptor"] = g.texto();
        if (g.ate(3) == 0) rec["DescNombreFantasiaReceptor"] = g.texto();
    }
    if (e.contains("DatosItem") && e["DatosItem"].is_array() && !e["DatosItem"].empty()) {
        const json modelos = e["DatosItem"];
        const std::uint32_t itens = 1 + (g.ate(5) == 0 ? g.ate(100) : g.ate(12));
        json lista = json::array();
        for (std::uint32_t i = 0; i < itens; ++i) {
            json item = modelos[i % modelos.size()];
            item["DescCodigoInternoItem"] = "C-" + std::to_string(g.ate(100000));
            item["DescDescripcionItem"] = g.texto();
            item["NumCantidadItem"] = g.decimal();
            if (g.ate(4) == 0) item["DescInformacionesAdicionalesItem"] = g.texto();
            if (item.contains("DatosValorItem")) item["DatosValorItem"]["MonPrecioUnitarioItem"] = g.decimal();
            lista.push_back(std::move(item));
        }
        e["DatosItem"] = std::move(lista);
    }
    if (e.contains("Totales")) e["Totales"]["MonTotalOperacion"] = g.decimal();
    return {j.dump(), g.ate(8) == 0};
}

inline std::string resumo(std::string_view dados) {
    auto d = sha256_bin(dados);
    return bytes_para_hex(d.data(), 8);
}

// One line per document: its number, then the digests of the finished
// JSON, the XML and the QR text, or the code of a build that failed.
inline std::string linha(int n) {
    const Documento d = documento(n);
    kit::AleatorioFixo fonte({0x07, 0x5B, 0xCD, 0x15});
    DE de;
    de.carrega(d.texto);
    if (d.contingencia) de.preparaContingencia();
    else de.preparaNovo();
    const DocumentoJSON* final = de.documentoDE(1);
    char numero[16];
    std::snprintf(numero, sizeof numero, "%04d", n);
    if (final == nullptr) return std::string(numero) + " erro " + std::to_string(de.codigoEfetivo());
    return std::string(numero) + " " + resumo(final->texto()) + " " + resumo(de.xml().value_or("")) + " " +
           resumo(de.qrCode());
}

constexpr const char* CABECALHO =
    "# Digests of the generated DE corpus (tests/document/test_de_xml.cpp, corpus::documento):\n"
    "# number, then the first 16 hex digits of the SHA-256 of the finished JSON, the XML and the QR text,\n"
    "# or \"erro\" and the code of a failed build. Written by the build of the time with\n"
    "# ZFW_ATUALIZA_CORPUS=1; numbering off, security code 123456789.\n";

}  // namespace corpus

TEST(CorpusDE, SaidasIguaisAsGravadas) {
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente, teste_xml::duas_atividades());
    configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "0");
    std::string gerado = corpus::CABECALHO;
    int falhas = 0;
    for (int n = 0; n < corpus::DOCUMENTOS; ++n) {
        std::string l = corpus::linha(n);
        if (l.find(" erro ") != std::string::npos) ++falhas;
        gerado += l + "\n";
    }
    // Most of the corpus must be real documents for the list to mean anything.
    EXPECT_LT(falhas, corpus::DOCUMENTOS / 10);
    const std::string arquivo = "corpus/digests.txt";
    if (std::getenv("ZFW_ATUALIZA_CORPUS") != nullptr) {
        kit::escreve_arquivo(kit::caminho_fixture(arquivo), gerado);
        // Rewriting the golden list is a developer's act, never a CI run.
        ZFW_PULA_FORA_DE_CI("rewritten " << arquivo << " (ZFW_ATUALIZA_CORPUS set); review it before committing");
    }
    const std::string esperado = kit::fixture(arquivo);
    std::istringstream le_esperado(esperado), le_gerado(gerado);
    std::string x, y;
    int diferentes = 0;
    while (std::getline(le_esperado, x)) {
        if (!std::getline(le_gerado, y)) y = "(missing)";
        if (x != y && ++diferentes <= 10) ADD_FAILURE() << "expected " << x << "\n  actual " << y;
    }
    EXPECT_EQ(diferentes, 0);
    EXPECT_EQ(gerado.size(), esperado.size());
}

// The QR's reference digest is taken from the "DE" cut out of the build's
// canonical text; parsing that text and canonicalising its "DE" gives the
// same digest for every document of the corpus.
TEST(CorpusDE, DigestDoDeRecortadoIgualAoDaFormaCanonica) {
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente, teste_xml::duas_atividades());
    configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "0");
    int comparados = 0;
    for (int n = 0; n < corpus::DOCUMENTOS; ++n) {
        const corpus::Documento d = corpus::documento(n);
        if (d.contingencia) continue;  // its XML carries the QR text afterwards
        SCOPED_TRACE(n);
        kit::AleatorioFixo fonte({0x07, 0x5B, 0xCD, 0x15});
        DE de;
        de.carrega(d.texto);
        de.preparaNovo();
        ASSERT_NE(de.documentoDE(1), nullptr);
        ASSERT_TRUE(de.xml());
        std::optional<std::string> recorte = recorta_canonico_filho(*de.xml(), "DE", de.cdc());
        ASSERT_TRUE(recorte);
        auto sha1 = sha1_bin(*recorte);
        const std::string digest =
            base64_codifica(std::string_view(reinterpret_cast<const char*>(sha1.data()), sha1.size()));
        EXPECT_EQ(digest,
                  calcula_digest_referencia(*de.xml(), de.cdc().c_str(), "http://www.w3.org/2000/09/xmldsig#sha1"));
        // The build hashed the "DE" where the builder wrote it: the same digest.
        EXPECT_NE(de.qrCode().find("&DigestValue=" + bytes_para_hex(digest.data(), digest.size()) + "&"),
                  std::string::npos);
        ++comparados;
    }
    EXPECT_GT(comparados, corpus::DOCUMENTOS / 2);
}

// ------------------------------------------------------ memory of a build
//
// A big document's buffers (the canonical XML, the finished text and the
// rest) go back to the building thread once their owners are gone, and
// the next build on that thread takes them again instead of faulting fresh
// pages in; nothing is handed out while its owner lives.
namespace {

TEST(MemoriaDaConstrucao, ConstrucaoSeguinteReusaOsTextosDaAnterior) {
    AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente, teste_xml::uma_atividade());
    const std::string texto = teste_de::factura_com([](json& e) {
        json item = e["DatosItem"][0];
        e["DatosItem"] = json::array();
        for (int i = 0; i < 300; ++i) {
            item["DescCodigoInternoItem"] = "A-" + std::to_string(1000 + i);
            e["DatosItem"].push_back(item);
        }
    });
    memoria_reusada::esvazia();
    auto constroi = [&] {
        kit::AleatorioFixo fonte({0x07, 0x5B, 0xCD, 0x15});
        auto de = std::make_unique<DE>();
        de->carrega(texto);
        de->preparaNovo();
        EXPECT_NE(de->documentoDE(0), nullptr) << de->mensagemErro().value_or("");
        return de;
    };
    auto primeiro = constroi();
    ASSERT_TRUE(primeiro->xml().has_value());
    std::shared_ptr<const std::string> finalPrimeiro = primeiro->documentoFinal()->textoCompartilhado();
    const char* xmlPrimeiro = primeiro->xml()->data();
    const char* textoPrimeiro = finalPrimeiro->data();
    ASSERT_GT(finalPrimeiro->size(), 256u << 10);

    // While the first build's texts are owned, the second gets others.
    auto segundo = constroi();
    EXPECT_NE(segundo->xml()->data(), xmlPrimeiro);
    EXPECT_NE(segundo->documentoFinal()->texto().data(), textoPrimeiro);
    const std::string esperado = segundo->documentoFinal()->texto();
    const std::set<const char*> dados{xmlPrimeiro, textoPrimeiro, segundo->xml()->data(),
                                      segundo->documentoFinal()->texto().data()};
    segundo.reset();

    // Let go, they serve the next build, whose output is the same.
    primeiro.reset();
    EXPECT_EQ(*finalPrimeiro, esperado);
    finalPrimeiro.reset();
    EXPECT_GE(memoria_reusada::estado().textos, 2u);
    auto terceiro = constroi();
    EXPECT_EQ(dados.count(terceiro->xml()->data()), 1u);
    EXPECT_EQ(dados.count(terceiro->documentoFinal()->texto().data()), 1u);
    EXPECT_EQ(terceiro->documentoFinal()->texto(), esperado);
    EXPECT_LE(memoria_reusada::estado().bytes, memoria_reusada::BYTES_MAXIMOS);
    terceiro.reset();
    memoria_reusada::esvazia();
}

}  // namespace
