#include "tools/zfw_exportacoes.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/biblioteca.h"

namespace ferramenta {

namespace {

constexpr int SAIDA_OK = 0;
constexpr int SAIDA_FALHA = 1;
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

std::string junta(const Argumentos& a) {
    std::string r;
    for (const std::string& p : a) r += (r.empty() ? "" : " ") + p;
    return r;
}

// Why an answer of Emitir is no success, or nothing: a refusal in the
// "Mensaje" form, or a batch that failed (999).
std::optional<std::string> falha_emissao(const char* resposta) {
    if (resposta == nullptr) return std::string("sem resposta");
    const nlohmann::json j = nlohmann::json::parse(resposta, nullptr, false);
    if (j.is_object() && j.contains("Mensaje") && j["Mensaje"].is_string()) return j["Mensaje"].get<std::string>();
    if (j.is_object() && j.contains("Encabezado") && j["Encabezado"].is_object()) {
        const nlohmann::json& c = j["Encabezado"];
        if (c.value("CodMensaje", std::string()) == "999")
            return "999 " + (c.contains("DescMensaje") && c["DescMensaje"].is_string() ? c["DescMensaje"].get<std::string>()
                                                                                       : std::string());
    }
    return std::nullopt;
}

// The result of one call.
enum class Resultado { Feito, Falhou, UsoInvalido };

Resultado confere(const Argumentos& a, int valor) {
    if (valor == 1) return Resultado::Feito;
    std::cerr << "zfw: " << junta(a) << ": valor recusado ou nao gravado (veja o log)\n";
    return Resultado::Falhou;
}

// One call.
Resultado executa(Biblioteca& b, const Argumentos& a) {
    const std::string& c = a[0];
    const std::size_t n = a.size() - 1;
    Resultado r = Resultado::Feito;
    if (c == "emitir" && (n == 1 || n == 2)) {
        const char* resposta = b.Emitir(a[1].c_str(), ou_nulo(a, 2));
        mostra(resposta);
        if (std::optional<std::string> falha = falha_emissao(resposta)) {
            std::cerr << "zfw: emitir " << a[1] << ": " << *falha << "\n";
            r = Resultado::Falhou;
        }
    } else if (c == "enviar-pendientes" && n == 0) {
        mostra(b.EnviarDocumentosPendientes());
    } else if (c == "enviar-pendientes" && n == 1) {
        int quantidade = 0;
        if (!converte_inteiro(a[1], quantidade)) return Resultado::UsoInvalido;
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
        const int v = b.ConfigurarDirectorio(a[2].c_str());
        mostra(v);
        r = confere(a, v);
    } else if (c == "configurar" && n == 5 && a[1] == "zelvaro") {
        const int v = b.ConfigurarZelvaro(a[2].c_str(), a[3].c_str(), a[4].c_str(), a[5].c_str());
        mostra(v);
        r = confere({"configurar", "zelvaro"}, v);  // the keys stay out of the message
    } else if (c == "configurar" && n == 2 && a[1] == "ambiente") {
        int ambiente = 0;
        if (!converte_inteiro(a[2], ambiente)) return Resultado::UsoInvalido;
        const int v = b.AmbienteEmision(ambiente);
        mostra(v);
        r = confere(a, v);
    } else if (c == "configurar" && n == 2) {
        const int v = b.Configurar(a[1].c_str(), a[2].c_str());
        mostra(v);
        r = confere({"configurar", a[1]}, v);  // the value may be a secret
    } else {
        return Resultado::UsoInvalido;
    }
    std::cout.flush();
    return r;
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
            std::cerr << "zfw: chamada invalida: " << (a.empty() ? std::string("(vazia)") : a[0])
                      << " (zfw --help lista os comandos)\n";
            return SAIDA_USO;
        }
    }
    Biblioteca b(Biblioteca::caminhoPadrao());
    if (!b.carregada()) {
        std::cerr << "zfw: " << b.erro() << "\n";
        return SAIDA_ERRO;
    }
    // Every call runs; the exit code says whether one of them failed.
    int saida = SAIDA_OK;
    for (const Argumentos& a : chamadas) {
        switch (executa(b, a)) {
            case Resultado::Feito: break;
            case Resultado::Falhou: saida = SAIDA_FALHA; break;
            case Resultado::UsoInvalido:
                std::cerr << "zfw: argumentos invalidos: " << a[0] << " (zfw --help lista os comandos)\n";
                return SAIDA_USO;
        }
    }
    return saida;
}

}  // namespace ferramenta
