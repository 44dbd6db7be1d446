// The sample files of "zfw demo", built into the program.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

struct Amostra {
    const char* nome;
    std::string_view conteudo;
    std::string_view texto() const { return conteudo; }
};

const std::vector<Amostra>& amostras();
