// Cost of the DE build: the whole road (EnvioPY text in, finished JSON
// with "/XMLBase64" out) with and without the saving of the number, and
// the stages that matter (record reading, XML tree and canonical form, QR
// digest, the XML's Base64 and the cut of its "DE"). A temporary base directory and registry store hold everything
// the runs write; they are removed at the end.
//
//   build/bench/bench_de                                   all benchmarks
//   build/bench/bench_de --benchmark_filter=SemNumeracao/10
//   taskset -c 2 build/bench/bench_de ...                   one core
//
//   build/bench/bench_de --benchmark_filter=EComercial     1 MB and 4 MB of "&" and letters
//
// "documentos/s" (items_per_second) is documents per second of CPU time,
// "documentos/s_parede" of wall time; the whole builds also give the
// buffers kept for the next build ("retido_kb") and the process's peak. BM_MemoriaEstavel reports the
// resident set before and after 100,000 builds; BM_PicoMemoria the peak
// of one build of 100, 10,000 and 60,000 items (the most under the 32 MiB
// input limit) above the resident set before it.
#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/log.h"
#include "core/memoria_reusada.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "document/documento.h"
#include "document/registro_envio_py.h"
#include "platform/sistema.h"

#include <benchmark/benchmark.h>

#include "bench/factura_itens.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

using bench::factura;
using bench::le;

namespace fs = std::filesystem;


// The sample base of the run, with numbering and the log switchable.
class Ambiente {
public:
    Ambiente() : base_("zfw-bench") {
        // Code tables written less than two seconds ago are read again and
        // compared at every build (their times may not show a change yet);
        // the runs measure the steady state, where they are not.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        bench::BaseAmostras::carregaConfiguracao();
        numeracao(true);
    }

    static void numeracao(bool ligada) { configuracaoGlobal().gravaValor("AUTO_INCREMENTO", ligada ? "1" : "0"); }

    // The log as shipped (active, level 2, daily file), or off.
    static void log(bool ligado) {
        Configuracao c;
        c.gravaValor("LOG_ACTIVO", ligado ? "1" : "0");
        c.gravaValor("LOG_NIVEL", ligado ? "2" : "0");
        logGlobal().ativa();
        logGlobal().configura(c);
    }

private:
    bench::BaseAmostras base_;
};

Ambiente& ambiente() {
    static Ambiente a;
    return a;
}

// One whole build through the document classes; the finished text,
// shared with the document rather than copied (a copy would be the
// benchmark's own memory, not the build's).
std::shared_ptr<const std::string> emite(const std::string& texto) {
    std::unique_ptr<DocumentoGeral> d = DocumentoGenerico::criaDocumento(nullptr, texto);
    d->novo = true;
    d->emite();
    if (d->codigoResultado != 0 || d->documentoJSON == nullptr)
        throw std::runtime_error("build failed: " + std::to_string(d->codigoResultado) + " " + d->mensagemResultado);
    return d->documentoJSON->textoCompartilhado();
}

// Documents per second by CPU time ("documentos/s") and by wall time
// ("documentos/s_parede", from `parede` seconds measured around the loop):
// a build that waits on the disk takes little CPU time and much wall time.
void conta(benchmark::State& state, double parede = 0) {
    state.SetItemsProcessed(state.iterations());
    state.counters["documentos/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (parede > 0) state.counters["documentos/s_parede"] = static_cast<double>(state.iterations()) / parede;
}

long pico_kb();

// What the builds left behind: the buffers the thread keeps for the next
// build ("retido_kb") and the process's peak resident set so far
// ("pico_processo_kb").
void memoria(benchmark::State& state) {
    state.counters["retido_kb"] = static_cast<double>(memoria_reusada::estado().bytes) / 1024.0;
    state.counters["pico_processo_kb"] = static_cast<double>(pico_kb());
}

// Wall time of a benchmark loop, in seconds.
class Cronometro {
public:
    double segundos() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio_).count();
    }

private:
    std::chrono::steady_clock::time_point inicio_ = std::chrono::steady_clock::now();
};

// The number taken and saved (with its flush to the device) at every build.
void BM_EmissaoCompleta(benchmark::State& state) {
    ambiente();
    Ambiente::numeracao(true);
    const std::string texto = factura(static_cast<int>(state.range(0)));
    Cronometro relogio;
    for (auto _ : state) benchmark::DoNotOptimize(emite(texto));
    conta(state, relogio.segundos());
    memoria(state);
}

void BM_EmissaoSemNumeracao(benchmark::State& state) {
    ambiente();
    Ambiente::numeracao(false);
    const std::string texto = factura(static_cast<int>(state.range(0)));
    Cronometro relogio;
    for (auto _ : state) benchmark::DoNotOptimize(emite(texto));
    const double parede = relogio.segundos();
    Ambiente::numeracao(true);
    conta(state, parede);
    memoria(state);
}

void BM_EmissaoComLog(benchmark::State& state) {
    ambiente();
    Ambiente::numeracao(false);
    Ambiente::log(true);
    const std::string texto = factura(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(emite(texto));
    Ambiente::log(false);
    Ambiente::numeracao(true);
    conta(state);
}

// Stage: the type probe and the DE load (one parse of the text).
void BM_CargaDocumento(benchmark::State& state) {
    ambiente();
    const std::string texto = factura(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(DocumentoGenerico::criaDocumento(nullptr, texto));
    conta(state);
}

// A DE built once, kept for the stage benchmarks.
struct Construido {
    std::unique_ptr<DE> de;
    json envio;  // "/EnvioPY" of the finished document
};

Construido constroi(int itens) {
    Ambiente::numeracao(false);
    Construido c;
    c.de = std::make_unique<DE>();
    c.de->carrega(factura(itens));
    c.de->preparaNovo();
    if (c.de->documentoDE(1) == nullptr) throw std::runtime_error("build failed");
    Ambiente::numeracao(true);
    c.envio = pega_objeto_json(std::as_const(*c.de->documentoFinal()).valor(), "/EnvioPY");
    return c;
}

// Stage: reading the input record from the document's "EnvioPY" value, as
// the build reads it (includes taking the six code tables).
void BM_LeituraRegistro(benchmark::State& state) {
    ambiente();
    Construido c = constroi(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RegistroEnvioPY registro(RegistroEnvioPY::Valor{c.envio});
        benchmark::DoNotOptimize(registro.valido);
    }
    conta(state);
}

// Stage: the DE's canonical text, written as the build goes (as the
// build does) or from a libxml2 tree.
void BM_XMLCanonico(benchmark::State& state, XmlMontador::Forma forma) {
    ambiente();
    Construido c = constroi(static_cast<int>(state.range(0)));
    RegistroEnvioPY registro(RegistroEnvioPY::Valor{c.envio});
    for (auto _ : state) {
        XmlMontador montador(forma);
        c.de->montaXMLSifen(registro, montador);
        benchmark::DoNotOptimize(montador.entregaCanonico());
    }
    conta(state);
}

// Stage: the QR text (parse, canonical "DE", SHA-1, SHA-256).
void BM_QRCode(benchmark::State& state) {
    ambiente();
    Construido c = constroi(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(c.de->calculaQRCode(*c.de->documentoFinal()));
    conta(state);
}

// Leaf steps on the document's own canonical XML: its Base64 for
// "/XMLBase64", and the cut of its "DE" for the QR digest.
void BM_XMLBase64(benchmark::State& state) {
    ambiente();
    Construido c = constroi(static_cast<int>(state.range(0)));
    const std::string& xml = c.de->xml().value();
    for (auto _ : state) benchmark::DoNotOptimize(base64_codifica(xml));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void BM_RecorteDE(benchmark::State& state) {
    ambiente();
    Construido c = constroi(static_cast<int>(state.range(0)));
    const std::string& xml = c.de->xml().value();
    // The Id as the start tag carries it.
    constexpr std::string_view inicio = "<DE Id=\"";
    const std::size_t p = xml.find(inicio) + inicio.size();
    const std::string id = xml.substr(p, xml.find('"', p) - p);
    if (!recorta_canonico_filho(xml, "DE", id)) throw std::runtime_error("no DE cut");
    for (auto _ : state) benchmark::DoNotOptimize(recorta_canonico_filho(xml, "DE", id));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

// `megabytes` MB of "&" (each a literal "&", none a reference) in a
// builder text: reading references stays linear in the text's length.
void BM_TextoEComercial(benchmark::State& state) {
    const std::string texto(static_cast<std::size_t>(state.range(0)) << 20, '&');
    for (auto _ : state) {
        XmlMontador montador;
        montador.adicionaElemento("r");
        benchmark::DoNotOptimize(montador.adicionaTexto("t", texto.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(texto.size()));
}

// `padrao` repeated to `tamanho` bytes.
std::string alterna(std::string_view padrao, std::size_t tamanho) {
    std::string texto;
    texto.reserve(tamanho);
    while (texto.size() < tamanho) texto += padrao;
    texto.resize(tamanho);
    return texto;
}

// The same run as the receiver's name of a whole build (numbering off),
// "&" and a letter in turn: as many "&" as a build of that size takes.
void BM_EmissaoEComercial(benchmark::State& state) {
    ambiente();
    Ambiente::numeracao(false);
    json j = json::parse(factura(1));
    j["EnvioPY"]["Receptor"]["DescNombreReceptor"] = alterna("&a", static_cast<std::size_t>(state.range(0)) << 20);
    const std::string texto = j.dump();
    for (auto _ : state) benchmark::DoNotOptimize(emite(texto));
    Ambiente::numeracao(true);
    conta(state);
}

long rss_kb() {
    std::ifstream f("/proc/self/statm");
    long total = 0, residente = 0;
    f >> total >> residente;
    return residente * (sysconf(_SC_PAGESIZE) / 1024);
}

// The process's peak resident set ("VmHWM"), in kB.
long pico_kb() {
    std::ifstream f("/proc/self/status");
    for (std::string linha; std::getline(f, linha);)
        if (linha.rfind("VmHWM:", 0) == 0) return std::stol(linha.substr(6));
    return 0;
}

// Starts a new peak at the current resident set (Linux: "5" written to
// clear_refs); false when the kernel does not allow it.
bool reinicia_pico() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// Each iteration builds the text once (numbering off) and keeps how far the
// resident set rose above where it stood before the build ("pico_acima_kb"),
// the whole process's peak ("pico_processo_kb") and whether the build was
// refused (the cost of a refusal is measured too). "pico_por_texto" is the
// rise per byte of the text.
void mede_pico(benchmark::State& state, const std::string& texto) {
    long pico = 0, total = 0;
    bool recusado = false;
    for (auto _ : state) {
        state.PauseTiming();
        const bool reiniciado = reinicia_pico();
        const long antes = rss_kb();
        state.ResumeTiming();
        try {
            benchmark::DoNotOptimize(emite(texto));
        } catch (const std::runtime_error&) {
            recusado = true;
        }
        if (!reiniciado) {
            state.SkipWithError("the peak resident set cannot be reset here");
            break;
        }
        pico = std::max(pico, pico_kb() - antes);
        total = std::max(total, pico_kb());
    }
    Ambiente::numeracao(true);
    state.counters["texto_kb"] = static_cast<double>(texto.size()) / 1024.0;
    state.counters["pico_acima_kb"] = static_cast<double>(pico);
    state.counters["pico_processo_kb"] = static_cast<double>(total);
    state.counters["pico_por_texto"] = static_cast<double>(pico) * 1024.0 / static_cast<double>(texto.size());
    state.counters["recusado"] = recusado ? 1.0 : 0.0;
}

// Peak memory of one build of an invoice of `itens` items. The text and its
// parsed form are made before the peak is reset, as a caller holds its text
// before calling.
void BM_PicoMemoria(benchmark::State& state) {
    ambiente();
    Ambiente::numeracao(false);
    const std::string texto = factura(static_cast<int>(state.range(0)));
    // The value the text was made from is the benchmark's, not the
    // build's: its freed pages go back before anything is measured.
    plataforma::devolve_memoria_livre();
    emite(texto);  // code tables and caches loaded
    mede_pico(state, texto);
}

// Peak memory of one build of the largest input a build accepts
// (DE::TAMANHO_MAXIMO_ENTRADA): an invoice whose receiver name fills it with
// "&" and letters in turn (the costliest byte, "&amp;" in the XML and then
// its Base64, as many as a build takes), with "&" only (refused) or with
// plain letters.
void BM_PicoMemoriaEntradaMaxima(benchmark::State& state, std::string_view padrao) {
    ambiente();
    Ambiente::numeracao(false);
    std::string texto;
    {
        json j = json::parse(factura(1));
        const std::size_t resto = DE::TAMANHO_MAXIMO_ENTRADA - j.dump().size() - 64;
        j["EnvioPY"]["Receptor"]["DescNombreReceptor"] = alterna(padrao, resto);
        texto = j.dump();
    }
    plataforma::devolve_memoria_livre();
    mede_pico(state, texto);
}

// 100,000 builds of the 10-item invoice (numbering off): the resident set
// must not grow with the number of builds.
void BM_MemoriaEstavel(benchmark::State& state) {
    ambiente();
    Ambiente::numeracao(false);
    const std::string texto = factura(10);
    for (int i = 0; i < 2000; ++i) emite(texto);  // allocator and caches warmed up
    const long antes = rss_kb();
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(emite(texto));
    }
    const long depois = rss_kb();
    Ambiente::numeracao(true);
    state.counters["rss_antes_kb"] = static_cast<double>(antes);
    state.counters["rss_depois_kb"] = static_cast<double>(depois);
    state.counters["rss_diferenca_kb"] = static_cast<double>(depois - antes);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// "Time" is wall time, "CPU" the build's CPU time, at 1 to 1,000 items.
BENCHMARK(BM_EmissaoCompleta)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmissaoSemNumeracao)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CargaDocumento)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LeituraRegistro)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_XMLCanonico, Texto, XmlMontador::Forma::Canonica)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_XMLCanonico, Arvore, XmlMontador::Forma::Arvore)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QRCode)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XMLBase64)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecorteDE)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextoEComercial)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmissaoEComercial)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoriaEstavel)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PicoMemoria)->Arg(100)->Arg(10000)->Arg(60000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PicoMemoriaEntradaMaxima, EComercialNoLimite, "&a")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PicoMemoriaEntradaMaxima, EComercialRecusado, "&")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PicoMemoriaEntradaMaxima, Letras, "a")->Iterations(1)->Unit(benchmark::kMillisecond);
// Last: once switched on, the log stays on for level-0 records.
BENCHMARK(BM_EmissaoComLog)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

namespace {

// The 10-item build with its number taken and saved, from 1, 2, 4 and 8
// threads at once on one series: what the saving of numbers lets through
// when several callers issue together. "items_per_second" is the
// documents of all threads per second of wall time; the CPU time is the
// calling threads'.
void BM_EmissaoNumeradaEmThreads(benchmark::State& state) {
    ambiente();
    if (state.thread_index() == 0) Ambiente::numeracao(true);
    const std::string texto = factura(10);
    const std::uint64_t sincronias = ReservaNumeroNF::sincronias();
    for (auto _ : state) benchmark::DoNotOptimize(emite(texto));
    state.SetItemsProcessed(state.iterations());
    // Documents per flush, roughly, as in the case below.
    if (state.thread_index() == 0) {
        const auto feitas = static_cast<double>(ReservaNumeroNF::sincronias() - sincronias);
        if (feitas > 0) state.counters["numeros_por_sincronia"] = static_cast<double>(state.iterations()) * state.threads() / feitas;
    }
}

BENCHMARK(BM_EmissaoNumeradaEmThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The numbering alone, beside the case above: a number taken and saved
// (made durable) without a build, from 1 to 8 threads on one series. Its
// rate is the most the case above can reach whatever the build costs.
void BM_NumeroSalvoEmThreads(benchmark::State& state) {
    ambiente();
    static const auto registro = std::make_shared<configuracao_uf>(1, "PY");
    const std::uint64_t sincronias = ReservaNumeroNF::sincronias();
    for (auto _ : state) {
        std::string serie = "00";
        auto reserva = ReservaNumeroNF::toma(registro, 2, "80012345", "001", "001", "09", serie, "12345678", 0);
        if (!reserva || !reserva->confirma()) throw std::runtime_error("number not saved");
    }
    state.SetItemsProcessed(state.iterations());
    // Numbers per flush (every thread's numbers and flushes, as seen by the
    // first thread: a rough figure while the other threads still run).
    if (state.thread_index() == 0) {
        const auto feitas = static_cast<double>(ReservaNumeroNF::sincronias() - sincronias);
        if (feitas > 0) state.counters["numeros_por_sincronia"] = static_cast<double>(state.iterations()) * state.threads() / feitas;
    }
}

BENCHMARK(BM_NumeroSalvoEmThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace
