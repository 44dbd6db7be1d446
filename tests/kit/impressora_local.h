// Printers for the tests: a loopback TCP printer, a printer on the other
// side of a pseudo-terminal, a private CUPS daemon with a raw queue, and
// 1-bit BMP images.
#pragma once

#include "kit/kit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace kit {

// Scripted answers: when the bytes received so far (in this connection or
// since the last answer) contain `pergunta`, `resposta` is sent, possibly
// in pieces; a rule with `vezes` above 0 is used that many times only.
struct RespostaRoteiro {
    std::string pergunta;
    std::vector<std::string> pedacos;
    int vezes = -1;
};

// A printer made switched off is not there until liga(): a network
// printer refuses connections, a serial port cannot be opened.
enum class Ligacao { LIGADA, DESLIGADA };

// A printer on 127.0.0.1 that records every connection's bytes. Printers
// that stop reading or read slowly have a small receive buffer, as a real
// printer does, so that what they do not read stays unacknowledged.
class ImpressoraTCP {
public:
    enum class Modo {
        NORMAL,  // reads everything, answers the script, closes at end of stream
        PARADA,  // accepts and never reads
        // Takes `limite` bytes and closes (with bytes still unread in its
        // buffer, its kernel resets the connection).
        FECHA,
        REINICIA,  // takes `limite` bytes and resets the connection (SO_LINGER 0)
        REINICIA_NO_FIM,  // reads everything, then resets the connection at end of stream
        // Stalls: reads nothing until its socket buffer is full (what it
        // holds stopped growing while the sender still sends), then drains
        // and reads everything, as NORMAL.
        ESTANCA,
        // Reads everything, a little at a time through a small receive
        // buffer, so that the sender's last bytes wait unacknowledged; then
        // as NORMAL.
        LENTA,
        MANTEM,  // reads everything and keeps the connection open past end of stream
        // Closes its own sending side at once (half-close), then reads as
        // LENTA.
        MEIO_FECHADA,
    };
    explicit ImpressoraTCP(Modo modo = Modo::NORMAL, std::size_t limite = 0, Ligacao ligacao = Ligacao::LIGADA);
    ~ImpressoraTCP();
    ImpressoraTCP(const ImpressoraTCP&) = delete;
    ImpressoraTCP& operator=(const ImpressoraTCP&) = delete;

    std::uint16_t porta() const { return porta_; }
    // Starts listening on porta().
    void liga();
    void responde(RespostaRoteiro r);
    // The mode of the connections accepted from now on.
    void defineModo(Modo modo, std::size_t limite = 0);
    // Waits until `quantas` connections ended: end of stream seen, or
    // closed or reset by the printer.
    bool aguardaConexoesEncerradas(std::size_t quantas, std::chrono::milliseconds limite = std::chrono::seconds(20));
    std::vector<std::string> conexoes() const;
    std::size_t conexoesEncerradas() const;
    // Connections that stalled with a full buffer and then drained.
    std::size_t esvaziadas() const;

private:
    void atende();
    // The receive buffer the mode's connections get (under m_).
    void ajustaRecepcao(Modo modo);
    Modo modo_;           // under m_
    std::size_t limite_;  // under m_
    bool recepcaoPequena_ = false;  // under m_
    int escuta_ = -1;
    std::uint16_t porta_ = 0;
    std::atomic<bool> escutando_{false};
    std::atomic<bool> fim_{false};
    mutable std::mutex m_;
    std::vector<std::string> conexoes_;
    std::size_t encerradas_ = 0;
    std::size_t esvaziadas_ = 0;
    std::vector<RespostaRoteiro> roteiro_;
    std::vector<int> abertos_;  // connections left open (never read, or kept past end of stream)
    std::thread thread_;
};

// A serial printer behind a pseudo-terminal: "PUERTO:" + porta() reaches it.
class ImpressoraPty {
public:
    explicit ImpressoraPty(Ligacao ligacao = Ligacao::LIGADA);
    ~ImpressoraPty();
    ImpressoraPty(const ImpressoraPty&) = delete;
    ImpressoraPty& operator=(const ImpressoraPty&) = delete;

    // The port name relative to /dev ("pts/N").
    std::string porta() const { return porta_; }
    // Lets the port be opened (a switched-off printer's port is locked).
    void liga();
    void responde(RespostaRoteiro r);
    // Stops reading (the printer "stalls") or resumes.
    void defineParada(bool parada) { parado_ = parada; }
    std::string recebidos() const;
    // Waits until at least `n` bytes arrived.
    bool aguardaBytes(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(20)) const;
    // Everything written to the port before the call, and nothing more to
    // come from those writes: a mark written on the port's own side comes
    // back behind them (the terminal keeps the order). The mark is not
    // kept. Empty optional when the mark did not come back (a stalled
    // printer never reads it).
    std::optional<std::string> tudoRecebido(std::chrono::milliseconds limite = std::chrono::seconds(20));
    // While stalled: waits until the port holds at least `n` bytes that
    // the printer has not read.
    bool aguardaRetidos(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(20)) const;
    // The terminal settings of the port side, as the driver left them.
    termios atributos() const;

private:
    void atende();
    int mestre_ = -1;
    int escravo_ = -1;
    std::string porta_;
    std::atomic<bool> fim_{false};
    std::atomic<bool> parado_{false};
    mutable std::mutex m_;
    std::string recebidos_;
    std::size_t inicioBusca_ = 0;
    std::uint32_t marcas_ = 0;
    std::vector<RespostaRoteiro> roteiro_;
    std::thread thread_;
};

// A cupsd of its own: configuration, spool and state in a temporary
// folder, listening on a loopback port, keeping job files, with the raw
// queue "zfwraw" on file:///dev/null (also the default destination, unless
// made without one) and the queue "zfwrecusa", which does not accept jobs.
// CUPS_SERVER points at it while it lives. Throws when it cannot start.
class CupsPrivado {
public:
    enum class Padrao { FILA, NENHUM };
    explicit CupsPrivado(Padrao padrao = Padrao::FILA);
    ~CupsPrivado();
    CupsPrivado(const CupsPrivado&) = delete;
    CupsPrivado& operator=(const CupsPrivado&) = delete;

    std::string servidor() const { return "127.0.0.1:" + std::to_string(porta_); }
    std::uint16_t porta() const { return porta_; }
    static constexpr const char* FILA = "zfwraw";
    static constexpr const char* FILA_RECUSA = "zfwrecusa";
    // Contents of the spooled job data files ("d*"), oldest first.
    std::vector<std::string> dadosTrabalhos() const;
    // Waits until `n` data files exist.
    bool aguardaTrabalhos(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(20)) const;
    // The jobs the daemon has not finished (pending, held, incoming,
    // processing), as it answers them; -1 when it does not answer.
    int trabalhosNaoConcluidos() const;
    // The values of one attribute of each job the daemon knows, as it
    // answers them, oldest first; empty text where a job lacks it.
    std::vector<std::string> atributoDosTrabalhos(const char* nome) const;
    // The daemon stopped (SIGSTOP: it keeps its socket and answers nothing),
    // let go on (SIGCONT), and killed at once (SIGKILL).
    void congela();
    void descongela();
    void mata();
    std::string registroErros() const;

private:
    PastaTemporaria pasta_;
    std::uint16_t porta_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<VariavelAmbiente> servidorCups_;
};

// A relay on 127.0.0.1 to another loopback port (a print service) that
// can cut a connection in the middle of a document: once a connection's
// client has sent the marker and `depois` bytes more, the relay closes
// both sides (the bytes after that never reach the service), and calls
// `aoCortar` first. A cut is armed for one connection; every other
// connection is relayed whole.
class ReleFalho {
public:
    explicit ReleFalho(std::uint16_t destino);
    ~ReleFalho();
    ReleFalho(const ReleFalho&) = delete;
    ReleFalho& operator=(const ReleFalho&) = delete;

    std::uint16_t porta() const { return porta_; }
    std::string servidor() const { return "127.0.0.1:" + std::to_string(porta_); }
    void cortaApos(std::string marcador, std::size_t depois, std::function<void()> aoCortar = {});
    int cortes() const { return cortes_.load(); }

private:
    void aceita();
    void liga(int cliente);

    const std::uint16_t destino_;
    std::uint16_t porta_ = 0;
    int escuta_ = -1;
    std::atomic<bool> fim_{false};
    std::atomic<int> cortes_{0};
    std::mutex m_;
    std::string marcador_;
    std::size_t depois_ = 0;
    std::function<void()> aoCortar_;
    bool armado_ = false;
    std::vector<std::thread> ligacoes_;
    std::thread thread_;
};

// A 1-bit BMP (bottom-up rows, palette index 0 black) of w x h pixels.
std::string bmp_1bit(int largura, int altura, const std::function<bool(int x, int y)>& preto);
// A BMP header claiming another depth (for refusals).
std::string bmp_bits(int largura, int altura, int bits);

}  // namespace kit
