// One serial port over termios, shared by every serial driver: raw mode,
// the port mode text ("9600,n,8,1"), hardware handshake and DTR, and the
// Windows-style time-outs emulated with poll.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>

struct ModoSerial {
    std::uint32_t baud = 0;
    // 'n', 'o', 'e', 'm', 's'; absent keeps the port's parity.
    std::optional<char> paridade;
    int bitsDados = 8;
    bool doisBitsParada = false;
};

// The mode text: baud (1-8 characters), parity letter, data bits (one
// character) and optionally stop bits, separated by ",". Absent when it
// does not parse.
std::optional<ModoSerial> le_modo_serial(std::string_view texto);

// The device path of a port name: "COMn" is /dev/ttyS(n-1); any other
// name must stay under /dev (no "..", no absolute path). Absent when
// the name is refused.
std::optional<std::string> caminho_porta_serial(std::string_view nome);

class PortaSerial {
public:
    PortaSerial() = default;
    ~PortaSerial();
    PortaSerial(const PortaSerial&) = delete;
    PortaSerial& operator=(const PortaSerial&) = delete;

    // Opens for reading and writing, exclusive, without becoming the
    // controlling terminal; the port is put in raw mode.
    bool abre(const std::string& caminho);
    bool aberta() const { return fd_ >= 0; }
    // Lets queued output drain while it makes progress (at most a second
    // without progress, or until stopped), then discards the rest and closes.
    void fecha(const std::atomic<bool>* parada = nullptr);

    // Applies the mode, CTS/RTS hardware handshake, DTR on, no XON/XOFF,
    // no output processing. False when the port refuses the settings.
    bool aplicaModo(const ModoSerial& modo);

    // Reads what is waiting, at most `maximo` bytes, without waiting: the
    // count read (0 when nothing waits), -1 on failure.
    long leAgora(unsigned char* destino, std::size_t maximo);
    // Waits up to `milissegundos` for input; true when some waits.
    bool aguardaEntrada(std::uint32_t milissegundos, const std::atomic<bool>* parada);
    // Bytes waiting in the input queue.
    std::uint32_t naFilaEntrada() const;
    // Writes waiting for the port to take the bytes, at most `limite`
    // milliseconds in all: the count written, -1 on failure.
    long escreve(const unsigned char* dados, std::size_t quantidade, std::uint32_t limite,
                 const std::atomic<bool>* parada);
    // Drops pending input and output.
    void descarta();
    // The settings the last aplicaModo asked for (a pseudo-terminal keeps
    // only some of them).
    const termios& atributosPedidos() const { return pedidos_; }

private:
    int fd_ = -1;
    termios pedidos_{};
};
