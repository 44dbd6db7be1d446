#include "printing/codificacao.h"

#include "core/log.h"
#include "core/texto.h"

std::optional<std::string> encodingToANSI(std::string_view utf8) {
    // Valid UTF-8 is exactly the text that the Latin-1 reading leaves alone.
    if (latin1_para_utf8(utf8) != utf8) {
        logGlobal().grava(APP, LOG_INFO, NIVEL_2, "GerenteDocumentos::encodingToANSI[%s]", "texto UTF-8 invalido");
        return std::nullopt;
    }
    return utf8_para_latin1(utf8);
}
