// A loopback HTTPS stand-in of the issuing service, run by the tests and
// by "zfw servicio-local": TLS with a certificate from a CA made at run
// time, the emission, event, query, reference-data and token endpoints,
// every request recorded (method, path, query, headers, body) and
// scripted answers played per path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Configuracao;

namespace servico_local {

struct RequisicaoGravada {
    std::string metodo;
    std::string caminho;
    std::string consulta;  // behind "?", as sent
    std::string corpo;
    std::vector<std::pair<std::string, std::string>> cabecalhos;
    // The first header of that name (case ignored).
    std::optional<std::string> cabecalho(std::string_view nome) const;
};

struct RespostaRoteirizada {
    enum class Modo { Normal, Pendura, FechaNoMeio, Padrao, PenduraCorpo, Excessiva, Derruba };
    // Padrao: how the entries of the default answer depart from one
    // receipt per document, in the body's order, under an accepting header.
    enum class Entradas {
        Normais,
        Invertidas,       // in reverse order
        Rodadas,          // the first one moved to the end
        UmaAMais,         // followed by one more, for a CDC not sent (code 100)
        Duplicadas,       // the whole list twice
        OutroCDC,         // each naming a CDC not sent (code 100)
        Discordantes,     // each followed by one for the same CDC with the other code (100 or CODIGO_RECUSA)
        CabecalhoRecusa,  // under a header of code 300
        CodigoComSinal,   // codes written "+100"
        CodigoDecimal,    // codes written as the number 100.0
        NomeadasPrimeiro, // the entries that name a CDC first, then those that name none, each in the body's order
    };
    // The code of an entry that refuses its document.
    static constexpr int CODIGO_RECUSA = 1001;

    Modo modo = Modo::Normal;
    int status = 200;
    std::string corpo;
    std::string tipo = "application/json";
    // Waited before answering (a stop ends the wait).
    std::chrono::milliseconds atraso{0};
    // Excessiva: bytes of the answer; whether its length is announced.
    std::size_t tamanho = 0;
    bool anunciada = true;
    // Padrao: only the first half of the default answer.
    bool cortada = false;
    Entradas entradas = Entradas::Normais;
    // Padrao: the documents whose entries refuse them (CODIGO_RECUSA), by
    // the CDC they name or, for those that name none (discards), by their
    // identity in the ledger.
    std::set<std::string> recusados = {};
    // Padrao: a DE the stand-in processed before is refused (CODIGO_RECUSA,
    // "CDC ya recibido"), as the service refuses a CDC it holds.
    bool recusaRepetidos = false;

    static RespostaRoteirizada json(std::string corpo, int status = 200);
    // An HTML error page.
    static RespostaRoteirizada html(int status = 502);
    static RespostaRoteirizada vazia(int status = 200);
    // Answers nothing until the stand-in stops (or 30 s pass).
    static RespostaRoteirizada pendura();
    // Takes the documents (they count as processed) and resets the
    // connection before a byte of the answer.
    static RespostaRoteirizada derruba();
    // The path's default answer with its entries laid out so, the
    // documents of `recusados` refused.
    static RespostaRoteirizada comEntradas(Entradas entradas, std::set<std::string> recusados = {});
    // The path's default answer, refusing a DE it processed before.
    static RespostaRoteirizada recusandoRepetidos();
    // Announces the whole body, sends its first half and closes.
    static RespostaRoteirizada fechaNoMeio(std::string corpo);
    // The path's default answer (receipts for the documents sent) with
    // this status: a readable answer whatever the status says.
    static RespostaRoteirizada padrao(int status = 200);
    // Bytes that are not JSON at all.
    static RespostaRoteirizada lixo(int status = 200);
    // The first half of the path's default answer, as a complete transfer.
    static RespostaRoteirizada truncada(int status = 200);
    // The path's default answer after a delay.
    static RespostaRoteirizada lenta(std::chrono::milliseconds atraso);
    // Sends the status line and headers (the body's length announced),
    // then nothing until the stand-in stops (or 30 s pass), then closes.
    static RespostaRoteirizada penduraDepoisDosCabecalhos();
    // The path's default answer padded with blanks to `tamanho` bytes
    // (still valid JSON); the length announced or sent in chunks.
    static RespostaRoteirizada excessiva(std::size_t tamanho, bool anunciada);
};

// What the stand-in did with one document: how many times it arrived in a
// request, and how many of those requests processed it: answered with
// receipts (the path's default answer, whatever its status) or with any
// other 2xx answer. A 4xx/5xx of its own or a hang before the status
// means the document was not processed.
struct LancamentoLivro {
    std::size_t recebido = 0;
    std::size_t processado = 0;
};

// The identity of a document in the ledger: "DE <CDC>" for a DE,
// "cancelamento <CDC>" and "inutilizacao <range>" for the two events,
// else "documento <JSON>" (without "Informacoes"); empty for a text that
// is not JSON.
std::string identidade_documento(std::string_view textoJson);
// Identities of the pending files directly in a folder (not "Erro"), with
// how many files carry each.
std::map<std::string, std::size_t> identidades_pendentes(const std::string& pasta);

// Receipt answers of the default emission and event endpoints.
inline constexpr const char* CAMINHO_EMISSAO = "/aemision.aspx";
inline constexpr const char* CAMINHO_EMISSAO_FW = "/aemisionfw.aspx";
inline constexpr const char* CAMINHO_EVENTO = "/aeventos.aspx";
inline constexpr const char* CAMINHO_CONSULTA = "/aconsulta.aspx";
inline constexpr const char* CAMINHO_TOKEN = "/oauth2/framework/auth";
// The company-data query.
inline constexpr const char* CAMINHO_DADOS_EMISSOR = "/aemisordados_api.aspx";
// The certificate-validity query of the NF-e road (its XML "Consulta").
inline constexpr const char* CAMINHO_VALIDADE_CERTIFICADO = "/acertificado_api.aspx";
inline constexpr const char* TOKEN_ACESSO_PADRAO = "tokenAcessoLocal";
inline constexpr const char* TOKEN_RENOVACAO_PADRAO = "tokenRenovacaoLocal";

class ServicoLocal {
public:
    // How the stand-in closes a connection left idle: with a TLS
    // close_notify then FIN (as the HTTP library ends one), with a bare FIN,
    // or with a reset.
    enum class Fechamento { CloseNotify, Fin, Rst };

    struct Opcoes {
        // A certificate signed by itself instead of the test CA.
        bool autoassinado = false;
        // A connection idle this long is closed, as `fechamento` says.
        int ociosoSegundos = 1;
        Fechamento fechamento = Fechamento::CloseNotify;
        // A request that asks "Expect: 100-continue" is answered 417 (its
        // body is not read, nothing enters the ledger).
        bool recusaExpect = false;
        // HTTP/2 is offered in the handshake and taken when the client
        // offers it too; the stand-in speaks HTTP/1.1 only, so such a
        // client gets no answer.
        bool ofereceH2 = false;
        // A fixed loopback port (0: any free one).
        int porta = 0;
        // Keeps every request for requisicoes(); off, only their count
        // and the ledger are kept (long runs, whose bodies would pile up).
        bool guardaRequisicoes = true;
    };

    ServicoLocal();
    explicit ServicoLocal(Opcoes opcoes);
    ~ServicoLocal();
    ServicoLocal(const ServicoLocal&) = delete;
    ServicoLocal& operator=(const ServicoLocal&) = delete;

    int porta() const { return porta_; }
    // "https://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view caminho) const;
    // The PEM file of the test CA (one per process).
    static const std::string& arquivoCA();
    // Before the first stand-in of the process: keep the CA and the
    // server's key and certificate in this folder (reused when present).
    static void definePastaCertificados(const std::string& pasta);

    // Answers for one path, played in order; the last one repeats. Without
    // a script a path plays its default: receipts of code 100 for every
    // document (emission, events), an empty list (queries), the sample
    // company (company-data query) and the sample code tables (their six
    // downloads) of tools/sample, a certificate that expires a year from
    // now (certificate-validity query), the two default tokens (token
    // endpoint), {"Ok": true} elsewhere.
    void programa(const std::string& caminho, std::vector<RespostaRoteirizada> respostas);
    void programa(const std::string& caminho, RespostaRoteirizada resposta) {
        programa(caminho, std::vector<RespostaRoteirizada>{std::move(resposta)});
    }
    // The requests received (none kept when guardaRequisicoes is off).
    std::vector<RequisicaoGravada> requisicoes() const;
    // How many requests arrived.
    std::size_t quantidade() const;
    // The ledger: every document that arrived at the emission and event
    // endpoints, by identity.
    std::map<std::string, LancamentoLivro> livro() const;
    // The protocols each TLS handshake offered (ALPN), in arrival order.
    std::vector<std::vector<std::string>> ofertasAlpn() const;
    // Connections the stand-in closed for being idle (with a bare FIN or a
    // reset), and those it has yet to close or see closed.
    std::size_t fechadasOciosas() const;
    std::size_t conexoesAbertas() const;
    // Ends every hanging answer now.
    void liberaPendentes();
    // Stops serving (what was received stays readable).
    void para();
    // Points every address setting of the store at this stand-in and names
    // the test CA with WS_ARQUIVO_CA.
    void apontaConfiguracao(Configuracao& configuracao) const;

    struct Estado;

private:
    std::shared_ptr<Estado> estado_;
    int porta_ = 0;
};

// A loopback port where nothing listens while the object lives (bound,
// never listening: connections there are refused).
class PortaRecusada {
public:
    PortaRecusada();
    ~PortaRecusada();
    PortaRecusada(const PortaRecusada&) = delete;
    PortaRecusada& operator=(const PortaRecusada&) = delete;
    int porta() const { return porta_; }
    std::string url(std::string_view caminho) const;

private:
    int socket_ = -1;
    int porta_ = 0;
};

}  // namespace servico_local
