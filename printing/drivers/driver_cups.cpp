#include "printing/drivers/driver_cups.h"

#include "core/log.h"
#include "core/texto.h"
#include "platform/sistema.h"
#include "printing/drivers/itens_configuracao.h"
#include "printing/raster/pdf.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

struct LiberaDestinos {
    int quantidade = 1;
    void operator()(cups_dest_t* d) const { cupsFreeDests(quantidade, d); }
};
using Destinos = std::unique_ptr<cups_dest_t, LiberaDestinos>;

struct LiberaIpp {
    void operator()(ipp_t* i) const { ippDelete(i); }
};
using RespostaIpp = std::unique_ptr<ipp_t, LiberaIpp>;

// Where the jobs go: the queue, its instance (empty: none) and the
// instance's options, as the user's lpoptions files define them.
struct Destino {
    std::string fila;
    std::string instancia;
    std::vector<std::pair<std::string, std::string>> opcoes;
};

// What a look for the destination found: the destination, or the reason
// the service gave for not having it, or neither (no answer: it may come).
struct Resolucao {
    std::optional<Destino> destino;
    std::optional<std::string> impedimento;
};

// Why the service refused the last request of this thread (libcups keeps
// its last error per thread).
std::string motivo_servico() {
    const char* m = cupsLastErrorString();
    return m != nullptr && *m != '\0' ? std::string(m) : std::string(ippErrorString(cupsLastError()));
}

bool sucesso(ipp_status_t s) { return s <= IPP_STATUS_OK_EVENTS_COMPLETE; }

// One connection of the driver's own to the print service, with every
// wait on it bounded (libcups's default connection waits without bound for
// a service that accepted it and never answers). SIGPIPE is held off while
// it lives: libcups writes without MSG_NOSIGNAL.
class ConexaoCups {
public:
    explicit ConexaoCups(const std::atomic<bool>* parada,
                         std::chrono::milliseconds prazoPedido = DriverIOPrinterRAW::PRAZO_PEDIDO)
        : parada_(parada), prazoPedido_(prazoPedido) {
        using Driver = DriverIOPrinterRAW;
        if (interrompida()) return;
        http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             static_cast<int>(std::min(Driver::PRAZO_CONEXAO, prazoPedido_).count()), nullptr);
        if (http_ == nullptr) {
            erroConexao_ = errno;
            return;
        }
        httpSetTimeout(http_, std::chrono::duration<double>(Driver::PASSO_ESPERA).count(), &ConexaoCups::continua, this);
    }
    ~ConexaoCups() {
        if (http_ != nullptr) httpClose(http_);
    }
    ConexaoCups(const ConexaoCups&) = delete;
    ConexaoCups& operator=(const ConexaoCups&) = delete;

    explicit operator bool() const { return http_ != nullptr; }
    http_t* http() const { return http_; }

    // Starts the clock of the next request.
    void pedido() {
        inicio_ = std::chrono::steady_clock::now();
        desistiu_ = false;
    }
    // Whether the service answered the last request, a refusal included:
    // a connection lost or a wait given up is no answer.
    bool respondeu() const {
        if (http_ == nullptr || desistiu_) return false;
        const http_status_t s = httpGetStatus(http_);
        return s == HTTP_STATUS_OK || s >= HTTP_STATUS_BAD_REQUEST;
    }
    // Why the last request got no answer.
    std::string semResposta() const {
        if (http_ == nullptr) {
            if (interrompida()) return "interrompido";
            return formata_texto("nao foi possivel conectar a %s:%d (%s)", cupsServer(), ippPort(),
                                 erroConexao_ != 0 ? std::strerror(erroConexao_) : "sem resposta");
        }
        if (desistiu_) {
            if (interrompida()) return "interrompido";
            return formata_texto("sem resposta em %g s", std::chrono::duration<double>(prazoPedido_).count());
        }
        const int e = httpError(http_);
        return e != 0 ? formata_texto("conexao perdida (%s)", std::strerror(e)) : std::string("conexao perdida");
    }

private:
    bool interrompida() const { return parada_ != nullptr && parada_->load(std::memory_order_acquire); }

    // Called by libcups each time a wait passes PASSO_ESPERA with nothing
    // done: 1 waits on, 0 gives the request up.
    static int continua(http_t*, void* dados) {
        auto* c = static_cast<ConexaoCups*>(dados);
        if (c->interrompida() || std::chrono::steady_clock::now() - c->inicio_ >= c->prazoPedido_) {
            c->desistiu_ = true;
            return 0;
        }
        return 1;
    }

    plataforma::GuardaSinalPipe semSinal_;
    const std::atomic<bool>* parada_;
    const std::chrono::milliseconds prazoPedido_;
    http_t* http_ = nullptr;
    int erroConexao_ = 0;
    std::chrono::steady_clock::time_point inicio_ = std::chrono::steady_clock::now();
    bool desistiu_ = false;
};

// "queue/instance": the instance lives only in the user's lpoptions files.
std::pair<std::string, std::string> separa_instancia(const std::string& nome) {
    const std::size_t barra = nome.find('/');
    if (barra == std::string::npos) return {nome, {}};
    return {nome.substr(0, barra), nome.substr(barra + 1)};
}

// The instance of a queue the service has, with its options, from the
// list libcups makes of the service's queues and the lpoptions files.
Resolucao confere_instancia(ConexaoCups& c, const std::string& fila, const std::string& instancia) {
    c.pedido();
    cups_dest_t* lista = nullptr;
    const int n = cupsGetDests2(c.http(), &lista);
    const Destinos destinos(lista, LiberaDestinos{n});
    if (const cups_dest_t* d = cupsGetDest(fila.c_str(), instancia.c_str(), n, lista)) {
        Destino r{fila, instancia, {}};
        for (int i = 0; i < d->num_options; ++i) r.opcoes.emplace_back(d->options[i].name, d->options[i].value);
        return {std::move(r), std::nullopt};
    }
    // The queue is listed without it: nothing defines that instance.
    if (cupsGetDest(fila.c_str(), nullptr, n, lista) != nullptr)
        return {std::nullopt, formata_texto("o destino %s nao tem a instancia %s", fila.c_str(), instancia.c_str())};
    return {};
}

// Asks the service itself about a queue: it has it, answered that it has
// not (the reason), or did not answer.
Resolucao confere_fila(ConexaoCups& c, const std::string& fila, const std::string& instancia) {
    char uri[HTTP_MAX_URI];
    if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                         fila.c_str()) != HTTP_URI_STATUS_OK)
        return {std::nullopt, formata_texto("o servico de impressao nao conhece o destino %s: nome invalido", fila.c_str())};
    ipp_t* pedido = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(pedido, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(pedido, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    c.pedido();
    const RespostaIpp resposta(cupsDoRequest(c.http(), pedido, "/"));
    if (!resposta) return {};
    const ipp_status_t s = ippGetStatusCode(resposta.get());
    if (s == IPP_STATUS_ERROR_NOT_FOUND)
        return {std::nullopt, formata_texto("o servico de impressao nao conhece o destino %s: %s", fila.c_str(),
                                            motivo_servico().c_str())};
    if (!sucesso(s)) return {};
    if (instancia.empty()) return {Destino{fila, {}, {}}, std::nullopt};
    return confere_instancia(c, fila, instancia);
}

// The destination named, or the default one as lp finds it (LPDEST,
// PRINTER, the lpoptions files, else the service's own).
Resolucao resolve(ConexaoCups& c, const std::string& nome) {
    if (!c) return {};
    if (!nome.empty()) {
        const auto [fila, instancia] = separa_instancia(nome);
        if (fila.empty())
            return {std::nullopt, formata_texto("o servico de impressao nao conhece o destino %s: nome invalido", nome.c_str())};
        return confere_fila(c, fila, instancia);
    }
    // For no name libcups asks only the connection it is given (a name it
    // does not find would be looked for on its own unbounded one).
    c.pedido();
    const Destinos padrao(cupsGetNamedDest(c.http(), nullptr, nullptr));
    if (padrao && padrao->name != nullptr) {
        if (padrao->instance == nullptr || *padrao->instance == '\0') return {Destino{padrao->name, {}, {}}, std::nullopt};
        return confere_instancia(c, padrao->name, padrao->instance);
    }
    if (!c.respondeu()) return {};
    // Which setting names the default that is not there.
    const std::string motivo = motivo_servico();
    c.pedido();
    const char* nomeado = cupsGetDefault2(c.http());  // LPDEST, PRINTER, else the service's own
    if (nomeado == nullptr) {
        if (!c.respondeu()) return {};
        return {std::nullopt, "o servico de impressao nao tem destino padrao: " + motivo};
    }
    const std::string fila = separa_instancia(nomeado).first;
    Resolucao r = confere_fila(c, fila, {});
    if (!r.destino) return r;
    // That one exists: the default that is not there is an lpoptions file's.
    return {std::nullopt, "o servico de impressao nao tem destino padrao: " + motivo};
}

// A Send-Document for the job and the service's own answer to it: the job
// counts only once the service answered that it took the whole document
// (when that answer never comes libcups reports the last status it holds,
// the Create-Job's success). Nothing when it took it; the reason otherwise.
std::optional<std::string> envia_documento(ConexaoCups& c, const std::string& fila, int trabalho, const char* titulo,
                                           const char* formato, const unsigned char* dados, std::size_t tamanho) {
    c.pedido();
    http_status_t s = cupsStartDocument(c.http(), fila.c_str(), trabalho, titulo, formato, 1);
    if (s == HTTP_STATUS_CONTINUE) s = cupsWriteRequestData(c.http(), reinterpret_cast<const char*>(dados), tamanho);
    if (s == HTTP_STATUS_CONTINUE) {
        const std::string recurso = "/printers/" + fila;
        const RespostaIpp resposta(cupsGetResponse(c.http(), recurso.c_str()));
        if (resposta && sucesso(ippGetStatusCode(resposta.get()))) return std::nullopt;
        if (resposta) return "o servico de impressao recusou o trabalho: " + motivo_servico();
    }
    if (c.respondeu()) return "o servico de impressao recusou o trabalho: " + motivo_servico();
    return "o servico de impressao nao confirmou o trabalho: " + c.semResposta();
}

// A job left behind by a submission that failed, cancelled where the
// service can still be asked (on a connection of its own: the job's may be
// the one that was lost).
void cancela(const std::atomic<bool>* parada, const std::string& fila, int trabalho) {
    // A worker told to stop still asks, briefly: the process is ending.
    const bool parando = parada != nullptr && parada->load(std::memory_order_acquire);
    ConexaoCups c(parando ? nullptr : parada,
                  parando ? DriverIOPrinterRAW::PASSO_ESPERA * 2 : std::chrono::milliseconds(DriverIOPrinterRAW::PRAZO_PEDIDO));
    if (c) {
        c.pedido();
        if (cupsCancelJob2(c.http(), fila.c_str(), trabalho, 0) == IPP_STATUS_OK) return;
    }
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "DriverIOPrinterRAW - trabalho %d de %s nao cancelado: %s", trabalho,
                      fila.c_str(), c && c.respondeu() ? motivo_servico().c_str() : c.semResposta().c_str());
}

}  // namespace

bool DriverIOPrinterRAW::configura(std::string_view configuracao) {
    for (const ItemConfiguracao& item : le_itens_configuracao(configuracao, 127)) {
        if (item.chave == "IMPRESORA") {
            nome_ = corta_valor(item.valor, LIMITE_NOME);
            raw_ = nome_ == "NIX(S)" || nome_ == "POS80 Printer";
        } else if (item.chave == "RAW") {
            raw_ = converte_atoi(item.valor) == 1;
        }
    }
    return true;
}

bool DriverIOPrinterRAW::estaPronto() {
    ConexaoCups c(parada());
    Resolucao r = resolve(c, nome_);
    impedimento_ = std::move(r.impedimento);
    return r.destino.has_value();
}

void DriverIOPrinterRAW::anotaFalha(std::string motivo) {
    if (!falha_) falha_ = std::move(motivo);
}

std::optional<std::string> DriverIOPrinterRAW::finalizaEnvio(std::chrono::milliseconds) {
    retidos_.clear();
    return std::exchange(falha_, std::nullopt);
}

bool DriverIOPrinterRAW::enviaTrabalho(const char* titulo, const char* formato, const unsigned char* dados,
                                       std::size_t tamanho) {
    ConexaoCups c(parada());
    Resolucao r = resolve(c, nome_);
    impedimento_ = r.impedimento;
    if (!r.destino) {
        anotaFalha(r.impedimento ? *r.impedimento : "o servico de impressao nao respondeu: " + c.semResposta());
        return false;
    }
    const Destino& d = *r.destino;
    cups_option_t* opcoes = nullptr;
    int quantidade = 0;
    for (const auto& [nome, valor] : d.opcoes) quantidade = cupsAddOption(nome.c_str(), valor.c_str(), quantidade, &opcoes);
    c.pedido();
    const int trabalho = cupsCreateJob(c.http(), d.fila.c_str(), titulo, quantidade, opcoes);
    cupsFreeOptions(quantidade, opcoes);
    if (trabalho <= 0) {
        anotaFalha(c.respondeu() ? "o servico de impressao recusou o trabalho: " + motivo_servico()
                                 : "o servico de impressao nao confirmou o trabalho: " + c.semResposta());
        return false;
    }
    std::optional<std::string> falha = envia_documento(c, d.fila, trabalho, titulo, formato, dados, tamanho);
    if (!falha) return true;
    anotaFalha(std::move(*falha));
    cancela(parada(), d.fila, trabalho);
    return false;
}

std::int32_t DriverIOPrinterRAW::escreve(const unsigned char* dados, std::uint32_t quantidade) {
    if (!raw_) {
        retidos_.insert(retidos_.end(), dados, dados + quantidade);
        return static_cast<std::int32_t>(quantidade);
    }
    if (!enviaTrabalho("My Document", CUPS_FORMAT_RAW, dados, quantidade)) return -1;
    return static_cast<std::int32_t>(quantidade);
}

int DriverIOPrinterRAW::imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) {
    if (bmp == nullptr || tamanho == 0) return 0;
    std::optional<std::string> pdf = gera_pdf_bmp(bmp, tamanho);
    if (!pdf) return 0;
    return enviaTrabalho("Recibo", CUPS_FORMAT_PDF, reinterpret_cast<const unsigned char*>(pdf->data()), pdf->size())
               ? 1
               : 0;
}
