# Helpers of the structure tests that run a check on small trees made
# for the case.

# escreve_arvore(raiz file content [file content...]): a new tree at
# `raiz` holding those files. The contents hold no ";" (a CMake list
# separator).
function(escreve_arvore raiz)
  file(REMOVE_RECURSE "${raiz}")
  set(resto ${ARGN})
  while(resto)
    list(POP_FRONT resto arquivo conteudo)
    file(WRITE "${raiz}/${arquivo}" "${conteudo}\n")
  endwhile()
endfunction()

# confere_caso(name expected what-it-accepts COMMAND command...): runs the
# check; `expected` is "aceito", or the regular expressions (a list) its
# refusal must match. `what-it-accepts` names the tree in the message of a
# wrong refusal.
function(confere_caso nome esperado aceita)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" COMMAND)
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE r OUTPUT_VARIABLE saida ERROR_VARIABLE saida)
  string(REGEX REPLACE "[ \n]+" " " saida "${saida}")
  if(esperado STREQUAL "aceito")
    if(NOT r EQUAL 0)
      message(SEND_ERROR "${nome}: refused ${aceita}: ${saida}")
    endif()
  elseif(r EQUAL 0)
    message(SEND_ERROR "${nome}: accepted; expected a refusal matching ${esperado}")
  else()
    foreach(e IN LISTS esperado)
      if(NOT saida MATCHES "${e}")
        message(SEND_ERROR "${nome}: refused, but the message does not match ${e}: ${saida}")
      endif()
    endforeach()
  endif()
endfunction()
