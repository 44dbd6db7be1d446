// The sample files of tools/sample that the stand-in serves (the company
// of the sample per-state configuration and the six code tables), built
// into it so that an installed zfw serves them too.
#pragma once

#include <string_view>
#include <vector>

namespace servico_local {

struct ArquivoAmostra {
    const char* nome;
    std::string_view conteudo;
};

const std::vector<ArquivoAmostra>& arquivos_amostra();

}  // namespace servico_local
