/*
 * Keeps the process-wide alert list and renders it as XML. adiciona formats the message with 1 MiB
 * of room beyond the format's length, takes its MD5, and appends it under the mutex only when no
 * listed alert has that digest. copia and quantidade take the same mutex. gera_xml_alertas builds
 * from a copy, so the lock is not held while the XML is assembled.
 */
#include "core/alertas.h"

#include "core/cripto.h"

#include <cstdarg>
#include <cstring>
#include <utility>

namespace {

// Room for a message beyond its format, as the format's arguments expand.
constexpr std::size_t FOLGA_MENSAGEM = 1u << 20;

}  // namespace

void ListaAlertas::adiciona(std::int32_t nivel, const char* formato, ...) {
    if (formato == nullptr) return;
    va_list args;
    va_start(args, formato);
    std::string mensagem = formata_texto_v(std::strlen(formato) + FOLGA_MENSAGEM, formato, args);
    va_end(args);
    std::string digest = md5_hex(mensagem);
    // An empty digest drops the message without listing it.
    if (digest.empty()) return;

    Alerta alerta;
    alerta.digest = std::move(digest);
    alerta.nivel = nivel;
    pega_data_hora_atual(&alerta.criacao);
    alerta.mensagem = std::move(mensagem);
    // The check and the append are one step: two threads adding one
    // message at the same moment still list it once.
    std::lock_guard<std::mutex> trava(mutex_);
    for (const Alerta& a : alertas_)
        if (a.digest == alerta.digest) return;
    alertas_.push_back(std::move(alerta));
}

std::vector<Alerta> ListaAlertas::copia() const {
    std::lock_guard<std::mutex> trava(mutex_);
    return alertas_;
}

std::size_t ListaAlertas::quantidade() const {
    std::lock_guard<std::mutex> trava(mutex_);
    return alertas_.size();
}

ListaAlertas& alertasGlobais() {
    // Allocated once and never freed, so the list outlives static destruction.
    static auto* lista = new ListaAlertas;
    return *lista;
}

std::unique_ptr<DocumentoXML> gera_xml_alertas(const ListaAlertas& lista) {
    XmlMontador montador;
    montador.adicionaElemento("Alertas");
    for (Alerta& alerta : lista.copia()) {
        montador.adicionaElemento("Alerta");
        montador.adicionaTextoFormatado("Nivel", "%d", static_cast<int>(alerta.nivel));
        montador.adicionaTexto("Timestamp", data_hora_iso(alerta.criacao).texto.c_str());
        montador.adicionaTexto("Mensagem", std::string_view(alerta.mensagem));
        montador.sobe();
    }
    std::optional<std::string> canonico = montador.canonico();
    if (!canonico) return nullptr;
    auto documento = std::make_unique<DocumentoXML>();
    // Any load result other than 1 yields nothing, the same as a missing canonical text.
    if (documento->carregaDocumento(*canonico) != 1) return nullptr;
    return documento;
}
