// Files, folders and facts about the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <signal.h>
#include <optional>
#include <string>
#include <vector>

namespace plataforma {

// Names in a folder, sorted case-insensitively (as NTFS lists them), "."
// and ".." left out. Empty when the folder cannot be listed.
std::vector<std::string> lista_pasta(const std::string& pasta);
// The order lista_pasta uses: ASCII case ignored, ties broken byte by byte.
bool vem_antes(const std::string& a, const std::string& b);
bool eh_pasta(const std::string& caminho);
bool eh_arquivo_regular(const std::string& caminho);
// Creates one level (mode 0700); false when it could not (an existing
// folder counts as success).
bool cria_pasta(const std::string& caminho);
// Creates the folder and its parents (mode 0700).
bool cria_pastas(const std::string& caminho);
// True when a file can be made in the folder: tried with a temporary file,
// removed at once (permission bits alone do not tell it for root, nor for
// a read-only file system).
bool pasta_gravavel(const std::string& pasta);

// Writes the bytes to a temporary file in the same folder, flushes it and
// renames it over the path. A short write is a failure and leaves the old
// file in place. `modo` is the permission of a new file (0600 for files
// that hold keys, tokens or numbering); a rewrite never grants more than
// the old file had. The temporary file is named ".zfw-<pid>-XXXXXX".
bool grava_atomico(const std::string& caminho, const void* dados, std::size_t tamanho,
                   unsigned modo = 0644);
// The bytes as a new file at the path, whole and flushed with its folder
// entry, or nothing there: a file that exists is never replaced (errno
// EEXIST). False (errno set) when the file is not durably there.
bool grava_novo(const std::string& caminho, const void* dados, std::size_t tamanho, unsigned modo = 0600);
// For a small value rewritten often (a counter): when the file already
// holds exactly `tamanho` bytes they are overwritten in place and flushed
// once (one device flush, no rename; the size never changes, and a write
// of one sector at offset 0 leaves the old or the new bytes after a crash).
// Otherwise the file is made or resized with grava_atomico.
bool grava_no_lugar(const std::string& caminho, const void* dados, std::size_t tamanho,
                    unsigned modo = 0600);
// Removes the temporary files of grava_atomico in the folder whose writing
// process no longer exists (killed in the middle of a write).
void remove_temporarios_orfaos(const std::string& pasta);

// The user's documents folder ($XDG_DOCUMENTS_DIR, else ~/Documents, else ~).
std::string pasta_documentos();
std::string pasta_usuario();

// Offset of local time from UTC in seconds (east positive) at that moment.
long fuso_segundos(std::time_t instante);

// MAC address of the first non-loopback interface that has one, as
// twelve upper-case hexadecimal digits; empty when none.
std::string endereco_mac();

// Gives the pages of freed heap memory back to the system. The C library
// keeps freed small blocks for later use, so after the many small blocks
// of a big document are freed, the process would otherwise stay as large
// as at its peak.
void devolve_memoria_livre();

// How many times this process's line has forked: a forked child sees a
// new number and must not use what it inherited from its parent (a watch's
// events, a pool of random bytes).
std::uint64_t geracao_do_processo();

// A descriptor that holds a lock or a claim of this process: a forked child
// lets go of its copy as it starts (it is pointed at /dev/null, so the
// number stays taken until its owner closes it), so that a parent that
// dies is seen dead while its child lives. Called before the descriptor is
// closed, desmarca_descritor_do_processo forgets it.
void marca_descritor_do_processo(int fd);
void desmarca_descritor_do_processo(int fd);

// Held around the opening and the marking of such a descriptor: a fork in
// another thread waits for it, so no child gets a copy opened and not
// marked yet (O_CLOEXEC covers exec, not fork).
class GuardaMarcacao {
public:
    GuardaMarcacao();
    ~GuardaMarcacao();
    GuardaMarcacao(const GuardaMarcacao&) = delete;
    GuardaMarcacao& operator=(const GuardaMarcacao&) = delete;
};

// Held around a library's writes to a socket that it makes without
// MSG_NOSIGNAL (libcups): a peer that closed raises SIGPIPE in the writing
// thread, which would end the process. SIGPIPE is blocked in this thread
// while the guard lives, and one raised meanwhile is taken before the old
// mask comes back; the write itself fails with EPIPE.
class GuardaSinalPipe {
public:
    GuardaSinalPipe();
    ~GuardaSinalPipe();
    GuardaSinalPipe(const GuardaSinalPipe&) = delete;
    GuardaSinalPipe& operator=(const GuardaSinalPipe&) = delete;

private:
    sigset_t anterior_;
    bool pendenteAntes_ = false;
};

// Figures in bytes, named after the Windows memory status they replace:
// physical = RAM (free = what can be had without swapping), paging = swap,
// virtual = this process's address space (its limit, and what is not
// mapped yet); the extended figure does not exist here and stays 0.
struct EstadoMemoria {
    std::uint64_t totalFisica = 0;
    std::uint64_t livreFisica = 0;
    std::uint64_t totalPaginacao = 0;
    std::uint64_t livrePaginacao = 0;
    std::uint64_t totalVirtual = 0;
    std::uint64_t livreVirtual = 0;
    std::uint64_t livreVirtualEstendida = 0;
};
EstadoMemoria estado_memoria();

// Page faults the calling thread has taken so far (minor and major).
std::uint64_t faltas_de_pagina_da_thread();

}  // namespace plataforma
