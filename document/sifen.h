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

// A caller value that may stand as a parameter of the QR text as it is:
// nothing that would end it, start another or change how it is decoded
// (no "&", "=", "#", "%", "+" or control characters). The service recomputes the hash over
// the parameters as written, so such values are refused, not encoded.
bool valor_parametro_qr_valido(std::string_view valor);
