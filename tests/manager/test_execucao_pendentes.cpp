// Pending runs (grouping, what happens to each file, the run's return
// text) against a scripted sending routine, and the pending report.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/alertas.h"
#include "core/cripto.h"
#include "document/configuracao_emissao.h"
#include "envio_roteirizado.h"
#include "kit/base.h"
#include "kit/documento.h"
#include "manager/gerente_documentos.h"
#include "platform/trava_arquivo.h"

namespace {

using teste::ComunicaRoteirizada;
using teste::ResultadoRoteirizado;

std::string chave_de(const std::string& conteudo) {
    auto d = sha256_bin(conteudo);
    return base64_codifica(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A DE in "EnvioPY" form named by its CDC; the number keeps contents apart.
std::string de_pendente(int numero, const std::string& cdc) {
    nlohmann::json d = kit::documento_envio("factura");
    d["EnvioPY"]["IdDocumento"]["NumDocumento"] = formata_texto("%07d", numero);
    d["EnvioPY"]["IdDocumento"]["DescCDC"] = cdc;
    return d.dump();
}

std::string cancelamento(const std::string& cdc) {
    return nlohmann::json{{"CodTipoEvento", 1},
                          {"NumVersion", 150},
                          {"DatosEventoEspecifico",
                           {{"EventoCancelacion", {{"NumCDC", cdc}, {"DescMotivoCancelacion", "Documento reemplazado."}}}}}}
        .dump();
}

std::string inutilizacao(int numero) {
    return nlohmann::json{{"CodTipoEvento", 2},
                          {"NumVersion", 150},
                          {"DatosEventoEspecifico",
                           {{"EventoInutilizacion", {{"NumTimbrado", "12345678"}, {"NumDocumentoInicial", numero}}}}}}
        .dump();
}

class ExecucaoPendentes : public ::testing::Test {
protected:
    void SetUp() override {
        ConfiguracaoEmissao& g = configuracaoGlobal();
        g.limpa();
        g.reiniciaConfiguracaoUF();
        teste::limpa_lotes();
        teste::define_roteiro(teste::aceita_todos);
        gerente.abrePendentes();
    }
    void TearDown() override {
        teste::define_roteiro(nullptr);
        configuracaoGlobal().limpa();
    }
    std::string pasta() const { return base / "DocPendentes"; }
    void pendente(const std::string& nome, const std::string& texto) const {
        std::filesystem::create_directories(pasta());
        kit::escreve_arquivo(pasta() + "/" + nome, texto);
    }
    std::vector<std::string> restantes() const {
        std::vector<std::string> r;
        for (const auto& n : kit::lista(pasta()))
            if (n != "Erro") r.push_back(n);
        return r;
    }
    std::vector<std::string> emErro() const { return kit::lista(pasta() + "/Erro"); }

    kit::RegistroTemporario registro;
    kit::BaseTemporaria base;
    kit::LogCapturado log;
    GerenteDocumentos gerente;
};

TEST_F(ExecucaoPendentes, AceitosSaemERejeitadoVaiParaErroComNota) {
    const std::string a = de_pendente(1, "01800123450010010000001123456789012345678901");
    const std::string b = de_pendente(2, "01800123450010010000002123456789012345678902");
    const std::string c = de_pendente(3, "01800123450010010000003123456789012345678903");
    pendente("DOCa.json", a);
    pendente("DOCb.json", b);
    pendente("DOCc.json", c);
    teste::define_roteiro([](const std::vector<DocumentoGeral*>& documentos) {
        // Sending may rename a document (a re-issue takes a new CDC).
        for (DocumentoGeral* d : documentos) d->nome = "renomeado";
        return std::make_unique<ComunicaRoteirizada>(
            documentos, GerenteComunica::ESTADO_ACEITO, 100, "Lote recibido",
            std::vector<ResultadoRoteirizado>{{100, "Aprobado", R"({"CodRetorno":"100"})"},
                                              {300, "Rechazado: <RUC> & \"timbrado\"", R"({"CodRetorno":"300"})"},
                                              {104, "Aprobado con observacion", ""}});
    });

    gerente.processaPendentes(0);

    const auto lotes = teste::lotes_gravados();
    ASSERT_EQ(lotes.size(), 1u);
    EXPECT_EQ(lotes[0].tipos, (std::vector<std::uint32_t>{6, 6, 6}));
    // Each document is named by its file's content key and marked as read back.
    EXPECT_EQ(lotes[0].nomes, (std::vector<std::string>{chave_de(a), chave_de(b), chave_de(c)}));
    EXPECT_EQ(lotes[0].carregadoPendente, (std::vector<std::uint32_t>{1, 1, 1}));

    EXPECT_TRUE(restantes().empty());
    const auto erro = emErro();
    ASSERT_EQ(erro.size(), 1u);
    EXPECT_EQ(kit::le_arquivo(pasta() + "/Erro/" + erro[0]),
              b + "\n<Resultado><Codigo>300</Codigo><Mensagem>Rechazado: &lt;RUC&gt; &amp; \"timbrado\"</Mensagem>"
                  "</Resultado>");

    EXPECT_EQ(gerente.retornoUltimaExecucao(),
              "<MensagemItem><Codigo>100</Codigo><Descricao>Documentos processados</Descricao><Documentos>"
              "<DocumentosItem><Documento>{\"CodRetorno\":\"100\"}</Documento></DocumentosItem>"
              "<DocumentosItem><Documento>{\"CodRetorno\":\"300\"}</Documento></DocumentosItem>"
              "<DocumentosItem><Documento></Documento></DocumentosItem>"
              "</Documentos></MensagemItem>");
}

// A file leaves the folder through its own document's result alone:
// results that belong to no document of the batch, or a batch state
// without results, decide nothing. A rejection of the whole batch judges
// no document: the files stay pending and the service's code and text
// become an alert.
TEST_F(ExecucaoPendentes, SoOResultadoDoProprioDocumentoDecide) {
    struct Caso {
        const char* nome;
        bool comObjeto;
        std::uint32_t estado;
        std::vector<ResultadoRoteirizado> resultados;
        bool deDocumentos;  // the results belong to the batch's documents, in order
        std::size_t ficam;
        bool alerta;
    };
    const std::vector<ResultadoRoteirizado> tresAceitos = {{100, "", ""}, {100, "", ""}, {100, "", ""}};
    const Caso casos[] = {
        {"aceito, resultados de nenhum documento", true, GerenteComunica::ESTADO_ACEITO, tresAceitos, false, 2, false},
        {"aceito sem resultados", true, GerenteComunica::ESTADO_ACEITO, {}, true, 2, false},
        {"aceito, so o primeiro com resultado", true, GerenteComunica::ESTADO_ACEITO, {{100, "", R"({"R":1})"}}, true, 1,
         false},
        {"emitido em contingencia sem resultados", true, GerenteComunica::ESTADO_CONTINGENCIA, {}, true, 2, false},
        {"rejeitado sem resultados", true, GerenteComunica::ESTADO_REJEITADO, {}, true, 2, true},
        {"rejeitado, resultado de nenhum documento", true, GerenteComunica::ESTADO_REJEITADO, {{300, "um so", ""}}, false,
         2, true},
        {"sem resposta do servico", true, GerenteComunica::ESTADO_SEM_RESPOSTA, {}, true, 2, false},
        {"nenhum objeto", false, 0, {}, true, 2, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        std::filesystem::remove_all(pasta());
        pendente("DOCa.json", de_pendente(1, "CDC1"));
        pendente("DOCb.json", de_pendente(2, "CDC2"));
        teste::define_roteiro([&caso](const std::vector<DocumentoGeral*>& documentos) -> std::unique_ptr<GerenteComunica> {
            if (!caso.comObjeto) return nullptr;
            return std::make_unique<ComunicaRoteirizada>(caso.deDocumentos ? documentos : std::vector<DocumentoGeral*>{},
                                                         caso.estado, 301, "Lote <rechazado>", caso.resultados);
        });

        kit::LogCapturado capturado;
        const auto resultado = gerente.processaPendentes(0);

        EXPECT_EQ(restantes().size(), caso.ficam);
        if (caso.ficam == 1) {
            EXPECT_EQ(restantes(), std::vector<std::string>{"DOCb.json"});
        }
        EXPECT_TRUE(emErro().empty());
        // The run's own account agrees with the folder.
        EXPECT_EQ(resultado.sairam, static_cast<int>(2 - caso.ficam));
        EXPECT_EQ(resultado.ficaram, static_cast<int>(caso.ficam));
        const std::string registros = capturado.novos();
        EXPECT_EQ(registros.find("lote recusado pelo servico: 301 - Lote <rechazado>") != std::string::npos, caso.alerta);
        if (caso.alerta) {
            bool listado = false;
            for (const Alerta& a : alertasGlobais().copia())
                listado = listado || a.mensagem == "Lote de pendentes recusado pelo servico (301 - Lote <rechazado>): os "
                                                   "documentos continuam pendentes";
            EXPECT_TRUE(listado);
        }
        // Only a document's own result reaches the caller.
        const bool proprio = caso.deDocumentos && !caso.resultados.empty();
        EXPECT_EQ(gerente.retornoUltimaExecucao().has_value(), proprio);
    }
}

// Only the service's own rejection of a document moves it into "Erro"; an
// entry that says nothing about the document (code 0), or results of a
// batch that got no answer, leave the file pending.
TEST_F(ExecucaoPendentes, SoARejeicaoDoServicoVaiParaErro) {
    struct Caso {
        const char* nome;
        std::uint32_t estado;
        std::vector<ResultadoRoteirizado> resultados;
        std::vector<std::string> ficam;
        std::vector<std::string> notas;  // of the files in "Erro"
    };
    const std::string a = de_pendente(1, "CDC1"), b = de_pendente(2, "CDC2"), c = de_pendente(3, "CDC3");
    const Caso casos[] = {
        {"aceito, rejeitado e ilegivel",
         GerenteComunica::ESTADO_ACEITO,
         {{100, "Aprobado", R"({"R":1})"}, {300, "RUC inexistente", R"({"R":2})"}, {0, "", ""}},
         {"DOCc.json"},
         {"\n<Resultado><Codigo>300</Codigo><Mensagem>RUC inexistente</Mensagem></Resultado>"}},
        {"lote rejeitado com entradas ilegiveis",
         GerenteComunica::ESTADO_REJEITADO,
         {{0, "", ""}, {301, "Timbrado vencido", ""}, {0, "", ""}},
         {"DOCa.json", "DOCc.json"},
         {"\n<Resultado><Codigo>301</Codigo><Mensagem>Timbrado vencido</Mensagem></Resultado>"}},
        {"sem resposta, resultados de erro proprios",
         GerenteComunica::ESTADO_SEM_RESPOSTA,
         {{999, "Erro de comunicacao", ""}, {999, "Erro de comunicacao", ""}, {999, "Erro de comunicacao", ""}},
         {"DOCa.json", "DOCb.json", "DOCc.json"},
         {}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        std::filesystem::remove_all(pasta());
        pendente("DOCa.json", a);
        pendente("DOCb.json", b);
        pendente("DOCc.json", c);
        teste::define_roteiro([&caso](const std::vector<DocumentoGeral*>& documentos) {
            return std::make_unique<ComunicaRoteirizada>(documentos, caso.estado, 100, "Lote", caso.resultados);
        });

        const auto resultado = gerente.processaPendentes(0);

        EXPECT_EQ(restantes(), caso.ficam);
        // Removed and moved into "Erro" both left the folder.
        EXPECT_EQ(resultado.sairam, static_cast<int>(3 - caso.ficam.size()));
        EXPECT_EQ(resultado.ficaram, static_cast<int>(caso.ficam.size()));
        std::vector<std::string> notas;
        for (const auto& nome : emErro()) {
            const std::string texto = kit::le_arquivo(pasta() + "/Erro/" + nome);
            ASSERT_EQ(texto.rfind(b, 0), 0u) << nome;
            notas.push_back(texto.substr(b.size()));
        }
        EXPECT_EQ(notas, caso.notas);
        // Every document still has its item in the run's text.
        auto retorno = gerente.retornoUltimaExecucao();
        ASSERT_TRUE(retorno.has_value());
        std::size_t itens = 0;
        for (std::size_t p = retorno->find("<DocumentosItem>"); p != std::string::npos;
             p = retorno->find("<DocumentosItem>", p + 1))
            ++itens;
        EXPECT_EQ(itens, 3u);
    }
}

// A file another run has claimed is not sent by this one; once the claim
// ends it is sent by the next run.
TEST_F(ExecucaoPendentes, ArquivoReservadoNaoEhEnviado) {
    const std::string a = de_pendente(1, "CDC1"), b = de_pendente(2, "CDC2"), c = de_pendente(3, "CDC3");
    pendente("DOCa.json", a);
    pendente("DOCb.json", b);
    pendente("DOCc.json", c);
    auto reserva = plataforma::ReservaArquivo::toma(pasta() + "/DOCb.json");
    ASSERT_TRUE(reserva.has_value());

    auto resultado = gerente.processaPendentes(0);

    auto lotes = teste::lotes_gravados();
    ASSERT_EQ(lotes.size(), 1u);
    EXPECT_EQ(lotes[0].nomes, (std::vector<std::string>{chave_de(a), chave_de(c)}));
    EXPECT_EQ(restantes(), std::vector<std::string>{"DOCb.json"});
    // The claimed file is the other run's to account for.
    EXPECT_EQ(resultado.sairam, 2);
    EXPECT_EQ(resultado.ficaram, 0);

    // Claimed throughout: none of it is this run's.
    resultado = gerente.processaPendentes(0);
    EXPECT_EQ(resultado.sairam, 0);
    EXPECT_EQ(resultado.ficaram, 0);
    EXPECT_EQ(teste::lotes_gravados().size(), 1u);

    reserva.reset();
    teste::limpa_lotes();
    resultado = gerente.processaPendentes(0);
    EXPECT_EQ(resultado.sairam, 1);
    lotes = teste::lotes_gravados();
    ASSERT_EQ(lotes.size(), 1u);
    EXPECT_EQ(lotes[0].nomes, std::vector<std::string>{chave_de(b)});
    EXPECT_TRUE(restantes().empty());
}

// While a batch travels the folder is not locked: a caller storing a new
// pending document is not held up for the whole send.
TEST_F(ExecucaoPendentes, InsercaoNaoEsperaOEnvio) {
    pendente("DOCa.json", de_pendente(1, "CDC1"));
    bool inseriuDuranteEnvio = false;
    teste::define_roteiro([this, &inseriuDuranteEnvio](const std::vector<DocumentoGeral*>& d) {
        // Another thread, as a caller's emission would be.
        auto insercao = std::async(std::launch::async, [this] {
            return gerente.inserePendente("DOCnovo", de_pendente(9, "CDC9").c_str());
        });
        inseriuDuranteEnvio = insercao.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                              insercao.get() == 1;
        return teste::aceita_todos(d);
    });

    gerente.processaPendentes(0);

    EXPECT_TRUE(inseriuDuranteEnvio);
    EXPECT_EQ(restantes(), std::vector<std::string>{"DOCnovo.json"});
}

// A started manager's run ends between batches once the manager stops:
// what was not sent stays pending, whole, and nothing stays claimed.
TEST_F(ExecucaoPendentes, ParadaDoGerenteEncerraAExecucaoEntreLotes) {
    for (int i = 1; i <= 120; ++i) {
        char nome[32];
        std::snprintf(nome, sizeof nome, "DOC%03d.json", i);
        pendente(nome, de_pendente(i, "CDC" + std::to_string(i)));
    }
    GerenteDocumentos emServico;
    emServico.definePeriodoVerificacao(std::chrono::hours(1));
    emServico.inicia();
    ASSERT_TRUE(emServico.iniciado());
    teste::define_roteiro([&emServico](const std::vector<DocumentoGeral*>& d) {
        emServico.encerra();
        return teste::aceita_todos(d);
    });

    const auto resultado = emServico.processaPendentes(0);

    const auto lotes = teste::lotes_gravados();
    ASSERT_EQ(lotes.size(), 1u);
    EXPECT_EQ(lotes[0].nomes.size(), 50u);
    // The answered batch was dealt with in full.
    EXPECT_EQ(restantes().size(), 70u);
    // What the run did not reach stays pending on its account.
    EXPECT_EQ(resultado.sairam, 50);
    EXPECT_EQ(resultado.ficaram, 70);
    RepositorioPendentes outro;
    outro.adicionaDiretorio(pasta(), "DocPendentes");
    std::size_t reservados = 0;
    for (const auto& arquivo : outro.listaArquivos()) {
        auto r = outro.reserva(arquivo);
        ASSERT_TRUE(r.has_value()) << arquivo.nome() << " still claimed";
        EXPECT_EQ(r->texto(), de_pendente(std::stoi(arquivo.nome().substr(3, 3)),
                                          "CDC" + std::to_string(std::stoi(arquivo.nome().substr(3, 3)))));
        ++reservados;
    }
    EXPECT_EQ(reservados, 70u);
}

TEST_F(ExecucaoPendentes, CantidadLimitaOsPrimeirosDaListagem) {
    struct Caso {
        int cantidad;
        std::vector<std::string> enviados;
    };
    const Caso casos[] = {
        {2, {"DOC1.json", "DOC2.json"}},
        {0, {"DOC1.json", "DOC2.json", "DOC3.json", "DOC4.json", "DOC5.json"}},
        {-1, {"DOC1.json", "DOC2.json", "DOC3.json", "DOC4.json", "DOC5.json"}},
        {9, {"DOC1.json", "DOC2.json", "DOC3.json", "DOC4.json", "DOC5.json"}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.cantidad);
        std::filesystem::remove_all(pasta());
        teste::limpa_lotes();
        std::map<std::string, std::string> chaves;
        for (int i = 5; i >= 1; --i) {
            const std::string nome = "DOC" + std::to_string(i) + ".json";
            const std::string texto = de_pendente(i, "CDC" + std::to_string(i));
            pendente(nome, texto);
            chaves[chave_de(texto)] = nome;
        }

        gerente.processaPendentes(caso.cantidad);

        const auto lotes = teste::lotes_gravados();
        ASSERT_EQ(lotes.size(), 1u);
        std::vector<std::string> enviados;
        for (const auto& n : lotes[0].nomes) enviados.push_back(chaves[n]);
        EXPECT_EQ(enviados, caso.enviados);
        EXPECT_EQ(restantes().size(), 5 - caso.enviados.size());
    }
}

TEST_F(ExecucaoPendentes, GruposPorTipoEEstadoNaOrdemDaListagem) {
    // Listing order: a DE, the event, two more DEs.
    pendente("DOCa.json", de_pendente(1, "CDC1"));
    pendente("DOCb.json", cancelamento("CDC0"));
    pendente("DOCc.json", de_pendente(2, "CDC2"));
    pendente("DOCd.json", de_pendente(3, "CDC3"));
    // Documents of no known kind travel alone.
    pendente("DOCe.json", R"({"Desconhecido":1})");
    pendente("DOCf.json", R"({"Desconhecido":2})");

    gerente.processaPendentes(0);

    const auto lotes = teste::lotes_gravados();
    ASSERT_EQ(lotes.size(), 4u);
    EXPECT_EQ(lotes[0].tipos, (std::vector<std::uint32_t>{6, 6, 6}));
    EXPECT_EQ(lotes[1].tipos, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(lotes[2].tipos, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(lotes[3].tipos, (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(restantes().empty());
}

// A backlog goes in batches of at most 50 documents, in listing order.
TEST_F(ExecucaoPendentes, AtrasoGrandeVaiEmLotesDeCinquenta) {
    for (int i = 1; i <= 120; ++i) {
        char nome[32];
        std::snprintf(nome, sizeof nome, "DOC%03d.json", i);
        pendente(nome, de_pendente(i, "CDC" + std::to_string(i)));
    }

    gerente.processaPendentes(0);

    const auto lotes = teste::lotes_gravados();
    ASSERT_EQ(lotes.size(), 3u);
    EXPECT_EQ(lotes[0].nomes.size(), 50u);
    EXPECT_EQ(lotes[1].nomes.size(), 50u);
    EXPECT_EQ(lotes[2].nomes.size(), 20u);
    EXPECT_TRUE(restantes().empty());
}

// A long return text (every receipt of a big backlog) is kept out of
// memory until a caller asks for it, and reads back whole, byte for byte,
// in both forms; nothing is left in the folders.
TEST_F(ExecucaoPendentes, RetornoLongoLidoInteiro) {
    const std::string recheio(10000, 'x');
    teste::define_roteiro([&recheio](const std::vector<DocumentoGeral*>& documentos) {
        std::vector<ResultadoRoteirizado> r;
        for (const DocumentoGeral* d : documentos)
            r.push_back({100, "Aprobado", "{\"N\":\"" + d->nome + "\",\"X\":\"" + recheio + "<&>\"}"});
        return std::make_unique<ComunicaRoteirizada>(documentos, GerenteComunica::ESTADO_ACEITO, 100, "ok", r);
    });
    for (const char* formato : {"0", "1"}) {
        SCOPED_TRACE(formato);
        configuracaoGlobal().gravaValor("RETORNO_FORMATO", formato);
        std::filesystem::remove_all(pasta());
        for (int i = 1; i <= 120; ++i) {
            char nome[32];
            std::snprintf(nome, sizeof nome, "DOC%03d.json", i);
            pendente(nome, de_pendente(i, "CDC" + std::to_string(i)));
        }
        teste::limpa_lotes();

        gerente.processaPendentes(0);

        std::string esperado = formato[0] == '0' ? "<MensagemItem><Codigo>100</Codigo><Descricao>Documentos processados"
                                                   "</Descricao><Documentos>"
                                                 : "";
        for (const auto& lote : teste::lotes_gravados()) {
            for (const auto& nome : lote.nomes) {
                const std::string recibo = "{\"N\":\"" + nome + "\",\"X\":\"" + recheio + "<&>\"}";
                if (formato[0] == '1') {
                    esperado += recibo + "\n";
                } else {
                    std::string escapado = recibo.substr(0, recibo.size() - 5) + "&lt;&amp;&gt;\"}";
                    esperado += "<DocumentosItem><Documento>" + escapado + "</Documento></DocumentosItem>";
                }
            }
        }
        if (formato[0] == '0') esperado += "</Documentos></MensagemItem>";
        ASSERT_GT(esperado.size(), 1200000u);
        const auto retorno = gerente.retornoUltimaExecucao();
        ASSERT_TRUE(retorno.has_value());
        EXPECT_EQ(retorno->size(), esperado.size());
        EXPECT_TRUE(*retorno == esperado);
        // Asked twice, the same text.
        EXPECT_TRUE(gerente.retornoUltimaExecucao() == retorno);
        EXPECT_TRUE(restantes().empty());
        for (const auto& n : kit::lista(base.caminho())) EXPECT_NE(n.rfind(".zfw-", 0), 0u) << n;
    }
}

TEST_F(ExecucaoPendentes, RetornoEmTextoSimples) {
    configuracaoGlobal().gravaValor("RETORNO_FORMATO", "1");
    pendente("DOCa.json", de_pendente(1, "CDC1"));
    pendente("DOCb.json", de_pendente(2, "CDC2"));
    pendente("DOCc.json", de_pendente(3, "CDC3"));
    teste::define_roteiro([](const std::vector<DocumentoGeral*>& documentos) {
        return std::make_unique<ComunicaRoteirizada>(
            documentos, GerenteComunica::ESTADO_ACEITO, 100, "ok",
            std::vector<ResultadoRoteirizado>{{100, "", R"({"R":1})"}, {100, "", ""}, {100, "", R"({"R":3})"}});
    });

    gerente.processaPendentes(0);

    // Receipts only, each on its line; a document without one adds nothing.
    EXPECT_EQ(gerente.retornoUltimaExecucao(), "{\"R\":1}\n{\"R\":3}\n");
}

// The caller must never take an earlier run's answer for this one's.
TEST_F(ExecucaoPendentes, ExecucaoSemItensNaoDevolveOTextoAnterior) {
    EXPECT_EQ(gerente.retornoUltimaExecucao(), std::nullopt);
    pendente("DOCa.json", de_pendente(1, "CDC1"));
    gerente.processaPendentes(0);
    ASSERT_TRUE(gerente.retornoUltimaExecucao().has_value());

    // Nothing pending.
    gerente.processaPendentes(0);
    EXPECT_EQ(gerente.retornoUltimaExecucao(), std::nullopt);

    // Pending, but the service was not reached.
    pendente("DOCb.json", de_pendente(2, "CDC2"));
    gerente.processaPendentes(0);
    ASSERT_TRUE(gerente.retornoUltimaExecucao().has_value());
    pendente("DOCc.json", de_pendente(3, "CDC3"));
    teste::define_roteiro([](const std::vector<DocumentoGeral*>& documentos) {
        return std::make_unique<ComunicaRoteirizada>(documentos, GerenteComunica::ESTADO_SEM_RESPOSTA, 0, std::nullopt,
                                                     std::vector<ResultadoRoteirizado>{});
    });
    gerente.processaPendentes(0);
    EXPECT_EQ(gerente.retornoUltimaExecucao(), std::nullopt);
    EXPECT_EQ(restantes(), std::vector<std::string>{"DOCc.json"});
}

TEST_F(ExecucaoPendentes, ExecucaoSeguraOMutexDoGerente) {
    pendente("DOCa.json", de_pendente(1, "CDC1"));
    bool livreDuranteEnvio = true;
    teste::define_roteiro([this, &livreDuranteEnvio](const std::vector<DocumentoGeral*>& d) {
        livreDuranteEnvio = std::async(std::launch::async, [this] {
                                bool livre = gerente.mutex().try_lock();
                                if (livre) gerente.mutex().unlock();
                                return livre;
                            }).get();
        return teste::aceita_todos(d);
    });
    gerente.processaPendentes(0);
    EXPECT_FALSE(livreDuranteEnvio);
    EXPECT_TRUE(gerente.mutex().try_lock());
    gerente.mutex().unlock();
}

// Runs started together never send a document twice.
TEST_F(ExecucaoPendentes, ExecucoesSimultaneasNaoRepetemDocumentos) {
    for (int i = 0; i < 8; ++i) pendente("DOC" + std::to_string(i) + ".json", de_pendente(i, "CDC" + std::to_string(i)));
    std::vector<std::thread> threads;
    std::atomic<int> sairam{0};
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { sairam += gerente.processaPendentes(0).sairam; });
    for (auto& t : threads) t.join();
    // Each document is on one run's account.
    EXPECT_EQ(sairam.load(), 8);
    std::vector<std::string> enviados;
    for (const auto& lote : teste::lotes_gravados()) enviados.insert(enviados.end(), lote.nomes.begin(), lote.nomes.end());
    EXPECT_EQ(enviados.size(), 8u);
    std::sort(enviados.begin(), enviados.end());
    EXPECT_EQ(std::adjacent_find(enviados.begin(), enviados.end()), enviados.end());
    EXPECT_TRUE(restantes().empty());
}

// While it lives, the calling thread reads files as their owner would.
// Without permission bits a file refuses its open, except to root, whose
// capabilities read any file: for root they leave this thread's effective
// set (capabilities are per thread) and come back at the end.
class SemLeituraPrivilegiada {
public:
    SemLeituraPrivilegiada() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &cabecalho_, antes_) != 0) {
            ADD_FAILURE() << "capget";
            return;
        }
        __user_cap_data_struct menos[2] = {antes_[0], antes_[1]};
        menos[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ativo_ = ::syscall(SYS_capset, &cabecalho_, menos) == 0;
        EXPECT_TRUE(ativo_) << "capset";
    }
    ~SemLeituraPrivilegiada() {
        if (ativo_) ::syscall(SYS_capset, &cabecalho_, antes_);
    }
    SemLeituraPrivilegiada(const SemLeituraPrivilegiada&) = delete;
    SemLeituraPrivilegiada& operator=(const SemLeituraPrivilegiada&) = delete;

private:
    __user_cap_header_struct cabecalho_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct antes_[2] = {};
    bool ativo_ = false;
};

std::size_t alertas_com(const std::string& texto) {
    std::size_t n = 0;
    for (const Alerta& a : alertasGlobais().copia()) n += a.mensagem == texto ? 1 : 0;
    return n;
}

// A pending folder holding, besides two good DEs, a file this process may
// not open, a link to a DE outside the folder, and files that hold no
// document. Whichever meets them first, the report or a run: the files
// that hold no document go to "Erro" once, each with a note saying why,
// and are alerted; the unreadable file and the link stay, listed by the
// report as "Ilegivel" and alerted, and the link's target is never read
// or touched; the good DEs are sent.
TEST_F(ExecucaoPendentes, ArquivosQueNaoSaoDocumentos) {
    const std::string a = de_pendente(1, "CDC1"), b = de_pendente(2, "CDC2");
    struct Invalido {
        const char* nome;
        std::string conteudo;
        const char* motivo;
    };
    const Invalido invalidos[] = {
        {"DOCtruncado.json", de_pendente(4, "CDC4").substr(0, 300), "JSON invalido ou truncado"},
        {"DOCvazio.json", "", "arquivo vazio"},
        {"DOCbinario.json", std::string("\x00\x01\xff\xfe\x89PNG\r\n", 10), "conteudo binario"},
        {"DOCvetor.json", "[1,2,3]", "JSON que nao e um objeto"},
        {"DOCtexto.json", "\"so um texto\"", "JSON que nao e um objeto"},
    };
    const std::string ilegivel = "DOCsemacesso.json", link = "DOClink.json";
    for (bool relatorioPrimeiro : {true, false}) {
        SCOPED_TRACE(relatorioPrimeiro ? "o relatorio primeiro" : "a execucao primeiro");
        std::filesystem::remove_all(pasta());
        teste::limpa_lotes();
        pendente("DOCa.json", a);
        pendente("DOCb.json", b);
        for (const Invalido& i : invalidos) pendente(i.nome, i.conteudo);
        pendente(ilegivel, de_pendente(3, "CDC3"));
        std::filesystem::permissions(pasta() + "/" + ilegivel, std::filesystem::perms::none);
        const std::string fora = base / "fora.json";
        kit::escreve_arquivo(fora, de_pendente(5, "CDC5"));
        std::filesystem::create_symlink(fora, pasta() + "/" + link);

        auto relatorio = [&] {
            SemLeituraPrivilegiada semPrivilegio;
            return nlohmann::json::parse(gerente.relatorioPendentes(), nullptr, false);
        };
        auto executa = [&] {
            SemLeituraPrivilegiada semPrivilegio;
            return gerente.processaPendentes(0);
        };
        // The report lists the DEs when it comes first, and always the two
        // files it cannot read, as such.
        auto confereRelatorio = [&](const nlohmann::json& r, bool comDEs) {
            ASSERT_TRUE(r.is_object());
            std::multiset<std::pair<std::string, std::string>> entradas;
            for (const auto& e : r["Pendentes"]["Listado"]) entradas.emplace(e["Tipo"], e["Nome"]);
            std::multiset<std::pair<std::string, std::string>> esperadas = {{"Ilegivel", ilegivel}, {"Ilegivel", link}};
            if (comDEs) esperadas.insert({{"DE", "DOCa.json"}, {"DE", "DOCb.json"}});
            EXPECT_EQ(entradas, esperadas);
            EXPECT_EQ(r["Pendentes"]["Quantidade"], esperadas.size());
        };

        if (relatorioPrimeiro) confereRelatorio(relatorio(), true);
        const auto resultado = executa();
        if (!relatorioPrimeiro) confereRelatorio(relatorio(), false);
        // The DEs, and the files that hold no document when the run moved
        // them; the two it cannot read stay on its account.
        EXPECT_EQ(resultado.sairam, relatorioPrimeiro ? 2 : static_cast<int>(2 + std::size(invalidos)));
        EXPECT_EQ(resultado.ficaram, 2);

        const auto lotes = teste::lotes_gravados();
        ASSERT_EQ(lotes.size(), 1u);
        EXPECT_EQ(lotes[0].nomes, (std::vector<std::string>{chave_de(a), chave_de(b)}));
        EXPECT_EQ(restantes(), (std::vector<std::string>{link, ilegivel}));
        EXPECT_EQ(kit::le_arquivo(fora), de_pendente(5, "CDC5"));
        ASSERT_EQ(emErro().size(), std::size(invalidos));
        for (const Invalido& i : invalidos) {
            SCOPED_TRACE(i.nome);
            EXPECT_EQ(kit::le_arquivo(pasta() + "/Erro/" + i.nome),
                      i.conteudo + "\n<Resultado><Codigo>999</Codigo><Mensagem>Arquivo pendente invalido: " + i.motivo +
                          "</Mensagem></Resultado>");
            EXPECT_EQ(alertas_com(formata_texto("Arquivo pendente %s invalido (%s): movido para Erro", i.nome, i.motivo)), 1u);
        }
        EXPECT_EQ(alertas_com("Arquivo pendente DOCsemacesso.json nao pode ser lido: Permission denied"), 1u);
        EXPECT_EQ(alertas_com("Arquivo pendente DOClink.json nao pode ser lido: link simbolico, nao seguido"), 1u);

        // What went to "Erro" is never read again; what cannot be read is
        // said again in the log and stays one alert.
        kit::LogCapturado capturado;
        const auto segunda = executa();
        EXPECT_EQ(segunda.sairam, 0);
        EXPECT_EQ(segunda.ficaram, 2);
        const std::string registros = capturado.novos();
        EXPECT_EQ(registros.find("pendente invalido"), std::string::npos);
        EXPECT_NE(registros.find("pendente ilegivel: DOCsemacesso.json (Permission denied)"), std::string::npos);
        EXPECT_EQ(emErro().size(), std::size(invalidos));
        EXPECT_EQ(restantes(), (std::vector<std::string>{link, ilegivel}));
        EXPECT_EQ(alertas_com("Arquivo pendente DOCsemacesso.json nao pode ser lido: Permission denied"), 1u);
        EXPECT_EQ(teste::lotes_gravados().size(), 1u);
    }
}

TEST_F(ExecucaoPendentes, RelatorioVazio) {
    EXPECT_EQ(gerente.relatorioPendentes(), R"({"Pendentes":{"Quantidade":0,"Listado":[]}})");
}

TEST_F(ExecucaoPendentes, RelatorioDeUmDEEDeEventos) {
    const std::string cdc = "01800123450010010000001123456789012345678901";
    pendente("DOCa.json", de_pendente(1, cdc));
    pendente("DOCb.json", cancelamento(cdc));
    pendente("DOCc.json", inutilizacao(7));

    EXPECT_EQ(gerente.relatorioPendentes(),
              "{\"Pendentes\":{\"Quantidade\":3,\"Listado\":["
              "{\"Tipo\":\"DE\",\"Nome\":\"DOCa.json\",\"Chave\":\"" + cdc + "\"},"
              "{\"Tipo\":\"Evento\",\"Nome\":\"DOCb.json\",\"Tipo\":\"EventoCancelacion\",\"Chave\":\"" + cdc + "\"},"
              "{\"Tipo\":\"Evento\",\"Nome\":\"DOCc.json\",\"Tipo\":\"EventoInutilizacion\",\"NumDocumentoInicial\":\"7\"}"
              "]}}");
    // Reporting documents changes nothing.
    EXPECT_EQ(restantes().size(), 3u);
    EXPECT_TRUE(teste::lotes_gravados().empty());
}

// Names and keys come from folders and documents others can write.
TEST_F(ExecucaoPendentes, RelatorioEscapaOsTextos) {
    const std::string cdc = "01\"},{\"Tipo\":\"x\\";
    pendente("DOC\"a<b>.json", de_pendente(1, cdc));
    pendente("DOCb.json", cancelamento("</x>\"\n"));

    const std::string texto = gerente.relatorioPendentes();
    const nlohmann::json r = nlohmann::json::parse(texto, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << texto;
    const auto& listado = r["Pendentes"]["Listado"];
    ASSERT_EQ(listado.size(), 2u);
    EXPECT_EQ(listado[0]["Nome"], "DOC\"a<b>.json");
    EXPECT_EQ(listado[0]["Chave"], cdc);
    EXPECT_EQ(listado[1]["Chave"], "</x>\"\n");
}

}  // namespace
