// One request to the issuing service is one object of a request class:
// documents are queued as DadosItem records, NfeWS::executa completes the
// client (time-outs, the "Authorization" line) and sends, and the reply
// becomes a small tree of named text nodes (ItemRetorno) under raiz().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class ClienteHttpJson;

struct DadosItem {
    std::string Documento;
    std::optional<std::string> Parametros;
};

class ItemRetorno {
public:
    ItemRetorno() = default;
    ItemRetorno(ItemRetorno* pai, std::optional<std::string> nome, std::optional<std::string> valor)
        : pai_(pai), nome_(std::move(nome)), valor_(std::move(valor)) {}
    ItemRetorno(const ItemRetorno&) = delete;
    ItemRetorno& operator=(const ItemRetorno&) = delete;

    ItemRetorno* adicionaFilho(std::optional<std::string> nome, std::optional<std::string> valor);
    // The first child with exactly this name (nameless children skipped).
    ItemRetorno* buscaFilho(std::string_view nome) const;
    // Drops the node's texts and every child.
    void libera();

    ItemRetorno* pai() const { return pai_; }
    const std::optional<std::string>& nome() const { return nome_; }
    const std::optional<std::string>& valor() const { return valor_; }
    const std::vector<std::unique_ptr<ItemRetorno>>& filhos() const { return filhos_; }
    ItemRetorno* primeiroFilho() const { return filhos_.empty() ? nullptr : filhos_.front().get(); }
    std::int32_t posicao() const { return posicao_; }
    void definePosicao(std::int32_t posicao) { posicao_ = posicao; }

private:
    ItemRetorno* pai_ = nullptr;
    std::optional<std::string> nome_;
    std::optional<std::string> valor_;
    std::vector<std::unique_ptr<ItemRetorno>> filhos_;
    std::int32_t posicao_ = 0;
};

class NfeWS {
public:
    explicit NfeWS(const char* nomeServico) : nomeServico_(nomeServico) {}
    virtual ~NfeWS() = default;
    NfeWS(const NfeWS&) = delete;
    NfeWS& operator=(const NfeWS&) = delete;

    // 1 when a reply was received and read, else 0: no reply, or a reply
    // that is not a readable service answer (then the tree stays empty
    // and the caller treats the request as unanswered, like a time-out).
    int executa(void* ignorado, ClienteHttpJson& cliente);
    // Builds the reply tree: 1 when the reply is a readable service
    // answer, 0 (nothing built) when it is not.
    virtual int trataRetorno(const std::string& resposta) = 0;
    // 1 when the HTTP request succeeded, -4 when it failed, -1 for a
    // query document that cannot be read.
    virtual int enviaWS(ClienteHttpJson& cliente, std::optional<std::string>& resposta) = 0;
    // The queued documents joined with ","; nothing when none is queued.
    std::optional<std::string> obtemDocumentos();

    void adicionaItem(DadosItem item) { itens_.push_back(std::move(item)); }
    const std::vector<DadosItem>& itens() const { return itens_; }
    ItemRetorno& raiz() { return raiz_; }
    const char* nomeServico() const { return nomeServico_; }
    std::int32_t tentativas() const { return tentativas_; }
    void defineTentativas(std::int32_t tentativas) { tentativas_ = tentativas; }

protected:
    // Logs a failed transfer and gives -4.
    int falhaEnvio(const ClienteHttpJson& cliente, std::uint32_t codigo) const;

    const char* nomeServico_;
    std::int32_t tentativas_ = 3;
    // HTTP status of the reply being read (0 when unknown).
    long statusHttp_ = 0;
    std::vector<DadosItem> itens_;
    ItemRetorno raiz_;
};

// The issuing requests: a POST of the joined documents, "Informacoes"
// added when they are one JSON object, wrapped in the class's format; the
// reply's receipt list read into the tree. A reply is readable when it is
// a JSON object whose "Encabezado" holds a batch code that
// le_codigo_servico_json reads (its "DescMensaje", when missing, is an
// empty text). With a success code (100 or 0) it must also hold a receipt list with an entry for every document sent;
// any other code is the service's rejection of the batch, whatever its
// list holds. Whatever its HTTP status, nothing else is an answer about
// the documents.
class RequisicaoEmissao : public NfeWS {
public:
    RequisicaoEmissao(const char* nomeServico, const char* formato, const char* lista)
        : NfeWS(nomeServico), formato_(formato), lista_(lista) {}
    int trataRetorno(const std::string& resposta) override;
    int enviaWS(ClienteHttpJson& cliente, std::optional<std::string>& resposta) override;
    // The body enviaWS sends.
    std::string corpo();
    // How many documents the queued items hold: one per item, or, for the
    // batch classes, one per element of an item that is a JSON array.
    std::size_t documentosEnviados() const;

private:
    const char* formato_;  // "[%s]" or "%s"
    const char* lista_;    // "/ListadoDocumentos" or "/ListadoEventos"
};

class ZelvaroExecuteEmissao : public RequisicaoEmissao {
public:
    ZelvaroExecuteEmissao() : RequisicaoEmissao("ZelvaroExecuteEmissao", "[%s]", "/ListadoDocumentos") {}
};
class ZelvaroExecuteEmissaoEnvioPY : public RequisicaoEmissao {
public:
    ZelvaroExecuteEmissaoEnvioPY() : RequisicaoEmissao("ZelvaroExecuteEmissaoEnvioPY", "[%s]", "/ListadoDocumentos") {}
};
class ZelvaroExecuteEmissaoLote : public RequisicaoEmissao {
public:
    ZelvaroExecuteEmissaoLote() : RequisicaoEmissao("ZelvaroExecuteEmissaoLote", "%s", "/ListadoDocumentos") {}
};
class ZelvaroExecuteEvento : public RequisicaoEmissao {
public:
    ZelvaroExecuteEvento() : RequisicaoEmissao("ZelvaroExecuteEvento", "[%s]", "/ListadoEventos") {}
};
class ZelvaroExecuteEventoLote : public RequisicaoEmissao {
public:
    ZelvaroExecuteEventoLote() : RequisicaoEmissao("ZelvaroExecuteEventoLote", "%s", "/ListadoEventos") {}
};

// The document query: a GET whose query is built from "Filtros" and
// "Parametros" (values percent-encoded). Its list holds whatever the
// query found, so any length is readable; a success code still needs the
// list, a rejection does not.
class ZelvaroExecuteConsulta : public NfeWS {
public:
    ZelvaroExecuteConsulta() : NfeWS("ZelvaroExecuteConsulta") {}
    int trataRetorno(const std::string& resposta) override;
    int enviaWS(ClienteHttpJson& cliente, std::optional<std::string>& resposta) override;
    // The query text of a query document; nothing (logged) when a member
    // is missing or of another type.
    std::optional<std::string> montaConsulta(const std::string& documento) const;
};

// Reference data: a GET carrying the document as body; the reply is kept
// whole, not parsed, except that a status outside 2xx with a body that is
// not JSON (an error page) is no answer.
class ZelvaroExecuteConsultaZelvaro : public NfeWS {
public:
    ZelvaroExecuteConsultaZelvaro() : NfeWS("ZelvaroExecuteConsultaZelvaro") {}
    int trataRetorno(const std::string& resposta) override;
    int enviaWS(ClienteHttpJson& cliente, std::optional<std::string>& resposta) override;
};

// A code the service wrote (a batch's "CodMensaje", a receipt's
// "CodRetorno"): a whole number within 32 bits, as text (blanks around it,
// a sign, the digits, a fraction of zeros only: " +100.0 " is 100) or as a
// JSON number with no fraction. Anything else ("1e2", "100abc", "100.5",
// "", null, true) is no code at all.
std::optional<std::int32_t> le_codigo_servico(std::string_view texto);
std::optional<std::int32_t> le_codigo_servico_json(const nlohmann::json& valor);

// Percent-encoding of a query value (letters, digits and "-._~" kept).
std::string codifica_url(std::string_view valor);
