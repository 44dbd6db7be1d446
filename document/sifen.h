// Constants of the tax authority's electronic-document system and the one
// rule that decides the environment: AMBIENTE 1 is production, anything
// else (absent, empty, 2, 3...) is the test environment.
#pragma once

#include <cstdint>
#include <string_view>

namespace sifen {

inline constexpr const char* NAMESPACE = "http://ekuatia.set.gov.py/sifen/xsd";
inline constexpr const char* NAMESPACE_XSI = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* LOCALIZACAO_SCHEMA =
    "http://ekuatia.set.gov.py/sifen/xsd siRecepDE_v150.xsd";
inline constexpr const char* QR_PRODUCAO = "https://ekuatia.set.gov.py/consultas/qr?";
inline constexpr const char* QR_TESTE = "https://ekuatia.set.gov.py/consultas-test/qr?";
inline constexpr const char* HOST_CONSULTA = "ekuatia.set.gov.py";
inline constexpr const char* VERSAO_LEIAUTE = "150";

inline constexpr std::int32_t AMBIENTE_PRODUCAO = 1;
inline constexpr std::int32_t AMBIENTE_TESTE = 2;

}  // namespace sifen

// The environment number as the numbering and the services use it: the
// integer of the setting AMBIENTE, 2 when it has no non-empty value.
std::int32_t ambiente_emissao();
// True only when AMBIENTE is 1.
bool ambiente_producao();
bool ambiente_producao(std::int32_t ambiente);

// Receiver values as they may enter the QR text: only the characters their
// schema element allows, so nothing in them can end a parameter, start
// another, or need encoding (the service recomputes the hash over the
// parameters as written). "dRucRec": 1 to 8 of the digits and "A" to "D";
// "dNumIDRec": 1 to 20 of the ASCII letters, digits and "-".
bool ruc_receptor_qr_valido(std::string_view valor);
bool documento_receptor_qr_valido(std::string_view valor);
