// A caller's program for the tests of a process that ends while the
// library works. The test prepares the base directory (settings, pending
// files) and runs it:
//
//   chamador_saida pendentes BASE ATRASO_MS retorna|sai
//       starts the framework in BASE with the background worker passing
//       every few milliseconds, lets it work for ATRASO_MS, then returns
//       from main or calls exit.
//   chamador_saida emite BASE N DOCUMENTO
//       issues the document N times (receipts go to the printer the
//       settings name), then returns from main.
//
// Its last line on standard output is "fim <ns> <passes>": the monotonic
// clock (shared by every process) as main ends, and the worker's passes.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/zelvaroframework.h"
#include "manager/gerente_documentos.h"

namespace {

void anuncia_fim() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    std::printf("fim %lld %llu\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec,
                static_cast<unsigned long long>(gerenteGlobal().passesVerificacao()));
    std::fflush(stdout);
}

int uso() {
    std::fprintf(stderr, "uso: chamador_saida pendentes BASE ATRASO_MS retorna|sai | emite BASE N DOCUMENTO\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return uso();
    const std::string modo = argv[1];
    const char* base = argv[2];
    if (modo == "pendentes") {
        gerenteGlobal().definePeriodoVerificacao(std::chrono::milliseconds(5));
        if (ZelvaroFramework_ConfigurarDirectorio(base) != 1) return 3;
        ::usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
        anuncia_fim();
        if (std::strcmp(argv[4], "sai") == 0) std::exit(0);
        return 0;
    }
    if (modo == "emite") {
        if (ZelvaroFramework_ConfigurarDirectorio(base) != 1) return 3;
        const int n = std::atoi(argv[3]);
        for (int i = 0; i < n; ++i)
            if (ZelvaroFramework_Emitir(argv[4], nullptr) == nullptr) return 4;
        anuncia_fim();
        return 0;
    }
    return uso();
}
