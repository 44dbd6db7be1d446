/*
 * Shares one mutex-guarded state between a scripted sending route and its readers. define_roteiro
 * stores the script and installs the route, or removes the route when the script is empty. Each
 * route call records the batch as a LoteGravado, then returns what the script builds, such as the
 * ComunicaRoteirizada of aceita_todos. lotes_gravados copies the record and limpa_lotes empties
 * it.
 */
#include "envio_roteirizado.h"

#include <mutex>

#include "manager/rotas.h"

namespace teste {

namespace {

struct Estado {
    std::mutex mutex;
    Roteiro roteiro;
    std::vector<LoteGravado> lotes;
};

Estado& estado() {
    static Estado e;
    return e;
}

}  // namespace

ComunicaRoteirizada::ComunicaRoteirizada(const std::vector<DocumentoGeral*>& documentos, std::uint32_t estado,
                                         std::int32_t codigo, std::optional<std::string> mensagem,
                                         const std::vector<ResultadoRoteirizado>& resultados) {
    estado_ = estado;
    codigo_ = codigo;
    mensagem_ = std::move(mensagem);
    for (const auto& r : resultados) {
        auto resultado = std::make_unique<ResultadoDocumento>();
        // Pairs results with documents by position: with two documents and three results, the
        // third result has no document.
        if (resultados_.size() < documentos.size()) resultado->documento = documentos[resultados_.size()];
        resultado->codigo = r.codigo;
        resultado->descricao = r.descricao;
        // An empty receipt text leaves the result without a receipt object.
        if (!r.recibo.empty()) {
            resultado->recibo = std::make_unique<DocumentoRecibo>();
            resultado->recibo->carrega(r.recibo);
        }
        resultados_.push_back(std::move(resultado));
    }
}

void define_roteiro(Roteiro roteiro) {
    // Tested before the move, since a moved-from function is left in no promised state.
    const bool vazio = !roteiro;
    {
        std::lock_guard t(estado().mutex);
        estado().roteiro = std::move(roteiro);
    }
    if (vazio) {
        define_rota_envio_pendentes(nullptr);
        return;
    }
    define_rota_envio_pendentes([](const std::vector<DocumentoGeral*>& documentos) -> std::unique_ptr<GerenteComunica> {
        LoteGravado lote;
        for (const DocumentoGeral* d : documentos) {
            lote.tipos.push_back(d->tipo);
            lote.nomes.push_back(d->nome);
            lote.carregadoPendente.push_back(d->carregadoPendente);
        }
        Roteiro r;
        {
            std::lock_guard t(estado().mutex);
            estado().lotes.push_back(std::move(lote));
            // Copied under the lock and called outside it, so a script may call lotes_gravados
            // without deadlocking.
            r = estado().roteiro;
        }
        return r ? r(documentos) : nullptr;
    });
}

std::vector<LoteGravado> lotes_gravados() {
    std::lock_guard t(estado().mutex);
    return estado().lotes;
}

void limpa_lotes() {
    std::lock_guard t(estado().mutex);
    estado().lotes.clear();
}

std::unique_ptr<GerenteComunica> aceita_todos(const std::vector<DocumentoGeral*>& documentos) {
    std::vector<ResultadoRoteirizado> r;
    for (std::size_t i = 0; i < documentos.size(); ++i)
        r.push_back({100, "Aprobado", "{\"CodRetorno\":\"100\",\"Posicao\":" + std::to_string(i) + "}"});
    return std::make_unique<ComunicaRoteirizada>(documentos, GerenteComunica::ESTADO_ACEITO, 100, "Lote recibido", r);
}

}  // namespace teste

