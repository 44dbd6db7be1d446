// The device interface the send loop talks to during one print job. One
// driver object serves one job on one worker thread; it has no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Capability bits reported by DriverIO::capacidades.
inline constexpr std::uint32_t CAPACIDADE_BASICA = 1;
inline constexpr std::uint32_t CAPACIDADE_BYTES = 2;      // the raw job is written whole
inline constexpr std::uint32_t CAPACIDADE_COMANDOS = 4;   // bitmaps, cuts and drawer are played
inline constexpr std::uint32_t CAPACIDADE_MP4200 = 8;

class DriverIO {
public:
    DriverIO() = default;
    virtual ~DriverIO();
    DriverIO(const DriverIO&) = delete;
    DriverIO& operator=(const DriverIO&) = delete;

    virtual bool estaPronto() = 0;
    // Why the device will not be ready during this job, when the device or
    // its service answered so (an installed printer's service that does not
    // know the destination); nothing while it may still come (switched
    // off, not reachable yet). Asked when estaPronto() said no: the send
    // loop stops waiting at once and the job fails with it.
    virtual std::optional<std::string> impedimento() const { return std::nullopt; }
    virtual bool configura(std::string_view configuracao) = 0;
    // Bytes taken by the device (may be fewer than asked; 0 when it would
    // block), -1 on failure.
    virtual std::int32_t escreve(const unsigned char* dados, std::uint32_t quantidade) = 0;
    // Takes up to `maximo` received bytes (copied when `destino` is given).
    virtual std::uint32_t le(unsigned char* destino, std::uint32_t maximo) = 0;
    virtual unsigned char leByte() = 0;
    virtual std::uint32_t disponiveis() = 0;
    // Ends the job. `espera` is how long the device may still take for
    // the bytes already written (what is left of the job's deadline). The
    // reason the device did not take every byte, or nothing when it did
    // (or when the driver cannot tell).
    virtual std::optional<std::string> finalizaEnvio(std::chrono::milliseconds espera) = 0;
    virtual void reservado() {}
    virtual bool aguardaByte(std::uint32_t segundos) = 0;
    virtual std::uint32_t recebe(std::uint32_t quantidade, std::uint32_t milissegundos, bool usaTerminador,
                                 unsigned char terminador) = 0;
    virtual int imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) = 0;
    virtual void corta(int parcial) = 0;
    virtual void abreGaveta() {}
    virtual std::optional<std::string> pegaModelo() = 0;
    virtual std::optional<std::string> pegaFirmware() = 0;
    virtual std::optional<std::string> pegaStatus() = 0;
    virtual std::uint32_t capacidades() = 0;

    // The owner's stop flag: waits inside the driver end early once it is
    // set, so a worker that is told to stop never sits out a device.
    void defineParada(const std::atomic<bool>* parada) { parada_ = parada; }

protected:
    bool interrompido() const { return parada_ != nullptr && parada_->load(std::memory_order_acquire); }
    const std::atomic<bool>* parada() const { return parada_; }
    // Sleeps in short steps through the clock seam; false when stopped.
    bool pausa(std::chrono::milliseconds duracao) const;

private:
    const std::atomic<bool>* parada_ = nullptr;
};
