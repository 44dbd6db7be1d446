// Rewriting a job's printer commands for the model a printer reported, and
// the ESC/POS command walk that every rewrite of a job shares.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// One step of a walk over ESC/POS bytes from a position.
struct PassoEscPos {
    enum class Tipo {
        TEXTO,         // one plain byte (a command prefix with nothing behind it counts as one)
        COMANDO,       // a whole known command: prefix, command byte and parameters
        DESCONHECIDO,  // a prefix and a command byte no rewrite knows: two bytes
        DLE,           // DLE: everything behind it, to the end, is data
    };
    Tipo tipo;
    unsigned char prefixo;  // ESC, GS or FS for COMANDO and DESCONHECIDO
    unsigned char codigo;   // the command byte behind the prefix
    // Bytes from the position that the step covers, as far as the job goes
    // (a command whose stated length runs past the end is cut there).
    std::size_t tamanho;
};

// Commands that only some rewrites know; the others see them as unknown.
inline constexpr unsigned ESCPOS_ESC_d = 1;  // ESC d n, the layout's own line feeds
inline constexpr unsigned ESCPOS_ESC_J = 2;  // ESC J n, a feed in dots

// The step at `posicao` (below `tamanho`): a command's length comes from
// one table of the commands the layout writes, read from its parameters.
// Never reads past the end.
PassoEscPos le_passo_escpos(const unsigned char* dados, std::size_t tamanho, std::size_t posicao, unsigned extras = 0);

// The job rewritten for `modelo` ("_i9", "_TM-T20X", "_TM-T88VII",
// "_MP-4200 TH"); any other model gets an unchanged copy. Never reads
// past the end of the job.
std::vector<unsigned char> converteDadosConformeModeloImpressora(const unsigned char* dados, std::size_t tamanho,
                                                                 std::string_view modelo);
