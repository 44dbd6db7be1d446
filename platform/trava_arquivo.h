// A lock shared by every process of the machine: flock on a lock file, or
// on a folder itself (so the folder gains no file). Inside one process it
// is also the threads' lock, and the thread that holds it may take it
// again (the file is locked once, at the outermost level). Lock files are
// never removed: a process that opened the old file and one that made a
// new one would not exclude each other. The file stays open between
// holds, one descriptor per path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace plataforma {

class TravaArquivo {
public:
    // The one instance for this path in the process (made on first use,
    // never destroyed).
    static TravaArquivo& de(const std::string& caminho);
    // The one instance that locks the folder at this path (which must
    // exist: it is never created here).
    static TravaArquivo& dePasta(const std::string& caminho);

    TravaArquivo(const TravaArquivo&) = delete;
    TravaArquivo& operator=(const TravaArquivo&) = delete;

    using Prazo = std::chrono::steady_clock::time_point;

    // Waits for the lock; false (nothing held) when the lock file cannot
    // be opened or locked. With a deadline, false with errno ETIMEDOUT once
    // it passed: another process (stopped, or slow) still has the lock.
    bool trava(std::optional<Prazo> prazo = std::nullopt);
    // Ends one successful trava().
    void destrava();
    // While the calling thread holds the lock: a number that names this
    // hold of the file's lock. It changes when the file's lock is taken
    // again; threads of this process that take the lock one after another
    // while the file's lock is not let go in between share it. What was
    // checked on disk under one hold may be taken as still true later in
    // it (only what holds the lock changes it).
    std::uint64_t posse() const { return posses_; }

    const std::string& caminho() const { return caminho_; }

private:
    TravaArquivo(std::string caminho, bool pasta) : caminho_(std::move(caminho)), pasta_(pasta) {}
    static TravaArquivo& instancia(const std::string& caminho, bool pasta);
    int abre(bool escrita) const;
    // Takes the file's lock (m_ held, none of it held yet); false when it
    // cannot be opened or locked, or the deadline passed.
    bool travaArquivo(const std::optional<Prazo>& prazo);
    bool esperaArquivo(const Prazo& prazo);

    const std::string caminho_;
    const bool pasta_;
    std::recursive_timed_mutex m_;
    int fd_ = -1;           // under m_; kept open between holds
    std::uint64_t processo_ = 0;  // the process generation fd_ was opened in (under m_)
    bool travado_ = false;  // the file's lock is held (under m_)
    int cessoes_ = 0;       // holds passed on in a row with it (under m_)
    std::atomic<int> esperando_{0};  // threads of this process waiting for m_
    int profundidade_ = 0;  // under m_
    std::uint64_t posses_ = 0;  // under m_
};


// Holds a TravaArquivo for its lifetime when it could be taken.
class GuardaTravaArquivo {
public:
    explicit GuardaTravaArquivo(TravaArquivo& trava, std::optional<TravaArquivo::Prazo> prazo = std::nullopt)
        : trava_(trava), ok_(trava.trava(prazo)) {}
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

// An exclusive claim on an existing file, shared by every process of the
// machine: flock on the file itself, taken without waiting. Two opens of
// one file exclude each other, so the claim also holds between threads.
// It ends with the object, or with the process however that ends (no
// stale claim survives a crash); a forked child does not keep it. A holder that deletes or renames the
// file does so before it lets go, so a claim taken afterwards on the old
// file is seen to be stale and refused.
class ReservaArquivo {
public:
    // Nothing when the path names no regular file (any more) or another
    // holder has it.
    static std::optional<ReservaArquivo> toma(const std::string& caminho);

    ReservaArquivo(ReservaArquivo&& outra) noexcept : fd_(outra.fd_) { outra.fd_ = -1; }
    ReservaArquivo& operator=(ReservaArquivo&& outra) noexcept;
    ReservaArquivo(const ReservaArquivo&) = delete;
    ReservaArquivo& operator=(const ReservaArquivo&) = delete;
    ~ReservaArquivo();

    // The claimed file's whole content, read through the claim (so it is
    // the content of the file that was claimed); nothing on a read error.
    std::optional<std::string> le() const;

private:
    explicit ReservaArquivo(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace plataforma
