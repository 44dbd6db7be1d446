#include "tools/zfw_exportacoes.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/biblioteca.h"

namespace ferramenta {

namespace {

constexpr int SAIDA_OK = 0;
constexpr int SAIDA_USO = 2;
constexpr int SAIDA_ERRO = 3;

constexpr std::string_view COMANDOS[] = {"emitir",  "enviar-pendientes", "informe", "alertas", "imprimir",
                                         "configurar", "version",        "servicio"};

using Argumentos = std::vector<std::string>;

void mostra(const char* texto) { std::cout << (texto != nullptr ? texto : "(null)") << "\n"; }
void mostra(int valor) { std::cout << valor << "\n"; }

const char* ou_nulo(const Argumentos& a, std::size_t i) { return i < a.size() ? a[i].c_str() : nullptr; }

bool converte_inteiro(const std::string& texto, int& valor) {
    char* fim = nullptr;
    const long v = std::strtol(texto.c_str(), &fim, 10);
    if (texto.empty() || *fim != '\0' || v < -2147483647L || v > 2147483647L) return false;
    valor = static_cast<int>(v);
    return true;
}

// One call; false when the words do not make one.
bool executa(Biblioteca& b, const Argumentos& a) {
    const std::string& c = a[0];
    const std::size_t n = a.size() - 1;
    if (c == "emitir" && (n == 1 || n == 2)) {
        mostra(b.Emitir(a[1].c_str(), ou_nulo(a, 2)));
    } else if (c == "enviar-pendientes" && n == 0) {
        mostra(b.EnviarDocumentosPendientes());
    } else if (c == "enviar-pendientes" && n == 1) {
        int quantidade = 0;
        if (!converte_inteiro(a[1], quantidade)) return false;
        mostra(b.EnviarDocumentosPendientesCantidad(quantidade));
    } else if (c == "informe" && n == 0) {
        mostra(b.InformePendientes());
    } else if (c == "alertas" && n == 0) {
        mostra(b.Alertas());
    } else if (c == "imprimir" && n <= 1) {
        mostra(b.ImprimirDE(ou_nulo(a, 1)));
    } else if (c == "version" && n == 0) {
        mostra(b.Version());
    } else if (c == "servicio" && n == 0) {
        mostra(b.Servico());
    } else if (c == "configurar" && n == 2 && a[1] == "directorio") {
        mostra(b.ConfigurarDirectorio(a[2].c_str()));
    } else if (c == "configurar" && n == 5 && a[1] == "zelvaro") {
        mostra(b.ConfigurarZelvaro(a[2].c_str(), a[3].c_str(), a[4].c_str(), a[5].c_str()));
    } else if (c == "configurar" && n == 2 && a[1] == "ambiente") {
        int ambiente = 0;
        if (!converte_inteiro(a[2], ambiente)) return false;
        mostra(b.AmbienteEmision(ambiente));
    } else if (c == "configurar" && n == 2) {
        mostra(b.Configurar(a[1].c_str(), a[2].c_str()));
    } else {
        return false;
    }
    std::cout.flush();
    return true;
}

}  // namespace

bool eh_comando_exportacao(std::string_view palavra) {
    for (std::string_view c : COMANDOS)
        if (c == palavra) return true;
    return false;
}

const char* uso_exportacoes() {
    return "     zfw emitir ARQUIVO.json [PARAMETROS.json]\n"
           "     zfw enviar-pendientes [N]\n"
           "     zfw informe | alertas | version | servicio\n"
           "     zfw imprimir [ARQUIVO]\n"
           "     zfw configurar directorio DIR\n"
           "     zfw configurar zelvaro RUC CODIGO CLAVE_ACCESO CLAVE_PARTNER\n"
           "     zfw configurar ambiente N\n"
           "     zfw configurar PARAMETRO VALOR\n"
           "       (several calls in one process: separate them with \"+\")\n";
}

int comando_exportacoes(int argc, char** argv) {
    std::vector<Argumentos> chamadas(1);
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "+") chamadas.emplace_back();
        else chamadas.back().emplace_back(argv[i]);
    }
    for (const Argumentos& a : chamadas) {
        if (a.empty() || !eh_comando_exportacao(a[0])) {
            std::cerr << "uso:\n" << uso_exportacoes();
            return SAIDA_USO;
        }
    }
    Biblioteca b(Biblioteca::caminhoPadrao());
    if (!b.carregada()) {
        std::cerr << "zfw: " << b.erro() << "\n";
        return SAIDA_ERRO;
    }
    for (const Argumentos& a : chamadas) {
        if (!executa(b, a)) {
            std::cerr << "uso:\n" << uso_exportacoes();
            return SAIDA_USO;
        }
    }
    return SAIDA_OK;
}

}  // namespace ferramenta
