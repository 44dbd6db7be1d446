if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()

# The layers of the tree, lowest first: each row is a folder and the
# folders its files may include ("folder/..."), besides their own. A file
# belongs to the longest folder of the table that its path starts with,
# and so does an included header. Shipped code includes headers by their
# path from the root, only from the folders its row names; a row of "*"
# (the tests and the benchmarks) may include anything, since it drives
# what it measures. docs/architecture.md holds the same table (a test
# compares them).
set(ZFW_CAMADAS
  "include | -"
  "platform | -"
  "core | platform"
  "document | platform core"
  "printing/raster | platform core"
  "printing/layout | platform core printing/raster"
  "printing | platform core printing/raster printing/layout"
  "service | platform core document printing printing/raster printing/layout"
  "nfe | platform core document printing printing/raster printing/layout"
  "manager | include platform core document printing printing/raster printing/layout service nfe"
  "tools/servico_local | platform core"
  "tools | include platform core document printing printing/raster printing/layout service nfe manager tools/servico_local"
  "tests | *"
  "bench | *"
)

# Reads the table: ZFW_CAMADA_PASTAS gets the folders (longest first, as
# files and headers are matched), ZFW_CAMADA_<folder> the folders it may
# include ("*" for any).
macro(zfw_le_camadas)
  set(ZFW_CAMADA_PASTAS)
  foreach(linha IN LISTS ZFW_CAMADAS)
    if(NOT linha MATCHES "^([a-z_/]+) \\| (.+)$")
      message(FATAL_ERROR "cmake/camadas.cmake: row \"${linha}\" is not \"folder | folders\"")
    endif()
    set(_pasta "${CMAKE_MATCH_1}")
    string(REPLACE " " ";" _acima "${CMAKE_MATCH_2}")
    list(REMOVE_ITEM _acima "-")
    list(APPEND ZFW_CAMADA_PASTAS "${_pasta}")
    set("ZFW_CAMADA_${_pasta}" ${_acima})
  endforeach()
  # Longest first: "printing/raster" before "printing".
  list(SORT ZFW_CAMADA_PASTAS ORDER DESCENDING)
endmacro()

# The folder of the table a path (relative to the root) lies in; empty
# when it lies in none.
function(zfw_pasta_da_camada caminho saida)
  foreach(p IN LISTS ZFW_CAMADA_PASTAS)
    string(LENGTH "${p}/" n)
    string(SUBSTRING "${caminho}" 0 ${n} inicio)
    if(inicio STREQUAL "${p}/")
      set(${saida} "${p}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${saida} "" PARENT_SCOPE)
endfunction()

# Every include of the sources and headers under `raiz` against the table:
# a header of a folder that a file's row does not name (a layer above, a
# sibling, the tests' kit) or a quoted header not named from the root
# stops the configuration, naming the file and the include.
function(zfw_verifica_camadas raiz)
  zfw_le_camadas()
  set(erros)
  set(verificados)
  foreach(pasta IN LISTS ZFW_CAMADA_PASTAS)
    if(ZFW_CAMADA_${pasta} STREQUAL "*")
      continue()
    endif()
    file(GLOB_RECURSE arquivos RELATIVE "${raiz}" "${raiz}/${pasta}/*.h" "${raiz}/${pasta}/*.hpp"
      "${raiz}/${pasta}/*.c" "${raiz}/${pasta}/*.cpp")
    foreach(arquivo IN LISTS arquivos)
      zfw_pasta_da_camada("${arquivo}" dono)
      if(NOT dono STREQUAL pasta)
        continue()  # a deeper row of its own checks it
      endif()
      list(APPEND verificados "${raiz}/${arquivo}")
      file(STRINGS "${raiz}/${arquivo}" linhas ENCODING UTF-8 REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(linha IN LISTS linhas)
        if(NOT linha MATCHES "#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")
          continue()
        endif()
        set(aspas "${CMAKE_MATCH_1}")
        set(cabecalho "${CMAKE_MATCH_2}")
        if(aspas STREQUAL "<")
          set(nome "<${cabecalho}>")
        else()
          set(nome "\"${cabecalho}\"")
        endif()
        zfw_pasta_da_camada("${cabecalho}" alvo)
        if(alvo STREQUAL "")
          # <...> outside the table is a system header.
          if(aspas STREQUAL "\"")
            list(APPEND erros "${arquivo}: #include ${nome} (${pasta} names headers by their path from the root, from a folder of the table)")
          endif()
        elseif(NOT alvo STREQUAL pasta AND NOT alvo IN_LIST ZFW_CAMADA_${pasta})
          list(APPEND erros "${arquivo}: #include ${nome} (${pasta} may not include ${alvo})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(erros)
    string(REPLACE ";" "\n  " texto "${erros}")
    message(FATAL_ERROR "includes that break the layers of cmake/camadas.cmake:\n  ${texto}")
  endif()
  set(ZFW_CAMADAS_VERIFICADOS ${verificados} PARENT_SCOPE)
endfunction()

# cmake -DZFW_RAIZ=<tree> -P cmake/camadas.cmake checks a tree on its own.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED ZFW_RAIZ)
  zfw_verifica_camadas("${ZFW_RAIZ}")
endif()
