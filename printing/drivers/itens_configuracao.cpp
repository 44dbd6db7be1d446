/*
 * Splits the configuration text into KEY:VALUE items, cutting keys to a length limit and leaving
 * values whole for corta_valor to cut when asked.
 */
#include "printing/drivers/itens_configuracao.h"

namespace {

bool fim_de_linha(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::vector<ItemConfiguracao> le_itens_configuracao(std::string_view texto, std::size_t limiteChave) {
    std::vector<ItemConfiguracao> itens;
    std::size_t i = 0;
    const std::size_t n = texto.size();
    while (i < n) {
        while (i < n && (texto[i] == '|' || fim_de_linha(texto[i]))) ++i;
        if (i >= n) break;
        const std::size_t inicioChave = i;
        while (i < n && texto[i] != ':' && !fim_de_linha(texto[i])) ++i;
        // A key ended by a line break or by the end of the text skips everything up to the next
        // "|", line breaks included.
        if (i >= n || texto[i] != ':') {
            // No value: the item is skipped whole.
            while (i < n && texto[i] != '|') ++i;
            continue;
        }
        ItemConfiguracao item;
        item.chave = std::string(texto.substr(inicioChave, std::min(i - inicioChave, limiteChave)));
        ++i;
        const std::size_t inicioValor = i;
        while (i < n && texto[i] != '|' && !fim_de_linha(texto[i])) ++i;
        // An empty value ("K:|") is kept; "A:1|B:2" gives A=1 then B=2.
        item.valor = std::string(texto.substr(inicioValor, i - inicioValor));
        itens.push_back(std::move(item));
    }
    return itens;
}

std::string corta_valor(const std::string& valor, std::size_t limite) {
    return valor.size() > limite ? valor.substr(0, limite) : valor;
}
