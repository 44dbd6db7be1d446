// Waiting for a thread of this process to be blocked in a given system
// call: the event after which a thread that should wait (for a lock, a
// semaphore, a condition) would already have gone on if it did not. The
// kernel shows the call a sleeping thread is in
// (/proc/self/task/<tid>/syscall), so no test has to guess with a sleep.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace kit {

// True once the thread `tid` sleeps in the system call `chamada`
// (SYS_flock, SYS_futex, ...) and, when `arquivo` is given, the call's
// first argument is a descriptor open on that path. False when `desiste`
// returns true first (the thread went on) or after 20 s.
inline bool espera_bloqueio(pid_t tid, long chamada, const std::function<bool()>& desiste,
                            const std::string& arquivo = std::string()) {
    const std::string estado = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limite) {
        if (desiste()) return false;
        std::ifstream f(estado);
        long numero = -1;
        std::string primeiro;
        if (f >> numero >> primeiro && numero == chamada) {
            if (arquivo.empty()) return true;
            const std::string ligacao = "/proc/self/fd/" + std::to_string(std::stol(primeiro, nullptr, 16));
            char destino[4096];
            const ssize_t n = ::readlink(ligacao.c_str(), destino, sizeof destino - 1);
            if (n > 0 && std::string(destino, static_cast<std::size_t>(n)) == arquivo) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace kit
