// Routes of the pending runs and of the start-up queries to the service:
// the manager's sending routine and the command layer (for the
// certificate-validity query, its own service address), unless a test
// installs a scripted route (an empty function restores the real one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DocumentoGeral;
class GerenteComunica;

// Sends one group of a pending run (never printing).
using RotaEnvioPendentes = std::function<std::unique_ptr<GerenteComunica>(const std::vector<DocumentoGeral*>&)>;
void define_rota_envio_pendentes(RotaEnvioPendentes rota);

// Answers one start-up query (the request text; no parameters).
using RotaConsultas = std::function<std::optional<std::string>(const char* pedido)>;
void define_rota_consultas(RotaConsultas rota);
