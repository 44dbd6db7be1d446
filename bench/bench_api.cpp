// Cost of the exports as a till sees it: ZelvaroFramework_Emitir of a
// 10-item invoice against the loopback stand-in of the issuing service
// over HTTPS (numbering, DE build, request, answer), from one thread and
// from eight, and after a pause of over a second; and a pending run of
// 1,000 documents.
//
//   build/bench/bench_api
//   build/bench/bench_api --benchmark_filter=Emitir
//
// "documentos/s" is by wall time; "cpu_ms/doc" is the process's CPU time
// (all threads, the stand-in's included) per document; "p50_ms"/"p99_ms"
// are per-call latencies over the calls of every thread; "rss_max_mb" is
// the peak resident set; "handshakes/doc" the TLS handshakes the stand-in
// saw per document; "log_kb/doc" what the log files grew by per
// document; "trocas/doc" the process's voluntary context switches (a
// thread giving up its processor to wait: a lock, a flush, the network)
// per document.
#include <benchmark/benchmark.h>

#include "bench/factura_itens.h"
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/configuracao.h"
#include "include/zelvaroframework.h"
#include "kit/kit.h"
#include "kit/servico_local.h"

namespace {

using bench::factura;
using bench::le;

namespace fs = std::filesystem;
using json = nlohmann::json;


double cpu_processo_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double trocas_voluntarias() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw);
}

double rss_max_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One base directory, registry store and stand-in for the whole run; the
// library is started in it once.
class Ambiente {
public:
    Ambiente() {
        setenv("ZFW_REGISTRO", (pasta_ / "registro").c_str(), 1);
        setenv("HOME", pasta_.caminho().c_str(), 1);
        base_ = pasta_ / "base";
        fs::create_directories(base_);
        for (const char* t : {"TabelaCodigosDescricoes.json", "TabelaMonedas.json", "TabelaPaises.json",
                              "TabelaDepartamentos.json", "TabelaDistritos.json", "TabelaCiudades.json",
                              "configura.xml"})
            fs::copy_file(std::string(ZFW_AMOSTRAS) + "/" + t, base_ + "/" + t);
        Configuracao c;
        servico_.apontaConfiguracao(c);
        std::string texto = "LOG_NIVEL=0\r\nLOG_ACTIVO=0\r\nAUTO_INCREMENTO=2\r\nTEMPO_VERIFICACION=86400\r\n";
        for (const auto& e : c.entradas()) texto += e.chave + "=" + e.valor + "\r\n";
        std::ofstream(base_ + "/zelvaroframework.cfg") << texto;
        // Tables written in the same second as a build are compared again
        // at every build; the runs measure the steady state.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        ZelvaroFramework_ConfigurarDirectorio(base_.c_str());
    }
    kit::ServicoLocal& servico() { return servico_; }
    std::string pendentes() const { return base_ + "/DocPendentes"; }
    // Bytes of the daily log files so far.
    double bytesLog() const {
        double total = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(base_, ec))
            if (e.path().filename().string().rfind("zelvarofrmwrk", 0) == 0) total += static_cast<double>(e.file_size(ec));
        return total;
    }

private:
    kit::PastaTemporaria pasta_;
    std::string base_;
    // Only the ledger and the count of requests are kept: the bodies of a
    // long run would otherwise make the process grow by each document.
    kit::ServicoLocal servico_{kit::ServicoLocal::Opcoes{.guardaRequisicoes = false}};
};

Ambiente& ambiente() {
    // Freed at exit once the library's threads have stopped: the library
    // registers its stop when it starts, inside the constructor, so it
    // runs before this.
    static Ambiente* a = [] {
        std::atexit([] { delete a; });
        return new Ambiente;
    }();
    return *a;
}

double percentil(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The latencies of every thread of one run, merged before the
// percentiles are taken: thread 0 waits for the others' lists.
class Latencias {
public:
    void inicia(int threads) {
        std::lock_guard t(mutex_);
        todas_.clear();
        entregues_ = 0;
        threads_ = threads;
    }
    void entrega(const std::vector<double>& minhas) {
        {
            std::lock_guard t(mutex_);
            todas_.insert(todas_.end(), minhas.begin(), minhas.end());
            ++entregues_;
        }
        cv_.notify_all();
    }
    std::vector<double> todas() {
        std::unique_lock t(mutex_);
        cv_.wait(t, [this] { return entregues_ == threads_; });
        return todas_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<double> todas_;
    int entregues_ = 0;
    int threads_ = 0;
};

Latencias& latencias_da_rodada() {
    static Latencias l;
    return l;
}

// state.range(0): 1 takes and saves a number per document (the till's
// normal case), 0 issues with AUTO_INCREMENTO 0 (the caller's number, no
// numbering file), which leaves out the flush of the number to time what
// lies above the build. state.range(1): the log level (0 writes nothing;
// 2, the level a shop runs by default, writes every record to the file).
void BM_Emitir(benchmark::State& state) {
    ambiente();
    const bool numera = state.range(0) != 0;
    const auto nivelLog = std::to_string(state.range(1));
    if (state.thread_index() == 0) {
        ZelvaroFramework_Configurar("AUTO_INCREMENTO", numera ? "2" : "0");
        ZelvaroFramework_Configurar("LOG_NIVEL", nivelLog.c_str());
        ZelvaroFramework_Configurar("LOG_ACTIVO", state.range(1) != 0 ? "1" : "0");
        latencias_da_rodada().inicia(state.threads());
    }
    const std::string doc = factura(10);
    std::vector<double> latencias;
    latencias.reserve(100000);
    const double cpu = state.thread_index() == 0 ? cpu_processo_s() : 0;
    const double log = state.thread_index() == 0 ? ambiente().bytesLog() : 0;
    const double trocas = state.thread_index() == 0 ? trocas_voluntarias() : 0;
    const double handshakes = state.thread_index() == 0 ? static_cast<double>(ambiente().servico().ofertasAlpn().size()) : 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const char* r = ZelvaroFramework_Emitir(doc.c_str(), nullptr);
        latencias.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r == nullptr || std::string_view(r).find("\"CodMensaje\" : \"100\"") == std::string_view::npos) {
            state.SkipWithError("not accepted");
            break;
        }
    }
    latencias_da_rodada().entrega(latencias);
    state.SetItemsProcessed(state.iterations());
    state.counters["documentos/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        // Counters are summed over the threads: only thread 0 sets these.
        std::vector<double> todas = latencias_da_rodada().todas();
        state.counters["p50_ms"] = percentil(todas, 0.50);
        state.counters["p99_ms"] = percentil(todas, 0.99);
        state.counters["cpu_ms/doc"] = 1000.0 * (cpu_processo_s() - cpu) /
                                       static_cast<double>(std::max<std::size_t>(1, todas.size()));
        state.counters["trocas/doc"] =
            (trocas_voluntarias() - trocas) / static_cast<double>(std::max<std::size_t>(1, todas.size()));
        state.counters["handshakes/doc"] = (static_cast<double>(ambiente().servico().ofertasAlpn().size()) - handshakes) /
                                           static_cast<double>(std::max<std::size_t>(1, todas.size()));
        state.counters["rss_max_mb"] = rss_max_mb();
        state.counters["log_kb/doc"] =
            (ambiente().bytesLog() - log) / 1024.0 / static_cast<double>(std::max<std::size_t>(1, todas.size()));
    }
}
BENCHMARK(BM_Emitir)
    ->ArgNames({"numero", "log"})
    ->ArgsProduct({{1, 0}, {0, 2}})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

// The first sale after a pause of over a second (a till between
// customers): its documents never go out on a connection that idle, so
// the sale opens a new one, one TLS handshake ("handshakes/doc") more than
// a sale back to back. The pause itself is not timed.
void BM_EmitirDepoisDePausa(benchmark::State& state) {
    Ambiente& a = ambiente();
    ZelvaroFramework_Configurar("AUTO_INCREMENTO", "2");
    ZelvaroFramework_Configurar("LOG_NIVEL", "0");
    ZelvaroFramework_Configurar("LOG_ACTIVO", "0");
    const std::string doc = factura(10);
    std::vector<double> latencias;
    const double handshakes = static_cast<double>(a.servico().ofertasAlpn().size());
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const char* r = ZelvaroFramework_Emitir(doc.c_str(), nullptr);
        latencias.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r == nullptr || std::string_view(r).find("\"CodRetorno\":\"100\"") == std::string_view::npos) {
            state.SkipWithError("not accepted");
            break;
        }
    }
    state.counters["p50_ms"] = percentil(latencias, 0.50);
    state.counters["handshakes/doc"] = (static_cast<double>(a.servico().ofertasAlpn().size()) - handshakes) /
                                       static_cast<double>(std::max<std::size_t>(1, latencias.size()));
}
BENCHMARK(BM_EmitirDepoisDePausa)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EnvioPendentes(benchmark::State& state) {
    Ambiente& a = ambiente();
    ZelvaroFramework_Configurar("AUTO_INCREMENTO", "2");
    ZelvaroFramework_Configurar("LOG_NIVEL", "0");
    ZelvaroFramework_Configurar("LOG_ACTIVO", "0");
    const int quantidade = static_cast<int>(state.range(0));
    const std::string doc = factura(10);
    kit::PortaRecusada recusada;
    bool todos = true;
    for (auto _ : state) {
        state.PauseTiming();
        // Issued in contingency while the service cannot be reached.
        ZelvaroFramework_Configurar("URLEmisionFW", recusada.url(kit::CAMINHO_EMISSAO_FW).c_str());
        for (int i = 0; i < quantidade; ++i) ZelvaroFramework_Emitir(doc.c_str(), nullptr);
        ZelvaroFramework_Configurar("URLEmisionFW", a.servico().url(kit::CAMINHO_EMISSAO_FW).c_str());
        const double cpu = cpu_processo_s();
        state.ResumeTiming();
        const int enviados = ZelvaroFramework_EnviarDocumentosPendientes();
        state.PauseTiming();
        state.counters["cpu_ms/doc"] = 1000.0 * (cpu_processo_s() - cpu) / quantidade;
        todos = todos && enviados >= quantidade;
        state.ResumeTiming();
    }
    if (!todos) state.SkipWithError("not every pending document was sent");
    state.SetItemsProcessed(state.iterations() * quantidade);
    state.counters["documentos/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * quantidade), benchmark::Counter::kIsRate);
    state.counters["rss_max_mb"] = rss_max_mb();
}
BENCHMARK(BM_EnvioPendentes)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
