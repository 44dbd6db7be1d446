#include "platform/sistema.h"

#include "platform/arquivo_aberto.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <pthread.h>
#include <unistd.h>

namespace plataforma {

namespace {

std::atomic<std::uint64_t> g_forks{0};

// The descriptors a forked child lets go of, each stored as itself plus one
// (0 is a free slot, as the array starts). Fixed and lock-free: the child's
// handler runs where only async-signal-safe calls are allowed.
constexpr std::size_t DESCRITORES_MARCADOS = 256;
std::atomic<int> g_marcados[DESCRITORES_MARCADOS] = {};

void no_filho() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
    int nulo = -1;
    for (auto& marcado : g_marcados) {
        const int fd = marcado.load(std::memory_order_relaxed) - 1;
        if (fd < 0) continue;
        if (nulo < 0) nulo = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The child's copy of the open file goes, and with it the child's
        // share of the parent's lock; the number stays its owner's to close.
        if (nulo >= 0) ::dup3(nulo, fd, O_CLOEXEC);
        else ::close(fd);
    }
    if (nulo >= 0) ::close(nulo);
}

// Held from a descriptor's opening to its marking, and by a fork while it
// runs: a child never gets a copy of a lock's descriptor not marked yet.
pthread_mutex_t g_marcacao = PTHREAD_MUTEX_INITIALIZER;

void antes_do_fork() { pthread_mutex_lock(&g_marcacao); }
void no_pai() { pthread_mutex_unlock(&g_marcacao); }
void no_filho_marcado() {
    // The forking thread is the child's only one, and it holds the lock.
    pthread_mutex_unlock(&g_marcacao);
    no_filho();
}

void registra_no_filho() {
    static const bool registrado = [] { return pthread_atfork(antes_do_fork, no_pai, no_filho_marcado) == 0; }();
    (void)registrado;
}

}  // namespace

std::uint64_t geracao_do_processo() {
    registra_no_filho();
    return g_forks.load(std::memory_order_relaxed);
}

GuardaMarcacao::GuardaMarcacao() {
    registra_no_filho();
    pthread_mutex_lock(&g_marcacao);
}

GuardaMarcacao::~GuardaMarcacao() { pthread_mutex_unlock(&g_marcacao); }

void marca_descritor_do_processo(int fd) {
    if (fd < 0) return;
    registra_no_filho();
    for (auto& marcado : g_marcados) {
        int livre = 0;
        if (marcado.compare_exchange_strong(livre, fd + 1, std::memory_order_acq_rel)) return;
    }
    // More locks than slots: that one stays shared with a child.
}

void desmarca_descritor_do_processo(int fd) {
    if (fd < 0) return;
    for (auto& marcado : g_marcados) {
        int esperado = fd + 1;
        if (marcado.compare_exchange_strong(esperado, 0, std::memory_order_acq_rel)) return;
    }
}

namespace {

constexpr const char* PREFIXO_TEMPORARIO = ".zfw-";

unsigned char maiuscula(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

std::string sem_barra_final(std::string caminho) {
    while (caminho.size() > 1 && caminho.back() == '/') caminho.pop_back();
    return caminho;
}

std::optional<std::string> variavel(const char* nome) {
    const char* v = std::getenv(nome);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// The folder part of a path ("." when it has none).
std::string pasta_de(const std::string& caminho) {
    auto barra = caminho.rfind('/');
    if (barra == std::string::npos) return ".";
    if (barra == 0) return "/";
    return caminho.substr(0, barra);
}

// The rename must survive a crash too, so the folder entry is flushed.
bool sincroniza_pasta(const std::string& pasta) {
    int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int erro = errno;
    ::close(fd);
    errno = erro;
    return ok;
}

bool grava_tudo(int fd, const char* p, std::size_t resta) {
    while (resta > 0) {
        ssize_t n = ::write(fd, p, std::min<std::size_t>(resta, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        resta -= static_cast<std::size_t>(n);
    }
    return true;
}

// A "Name:   123 kB" figure of a /proc file, in bytes.
std::optional<std::uint64_t> figura_proc(const char* arquivo, const std::string& chave) {
    std::ifstream f(arquivo);
    std::string linha;
    while (std::getline(f, linha)) {
        if (linha.compare(0, chave.size(), chave) != 0) continue;
        const char* p = linha.c_str() + chave.size();
        char* fim = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(p, &fim, 10);
        if (fim == p || errno != 0) return std::nullopt;
        return static_cast<std::uint64_t>(v) * 1024u;
    }
    return std::nullopt;
}

// Size of a process's user address space when nothing limits it.
constexpr std::uint64_t espaco_usuario() {
    return sizeof(void*) >= 8 ? (std::uint64_t{1} << 47) : (std::uint64_t{3} << 30);
}

}  // namespace

bool vem_antes(const std::string& a, const std::string& b) {
    // Letters compare as upper case, as NTFS collates them ("a" before "_").
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = maiuscula(static_cast<unsigned char>(a[i]));
        unsigned char y = maiuscula(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

std::vector<std::string> lista_pasta(const std::string& pasta) {
    std::vector<std::string> nomes;
    DIR* d = ::opendir(pasta.c_str());
    if (d == nullptr) return nomes;
    std::unique_ptr<DIR, int (*)(DIR*)> guarda(d, ::closedir);
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        nomes.emplace_back(e->d_name);
    }
    std::sort(nomes.begin(), nomes.end(), vem_antes);
    return nomes;
}

bool eh_pasta(const std::string& caminho) {
    struct stat st {};
    return !caminho.empty() && ::stat(caminho.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool eh_arquivo_regular(const std::string& caminho) {
    struct stat st {};
    return !caminho.empty() && ::stat(caminho.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool cria_pasta(const std::string& caminho) {
    if (caminho.empty()) return false;
    if (::mkdir(caminho.c_str(), 0700) == 0) return true;
    // Whatever made mkdir fail (it exists, read-only parent...), a folder
    // that is there is what the caller wanted.
    return eh_pasta(caminho);
}

bool cria_pastas(const std::string& caminho) {
    if (caminho.empty()) return false;
    if (eh_pasta(caminho)) return true;
    std::size_t i = 0;
    while (i <= caminho.size()) {
        std::size_t j = caminho.find('/', i);
        if (j == std::string::npos) j = caminho.size();
        if (j > i && !cria_pasta(caminho.substr(0, j))) return false;
        i = j + 1;
    }
    return eh_pasta(caminho);
}

bool pasta_gravavel(const std::string& pasta) {
    if (!eh_pasta(pasta)) return false;
    // Named as grava_atomico names its files: listings skip it, and the
    // clean-up of orphans takes it if the process dies right here.
    std::string modelo = pasta + "/" + PREFIXO_TEMPORARIO + std::to_string(::getpid()) + "-XXXXXX";
    const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(modelo.c_str());
    return true;
}

namespace {

// The bytes written and flushed in a temporary file beside `caminho`, with
// the permission a new file there gets; its name, or nothing (errno set).
std::optional<std::string> temporario_gravado(const std::string& caminho, const void* dados, std::size_t tamanho,
                                              unsigned modo) {
    if (caminho.empty() || caminho.back() == '/' || (dados == nullptr && tamanho > 0)) {
        errno = EINVAL;
        return std::nullopt;
    }
    auto barra = caminho.rfind('/');
    std::string modelo =
        (barra == std::string::npos ? std::string() : caminho.substr(0, barra + 1)) + PREFIXO_TEMPORARIO +
        std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> nome(modelo.begin(), modelo.end());
    nome.push_back('\0');
    int fd = ::mkostemp(nome.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::string temporario(nome.data());

    // A rewrite never opens a file up beyond what it was.
    mode_t permissao = static_cast<mode_t>(modo & 07777);
    struct stat st {};
    if (::stat(caminho.c_str(), &st) == 0 && S_ISREG(st.st_mode)) permissao &= (st.st_mode & 07777);

    bool ok = ::fchmod(fd, permissao) == 0 &&
              grava_tudo(fd, static_cast<const char*>(dados), tamanho) && ::fsync(fd) == 0;
    int erro = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        erro = errno;
    }
    if (!ok) {
        ::unlink(temporario.c_str());
        errno = erro == 0 ? EIO : erro;
        return std::nullopt;
    }
    return temporario;
}

}  // namespace

bool grava_atomico(const std::string& caminho, const void* dados, std::size_t tamanho, unsigned modo) {
    std::optional<std::string> temporario = temporario_gravado(caminho, dados, tamanho, modo);
    if (!temporario) return false;
    if (::rename(temporario->c_str(), caminho.c_str()) != 0) {
        const int erro = errno;
        ::unlink(temporario->c_str());
        errno = erro;
        return false;
    }
    sincroniza_pasta(pasta_de(caminho));
    return true;
}

bool grava_novo(const std::string& caminho, const void* dados, std::size_t tamanho, unsigned modo) {
    std::optional<std::string> temporario = temporario_gravado(caminho, dados, tamanho, modo);
    if (!temporario) return false;
    // link, not rename: a name that exists is never replaced.
    const bool ligado = ::link(temporario->c_str(), caminho.c_str()) == 0;
    const int erro = errno;
    ::unlink(temporario->c_str());
    if (!ligado) {
        errno = erro;
        return false;
    }
    // Not known durable: the caller counts it unwritten (the file stays;
    // what it says is true either way).
    if (!sincroniza_pasta(pasta_de(caminho))) {
        if (errno == 0) errno = EIO;
        return false;
    }
    return true;
}

bool grava_no_lugar(const std::string& caminho, const void* dados, std::size_t tamanho, unsigned modo) {
    if (dados == nullptr || tamanho == 0 || tamanho > 512) return grava_atomico(caminho, dados, tamanho, modo);
    std::optional<ArquivoAberto> arquivo = ArquivoAberto::abre(caminho, ArquivoAberto::Modo::escrita);
    if (!arquivo) return grava_atomico(caminho, dados, tamanho, modo);
    std::optional<DadosArquivo> atual = arquivo->dados();
    if (!atual || !atual->regular || atual->tamanho != tamanho) {
        arquivo->fecha();
        return grava_atomico(caminho, dados, tamanho, modo);
    }
    // Only the data changed: the flush needs no metadata.
    bool ok = arquivo->escreveNoInicio(dados, tamanho) && arquivo->sincronizaDados();
    if (!arquivo->fecha()) ok = false;
    return ok;
}

void remove_temporarios_orfaos(const std::string& pasta) {
    const std::string prefixo = PREFIXO_TEMPORARIO;
    for (const std::string& nome : lista_pasta(pasta)) {
        if (nome.compare(0, prefixo.size(), prefixo) != 0) continue;
        // ".zfw-<pid>-XXXXXX": a live writer (or a name of another form) is left alone.
        std::size_t fim = nome.find('-', prefixo.size());
        if (fim == std::string::npos || fim == prefixo.size() || fim - prefixo.size() > 9) continue;
        long pid = 0;
        bool digitos = true;
        for (std::size_t i = prefixo.size(); i < fim; ++i) {
            if (nome[i] < '0' || nome[i] > '9') digitos = false;
            else pid = pid * 10 + (nome[i] - '0');
        }
        if (!digitos || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink((pasta + "/" + nome).c_str());
    }
}

std::string pasta_usuario() {
    if (auto h = variavel("HOME")) return sem_barra_final(*h);
    long tam = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(tam > 0 ? static_cast<std::size_t>(tam) : 16384);
    passwd pw{};
    passwd* achado = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &achado) == 0 && achado != nullptr &&
        achado->pw_dir != nullptr && *achado->pw_dir != '\0')
        return sem_barra_final(achado->pw_dir);
    return ".";
}

std::string pasta_documentos() {
    std::string casa = pasta_usuario();
    if (auto d = variavel("XDG_DOCUMENTS_DIR")) {
        // user-dirs.dirs writes it as "$HOME/Documents".
        if (d->rfind("$HOME", 0) == 0) *d = casa + d->substr(5);
        if ((*d)[0] == '/') return sem_barra_final(*d);
    }
    std::string documentos = (casa == "/" ? "" : casa) + "/Documents";
    return eh_pasta(documentos) ? documentos : casa;
}

long fuso_segundos(std::time_t instante) {
    // localtime_r alone does not notice a changed TZ.
    ::tzset();
    std::tm t{};
    if (::localtime_r(&instante, &t) == nullptr) return 0;
    return t.tm_gmtoff;
}

std::string endereco_mac() {
    ifaddrs* lista = nullptr;
    if (::getifaddrs(&lista) != 0) return {};
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guarda(lista, ::freeifaddrs);
    for (ifaddrs* i = lista; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
        if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        sockaddr_ll ll{};
        std::memcpy(&ll, i->ifa_addr, sizeof ll);
        if (ll.sll_halen != 6) continue;
        if (std::all_of(ll.sll_addr, ll.sll_addr + 6, [](unsigned char b) { return b == 0; })) continue;
        static const char hex[] = "0123456789ABCDEF";
        std::string mac;
        for (int k = 0; k < 6; ++k) {
            mac += hex[ll.sll_addr[k] >> 4];
            mac += hex[ll.sll_addr[k] & 0x0f];
        }
        return mac;
    }
    return {};
}

EstadoMemoria estado_memoria() {
    EstadoMemoria e;
    struct sysinfo si {};
    if (::sysinfo(&si) == 0) {
        std::uint64_t u = si.mem_unit ? si.mem_unit : 1;
        e.totalFisica = static_cast<std::uint64_t>(si.totalram) * u;
        e.livreFisica = (static_cast<std::uint64_t>(si.freeram) + si.bufferram) * u;
        e.totalPaginacao = static_cast<std::uint64_t>(si.totalswap) * u;
        e.livrePaginacao = static_cast<std::uint64_t>(si.freeswap) * u;
    }
    // MemAvailable counts reclaimable cache too, like the Windows figure.
    if (auto disponivel = figura_proc("/proc/meminfo", "MemAvailable:"))
        e.livreFisica = std::min(*disponivel, e.totalFisica);

    std::uint64_t espaco = espaco_usuario();
    rlimit rl{};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < espaco)
        espaco = rl.rlim_cur;
    e.totalVirtual = espaco;
    std::uint64_t usado = figura_proc("/proc/self/status", "VmSize:").value_or(0);
    e.livreVirtual = usado < espaco ? espaco - usado : 0;
    e.livreVirtualEstendida = 0;
    return e;
}

void devolve_memoria_livre() { malloc_trim(0); }

std::uint64_t faltas_de_pagina_da_thread() {
    rusage uso{};
    if (::getrusage(RUSAGE_THREAD, &uso) != 0) return 0;
    return static_cast<std::uint64_t>(uso.ru_minflt) + static_cast<std::uint64_t>(uso.ru_majflt);
}

GuardaSinalPipe::GuardaSinalPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &anterior_);
    sigset_t pendentes;
    pendenteAntes_ = sigpending(&pendentes) == 0 && sigismember(&pendentes, SIGPIPE) == 1;
}

GuardaSinalPipe::~GuardaSinalPipe() {
    // Only a signal raised while the guard lived is taken: one that was
    // already pending belongs to someone else.
    if (!pendenteAntes_ && sigismember(&anterior_, SIGPIPE) == 0) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec agora{0, 0};
        while (sigtimedwait(&pipe, nullptr, &agora) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &anterior_, nullptr);
}

}  // namespace plataforma
