// Cost of a receipt: the DE of the sample invoice of tools/sample (1, 10
// and 100 items) through the built-in template, as the print manager makes
// it, and each stage on its own.
//
//   build/bench/bench_recibo                                   all benchmarks
//   taskset -c 2 build/bench/bench_recibo --benchmark_filter=Completo/10
//
// Stages: the layout (template over the DE, ESC/POS out), the raster
// (ESC/POS drawn into image rows), the receipt's QR symbol drawn alone
// (and libqrencode alone for the same text, the floor), the image (raster
// and BMP), the command list cut for printers that take pictures, the PDF
// copy in memory, and libharu's coder alone on the same picture (the floor
// of the PDF stage). "Completo" is one whole receipt as a shop prints it:
// layout, image, command list and PDF; "ImagemPdf" the ESC/POS, the image
// and the PDF only. "Time" is wall time, "CPU" the time on the CPU.
// GravaPdf writes the copy to disk as every rewritten file (flush and
// rename); MemoriaEmDezMil gives the resident set over 10,000 receipts.
#include "core/arquivos.h"
#include "core/log.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "platform/sistema.h"
#include "printing/layout/layout.h"
#include "printing/layout/modelos.h"
#include "printing/motor_layout.h"
#include "printing/raster/impressora_virtual.h"
#include "printing/raster/memoria_recibo.h"
#include "printing/raster/pdf.h"
#include "printing/trabalho_impressao.h"

#include <benchmark/benchmark.h>
#include <hpdf.h>
#include <qrencode.h>

#include "bench/factura_itens.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The sample base of the run; the DEs are built once, without numbering,
// and nothing is saved.
class Ambiente {
public:
    Ambiente() : base_("zfw-bench-recibo") {
        bench::BaseAmostras::carregaConfiguracao();
        configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "0");
    }
    const std::string& pasta() const { return base_.pasta(); }

private:
    bench::BaseAmostras base_;
};

Ambiente& ambiente() {
    static Ambiente a;
    return a;
}

// The finished DE XML of the sample invoice with n items (with its QR
// text), built once per size.
const std::string& de_xml(int itens) {
    static std::map<int, std::string> feitos;
    auto it = feitos.find(itens);
    if (it != feitos.end()) return it->second;
    ambiente();
    DE de;
    de.carrega(bench::factura(itens));
    de.preparaNovo();
    if (de.documentoDE(1) == nullptr || !de.xml()) throw std::runtime_error("build failed");
    std::string xml = *de.xml();
    if (xml.find("<dCarQR>") == std::string::npos) {
        // The service adds the QR text to an accepted DE, as the receipt
        // reads it.
        const std::size_t fim = xml.rfind("</rDE>");
        if (fim == std::string::npos || de.qrCode().empty()) throw std::runtime_error("no QR text");
        std::string qr;
        for (char c : de.qrCode()) qr += c == '&' ? std::string("&amp;") : std::string(1, c);
        xml.insert(fim, "<gCamFuFD><dCarQR>" + qr + "</dCarQR></gCamFuFD>");
    }
    return feitos.emplace(itens, std::move(xml)).first->second;
}

MotorLayout& motor() {
    static std::shared_ptr<MotorLayout> m = motor_layout_padrao();
    return *m;
}

// The receipt's ESC/POS output, as the print manager makes it (the logo
// path names no file: the sample has none).
std::vector<unsigned char> escpos(int itens) {
    return motor().interpreta(motor().layoutEmbutido(TipoLayout::DE), de_xml(itens), {},
                              ambiente().pasta() + "/base/logotipo.bmp");
}

std::string texto(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

std::string texto_qr(int itens) {
    const std::string& xml = de_xml(itens);
    const std::size_t a = xml.find("<dCarQR>") + 8;
    std::string qr = xml.substr(a, xml.find("</dCarQR>") - a);
    // The XML escapes "&"; the receipt prints the text itself.
    for (std::size_t p; (p = qr.find("&amp;")) != std::string::npos;) qr.replace(p, 5, "&");
    return qr;
}

void argumentos(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond); }

void BM_Layout(benchmark::State& state) {
    const int itens = static_cast<int>(state.range(0));
    de_xml(itens);
    for (auto _ : state) benchmark::DoNotOptimize(escpos(itens));
}
BENCHMARK(BM_Layout)->Apply(argumentos);

// ESC/POS drawn into the image rows, without the BMP.
void BM_Raster(benchmark::State& state) {
    const std::vector<unsigned char> fluxo = escpos(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ImpressoraVirtual iv;
        iv.defineTextoLatin1(true);
        iv.comecaImagem();
        iv.alimenta(fluxo.data(), fluxo.size());
        benchmark::DoNotOptimize(iv.linhasImagem());
    }
}
BENCHMARK(BM_Raster)->Apply(argumentos);

// The receipt's QR command drawn alone (encoding and drawing).
void BM_Qr(benchmark::State& state) {
    const std::string qr = texto_qr(10);
    const int n = static_cast<int>(qr.size()) + 3;
    std::string fluxo = {'\x1D', '(', 'k', 3, 0, '1', 'C', 4, '\x1D', '(', 'k', 3, 0, '1', 'E', '0'};
    fluxo += {'\x1D', '(', 'k', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), '1', 'P', '0'};
    fluxo += qr;
    fluxo += {'\x1D', '(', 'k', 3, 0, '1', 'Q', '0', '\n'};
    for (auto _ : state) {
        ImpressoraVirtual iv;
        iv.comecaImagem();
        iv.alimenta(reinterpret_cast<const std::uint8_t*>(fluxo.data()), fluxo.size());
        benchmark::DoNotOptimize(iv.linhasImagem());
    }
}
BENCHMARK(BM_Qr)->Unit(benchmark::kMicrosecond);

// libqrencode alone for the same text: the floor of the QR stage.
void BM_QrLibqrencode(benchmark::State& state) {
    const std::string qr = texto_qr(10);
    for (auto _ : state) {
        QRinput* entrada = QRinput_new2(0, QR_ECLEVEL_L);
        QRinput_append(entrada, QR_MODE_8, static_cast<int>(qr.size()), reinterpret_cast<const unsigned char*>(qr.data()));
        QRcode* simbolo = QRcode_encodeInput(entrada);
        benchmark::DoNotOptimize(simbolo);
        QRcode_free(simbolo);
        QRinput_free(entrada);
    }
}
BENCHMARK(BM_QrLibqrencode)->Unit(benchmark::kMicrosecond);

// ESC/POS to BMP: the raster and the BMP.
void BM_Imagem(benchmark::State& state) {
    const std::vector<unsigned char> fluxo = escpos(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ContextLayout contexto;
        contexto.defineTextoLatin1(true);
        contexto.insere(reinterpret_cast<const char*>(fluxo.data()), fluxo.size());
        contexto.geraBitmap();
        benchmark::DoNotOptimize(contexto.imagemBmp()->data());
    }
}
BENCHMARK(BM_Imagem)->Apply(argumentos);

// The output cut into commands for printers that take pictures.
void BM_Comandos(benchmark::State& state) {
    const std::vector<unsigned char> fluxo = escpos(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ContextLayout contexto;
        contexto.defineTextoLatin1(true);
        contexto.insere(reinterpret_cast<const char*>(fluxo.data()), fluxo.size());
        contexto.geraBitmapsComandos();
        benchmark::DoNotOptimize(contexto.comandos().data());
    }
}
BENCHMARK(BM_Comandos)->Apply(argumentos);

void BM_Pdf(benchmark::State& state) {
    ContextLayout contexto;
    contexto.defineTextoLatin1(true);
    contexto.insere(texto(escpos(static_cast<int>(state.range(0)))));
    contexto.geraBitmap();
    const std::vector<std::uint8_t>& bmp = *contexto.imagemBmp();
    for (auto _ : state) benchmark::DoNotOptimize(gera_pdf_bmp(bmp.data(), bmp.size()));
}
BENCHMARK(BM_Pdf)->Apply(argumentos);

// The floor of the PDF stage: libharu alone coding the same picture
// (HPDF_New, the 1-bit image load that runs its CCITT G4 coder, HPDF_Free),
// with no page, no save and no copy.
void BM_PdfSoLibharu(benchmark::State& state) {
    ContextLayout contexto;
    contexto.defineTextoLatin1(true);
    contexto.insere(texto(escpos(static_cast<int>(state.range(0)))));
    contexto.geraBitmap();
    const std::vector<std::uint8_t>& bmp = *contexto.imagemBmp();
    const std::uint32_t altura = static_cast<std::uint32_t>((bmp.size() - 62) / 72);
    for (auto _ : state) {
        HPDF_Doc pdf = HPDF_New(nullptr, nullptr);
        benchmark::DoNotOptimize(
            HPDF_Image_LoadRaw1BitImageFromMem(pdf, bmp.data() + 62, 576, altura, 72, HPDF_TRUE, HPDF_FALSE));
        HPDF_Free(pdf);
    }
}
BENCHMARK(BM_PdfSoLibharu)->Apply(argumentos);

// ESC/POS, image and PDF in memory.
void BM_ImagemPdf(benchmark::State& state) {
    const int itens = static_cast<int>(state.range(0));
    de_xml(itens);
    for (auto _ : state) {
        ContextLayout contexto;
        contexto.defineTextoLatin1(true);
        contexto.insere(texto(escpos(itens)));
        contexto.geraBitmap();
        const std::vector<std::uint8_t>& bmp = *contexto.imagemBmp();
        benchmark::DoNotOptimize(gera_pdf_bmp(bmp.data(), bmp.size()));
    }
}
BENCHMARK(BM_ImagemPdf)->Apply(argumentos);

// One whole receipt as the print manager makes it: the layout, the image
// and the command list of the print job, then the PDF copy in memory. As
// in the manager, the picture and the PDF text go back to the thread's
// receipt store when done with; the job's command list goes to a printer
// thread and is simply freed.
void recibo_completo(int itens) {
    TrabalhoImpressao trabalho;
    trabalho.saida = escpos(itens);
    motor().renderiza(trabalho);
    std::optional<std::string> pdf =
        gera_pdf_bmp(reinterpret_cast<const std::uint8_t*>(trabalho.imagemBmp.data()), trabalho.imagemBmp.size());
    benchmark::DoNotOptimize(pdf);
    if (pdf) memoria_recibo::devolve(std::move(*pdf));
    memoria_recibo::devolve(std::move(trabalho.imagemBmp));
}

// "faltas" is the page faults per receipt: buffers kept between receipts
// (the thread's stores, the heap's pages) leave it near zero.
void BM_Completo(benchmark::State& state) {
    const int itens = static_cast<int>(state.range(0));
    de_xml(itens);
    recibo_completo(itens);
    const std::uint64_t antes = plataforma::faltas_de_pagina_da_thread();
    for (auto _ : state) recibo_completo(itens);
    state.counters["faltas"] =
        benchmark::Counter(static_cast<double>(plataforma::faltas_de_pagina_da_thread() - antes),
                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Completo)->Apply(argumentos);

std::string arquivo_pdf() { return ambiente().pasta() + "/recibo.pdf"; }

// The copy written as every rewritten file is: temporary file, flush to
// the device, rename.
void BM_GravaPdf(benchmark::State& state) {
    ContextLayout contexto;
    contexto.defineTextoLatin1(true);
    contexto.insere(texto(escpos(10)));
    contexto.geraBitmap();
    const std::string saida = arquivo_pdf();
    for (auto _ : state) benchmark::DoNotOptimize(grava_pdf_bmp(saida, *contexto.imagemBmp()));
}
BENCHMARK(BM_GravaPdf)->Unit(benchmark::kMicrosecond);

long residente_kib() {
    std::ifstream f("/proc/self/statm");
    long total = 0, residente = 0;
    f >> total >> residente;
    return residente * (sysconf(_SC_PAGESIZE) / 1024);
}

// The resident set over 10,000 whole receipts (10 items) after 100 to
// warm up: the buffers kept between receipts stay within their bound.
void BM_MemoriaEmDezMil(benchmark::State& state) {
    de_xml(10);
    auto recibo = [] { recibo_completo(10); };
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) recibo();
        const long antes = residente_kib();
        for (int i = 0; i < 10000; ++i) recibo();
        state.counters["rss_inicio_KiB"] = static_cast<double>(antes);
        state.counters["rss_crescimento_KiB"] = static_cast<double>(residente_kib() - antes);
        state.counters["guardado_KiB"] = static_cast<double>(memoria_recibo::estado().bytes) / 1024.0;
    }
}
BENCHMARK(BM_MemoriaEmDezMil)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
