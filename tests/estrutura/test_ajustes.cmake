# README.md's "Settings" against the code: every setting the library reads
# has a row in the section's tables, and every row names a key the code
# reads or writes; likewise the items of a printer configuration.
#
# A key counts as read when the shipped sources name it
#   - to the settings store: pegaValor("KEY"), pegaInteiro("KEY"),
#     temValor("KEY");
#   - to a helper that takes the store and the key: helper(cfg, "KEY"),
#     with the store as global, cfg, c or configuracao; the proxy's items,
#     read by their short names from a copy of the section, as
#     helper(temporaria, "HOST") (the key PROXY.HOST);
#   - to the manager's reader of the settings: valor("KEY"),
#     consultado_hoje("KEY") in manager/;
#   - in a row of the address table (EnderecoServico NAME{"KEY", ...}) or of
#     the keys whose change makes the queries due ({"KEY",
#     GerenteDocumentos::CONSULTA_...});
#   - as a printer setting (chave == "KEY"), or as a named constant
#     (CHAVE_... or ..._CHAVE = "KEY");
# and as written when it is stored: gravaParametro("KEY", ...),
# gravaValor("KEY", ...). A printer item is read as item.chave == "ITEM"
# or chosen by a driver rule {"ITEM:...".
#
# The README's rows: the keys in backticks in the first cell of a table
# whose header starts "| key |" ("<...>" stands for names made at run
# time), and the items of a table whose header starts "| item |".
#
# cmake -DRAIZ=<source root> -DTEMP=<scratch folder> -P test_ajustes.cmake
# checks the tree, then shows the check refusing small trees that break it.
# With -DSO_CONFERE=1 it only checks RAIZ (the scratch trees' run).
cmake_minimum_required(VERSION 3.20)

set(PASTAS platform core document printing service manager nfe tools)
set(CHAVE "[A-Za-z][A-Za-z0-9_.]*[A-Za-z0-9_]")

# Group `grupo` of every match of `padrao` in `texto`, appended to the
# list named `saida` with `prefixo` before it.
function(capturas texto padrao grupo prefixo saida)
  string(REGEX MATCHALL "${padrao}" achados "${texto}")
  set(r ${${saida}})
  foreach(a IN LISTS achados)
    string(REGEX REPLACE "${padrao}" "\\${grupo}" c "${a}")
    list(APPEND r "${prefixo}${c}")
  endforeach()
  set(${saida} ${r} PARENT_SCOPE)
endfunction()

function(chaves_do_codigo raiz lidas escritas itens)
  set(l)
  set(e)
  set(i)
  foreach(pasta IN LISTS PASTAS)
    file(GLOB_RECURSE arquivos "${raiz}/${pasta}/*.cpp" "${raiz}/${pasta}/*.h")
    foreach(arquivo IN LISTS arquivos)
      file(READ "${arquivo}" t)
      capturas("${t}" "(pegaValor|pegaInteiro|temValor)\\(\"(${CHAVE})\"\\)" 2 "" l)
      capturas("${t}" "[A-Za-z0-9_]+\\((global|cfg|c|configuracao), \"(${CHAVE})\"" 2 "" l)
      capturas("${t}" "[A-Za-z0-9_]+\\(temporaria, \"(${CHAVE})\"" 1 "PROXY." l)
      if(pasta STREQUAL "manager")
        capturas("${t}" "[^A-Za-z0-9_.>](valor|consultado_hoje)\\(\"(${CHAVE})\"\\)" 2 "" l)
      endif()
      capturas("${t}" "EnderecoServico [A-Z_]+\\{\"(${CHAVE})\"" 1 "" l)
      capturas("${t}" "\\{\"(${CHAVE})\", GerenteDocumentos::CONSULTA_" 1 "" l)
      capturas("${t}" "[^.]chave == \"(${CHAVE})\"" 1 "" l)
      capturas("${t}" "constexpr const char\\* [A-Z_]*CHAVE[A-Z_]* = \"(${CHAVE})\"" 1 "" l)
      capturas("${t}" "(gravaParametro|gravaValor)\\(\"(${CHAVE})\"," 2 "" e)
      capturas("${t}" "item\\.chave == \"([A-Z_]+)\"" 1 "" i)
      capturas("${t}" "\\{\"([A-Z_]+):" 1 "" i)
    endforeach()
  endforeach()
  foreach(v l e i)
    list(REMOVE_DUPLICATES ${v})
    list(SORT ${v})
  endforeach()
  set(${lidas} ${l} PARENT_SCOPE)
  set(${escritas} ${e} PARENT_SCOPE)
  set(${itens} ${i} PARENT_SCOPE)
endfunction()

# The keys and items of README.md's "### Settings" section.
function(chaves_do_readme readme chaves itens)
  # One list element per line: the characters a CMake list treats
  # specially (";", and brackets, which an unmatched "[" in the text would
  # leave open to the end) are never part of a key.
  file(READ "${readme}" texto)
  string(REPLACE ";" "," texto "${texto}")
  string(REPLACE "[" "(" texto "${texto}")
  string(REPLACE "]" ")" texto "${texto}")
  string(REPLACE "\n" ";" linhas "${texto}")
  set(dentro FALSE)
  set(tabela "")
  set(k)
  set(i)
  foreach(l IN LISTS linhas)
    if(l MATCHES "^##")
      if(l STREQUAL "### Settings")
        set(dentro TRUE)
      else()
        set(dentro FALSE)
      endif()
      continue()
    endif()
    if(NOT dentro)
      continue()
    endif()
    if(l MATCHES "^\\| key \\|")
      set(tabela chave)
    elseif(l MATCHES "^\\| item \\|")
      set(tabela item)
    elseif(NOT l MATCHES "^\\|")
      set(tabela "")
    elseif(NOT l MATCHES "^\\| ---" AND NOT tabela STREQUAL "")
      string(REGEX MATCH "^\\| ([^|]*) \\|" _ "${l}")
      string(REGEX MATCHALL "`[^`]+`" nomes "${CMAKE_MATCH_1}")
      foreach(n IN LISTS nomes)
        string(REGEX REPLACE "^`(.*)`$" "\\1" n "${n}")
        if(n MATCHES "<")
          continue()
        endif()
        if(tabela STREQUAL "chave")
          list(APPEND k "${n}")
        else()
          list(APPEND i "${n}")
        endif()
      endforeach()
    endif()
  endforeach()
  foreach(v k i)
    list(REMOVE_DUPLICATES ${v})
    list(SORT ${v})
  endforeach()
  set(${chaves} ${k} PARENT_SCOPE)
  set(${itens} ${i} PARENT_SCOPE)
endfunction()

# SEND_ERROR for every key the code reads without a row, every row the
# code neither reads nor writes, and every printer item on one side only.
function(confere raiz)
  chaves_do_codigo("${raiz}" lidas escritas itens)
  chaves_do_readme("${raiz}/README.md" linhas itens_readme)
  if(NOT lidas OR NOT linhas)
    message(SEND_ERROR "no keys found (code: ${lidas}; README.md: ${linhas})")
  endif()
  foreach(c IN LISTS lidas)
    if(NOT c IN_LIST linhas)
      message(SEND_ERROR "the code reads the setting ${c}, which README.md's Settings table does not list")
    endif()
  endforeach()
  foreach(c IN LISTS linhas)
    if(NOT c IN_LIST lidas AND NOT c IN_LIST escritas)
      message(SEND_ERROR "README.md's Settings table lists ${c}, which the code neither reads nor writes")
    endif()
  endforeach()
  foreach(c IN LISTS itens)
    if(NOT c IN_LIST itens_readme)
      message(SEND_ERROR "the printers read the configuration item ${c}, which README.md does not list")
    endif()
  endforeach()
  foreach(c IN LISTS itens_readme)
    if(NOT c IN_LIST itens)
      message(SEND_ERROR "README.md lists the printer configuration item ${c}, which no printer reads")
    endif()
  endforeach()
endfunction()

if(SO_CONFERE)
  confere("${RAIZ}")
  return()
endif()

confere("${RAIZ}")

# caso(name expected README-table-rows file content [file content...]): a
# small tree whose README.md's Settings section holds the rows given;
# "aceito", or the message the refusal must hold. The contents hold no ";"
# (a CMake list separator).
set(CABECALHO "# x\n\n### Settings\n\n| key | default | meaning |\n| --- | --- | --- |\n")
set(ITENS "\n| item | printer | meaning |\n| --- | --- | --- |\n| `PUERTO` | serial | x |\n")
include(${CMAKE_CURRENT_LIST_DIR}/arvore.cmake)
function(caso nome esperado linhas)
  set(raiz "${TEMP}/ajustes/${nome}")
  escreve_arvore("${raiz}" ${ARGN})
  file(WRITE "${raiz}/README.md" "${CABECALHO}${linhas}${ITENS}\n## Next\n\n| key | x |\n| --- | --- |\n| `FORA` | x |\n")
  file(WRITE "${raiz}/printing/d.cpp" "if (item.chave == \"PUERTO\") {}\n")
  confere_caso(${nome} "${esperado}" "a tree whose README lists its settings"
    COMMAND ${CMAKE_COMMAND} -DRAIZ=${raiz} -DSO_CONFERE=1 -P ${CMAKE_CURRENT_LIST_FILE})
endfunction()

caso(em_dia aceito "| `NOVA_CHAVE`, `PROXY.HOST` | 1 | x |\n| `DATA_GRAVADA` | — | x |\n| `CRYPTO.<tokens>` | — | x |\n"
  manager/a.cpp "int n = cfg.pegaInteiro(\"NOVA_CHAVE\")\ngravaParametro(\"DATA_GRAVADA\", d)"
  service/b.cpp "auto h = valor_nao_vazio(temporaria, \"HOST\")")
caso(chave_sem_linha "reads the setting NOVA_CHAVE" "| `OUTRA` | 1 | x |\n"
  manager/a.cpp "int n = cfg.pegaInteiro(\"NOVA_CHAVE\") bool o = c.temValor(\"OUTRA\")")
caso(chave_por_ajudante "reads the setting NOVO_TEMPO" "| `OUTRA` | 1 | x |\n"
  service/a.cpp "t(pelo_menos_10(global, \"NOVO_TEMPO\")) bool o = c.temValor(\"OUTRA\")")
caso(endereco_sem_linha "reads the setting URLNova" "| `OUTRA` | 1 | x |\n"
  service/a.h "inline constexpr EnderecoServico NOVA{\"URLNova\", \"/nova.aspx\"}\nbool o = c.temValor(\"OUTRA\")")
caso(linha_sem_chave "lists ANTIGA, which the code neither reads" "| `NOVA_CHAVE` | 1 | x |\n| `ANTIGA` | 1 | x |\n"
  manager/a.cpp "int n = cfg.pegaInteiro(\"NOVA_CHAVE\")")
caso(item_sem_linha "configuration item VELOCIDADE" "| `NOVA_CHAVE` | 1 | x |\n"
  manager/a.cpp "int n = cfg.pegaInteiro(\"NOVA_CHAVE\")"
  printing/e.cpp "if (item.chave == \"VELOCIDADE\"){}")
