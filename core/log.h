// The process-wide log: daily files "zelvarofrmwrk<YYYYMMDD>.log" in the
// base directory (or its LOG_DIRECTORIO sub-folder) and a 5 MiB in-memory
// copy. Lines read "<stamp>|<origin>|<kind>|<message>\r\n".
#pragma once

#include "core/texto.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

class Configuracao;

enum OrigemLog : int { APP = 0, ACS = 1, SAT = 2, SAC = 3, SSE = 4, SSA = 5, GER = 6, POS = 7 };
enum TipoLog : int { LOG_ERRO = 0, LOG_INFO = 1 };
enum NivelLog : int { NIVEL_0 = 0, NIVEL_1 = 1, NIVEL_2 = 2 };

class Log {
public:
    static constexpr std::uint32_t TAMANHO_MEMORIA = 5242880;

    Log();
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void grava(OrigemLog origem, TipoLog tipo, NivelLog nivel, const char* formato, ...) ZFW_PRINTF(5, 6);
    // The record grava(origem, tipo, nivel, "%s%s", prefixo, texto) would
    // write, with a long text (an answer of many megabytes) written from
    // where it is instead of copied into the record first.
    void gravaTexto(OrigemLog origem, TipoLog tipo, NivelLog nivel, std::string_view prefixo, std::string_view texto);
    // Whether grava at this level writes anything: a costly argument is
    // made only then.
    bool registra(NivelLog nivel) const;
    void configura(const Configuracao& configuracao);
    void ativa();
    void fechaArquivo();
    std::string copiaMemoria();
    void limpaArquivosAntigos();

    // For tests and the "log" command.
    std::uint32_t nivel() const;
    int dias() const;

private:
    struct Estado;
    std::unique_ptr<Estado> e_;
};

// The one process-wide log (built on first use, never destroyed).
Log& logGlobal();
