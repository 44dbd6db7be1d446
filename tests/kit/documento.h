// Test kit of the DE input: a temporary base directory holding the six
// code tables of tools/sample, and the EnvioPY documents of
// tests/fixtures/envio ("factura", "nota_credito", "nota_remision",
// "autofactura").
#pragma once

#include "core/arquivos.h"
#include "document/campo_texto.h"
#include "kit/kit.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>

namespace kit {

inline constexpr std::array<const char*, 6> TABELAS_CODIGOS = {
    "TabelaCodigosDescricoes.json", "TabelaMonedas.json",  "TabelaPaises.json",
    "TabelaDepartamentos.json",     "TabelaDistritos.json", "TabelaCiudades.json"};

// Points the base directory at a fresh folder for its lifetime, with the
// kit's code tables copied in (or none, with `comTabelas` false).
class BaseComTabelas {
public:
    explicit BaseComTabelas(bool comTabelas = true) : anterior_(diretorio_base()) {
        if (comTabelas)
            for (const char* nome : TABELAS_CODIGOS) escreve_arquivo(pasta_ / nome, amostra(nome));
        configura_basedir(pasta_.caminho().c_str());
    }
    ~BaseComTabelas() { configura_basedir(anterior_.empty() ? nullptr : anterior_.c_str()); }
    BaseComTabelas(const BaseComTabelas&) = delete;
    BaseComTabelas& operator=(const BaseComTabelas&) = delete;

    const std::string& caminho() const { return pasta_.caminho(); }
    // Replaces one table's text (a name of TABELAS_CODIGOS).
    void escreveTabela(const std::string& nome, const std::string& texto) const { escreve_arquivo(pasta_ / nome, texto); }
    void removeTabela(const std::string& nome) const { std::remove((pasta_ / nome).c_str()); }

private:
    PastaTemporaria pasta_;
    std::string anterior_;
};

// The whole fixture document ("factura" reads tests/fixtures/envio/factura.json).
inline nlohmann::json documento_envio(const std::string& nome) {
    return nlohmann::json::parse(fixture("envio/" + nome + ".json"));
}

// The compact text of its "EnvioPY" object, as the DE builder hands it to
// the input record.
inline std::string texto_envio_py(const std::string& nome) { return documento_envio(nome).at("EnvioPY").dump(); }

// A field's state as one text, for comparisons in tables: "<sem campo>"
// (never made), "<ausente>" (absent value), else the value itself.
inline std::string estado(const Campo& campo) {
    if (!campo) return "<sem campo>";
    if (campo->ausente()) return "<ausente>";
    return std::string(*campo->texto());
}
inline constexpr const char* SEM_CAMPO = "<sem campo>";
inline constexpr const char* AUSENTE = "<ausente>";

}  // namespace kit
