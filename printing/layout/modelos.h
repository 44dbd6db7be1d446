// The built-in layout templates (UTF-8): the DE receipt, the CF-e SAT
// receipt and the NFS-e service receipt (RPS).
#pragma once

#include <string_view>

extern const std::string_view MODELO_DE;
extern const std::string_view MODELO_CFE;
extern const std::string_view MODELO_NFSE;
