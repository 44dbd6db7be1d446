// A clean NF-e set-up: temporary base directory and registry store, the
// global settings emptied, an "SP" (35) record with the CSC of the QR
// example, the log captured, and the certificate query answering true.
// Everything is undone afterwards.
#pragma once

#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "kit/base.h"
#include "kit/kit.h"
#include "nfe/nfce.h"

#include <libxml/xmlschemas.h>

#include <memory>
#include <string>

namespace teste_nfe {

class AmbienteNFe {
public:
    AmbienteNFe() {
        limpa();
        sp_ = std::make_shared<configuracao_uf>(35, "SP");
        sp_->alteraDados([](DadosUF& d) {
            d.idToken = 1;
            d.CSC = "0123456789";
            d.qrcode = "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode";
            d.consultaChave = "https://www.homologacao.nfce.fazenda.sp.gov.br/consulta";
        });
        configuracaoGlobal().adicionaConfiguracaoUF(sp_);
        NFCe::defineValidadeCertificado([](const std::string&) { return true; });
    }
    ~AmbienteNFe() {
        limpa();
        NFCe::defineValidadeCertificado({});
    }
    AmbienteNFe(const AmbienteNFe&) = delete;
    AmbienteNFe& operator=(const AmbienteNFe&) = delete;

    static void limpa() {
        configuracaoGlobal().limpa();
        configuracaoGlobal().reiniciaConfiguracaoUF();
    }
    static void ajusta(const char* chave, const char* valor) { configuracaoGlobal().gravaValor(chave, valor); }

    std::shared_ptr<configuracao_uf> sp() const { return sp_; }
    const kit::BaseTemporaria& base() const { return base_; }
    const kit::LogCapturado& log() const { return log_; }

private:
    kit::RegistroTemporario registro_;
    kit::BaseTemporaria base_;
    kit::LogCapturado log_;
    std::shared_ptr<configuracao_uf> sp_;
};

inline std::string envio() { return kit::fixture("nfe/envio_nfce.xml"); }

// The converted golden document as loaded by a builder.
inline std::string nfe_convertida() { return kit::fixture("nfe/nfe_convertida.xml"); }

// Canonical XML 1.0 of a text parsed without blanks (for comparisons).
std::string canonico(const std::string& texto);

// Validates against the official files in nfe/schemas (read from disk
// by libxml2, independent of the library's built-in copies); the errors
// go to `erros`.
int valida_oficial(xmlDocPtr documento, std::string* erros = nullptr);

// The text with the first `de` replaced by `para`; a test failure when
// there is none.
std::string troca(std::string texto, const std::string& de, const std::string& para);

}  // namespace teste_nfe
