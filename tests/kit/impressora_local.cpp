/*
 * Fake printers and helpers for tests, each running its own background work. ImpressoraTCP and
 * ImpressoraPty start a thread in their constructor that reads what the code under test sends,
 * records it under m_ and answers from a shared script. Their destructors set fim_ and join that
 * thread before closing the descriptors it uses. CupsPrivado forks a cupsd configured in a
 * temporary folder, then reads its spool or queries it over IPP. ReleFalho forwards loopback
 * connections to another port on one thread each and can cut one of them, and the BMP functions
 * build image bytes in memory.
 */
#include "kit/impressora_local.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <cups/cups.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kit {
namespace {

// Sends the answer whose question appears in `recebidos` from `inicio`;
// moves `inicio` past it.
template <typename Envia>
void aplica_roteiro(std::vector<RespostaRoteiro>& roteiro, const std::string& recebidos, std::size_t& inicio,
                    Envia envia) {
    // Rules are tried in the order they were added, and a rule with `vezes` 0 is used up while a
    // negative one never runs out. Each match moves `inicio` past the question, so later rules
    // only search after it and the same bytes never trigger an answer twice. For example, with
    // received "ABAB" and a rule "A" used twice, one call answers at offset 0 and sets `inicio` to
    // 1.
    for (RespostaRoteiro& r : roteiro) {
        if (r.vezes == 0) continue;
        const std::size_t p = recebidos.find(r.pergunta, inicio);
        if (p == std::string::npos) continue;
        if (r.vezes > 0) --r.vezes;
        inicio = p + r.pergunta.size();
        for (const std::string& pedaco : r.pedacos) {
            envia(pedaco);
            // Both callers hold m_ here, so the 20 ms between pieces also keep the tests' own
            // reads of the printer waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// On a non-blocking descriptor, EAGAIN makes this spin until the peer makes room; any other error
// drops the rest of `s` silently.
void escreve_tudo(int fd, const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const ssize_t n = ::write(fd, s.data() + i, s.size() - i);
        if (n > 0) i += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

}  // namespace

// The address is value-initialised with port 0, so bind lets the kernel pick a free loopback port,
// which getsockname then reads back.
ImpressoraTCP::ImpressoraTCP(Modo modo, std::size_t limite, Ligacao ligacao) : modo_(modo), limite_(limite) {
    escuta_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t t = sizeof a;
    // Bound but not listening, the port refuses connections.
    if (escuta_ < 0 || ::bind(escuta_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(escuta_, reinterpret_cast<sockaddr*>(&a), &t) != 0)
        throw std::runtime_error("loopback printer cannot bind");
    porta_ = ntohs(a.sin_port);
    // The receive buffer is set before listen so that even the first connection inherits it.
    ajustaRecepcao(modo);
    // A DESLIGADA printer stays bound but not listening until liga() is called.
    if (ligacao == Ligacao::LIGADA) liga();
    // The thread starts last, so it sees every field already set.
    thread_ = std::thread([this] { atende(); });
}

void ImpressoraTCP::liga() {
    // Setting escutando_ makes the thread add the listening socket to its poll set on its next
    // pass.
    if (::listen(escuta_, 16) != 0) throw std::runtime_error("loopback printer cannot listen");
    escutando_ = true;
}

void ImpressoraTCP::ajustaRecepcao(Modo modo) {
    const bool pequena = modo == Modo::PARADA || modo == Modo::LENTA || modo == Modo::MEIO_FECHADA ||
                         modo == Modo::FECHA || modo == Modo::REINICIA;
    // Only two sizes are used: 1, which the kernel raises to its own minimum, or 1 MiB.
    if (pequena == recepcaoPequena_) return;
    // Set on the listening socket, so that a connection has it from its
    // first byte (before it is accepted). Back to a roomy buffer otherwise.
    const int tamanho = pequena ? 1 : 1 << 20;
    ::setsockopt(escuta_, SOL_SOCKET, SO_RCVBUF, &tamanho, sizeof tamanho);
    recepcaoPequena_ = pequena;
}

// The thread sees fim_ within one poll timeout (5 or 20 ms), closes its active connections on the
// way out, and is joined before the remaining descriptors are closed.
ImpressoraTCP::~ImpressoraTCP() {
    fim_ = true;
    thread_.join();
    for (int fd : abertos_) ::close(fd);
    ::close(escuta_);
}

// The script is shared by every connection, so a rule limited by `vezes` is used up across
// connections, not per connection.
void ImpressoraTCP::responde(RespostaRoteiro r) {
    std::lock_guard<std::mutex> t(m_);
    roteiro_.push_back(std::move(r));
}

// Each connection copies the mode and limit when it is accepted, so connections already open keep
// their old ones.
void ImpressoraTCP::defineModo(Modo modo, std::size_t limite) {
    std::lock_guard<std::mutex> t(m_);
    modo_ = modo;
    limite_ = limite;
    ajustaRecepcao(modo);
}

void ImpressoraTCP::atende() {
    using relogio = std::chrono::steady_clock;
    // `indice` points into conexoes_, where this connection's bytes are stored, and `inicio` is
    // where the script search resumes in those bytes.
    struct Conexao {
        int fd;
        std::size_t indice;
        Modo modo;
        std::size_t limite;
        std::size_t inicio = 0;
        bool estancada = false;
        int retidos = 0;  // while stalled: bytes held unread, and since when
        relogio::time_point desde{};
        relogio::time_point proximaLeitura{};  // LENTA
    };
    // Held bytes that stop growing for this long mean both buffers are full.
    constexpr auto CHEIO = std::chrono::milliseconds(200);
    // A slow printer takes this much at a time, with this pause between.
    constexpr std::size_t PASSO_LENTO = 512;
    constexpr auto PAUSA_LENTA = std::chrono::milliseconds(5);
    // Only this thread touches `ativas`, so it is used without m_.
    std::vector<Conexao> ativas;
    while (!fim_) {
        const auto agora = relogio::now();
        bool curto = false;  // a connection is timed: poll briefly
        for (Conexao& c : ativas) {
            // Stalled, slow and half-closed connections depend on time passing, so poll waits only
            // 5 ms instead of 20.
            curto = curto || c.estancada || c.modo == Modo::LENTA || c.modo == Modo::MEIO_FECHADA;
            if (!c.estancada) continue;
            // FIONREAD gives the bytes queued but not yet read. A stall ends when that count is
            // non-zero and unchanged for CHEIO. For example, if it reads 2000 at t=0 and still
            // 2000 at t=200 ms, the connection counts as drained and is read from then on.
            int n = 0;
            ::ioctl(c.fd, FIONREAD, &n);
            if (n != c.retidos) {
                c.retidos = n;
                c.desde = agora;
            } else if (n > 0 && agora - c.desde >= CHEIO) {
                c.estancada = false;
                std::lock_guard<std::mutex> t(m_);
                ++esvaziadas_;
            }
        }
        // A socket that does not listen would report itself ready forever.
        std::vector<pollfd> p{{escutando_ ? escuta_ : -1, POLLIN, 0}};
        std::vector<std::size_t> lidas;  // the connection of each further entry
        // Stalled connections, and slow ones whose pause has not passed, are not polled, so the
        // kernel keeps their bytes unread. `lidas[k-1]` maps poll entry k back to its connection.
        for (std::size_t k = 0; k < ativas.size(); ++k)
            if (!ativas[k].estancada && agora >= ativas[k].proximaLeitura) {
                p.push_back({ativas[k].fd, POLLIN, 0});
                lidas.push_back(k);
            }
        // On a timeout or error the loop starts over, which reruns the stall check above.
        if (::poll(p.data(), p.size(), curto ? 5 : 20) <= 0) continue;
        if (p[0].revents & POLLIN) {
            // Every accepted connection gets an entry in conexoes_, including PARADA ones, whose
            // descriptor goes to abertos_, is never polled and stays empty.
            const int fd = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> t(m_);
                conexoes_.emplace_back();
                // The sending side is shut before anything is read, so the peer sees end of stream
                // from the printer at once.
                if (modo_ == Modo::MEIO_FECHADA) ::shutdown(fd, SHUT_WR);
                if (modo_ == Modo::PARADA) {
                    abertos_.push_back(fd);
                } else {
                    ativas.push_back({fd, conexoes_.size() - 1, modo_, limite_});
                    ativas.back().estancada = modo_ == Modo::ESTANCA;
                }
            }
        }
        for (std::size_t k = 1; k < p.size(); ++k) {
            // Hang-ups and errors are handled here too, so recv reports them and the connection is
            // closed below.
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Conexao& c = ativas[lidas[k - 1]];
            std::lock_guard<std::mutex> t(m_);
            std::string& r = conexoes_[c.indice];
            const bool corta = c.modo == Modo::FECHA || c.modo == Modo::REINICIA;
            char buf[65536];
            std::size_t maximo = sizeof buf;
            // The read is capped at what is left before `limite`. With limite 100 and 60 bytes
            // taken it reads at most 40, and at 100 the cap is 0.
            if (corta) maximo = std::min(maximo, c.limite - std::min(c.limite, r.size()));
            const bool lenta = c.modo == Modo::LENTA || c.modo == Modo::MEIO_FECHADA;
            if (lenta) maximo = PASSO_LENTO;
            // A cap of 0 skips recv, and the size check just below closes the connection before `n
            // == 0` could be mistaken for end of stream.
            const ssize_t n = maximo == 0 ? 0 : ::recv(c.fd, buf, maximo, 0);
            if (n > 0) {
                r.append(buf, static_cast<std::size_t>(n));
                // The script searches this connection's whole record from c.inicio. MSG_NOSIGNAL
                // turns a write to a closed peer into an ignored error instead of SIGPIPE.
                aplica_roteiro(roteiro_, r, c.inicio, [&](const std::string& s) { ::send(c.fd, s.data(), s.size(), MSG_NOSIGNAL); });
                // The next read of a slow connection waits at least PAUSA_LENTA, during which it
                // is left out of poll.
                if (lenta) c.proximaLeitura = relogio::now() + PAUSA_LENTA;
            }
            // FECHA closes plainly, possibly with unread bytes still queued. REINICIA first sets a
            // zero linger so that close resets the connection.
            if (corta && r.size() >= c.limite) {
                if (c.modo == Modo::REINICIA) {
                    const linger reinicia{1, 0};
                    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reinicia, sizeof reinicia);
                }
                ::close(c.fd);
                // A descriptor of -1 marks the entry for removal after this pass.
                c.fd = -1;
                ++encerradas_;
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                if (n == 0 && c.modo == Modo::REINICIA_NO_FIM) {
                    const linger reinicia{1, 0};
                    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reinicia, sizeof reinicia);
                }
                if (c.modo == Modo::MANTEM) abertos_.push_back(c.fd);
                else ::close(c.fd);
                c.fd = -1;
                ++encerradas_;
            }
        }
        // Entries are removed only after the loop, because `c` references into `ativas` must stay
        // valid while it runs.
        ativas.erase(std::remove_if(ativas.begin(), ativas.end(), [](const Conexao& c) { return c.fd < 0; }), ativas.end());
    }
    for (const Conexao& c : ativas) ::close(c.fd);
}

// The count is checked every 5 ms, and the method returns true as soon as it is reached or false
// once `limite` runs out.
bool ImpressoraTCP::aguardaConexoesEncerradas(std::size_t quantas, std::chrono::milliseconds limite) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
        if (conexoesEncerradas() >= quantas) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// This returns a copy, so connections that are still open may hold more bytes later than this
// result shows.
std::vector<std::string> ImpressoraTCP::conexoes() const {
    std::lock_guard<std::mutex> t(m_);
    return conexoes_;
}

std::size_t ImpressoraTCP::conexoesEncerradas() const {
    std::lock_guard<std::mutex> t(m_);
    return encerradas_;
}

std::size_t ImpressoraTCP::esvaziadas() const {
    std::lock_guard<std::mutex> t(m_);
    return esvaziadas_;
}

// Raw mode stops the terminal from echoing or translating the bytes, and the master is
// non-blocking so a read never holds the thread.
ImpressoraPty::ImpressoraPty(Ligacao ligacao) {
    char nome[128] = {};
    termios cru{};
    ::cfmakeraw(&cru);
    if (::openpty(&mestre_, &escravo_, nome, &cru, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(mestre_, F_SETFL, ::fcntl(mestre_, F_GETFL) | O_NONBLOCK);
    // A program the test runs must not hold the printer's side open.
    ::fcntl(mestre_, F_SETFD, FD_CLOEXEC);
    ::fcntl(escravo_, F_SETFD, FD_CLOEXEC);
    // A locked pseudo-terminal cannot be opened (EIO) until unlocked.
    int trava = ligacao == Ligacao::DESLIGADA ? 1 : 0;
    // The lock makes opening the port side fail until liga() clears it; failing to lock throws.
    if (trava != 0 && ::ioctl(mestre_, TIOCSPTLCK, &trava) != 0) throw std::runtime_error("cannot lock the pty");
    // This relies on openpty returning a name that starts with "/dev/".
    porta_ = std::string(nome).substr(5);  // behind "/dev/"
    thread_ = std::thread([this] { atende(); });
}

ImpressoraPty::~ImpressoraPty() {
    fim_ = true;
    thread_.join();
    ::close(escravo_);
    ::close(mestre_);
}

// Clears the lock; the ioctl result is ignored.
void ImpressoraPty::liga() {
    int trava = 0;
    ::ioctl(mestre_, TIOCSPTLCK, &trava);
}

void ImpressoraPty::responde(RespostaRoteiro r) {
    std::lock_guard<std::mutex> t(m_);
    roteiro_.push_back(std::move(r));
}

// While parado_ is set the master is not read, so written bytes pile up in the terminal, where
// aguardaRetidos can count them.
void ImpressoraPty::atende() {
    while (!fim_) {
        if (parado_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{mestre_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(mestre_, buf, sizeof buf);
        // A read that gets nothing, or an error, causes a brief sleep before trying again.
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        std::lock_guard<std::mutex> t(m_);
        recebidos_.append(buf, static_cast<std::size_t>(n));
        // Answers are written to the master, so they come out on the port side for the program
        // under test to read.
        aplica_roteiro(roteiro_, recebidos_, inicioBusca_, [&](const std::string& s) { escreve_tudo(mestre_, s); });
    }
}

std::string ImpressoraPty::recebidos() const {
    std::lock_guard<std::mutex> t(m_);
    return recebidos_;
}

bool ImpressoraPty::aguardaBytes(std::size_t n, std::chrono::milliseconds limite) const {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
        if (recebidos().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The mark is numbered from marcas_, so each call looks for its own mark. It is written on the
// slave side, so it reaches the master after everything written there before it.
std::optional<std::string> ImpressoraPty::tudoRecebido(std::chrono::milliseconds limite) {
    std::string marca;
    {
        std::lock_guard<std::mutex> t(m_);
        marca = "<fim-" + std::to_string(++marcas_) + "-kit-pty>";
    }
    escreve_tudo(escravo_, marca);
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
        {
            std::lock_guard<std::mutex> t(m_);
            const std::size_t p = recebidos_.find(marca);
            if (p != std::string::npos) {
                recebidos_.erase(p, marca.size());
                // Removing the mark shifts later bytes back by its size, and the script position
                // moves with them but never before the mark's place. For example, with the mark at
                // 10 and size 16, a position of 30 becomes 14 and a position of 20 becomes 10.
                if (inicioBusca_ > p) inicioBusca_ = std::max(p, inicioBusca_ - std::min(inicioBusca_, marca.size()));
                // The result starts at the very beginning of recebidos_, so it repeats bytes
                // returned by earlier calls, and bytes received after the mark stay for later.
                return recebidos_.substr(0, p);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// FIONREAD on the master counts bytes the port side wrote that the printer thread has not read
// yet.
bool ImpressoraPty::aguardaRetidos(std::size_t n, std::chrono::milliseconds limite) const {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
        int retidos = 0;
        if (::ioctl(mestre_, FIONREAD, &retidos) == 0 && static_cast<std::size_t>(retidos) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Read from the slave side, where the driver under test sets its options; if tcgetattr fails the
// result stays zeroed.
termios ImpressoraPty::atributos() const {
    termios t{};
    ::tcgetattr(escravo_, &t);
    return t;
}

// The loopback port is found by binding a throwaway socket to port 0 and reading back the port the
// kernel chose, then closing it for cupsd to take.
CupsPrivado::CupsPrivado(Padrao padrao) {
    // A free loopback port.
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t t = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &t);
        porta_ = ntohs(a.sin_port);
        ::close(s);
    }
    const std::string raiz = pasta_.caminho();
    for (const char* d : {"etc", "etc/ppd", "spool", "spool/tmp", "state", "cache", "log"}) fs::create_directories(raiz + "/" + d);
    // Job files and history are kept so that dadosTrabalhos can read the spool, and the default
    // policy admits every request.
    escreve_arquivo(pasta_ / "etc/cupsd.conf",
                    "LogLevel debug\nListen 127.0.0.1:" + std::to_string(porta_) +
                        "\nBrowsing No\nWebInterface No\nDefaultAuthType None\nPreserveJobFiles Yes\n"
                        "PreserveJobHistory Yes\nMaxJobs 0\n"
                        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                        "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    escreve_arquivo(pasta_ / "etc/cups-files.conf",
                    "ServerRoot " + raiz + "/etc\nRequestRoot " + raiz + "/spool\nStateDir " + raiz +
                        "/state\nCacheDir " + raiz + "/cache\nTempDir " + raiz + "/spool/tmp\nAccessLog " + raiz +
                        "/log/access_log\nErrorLog " + raiz + "/log/error_log\nPageLog " + raiz +
                        "/log/page_log\nFileDevice Yes\n");
    // Only `marca` decides whether FILA is declared as the default printer, while FILA_RECUSA is
    // always written with "Accepting No".
    const std::string marca = padrao == Padrao::FILA ? "DefaultPrinter" : "Printer";
    escreve_arquivo(pasta_ / "etc/printers.conf",
                    "<" + marca + " " + FILA + ">\nState Idle\nAccepting Yes\nShared No\nDeviceURI file:///dev/null\n</" +
                        marca + ">\n<Printer " + FILA_RECUSA +
                        ">\nState Idle\nAccepting No\nShared No\nDeviceURI file:///dev/null\n</Printer>\n");
    // The child sends stdin and stdout to /dev/null and keeps stderr. With -f cupsd stays in the
    // foreground, so pid_ is the daemon itself. If exec fails, exit code 127 lets the wait below
    // notice the child ended and throw.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const std::string c = raiz + "/etc/cupsd.conf", s = raiz + "/etc/cups-files.conf";
        const int nulo = ::open("/dev/null", O_RDWR);
        ::dup2(nulo, 0);
        ::dup2(nulo, 1);
        ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", c.c_str(), "-s", s.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // CUPS_SERVER is set before the wait and dropped first in the destructor.
    servidorCups_ = std::make_unique<VariavelAmbiente>("CUPS_SERVER", servidor());
    // Every 50 ms for up to 15 s, this checks whether cupsd exited and tries to connect to its
    // port; the first successful connect ends the constructor.
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < fim) {
        int estado = 0;
        if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("cupsd exited: " + registroErros());
        }
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(porta_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("cupsd did not start listening: " + registroErros());
}

// SIGCONT comes before SIGTERM so that a daemon stopped by congela can act on the termination;
// waitpid then reaps it.
CupsPrivado::~CupsPrivado() {
    servidorCups_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int estado = 0;
        ::waitpid(pid_, &estado, 0);
    }
}

// Data files are the spool entries whose names begin with 'd' and have more than one character;
// their order is the order lista returns.
std::vector<std::string> CupsPrivado::dadosTrabalhos() const {
    std::vector<std::string> r;
    for (const std::string& nome : lista(pasta_ / "spool"))
        if (nome.size() > 1 && nome[0] == 'd') r.push_back(le_arquivo(pasta_ / ("spool/" + nome)));
    return r;
}

bool CupsPrivado::aguardaTrabalhos(std::size_t n, std::chrono::milliseconds limite) const {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
        if (dadosTrabalhos().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

struct FechaConexao {
    void operator()(http_t* http) const { httpClose(http); }
};
using ConexaoDaemon = std::unique_ptr<http_t, FechaConexao>;

// A connection of the test's own to the private daemon, every wait on it
// bounded; null when it does not connect.
ConexaoDaemon conecta_daemon(std::uint16_t porta) {
    // The connection never encrypts, gives up connecting after 5000 ms, and then bounds each wait
    // to 5 s.
    ConexaoDaemon http(httpConnect2("127.0.0.1", porta, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr));
    if (http) httpSetTimeout(http.get(), 5.0, nullptr, nullptr);
    return http;
}

}  // namespace

// Any status up to IPP_STATUS_OK_EVENTS_COMPLETE counts as a success. A failed connection or an
// error status returns -1 rather than a count.
int CupsPrivado::trabalhosNaoConcluidos() const {
    const ConexaoDaemon conexao = conecta_daemon(porta_);
    http_t* http = conexao.get();
    if (http == nullptr) return -1;
    cups_job_t* trabalhos = nullptr;
    const int n = cupsGetJobs2(http, &trabalhos, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    const bool respondeu = n >= 0 && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
    cupsFreeJobs(n, trabalhos);
    return respondeu ? n : -1;
}

std::vector<std::string> CupsPrivado::atributoDosTrabalhos(const char* nome) const {
    std::vector<std::string> r;
    const ConexaoDaemon conexao = conecta_daemon(porta_);
    http_t* http = conexao.get();
    if (http == nullptr) return r;
    // cupsDoRequest frees `pedido`, so only the response is deleted below.
    ipp_t* pedido = ippNewRequest(IPP_OP_GET_JOBS);
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(porta_) + "/";
    ippAddString(pedido, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(pedido, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    const char* atributos[] = {"job-id", nome};
    ippAddStrings(pedido, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, atributos);
    ipp_t* resposta = cupsDoRequest(http, pedido, "/");
    // A group of job attributes per job (a nameless separator between
    // two), ordered by job-id.
    std::vector<std::pair<int, std::string>> trabalhos;
    // A new entry starts at the first named job attribute after a separator or a non-job group.
    // "job-id" fills its key, and `nome` fills its text, cut to 1023 characters.
    bool novoGrupo = true;
    for (ipp_attribute_t* a = resposta ? ippFirstAttribute(resposta) : nullptr; a != nullptr; a = ippNextAttribute(resposta)) {
        if (ippGetGroupTag(a) != IPP_TAG_JOB || ippGetName(a) == nullptr) {
            novoGrupo = true;
            continue;
        }
        if (std::exchange(novoGrupo, false)) trabalhos.emplace_back(0, std::string());
        const std::string atributo = ippGetName(a);
        if (atributo == "job-id") {
            trabalhos.back().first = ippGetInteger(a, 0);
        } else if (atributo == nome) {
            char texto[1024];
            ippAttributeString(a, texto, sizeof texto);
            trabalhos.back().second = texto;
        }
    }
    ippDelete(resposta);
    // Sorting the pairs by job-id puts lower ids, which are the older jobs, first.
    std::sort(trabalhos.begin(), trabalhos.end());
    for (auto& t : trabalhos) r.push_back(std::move(t.second));
    return r;
}

void CupsPrivado::congela() { ::kill(pid_, SIGSTOP); }
void CupsPrivado::descongela() { ::kill(pid_, SIGCONT); }

// After reaping the daemon, pid_ is set to -1 so the destructor does not signal or wait again.
void CupsPrivado::mata() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int estado = 0;
    ::waitpid(pid_, &estado, 0);
    pid_ = -1;
}

std::string CupsPrivado::registroErros() const {
    return existe(pasta_ / "log/error_log") ? le_arquivo(pasta_ / "log/error_log") : std::string();
}

// Bound to port 0 on loopback and listening at once; the accept thread starts only when porta_ is
// known.
ReleFalho::ReleFalho(std::uint16_t destino) : destino_(destino) {
    escuta_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t t = sizeof a;
    if (escuta_ < 0 || ::bind(escuta_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(escuta_, 64) != 0 ||
        ::getsockname(escuta_, reinterpret_cast<sockaddr*>(&a), &t) != 0)
        throw std::runtime_error("relay: cannot listen");
    porta_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { aceita(); });
}

// Shutting down the listening socket wakes the accept poll. The connection threads are moved out
// under m_ and joined outside it, because each takes m_ while it looks for the marker; each one
// sees fim_ within one 100 ms poll.
ReleFalho::~ReleFalho() {
    fim_ = true;
    ::shutdown(escuta_, SHUT_RDWR);
    thread_.join();
    ::close(escuta_);
    std::vector<std::thread> ligacoes;
    {
        std::lock_guard<std::mutex> t(m_);
        ligacoes.swap(ligacoes_);
    }
    for (auto& l : ligacoes) l.join();
}

// Only one connection can take this cut: the first whose client bytes contain `marcador` while it
// is armed, and it disarms the cut when it does.
void ReleFalho::cortaApos(std::string marcador, std::size_t depois, std::function<void()> aoCortar) {
    std::lock_guard<std::mutex> t(m_);
    marcador_ = std::move(marcador);
    depois_ = depois;
    aoCortar_ = std::move(aoCortar);
    armado_ = true;
}

void ReleFalho::aceita() {
    while (!fim_) {
        pollfd p{escuta_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int cliente = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cliente < 0) continue;
        std::lock_guard<std::mutex> t(m_);
        // Each client gets its own thread, kept until destruction.
        ligacoes_.emplace_back([this, cliente] { liga(cliente); });
    }
}

void ReleFalho::liga(int cliente) {
    const int servico = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(destino_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the service cannot be reached, the client is simply closed.
    if (servico < 0 || ::connect(servico, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (servico >= 0) ::close(servico);
        ::close(cliente);
        return;
    }
    std::string doCliente;              // what the client sent, while a cut may still come
    std::size_t limite = std::string::npos;  // bytes of the client's to pass on before the cut
    // Cleared once the cut is seen disarmed without a match, after which this connection stops
    // collecting bytes and is relayed whole.
    bool podeCortar = true;
    std::function<void()> aoCortar;
    std::size_t repassados = 0;
    char bloco[4096];
    while (!fim_) {
        pollfd p[2] = {{cliente, POLLIN, 0}, {servico, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        // Service bytes go back to the client unchanged; an end or error on either side ends both.
        if (p[1].revents != 0) {
            const ssize_t n = ::recv(servico, bloco, sizeof bloco, 0);
            if (n <= 0) break;
            escreve_tudo(cliente, std::string(bloco, static_cast<std::size_t>(n)));
        }
        if (p[0].revents != 0) {
            const ssize_t n = ::recv(cliente, bloco, sizeof bloco, 0);
            if (n <= 0) break;
            std::string pedaco(bloco, static_cast<std::size_t>(n));
            if (podeCortar && limite == std::string::npos) {
                doCliente += pedaco;
                std::lock_guard<std::mutex> t(m_);
                const std::size_t m = armado_ ? doCliente.find(marcador_) : std::string::npos;
                if (m != std::string::npos) {
                    armado_ = false;
                    // The limit counts client bytes from the start of the connection. For example,
                    // a marker found at offset 100, with size 1 and `depois` 10, gives a limit of
                    // 111, so bytes 0 to 110 are passed on.
                    limite = m + marcador_.size() + depois_;
                    aoCortar = aoCortar_;
                } else if (!armado_) {
                    podeCortar = false;
                    doCliente.clear();
                }
            }
            // Only the part of this chunk up to the limit is forwarded; aoCortar runs next, and
            // then both sockets are closed after the loop.
            if (limite != std::string::npos && repassados + pedaco.size() >= limite) {
                escreve_tudo(servico, pedaco.substr(0, limite - repassados));
                if (aoCortar) aoCortar();
                ++cortes_;
                break;
            }
            escreve_tudo(servico, pedaco);
            repassados += pedaco.size();
        }
    }
    ::shutdown(cliente, SHUT_RDWR);
    ::shutdown(servico, SHUT_RDWR);
    ::close(cliente);
    ::close(servico);
}

namespace {
// Writes the low byte first (little-endian); for example, 0x0102 with 2 bytes appends 02 01.
void anexa_le(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The offset to the pixels is 54 header bytes (14 for the file header and 40 for the info header)
// plus 4 per palette color. The fields follow in order: file size, reserved, offset, header size,
// width, height (positive, so rows run bottom-up), planes, depth, no compression, pixel size, two
// resolution values, colors, and important colors.
std::string cabecalho(int w, int h, int bits, std::uint32_t tamanhoPixels, std::uint32_t cores) {
    std::string s = "BM";
    const std::uint32_t inicio = 54 + cores * 4;
    anexa_le(s, inicio + tamanhoPixels, 4);
    anexa_le(s, 0, 4);
    anexa_le(s, inicio, 4);
    anexa_le(s, 40, 4);
    anexa_le(s, static_cast<std::uint32_t>(w), 4);
    anexa_le(s, static_cast<std::uint32_t>(h), 4);
    anexa_le(s, 1, 2);
    anexa_le(s, static_cast<std::uint32_t>(bits), 2);
    anexa_le(s, 0, 4);
    anexa_le(s, tamanhoPixels, 4);
    anexa_le(s, 2835, 4);
    anexa_le(s, 2835, 4);
    anexa_le(s, cores, 4);
    anexa_le(s, 0, 4);
    return s;
}
}  // namespace

std::string bmp_1bit(int largura, int altura, const std::function<bool(int, int)>& preto) {
    // Each row is padded to a multiple of 4 bytes; for example, a width of 10 gives (41/32)*4 = 4
    // bytes.
    const std::uint32_t passo = static_cast<std::uint32_t>((largura + 31) / 32 * 4);
    std::string s = cabecalho(largura, altura, 1, passo * static_cast<std::uint32_t>(altura), 2);
    anexa_le(s, 0, 4);
    anexa_le(s, 0x00FFFFFF, 4);
    // The palette holds black then white. Rows start all white (every bit 1), and each black pixel
    // clears its bit, with the leftmost pixel in the high bit. The bottom row is written first.
    for (int r = altura - 1; r >= 0; --r) {
        std::string linha(passo, static_cast<char>(0xFF));
        for (int x = 0; x < largura; ++x)
            if (preto(x, r)) linha[static_cast<std::size_t>(x / 8)] &= static_cast<char>(~(0x80 >> (x % 8)));
        s += linha;
    }
    return s;
}

// This writes no palette and leaves the pixel data all zero. For example, a width of 10 at 24 bits
// gives (271/32)*4 = 32 bytes per row.
std::string bmp_bits(int largura, int altura, int bits) {
    const std::uint32_t passo = static_cast<std::uint32_t>((largura * bits + 31) / 32 * 4);
    std::string s = cabecalho(largura, altura, bits, passo * static_cast<std::uint32_t>(altura), 0);
    s.append(passo * static_cast<std::uint32_t>(altura), '\0');
    return s;
}

}  // namespace kit
