// A small file kept open to be read and rewritten in place (a counter that
// changes with every document), and what stat tells of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace plataforma {

// A file's kind, identity and size. Its times are not asked for: once they
// have been read, the file system gives the file a fresh time at its next
// write, and the flush of a rewritten value then writes the inode as well.
struct DadosArquivo {
    bool regular = false;
    std::uint64_t dispositivo = 0;
    std::uint64_t inode = 0;
    std::uint64_t tamanho = 0;

    bool mesmoArquivo(const DadosArquivo& outro) const {
        return dispositivo == outro.dispositivo && inode == outro.inode;
    }
};

// Of the file the path names (a link is followed). Nothing when it cannot
// be looked up (errno set); `ausente`, when given, tells whether that is
// because no file is there.
std::optional<DadosArquivo> dados_arquivo(const std::string& caminho, bool* ausente = nullptr);

class ArquivoAberto {
public:
    // Reading follows a link; writing never goes through one. criacao
    // reads and writes, making the file (0600) when it is missing.
    enum class Modo { leitura, escrita, leituraEscrita, criacao };

    // Nothing when it cannot be opened (errno set).
    static std::optional<ArquivoAberto> abre(const std::string& caminho, Modo modo);

    ArquivoAberto(ArquivoAberto&& outro) noexcept : fd_(outro.fd_) { outro.fd_ = -1; }
    ArquivoAberto& operator=(ArquivoAberto&& outro) noexcept;
    ArquivoAberto(const ArquivoAberto&) = delete;
    ArquivoAberto& operator=(const ArquivoAberto&) = delete;
    ~ArquivoAberto();

    // Nothing on an error (errno set).
    std::optional<DadosArquivo> dados() const;
    // The whole file from its start. The first call asks for `esperado`
    // bytes and one more, so a file of the expected size is read in one
    // call. Nothing on a read error.
    std::optional<std::string> le(std::size_t esperado = 256) const;
    // Up to `tamanho` bytes from `posicao` (fewer at the end of the file).
    // Nothing on a read error.
    std::optional<std::string> leTrecho(std::uint64_t posicao, std::size_t tamanho) const;
    // Writes the bytes over the file's start; false on a short write.
    bool escreveNoInicio(const void* dados, std::size_t tamanho) const;
    // Writes the bytes at `posicao` with one call; false (errno set) when
    // not all of them were written.
    bool escreveEm(std::uint64_t posicao, const void* dados, std::size_t tamanho) const;
    // Flushes the file's data to the device, with what reading it back
    // needs; false (errno set) when the device did not take it.
    bool sincronizaDados() const;
    // Closes it now; false (errno set) when the system reports a failure
    // it had deferred. Closed once: later calls do nothing.
    bool fecha();

private:
    explicit ArquivoAberto(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace plataforma
