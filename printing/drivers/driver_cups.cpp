#include "printing/drivers/driver_cups.h"

#include "core/texto.h"
#include "printing/drivers/itens_configuracao.h"
#include "printing/raster/pdf.h"

#include <cups/cups.h>

#include <memory>
#include <utility>

namespace {

struct LiberaDestino {
    void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};

// Why the service refused the last request of this thread (libcups keeps
// its last error per thread).
std::string motivo_servico() {
    const char* m = cupsLastErrorString();
    return m != nullptr && *m != '\0' ? std::string(m) : std::string(ippErrorString(cupsLastError()));
}

// Asks the service itself about a destination: its reason when it answered
// that there is no such destination; nothing when it knows it, or did not
// answer.
std::optional<std::string> servico_desconhece(const std::string& nome) {
    char uri[HTTP_MAX_URI];
    if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                         nome.c_str()) != HTTP_URI_STATUS_OK)
        return std::nullopt;
    ipp_t* pedido = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(pedido, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(pedido, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, pedido, "/"));
    if (cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    return motivo_servico();
}

// Why a destination libcups did not find will not come: the service does
// not know it (for no name, the default one libcups reads: LPDEST, PRINTER,
// else the service's own), or has no default at all.
std::optional<std::string> impedimento_do_destino(const char* nome) {
    std::string procurado;
    if (nome != nullptr) {
        procurado = nome;
    } else {
        const char* padrao = cupsGetDefault2(CUPS_HTTP_DEFAULT);
        if (padrao == nullptr) {
            if (cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
            return "o servico de impressao nao tem destino padrao: " + motivo_servico();
        }
        // "queue/instance": the instance lives only on this machine.
        procurado = padrao;
        procurado = procurado.substr(0, procurado.find('/'));
        if (procurado.empty()) return std::nullopt;
    }
    std::optional<std::string> motivo = servico_desconhece(procurado);
    if (!motivo) return std::nullopt;
    return formata_texto("o servico de impressao nao conhece o destino %s: %s", procurado.c_str(), motivo->c_str());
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

std::optional<std::string> DriverIOPrinterRAW::destino() {
    const char* nome = nome_.empty() ? nullptr : nome_.c_str();
    std::unique_ptr<cups_dest_t, LiberaDestino> d(cupsGetNamedDest(CUPS_HTTP_DEFAULT, nome, nullptr));
    impedimento_.reset();
    if (d && d->name != nullptr) return std::string(d->name);
    // libcups says "not found" also when it could not reach the service:
    // only the service's own answer means the destination will not come.
    impedimento_ = impedimento_do_destino(nome);
    return std::nullopt;
}

bool DriverIOPrinterRAW::estaPronto() { return destino().has_value(); }

void DriverIOPrinterRAW::anotaRecusa(std::string motivo) {
    if (!recusa_) recusa_ = std::move(motivo);
}

std::optional<std::string> DriverIOPrinterRAW::finalizaEnvio(std::chrono::milliseconds) {
    retidos_.clear();
    return std::exchange(recusa_, std::nullopt);
}

bool DriverIOPrinterRAW::enviaTrabalho(const char* titulo, const char* formato, const unsigned char* dados,
                                       std::size_t tamanho) {
    std::optional<std::string> nome = destino();
    if (!nome) {
        anotaRecusa(impedimento_.value_or("o servico de impressao recusou o trabalho: " + motivo_servico()));
        return false;
    }
    const int trabalho = cupsCreateJob(CUPS_HTTP_DEFAULT, nome->c_str(), titulo, 0, nullptr);
    if (trabalho <= 0) {
        anotaRecusa("o servico de impressao recusou o trabalho: " + motivo_servico());
        return false;
    }
    // The reason is taken before the cancel, which is a request of its own.
    std::optional<std::string> falha;
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, nome->c_str(), trabalho, titulo, formato, 1) != HTTP_STATUS_CONTINUE) {
        falha = motivo_servico();
    } else {
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(dados), tamanho) !=
            HTTP_STATUS_CONTINUE)
            falha = motivo_servico();
        if (cupsFinishDocument(CUPS_HTTP_DEFAULT, nome->c_str()) != IPP_STATUS_OK && !falha) falha = motivo_servico();
    }
    if (!falha) return true;
    anotaRecusa("o servico de impressao recusou o trabalho: " + *falha);
    cupsCancelJob2(CUPS_HTTP_DEFAULT, nome->c_str(), trabalho, 0);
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
