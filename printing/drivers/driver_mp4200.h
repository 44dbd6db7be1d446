// MP-4200 TH printers: two command sets (ESC/POS, set 1, and the maker's
// own, set 0) switched by a command of their own; bitmaps and queries in
// ESC/POS, cuts in set 0, the printer left in the set it had. With the
// key TEXTO the raw job is rewritten for the firmware and printed as text
// instead of bitmaps.
#pragma once

#include "printing/drivers/driver_marcas.h"

#include <cstdint>
#include <vector>

inline constexpr int FIRMWARE_MP4200_ATUAL = 123;

// The text-mode rewrite of a raw job. `conjunto` is the command set the
// printer is in; it is updated as the rewrite selects sets, and the
// result always leaves the printer in ESC/POS. Never reads past the end.
std::vector<unsigned char> reescreveTextoMP4200(const unsigned char* dados, std::size_t tamanho, int firmware,
                                                int& conjunto);

class DriverIOSerialMP4200 : public DriverIOSerialMarca {
public:
    // The stop flag is in force while the port is set up (and queried).
    explicit DriverIOSerialMP4200(std::string_view configuracao = {}, const std::atomic<bool>* parada = nullptr);
    ~DriverIOSerialMP4200() override;

    bool configura(std::string_view configuracao) override { return configuraPorta(configuracao); }
    std::optional<std::string> finalizaEnvio(std::chrono::milliseconds espera) override;
    int imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) override;
    void corta(int parcial) override;
    std::uint32_t capacidades() override {
        return CAPACIDADE_BASICA | CAPACIDADE_BYTES | CAPACIDADE_COMANDOS | CAPACIDADE_MP4200;
    }

    bool modoTexto() const { return texto_; }
    int firmware() const { return firmware_; }
    int conjuntoInicial() const { return conjuntoInicial_; }
    int conjuntoAtual() const { return conjuntoAtual_; }

protected:
    void leItemExtra(const ItemConfiguracao& item) override;
    void preparaImpressora() override;
    void selecionaEscPos() override;

private:
    void selecionaConjunto0();
    int perguntaConjunto();

    bool texto_ = false;
    int conjuntoInicial_ = 0;
    int conjuntoAtual_ = 0;
    int firmware_ = FIRMWARE_MP4200_ATUAL;
};
