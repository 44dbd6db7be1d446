// The document manager's state that configuration changes and the pending
// store need: the pending store, the start-up queries still due and the
// seam through which a changed configuration reaches the printers. The
// rest of the manager (exports, sending runs, printing) builds on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/pendentes.h"
#include "platform/sincronizacao.h"
#include "printing/imprime_documento.h"

class Configuracao;
class DocumentoGeral;
class GerenteComunica;

class GerenteDocumentos {
public:
    // Start-up queries still due (bits).
    static constexpr std::uint32_t CONSULTA_CERTIFICADO = 1;
    static constexpr std::uint32_t CONSULTA_EMPRESA = 2;
    static constexpr std::uint32_t CONSULTA_TOKEN = 4;
    static constexpr std::uint32_t CONSULTA_TABELAS = 8;

    GerenteDocumentos();
    ~GerenteDocumentos();
    GerenteDocumentos(const GerenteDocumentos&) = delete;
    GerenteDocumentos& operator=(const GerenteDocumentos&) = delete;

    // Starts the framework once per process: base directory, settings,
    // log, per-state configuration, pending folders, the recovery of the
    // numbers left unsettled by processes that died, printers and the
    // background worker. Returns at once when it has run (or is running
    // on another thread, which it waits for). Another process holding a
    // lock keeps it waiting briefly: the numbering lock 1.5 s, the pending
    // folders about 2 s in all; what it could not do by then is left to
    // the worker's first pass (a folder's rescan to the next listing).
    void inicia();
    bool iniciado() const { return iniciado_.load(); }
    // True in a forked child of the process that started the framework:
    // the worker and the printers it sees are its parent's copies, with
    // no thread of their own here.
    bool copiaDeOutroProcesso() const;
    // Makes the folder the base directory (created with its parents) and
    // reloads everything kept there; starts in it when nothing has started.
    // False, with nothing changed or stored, when there is no folder or it
    // cannot be created or written.
    bool configuraDiretorio(const char* diretorio);
    // Stops the background worker, then lets the printers work through
    // their queues for at most TEMPO_ESPERA_IMPRESION seconds and stops
    // them (what did not print is logged and alerted). Runs at exit and at
    // unload. Later calls do nothing; in a forked child it only marks the
    // copy stopped. With a deadline (the end of the process only), a
    // worker still busy then is left running: it may be waiting for a lock
    // another process holds (stopped in a debugger), and nothing it uses
    // is ever destroyed.
    void encerra(std::optional<std::chrono::steady_clock::time_point> prazoTrabalhador = std::nullopt);

    // One export in progress of the process-wide manager, from its
    // construction (the export's first step, before it touches anything)
    // to its destruction (its last). The stop at exit first waits a short
    // while for the exports that began before it (esperaExportacoes); one
    // that begins once the process is ending is not counted and must
    // return at once with its failure result, touching nothing: whoever
    // else in the process set up OpenSSL may have left its clean-up to run
    // at exit. So must every export of a child forked while another thread
    // was at work in the library (an export, the worker's pass, a receipt
    // queued or printing): what that thread held is held for good there.
    class ExportacaoEmCurso {
    public:
        ExportacaoEmCurso();
        ~ExportacaoEmCurso();
        ExportacaoEmCurso(const ExportacaoEmCurso&) = delete;
        ExportacaoEmCurso& operator=(const ExportacaoEmCurso&) = delete;
        // The process is ending, or is such a child: the export returns at
        // once.
        bool fimDoProcesso() const { return !contada_; }

    private:
        GerenteDocumentos* gerente_ = nullptr;
        bool contada_ = false;  // began before the wait at exit, in a process that may use the library
    };
    // From now on no new export is waited for; waits until the exports in
    // progress (but one of the calling thread) have ended, for at most
    // `limite`. False when some are still running.
    bool esperaExportacoes(std::chrono::milliseconds limite);
    // How often the background worker wakes (60 s unless a test changes it
    // before the start).
    void definePeriodoVerificacao(std::chrono::milliseconds periodo) { periodo_ = periodo; }
    // Passes the background worker has completed.
    std::uint64_t passesVerificacao() const { return passes_.load(); }

    plataforma::MutexRecursivo& mutex() { return mutex_; }
    // Registers the main folder "$BASEDIR/DocPendentes", then the folders
    // of DIRETORIOS_EMISSAO.
    void abrePendentes();
    RepositorioPendentes& pendentes() { return pendentes_; }

    // Pending documents: 1 when stored (or already pending), -1 otherwise
    // (errno ETIMEDOUT when a pending folder was held by another process
    // past this thread's wait, see PrazoPastasPendentes).
    int gravaPendente(DocumentoGeral* documento);
    int inserePendente(const char* nome, const char* texto);
    // Rescans every active folder; the listing holds one entry per
    // distinct content.
    std::vector<ArquivoPendente> quantidadeDocumentosPendentes();

    // Merges the store (when given) into the global settings, saves them,
    // marks start-up queries due for the keys that changed, and applies
    // the settings to the pending folders, the printers and the log.
    void aplicaConfiguracao(const Configuracao* configuracao);

    std::uint32_t consultasDevidas() const { return devidas_.load(); }
    void marcaConsultas(std::uint32_t bits) { devidas_.fetch_or(bits); }
    void limpaConsultas(std::uint32_t bits) { devidas_.fetch_and(~bits); }

    // The print manager registers how a changed configuration reaches it.
    void defineAplicacaoImpressoras(std::function<void(const Configuracao&)> aplica);

    // The print manager receipts go to.
    ImprimeDocumento& impressao() { return impressao_; }
    // Prints a receipt by its document type and receipt kind and writes
    // its PDF copy under "$BASEDIR/recibos". The print call's result (1
    // printed or queued, 0 not); 0 when there was nothing to print (no
    // document, one read back from the pending store, printing switched
    // off for it, or a kind that is no receipt).
    int imprimeRecibo(DocumentoGeral* documento);

    // Sending. A new communication object for the document (nullptr only
    // for no document).
    std::unique_ptr<GerenteComunica> buscaDestino(DocumentoGeral* documento);
    // Sends the documents of one batch (the first document's type and
    // group decide; others are left out), keeps documents issued in
    // contingency as pending files, prints receipts when asked and
    // re-issues a DE that could not be sent. The last pass's object, or
    // nullptr when no document was taken. Documents stay the caller's.
    std::unique_ptr<GerenteComunica> enviaListaDocumentos(const std::vector<DocumentoGeral*>& documentos,
                                                          bool imprime);

    // Numbers saved and left unsettled by calls that did not get to the
    // end (a process that died, a pending store that was full) take the
    // road of a document the service did not answer: their discard and the
    // cancellation of their CDC are stored pending, and they are settled.
    // Numbers that live work holds, here or in another process, are left
    // alone. How many were covered; -1 when the journal could not be read,
    // or (errno ETIMEDOUT) the numbering lock was not had within a short
    // wait: another process holds it, and the recovery is left to the
    // worker's next pass (or the next pending run). A number whose events
    // find a pending folder held by another process past a short wait
    // stays unsettled, unalerted, and the recovery stays due as well.
    int recuperaNumerosNaoLiquidados();
    // True once no recovery is due: the one the start could not finish,
    // or one that found the numbering lock or a pending folder held, has
    // since run. False when one is still due after `limite`.
    bool esperaRecuperacao(std::chrono::milliseconds limite);

    // Pending runs: sends at most `cantidad` pending documents (all when
    // below 1) under the manager's lock, one batch at a time; each document
    // is claimed while it is sent, so runs of other processes on the same
    // folders never send it too. A run of a started manager ends between
    // documents once the manager stops (iniciado() turns false).
    // What became of the documents this run took (not those other runs
    // took meanwhile).
    struct ResultadoExecucao {
        // Left the pending folders: accepted, or moved into "Erro".
        int sairam = 0;
        // Still pending: not answered, refused as a batch, unreadable, or
        // not reached before the manager stopped.
        int ficaram = 0;
    };
    ResultadoExecucao processaPendentes(int cantidad);
    // The last run's return text; nothing when that run produced no results.
    std::optional<std::string> retornoUltimaExecucao() const;
    // The JSON report of the pending documents.
    std::string relatorioPendentes();

    // Start-up queries (run while their marks are due).
    void verificaEfetuaConsultasZelvaro();
    bool consultaDadosEmpresa();
    int obtemTabelaCodigosDescricoes();
    int consultaDataValidadeCertificado();

private:
    // The return text of a pending run, built as its batches come back.
    class RetornoExecucao;
    // Keeps the run's text as the last run's; 1 when building it failed.
    int montaRetorno(RetornoExecucao& retorno);

    class Trabalhador;
    void verificaDocumentos(Trabalhador& trabalhador);
    void passoVerificacao();
    // Records whether a recovery is still due (and wakes its waiters).
    void marcaRecuperacao(bool devida);

    std::once_flag inicio_;
    std::atomic<bool> iniciado_{false};
    std::atomic<std::chrono::milliseconds> periodo_{std::chrono::minutes(1)};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<bool> alertasImpressos_{false};
    std::uint32_t proximaExecucao_ = 0;  // worker thread only
    std::mutex mutexCiclo_;  // the worker's start and stop
    std::atomic<std::uint64_t> geracao_{0};  // the process generation that started it
    std::mutex mutexExportacoes_;  // a leaf: guards the three below
    std::condition_variable fimExportacao_;
    int exportacoes_ = 0;          // exports in progress that began before the wait at exit
    bool esperandoExportacoes_ = false;
    std::unique_ptr<Trabalhador> trabalhador_;
    // A worker the end of the process left running: kept, never destroyed,
    // as its thread still uses it.
    Trabalhador* trabalhadorDeixado_ = nullptr;
    std::mutex mutexRecuperacao_;  // a leaf: guards recuperacaoDevida_
    std::condition_variable fimRecuperacao_;
    bool recuperacaoDevida_ = false;
    plataforma::MutexRecursivo mutex_;
    RepositorioPendentes pendentes_;
    std::atomic<std::uint32_t> devidas_{0};
    std::mutex mutexImpressoras_;
    std::function<void(const Configuracao&)> aplicaImpressoras_;
    ImprimeDocumento impressao_;
    mutable std::mutex mutexExecucao_;  // guards retorno_ and retornoEmArquivo_ (innermost)
    std::optional<std::string> retorno_;
    // A long return text waits in an unnamed temporary file (it is read
    // only when a caller asks for it, and goes with the process).
    struct TextoEmArquivo;
    std::shared_ptr<const TextoEmArquivo> retornoEmArquivo_;
    // Serialises the start-up queries; a query that comes back into them
    // on the same thread (through the command layer) finds them running.
    plataforma::MutexRecursivo mutexConsultas_;
    bool consultando_ = false;  // under mutexConsultas_
};

// The one process-wide manager (built on first use, never destroyed).
GerenteDocumentos& gerenteGlobal();

// Prints the receipts of a text (a sending run's result with its
// "DocumentosItem/Documento" list, one receipt JSON, a DE XML, or the path
// of a file holding one of them); the number printed.
int imprimeDocumento(GerenteDocumentos& gerente, const char* texto);

// Makes the certificate-validity query the check the NFC-e road asks before
// it builds a document (a false answer refuses it with 103). The start
// installs it; a tool that runs the road without starting the framework
// calls it itself.
void instala_validade_certificado();

// Stores one setting through the manager's configuration change: true
// when the settings file holds it. A value that reads as absent ("NULL",
// "null", empty) changes nothing and counts as done. Refused (false,
// logged): no key, a line break, a service address that is not https://,
// a settings file that cannot be written.
bool gravaParametro(const char* chave, const char* valor);
