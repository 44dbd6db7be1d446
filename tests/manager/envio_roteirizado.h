// A scripted route for the groups of the pending-run tests: every batch is
// recorded, and a script decides what object comes back (batch state,
// code, message and per-document results).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document/documento.h"
#include "service/comunicacao.h"

namespace teste {

struct ResultadoRoteirizado {
    std::int32_t codigo = 0;
    std::string descricao;
    std::string recibo;  // JSON text of the receipt; empty for none
};

// The results belong to the batch's documents in order, as a sending
// class gives them; results beyond the batch belong to no document.
class ComunicaRoteirizada : public GerenteComunica {
public:
    ComunicaRoteirizada(const std::vector<DocumentoGeral*>& documentos, std::uint32_t estado, std::int32_t codigo,
                        std::optional<std::string> mensagem, const std::vector<ResultadoRoteirizado>& resultados);
    int executa() override { return codigo_; }
};

// One batch as the sending routine received it.
struct LoteGravado {
    std::vector<std::uint32_t> tipos;
    std::vector<std::string> nomes;
    std::vector<std::uint32_t> carregadoPendente;
};

// What the route answers for a batch (nullptr: no object). Installing a
// script installs the route; an empty one restores the real routine.
using Roteiro = std::function<std::unique_ptr<GerenteComunica>(const std::vector<DocumentoGeral*>&)>;
void define_roteiro(Roteiro roteiro);
std::vector<LoteGravado> lotes_gravados();
void limpa_lotes();

// Accepts every document with code 100 and a receipt naming its position.
std::unique_ptr<GerenteComunica> aceita_todos(const std::vector<DocumentoGeral*>& documentos);

}  // namespace teste
