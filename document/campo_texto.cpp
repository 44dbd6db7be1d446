#include "document/campo_texto.h"

#include "core/texto.h"

#include <string>
#include <utility>

CampoTexto::CampoTexto(const char* texto) {
    if (texto != nullptr && std::string_view(texto) != "null") valor_.emplace(texto);
}

CampoTexto::CampoTexto(const std::optional<std::string>& texto) {
    if (texto && *texto != "null") valor_ = *texto;
}

CampoTexto::CampoTexto(std::optional<std::string>&& texto) {
    if (texto && *texto != "null") valor_ = std::move(texto);
}

CampoTexto::CampoTexto(std::int32_t numero) {
    if (numero >= 1) valor_ = std::to_string(numero);
}

std::optional<std::string> CampoTexto::formataZeros(int largura) const {
    if (vazio()) return std::nullopt;
    std::int32_t numero = converte_atoi(*valor_);
    std::string texto;
    if (largura > 0) {
        // "%0*d": the sign first, then zeros up to the width, then digits.
        std::string digitos = std::to_string(numero);
        bool negativo = numero < 0;
        if (negativo) digitos.erase(0, 1);
        std::size_t minimo = static_cast<std::size_t>(largura) - (negativo ? 1 : 0);
        if (digitos.size() < minimo) digitos.insert(0, minimo - digitos.size(), '0');
        texto = negativo ? "-" + digitos : digitos;
        if (texto.size() > static_cast<std::size_t>(largura)) texto.resize(static_cast<std::size_t>(largura));
    }
    return texto;
}
