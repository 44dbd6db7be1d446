// A document for the communication tests: its text is its JSON, and its
// issue sets the code and message it was given, so that batches can mix
// documents that issue and documents that fail without building a DE.
#pragma once

#include <memory>
#include <string>

#include "document/documento.h"

namespace teste {

class DocumentoFalso : public DocumentoGeral {
public:
    DocumentoFalso(const std::string& texto, std::uint32_t tipoDocumento, std::uint32_t erro = 0,
                   std::string mensagem = std::string())
        : erro_(erro), mensagemErro_(std::move(mensagem)) {
        carrega(texto);
        tipo = tipoDocumento;
        uf = "PY";
    }
    int carrega(std::string_view texto) override {
        novoJSON().carregaDocumento(std::string(texto).c_str());
        return 0;
    }
    void emite() override {
        ++emissoes;
        codigoResultado = erro_;
        mensagemResultado = mensagemErro_;
    }
    std::unique_ptr<DocumentoGeral> reciboErro() override {
        if (codigoResultado == 0) return nullptr;
        auto r = std::make_unique<DocumentoRecibo>();
        r->carrega("{\"ReciboErro\": " + std::to_string(codigoResultado) + "}");
        return r;
    }
    // Drops the JSON holder, as a document that never got one.
    void semJSON() { liberaJSON(); }

    int emissoes = 0;

private:
    std::uint32_t erro_;
    std::string mensagemErro_;
};

}  // namespace teste
