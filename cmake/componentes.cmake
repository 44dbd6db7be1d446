# zfw_componente(NAME FONTES file... [LIBS lib...])
# One static library made of the files it names, relative to the folder of
# the CMakeLists.txt that declares it. A component without sources, or a
# listed file that does not exist, stops the configuration: nothing is
# picked up by pattern, so a new file is built only where it is listed.
function(zfw_componente nome)
  cmake_parse_arguments(C "" "" "FONTES;LIBS" ${ARGN})
  if(NOT C_FONTES)
    message(FATAL_ERROR "component ${nome} lists no sources")
  endif()
  set(fontes)
  foreach(f ${C_FONTES})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "component ${nome}: ${f} does not exist")
    endif()
    list(APPEND fontes ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  add_library(${nome} STATIC ${fontes})
  target_include_directories(${nome} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${nome} PUBLIC ${C_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZFW_FONTES_LISTADAS ${fontes})
endfunction()

# Every .cpp under the given folders must belong to some target: a file
# that is in no list is a configuration error, not silently left out.
function(zfw_verifica_fontes)
  get_property(listadas GLOBAL PROPERTY ZFW_FONTES_LISTADAS)
  set(orfas)
  foreach(pasta ${ARGN})
    file(GLOB_RECURSE achados ${CMAKE_SOURCE_DIR}/${pasta}/*.cpp)
    foreach(f ${achados})
      list(FIND listadas ${f} i)
      if(i EQUAL -1)
        list(APPEND orfas ${f})
      endif()
    endforeach()
  endforeach()
  if(orfas)
    string(REPLACE ";" "\n  " texto "${orfas}")
    message(FATAL_ERROR "sources that no target lists:\n  ${texto}")
  endif()
endfunction()

# Marks files as listed by a target that is not a component (executables).
function(zfw_fontes_listadas)
  foreach(f ${ARGN})
    set_property(GLOBAL APPEND PROPERTY ZFW_FONTES_LISTADAS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
endfunction()

# zfw_embute(OUT_VAR SAIDA file.cpp PASTA dir ARQUIVOS names... CABECALHO h
#            TIPO Row FUNCAO rows): a generated source holding the files as
# byte arrays (cmake/embute.cmake); its path goes to OUT_VAR.
function(zfw_embute saida_var)
  cmake_parse_arguments(E "" "SAIDA;PASTA;CABECALHO;TIPO;FUNCAO" "ARQUIVOS" ${ARGN})
  set(dependencias)
  foreach(a ${E_ARQUIVOS})
    list(APPEND dependencias ${E_PASTA}/${a})
  endforeach()
  string(REPLACE ";" "|" lista "${E_ARQUIVOS}")
  add_custom_command(OUTPUT ${E_SAIDA}
    COMMAND ${CMAKE_COMMAND} -DSAIDA=${E_SAIDA} -DPASTA=${E_PASTA} -DARQUIVOS=${lista}
      -DCABECALHO=${E_CABECALHO} -DTIPO=${E_TIPO} -DFUNCAO=${E_FUNCAO} -P ${CMAKE_SOURCE_DIR}/cmake/embute.cmake
    DEPENDS ${dependencias} ${CMAKE_SOURCE_DIR}/cmake/embute.cmake
    COMMENT "Embedding ${E_PASTA}"
    VERBATIM)
  set(${saida_var} ${E_SAIDA} PARENT_SCOPE)
endfunction()
