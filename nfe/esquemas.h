// The NF-e 4.00 schemas built into the library and the validation that
// serves them to libxml2 from memory through input callbacks, so that the
// schema names resolve with no file on disk.
#pragma once

#include "core/texto.h"

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One schema file as generated at build time from nfe/schemas.
struct EsquemaEmbutido {
    const char* nome;
    std::string_view conteudo;
};
const std::vector<EsquemaEmbutido>& esquemas_embutidos();

// Name of the NF-e layout schema (the document schema includes it).
inline constexpr const char* ESQUEMA_LEIAUTE = "leiauteNFe_v4.00.xsd";

// The process-wide schema table: one row per schema name. Built on first
// use; a file of the row's name in the "debug" folder of the process's
// current directory replaces the built-in text. Read-only afterwards.
class TabelaEsquemasXSD {
public:
    struct Linha {
        std::string nome;
        std::string conteudo;
    };

    static const TabelaEsquemasXSD& instancia();

    std::size_t quantidade() const { return linhas_.size(); }
    const Linha& linha(std::size_t i) const { return linhas_[i]; }
    // Row of an exact name (case counts), or nothing.
    std::optional<std::size_t> indice(std::string_view nome) const;

private:
    TabelaEsquemasXSD();
    std::vector<Linha> linhas_;
};

// State of one schema the library has open.
struct PosicaoEsquema {
    std::uint32_t indice = 0;
    std::uint32_t posicao = 0;
};

// libxml2 input callbacks.
int esquema_corresponde(const char* nome);
void* esquema_abre(const char* nome);
int esquema_le(void* posicao, char* buffer, int tamanho);
int esquema_fecha(void* posicao);
// Error and warning handler of the schema parser and validator: one log
// line per message.
void erro_xml_schema(void* contexto, const char* formato, ...) ZFW_PRINTF(2, 3);

// 1 valid; 0 invalid, schema not compiled or no document; -1 schema
// document not readable.
int valida_xml_schema(xmlDocPtr documento, const char* nomeEsquema);
// True when the base directory's "debug" folder holds the layout, basic
// types and signature schema files (stops at the first missing one).
bool existem_esquemas_debug();
// The layout schema text in use.
const std::string& texto_leiaute_nfe();
