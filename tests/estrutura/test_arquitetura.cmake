# docs/architecture.md against what the build holds: its folder table
# equals the layer table of cmake/camadas.cmake, and its list of exports
# equals the functions the public header declares, the symbols the shared
# library exports (nm -D) and the header's macros for callers.
# cmake -DDOC=docs/architecture.md -DCAMADAS=cmake/camadas.cmake
#       -DCABECALHO=include/zelvaroframework.h -DBIBLIOTECA=<.so> -DNM=nm
#       -P test_arquitetura.cmake
cmake_minimum_required(VERSION 3.20)
include(${CAMADAS})

# The lines of a section of the document ("## <titulo>" up to the next
# "## ").
function(secao titulo saida)
  file(STRINGS "${DOC}" linhas ENCODING UTF-8)
  set(dentro FALSE)
  set(r)
  foreach(l IN LISTS linhas)
    if(l MATCHES "^## ")
      if(l STREQUAL "## ${titulo}")
        set(dentro TRUE)
      else()
        set(dentro FALSE)
      endif()
    elseif(dentro)
      list(APPEND r "${l}")
    endif()
  endforeach()
  if(NOT r)
    message(FATAL_ERROR "${DOC} has no section \"## ${titulo}\"")
  endif()
  set(${saida} ${r} PARENT_SCOPE)
endfunction()

function(compara o_que esperado achado)
  list(SORT esperado)
  list(SORT achado)
  if(NOT esperado STREQUAL achado)
    string(REPLACE ";" "\n  " e "${esperado}")
    string(REPLACE ";" "\n  " a "${achado}")
    message(SEND_ERROR "${o_que} differ.\nexpected:\n  ${e}\nin ${DOC}:\n  ${a}")
  endif()
endfunction()

# The layer table, one "folder: included folders" per row, sorted.
set(tabela)
foreach(linha IN LISTS ZFW_CAMADAS)
  string(REGEX MATCH "^([a-z_/]+) \\| (.+)$" _ "${linha}")
  string(REPLACE " " ";" acima "${CMAKE_MATCH_2}")
  list(REMOVE_ITEM acima "-")
  list(SORT acima)
  list(JOIN acima " " acima)
  list(APPEND tabela "${CMAKE_MATCH_1}: ${acima}")
endforeach()
# The document's: rows "| `folder/` | `a/`, `b/` |" ("—" for none,
# "anything" for *) under the header that names cmake/camadas.cmake.
secao("Layers" linhas)
set(doc)
set(na_tabela FALSE)
foreach(l IN LISTS linhas)
  if(l MATCHES "^\\| folder \\| may include")
    set(na_tabela TRUE)
  elseif(na_tabela AND l MATCHES "^\\| `([a-z_/]+)/` \\| ([^|]*) \\|")
    set(pasta "${CMAKE_MATCH_1}")
    set(celula "${CMAKE_MATCH_2}")
    if(celula MATCHES "^anything")
      set(acima "*")
    else()
      string(REGEX MATCHALL "`[a-z_/]+/`" acima "${celula}")
      list(TRANSFORM acima REPLACE "^`(.*)/`$" "\\1")
      list(SORT acima)
    endif()
    list(JOIN acima " " acima)
    list(APPEND doc "${pasta}: ${acima}")
  elseif(na_tabela AND NOT l MATCHES "^\\|")
    set(na_tabela FALSE)
  endif()
endforeach()
compara("The layers of cmake/camadas.cmake and the folder table" "${tabela}" "${doc}")

# Exports: the header's declarations, the library's dynamic symbols and
# the document's list.
file(READ "${CABECALHO}" texto)
string(REGEX MATCHALL "ZFW_API[^(;]*[ *](ZelvaroFramework_[A-Za-z]+)\\(" declaradas "${texto}")
list(TRANSFORM declaradas REPLACE ".*[ *](ZelvaroFramework_[A-Za-z]+)\\($" "\\1")
string(REGEX MATCHALL "#define ZELVAROFRAMEWORK_[A-Z_]+" macros "${texto}")
list(TRANSFORM macros REPLACE "#define " "")
list(REMOVE_ITEM macros ZELVAROFRAMEWORK_H)  # the include guard

execute_process(COMMAND ${NM} -D --defined-only ${BIBLIOTECA} RESULT_VARIABLE r OUTPUT_VARIABLE saida)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${BIBLIOTECA} failed")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" simbolos "${saida}")
list(TRANSFORM simbolos REPLACE "^[0-9a-f]+ [A-Za-z] " "")

secao("Exports" linhas)
list(JOIN linhas "\n" linhas)
string(REGEX MATCHALL "`ZelvaroFramework_[A-Za-z]+`" no_doc "${linhas}")
list(TRANSFORM no_doc REPLACE "`" "")
list(REMOVE_DUPLICATES no_doc)
string(REGEX MATCHALL "`ZELVAROFRAMEWORK_[A-Z_]+`" macros_doc "${linhas}")
list(TRANSFORM macros_doc REPLACE "`" "")
list(REMOVE_DUPLICATES macros_doc)

compara("The functions of include/zelvaroframework.h and the exports listed" "${declaradas}" "${no_doc}")
compara("The symbols the shared library exports and the exports listed" "${simbolos}" "${no_doc}")
compara("The header's macros and the macros listed" "${macros}" "${macros_doc}")
list(LENGTH declaradas n)
if(NOT n EQUAL 12)
  message(SEND_ERROR "include/zelvaroframework.h declares ${n} functions, not twelve")
endif()
