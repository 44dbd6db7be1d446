// The six code tables that give the descriptions of the codes a caller
// sends ("$BASEDIR/TabelaCodigosDescricoes.json" and the currency,
// country, department, district and city tables). One object per input
// record, built from the files as they are when it is built. A file's
// parsed value is kept process-wide and shared (read-only) until the file
// changes, so an unchanged file is not parsed again for every record.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A parsed table file (defined with the tables).
struct TabelaLida;

// The kinds of code ("DsaTipo") the readers look up, named by what they
// describe.
enum class TipoCodigo : std::uint32_t {
    DocumentoAsociado = 1,
    DocumentoImpresoAsociado = 2,
    TipoCombustible = 4,
    OperacionVehiculo = 5,
    AfectacionTributaria = 8,
    MotivoEmision = 11,
    FormaProcesamientoPago = 12,
    Tarjeta = 13,
    TipoPago = 14,
    CondicionOperacion = 15,
    ModalidadTransporte = 16,
    DocumentoIdentidad = 17,
    ContribuyenteReceptor = 18,
    Incoterms = 19,
    Naturaleza = 20,
    TipoTransacion = 23,
    TipoImpuesto = 24,
    TipoDocumento = 25,
    IndicadorPresencia = 26,
    ContribuyenteEmisor = 27,
    ResponsableRemision = 30,
    TipoEmision = 33,
    OperacionReceptor = 36,
    TipoConstancia = 37,
    TipoTransporte = 38,
    MotivoRemision = 39,
    UnidadMedida = 40,
    CondicionTipoCambio = 42,
    CondicionPago = 43,
    NaturalezaVendedor = 44,
    RelevanciaMercaderia = 45,
    CondicionAnticipo = 46,
    ResponsableFlete = 54,
    ObligacionAfectada = 57,
};

// The tables of one TabelasCodigos are checked together: their folder's
// watch is asked once.
struct RodadaTabelas {
    std::string pasta;
    std::uint64_t geracao = 0;
    bool vigiada = false;
};

class TabelasCodigos {
public:
    // The "DsaTipo" numbers the system uses (45 and 46 stand twice).
    static constexpr std::array<std::uint32_t, 44> TIPOS = {
        1,  2,  3,  4,  5,  8,  11, 12, 13, 14, 15, 16, 17, 27, 18, 19, 20, 23, 24, 25, 26, 30,
        33, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 45, 46, 48, 50, 51, 52, 46, 53, 54, 55, 57};
    // Longest description kept, in bytes; longer ones are cut on a UTF-8
    // character boundary.
    static constexpr std::size_t TAMANHO_DESCRICAO = 159;

    static constexpr bool tipoConhecido(std::uint32_t tipo) {
        for (std::uint32_t t : TIPOS)
            if (t == tipo) return true;
        return false;
    }

    // Loads the six files.
    TabelasCodigos();
    TabelasCodigos(const TabelasCodigos&) = delete;
    TabelasCodigos& operator=(const TabelasCodigos&) = delete;

    // Each returns its loaded flag: 1 when the file parsed to a non-empty
    // value, else 0 (missing file, parse error, null, [] or {}).
    int carregaCodigosDescricoes();
    int carregaMonedas();
    int carregaPaises();
    int carregaDepartamentos();
    int carregaDistritos();
    int carregaCiudades();

    // Every lookup clears `descricao` first and returns true when an entry
    // matched. A NULL code never matches. Entries are visited in file
    // order up to the first match; a visited entry that is not an object
    // (nor null), or whose description member is not a text, makes the
    // lookup throw (the input record then counts as unreadable).
    //
    // "DsaTipo" equal to `tipo` as a number, "DsaCodigo" and
    // "DsaCodAuxiliar" equal texts (an empty search value matches any
    // text, and then the member must be a text), "DsaDescricao" present.
    bool buscaDescricao(std::uint32_t tipo, const char* codigo, const char* codigoAuxiliar,
                        std::string& descricao) const;
    bool buscaDescricao(TipoCodigo tipo, const char* codigo, const char* codigoAuxiliar,
                        std::string& descricao) const {
        return buscaDescricao(static_cast<std::uint32_t>(tipo), codigo, codigoAuxiliar, descricao);
    }
    // "MdaCodigo" equal text, with "MdaDescricao" and a numeric
    // "MdaSequencial", which goes to `sequencial`.
    bool buscaMoneda(const char* codigo, std::string& descricao, std::uint32_t& sequencial) const;
    bool buscaPais(const char* codigo, std::string& descricao) const;
    // The code is read as atoi reads it ("05" and "5" are the same code)
    // and compared with the numeric "DepCodigo", "DisCodigo", "CidCodigo".
    bool buscaDepartamento(const char* codigo, std::string& descricao) const;
    bool buscaDistrito(const char* codigo, std::string& descricao) const;
    bool buscaCiudad(const char* codigo, std::string& descricao) const;

private:
    // A table file as parsed, shared read-only with other records;
    // nullptr stands for a null value (no file, or one that does not parse).
    using Tabela = std::shared_ptr<const TabelaLida>;

    int carrega(const char* arquivo, Tabela& valor, std::uint8_t& carregado);
    bool buscaNumerica(const Tabela& tabela, const char* arquivo, const char* membroCodigo,
                       const char* membroDescricao, const char* codigo, std::string& descricao) const;

    Tabela codigosDescricoes_;
    Tabela moedas_;
    Tabela paises_;
    Tabela departamentos_;
    Tabela distritos_;
    Tabela cidades_;
    std::uint8_t codigosDescricoesCarregado_ = 0;
    std::uint8_t moedasCarregado_ = 0;
    std::uint8_t paisesCarregado_ = 0;
    std::uint8_t departamentosCarregado_ = 0;
    std::uint8_t distritosCarregado_ = 0;
    std::uint8_t cidadesCarregado_ = 0;
    std::optional<RodadaTabelas> rodada_;
};

// `texto` cut to at most `limite` bytes without splitting a UTF-8
// sequence.
std::string corta_utf8(std::string_view texto, std::size_t limite);
