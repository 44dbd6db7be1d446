// Sending a document list through the manager: the batch, the class that
// sends it, and what a failed sending leaves behind (contingency re-issue,
// pending files, events), against the loopback stand-in of the service.
#include "document/diario_numeracao.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <typeinfo>

#include "core/alertas.h"
#include "document/documento.h"
#include "kit/servico_local.h"
#include "kit/trava_de_outro.h"
#include "pendentes_com_servico.h"
#include "manager/gerente_documentos.h"
#include "service/comunicacao.h"
#include "service/token.h"

namespace {

using nlohmann::json;
using teste_de::AmbienteDE;

constexpr const char* EVENTO_DE_TESTE =
    R"({"CodTipoEvento":1,"NumVersion":150,"DatosEventoEspecifico":{"EventoCancelacion":{"NumCDC":"1","DescMotivoCancelacion":"x"}}})";

class Envio : public teste::PendentesComServico {
protected:
    void servicoFora() {
        configuracaoGlobal().gravaValor("URLEmisionFW", recusada.url(kit::CAMINHO_EMISSAO_FW).c_str());
    }
    static std::unique_ptr<DocumentoGeral> documento(const std::string& texto) {
        auto d = DocumentoGenerico::criaDocumento(nullptr, texto);
        if (d) d->novo = true;
        return d;
    }
    // An invoice whose own checks fail (a currency the code tables lack).
    static std::string facturaInvalida() {
        return teste_de::factura_com([](json& e) { e["IdDocumento"]["CodMonedaOperacion"] = "ZZZ"; });
    }
    std::multimap<std::string, json> pendentes() const { return teste::pendentes_por_tipo(pasta()); }
    std::size_t emissoes() const {
        std::size_t n = 0;
        for (const auto& r : servico.requisicoes()) n += r.caminho == kit::CAMINHO_EMISSAO_FW;
        return n;
    }

    // The numbers saved and not settled that no live work holds (a
    // recovery that covers nothing only lists them).
    static std::set<std::uint32_t> naoLiquidados() {
        std::set<std::uint32_t> numeros;
        diario_numeracao().recupera([&](const NumeroNaoLiquidado& n) {
            numeros.insert(n.numero);
            return false;
        });
        return numeros;
    }

    // The service accepts the batch with receipts of code 100 for the
    // first documents, then entries without a code.
    void aceitaSemCodigo(std::size_t comCodigo = 0, std::size_t semCodigo = 1) {
        const json aceita = {{"CodEstadoDocumento", "2"},
                             {"RetornosZelvaro", {{{"CodRetorno", "100"}, {"DescRetorno", "Aprobado"}}}}};
        const json semCodigoLegivel = {{"CodEstadoDocumento", "2"}, {"NumCDC", ""}};
        json entradas = json::array();
        for (std::size_t i = 0; i < comCodigo; ++i) entradas.push_back(aceita);
        for (std::size_t i = 0; i < semCodigo; ++i) entradas.push_back(semCodigoLegivel);
        const json corpo = {{"Encabezado", {{"CodMensaje", "100"}, {"DescMensaje", "ok"}}}, {"ListadoDocumentos", entradas}};
        servico.programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::json(corpo.dump()));
    }

    // The sending reports the document not stored, and an alert names it.
    static void confereNaoGuardado(const GerenteComunica& c, const DocumentoGeral& d) {
        ASSERT_EQ(c.resultados().size(), 1u);
        EXPECT_EQ(c.resultados()[0]->codigo, 999);
        EXPECT_EQ(c.resultados()[0]->texto, "Falha ao gravar documento pendente");
        bool alertado = false;
        for (const Alerta& a : alertasGlobais().copia())
            alertado |= a.mensagem == "Documento " + d.nome + " nao gravado como pendente";
        EXPECT_TRUE(alertado);
    }

    kit::PortaRecusada recusada;
};

TEST_F(Envio, AceitoNumaPassagemSemArquivo) {
    auto d = documento(teste_de::factura());
    auto c = gerente.enviaListaDocumentos({d.get()}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->estado(), GerenteComunica::ESTADO_ACEITO);
    EXPECT_EQ(c->codigo(), 100);
    ASSERT_EQ(c->resultados().size(), 1u);
    EXPECT_EQ(c->resultados()[0]->documento, d.get());
    EXPECT_EQ(c->resultados()[0]->codigo, 100);
    EXPECT_EQ(d->tipo, DocumentoGeral::TIPO_DE_ENVIO_PY);
    EXPECT_EQ(emissoes(), 1u);
    EXPECT_TRUE(pendentes().empty());
}

TEST_F(Envio, ListaVaziaOuSoNulosNaoEnviaNada) {
    EXPECT_FALSE(gerente.enviaListaDocumentos({}, true));
    EXPECT_FALSE(gerente.enviaListaDocumentos({nullptr, nullptr}, true));
    EXPECT_EQ(servico.quantidade(), 0u);
}

// The first document decides the batch; a document of another type is not
// sent in that call and gets no result.
TEST_F(Envio, ListaMistaEnviaSoOTipoDoPrimeiro) {
    struct Caso {
        bool deAntes;
        const char* caminho;
    };
    for (const Caso& caso : {Caso{true, kit::CAMINHO_EMISSAO_FW}, Caso{false, kit::CAMINHO_EVENTO}}) {
        SCOPED_TRACE(caso.caminho);
        auto de = documento(teste_de::factura());
        auto evento = documento(EVENTO_DE_TESTE);
        ASSERT_EQ(evento->tipo, DocumentoGeral::TIPO_EVENTO);
        const std::size_t antes = servico.quantidade();
        DocumentoGeral* primeiro = caso.deAntes ? de.get() : evento.get();
        DocumentoGeral* segundo = caso.deAntes ? evento.get() : de.get();
        auto c = gerente.enviaListaDocumentos({primeiro, segundo}, false);
        ASSERT_TRUE(c);
        auto g = servico.requisicoes();
        ASSERT_EQ(g.size(), antes + 1);
        EXPECT_EQ(g.back().caminho, caso.caminho);
        EXPECT_EQ(json::parse(g.back().corpo).size(), 1u);
        ASSERT_EQ(c->resultados().size(), 1u);
        EXPECT_EQ(c->resultados()[0]->documento, primeiro);
    }
}

// Service unreachable for a new DE: what the settings make of it. With a
// DE that fails its own checks in front, the batch comes back with code
// 100 instead of 0 (the branch AUTO_INCREMENTO decides).
TEST_F(Envio, ServicoForaReacaoPorConfiguracao) {
    struct Caso {
        const char* nome;
        std::map<std::string, std::string> valores;
        bool comRuim;
        std::uint32_t estado;
        std::uint32_t tipo;
        std::size_t arquivos;
        int contingencia;
    };
    constexpr auto CONTINGENCIA = GerenteComunica::ESTADO_CONTINGENCIA;
    constexpr auto SEM_RESPOSTA = GerenteComunica::ESTADO_SEM_RESPOSTA;
    constexpr auto REEMITIDO = DocumentoGeral::TIPO_DE_CONTINGENCIA;
    constexpr auto ORIGINAL = DocumentoGeral::TIPO_DE_ENVIO_PY;
    const Caso casos[] = {
        {"padrao", {}, false, CONTINGENCIA, REEMITIDO, 3, 1},
        {"padrao_lote_100", {}, true, CONTINGENCIA, REEMITIDO, 3, 1},
        // The events of a re-issued DE are always kept, whatever AUTO_INCREMENTO says.
        {"auto_incremento_2", {{"AUTO_INCREMENTO", "2"}}, false, CONTINGENCIA, REEMITIDO, 3, 1},
        {"auto_incremento_2_lote_100", {{"AUTO_INCREMENTO", "2"}}, true, CONTINGENCIA, REEMITIDO, 3, 1},
        // TIPO_CONTINGENCIA 0 never starts contingency either.
        {"tipo_contingencia_0", {{"TIPO_CONTINGENCIA", "0"}}, false, SEM_RESPOSTA, ORIGINAL, 0, 0},
        {"tipo_contingencia_2", {{"TIPO_CONTINGENCIA", "2"}}, false, SEM_RESPOSTA, ORIGINAL, 0, 1},
    };
    servicoFora();
    configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Out of contingency, no file, defaults back.
        ambiente.py()->resetaContingencia();
        ASSERT_EQ(ambiente.py()->contingencia(), 0);
        for (const std::string& nome : kit::lista(pasta())) std::remove((pasta() + "/" + nome).c_str());
        for (const char* chave : {"AUTO_INCREMENTO", "TIPO_CONTINGENCIA"}) configuracaoGlobal().gravaValor(chave, "NULL");
        for (const auto& [chave, valor] : caso.valores) configuracaoGlobal().gravaValor(chave.c_str(), valor.c_str());

        auto ruim = documento(facturaInvalida());
        auto d = documento(teste_de::factura());
        std::vector<DocumentoGeral*> lista{d.get()};
        if (caso.comRuim) lista.insert(lista.begin(), ruim.get());
        auto c = gerente.enviaListaDocumentos(lista, false);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->estado(), caso.estado);
        EXPECT_EQ(d->tipo, caso.tipo);
        EXPECT_EQ(kit::lista(pasta()).size(), caso.arquivos);
        EXPECT_EQ(ambiente.py()->contingencia(), caso.contingencia);
        if (caso.estado == CONTINGENCIA) {
            ASSERT_EQ(c->resultados().size(), lista.size());
            EXPECT_EQ(c->resultados().back()->codigo, 108);
            EXPECT_EQ(c->resultados().back()->documento, d.get());
        }
    }
}

// The three files of a re-issue: the contingency DE under a new number,
// the discard of the first number and the cancellation of the first CDC.
TEST_F(Envio, ReemissaoGuardaDEDescarteECancelamento) {
    servicoFora();
    auto d = documento(teste_de::factura());
    auto c = gerente.enviaListaDocumentos({d.get()}, false);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->estado(), GerenteComunica::ESTADO_CONTINGENCIA);
    EXPECT_EQ(emissoes(), 0u);

    auto p = pendentes();
    ASSERT_EQ(p.size(), 3u);
    ASSERT_EQ(p.count("DE"), 1u);
    ASSERT_EQ(p.count("descarte"), 1u);
    ASSERT_EQ(p.count("cancelamento"), 1u);
    const json& de = p.find("DE")->second["EnvioPY"]["IdDocumento"];
    const json& descarte = p.find("descarte")->second["DatosEventoEspecifico"]["EventoInutilizacion"];
    const json& cancelamento = p.find("cancelamento")->second["DatosEventoEspecifico"]["EventoCancelacion"];
    EXPECT_EQ(de["DescCDC"], d->nome);
    EXPECT_EQ(de["NumDocumento"], "0000043");
    EXPECT_EQ(descarte["NumDocumentoInicial"], 42);
    EXPECT_EQ(descarte["NumDocumentoFinal"], 42);
    EXPECT_NE(cancelamento["NumCDC"], de["DescCDC"]);
    EXPECT_EQ(cancelamento["NumCDC"].get<std::string>().size(), 44u);

    // The answer is the contingency receipt of the re-issued DE.
    auto recibo = json::parse(copia_texto_recibo(*c->resultados()[0]));
    EXPECT_EQ(recibo["CodEstadoDocumento"], "99");
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "108");
    EXPECT_EQ(recibo["NumCDC"], d->nome);
}

// While the state is in contingency a new DE is issued locally at once:
// nothing reaches the service and no events are made.
TEST_F(Envio, EmContingenciaNaoTentaOServico) {
    ambiente.py()->inicioContingencia();
    auto d = documento(teste_de::factura());
    auto c = gerente.enviaListaDocumentos({d.get()}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->estado(), GerenteComunica::ESTADO_CONTINGENCIA);
    EXPECT_EQ(servico.quantidade(), 0u);
    auto p = pendentes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p.count("DE"), 1u);
}

// A DE read back from the pending store is never re-issued: it stays pending.
TEST_F(Envio, PendenteSemRespostaNaoEReemitido) {
    configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
    ambiente.py()->inicioContingencia();
    auto primeiro = documento(teste_de::factura());
    ASSERT_TRUE(gerente.enviaListaDocumentos({primeiro.get()}, false));
    const auto arquivos = kit::lista(pasta());
    ASSERT_EQ(arquivos.size(), 1u);
    ambiente.py()->resetaContingencia();
    ASSERT_EQ(ambiente.py()->contingencia(), 0);

    servicoFora();
    auto d = documento(kit::le_arquivo(pasta() + "/" + arquivos[0]));
    d->novo = false;
    d->carregadoPendente = 1;
    auto c = gerente.enviaListaDocumentos({d.get()}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->estado(), GerenteComunica::ESTADO_SEM_RESPOSTA);
    EXPECT_EQ(d->tipo, DocumentoGeral::TIPO_DE_ENVIO_PY);
    EXPECT_EQ(kit::lista(pasta()), arquivos);
}

// In a batch that meets a dead service, a DE that failed its own checks
// keeps its error and leaves no file; its neighbour goes to contingency.
TEST_F(Envio, DocumentoComErroProprioMantemOErro) {
    servicoFora();
    auto ruim = documento(facturaInvalida());
    auto bom = documento(teste_de::factura());
    auto c = gerente.enviaListaDocumentos({ruim.get(), bom.get()}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->estado(), GerenteComunica::ESTADO_CONTINGENCIA);
    ASSERT_NE(ruim->codigoResultado, 0u);
    EXPECT_NE(ruim->codigoResultado, 108u);
    EXPECT_NE(ruim->codigoResultado, 999u);
    ASSERT_EQ(c->resultados().size(), 2u);
    EXPECT_EQ(c->resultados()[0]->documento, ruim.get());
    EXPECT_EQ(c->resultados()[0]->codigo, static_cast<std::int32_t>(ruim->codigoResultado));
    EXPECT_EQ(c->resultados()[1]->documento, bom.get());
    EXPECT_EQ(c->resultados()[1]->codigo, 108);
    auto p = pendentes();
    EXPECT_EQ(p.size(), 3u);
    ASSERT_EQ(p.count("DE"), 1u);
    EXPECT_EQ(p.find("DE")->second["EnvioPY"]["IdDocumento"]["DescCDC"], bom->nome);
}

// AUTO_INCREMENTO 0 forbids the re-issue of a batch that came back with a
// code: contingency starts, nothing is stored, and the document that
// failed its own checks is not relabelled.
TEST_F(Envio, AutoIncrementoZeroNaoReemite) {
    servicoFora();
    configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "0");
    auto ruim = documento(facturaInvalida());
    auto bom = documento(teste_de::factura());
    auto c = gerente.enviaListaDocumentos({ruim.get(), bom.get()}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->estado(), GerenteComunica::ESTADO_SEM_RESPOSTA);
    EXPECT_EQ(c->codigo(), 100);
    EXPECT_EQ(bom->tipo, DocumentoGeral::TIPO_DE_ENVIO_PY);
    EXPECT_EQ(ambiente.py()->contingencia(), 1);
    EXPECT_TRUE(pendentes().empty());
    ASSERT_EQ(c->resultados().size(), 1u);
    EXPECT_EQ(c->resultados()[0]->documento, ruim.get());
    EXPECT_NE(c->resultados()[0]->codigo, 999);
    EXPECT_NE(ruim->codigoResultado, 999u);
}

// A re-issue that fails goes to the contingency class once and ends
// there: never back to the service, never a third pass. With
// EMITIR_EN_CONTINGENCIA 1 the state's contingency flag stays off, so a
// route chosen by that flag alone would send it to the service again.
TEST_F(Envio, ReemissaoQueFalhaTerminaNaSegundaPassagem) {
    servicoFora();
    configuracaoGlobal().gravaValor("EMITIR_EN_CONTINGENCIA", "1");
    // The tree-building step fails for a contingency build only.
    DE::defineMontagemXML([](DE& de, RegistroEnvioPY&, XmlMontador& m) {
        if (de.campos().modoEmissao == 9) return false;
        m.adicionaElemento("rDE");
        m.adicionaNamespace(sifen::NAMESPACE);
        m.adicionaElemento("DE");
        m.adicionaAtributo("Id", de.cdc().c_str());
        return true;
    });
    auto d = documento(teste_de::factura());
    auto c = gerente.enviaListaDocumentos({d.get()}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(typeid(*c), typeid(ComunicaZelvaroEmissaoEnvioPYContingencia));
    EXPECT_EQ(ambiente.py()->contingencia(), 0);
    EXPECT_EQ(d->tipo, DocumentoGeral::TIPO_DE_ENVIO_PY);
    EXPECT_NE(d->codigoResultado, 0u);
    ASSERT_EQ(c->resultados().size(), 1u);
    EXPECT_NE(c->resultados()[0]->codigo, 108);
    EXPECT_EQ(pendentes().count("DE"), 0u);
}

// A contingency document that cannot be stored is reported as such.
TEST_F(Envio, FalhaAoGravarPendente) {
    servicoFora();
    // A file where the pending folder should be: nothing can be stored.
    std::filesystem::remove_all(pasta());
    kit::escreve_arquivo(pasta(), "x");
    GerenteDocumentos g;
    g.abrePendentes();
    auto d = documento(teste_de::factura());
    auto c = g.enviaListaDocumentos({d.get()}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(d->codigoResultado, 999u);
    EXPECT_EQ(d->mensagemResultado, "Falha ao gravar documento pendente");
    // Neither the first number's discard nor the re-issue could be stored:
    // both numbers stay unsettled, and an alert names the document.
    confereNaoGuardado(*c, *d);
    ASSERT_EQ(c->resultados().size(), 1u);
    auto recibo = json::parse(copia_texto_recibo(*c->resultados()[0]));
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "999");
    d.reset();
    EXPECT_EQ(naoLiquidados(), (std::set<std::uint32_t>{42, 43}));
    // Once the folder takes files again, the recovery covers them.
    std::filesystem::remove(pasta());
    std::filesystem::create_directory(pasta());
    GerenteDocumentos depois;
    depois.abrePendentes();
    EXPECT_EQ(depois.recuperaNumerosNaoLiquidados(), 2);
    auto p = pendentes();
    EXPECT_EQ(p.count("descarte"), 2u);
    EXPECT_EQ(p.count("cancelamento"), 2u);
    EXPECT_EQ(p.count("DE"), 0u);
    EXPECT_TRUE(naoLiquidados().empty());
}

// A document's saved number is settled once its fate is on disk; left
// unsettled it waits for the next recovery, which stores its discard and
// the cancellation of its CDC, once.
TEST_F(Envio, NumeroLiquidadoQuandoSeuDestinoEstaNoDisco) {
    struct Caso {
        const char* nome;
        std::function<void()> prepara;
        bool deixado;           // the document's number is left unsettled by the sending
        std::size_t pendentes;  // files the sending stored
    };
    const std::vector<Caso> casos = {
        {"accepted", [] {}, false, 0},
        {"re-issued in contingency: the first number covered by its discard, the second by its file",
         [&] { servicoFora(); }, false, 3},
        {"no contingency: nothing stored, the number left to the recovery",
         [&] {
             servicoFora();
             configuracaoGlobal().gravaValor("TIPO_CONTINGENCIA", "0");
         },
         true, 0},
        // An accepted batch whose entry holds no readable code: the road of
        // a request without answer, never a number settled with no fate.
        {"entry without a code, re-issued in contingency", [&] { aceitaSemCodigo(); }, false, 3},
        {"entry without a code, no contingency: the number left to the recovery",
         [&] {
             aceitaSemCodigo();
             configuracaoGlobal().gravaValor("TIPO_CONTINGENCIA", "0");
         },
         true, 0},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        c.prepara();
        std::uint32_t numero = 0;
        {
            auto d = documento(teste_de::factura());
            ASSERT_TRUE(gerente.enviaListaDocumentos({d.get()}, false));
            numero = d->de()->campos().numeroDocumento;
        }
        const std::set<std::uint32_t> deixados = c.deixado ? std::set<std::uint32_t>{numero} : std::set<std::uint32_t>{};
        EXPECT_EQ(pendentes().size(), c.pendentes);
        EXPECT_EQ(naoLiquidados(), deixados);
        EXPECT_EQ(gerente.recuperaNumerosNaoLiquidados(), static_cast<int>(deixados.size()));
        auto p = pendentes();
        EXPECT_EQ(p.size(), c.pendentes + 2 * deixados.size());
        for (std::uint32_t n : deixados) {
            bool achado = false;
            for (auto [it, fim] = p.equal_range("descarte"); it != fim; ++it)
                achado |= it->second["DatosEventoEspecifico"]["EventoInutilizacion"]["NumDocumentoInicial"] == n;
            EXPECT_TRUE(achado) << "no discard of " << n;
        }
        EXPECT_TRUE(naoLiquidados().empty());
        EXPECT_EQ(gerente.recuperaNumerosNaoLiquidados(), 0);
        // Clean for the next case, out of contingency.
        for (const std::string& nome : kit::lista(pasta())) std::filesystem::remove_all(pasta() + "/" + nome);
        configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
        ambiente.py()->resetaContingencia();
        ASSERT_EQ(ambiente.py()->contingencia(), 0);
        configuracaoGlobal().limpa();
        servico.apontaConfiguracao(configuracaoGlobal());
        servico.programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::padrao());
    }
}

// A batch of two DEs accepted by the service, whose entry for the second
// holds no code: the first is accepted and settled; the second takes the
// road of a request without answer on its own (re-issued in contingency,
// its first number's discard and its first CDC's cancellation stored; with
// no contingency, told 999 as a call without answer is, its number left to
// the recovery). The caller gets both results, in batch order.
TEST_F(Envio, EntradaSemCodigoSoDesviaOSeuDocumento) {
    struct Caso {
        const char* nome;
        const char* tipoContingencia;
        std::uint32_t estado;
        std::int32_t codigoSegundo;
        std::size_t arquivos;
        bool segundoDeixado;
    };
    const Caso casos[] = {
        {"re-issued", "1", GerenteComunica::ESTADO_CONTINGENCIA, 108, 3, false},
        {"no contingency", "0", GerenteComunica::ESTADO_ACEITO, 999, 0, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        for (const std::string& nome : kit::lista(pasta())) std::filesystem::remove_all(pasta() + "/" + nome);
        configuracaoGlobal().gravaValor("TIPO_CONTINGENCIA", caso.tipoContingencia);
        aceitaSemCodigo(1, 1);
        auto a = documento(teste_de::factura());
        auto b = documento(teste_de::factura());
        auto c = gerente.enviaListaDocumentos({a.get(), b.get()}, false);
        ASSERT_TRUE(c);
        const json enviado = json::parse(servico.requisicoes().back().corpo);
        ASSERT_EQ(enviado.size(), 2u);
        const std::string cdcB = enviado[1]["EnvioPY"]["IdDocumento"]["DescCDC"];
        const std::uint32_t numeroB = std::stoul(cdcB.substr(17, 7));

        EXPECT_EQ(c->estado(), caso.estado);
        ASSERT_EQ(c->resultados().size(), 2u);
        EXPECT_EQ(c->resultados()[0]->documento, a.get());
        EXPECT_EQ(c->resultados()[0]->codigo, 100);
        EXPECT_EQ(json::parse(copia_texto_recibo(*c->resultados()[0]))["RetornosZelvaro"][0]["DescRetorno"], "Aprobado");
        EXPECT_EQ(c->resultados()[1]->documento, b.get());
        EXPECT_EQ(c->resultados()[1]->codigo, caso.codigoSegundo);
        const json segundo = json::parse(copia_texto_recibo(*c->resultados()[1]));
        EXPECT_EQ(segundo["RetornosZelvaro"][0]["CodRetorno"], std::to_string(caso.codigoSegundo));
        EXPECT_EQ(a->tipo, DocumentoGeral::TIPO_DE_ENVIO_PY);

        auto p = pendentes();
        EXPECT_EQ(p.size(), caso.arquivos);
        if (caso.arquivos > 0) {
            ASSERT_EQ(p.count("DE"), 1u);
            ASSERT_EQ(p.count("cancelamento"), 1u);
            ASSERT_EQ(p.count("descarte"), 1u);
            EXPECT_EQ(p.find("DE")->second["EnvioPY"]["IdDocumento"]["DescCDC"], b->nome);
            EXPECT_NE(b->nome, cdcB);
            EXPECT_EQ(p.find("cancelamento")->second["DatosEventoEspecifico"]["EventoCancelacion"]["NumCDC"], cdcB);
            EXPECT_EQ(p.find("descarte")->second["DatosEventoEspecifico"]["EventoInutilizacion"]["NumDocumentoInicial"], numeroB);
        }
        a.reset();
        b.reset();
        c.reset();
        EXPECT_EQ(naoLiquidados(), caso.segundoDeixado ? std::set<std::uint32_t>{numeroB} : std::set<std::uint32_t>{});
        gerente.recuperaNumerosNaoLiquidados();
        EXPECT_TRUE(naoLiquidados().empty());
        configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
        ambiente.py()->resetaContingencia();
        ASSERT_EQ(ambiente.py()->contingencia(), 0);
    }
}

// A power cut after a contingency document was stored and before its
// number's settlement reached the disk: the next recovery finds the
// document pending and sends it as it is, without a discard or a
// cancellation of its own CDC.
TEST_F(Envio, NumeroDeDocumentoJaPendenteNaoEhCoberto) {
    servicoFora();
    std::string cdc;
    std::uint32_t numero = 0;
    {
        auto d = documento(teste_de::factura());
        ASSERT_TRUE(gerente.enviaListaDocumentos({d.get()}, false));
        numero = d->de()->campos().numeroDocumento;
        cdc = d->de()->cdc();
    }
    ASSERT_EQ(pendentes().size(), 3u) << "the DE, and the discard and cancellation of its first number";
    ASSERT_TRUE(naoLiquidados().empty());

    // The journal as the disk kept it: everything from the settlement of
    // the stored document's number on is lost.
    const std::string diario = diario_numeracao().caminho();
    const std::string texto = kit::le_arquivo(diario);
    std::string id;
    std::size_t corte = std::string::npos;
    for (std::size_t inicio = 0, fim; (fim = texto.find('\n', inicio)) != std::string::npos; inicio = fim + 1) {
        const json r = json::parse(texto.substr(inicio + 17, fim - inicio - 17), nullptr, false);
        if (r.is_discarded()) break;
        if (r["t"] == "T" && r["n"] == numero) id = r["id"];
        if (r["t"] == "S" && !id.empty() && r["id"] == id) {
            corte = inicio;
            break;
        }
    }
    ASSERT_NE(corte, std::string::npos);
    kit::escreve_arquivo(diario + ".copia", texto.substr(0, corte) + std::string(texto.size() - corte, '\0'));
    ASSERT_EQ(std::rename((diario + ".copia").c_str(), diario.c_str()), 0);
    ASSERT_TRUE(naoLiquidados().count(numero));

    EXPECT_GE(gerente.recuperaNumerosNaoLiquidados(), 1);
    EXPECT_TRUE(naoLiquidados().empty());
    auto p = pendentes();
    EXPECT_EQ(p.size(), 3u);
    ASSERT_EQ(p.count("cancelamento"), 1u);
    EXPECT_NE(p.find("cancelamento")->second["DatosEventoEspecifico"]["EventoCancelacion"]["NumCDC"], cdc);
}

// A small file system of its own over the pending folder, filled up, for
// as long as it lives (only where this process may mount one: as root).
class DiscoCheio {
public:
    explicit DiscoCheio(std::string pasta) : pasta_(std::move(pasta)) {
        std::filesystem::create_directories(pasta_);
        if (::mount("tmpfs", pasta_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return;
        montado_ = true;
        enche();
    }
    ~DiscoCheio() {
        if (montado_) ::umount2(pasta_.c_str(), MNT_DETACH);
    }
    bool montado() const { return montado_; }
    void enche() {
        const int fd = ::open((pasta_ + "/.enchimento").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string bloco(4096, 'x');
        while (fd >= 0 && ::write(fd, bloco.data(), bloco.size()) > 0) {
        }
        if (fd >= 0) ::close(fd);
    }
    void libera() { std::filesystem::remove(pasta_ + "/.enchimento"); }

private:
    std::string pasta_;
    bool montado_ = false;
};

// Disk full while a contingency document is stored: the caller is told
// the document was not stored, an alert names it, and its number, like
// the first issue's, stays unsettled until space is back; then their
// discards are stored.
TEST_F(Envio, DiscoCheioAoGuardarOPendente) {
    DiscoCheio disco(pasta());
    if (!disco.montado()) GTEST_SKIP() << "no file system of its own can be mounted here (not root)";
    servicoFora();
    auto d = documento(teste_de::factura());
    auto c = gerente.enviaListaDocumentos({d.get()}, false);
    ASSERT_TRUE(c);
    confereNaoGuardado(*c, *d);
    d.reset();
    EXPECT_TRUE(pendentes().empty());
    EXPECT_EQ(naoLiquidados(), (std::set<std::uint32_t>{42, 43}));
    // Still full: nothing covered, nothing lost.
    EXPECT_EQ(gerente.recuperaNumerosNaoLiquidados(), 0);
    EXPECT_EQ(naoLiquidados(), (std::set<std::uint32_t>{42, 43}));
    disco.libera();
    EXPECT_EQ(gerente.recuperaNumerosNaoLiquidados(), 2);
    auto p = pendentes();
    EXPECT_EQ(p.count("descarte"), 2u);
    EXPECT_EQ(p.count("cancelamento"), 2u);
    EXPECT_TRUE(naoLiquidados().empty());
}

// Another process holds the pending folder (stopped while it works there)
// when a DE goes to contingency: the sending gives up at the end of its
// wait and reports the document not stored, as for a full disk, and both
// its numbers stay unsettled. A recovery that finds the folder still held
// leaves them for later, unalerted (the folder is busy, not failing) and
// stays due; once the folder is free it stores their discards.
TEST_F(Envio, PastaPresaPorOutroProcessoAoGuardarOPendente) {
    using namespace std::chrono_literals;
    servicoFora();
    kit::TravaDeOutro outro(pasta(), kit::TravaDeOutro::Tipo::pasta);
    ASSERT_TRUE(outro.travada());
    auto d = documento(teste_de::factura());
    std::unique_ptr<GerenteComunica> c;
    {
        // As an export waits for the folder, shortened.
        PrazoPastasPendentes prazo(300ms);
        c = gerente.enviaListaDocumentos({d.get()}, false);
    }
    ASSERT_TRUE(c);
    confereNaoGuardado(*c, *d);
    d.reset();
    c.reset();
    EXPECT_TRUE(pendentes().empty());
    EXPECT_EQ(naoLiquidados(), (std::set<std::uint32_t>{42, 43}));

    const std::size_t alertas = alertasGlobais().copia().size();
    EXPECT_EQ(gerente.recuperaNumerosNaoLiquidados(), 0);
    EXPECT_FALSE(gerente.esperaRecuperacao(0ms)) << "a recovery that found the folder held is not due";
    EXPECT_EQ(alertasGlobais().copia().size(), alertas) << alertasGlobais().copia().back().mensagem;
    EXPECT_EQ(naoLiquidados(), (std::set<std::uint32_t>{42, 43}));
    EXPECT_TRUE(pendentes().empty());

    outro.solta();
    EXPECT_EQ(gerente.recuperaNumerosNaoLiquidados(), 2);
    EXPECT_TRUE(gerente.esperaRecuperacao(0ms));
    auto p = pendentes();
    EXPECT_EQ(p.count("descarte"), 2u);
    EXPECT_EQ(p.count("cancelamento"), 2u);
    EXPECT_TRUE(naoLiquidados().empty());
}

TEST_F(Envio, BuscaDestinoPorTipoEContingencia) {
    configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
    EXPECT_FALSE(gerente.buscaDestino(nullptr));
    struct Caso {
        std::uint32_t tipo;
        bool contingencia;
        bool novo;
        std::uint32_t carregadoPendente;
        const std::type_info& classe;
    };
    const Caso casos[] = {
        {6, false, true, 0, typeid(ComunicaZelvaroEmissaoEnvioPY)},
        {6, true, true, 0, typeid(ComunicaZelvaroEmissaoEnvioPYContingencia)},
        {6, true, false, 0, typeid(ComunicaZelvaroEmissaoEnvioPY)},
        {6, true, true, 1, typeid(ComunicaZelvaroEmissaoEnvioPY)},
        {10, false, false, 0, typeid(ComunicaZelvaroEmissaoEnvioPYContingencia)},
        {4, true, true, 0, typeid(ComunicaZelvaroEmissao)},
        {5, false, true, 0, typeid(ComunicaZelvaroEmissaoLote)},
        {2, false, true, 0, typeid(ComunicaZelvaroEvento)},
        {3, false, true, 0, typeid(ComunicaZelvaroEventoLote)},
        {1, false, true, 0, typeid(ComunicaZelvaroConsulta)},
        {9, false, true, 0, typeid(ComunicaZelvaroConsultaZelvaro)},
        {0, false, true, 0, typeid(ComunicaZelvaroConsultaZelvaro)},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(::testing::Message() << "tipo " << caso.tipo << " contingencia " << caso.contingencia << " novo "
                                          << caso.novo << " pendente " << caso.carregadoPendente);
        if (caso.contingencia) ambiente.py()->inicioContingencia();
        else ambiente.py()->resetaContingencia();
        ASSERT_EQ(ambiente.py()->contingencia(), caso.contingencia ? 1 : 0);
        DocumentoGenerico d;
        d.tipo = caso.tipo;
        d.uf = "PY";
        d.novo = caso.novo;
        d.carregadoPendente = caso.carregadoPendente;
        auto c = gerente.buscaDestino(&d);
        ASSERT_TRUE(c);
        EXPECT_EQ(typeid(*c), caso.classe);
    }
}

}  // namespace
