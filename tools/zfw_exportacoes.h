// zfw's commands over the library's exports, loaded with dlopen.
#pragma once

#include <string_view>

namespace ferramenta {

// True for the first word of an export command.
bool eh_comando_exportacao(std::string_view palavra);
// Runs the calls of argv[1..] in one process; calls are separated by "+".
int comando_exportacoes(int argc, char** argv);
// The usage lines of these commands.
const char* uso_exportacoes();

}  // namespace ferramenta
