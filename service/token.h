// The access token of the service: the signed request (HS256 JSON Web
// Token) to the authentication endpoint, the two tokens it answers with
// (kept enciphered in the settings), and the one rule that says whether a
// stored token can still be used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class ClienteHttpJson;
class Configuracao;

// Base64url without padding.
std::string base64url(std::string_view bytes);
// "<header>.<payload>.<signature>" of the two JSON texts, HMAC-SHA-256
// keyed with `chave`.
std::string jws_hs256(std::string_view cabecalho, std::string_view carga, std::string_view chave);
// "sub" of the request: the taxpayer number padded with "0" to 8
// characters, "-", the integration code padded to 10 (longer values are
// kept whole).
std::string sujeito_token(std::string_view ruc, std::string_view codigo);

// Setting names of the two tokens for a taxpayer, code and environment
// (cut to 49 characters); the stored entries carry "CRYPTO." in front.
std::string nome_token_acesso(const std::string& ruc, const std::string& codigo, std::int32_t ambiente);
std::string nome_token_renovacao(const std::string& ruc, const std::string& codigo, std::int32_t ambiente);
// The access token stored for the current RUC, CODIGOINTEGRACION and
// AMBIENTE (enciphered entry first, then the plain one of older files).
std::optional<std::string> token_acesso_atual(const Configuracao& configuracao);

// A usable token: stored and not empty, not refused by the service since
// it was stored, and, when it is a JWT with "exp", not expired.
bool token_utilizavel(const Configuracao& configuracao);
// The service refused a request that carried this token.
void marca_token_recusado(std::string_view token);
// Forgets refusals and the back-off (tests, a new base directory).
void reinicia_estado_token();

// Where new tokens go: a routine that merges a settings store into the
// global settings and saves them. The document manager registers its
// configuration change when it is made (this layer cannot reach it);
// until a routine is registered a token request sends nothing, since the
// tokens it got could not be kept.
void define_aplicacao_tokens(std::function<void(const Configuracao&)> aplica);

class AcessoServicoFW {
public:
    explicit AcessoServicoFW(std::uint32_t ambiente) : ambiente_(ambiente) {}

    void defineCliente(ClienteHttpJson* cliente) { cliente_ = cliente; }
    // 0 when the answer held both tokens (then in tokenAcesso and
    // tokenRenovacao), -1 otherwise (erro says why; it never holds a token).
    int ProcessaBuscaTokenInicial(const std::string& ruc, const std::string& codigo, const std::string& chaveParceiro,
                                  const std::string& chaveAcesso);

    std::uint32_t ambiente() const { return ambiente_; }
    const std::string& tokenAcesso() const { return tokenAcesso_; }
    const std::string& tokenRenovacao() const { return tokenRenovacao_; }
    const std::string& resposta() const { return resposta_; }
    const std::string& erro() const { return erro_; }
    // The signed token of the last request.
    const std::string& tokenAssinado() const { return tokenAssinado_; }

private:
    std::uint32_t ambiente_;
    std::string tokenAcesso_;
    std::string tokenRenovacao_;
    std::string resposta_;
    ClienteHttpJson* cliente_ = nullptr;  // not owned
    std::string erro_;
    std::string tokenAssinado_;
};

namespace Autentica {
// 1 when the tokens were received and stored, 0 otherwise (settings unchanged).
int buscaToken();
}  // namespace Autentica

// The token request of one export call: at most one request per object,
// none while a usable token is stored or the configuration is incomplete,
// and none during the back-off that follows a failed request (so a service
// that is down costs one time-out, not one per call). One request at a
// time per process: a call that needs a token while another thread's
// request is in flight waits for that request and takes its outcome.
class BuscaTokenUnica {
public:
    // 1 when a usable token is stored afterwards, else 0.
    int garante();
    bool tentou() const { return tentou_; }

private:
    bool tentou_ = false;
};

// The token request of the export call running on this thread: every step
// of one call (start-up queries, the "documento" command, the sending run)
// shares it, so a call asks the service for a token at most once. The
// outermost scope of a thread owns the request; nested scopes use it.
class TokenDaChamada {
public:
    TokenDaChamada();
    ~TokenDaChamada();
    TokenDaChamada(const TokenDaChamada&) = delete;
    TokenDaChamada& operator=(const TokenDaChamada&) = delete;

    // 1 when a usable token is stored afterwards, else 0. Outside any
    // scope, a request of its own.
    static int garante();

private:
    struct Estado;
    std::unique_ptr<Estado> proprio_;
};
