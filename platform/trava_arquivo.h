// A lock shared by every process of the machine: flock on a lock file.
// Inside one process it is also the threads' lock, and the thread that
// holds it may take it again (the file is locked once, at the outermost
// level). Lock files are never removed: a process that opened the old
// file and one that made a new one would not exclude each other.
#pragma once

#include <mutex>
#include <string>

namespace plataforma {

class TravaArquivo {
public:
    // The one instance for this path in the process (made on first use,
    // never destroyed).
    static TravaArquivo& de(const std::string& caminho);

    TravaArquivo(const TravaArquivo&) = delete;
    TravaArquivo& operator=(const TravaArquivo&) = delete;

    // Waits for the lock; false (nothing held) when the lock file cannot
    // be opened or locked.
    bool trava();
    // Ends one successful trava().
    void destrava();

    const std::string& caminho() const { return caminho_; }

private:
    explicit TravaArquivo(std::string caminho) : caminho_(std::move(caminho)) {}

    const std::string caminho_;
    std::recursive_mutex m_;
    int fd_ = -1;           // under m_
    int profundidade_ = 0;  // under m_
};

// Holds a TravaArquivo for its lifetime when it could be taken.
class GuardaTravaArquivo {
public:
    explicit GuardaTravaArquivo(TravaArquivo& trava) : trava_(trava), ok_(trava.trava()) {}
    ~GuardaTravaArquivo() {
        if (ok_) trava_.destrava();
    }
    GuardaTravaArquivo(const GuardaTravaArquivo&) = delete;
    GuardaTravaArquivo& operator=(const GuardaTravaArquivo&) = delete;

    bool ok() const { return ok_; }

private:
    TravaArquivo& trava_;
    const bool ok_;
};

}  // namespace plataforma
