// Stage timings of a 10-item NFC-e: Envio -> NF-e conversion, fill, access
// key, QR text, schema validation and the whole pipeline.
#include "core/arquivos.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "nfe/esquemas.h"
#include "nfe/nfce.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Binary read of the whole file; an unreadable path gives an empty string.
std::string le(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Silent variant of teste_nfe::troca: a missing pattern leaves the text as it was, with no
// failure.
std::string substitui(std::string t, const std::string& de, const std::string& para) {
    auto p = t.find(de);
    if (p != std::string::npos) t.replace(p, de.size(), para);
    return t;
}

// The golden Envio with ten plain items and matching totals.
const std::string& envio_dez_itens() {
    // Built once on first use and shared by every benchmark, so the text surgery is never timed.
    static const std::string texto = [] {
        std::string t = le(std::string(ZFW_FIXTURES) + "/nfe/envio_nfce.xml");
        // Searching from just past the first <detItem> picks the second item as the one to copy.
        auto i = t.find("<detItem>", t.find("<detItem>") + 1);
        // The + 10 is the length of "</detItem>", so the copied slice includes its closing tag.
        auto f = t.find("</detItem>", i) + 10;
        std::string item = t.substr(i, f - i);
        // The + 5 skips "<det>"; everything between <det> and </det> is replaced by ten copies of
        // the item.
        auto d0 = t.find("<det>") + 5, d1 = t.find("</det>");
        std::string itens;
        for (int k = 0; k < 10; ++k) itens += item;
        t.replace(d0, d1 - d0, itens);
        t = substitui(t, "<vBC_ttlnfe>10.00", "<vBC_ttlnfe>100.00");
        t = substitui(t, "<vICMS_ttlnfe>1.80", "<vICMS_ttlnfe>18.00");
        t = substitui(t, "<vProd_ttlnfe>68.90", "<vProd_ttlnfe>100.00");
        t = substitui(t, "<vNF>68.90", "<vNF>100.00");
        t = substitui(t, "<vPag>68.90", "<vPag>100.00");
        return t;
    }();
    return texto;
}

struct Ambiente {
    Ambiente() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. If it
        // fails, configura_basedir is not called.
        char modelo[] = "/tmp/bench_nfe_XXXXXX";
        if (char* p = mkdtemp(modelo)) configura_basedir(p);
        auto sp = std::make_shared<configuracao_uf>(35, "SP");
        sp->alteraDados([](DadosUF& d) {
            d.idToken = 1;
            d.CSC = "0123456789";
            d.qrcode = "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode";
            d.consultaChave = "https://www.homologacao.nfce.fazenda.sp.gov.br/consulta";
        });
        configuracaoGlobal().adicionaConfiguracaoUF(sp);
        // The certificate's validity is the manager's query, not measured here.
        NFCe::defineValidadeCertificado([](const std::string&) { return true; });
        // The Envio is converted once here, so the fill, key, QR and schema benchmarks all start
        // from the same NF-e text. A failed conversion leaves it empty.
        DocumentoXML envio;
        envio.carregaDocumento(std::string_view(envio_dez_itens()));
        std::uint32_t tipo = 1;
        convertido = converte_envio_nfce(envio, tipo).value_or("");
    }
    std::string convertido;
};

// The function-local static runs the set-up once, in whichever benchmark asks first, before that
// benchmark's timed loop.
Ambiente& ambiente() {
    static Ambiente a;
    return a;
}

void BM_Conversao(benchmark::State& state) {
    // Called only so the set-up has run before timing starts.
    ambiente();
    DocumentoXML envio;
    envio.carregaDocumento(std::string_view(envio_dez_itens()));
    // The Envio is parsed once; each iteration converts the same document.
    for (auto _ : state) {
        std::uint32_t tipo = 1;
        benchmark::DoNotOptimize(converte_envio_nfce(envio, tipo));
    }
}
BENCHMARK(BM_Conversao);

void BM_Preenchimento(benchmark::State& state) {
    Ambiente& a = ambiente();
    for (auto _ : state) {
        // Each iteration gets a freshly loaded document and builder, and that loading is kept out
        // of the measured time.
        state.PauseTiming();
        DocumentoXML d;
        d.carregaDocumento(std::string_view(a.convertido));
        NFCe b;
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.preencheDadosNF(d, 1));
    }
}
BENCHMARK(BM_Preenchimento);

void BM_Chave(benchmark::State& state) {
    Ambiente& a = ambiente();
    for (auto _ : state) {
        state.PauseTiming();
        DocumentoXML d;
        d.carregaDocumento(std::string_view(a.convertido));
        // calcula_chave writes into the document (the tests read Id and cDV back afterwards), so
        // each run starts from a fresh copy.
        state.ResumeTiming();
        benchmark::DoNotOptimize(calcula_chave(d));
    }
}
BENCHMARK(BM_Chave);

void BM_QR(benchmark::State& state) {
    Ambiente& a = ambiente();
    DocumentoXML base;
    base.carregaDocumento(std::string_view(a.convertido));
    // The key is computed once and the text reloaded, as the pipeline does, so the QR timing
    // leaves the key calculation out.
    calcula_chave(base);
    base.recarrega();
    const std::string comChave = base.texto();
    for (auto _ : state) {
        state.PauseTiming();
        DocumentoXML d;
        d.carregaDocumento(std::string_view(comChave));
        NFCe b;
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.calculaQR(d));
    }
}
BENCHMARK(BM_QR);

void BM_ValidacaoEsquema(benchmark::State& state) {
    Ambiente& a = ambiente();
    DocumentoXML d;
    d.carregaDocumento(std::string_view(a.convertido));
    // Validation runs again and again on one parsed document.
    for (auto _ : state) benchmark::DoNotOptimize(valida_xml_schema(d.documento(), "nfe_v4.00.xsd"));
}
BENCHMARK(BM_ValidacaoEsquema);

void BM_PipelineCompleto(benchmark::State& state) {
    ambiente();
    for (auto _ : state) {
        DocumentoNFCe d;
        d.carrega(envio_dez_itens());
        d.emite();
        // Rejected emissions end the benchmark with an error instead of being timed as if they had
        // succeeded.
        if (d.codigoResultado != 0) state.SkipWithError("rejeitado");
    }
}
BENCHMARK(BM_PipelineCompleto);

// The road a shop runs for each sale: load (with conversion), fill, key,
// checks, QR, then the schema validation of the signed document (here a
// placeholder signature).
void BM_EstradaComValidacao(benchmark::State& state) {
    Ambiente& a = ambiente();
    DocumentoXML referencia;
    referencia.carregaDocumento(std::string_view(a.convertido));
    // The Signature node belongs to referencia, which outlives the loop; each emitted document
    // gets its own copy.
    xmlNodePtr assinatura = referencia.pegaNo("//*[local-name()='Signature']");
    for (auto _ : state) {
        DocumentoNFCe d;
        d.carrega(envio_dez_itens());
        d.emite();
        if (d.codigoResultado != 0 || d.xmlNFe() == nullptr) {
            state.SkipWithError("rejeitado");
            break;
        }
        xmlDocPtr nfe = d.xmlNFe()->documento();
        // The deep copy (1) is made into nfe's own document and appended as the last child of the
        // root.
        xmlAddChild(xmlDocGetRootElement(nfe), xmlDocCopyNode(assinatura, nfe, 1));
        // Only a result of 1 counts as passing the schema here.
        if (valida_xml_schema(nfe, "nfe_v4.00.xsd") != 1) {
            state.SkipWithError("fora do esquema");
            break;
        }
    }
}
BENCHMARK(BM_EstradaComValidacao);

}  // namespace

// Supplies main() for all the registered benchmarks.
BENCHMARK_MAIN();
