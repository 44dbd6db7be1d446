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
    // The service answered that it has no such destination (or no default
    // one): the printer will not appear during the job.
    std::optional<std::string> impedimento() const override { return impedimento_; }
    bool configura(std::string_view configuracao) override;
    std::int32_t escreve(const unsigned char* dados, std::uint32_t quantidade) override;
    std::uint32_t le(unsigned char*, std::uint32_t) override { return 0; }
    unsigned char leByte() override { return 0; }
    std::uint32_t disponiveis() override { return 0; }
    // The first submission of the job that the service refused, with the
    // service's reason; nothing when it took every one.
    std::optional<std::string> finalizaEnvio(std::chrono::milliseconds) override;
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
    // when the print service does not know it or cannot be asked. Notes in
    // impedimento_ whether the service answered that it does not exist.
    std::optional<std::string> destino();
    // One job of one document; true when the service took it whole. A
    // refusal is kept for finalizaEnvio.
    bool enviaTrabalho(const char* titulo, const char* formato, const unsigned char* dados, std::size_t tamanho);
    void anotaRecusa(std::string motivo);

    std::string nome_;
    bool raw_ = false;
    std::vector<unsigned char> retidos_;
    std::optional<std::string> impedimento_;
    std::optional<std::string> recusa_;
};
