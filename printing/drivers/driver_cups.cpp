#include "printing/drivers/driver_cups.h"

#include "core/texto.h"
#include "printing/drivers/itens_configuracao.h"
#include "printing/raster/pdf.h"

#include <cups/cups.h>

#include <memory>

namespace {

struct LiberaDestino {
    void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};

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

std::optional<std::string> DriverIOPrinterRAW::destino() const {
    std::unique_ptr<cups_dest_t, LiberaDestino> d(
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, nome_.empty() ? nullptr : nome_.c_str(), nullptr));
    if (!d || d->name == nullptr) return std::nullopt;
    return std::string(d->name);
}

bool DriverIOPrinterRAW::estaPronto() { return destino().has_value(); }

bool DriverIOPrinterRAW::enviaTrabalho(const char* titulo, const char* formato, const unsigned char* dados,
                                       std::size_t tamanho) const {
    std::optional<std::string> nome = destino();
    if (!nome) return false;
    const int trabalho = cupsCreateJob(CUPS_HTTP_DEFAULT, nome->c_str(), titulo, 0, nullptr);
    if (trabalho <= 0) return false;
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, nome->c_str(), trabalho, titulo, formato, 1) != HTTP_STATUS_CONTINUE) {
        cupsCancelJob2(CUPS_HTTP_DEFAULT, nome->c_str(), trabalho, 0);
        return false;
    }
    bool ok = cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(dados), tamanho) ==
              HTTP_STATUS_CONTINUE;
    ok = cupsFinishDocument(CUPS_HTTP_DEFAULT, nome->c_str()) == IPP_STATUS_OK && ok;
    if (!ok) cupsCancelJob2(CUPS_HTTP_DEFAULT, nome->c_str(), trabalho, 0);
    return ok;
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
