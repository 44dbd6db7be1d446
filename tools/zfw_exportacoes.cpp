#include "tools/zfw_exportacoes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/arquivos.h"
#include "manager/comando.h"
#include "service/comunicacao.h"
#include "service/requisicoes.h"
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

std::string texto_de(const nlohmann::json& objeto, const char* chave) {
    if (!objeto.is_object() || !objeto.contains(chave)) return std::string();
    const nlohmann::json& v = objeto[chave];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Why an answer of Emitir is no success, or nothing. What happened to a
// document is its own code (the first "CodRetorno" of its receipt): 100
// to 104 accepted, 108 issued in contingency, anything else refused. The batch's
// "CodMensaje" only says the batch was handled (100 also when every
// document was refused locally); 999 or a "Mensaje" answer mean nothing
// was issued. Codes are read as the library reads the service's.
std::optional<std::string> falha_emissao(const char* resposta) {
    if (resposta == nullptr) return std::string("sem resposta");
    const nlohmann::json j = nlohmann::json::parse(resposta, nullptr, false);
    if (!j.is_object()) return std::string("resposta ilegivel");
    if (j.contains("Mensaje")) return texto_de(j, "Mensaje");
    const nlohmann::json& cabecalho = j.contains("Encabezado") ? j["Encabezado"] : nlohmann::json();
    const std::string codigoLote = texto_de(cabecalho, "CodMensaje");
    if (le_codigo_servico(codigoLote) != 100) return codigoLote + " " + texto_de(cabecalho, "DescMensaje");
    const nlohmann::json& lista = j.contains("ListadoDocumentos") ? j["ListadoDocumentos"] : nlohmann::json();
    if (!lista.is_array() || lista.empty()) return std::string("nenhum documento na resposta");
    for (const nlohmann::json& recibo : lista) {
        const nlohmann::json::json_pointer primeiro("/RetornosZelvaro/0");
        const nlohmann::json retorno = recibo.is_object() && recibo.contains(primeiro) ? recibo[primeiro] : nlohmann::json();
        const std::string codigo = texto_de(retorno, "CodRetorno");
        if (codigo.empty()) return std::string("documento sem CodRetorno");
        const std::optional<std::int32_t> lido = le_codigo_servico(codigo);
        if (!lido || (!GerenteComunica::aceitaDocumento(*lido) && *lido != 108))
            return codigo + " " + texto_de(retorno, "DescRetorno");
    }
    return std::nullopt;
}

bool nome_da_base(const std::string& argumento) { return argumento.rfind("$BASEDIR", 0) == 0; }

// Why Emitir would answer the document and parameters with {"Mensaje": ...}
// before building anything (a file that is not there or cannot be read, a
// text that is not readable JSON, not UTF-8, of no known kind), or nothing:
// the library's own reading of its input, which needs no base folder.
// "$BASEDIR" names are the library's to resolve once it has started.
std::optional<std::string> recusa_emissao(const Argumentos& a) {
    for (std::size_t i = 1; i < a.size(); ++i)
        if (nome_da_base(a[i])) return std::nullopt;
    const EntradaEmissao entrada = le_entrada_emissao(a[1].c_str(), ou_nulo(a, 2));
    if (!entrada.recusa) return std::nullopt;
    const std::string mensagem = texto_de(nlohmann::json::parse(*entrada.recusa, nullptr, false), "Mensaje");
    return mensagem.empty() ? *entrada.recusa : mensagem;
}

// Why ImprimirDE would print nothing from a file argument, or nothing. A
// text holding "<", "{" or "[" is the receipt itself and is the library's
// to judge; any other argument names a file, which the library reads and
// takes as a receipt JSON, a DE XML or a pending run's answer.
std::optional<std::string> recusa_impressao(const std::string& argumento) {
    if (argumento.find_first_of("<[{") != std::string::npos || nome_da_base(argumento)) return std::nullopt;
    struct stat st {};
    if (::stat(argumento.c_str(), &st) != 0) return "o arquivo nao existe";
    // Read as the library reads it.
    const std::optional<std::string> texto = pega_dados_arquivo(argumento);
    if (!texto) return "o arquivo nao pode ser lido";
    const std::size_t inicio = texto->find_first_not_of(" \t\r\n");
    if (inicio == std::string::npos || ((*texto)[inicio] != '{' && (*texto)[inicio] != '<'))
        return "o arquivo nao contem um recibo (JSON ou XML)";
    if ((*texto)[inicio] == '{' && !nlohmann::json::accept(std::string_view(*texto).substr(inicio)))
        return "o arquivo nao contem um JSON legivel";
    return std::nullopt;
}

// The result of one call.
enum class Resultado { Feito, Falhou, UsoInvalido };

// Whether a call has the values its command takes. Checked for every call
// before any runs: a wrong call never reaches the library.
bool chamada_valida(const Argumentos& a) {
    const std::string& c = a[0];
    const std::size_t n = a.size() - 1;
    int inteiro = 0;
    if (c == "emitir") return n == 1 || n == 2;
    if (c == "enviar-pendientes") return n == 0 || (n == 1 && converte_inteiro(a[1], inteiro));
    if (c == "imprimir") return n <= 1;
    if (c == "informe" || c == "alertas" || c == "version" || c == "servicio") return n == 0;
    if (c != "configurar" || n == 0) return false;
    if (a[1] == "zelvaro") return n == 5;
    if (a[1] == "ambiente") return n == 2 && converte_inteiro(a[2], inteiro);
    return n == 2;  // directorio DIR, PARAMETRO VALOR
}

Resultado confere(const Argumentos& a, int valor) {
    if (valor == 1) return Resultado::Feito;
    std::cerr << "zfw: " << junta(a) << ": valor recusado ou nao gravado (veja o log)\n";
    return Resultado::Falhou;
}

// One call. `iniciada` tells whether an earlier call of this process has
// started the library (every export but Version and Servico does).
Resultado executa(Biblioteca& b, const Argumentos& a, bool& iniciada) {
    const std::string& c = a[0];
    const std::size_t n = a.size() - 1;
    Resultado r = Resultado::Feito;
    if (c == "emitir" && (n == 1 || n == 2)) {
        // Input the library refuses as it stands is told here while the
        // library has not started: its start would set up a base folder
        // just to answer it. Once started, its answer says the same.
        if (!iniciada) {
            if (std::optional<std::string> recusa = recusa_emissao(a)) {
                std::cerr << "zfw: emitir " << a[1] << ": " << *recusa << "\n";
                return Resultado::Falhou;
            }
        }
        const char* resposta = b.Emitir(a[1].c_str(), ou_nulo(a, 2));
        mostra(resposta);
        if (std::optional<std::string> falha = falha_emissao(resposta)) {
            std::cerr << "zfw: emitir " << a[1] << ": " << *falha << "\n";
            r = Resultado::Falhou;
        }
    } else if (c == "enviar-pendientes" && n == 0) {
        const int enviados = b.EnviarDocumentosPendientes();
        mostra(enviados);
        if (enviados < 0) {
            std::cerr << "zfw: enviar-pendientes: nenhum documento pendente saiu da pasta\n";
            r = Resultado::Falhou;
        }
    } else if (c == "enviar-pendientes" && n == 1) {
        int quantidade = 0;
        if (!converte_inteiro(a[1], quantidade)) return Resultado::UsoInvalido;
        mostra(b.EnviarDocumentosPendientesCantidad(quantidade));
    } else if (c == "informe" && n == 0) {
        mostra(b.InformePendientes());
    } else if (c == "alertas" && n == 0) {
        mostra(b.Alertas());
    } else if (c == "imprimir" && n <= 1) {
        // The library answers a file it cannot print from with 0, as it
        // answers a configuration without printers; and before it has
        // started, asking it would set up a base folder.
        if (n == 1) {
            if (std::optional<std::string> recusa = recusa_impressao(a[1])) {
                std::cerr << "zfw: imprimir " << a[1] << ": " << *recusa << "\n";
                return Resultado::Falhou;
            }
        }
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
    if (c != "version" && c != "servicio") iniciada = true;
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
        if (!chamada_valida(a)) {
            std::cerr << "zfw: argumentos invalidos: " << a[0] << (a[0] == "configurar" && a.size() > 1 ? " " + a[1] : "")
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
    bool iniciada = false;
    for (const Argumentos& a : chamadas) {
        switch (executa(b, a, iniciada)) {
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
