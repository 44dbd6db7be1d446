// A clean emission set-up for DE tests: temporary base directory with the
// code tables, temporary registry store, the global settings emptied, a
// "PY" record, and the log captured. Everything is undone afterwards.
#pragma once

#include "core/json.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "document/sifen.h"
#include "kit/base.h"
#include "kit/kit.h"
#include "kit/registro_py.h"

#include <memory>
#include <string>

namespace teste_de {

// The sample taxpayer's RUC.
inline const std::string RUC = "80012345";

inline const char* const TABELAS[] = {"TabelaCodigosDescricoes.json", "TabelaMonedas.json", "TabelaPaises.json",
                                      "TabelaDepartamentos.json",     "TabelaDistritos.json", "TabelaCiudades.json"};

// Name of the stored last number of the reference invoice (plain serie "00",
// test environment).
inline const std::string NOME_NUMERO_FACTURA = "RegDE8001234500100101" "00" "12345678" "2";

class AmbienteDE {
public:
    explicit AmbienteDE(bool registroFalhando = false, bool comPY = true) : registro_(registroFalhando) {
        limpa();
        for (const char* t : TABELAS) kit::escreve_arquivo(base_ / t, kit::amostra(t));
        if (comPY) {
            py_ = kit::registro_py();
            configuracaoGlobal().adicionaConfiguracaoUF(py_);
        }
    }
    ~AmbienteDE() {
        limpa();
        DE::defineMontagemXML({});
    }
    AmbienteDE(const AmbienteDE&) = delete;
    AmbienteDE& operator=(const AmbienteDE&) = delete;

    static void limpa() {
        configuracaoGlobal().limpa();
        configuracaoGlobal().reiniciaConfiguracaoUF();
    }

    // A tree-building step that makes a small "rDE" document, so that the
    // pipeline can run to its end.
    static void montagemSimples() {
        DE::defineMontagemXML([](DE& de, RegistroEnvioPY&, XmlMontador& m) { return escreveDESimples(de, m); });
    }
    static bool escreveDESimples(DE& de, XmlMontador& m) {
        m.adicionaElemento("rDE");
        m.adicionaNamespace(sifen::NAMESPACE);
        m.adicionaTexto("dVerFor", "150");
        m.adicionaElemento("DE");
        m.adicionaAtributo("Id", de.cdc().c_str());
        m.adicionaTexto("dDVId", de.identificacao().digitoVerificador.c_str());
        return true;
    }

    std::shared_ptr<configuracao_uf> py() const { return py_; }
    const kit::BaseTemporaria& base() const { return base_; }
    const kit::RegistroTemporario& registro() const { return registro_; }
    const kit::LogCapturado& log() const { return log_; }

private:
    kit::RegistroTemporario registro_;
    kit::BaseTemporaria base_;
    kit::LogCapturado log_;
    std::shared_ptr<configuracao_uf> py_;
};

inline json le_json(const std::string& texto) { return json::parse(texto); }

// The reference invoice of the shared fixtures.
inline std::string factura() { return kit::fixture("envio/factura.json"); }

// The invoice with a change applied to its JSON.
template <class F>
std::string factura_com(F&& altera) {
    json j = json::parse(factura());
    altera(j["EnvioPY"]);
    return j.dump();
}

inline std::string texto_em(const DocumentoJSON& d, const char* ponteiro) {
    const json& v = d.valor().at(json::json_pointer(ponteiro));
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace teste_de
