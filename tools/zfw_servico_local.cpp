// zfw servicio-local: the loopback stand-in of the issuing service (the
// one the tests use) as a program, so that a whole round trip can be
// watched on one machine without network access. It prints the settings
// that point the library at it, then serves until SIGINT or SIGTERM: it
// accepts every document, and answers the company-data query and the six
// code-table downloads with the sample company and tables of tools/sample
// (built in), so a new, empty base folder issues on its first Emitir, and
// the certificate-validity query with a certificate valid for a year.
#include "tools/zfw_servico_local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>

#include "core/configuracao.h"
#include "platform/sistema.h"
#include "tools/servico_local/servico_local.h"

namespace ferramenta {

namespace {

// A port number from 1 to 65535, or nothing.
std::optional<int> le_porta(const char* texto) {
    char* fim = nullptr;
    errno = 0;
    const long v = std::strtol(texto, &fim, 10);
    if (fim == texto || *fim != '\0' || errno != 0 || v < 1 || v > 65535) return std::nullopt;
    return static_cast<int>(v);
}

// True when something already listens on the loopback port. The stand-in's
// socket shares its port (SO_REUSEPORT), so a second one would bind beside
// a running one; and a bind test fails on the connections a stopped one
// left in TIME_WAIT. A connection that goes through is the one sure sign.
bool porta_ocupada(int porta) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_port = htons(static_cast<std::uint16_t>(porta));
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ocupada = ::connect(s, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) == 0;
    ::close(s);
    return ocupada;
}

}  // namespace

int comando_servico_local(int argc, char** argv) {
    int porta = 0;
    std::string certificados;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            std::optional<int> p = le_porta(argv[++i]);
            if (!p) {
                std::cerr << "zfw servicio-local: porta invalida " << argv[i] << " (de 1 a 65535)\n";
                return 2;
            }
            porta = *p;
        } else if (a == "--certificados" && i + 1 < argc) {
            certificados = argv[++i];
        } else {
            std::cerr << "uso: zfw servicio-local [--port N] [--certificados DIR]\n";
            return 2;
        }
    }
    if (porta != 0 && porta_ocupada(porta)) {
        std::cerr << "zfw servicio-local: porta " << porta << " ja esta em uso\n";
        return 3;
    }
    // Signals are waited for, not handled, so block them before any thread starts.
    sigset_t sinais;
    sigemptyset(&sinais);
    sigaddset(&sinais, SIGINT);
    sigaddset(&sinais, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
    try {
        if (!certificados.empty()) {
            // The settings it prints name the CA file in this folder: as an
            // absolute path, so that a program in another folder finds it.
            std::filesystem::path pasta = std::filesystem::absolute(certificados).lexically_normal();
            if (!pasta.has_filename()) pasta = pasta.parent_path();
            certificados = pasta.string();
            if (!plataforma::cria_pastas(certificados)) {
                std::cerr << "zfw servicio-local: nao foi possivel criar a pasta " << certificados << "\n";
                return 3;
            }
            servico_local::ServicoLocal::definePastaCertificados(certificados);
        }
        servico_local::ServicoLocal::Opcoes opcoes;
        opcoes.porta = porta;
        servico_local::ServicoLocal servico(opcoes);
        if (servico.porta() <= 0) {
            std::cerr << "zfw servicio-local: porta " << porta << " indisponivel\n";
            return 3;
        }
        Configuracao configuracao;
        servico.apontaConfiguracao(configuracao);
        for (const auto& e : configuracao.entradas()) std::cout << e.chave << "=" << e.valor << "\n";
        std::cout.flush();
        int sinal = 0;
        sigwait(&sinais, &sinal);
        std::cerr << "zfw servicio-local: " << servico.quantidade() << " requisicoes atendidas\n";
    } catch (const std::exception& e) {
        std::cerr << "zfw servicio-local: " << e.what() << "\n";
        return 3;
    }
    return 0;
}

}  // namespace ferramenta
