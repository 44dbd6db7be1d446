// Reading the printer configuration string: KEY:VALUE items separated by
// "|" (a line break also ends a value).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct ItemConfiguracao {
    std::string chave;
    std::string valor;
};

// The items in order. A key longer than `limiteChave` is cut; a trailing
// key without ":" is ignored.
std::vector<ItemConfiguracao> le_itens_configuracao(std::string_view texto, std::size_t limiteChave);

// `valor` cut to `limite` characters.
std::string corta_valor(const std::string& valor, std::size_t limite);
