#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/datahora.h"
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

}  // namespace

struct Log::Estado {
    // Never held while calling code that logs or reads a settings store.
    std::mutex mutex;
    std::string memoria;
    std::atomic<std::uint32_t> nivel{0};
    std::atomic<bool> ativo{false};
    int dias = 30;
    int gravaArquivo = 1;
    std::string diretorioLog;
    std::string dataArquivo;
    std::FILE* arquivo = nullptr;

    void fecha() {
        if (arquivo != nullptr) {
            std::fclose(arquivo);
            arquivo = nullptr;
        }
    }

    // The folder of the daily files, "" meaning the current directory.
    std::string pasta() const {
        std::string p = "$BASEDIR/";
        if (!diretorioLog.empty()) p += diretorioLog + "/";
        return expande_basedir(p);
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

    void guardaNaMemoria(const std::string& registro) {
        if (memoria.capacity() < TAMANHO_MEMORIA) memoria.reserve(TAMANHO_MEMORIA);
        // The copy stays NUL-terminated within its fixed size.
        const std::size_t maximo = TAMANHO_MEMORIA - 1;
        if (memoria.size() + registro.size() > maximo) {
            std::size_t corte =
                memoria.size() > INICIO_CORTE ? memoria.find('\n', INICIO_CORTE) : std::string::npos;
            if (corte == std::string::npos) {
                memoria.clear();
            } else {
                memoria.erase(0, corte + 1);
            }
        }
        memoria.append(registro, 0, std::min(registro.size(), maximo - memoria.size()));
    }
};

Log::Log() : e_(std::make_unique<Estado>()) {}

Log::~Log() { e_->fecha(); }

bool Log::registra(NivelLog nivel) const {
    return e_->ativo.load() && e_->nivel.load() >= static_cast<std::uint32_t>(nivel);
}

void Log::grava(OrigemLog origem, TipoLog tipo, NivelLog nivel, const char* formato, ...) {
    if (!registra(nivel)) return;
    if (origem < APP || origem > POS || tipo < LOG_ERRO || tipo > LOG_INFO || formato == nullptr) return;

    std::string mensagem(1024, '\0');
    std::va_list args;
    va_start(args, formato);
    std::va_list copia;
    va_copy(copia, args);
    int n = std::vsnprintf(mensagem.data(), mensagem.size(), formato, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) >= mensagem.size()) {
        mensagem.assign(static_cast<std::size_t>(n) + 1, '\0');
        n = std::vsnprintf(mensagem.data(), mensagem.size(), formato, copia);
    }
    va_end(copia);
    if (n < 0) return;
    mensagem.resize(static_cast<std::size_t>(n));

    std::tm t = hora_local_de(plataforma::agora());
    char carimbo[64];
    std::snprintf(carimbo, sizeof carimbo, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string registro;
    registro.reserve(mensagem.size() + 60);
    registro += carimbo;
    registro += '|';
    registro += TAGS_ORIGEM[origem];
    registro += '|';
    registro += PALAVRAS_TIPO[tipo];
    registro += '|';
    registro += mensagem;
    registro += "\r\n";

    std::lock_guard<std::mutex> trava(e_->mutex);
    // The date is taken again under the lock, so that records of threads
    // that waited across midnight never reopen yesterday's file.
    std::string hoje = data_compacta(hora_local_de(plataforma::agora()));
    if (e_->dataArquivo != hoje) {
        e_->dataArquivo = hoje;
        e_->fecha();
        e_->limpaAntigos(hoje);
    }
    if (e_->gravaArquivo == 1) {
        if (e_->arquivo == nullptr) {
            std::string caminho =
                e_->pasta() + std::string(PREFIXO_ARQUIVO) + hoje + std::string(SUFIXO_ARQUIVO);
            // The records carry buyers' data: a new file is the owner's only.
            int fd = ::open(caminho.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            // A file left readable by others (an older version, another
            // program) is narrowed before it receives another record.
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0600);
            if (fd >= 0) {
                e_->arquivo = ::fdopen(fd, "ab");
                if (e_->arquivo == nullptr) ::close(fd);
            }
        }
        if (e_->arquivo != nullptr) {
            std::fwrite(registro.data(), 1, registro.size(), e_->arquivo);
            std::fflush(e_->arquivo);
        }
    }
    e_->guardaNaMemoria(registro);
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
    std::lock_guard<std::mutex> trava(e_->mutex);
    e_->nivel.store(2);
    if (!e_->ativo.load()) {
        e_->ativo.store(true);
        e_->fecha();
    }
}

void Log::fechaArquivo() {
    std::lock_guard<std::mutex> trava(e_->mutex);
    e_->fecha();
}

std::string Log::copiaMemoria() {
    std::lock_guard<std::mutex> trava(e_->mutex);
    return e_->memoria;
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
