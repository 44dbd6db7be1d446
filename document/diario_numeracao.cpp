// The journal of unsettled numbers and the shared flush (see the header).
#include "document/diario_numeracao.h"
#include "document/configuracao_emissao.h"

#include "core/alertas.h"
#include "core/arquivos.h"
#include "core/json.h"
#include "core/log.h"
#include "core/texto.h"
#include "platform/arquivo_aberto.h"
#include "platform/relogio.h"
#include "platform/sincronizacao.h"
#include "platform/sistema.h"
#include "platform/trava_arquivo.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using plataforma::ArquivoAberto;
using Descritor = std::shared_ptr<const ArquivoAberto>;

// A folder of its own, beside the numbering lock: the base folder itself
// is watched for changes of the code tables, and a journal written for
// every number must not look like one.
constexpr std::string_view PASTA_NUMERACAO = ".zfwnumeracao";
constexpr std::string_view NOME_DIARIO = "diario";
constexpr std::string_view PASTA_DONOS = "donos";
// How long a settlement waits for the numbering lock another process
// holds: as long as a number's taking does. Past it the settlement is
// written by a later write of this process, or the next recovery.
constexpr std::chrono::seconds ESPERA_LIQUIDACAO{30};
// At exit, settlements still unwritten get this long for the lock.
constexpr std::chrono::milliseconds ESPERA_NA_SAIDA{500};
// The journal is written anew, with only what is still needed, once it
// passes this size (and holds four times what is still needed).
constexpr std::uint64_t TAMANHO_COMPACTACAO = 256u << 10;
// The file is made longer this much at a time, ahead of its records.
constexpr std::uint64_t EXTENSAO = 64u << 10;
// Room kept ahead of the records beyond what the unsettled numbers need:
// the journal grows while numbers are taken.
constexpr std::uint64_t FOLGA = 16u << 10;
// The journal's identity, beside it: a journal from another folder (copied
// in, or left by another store) is told from this one's.
constexpr std::string_view NOME_IDENTIDADE = "id";

// Each record carries, in front of it, a digest of the record before it
// (the first one, of nothing): a record left by a write that was never
// flushed, behind one that was lost, does not chain on and is not read.
constexpr std::uint64_t CADEIA_INICIAL = 14695981039346656037ull;
constexpr std::size_t TAMANHO_PREFIXO = 17;  // 16 hexadecimal digits and a blank

std::uint64_t fnv(std::string_view texto) {
    std::uint64_t h = CADEIA_INICIAL;
    for (unsigned char c : texto) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string prefixo_cadeia(std::uint64_t cadeia) {
    return formata_texto("%016llx ", static_cast<unsigned long long>(cadeia));
}

bool cadeia_confere(std::string_view linha, std::uint64_t cadeia) {
    if (linha.size() <= TAMANHO_PREFIXO) return false;
    const std::string esperado = prefixo_cadeia(cadeia);
    return linha.substr(0, TAMANHO_PREFIXO) == esperado;
}

// A line shaped like a record (its chain, a blank, one JSON object),
// whether or not it chains on.
bool parece_registro(std::string_view linha) {
    if (linha.size() < TAMANHO_PREFIXO + 2 || linha[TAMANHO_PREFIXO - 1] != ' ') return false;
    for (std::size_t i = 0; i + 1 < TAMANHO_PREFIXO; ++i) {
        const char c = linha[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return linha[TAMANHO_PREFIXO] == '{' && linha.back() == '}';
}

// The records are written as they are, without a JSON library: ids and
// series names are letters, digits, "-" and ".".
std::string registro_liquidacao(const std::string& id) { return "{\"t\":\"S\",\"id\":\"" + id + "\"}"; }

// The bytes the settlement of `id` takes in the journal, with its chain
// and line break.
std::uint64_t tamanho_liquidacao(const std::string& id) {
    return TAMANHO_PREFIXO + registro_liquidacao(id).size() + 1;
}

// Group commit of the journals written by this process: each write gets a
// ticket; a thread that needs its write durable waits for a flush that
// began after it, and when none is running it runs one itself, for every
// file written since the last one began. So the threads waiting together
// share one flush.
class GrupoSincronia {
public:
    static GrupoSincronia& instancia() {
        // Never destroyed: a caller's thread may still issue at exit.
        static auto* grupo = new GrupoSincronia;
        return *grupo;
    }

    // Makes a write to `caminho` through `descritor` (`escreve`, true when
    // it went whole) and gives it a ticket, in one step that no flush's
    // bookkeeping falls in the middle of: a write is either counted in a
    // failed flush or made after it was recorded. Nothing when the write
    // failed (errno as it left it).
    std::optional<std::uint64_t> escreve(const std::string& caminho, const Descritor& descritor,
                                         const std::function<bool()>& escreveDados) {
        std::lock_guard<std::mutex> trava(m_);
        confereProcesso();
        if (!escreveDados()) return std::nullopt;
        auto& abertos = pendentes_[caminho];
        if (std::find(abertos.begin(), abertos.end(), descritor) == abertos.end()) abertos.push_back(descritor);
        const std::thread::id autor = std::this_thread::get_id();
        if (std::find(autores_.begin(), autores_.end(), autor) == autores_.end()) {
            autores_.push_back(autor);
            if (reunindo_) chegada_.notify_one();
        }
        return ++escritas_;
    }

    // True once a flush that began after write `bilhete` has ended well for
    // its file; false (errno set) when the flush that covered it failed.
    bool espera(std::uint64_t bilhete) {
        for (;;) {
            // Read before looking at the flush under way: a flush that ends
            // after this read changes it, so the wait below never misses it.
            const std::uint32_t fins = fins_.valor();
            if (duraveis_.load(std::memory_order_acquire) >= bilhete) break;
            std::unique_lock<std::mutex> trava(m_);
            confereProcesso();
            if (duraveis_.load(std::memory_order_relaxed) >= bilhete) break;
            if (emCurso_) {
                esperando_.fetch_add(1);
                trava.unlock();
                // Waited for without the lock: the threads a flush covers all
                // go on when it ends, none queues for the lock to learn it.
                fins_.esperaMudar(fins);
                esperando_.fetch_sub(1);
                continue;
            }
            voa(trava);
        }
        if (!comFalhas_.load(std::memory_order_acquire)) return true;
        // The flight that covered the ticket decides, for good: a flush
        // that failed may have dropped the write, and a later one that
        // succeeds does not bring it back.
        std::lock_guard<std::mutex> trava(m_);
        for (const Falha& f : falhas_) {
            if (bilhete > f.desde && bilhete <= f.ate) {
                errno = f.erro;
                return false;
            }
        }
        return true;
    }

    std::uint64_t sincronias() const { return sincronias_.load(std::memory_order_relaxed); }

    // Whether a flush of the file failed since the last call (which
    // forgets it); marcaFalhaDe() remembers it again.
    bool tiraFalhaDe(const std::string& caminho) {
        if (!arquivosComFalha_.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> trava(m_);
        const bool tinha = comFalha_.erase(caminho) != 0;
        arquivosComFalha_.store(!comFalha_.empty(), std::memory_order_release);
        return tinha;
    }
    void marcaFalhaDe(const std::string& caminho) {
        std::lock_guard<std::mutex> trava(m_);
        comFalha_.insert(caminho);
        arquivosComFalha_.store(true, std::memory_order_release);
    }

    void defineAntes(std::function<void()> antes) {
        std::lock_guard<std::mutex> trava(m_);
        antes_ = std::move(antes);
    }
    void defineFalha(std::function<int()> falha) {
        std::lock_guard<std::mutex> trava(m_);
        falha_ = std::move(falha);
    }

private:
    using Pendentes = std::map<std::string, std::vector<Descritor>>;

    // The longest a flush waits for numbers still on their way.
    static constexpr std::chrono::microseconds REUNIAO_MAXIMA{2000};
    // Separate failed ranges remembered (a waiter asks right after its
    // flight).
    static constexpr std::size_t FALHAS_LEMBRADAS = 1024;

    // One flush of every file written so far, run by the calling thread
    // (`trava` held on entry, released on return).
    void voa(std::unique_lock<std::mutex>& trava) {
        emCurso_ = true;
        // The flight ends however it ends. One cut short (the hook threw,
        // memory ran out) puts back the files it took: the writes they hold
        // are never taken as durable, and the next flight flushes them.
        struct Fim {
            GrupoSincronia& grupo;
            std::unique_lock<std::mutex>& trava;
            Pendentes arquivos;
            bool concluido = false;
            ~Fim() {
                if (!trava.owns_lock()) trava.lock();
                if (!concluido) grupo.pendentes_.merge(arquivos);
                grupo.reunindo_ = false;
                grupo.emCurso_ = false;
                grupo.fins_.incrementa();
                // A thread counted here waits or will see the end: only then a wake.
                const bool acordar = grupo.esperando_.load() > 0;
                trava.unlock();
                if (acordar) grupo.fins_.acordaTodos();
            }
        } fim{*this, trava, {}};

        std::function<void()> antes = antes_;
        std::function<int()> falha = falha_;
        trava.unlock();
        if (antes) antes();
        trava.lock();
        reune(trava);
        const std::uint64_t desde = alvoAnterior_;
        const std::uint64_t alvo = escritas_;
        fim.arquivos.swap(pendentes_);
        autoresAnteriores_.swap(autores_);
        autores_.clear();
        trava.unlock();

        const auto inicio = std::chrono::steady_clock::now();
        int erro = 0;
        for (const auto& [arquivo, abertos] : fim.arquivos)
            for (const auto& descritor : abertos)
                if (!descritor->sincronizaDados() && erro == 0) erro = errno != 0 ? errno : EIO;
        if (falha && erro == 0) erro = falha();
        const auto duracao = std::chrono::steady_clock::now() - inicio;
        sincronias_.fetch_add(1, std::memory_order_relaxed);

        trava.lock();
        if (erro != 0) {
            // Every write made up to now is failed, not only those the
            // flush began with: one made while it ran may have lost its
            // data with it, and the next flush would not report that.
            for (const auto& [arquivo, abertos] : fim.arquivos) comFalha_.insert(arquivo);
            arquivosComFalha_.store(!comFalha_.empty(), std::memory_order_release);
            // Failed flights back to back make one range: a disk that keeps
            // failing never pushes out the failure a waiter still asks for.
            if (!falhas_.empty() && desde <= falhas_.back().ate) {
                falhas_.back().ate = std::max(falhas_.back().ate, escritas_);
            } else {
                falhas_.push_back(Falha{desde, escritas_, erro});
                if (falhas_.size() > FALHAS_LEMBRADAS) falhas_.pop_front();
            }
            comFalhas_.store(true, std::memory_order_relaxed);
        }
        alvoAnterior_ = alvo;
        duraveis_.store(std::max(duraveis_.load(std::memory_order_relaxed), alvo), std::memory_order_release);
        duracaoUltima_ = std::chrono::duration_cast<std::chrono::microseconds>(duracao);
        fim.concluido = true;
    }

    // Before a flush: when the last flush was shared with one other thread
    // only, and that thread has not written its next number yet, it is
    // waited for a while (at most what a flush takes), so that this flush
    // covers its number too. Without it two threads settle out of step:
    // each writes its number while the other's flush runs, and every
    // number costs a flush of its own. With more threads the flushes run
    // back to back and each covers several numbers already: a wait there
    // would only leave the disk idle. A thread alone never waits.
    void reune(std::unique_lock<std::mutex>& trava) {
        const std::thread::id eu = std::this_thread::get_id();
        std::optional<std::thread::id> outro;
        for (const std::thread::id& autor : autoresAnteriores_) {
            if (autor == eu) continue;
            if (outro) return;
            outro = autor;
        }
        auto chegou = [&] { return std::find(autores_.begin(), autores_.end(), *outro) != autores_.end(); };
        if (!outro || chegou()) return;
        const auto prazo = std::chrono::steady_clock::now() + std::min(duracaoUltima_, REUNIAO_MAXIMA);
        reunindo_ = true;
        chegada_.wait_until(trava, prazo, chegou);
        reunindo_ = false;
    }

    // In a forked child (under m_): the flight the parent had under way,
    // and the threads it counted, are not this process's; the files
    // written and not flushed yet stay, for the child's own flight.
    void confereProcesso() {
        const std::uint64_t atual = plataforma::geracao_do_processo();
        if (atual == geracao_) return;
        geracao_ = atual;
        emCurso_ = false;
        reunindo_ = false;
        esperando_.store(0);
        autores_.clear();
        autoresAnteriores_.clear();
    }

    // The tickets (desde, ate] of a flight that failed.
    struct Falha {
        std::uint64_t desde = 0;
        std::uint64_t ate = 0;
        int erro = 0;
    };

    std::mutex m_;
    std::uint64_t escritas_ = 0;                // tickets handed out (under m_)
    std::uint64_t alvoAnterior_ = 0;            // the last flight's (under m_)
    std::atomic<std::uint64_t> duraveis_{0};    // every ticket up to it had its flush (set under m_)
    plataforma::ContadorDespertador fins_;     // flushes ended (moved under m_)
    std::atomic<bool> comFalhas_{false};        // falhas_ not empty (set under m_)
    std::atomic<int> esperando_{0};             // threads asleep on fins_ (or about to be)
    bool emCurso_ = false;                      // under m_
    std::uint64_t geracao_ = plataforma::geracao_do_processo();  // under m_
    Pendentes pendentes_;                  // written since the last flush began
    std::deque<Falha> falhas_;             // under m_
    std::set<std::string> comFalha_;       // files a failed flush covered (under m_)
    std::atomic<bool> arquivosComFalha_{false};  // comFalha_ not empty (set under m_)
    // The threads that wrote since the last flush began, and before it (under m_).
    std::vector<std::thread::id> autores_;
    std::vector<std::thread::id> autoresAnteriores_;
    std::condition_variable chegada_;  // a thread joined autores_ while a flush gathers
    bool reunindo_ = false;            // under m_
    std::chrono::microseconds duracaoUltima_{0};  // the last flush's (under m_)
    std::function<void()> antes_;
    std::function<int()> falha_;
    std::atomic<std::uint64_t> sincronias_{0};
};

std::string pasta_de(const std::string& caminho) {
    const auto barra = caminho.rfind('/');
    return barra == std::string::npos ? std::string(".") : caminho.substr(0, barra == 0 ? 1 : barra);
}

// The owner this process writes as: the process id and the moment it
// first wrote (a process id alone may come back).
std::string novo_dono() {
    return std::to_string(::getpid()) + "-" +
           formata_texto("%llx", static_cast<unsigned long long>(plataforma::agora_sistema_ns()));
}

// A member of a record, or empty / 0 when it is missing or of another kind
// (a line is read as whatever it holds, never trusted).
std::string texto_de(const json& j, const char* chave) {
    auto it = j.find(chave);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::uint64_t numero_de(const json& j, const char* chave) {
    auto it = j.find(chave);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The record that takes a number back, as anula() writes it.
std::string registro_anulacao(const std::string& id, const std::string& serie, std::uint32_t maior) {
    return json{{"t", "V"}, {"id", id}, {"s", serie}, {"n", maior}}.dump();
}
std::uint64_t tamanho_anulacao(const std::string& id, const std::string& serie) {
    // Ids and series' names need no escaping: the fixed part, once.
    static const std::uint64_t fixo = TAMANHO_PREFIXO + registro_anulacao("", "", UINT32_MAX).size() + 1;
    return fixo + id.size() + serie.size();
}

// This thread's base folder as a JSON text (the last one made, kept).
const std::string& base_em_json() {
    thread_local std::string base;
    thread_local std::string texto;
    std::string agora = diretorio_base();
    if (texto.empty() || agora != base) {
        texto = json(agora).dump();
        base = std::move(agora);
    }
    return texto;
}

std::string dono_do_id(const std::string& id) {
    const auto ponto = id.rfind('.');
    return ponto == std::string::npos ? id : id.substr(0, ponto);
}

}  // namespace

// What a journal knows, kept under the numbering lock of its base (the
// lock's in-process part keeps the threads apart as well), except the
// numbers held by this process's work, which have a mutex of their own.
struct DiarioNumeracao::Estado {
    Estado(std::string c, plataforma::TravaArquivo& t) : caminho(std::move(c)), trava(t) {}

    const std::string caminho;
    plataforma::TravaArquivo& trava;

    // The file as last read: its identity and size, where its valid
    // records end (the next one goes there) and the chain value the next
    // record carries.
    std::optional<plataforma::DadosArquivo> arquivo;
    std::uint64_t lido = 0;
    std::uint64_t cadeia = CADEIA_INICIAL;
    Descritor aberto;  // read and written through
    std::uint64_t atualizadoNa = 0;  // the hold of the lock it was last read under

    // An unsettled record: where its line lies in the file (read again
    // only when it is recovered or the journal is written anew).
    struct Aberta {
        std::string serie;
        std::uint32_t numero = 0;
        std::uint64_t posicao = 0;
        std::uint64_t tamanho = 0;  // with its line break
        std::string base;           // the base folder whose document it numbers ("" in older records)
    };
    std::map<std::string, Aberta> abertas;         // unsettled, by id
    std::uint64_t tamanhoAbertas = 0;              // their lines' bytes
    // The room their settlements take: kept free in the file, so that a
    // settlement never meets a full disk.
    std::uint64_t tamanhoLiquidacoes = 0;
    // The identity the journal names in its first record ("" for none).
    std::string identidade;
    // The part past the valid records is checked for records once per file
    // opened, and whenever it does not start blank.
    bool conferirCauda = true;
    std::map<std::string, std::uint32_t> maiores;  // highest number per series
    // The series' highest number before the last record this process
    // wrote (what taking that record back restores).
    std::optional<std::uint32_t> maiorAntesDaUltima;

    // This process as an owner: its name and the claim that tells other
    // processes it is alive (made again in a forked child).
    std::string dono;
    std::optional<plataforma::ReservaArquivo> vida;
    std::uint64_t geracao = 0;
    std::uint64_t sequencia = 0;

    std::mutex mEmAndamento;  // innermost
    std::set<std::string> emAndamento;
    // This process's numbers whose documents' fates are known and whose
    // settlement could not be written: settled (never covered) by the
    // next recovery.
    std::set<std::string> aLiquidar;
    std::atomic<bool> haAdiadas{false};  // aLiquidar not empty (set under mEmAndamento)

    std::string pastaDonos() const { return pasta_de(caminho) + "/" + std::string(PASTA_DONOS); }

    void esquece() {
        arquivo.reset();
        aberto.reset();
        atualizadoNa = 0;
        lido = 0;
        cadeia = CADEIA_INICIAL;
        // What another process wrote in a journal now gone is gone with it;
        // the highest numbers stay (a number never goes back).
        abertas.clear();
        tamanhoAbertas = 0;
        tamanhoLiquidacoes = 0;
        identidade.clear();
        conferirCauda = true;
    }

    void abre(const std::string& id, const Aberta& a) {
        fecha(id);
        abertas.emplace(id, a);
        tamanhoAbertas += a.tamanho;
        tamanhoLiquidacoes += tamanho_liquidacao(id);
    }
    void fecha(const std::string& id) {
        auto it = abertas.find(id);
        if (it == abertas.end()) return;
        tamanhoAbertas -= it->second.tamanho;
        tamanhoLiquidacoes -= tamanho_liquidacao(id);
        abertas.erase(it);
    }

    // Where the last record written lies.
    std::uint64_t posicaoUltima = 0;
    std::uint64_t tamanhoUltima = 0;

    // One valid record, its whole line at `posicao` (`tamanho` bytes with
    // its chain prefix and break).
    void interpreta(std::string_view linha, std::uint64_t posicao, std::uint64_t tamanho) {
        if (linha.empty()) return;
        json j = json::parse(linha.begin(), linha.end(), nullptr, false);
        if (!j.is_object()) {
            // A record whose caller's part does not read is still the record
            // of its number (written first, the rest after it).
            const auto d = linha.find(",\"d\":");
            if (d != std::string_view::npos) {
                std::string semDados(linha.substr(0, d));
                semDados.push_back('}');
                j = json::parse(semDados, nullptr, false);
            }
        }
        if (!j.is_object()) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_1, "DiarioNumeracao - linha ilegivel em %s ignorada", caminho.c_str());
            return;
        }
        const std::string tipo = texto_de(j, "t");
        if (tipo == "I") {
            if (posicao == 0) identidade = texto_de(j, "id");
            return;
        }
        if (tipo == "S") {
            fecha(texto_de(j, "id"));
            return;
        }
        const std::string serie = texto_de(j, "s");
        const std::uint64_t numero = numero_de(j, "n");
        if (tipo == "V") {
            // A record taken back right after it was written: nothing came
            // between the two, so the series' highest number is the one
            // this record restores.
            fecha(texto_de(j, "id"));
            if (numero == 0 || numero > UINT32_MAX) maiores.erase(serie);
            else maiores[serie] = static_cast<std::uint32_t>(numero);
            return;
        }
        if (serie.empty() || numero == 0 || numero > UINT32_MAX) return;
        auto& maior = maiores[serie];
        maior = std::max(maior, static_cast<std::uint32_t>(numero));
        if (tipo != "T") return;
        Aberta a;
        a.serie = serie;
        a.numero = static_cast<std::uint32_t>(numero);
        a.posicao = posicao;
        a.tamanho = tamanho;
        a.base = texto_de(j, "b");
        const std::string id = texto_de(j, "id");
        if (!id.empty()) abre(id, a);
    }

    enum class Leitura { ok, falhou, danificado };

    // Reads the valid records that follow what was read before, up to
    // the first that is not one. What lies past them is the unused tail,
    // a record cut short by a write that never ended, or what an unflushed
    // write left behind one that was lost; a record there that chains on
    // from nothing read is damage (a record changed or removed in the
    // middle): the journal cannot be trusted for what it leaves out.
    Leitura leNovos() {
        // Usually nothing new: the first read is small.
        std::size_t pedido = 512;
        // Whether the valid records are seen to end where zeros begin.
        bool emBranco = false;
        while (lido < arquivo->tamanho) {
            const auto resta = static_cast<std::size_t>(arquivo->tamanho - lido);
            std::optional<std::string> bloco = aberto->leTrecho(lido, std::min(pedido, resta));
            if (!bloco) return Leitura::falhou;
            std::size_t usado = 0;
            bool parou = false;
            for (;;) {
                const std::size_t fim = bloco->find_first_of(std::string_view("\n\0", 2), usado);
                if (fim == std::string::npos) break;  // the line goes on past the block
                const std::string_view linha(bloco->data() + usado, fim - usado);
                if ((*bloco)[fim] == '\0' || !cadeia_confere(linha, cadeia)) {
                    parou = true;
                    emBranco = fim == usado && (*bloco)[fim] == '\0';
                    break;
                }
                interpreta(linha.substr(TAMANHO_PREFIXO), lido + usado, fim + 1 - usado);
                cadeia = fnv(std::string_view(bloco->data() + usado, fim + 1 - usado));
                usado = fim + 1;
            }
            lido += usado;
            if (parou) break;
            if (usado == 0) {
                if (bloco->size() == resta) break;  // a line cut short at the end
                pedido *= 2;
            }
        }
        if (emBranco && !conferirCauda) return Leitura::ok;
        return caudaSemRegistros() ? Leitura::ok : Leitura::danificado;
    }

    // Whether what lies past the valid records holds no record: checked
    // for each file once, and again only when it does not start blank (the
    // records written here keep it blank).
    bool caudaSemRegistros() {
        if (lido >= arquivo->tamanho) return true;
        if (!conferirCauda) {
            std::optional<std::string> primeiro = aberto->leTrecho(lido, 1);
            if (primeiro && (primeiro->empty() || (*primeiro)[0] == '\0')) return true;
        }
        conferirCauda = false;
        std::optional<std::string> cauda = aberto->leTrecho(lido, static_cast<std::size_t>(arquivo->tamanho - lido));
        // Unreadable: the next look reads it again.
        if (!cauda) {
            conferirCauda = true;
            return true;
        }
        std::size_t inicio = 0;
        while (inicio < cauda->size()) {
            std::size_t fim = cauda->find('\n', inicio);
            if (fim == std::string::npos) break;
            std::string_view linha(cauda->data() + inicio, fim - inicio);
            // A line starts after a break or after blank bytes.
            const std::size_t zero = linha.rfind('\0');
            if (zero != std::string_view::npos) linha.remove_prefix(zero + 1);
            if (parece_registro(linha)) return false;
            inicio = fim + 1;
        }
        return true;
    }

    // Reads what other processes wrote (or a journal written anew) since
    // the last look. False (errno set) when the journal exists and cannot
    // be read. A journal that is damaged, or another folder's, is put
    // aside (kept, never written again) and numbering goes on with a new
    // one: nothing it holds is covered.
    bool atualiza() {
        // Once per hold of the lock: nothing but this hold writes meanwhile.
        if (arquivo && atualizadoNa == trava.posse()) return true;
        atualizadoNa = 0;
        bool ausente = false;
        std::optional<plataforma::DadosArquivo> agora = plataforma::dados_arquivo(caminho, &ausente);
        if (!agora) {
            if (!ausente) return false;
            if (arquivo) esquece();
            return true;
        }
        if (!agora->regular) {
            errno = EISDIR;
            return false;
        }
        if (arquivo && (!agora->mesmoArquivo(*arquivo) || agora->tamanho < lido)) esquece();
        if (!aberto) {
            std::optional<ArquivoAberto> a = ArquivoAberto::abre(caminho, ArquivoAberto::Modo::criacao);
            if (!a) return false;
            agora = a->dados();
            if (!agora) return false;
            aberto = std::make_shared<const ArquivoAberto>(std::move(*a));
        }
        arquivo = agora;
        if (interditado) {
            errno = EIO;
            return false;
        }
        // The highest numbers known before a file is read from its start:
        // one that turns out to be another folder's takes back what it
        // taught (its numbers would otherwise be skipped here, untraced).
        // Its identity is checked then too (a file read on from where it
        // was is the one checked before).
        std::optional<std::map<std::string, std::uint32_t>> antesDoArquivo;
        if (lido == 0) antesDoArquivo = maiores;
        const Leitura leitura = leNovos();
        if (leitura == Leitura::falhou) return false;
        if (leitura == Leitura::danificado) {
            poeDeLado("danificado");
        } else if (antesDoArquivo && !identidade.empty()) {
            const std::optional<std::string> propria = identidadeDaPasta();
            if (!propria || *propria != identidade) {
                if (antesDoArquivo) maiores = std::move(*antesDoArquivo);
                poeDeLado("alheio");
            }
        }
        atualizadoNa = trava.posse();
        return true;
    }

    std::string arquivoIdentidade() const { return pasta_de(caminho) + "/" + std::string(NOME_IDENTIDADE); }

    // The identity this folder's journals carry; nothing when it has none.
    std::optional<std::string> identidadeDaPasta() const {
        std::optional<ArquivoAberto> a = ArquivoAberto::abre(arquivoIdentidade(), ArquivoAberto::Modo::leitura);
        std::optional<std::string> texto = a ? a->le(64) : std::nullopt;
        if (!texto || texto->empty()) return std::nullopt;
        return texto;
    }

    // The folder's identity, made when it has none; nothing when it cannot
    // be written.
    std::optional<std::string> garanteIdentidade() const {
        if (std::optional<std::string> propria = identidadeDaPasta()) return propria;
        unsigned char bytes[8] = {};
        plataforma::bytes_aleatorios(bytes, sizeof bytes);
        std::string id = formata_texto("%llx-%x-", static_cast<unsigned long long>(plataforma::agora_sistema_ns()),
                                       static_cast<unsigned>(::getpid()));
        for (unsigned char b : bytes) id += formata_texto("%02x", b);
        plataforma::cria_pastas(pasta_de(caminho));
        if (!plataforma::grava_atomico(arquivoIdentidade(), id.data(), id.size(), 0600)) return std::nullopt;
        return id;
    }

    // The journal moved aside under a name of its own, with an alert that
    // names it. The highest numbers read before the damage stay (a number
    // never goes back); its unsettled numbers are left alone.
    void poeDeLado(const char* porque) {
        const std::string destino =
            caminho + "." + porque + "-" +
            formata_texto("%llx-%x", static_cast<unsigned long long>(plataforma::agora_sistema_ns()),
                          static_cast<unsigned>(::getpid()));
        // link + unlink: an existing name is never replaced.
        const bool guardado = ::link(caminho.c_str(), destino.c_str()) == 0 && ::unlink(caminho.c_str()) == 0;
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                          "DiarioNumeracao - diario %s (%s) %s; seus numeros nao liquidados nao serao cobertos",
                          caminho.c_str(), porque, guardado ? ("guardado como " + destino).c_str() : "nao pode ser guardado");
        alertasGlobais().adiciona(0, "Diario da numeracao %s: %s, guardado como %s; numeros nao liquidados nele nao "
                                     "serao cobertos",
                                  caminho.c_str(), porque, guardado ? destino.c_str() : "(nao guardado)");
        const auto mantidos = std::move(maiores);
        esquece();
        maiores = mantidos;
        if (!guardado) {
            // Still in place: never written again by this process.
            interditado = true;
        }
    }
    bool interditado = false;

    // Writes one record where the valid ones end (under the lock, after
    // atualiza()); its ticket. The file is made longer ahead, in blocks of
    // zeros actually written, so that the flush of a record writes the
    // record alone and not the file's size as well, and so that `reserva`
    // bytes stay free past the record: room a later settlement finds
    // whatever the disk holds then. A record that would leave less than
    // that when the file cannot grow is not written (ENOSPC).
    std::optional<std::uint64_t> acrescenta(const std::string& registro, std::uint64_t reserva = 0) {
        if (interditado) {
            errno = EIO;
            return std::nullopt;
        }
        refazSeFalhou();
        if (!aberto) {
            plataforma::cria_pastas(pasta_de(caminho));
            std::optional<ArquivoAberto> a = ArquivoAberto::abre(caminho, ArquivoAberto::Modo::criacao);
            if (!a) return std::nullopt;
            arquivo = a->dados();
            if (!arquivo) return std::nullopt;
            aberto = std::make_shared<const ArquivoAberto>(std::move(*a));
            lido = 0;
            cadeia = CADEIA_INICIAL;
            identidade.clear();
            conferirCauda = true;
            if (arquivo->tamanho > 0 && leNovos() != Leitura::ok) {
                esquece();
                errno = EIO;
                return std::nullopt;
            }
        }
        // A journal begins with the identity of its folder.
        std::string linhas;
        std::uint64_t novaCadeia = cadeia;
        if (lido == 0) {
            const std::optional<std::string> id = garanteIdentidade();
            if (!id) return std::nullopt;
            linhas = prefixo_cadeia(novaCadeia) + "{\"t\":\"I\",\"id\":\"" + *id + "\"}\n";
            novaCadeia = fnv(linhas);
            identidade = *id;
        }
        const std::size_t inicioRegistro = linhas.size();
        linhas += prefixo_cadeia(novaCadeia) + registro + "\n";
        const std::uint64_t fim = lido + linhas.size();
        std::uint64_t alongado = arquivo->tamanho;
        const Descritor escrita = aberto;
        std::optional<std::uint64_t> bilhete = GrupoSincronia::instancia().escreve(caminho, escrita, [&] {
            if (arquivo->tamanho < fim + reserva + FOLGA) {
                const std::uint64_t alvo = fim + reserva + FOLGA + EXTENSAO;
                const std::uint64_t desde = std::max(arquivo->tamanho, fim);
                const std::string zeros(static_cast<std::size_t>(alvo - desde), '\0');
                if (escrita->escreveEm(desde, zeros.data(), zeros.size())) {
                    alongado = alvo;
                } else {
                    const int erro = errno;
                    // What was written of the zeros may stand; only what
                    // the file surely holds counts.
                    if (arquivo->tamanho < fim + reserva) {
                        errno = erro == 0 ? ENOSPC : erro;
                        return false;
                    }
                }
            }
            return escrita->escreveEm(lido, linhas.data(), linhas.size());
        });
        if (!bilhete) {
            const int erro = errno;
            // Read again from the file at the next look.
            esquece();
            errno = erro;
            return std::nullopt;
        }
        posicaoUltima = lido + inicioRegistro;
        tamanhoUltima = linhas.size() - inicioRegistro;
        lido = fim;
        cadeia = fnv(std::string_view(linhas).substr(inicioRegistro));
        arquivo->tamanho = alongado;
        return bilhete;
    }

    // The settlements of numbers whose fates are known and whose records
    // could not be written then: tried again before every later record.
    // The ticket of the last one written (0: none).
    std::uint64_t escreveAdiadas() {
        if (!haAdiadas.load(std::memory_order_acquire)) return 0;
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> t(mEmAndamento);
            if (aLiquidar.empty()) return 0;
            ids.assign(aLiquidar.begin(), aLiquidar.end());
        }
        std::uint64_t ultimo = 0;
        for (const std::string& id : ids) {
            if (abertas.count(id) != 0) {
                std::optional<std::uint64_t> escrito = acrescenta(registro_liquidacao(id));
                if (!escrito) break;
                ultimo = *escrito;
                fecha(id);
            }
            std::lock_guard<std::mutex> t(mEmAndamento);
            aLiquidar.erase(id);
            haAdiadas.store(!aLiquidar.empty(), std::memory_order_release);
        }
        return ultimo;
    }

    // The record's JSON as it stands in the file.
    std::optional<std::string> linhaDe(const Aberta& a) const {
        if (!aberto) return std::nullopt;
        std::optional<std::string> linha = aberto->leTrecho(a.posicao, static_cast<std::size_t>(a.tamanho));
        if (!linha || linha->size() != a.tamanho || linha->back() != '\n' || linha->size() <= TAMANHO_PREFIXO)
            return std::nullopt;
        linha->pop_back();
        return linha->substr(TAMANHO_PREFIXO);
    }

    // Once the journal is large and mostly settled records: written anew.
    void compactaSeGrande() {
        if (lido < TAMANHO_COMPACTACAO) return;
        const std::uint64_t vivo = tamanhoAbertas + 64 * maiores.size();
        if (lido < 4 * vivo) return;
        compacta();
    }

    // After a flush of the journal failed, its records since may be lost
    // on the device, and each record chains to the one before it: before
    // the next record, the journal is written anew whole, so that what
    // follows does not hang on a record the device may not have.
    void refazSeFalhou() {
        GrupoSincronia& grupo = GrupoSincronia::instancia();
        if (grupo.tiraFalhaDe(caminho) && !compacta()) grupo.marcaFalhaDe(caminho);
    }

    // The journal written anew with the highest number of each series and
    // the unsettled records, whole and flushed, in place of the old one.
    // False when that failed: the old one stays as it was.
    bool compacta() {
        if (!aberto) return false;
        std::optional<std::string> atual = aberto->leTrecho(0, static_cast<std::size_t>(lido));
        if (!atual || atual->size() != lido) return false;
        std::string texto;
        std::uint64_t novaCadeia = CADEIA_INICIAL;
        auto poe = [&](std::string_view registro) {
            const std::string linha = prefixo_cadeia(novaCadeia) + std::string(registro) + "\n";
            novaCadeia = fnv(linha);
            texto += linha;
        };
        const std::optional<std::string> identidadeNova = garanteIdentidade();
        if (!identidadeNova) return false;
        poe("{\"t\":\"I\",\"id\":\"" + *identidadeNova + "\"}");
        for (const auto& [serie, numero] : maiores) {
            json h = {{"t", "H"}, {"s", serie}, {"n", numero}};
            poe(h.dump());
        }
        std::map<std::string, Aberta> novas;
        for (const auto& [id, a] : abertas) {
            Aberta n = a;
            n.posicao = texto.size();
            const std::string_view registro(atual->data() + a.posicao + TAMANHO_PREFIXO,
                                            static_cast<std::size_t>(a.tamanho) - TAMANHO_PREFIXO - 1);
            poe(registro);
            n.tamanho = texto.size() - n.posicao;
            novas.emplace(id, n);
        }
        const std::size_t valido = texto.size();
        texto.append(static_cast<std::size_t>(tamanhoLiquidacoes + FOLGA + EXTENSAO), '\0');
        if (!plataforma::grava_atomico(caminho, texto.data(), texto.size(), 0600)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao - %s nao pode ser reescrito", caminho.c_str());
            return false;
        }
        const auto mantidos = std::move(maiores);
        esquece();
        maiores = mantidos;
        std::optional<ArquivoAberto> a = ArquivoAberto::abre(caminho, ArquivoAberto::Modo::criacao);
        std::optional<plataforma::DadosArquivo> dados = a ? a->dados() : std::nullopt;
        // Read afresh at the next look when it cannot be opened now.
        if (!dados || dados->tamanho != texto.size()) return true;
        aberto = std::make_shared<const ArquivoAberto>(std::move(*a));
        arquivo = dados;
        lido = valido;
        cadeia = novaCadeia;
        identidade = *identidadeNova;
        conferirCauda = false;
        for (auto& [idAberta, n] : novas) abre(idAberta, n);
        return true;
    }

    // This process's owner name, with its claim taken (once per process,
    // again in a forked child). False (errno set) when the claim cannot be
    // made: the records would then look like those of a dead process.
    bool garanteDono() {
        const std::uint64_t geracao_atual = plataforma::geracao_do_processo();
        if (vida && geracao == geracao_atual) return true;
        vida.reset();
        const std::string pasta = pastaDonos();
        plataforma::cria_pastas(pasta);
        std::string nome = novo_dono();
        const std::string arquivoDono = pasta + "/" + nome;
        if (!plataforma::grava_atomico(arquivoDono, "", 0, 0600)) return false;
        vida = plataforma::ReservaArquivo::toma(arquivoDono);
        if (!vida) {
            if (errno == 0) errno = EAGAIN;
            return false;
        }
        dono = std::move(nome);
        geracao = geracao_atual;
        sequencia = 0;
        return true;
    }

    bool emAndamentoAqui(const std::string& id) {
        std::lock_guard<std::mutex> t(mEmAndamento);
        return emAndamento.count(id) != 0;
    }
    void adiaLiquidacao(const std::string& id) {
        std::lock_guard<std::mutex> t(mEmAndamento);
        aLiquidar.insert(id);
        haAdiadas.store(true, std::memory_order_release);
    }
    bool aLiquidarAqui(const std::string& id) {
        std::lock_guard<std::mutex> t(mEmAndamento);
        return aLiquidar.count(id) != 0;
    }
};

DiarioNumeracao::DiarioNumeracao(std::string caminho, plataforma::TravaArquivo& trava)
    : estado_(std::make_unique<Estado>(std::move(caminho), trava)) {}

namespace {
// Every journal of this process. Never destroyed: a caller's thread may
// still issue at exit. Keyed by the lock, which is one per path and never
// destroyed either.
struct Diarios {
    std::mutex m;
    std::map<const plataforma::TravaArquivo*, std::unique_ptr<DiarioNumeracao>> porTrava;
};
Diarios& diarios() {
    static auto* d = new Diarios;
    return *d;
}
}  // namespace

DiarioNumeracao& DiarioNumeracao::de(plataforma::TravaArquivo& travaNumeracao) {
    Diarios& todos = diarios();
    std::lock_guard<std::mutex> guarda(todos.m);
    auto& d = todos.porTrava[&travaNumeracao];
    if (!d)
        d.reset(new DiarioNumeracao(pasta_de(travaNumeracao.caminho()) + "/" + std::string(PASTA_NUMERACAO) + "/" +
                                        std::string(NOME_DIARIO),
                                    travaNumeracao));
    return *d;
}

DiarioNumeracao& diario_numeracao() { return DiarioNumeracao::de(trava_numeracao()); }

const std::string& DiarioNumeracao::caminho() const { return estado_->caminho; }

std::optional<std::uint32_t> DiarioNumeracao::maior(const std::string& serie) {
    Estado& e = *estado_;
    if (!e.atualiza())
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao - %s ilegivel", e.caminho.c_str());
    auto it = e.maiores.find(serie);
    if (it == e.maiores.end()) return std::nullopt;
    return it->second;
}

std::unique_ptr<PendenciaNumero> DiarioNumeracao::anota(const std::string& serie, std::uint32_t numero,
                                                        std::string_view dados, std::uint64_t& bilhete) {
    Estado& e = *estado_;
    if (!e.atualiza() || !e.garanteDono()) return nullptr;
    e.escreveAdiadas();
    // The id and the series' name are letters, digits, "-" and ".": the
    // record is written as it is, without a JSON library; the base folder
    // (whose pending store its discard goes to) is JSON text.
    std::string id = e.dono + "." + std::to_string(e.sequencia + 1);
    std::string linha = "{\"t\":\"T\",\"id\":\"" + id + "\",\"s\":\"" + serie + "\",\"n\":" + std::to_string(numero) +
                        ",\"b\":" + base_em_json();
    // What the caller records goes in as its text: one JSON object on one
    // line (what a reader cannot take, it reads the record without).
    if (dados.size() >= 2 && dados.front() == '{' && dados.back() == '}' && dados.find('\n') == std::string_view::npos)
        linha.append(",\"d\":").append(dados);
    linha.push_back('}');
    // Room for the settlement of every unsettled number, this one's, and
    // the record that takes this one back when its value cannot be saved.
    const std::uint64_t reserva = e.tamanhoLiquidacoes + tamanho_liquidacao(id) + tamanho_anulacao(id, serie);
    std::optional<std::uint64_t> escrito = e.acrescenta(linha, reserva);
    if (!escrito) return nullptr;
    ++e.sequencia;
    bilhete = *escrito;
    Estado::Aberta a;
    a.serie = serie;
    a.numero = numero;
    a.posicao = e.posicaoUltima;
    a.tamanho = e.tamanhoUltima;
    e.abre(id, a);
    auto maior = e.maiores.find(serie);
    e.maiorAntesDaUltima = maior != e.maiores.end() ? std::optional<std::uint32_t>(maior->second) : std::nullopt;
    e.maiores[serie] = std::max(e.maiorAntesDaUltima.value_or(0), numero);
    {
        // Held before the lock is let go: a recovery never takes it.
        std::lock_guard<std::mutex> t(e.mEmAndamento);
        e.emAndamento.insert(id);
    }
    e.compactaSeGrande();
    return std::make_unique<PendenciaNumero>(*this, std::move(id), serie, numero);
}

bool DiarioNumeracao::anula(std::unique_ptr<PendenciaNumero> pendencia) {
    Estado& e = *estado_;
    if (!pendencia) return true;
    if (!e.acrescenta(registro_anulacao(pendencia->id_, pendencia->serie_, e.maiorAntesDaUltima.value_or(0))))
        return false;
    e.fecha(pendencia->id_);
    if (e.maiorAntesDaUltima) e.maiores[pendencia->serie_] = *e.maiorAntesDaUltima;
    else e.maiores.erase(pendencia->serie_);
    // Nothing left to settle: the handle goes without a trace.
    pendencia->liquidada_ = true;
    solta(pendencia->id_);
    return true;
}

bool DiarioNumeracao::esperaDuravel(std::uint64_t bilhete) { return GrupoSincronia::instancia().espera(bilhete); }

bool DiarioNumeracao::liquidaAdiadas() {
    std::vector<DiarioNumeracao*> todos;
    {
        Diarios& d = diarios();
        std::lock_guard<std::mutex> guarda(d.m);
        for (auto& [trava, diario] : d.porTrava) todos.push_back(diario.get());
    }
    bool ok = true;
    for (DiarioNumeracao* diario : todos) {
        Estado& e = *diario->estado_;
        {
            std::lock_guard<std::mutex> t(e.mEmAndamento);
            if (e.aLiquidar.empty()) continue;
        }
        std::uint64_t bilhete = 0;
        {
            plataforma::GuardaTravaArquivo trava(e.trava, std::chrono::steady_clock::now() + ESPERA_NA_SAIDA);
            if (!trava.ok() || !e.atualiza()) {
                ok = false;
                continue;
            }
            bilhete = e.escreveAdiadas();
            std::lock_guard<std::mutex> t(e.mEmAndamento);
            if (!e.aLiquidar.empty()) ok = false;
        }
        if (bilhete != 0 && !GrupoSincronia::instancia().espera(bilhete)) ok = false;
    }
    return ok;
}

bool DiarioNumeracao::liquida(const std::string& id, std::uint64_t& bilhete) {
    Estado& e = *estado_;
    bilhete = 0;
    plataforma::GuardaTravaArquivo trava(e.trava, std::chrono::steady_clock::now() + ESPERA_LIQUIDACAO);
    if (!trava.ok()) return false;
    if (!e.atualiza()) return false;
    if (const std::uint64_t adiadas = e.escreveAdiadas()) bilhete = adiadas;
    if (e.abertas.count(id) != 0) {
        std::optional<std::uint64_t> escrito = e.acrescenta(registro_liquidacao(id));
        if (!escrito) return false;
        bilhete = *escrito;
        e.fecha(id);
    }
    solta(id);
    e.compactaSeGrande();
    return true;
}

void DiarioNumeracao::solta(const std::string& id) {
    std::lock_guard<std::mutex> t(estado_->mEmAndamento);
    estado_->emAndamento.erase(id);
}

int DiarioNumeracao::recupera(const std::function<bool(const NumeroNaoLiquidado&)>& cobre,
                              std::optional<std::chrono::steady_clock::time_point> prazo,
                              const std::function<ValoresArmazenados()>& armazenados) {
    Estado& e = *estado_;
    std::optional<plataforma::GuardaTravaArquivo> trava;
    trava.emplace(e.trava, prazo);
    if (!trava->ok() && errno == ETIMEDOUT) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_0,
                          "DiarioNumeracao::recupera - %s ocupado por outro processo; fica para a proxima vez",
                          e.caminho.c_str());
        errno = ETIMEDOUT;
        return -1;
    }
    if (!trava->ok() || !e.atualiza()) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao::recupera - %s ilegivel", e.caminho.c_str());
        return -1;
    }
    const std::string pasta = e.pastaDonos();
    // Only this base folder's numbers: their discards go to its pending store.
    const std::string base = diretorio_base();
    // The settlements this process could not write before go first.
    std::uint64_t bilhete = e.escreveAdiadas();
    // The owners found dead, with their claims (when their files are still
    // there): held until their records are dealt with.
    std::map<std::string, std::optional<plataforma::ReservaArquivo>> donos;
    std::vector<std::string> candidatos;
    std::set<std::string> vivos;
    for (const auto& [id, a] : e.abertas) {
        if (!a.base.empty() && a.base != base) continue;
        const std::string dono = dono_do_id(id);
        // A forked child's copy of its parent's name is not its own: the
        // parent's claim tells whether it still works on the number.
        if (e.vida && dono == e.dono && e.geracao == plataforma::geracao_do_processo()) {
            if (!e.emAndamentoAqui(id)) candidatos.push_back(id);
            continue;
        }
        if (vivos.count(dono) != 0) continue;
        if (donos.count(dono) == 0) {
            std::optional<plataforma::ReservaArquivo> r;
            const std::string arquivoDono = pasta + "/" + dono;
            const bool nomeValido = !dono.empty() && dono.find('/') == std::string::npos && dono.front() != '.';
            if (nomeValido) r = plataforma::ReservaArquivo::toma(arquivoDono);
            if (!r && nomeValido && plataforma::eh_arquivo_regular(arquivoDono)) {
                vivos.insert(dono);
                continue;
            }
            donos.emplace(dono, std::move(r));
        }
        candidatos.push_back(id);
    }

    int cobertos = 0;
    auto escreveLiquidacao = [&](const std::string& id) {
        std::optional<std::uint64_t> escrito = e.acrescenta(registro_liquidacao(id));
        if (!escrito) return false;
        bilhete = *escrito;
        e.fecha(id);
        return true;
    };
    for (const std::string& id : candidatos) {
        auto it = e.abertas.find(id);
        if (it == e.abertas.end()) continue;
        // Its fate is known; its settlement still could not be written.
        if (e.aLiquidarAqui(id)) continue;
        NumeroNaoLiquidado numero{it->second.serie, it->second.numero, {}};
        if (std::optional<std::string> linha = e.linhaDe(it->second)) {
            json j = json::parse(*linha, nullptr, false);
            if (auto d = j.is_object() ? j.find("d") : j.end(); j.is_object() && d != j.end() && d->is_object())
                numero.dados = d->dump();
        }
        logGlobal().grava(SAT, LOG_INFO, NIVEL_0, "DiarioNumeracao::recupera - numero %lu da serie %s sem liquidar (%s)",
                          static_cast<unsigned long>(numero.numero), numero.serie.c_str(), id.c_str());
        if (!cobre(numero)) continue;
        if (!escreveLiquidacao(id)) break;
        ++cobertos;
    }
    // Numbers the stored values show handed out and no record accounts
    // for (a journal emptied or replaced, a value written and the power
    // cut before the journal's flush): named once, never covered.
    if (armazenados) {
        for (const auto& [serie, valor] : armazenados()) {
            auto m = e.maiores.find(serie);
            const std::uint32_t conhecido = m != e.maiores.end() ? m->second : 0;
            if (valor <= conhecido) continue;
            const std::string faixa = conhecido != 0 ? formata_texto("%lu a %lu", static_cast<unsigned long>(conhecido + 1),
                                                                     static_cast<unsigned long>(valor))
                                                     : formata_texto("ate %lu", static_cast<unsigned long>(valor));
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "DiarioNumeracao::recupera - numeros %s da serie %s sem registro no diario %s",
                              faixa.c_str(), serie.c_str(), e.caminho.c_str());
            alertasGlobais().adiciona(0, "Numeros %s da serie %s sem registro no diario da numeracao: nao foram "
                                         "cobertos; confira-os",
                                      faixa.c_str(), serie.c_str());
            // Known from now on: named once.
            std::optional<std::uint64_t> escrito =
                e.acrescenta(json{{"t", "H"}, {"s", serie}, {"n", valor}}.dump());
            if (!escrito) break;
            bilhete = *escrito;
            e.maiores[serie] = valor;
        }
    }
    // An owner with nothing left unsettled is gone for good.
    std::set<std::string> restantes;
    for (const auto& [id, a] : e.abertas) restantes.insert(dono_do_id(id));
    for (auto& [dono, claim] : donos) {
        if (restantes.count(dono) == 0 && claim) ::unlink((pasta + "/" + dono).c_str());
    }
    // Owners that left nothing unsettled (every process that ever numbered
    // here has a file): those whose claim can be taken are gone. Owner
    // files are made under the numbering lock too, so none is taken here
    // between its making and its claim.
    for (const std::string& nome : plataforma::lista_pasta(pasta)) {
        if (nome.empty() || nome.front() == '.' || restantes.count(nome) != 0 || donos.count(nome) != 0 ||
            (e.vida && nome == e.dono))
            continue;
        if (std::optional<plataforma::ReservaArquivo> r = plataforma::ReservaArquivo::toma(pasta + "/" + nome))
            ::unlink((pasta + "/" + nome).c_str());
    }
    plataforma::remove_temporarios_orfaos(pasta_de(e.caminho));
    plataforma::remove_temporarios_orfaos(pasta);
    e.compactaSeGrande();
    // The flush runs outside the lock, like a number's.
    trava.reset();
    if (bilhete != 0 && !GrupoSincronia::instancia().espera(bilhete)) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao::recupera - %s nao sincronizado", e.caminho.c_str());
        return -1;
    }
    return cobertos;
}

void DiarioNumeracao::defineAntesDaSincronia(std::function<void()> antes) {
    GrupoSincronia::instancia().defineAntes(std::move(antes));
}

void DiarioNumeracao::defineFalhaDaSincronia(std::function<int()> falha) {
    GrupoSincronia::instancia().defineFalha(std::move(falha));
}

std::uint64_t DiarioNumeracao::sincronias() { return GrupoSincronia::instancia().sincronias(); }

// ---------------------------------------------------------------- PendenciaNumero

PendenciaNumero::PendenciaNumero(DiarioNumeracao& diario, std::string id, std::string serie, std::uint32_t numero)
    : diario_(diario), id_(std::move(id)), serie_(std::move(serie)), numero_(numero) {}

PendenciaNumero::~PendenciaNumero() {
    if (!liquidada_) diario_.solta(id_);
}

namespace {
// The settlements this thread wrote and has not waited for yet: the
// highest ticket (tickets grow), 0 for none.
thread_local std::uint64_t liquidacoes_da_thread = 0;
}  // namespace

bool PendenciaNumero::liquida(bool espera) {
    if (liquidada_) return true;
    std::uint64_t bilhete = 0;
    if (!diario_.liquida(id_, bilhete)) {
        const int erro = errno;
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "PendenciaNumero - numero %lu da serie %s nao liquidado",
                          static_cast<unsigned long>(numero_), serie_.c_str());
        alertasGlobais().adiciona(0, "Numero %lu da serie %s: destino conhecido e liquidacao nao gravada no diario da "
                                     "numeracao (tentada de novo a cada gravacao)",
                                  static_cast<unsigned long>(numero_), serie_.c_str());
        // Its fate is known: the next recovery writes the settlement
        // instead of covering a document that was answered or stored.
        diario_.estado_->adiaLiquidacao(id_);
        errno = erro;
        return false;
    }
    liquidada_ = true;
    if (!espera) {
        liquidacoes_da_thread = std::max(liquidacoes_da_thread, bilhete);
        return true;
    }
    return bilhete == 0 || diario_.esperaDuravel(bilhete);
}

bool PendenciaNumero::esperaLiquidacoesDaThread() {
    const std::uint64_t bilhete = std::exchange(liquidacoes_da_thread, 0);
    return bilhete == 0 || GrupoSincronia::instancia().espera(bilhete);
}
