// One document's result in a sending run: its code and text, the receipt
// the caller receives, and the document it belongs to.
#pragma once

#include "document/documento.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct ResultadoDocumento {
    std::int32_t codigo = 0;                  // the receipt's "CodRetorno" or the document's error code
    std::optional<std::string> descricao;     // the result text
    std::unique_ptr<DocumentoGeral> recibo;   // receipt of the service, or the error receipt
    std::optional<std::string> texto;         // a further text kept with the result
    DocumentoGeral* documento = nullptr;      // not owned
};

// The JSON text of the result's receipt; empty when there is no receipt,
// no JSON holder, no text, or a text that is not JSON.
std::string copia_texto_recibo(const ResultadoDocumento& resultado);
