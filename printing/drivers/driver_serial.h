// Serial drivers: the port handling every serial driver shares, and the
// generic ESC/POS driver DriverIOSerial.
#pragma once

#include "printing/drivers/driver_io.h"
#include "printing/drivers/itens_configuracao.h"
#include "printing/drivers/porta_serial.h"

#include <array>
#include <string>
#include <vector>

// Port handling of the serial drivers: configuration keys PUERTO, BAUD,
// TIMEOUT and MODELO, a 1 MiB receive buffer, draining and reading.
class DriverIOPortaSerial : public DriverIO {
public:
    static constexpr std::size_t TAMANHO_RECEPCAO = 1048576;
    static constexpr std::size_t LIMITE_PORTA = 10;
    static constexpr std::size_t LIMITE_MODO = 14;
    // Read interval, read total multiplier and constant, write total
    // multiplier and constant, in milliseconds, as the Windows serial
    // time-out record orders them.
    using Tempos = std::array<std::uint32_t, 5>;
    static constexpr Tempos TEMPOS_PADRAO = {0xFFFFFFFFu, 0, 0, 5, 5};

    ~DriverIOPortaSerial() override;

    // Until the port was open once, each check tries to open it again (a
    // printer switched on after the job began); a port that failed once
    // stays closed for the job.
    bool estaPronto() override;
    std::uint32_t le(unsigned char* destino, std::uint32_t maximo) override;
    unsigned char leByte() override;
    std::uint32_t disponiveis() override;
    bool aguardaByte(std::uint32_t segundos) override;

    bool portaAberta() const { return porta_.aberta(); }
    const std::string& caminhoPorta() const { return caminho_; }
    const std::string& textoModo() const { return modo_; }
    const Tempos& tempos() const { return tempos_; }
    const termios& atributosPedidos() const { return porta_.atributosPedidos(); }

protected:
    DriverIOPortaSerial();
    // Parse; when PUERTO came, (re)open; apply the mode; true when the
    // port is open and its settings and time-outs took effect.
    bool configuraPorta(std::string_view configuracao);
    // Keys besides the port keys (FLAGS, TEXTO).
    virtual void leItemExtra(const ItemConfiguracao&) {}
    // What a make asks its printer once the port is open: its constructor
    // runs it, and so does the readiness check that opens the port late.
    virtual void preparaImpressora() {}
    // Reads what waits into the receive buffer; false when the port is not
    // open or a read fails.
    bool drena();
    // Collects a reply: up to `quantidade` bytes within `milissegundos`
    // (`polls` checks 5-10 ms apart; 0: the time / 5), ending early at the
    // terminator. The receive buffer is cleared first.
    std::uint32_t recebeResposta(std::uint32_t quantidade, std::uint32_t milissegundos, std::uint32_t polls,
                                 std::uint32_t pausaPoll, bool usaTerminador, unsigned char terminador);
    // Writes within the write time-outs; the count written or -1.
    long escrevePorta(const unsigned char* dados, std::size_t quantidade);
    void fechaPorta() { porta_.fecha(nullptr); }
    void limpaRecepcao();
    const std::vector<unsigned char>& recepcao() const { return recepcao_; }
    std::uint32_t recebidos() const { return recebidos_; }

private:
    // Opens the configured port, clearing the receive buffer.
    bool abrePorta();
    bool aplicaModo();

    PortaSerial porta_;
    bool abriu_ = false;  // the port was open once
    std::vector<unsigned char> recepcao_;
    std::uint32_t recebidos_ = 0;
    std::uint32_t posicao_ = 0;
    std::string caminho_;
    std::string modo_;
    Tempos tempos_ = TEMPOS_PADRAO;
};

class DriverIOSerial : public DriverIOPortaSerial {
public:
    // The stop flag is in force while the port is set up (and queried).
    explicit DriverIOSerial(std::string_view configuracao = {}, const std::atomic<bool>* parada = nullptr);

    bool configura(std::string_view configuracao) override { return configuraPorta(configuracao); }
    std::int32_t escreve(const unsigned char* dados, std::uint32_t quantidade) override;
    std::optional<std::string> finalizaEnvio(std::chrono::milliseconds) override { return std::nullopt; }
    std::uint32_t recebe(std::uint32_t quantidade, std::uint32_t milissegundos, bool usaTerminador,
                         unsigned char terminador) override;
    int imprimeBitmap(const unsigned char*, std::size_t) override { return 0; }
    void corta(int) override {}
    std::optional<std::string> pegaModelo() override { return std::nullopt; }
    std::optional<std::string> pegaFirmware() override { return std::nullopt; }
    std::optional<std::string> pegaStatus() override { return std::nullopt; }
    std::uint32_t capacidades() override { return CAPACIDADE_BASICA; }
};
