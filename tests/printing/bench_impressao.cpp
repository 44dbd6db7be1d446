// Printing throughput: receipts per second from imprimeDE to the bytes
// arriving at a loopback TCP printer (10-item DE), and the model
// rewrite's speed in MB/s.
#include "kit/base.h"
#include "kit/impressora_local.h"
#include "printing/conversao_modelo.h"
#include "printing/imprime_documento.h"

#include <benchmark/benchmark.h>

namespace {

// The fixture invoice with its items repeated up to ten.
std::string de_com_dez_itens() {
    std::string de = kit::fixture("golden/factura.xml");
    const std::size_t a = de.find("<gCamItem>");
    const std::size_t b = de.rfind("</gCamItem>") + std::string("</gCamItem>").size();
    const std::string itens = de.substr(a, b - a);
    std::string todos;
    for (int i = 0; i < 5; ++i) todos += itens;
    return de.replace(a, b - a, todos);
}

void BM_ImprimeDEAteAImpressoraTCP(benchmark::State& estado) {
    kit::BaseTemporaria base;
    kit::ImpressoraTCP rede;
    rede.responde({"\x1dIC", {std::string("_i9\0", 4)}});
    ImprimeDocumento g;
    g.configuraParametro("IMPRESORA_CONFIGURACION", "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(rede.porta()));
    const std::string de = de_com_dez_itens();
    // The first job identifies the printer; it is not measured.
    g.imprimeDE(de, std::nullopt, std::string("Gracias"), nullptr);
    rede.aguardaConexoesEncerradas(1);
    std::size_t feitos = 1;
    for (auto _ : estado) {
        g.imprimeDE(de, std::nullopt, std::string("Gracias"), nullptr);
        ++feitos;
        if (!rede.aguardaConexoesEncerradas(feitos)) estado.SkipWithError("printer got nothing");
    }
    estado.SetItemsProcessed(estado.iterations());
}
BENCHMARK(BM_ImprimeDEAteAImpressoraTCP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConversaoModelo(benchmark::State& estado) {
    std::string job;
    while (job.size() < 256 * 1024) {
        job += "\x1b" "a\x01\x1b!\x10" "Comercial Zelvaro S.A.  RUC 80012345-7\n";
        job += std::string("\x1d(k\x0b\x00\x31\x50\x30" "ABCDEFGH", 16);
        job += std::string("\x1b*\x21\x02\x00" "abcdef", 11) + "Item 1   10 x 1.000   10.000\n";
        job += std::string("\x1dV\x00", 3);
    }
    const auto* d = reinterpret_cast<const unsigned char*>(job.data());
    for (auto _ : estado) benchmark::DoNotOptimize(converteDadosConformeModeloImpressora(d, job.size(), "_i9"));
    estado.SetBytesProcessed(static_cast<std::int64_t>(estado.iterations() * job.size()));
}
BENCHMARK(BM_ConversaoModelo);

}  // namespace

BENCHMARK_MAIN();
