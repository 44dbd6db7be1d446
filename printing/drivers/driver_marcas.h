// Serial receipt printers of particular makes. They print a receipt as
// bitmaps (the job's command list), converting each 1-bit BMP into their
// make's raster commands; raw bytes written to them are held and dropped.
// One class does the work; a table per make says what differs.
#pragma once

#include "printing/drivers/driver_serial.h"

#include <string>
#include <vector>

enum class Marca { DARUMA, DIMEP, ELGIN, EPSON, MP4200, SWEDA };

struct PerfilMarca;

class DriverIOSerialMarca : public DriverIOPortaSerial {
public:
    ~DriverIOSerialMarca() override;

    bool configura(std::string_view configuracao) override { return configuraPorta(configuracao); }
    std::int32_t escreve(const unsigned char* dados, std::uint32_t quantidade) override;
    // The reason the job did not reach the printer whole, when a command
    // of it did not go out.
    std::optional<std::string> finalizaEnvio(std::chrono::milliseconds) override;
    std::uint32_t recebe(std::uint32_t, std::uint32_t, bool, unsigned char) override { return 0; }
    int imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) override;
    void corta(int parcial) override;
    std::optional<std::string> pegaModelo() override;
    std::optional<std::string> pegaFirmware() override;
    std::optional<std::string> pegaStatus() override;
    std::uint32_t capacidades() override { return CAPACIDADE_BASICA | CAPACIDADE_COMANDOS; }

    Marca marca() const { return marca_; }
    // Daruma: DR700; Sweda: the printer answered as the older model.
    bool flagMarca() const { return flag_; }
    const std::vector<unsigned char>& retidos() const { return retidos_; }

protected:
    explicit DriverIOSerialMarca(Marca marca);

    // Sends one command the make's way; true when all of it went out. A
    // write the port fails or leaves unfinished loses the port for the
    // rest of the job: later commands are counted, not sent.
    bool envia(const unsigned char* dados, std::size_t quantidade);
    bool envia(std::string_view bytes) {
        return envia(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    // A reply read the make's way: at most `quantidade` bytes within
    // `milissegundos` (makes with a fixed time ignore it); a text reply
    // ends at the make's terminator. The reply as a text of at most 199
    // characters, up to its first zero byte.
    std::string resposta(std::uint32_t quantidade, std::uint32_t milissegundos, bool texto);
    // The MP-4200 switches to its ESC/POS command set here.
    virtual void selecionaEscPos() {}
    void defineFlag(bool f) { flag_ = f; }
    // What finalizaEnvio reports: nothing while every command went out.
    std::optional<std::string> motivoPerda() const;
    std::vector<unsigned char>& retidosMutaveis() { return retidos_; }

private:
    const PerfilMarca& perfil() const;
    void executa(const void* passos, std::size_t quantidade);
    void enviaColunas(const unsigned char* bmp, std::size_t tamanho, std::int32_t w, std::int32_t h,
                      std::uint32_t inicio, std::uint32_t passo);
    void enviaRaster(const unsigned char* bmp, std::size_t tamanho, std::int32_t w, std::int32_t h,
                     std::uint32_t inicio, std::uint32_t passo);

    Marca marca_;
    bool flag_ = false;
    std::vector<unsigned char> retidos_;
    // Bytes of the commands given to an open (or lost) port, bytes the
    // port took, and why it was lost.
    std::size_t pedidos_ = 0;
    std::size_t enviados_ = 0;
    std::optional<std::string> perda_;
};

class DriverIOSerialDaruma : public DriverIOSerialMarca {
public:
    explicit DriverIOSerialDaruma(std::string_view configuracao = {}, const std::atomic<bool>* parada = nullptr);

protected:
    void leItemExtra(const ItemConfiguracao& item) override;
};

class DriverIOSerialDimep : public DriverIOSerialMarca {
public:
    explicit DriverIOSerialDimep(std::string_view configuracao = {}, const std::atomic<bool>* parada = nullptr);
};

class DriverIOSerialElgin : public DriverIOSerialMarca {
public:
    explicit DriverIOSerialElgin(std::string_view configuracao = {}, const std::atomic<bool>* parada = nullptr);
};

class DriverIOSerialEpson : public DriverIOSerialMarca {
public:
    explicit DriverIOSerialEpson(std::string_view configuracao = {}, const std::atomic<bool>* parada = nullptr);
};

class DriverIOSerialSweda : public DriverIOSerialMarca {
public:
    explicit DriverIOSerialSweda(std::string_view configuracao = {}, const std::atomic<bool>* parada = nullptr);

protected:
    void preparaImpressora() override;
};
