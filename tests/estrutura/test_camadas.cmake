# The include check of cmake/camadas.cmake on small trees made here: a tree
# within the layers passes; each way of breaking them is refused with the
# file and the include named.
# cmake -DCHECAGEM=cmake/camadas.cmake -DTEMP=<scratch folder> -P test_camadas.cmake
cmake_minimum_required(VERSION 3.20)

set(falhas 0)

include(${CMAKE_CURRENT_LIST_DIR}/arvore.cmake)

# caso(name expected file content [file content...]): "aceito", or the
# regular expressions (a list) the refusal must match.
function(caso nome esperado)
  set(raiz "${TEMP}/${nome}")
  escreve_arvore("${raiz}" ${ARGN})
  confere_caso(${nome} "${esperado}" "a tree within the layers"
    COMMAND ${CMAKE_COMMAND} -DZFW_RAIZ=${raiz} -P ${CHECAGEM})
endfunction()

caso(dentro_das_camadas aceito
  platform/p.h "#include <vector>"
  core/c.cpp "#include \"core/c.h\"\n#include \"platform/p.h\"\n#include <openssl/evp.h>"
  document/d.cpp "#  include \"core/c.h\""
  printing/raster/r.cpp "#include \"core/c.h\""
  printing/layout/l.cpp "#include \"printing/raster/r.h\""
  printing/drivers/x.cpp "#include \"printing/impressora.h\"\n#include \"printing/layout/l.h\""
  manager/m.cpp "#include \"include/zelvaroframework.h\"\n#include \"service/token.h\"\n#include \"nfe/n.h\""
  tools/servico_local/s.cpp "#include \"core/configuracao.h\""
  tools/t.cpp "#include \"tools/servico_local/s.h\"\n#include \"manager/m.h\""
  tests/core/teste.cpp "#include \"kit/kit.h\"\n#include \"manager/m.h\"\n#include \"ambiente.h\""
  bench/b.cpp "#include \"kit/servico_local.h\""
  core/comentado.cpp "// #include \"manager/m.h\" is not an include")

caso(para_cima "core/c\\.cpp: #include \"manager/gerente_documentos\\.h\" \\(core may not include manager\\);document/d\\.h: #include \"service/token\\.h\" \\(document may not include service\\)"
  core/c.cpp "#include \"platform/p.h\"\n#include \"manager/gerente_documentos.h\""
  document/d.h "#include \"service/token.h\"")
caso(ferramenta_inclui_o_kit "tools/zfw_servico_local\\.cpp: #include \"kit/servico_local\\.h\""
  tools/zfw_servico_local.cpp "#include \"kit/servico_local.h\"")
caso(ao_lado "service/s\\.cpp: #include \"nfe/n\\.h\" \\(service may not include nfe\\)"
  service/s.cpp "#include \"nfe/n.h\"")
caso(subpasta "printing/raster/r\\.cpp: #include \"printing/layout/l\\.h\" \\(printing/raster may not include printing/layout\\)"
  printing/raster/r.cpp "#include \"printing/layout/l.h\"")
caso(subpasta_para_cima "printing/layout/l\\.cpp: #include \"printing/imprime_documento\\.h\" \\(printing/layout may not include printing\\)"
  printing/layout/l.cpp "#include \"printing/imprime_documento.h\"")
caso(colchetes "document/d\\.h: #include <manager/m\\.h> \\(document may not include manager\\)"
  document/d.h "#include <manager/m.h>")
caso(servico_local_sobe "tools/servico_local/s\\.cpp: #include \"manager/m\\.h\" \\(tools/servico_local may not include manager\\)"
  tools/servico_local/s.cpp "#include \"manager/m.h\"")
caso(caminho_relativo "nfe/n\\.cpp: #include \"\\.\\./manager/m\\.h\""
  nfe/n.cpp "#include \"../manager/m.h\"")
caso(sem_pasta "platform/p\\.cpp: #include \"p\\.h\""
  platform/p.cpp "#include \"p.h\"")
