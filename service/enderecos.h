// Addresses of the service's requests and the client identification block
// ("Informacoes") added to every document sent for issuing.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

class Configuracao;

// One kind of request: the setting that replaces its whole address and
// the path behind the default host.
struct EnderecoServico {
    const char* chave;
    const char* caminho;
    bool autenticacao = false;  // on the authentication host
};

namespace enderecos {
inline constexpr EnderecoServico EMISSAO{"URLEmision", "/aemision.aspx"};
inline constexpr EnderecoServico EMISSAO_FW{"URLEmisionFW", "/aemisionfw.aspx"};
inline constexpr EnderecoServico EVENTO{"URLEvento", "/aeventos.aspx"};
inline constexpr EnderecoServico CONSULTA{"URLConsulta", "/aconsulta.aspx"};
inline constexpr EnderecoServico DADOS_EMISSOR{"URLConsultarDatosEmisor", "/aemisordados_api.aspx"};
inline constexpr EnderecoServico DESCRICOES{"URLConsultarDescripciones", "/adadosoperacao_api.aspx"};
inline constexpr EnderecoServico MOEDAS{"URLConsultaMonedas", "/amonedas_api.aspx"};
inline constexpr EnderecoServico PAISES{"URLConsultaPaises", "/apaises_api.aspx"};
inline constexpr EnderecoServico DEPARTAMENTOS{"URLConsultaDepartamentos", "/adepartamento.aspx"};
inline constexpr EnderecoServico DISTRITOS{"URLConsultaDistritos", "/adistritos.aspx?departamento=0"};
inline constexpr EnderecoServico CIDADES{"URLConsultaCiudades", "/aciudades.aspx?Departamento=0&Distrito=0"};
inline constexpr EnderecoServico TOKEN{"GET_TOKEN_ZELVARO", "/oauth2/framework/auth", true};
// The NF-e road's certificate-validity query: its request is XML, which the
// command layer (JSON only) would refuse, so it goes here directly, as the
// reference data do (a GET carrying the request), its answer read whole.
inline constexpr EnderecoServico VALIDADE_CERTIFICADO{"URLConsultaCertificado", "/acertificado_api.aspx"};
}  // namespace enderecos

// The environment of the service: AMBIENTE when it has a non-empty value,
// else 2 (1 alone is production).
std::int32_t ambiente_servico(const Configuracao& configuracao);

// The setting when it holds at least 5 characters, else "https://", the
// host of the environment and the path.
std::string endereco_servico(const EnderecoServico& endereco, std::int32_t ambiente, const Configuracao& configuracao);
std::string url_emissao(std::int32_t ambiente, const Configuracao& configuracao);
std::string url_evento(std::int32_t ambiente, const Configuracao& configuracao);
std::string url_consulta(std::int32_t ambiente, const Configuracao& configuracao);
// The reference-data row for a "TipoDocumentoInterno" (URLConsulta for
// any other value).
const EnderecoServico& endereco_referencia(std::int32_t tipoInterno);

// Six bytes as "%02X:%02X:...", "00:00:00:00:00:00" when none can be read.
std::string pega_endereco_mac();
// Adds or refreshes "Informacoes" on an object (a null value becomes
// one); false for any other value or an "Informacoes" that is not an
// object.
bool adiciona_informacoes(void* ignorado, nlohmann::json& valor);
