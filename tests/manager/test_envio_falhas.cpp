// A new DE issued while the service misbehaves: whatever comes back that
// is not a readable answer, the caller is told "issued in contingency"
// (108), every number handed out ends accepted, pending, or discarded with
// its events pending, nothing lands in "Erro", and a later pending run
// against a healthy service delivers each pending document exactly once.
#include "document/diario_numeracao.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <chrono>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "core/alertas.h"
#include "core/configuracao.h"
#include "core/texto.h"
#include "kit/base.h"
#include "kit/servico_local.h"
#include "pendentes_com_servico.h"
#include "manager/comando.h"
#include "manager/gerente_documentos.h"
#include "service/cliente_http.h"
#include "service/comunicacao.h"
#include "service/token.h"

namespace {

using nlohmann::json;
using R = kit::RespostaRoteirizada;

constexpr const char* ARQUIVO_CONFIGURACAO = "$BASEDIR/zelvaroframework.cfg";
constexpr const char* NOME_TOKEN = "ZELVARO_AUTH.AT1234567422";

// What one emission left: the code read, the caller's answer, the events
// and DEs stored.
struct Desfecho {
    std::optional<int> lido;       // the batch code read; nothing: no answer
    std::string codigo;            // the caller's CodMensaje (emission)
    std::string retorno;           // the caller's CodRetorno (emission)
    std::size_t descartes = 0;     // discard events stored
    std::size_t cancelamentos = 0; // cancellation events stored
    std::size_t des = 0;           // DEs pending
    bool operator==(const Desfecho&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Desfecho& d) {
    return o << "lido " << (d.lido ? std::to_string(*d.lido) : "-") << ", CodMensaje " << d.codigo << ", CodRetorno "
             << d.retorno << ", descartes " << d.descartes << ", cancelamentos " << d.cancelamentos << ", DEs " << d.des;
}

class EnvioComFalhas : public teste::DEComServico {
protected:
    void SetUp() override {
        DEComServico::SetUp();
        gerenteGlobal().abrePendentes();
        // Contingency ends as soon as it is reset.
        configuracaoGlobal().gravaValor("CONTINGENCIA_RETARDO", "0");
    }

    std::string pasta() const { return ambiente.base() / "DocPendentes"; }
    std::size_t arquivosEmErro() const {
        const std::string erro = pasta() + "/Erro";
        return std::filesystem::exists(erro) ? kit::lista(erro).size() : 0;
    }
    std::multimap<std::string, json> pendentes() const { return teste::pendentes_por_tipo(pasta()); }
    // The caller's answer for one new invoice.
    static json emite() {
        std::optional<std::string> r = emiteDocumento(teste_de::factura().c_str(), nullptr);
        return r ? json::parse(*r, nullptr, false) : json();
    }
    static std::string codigoRetorno(const json& resposta) {
        const json::json_pointer p("/ListadoDocumentos/0/RetornosZelvaro/0/CodRetorno");
        return resposta.contains(p) ? resposta.at(p).get<std::string>() : "<nenhum>";
    }
    static std::string numero(int n) {
        char t[16];
        std::snprintf(t, sizeof t, "%07d", n);
        return t;
    }
    // A reset only schedules the end; the next look ends it.
    void foraDeContingencia() {
        ambiente.py()->resetaContingencia();
        EXPECT_EQ(ambiente.py()->contingencia(), 0);
    }
    void limpaPasta() const {
        for (const std::string& nome : kit::lista(pasta())) std::filesystem::remove_all(pasta() + "/" + nome);
    }
    // The batch code the sending read from the service's answer, as the
    // log has it; nothing when no answer was read.
    static std::optional<int> codigoLido(const std::string& registros) {
        constexpr std::string_view MARCA = "ComunicaZelvaroEmissaoEnvioPY::executa - retorno: ";
        const std::size_t p = registros.find(MARCA);
        if (p == std::string::npos) return std::nullopt;
        return std::atoi(registros.c_str() + p + MARCA.size());
    }
    // The caller's code of its document's receipt, as written.
    static std::string retornoDe(const json& resposta) {
        const json::json_pointer p("/ListadoDocumentos/0/RetornosZelvaro/0/CodRetorno");
        if (!resposta.contains(p)) return "<nenhum>";
        return resposta.at(p).is_string() ? resposta.at(p).get<std::string>() : resposta.at(p).dump();
    }
    Desfecho desfecho(const json& resposta, const std::string& registros) const {
        const auto p = pendentes();
        const json::json_pointer codigo("/Encabezado/CodMensaje");
        return {codigoLido(registros), resposta.contains(codigo) ? resposta.at(codigo).get<std::string>() : "<nenhum>",
                retornoDe(resposta), p.count("descarte"), p.count("cancelamento"), p.count("DE")};
    }
    // One invoice issued while the state is in contingency: a pending DE
    // with no events.
    void umPendenteEmContingencia() {
        foraDeContingencia();
        ambiente.py()->inicioContingencia();
        EXPECT_EQ(codigoRetorno(emite()), "108");
        ambiente.py()->resetaContingencia();
        EXPECT_EQ(ambiente.py()->contingencia(), 0);
        EXPECT_EQ(pendentes().count("DE"), 1u);
    }
    // An answer with this header and one entry.
    static R resposta(const json& encabezado, const json& entrada) {
        return R::json(json{{"Encabezado", encabezado}, {"ListadoDocumentos", json::array({entrada})}}.dump());
    }
    static json entradaCom(const std::optional<json>& codRetorno) {
        json retorno = {{"DescRetorno", "Aprobado"}};
        if (codRetorno) retorno["CodRetorno"] = *codRetorno;
        return {{"CodEstadoDocumento", "2"}, {"NumCDC", ""}, {"RetornosZelvaro", json::array({retorno})}};
    }
    // Invoices issued while the state is in contingency: a pending DE each,
    // no events. Their CDCs, sorted.
    std::vector<std::string> pendentesEmContingencia(int quantos) {
        foraDeContingencia();
        ambiente.py()->inicioContingencia();
        for (int i = 0; i < quantos; ++i) EXPECT_EQ(codigoRetorno(emite()), "108");
        ambiente.py()->resetaContingencia();
        EXPECT_EQ(ambiente.py()->contingencia(), 0);
        std::vector<std::string> cdcs;
        for (const auto& [identidade, arquivos] : kit::identidades_pendentes(pasta())) cdcs.push_back(identidade.substr(3));
        EXPECT_EQ(cdcs.size(), static_cast<std::size_t>(quantos));
        return cdcs;
    }
    // The files in "Erro", by CDC, with their notes.
    std::map<std::string, std::string> emErro() const {
        std::map<std::string, std::string> r;
        const std::string erro = pasta() + "/Erro";
        if (!std::filesystem::exists(erro)) return r;
        for (const std::string& nome : kit::lista(erro)) {
            const std::string texto = kit::le_arquivo(erro + "/" + nome);
            const json d = json::parse(texto.substr(0, texto.find("\n<Resultado>")));
            r[d["EnvioPY"]["IdDocumento"]["DescCDC"]] = texto.substr(texto.find("\n<Resultado>") + 1);
        }
        return r;
    }
    // How many requests reached a path.
    static std::size_t requisicoesA(const kit::ServicoLocal& local, const char* caminho) {
        std::size_t n = 0;
        for (const auto& q : local.requisicoes()) n += q.caminho == caminho ? 1 : 0;
        return n;
    }
    // The CodRetorno of each receipt of the last pending run's answer.
    static std::vector<std::string> codigosDaExecucao() {
        std::vector<std::string> r;
        const std::string texto = gerenteGlobal().retornoUltimaExecucao().value_or("");
        const std::string abre = "<Documento>";
        for (std::size_t p = texto.find(abre); p != std::string::npos; p = texto.find(abre, p + 1)) {
            const std::size_t inicio = p + abre.size();
            const json recibo = json::parse(texto.substr(inicio, texto.find("</Documento>", p) - inicio));
            const json& codigo = recibo["RetornosZelvaro"][0]["CodRetorno"];
            r.push_back(codigo.is_string() ? codigo.get<std::string>() : codigo.dump());
        }
        std::sort(r.begin(), r.end());
        return r;
    }
    // A connection of this thread left open to the stand-in by a query:
    // the next request to it may reuse the connection.
    static void consultaAntes(const kit::ServicoLocal& local) {
        ClienteHttpJson cliente = ClienteHttpJson::prepara(local.url(kit::CAMINHO_CONSULTA));
        std::optional<std::string> resposta;
        std::uint32_t tamanho = 0, codigo = 0;
        ASSERT_EQ(cliente.enviaGetConsulta("", resposta, tamanho, codigo), 0);
    }

    // Two invoices issued while the service answers 500: each stays
    // pending with the discard and cancellation of its first number.
    std::map<std::string, std::size_t> backlogDeDoisDEs(kit::ServicoLocal& local) {
        local.programa(kit::CAMINHO_EMISSAO_FW, R::vazia(500));
        for (int i = 0; i < 2; ++i) {
            ambiente.py()->resetaContingencia();
            EXPECT_EQ(codigoRetorno(emite()), "108");
        }
        return kit::identidades_pendentes(pasta());
    }
};

// The faults: each one is a request without answer for the documents it
// carried. `tomado`: whether the stand-in took (processed) them before
// failing.
struct Falha {
    const char* nome;
    R resposta;
    bool tomado;
};

std::vector<Falha> falhas() {
    constexpr std::size_t ALEM_DO_LIMITE = ClienteHttpJson::TAMANHO_MAXIMO_RESPOSTA + 1;
    return {
        {"500 sem corpo", R::vazia(500), false},
        {"500 JSON de erro", R::json(R"({"Message": "An error has occurred."})", 500), false},
        {"502 HTML", R::html(502), false},
        {"200 sem corpo", R::vazia(200), true},
        {"lixo", R::lixo(), true},
        {"JSON truncado", R::truncada(), true},
        {"sem entrada para o documento",
         R::json(R"({"Encabezado": {"CodMensaje": "100", "DescMensaje": "ok"}, "ListadoDocumentos": []})"), true},
        {"lista que nao e array",
         R::json(R"({"Encabezado": {"CodMensaje": "100", "DescMensaje": "ok"}, "ListadoDocumentos": {}})"), true},
        {"objeto vazio", R::json("{}"), true},
        {"conexao cai no meio do corpo", R::fechaNoMeio(std::string(3000, ' ') + "{}"), true},
        {"excessiva anunciada", R::excessiva(ALEM_DO_LIMITE, true), true},
        {"excessiva em pedacos", R::excessiva(ALEM_DO_LIMITE, false), true},
    };
}

TEST_F(EnvioComFalhas, RespostaIlegivelVaiParaContingencia) {
    using Caso = Falha;
    const std::vector<Caso> casos = falhas();
    int proximo = 42;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ambiente.py()->resetaContingencia();
        ASSERT_EQ(ambiente.py()->contingencia(), 0);
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, caso.resposta);
        const int original = proximo;
        proximo += 2;

        const json resposta = emite();
        ASSERT_TRUE(resposta.is_object());
        EXPECT_EQ(resposta["Encabezado"]["CodMensaje"], "100");
        EXPECT_EQ(codigoRetorno(resposta), "108");
        ASSERT_EQ(resposta["ListadoDocumentos"].size(), 1u);
        EXPECT_EQ(resposta["ListadoDocumentos"][0]["CodEstadoDocumento"], "99");

        // The first issue reached the service once; nothing else did.
        auto livro = local.livro();
        ASSERT_EQ(livro.size(), 1u);
        const std::string idOriginal = livro.begin()->first;
        ASSERT_EQ(idOriginal.rfind("DE ", 0), 0u);
        EXPECT_EQ(livro.begin()->second.recebido, 1u);
        EXPECT_EQ(livro.begin()->second.processado, caso.tomado ? 1u : 0u);
        const std::string cdcOriginal = idOriginal.substr(3);

        // Both numbers accounted for: the first discarded (its discard and
        // the cancellation of its CDC pending), the second issued in
        // contingency and pending. Nothing in "Erro".
        auto p = pendentes();
        ASSERT_EQ(p.size(), 3u);
        ASSERT_EQ(p.count("DE"), 1u);
        ASSERT_EQ(p.count("descarte"), 1u);
        ASSERT_EQ(p.count("cancelamento"), 1u);
        const json& de = p.find("DE")->second["EnvioPY"]["IdDocumento"];
        const json& descarte = p.find("descarte")->second["DatosEventoEspecifico"]["EventoInutilizacion"];
        const json& cancelamento = p.find("cancelamento")->second["DatosEventoEspecifico"]["EventoCancelacion"];
        EXPECT_EQ(de["NumDocumento"], numero(original + 1));
        EXPECT_EQ(de["DescCDC"], resposta["ListadoDocumentos"][0]["NumCDC"]);
        EXPECT_NE(de["DescCDC"], cdcOriginal);
        EXPECT_EQ(descarte["NumDocumentoInicial"], original);
        EXPECT_EQ(descarte["NumDocumentoFinal"], original);
        EXPECT_EQ(cancelamento["NumCDC"], cdcOriginal);
        EXPECT_EQ(arquivosEmErro(), 0u);
        const auto aEnviar = kit::identidades_pendentes(pasta());

        // The service heals: one run delivers each pending document once.
        local.programa(kit::CAMINHO_EMISSAO_FW, R::padrao());
        gerenteGlobal().processaPendentes(0);
        EXPECT_TRUE(kit::identidades_pendentes(pasta()).empty());
        EXPECT_EQ(arquivosEmErro(), 0u);
        livro = local.livro();
        EXPECT_EQ(livro.size(), 1u + aEnviar.size());
        for (const auto& [identidade, arquivos] : aEnviar) {
            SCOPED_TRACE(identidade);
            EXPECT_EQ(arquivos, 1u);
            EXPECT_EQ(livro[identidade].recebido, 1u);
            EXPECT_EQ(livro[identidade].processado, 1u);
        }
        EXPECT_EQ(livro[idOriginal].recebido, 1u) << "the first issue is never sent again";
    }
}

// A backlog (DEs issued in contingency with their discard and cancellation
// events) meets each fault in a pending run: every file stays pending,
// nothing moves to "Erro", and the next run against a healthy service
// delivers each document; a document the service never took is taken once.
TEST_F(EnvioComFalhas, PendentesFicamPendentesDianteDeRespostaIlegivel) {
    for (const Falha& falha : falhas()) {
        SCOPED_TRACE(falha.nome);
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        const auto backlog = backlogDeDoisDEs(local);
        ASSERT_EQ(backlog.size(), 6u);
        const auto antes = local.livro();

        local.programa(kit::CAMINHO_EMISSAO_FW, falha.resposta);
        local.programa(kit::CAMINHO_EVENTO, falha.resposta);
        gerenteGlobal().processaPendentes(0);
        EXPECT_EQ(kit::identidades_pendentes(pasta()), backlog);
        EXPECT_EQ(arquivosEmErro(), 0u);
        auto livro = local.livro();
        for (const auto& [identidade, arquivos] : backlog) EXPECT_EQ(livro[identidade].recebido, 1u) << identidade;

        local.programa(kit::CAMINHO_EMISSAO_FW, R::padrao());
        local.programa(kit::CAMINHO_EVENTO, R::padrao());
        gerenteGlobal().processaPendentes(0);
        EXPECT_TRUE(kit::identidades_pendentes(pasta()).empty());
        EXPECT_EQ(arquivosEmErro(), 0u);
        livro = local.livro();
        for (const auto& [identidade, arquivos] : backlog) {
            SCOPED_TRACE(identidade);
            EXPECT_EQ(livro[identidade].recebido, 2u);
            EXPECT_EQ(livro[identidade].processado, falha.tomado ? 2u : 1u);
        }
        // The DEs discarded at their first issue were never sent again.
        for (const auto& [identidade, lancamento] : antes) {
            if (backlog.count(identidade) == 0) {
                EXPECT_EQ(livro[identidade].recebido, 1u) << identidade;
            }
        }
    }
}

// The batch code is the integer its text begins with, however the service
// writes it (a number, a text, a sign, blanks, a fraction), and a missing
// "DescMensaje" is an empty text: an accepting answer accepts the DE once
// (no re-issue, no discard, no cancellation of its CDC) and, in a pending
// run, its file leaves the folder and its receipt reaches the caller.
// Only a code with no leading integer leaves the answer unread: the DE
// takes the road of an emission without answer, and a pending file stays.
TEST_F(EnvioComFalhas, CodigoDoLoteEhOInteiroDoSeuTexto) {
    struct Caso {
        const char* codigo;  // JSON of "CodMensaje"; nullptr: absent
        bool descricao;      // "DescMensaje" present
        bool legivel;
    };
    const Caso casos[] = {
        {"100", true, true},
        {R"("100")", true, true},
        {"100.0", true, true},
        {R"("100.0")", true, true},
        {R"("+100")", true, true},
        {R"(" 100")", true, true},
        {R"("100 ")", true, true},
        {"100", false, true},
        {"100.7", true, false},
        {R"("1e2")", true, false},
        {R"("100abc")", true, false},
        {R"("abc")", true, false},
        {R"("")", true, false},
        {"null", true, false},
        {nullptr, true, false},
    };
    const Desfecho aceito{100, "100", "100", 0, 0, 0};
    const Desfecho semResposta{std::nullopt, "100", "108", 1, 1, 1};
    for (const Caso& caso : casos) {
        const std::string nome = std::string(caso.codigo ? caso.codigo : "ausente") + (caso.descricao ? "" : " sem DescMensaje");
        SCOPED_TRACE(nome);
        json encabezado = json::object();
        if (caso.codigo) encabezado["CodMensaje"] = json::parse(caso.codigo);
        if (caso.descricao) encabezado["DescMensaje"] = "Lote aceito";
        const R roteiro = resposta(encabezado, entradaCom(json("100")));

        // Emission.
        limpaPasta();
        foraDeContingencia();
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, roteiro);
        kit::LogCapturado log;
        const json r = emite();
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(desfecho(r, log.novos()), caso.legivel ? aceito : semResposta);
        if (caso.legivel) {
            EXPECT_EQ(r["Encabezado"]["DescMensaje"], caso.descricao ? "Lote aceito" : "");
        }
        EXPECT_EQ(ambiente.py()->contingencia(), caso.legivel ? 0 : 1);
        EXPECT_EQ(local.livro().size(), 1u) << "the first issue only";
        EXPECT_EQ(arquivosEmErro(), 0u);

        // A pending run: one DE issued in contingency meets the answer.
        limpaPasta();
        umPendenteEmContingencia();
        const auto antes = kit::identidades_pendentes(pasta());
        kit::LogCapturado logPendentes;
        gerenteGlobal().processaPendentes(0);
        EXPECT_EQ(codigoLido(logPendentes.novos()), caso.legivel ? std::optional<int>(100) : std::nullopt);
        const std::optional<std::string> retorno = gerenteGlobal().retornoUltimaExecucao();
        const auto p = pendentes();
        EXPECT_EQ(p.count("descarte") + p.count("cancelamento"), 0u) << "a pending run stores no events";
        EXPECT_EQ(arquivosEmErro(), 0u);
        if (caso.legivel) {
            EXPECT_TRUE(p.empty());
            EXPECT_TRUE(retorno && retorno->find("Aprobado") != std::string::npos) << retorno.value_or("<nenhum>");
        } else {
            EXPECT_EQ(kit::identidades_pendentes(pasta()), antes);
            EXPECT_EQ(retorno, std::nullopt);
        }
    }
}

// Each entry's "CodRetorno" is read the same way. An entry of an accepted
// batch with no readable code says nothing about its document: on
// emission the DE takes the road of an emission without answer (re-issued
// in contingency, the first number's discard and the cancellation of its
// CDC pending), never accepted with no fate; in a pending run its file
// stays pending and no answer for it reaches the caller.
TEST_F(EnvioComFalhas, CodigoDaEntradaEhOInteiroDoSeuTexto) {
    struct Caso {
        const char* nome;
        json entrada;
        bool legivel;
    };
    const Caso casos[] = {
        {"\"100\"", entradaCom(json("100")), true},
        {"100", entradaCom(json(100)), true},
        {"100.0", entradaCom(json(100.0)), true},
        {"\" 100\"", entradaCom(json(" 100")), true},
        {"\"+100\"", entradaCom(json("+100")), true},
        {"\"100 \"", entradaCom(json("100 ")), true},
        {"\"1e2\"", entradaCom(json("1e2")), false},
        {"\"100abc\"", entradaCom(json("100abc")), false},
        {"100.5", entradaCom(json(100.5)), false},
        {"sem CodRetorno", entradaCom(std::nullopt), false},
        {"\"abc\"", entradaCom(json("abc")), false},
        {"\"\"", entradaCom(json("")), false},
        {"null", entradaCom(json(nullptr)), false},
        {"sem RetornosZelvaro", json{{"CodEstadoDocumento", "2"}, {"NumCDC", ""}}, false},
        {"entrada que nao e objeto", json(7), false},
    };
    const json encabezado = {{"CodMensaje", "100"}, {"DescMensaje", "Lote aceito"}};
    const Desfecho semResposta{100, "100", "108", 1, 1, 1};
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const R roteiro = resposta(encabezado, caso.entrada);

        // Emission.
        limpaPasta();
        foraDeContingencia();
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, roteiro);
        kit::LogCapturado log;
        const json r = emite();
        ASSERT_TRUE(r.is_object());
        if (caso.legivel) {
            // The caller gets the service's receipt with the code as read.
            EXPECT_EQ(desfecho(r, log.novos()), (Desfecho{100, "100", "100", 0, 0, 0}));
        } else {
            EXPECT_EQ(desfecho(r, log.novos()), semResposta);
            ASSERT_EQ(r["ListadoDocumentos"].size(), 1u);
            EXPECT_EQ(r["ListadoDocumentos"][0]["CodEstadoDocumento"], "99");
        }
        EXPECT_EQ(ambiente.py()->contingencia(), 0) << "the service answered the batch";
        EXPECT_EQ(local.livro().size(), 1u) << "the first issue only";
        EXPECT_EQ(arquivosEmErro(), 0u);

        // A pending run.
        limpaPasta();
        umPendenteEmContingencia();
        const auto antes = kit::identidades_pendentes(pasta());
        gerenteGlobal().processaPendentes(0);
        const std::optional<std::string> retorno = gerenteGlobal().retornoUltimaExecucao();
        const auto p = pendentes();
        EXPECT_EQ(p.count("descarte") + p.count("cancelamento"), 0u);
        EXPECT_EQ(arquivosEmErro(), 0u);
        if (caso.legivel) {
            EXPECT_TRUE(p.empty());
            EXPECT_TRUE(retorno && retorno->find("Aprobado") != std::string::npos) << retorno.value_or("<nenhum>");
            EXPECT_NE(retorno.value_or("").find(R"("CodRetorno":"100")"), std::string::npos) << retorno.value_or("");
        } else {
            EXPECT_EQ(kit::identidades_pendentes(pasta()), antes);
            EXPECT_EQ(retorno, std::nullopt);
        }
    }
}

// What each kind of answer does, on emission and in a pending run. A
// readable answer whose batch code is not a success is the service's
// rejection, whatever its list holds: reported as sent, contingency left
// alone, nothing re-issued, the pending files left pending (their
// documents were not judged) with the service's code and text logged and
// alerted once per run. A success without an entry per document, or
// garbage, is no answer: contingency starts, the new DE is re-issued.
TEST_F(EnvioComFalhas, RejeicaoDoLoteNaoEhFaltaDeResposta) {
    struct Caso {
        const char* nome;
        R resposta;
        bool rejeicao;            // else: no answer
        const char* codigo;       // the caller's CodMensaje on emission
        const char* mensagem;     // ... and DescMensaje, for a rejection
    };
    const Caso casos[] = {
        {"300 sem lista", R::json(R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}})"), true, "300", "Rechazado"},
        {"300 lista vazia", R::json(R"({"Encabezado": {"CodMensaje": 300, "DescMensaje": "Rechazado"}, "ListadoDocumentos": []})"),
         true, "300", "Rechazado"},
        {"\"400\" em texto sem lista",
         R::json(R"({"Encabezado": {"CodMensaje": "400", "DescMensaje": "JSON invalido"}})", 400), true, "400", "JSON invalido"},
        {"100 sem entradas", R::json(R"({"Encabezado": {"CodMensaje": 100, "DescMensaje": "ok"}, "ListadoDocumentos": []})"), false,
         "100", nullptr},
        {"lixo", R::lixo(), false, "100", nullptr},
    };
    auto alertasCom = [](const std::string& texto) {
        std::size_t n = 0;
        for (const Alerta& a : alertasGlobais().copia()) n += a.mensagem.find(texto) != std::string::npos ? 1 : 0;
        return n;
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        limpaPasta();

        // Emission.
        ambiente.py()->resetaContingencia();
        ASSERT_EQ(ambiente.py()->contingencia(), 0);
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, caso.resposta);
        const json resposta = emite();
        ASSERT_TRUE(resposta.is_object());
        EXPECT_EQ(resposta["Encabezado"]["CodMensaje"], caso.codigo);
        EXPECT_EQ(local.livro().size(), 1u);
        EXPECT_EQ(arquivosEmErro(), 0u);
        if (caso.rejeicao) {
            EXPECT_EQ(resposta["Encabezado"]["DescMensaje"], caso.mensagem);
            EXPECT_TRUE(resposta["ListadoDocumentos"].empty());
            EXPECT_EQ(ambiente.py()->contingencia(), 0);
            EXPECT_TRUE(pendentes().empty()) << "nothing re-issued, discarded or cancelled";
        } else {
            EXPECT_EQ(codigoRetorno(resposta), "108");
            EXPECT_EQ(ambiente.py()->contingencia(), 1);
            auto p = pendentes();
            EXPECT_EQ(p.size(), 3u);
            EXPECT_EQ(p.count("descarte"), 1u);
            EXPECT_EQ(p.count("cancelamento"), 1u);
        }

        // A pending run: a backlog of two DEs issued while the service was
        // down (each with its discard and cancellation), then this answer
        // for the DEs' batch and for the events' batch.
        limpaPasta();
        const auto backlog = backlogDeDoisDEs(local);
        ASSERT_EQ(backlog.size(), 6u);
        ambiente.py()->resetaContingencia();
        ASSERT_EQ(ambiente.py()->contingencia(), 0);
        local.programa(kit::CAMINHO_EMISSAO_FW, caso.resposta);
        local.programa(kit::CAMINHO_EVENTO, caso.resposta);
        auto lotes = [&local] {
            std::size_t n = 0;
            for (const auto& q : local.requisicoes())
                if (q.caminho == kit::CAMINHO_EMISSAO_FW || q.caminho == kit::CAMINHO_EVENTO) ++n;
            return n;
        };
        const std::size_t lotesAntes = lotes();
        kit::LogCapturado log;
        gerenteGlobal().processaPendentes(0);
        const std::string registros = log.novos();
        EXPECT_EQ(kit::identidades_pendentes(pasta()), backlog);
        EXPECT_EQ(arquivosEmErro(), 0u);
        const std::string recusa = "lote recusado pelo servico: " + std::string(caso.codigo) + " - ";
        std::size_t linhas = 0;
        for (std::size_t p = registros.find(recusa); p != std::string::npos; p = registros.find(recusa, p + 1)) ++linhas;
        if (caso.rejeicao) {
            // Two batches (the DEs, the events) refused alike: one line, one alert.
            EXPECT_EQ(linhas, 1u);
            EXPECT_NE(registros.find(recusa + caso.mensagem), std::string::npos);
            EXPECT_EQ(alertasCom(formata_texto("recusado pelo servico (%s - %s)", caso.codigo, caso.mensagem)), 1u);
            EXPECT_EQ(ambiente.py()->contingencia(), 0);
        } else {
            EXPECT_EQ(linhas, 0u);
            EXPECT_EQ(ambiente.py()->contingencia(), 1);
        }
        EXPECT_EQ(lotes() - lotesAntes, 2u) << "the DEs' batch and the events' batch";
    }
}

// Entries are matched to the documents sent by the CDC they name, and an
// entry's code reaches the caller as the library read it. A DE the answer
// says nothing sure about (no entry of its own, entries that disagree, an
// acceptance under a header that rejects the batch) takes the road of an
// emission without answer: issued in contingency (108), the first number's
// discard and its CDC's cancellation pending; never a 100 for the caller.
// The stand-in's ledger: the first issue arrived once.
TEST_F(EnvioComFalhas, EmissaoCasaAsEntradasPeloCDC) {
    using E = R::Entradas;
    struct Caso {
        const char* nome;
        R resposta;
        bool aceito;
        bool contingencia;  // the state's, afterwards
    };
    const Caso casos[] = {
        {"entradas normais", R::comEntradas(E::Normais), true, false},
        {"invertidas", R::comEntradas(E::Invertidas), true, false},
        {"rodadas", R::comEntradas(E::Rodadas), true, false},
        {"uma entrada a mais, de outro CDC", R::comEntradas(E::UmaAMais), true, false},
        {"cada entrada duas vezes", R::comEntradas(E::Duplicadas), true, false},
        {"codigo \"+100\"", R::comEntradas(E::CodigoComSinal), true, false},
        {"codigo 100.0", R::comEntradas(E::CodigoDecimal), true, false},
        {"entrada so de outro CDC", R::comEntradas(E::OutroCDC), false, false},
        {"duas entradas que discordam", R::comEntradas(E::Discordantes), false, false},
        {"cabecalho 300 com entrada 100", R::comEntradas(E::CabecalhoRecusa), false, false},
        {"documento tomado e conexao derrubada", R::derruba(), false, true},
    };
    // Each row on its own: a failed assertion ends its row only.
    auto verifica = [this](const Caso& caso) {
        limpaPasta();
        foraDeContingencia();
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, caso.resposta);

        const json r = emite();

        const auto livro = local.livro();
        ASSERT_EQ(livro.size(), 1u);
        const std::string primeiro = livro.begin()->first.substr(3);
        EXPECT_EQ(livro.begin()->second.recebido, 1u);
        EXPECT_EQ(livro.begin()->second.processado, 1u);
        ASSERT_EQ(r["ListadoDocumentos"].size(), 1u) << r.dump();
        const json& recibo = r["ListadoDocumentos"][0];
        auto p = pendentes();
        if (caso.aceito) {
            EXPECT_EQ(r["Encabezado"]["CodMensaje"], "100");
            EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "100");
            EXPECT_EQ(recibo["NumCDC"], primeiro);
            EXPECT_TRUE(p.empty());
        } else {
            EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "108");
            EXPECT_EQ(recibo["CodEstadoDocumento"], "99");
            EXPECT_NE(recibo["NumCDC"], primeiro);
            ASSERT_EQ(p.size(), 3u);
            ASSERT_EQ(p.count("DE"), 1u);
            EXPECT_EQ(p.find("DE")->second["EnvioPY"]["IdDocumento"]["DescCDC"], recibo["NumCDC"]);
            ASSERT_EQ(p.count("cancelamento"), 1u);
            EXPECT_EQ(p.find("cancelamento")->second["DatosEventoEspecifico"]["EventoCancelacion"]["NumCDC"], primeiro);
            ASSERT_EQ(p.count("descarte"), 1u);
            EXPECT_EQ(p.find("descarte")->second["DatosEventoEspecifico"]["EventoInutilizacion"]["NumDocumentoInicial"],
                      std::stoi(primeiro.substr(17, 7)));
        }
        EXPECT_EQ(arquivosEmErro(), 0u);
        EXPECT_EQ(ambiente.py()->contingencia(), caso.contingencia ? 1 : 0);
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        verifica(caso);
    }
}

// A pending run of six DEs, three of which the service refuses, meets
// each way of laying out the entries. A file leaves the folder only
// through its own entry: accepted under a header that does not reject, or
// into "Erro" with its own refusal. A document no entry names, or named by
// entries that disagree, or accepted under a header that rejects, stays
// pending. Each document reached the service once; the caller's answer
// has the codes as read.
TEST_F(EnvioComFalhas, PendentesSaemSoPelaPropriaEntrada) {
    using E = R::Entradas;
    enum class Desfecho { PorEntrada, Ficam, RecusadosSaem };
    struct Caso {
        const char* nome;
        std::optional<E> entradas;  // nothing: the documents taken and the connection reset
        Desfecho desfecho;
    };
    const Caso casos[] = {
        {"entradas normais", E::Normais, Desfecho::PorEntrada},
        {"invertidas", E::Invertidas, Desfecho::PorEntrada},
        {"rodadas", E::Rodadas, Desfecho::PorEntrada},
        {"uma entrada a mais, de outro CDC", E::UmaAMais, Desfecho::PorEntrada},
        {"cada entrada duas vezes", E::Duplicadas, Desfecho::PorEntrada},
        {"codigos \"+100\"", E::CodigoComSinal, Desfecho::PorEntrada},
        {"codigos 100.0", E::CodigoDecimal, Desfecho::PorEntrada},
        {"entradas de outros CDCs", E::OutroCDC, Desfecho::Ficam},
        {"entradas que discordam", E::Discordantes, Desfecho::Ficam},
        {"cabecalho 300", E::CabecalhoRecusa, Desfecho::RecusadosSaem},
        {"documentos tomados e conexao derrubada", std::nullopt, Desfecho::Ficam},
    };
    auto verifica = [this](const Caso& caso) {
        limpaPasta();
        const std::vector<std::string> cdcs = pendentesEmContingencia(6);
        ASSERT_EQ(cdcs.size(), 6u);
        const std::set<std::string> recusados = {cdcs[0], cdcs[2], cdcs[4]};
        const std::set<std::string> aceitos = {cdcs[1], cdcs[3], cdcs[5]};
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, caso.entradas ? R::comEntradas(*caso.entradas, recusados) : R::derruba());

        gerenteGlobal().processaPendentes(0);

        const auto livro = local.livro();
        EXPECT_EQ(livro.size(), 6u);
        for (const std::string& cdc : cdcs) EXPECT_EQ(livro.at("DE " + cdc).recebido, 1u) << cdc;
        std::set<std::string> ficam;
        for (const auto& [identidade, arquivos] : kit::identidades_pendentes(pasta())) ficam.insert(identidade.substr(3));
        std::set<std::string> erro;
        for (const auto& [cdc, nota] : emErro()) {
            erro.insert(cdc);
            EXPECT_EQ(nota, "<Resultado><Codigo>1001</Codigo><Mensagem>Rechazado</Mensagem></Resultado>") << cdc;
        }
        switch (caso.desfecho) {
            case Desfecho::PorEntrada:
                EXPECT_TRUE(ficam.empty());
                EXPECT_EQ(erro, recusados);
                EXPECT_EQ(codigosDaExecucao(),
                          (std::vector<std::string>{"100", "100", "100", "1001", "1001", "1001"}));
                break;
            case Desfecho::Ficam:
                EXPECT_EQ(ficam, std::set<std::string>(cdcs.begin(), cdcs.end()));
                EXPECT_TRUE(erro.empty());
                EXPECT_TRUE(codigosDaExecucao().empty());
                break;
            case Desfecho::RecusadosSaem:
                EXPECT_EQ(ficam, aceitos);
                EXPECT_EQ(erro, recusados);
                EXPECT_EQ(codigosDaExecucao(), (std::vector<std::string>{"1001", "1001", "1001"}));
                break;
        }
        const auto p = pendentes();
        EXPECT_EQ(p.count("descarte") + p.count("cancelamento"), 0u) << "a pending run stores no events";
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        verifica(caso);
    }
}

// A connection this thread reused from an earlier query dies after the
// request went out, before any byte of the answer. The HTTP layer does
// not send the documents again on a new connection: the service received
// them once (it would refuse them the second time, as a CDC it holds), and
// the log has one call. An emission takes the road of no answer; a
// pending run leaves its batch pending.
TEST_F(EnvioComFalhas, ConexaoReaproveitadaQueCaiNaoReenvia) {
    const std::string chamada = "Chamando serviço ";
    auto chamadas = [&chamada](const std::string& registros, const std::string& url) {
        std::size_t n = 0;
        for (std::size_t p = registros.find(chamada + url); p != std::string::npos; p = registros.find(chamada + url, p + 1))
            ++n;
        return n;
    };
    auto emissao = [&] {
        limpaPasta();
        foraDeContingencia();
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, {R::derruba(), R::recusandoRepetidos()});
        consultaAntes(local);
        kit::LogCapturado log;

        const json r = emite();

        EXPECT_EQ(requisicoesA(local, kit::CAMINHO_EMISSAO_FW), 1u);
        const auto livro = local.livro();
        ASSERT_EQ(livro.size(), 1u);
        EXPECT_EQ(livro.begin()->second.recebido, 1u);
        EXPECT_EQ(chamadas(log.novos(), local.url(kit::CAMINHO_EMISSAO_FW)), 1u);
        EXPECT_EQ(codigoRetorno(r), "108");
        const auto p = pendentes();
        EXPECT_EQ(p.size(), 3u);
        EXPECT_EQ(p.count("cancelamento"), 1u);
        EXPECT_EQ(arquivosEmErro(), 0u);
    };
    auto execucao = [&] {
        limpaPasta();
        const std::vector<std::string> cdcs = pendentesEmContingencia(6);
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, {R::derruba(), R::recusandoRepetidos()});
        consultaAntes(local);
        kit::LogCapturado log;

        gerenteGlobal().processaPendentes(0);

        EXPECT_EQ(requisicoesA(local, kit::CAMINHO_EMISSAO_FW), 1u);
        const auto livro = local.livro();
        for (const std::string& cdc : cdcs) EXPECT_EQ(livro.at("DE " + cdc).recebido, 1u) << cdc;
        EXPECT_EQ(chamadas(log.novos(), local.url(kit::CAMINHO_EMISSAO_FW)), 1u);
        EXPECT_EQ(kit::identidades_pendentes(pasta()).size(), 6u);
        EXPECT_EQ(arquivosEmErro(), 0u);
    };
    {
        SCOPED_TRACE("emissao");
        emissao();
    }
    {
        SCOPED_TRACE("execucao de pendentes");
        execucao();
    }
}

// An invoice of `itens` items, each the reference invoice's first one,
// with totals and payment to match.
std::string factura_com_itens(std::size_t itens) {
    const auto n = static_cast<long long>(itens);
    return teste_de::factura_com([n](json& e) {
        const json item = e["DatosItem"][0];
        e["DatosItem"] = json::array();
        for (long long i = 0; i < n; ++i) e["DatosItem"].push_back(item);
        auto vezes = [n](long long v) { return std::to_string(v * n); };
        json& t = e["Totales"];
        t["MonSubTotalIVA5"] = "0";
        t["MonLiquidacionIVA5"] = "0";
        t["MonBaseGravadaIVA5"] = "0";
        t["MonSubTotalIVA10"] = t["MonTotalOperacion"] = t["MonTotalGeneral"] = vezes(110000);
        t["MonLiquidacionIVA10"] = t["MonTotalLiquidacionIVA"] = vezes(10000);
        t["MonBaseGravadaIVA10"] = t["MonTotalBaseImponibleIVA"] = vezes(100000);
        e["DatosPago"]["DatosTipoPagoContado"][0]["MonPago"] = vezes(110000);
    });
}

// A healthy service is answered. The first sale after a pause longer than
// the service's idle close (a close_notify, a bare FIN or a reset), an
// invoice of over 1 MiB at a service that answers 417 to "Expect:
// 100-continue", and a sale at a service that would take HTTP/2: each is
// accepted (100), reaches the service once, and leaves nothing pending and
// the state out of contingency.
TEST_F(EnvioComFalhas, ServicoSaudavelNaoLevaAContingencia) {
    using F = kit::ServicoLocal::Fechamento;
    struct Caso {
        const char* nome;
        kit::ServicoLocal::Opcoes opcoes;
        bool pausa;   // the second sale waits past the idle close
        bool grande;  // the second sale is an invoice of over 1 MiB
    };
    auto opcoes = [](auto&& altera) {
        kit::ServicoLocal::Opcoes o;
        o.ociosoSegundos = 1;
        altera(o);
        return o;
    };
    const Caso casos[] = {
        {"pausa, close_notify", opcoes([](auto& o) { o.fechamento = F::CloseNotify; }), true, false},
        {"pausa, FIN", opcoes([](auto& o) { o.fechamento = F::Fin; }), true, false},
        {"pausa, reset", opcoes([](auto& o) { o.fechamento = F::Rst; }), true, false},
        {"417 a Expect", opcoes([](auto& o) { o.recusaExpect = true; }), false, true},
        {"HTTP/2 oferecido", opcoes([](auto& o) { o.ofereceH2 = true; }), false, false},
    };
    const std::string grande = factura_com_itens(2500);
    auto verifica = [&](const Caso& caso) {
        limpaPasta();
        foraDeContingencia();
        kit::ServicoLocal local(caso.opcoes);
        local.apontaConfiguracao(configuracaoGlobal());
        EXPECT_EQ(codigoRetorno(emite()), "100");
        if (caso.pausa && caso.opcoes.fechamento == F::CloseNotify) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        } else if (caso.pausa) {
            // Every connection of the first sale closed by the stand-in.
            for (int i = 0; i < 500 && (local.fechadasOciosas() == 0 || local.conexoesAbertas() > 0); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GT(local.fechadasOciosas(), 0u);
            ASSERT_EQ(local.conexoesAbertas(), 0u);
        }
        const std::optional<std::string> r = emiteDocumento(caso.grande ? grande.c_str() : teste_de::factura().c_str(), nullptr);
        EXPECT_EQ(codigoRetorno(r ? json::parse(*r, nullptr, false) : json()), "100");

        const auto livro = local.livro();
        EXPECT_EQ(livro.size(), 2u);
        for (const auto& [identidade, lancamento] : livro) {
            EXPECT_EQ(lancamento.recebido, 1u) << identidade;
            EXPECT_EQ(lancamento.processado, 1u) << identidade;
        }
        if (caso.grande) {
            std::size_t maior = 0;
            for (const auto& q : local.requisicoes()) {
                maior = std::max(maior, q.corpo.size());
                EXPECT_EQ(q.cabecalho("Expect"), std::nullopt);
            }
            EXPECT_GT(maior, std::size_t{1} << 20);
        }
        EXPECT_TRUE(pendentes().empty());
        EXPECT_EQ(arquivosEmErro(), 0u);
        EXPECT_EQ(ambiente.py()->contingencia(), 0);
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        verifica(caso);
    }
}

// A pending run of DEs, cancellations and discards meets event answers
// laid out in other orders. Cancellations are answered by the CDC their
// entries name. The discards' entries name nothing: they pair with the
// discards, in order among them, only while the answer keeps the order of
// the request; otherwise the discards stay pending. No discard the service
// refused leaves the folder, none it accepted goes to "Erro", and each
// document reached the service once.
TEST_F(EnvioComFalhas, DescarteSoSaiPelaPropriaEntrada) {
    using E = R::Entradas;
    const std::pair<const char*, E> casos[] = {
        {"na ordem enviada", E::Normais},
        {"invertidas", E::Invertidas},
        {"rodadas", E::Rodadas},
        {"nomeadas primeiro", E::NomeadasPrimeiro},
    };
    auto identidadesEmErro = [this] {
        std::map<std::string, std::size_t> r;
        const std::string erro = pasta() + "/Erro";
        if (!std::filesystem::exists(erro)) return r;
        for (const std::string& nome : kit::lista(erro)) {
            const std::string texto = kit::le_arquivo(erro + "/" + nome);
            ++r[kit::identidade_documento(texto.substr(0, texto.find("\n<Resultado>")))];
        }
        return r;
    };
    auto verifica = [&](E entradas) {
        limpaPasta();
        // Three invoices at a service that answers 500: each pending with
        // the discard of its first number and the cancellation of that CDC.
        std::map<std::string, std::size_t> antes;
        {
            kit::ServicoLocal fora;
            fora.apontaConfiguracao(configuracaoGlobal());
            fora.programa(kit::CAMINHO_EMISSAO_FW, R::vazia(500));
            for (int i = 0; i < 3; ++i) {
                ambiente.py()->resetaContingencia();
                EXPECT_EQ(codigoRetorno(emite()), "108");
            }
            antes = kit::identidades_pendentes(pasta());
        }
        foraDeContingencia();
        std::vector<std::string> descartes, cancelamentos, des;
        for (const auto& [identidade, n] : antes) {
            if (identidade.rfind("inutilizacao ", 0) == 0) descartes.push_back(identidade);
            if (identidade.rfind("cancelamento ", 0) == 0) cancelamentos.push_back(identidade);
            if (identidade.rfind("DE ", 0) == 0) des.push_back(identidade);
        }
        ASSERT_EQ(descartes.size(), 3u);
        ASSERT_EQ(cancelamentos.size(), 3u);
        ASSERT_EQ(des.size(), 3u);
        // One discard and one cancellation refused; the CDC is what a cancellation's entry names.
        const std::string descarteRecusado = descartes[1];
        const std::string cancelamentoRecusado = cancelamentos[0];
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EVENTO,
                       R::comEntradas(entradas, {descarteRecusado, cancelamentoRecusado.substr(13)}));

        gerenteGlobal().processaPendentes(0);

        const auto livro = local.livro();
        EXPECT_EQ(livro.size(), 9u);
        for (const auto& [identidade, lancamento] : livro) EXPECT_EQ(lancamento.recebido, 1u) << identidade;
        const auto ficam = kit::identidades_pendentes(pasta());
        const auto erro = identidadesEmErro();
        // Cancellations by their own entry, whatever the layout.
        EXPECT_EQ(erro.count(cancelamentoRecusado), 1u);
        for (const std::string& c : cancelamentos) EXPECT_EQ(ficam.count(c), 0u) << c;
        for (const std::string& d : des) EXPECT_EQ(ficam.count(d), 0u) << d;
        if (entradas == E::Normais) {
            EXPECT_EQ(erro, (std::map<std::string, std::size_t>{{descarteRecusado, 1}, {cancelamentoRecusado, 1}}));
            EXPECT_TRUE(ficam.empty());
        } else {
            EXPECT_EQ(erro, (std::map<std::string, std::size_t>{{cancelamentoRecusado, 1}}));
            std::map<std::string, std::size_t> esperados;
            for (const std::string& d : descartes) esperados[d] = 1;
            EXPECT_EQ(ficam, esperados);
        }
    };
    for (const auto& [nome, entradas] : casos) {
        SCOPED_TRACE(nome);
        verifica(entradas);
    }
}

// The service down, then back. With AUTO_INCREMENTO 0 the caller numbers
// the invoice, and its re-issue in contingency keeps that number and its
// CDC: nothing voids it, and the service receives the sale once and no
// event. With AUTO_INCREMENTO 1 the re-issue takes the next number, and
// the first number's discard and its CDC's cancellation go out with it.
TEST_F(EnvioComFalhas, ReemissaoQueGuardaONumeroNaoAnulaAVenda) {
    auto verifica = [this](const char* autoIncremento) {
        const bool numera = autoIncremento[0] == '1';
        limpaPasta();
        foraDeContingencia();
        configuracaoGlobal().gravaValor("AUTO_INCREMENTO", autoIncremento);
        kit::PortaRecusada fora;
        configuracaoGlobal().gravaValor("URLEmisionFW", fora.url(kit::CAMINHO_EMISSAO_FW).c_str());

        const json r = emite();
        ASSERT_EQ(codigoRetorno(r), "108");
        const std::string venda = r["ListadoDocumentos"][0]["NumCDC"];
        auto p = pendentes();
        ASSERT_EQ(p.count("DE"), 1u);
        EXPECT_EQ(p.find("DE")->second["EnvioPY"]["IdDocumento"]["DescCDC"], venda);
        std::set<std::string> esperados = {"DE " + venda};
        if (numera) {
            ASSERT_EQ(p.size(), 3u);
            const json& cancelamento = p.find("cancelamento")->second;
            const std::string primeiro = cancelamento["DatosEventoEspecifico"]["EventoCancelacion"]["NumCDC"];
            EXPECT_NE(primeiro, venda);
            esperados.insert(kit::identidade_documento(cancelamento.dump()));
            esperados.insert(kit::identidade_documento(p.find("descarte")->second.dump()));
            EXPECT_EQ(p.find("descarte")->second["DatosEventoEspecifico"]["EventoInutilizacion"]["NumDocumentoInicial"], 42);
            EXPECT_EQ(venda.substr(17, 7), numero(43));
        } else {
            EXPECT_EQ(p.size(), 1u) << "no discard of its number, no cancellation of its CDC";
            EXPECT_EQ(venda.substr(17, 7), "0000001");
        }

        // The service is back.
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        foraDeContingencia();
        gerenteGlobal().processaPendentes(0);

        std::set<std::string> recebidos;
        for (const auto& [identidade, lancamento] : local.livro()) {
            EXPECT_EQ(lancamento.recebido, 1u) << identidade;
            recebidos.insert(identidade);
        }
        EXPECT_EQ(recebidos, esperados);
        EXPECT_TRUE(pendentes().empty());
        EXPECT_EQ(arquivosEmErro(), 0u);
    };
    for (const char* autoIncremento : {"0", "1"}) {
        SCOPED_TRACE(std::string("AUTO_INCREMENTO ") + autoIncremento);
        verifica(autoIncremento);
    }
}

// A readable answer is read whatever its status or its pace: the DE is
// accepted at once, nothing is pending.
TEST_F(EnvioComFalhas, RespostaLegivelEhLidaQualquerQueSejaOStatus) {
    struct Caso {
        const char* nome;
        R resposta;
    };
    const Caso casos[] = {
        {"500 com recibos", R::padrao(500)},
        {"lenta", R::lenta(std::chrono::milliseconds(1500))},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        kit::ServicoLocal local;
        local.apontaConfiguracao(configuracaoGlobal());
        local.programa(kit::CAMINHO_EMISSAO_FW, caso.resposta);
        const json resposta = emite();
        EXPECT_EQ(resposta["Encabezado"]["CodMensaje"], "100");
        EXPECT_EQ(codigoRetorno(resposta), "100");
        EXPECT_TRUE(pendentes().empty());
        const auto livro = local.livro();
        ASSERT_EQ(livro.size(), 1u);
        EXPECT_EQ(livro.begin()->second.processado, 1u);
        EXPECT_EQ(ambiente.py()->contingencia(), 0);
    }
}

// The number of a new invoice the service accepted (0 when it was not).
unsigned long numero_aceito(const json& resposta) {
    const json::json_pointer p("/ListadoDocumentos/0/RetornosZelvaro/0/CodRetorno");
    if (!resposta.contains(p) || resposta.at(p) != "100") {
        ADD_FAILURE() << "not accepted: " << resposta.dump();
        return 0;
    }
    return std::stoul(resposta["ListadoDocumentos"][0]["NumCDC"].get<std::string>().substr(17, 7));
}

// Numbering that cannot go on: the invoice is refused with that cause
// before anything is sent, and no number is used, so once numbering works
// again the next invoice gets the number after the last one accepted. The
// journal of unsettled numbers cannot be written; another process keeps
// the numbering lock (stopped in a debugger), and the invoice waits for it
// no longer than its bound.
TEST_F(EnvioComFalhas, NumeracaoImpedidaRecusaSemEnviarNemGastarNumero) {
    struct Caso {
        const char* nome;
        const char* causa;
        std::function<std::function<void()>()> impede;  // gives what frees it again
    };
    const Caso casos[] = {
        {"journal not writable", "No se pudo guardar el número del documento: almacén de numeración no escribible.",
         [] {
             const std::string diario = diario_numeracao().caminho();
             EXPECT_EQ(std::rename(diario.c_str(), (diario + ".guardado").c_str()), 0);
             EXPECT_EQ(::mkdir(diario.c_str(), 0700), 0);
             return std::function<void()>([diario] {
                 EXPECT_EQ(::rmdir(diario.c_str()), 0);
                 EXPECT_EQ(std::rename((diario + ".guardado").c_str(), diario.c_str()), 0);
             });
         }},
        {"lock held by another process",
         "No se pudo tomar el número del documento: la numeración está ocupada por otro proceso.",
         [] {
             ReservaNumeroNF::defineEsperaMaxima(std::chrono::milliseconds(400));
             // Another open of the lock file stands for the other process.
             const int outro = ::open(trava_numeracao().caminho().c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_GE(outro, 0);
             EXPECT_EQ(::flock(outro, LOCK_EX), 0);
             return std::function<void()>([outro] {
                 ::close(outro);
                 ReservaNumeroNF::defineEsperaMaxima(std::chrono::seconds(30));
             });
         }},
    };
    kit::ServicoLocal local;
    local.apontaConfiguracao(configuracaoGlobal());
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const unsigned long aceito = numero_aceito(emite());
        const std::function<void()> libera = caso.impede();
        const auto livroAntes = local.livro();
        const auto inicio = std::chrono::steady_clock::now();
        const json recusado = emite();
        const auto esperou = std::chrono::steady_clock::now() - inicio;
        libera();
        ASSERT_TRUE(recusado.contains("ListadoDocumentos")) << recusado.dump();
        const json& retorno = recusado["ListadoDocumentos"][0]["RetornosZelvaro"][0];
        EXPECT_EQ(retorno["CodRetorno"], "999");
        EXPECT_EQ(retorno["DescRetorno"],
                  std::string("No fue posible validar las descripciones auxiliares del documentos. ") + caso.causa);
        EXPECT_LT(esperou, std::chrono::seconds(10));
        EXPECT_EQ(local.livro().size(), livroAntes.size()) << "nothing reaches the service";
        EXPECT_TRUE(pendentes().empty());
        EXPECT_EQ(numero_aceito(emite()), aceito + 1);
    }
}

// 401 and 403: the DE takes the contingency road, and the refused token
// leaves the settings file, so the next process asks for a new one.
TEST_F(EnvioComFalhas, TokenRecusadoNaoVoltaNoProximoProcesso) {
    ConfiguracaoEmissao& g = configuracaoGlobal();
    g.defineArquivo(ARQUIVO_CONFIGURACAO);
    g.gravaValor("RUC", "1234567");
    g.gravaValor("CODIGOINTEGRACION", "42");
    g.gravaValor("CRYPTO.ClavePartner", "parceiro-secreto");
    g.gravaValor("CRYPTO.ClaveAcceso", "chave-de-acesso-secreta");
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        reinicia_estado_token();
        g.gravaValor(std::string("CRYPTO.") + NOME_TOKEN, "NULL");
        ambiente.py()->resetaContingencia();
        kit::ServicoLocal local;
        local.apontaConfiguracao(g);
        ASSERT_TRUE(g.salvaArquivo());
        const std::string recusado = "recusado" + std::to_string(status);
        const std::string novo = "novo" + std::to_string(status);
        local.programa(kit::CAMINHO_TOKEN, R::json(json{{"accessToken", recusado}, {"refreshToken", "r"}}.dump()));
        local.programa(kit::CAMINHO_EMISSAO_FW, R::json(R"({"Message": "Authorization has been denied."})", status));

        const json resposta = emite();
        EXPECT_EQ(codigoRetorno(resposta), "108");
        EXPECT_EQ(pendentes().size(), 3u);
        EXPECT_EQ(arquivosEmErro(), 0u);
        auto emissoes = [&local] {
            std::vector<kit::RequisicaoGravada> r;
            for (auto& q : local.requisicoes())
                if (q.caminho == kit::CAMINHO_EMISSAO_FW) r.push_back(q);
            return r;
        };
        ASSERT_EQ(emissoes().size(), 1u);
        EXPECT_EQ(emissoes()[0].cabecalho("Authorization"), recusado);

        // What the next process finds in the file.
        Configuracao arquivo(ARQUIVO_CONFIGURACAO);
        ASSERT_TRUE(arquivo.carregaArquivo());
        EXPECT_EQ(arquivo.pegaValor("RUC"), "1234567");
        EXPECT_FALSE(arquivo.pegaValor(NOME_TOKEN));
        EXPECT_FALSE(token_utilizavel(arquivo));

        // A new process (nothing remembered) asks for a token and uses it.
        reinicia_estado_token();
        ambiente.py()->resetaContingencia();
        local.programa(kit::CAMINHO_TOKEN, R::json(json{{"accessToken", novo}, {"refreshToken", "r"}}.dump()));
        local.programa(kit::CAMINHO_EMISSAO_FW, R::padrao());
        EXPECT_EQ(codigoRetorno(emite()), "100");
        ASSERT_EQ(emissoes().size(), 2u);
        EXPECT_EQ(emissoes()[1].cabecalho("Authorization"), novo);
        for (const std::string& nome : kit::lista(pasta()))
            if (nome != "Erro") std::filesystem::remove(pasta() + "/" + nome);
    }
}

}  // namespace
