// The driver a printer configuration string asks for.
#pragma once

#include "printing/drivers/driver_io.h"

#include <atomic>
#include <memory>
#include <string_view>

enum class TipoDriver { NENHUM, SPOOLER, TCP, MP4200, DIMEP, EPSON, ELGIN, DARUMA, SWEDA, SERIAL };

// Tested in this order, as substrings: "IMPRESORA:", "SERVIDOR:",
// "NULL", then the MODELO items; anything else is a generic serial port.
TipoDriver tipo_driver(std::string_view configuracao);

// A new driver for the string (serial ports are opened, TCP connected);
// nothing for a printer without a device ("NULL").
std::unique_ptr<DriverIO> cria_driver(std::string_view configuracao, const std::atomic<bool>* parada);
