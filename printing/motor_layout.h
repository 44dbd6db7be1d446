// What the print manager needs from the layout engine and the raster
// renderer. Each call works on objects of its own (no shared render
// state), so several threads may render at once.
#pragma once

#include "printing/trabalho_impressao.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TipoVariavel : std::uint32_t { TEXTO = 0, INTEIRO = 1, DECIMAL = 2, BYTES = 3 };

struct VariavelLayout {
    std::string nome;
    TipoVariavel tipo = TipoVariavel::TEXTO;
    // Text, or the exact bytes of a BYTES variable.
    std::string valor;
};

enum class TipoLayout { DE, NFSE, CFE };

class MotorLayout {
public:
    virtual ~MotorLayout() = default;
    // Runs the layout over the document (absent: an empty document) with
    // the variables (the first of a name wins) and the logo path; the
    // printer commands it produced.
    virtual std::vector<unsigned char> interpreta(std::string_view layout, const std::optional<std::string>& documento,
                                                  const std::vector<VariavelLayout>& variaveis,
                                                  const std::string& caminhoLogotipo) = 0;
    // Renders trabalho.saida into trabalho.imagemBmp and cuts its command
    // list into trabalho.comandos.
    virtual void renderiza(TrabalhoImpressao& trabalho) = 0;
    // The built-in template of a kind.
    virtual std::string layoutEmbutido(TipoLayout tipo) = 0;
};

// The engine the print manager uses unless it is given another.
std::shared_ptr<MotorLayout> motor_layout_padrao();
