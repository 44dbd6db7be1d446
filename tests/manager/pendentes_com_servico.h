// A DE set-up with the loopback stand-in (DEComServico) and a document
// manager of its own whose pending folder is open, with what the tests
// of sending and of pending runs read back from that folder.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "../service/de_com_servico.h"
#include "document/documento.h"
#include "kit/kit.h"
#include "manager/gerente_documentos.h"
#include "service/comunicacao.h"

namespace teste {

// The pending files of a folder by kind: "DE", "descarte", "cancelamento"
// or "outro" ("Erro" and names beginning with "." left out, as the store
// leaves them).
inline std::multimap<std::string, nlohmann::json> pendentes_por_tipo(const std::string& pasta) {
    std::multimap<std::string, nlohmann::json> m;
    for (const std::string& nome : kit::lista(pasta)) {
        if (nome == "Erro" || nome.front() == '.') continue;
        nlohmann::json j = nlohmann::json::parse(kit::le_arquivo(pasta + "/" + nome));
        if (j.contains("EnvioPY")) m.emplace("DE", j);
        else if (j.value("CodTipoEvento", 0) == 2) m.emplace("descarte", j);
        else if (j.value("CodTipoEvento", 0) == 1) m.emplace("cancelamento", j);
        else m.emplace("outro", j);
    }
    return m;
}

class PendentesComServico : public DEComServico {
protected:
    void SetUp() override {
        DEComServico::SetUp();
        gerente.abrePendentes();
    }

    std::string pasta() const { return ambiente.base() / "DocPendentes"; }

    // Invoices issued while the state is in contingency: each one becomes
    // a pending file and reaches no service. Their CDCs, in the order issued.
    std::vector<std::string> emiteEmContingencia(int quantos) {
        configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
        ambiente.py()->inicioContingencia();
        const std::size_t antes = servico.quantidade();
        std::vector<std::string> cdcs;
        for (int i = 0; i < quantos; ++i) {
            auto d = DocumentoGenerico::criaDocumento(nullptr, teste_de::factura());
            d->novo = true;
            auto c = gerente.enviaListaDocumentos({d.get()}, false);
            EXPECT_TRUE(c && c->estado() == GerenteComunica::ESTADO_CONTINGENCIA);
            cdcs.push_back(d->nome);
        }
        ambiente.py()->resetaContingencia();
        EXPECT_EQ(ambiente.py()->contingencia(), 0);
        EXPECT_EQ(servico.quantidade(), antes);
        return cdcs;
    }

    GerenteDocumentos gerente;
};

}  // namespace teste
