// The print manager: the configured printers, the print settings, and the
// receipt entry points. Layouts are rendered on the caller's thread and
// handed to the chosen printer's worker.
#pragma once

#include "printing/impressora.h"
#include "printing/motor_layout.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Configuracao;

class ImprimeDocumento {
public:
    // Seconds a process that ends waits for its queued receipts unless
    // TEMPO_ESPERA_IMPRESION says otherwise.
    static constexpr std::chrono::seconds ESPERA_ENCERRAMENTO_PADRAO{10};

    explicit ImprimeDocumento(std::shared_ptr<MotorLayout> motor = motor_layout_padrao());
    // Stops every worker; a job being sent is abandoned (and reported).
    ~ImprimeDocumento();
    // As the destructor: every printer is stopped and removed.
    void encerra();
    // Lets the printers work through their queues for at most `espera`,
    // then stops and removes them. Every job that did not print by then is
    // logged at level 0 and listed as an alert, never dropped silently.
    // A removed printer lives on, stopped, as long as the print manager: a
    // call that found it just before refuses its job (and reports it).
    void encerra(std::chrono::milliseconds espera);
    // How long the end of the process waits for the queues
    // (TEMPO_ESPERA_IMPRESION, in seconds).
    std::chrono::milliseconds esperaEncerramento() const;
    ImprimeDocumento(const ImprimeDocumento&) = delete;
    ImprimeDocumento& operator=(const ImprimeDocumento&) = delete;

    // Offers every entry of the store (by its short key) to configuraParametro.
    void configura(const Configuracao& configuracao);
    // 1 for the printer keys, 0 for LOGOTIPO, TEMPO_ESPERA_IMPRESION and
    // any other key.
    int configuraParametro(const std::string& chave, const std::string& valor);
    void adicionaImpressora(const std::string& nome, const std::optional<std::string>& configuracao);
    // An empty name means the default printer; nothing when not found.
    Impressora* buscaImpressora(const std::string& nome);

    // Renders the layout over the document and queues the job; when
    // `imagem` is given it receives the receipt's BMP. The variables are
    // moved out of `variaveis`. `nome` names the job in the messages about
    // it (a receipt's file name, such as "DE<Id>"). Always 0.
    int imprimeLayout(std::string_view layout, const std::optional<std::string>& documento,
                      std::vector<VariavelLayout>* variaveis, std::string* imagem, const std::string& nome = {});
    // 0 when no printer is configured or the document is empty, else 1.
    int imprimeDE(const std::optional<std::string>& documento, const std::optional<std::string>& via,
                  const std::optional<std::string>& promocional, std::string* imagem, const std::string& nome = {});
    int imprimeNFSe(const std::optional<std::string>& documento, std::string* imagem, const std::string& nome = {});
    int imprimeSAT(const std::optional<std::string>& documento, const std::optional<std::string>& promocional,
                   std::string* imagem, const std::string& nome = {});

    std::string impressoraPadrao() const;
    std::optional<std::string> logotipo() const;
    std::size_t quantidadeImpressoras() const;

private:
    Impressora* primeira();
    int imprimeReceita(TipoLayout tipo, const std::string& arquivo, const std::optional<std::string>& documento,
                       std::vector<VariavelLayout> variaveis, std::string* imagem, const std::string& nome);

    std::shared_ptr<MotorLayout> motor_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Impressora>> impressoras_;
    std::vector<std::unique_ptr<Impressora>> encerradas_;  // stopped, kept for calls that still hold one
    std::string impressoraPadrao_;
    std::optional<std::string> logotipo_;
    std::chrono::milliseconds esperaEncerramento_{ESPERA_ENCERRAMENTO_PADRAO};
};
