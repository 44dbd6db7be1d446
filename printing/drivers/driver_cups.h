// A printer installed in the system's print service (CUPS). The name is a
// CUPS destination (empty: the default destination). Raw jobs go as raw
// documents; a bitmap goes as the receipt's PDF.
#pragma once

#include "printing/drivers/driver_io.h"

#include <string>
#include <vector>

class DriverIOPrinterRAW : public DriverIO {
public:
    static constexpr std::size_t LIMITE_NOME = 127;

    DriverIOPrinterRAW() = default;
    ~DriverIOPrinterRAW() override = default;

    bool estaPronto() override;
    bool configura(std::string_view configuracao) override;
    std::int32_t escreve(const unsigned char* dados, std::uint32_t quantidade) override;
    std::uint32_t le(unsigned char*, std::uint32_t) override { return 0; }
    unsigned char leByte() override { return 0; }
    std::uint32_t disponiveis() override { return 0; }
    std::optional<std::string> finalizaEnvio(std::chrono::milliseconds) override {
        retidos_.clear();
        return std::nullopt;
    }
    bool aguardaByte(std::uint32_t) override { return false; }
    std::uint32_t recebe(std::uint32_t, std::uint32_t, bool, unsigned char) override { return 0; }
    int imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) override;
    void corta(int) override {}
    std::optional<std::string> pegaModelo() override { return std::nullopt; }
    std::optional<std::string> pegaFirmware() override { return std::nullopt; }
    std::optional<std::string> pegaStatus() override { return std::nullopt; }
    std::uint32_t capacidades() override { return CAPACIDADE_BASICA | CAPACIDADE_COMANDOS; }

    const std::string& nomeImpressora() const { return nome_; }
    bool modoRaw() const { return raw_; }

private:
    // The destination's name (the default one for an empty name); absent
    // when the print service does not know it.
    std::optional<std::string> destino() const;
    // One job of one document; true when the service took it whole.
    bool enviaTrabalho(const char* titulo, const char* formato, const unsigned char* dados, std::size_t tamanho) const;

    std::string nome_;
    bool raw_ = false;
    std::vector<unsigned char> retidos_;
};
