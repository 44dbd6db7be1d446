#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/da_thread.h"
#include "core/datahora.h"
#include "platform/espera_curta.h"
#include "platform/relogio.h"
#include "platform/sistema.h"

namespace {

constexpr const char* TAGS_ORIGEM[] = {"APP", "ACS", "SAT", "SAC", "SSE", "SSA", "GER", "POS"};
constexpr const char* PALAVRAS_TIPO[] = {"erro", "info"};
constexpr std::string_view PREFIXO_ARQUIVO = "zelvarofrmwrk";
constexpr std::string_view SUFIXO_ARQUIVO = ".log";
// Trimming keeps everything behind the first line feed at or after this offset.
constexpr std::size_t INICIO_CORTE = 2097152;
constexpr std::size_t MAXIMO_DIRETORIO_LOG = 535;
// The writer's group buffer is kept between groups up to this capacity.
constexpr std::size_t MAXIMO_LOTE_GUARDADO = 1u << 20;
// Each thread's record buffer likewise, and the room a message first gets.
constexpr std::size_t MAXIMO_LINHA_GUARDADA = 256u << 10;
constexpr std::size_t MENSAGEM_INICIAL = 1024;
// How long a thread waits on the processor for its record before sleeping:
// most groups are written within it; a writer that takes longer has
// usually lost its processor, and waiting on ours would only delay it.
constexpr std::chrono::microseconds ESPERA_GIRANDO{50};
// How long a thread that finds the lock taken tries it before sleeping:
// the lock is held for an append, microseconds.
constexpr std::chrono::microseconds ESPERA_TRAVA{10};

std::tm hora_local_de(std::time_t instante) {
    if (auto t = hora_local(instante)) return *t;
    std::tm t{};
    localtime_r(&instante, &t);
    return t;
}

std::string data_compacta(const std::tm& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// The date of one of our own daily files ("zelvarofrmwrk" + 8 digits +
// ".log"); nothing for any other name.
std::optional<std::string> data_do_arquivo(const std::string& nome) {
    if (nome.size() != PREFIXO_ARQUIVO.size() + 8 + SUFIXO_ARQUIVO.size()) return std::nullopt;
    if (nome.compare(0, PREFIXO_ARQUIVO.size(), PREFIXO_ARQUIVO) != 0) return std::nullopt;
    if (nome.compare(PREFIXO_ARQUIVO.size() + 8, SUFIXO_ARQUIVO.size(), SUFIXO_ARQUIVO) != 0)
        return std::nullopt;
    std::string data = nome.substr(PREFIXO_ARQUIVO.size(), 8);
    for (char c : data) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return data;
}

// A sub-folder of the base directory: relative, never climbing out.
bool diretorio_log_valido(const std::string& valor) {
    if (valor.empty() || valor.size() > MAXIMO_DIRETORIO_LOG) return false;
    if (valor.front() == '/' || valor.front() == '\\') return false;
    std::size_t inicio = 0;
    while (inicio <= valor.size()) {
        std::size_t fim = valor.find_first_of("/\\", inicio);
        if (fim == std::string::npos) fim = valor.size();
        if (valor.compare(inicio, fim - inicio, "..") == 0) return false;
        inicio = fim + 1;
    }
    return true;
}

// The in-memory copy: a ring of TAMANHO_MEMORIA - 1 characters (the copy
// handed out stays below its fixed size, NUL included). Trimming moves the
// start instead of the text, so a full copy costs no 3 MiB move under the
// log's lock.
class MemoriaLog {
public:
    void guarda(std::string_view registro) { guarda({registro}); }
    // One record given in parts, as if they were one text.
    void guarda(std::initializer_list<std::string_view> partes) {
        std::size_t total = 0;
        for (std::string_view p : partes) total += p.size();
        if (buffer_.empty()) buffer_.assign(MAXIMO, '\0');
        if (tamanho_ + total > MAXIMO) {
            const std::optional<std::size_t> corte = tamanho_ > INICIO_CORTE ? busca_quebra(INICIO_CORTE) : std::nullopt;
            if (!corte) {
                inicio_ = 0;
                tamanho_ = 0;
            } else {
                inicio_ = (inicio_ + *corte + 1) % MAXIMO;
                tamanho_ -= *corte + 1;
            }
        }
        std::size_t resta = std::min(total, MAXIMO - tamanho_);
        for (std::string_view p : partes) {
            const std::size_t n = std::min(p.size(), resta);
            const std::size_t fim = (inicio_ + tamanho_) % MAXIMO;
            const std::size_t primeiro = std::min(n, MAXIMO - fim);
            std::memcpy(buffer_.data() + fim, p.data(), primeiro);
            std::memcpy(buffer_.data(), p.data() + primeiro, n - primeiro);
            tamanho_ += n;
            resta -= n;
        }
    }

    std::string copia() const {
        std::string r;
        r.reserve(tamanho_);
        const std::size_t primeiro = std::min(tamanho_, MAXIMO - inicio_);
        r.append(buffer_.data() + inicio_, primeiro);
        r.append(buffer_.data(), tamanho_ - primeiro);
        return r;
    }

private:
    static constexpr std::size_t MAXIMO = Log::TAMANHO_MEMORIA - 1;

    // Offset (from the start of the copy) of the first line feed at or
    // after `desde`; nothing when there is none.
    std::optional<std::size_t> busca_quebra(std::size_t desde) const {
        while (desde < tamanho_) {
            const std::size_t fisico = (inicio_ + desde) % MAXIMO;
            const std::size_t trecho = std::min(tamanho_ - desde, MAXIMO - fisico);
            if (const void* p = std::memchr(buffer_.data() + fisico, '\n', trecho))
                return desde + static_cast<std::size_t>(static_cast<const char*>(p) - (buffer_.data() + fisico));
            desde += trecho;
        }
        return std::nullopt;
    }

    std::string buffer_;
    std::size_t inicio_ = 0;
    std::size_t tamanho_ = 0;
};

// The open daily file; a writer outside the lock keeps it open while it
// writes, even when the file is closed meanwhile.
struct ArquivoLog {
    int fd;
    explicit ArquivoLog(int d) : fd(d) {}
    ~ArquivoLog() { ::close(fd); }
    ArquivoLog(const ArquivoLog&) = delete;
    ArquivoLog& operator=(const ArquivoLog&) = delete;
};

// All of the text, through short writes and interruptions; a failed write
// drops what is left of it (write errors are not reported).
void escreve_tudo(int fd, std::string_view texto) {
    while (!texto.empty()) {
        const ssize_t n = ::write(fd, texto.data(), texto.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        texto.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The parts one after the other in as few writes as the system allows
// (one, for a regular file, unless it is cut short), so that a record in
// parts reaches a file other processes append to whole.
void escreve_partes(int fd, std::initializer_list<std::string_view> partes) {
    std::vector<iovec> v;
    for (std::string_view p : partes)
        if (!p.empty()) v.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    std::size_t i = 0;
    while (i < v.size()) {
        const int quantos = static_cast<int>(std::min<std::size_t>(v.size() - i, IOV_MAX));
        ssize_t n = ::writev(fd, v.data() + i, quantos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (auto escrito = static_cast<std::size_t>(n); escrito > 0 && i < v.size();) {
            const std::size_t k = std::min(escrito, v[i].iov_len);
            v[i].iov_base = static_cast<char*>(v[i].iov_base) + k;
            v[i].iov_len -= k;
            escrito -= k;
            if (v[i].iov_len == 0) ++i;
        }
    }
}

// The local day of an instant as its text and its bounds [inicio, fim).
struct DiaLocal {
    std::string data;
    std::time_t inicio = 0;
    std::time_t fim = 0;
};

DiaLocal dia_local(std::time_t instante) {
    std::tm t = hora_local_de(instante);
    DiaLocal d;
    d.data = data_compacta(t);
    std::tm meiaNoite{};
    meiaNoite.tm_year = t.tm_year;
    meiaNoite.tm_mon = t.tm_mon;
    meiaNoite.tm_mday = t.tm_mday;
    meiaNoite.tm_isdst = -1;
    std::tm seguinte = meiaNoite;
    ++seguinte.tm_mday;
    d.inicio = std::mktime(&meiaNoite);
    d.fim = std::mktime(&seguinte);
    // A zone mktime cannot place keeps the date checked at every record.
    if (d.inicio == -1 || d.fim == -1 || instante < d.inicio || instante >= d.fim) d.inicio = d.fim = instante;
    return d;
}

// A thread's record: the stamp and the tags, then the message formatted
// straight behind them, once unless the room must grow for it. The room is
// kept between records and never cleared (formatting writes over it); the
// stamp is made once per second.
class Linha {
public:
    Linha() = default;
    Linha(const Linha&) = delete;
    Linha& operator=(const Linha&) = delete;

    // False when the message cannot be formatted.
    bool monta(std::time_t instante, OrigemLog origem, TipoLog tipo, const char* formato, std::va_list args) {
        if (instante != segundo_) {
            const std::tm t = hora_local_de(instante);
            carimboTamanho_ = static_cast<std::size_t>(std::max(
                0, std::snprintf(carimbo_, sizeof carimbo_, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)));
            carimboTamanho_ = std::min(carimboTamanho_, sizeof carimbo_ - 1);
            segundo_ = instante;
        }
        tamanho_ = 0;
        garante(carimboTamanho_ + 16 + MENSAGEM_INICIAL);
        acrescenta(std::string_view(carimbo_, carimboTamanho_));
        acrescenta("|");
        acrescenta(TAGS_ORIGEM[origem]);
        acrescenta("|");
        acrescenta(PALAVRAS_TIPO[tipo]);
        acrescenta("|");
        // Room for the message and its NUL, "\r\n" kept behind it.
        std::va_list copia;
        va_copy(copia, args);
        std::size_t espaco = capacidade_ - tamanho_ - 2;
        int n = std::vsnprintf(dados_.get() + tamanho_, espaco, formato, args);
        if (n >= 0 && static_cast<std::size_t>(n) >= espaco) {
            garante(tamanho_ + static_cast<std::size_t>(n) + 3);
            espaco = capacidade_ - tamanho_ - 2;
            n = std::vsnprintf(dados_.get() + tamanho_, espaco, formato, copia);
        }
        va_end(copia);
        if (n < 0 || static_cast<std::size_t>(n) >= espaco) return false;
        tamanho_ += static_cast<std::size_t>(n);
        acrescenta("\r\n");
        return true;
    }

    std::string_view texto() const { return {dados_.get(), tamanho_}; }

    // A huge record's room is not kept for the small ones.
    void devolve() {
        if (capacidade_ > MAXIMO_LINHA_GUARDADA) {
            dados_.reset();
            capacidade_ = 0;
            tamanho_ = 0;
        }
    }

private:
    // Room for n characters, the ones made so far kept.
    void garante(std::size_t n) {
        if (n <= capacidade_) return;
        const std::size_t nova = std::max(n, 2 * capacidade_);
        auto maior = std::make_unique_for_overwrite<char[]>(nova);
        if (tamanho_ != 0) std::memcpy(maior.get(), dados_.get(), tamanho_);
        dados_ = std::move(maior);
        capacidade_ = nova;
    }
    // Only within the room made sure of.
    void acrescenta(std::string_view t) {
        std::memcpy(dados_.get() + tamanho_, t.data(), t.size());
        tamanho_ += t.size();
    }

    std::unique_ptr<char[]> dados_;
    std::size_t capacidade_ = 0;
    std::size_t tamanho_ = 0;
    std::time_t segundo_ = -1;
    char carimbo_[80] = {};
    std::size_t carimboTamanho_ = 0;
};

bool monta_linha(Linha& linha, OrigemLog origem, TipoLog tipo, const char* formato, ...) ZFW_PRINTF(4, 5);
bool monta_linha(Linha& linha, OrigemLog origem, TipoLog tipo, const char* formato, ...) {
    std::va_list args;
    va_start(args, formato);
    const bool montada = linha.monta(plataforma::agora(), origem, tipo, formato, args);
    va_end(args);
    return montada;
}

}  // namespace

// Records go to the file in groups: under the lock a record is only
// appended to the memory copy and to the text waiting for the file; one
// thread at a time writes what waits, with the lock let go, and the others
// wait until their own record is in the file. File order is the order in
// which threads took the lock, the same as the memory copy's, and grava
// returns once its record has reached the file. A waiting thread sleeps on
// its own condition and is woken once: when its record is written, or when
// it is its turn to write the next group (so a group's end wakes only the
// threads it concerns, not every thread that logs).
struct Log::Estado {
    // A thread waiting for its record.
    struct Espera {
        explicit Espera(std::uint64_t m) : meu(m) {}
        std::uint64_t meu;
        bool gravado = false;  // its record is in the file
        bool vez = false;      // it writes the next group
        std::condition_variable acordou;
    };

    // Never held while calling code that logs or reads a settings store.
    std::mutex mutex;
    std::condition_variable livre;  // no group is being written
    MemoriaLog memoria;
    std::atomic<std::uint32_t> nivel{0};
    std::atomic<bool> ativo{false};
    int dias = 30;
    int gravaArquivo = 1;
    std::string diretorioLog;
    DiaLocal dia;  // of the daily file; its bounds spare a date per record
    std::shared_ptr<ArquivoLog> arquivo;
    std::string aGravar;  // records for the file, in order
    std::string lote;     // the writer's group (kept for its capacity)
    std::uint64_t anexados = 0;  // records put into aGravar
    // Of those, records written; set under the lock, read without it by a
    // thread waiting on the processor for its own.
    std::atomic<std::uint64_t> gravados{0};
    std::atomic<bool> escrevendo{false};
    std::deque<Espera*> fila;  // waiting threads, in the order of their records

    // After a group: wakes the threads whose records it wrote, and gives
    // the next group to the first thread still waiting.
    void acorda() {
        while (!fila.empty() && fila.front()->meu <= gravados) {
            fila.front()->gravado = true;
            fila.front()->acordou.notify_one();
            fila.pop_front();
        }
        if (!escrevendo && !fila.empty()) {
            fila.front()->vez = true;
            fila.front()->acordou.notify_one();
            fila.pop_front();
        }
        livre.notify_all();
    }

    // What waits for the file goes there now; no writer is left running.
    // Before the file is closed or replaced.
    void descarrega(std::unique_lock<std::mutex>& t) {
        livre.wait(t, [this] { return !escrevendo; });
        if (arquivo && !aGravar.empty()) escreve_tudo(arquivo->fd, aGravar);
        aGravar.clear();
        gravados.store(anexados, std::memory_order_release);
        acorda();
    }

    void fecha(std::unique_lock<std::mutex>& t) {
        descarrega(t);
        arquivo.reset();
    }

    // Writes groups until the record numbered `meu` is in the file. May
    // return with the lock let go.
    void gravaAte(std::unique_lock<std::mutex>& t, std::uint64_t meu) {
        // A group takes microseconds to write: while one is being written
        // the thread first waits on the processor until its record is
        // written or it takes over writing the next group, and sleeps only
        // when that lasts. The lock is only tried meanwhile, so that the
        // threads waiting when a group ends do not all queue for it.
        bool girou = false;
        while (gravados.load(std::memory_order_relaxed) < meu) {
            if (escrevendo.load(std::memory_order_relaxed) && !girou) {
                girou = true;
                t.unlock();
                plataforma::espera_curta(ESPERA_GIRANDO, [this, &t, meu] {
                    if (gravados.load(std::memory_order_acquire) >= meu) return true;
                    if (escrevendo.load(std::memory_order_acquire) || !t.try_lock()) return false;
                    if (!escrevendo.load(std::memory_order_relaxed)) return true;
                    t.unlock();
                    return false;
                });
                if (!t.owns_lock()) {
                    if (gravados.load(std::memory_order_acquire) >= meu) return;
                    t.lock();
                }
                continue;
            }
            if (escrevendo.load(std::memory_order_relaxed)) {
                // Woken (and taken off the queue) by whoever wrote its record
                // or gave it the next group.
                Espera eu(meu);
                fila.push_back(&eu);
                eu.acordou.wait(t, [&eu] { return eu.gravado || eu.vez; });
                continue;
            }
            escrevendo.store(true, std::memory_order_relaxed);
            lote.swap(aGravar);
            const std::uint64_t ate = anexados;
            const std::shared_ptr<ArquivoLog> destino = arquivo;
            t.unlock();
            if (destino) escreve_tudo(destino->fd, lote);
            terminaGrupo(t, ate);
        }
    }

    // After a group was written with the lock let go: takes the lock again
    // and tells the threads whose records it held.
    void terminaGrupo(std::unique_lock<std::mutex>& t, std::uint64_t ate) {
        t.lock();
        lote.clear();
        // A huge record's buffer is not kept for the small ones.
        if (lote.capacity() > MAXIMO_LOTE_GUARDADO) std::string().swap(lote);
        gravados.store(std::max(gravados.load(std::memory_order_relaxed), ate), std::memory_order_release);
        escrevendo.store(false, std::memory_order_release);
        acorda();
    }

    // Writes what waits and then one record given in parts, by this
    // thread and without a copy of them (a record of many megabytes);
    // returns once the record is in the file. Called with the lock held,
    // returns with it held.
    void gravaPartes(std::unique_lock<std::mutex>& t, std::initializer_list<std::string_view> partes) {
        livre.wait(t, [this] { return !escrevendo.load(std::memory_order_relaxed); });
        escrevendo.store(true, std::memory_order_relaxed);
        lote.swap(aGravar);
        const std::uint64_t ate = ++anexados;
        const std::shared_ptr<ArquivoLog> destino = arquivo;
        t.unlock();
        if (destino) {
            escreve_tudo(destino->fd, lote);
            escreve_partes(destino->fd, partes);
        }
        terminaGrupo(t, ate);
    }

    // The daily file follows the local day of now. The date is taken
    // under the lock, so that records of threads that waited across
    // midnight never reopen yesterday's file; within the file's day no
    // date is made.
    void confereDia(std::unique_lock<std::mutex>& t) {
        const std::time_t agora = plataforma::agora();
        if (!dia.data.empty() && agora >= dia.inicio && agora < dia.fim) return;
        DiaLocal hoje = dia_local(agora);
        if (hoje.data != dia.data) {
            fecha(t);
            limpaAntigos(hoje.data);
        }
        dia = std::move(hoje);
    }

    // The folder of the daily files, "" meaning the current directory.
    std::string pasta() const {
        std::string p = "$BASEDIR/";
        if (!diretorioLog.empty()) p += diretorioLog + "/";
        return expande_basedir(p);
    }

    void abre() {
        std::string caminho = pasta() + std::string(PREFIXO_ARQUIVO) + dia.data + std::string(SUFIXO_ARQUIVO);
        // The records carry buyers' data: a new file is the owner's only.
        int fd = ::open(caminho.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // A file left readable by others (an older version, another
        // program) is narrowed before it receives another record.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0600);
        arquivo = std::make_shared<ArquivoLog>(fd);
    }

    void limpaAntigos(const std::string& hoje) {
        std::string limite = soma_dias_data(hoje.c_str(), -dias);
        std::string pasta = this->pasta();
        for (const auto& nome : plataforma::lista_pasta(pasta.empty() ? "." : pasta)) {
            auto data = data_do_arquivo(nome);
            // Eight-digit dates compare as text; today's file always stays.
            if (!data || *data >= hoje || *data >= limite) continue;
            ::unlink((pasta + nome).c_str());
        }
    }
};

Log::Log() : e_(std::make_unique<Estado>()) {}

Log::~Log() {
    std::unique_lock<std::mutex> trava(e_->mutex);
    e_->fecha(trava);
}

bool Log::registra(NivelLog nivel) const {
    return e_->ativo.load() && e_->nivel.load() >= static_cast<std::uint32_t>(nivel);
}

void Log::grava(OrigemLog origem, TipoLog tipo, NivelLog nivel, const char* formato, ...) {
    if (!registra(nivel)) return;
    if (origem < APP || origem > POS || tipo < LOG_ERRO || tipo > LOG_INFO || formato == nullptr) return;

    // A thread that logs after its own buffer is gone (the main thread, from
    // what runs at process exit) uses one of the call's own.
    Linha* daThread = da_thread::Objeto<Linha>::obtem();
    std::optional<Linha> desta;
    Linha& linha = daThread != nullptr ? *daThread : desta.emplace();
    std::va_list args;
    va_start(args, formato);
    const bool montada = linha.monta(plataforma::agora(), origem, tipo, formato, args);
    va_end(args);
    // A huge record's buffer is not kept for the small ones.
    struct Devolve {
        Linha& linha;
        ~Devolve() { linha.devolve(); }
    } devolve{linha};
    if (!montada) return;
    const std::string_view registro = linha.texto();

    std::unique_lock<std::mutex> trava(e_->mutex, std::defer_lock);
    if (!plataforma::espera_curta(ESPERA_TRAVA, [&trava] { return trava.try_lock(); })) trava.lock();
    e_->confereDia(trava);
    std::uint64_t meu = 0;
    if (e_->gravaArquivo == 1) {
        if (!e_->arquivo) e_->abre();
        if (e_->arquivo) {
            e_->aGravar += registro;
            meu = ++e_->anexados;
        }
    }
    e_->memoria.guarda(registro);
    if (meu != 0) e_->gravaAte(trava, meu);
}

void Log::gravaTexto(OrigemLog origem, TipoLog tipo, NivelLog nivel, std::string_view prefixo, std::string_view texto) {
    if (!registra(nivel)) return;
    if (origem < APP || origem > POS || tipo < LOG_ERRO || tipo > LOG_INFO) return;
    // As "%s" would take them: up to a NUL.
    prefixo = prefixo.substr(0, prefixo.find('\0'));
    texto = texto.substr(0, texto.find('\0'));
    if (prefixo.size() + texto.size() <= MAXIMO_LINHA_GUARDADA) {
        grava(origem, tipo, nivel, "%.*s%.*s", static_cast<int>(prefixo.size()), prefixo.data(),
              static_cast<int>(texto.size()), texto.data());
        return;
    }
    // The stamp, tags and prefix are made as for any record; the text
    // itself goes from the caller's memory to the memory copy and the file.
    Linha* daThread = da_thread::Objeto<Linha>::obtem();
    std::optional<Linha> desta;
    Linha& linha = daThread != nullptr ? *daThread : desta.emplace();
    if (!monta_linha(linha, origem, tipo, "%.*s", static_cast<int>(prefixo.size()), prefixo.data())) return;
    std::string_view cabeca = linha.texto();
    cabeca.remove_suffix(2);  // its "\r\n" ends the whole record

    std::unique_lock<std::mutex> trava(e_->mutex);
    e_->confereDia(trava);
    e_->memoria.guarda({cabeca, texto, "\r\n"});
    if (e_->gravaArquivo != 1) return;
    if (!e_->arquivo) e_->abre();
    if (e_->arquivo) e_->gravaPartes(trava, {cabeca, texto, "\r\n"});
}

void Log::configura(const Configuracao& configuracao) {
    // Read the store before taking the log's lock: the store's lock must
    // never be taken inside the log's.
    std::optional<std::uint32_t> nivel;
    std::optional<int> gravaArquivo, dias;
    std::optional<std::string> diretorio;
    if (configuracao.temValor("LOG_NIVEL")) {
        auto v = static_cast<std::uint32_t>(configuracao.pegaInteiro("LOG_NIVEL"));
        nivel = v > 2 ? 2u : v;
    }
    if (configuracao.temValor("LOG_ACTIVO")) gravaArquivo = configuracao.pegaInteiro("LOG_ACTIVO");
    if (configuracao.temValor("LOG_DIAS")) dias = configuracao.pegaInteiro("LOG_DIAS");
    if (configuracao.temValor("LOG_DIRECTORIO")) diretorio = configuracao.pegaValor("LOG_DIRECTORIO");

    if (diretorio) {
        if (diretorio_log_valido(*diretorio)) {
            cria_diretorio("$BASEDIR/" + *diretorio + "/");
        } else {
            grava(GER, LOG_ERRO, NIVEL_0, "Log::configura - LOG_DIRECTORIO recusado [%s]",
                  diretorio->c_str());
            diretorio.reset();
        }
    }

    std::lock_guard<std::mutex> trava(e_->mutex);
    if (nivel) e_->nivel.store(*nivel);
    if (gravaArquivo) e_->gravaArquivo = *gravaArquivo;
    if (dias) e_->dias = *dias;
    if (diretorio) e_->diretorioLog = *diretorio;
}

void Log::ativa() {
    std::unique_lock<std::mutex> trava(e_->mutex);
    e_->nivel.store(2);
    if (!e_->ativo.load()) {
        e_->ativo.store(true);
        e_->fecha(trava);
    }
}

void Log::fechaArquivo() {
    std::unique_lock<std::mutex> trava(e_->mutex);
    e_->fecha(trava);
}

std::string Log::copiaMemoria() {
    std::lock_guard<std::mutex> trava(e_->mutex);
    return e_->memoria.copia();
}

void Log::limpaArquivosAntigos() {
    std::lock_guard<std::mutex> trava(e_->mutex);
    e_->limpaAntigos(data_compacta(hora_local_de(plataforma::agora())));
}

std::uint32_t Log::nivel() const { return e_->nivel.load(); }

int Log::dias() const {
    std::lock_guard<std::mutex> trava(e_->mutex);
    return e_->dias;
}

Log& logGlobal() {
    // Built on first use and never destroyed: records may arrive from
    // threads and static destructors until the process ends.
    static Log* log = new Log;
    return *log;
}
