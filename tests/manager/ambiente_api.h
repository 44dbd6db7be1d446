// What the end-to-end tests of the exports share: a home folder and a
// registry store of their own, a base directory with the sample code
// tables and per-state configuration, the loopback stand-in of the
// issuing service, and zfw (which loads the shared library with dlopen)
// run as a child process.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "kit/kit.h"
#include "kit/servico_local.h"
#include "platform/registro.h"

namespace teste_api {

inline const char* const TABELAS[] = {"TabelaCodigosDescricoes.json", "TabelaMonedas.json", "TabelaPaises.json",
                                      "TabelaDepartamentos.json",     "TabelaDistritos.json", "TabelaCiudades.json"};

// A settings file's text with these keys and values.
inline std::string texto_configuracao(const std::vector<std::pair<std::string, std::string>>& pares) {
    std::string t;
    for (const auto& [k, v] : pares) t += k + "=" + v + "\r\n";
    return t;
}

// A base folder of its own with the sample tables and per-state
// configuration, and settings that point at the stand-in (log off).
inline void prepara_base_com_servico(const std::string& base, const kit::ServicoLocal& servico) {
    std::filesystem::create_directories(base);
    for (const char* t : TABELAS) kit::escreve_arquivo(base + "/" + t, kit::amostra(t));
    kit::escreve_arquivo(base + "/configura.xml", kit::amostra("configura.xml"));
    Configuracao c;
    servico.apontaConfiguracao(c);
    std::vector<std::pair<std::string, std::string>> pares;
    for (const auto& e : c.entradas()) pares.emplace_back(e.chave, e.valor);
    pares.emplace_back("LOG_NIVEL", "0");
    kit::escreve_arquivo(base + "/zelvaroframework.cfg", texto_configuracao(pares));
}

// A word for the shell, quoted.
inline std::string aspas(const std::string& palavra) {
    std::string r = "'";
    for (char c : palavra) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

class AmbienteApi {
public:
    AmbienteApi()
        : home_("HOME", casa_.caminho()), xdg_("XDG_CONFIG_HOME", std::nullopt), base_(casa_ / "base") {}

    const std::string& base() const { return base_; }
    const std::string& casa() const { return casa_.caminho(); }
    kit::ServicoLocal& servico() { return servico_; }
    std::string pendentes() const { return base_ + "/DocPendentes"; }
    // Where the numbering lock and its journal live: the user's store of
    // series values, shared by every base folder.
    static std::string pastaNumeracao() { return plataforma::registro_pastas(SUBCHAVE_REGISTROS).front(); }
    // Files directly in the pending folder (not "Erro").
    std::vector<std::string> arquivosPendentes() const {
        std::vector<std::string> r;
        for (const auto& n : kit::lista(pendentes()))
            if (n.find('.') != std::string::npos) r.push_back(n);
        return r;
    }

    // The sample tables and per-state configuration in the base directory.
    void preparaBase() const {
        kit::executa("mkdir -p " + aspas(base_));
        for (const char* t : TABELAS) kit::escreve_arquivo(base_ + "/" + t, kit::amostra(t));
        kit::escreve_arquivo(base_ + "/configura.xml", kit::amostra("configura.xml"));
    }
    // The settings that point the library at the stand-in (or, for the
    // emission addresses, at a port that refuses connections).
    std::vector<std::pair<std::string, std::string>> configuracaoServico(
        const std::optional<std::string>& emissaoRecusada = std::nullopt) const {
        Configuracao c;
        servico_.apontaConfiguracao(c);
        std::vector<std::pair<std::string, std::string>> r;
        for (const auto& e : c.entradas()) {
            std::string valor = e.valor;
            if (emissaoRecusada && (e.chave == "URLEmision" || e.chave == "URLEmisionFW")) valor = *emissaoRecusada;
            r.emplace_back(e.chave, valor);
        }
        r.emplace_back("LOG_NIVEL", "2");
        r.emplace_back("WS_TIMEOUT_CONEXION", "10");
        return r;
    }
    // zfw arguments that configure the directory and the service in one process.
    std::vector<std::string> chamadasConfiguracao(
        const std::vector<std::pair<std::string, std::string>>& extras = {},
        const std::optional<std::string>& emissaoRecusada = std::nullopt) const {
        std::vector<std::string> a = {"configurar", "directorio", base_};
        auto pares = configuracaoServico(emissaoRecusada);
        pares.insert(pares.end(), extras.begin(), extras.end());
        for (const auto& [k, v] : pares) {
            a.insert(a.end(), {"+", "configurar", k, v});
        }
        return a;
    }

#ifdef ZFW_BINARIO_ZFW
    // zfw with these arguments; its exit code and standard output.
    kit::Execucao zfw(const std::vector<std::string>& argumentos) const {
        std::string comando = aspas(ZFW_BINARIO_ZFW);
        for (const auto& a : argumentos) comando += " " + aspas(a);
        return kit::executa(comando + " 2>/dev/null");
    }
#endif
    // One line of zfw's output per call.
    static std::vector<std::string> linhas(const std::string& saida) {
        std::vector<std::string> r;
        std::size_t i = 0;
        while (i < saida.size()) {
            std::size_t f = saida.find('\n', i);
            if (f == std::string::npos) f = saida.size();
            r.push_back(saida.substr(i, f - i));
            i = f + 1;
        }
        return r;
    }

private:
    kit::PastaTemporaria casa_;
    kit::RegistroTemporario registro_;
    kit::VariavelAmbiente home_;
    kit::VariavelAmbiente xdg_;
    std::string base_;
    kit::ServicoLocal servico_;
};

inline nlohmann::json json_de(const std::string& texto) { return nlohmann::json::parse(texto, nullptr, false); }

}  // namespace teste_api
