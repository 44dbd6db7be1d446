// The "PY" per-state record the DE tests, the numbering workers and the
// fuzz target build with: the sample taxpayer's values (RUC 80012345,
// check digit 0), not yet registered.
#pragma once

#include "document/configuracao_emissao.h"

#include <memory>

namespace kit {

inline std::shared_ptr<configuracao_uf> registro_py() {
    auto py = std::make_shared<configuracao_uf>(1, "PY");
    py->alteraDados([](DadosUF& d) {
        d.husoFech = "-03:00";
        d.codSistemaFacturacion = "1";
        d.numRucDigitoVerificadorEmisor = "0";
        d.empCodigoEstablecimiento = "001";
        d.idToken = 1;
        d.CSC = "ABCD0000000000000000000000000000";
    });
    return py;
}

}  // namespace kit
