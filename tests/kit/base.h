// Test helpers for the core services: a temporary base directory and a
// capture of the process-wide log's in-memory copy. Header-only: the kit
// library links the platform layer alone.
#pragma once

#include <string>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/log.h"
#include "kit/kit.h"

namespace kit {

// Points the base directory at a fresh temporary folder for its lifetime
// and restores the previous one.
class BaseTemporaria {
public:
    BaseTemporaria() : anterior_(diretorio_base()) { configura_basedir(pasta_.caminho().c_str()); }
    ~BaseTemporaria() { configura_basedir(anterior_.empty() ? nullptr : anterior_.c_str()); }
    BaseTemporaria(const BaseTemporaria&) = delete;
    BaseTemporaria& operator=(const BaseTemporaria&) = delete;
    const std::string& caminho() const { return pasta_.caminho(); }
    std::string operator/(const std::string& nome) const { return pasta_ / nome; }

private:
    PastaTemporaria pasta_;
    std::string anterior_;
};

// Enables the process-wide log at level 2 with its file switched off, and
// hands out the records written to the memory copy since construction.
class LogCapturado {
public:
    LogCapturado() {
        Configuracao c;
        c.gravaValor("LOG_ACTIVO", "0");
        c.gravaValor("LOG_NIVEL", "2");
        logGlobal().ativa();
        logGlobal().configura(c);
        inicio_ = logGlobal().copiaMemoria().size();
    }
    std::string novos() const {
        std::string m = logGlobal().copiaMemoria();
        return m.size() >= inicio_ ? m.substr(inicio_) : m;
    }

private:
    std::size_t inicio_ = 0;
};

}  // namespace kit
