#include "service/cliente_http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "platform/relogio.h"

namespace {

constexpr const char* CHAVE_ARQUIVO_CA = "WS_ARQUIVO_CA";

struct LiberaLista {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct LiberaCurl {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct LiberaLoja {
    void operator()(X509_STORE* l) const { X509_STORE_free(l); }
};
using LojaPtr = std::unique_ptr<X509_STORE, LiberaLoja>;

bool tem_quebra(std::string_view texto) { return texto.find_first_of("\r\n") != std::string_view::npos; }

std::optional<std::string> valor_nao_vazio(const Configuracao& c, const char* chave) {
    if (!c.temValor(chave)) return std::nullopt;
    auto v = c.pegaValor(chave);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The certificates a connection trusts: the system's CA store (the bundle
// and folder libcurl would read) and the extra CA file, if any. Loading the
// system bundle takes tens of milliseconds, which every new connection paid
// (a service closes idle connections, so that is often), on the thread of
// the caller waiting for its document. It is loaded once and shared by
// every connection, and loaded again only when the extra CA file named or
// one of the files changes (path, inode, size or modification time).
class Confianca {
public:
    static Confianca& global() {
        // Never destroyed: connections may be set up until the process ends.
        static auto* c = new Confianca;
        return *c;
    }

    // The store for connections that also trust `arquivoExtra`, one
    // reference the caller owns; nullptr when a file cannot be read.
    X509_STORE* loja(const char* arquivoExtra) {
        const std::string extra = arquivoExtra != nullptr ? arquivoExtra : "";
        std::vector<Identidade> versao;
        if (!sistemaArquivo_.empty()) versao.push_back(identidade(sistemaArquivo_));
        if (!extra.empty()) versao.push_back(identidade(extra));
        std::lock_guard t(mutex_);
        auto it = lojas_.find(extra);
        if (it == lojas_.end() || it->second.versao != versao) {
            LojaPtr nova = carrega(extra);
            if (!nova) return nullptr;
            // Connections made with the old store keep their own references to it.
            Carregada& c = lojas_[extra];
            c.loja = std::move(nova);
            c.versao = std::move(versao);
            ++cargas_;
            it = lojas_.find(extra);
        }
        if (X509_STORE_up_ref(it->second.loja.get()) != 1) return nullptr;
        return it->second.loja.get();
    }

    std::uint64_t cargas() const {
        std::lock_guard t(mutex_);
        return cargas_;
    }

private:
    struct Identidade {
        dev_t dispositivo = 0;
        ino_t inode = 0;
        off_t tamanho = -1;
        std::int64_t mudanca = 0;  // ns
        bool operator==(const Identidade&) const = default;
    };
    struct Carregada {
        LojaPtr loja;
        std::vector<Identidade> versao;
    };

    Confianca() {
        // The defaults libcurl was built with (its own reading of the system store).
        std::unique_ptr<CURL, LiberaCurl> h(curl_easy_init());
        char* arquivo = nullptr;
        char* pasta = nullptr;
        if (h && curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &arquivo) == CURLE_OK && arquivo != nullptr)
            sistemaArquivo_ = arquivo;
        if (h && curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &pasta) == CURLE_OK && pasta != nullptr)
            sistemaPasta_ = pasta;
    }

    static Identidade identidade(const std::string& caminho) {
        Identidade i;
        struct stat st {};
        if (::stat(caminho.c_str(), &st) != 0) return i;
        i.dispositivo = st.st_dev;
        i.inode = st.st_ino;
        i.tamanho = st.st_size;
        i.mudanca = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        return i;
    }

    LojaPtr carrega(const std::string& extra) const {
        LojaPtr loja(X509_STORE_new());
        if (!loja) return nullptr;
        bool ok = sistemaArquivo_.empty() || X509_STORE_load_file(loja.get(), sistemaArquivo_.c_str()) == 1;
        // The folder is looked up per certificate, as libcurl would.
        if (ok && !sistemaPasta_.empty()) ok = X509_STORE_load_path(loja.get(), sistemaPasta_.c_str()) == 1;
        if (ok && !extra.empty()) ok = X509_STORE_load_file(loja.get(), extra.c_str()) == 1;
        // The flags libcurl sets on the store it makes.
        if (ok) ok = X509_STORE_set_flags(loja.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
        if (!ok) return nullptr;
        return loja;
    }

    std::string sistemaArquivo_;
    std::string sistemaPasta_;
    mutable std::mutex mutex_;  // a leaf: nothing else is locked or logged under it
    std::map<std::string, Carregada> lojas_;
    std::uint64_t cargas_ = 0;
};

// Every new connection trusts the shared store (libcurl is told to read no
// CA file of its own).
CURLcode usa_confianca(CURL*, void* contexto, void* arquivoExtra) {
    X509_STORE* loja = Confianca::global().loja(static_cast<const char*>(arquivoExtra));
    if (loja == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(contexto), loja);
    return CURLE_OK;
}

// libcurl counts a connection's idle time in whole seconds and reuses it
// while that count is not above this: 0 reuses only connections idle for
// less than a second.
constexpr long IDADE_MAXIMA_CONEXAO_ENVIO_UNICO = 0;

// Set once when the process ends: a transfer in progress stops at its
// next progress call, and no new one starts.
std::atomic<bool> g_interrompidas{false};

int continua_transferencia(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return g_interrompidas.load(std::memory_order_relaxed) ? 1 : 0;
}

// Called before a request goes out on its connection. When a connection
// it reused dies before the answer, libcurl starts the request over on a
// new one: for a request sent once that second start is refused, so the
// transfer fails (no answer) before a byte of it goes out again.
int pedido_unico(void* pedidos, char*, char*, int, int) {
    return ++*static_cast<int*>(pedidos) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace

void interrompe_transferencias_http() { g_interrompidas.store(true); }

std::uint64_t cargas_confianca_http() {
    inicia_http();
    return Confianca::global().cargas();
}

void inicia_http() {
    static std::once_flag uma_vez;
    // OpenSSL first, without its clean-up at exit: libcurl's initialisation
    // would otherwise register it. libcurl's own global state is never
    // cleaned up either (no curl_global_cleanup): calls may run until the
    // process ends.
    std::call_once(uma_vez, [] {
        inicia_openssl();
        curl_global_init(CURL_GLOBAL_ALL);
    });
}

// ---------------------------------------------------------------- proxy

int ConfiguracaoProxy::carrega(const char* texto) {
    Configuracao temporaria;
    temporaria.carregaTexto(texto);
    limpa();
    if (auto v = valor_nao_vazio(temporaria, "HOST")) {
        host_ = std::move(v);
        ativo_ = true;
    }
    usuario_ = valor_nao_vazio(temporaria, "USUARIO");
    senha_ = valor_nao_vazio(temporaria, "SENHA");
    if (auto v = valor_nao_vazio(temporaria, "PORTA")) porta_ = converte_atoi(*v);
    if (auto v = valor_nao_vazio(temporaria, "DOMINIO")) {
        dominio_ = std::move(v);
        ativo_ = true;
    }
    return 0;
}

void ConfiguracaoProxy::limpa() {
    ativo_ = false;
    host_.reset();
    porta_ = 0;
    usuario_.reset();
    senha_.reset();
    dominio_.reset();
}

std::optional<std::string> texto_proxy(const Configuracao& configuracao) {
    std::optional<std::string> texto;
    for (const auto& e : configuracao.entradas()) {
        if (!e.secao || *e.secao != "PROXY" || e.chaveCurta.empty() || e.valor.empty()) continue;
        // Enciphered values travel deciphered to the temporary store.
        auto valor = configuracao.pegaValor(e.chave);
        if (!valor) continue;
        if (!texto) texto.emplace();
        *texto += e.chaveCurta + "=" + *valor + "\r\n";
    }
    return texto;
}

// ---------------------------------------------------------------- client

ClienteHttpJson::ClienteHttpJson(std::string url) : url_(std::move(url)) {}

ClienteHttpJson ClienteHttpJson::prepara(std::string url) {
    ClienteHttpJson cliente(std::move(url));
    Configuracao& global = configuracaoGlobal();
    if (auto texto = texto_proxy(global)) {
        ConfiguracaoProxy proxy;
        proxy.carrega(texto->c_str());
        if (proxy.ativo()) cliente.aplicaProxy(proxy);
    }
    cliente.defineArquivoCA(valor_nao_vazio(global, CHAVE_ARQUIVO_CA));
    return cliente;
}

void ClienteHttpJson::aplicaProxy(const ConfiguracaoProxy& proxy) {
    defineProxy(proxy.host(), proxy.porta(), proxy.usuario(), proxy.senha(), proxy.dominio());
}

int ClienteHttpJson::defineProxy(const std::optional<std::string>& host, std::int32_t porta,
                                 const std::optional<std::string>& usuario, const std::optional<std::string>& senha,
                                 const std::optional<std::string>& dominio) {
    proxyHost_ = host;
    proxyPorta_ = porta;
    proxyUsuario_ = usuario;
    proxySenha_ = senha;
    proxyDominio_ = dominio;
    proxyUrl_ = "http";
    if (host || dominio) {
        proxyUrl_ += "://";
        proxyUrl_ += host ? *host : *dominio;
        if (porta != 0) proxyUrl_ += formata_texto(":%d", porta);
    }
    if (proxyUrl_.size() > TAMANHO_PROXY_URL - 1) proxyUrl_.resize(TAMANHO_PROXY_URL - 1);
    return 1;
}

bool ClienteHttpJson::enderecoSeguro(std::string_view url) {
    constexpr std::string_view ESQUEMA = "https://";
    if (url.size() < ESQUEMA.size()) return false;
    for (std::size_t i = 0; i < ESQUEMA.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != ESQUEMA[i]) return false;
    return true;
}

std::size_t ClienteHttpJson::acumulaResposta(char* bytes, std::size_t tamanho, std::size_t quantidade, void* cliente) {
    const std::size_t pedaco = tamanho * quantidade;
    auto* c = static_cast<ClienteHttpJson*>(cliente);
    if (pedaco > TAMANHO_MAXIMO_RESPOSTA - c->resposta_.size()) {
        c->excessiva_ = true;
        return 0;  // nothing more is read
    }
    try {
        c->resposta_.append(bytes, pedaco);
    } catch (const std::bad_alloc&) {
        return 0;  // ends the transfer with a write error
    }
    return pedaco;
}

int ClienteHttpJson::enviaPost(std::string_view corpo, std::optional<std::string>& resposta, std::uint32_t& tamanho,
                               std::uint32_t& codigo) {
    return executa(Metodo::Post, corpo, resposta, tamanho, codigo);
}

int ClienteHttpJson::enviaGetComCorpo(std::string_view corpo, std::optional<std::string>& resposta,
                                      std::uint32_t& tamanho, std::uint32_t& codigo) {
    return executa(Metodo::GetComCorpo, corpo, resposta, tamanho, codigo);
}

int ClienteHttpJson::enviaGetConsulta(std::string_view consulta, std::optional<std::string>& resposta,
                                      std::uint32_t& tamanho, std::uint32_t& codigo) {
    return executa(Metodo::GetConsulta, consulta, resposta, tamanho, codigo);
}

int ClienteHttpJson::executa(Metodo metodo, std::string_view dados, std::optional<std::string>& resposta,
                             std::uint32_t& tamanho, std::uint32_t& codigo) {
    tamanho = 0;
    statusHttp_ = 0;
    transferencias_ = 0;
    excessiva_ = false;
    resposta_.clear();
    if (url_.empty()) return -1;
    // The body and the "Authorization" line never leave in clear.
    if (!enderecoSeguro(url_)) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "ClienteHttpJson - endereco sem https recusado, nada enviado: %s",
                          url_.c_str());
        return -1;
    }
    // A header line is one line: a token or setting holding a line break
    // must not add headers of its own.
    if (cabecalhoExtra_ && tem_quebra(*cabecalhoExtra_)) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "ClienteHttpJson - cabecalho extra com quebra de linha recusado");
        return -1;
    }
    inicia_http();
    // One session per thread, reset for every request: its open
    // connections and TLS state are reused, so a request to the same
    // service costs no new handshake and no new reading of the CA store.
    thread_local std::unique_ptr<CURL, LiberaCurl> sessao(curl_easy_init());
    if (!sessao) return -1;
    CURL* h = sessao.get();
    curl_easy_reset(h);

    curl_slist* lista = curl_slist_append(nullptr, "Accept: application/json");
    std::unique_ptr<curl_slist, LiberaLista> cabecalhos(lista);
    if (lista != nullptr) lista = curl_slist_append(lista, "Content-Type: application/json");
    // No "Expect: 100-continue" (libcurl asks it for large bodies): a
    // service that answers 417 to it, or never answers 100, would make
    // libcurl start the request again.
    if (lista != nullptr) lista = curl_slist_append(lista, "Expect:");
    if (lista != nullptr && cabecalhoExtra_) lista = curl_slist_append(lista, cabecalhoExtra_->c_str());
    if (lista == nullptr) return -1;
    cabecalhos.release();
    cabecalhos.reset(lista);

    // The query belongs to this request only: a retry or a second request
    // never sees it twice.
    std::string endereco = url_;
    if (metodo == Metodo::GetConsulta && !dados.empty()) endereco += dados;

    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 only: one request per connection at a time, and no HTTP/2
    // stream the service could refuse, which would leave a document
    // request without answer.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // The extra header (the token) goes to the service only, never in a
    // proxy's CONNECT request.
    curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    // An announced length over the limit ends the transfer before its body.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(TAMANHO_MAXIMO_RESPOSTA));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lista);
    if (metodo != Metodo::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(h, CURLOPT_URL, endereco.c_str());
    if (metodo == Metodo::Post) curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ClienteHttpJson::acumulaResposta);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // libcurl's own store cache would put back the store of another
    // connection (with another extra CA file) after ours is set.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &usa_confianca);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, arquivoCA_ ? arquivoCA_->c_str() : nullptr);
    if (!proxyUrl_.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl_.c_str());
        if (proxyUsuario_) {
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxyUsuario_->c_str());
            if (proxySenha_) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxySenha_->c_str());
        }
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(tempoConexao_));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(tempoTotal_));
    // The end of the process cuts a transfer short instead of waiting out
    // its time-out.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &continua_transferencia);
    int pedidos = 0;
    if (envioUnico_) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &pedido_unico);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &pedidos);
        // A service closes idle connections (often with a close_notify that
        // a peek at the socket takes for data, so the connection looks
        // alive): a request sent on one it closed dies unanswered, and is
        // not sent again. So documents never go out on a connection idle
        // for a second or more; requests back to back keep theirs.
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, IDADE_MAXIMA_CONEXAO_ENVIO_UNICO);
    }
    // A POST always has a body (empty when none was given: never standard
    // input); a GET only when one was given.
    if (metodo == Metodo::Post || (metodo == Metodo::GetComCorpo && !dados.empty())) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(dados.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, dados.empty() ? "" : dados.data());
    }

    bool sucesso = false;
    for (std::int32_t tentativa = 0; tentativa < tentativas_ && !g_interrompidas.load(); ++tentativa) {
        if (tentativa > 0) plataforma::dorme(std::chrono::milliseconds(50));
        // Bytes of a failed attempt never join the next one's.
        resposta_.clear();
        pedidos = 0;
        ++transferencias_;
        CURLcode r = curl_easy_perform(h);
        codigo = static_cast<std::uint32_t>(r);
        if (r == CURLE_OK) {
            sucesso = true;
            break;
        }
        if (r == CURLE_FILESIZE_EXCEEDED) excessiva_ = true;
        if (r != CURLE_OPERATION_TIMEDOUT && r != CURLE_COULDNT_RESOLVE_HOST) break;
    }
    if (!sucesso) {
        if (excessiva_)
            logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "ClienteHttpJson - resposta maior que %zu bytes descartada (%s)",
                              TAMANHO_MAXIMO_RESPOSTA, url_.c_str());
        resposta_.clear();
        resposta_.shrink_to_fit();
        return -1;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &statusHttp_);
    tamanho = static_cast<std::uint32_t>(resposta_.size());
    if (!resposta_.empty()) resposta = std::move(resposta_);
    resposta_.clear();
    return 0;
}
