// The command layer between the exports and the manager: a caller's
// document (and its parameters) becomes one request item of the
// "documento" command, whose documents go to the manager's sending run;
// the answer is the JSON text the caller receives.
#pragma once

#include <optional>
#include <string>

// The JSON answer for a document text (or the path of a file holding
// one) and its parameters; nothing when no answer was made.
std::optional<std::string> emiteDocumento(const char* dados, const char* parametros);
