// The sample files of "zfw demo", built into the program.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

struct Amostra {
    const char* nome;
    const char* dados;
    std::size_t tamanho;
    std::string_view texto() const { return {dados, tamanho}; }
};

const std::vector<Amostra>& amostras();
