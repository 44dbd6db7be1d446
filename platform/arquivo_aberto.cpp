/*
 * Wraps POSIX file calls. consulta asks statx for a file's type, identity and size, and falls back
 * to fstatat when the file system leaves any of them out; it serves both path lookups and open
 * descriptors. ArquivoAberto owns one descriptor, which is closed once: by fecha, by the
 * destructor, or before a move assignment takes another. Every read and write is positional
 * (pread, pwrite), so no call moves or depends on a shared file offset. Each member first refuses
 * a descriptor of -1.
 */
#include "platform/arquivo_aberto.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace plataforma {

namespace {

// At `caminho` from `pasta`, or of `pasta` itself when `caminho` is empty.
bool consulta(int pasta, const char* caminho, DadosArquivo& dados) {
    constexpr unsigned PEDIDO = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE;
    // An empty path with AT_EMPTY_PATH makes the call describe the descriptor `pasta` itself,
    // which is how dados() asks about an open file.
    const int opcoes = caminho[0] == '\0' ? AT_EMPTY_PATH : 0;
    struct statx sx {};
    if (::statx(pasta, caminho, opcoes, PEDIDO, &sx) != 0) return false;
    // statx may leave fields out of stx_mask, so its answers are used only when all four fields
    // asked for came back.
    if ((sx.stx_mask & PEDIDO) == PEDIDO) {
        dados.regular = S_ISREG(sx.stx_mode);
        // makedev joins major and minor into one device number, so mesmoArquivo compares the same
        // way whichever call filled the fields.
        dados.dispositivo = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        dados.inode = sx.stx_ino;
        dados.tamanho = sx.stx_size;
        return true;
    }
    // A file system that cannot give them all answers as stat does.
    struct stat st {};
    if (::fstatat(pasta, caminho, &st, opcoes) != 0) return false;
    dados.regular = S_ISREG(st.st_mode);
    dados.dispositivo = st.st_dev;
    dados.inode = st.st_ino;
    // A negative size cannot fit the unsigned field and is taken as 0.
    dados.tamanho = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

}  // namespace

std::optional<DadosArquivo> dados_arquivo(const std::string& caminho, bool* ausente) {
    DadosArquivo dados;
    const bool achado = !caminho.empty() && consulta(AT_FDCWD, caminho.c_str(), dados);
    // consulta was never called for an empty path, so errno is set here to make that path count as
    // absent.
    if (caminho.empty()) errno = ENOENT;
    // Only a missing entry, or a non-folder inside the path, counts as absent; any other errno,
    // such as a refused permission, is a failure with a file possibly there.
    if (ausente != nullptr) *ausente = !achado && (errno == ENOENT || errno == ENOTDIR);
    if (!achado) return std::nullopt;
    return dados;
}

std::optional<ArquivoAberto> ArquivoAberto::abre(const std::string& caminho, Modo modo) {
    int opcoes = O_CLOEXEC;
    switch (modo) {
        case Modo::leitura: opcoes |= O_RDONLY; break;
        // O_NOFOLLOW makes open fail when the last path element is a symbolic link.
        case Modo::escrita: opcoes |= O_WRONLY | O_NOFOLLOW; break;
        case Modo::leituraEscrita: opcoes |= O_RDWR | O_NOFOLLOW; break;
        case Modo::criacao: opcoes |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
    }
    // The 0600 mode is used only when O_CREAT makes a new file.
    const int fd = ::open(caminho.c_str(), opcoes, 0600);
    if (fd < 0) return std::nullopt;
    return ArquivoAberto(fd);
}

ArquivoAberto& ArquivoAberto::operator=(ArquivoAberto&& outro) noexcept {
    // Without this check a self-move would close the descriptor and keep -1.
    if (this != &outro) {
        fecha();
        fd_ = outro.fd_;
        outro.fd_ = -1;
    }
    return *this;
}

ArquivoAberto::~ArquivoAberto() { fecha(); }

std::optional<DadosArquivo> ArquivoAberto::dados() const {
    DadosArquivo dados;
    if (fd_ < 0 || !consulta(fd_, "", dados)) return std::nullopt;
    return dados;
}

std::optional<std::string> ArquivoAberto::le(std::size_t esperado) const {
    if (fd_ < 0) return std::nullopt;
    std::string texto;
    // A short read is the end of the file.
    std::size_t pedido = esperado + 1;
    for (;;) {
        const std::size_t inicio = texto.size();
        texto.resize(inicio + pedido);
        const ssize_t n = ::pread(fd_, texto.data() + inicio, pedido, static_cast<off_t>(inicio));
        // An interrupted read drops the grown tail and repeats the same request.
        if (n < 0 && errno == EINTR) {
            texto.resize(inicio);
            continue;
        }
        if (n < 0) return std::nullopt;
        texto.resize(inicio + static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < pedido) return texto;
        // Every later request is at least 256 bytes: with esperado 0 the first request asks for 1
        // byte, and each one after it asks for 256.
        pedido = std::max<std::size_t>(pedido, 256);
    }
}

std::optional<std::string> ArquivoAberto::leTrecho(std::uint64_t posicao, std::size_t tamanho) const {
    if (fd_ < 0) return std::nullopt;
    std::string texto(tamanho, '\0');
    std::size_t lido = 0;
    while (lido < tamanho) {
        const ssize_t n = ::pread(fd_, texto.data() + lido, tamanho - lido, static_cast<off_t>(posicao + lido));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // At the end of the file, the string is cut to what was read.
        if (n == 0) break;
        lido += static_cast<std::size_t>(n);
    }
    texto.resize(lido);
    return texto;
}

bool ArquivoAberto::escreveEm(std::uint64_t posicao, const void* dados, std::size_t tamanho) const {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    ssize_t n;
    // Only an interrupted call is repeated; a partial write is not continued.
    while ((n = ::pwrite(fd_, dados, tamanho, static_cast<off_t>(posicao))) < 0 && errno == EINTR) {
    }
    // A short write sets no errno of its own, so ENOSPC is set for the caller.
    if (n >= 0 && static_cast<std::size_t>(n) != tamanho) errno = ENOSPC;
    return n >= 0 && static_cast<std::size_t>(n) == tamanho;
}

bool ArquivoAberto::escreveNoInicio(const void* dados, std::size_t tamanho) const {
    if (fd_ < 0) return false;
    ssize_t n;
    // As in escreveEm, only EINTR is retried; a short write gives false and leaves errno as it
    // was.
    while ((n = ::pwrite(fd_, dados, tamanho, 0)) < 0 && errno == EINTR) {
    }
    return n >= 0 && static_cast<std::size_t>(n) == tamanho;
}

bool ArquivoAberto::sincronizaDados() const {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return ::fdatasync(fd_) == 0;
}

bool ArquivoAberto::fecha() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    // fd_ is cleared before close, so a failed close is never tried again on a number the system
    // may already have reused.
    fd_ = -1;
    return ::close(fd) == 0;
}

}  // namespace plataforma
