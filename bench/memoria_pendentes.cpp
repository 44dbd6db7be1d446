// Peak memory of the pending report and of a pending run as a folder of
// pending DEs grows: each figure is the peak resident set (VmHWM) of a
// process of its own that starts the library on the folder and makes one
// call, against the loopback stand-in of the issuing service run by this
// process. The run is EnviarDocumentosPendientesCantidad for the whole
// folder, its answer (every receipt, each carrying its document) read by
// the caller as a caller reads it; its size is given with the figure.
//
//   build/bench/memoria_pendentes            # 1,000 and 10,000 files
//   build/bench/memoria_pendentes 500 20000
//   build/bench/memoria_pendentes --log 10000  # the log at level 2
//
// The pending DE is a real one: a 10-item invoice issued while the service
// cannot be reached; its copies differ in one item code.
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/factura_itens.h"
#include "core/configuracao.h"
#include "include/zelvaroframework.h"
#include "kit/kit.h"
#include "kit/servico_local.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// "VmHWM" or "VmRSS" of this process, in MB.
double memoria_mb(const char* campo) {
    std::ifstream f("/proc/self/status");
    std::string linha;
    while (std::getline(f, linha))
        if (linha.rfind(campo, 0) == 0) return std::atof(linha.c_str() + std::string(campo).size() + 1) / 1024.0;
    return 0;
}

std::string formata_mb(double mb) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", mb);
    return t;
}

int filho(const std::vector<std::string>& argumentos) {
    std::vector<char*> argv;
    for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

// The child's work: one call on the base folder, then its figures.
int executa_filho(const std::string& modo, const std::string& base, const std::string& extra) {
    ZelvaroFramework_ConfigurarDirectorio(base.c_str());
    const double inicio = memoria_mb("VmHWM:");
    if (modo == "semente") {
        ZelvaroFramework_Configurar("URLEmisionFW", extra.c_str());
        ZelvaroFramework_Emitir(bench::factura(10).c_str(), nullptr);
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::string resultado;
    if (modo == "informe") {
        const char* r = ZelvaroFramework_InformePendientes();
        const json j = json::parse(r != nullptr ? r : "{}", nullptr, false);
        resultado = "Quantidade " + (j.is_discarded() ? std::string("?") : j["Pendentes"]["Quantidade"].dump()) +
                    ", " + std::to_string(r != nullptr ? std::strlen(r) / 1024 : 0) + " KB";
    } else {
        // The caller reads the answer through the returned pointer.
        const char* r = ZelvaroFramework_EnviarDocumentosPendientesCantidad(std::atoi(extra.c_str()));
        const std::size_t tamanho = r != nullptr ? std::strlen(r) : 0;
        std::size_t itens = 0;
        for (const char* p = r; p != nullptr && (p = std::strstr(p, "<DocumentosItem>")) != nullptr; ++p) ++itens;
        resultado = "resposta de " + std::to_string(tamanho / 1024) + " KB (" +
                    formata_mb(static_cast<double>(tamanho) / (1024.0 * 1024.0)) + " MB), " + std::to_string(itens) +
                    " recibos";
    }
    const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  %-8s pico %6.1f MB (apos o inicio %5.1f MB), residente depois %6.1f MB, %6.2f s, %s\n",
                modo.c_str(), memoria_mb("VmHWM:"), inicio, memoria_mb("VmRSS:"), segundos, resultado.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]).rfind("--", 0) != 0 && !std::isdigit(static_cast<unsigned char>(argv[1][0])))
        return executa_filho(argv[1], argv[2], argc > 3 ? argv[3] : "");

    std::vector<int> quantidades;
    bool comLog = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--log") comLog = true;
        else quantidades.push_back(std::atoi(argv[i]));
    }
    if (quantidades.empty()) quantidades = {1000, 10000};

    kit::PastaTemporaria pasta;
    setenv("ZFW_REGISTRO", (pasta / "registro").c_str(), 1);
    setenv("HOME", pasta.caminho().c_str(), 1);
    const std::string base = pasta / "base";
    fs::create_directories(base);
    for (const char* t : {"TabelaCodigosDescricoes.json", "TabelaMonedas.json", "TabelaPaises.json",
                          "TabelaDepartamentos.json", "TabelaDistritos.json", "TabelaCiudades.json", "configura.xml"})
        fs::copy_file(std::string(ZFW_AMOSTRAS) + "/" + t, base + "/" + t);
    kit::ServicoLocal servico;
    Configuracao c;
    servico.apontaConfiguracao(c);
    // --log: the log at level 2, written to its file, as the sample settings have it.
    std::string texto = comLog ? "LOG_NIVEL=2\r\nLOG_ACTIVO=1\r\n" : "LOG_NIVEL=0\r\nLOG_ACTIVO=0\r\n";
    texto += "TEMPO_VERIFICACION=86400\r\n";
    for (const auto& e : c.entradas()) texto += e.chave + "=" + e.valor + "\r\n";
    std::ofstream(base + "/zelvaroframework.cfg") << texto;

    // One DE issued in contingency.
    const std::string pendentes = base + "/DocPendentes";
    {
        kit::PortaRecusada recusada;
        filho({argv[0], "semente", base, recusada.url(kit::CAMINHO_EMISSAO_FW)});
    }
    std::string de;
    for (const auto& e : fs::directory_iterator(pendentes)) {
        if (!e.is_regular_file()) continue;
        std::string t = bench::le(e.path());
        if (t.find("\"EnvioPY\"") != std::string::npos) de = t;
    }
    if (de.empty()) {
        std::cerr << "no pending DE was made\n";
        return 1;
    }
    // The stand-in points at the service again (the seed changed it).
    std::ofstream(base + "/zelvaroframework.cfg") << texto;
    json modelo = json::parse(de);
    std::printf("DE pendente de %zu bytes (fatura de 10 itens)\n", de.size());

    for (int n : quantidades) {
        fs::remove_all(pendentes);
        fs::create_directories(pendentes);
        for (int i = 0; i < n; ++i) {
            modelo["EnvioPY"]["DatosItem"][0]["DescCodigoInternoItem"] = "B-" + std::to_string(i);
            std::ofstream(pendentes + "/DOC" + std::to_string(100000 + i) + ".json") << modelo.dump();
        }
        std::printf("%d DEs pendentes:\n", n);
        std::fflush(stdout);
        filho({argv[0], "informe", base});
        filho({argv[0], "envio", base, std::to_string(n)});
    }
    return 0;
}
