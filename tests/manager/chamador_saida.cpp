// A caller's program for the tests of a process that ends while the
// library works. The test prepares the base directory (settings, pending
// files) and runs it:
//
//   chamador_saida pendentes BASE ATRASO_MS retorna|sai
//       starts the framework in BASE with the background worker passing
//       every few milliseconds, lets it work for ATRASO_MS, then returns
//       from main or calls exit.
//   chamador_saida emite BASE N DOCUMENTO
//       starts the framework and waits for its recovery of unsettled
//       numbers, issues the document N times (receipts go to the printer
//       the settings name), then returns from main.
//   chamador_saida trava CAMINHO arquivo|pasta
//       takes the library's lock on the file (or the folder), says
//       "travado" and stops itself (SIGSTOP); once continued it lets go
//       and ends.
//   chamador_saida travado BASE SINAL emitir|informe|configurar|nada [DOCUMENTO]
//       starts the framework (worker passing every few milliseconds) and
//       says "inicio <ms>", the time its first export took; once the file
//       SINAL exists, makes the call on a thread of its own (a lock another
//       process holds may keep it waiting; "chamada feita" once it is
//       made), and calls exit 300 ms later.
//   chamador_saida recupera BASE [SINAL]
//       starts the framework; with SINAL, says "adiada 1" when the start's
//       recovery is still due 3 s later, and waits for the file SINAL; then
//       says "recuperada 1" once that recovery ran (0 when not in 30 s).
//   chamador_saida bifurca BASE
//       starts the framework, lets the worker finish a pass, forks a child
//       that calls exit at once, and says "filho <ms>": how long the child
//       took to end (-1: not in 10 s, then killed).
//   chamador_saida bifurca-emite BASE DOCUMENTO
//       starts the framework, waits for its recovery, issues the document
//       once, forks a child that lives on, says "filho <pid>" and waits to
//       be killed (both end by themselves after two minutes).
//   chamador_saida bifurca-adia BASE DOCUMENTO SINAL RESPOSTA
//       starts the framework, waits for its recovery and the worker's
//       first pass, and forks a child. The child issues the document once
//       while every write of a settlement outside the journal fails and a
//       call waits 300 ms at most for the numbering lock (a settlement the
//       journal does not take at once is kept to be written again), writes
//       the answer to RESPOSTA, says "emitido", and calls exit once the
//       file SINAL exists. Says "filho <ms> <status>": how long the child
//       took from SINAL to its end (-1: not in 30 s, then killed).
//   chamador_saida bifurca-emitindo BASE DOCUMENTO FILHOS PASTA
//       starts the framework and waits for its recovery and the worker's
//       first pass; while three threads issue the document over and over,
//       forks FILHOS children, one after every few documents, each of which
//       issues the document once, writes the answer to PASTA/filho-<i> and
//       calls exit. Every third child is forked while the three threads
//       wait between two documents. Says "filho <i> <ms> <status> <entre>"
//       for each: how long it took from its fork to its end (-1: not within
//       45 s of the last fork, then killed), and 1 when it was forked
//       between documents.
//
// Its last line on standard output is "fim <ns> <passes>": the monotonic
// clock (shared by every process) as main ends, and the worker's passes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document/configuracao_emissao.h"
#include "document/diario_numeracao.h"
#include "include/zelvaroframework.h"
#include "manager/gerente_documentos.h"
#include "platform/trava_arquivo.h"

namespace {

using namespace std::chrono_literals;

long long agora_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void anuncia_fim() {
    std::printf("fim %lld %llu\n", agora_ns(),
                static_cast<unsigned long long>(gerenteGlobal().passesVerificacao()));
    std::fflush(stdout);
}

void diz(const std::string& linha) {
    std::printf("%s\n", linha.c_str());
    std::fflush(stdout);
}

// Waits (bounded) until the file exists.
bool espera_arquivo(const char* caminho) {
    for (int i = 0; i < 3000; ++i) {
        if (::access(caminho, F_OK) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Says "filho <ms> <status>": how long the child took from `antes` to its
// end, -1 when it had not ended within `limite` (it is then killed).
void diz_fim_do_filho(pid_t filho, long long antes, std::chrono::milliseconds limite) {
    int estado = 0;
    long long ms = -1;
    const auto prazo = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < prazo) {
        if (::waitpid(filho, &estado, WNOHANG) == filho) {
            ms = (agora_ns() - antes) / 1000000;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (ms < 0) {
        ::kill(filho, SIGKILL);
        ::waitpid(filho, &estado, 0);
    }
    diz("filho " + std::to_string(ms) + " " + std::to_string(estado));
}

// Set in the child of "bifurca". Its parent's other threads do not exist
// there, so what only they pointed at (their thread-local buffers) would
// read as leaked: the leak check at its exit is skipped.
bool filho_bifurcado = false;

int uso() {
    std::fprintf(stderr,
                 "uso: chamador_saida pendentes BASE ATRASO_MS retorna|sai | emite BASE N DOCUMENTO | trava CAMINHO "
                 "arquivo|pasta | travado BASE SINAL CHAMADA [DOCUMENTO] | recupera BASE [SINAL] | bifurca BASE | "
                 "bifurca-emite BASE DOCUMENTO | bifurca-adia BASE DOCUMENTO SINAL RESPOSTA | bifurca-emitindo BASE "
                 "DOCUMENTO FILHOS PASTA\n");
    return 2;
}

// Started, with the start's recovery of unsettled numbers done: a number
// this process leaves unsettled afterwards stays so until its next
// pending run.
bool inicia_recuperado(const char* base) {
    return ZelvaroFramework_ConfigurarDirectorio(base) == 1 && gerenteGlobal().esperaRecuperacao(30s);
}

}  // namespace

// Asked by the leak checker of the sanitizer builds as the process ends.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return filho_bifurcado ? 1 : 0; }

int main(int argc, char** argv) {
    if (argc < 3) return uso();
    const std::string modo = argv[1];
    const char* base = argv[2];
    if (modo == "pendentes" && argc == 5) {
        gerenteGlobal().definePeriodoVerificacao(std::chrono::milliseconds(5));
        if (ZelvaroFramework_ConfigurarDirectorio(base) != 1) return 3;
        ::usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
        anuncia_fim();
        if (std::strcmp(argv[4], "sai") == 0) std::exit(0);
        return 0;
    }
    if (modo == "emite" && argc == 5) {
        if (!inicia_recuperado(base)) return 3;
        const int n = std::atoi(argv[3]);
        for (int i = 0; i < n; ++i)
            if (ZelvaroFramework_Emitir(argv[4], nullptr) == nullptr) return 4;
        anuncia_fim();
        return 0;
    }
    if (modo == "trava" && argc == 4) {
        plataforma::TravaArquivo& trava = std::strcmp(argv[3], "pasta") == 0 ? plataforma::TravaArquivo::dePasta(base)
                                                                             : plataforma::TravaArquivo::de(base);
        if (!trava.trava()) return 3;
        diz("travado");
        ::raise(SIGSTOP);
        trava.destrava();
        return 0;
    }
    if (modo == "travado" && (argc == 5 || argc == 6)) {
        gerenteGlobal().definePeriodoVerificacao(std::chrono::milliseconds(5));
        const long long antes = agora_ns();
        if (ZelvaroFramework_ConfigurarDirectorio(base) != 1) return 3;
        diz("inicio " + std::to_string((agora_ns() - antes) / 1000000));
        if (!espera_arquivo(argv[3])) return 4;
        const std::string chamada = argv[4];
        const std::string documento = argc == 6 ? argv[5] : "";
        std::thread([chamada, documento] {
            if (chamada == "emitir") ZelvaroFramework_Emitir(documento.c_str(), nullptr);
            else if (chamada == "informe") ZelvaroFramework_InformePendientes();
            else if (chamada == "configurar") ZelvaroFramework_Configurar("LOG_DIAS", "9");
            diz("chamada feita");
        }).detach();
        std::this_thread::sleep_for(300ms);
        anuncia_fim();
        std::exit(0);
    }
    if (modo == "recupera" && (argc == 3 || argc == 4)) {
        gerenteGlobal().definePeriodoVerificacao(std::chrono::milliseconds(20));
        if (ZelvaroFramework_ConfigurarDirectorio(base) != 1) return 3;
        if (argc == 4) {
            diz(std::string("adiada ") + (gerenteGlobal().esperaRecuperacao(3s) ? "0" : "1"));
            if (!espera_arquivo(argv[3])) return 4;
        }
        diz(std::string("recuperada ") + (gerenteGlobal().esperaRecuperacao(30s) ? "1" : "0"));
        anuncia_fim();
        return 0;
    }
    if (modo == "bifurca" && argc == 3) {
        gerenteGlobal().definePeriodoVerificacao(std::chrono::hours(1));
        if (ZelvaroFramework_ConfigurarDirectorio(base) != 1) return 3;
        // The worker waits for its next pass: its condition has a waiter
        // that the child's copy never sees leave.
        for (int i = 0; i < 3000 && gerenteGlobal().passesVerificacao() == 0; ++i) std::this_thread::sleep_for(10ms);
        if (gerenteGlobal().passesVerificacao() == 0) return 4;
        const long long antes = agora_ns();
        const pid_t filho = ::fork();
        if (filho < 0) return 5;
        if (filho == 0) {
            filho_bifurcado = true;
            std::exit(0);
        }
        diz_fim_do_filho(filho, antes, 10s);
        anuncia_fim();
        return 0;
    }
    if (modo == "bifurca-emite" && argc == 4) {
        if (!inicia_recuperado(base)) return 3;
        if (ZelvaroFramework_Emitir(argv[3], nullptr) == nullptr) return 4;
        ::alarm(120);
        const pid_t filho = ::fork();
        if (filho < 0) return 5;
        if (filho == 0) {
            ::alarm(120);
            for (;;) ::pause();
        }
        diz("filho " + std::to_string(filho));
        for (;;) ::pause();
    }
    if (modo == "bifurca-adia" && argc == 6) {
        gerenteGlobal().definePeriodoVerificacao(std::chrono::hours(1));
        if (!inicia_recuperado(base)) return 3;
        // The worker waits for its next pass: nothing is at work at the fork.
        for (int i = 0; i < 3000 && gerenteGlobal().passesVerificacao() == 0; ++i) std::this_thread::sleep_for(10ms);
        if (gerenteGlobal().passesVerificacao() == 0) return 4;
        const char* sinal = argv[4];
        const pid_t filho = ::fork();
        if (filho < 0) return 5;
        if (filho == 0) {
            filho_bifurcado = true;
            ::alarm(120);
            ReservaNumeroNF::defineEsperaMaxima(300ms);
            DiarioNumeracao::defineFalhaDaEscrita([](DiarioNumeracao::Escrita escrita) {
                return escrita == DiarioNumeracao::Escrita::dono || escrita == DiarioNumeracao::Escrita::avulsa ? EIO
                                                                                                              : 0;
            });
            const char* resposta = ZelvaroFramework_Emitir(argv[3], nullptr);
            const std::string texto = resposta != nullptr ? resposta : "";
            const int fd = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, texto.data(), texto.size()) != static_cast<ssize_t>(texto.size())) ::_exit(6);
            ::close(fd);
            diz("emitido");
            if (!espera_arquivo(sinal)) ::_exit(7);
            std::exit(0);
        }
        if (!espera_arquivo(sinal)) {
            ::kill(filho, SIGKILL);
            ::waitpid(filho, nullptr, 0);
            return 6;
        }
        const long long antes = agora_ns();
        diz_fim_do_filho(filho, antes, 30s);
        anuncia_fim();
        return 0;
    }
    if (modo == "bifurca-emitindo" && argc == 6) {
        constexpr int THREADS = 3;
        if (!inicia_recuperado(base)) return 3;
        for (int i = 0; i < 3000 && gerenteGlobal().passesVerificacao() == 0; ++i) std::this_thread::sleep_for(10ms);
        if (gerenteGlobal().passesVerificacao() == 0) return 4;
        const std::string documento = argv[3];
        const int filhos = std::atoi(argv[4]);
        const std::string pasta = argv[5];
        std::atomic<bool> parar{false};
        std::atomic<int> emitidos{0};
        // Closed, it holds every thread between two documents.
        std::mutex mPortao;
        std::condition_variable cvPortao;
        bool fechado = false;
        int paradas = 0;
        std::vector<std::thread> caixas;
        for (int t = 0; t < THREADS; ++t)
            caixas.emplace_back([&] {
                while (!parar.load()) {
                    {
                        std::unique_lock l(mPortao);
                        if (fechado) {
                            ++paradas;
                            cvPortao.notify_all();
                            cvPortao.wait(l, [&] { return !fechado; });
                            --paradas;
                        }
                    }
                    ZelvaroFramework_Emitir(documento.c_str(), nullptr);
                    ++emitidos;
                }
            });
        // Each child as it ends: its status and how long it took from its fork.
        struct Filho {
            pid_t pid;
            long long antes;
            long long ms = -1;
            int estado = 0;
        };
        std::vector<Filho> criados;
        auto varre = [&] {
            for (Filho& f : criados)
                if (f.ms < 0 && ::waitpid(f.pid, &f.estado, WNOHANG) == f.pid) f.ms = (agora_ns() - f.antes) / 1000000;
        };
        for (int i = 0; i < filhos; ++i) {
            // A few more documents of the threads between two forks.
            const int vistos = emitidos.load();
            for (int espera = 0; espera < 10000 && emitidos.load() < vistos + 2; ++espera) {
                varre();
                std::this_thread::sleep_for(1ms);
            }
            const bool entre = i % 3 == 2;
            if (entre) {
                std::unique_lock l(mPortao);
                fechado = true;
                if (!cvPortao.wait_for(l, 30s, [&] { return paradas == THREADS; })) return 6;
            }
            const long long antes = agora_ns();
            const pid_t filho = ::fork();
            if (filho < 0) return 5;
            if (filho == 0) {
                filho_bifurcado = true;
                const char* resposta = ZelvaroFramework_Emitir(documento.c_str(), nullptr);
                const std::string texto = resposta != nullptr ? resposta : "(null)";
                const std::string arquivo = pasta + "/filho-" + std::to_string(i);
                const int fd = ::open((arquivo + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                const bool escrito = fd >= 0 && ::write(fd, texto.data(), texto.size()) ==
                                                    static_cast<ssize_t>(texto.size());
                if (fd >= 0) ::close(fd);
                if (!escrito || std::rename((arquivo + ".tmp").c_str(), arquivo.c_str()) != 0) std::exit(6);
                std::exit(0);
            }
            criados.push_back(Filho{filho, antes});
            if (entre) {
                {
                    std::lock_guard l(mPortao);
                    fechado = false;
                }
                cvPortao.notify_all();
            }
        }
        parar = true;
        const long long limite = agora_ns() + 45LL * 1000000000LL;
        auto terminaram = [&] {
            return std::all_of(criados.begin(), criados.end(), [](const Filho& f) { return f.ms >= 0; });
        };
        for (varre(); !terminaram() && agora_ns() < limite; varre()) std::this_thread::sleep_for(1ms);
        for (std::size_t i = 0; i < criados.size(); ++i) {
            Filho& f = criados[i];
            if (f.ms < 0) {
                ::kill(f.pid, SIGKILL);
                ::waitpid(f.pid, &f.estado, 0);
            }
            diz("filho " + std::to_string(i) + " " + std::to_string(f.ms) + " " + std::to_string(f.estado) + " " +
                (i % 3 == 2 ? "1" : "0"));
        }
        for (auto& c : caixas) c.join();
        anuncia_fim();
        return 0;
    }
    return uso();
}
