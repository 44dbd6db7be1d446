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

// Printer workers busy with a job, process-wide. A job is counted before
// it leaves its queue: read a queue's naFila() first, then this, and a job
// is never in neither.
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
    // Stops the worker (abandoning the job it is sending) and drops the queue.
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

    // Queues a job for the worker; false (the job is freed) when the
    // printer is not active.
    bool enfileira(std::unique_ptr<TrabalhoImpressao> trabalho);
    void para();

    // Sends one job (the worker's step; public for tests).
    void enviaImpressora(const TrabalhoImpressao& trabalho);

private:
    // Makes the driver for the configuration; false for "NULL".
    bool inicia(const std::string& configuracao);
    void identificaModelo();
    void ThreadImprime();
    // A pause through the clock seam that ends early when stopping; false then.
    bool pausa(std::chrono::milliseconds duracao) const;
    bool prazoVencido(std::uint32_t prazo) const;

    const std::string nome_;
    const FabricaDriver fabrica_;
    std::atomic<bool> ativa_{true};
    std::atomic<bool> parada_{false};
    std::unique_ptr<DriverIO> driver_;

    mutable std::mutex mutex_;
    std::condition_variable sinal_;
    std::deque<std::unique_ptr<TrabalhoImpressao>> fila_;
    std::string configuracao_;
    std::optional<std::string> modelo_;
    std::optional<std::string> layoutCFe_;
    std::optional<std::string> layoutCFeC_;
    std::thread thread_;
};
