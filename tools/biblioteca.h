// The shared library loaded as a caller loads it (dlopen), with its twelve
// exports resolved by name.
#pragma once

#include <string>

#include "include/zelvaroframework.h"

namespace ferramenta {

class Biblioteca {
public:
    // Loads the library at `caminho`; carregada() says whether it worked.
    explicit Biblioteca(const std::string& caminho);
    ~Biblioteca();
    Biblioteca(const Biblioteca&) = delete;
    Biblioteca& operator=(const Biblioteca&) = delete;

    bool carregada() const { return erro_.empty(); }
    const std::string& erro() const { return erro_; }

    // ZFW_BIBLIOTECA when set; else, for an installed program, the
    // library of its prefix; else the library of this build.
    static std::string caminhoPadrao();

    decltype(&ZelvaroFramework_Emitir) Emitir = nullptr;
    decltype(&ZelvaroFramework_ImprimirDE) ImprimirDE = nullptr;
    decltype(&ZelvaroFramework_EnviarDocumentosPendientes) EnviarDocumentosPendientes = nullptr;
    decltype(&ZelvaroFramework_EnviarDocumentosPendientesCantidad) EnviarDocumentosPendientesCantidad = nullptr;
    decltype(&ZelvaroFramework_InformePendientes) InformePendientes = nullptr;
    decltype(&ZelvaroFramework_Alertas) Alertas = nullptr;
    decltype(&ZelvaroFramework_ConfigurarZelvaro) ConfigurarZelvaro = nullptr;
    decltype(&ZelvaroFramework_AmbienteEmision) AmbienteEmision = nullptr;
    decltype(&ZelvaroFramework_Configurar) Configurar = nullptr;
    decltype(&ZelvaroFramework_ConfigurarDirectorio) ConfigurarDirectorio = nullptr;
    decltype(&ZelvaroFramework_Version) Version = nullptr;
    decltype(&ZelvaroFramework_Servico) Servico = nullptr;

private:
    void* handle_ = nullptr;
    std::string erro_;
};

}  // namespace ferramenta
