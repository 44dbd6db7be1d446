/*
 * Wraps one termios serial device: parses the mode text and port name into settings and a /dev
 * path, opens the device raw and non-blocking, then applies speed, framing and handshake. Reads
 * never block, while writes and input waits use poll with a time limit and the shared stop flag.
 * Closing lets queued output drain while the queue keeps shrinking, before the descriptor is
 * released. abre must succeed before the other calls do anything; each of them returns false, 0 or
 * -1 on a closed port.
 */
#include "printing/drivers/porta_serial.h"

#include "platform/relogio.h"
#include "printing/drivers/espera.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct Velocidade {
    std::uint32_t baud;
    speed_t codigo;
};
// Only these speeds are accepted by aplicaModo: 14400 is absent, so a mode asking for it is
// refused there.
constexpr Velocidade kVelocidades[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

bool parado(const std::atomic<bool>* parada) { return parada != nullptr && parada->load(std::memory_order_acquire); }

}  // namespace

// "9600,n,8,1" gives baud 9600, parity 'n', 8 data bits and one stop bit. Fields after the fourth
// comma are ignored, and a line break ends the text.
std::optional<ModoSerial> le_modo_serial(std::string_view texto) {
    std::string campos[4];
    int n = 0;
    std::size_t i = 0;
    for (; i < texto.size() && n < 4; ++i) {
        const char c = texto[i];
        if (c == '\r' || c == '\n') break;
        if (c == ',') {
            ++n;
            continue;
        }
        campos[n].push_back(c);
    }
    ModoSerial modo;
    const std::string& baud = campos[0];
    // Up to 8 digits keep stoul within range and within 32 bits.
    if (baud.empty() || baud.size() > 8) return std::nullopt;
    if (!std::all_of(baud.begin(), baud.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    modo.baud = static_cast<std::uint32_t>(std::stoul(baud));
    if (campos[1].size() != 1 || campos[2].size() != 1) return std::nullopt;
    const char p = campos[1][0];
    // Any other letter leaves parity absent, which keeps the port's current parity.
    if (p == 'n' || p == 'o' || p == 'e' || p == 'm' || p == 's') modo.paridade = p;
    // Not range-checked here: "9600,n,x" parses, and aplicaModo then refuses data bits outside
    // 5-8.
    modo.bitsDados = campos[2][0] - '0';
    // Only a stop field starting with '2' selects two stop bits; a missing or other field gives
    // one.
    modo.doisBitsParada = !campos[3].empty() && campos[3][0] == '2';
    return modo;
}

std::optional<std::string> caminho_porta_serial(std::string_view nome) {
    // Absolute paths and ".." are refused so that the name always resolves under /dev.
    if (nome.empty() || nome.front() == '/' || nome.find("..") != std::string_view::npos) return std::nullopt;
    if (nome.find('\0') != std::string_view::npos) return std::nullopt;
    // "COM3" maps to /dev/ttyS2 and "COM0" is refused; "COM" with nothing after it is not a COM
    // name and becomes /dev/COM.
    if (nome.size() > 3 && nome.substr(0, 3) == "COM" &&
        std::all_of(nome.begin() + 3, nome.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const long numero = std::stol(std::string(nome.substr(3)));
        if (numero < 1) return std::nullopt;
        return "/dev/ttyS" + std::to_string(numero - 1);
    }
    return "/dev/" + std::string(nome);
}

PortaSerial::~PortaSerial() { fecha(); }

// An open port is closed first, so abre also reopens. O_NONBLOCK keeps the open from waiting on
// modem lines.
bool PortaSerial::abre(const std::string& caminho) {
    fecha();
    const int fd = ::open(caminho.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    // Anything that is not a terminal is closed and refused before raw mode is applied.
    if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return false;
    }
    ::ioctl(fd, TIOCEXCL);
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    // VMIN and VTIME at 0 make read return at once with what is waiting, which leAgora relies on.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    fd_ = fd;
    return true;
}

// Polls the output queue every 10 ms. Progress means the queued count changed; after more than a
// second with the same count, or on a stop, the rest is discarded. For example, a queue stuck at
// 200 bytes for over a second is flushed.
void PortaSerial::fecha(const std::atomic<bool>* parada) {
    if (fd_ < 0) return;
    using namespace std::chrono;
    int antes = -1;
    bool desistiu = false;
    auto ultimoProgresso = steady_clock::now();
    for (;;) {
        int fila = 0;
        // An ioctl failure or an empty queue ends the wait and counts as drained, so pending input
        // alone is dropped.
        if (::ioctl(fd_, TIOCOUTQ, &fila) != 0 || fila <= 0) break;
        if (parado(parada)) {
            desistiu = true;
            break;
        }
        if (fila != antes) {
            antes = fila;
            ultimoProgresso = steady_clock::now();
        } else if (steady_clock::now() - ultimoProgresso > seconds(1)) {
            desistiu = true;
            break;
        }
        plataforma::dorme(milliseconds(10));
    }
    // Output is discarded only when it stopped draining: a flush would
    // otherwise drop bytes the device has not collected yet.
    ::tcflush(fd_, desistiu ? TCIOFLUSH : TCIFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

bool PortaSerial::aplicaModo(const ModoSerial& modo) {
    if (fd_ < 0) return false;
    const auto* v = std::find_if(std::begin(kVelocidades), std::end(kVelocidades),
                                 [&](const Velocidade& x) { return x.baud == modo.baud; });
    // Both checks run before anything is changed, so a refused mode leaves the port as it was.
    if (v == std::end(kVelocidades) || modo.bitsDados < 5 || modo.bitsDados > 8) return false;
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    ::cfsetispeed(&t, v->codigo);
    ::cfsetospeed(&t, v->codigo);
    if (modo.paridade) {
        // The parity bits are cleared first, so 'n' (the default case) leaves parity off.
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        switch (*modo.paridade) {
            case 'o': t.c_cflag |= PARENB | PARODD; break;
            case 'e': t.c_cflag |= PARENB; break;
            case 'm': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
            case 's': t.c_cflag |= PARENB | CMSPAR; break;
            default: break;
        }
    }
    static constexpr tcflag_t kTamanhos[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    // The index runs 5-8 to 0-3, so 8 data bits picks CS8.
    t.c_cflag |= kTamanhos[modo.bitsDados - 5];
    if (modo.doisBitsParada) t.c_cflag |= CSTOPB;
    else t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    t.c_cflag |= CRTSCTS | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Recorded before tcsetattr, so it holds the request even when the port refuses it.
    pedidos_ = t;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    int dtr = TIOCM_DTR;
    ::ioctl(fd_, TIOCMBIS, &dtr);  // a pseudo-terminal has no modem lines
    return true;
}

long PortaSerial::leAgora(unsigned char* destino, std::size_t maximo) {
    if (fd_ < 0) return -1;
    if (maximo == 0) return 0;
    for (;;) {
        const ssize_t r = ::read(fd_, destino, maximo);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        // Nothing waiting on a non-blocking port is a read of 0 bytes, not a failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // A pseudo-terminal whose other side is closed reads EIO: no data.
        if (errno == EIO) return 0;
        return -1;
    }
}

bool PortaSerial::aguardaEntrada(std::uint32_t milissegundos, const std::atomic<bool>* parada) {
    if (fd_ < 0) return false;
    // Bytes already queued answer at once, without a poll.
    if (naFilaEntrada() > 0) return true;
    return espera_descritor(fd_, POLLIN, milissegundos, parada) > 0;
}

std::uint32_t PortaSerial::naFilaEntrada() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::uint32_t>(n);
}

// The limit covers the whole call. If the port takes 300 of 500 bytes and then stalls, the call
// waits for POLLOUT until the limit or a stop and returns 300. A failure after some bytes went out
// still returns their count, not -1.
long PortaSerial::escreve(const unsigned char* dados, std::size_t quantidade, std::uint32_t limite,
                          const std::atomic<bool>* parada) {
    if (fd_ < 0) return -1;
    using namespace std::chrono;
    const auto fim = steady_clock::now() + milliseconds(limite);
    std::size_t escritos = 0;
    while (escritos < quantidade) {
        const ssize_t r = ::write(fd_, dados + escritos, quantidade - escritos);
        if (r > 0) {
            escritos += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return escritos > 0 ? static_cast<long>(escritos) : -1;
        const auto resta = duration_cast<milliseconds>(fim - steady_clock::now()).count();
        if (resta <= 0) break;
        const int e = espera_descritor(fd_, POLLOUT, static_cast<std::uint32_t>(resta), parada);
        if (e < 0) return escritos > 0 ? static_cast<long>(escritos) : -1;
        if (e == 0) break;
    }
    return static_cast<long>(escritos);
}

void PortaSerial::descarta() {
    if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
}
