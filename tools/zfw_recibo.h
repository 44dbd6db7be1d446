// "zfw recibo": the receipt of a finished DE as the printer and the PDF
// copy will show it.
#pragma once

namespace ferramenta {

// argv[1] is "recibo". Returns the program's exit code.
int comando_recibo(int argc, char** argv);

}  // namespace ferramenta
