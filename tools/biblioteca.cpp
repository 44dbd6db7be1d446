/*
 * Loads a shared library with dlopen and fills the class's function-pointer members by looking up
 * each export by name. The first failure, whether of the load or of any lookup, is kept as the
 * error text, so an empty error means every pointer was found. The handle stays open for the
 * object's lifetime and is closed by the destructor. caminhoPadrao picks the path that is passed
 * to the constructor.
 */
#include "tools/biblioteca.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ferramenta {

namespace {

template <typename F>
void resolve(void* handle, const char* nome, F& destino, std::string& erro) {
    destino = reinterpret_cast<F>(dlsym(handle, nome));
    // Only the first missing symbol is recorded; later lookups still run, so every pointer that
    // resolves is set even when one fails.
    if (destino == nullptr && erro.empty()) erro = std::string("simbolo ausente: ") + nome;
}

}  // namespace

Biblioteca::Biblioteca(const std::string& caminho) {
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
    handle_ = dlopen(caminho.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        // dlerror can return null; the fallback text keeps erro_ non-empty so carregada() is
        // false.
        erro_ = e != nullptr ? e : "dlopen falhou";
        return;
    }
    resolve(handle_, "ZelvaroFramework_Emitir", Emitir, erro_);
    resolve(handle_, "ZelvaroFramework_ImprimirDE", ImprimirDE, erro_);
    resolve(handle_, "ZelvaroFramework_EnviarDocumentosPendientes", EnviarDocumentosPendientes, erro_);
    resolve(handle_, "ZelvaroFramework_EnviarDocumentosPendientesCantidad", EnviarDocumentosPendientesCantidad, erro_);
    resolve(handle_, "ZelvaroFramework_InformePendientes", InformePendientes, erro_);
    resolve(handle_, "ZelvaroFramework_Alertas", Alertas, erro_);
    resolve(handle_, "ZelvaroFramework_ConfigurarZelvaro", ConfigurarZelvaro, erro_);
    resolve(handle_, "ZelvaroFramework_AmbienteEmision", AmbienteEmision, erro_);
    resolve(handle_, "ZelvaroFramework_Configurar", Configurar, erro_);
    resolve(handle_, "ZelvaroFramework_ConfigurarDirectorio", ConfigurarDirectorio, erro_);
    resolve(handle_, "ZelvaroFramework_Version", Version, erro_);
    resolve(handle_, "ZelvaroFramework_Servico", Servico, erro_);
}

Biblioteca::~Biblioteca() {
    if (handle_ != nullptr) dlclose(handle_);
}

std::string Biblioteca::caminhoPadrao() {
    // An empty ZFW_BIBLIOTECA counts as unset.
    if (const char* v = std::getenv("ZFW_BIBLIOTECA"); v != nullptr && *v != '\0') return v;
    // Installed, the program takes the library of its own prefix.
    std::error_code erro;
    const std::filesystem::path programa = std::filesystem::read_symlink("/proc/self/exe", erro);
    // If the program's own path can't be read, the build's library is used.
    if (!erro) {
        const std::filesystem::path instalada = (programa.parent_path() / ZFW_BIBLIOTECA_INSTALADA).lexically_normal();
        if (std::filesystem::is_regular_file(instalada, erro)) return instalada.string();
    }
    // Reached also when no regular file is found under the program's folder.
    return ZFW_CAMINHO_BIBLIOTECA;
}

}  // namespace ferramenta
