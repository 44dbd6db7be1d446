// The journal of unsettled numbers, the owners' files of settlements and
// the shared flush (see the header).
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
// The journal's identity, beside it: a journal from another folder (copied
// in, or left by another store) is told from this one's.
constexpr std::string_view NOME_IDENTIDADE = "id";
// A settlement is written into the journal when the numbering lock is free
// now (or passes from a thread of this process within this while);
// otherwise into the process's own file, which needs no lock: a settlement
// waits for another process only when that file does not take it.
constexpr std::chrono::microseconds ESPERA_TRAVA_LIVRE{100};
// The journal is written anew, with only what is still needed, once it
// passes this size (and holds four times what is still needed).
constexpr std::uint64_t TAMANHO_COMPACTACAO = 256u << 10;
// The file is made longer this much at a time, ahead of its records.
constexpr std::uint64_t EXTENSAO = 64u << 10;
// Room kept ahead of the records beyond what the unsettled numbers need:
// the journal grows while numbers are taken.
constexpr std::uint64_t FOLGA = 16u << 10;
// An owner's file: made longer this much at a time, with this much room
// past what the settlements of the process's open numbers take; emptied
// once it passed LIMITE_DONO and the journal holds all it says.
constexpr std::uint64_t EXTENSAO_DONO = 16u << 10;
constexpr std::uint64_t FOLGA_DONO = 4u << 10;
constexpr std::uint64_t LIMITE_DONO = 16u << 10;
// The ticket of a write that is durable already (a file written whole and
// flushed): waiting for it returns at once.
constexpr std::uint64_t JA_DURAVEL = 0;
// The most a settlement's line takes (an id is an owner's name, of two
// numbers, and a sequence number).
constexpr std::uint64_t TAMANHO_MAXIMO_LIQUIDACAO = 128;

// Each line is a record behind a digest of the record and of the digest
// of the record before it: a record changed anywhere, the last one too,
// does not verify, and one left by an unflushed write behind one that was
// lost does not chain on. Journals written by older versions carry, in
// front of each record, a digest of the line before it only (the first,
// of nothing); they are read as they are and written anew before a
// record is added. An owner's records are not chained: each stands alone.
constexpr std::uint64_t CADEIA_INICIAL = 14695981039346656037ull;
constexpr std::uint64_t SEMENTE_DONO = 0x9e3779b97f4a7c15ull;
constexpr std::size_t TAMANHO_PREFIXO = 17;  // 16 hexadecimal digits and a blank

std::uint64_t fnv(std::string_view texto, std::uint64_t h = CADEIA_INICIAL) {
    for (unsigned char c : texto) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t digesto(std::uint64_t anterior, std::string_view registro) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(anterior >> (8 * i));
    return fnv(registro, fnv(std::string_view(bytes, sizeof bytes)));
}

std::string prefixo_de(std::uint64_t valor) {
    return formata_texto("%016llx ", static_cast<unsigned long long>(valor));
}

bool eh_hexa(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A line that begins as a record does (its digest, a blank, "{"), whether
// or not it verifies.
bool tem_forma_de_registro(std::string_view linha) {
    if (linha.size() <= TAMANHO_PREFIXO || linha[TAMANHO_PREFIXO - 1] != ' ' || linha[TAMANHO_PREFIXO] != '{')
        return false;
    return std::all_of(linha.begin(), linha.begin() + TAMANHO_PREFIXO - 1, eh_hexa);
}

// Appends a record's line (its digest, the record, a break) to `texto`;
// `cadeia` moves on to the record's digest.
void poe_linha(std::string& texto, std::uint64_t& cadeia, std::string_view registro) {
    cadeia = digesto(cadeia, registro);
    texto += prefixo_de(cadeia);
    texto += registro;
    texto += '\n';
}

// Whether the line is the record its digest says, after `anterior`.
bool verifica(std::string_view linha, std::uint64_t anterior) {
    return tem_forma_de_registro(linha) &&
           linha.substr(0, TAMANHO_PREFIXO) == prefixo_de(digesto(anterior, linha.substr(TAMANHO_PREFIXO)));
}

// The lines of a text: each ends at a line break (complete) or is cut
// short by a zero byte or the text's end; zeros between lines are
// skipped. f(position, line, complete) goes on while it returns true.
template <class Funcao>
void percorre_linhas(std::string_view texto, Funcao&& f) {
    std::size_t i = 0;
    while (i < texto.size()) {
        if (texto[i] == '\0') {
            ++i;
            continue;
        }
        const std::size_t fim = texto.find_first_of(std::string_view("\n\0", 2), i);
        const std::size_t ate = fim == std::string_view::npos ? texto.size() : fim;
        const bool completa = fim != std::string_view::npos && texto[fim] == '\n';
        if (!f(i, texto.substr(i, ate - i), completa)) return;
        i = completa ? ate + 1 : ate;
    }
}

// A record read as whatever it holds, never trusted: a record whose
// caller's part does not read is still the record of its number (that
// part is written last).
json le_registro(std::string_view registro) {
    json j = json::parse(registro.begin(), registro.end(), nullptr, false);
    if (j.is_object()) return j;
    const auto d = registro.find(",\"d\":");
    if (d == std::string_view::npos) return j;
    std::string semDados(registro.substr(0, d));
    semDados.push_back('}');
    return json::parse(semDados, nullptr, false);
}

// A member of a record, or empty / 0 when it is missing or of another kind.
std::string texto_de(const json& j, const char* chave) {
    auto it = j.find(chave);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::uint64_t numero_de(const json& j, const char* chave) {
    auto it = j.find(chave);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The records are written as they are, without a JSON library: ids and
// series names are letters, digits, "-" and ".".
std::string registro_identidade(const std::string& id) { return "{\"t\":\"I\",\"id\":\"" + id + "\"}"; }
std::string registro_liquidacao(const std::string& id) { return "{\"t\":\"S\",\"id\":\"" + id + "\"}"; }
// A number closed without a fate, left to a person (an alert names it).
std::string registro_entregue(const std::string& id, const char* motivo) {
    return "{\"t\":\"S\",\"id\":\"" + id + "\",\"r\":\"" + motivo + "\"}";
}
// An unsettled number alerted once (its base folder is gone): not closed.
std::string registro_aviso(const std::string& id) { return "{\"t\":\"A\",\"id\":\"" + id + "\"}"; }
std::string registro_maior(const std::string& serie, std::uint32_t numero) {
    return json{{"t", "H"}, {"s", serie}, {"n", numero}}.dump();
}

// The bytes the settlement of `id` takes in the journal, with its digest
// and line break.
std::uint64_t tamanho_liquidacao(const std::string& id) {
    return TAMANHO_PREFIXO + registro_liquidacao(id).size() + 1;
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

// Numbers as an alert names them: "3 a 66, 70".
std::string faixas(const std::set<std::uint32_t>& numeros) {
    std::string texto;
    for (auto it = numeros.begin(); it != numeros.end();) {
        const std::uint32_t de = *it;
        std::uint32_t ate = de;
        for (++it; it != numeros.end() && *it == ate + 1; ++it) ate = *it;
        if (!texto.empty()) texto += ", ";
        texto += de == ate ? std::to_string(de) : std::to_string(de) + " a " + std::to_string(ate);
    }
    return texto;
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

    // Without waiting: whether the write of `bilhete` is durable, failed
    // (a flush that covered it failed) or still waits for its flush.
    enum class Situacao { pendente, duravel, falhou };
    Situacao situacao(std::uint64_t bilhete) {
        if (duraveis_.load(std::memory_order_acquire) < bilhete) return Situacao::pendente;
        if (!comFalhas_.load(std::memory_order_acquire)) return Situacao::duravel;
        std::lock_guard<std::mutex> trava(m_);
        for (const Falha& f : falhas_)
            if (bilhete > f.desde && bilhete <= f.ate) return Situacao::falhou;
        return Situacao::duravel;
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

// Owners' files are named as novo_dono() names them; anything else in
// their folder (a damaged file kept aside, a temporary file) is not one.
bool nome_de_dono(const std::string& nome) {
    const auto traco = nome.find('-');
    if (traco == std::string::npos || traco == 0 || traco + 1 == nome.size()) return false;
    return std::all_of(nome.begin(), nome.begin() + static_cast<std::ptrdiff_t>(traco),
                       [](char c) { return c >= '0' && c <= '9'; }) &&
           std::all_of(nome.begin() + static_cast<std::ptrdiff_t>(traco) + 1, nome.end(), eh_hexa);
}

std::string dono_do_id(const std::string& id) {
    const auto ponto = id.rfind('.');
    return ponto == std::string::npos ? id : id.substr(0, ponto);
}

// A folder's identity (device and inode), to tell a base folder from
// another one found at its path later; empty when it is not a folder.
std::string identidade_de_pasta(const std::string& pasta) {
    struct stat st {};
    if (pasta.empty() || ::stat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// This thread's base folder as a record carries it: its path and its
// identity, as JSON members (the last ones made, kept).
const std::string& base_do_registro() {
    thread_local std::string base;
    thread_local std::string texto;
    std::string agora = diretorio_base();
    if (texto.empty() || agora != base) {
        texto = ",\"b\":" + json(agora).dump();
        if (const std::string identidade = identidade_de_pasta(agora); !identidade.empty())
            texto += ",\"bi\":\"" + identidade + "\"";
        base = std::move(agora);
    }
    return texto;
}

// What the settlement records of an owner's file say.
struct Liquidacoes {
    std::set<std::string> ids;
    // A complete line that begins as a record and does not verify: the
    // file was changed, and what it leaves out cannot be told.
    bool danificado = false;
};

Liquidacoes le_liquidacoes(std::string_view texto) {
    Liquidacoes l;
    percorre_linhas(texto, [&](std::size_t, std::string_view linha, bool completa) {
        // A line cut short, or the end of one whose start a write never
        // reached (a page of it lost): a settlement not written whole.
        if (!completa || !tem_forma_de_registro(linha)) return true;
        if (!verifica(linha, SEMENTE_DONO)) {
            l.danificado = true;
            return true;
        }
        const json j = le_registro(linha.substr(TAMANHO_PREFIXO));
        if (j.is_object() && texto_de(j, "t") == "S") {
            if (std::string id = texto_de(j, "id"); !id.empty()) l.ids.insert(std::move(id));
        }
        return true;
    });
    return l;
}

// An owner's file, the live ones' too (read without their claim: a
// settlement being written is a line cut short). Nothing when it cannot
// be read.
std::optional<std::string> le_arquivo_de_dono(const std::string& caminho) {
    std::optional<ArquivoAberto> a = ArquivoAberto::abre(caminho, ArquivoAberto::Modo::leitura);
    std::optional<plataforma::DadosArquivo> dados = a ? a->dados() : std::nullopt;
    if (!dados || !dados->regular) return std::nullopt;
    return a->le(static_cast<std::size_t>(dados->tamanho));
}

// Test seam: a non-zero errno fails the write of that kind.
std::mutex& mutex_falha_escrita() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<int(DiarioNumeracao::Escrita)>& falha_escrita() {
    static auto* f = new std::function<int(DiarioNumeracao::Escrita)>;
    return *f;
}
std::atomic<bool> ha_falha_escrita{false};

int falha_simulada(DiarioNumeracao::Escrita tipo) {
    if (!ha_falha_escrita.load(std::memory_order_acquire)) return 0;
    std::function<int(DiarioNumeracao::Escrita)> f;
    {
        std::lock_guard<std::mutex> t(mutex_falha_escrita());
        f = falha_escrita();
    }
    return f ? f(tipo) : 0;
}

// Test seam: run by a recovery between its listing and its claims.
std::mutex& mutex_depois_da_listagem() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void()>& depois_da_listagem() {
    static auto* f = new std::function<void()>;
    return *f;
}
std::atomic<bool> ha_depois_da_listagem{false};

void depois_de_listar() {
    if (!ha_depois_da_listagem.load(std::memory_order_acquire)) return;
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> t(mutex_depois_da_listagem());
        f = depois_da_listagem();
    }
    if (f) f();
}

}  // namespace

// What a journal knows, kept under the numbering lock of its base (the
// lock's in-process part keeps the threads apart as well), and this
// process's own numbers with its owner's file, under a mutex of their own
// (taken after the numbering lock when both are held; a settlement takes
// it alone).
struct DiarioNumeracao::Estado {
    Estado(std::string c, plataforma::TravaArquivo& t) : caminho(std::move(c)), trava(t) {}

    const std::string caminho;
    plataforma::TravaArquivo& trava;

    // ---- The journal (under the numbering lock).

    // The file as last read: its identity and size, where its valid
    // records end (the next one goes there) and the digest the next record
    // chains to.
    std::optional<plataforma::DadosArquivo> arquivo;
    std::uint64_t lido = 0;
    std::uint64_t cadeia = CADEIA_INICIAL;
    bool legado = false;  // written by an older version (each digest covers the line before only)
    Descritor aberto;  // read and written through
    std::uint64_t atualizadoNa = 0;  // the hold of the lock it was last read under

    // An unsettled record: where its line lies in the file (read again
    // only when it is recovered or the journal is written anew).
    struct Aberta {
        std::string serie;
        std::uint32_t numero = 0;
        std::uint64_t posicao = 0;
        std::uint64_t tamanho = 0;    // with its line break
        std::string base;             // the base folder whose document it numbers ("" in older records)
        std::string identidadeBase;   // that folder's identity then ("" in older records)
        bool avisada = false;         // alerted once: its base folder is gone
    };
    std::map<std::string, Aberta> abertas;  // unsettled, by id
    std::uint64_t tamanhoAbertas = 0;       // their lines' bytes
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
    // Where the last record written lies.
    std::uint64_t posicaoUltima = 0;
    std::uint64_t tamanhoUltima = 0;
    // A journal put aside that could not be renamed: never written again.
    bool interditado = false;
    // A journal put aside whose replacement (holding the highest numbers)
    // is not written yet: no record goes anywhere before it is.
    bool novoPorGravar = false;

    // ---- This process as an owner, and its own numbers (under mDono).

    std::mutex mDono;
    // Its name and the claim that tells other processes it is alive; its
    // file, where settlements go when the journal's lock is busy (made
    // again in a forked child).
    std::string dono;
    std::optional<plataforma::ReservaArquivo> vida;
    Descritor arquivoDono;
    std::uint64_t geracao = 0;
    std::uint64_t sequencia = 0;
    std::uint64_t fimDono = 0;       // where the next settlement goes
    std::uint64_t tamanhoDono = 0;   // the file's size (zeros past fimDono)
    std::uint64_t fundidoAte = 0;    // what of the file the journal holds too
    std::uint64_t bilheteFusao = 0;  // the journal write that made it so

    // A number of this process from its record until its settlement is
    // durable: held by its call, its settlement written and not yet
    // durable, or its fate known and its settlement not on disk (written
    // again before every later write). One its call let go unsettled is no
    // longer here: it is the recovery's.
    enum class Fase { emAndamento, liquidando, aLiquidar };
    struct Propria {
        std::string serie;
        std::uint32_t numero = 0;
        Fase fase = Fase::emAndamento;
        std::uint64_t bilhete = 0;  // of the settlement's write (liquidando)
    };
    std::map<std::string, Propria> proprias;
    // Settled in the owner's file only: the journal learns them at this
    // process's next record.
    std::vector<std::string> porFundir;

    std::string pastaDonos() const { return pasta_de(caminho) + "/" + std::string(PASTA_DONOS); }
    std::string arquivoIdentidade() const { return pasta_de(caminho) + "/" + std::string(NOME_IDENTIDADE); }

    // ---------------------------------------------------------------- the journal

    void esquece() {
        arquivo.reset();
        aberto.reset();
        atualizadoNa = 0;
        lido = 0;
        cadeia = CADEIA_INICIAL;
        legado = false;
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

    // One valid record, its whole line at `posicao` (`tamanho` bytes with
    // its digest and break).
    void interpreta(std::string_view linha, std::uint64_t posicao, std::uint64_t tamanho) {
        const json j = le_registro(linha);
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
        if (tipo == "A") {
            if (auto it = abertas.find(texto_de(j, "id")); it != abertas.end()) it->second.avisada = true;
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
        a.identidadeBase = texto_de(j, "bi");
        const std::string id = texto_de(j, "id");
        if (!id.empty()) abre(id, a);
    }

    enum class Leitura { ok, falhou, danificado };

    // Whether the line is the next record (its digest chains on from what
    // was read); the digest the one after it chains to goes to `proxima`.
    bool encadeia(std::string_view linha, std::uint64_t posicao, std::uint64_t& proxima) {
        if (posicao == 0) legado = linha.substr(0, TAMANHO_PREFIXO) == prefixo_de(CADEIA_INICIAL);
        if (legado) {
            if (linha.size() <= TAMANHO_PREFIXO || linha.substr(0, TAMANHO_PREFIXO) != prefixo_de(cadeia)) return false;
            proxima = fnv("\n", fnv(linha));
            return true;
        }
        if (!verifica(linha, cadeia)) return false;
        proxima = digesto(cadeia, linha.substr(TAMANHO_PREFIXO));
        return true;
    }

    // Reads the valid records that follow what was read before, up to the
    // first line that is not whole. What lies past them is the unused
    // tail, a record cut short by a write that never ended, or what an
    // unflushed write left behind one that was lost. A whole line that does
    // not verify is damage (a record changed, the last one too), and so is
    // a record further on: a record in the middle was changed or lost, and
    // the journal cannot be trusted for what it leaves out.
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
                if ((*bloco)[fim] == '\0') {
                    parou = true;
                    emBranco = fim == usado;
                    break;
                }
                std::uint64_t proxima = 0;
                if (!encadeia(linha, lido + usado, proxima)) {
                    // An older journal's chain ends where a line does not
                    // follow: what lies past it is read as a tail.
                    if (legado) {
                        parou = true;
                        break;
                    }
                    lido += usado;
                    return Leitura::danificado;
                }
                interpreta(linha.substr(TAMANHO_PREFIXO), lido + usado, fim + 1 - usado);
                cadeia = proxima;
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
        bool registro = false;
        percorre_linhas(*cauda, [&](std::size_t, std::string_view linha, bool completa) {
            registro = completa && tem_forma_de_registro(linha);
            return !registro;
        });
        return !registro;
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
                maiores = std::move(*antesDoArquivo);
                poeDeLado("alheio");
            }
        }
        atualizadoNa = trava.posse();
        return true;
    }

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
    // names it. A damaged one is read whole first: the highest number of
    // each series any record-shaped line shows goes into the new journal,
    // flushed before numbering goes on (a value file left behind by a
    // power cut never lets a number out twice), and the numbers it shows
    // unsettled are named. None of them is covered.
    void poeDeLado(const char* porque) {
        const bool danificado = std::string_view(porque) == "danificado";
        std::map<std::string, std::set<std::uint32_t>> naoLiquidados;
        if (danificado && aberto && arquivo) {
            if (std::optional<std::string> texto = aberto->leTrecho(0, static_cast<std::size_t>(arquivo->tamanho)))
                naoLiquidados = leDanificado(*texto);
        }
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
        const std::string onde = guardado ? destino : caminho;
        for (const auto& [serie, numeros] : naoLiquidados) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao - numeros %s da serie %s sem liquidar em %s",
                              faixas(numeros).c_str(), serie.c_str(), onde.c_str());
            alertasGlobais().adiciona(0, "Numeros %s da serie %s sem liquidar no diario da numeracao %s: nao serao "
                                         "cobertos; confira-os",
                                      faixas(numeros).c_str(), serie.c_str(), onde.c_str());
        }
        const auto mantidos = std::move(maiores);
        esquece();
        maiores = mantidos;
        if (!guardado) {
            // Still in place: never written again by this process.
            interditado = true;
            return;
        }
        novoPorGravar = true;
        gravaNovo();
    }

    // Every record-shaped line of a damaged journal, whether or not it
    // verifies: the highest number of each series joins maiores; what its
    // records leave unsettled (and no owner's file settles) comes back.
    std::map<std::string, std::set<std::uint32_t>> leDanificado(std::string_view texto) {
        std::map<std::string, std::pair<std::string, std::uint32_t>> tomados;  // id -> series, number
        std::set<std::string> fechados;
        // A record closes a number only when it verifies against the line
        // before it as that line stands: a changed record (or the one after
        // a removed one) settles nothing. An older version's records carry
        // no digest of their own and are taken as they are.
        const bool antigo = texto.substr(0, TAMANHO_PREFIXO) == prefixo_de(CADEIA_INICIAL);
        std::string_view anterior;
        percorre_linhas(texto, [&](std::size_t, std::string_view linha, bool completa) {
            if (!completa || !tem_forma_de_registro(linha)) return true;
            const std::string_view registro = linha.substr(TAMANHO_PREFIXO);
            const std::uint64_t antes =
                anterior.empty() ? CADEIA_INICIAL : std::stoull(std::string(anterior.substr(0, 16)), nullptr, 16);
            const bool confere = antigo || linha.substr(0, TAMANHO_PREFIXO) == prefixo_de(digesto(antes, registro));
            anterior = linha;
            const json j = le_registro(registro);
            if (!j.is_object()) return true;
            const std::string tipo = texto_de(j, "t");
            const std::string id = texto_de(j, "id");
            if ((tipo == "S" || tipo == "V") && confere) fechados.insert(id);
            const std::string serie = texto_de(j, "s");
            const std::uint64_t numero = numero_de(j, "n");
            if (serie.empty() || numero == 0 || numero > UINT32_MAX) return true;
            auto& maior = maiores[serie];
            maior = std::max(maior, static_cast<std::uint32_t>(numero));
            if (tipo == "T" && !id.empty()) tomados[id] = {serie, static_cast<std::uint32_t>(numero)};
            return true;
        });
        for (const std::string& nome : plataforma::lista_pasta(pastaDonos())) {
            if (!nome_de_dono(nome)) continue;
            if (std::optional<std::string> t = le_arquivo_de_dono(pastaDonos() + "/" + nome))
                for (const std::string& id : le_liquidacoes(*t).ids) fechados.insert(id);
        }
        std::map<std::string, std::set<std::uint32_t>> abertosNele;
        for (const auto& [id, sn] : tomados)
            if (fechados.count(id) == 0) abertosNele[sn.first].insert(sn.second);
        return abertosNele;
    }

    // The new journal after one was put aside: its identity and the
    // highest numbers, written whole and flushed. False (the journal takes
    // no record until it is) when that failed.
    bool gravaNovo() {
        if (!novoPorGravar) return true;
        const std::optional<std::string> id = garanteIdentidade();
        if (!id) return false;
        std::vector<std::string> registros;
        for (const auto& [serie, numero] : maiores) registros.push_back(registro_maior(serie, numero));
        if (!escreveInteiro(*id, registros, {})) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao - novo diario %s nao pode ser gravado",
                              caminho.c_str());
            return false;
        }
        novoPorGravar = false;
        return true;
    }

    // Writes the journal anew, whole and flushed, renamed over the old one:
    // its identity, then `registros`, then `abertasNovas` (each with the
    // record text it had) and zeros for the room ahead. The state follows
    // the new file. False when it could not be written: the old one stays.
    bool escreveInteiro(const std::string& id, const std::vector<std::string>& registros,
                        const std::vector<std::pair<std::string, std::pair<Aberta, std::string>>>& abertasNovas) {
        std::string texto;
        std::uint64_t novaCadeia = CADEIA_INICIAL;
        auto poe = [&](std::string_view registro) { poe_linha(texto, novaCadeia, registro); };
        poe(registro_identidade(id));
        for (const std::string& r : registros) poe(r);
        std::map<std::string, Aberta> novas;
        for (const auto& [idAberta, par] : abertasNovas) {
            Aberta n = par.first;
            n.posicao = texto.size();
            poe(par.second);
            n.tamanho = texto.size() - n.posicao;
            if (n.avisada) poe(registro_aviso(idAberta));
            novas.emplace(idAberta, n);
        }
        const std::size_t valido = texto.size();
        std::uint64_t liquidacoes = 0;
        for (const auto& [idAberta, n] : novas) liquidacoes += tamanho_liquidacao(idAberta);
        texto.append(static_cast<std::size_t>(liquidacoes + FOLGA + EXTENSAO), '\0');
        plataforma::cria_pastas(pasta_de(caminho));
        if (!plataforma::grava_atomico(caminho, texto.data(), texto.size(), 0600)) return false;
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
        identidade = id;
        conferirCauda = false;
        for (auto& [idAberta, n] : novas) abre(idAberta, n);
        return true;
    }

    // Writes records where the valid ones end (under the lock, after
    // atualiza()); the ticket of the write. The file is made longer ahead,
    // in blocks of zeros actually written, so that the flush of a record
    // writes the record alone and not the file's size as well, and so that
    // `reserva` bytes stay free past the records: room a later settlement
    // finds whatever the disk holds then. Records that would leave less
    // than that when the file cannot grow are not written (ENOSPC).
    std::optional<std::uint64_t> acrescenta(const std::vector<std::string>& registros, std::uint64_t reserva,
                                            DiarioNumeracao::Escrita tipo) {
        if (interditado) {
            errno = EIO;
            return std::nullopt;
        }
        if (novoPorGravar && !gravaNovo()) {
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
            legado = false;
            identidade.clear();
            conferirCauda = true;
            if (arquivo->tamanho > 0 && leNovos() != Leitura::ok) {
                esquece();
                errno = EIO;
                return std::nullopt;
            }
        }
        // Records are never added to an older version's journal: it is
        // written anew in this version's form first.
        if (legado && !compacta()) {
            errno = EIO;
            return std::nullopt;
        }
        // A journal begins with the identity of its folder.
        std::string linhas;
        std::uint64_t novaCadeia = cadeia;
        auto poe = [&](std::string_view registro) { poe_linha(linhas, novaCadeia, registro); };
        std::string novaIdentidade;
        if (lido == 0) {
            const std::optional<std::string> id = garanteIdentidade();
            if (!id) return std::nullopt;
            novaIdentidade = *id;
            poe(registro_identidade(novaIdentidade));
        }
        std::size_t inicioUltima = 0;
        for (const std::string& r : registros) {
            inicioUltima = linhas.size();
            poe(r);
        }
        if (const int erro = falha_simulada(tipo)) {
            errno = erro;
            return std::nullopt;
        }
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
            // The journal is read again from the file at the next look.
            esquece();
            errno = erro;
            return std::nullopt;
        }
        if (!novaIdentidade.empty()) identidade = novaIdentidade;
        posicaoUltima = lido + inicioUltima;
        tamanhoUltima = linhas.size() - inicioUltima;
        lido = fim;
        cadeia = novaCadeia;
        arquivo->tamanho = alongado;
        return bilhete;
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
        const std::optional<std::string> identidadeNova = garanteIdentidade();
        if (!identidadeNova) return false;
        std::vector<std::string> registros;
        for (const auto& [serie, numero] : maiores) registros.push_back(registro_maior(serie, numero));
        std::vector<std::pair<std::string, std::pair<Aberta, std::string>>> novas;
        for (const auto& [id, a] : abertas) {
            std::string registro(atual->data() + a.posicao + TAMANHO_PREFIXO,
                                 static_cast<std::size_t>(a.tamanho) - TAMANHO_PREFIXO - 1);
            novas.push_back({id, {a, std::move(registro)}});
        }
        if (!escreveInteiro(*identidadeNova, registros, novas)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao - %s nao pode ser reescrito", caminho.c_str());
            return false;
        }
        return true;
    }

    // ---------------------------------------------------------------- this process as an owner

    // This process's owner name with its claim taken and its file open
    // (once per process, again in a forked child: what the parent had is
    // the parent's). Under mDono. False (errno set) when the claim cannot
    // be made: the records would then look like those of a dead process.
    bool garanteDono() {
        const std::uint64_t geracaoAtual = plataforma::geracao_do_processo();
        if (vida && geracao == geracaoAtual) return true;
        if (geracao != geracaoAtual) {
            proprias.clear();
            porFundir.clear();
        }
        vida.reset();
        arquivoDono.reset();
        const std::string pasta = pastaDonos();
        plataforma::cria_pastas(pasta);
        // Made empty, then claimed: a recovery that claims it first (it
        // holds nothing) removes it, and the claim here then fails.
        for (int tentativa = 0; tentativa < 4; ++tentativa) {
            std::string nome = novo_dono();
            const std::string arquivoDono_ = pasta + "/" + nome;
            if (!plataforma::grava_atomico(arquivoDono_, "", 0, 0600)) return false;
            vida = plataforma::ReservaArquivo::toma(arquivoDono_);
            if (!vida) continue;
            std::optional<ArquivoAberto> a = ArquivoAberto::abre(arquivoDono_, ArquivoAberto::Modo::leituraEscrita);
            if (!a) {
                vida.reset();
                return false;
            }
            arquivoDono = std::make_shared<const ArquivoAberto>(std::move(*a));
            dono = std::move(nome);
            geracao = geracaoAtual;
            sequencia = 0;
            fimDono = tamanhoDono = fundidoAte = bilheteFusao = 0;
            return true;
        }
        errno = EAGAIN;
        return false;
    }

    std::string caminhoDono() const { return pastaDonos() + "/" + dono; }

    // Zeros written in the owner's file up to `alvo`; false (errno set)
    // when the file could not grow.
    bool alongaDono(std::uint64_t alvo) {
        if (tamanhoDono >= alvo) return true;
        const std::uint64_t desde = std::max(tamanhoDono, fimDono);
        const std::string zeros(static_cast<std::size_t>(alvo - desde), '\0');
        if (!arquivoDono->escreveEm(desde, zeros.data(), zeros.size())) {
            if (errno == 0) errno = ENOSPC;
            return false;
        }
        tamanhoDono = alvo;
        return true;
    }

    // Room in the owner's file for the settlement of every number of this
    // process not yet settled on disk and of `novos` more (under mDono).
    bool reservaDono(std::size_t novos) {
        const std::uint64_t preciso = fimDono + (proprias.size() + novos) * TAMANHO_MAXIMO_LIQUIDACAO;
        if (tamanhoDono >= preciso + FOLGA_DONO) return true;
        if (alongaDono(preciso + FOLGA_DONO + EXTENSAO_DONO)) return true;
        return tamanhoDono >= preciso;
    }

    // Settlements written in the owner's file (under mDono, no other lock
    // needed: only this process writes there); the ticket.
    std::optional<std::uint64_t> escreveNoDono(const std::vector<std::string>& ids) {
        if (!garanteDono()) return std::nullopt;
        std::string linhas;
        for (const std::string& id : ids) {
            // Each alone: every line's digest starts from the seed.
            std::uint64_t semente = SEMENTE_DONO;
            poe_linha(linhas, semente, registro_liquidacao(id));
        }
        // The room was kept when the numbers were taken; settlements written
        // again after failures may need more.
        if (tamanhoDono < fimDono + linhas.size() && !alongaDono(fimDono + linhas.size() + EXTENSAO_DONO))
            return std::nullopt;
        if (const int erro = falha_simulada(DiarioNumeracao::Escrita::dono)) {
            errno = erro;
            return std::nullopt;
        }
        const Descritor escrita = arquivoDono;
        const std::uint64_t posicao = fimDono;
        std::optional<std::uint64_t> bilhete = GrupoSincronia::instancia().escreve(
            caminhoDono(), escrita, [&] { return escrita->escreveEm(posicao, linhas.data(), linhas.size()); });
        // A write that failed is made again at the same place.
        if (!bilhete) return std::nullopt;
        // Records here are not chained: a flush that failed needs no
        // rewrite, only the settlements it covered written again.
        GrupoSincronia::instancia().tiraFalhaDe(caminhoDono());
        fimDono += linhas.size();
        porFundir.insert(porFundir.end(), ids.begin(), ids.end());
        return bilhete;
    }

    // Settlements in a file of their own under a fresh owner's name, whole
    // and flushed with its folder entry, when neither this process's file
    // nor the journal took them: it needs no lock, and every recovery reads
    // every owner's file before it covers anything (one that holds nothing
    // unsettled goes once the journal holds what it says). False (errno
    // set) when it is not durably there.
    bool escreveAvulsa(const std::vector<std::string>& ids) {
        std::string linhas;
        for (const std::string& id : ids) {
            std::uint64_t semente = SEMENTE_DONO;
            poe_linha(linhas, semente, registro_liquidacao(id));
        }
        if (const int erro = falha_simulada(DiarioNumeracao::Escrita::avulsa)) {
            errno = erro;
            return false;
        }
        const std::string pasta = pastaDonos();
        plataforma::cria_pastas(pasta);
        for (int tentativa = 0; tentativa < 8; ++tentativa) {
            const std::string arquivo = pasta + "/" + novo_dono();
            if (plataforma::grava_novo(arquivo, linhas.data(), linhas.size(), 0600)) {
                logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao - liquidacoes gravadas a parte em %s",
                                  arquivo.c_str());
                return true;
            }
            // Only a name taken meanwhile is tried again.
            if (errno != EEXIST) return false;
        }
        errno = EEXIST;
        return false;
    }

    // Once the owner's file passed its limit and the journal durably holds
    // everything it says: emptied in place (its claim is on the file).
    void esvaziaDonoSePossivel() {
        if (!arquivoDono || fimDono < LIMITE_DONO || !porFundir.empty() || fundidoAte != fimDono) return;
        if (bilheteFusao != 0 &&
            GrupoSincronia::instancia().situacao(bilheteFusao) != GrupoSincronia::Situacao::duravel)
            return;
        const std::string zeros(static_cast<std::size_t>(fimDono), '\0');
        if (!arquivoDono->escreveEm(0, zeros.data(), zeros.size())) return;
        fimDono = fundidoAte = bilheteFusao = 0;
    }

    // Settlements whose flush ended: those that reached the disk are done;
    // those whose flush failed are written again (under mDono).
    void resolveLiquidacoes() {
        GrupoSincronia& grupo = GrupoSincronia::instancia();
        for (auto it = proprias.begin(); it != proprias.end();) {
            if (it->second.fase == Fase::liquidando) {
                const auto s = grupo.situacao(it->second.bilhete);
                if (s == GrupoSincronia::Situacao::duravel) {
                    it = proprias.erase(it);
                    continue;
                }
                if (s == GrupoSincronia::Situacao::falhou) it->second.fase = Fase::aLiquidar;
            }
            ++it;
        }
    }

    // The numbers whose fates are known and whose settlements are not on
    // disk (under mDono).
    std::vector<std::string> aLiquidar() const {
        std::vector<std::string> ids;
        for (const auto& [id, p] : proprias)
            if (p.fase == Fase::aLiquidar) ids.push_back(id);
        return ids;
    }

    // After their settlements were written with ticket `bilhete` (under mDono).
    void liquidando(const std::vector<std::string>& ids, std::uint64_t bilhete) {
        for (const std::string& id : ids) {
            auto it = proprias.find(id);
            if (it == proprias.end()) continue;
            it->second.fase = Fase::liquidando;
            it->second.bilhete = bilhete;
        }
    }

    // The journal took the settlements of the owner's file as well.
    void fundiu(std::uint64_t bilhete) {
        porFundir.clear();
        fundidoAte = fimDono;
        bilheteFusao = bilhete;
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
    if (!e.atualiza()) return nullptr;
    std::lock_guard<std::mutex> donoTravado(e.mDono);
    if (!e.garanteDono()) return nullptr;
    e.resolveLiquidacoes();
    // Room in the owner's file for the settlement of every open number of
    // this process and of this one, before the number is taken.
    if (!e.reservaDono(1)) {
        const int erro = errno;
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao - sem espaco em %s para as liquidacoes",
                          e.caminhoDono().c_str());
        errno = erro;
        return nullptr;
    }
    // The id and the series' name are letters, digits, "-" and ".": the
    // record is written as it is, without a JSON library; the base folder
    // (whose pending store its discard goes to) is JSON text.
    std::string id = e.dono + "." + std::to_string(e.sequencia + 1);
    std::string linha = "{\"t\":\"T\",\"id\":\"" + id + "\",\"s\":\"" + serie + "\",\"n\":" + std::to_string(numero) +
                        base_do_registro();
    // What the caller records goes in as its text: one JSON object on one
    // line (what a reader cannot take, it reads the record without).
    if (dados.size() >= 2 && dados.front() == '{' && dados.back() == '}' && dados.find('\n') == std::string_view::npos)
        linha.append(",\"d\":").append(dados);
    linha.push_back('}');
    // The settlements only the owner's file holds, and those that could not
    // be written, go in with it.
    const std::vector<std::string> fundidas = e.porFundir;
    const std::vector<std::string> adiadas = e.aLiquidar();
    std::vector<std::string> registros;
    for (const auto* lista : {&fundidas, &adiadas})
        for (const std::string& outro : *lista) registros.push_back(registro_liquidacao(outro));
    registros.push_back(std::move(linha));
    // Room for the settlement of every unsettled number, this one's, and
    // the record that takes this one back when its value cannot be saved.
    const std::uint64_t reserva = e.tamanhoLiquidacoes + tamanho_liquidacao(id) + tamanho_anulacao(id, serie);
    std::optional<std::uint64_t> escrito = e.acrescenta(registros, reserva, Escrita::numero);
    if (!escrito) return nullptr;
    ++e.sequencia;
    bilhete = *escrito;
    for (const auto* lista : {&fundidas, &adiadas})
        for (const std::string& outro : *lista) e.fecha(outro);
    if (!fundidas.empty()) e.fundiu(*escrito);
    e.liquidando(adiadas, *escrito);
    Estado::Aberta a;
    a.serie = serie;
    a.numero = numero;
    a.posicao = e.posicaoUltima;
    a.tamanho = e.tamanhoUltima;
    e.abre(id, a);
    auto maior = e.maiores.find(serie);
    e.maiorAntesDaUltima = maior != e.maiores.end() ? std::optional<std::uint32_t>(maior->second) : std::nullopt;
    e.maiores[serie] = std::max(e.maiorAntesDaUltima.value_or(0), numero);
    // Held before the lock is let go: a recovery never takes it.
    e.proprias[id] = Estado::Propria{serie, numero, Estado::Fase::emAndamento, 0};
    e.esvaziaDonoSePossivel();
    e.compactaSeGrande();
    return std::make_unique<PendenciaNumero>(*this, std::move(id), serie, numero);
}

bool DiarioNumeracao::anula(std::unique_ptr<PendenciaNumero> pendencia) {
    Estado& e = *estado_;
    if (!pendencia) return true;
    if (!e.acrescenta({registro_anulacao(pendencia->id_, pendencia->serie_, e.maiorAntesDaUltima.value_or(0))}, 0,
                      Escrita::numero))
        return false;
    e.fecha(pendencia->id_);
    if (e.maiorAntesDaUltima) e.maiores[pendencia->serie_] = *e.maiorAntesDaUltima;
    else e.maiores.erase(pendencia->serie_);
    // Nothing left to settle: the handle goes without a trace.
    pendencia->liquidada_ = true;
    std::lock_guard<std::mutex> donoTravado(e.mDono);
    e.proprias.erase(pendencia->id_);
    return true;
}

bool DiarioNumeracao::esperaDuravel(std::uint64_t bilhete) { return GrupoSincronia::instancia().espera(bilhete); }

std::optional<std::uint64_t> DiarioNumeracao::escreveLiquidacoes(const std::vector<std::string>& ids,
                                                                 std::chrono::steady_clock::time_point prazo) {
    Estado& e = *estado_;
    std::vector<std::string> registros;
    for (const std::string& id : ids) registros.push_back(registro_liquidacao(id));
    // Into the journal once its lock is had by `ate`; `travou` says whether it was.
    auto noDiario = [&](std::chrono::steady_clock::time_point ate, bool& travou) -> std::optional<std::uint64_t> {
        plataforma::GuardaTravaArquivo trava(e.trava, ate);
        travou = trava.ok();
        if (!trava.ok() || !e.atualiza()) return std::nullopt;
        std::optional<std::uint64_t> escrito = e.acrescenta(registros, 0, Escrita::liquidacao);
        if (!escrito) return std::nullopt;
        for (const std::string& id : ids) e.fecha(id);
        e.compactaSeGrande();
        return escrito;
    };
    // The journal when its lock is free now, else the owner's file: the
    // normal road never waits for another process.
    bool travou = false;
    if (std::optional<std::uint64_t> escrito = noDiario(std::chrono::steady_clock::now() + ESPERA_TRAVA_LIVRE, travou))
        return escrito;
    std::string dono;
    {
        std::lock_guard<std::mutex> donoTravado(e.mDono);
        if (std::optional<std::uint64_t> escrito = e.escreveNoDono(ids)) return escrito;
        dono = e.caminhoDono();
    }
    const int erro = errno;
    // The owner's file does not take them: the journal after all, its lock
    // waited for within the call's bounds (unless it was had just now and
    // the journal failed). Only when both fail do they stay to be written
    // again.
    if (!travou) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                          "DiarioNumeracao - liquidacoes nao gravadas em %s (%s); esperando a trava de %s", dono.c_str(),
                          std::strerror(erro), e.caminho.c_str());
        if (std::optional<std::uint64_t> escrito = noDiario(prazo, travou)) return escrito;
    }
    // Neither took them in time: a file of their own, which the recovery
    // reads before it covers anything. Only a disk that takes no write
    // leaves them to be written again.
    if (e.escreveAvulsa(ids)) {
        std::lock_guard<std::mutex> donoTravado(e.mDono);
        // The journal learns them with this process's next record.
        e.porFundir.insert(e.porFundir.end(), ids.begin(), ids.end());
        return JA_DURAVEL;
    }
    errno = erro;
    return std::nullopt;
}

std::optional<std::uint64_t> DiarioNumeracao::liquida(const std::string& id, const std::string& serie,
                                                      std::uint32_t numero) {
    Estado& e = *estado_;
    std::vector<std::string> ids{id};
    {
        std::lock_guard<std::mutex> donoTravado(e.mDono);
        e.resolveLiquidacoes();
        // Known to this process whatever happens to the journal.
        auto& p = e.proprias[id];
        p.serie = serie;
        p.numero = numero;
        p.fase = Estado::Fase::aLiquidar;
        // Those that could not be written before go first.
        for (const std::string& outro : e.aLiquidar())
            if (outro != id) ids.push_back(outro);
    }
    std::optional<std::uint64_t> escrito = escreveLiquidacoes(ids, prazo_numeracao());
    const int erro = errno;
    if (escrito) {
        std::lock_guard<std::mutex> donoTravado(e.mDono);
        e.liquidando(ids, *escrito);
    }
    errno = erro;
    return escrito;
}

void DiarioNumeracao::concluiLiquidacao(const std::string& id, std::uint64_t bilhete, bool duravel) {
    Estado& e = *estado_;
    std::lock_guard<std::mutex> donoTravado(e.mDono);
    auto it = e.proprias.find(id);
    if (it == e.proprias.end() || it->second.fase != Estado::Fase::liquidando || it->second.bilhete != bilhete) return;
    if (duravel) e.proprias.erase(it);
    else it->second.fase = Estado::Fase::aLiquidar;
}

bool DiarioNumeracao::liquidaAdiadas(std::chrono::steady_clock::time_point prazo) {
    std::vector<DiarioNumeracao*> todos;
    {
        Diarios& d = diarios();
        std::lock_guard<std::mutex> guarda(d.m);
        for (auto& [trava, diario] : d.porTrava) todos.push_back(diario.get());
    }
    bool ok = true;
    for (DiarioNumeracao* diario : todos) {
        Estado& e = *diario->estado_;
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> donoTravado(e.mDono);
            if (e.geracao != plataforma::geracao_do_processo()) continue;
            e.resolveLiquidacoes();
            ids = e.aLiquidar();
        }
        if (ids.empty()) continue;
        std::optional<std::uint64_t> escrito = diario->escreveLiquidacoes(ids, prazo);
        if (!escrito) {
            ok = false;
            continue;
        }
        {
            std::lock_guard<std::mutex> donoTravado(e.mDono);
            e.liquidando(ids, *escrito);
        }
        const bool duravel = GrupoSincronia::instancia().espera(*escrito);
        for (const std::string& id : ids) diario->concluiLiquidacao(id, *escrito, duravel);
        if (!duravel) ok = false;
    }
    return ok;
}

void DiarioNumeracao::solta(const std::string& id) {
    Estado& e = *estado_;
    std::lock_guard<std::mutex> donoTravado(e.mDono);
    // Let go unsettled: the recovery's, which covers it under the lock and
    // never settles it through the owner's file (it needs no room there).
    auto it = e.proprias.find(id);
    if (it != e.proprias.end() && it->second.fase == Estado::Fase::emAndamento) e.proprias.erase(it);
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
    // Only this base folder's numbers are covered: their discards go to
    // its pending store.
    const std::string base = diretorio_base();
    std::uint64_t bilhete = 0;
    auto escreve = [&](const std::vector<std::string>& registros) {
        std::optional<std::uint64_t> escrito = e.acrescenta(registros, 0, Escrita::liquidacao);
        if (escrito) bilhete = *escrito;
        return escrito;
    };

    // This process's own: the settlements only its file holds, and those
    // that could not be written, go in first; the numbers its calls let go
    // unsettled are the recovery's.
    std::string proprio;
    std::set<std::string> emMaos;
    {
        std::lock_guard<std::mutex> donoTravado(e.mDono);
        if (e.vida && e.geracao == plataforma::geracao_do_processo()) {
            proprio = e.dono;
            e.resolveLiquidacoes();
            const std::vector<std::string> fundidas = e.porFundir;
            const std::vector<std::string> adiadas = e.aLiquidar();
            std::vector<std::string> registros;
            for (const auto* lista : {&fundidas, &adiadas})
                for (const std::string& id : *lista) registros.push_back(registro_liquidacao(id));
            if (!registros.empty()) {
                if (std::optional<std::uint64_t> escrito = escreve(registros)) {
                    for (const auto* lista : {&fundidas, &adiadas})
                        for (const std::string& id : *lista) e.fecha(id);
                    e.fundiu(*escrito);
                    e.liquidando(adiadas, *escrito);
                }
            }
            // Settled on disk, if not in the journal yet: never covered.
            for (const auto& [id, p] : e.proprias) emMaos.insert(id);
            emMaos.insert(fundidas.begin(), fundidas.end());
        }
    }

    // Every other owner's file: the settlements it holds (read whatever its
    // owner's state), and whether its owner is gone (its claim, then held
    // until its records are dealt with) or its file damaged.
    struct Dono {
        std::optional<plataforma::ReservaArquivo> reserva;  // held: dead
        bool vivo = false;
        bool danificado = false;
        std::set<std::string> liquida;  // the numbers its file settles
    };
    std::map<std::string, Dono> donos;
    std::set<std::string> liquidadosFora;
    const std::vector<std::string> listados = plataforma::lista_pasta(pasta);
    depois_de_listar();
    for (const std::string& nome : listados) {
        if (!nome_de_dono(nome) || nome == proprio) continue;
        const std::string arquivoDono = pasta + "/" + nome;
        Dono d;
        std::optional<std::string> texto;
        d.reserva = plataforma::ReservaArquivo::toma(arquivoDono);
        if (d.reserva) {
            texto = d.reserva->le();
        } else if (plataforma::eh_arquivo_regular(arquivoDono)) {
            d.vivo = true;
            texto = le_arquivo_de_dono(arquivoDono);
        } else {
            continue;  // gone meanwhile
        }
        if (texto) {
            Liquidacoes l = le_liquidacoes(*texto);
            // A live owner's damage is its own; a dead one's leaves its
            // numbers to a person.
            d.danificado = l.danificado && !d.vivo;
            if (!d.danificado) liquidadosFora.insert(l.ids.begin(), l.ids.end());
            d.liquida = std::move(l.ids);
        } else if (!d.vivo) {
            // Unreadable now: its numbers wait for a later recovery.
            d.vivo = true;
            d.reserva.reset();
        }
        donos.emplace(nome, std::move(d));
    }

    // A second look, with the claims held: the listing may be old (this
    // process stopped after it), and a process that met the lock held
    // meanwhile may have settled its numbers in a file of their own and
    // exited, leaving its claim to be taken above. Every file there now
    // is read before anything is covered, but for the claimed ones, whose
    // owners are gone and wrote nothing since. One the listing did not
    // show holds settlements only: numbers are taken under the lock held
    // here, and the owner of each one the journal shows had its file
    // before, so it is left as a live one's is (for a later recovery). A
    // file that cannot be read now, or a listed one missing (only a
    // recovery removes them), leaves what it may settle unknown: nothing
    // is covered this time.
    bool incerto = false;
    std::set<std::string> vistos;
    for (const std::string& nome : plataforma::lista_pasta(pasta)) {
        if (!nome_de_dono(nome) || nome == proprio) continue;
        vistos.insert(nome);
        auto d = donos.find(nome);
        if (d != donos.end() && d->second.reserva) continue;
        const std::string arquivoDono = pasta + "/" + nome;
        if (!plataforma::eh_arquivo_regular(arquivoDono)) continue;  // never one of ours
        std::optional<std::string> texto = le_arquivo_de_dono(arquivoDono);
        if (!texto) {
            incerto = true;
            continue;
        }
        Liquidacoes l = le_liquidacoes(*texto);
        liquidadosFora.insert(l.ids.begin(), l.ids.end());
        if (d == donos.end()) d = donos.emplace(nome, Dono{}).first;
        d->second.vivo = true;
        d->second.liquida.insert(l.ids.begin(), l.ids.end());
    }
    for (const auto& [nome, d] : donos)
        if (vistos.count(nome) == 0) incerto = true;
    if (incerto)
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao::recupera - arquivos de %s nao lidos; nada coberto",
                          pasta.c_str());

    // The unsettled records, sorted out.
    std::vector<std::string> fora;  // settled in an owner's file
    std::vector<std::string> candidatos;
    std::map<std::string, std::vector<std::string>> danificados;  // by owner
    std::vector<std::string> semBase;
    for (const auto& [id, a] : e.abertas) {
        if (liquidadosFora.count(id) != 0) {
            fora.push_back(id);
            continue;
        }
        const std::string dono = dono_do_id(id);
        if (!proprio.empty() && dono == proprio) {
            if (emMaos.count(id) == 0 && (a.base.empty() || a.base == base)) candidatos.push_back(id);
            continue;
        }
        auto d = donos.find(dono);
        if (d != donos.end() && d->second.vivo) continue;
        if (d != donos.end() && d->second.danificado) {
            danificados[dono].push_back(id);
            continue;
        }
        if (!a.base.empty() && a.base != base) {
            // Left to that folder's programs, while it is still there.
            const std::string identidade = identidade_de_pasta(a.base);
            const bool existe = !identidade.empty() && (a.identidadeBase.empty() || a.identidadeBase == identidade);
            if (!existe && !a.avisada) semBase.push_back(id);
            continue;
        }
        candidatos.push_back(id);
    }

    if (!fora.empty() && escreve([&] {
            std::vector<std::string> r;
            for (const std::string& id : fora) r.push_back(registro_liquidacao(id));
            return r;
        }())) {
        for (const std::string& id : fora) e.fecha(id);
    }

    int cobertos = 0;
    if (incerto) candidatos.clear();
    for (const std::string& id : candidatos) {
        auto it = e.abertas.find(id);
        if (it == e.abertas.end()) continue;
        NumeroNaoLiquidado numero{it->second.serie, it->second.numero, {}};
        if (std::optional<std::string> linha = e.linhaDe(it->second)) {
            json j = json::parse(*linha, nullptr, false);
            if (auto d = j.is_object() ? j.find("d") : j.end(); j.is_object() && d != j.end() && d->is_object())
                numero.dados = d->dump();
        }
        logGlobal().grava(SAT, LOG_INFO, NIVEL_0, "DiarioNumeracao::recupera - numero %lu da serie %s sem liquidar (%s)",
                          static_cast<unsigned long>(numero.numero), numero.serie.c_str(), id.c_str());
        if (!cobre(numero)) continue;
        if (!escreve({registro_liquidacao(id)})) break;
        e.fecha(id);
        {
            std::lock_guard<std::mutex> donoTravado(e.mDono);
            e.proprias.erase(id);
        }
        ++cobertos;
    }

    // A dead owner's damaged file: its numbers are named, left to a person
    // and closed; the file is kept aside.
    for (const auto& [dono, ids] : danificados) {
        std::map<std::string, std::set<std::uint32_t>> porSerie;
        std::vector<std::string> registros;
        for (const std::string& id : ids) {
            const Estado::Aberta& a = e.abertas.at(id);
            porSerie[a.serie].insert(a.numero);
            registros.push_back(registro_entregue(id, "danificado"));
        }
        const std::string arquivoDono = pasta + "/" + dono;
        const std::string destino = arquivoDono + ".danificado-" +
                                    formata_texto("%llx", static_cast<unsigned long long>(plataforma::agora_sistema_ns()));
        const bool guardado = ::link(arquivoDono.c_str(), destino.c_str()) == 0;
        for (const auto& [serie, numeros] : porSerie) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "DiarioNumeracao::recupera - liquidacoes de %s danificadas: numeros %s da serie %s nao "
                              "cobertos",
                              arquivoDono.c_str(), faixas(numeros).c_str(), serie.c_str());
            alertasGlobais().adiciona(0, "Liquidacoes do processo %s danificadas (guardadas como %s): numeros %s da "
                                         "serie %s nao serao cobertos; confira-os",
                                      dono.c_str(), guardado ? destino.c_str() : arquivoDono.c_str(),
                                      faixas(numeros).c_str(), serie.c_str());
        }
        if (escreve(registros))
            for (const std::string& id : ids) e.fecha(id);
    }

    // A dead owner's number whose base folder is gone (or is another
    // folder now): nobody will cover it. Named once.
    for (const std::string& id : semBase) {
        Estado::Aberta& a = e.abertas.at(id);
        const std::string pastaBase = pasta_sem_barra(a.base);
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                          "DiarioNumeracao::recupera - numero %lu da serie %s sem liquidar na pasta base %s, que nao "
                          "existe mais",
                          static_cast<unsigned long>(a.numero), a.serie.c_str(), pastaBase.c_str());
        alertasGlobais().adiciona(0, "Numero %lu da serie %s ficou sem liquidar na pasta base %s, que nao existe mais "
                                     "ou e outra pasta: nao sera coberto; confira-o",
                                  static_cast<unsigned long>(a.numero), a.serie.c_str(), pastaBase.c_str());
        if (escreve({registro_aviso(id)})) a.avisada = true;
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
            if (!escreve({registro_maior(serie, valor)})) break;
            e.maiores[serie] = valor;
        }
    }

    // A dead owner with nothing left unsettled is gone for good: its file
    // goes once what this recovery wrote is on disk, unless it settles a
    // number the journal still shows open (a settlement written apart, the
    // journal's write of it failed just now).
    std::set<std::string> restantes;
    for (const auto& [id, a] : e.abertas) restantes.insert(dono_do_id(id));
    auto liquidaAberto = [&](const Dono& d) {
        return std::any_of(d.liquida.begin(), d.liquida.end(),
                           [&](const std::string& id) { return e.abertas.count(id) != 0; });
    };
    std::vector<std::pair<std::string, plataforma::ReservaArquivo>> removiveis;
    for (auto& [dono, d] : donos)
        if (d.reserva && restantes.count(dono) == 0 && !liquidaAberto(d))
            removiveis.emplace_back(pasta + "/" + dono, std::move(*d.reserva));
    plataforma::remove_temporarios_orfaos(pasta_de(e.caminho));
    plataforma::remove_temporarios_orfaos(pasta);
    e.compactaSeGrande();
    // The flush runs outside the lock, like a number's; the claims are held
    // until the files are gone, so no other recovery takes them meanwhile.
    trava.reset();
    if (bilhete != 0 && !GrupoSincronia::instancia().espera(bilhete)) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "DiarioNumeracao::recupera - %s nao sincronizado", e.caminho.c_str());
        return -1;
    }
    for (const auto& [arquivoDono, reserva] : removiveis) ::unlink(arquivoDono.c_str());
    return cobertos;
}

void DiarioNumeracao::defineAntesDaSincronia(std::function<void()> antes) {
    GrupoSincronia::instancia().defineAntes(std::move(antes));
}

void DiarioNumeracao::defineFalhaDaSincronia(std::function<int()> falha) {
    GrupoSincronia::instancia().defineFalha(std::move(falha));
}

void DiarioNumeracao::defineFalhaDaEscrita(std::function<int(Escrita)> falha) {
    std::lock_guard<std::mutex> t(mutex_falha_escrita());
    ha_falha_escrita.store(static_cast<bool>(falha), std::memory_order_release);
    falha_escrita() = std::move(falha);
}

void DiarioNumeracao::defineDepoisDaListagem(std::function<void()> depoisDaListagem) {
    std::lock_guard<std::mutex> t(mutex_depois_da_listagem());
    ha_depois_da_listagem.store(static_cast<bool>(depoisDaListagem), std::memory_order_release);
    depois_da_listagem() = std::move(depoisDaListagem);
}

std::uint64_t DiarioNumeracao::sincronias() { return GrupoSincronia::instancia().sincronias(); }

// ---------------------------------------------------------------- PendenciaNumero

PendenciaNumero::PendenciaNumero(DiarioNumeracao& diario, std::string id, std::string serie, std::uint32_t numero)
    : diario_(diario), id_(std::move(id)), serie_(std::move(serie)), numero_(numero) {}

PendenciaNumero::~PendenciaNumero() {
    if (!liquidada_) diario_.solta(id_);
}

namespace {
// The settlements this thread wrote and has not waited for yet.
struct LiquidacaoDaThread {
    DiarioNumeracao* diario;
    std::string id;
    std::string serie;
    std::uint32_t numero;
    std::uint64_t bilhete;
};
thread_local std::vector<LiquidacaoDaThread> liquidacoes_da_thread;

void alerta_nao_liquidado(const std::string& serie, std::uint32_t numero) {
    logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "PendenciaNumero - numero %lu da serie %s nao liquidado",
                      static_cast<unsigned long>(numero), serie.c_str());
    alertasGlobais().adiciona(0, "Numero %lu da serie %s: destino conhecido e liquidacao nao gravada no diario da "
                                 "numeracao (tentada de novo a cada gravacao)",
                              static_cast<unsigned long>(numero), serie.c_str());
}
}  // namespace

bool PendenciaNumero::liquida(bool espera) {
    if (liquidada_) return true;
    std::optional<std::uint64_t> bilhete = diario_.liquida(id_, serie_, numero_);
    if (!bilhete) {
        const int erro = errno;
        // Kept by the process: written before its next write, at exit, or
        // by its next recovery, never covered.
        alerta_nao_liquidado(serie_, numero_);
        errno = erro;
        return false;
    }
    liquidada_ = true;
    if (!espera) {
        liquidacoes_da_thread.push_back({&diario_, id_, serie_, numero_, *bilhete});
        return true;
    }
    const bool duravel = diario_.esperaDuravel(*bilhete);
    const int erro = errno;
    diario_.concluiLiquidacao(id_, *bilhete, duravel);
    if (!duravel) alerta_nao_liquidado(serie_, numero_);
    errno = erro;
    return duravel;
}

bool PendenciaNumero::esperaLiquidacoesDaThread() {
    std::vector<LiquidacaoDaThread> lista = std::exchange(liquidacoes_da_thread, {});
    bool ok = true;
    for (const LiquidacaoDaThread& l : lista) {
        const bool duravel = l.diario->esperaDuravel(l.bilhete);
        l.diario->concluiLiquidacao(l.id, l.bilhete, duravel);
        if (!duravel) {
            alerta_nao_liquidado(l.serie, l.numero);
            ok = false;
        }
    }
    return ok;
}
