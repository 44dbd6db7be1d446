// A printer installed in the system's print service (CUPS). The name is a
// CUPS destination, "queue" or "queue/instance" (empty: the default
// destination). Raw jobs go as raw documents; a bitmap goes as the
// receipt's PDF. The driver talks to the service on connections of its
// own, every wait on them bounded, so a service that never answers is a
// printer that is not ready.
#pragma once

#include "printing/drivers/driver_io.h"

#include <string>
#include <vector>

class DriverIOPrinterRAW : public DriverIO {
public:
    static constexpr std::size_t LIMITE_NOME = 127;
    // Bounds on the print service: a connection is made within
    // PRAZO_CONEXAO, each request is answered within PRAZO_PEDIDO of its
    // start; a stop asked of the worker ends a wait within PASSO_ESPERA.
    static constexpr std::chrono::milliseconds PRAZO_CONEXAO{3000};
    static constexpr std::chrono::seconds PRAZO_PEDIDO{10};
    static constexpr std::chrono::milliseconds PASSO_ESPERA{500};

    DriverIOPrinterRAW() = default;
    ~DriverIOPrinterRAW() override = default;

    bool estaPronto() override;
    // The service answered that it has no such destination (no such queue,
    // no default one, no such instance): the printer will not appear
    // during the job.
    std::optional<std::string> impedimento() const override { return impedimento_; }
    bool configura(std::string_view configuracao) override;
    std::int32_t escreve(const unsigned char* dados, std::uint32_t quantidade) override;
    std::uint32_t le(unsigned char*, std::uint32_t) override { return 0; }
    unsigned char leByte() override { return 0; }
    std::uint32_t disponiveis() override { return 0; }
    // The first submission of the job that did not print (refused by the
    // service, or never confirmed by it), with the reason; nothing when it
    // took every one.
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
    // One job of one document; true when the service answered that it
    // took it whole. A failure is kept for finalizaEnvio.
    bool enviaTrabalho(const char* titulo, const char* formato, const unsigned char* dados, std::size_t tamanho);
    void anotaFalha(std::string motivo);

    std::string nome_;
    bool raw_ = false;
    std::vector<unsigned char> retidos_;
    std::optional<std::string> impedimento_;
    std::optional<std::string> falha_;
};
