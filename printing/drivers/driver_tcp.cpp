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
    resolvido_ = false;
    return conecta();
}

bool DriverIOTCPClient::conecta() {
    // A name is resolved again only while it has not resolved: the checks
    // of a printer that is off should not query the name server each time.
    if (!nomeServidor_.empty() && !resolvido_) {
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
        resolvido_ = true;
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
    conectou_ = true;
    return true;
}

bool DriverIOTCPClient::estaPronto() {
    if (socket_ < 0 && !conectou_) conecta();
    return socket_ >= 0;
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

int DriverIOTCPClient::erroPendente() const {
    int erro = 0;
    socklen_t tamanho = sizeof erro;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &erro, &tamanho) != 0) return errno;
    return erro;
}

std::optional<std::string> DriverIOTCPClient::finalizaEnvio(std::chrono::milliseconds espera) {
    if (socket_ < 0) return perda_;
    using relogio = std::chrono::steady_clock;
    const auto prazo = relogio::now() + espera;
    // The printer closed its sending side: it may still be reading.
    bool fimDeFluxo = false;
    // Fewest bytes seen unacknowledged. The count is the bytes written less
    // the bytes acknowledged, so a reset leaves it as it stood then (the
    // send queue the kernel drops does not enter it); still, the lowest
    // count seen is what the printer is known to have taken.
    std::optional<std::uint32_t> pendentes;
    // What the printer sends now (status bytes) is not asked for.
    char descarte[4096];
    for (;;) {
        int erro = 0;
        ssize_t r = -1;
        if (!fimDeFluxo) {
            r = ::recv(socket_, descarte, sizeof descarte, MSG_DONTWAIT);
            if (r == 0) fimDeFluxo = true;
            else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) erro = errno;
        } else {
            // Past the printer's end of stream a reset shows only here.
            erro = erroPendente();
        }
        const std::optional<std::uint32_t> fila = naoConfirmados();
        if (!fila && erro == 0) erro = errno != 0 ? errno : ENOTCONN;
        if (fila) pendentes = pendentes ? std::min(*pendentes, *fila) : *fila;
        if (pendentes == 0u) {
            // Every byte is in the printer's hands. Our end of stream
            // follows; what the printer sent is read first, so that the
            // close does not reset the connection under it.
            ::shutdown(socket_, SHUT_WR);
            while (::recv(socket_, descarte, sizeof descarte, MSG_DONTWAIT) > 0) {
            }
            fecha();
            return std::nullopt;
        }
        if (erro != 0) {
            const std::string motivo = fimDeFluxo ? std::string("a impressora fechou a conexao") : motivo_perda(erro);
            perda_ = pendentes ? motivo + formata_texto(" sem receber %u bytes", *pendentes) : motivo;
            fecha();
            return perda_;
        }
        if (relogio::now() >= prazo || interrompido()) {
            perda_ = interrompido() ? std::string("interrompido ao encerrar")
                                    : formata_texto("a impressora nao recebeu os ultimos %u bytes", *pendentes);
            fecha();
            return perda_;
        }
        if (r > 0) continue;
        // Short slices: the printer taking bytes raises no event here. Once
        // its end of stream came, only a reset (or an error) wakes the wait.
        espera_descritor(socket_, fimDeFluxo ? 0 : POLLIN, 20, parada());
    }
}
