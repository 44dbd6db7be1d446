// Another process's hold of one of the library's locks, played inside the
// test: an flock on an open file of its own (a lock file, or a folder),
// which the library's own open of the same path finds taken exactly as it
// would find another process's. Let go at its end, or by solta().
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kit {

class TravaDeOutro {
public:
    enum class Tipo { arquivo, pasta };

    // A lock file is made when missing; a folder must exist. Taken now, or
    // as soon as the holder lets go within `espera` (the library holds its
    // locks for a few file operations at a time).
    TravaDeOutro(const std::string& caminho, Tipo tipo,
                 std::chrono::milliseconds espera = std::chrono::milliseconds(0)) {
        fd_ = tipo == Tipo::pasta ? ::open(caminho.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::open(caminho.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        const auto prazo = std::chrono::steady_clock::now() + espera;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= prazo) {
                solta();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~TravaDeOutro() { solta(); }
    TravaDeOutro(const TravaDeOutro&) = delete;
    TravaDeOutro& operator=(const TravaDeOutro&) = delete;

    // Held (false when the path could not be opened or was locked already).
    bool travada() const { return fd_ >= 0; }
    void solta() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace kit
