// zfw servicio-local: the tests' loopback stand-in of the issuing service
// as a program, so that a whole round trip can be watched on one machine
// without network access. It prints the settings that point the library
// at it, then serves until SIGINT or SIGTERM.
#include "tools/zfw_servico_local.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/configuracao.h"
#include "kit/servico_local.h"

namespace ferramenta {

int comando_servico_local(int argc, char** argv) {
    int porta = 0;
    std::string certificados;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            porta = std::atoi(argv[++i]);
        } else if (a == "--certificados" && i + 1 < argc) {
            certificados = argv[++i];
        } else {
            std::cerr << "uso: zfw servicio-local [--port N] [--certificados DIR]\n";
            return 2;
        }
    }
    // Signals are waited for, not handled, so block them before any thread starts.
    sigset_t sinais;
    sigemptyset(&sinais);
    sigaddset(&sinais, SIGINT);
    sigaddset(&sinais, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
    try {
        if (!certificados.empty()) {
            ::mkdir(certificados.c_str(), 0700);
            kit::ServicoLocal::definePastaCertificados(certificados);
        }
        kit::ServicoLocal::Opcoes opcoes;
        opcoes.porta = porta;
        kit::ServicoLocal servico(opcoes);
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
