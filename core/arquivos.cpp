/*
 * Resolves paths that begin with "$BASEDIR" against a base directory: the calling thread's fixed
 * base when it holds one, else the process-wide base under a lock. File reads accept regular files
 * only and read to the end of the file. Writes go through plataforma::grava_atomico and are capped
 * at INT32_MAX bytes. Registry values are read and written only under validated names, in the
 * platform store under SUBCHAVE_REGISTROS, with a "$BASEDIR/zfwreg_<name>" file as the fallback.
 * Every value read is cut at its first NUL.
 */
#include "core/arquivos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

#include "core/log.h"
#include "core/texto.h"
#include "platform/registro.h"
#include "platform/sistema.h"

namespace {

// Never destroyed: threads and late log records may still read the base
// directory while static objects are being torn down.
std::mutex& trava_base() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& base_atual() {
    static auto* s = new std::string;
    return *s;
}

// Recognised only as the prefix of a path, and case-sensitive.
constexpr std::string_view MARCADOR_BASE = "$BASEDIR";

// The base this thread fixed (BaseFixada), when it holds one.
thread_local std::optional<std::string> base_fixada;

// Opens for reading and accepts regular files only: on Linux a folder
// opens fine and only fails on the first read.
int abre_arquivo_regular(const std::string& caminho) {
    // O_CLOEXEC keeps the descriptor from passing to programs this process executes.
    int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // A failed fstat is refused in the same way as a non-regular file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// For example, "Serie" maps to "$BASEDIR/zfwreg_Serie". Callers validate the name first, so it
// holds only letters, digits, '_', '-' and '.', never "..".
std::string arquivo_reserva(const std::string& nome) { return "$BASEDIR/zfwreg_" + nome; }

void loga_nome_recusado(const char* funcao, const std::string& nome) {
    logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "%s - nome de registro recusado [%s]", funcao, nome.c_str());
}

// The stored value is text: anything behind a NUL is not part of it.
std::string texto_do_valor(std::string valor) {
    // For example, "abc\0xyz" keeps only "abc" before apara_texto runs.
    auto fim = valor.find('\0');
    if (fim != std::string::npos) valor.resize(fim);
    apara_texto(valor);
    return valor;
}

// Writes the file and tells a successful write of no bytes from a failure.
bool grava_arquivo(const std::string& caminho, std::string_view dados, unsigned modo) {
    std::string expandido = expande_basedir(caminho);
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "grava_dados_arquivo %s", expandido.c_str());
    // The cap matches grava_dados_arquivo, which reports the written size as an int32.
    bool ok = dados.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
              plataforma::grava_atomico(expandido, dados.data(), dados.size(), modo);
    if (!ok) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_1,
                          "grava_dados_arquivo - nao foi poss\xEF\xBF\xBDvel criar o arquivo %s",
                          expandido.c_str());
    }
    return ok;
}

}  // namespace

void configura_basedir(const char* diretorio) {
    std::string novo;
    // An empty text sets no base directory: appending "/" to it would make
    // the file-system root the base of every path.
    if (diretorio != nullptr && *diretorio != '\0') {
        novo = diretorio;
        // A separator is appended only when missing: "/srv/zfw" becomes "/srv/zfw/", while
        // "/srv/zfw/" or "dir\\" stay as given; expande_basedir later turns '\\' into '/'.
        if (novo.back() != '/' && novo.back() != '\\') novo += '/';
    }
    std::lock_guard<std::mutex> t(trava_base());
    base_atual() = std::move(novo);
}

// An empty or absolute path comes back unchanged, and so does any path when getcwd fails,
// including a working directory longer than 4096 bytes. Leading "./" pieces and the slashes after
// them are dropped: with the working directory at "/home/u", ".//x" gives "/home/u/x", while "."
// and "./" give "/home/u/".
std::string caminho_absoluto(std::string_view caminho) {
    if (caminho.empty() || caminho.front() == '/') return std::string(caminho);
    char atual[4096];
    if (::getcwd(atual, sizeof atual) == nullptr) return std::string(caminho);
    while (caminho.substr(0, 2) == "./") {
        caminho.remove_prefix(2);
        while (!caminho.empty() && caminho.front() == '/') caminho.remove_prefix(1);
    }
    std::string r = atual;
    if (r.back() != '/') r += '/';
    if (caminho != ".") r.append(caminho);
    return r;
}

std::string diretorio_base() {
    // The thread-local base needs no lock and wins over the process-wide one.
    if (base_fixada) return *base_fixada;
    std::lock_guard<std::mutex> t(trava_base());
    return base_atual();
}

std::string pasta_sem_barra(std::string pasta) {
    while (pasta.size() > 1 && pasta.back() == '/') pasta.pop_back();
    return pasta;
}

// Fixes a snapshot of the base in effect now.
BaseFixada::BaseFixada() : BaseFixada(diretorio_base()) {}

BaseFixada::BaseFixada(std::string base) {
    // A nested BaseFixada on the same thread keeps the outer value, and fixou_ stays false, so
    // only the object that set the base clears it.
    if (base_fixada) return;
    base_fixada = std::move(base);
    fixou_ = true;
}

BaseFixada::~BaseFixada() {
    if (fixou_) base_fixada.reset();
}

// With the base "/srv/zfw/", "$BASEDIR/x" gives "/srv/zfw/x" and "$BASEDIR\\a\\b" gives
// "/srv/zfw/a/b". Separators after the marker are skipped so no double slash appears, and
// "$BASEDIRx" also matches, giving "/srv/zfw/x". Backslashes become '/' in every path, marked or
// not. With no base set, the rest of the path is left relative.
std::string expande_basedir(std::string_view caminho) {
    std::string resultado;
    if (caminho.substr(0, MARCADOR_BASE.size()) == MARCADOR_BASE) {
        std::string_view resto = caminho.substr(MARCADOR_BASE.size());
        while (!resto.empty() && (resto.front() == '/' || resto.front() == '\\')) resto.remove_prefix(1);
        resultado = diretorio_base();
        resultado.append(resto);
    } else {
        resultado.assign(caminho);
    }
    for (char& c : resultado) {
        if (c == '\\') c = '/';
    }
    return resultado;
}

// True only for a regular file that opens for reading, so a folder yields false.
bool existe_arquivo(const std::string& caminho) {
    std::string expandido = expande_basedir(caminho);
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "existe_arquivo %s", expandido.c_str());
    int fd = abre_arquivo_regular(expandido);
    if (fd < 0) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_1, "existe_arquivo - nao existe arquivo %s",
                          expandido.c_str());
        return false;
    }
    ::close(fd);
    return true;
}

std::optional<std::string> pega_dados_arquivo(const std::string& caminho) {
    std::string expandido = expande_basedir(caminho);
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "pega_dados_arquivo %s", expandido.c_str());
    int fd = abre_arquivo_regular(expandido);
    if (fd < 0) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_1,
                          "pega_dados_arquivo - nao foi poss\xEF\xBF\xBDvel abrir o arquivo %s",
                          expandido.c_str());
        return std::nullopt;
    }
    std::string dados;
    struct stat st {};
    // The size only sizes the buffer in advance; an empty or unreadable size skips the reserve.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) dados.reserve(static_cast<std::size_t>(st.st_size));
    // Read to the end rather than trusting the size: the file may grow or
    // shrink while it is read.
    char bloco[65536];
    for (;;) {
        ssize_t n = ::read(fd, bloco, sizeof bloco);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        // A read error returns nothing, logged with the same text as a failed open.
        if (n < 0) {
            ::close(fd);
            logGlobal().grava(SAT, LOG_INFO, NIVEL_1,
                              "pega_dados_arquivo - nao foi poss\xEF\xBF\xBDvel abrir o arquivo %s",
                              expandido.c_str());
            return std::nullopt;
        }
        if (n == 0) break;
        dados.append(bloco, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return dados;
}

// Returns the byte count, and 0 both on failure and after writing empty data.
std::int32_t grava_dados_arquivo(const std::string& caminho, std::string_view dados, unsigned modo) {
    if (!grava_arquivo(caminho, dados, modo)) return 0;
    return static_cast<std::int32_t>(dados.size());
}

// Without a cache, the debug folder is checked on every call.
void grava_copia_depuracao(std::string_view nome, std::string_view dados) {
    std::optional<bool> existe;
    grava_copia_depuracao(nome, dados, existe);
}

void grava_copia_depuracao(std::string_view nome, std::string_view dados, std::optional<bool>& existe) {
    // A caller that passes the same optional across calls checks for the $BASEDIR/debug folder
    // once. Copies are written with mode 0600, and only when that folder exists.
    if (!existe) existe = plataforma::eh_pasta(expande_basedir("$BASEDIR/debug"));
    if (!*existe) return;
    grava_dados_arquivo("$BASEDIR/debug/" + std::string(nome), dados, 0600);
}

void cria_diretorio(const std::string& caminho) { plataforma::cria_pasta(expande_basedir(caminho)); }

// The first call lists the whole folder at once. Each later call returns the next name, skipping
// empty names and names that begin with '.'. The pointer stays valid until the next call, which
// overwrites nomeAtual. After the last name, every call returns nullptr, since iniciada stays set.
const char* lista_diretorio(ListagemDiretorio& listagem) {
    if (!listagem.iniciada) {
        listagem.iniciada = true;
        listagem.nomes = plataforma::lista_pasta(expande_basedir(listagem.diretorio));
        listagem.proximo = 0;
    }
    while (listagem.proximo < listagem.nomes.size()) {
        const std::string& nome = listagem.nomes[listagem.proximo++];
        if (nome.empty() || nome.front() == '.') continue;
        listagem.nomeAtual = nome;
        return listagem.nomeAtual.c_str();
    }
    return nullptr;
}

bool nome_registro_valido(const std::string& nome) {
    // The rules: 1 to 200 characters, no leading '.', no "..", and only A-Z, a-z, 0-9, '_', '-'
    // and '.'. So "a.b" passes, while ".x", "a..b" and "a/b" are refused.
    if (nome.empty() || nome.size() > 200 || nome.front() == '.') return false;
    if (nome.find("..") != std::string::npos) return false;
    for (unsigned char c : nome) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool grava_registro(const std::string& subchave, const std::string& nome, const std::string& texto) {
    // A refused name is logged and never reaches the registry.
    if (!nome_registro_valido(nome)) {
        loga_nome_recusado("grava_registro", nome);
        return false;
    }
    return plataforma::registro_grava(subchave, nome, texto);
}

std::optional<std::string> pega_registro(const std::string& subchave, const std::string& nome) {
    if (!nome_registro_valido(nome)) {
        loga_nome_recusado("pega_registro", nome);
        return std::nullopt;
    }
    return plataforma::registro_le(subchave, nome);
}

std::optional<std::string> pega_valor_registro(const std::string& nome) {
    if (!nome_registro_valido(nome)) {
        loga_nome_recusado("pega_valor_registro", nome);
        return std::nullopt;
    }
    // The platform store is tried first, then the fallback file; either value is cut at its NUL.
    if (auto valor = plataforma::registro_le(SUBCHAVE_REGISTROS, nome))
        return texto_do_valor(std::move(*valor));
    if (auto dados = pega_dados_arquivo(arquivo_reserva(nome))) return texto_do_valor(std::move(*dados));
    return std::nullopt;
}

bool grava_valor_registro(const std::string& nome, const std::string& texto) {
    if (!nome_registro_valido(nome)) {
        loga_nome_recusado("grava_valor_registro", nome);
        return false;
    }
    // The fallback file is written, with mode 0600, only when the platform store refuses the
    // value.
    if (plataforma::registro_grava(SUBCHAVE_REGISTROS, nome, texto)) return true;
    return grava_arquivo(arquivo_reserva(nome), texto, 0600);
}

void lista_registros() {
    auto valores = plataforma::registro_lista(SUBCHAVE_REGISTROS);
    // An empty store logs nothing, not even the header.
    if (valores.empty()) return;
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "########## Config. de registros ##########");
    int indice = 0;
    for (auto& [nome, valor] : valores) {
        // Records are numbered from 1, and each value is logged only at level 2.
        ++indice;
        std::string texto = texto_do_valor(valor);
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Reg %d - %s=[%s]", indice, nome.c_str(), texto.c_str());
    }
}

void loga_estado_memoria() {
    plataforma::EstadoMemoria m = plataforma::estado_memoria();
    // Each format stays a literal at its call so the compiler checks it.
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "           ullTotalPhys=[%llu]",
                      static_cast<unsigned long long>(m.totalFisica));
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "           ullAvailPhys=[%llu]",
                      static_cast<unsigned long long>(m.livreFisica));
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "       ullTotalPageFile=[%llu]",
                      static_cast<unsigned long long>(m.totalPaginacao));
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "       ullAvailPageFile=[%llu]",
                      static_cast<unsigned long long>(m.livrePaginacao));
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "        ullTotalVirtual=[%llu]",
                      static_cast<unsigned long long>(m.totalVirtual));
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "        ullAvailVirtual=[%llu]",
                      static_cast<unsigned long long>(m.livreVirtual));
    logGlobal().grava(GER, LOG_INFO, NIVEL_0, "ullAvailExtendedVirtual=[%llu]",
                      static_cast<unsigned long long>(m.livreVirtualEstendida));
}
