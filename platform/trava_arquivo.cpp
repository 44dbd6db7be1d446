#include "platform/trava_arquivo.h"

#include "platform/espera_curta.h"
#include "platform/sistema.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plataforma {

TravaArquivo& TravaArquivo::de(const std::string& caminho) { return instancia(caminho, false); }

TravaArquivo& TravaArquivo::dePasta(const std::string& caminho) { return instancia(caminho, true); }

TravaArquivo& TravaArquivo::instancia(const std::string& caminho, bool pasta) {
    // Never destroyed: a thread may still hold a lock while statics go.
    static auto* m = new std::mutex;
    static auto* travas = new std::map<std::pair<std::string, bool>, std::unique_ptr<TravaArquivo>>;
    std::lock_guard<std::mutex> guarda(*m);
    auto& t = (*travas)[{caminho, pasta}];
    if (!t) t.reset(new TravaArquivo(caminho, pasta));
    return *t;
}

int TravaArquivo::abre(bool escrita) const {
    if (pasta_) return ::open(caminho_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    // Read-only: closing a file opened for writing is a change that watches
    // on its folder report (the base folder is watched), and a lock may be
    // taken and let go for every document.
    int fd = ::open(caminho_.c_str(), (escrita ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A read-only folder still lets an existing lock file be locked.
    if (fd < 0) fd = ::open(caminho_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return fd;
}

namespace {

constexpr std::chrono::microseconds ESPERA_GIRANDO{30};
// Holds passed from thread to thread of this process without letting the
// file's lock go, at most, before other processes get a turn.
constexpr int CESSOES_SEGUIDAS = 16;

// A process waiting with a deadline polls the file's lock: the first
// retries come soon, later ones at most this far apart.
constexpr std::chrono::microseconds PAUSA_INICIAL{50};
constexpr std::chrono::microseconds PAUSA_MAXIMA{2000};
// The longest single wait for the process's own part of a lock with a
// deadline.
constexpr std::chrono::milliseconds FATIA_DE_ESPERA{20};

int flock_sem_interrupcao(int fd, int operacao) {
    int r;
    while ((r = ::flock(fd, operacao)) != 0 && errno == EINTR) {
    }
    return r;
}

void fecha_do_processo(int& fd) {
    if (fd < 0) return;
    desmarca_descritor_do_processo(fd);
    ::close(fd);
    fd = -1;
}

}  // namespace

bool TravaArquivo::trava(std::optional<Prazo> prazo) {
    // A holder keeps it for a few system calls: waiting for it on the
    // processor beats sleeping and being woken, which on a busy lock costs
    // more than the hold itself and leaves it idle meanwhile.
    if (!m_.try_lock()) {
        esperando_.fetch_add(1, std::memory_order_relaxed);
        bool tem = espera_curta(ESPERA_GIRANDO, [this] { return m_.try_lock(); });
        if (!tem) {
            if (prazo) {
                // The deadline is on the steady clock; each wait is a short
                // slice on the system clock (the steady one reaches a call
                // that ThreadSanitizer does not see, and a wait it cannot
                // see makes every later access look like a race), so a
                // change of the system's time moves one slice at most.
                for (auto agora = std::chrono::steady_clock::now(); !tem && agora < *prazo;
                     agora = std::chrono::steady_clock::now()) {
                    const auto fatia = std::min<std::chrono::steady_clock::duration>(*prazo - agora, FATIA_DE_ESPERA);
                    tem = m_.try_lock_until(std::chrono::system_clock::now() +
                                            std::chrono::duration_cast<std::chrono::system_clock::duration>(fatia));
                }
                if (!tem) tem = m_.try_lock();
            } else {
                m_.lock();
                tem = true;
            }
        }
        esperando_.fetch_sub(1, std::memory_order_relaxed);
        if (!tem) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    if (profundidade_ == 0) {
        // A forked child lets go of its parent's open files (and so of
        // their locks) as it starts: it opens its own.
        if (processo_ != geracao_do_processo()) {
            fecha_do_processo(fd_);
            travado_ = false;
        }
        if (!travado_ && !travaArquivo(prazo)) {
            const int erro = errno;
            m_.unlock();
            errno = erro;
            return false;
        }
    }
    ++profundidade_;
    return true;
}

bool TravaArquivo::travaArquivo(const std::optional<Prazo>& prazo) {
    // flock locks belong to the open file, so one descriptor serves every
    // level of this process; it stays open between holds.
    if (fd_ < 0) {
        GuardaMarcacao marcando;
        fd_ = abre(false);
        processo_ = geracao_do_processo();
        marca_descritor_do_processo(fd_);
    }
    auto tenta = [&] {
        if (fd_ < 0) return -1;
        if (!prazo) return flock_sem_interrupcao(fd_, LOCK_EX);
        if (flock_sem_interrupcao(fd_, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK) return -1;
        if (esperaArquivo(*prazo)) return 0;
        return -1;
    };
    int r = tenta();
    if (r != 0 && errno == EBADF && fd_ >= 0) {
        // File systems that emulate flock with record locks grant an
        // exclusive lock only to a file opened for writing.
        fecha_do_processo(fd_);
        {
            GuardaMarcacao marcando;
            fd_ = abre(true);
            marca_descritor_do_processo(fd_);
        }
        r = tenta();
    }
    if (r != 0) {
        const int erro = errno;
        // A deadline that passed leaves the file open for the next try.
        if (erro != ETIMEDOUT) fecha_do_processo(fd_);
        errno = erro;
        return false;
    }
    travado_ = true;
    cessoes_ = 0;
    ++posses_;
    return true;
}

bool TravaArquivo::esperaArquivo(const Prazo& prazo) {
    // Polled: flock has no deadline of its own. The holder's other threads
    // sleep on the process's mutex between holds, so a poll finds the
    // gaps even when a busy process passes the lock among its threads.
    std::chrono::microseconds pausa = PAUSA_INICIAL;
    for (;;) {
        const auto agora = std::chrono::steady_clock::now();
        if (agora >= prazo) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_until(std::min(prazo, agora + pausa));
        pausa = std::min(pausa * 2, PAUSA_MAXIMA);
        if (flock_sem_interrupcao(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
    }
}

void TravaArquivo::destrava() {
    if (--profundidade_ == 0) {
        // Another thread of this process waiting takes the file's lock as
        // it stands, a number of times in a row: a process issuing from
        // many threads does not give it up and take it again for every
        // document. Then it is let go, so other processes get their turn.
        if (esperando_.load(std::memory_order_relaxed) > 0 && cessoes_ < CESSOES_SEGUIDAS) {
            ++cessoes_;
        } else {
            const int r = flock_sem_interrupcao(fd_, LOCK_UN);
            travado_ = false;
            // A lock that cannot be let go is let go with its file.
            if (r != 0) fecha_do_processo(fd_);
        }
    }
    m_.unlock();
}

std::optional<ReservaArquivo> ReservaArquivo::toma(const std::string& caminho) {
    // Opened for writing where allowed (nothing is written): file systems
    // that emulate flock with record locks grant an exclusive lock only then.
    int fd;
    {
        GuardaMarcacao marcando;
        fd = ::open(caminho.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && errno == EACCES) fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        marca_descritor_do_processo(fd);
    }
    ReservaArquivo reserva(fd);
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) return std::nullopt;
    // The file may have been deleted or replaced between the open and the
    // lock by the holder before us: only the file the path names now counts.
    struct stat aberto {}, atual {};
    if (::fstat(fd, &aberto) != 0 || !S_ISREG(aberto.st_mode) || aberto.st_nlink == 0) return std::nullopt;
    if (::stat(caminho.c_str(), &atual) != 0 || atual.st_dev != aberto.st_dev || atual.st_ino != aberto.st_ino)
        return std::nullopt;
    return reserva;
}

ReservaArquivo& ReservaArquivo::operator=(ReservaArquivo&& outra) noexcept {
    if (this != &outra) {
        if (fd_ >= 0) {
            desmarca_descritor_do_processo(fd_);
            ::close(fd_);
        }
        fd_ = outra.fd_;
        outra.fd_ = -1;
    }
    return *this;
}

ReservaArquivo::~ReservaArquivo() {
    // Closing the only descriptor of this open ends the claim.
    if (fd_ >= 0) {
        desmarca_descritor_do_processo(fd_);
        ::close(fd_);
    }
}

std::optional<std::string> ReservaArquivo::le() const {
    if (fd_ < 0) return std::nullopt;
    std::string dados;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) dados.reserve(static_cast<std::size_t>(st.st_size));
    char bloco[65536];
    off_t posicao = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, bloco, sizeof bloco, posicao);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        dados.append(bloco, static_cast<std::size_t>(n));
        posicao += n;
    }
    return dados;
}

}  // namespace plataforma
