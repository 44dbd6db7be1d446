#include "printing/drivers/driver_tcp.h"

#include "core/texto.h"
#include "printing/drivers/espera.h"
#include "printing/drivers/itens_configuracao.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool define_bloqueio(int fd, bool bloqueia) {
    const int f = ::fcntl(fd, F_GETFL);
    if (f < 0) return false;
    return ::fcntl(fd, F_SETFL, bloqueia ? (f & ~O_NONBLOCK) : (f | O_NONBLOCK)) == 0;
}

std::string motivo_perda(int erro) {
    switch (erro) {
        case ECONNRESET: return "a impressora reiniciou a conexao";
        case EPIPE: return "a impressora fechou a conexao";
        case ETIMEDOUT: return "a conexao com a impressora expirou";
        case ENOTCONN: return "a conexao com a impressora caiu";
        default: return "erro na conexao com a impressora (" + std::system_category().message(erro) + ")";
    }
}

}  // namespace

DriverIOTCPClient::DriverIOTCPClient() : recepcao_(TAMANHO_RECEPCAO) {}

// The send loop has ended the job already; anything else leaves at once.
DriverIOTCPClient::~DriverIOTCPClient() { encerra(); }

bool DriverIOTCPClient::configura(std::string_view configuracao) {
    bool reconecta = false;
    for (const ItemConfiguracao& item : le_itens_configuracao(configuracao, 29)) {
        if (item.chave == "PUERTO") {
            porta_ = corta_valor(item.valor, 5);
            reconecta = true;
        } else if (item.chave == "SERVIDOR") {
            endereco_ = corta_valor(item.valor, 19);
            reconecta = true;
        } else if (item.chave == "NOME_SERVIDOR") {
            nomeServidor_ = corta_valor(item.valor, 199);
            reconecta = true;
        } else if (item.chave == "BLOQUEANTE") {
            bloqueante_ = converte_atoi(item.valor);
        }
    }
    if (!reconecta && socket_ >= 0) return define_bloqueio(socket_, bloqueante_ != 0);
    encerra();
    return conecta();
}

bool DriverIOTCPClient::conecta() {
    if (!nomeServidor_.empty()) {
        if (nomeServidor_ == "localhost") {
            endereco_ = "127.0.0.1";
        } else {
            addrinfo dica{};
            dica.ai_family = AF_INET;
            dica.ai_socktype = SOCK_STREAM;
            addrinfo* lista = nullptr;
            if (::getaddrinfo(nomeServidor_.c_str(), nullptr, &dica, &lista) != 0 || lista == nullptr) return false;
            char texto[INET_ADDRSTRLEN] = {};
            const auto* a = reinterpret_cast<const sockaddr_in*>(lista->ai_addr);
            ::inet_ntop(AF_INET, &a->sin_addr, texto, sizeof texto);
            ::freeaddrinfo(lista);
            endereco_ = texto;
        }
    }
    perda_.reset();
    sockaddr_in destino{};
    destino.sin_family = AF_INET;
    destino.sin_port = htons(static_cast<std::uint16_t>(converte_atoi(porta_)));
    if (::inet_pton(AF_INET, endereco_.c_str(), &destino.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The connection is made non-blocking so that it has a time limit.
    define_bloqueio(fd, false);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&destino), sizeof destino);
    if (r != 0 && errno == EINPROGRESS) {
        int erro = ETIMEDOUT;
        socklen_t tamanho = sizeof erro;
        if (espera_descritor(fd, POLLOUT, LIMITE_CONEXAO_MS, parada()) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &tamanho);
        r = erro == 0 ? 0 : -1;
    }
    if (r != 0) {
        ::close(fd);
        return false;
    }
    if (bloqueante_ != 0) {
        define_bloqueio(fd, true);
        // A blocking send to a peer that stopped reading still ends.
        timeval t{LIMITE_ESCRITA_MS / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    socket_ = fd;
    return true;
}

std::int32_t DriverIOTCPClient::escreve(const unsigned char* dados, std::uint32_t quantidade) {
    if (socket_ < 0) return -1;
    if (quantidade == 0) return 0;
    for (int tentativa = 0; tentativa < 2; ++tentativa) {
        const ssize_t r = ::send(socket_, dados, quantidade, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<std::int32_t>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            perde(errno);
            return -1;
        }
        // Wait (bounded) for room instead of making the caller spin.
        if (tentativa == 0 && espera_descritor(socket_, POLLOUT, LIMITE_ESCRITA_MS, parada()) == 1) continue;
        return 0;
    }
    return 0;
}

void DriverIOTCPClient::recebeUmaVez() {
    if (socket_ < 0 || recebidos_ >= recepcao_.size()) return;
    const ssize_t r = ::recv(socket_, recepcao_.data() + recebidos_, recepcao_.size() - recebidos_,
                             bloqueante_ != 0 ? MSG_DONTWAIT : 0);
    if (r > 0) recebidos_ += static_cast<std::uint32_t>(r);
    else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perde(errno);
}

std::uint32_t DriverIOTCPClient::disponiveis() {
    recebeUmaVez();
    return recebidos_;
}

std::uint32_t DriverIOTCPClient::le(unsigned char* destino, std::uint32_t maximo) {
    if (recebidos_ < maximo) recebeUmaVez();
    const std::uint32_t n = std::min(recebidos_, maximo);
    if (n == 0) return 0;
    if (destino != nullptr) std::memcpy(destino, recepcao_.data(), n);
    std::memmove(recepcao_.data(), recepcao_.data() + n, recebidos_ - n);
    recebidos_ -= n;
    return n;
}

unsigned char DriverIOTCPClient::leByte() {
    unsigned char b = 0;
    le(&b, 1);
    return b;
}

void DriverIOTCPClient::fecha() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void DriverIOTCPClient::perde(int erro) {
    if (!perda_) perda_ = motivo_perda(erro);
    fecha();
}

void DriverIOTCPClient::encerra() {
    if (socket_ >= 0) ::shutdown(socket_, SHUT_WR);
    fecha();
}

std::optional<std::uint32_t> DriverIOTCPClient::naoConfirmados() const {
    int n = 0;
    if (socket_ < 0 || ::ioctl(socket_, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::optional<std::string> DriverIOTCPClient::finalizaEnvio(std::chrono::milliseconds espera) {
    if (socket_ < 0) return perda_;
    if (::shutdown(socket_, SHUT_WR) != 0) {
        // A connection already gone keeps its cause as the socket's error.
        int erro = errno, causa = 0;
        socklen_t tamanho = sizeof causa;
        if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &causa, &tamanho) == 0 && causa != 0) erro = causa;
        perde(erro);
        return perda_;
    }
    using relogio = std::chrono::steady_clock;
    const auto prazo = relogio::now() + espera;
    // From when the printer holds every byte: the end of the wait for its close.
    std::optional<relogio::time_point> fimEspera;
    for (;;) {
        // What the printer sends now (status bytes) is not asked for.
        char descarte[4096];
        const ssize_t r = ::recv(socket_, descarte, sizeof descarte, MSG_DONTWAIT);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            perde(errno);
            return perda_;
        }
        const std::optional<std::uint32_t> fila = naoConfirmados();
        if (!fila) {
            perde(errno);
            return perda_;
        }
        // The count holds the end marker of the closed sending side until
        // the printer acknowledges it too: one more is not a job byte.
        const std::uint32_t pendentes = *fila > 0 ? *fila - 1 : 0;
        const auto agora = relogio::now();
        if (r == 0) {
            // The printer's close. Bytes it never acknowledged are lost:
            // it did not read them (its kernel would have).
            fecha();
            if (pendentes == 0) return std::nullopt;
            perda_ = formata_texto("a impressora fechou a conexao sem receber %u bytes", pendentes);
            return perda_;
        }
        if (pendentes == 0) {
            if (!fimEspera) fimEspera = agora + std::chrono::milliseconds(ESPERA_FECHO_MS);
            if (agora >= *fimEspera || interrompido()) {
                fecha();
                return std::nullopt;
            }
        } else if (agora >= prazo || interrompido()) {
            fecha();
            perda_ = interrompido() ? std::string("interrompido ao encerrar")
                                    : formata_texto("a impressora nao recebeu os ultimos %u bytes", pendentes);
            return perda_;
        }
        if (r > 0) continue;
        // Short slices: the printer taking bytes raises no event here.
        espera_descritor(socket_, POLLIN, 20, parada());
    }
}
