// The receipt of a finished 10-item DE through the built-in template: the
// ESC/POS stream, the raster image (BMP), the PDF copy, and one receipt
// end to end; then the resident memory over 10,000 receipts.
#include "kit/kit.h"
#include "printing/layout/modelos.h"
#include "printing/layout/recibo.h"
#include "printing/raster/impressora_virtual.h"
#include "printing/raster/pdf.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>

namespace {

// The fixture DE with its two items repeated to ten.
const std::string& de_dez_itens() {
    static const std::string xml = [] {
        std::string s = kit::fixture("recibo/de.xml");
        const std::size_t a = s.find("<gCamItem>");
        const std::size_t b = s.rfind("</gCamItem>") + 11;
        const std::string itens = s.substr(a, b - a);
        std::string dez;
        for (int i = 0; i < 5; ++i) dez += itens;
        return s.substr(0, a) + dez + s.substr(b);
    }();
    return xml;
}

std::string arquivo_pdf() { return "/tmp/bench_recibo_" + std::to_string(getpid()) + ".pdf"; }

long residente_kib() {
    std::ifstream f("/proc/self/statm");
    long total = 0, residente = 0;
    f >> total >> residente;
    return residente * (sysconf(_SC_PAGESIZE) / 1024);
}

void Fluxo(benchmark::State& state) {
    for (auto _ : state) {
        auto c = interpreta_recibo(MODELO_DE, de_dez_itens());
        benchmark::DoNotOptimize(c->saida().data());
    }
}
BENCHMARK(Fluxo);

void Imagem(benchmark::State& state) {
    const std::string fluxo = interpreta_recibo(MODELO_DE, de_dez_itens())->saida();
    ImpressoraVirtual iv;
    iv.defineTextoLatin1(true);
    for (auto _ : state) {
        iv.inicia();
        auto bmp = iv.FinalizaBufferImagem(fluxo);
        benchmark::DoNotOptimize(bmp->data());
    }
}
BENCHMARK(Imagem);

// The same with a new printer object per receipt, as a print job makes.
void ImagemObjetoNovo(benchmark::State& state) {
    const std::string fluxo = interpreta_recibo(MODELO_DE, de_dez_itens())->saida();
    for (auto _ : state) {
        ImpressoraVirtual iv;
        iv.defineTextoLatin1(true);
        auto bmp = iv.FinalizaBufferImagem(fluxo);
        benchmark::DoNotOptimize(bmp->data());
    }
}
BENCHMARK(ImagemObjetoNovo);

void Pdf(benchmark::State& state) {
    auto c = interpreta_recibo(MODELO_DE, de_dez_itens());
    c->geraBitmap();
    for (auto _ : state) {
        auto pdf = gera_pdf_bmp(c->imagemBmp()->data(), c->imagemBmp()->size());
        benchmark::DoNotOptimize(pdf->data());
    }
}
BENCHMARK(Pdf);

// The file written as every rewritten file is: temporary file, flush to
// the device, rename.
void GravaPdf(benchmark::State& state) {
    auto c = interpreta_recibo(MODELO_DE, de_dez_itens());
    c->geraBitmap();
    const std::string saida = arquivo_pdf();
    for (auto _ : state) benchmark::DoNotOptimize(grava_pdf_bmp(saida, *c->imagemBmp()));
    std::remove(saida.c_str());
}
BENCHMARK(GravaPdf);

// Stream, image and PDF in memory: one receipt.
void ReciboCompleto(benchmark::State& state) {
    for (auto _ : state) {
        auto c = interpreta_recibo(MODELO_DE, de_dez_itens());
        c->geraBitmap();
        auto pdf = gera_pdf_bmp(c->imagemBmp()->data(), c->imagemBmp()->size());
        benchmark::DoNotOptimize(pdf->data());
    }
}
BENCHMARK(ReciboCompleto);

void MemoriaEmDezMil(benchmark::State& state) {
    const std::string saida = arquivo_pdf();
    for (auto _ : state) {
        // Warm-up, then the growth over 10,000 receipts.
        for (int i = 0; i < 100; ++i) {
            auto c = interpreta_recibo(MODELO_DE, de_dez_itens());
            c->geraBitmap();
            grava_pdf_bmp(saida, *c->imagemBmp());
        }
        const long antes = residente_kib();
        for (int i = 0; i < 10000; ++i) {
            auto c = interpreta_recibo(MODELO_DE, de_dez_itens());
            c->geraBitmap();
            grava_pdf_bmp(saida, *c->imagemBmp());
        }
        state.counters["rss_inicio_KiB"] = static_cast<double>(antes);
        state.counters["rss_crescimento_KiB"] = static_cast<double>(residente_kib() - antes);
    }
    std::remove(saida.c_str());
}
BENCHMARK(MemoriaEmDezMil)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
