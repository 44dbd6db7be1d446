/*
 * Maps a printer configuration string to a driver type, using the first of a fixed list of
 * substrings found in it, and builds that driver with the shared stop flag. A string that asks for
 * no device gives no driver, so callers get nullptr rather than a driver that does nothing.
 */
#include "printing/drivers/fabrica_driver.h"

#include "printing/drivers/driver_cups.h"
#include "printing/drivers/driver_marcas.h"
#include "printing/drivers/driver_mp4200.h"
#include "printing/drivers/driver_serial.h"
#include "printing/drivers/driver_tcp.h"

namespace {

struct RegraDriver {
    std::string_view texto;
    TipoDriver tipo;
};

// Order decides the match: "IMPRESORA:x|MODELO:EPSON" is a spooler because the spooler rule comes
// first; "MODELO:MP-4200" and "MODELO:BEMATECH" both lead to the MP-4200 type.
constexpr RegraDriver kRegras[] = {
    {"IMPRESORA:", TipoDriver::SPOOLER},   {"SERVIDOR:", TipoDriver::TCP},
    {"NULL", TipoDriver::NENHUM},          {"MODELO:MP-4200", TipoDriver::MP4200},
    {"MODELO:BEMATECH", TipoDriver::MP4200}, {"MODELO:DIMEP", TipoDriver::DIMEP},
    {"MODELO:EPSON", TipoDriver::EPSON},   {"MODELO:ELGIN", TipoDriver::ELGIN},
    {"MODELO:DARUMA", TipoDriver::DARUMA}, {"MODELO:SWEDA", TipoDriver::SWEDA},
};

}  // namespace

TipoDriver tipo_driver(std::string_view configuracao) {
    // The search covers the whole string, values included, so "NULL" anywhere in it selects no
    // device.
    for (const RegraDriver& r : kRegras)
        if (configuracao.find(r.texto) != std::string_view::npos) return r.tipo;
    return TipoDriver::SERIAL;
}

std::unique_ptr<DriverIO> cria_driver(std::string_view configuracao, const std::atomic<bool>* parada) {
    std::unique_ptr<DriverIO> d;
    switch (tipo_driver(configuracao)) {
        // Returns before the final defineParada, so this is the only path that yields nullptr.
        case TipoDriver::NENHUM: return nullptr;
        case TipoDriver::SPOOLER:
            d = std::make_unique<DriverIOPrinterRAW>();
            d->configura(configuracao);
            break;
        case TipoDriver::TCP:
            d = std::make_unique<DriverIOTCPClient>();
            // The stop flag is set before configura runs, so configura already sees it; the
            // spooler driver gets the flag only after its configura.
            d->defineParada(parada);
            d->configura(configuracao);
            break;
        case TipoDriver::MP4200: d = std::make_unique<DriverIOSerialMP4200>(configuracao, parada); break;
        case TipoDriver::DIMEP: d = std::make_unique<DriverIOSerialDimep>(configuracao, parada); break;
        case TipoDriver::EPSON: d = std::make_unique<DriverIOSerialEpson>(configuracao, parada); break;
        case TipoDriver::ELGIN: d = std::make_unique<DriverIOSerialElgin>(configuracao, parada); break;
        case TipoDriver::DARUMA: d = std::make_unique<DriverIOSerialDaruma>(configuracao, parada); break;
        case TipoDriver::SWEDA: d = std::make_unique<DriverIOSerialSweda>(configuracao, parada); break;
        case TipoDriver::SERIAL: d = std::make_unique<DriverIOSerial>(configuracao, parada); break;
    }
    d->defineParada(parada);
    return d;
}
