// A printer reached over a TCP connection (raw ESC/POS, usually port 9100).
#pragma once

#include "printing/drivers/driver_io.h"

#include <string>
#include <vector>

class DriverIOTCPClient : public DriverIO {
public:
    static constexpr std::size_t TAMANHO_RECEPCAO = 4194304;
    // Longest wait for a connection, and for a stalled peer to take bytes.
    static constexpr std::uint32_t LIMITE_CONEXAO_MS = 5000;
    static constexpr std::uint32_t LIMITE_ESCRITA_MS = 1000;

    DriverIOTCPClient();
    ~DriverIOTCPClient() override;

    // Until a connection was made, each check tries to connect again (a
    // printer switched on after the job began); a connection lost once
    // stays lost, as the job cannot go on over a new one.
    bool estaPronto() override;
    bool configura(std::string_view configuracao) override;
    std::int32_t escreve(const unsigned char* dados, std::uint32_t quantidade) override;
    std::uint32_t le(unsigned char* destino, std::uint32_t maximo) override;
    unsigned char leByte() override;
    std::uint32_t disponiveis() override;
    // Waits until the printer acknowledged every byte written, reading and
    // dropping what it sends, then closes the connection. The job went
    // through once nothing was left unacknowledged, whatever the printer
    // does with the connection afterwards; a reset or close with bytes
    // unacknowledged, or bytes still unacknowledged when `espera` runs
    // out, is a failure. The printer closing only its own sending side
    // ends nothing.
    std::optional<std::string> finalizaEnvio(std::chrono::milliseconds espera) override;
    bool aguardaByte(std::uint32_t) override { return true; }
    std::uint32_t recebe(std::uint32_t, std::uint32_t, bool, unsigned char) override { return 0; }
    int imprimeBitmap(const unsigned char*, std::size_t) override { return 0; }
    void corta(int) override {}
    std::optional<std::string> pegaModelo() override { return std::nullopt; }
    std::optional<std::string> pegaFirmware() override { return std::nullopt; }
    std::optional<std::string> pegaStatus() override { return std::nullopt; }
    std::uint32_t capacidades() override { return CAPACIDADE_BASICA; }

    const std::string& endereco() const { return endereco_; }
    bool bloqueante() const { return bloqueante_ != 0; }

private:
    bool conecta();
    void recebeUmaVez();
    void fecha();
    // Closes the connection at once, the sending side first (no wait).
    void encerra();
    // Records why the connection was lost and closes it.
    void perde(int erro);
    // Bytes written that the printer has not acknowledged, or nothing when
    // the socket cannot tell.
    std::optional<std::uint32_t> naoConfirmados() const;
    // The connection's pending error (taken), 0 when none.
    int erroPendente() const;

    int socket_ = -1;
    bool conectou_ = false;  // a connection was made for this job
    bool resolvido_ = false;  // the host name gave endereco_
    std::vector<unsigned char> recepcao_;
    std::uint32_t recebidos_ = 0;
    std::string endereco_;
    std::string nomeServidor_;
    std::string porta_;
    std::int32_t bloqueante_ = 0;
    // Why the connection of this job was lost, if it was.
    std::optional<std::string> perda_;
};
