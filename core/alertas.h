// The process-wide list of alerts: short messages for the operator (for
// instance documents pending too long). Each message is listed once; the
// list is handed out as canonical XML and lives as long as the process.
#pragma once

#include "core/datahora.h"
#include "core/texto.h"
#include "core/xml.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct Alerta {
    std::string digest;  // MD5 of the message, 32 lower-case hex digits
    std::int32_t nivel = 0;
    DataHora criacao;  // local creation time with its hour offset
    std::string mensagem;
};

class ListaAlertas {
public:
    // Formats the message and lists it with the level and the current
    // local time, unless an alert with the same message is listed already
    // (the message alone decides). A NULL format adds nothing.
    void adiciona(std::int32_t nivel, const char* formato, ...) ZFW_PRINTF(3, 4);
    // The alerts as they are now, in the order added.
    std::vector<Alerta> copia() const;
    std::size_t quantidade() const;

private:
    mutable std::mutex mutex_;
    std::vector<Alerta> alertas_;
};

// The process-wide list, made on first use and never destroyed.
ListaAlertas& alertasGlobais();

// The alerts as XML: "Alertas" holding one "Alerta" per alert with
// "Nivel", "Timestamp" and "Mensagem", as canonical XML 1.0. Nothing when
// no canonical text could be made.
std::unique_ptr<DocumentoXML> gera_xml_alertas(const ListaAlertas& lista = alertasGlobais());
