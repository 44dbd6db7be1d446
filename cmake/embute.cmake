# Writes a C++ source holding files as byte arrays: a function that returns
# a vector of {name, bytes} rows of the type the header declares.
# cmake -DSAIDA=out.cpp -DPASTA=dir -DARQUIVOS="a|b" -DCABECALHO=x/y.h
#       -DTIPO=Row -DFUNCAO=rows -P embute.cmake
set(corpo "// Generated from ${PASTA} by cmake/embute.cmake.\n#include \"${CABECALHO}\"\n\nnamespace {\n")
set(tabela "")
set(i 0)
string(REPLACE "|" ";" lista "${ARQUIVOS}")
foreach(nome ${lista})
  file(READ "${PASTA}/${nome}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND corpo "const unsigned char b${i}[] = {${bytes}};\n")
  string(APPEND tabela "        {\"${nome}\", {reinterpret_cast<const char*>(b${i}), sizeof b${i}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND corpo "}  // namespace\n\nconst std::vector<${TIPO}>& ${FUNCAO}() {\n    // Never destroyed: calls may read it until the process ends.\n    static const auto* todos = new std::vector<${TIPO}>{\n${tabela}    };\n    return *todos;\n}\n")
file(WRITE "${SAIDA}.tmp" "${corpo}")
file(COPY_FILE "${SAIDA}.tmp" "${SAIDA}" ONLY_IF_DIFFERENT)
file(REMOVE "${SAIDA}.tmp")
