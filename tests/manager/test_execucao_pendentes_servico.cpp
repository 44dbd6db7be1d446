// Pending runs through the real sending routine against the loopback
// stand-in of the service: documents issued in contingency are sent again,
// accepted ones leave the folder, rejected ones go to "Erro".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "document/documento.h"
#include "kit/servico_local.h"
#include "pendentes_com_servico.h"
#include "manager/gerente_documentos.h"
#include "service/comunicacao.h"
#include "service/token.h"

namespace {

using nlohmann::json;
using teste_de::AmbienteDE;

class PendentesServico : public teste::PendentesComServico {
protected:
    // Names still pending in the folder, in the order kit::lista gives them; the "Erro" subfolder
    // is left out, so a document moved there by a rejection no longer counts as pending.
    std::vector<std::string> restantes() const {
        std::vector<std::string> r;
        for (const auto& n : kit::lista(pasta()))
            if (n != "Erro") r.push_back(n);
        return r;
    }
    // The CDC of every DE the stand-in received for emission, in order.
    std::vector<std::vector<std::string>> lotesEmitidos() const {
        std::vector<std::vector<std::string>> lotes;
        // Only requests to the emission path are read, so event and other requests add no batch;
        // each recorded emission request becomes one batch.
        for (const auto& r : servico.requisicoes()) {
            if (r.caminho != kit::CAMINHO_EMISSAO_FW) continue;
            json corpo = json::parse(r.corpo);
            // A request that carries a single object instead of an array is wrapped, so a
            // one-document request still yields a batch of size 1.
            if (!corpo.is_array()) corpo = json::array({corpo});
            std::vector<std::string> cdcs;
            for (const auto& d : corpo) cdcs.push_back(d["EnvioPY"]["IdDocumento"]["DescCDC"].get<std::string>());
            lotes.push_back(cdcs);
        }
        return lotes;
    }
};

// A limit of 2 sends just two of the five contingency documents in one request and leaves three
// files. A limit of 0 then sends all the rest, so after both runs every CDC has gone out once.
TEST_F(PendentesServico, CantidadEnviaSoOsPrimeiros) {
    const auto cdcs = emiteEmContingencia(5);
    ASSERT_EQ(restantes().size(), 5u);
    // Nothing reached the service before processing, so every request recorded below comes from
    // these runs.
    ASSERT_EQ(servico.quantidade(), 0u);

    gerente.processaPendentes(2);
    const auto lotes = lotesEmitidos();
    ASSERT_EQ(lotes.size(), 1u);
    EXPECT_EQ(lotes[0].size(), 2u);
    EXPECT_EQ(restantes().size(), 3u);
    auto retorno = gerente.retornoUltimaExecucao();
    ASSERT_TRUE(retorno.has_value());
    // rfind with position 0 is a prefix test: the return must start with the code 100 message
    // item.
    EXPECT_EQ(retorno->rfind("<MensagemItem><Codigo>100</Codigo><Descricao>Documentos processados</Descricao>", 0), 0u);

    gerente.processaPendentes(0);
    EXPECT_TRUE(restantes().empty());
    std::vector<std::string> enviados;
    for (const auto& l : lotesEmitidos())
        for (const auto& c : l) enviados.push_back(c);
    // Both lists are sorted because the test checks which documents went out across the two runs,
    // not their order.
    std::sort(enviados.begin(), enviados.end());
    auto esperados = cdcs;
    std::sort(esperados.begin(), esperados.end());
    EXPECT_EQ(enviados, esperados);
}

// A backlog goes to the service in batches of at most 50 documents: the
// stand-in sees every document once, in requests of 50 and the rest.
TEST_F(PendentesServico, AtrasadosVaoEmLotesDeCinquenta) {
    // 51 is one past the batch limit, so the expected split is 50 then 1.
    const auto cdcs = emiteEmContingencia(51);
    ASSERT_EQ(restantes().size(), 51u);

    gerente.processaPendentes(0);

    const auto lotes = lotesEmitidos();
    std::vector<std::size_t> tamanhos;
    std::vector<std::string> enviados;
    for (const auto& l : lotes) {
        tamanhos.push_back(l.size());
        enviados.insert(enviados.end(), l.begin(), l.end());
    }
    EXPECT_EQ(tamanhos, (std::vector<std::size_t>{50, 1}));
    std::sort(enviados.begin(), enviados.end());
    auto esperados = cdcs;
    std::sort(esperados.begin(), esperados.end());
    EXPECT_EQ(enviados, esperados);
    EXPECT_TRUE(restantes().empty());
}

// The scripted answer lists two entries, matched by position to the two pending files in listing
// order. The first is approved and its file leaves; the second is rejected and its file moves to
// "Erro".
TEST_F(PendentesServico, AceitoSaiRejeitadoVaiParaErro) {
    emiteEmContingencia(2);
    const auto arquivos = restantes();
    ASSERT_EQ(arquivos.size(), 2u);
    // The rejected file is read before the run because processing moves it out of the pending
    // folder.
    const std::string rejeitado = kit::le_arquivo(pasta() + "/" + arquivos[1]);
    servico.programa(kit::CAMINHO_EMISSAO_FW,
                     kit::RespostaRoteirizada::json(json{
                         {"Encabezado", {{"CodMensaje", "100"}, {"DescMensaje", "Lote recibido"}}},
                         {"ListadoDocumentos",
                          {{{"CodEstadoDocumento", "2"},
                            {"RetornosZelvaro", {{{"CodRetorno", "100"}, {"DescRetorno", "Aprobado"}}}}},
                           {{"CodEstadoDocumento", "4"},
                            {"RetornosZelvaro", {{{"CodRetorno", "300"}, {"DescRetorno", "RUC <inexistente> & otro"}}}}}}}}
                                                        .dump()));

    gerente.processaPendentes(0);

    EXPECT_TRUE(restantes().empty());
    const auto erro = kit::lista(pasta() + "/Erro");
    ASSERT_EQ(erro.size(), 1u);
    const std::string nota = kit::le_arquivo(pasta() + "/Erro/" + erro[0]);
    EXPECT_EQ(nota.rfind(rejeitado, 0), 0u);
    // The note in "Erro" keeps the original content, then a newline and a Resultado element. The
    // description is XML-escaped: "<", ">" and "&" become "&lt;", "&gt;" and "&amp;".
    EXPECT_EQ(nota.substr(rejeitado.size()),
              "\n<Resultado><Codigo>300</Codigo><Mensagem>RUC &lt;inexistente&gt; &amp; otro</Mensagem></Resultado>");
}

// An entry that says nothing about its document leaves the file pending
// for the next run, and no answer for it reaches the caller; only the
// entry that rejects moves its file to "Erro".
TEST_F(PendentesServico, EntradaIlegivelFicaPendente) {
    // Three documents, and the first answer has three entries. The third entry has a state but no
    // RetornosZelvaro list. The second scripted answer serves the next run, which has one document
    // left.
    emiteEmContingencia(3);
    const auto arquivos = restantes();
    ASSERT_EQ(arquivos.size(), 3u);
    const std::string rejeitado = kit::le_arquivo(pasta() + "/" + arquivos[1]);
    servico.programa(kit::CAMINHO_EMISSAO_FW,
                     {kit::RespostaRoteirizada::json(json{
                          {"Encabezado", {{"CodMensaje", "100"}, {"DescMensaje", "Lote recibido"}}},
                          {"ListadoDocumentos",
                           {{{"CodEstadoDocumento", "2"},
                             {"RetornosZelvaro", {{{"CodRetorno", "100"}, {"DescRetorno", "Aprobado"}}}}},
                            {{"CodEstadoDocumento", "4"},
                             {"RetornosZelvaro", {{{"CodRetorno", "300"}, {"DescRetorno", "RUC inexistente"}}}}},
                            {{"CodEstadoDocumento", "2"}}}}}
                                                         .dump()),
                      kit::RespostaRoteirizada::json(json{
                          {"Encabezado", {{"CodMensaje", "100"}, {"DescMensaje", "Lote recibido"}}},
                          {"ListadoDocumentos",
                           {{{"CodEstadoDocumento", "2"},
                             {"RetornosZelvaro", {{{"CodRetorno", "100"}, {"DescRetorno", "Aprobado"}}}}}}}}
                                                         .dump())});

    gerente.processaPendentes(0);

    // Only the third file, whose entry had no returns, is still pending.
    EXPECT_EQ(restantes(), std::vector<std::string>{arquivos[2]});
    const auto erro = kit::lista(pasta() + "/Erro");
    ASSERT_EQ(erro.size(), 1u);
    EXPECT_EQ(kit::le_arquivo(pasta() + "/Erro/" + erro[0]),
              rejeitado + "\n<Resultado><Codigo>300</Codigo><Mensagem>RUC inexistente</Mensagem></Resultado>");
    // The caller hears of the two documents the service answered about.
    const std::string retorno = gerente.retornoUltimaExecucao().value_or("");
    std::vector<std::string> itens;
    const std::string abre = "<Documento>";
    // Each <Documento> element wraps one JSON receipt; the first return code of each is collected
    // in order.
    for (std::size_t p = retorno.find(abre); p != std::string::npos; p = retorno.find(abre, p + 1)) {
        const std::size_t inicio = p + abre.size();
        const json recibo = json::parse(retorno.substr(inicio, retorno.find("</Documento>", p) - inicio));
        itens.push_back(recibo["RetornosZelvaro"][0]["CodRetorno"]);
    }
    EXPECT_EQ(itens, (std::vector<std::string>{"100", "300"}));

    // The next run sends it.
    gerente.processaPendentes(0);
    // The second scripted answer approves the leftover document, and "Erro" still holds only the
    // earlier rejection.
    EXPECT_TRUE(restantes().empty());
    EXPECT_EQ(kit::lista(pasta() + "/Erro").size(), 1u);
}

// Emission is pointed at a port that refuses connections. Files stay as they were, nothing goes to
// "Erro", and the caller gets no return.
TEST_F(PendentesServico, ServicoForaDeixaPendente) {
    emiteEmContingencia(2);
    const auto antes = restantes();
    kit::PortaRecusada recusada;
    // The global URLEmisionFW setting is overwritten, so the manager posts to the refused port
    // instead of the local service.
    configuracaoGlobal().gravaValor("URLEmisionFW", recusada.url(kit::CAMINHO_EMISSAO_FW).c_str());

    gerente.processaPendentes(0);

    EXPECT_EQ(restantes(), antes);
    // The "Erro" folder may never be created, so the check passes when it is absent or empty.
    EXPECT_FALSE(kit::existe(pasta() + "/Erro") && !kit::lista(pasta() + "/Erro").empty());
    EXPECT_EQ(gerente.retornoUltimaExecucao(), std::nullopt);
}

// Three DEs and one cancellation event are pending together. The DEs go out in one emission
// request, and the event goes separately to the event path after them.
TEST_F(PendentesServico, DEsEEventoEmDoisLotes) {
    emiteEmContingencia(3);
    kit::escreve_arquivo(pasta() + "/zzevento.json",
                         R"({"CodTipoEvento":1,"NumVersion":150,"DatosEventoEspecifico":{"EventoCancelacion":)"
                         R"({"NumCDC":"01800123450010010000001123456789012345678901","DescMotivoCancelacion":"x"}}})");

    gerente.processaPendentes(0);

    // Requests to any other path are ignored, so only the order of emission and event calls is
    // compared.
    std::vector<std::string> caminhos;
    for (const auto& r : servico.requisicoes())
        if (r.caminho == kit::CAMINHO_EMISSAO_FW || r.caminho == kit::CAMINHO_EVENTO) caminhos.push_back(r.caminho);
    // The event's file comes last in the listing.
    EXPECT_EQ(caminhos, (std::vector<std::string>{kit::CAMINHO_EMISSAO_FW, kit::CAMINHO_EVENTO}));
    const auto lotes = lotesEmitidos();
    ASSERT_EQ(lotes.size(), 1u);
    EXPECT_EQ(lotes[0].size(), 3u);
    EXPECT_TRUE(restantes().empty());
}

}  // namespace
