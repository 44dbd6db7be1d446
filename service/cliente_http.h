// The HTTP client of every exchange with the issuing service: one request
// per client, JSON text out, the whole reply in memory back, over HTTP/1.1
// and never with "Expect: 100-continue". TLS always
// verifies the peer and its host name against the system CA store; the
// setting WS_ARQUIVO_CA may name one more CA file (PEM) to trust. Only
// https:// addresses are used (documents and the token never travel in
// clear), and a reply is read up to TAMANHO_MAXIMO_RESPOSTA bytes only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Configuracao;

// The "PROXY" section of the settings.
class ConfiguracaoProxy {
public:
    // Reads HOST, USUARIO, SENHA, PORTA and DOMINIO from KEY=VALUE lines;
    // always 0. Whatever the record held before is dropped first.
    int carrega(const char* texto);
    void limpa();

    bool ativo() const { return ativo_; }
    const std::optional<std::string>& host() const { return host_; }
    std::int32_t porta() const { return porta_; }
    const std::optional<std::string>& usuario() const { return usuario_; }
    const std::optional<std::string>& senha() const { return senha_; }
    const std::optional<std::string>& dominio() const { return dominio_; }

private:
    bool ativo_ = false;
    std::optional<std::string> host_;
    std::int32_t porta_ = 0;
    std::optional<std::string> usuario_;
    std::optional<std::string> senha_;
    std::optional<std::string> dominio_;
};

// The "PROXY" entries of a store as "NAME=VALUE\r\n" lines, in stored
// order; nothing when there is none.
std::optional<std::string> texto_proxy(const Configuracao& configuracao);

class ClienteHttpJson {
public:
    static constexpr std::size_t TAMANHO_PROXY_URL = 1000;
    static constexpr std::int32_t TEMPO_CONEXAO_PADRAO = 10;
    static constexpr std::int32_t TEMPO_TOTAL_PADRAO = 15;
    // A reply longer than this is no answer: reading stops at the limit
    // and the request fails like any broken transfer.
    static constexpr std::size_t TAMANHO_MAXIMO_RESPOSTA = 16u * 1024u * 1024u;

    explicit ClienteHttpJson(std::string url);
    ClienteHttpJson(const ClienteHttpJson&) = delete;
    ClienteHttpJson& operator=(const ClienteHttpJson&) = delete;

    // A client for the address with the global proxy section and CA file
    // applied, as every user of the service prepares one.
    static ClienteHttpJson prepara(std::string url);
    ClienteHttpJson(ClienteHttpJson&&) = default;

    // Stores the proxy and composes proxyUrl; always 1.
    int defineProxy(const std::optional<std::string>& host, std::int32_t porta,
                    const std::optional<std::string>& usuario, const std::optional<std::string>& senha,
                    const std::optional<std::string>& dominio);
    void aplicaProxy(const ConfiguracaoProxy& proxy);

    // The three requests: 0 on success (any completed transfer, whatever
    // its HTTP status), -1 on failure (also for an address that is not
    // https://, where nothing is sent, and for a reply over the limit).
    // `resposta` receives the reply only when it is not empty; `tamanho`
    // is 0 unless a transfer succeeded; `codigo` receives the library's
    // last result when a transfer ran.
    int enviaPost(std::string_view corpo, std::optional<std::string>& resposta, std::uint32_t& tamanho,
                  std::uint32_t& codigo);
    // A GET that carries the body when it is not empty.
    int enviaGetComCorpo(std::string_view corpo, std::optional<std::string>& resposta, std::uint32_t& tamanho,
                         std::uint32_t& codigo);
    // A GET of the address followed by the query (built per request, so
    // the client's address never grows).
    int enviaGetConsulta(std::string_view consulta, std::optional<std::string>& resposta,
                         std::uint32_t& tamanho, std::uint32_t& codigo);

    const std::string& url() const { return url_; }
    const std::string& proxyUrl() const { return proxyUrl_; }
    void defineCabecalhoExtra(std::optional<std::string> linha) { cabecalhoExtra_ = std::move(linha); }
    const std::optional<std::string>& cabecalhoExtra() const { return cabecalhoExtra_; }
    void defineTempos(std::int32_t conexao, std::int32_t total) {
        tempoConexao_ = conexao;
        tempoTotal_ = total;
    }
    std::int32_t tempoConexao() const { return tempoConexao_; }
    std::int32_t tempoTotal() const { return tempoTotal_; }
    void defineTentativas(std::int32_t tentativas) { tentativas_ = tentativas; }
    std::int32_t tentativas() const { return tentativas_; }
    // A request the service may take (documents, events) goes out once per
    // call: the HTTP library sends a request again by itself, on a new
    // connection, when one it reused dies before the answer, which would
    // hand the service the same documents twice. That second start is
    // refused: the request fails as one without answer. Such a request
    // never reuses a connection idle for a second or more, which the
    // service may have closed meanwhile.
    void defineEnvioUnico(bool unico) { envioUnico_ = unico; }
    bool envioUnico() const { return envioUnico_; }
    // One more CA file (PEM) trusted beside the system store.
    void defineArquivoCA(std::optional<std::string> caminho) { arquivoCA_ = std::move(caminho); }
    // HTTP status of the last completed transfer (0 when none).
    long statusHttp() const { return statusHttp_; }
    // Transfers started by the last request.
    int transferencias() const { return transferencias_; }
    // The last request failed because its reply went over the limit.
    bool respostaExcessiva() const { return excessiva_; }
    // "https://" in front (scheme case ignored).
    static bool enderecoSeguro(std::string_view url);

private:
    enum class Metodo { Post, GetComCorpo, GetConsulta };
    int executa(Metodo metodo, std::string_view dados, std::optional<std::string>& resposta,
                std::uint32_t& tamanho, std::uint32_t& codigo);
    static std::size_t acumulaResposta(char* bytes, std::size_t tamanho, std::size_t quantidade, void* cliente);

    std::optional<std::string> proxyHost_;
    std::int32_t proxyPorta_ = 0;
    std::optional<std::string> proxyUsuario_;
    std::optional<std::string> proxySenha_;
    std::optional<std::string> proxyDominio_;
    std::string url_;
    std::string proxyUrl_;
    std::optional<std::string> cabecalhoExtra_;
    std::int32_t tempoConexao_ = TEMPO_CONEXAO_PADRAO;
    std::int32_t tempoTotal_ = TEMPO_TOTAL_PADRAO;
    std::int32_t tentativas_ = 1;
    std::optional<std::string> arquivoCA_;
    bool envioUnico_ = false;
    std::string resposta_;
    long statusHttp_ = 0;
    int transferencias_ = 0;
    bool excessiva_ = false;
};

// Runs the HTTP library's process-wide start once (also called by every
// request); it is never undone while the process runs.
void inicia_http();

// How many times the trusted certificates were loaded: once per process
// for each extra CA file, again only when one of the files changes.
std::uint64_t cargas_confianca_http();

// The process is ending: every transfer in progress ends now (a failed
// transfer, as a time-out would be) and no new one starts. Never undone.
void interrompe_transferencias_http();
