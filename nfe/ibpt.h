// Tax-approximation table in the IBPT layout (one file per state): rows
// of 13 ";"-separated fields found by NCM code and IPI exception.
#pragma once

#include "core/decimal.h"

#include <string>
#include <string_view>
#include <vector>

struct LinhaIBPT {
    std::string codigo;
    std::string ex;
    DecimalGrande nacionalFederal;
    DecimalGrande importadosFederal;
    DecimalGrande estadual;
    DecimalGrande municipal;
};

class TabelaIBPT {
public:
    // Fields of a row.
    static constexpr std::size_t CAMPOS = 13;

    // Loads the file (or "$BASEDIR/tabelaibptuf<uf>.cfg" when none is
    // given); only a text with a CR LF line break is taken. A state code
    // must be two digits to name a file.
    TabelaIBPT(std::string_view uf, const char* arquivo);

    // Fills linha() from the first line that begins with "NCM;ex;";
    // leaves it unchanged when none does or that line is not a row.
    void buscaLinha(std::string_view ncm, std::string_view ex);
    void reiniciaLinha() { linha_ = LinhaIBPT{}; }

    bool carregada() const { return carregada_; }
    const LinhaIBPT& linha() const { return linha_; }
    const std::string& arquivo() const { return arquivo_; }
    const std::string& uf() const { return uf_; }

private:
    std::vector<std::string> linhas_;
    LinhaIBPT linha_;
    std::string arquivo_;
    std::string uf_;
    bool carregada_ = false;
};

// The longest prefix of a UTF-8 text of at most `maximo` bytes that does
// not split a character.
std::string_view corta_utf8(std::string_view texto, std::size_t maximo);
