// A scripted route for the start-up query tests: every request text is
// recorded and a script gives the answer. Installing a script installs the
// route; an empty one restores the command layer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace teste {

using RoteiroComando = std::function<std::optional<std::string>(const std::string& pedido)>;
void define_roteiro_comando(RoteiroComando roteiro);
std::vector<std::string> pedidos_gravados();
void limpa_pedidos();

}  // namespace teste
