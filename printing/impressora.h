// One configured printer: its configuration string, its job queue and the
// worker thread that sends the jobs through a driver made for each job.
#pragma once

#include "printing/drivers/driver_io.h"
#include "printing/trabalho_impressao.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Printer workers busy, process-wide. A worker is busy from the moment a
// job is queued for it until its queue is empty and its last job ended, so
// a caller that queued a receipt sees it counted until it is done.
std::int32_t impressoesEmAndamento();

class Impressora {
public:
    // Makes the driver of one job (the factory of the configuration string
    // unless a test installs another).
    using FabricaDriver = std::function<std::unique_ptr<DriverIO>(std::string_view, const std::atomic<bool>*)>;

    static constexpr std::size_t LIMITE_NOME = 63;
    static constexpr std::uint32_t PRAZO_ENVIO_S = 120;
    static constexpr std::uint32_t BLOCO_ESCRITA = 1024;
    static constexpr std::chrono::milliseconds JANELA_IDENTIFICACAO{1200};
    static constexpr std::size_t LIMITE_RESPOSTA = 999;

    // Starts the worker at once.
    explicit Impressora(std::string nome, FabricaDriver fabrica = {});
    // Stops the worker (abandoning the job it is sending) and drops the
    // queue; every job that did not print is reported.
    ~Impressora();
    Impressora(const Impressora&) = delete;
    Impressora& operator=(const Impressora&) = delete;

    const std::string& nome() const { return nome_; }
    bool ativa() const { return ativa_.load(); }
    std::string configuracao() const;
    // False when the string is the one already set.
    bool defineConfiguracao(const std::string& configuracao);
    std::optional<std::string> layoutCFe() const;
    void defineLayoutCFe(const std::string& caminho);
    void defineLayoutCFeC(const std::string& caminho);
    // The model the printer reported, once it answered.
    std::optional<std::string> modelo() const;
    std::size_t naFila() const;

    // Queues a job for the worker; false (the job is reported as not
    // printed and freed) when the printer is not active.
    bool enfileira(std::unique_ptr<TrabalhoImpressao> trabalho);
    // Stops the worker at once: the job being sent is abandoned and the
    // queue dropped, each job that did not print reported.
    void para();
    // Waits until the queue is empty and no job is being sent, at most
    // until `limite`; false when jobs are left.
    bool aguardaFila(std::chrono::steady_clock::time_point limite) const;

    // Sends one job (the worker's step; public for tests). False when the
    // device did not take the job whole; `motivo` then says why. A printer
    // configured "NULL" has no device: its jobs end there, as sent.
    bool enviaImpressora(const TrabalhoImpressao& trabalho, std::string* motivo = nullptr);

    // Jobs that did not print (not sent whole, or dropped when the printer
    // stopped), and the reason given for the last of them.
    std::uint64_t naoImpressos() const;
    std::optional<std::string> ultimaFalha() const;

private:
    // Makes the driver for the configuration; false for "NULL".
    bool inicia(const std::string& configuracao);
    void identificaModelo();
    void ThreadImprime();
    // A pause through the clock seam that ends early when stopping; false then.
    bool pausa(std::chrono::milliseconds duracao) const;
    bool prazoVencido(std::uint32_t prazo) const;
    // What is left of a send deadline, through the clock seam.
    static std::chrono::milliseconds restaAte(std::uint32_t prazo);
    // Logs (level 0) and alerts a job that did not print, naming the
    // printer and the document.
    void registraNaoImpresso(const TrabalhoImpressao& trabalho, const std::string& motivo);

    const std::string nome_;
    const FabricaDriver fabrica_;
    std::atomic<bool> ativa_{true};
    std::atomic<bool> parada_{false};
    std::unique_ptr<DriverIO> driver_;

    mutable std::mutex mutex_;
    std::condition_variable sinal_;
    mutable std::condition_variable ociosa_;  // the queue emptied and the job in hand ended
    std::deque<std::unique_ptr<TrabalhoImpressao>> fila_;
    bool enviando_ = false;  // under mutex_
    bool ocupada_ = false;   // under mutex_: counted in impressoesEmAndamento()
    std::uint64_t naoImpressos_ = 0;
    std::optional<std::string> ultimaFalha_;
    std::string configuracao_;
    std::optional<std::string> modelo_;
    std::optional<std::string> layoutCFe_;
    std::optional<std::string> layoutCFeC_;
    std::thread thread_;
};
