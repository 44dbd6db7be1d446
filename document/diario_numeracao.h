// The journal of numbers saved and not settled yet, the owners' files of
// settlements, and the shared flush that makes numbers and settlements
// durable.
//
// A number is recorded in the journal (".zfwnumeracao/diario" beside the
// numbering lock, trava_numeracao(): shared by every process that numbers
// under that lock, whatever its base folder) when it is saved, in the same
// hold of the numbering lock and made durable by the same flush, with the
// base folder (path and identity) whose pending store its discard would go
// to; it stays unsettled until its document is answered by the service,
// stored pending, or covered by a stored discard event. Each record names
// its owner: a process marks itself alive with a lock on a file of its own
// (".zfwnumeracao/donos/<owner>"), so that a number left unsettled by a
// process that died is told apart from one a live process is still
// working on. A settlement does not wait for another process: it goes
// into the journal when the numbering lock is free at once, else into the
// owner's file, which only its process writes (room for every open
// number's settlement is kept there, as in the journal); the journal
// learns it at the owner's next record, or from a recovery, which reads
// every owner's file before it covers anything (once more after it holds
// the dead owners' claims: a file linked meanwhile is read too). Only when
// the owner's file does not take it does it wait for the numbering lock,
// within the call's bounds, and go into the journal after all; when that
// fails too, it goes into a file of its own under a fresh owner's name,
// which needs no lock and which every recovery reads as well. The journal
// also keeps the highest number of each series it saw: read with the
// stored values, it keeps a number from being handed out again whatever
// the value files lost.
//
// Every record verifies by itself (a digest of the record and of the one
// before it): a record changed anywhere is damage, a record cut short at
// the end is only the end of the records. Every write to the journal holds
// the numbering lock; the flush runs outside every lock and is shared by
// the threads waiting for it (group commit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plataforma {
class TravaArquivo;
}
class DiarioNumeracao;

// A number saved and not settled yet, held by the call working on it.
// Destroyed unsettled, it stays in the journal: the next recovery (at the
// next start, or before a pending run of this process) takes it over.
class PendenciaNumero {
public:
    PendenciaNumero(DiarioNumeracao& diario, std::string id, std::string serie, std::uint32_t numero);
    ~PendenciaNumero();
    PendenciaNumero(const PendenciaNumero&) = delete;
    PendenciaNumero& operator=(const PendenciaNumero&) = delete;

    // Records the number as settled and waits until that is durable; true
    // once it is (later calls do nothing), false (errno set, an alert names
    // the number) when it could not be written or flushed (neither into
    // the owner's file nor, within prazo_numeracao(), into the journal, nor
    // into a file of its own):
    // the process keeps it and writes it again before its every later
    // write, at exit, or in its next recovery, never covering it. Without
    // `espera` it returns once the settlement is written, and the thread
    // waits for all it wrote so with esperaLiquidacoesDaThread(), before
    // its caller is told: the flush then runs while the call finishes its
    // work.
    bool liquida(bool espera = true);
    static bool esperaLiquidacoesDaThread();
    bool liquidada() const { return liquidada_; }
    // The series' persistent name and the number.
    const std::string& serie() const { return serie_; }
    std::uint32_t numero() const { return numero_; }

private:
    friend class DiarioNumeracao;
    DiarioNumeracao& diario_;
    const std::string id_;
    const std::string serie_;
    const std::uint32_t numero_;
    bool liquidada_ = false;
};

// An unsettled number as a recovery hands it over.
struct NumeroNaoLiquidado {
    std::string serie;  // the series' persistent name
    std::uint32_t numero = 0;
    // What the call recorded with it (a JSON text: the document's
    // identification, which its discard and cancellation are made from);
    // empty when nothing was.
    std::string dados;
};

class DiarioNumeracao {
public:
    // The journal beside a numbering lock file (one instance per path in
    // the process, made on first use, never destroyed).
    static DiarioNumeracao& de(plataforma::TravaArquivo& travaNumeracao);

    DiarioNumeracao(const DiarioNumeracao&) = delete;
    DiarioNumeracao& operator=(const DiarioNumeracao&) = delete;

    const std::string& caminho() const;

    // Under the numbering lock (held by the caller). The highest number of
    // the series the journal has recorded, or nothing.
    std::optional<std::uint32_t> maior(const std::string& serie);
    // Under the numbering lock: records the number as saved and unsettled,
    // held by the calling process's work on it, with `dados` (the text of
    // one JSON object, or empty); the ticket its flush waits for comes back
    // in `bilhete`. Nothing (errno set) when the record could not be
    // written.
    std::unique_ptr<PendenciaNumero> anota(const std::string& serie, std::uint32_t numero, std::string_view dados,
                                           std::uint64_t& bilhete);
    // Under the same hold of the numbering lock as the anota() that made
    // it: takes the record back (the number could not be saved in the
    // value files), the series' highest number back to what it was. False
    // (errno set) when that could not be written: the number then stays
    // used and unsettled.
    bool anula(std::unique_ptr<PendenciaNumero> pendencia);
    // Outside every lock: true once everything written up to the ticket
    // is durable; false (errno set) when a flush that covered it failed
    // (a later flush never changes that).
    bool esperaDuravel(std::uint64_t bilhete);

    // Takes over the unsettled numbers no live work holds: those of dead
    // processes, and those of this process whose calls ended without
    // settling them. Each goes to `cobre`, which stores its discard and
    // cancellation; the ones it covered are settled, the others left for
    // a later recovery. Every owner's file is read once the dead owners'
    // claims are held, one linked after the listing too (one that cannot
    // be read then leaves every number for a later recovery). The number
    // covered, or -1 when the journal could not be read or the lock taken
    // (errno ETIMEDOUT: not by `prazo`, another process holds it; the
    // recovery is left to a later pass).
    // `armazenados`, when given, lists the stored value of each series
    // (read under the lock): numbers a value shows and no record accounts
    // for are alerted by series and range, once, and never covered.
    using ValoresArmazenados = std::vector<std::pair<std::string, std::uint32_t>>;
    int recupera(const std::function<bool(const NumeroNaoLiquidado&)>& cobre,
                 std::optional<std::chrono::steady_clock::time_point> prazo = std::nullopt,
                 const std::function<ValoresArmazenados()>& armazenados = {});
    // Writes the settlements that could not be written when their numbers'
    // fates were known, in every journal of this process, and waits for
    // them (at exit); false when some are still not on disk. It waits for
    // another process only when the owner's file does not take them, and
    // until `prazo`; then they go into a file of their own.
    static bool liquidaAdiadas(std::chrono::steady_clock::time_point prazo);

    // Test seams: runs before each flush (it may throw to cut the flush
    // short); a non-zero errno from `falha` makes the flush count as
    // failed; a non-zero errno from `falhaEscrita` fails that write of a
    // record (`numero`: a number's record, with what goes in with it;
    // `liquidacao`: settlements alone in the journal, and a recovery's
    // records; `dono`: settlements in this process's owner's file;
    // `avulsa`: settlements in a file of their own); `depoisDaListagem`
    // runs in a recovery right after it listed the owners' files, before
    // it claims any (under the numbering lock). Empty functions restore
    // the normal ones.
    enum class Escrita { numero, liquidacao, dono, avulsa };
    static void defineAntesDaSincronia(std::function<void()> antes);
    static void defineFalhaDaSincronia(std::function<int()> falha);
    static void defineFalhaDaEscrita(std::function<int(Escrita)> falhaEscrita);
    static void defineDepoisDaListagem(std::function<void()> depoisDaListagem);
    // Flushes run by this process.
    static std::uint64_t sincronias();

private:
    friend class PendenciaNumero;
    struct Estado;
    DiarioNumeracao(std::string caminho, plataforma::TravaArquivo& trava);

    // The number's settlement written (with those of this process that
    // could not be written before); the ticket, or nothing (errno set).
    std::optional<std::uint64_t> liquida(const std::string& id, const std::string& serie, std::uint32_t numero);
    // Settlements written into the journal when its lock is free at once,
    // else into the owner's file; when that fails, into the journal once
    // its lock is had, waited for until `prazo`; when that fails too, into
    // a file of their own (the ticket then needs no wait).
    std::optional<std::uint64_t> escreveLiquidacoes(const std::vector<std::string>& ids,
                                                    std::chrono::steady_clock::time_point prazo);
    // Once the flush of a settlement's write ended: durable, or to be
    // written again.
    void concluiLiquidacao(const std::string& id, std::uint64_t bilhete, bool duravel);
    void solta(const std::string& id);

    std::unique_ptr<Estado> estado_;
};

// The journal beside the numbering lock this thread would take now.
DiarioNumeracao& diario_numeracao();
