// One print job as the print manager hands it to a printer's worker: the
// printer commands of the receipt, and, when it was rendered, its bitmap
// and the command list cut from it.
#pragma once

#include <string>
#include <vector>

struct TrabalhoImpressao {
    // The layout's ESC/POS output.
    std::vector<unsigned char> saida;
    // "<bmp>" followed by a 1-bit BMP, "<cutter>", "<cutterhalf>", "<drawer>".
    std::vector<std::string> comandos;
    // The whole receipt as a 1-bit BMP (empty when not rendered), in a
    // buffer of the rendering thread's receipt store: whoever is done with
    // it on that thread gives it back (memoria_recibo::devolve).
    std::string imagemBmp;
    // What the job prints, as the messages about it name it (the receipt's
    // file name, such as "DE<Id>"); empty when the caller gave none.
    std::string documento;
};
