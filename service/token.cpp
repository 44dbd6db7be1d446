/*
 * Obtains, stores and checks the access token that requests send as their Authorization header. A
 * token request signs a short-lived HS256 JWT with the access key and POSTs it to the
 * authentication host. It then hands the returned access and refresh tokens, plus a fingerprint of
 * the two keys, to the function registered through define_aplicacao_tokens. One mutex-guarded
 * process-wide state keeps the digests of refused tokens, the back-off after failed requests and
 * whether a request is in flight. That lets concurrent callers of BuscaTokenUnica::garante share
 * one request. TokenDaChamada gives nested scopes on one thread a single BuscaTokenUnica.
 */
#include "service/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "platform/relogio.h"
#include "service/cliente_http.h"
#include "service/enderecos.h"

namespace {

// Stored token names are cut to this many characters.
constexpr std::size_t TAMANHO_NOME_TOKEN = 49;
// Seconds for which the signed token request is valid, counted from its "iat".
constexpr std::int64_t VALIDADE_TOKEN_PEDIDO = 600;
constexpr std::time_t ESPERA_INICIAL = 30;
// After failed requests the wait doubles from 30 up to this cap: 30, 60, 120, 240, 480, then 600
// each time after.
constexpr std::time_t ESPERA_MAXIMA = 600;

// Process-wide token state: digests of refused tokens, the back-off and
// the request in flight. The lock is never held across a request.
struct EstadoToken {
    std::mutex mutex;
    std::set<std::string> recusados;
    std::time_t proximaTentativa = 0;
    std::time_t espera = 0;
    std::function<void(const Configuracao&)> aplica;  // where new tokens go
    bool buscando = false;               // a thread is asking the service now
    std::uint64_t buscasTerminadas = 0;  // requests that ended, whatever their outcome
    std::condition_variable terminou;    // a request ended
};

EstadoToken& estado() {
    // Allocated once and never deleted, so it is still usable during static destruction.
    static auto* e = new EstadoToken;
    return *e;
}

std::string digest_token(std::string_view token) {
    // Refused tokens are remembered by their SHA-256 hex digest, not by their text.
    auto d = sha256_bin(token);
    return bytes_para_hex(d.data(), d.size());
}

std::string pad_esquerda(std::string_view texto, std::size_t largura) {
    // Longer input is kept whole, so "123" at width 8 gives "00000123", while a nine-character
    // value stays nine characters.
    if (texto.size() >= largura) return std::string(texto);
    return std::string(largura - texto.size(), '0') + std::string(texto);
}

bool ascii_imprimivel(std::string_view texto) {
    // Only printable ASCII without the space, 0x21 to 0x7e, is accepted. Bytes from 0x80 up are
    // negative as char, so they fail too.
    return std::all_of(texto.begin(), texto.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<std::string> le_valor(const Configuracao& c, const char* chave) {
    auto v = c.pegaValor(chave);
    // An empty setting counts as missing.
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::string nome_token(const char* prefixo, const std::string& ruc, const std::string& codigo, std::int32_t ambiente) {
    std::string nome = formata_texto("ZELVARO_AUTH.%s%s%s%d", prefixo, ruc.c_str(), codigo.c_str(), ambiente);
    // The stem, prefix, RUC, integration code and environment are concatenated and then cut to 49
    // characters.
    if (nome.size() > TAMANHO_NOME_TOKEN) nome.resize(TAMANHO_NOME_TOKEN);
    return nome;
}

// "exp" of a JWT, when the token is one and carries it.
std::optional<std::int64_t> expiracao_jwt(const std::string& token) {
    auto p1 = token.find('.');
    if (p1 == std::string::npos) return std::nullopt;
    auto p2 = token.find('.', p1 + 1);
    if (p2 == std::string::npos) return std::nullopt;
    // The payload is the text between the first and second dots. It is turned from base64url into
    // padded base64, so a 22-character payload gains "==".
    std::string carga = token.substr(p1 + 1, p2 - p1 - 1);
    std::replace(carga.begin(), carga.end(), '-', '+');
    std::replace(carga.begin(), carga.end(), '_', '/');
    while (carga.size() % 4 != 0) carga += '=';
    auto texto = base64_decodifica(carga);
    if (!texto) return std::nullopt;
    json v = json::parse(*texto, nullptr, false);
    // No payload, an undecodable one or one without a numeric "exp" gives no value.
    // token_utilizavel then treats the token as not expiring.
    if (!v.is_object() || !v.contains("exp") || !v["exp"].is_number()) return std::nullopt;
    return v["exp"].get<std::int64_t>();
}

std::string nome_impressao_chaves(const std::string& ruc, const std::string& codigo, std::int32_t ambiente) {
    return nome_token("KH", ruc, codigo, ambiente);
}

// A short fingerprint of the two keys a token was obtained with, so that
// a token stops being usable when either key changes.
std::string impressao_chaves(std::string_view parceiro, std::string_view acesso) {
    // The newline keeps ("ab", "c") and ("a", "bc") from giving the same digest. Only the first 16
    // bytes, 32 hex characters, are kept.
    auto d = sha256_bin(std::string(parceiro) + "\n" + std::string(acesso));
    return bytes_para_hex(d.data(), 16);
}

}  // namespace

std::string base64url(std::string_view bytes) {
    // Unpadded base64url: padding is dropped, and "+" and "/" become "-" and "_".
    std::string t = base64_codifica(bytes);
    while (!t.empty() && t.back() == '=') t.pop_back();
    std::replace(t.begin(), t.end(), '+', '-');
    std::replace(t.begin(), t.end(), '/', '_');
    return t;
}

std::string jws_hs256(std::string_view cabecalho, std::string_view carga, std::string_view chave) {
    // Compact JWS: header and payload in base64url joined by a dot, then the base64url HMAC-SHA256
    // of that text, keyed by chave.
    std::string entrada = base64url(cabecalho) + "." + base64url(carga);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int tamanho = 0;
    HMAC(EVP_sha256(), chave.data(), static_cast<int>(chave.size()), reinterpret_cast<const unsigned char*>(entrada.data()),
         entrada.size(), mac, &tamanho);
    return entrada + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), tamanho));
}

std::string sujeito_token(std::string_view ruc, std::string_view codigo) {
    // For example, RUC "80012345" and code "12" give "80012345-0000000012".
    return pad_esquerda(ruc, 8) + "-" + pad_esquerda(codigo, 10);
}

std::string nome_token_acesso(const std::string& ruc, const std::string& codigo, std::int32_t ambiente) {
    return nome_token("AT", ruc, codigo, ambiente);
}

std::string nome_token_renovacao(const std::string& ruc, const std::string& codigo, std::int32_t ambiente) {
    return nome_token("RT", ruc, codigo, ambiente);
}

std::optional<std::string> token_acesso_atual(const Configuracao& configuracao) {
    std::string ruc = configuracao.pegaValor("RUC").value_or("");
    std::string codigo = configuracao.pegaValor("CODIGOINTEGRACION").value_or("");
    // A missing RUC or code is taken as empty, so the name is still built and simply finds no
    // value.
    return le_valor(configuracao, nome_token_acesso(ruc, codigo, ambiente_servico(configuracao)).c_str());
}

// A stored token is usable only when the stored key fingerprint, if any, matches the current keys.
// It must also not have been refused in this process and, for a JWT with "exp", must not have
// expired. A file without a fingerprint skips the key check.
bool token_utilizavel(const Configuracao& configuracao) {
    auto token = token_acesso_atual(configuracao);
    if (!token) return false;
    const std::string ruc = configuracao.pegaValor("RUC").value_or("");
    const std::string codigo = configuracao.pegaValor("CODIGOINTEGRACION").value_or("");
    const std::string nomeImpressao = "CRYPTO." + nome_impressao_chaves(ruc, codigo, ambiente_servico(configuracao));
    if (auto impressao = le_valor(configuracao, nomeImpressao.c_str())) {
        if (*impressao != impressao_chaves(configuracao.pegaValor("CRYPTO.ClavePartner").value_or(""),
                                           configuracao.pegaValor("CRYPTO.ClaveAcceso").value_or("")))
            return false;
    }
    {
        EstadoToken& e = estado();
        std::lock_guard t(e.mutex);
        if (e.recusados.count(digest_token(*token)) != 0) return false;
    }
    // For example, an exp of 1000 with the clock at 1000 is already unusable.
    if (auto exp = expiracao_jwt(*token)) return *exp > static_cast<std::int64_t>(plataforma::agora());
    return true;
}

void marca_token_recusado(std::string_view token) {
    {
        EstadoToken& e = estado();
        std::lock_guard t(e.mutex);
        e.recusados.insert(digest_token(token));
    }
    // The refusal outlives the process: the stored token leaves the
    // settings file, so the next process asks for a new one too. A token
    // stored meanwhile by another request (a different value), here or in
    // another process, stays.
    Configuracao& global = configuracaoGlobal();
    const std::optional<std::string> atual = token_acesso_atual(global);
    // The file entry is dropped only while it still holds the refused value.
    if (!atual || *atual != token) return;
    const std::string nome = nome_token_acesso(global.pegaValor("RUC").value_or(""),
                                               global.pegaValor("CODIGOINTEGRACION").value_or(""),
                                               ambiente_servico(global));
    // removeSeValor reports whether the file was written, and that result only shapes the log
    // line.
    const bool salvo = global.removeSeValor(nome, std::string(token));
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "marca_token_recusado - token de acesso recusado pelo servico retirado das configuracoes%s",
                      salvo ? "" : " (arquivo de configuracao nao gravado)");
}

void reinicia_estado_token() {
    EstadoToken& e = estado();
    std::lock_guard t(e.mutex);
    // Only the refusals and back-off are reset: the registered function, the in-flight flag and
    // the end counter are kept.
    e.recusados.clear();
    e.proximaTentativa = 0;
    e.espera = 0;
}

void define_aplicacao_tokens(std::function<void(const Configuracao&)> aplica) {
    EstadoToken& e = estado();
    std::lock_guard t(e.mutex);
    // Without a registered function, buscaToken sends no request at all.
    e.aplica = std::move(aplica);
}

int AcessoServicoFW::ProcessaBuscaTokenInicial(const std::string& ruc, const std::string& codigo,
                                               const std::string& chaveParceiro, const std::string& chaveAcesso) {
    // Every output is cleared first, so after a failure the token fields stay empty.
    erro_.clear();
    resposta_.clear();
    tokenAcesso_.clear();
    tokenRenovacao_.clear();
    if (cliente_ == nullptr) {
        erro_ = "cliente HTTP nao preparado";
        return -1;
    }
    const std::int64_t agora = plataforma::agora();
    // The claims are "iat" now, "exp" 600 seconds later, "sub" as RUC and code padded to 8 and 10
    // characters, and the partner key.
    json claims = {{"iat", agora},
                   {"exp", agora + VALIDADE_TOKEN_PEDIDO},
                   {"sub", sujeito_token(ruc, codigo)},
                   {"partnerKey", chaveParceiro}};
    const json cabecalho = {{"typ", "JWT"}, {"alg", "HS256"}};
    // The replace handler keeps invalid UTF-8 in the partner key from throwing while the claims
    // are dumped.
    tokenAssinado_ = jws_hs256(cabecalho.dump(), claims.dump(-1, ' ', false, json::error_handler_t::replace), chaveAcesso);
    // Built by concatenation. The signed token holds only base64url characters and dots, so it
    // needs no JSON escaping.
    const std::string corpo = "{\"token\": \"" + tokenAssinado_ + "\"}";

    std::optional<std::string> resposta;
    std::uint32_t tamanho = 0, codigoHttp = 0;
    if (cliente_->enviaPost(corpo, resposta, tamanho, codigoHttp) != 0) {
        erro_ = formata_texto("Erro %u ao comunicar com o servico de autenticacao (%s)", codigoHttp,
                              cliente_->url().c_str());
        return -1;
    }
    if (!resposta) {
        erro_ = formata_texto("Resposta vazia do servico de autenticacao (%s)", cliente_->url().c_str());
        return -1;
    }
    resposta_ = std::move(*resposta);
    // Neither the answer nor a token goes into erro: both may hold secrets.
    json v = json::parse(resposta_, nullptr, false);
    const json* at = v.is_object() && v.contains("accessToken") ? &v["accessToken"] : nullptr;
    const json* rt = v.is_object() && v.contains("refreshToken") ? &v["refreshToken"] : nullptr;
    if (at == nullptr || rt == nullptr || !at->is_string() || !rt->is_string()) {
        erro_ = formata_texto("Resposta sem accessToken e refreshToken (%s, status %ld, %zu bytes)", cliente_->url().c_str(),
                              cliente_->statusHttp(), resposta_.size());
        return -1;
    }
    std::string a = at->get<std::string>(), r = rt->get<std::string>();
    // Both tokens must be non-empty printable ASCII without spaces before they are kept.
    if (a.empty() || r.empty() || !ascii_imprimivel(a) || !ascii_imprimivel(r)) {
        erro_ = formata_texto("Token vazio ou com caracteres invalidos (%s)", cliente_->url().c_str());
        return -1;
    }
    tokenAcesso_ = std::move(a);
    tokenRenovacao_ = std::move(r);
    return 0;
}

// Returns 1 once new tokens have been handed to the registered function. It returns 0 when
// settings are missing, no function is registered or the request fails.
int Autentica::buscaToken() {
    Configuracao& global = configuracaoGlobal();
    auto ruc = le_valor(global, "RUC");
    auto codigo = le_valor(global, "CODIGOINTEGRACION");
    auto parceiro = le_valor(global, "CRYPTO.ClavePartner");
    auto acesso = le_valor(global, "CRYPTO.ClaveAcceso");
    if (!ruc || !codigo || !parceiro || !acesso) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2,
                          "Autentica::buscaToken - configuracao incompleta RUC:%s CODIGOINTEGRACION:%s "
                          "ClavePartner:%s ClaveAcceso:%s",
                          ruc ? "Ok" : "NOk", codigo ? "Ok" : "NOk", parceiro ? "Ok" : "NOk", acesso ? "Ok" : "NOk");
        return 0;
    }
    // Longer values are only logged; pad_esquerda keeps them whole in "sub".
    if (ruc->size() > 8 || codigo->size() > 10)
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2,
                          "Autentica::buscaToken - RUC (%zu) ou CODIGOINTEGRACION (%zu) mais longo que o sujeito do token; "
                          "enviado sem corte",
                          ruc->size(), codigo->size());
    std::function<void(const Configuracao&)> aplica;
    {
        // Called outside the lock: the settings change takes locks of its own.
        EstadoToken& e = estado();
        std::lock_guard t(e.mutex);
        aplica = e.aplica;
    }
    if (!aplica) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "Autentica::buscaToken - nenhum destino para gravar os tokens; nada enviado");
        return 0;
    }
    const std::int32_t ambiente = ambiente_servico(global);
    const std::string nomeAT = nome_token_acesso(*ruc, *codigo, ambiente);
    const std::string nomeRT = nome_token_renovacao(*ruc, *codigo, ambiente);

    ClienteHttpJson cliente = ClienteHttpJson::prepara(endereco_servico(enderecos::TOKEN, ambiente, global));
    AcessoServicoFW acessoFW(static_cast<std::uint32_t>(ambiente));
    acessoFW.defineCliente(&cliente);
    if (acessoFW.ProcessaBuscaTokenInicial(*ruc, *codigo, *parceiro, *acesso) != 0) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Autentica::buscaToken - nao foi possivel obter o token inicial: %s",
                          acessoFW.erro().c_str());
        return 0;
    }
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2,
                      "Autentica::buscaToken - resposta recebida (%zu bytes); token de acesso (%zu caracteres) e de "
                      "renovacao (%zu caracteres) gravados",
                      acessoFW.resposta().size(), acessoFW.tokenAcesso().size(), acessoFW.tokenRenovacao().size());
    // The plain entries of an older file give way to the enciphered ones.
    global.gravaValor(nomeAT, "NULL");
    global.gravaValor(nomeRT, "NULL");
    // The new entries, under "CRYPTO."-prefixed names, are collected apart and given to the
    // registered function. Storing them is that function's work.
    Configuracao novos;
    novos.gravaValor("CRYPTO." + nomeAT, acessoFW.tokenAcesso().c_str());
    novos.gravaValor("CRYPTO." + nomeRT, acessoFW.tokenRenovacao().c_str());
    novos.gravaValor("CRYPTO." + nome_impressao_chaves(*ruc, *codigo, ambiente), impressao_chaves(*parceiro, *acesso).c_str());
    aplica(novos);
    return 1;
}

int BuscaTokenUnica::garante() {
    Configuracao& global = configuracaoGlobal();
    EstadoToken& e = estado();
    for (;;) {
        // The end counter is read before the token is checked. A request that ends between the
        // check and the lock is then noticed, and its token is looked at.
        std::uint64_t vistas = 0;
        {
            std::lock_guard t(e.mutex);
            vistas = e.buscasTerminadas;
        }
        if (token_utilizavel(global)) return 1;
        // Each BuscaTokenUnica sends or waits for a request at most once; later calls only check
        // the stored token.
        if (tentou_) return 0;
        const bool completa = le_valor(global, "RUC") && le_valor(global, "CODIGOINTEGRACION") &&
                              le_valor(global, "CRYPTO.ClavePartner") && le_valor(global, "CRYPTO.ClaveAcceso");
        if (!completa) return 0;
        std::unique_lock t(e.mutex);
        // A request ended after the token was looked at: look at its token.
        if (e.buscasTerminadas != vistas) continue;
        // Inside the back-off window no request is sent and 0 is returned.
        if (plataforma::agora() < e.proximaTentativa) return 0;
        if (!e.buscando) {
            e.buscando = true;
            break;
        }
        // One request serves every caller that needs a token meanwhile:
        // wait for its end (the lock let go) and take what it stored.
        e.terminou.wait(t, [&e, vistas] { return e.buscasTerminadas != vistas; });
        t.unlock();
        tentou_ = true;
        return token_utilizavel(global) ? 1 : 0;
    }
    tentou_ = true;
    int r = 0;
    // Ends the request for the callers waiting on it, also when it throws.
    struct Fim {
        EstadoToken& e;
        const int& r;
        ~Fim() {
            {
                std::lock_guard t(e.mutex);
                if (r == 1) {
                    e.espera = 0;
                    e.proximaTentativa = 0;
                } else {
                    // A failure starts the wait at 30 seconds or doubles it: after 480 comes 600,
                    // and it stays at 600.
                    e.espera = e.espera == 0 ? ESPERA_INICIAL : std::min(e.espera * 2, ESPERA_MAXIMA);
                    e.proximaTentativa = plataforma::agora() + e.espera;
                }
                e.buscando = false;
                ++e.buscasTerminadas;
            }
            e.terminou.notify_all();
        }
    };
    {
        Fim fim{e, r};
        r = Autentica::buscaToken();
    }
    // A successful request still counts only when the token it stored passes token_utilizavel.
    return r == 1 && token_utilizavel(global) ? 1 : 0;
}

namespace {

// This thread's shared BuscaTokenUnica, set by the outermost live TokenDaChamada and null when
// none is live.
thread_local BuscaTokenUnica* tokenDaChamada = nullptr;

}  // namespace

struct TokenDaChamada::Estado {
    BuscaTokenUnica busca;
};

TokenDaChamada::TokenDaChamada() {
    // Nested instances on the same thread own nothing and use the outer one's search.
    if (tokenDaChamada != nullptr) return;
    proprio_ = std::make_unique<Estado>();
    tokenDaChamada = &proprio_->busca;
}

TokenDaChamada::~TokenDaChamada() {
    // Only the owning, outermost instance clears the pointer, so nested ones leave it in place.
    if (proprio_) tokenDaChamada = nullptr;
}

int TokenDaChamada::garante() {
    if (tokenDaChamada != nullptr) return tokenDaChamada->garante();
    // With no TokenDaChamada live on this thread, each call uses a fresh search, so earlier
    // attempts do not limit it.
    return BuscaTokenUnica().garante();
}
