// The command layer between the exports and the manager: a caller's
// document (and its parameters) becomes one request item of the
// "documento" command, whose documents go to the manager's sending run;
// the answer is the JSON text the caller receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ContextoComando;

// One row of the command table.
struct Comando {
    const char* nome;
    int (*processa)(ContextoComando& contexto);  // the command's code; nullptr: nothing to run
    int (*valida)(std::string_view texto);       // 1 when the text suits the command, else 0
};

// The six rows, in table order: "ping", "configura", "log", "uf",
// "documento", "erro".
std::span<const Comando> tabela_comandos();
// The row of that name, or nullptr.
const Comando* busca_comando(std::string_view nome);

// One request or response item. A document request keeps the caller's
// document and parameters as fields of their own, so no caller text can
// change where one ends and the next begins.
struct ItemComando {
    std::string nome;  // "documento" on request items, empty on response items
    // Request: the caller's document, its parameters (plain or Base64,
    // the Base64 ones win) and, for the other commands, an XML text.
    std::optional<std::string> documento;
    std::optional<std::string> parametros;
    std::optional<std::string> parametros64;
    std::string requisicao;
    // 1 when a request item is made, 0 once handled; on response items the
    // command's code.
    std::uint32_t codigo = 0;
    std::string resposta;
};

// One command run.
class ContextoComando {
public:
    ContextoComando() = default;
    ContextoComando(const ContextoComando&) = delete;
    ContextoComando& operator=(const ContextoComando&) = delete;

    void vincula(const Comando* comando) { comando_ = comando; }
    const Comando* comando() const { return comando_; }

    // 1 when no command is bound, else 0; the command's code goes to
    // codigoResultado().
    int executa();
    // Writes the JSON answer from the code, the message and the response items.
    void montaResposta();

    std::vector<ItemComando>& itensRequisicao() { return requisicao_; }
    std::vector<ItemComando>& itensResposta() { return resposta_; }
    const std::vector<ItemComando>& itensResposta() const { return resposta_; }

    std::uint32_t codigoResultado() const { return codigo_; }
    void defineCodigoResultado(std::uint32_t codigo) { codigo_ = codigo; }
    const std::optional<std::string>& mensagemResultado() const { return mensagem_; }
    void defineMensagemResultado(std::optional<std::string> mensagem) { mensagem_ = std::move(mensagem); }
    const std::optional<std::string>& resposta() const { return textoResposta_; }

private:
    const Comando* comando_ = nullptr;
    std::vector<ItemComando> requisicao_;
    std::vector<ItemComando> resposta_;
    std::uint32_t codigo_ = 0;
    std::optional<std::string> mensagem_;
    std::optional<std::string> textoResposta_;
};

// The in-process request of one emiteDocumento call, bound to "documento".
class RequisicaoComando {
public:
    RequisicaoComando();
    RequisicaoComando(const RequisicaoComando&) = delete;
    RequisicaoComando& operator=(const RequisicaoComando&) = delete;

    // One "documento" item; the parameters go Base64-encoded when they are
    // not empty.
    void adicionaItem(const char* documento, const char* parametros);
    // Runs the command over the items: its code, or 100 when there was no item.
    std::uint32_t executa();

    ContextoComando& contexto() { return *contexto_; }
    std::uint32_t codigo() const { return codigo_; }
    const std::string& texto() const { return texto_; }

private:
    std::unique_ptr<ContextoComando> contexto_;
    std::uint32_t codigo_ = 0;
    std::string texto_;
};

// The commands.
int documento_processa(ContextoComando& contexto);
int ping_processa(ContextoComando& contexto);
int ping_valida(std::string_view texto);
int configura_processa(ContextoComando& contexto);
int configura_valida(std::string_view texto);
int log_processa(ContextoComando& contexto);
int log_valida(std::string_view texto);
int uf_processa(ContextoComando& contexto);
int uf_valida(std::string_view texto);

// A caller's document and parameters, each the text itself or read from
// the file it names, or the answer that refuses them before anything
// reaches the service: a file that does not exist or cannot be read, a
// text that is not JSON (a bare word that names no file is such a text),
// a document that is not UTF-8, not readable JSON (with the position of
// the fault, a number out of range at its own), begins with a byte-order
// mark or blanks, or is of no known kind.
struct EntradaEmissao {
    std::optional<std::string> dados;
    std::optional<std::string> parametros;
    std::optional<std::string> recusa;  // {"Mensaje": ...} naming the problem
};
EntradaEmissao le_entrada_emissao(const char* dados, const char* parametros);

// The JSON answer for a document text (or the path of a file holding
// one) and its parameters; nothing when no answer was made.
std::optional<std::string> emiteDocumento(const char* dados, const char* parametros);
std::optional<std::string> emiteDocumento(const EntradaEmissao& entrada);
