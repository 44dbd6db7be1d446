// The store of pending documents: JSON files in the main pending folder
// and in the folders of DIRETORIOS_EMISSAO, found again by a content key
// (Base64 of the SHA-256 of the file). Several processes may share a
// folder: its rescan, insertions, removals, moves into "Erro" and the
// report's reads hold the folder's lock, a flock on the folder that every
// process shares (taken after the manager's mutex, never two folders at
// once), then the folder's own mutex; the folder's lock is waited for
// with a deadline (PrazoPastasPendentes). A document being sent is claimed
// (PendenteReservado) so that no other process or thread sends it, without
// holding the folder's lock while it travels. Files in sub-folders ("Erro")
// are not pending. Links in a pending folder are never followed: files are
// opened with O_NOFOLLOW, and a link is listed only to be reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuracao.h"
#include "platform/sincronizacao.h"
#include "platform/trava_arquivo.h"

class ArquivoPendente {
public:
    ArquivoPendente(std::string nome, std::string caminho, bool link = false)
        : nome_(std::move(nome)), caminho_(std::move(caminho)), link_(link) {}

    const std::string& nome() const { return nome_; }
    // A symbolic link met in the folder: never followed, so never read,
    // removed or moved (what it points at is not the store's); it is
    // reported as a file that cannot be read.
    bool link() const { return link_; }
    // Folder path, "/", file name (may begin with "$BASEDIR").
    const std::string& caminho() const { return caminho_; }
    // The content key, computed on first use and kept; nothing when the
    // file cannot be read.
    const std::optional<std::string>& chaveConteudo();
    // The key when it is known already (never reads the file).
    const std::optional<std::string>& chaveConhecida() const { return chaveConteudo_; }
    // A key known to belong to the file as it is now.
    void defineChave(std::string chave) { chaveConteudo_ = std::move(chave); }

private:
    std::optional<std::string> chaveConteudo_;
    std::string nome_;
    std::string caminho_;
    bool link_ = false;
};

// A pending file claimed by this process for sending, with the content
// read through the claim and its key. Until it is destroyed no other
// process or thread can claim the file; a removal or a move into "Erro"
// happens while it is held.
class PendenteReservado {
public:
    PendenteReservado(plataforma::ReservaArquivo reserva, std::string nome, std::string chave, std::string texto)
        : reserva_(std::move(reserva)), nome_(std::move(nome)), chave_(std::move(chave)), texto_(std::move(texto)) {}

    const std::string& nome() const { return nome_; }
    const std::string& chave() const { return chave_; }
    // The content; the caller may take it (the claim stays).
    std::string& texto() { return texto_; }

private:
    plataforma::ReservaArquivo reserva_;
    std::string nome_;
    std::string chave_;
    std::string texto_;
};

class DiretorioPendente {
public:
    DiretorioPendente() = default;
    DiretorioPendente(std::string caminho, std::string nome, bool ativo = true)
        : caminho_(std::move(caminho)), nome_(std::move(nome)), ativo_(ativo) {}
    DiretorioPendente(const DiretorioPendente&) = delete;
    DiretorioPendente& operator=(const DiretorioPendente&) = delete;

    // Path = base + "/" + name (the name alone without base); rescans.
    // -1 for a NULL name, else 0.
    int defineCaminho(const char* base, const char* nome);
    // Clears the folder's lists and reads the folder again (creating it),
    // under the folder's lock; the lists stay as they were when another
    // process holds the lock past the thread's wait. Temporary files that
    // a killed write left here or in "Erro" go.
    void lista();
    // A copy of the next file (without key), the folder's own cursor used
    // when none is given; nothing at the end.
    std::optional<ArquivoPendente> proximoArquivo(std::uint32_t* cursor = nullptr);
    // Index of the file with that content key, or -1.
    int buscaArquivo(const std::string& chave);
    // Keeps the key computed for a file handed out by proximoArquivo, so
    // that a rescan that finds the file unchanged does not read it again.
    void lembraChave(const std::string& nome, const std::string& chave);

    // Writes the text as the named file unless a file of that name is
    // already pending here; the entry is added only once the file is
    // written. True when the document is pending here afterwards; false
    // with errno ETIMEDOUT when another process held the folder's lock too
    // long.
    bool insere(const std::string& nomeArquivo, std::string_view texto);
    // Claims the named file of this folder and reads it; nothing when it is
    // gone, claimed elsewhere or cannot be read. In the last case, and only
    // then, `ilegivel` (when given) receives why.
    std::optional<PendenteReservado> reserva(const std::string& nomeArquivo, std::string* ilegivel = nullptr);
    // The named file's content, read under the folder's lock; nothing when
    // it is gone or cannot be read (why, in `ilegivel`, for the latter).
    std::optional<std::string> le(const std::string& nomeArquivo, std::string* ilegivel = nullptr);
    // Deletes the file with that key; true when one was removed.
    bool removeArquivo(const std::string& chave);
    // Writes the file with the note appended, whole, under a new name in
    // the sub-folder "Erro", then removes the original. On any failure the
    // original stays untouched (still pending). True when moved.
    bool moveParaErro(const std::string& chave, const std::optional<std::string>& nota);

    const std::string& caminho() const { return caminho_; }
    const std::string& nome() const { return nome_; }
    bool ativo() const { return ativo_; }
    void defineAtivo(bool ativo) { ativo_ = ativo; }
    // The folder's own settings (its ".cnf" file, else "grupo.cfg"), as
    // read by the last scan.
    std::shared_ptr<const Configuracao> configuracao() const;
    // Names of the files and sub-folders found by the last scan.
    std::vector<std::string> nomesArquivos() const;
    std::vector<std::string> nomesSubdiretorios() const;

private:
    // What a file was when its key was taken: same device, inode, size and
    // modification time means the same content (files are replaced by
    // rename, never rewritten in place).
    struct Assinatura {
        unsigned long long dispositivo = 0, inode = 0, tamanho = 0;
        long long segundos = 0, nanossegundos = 0;
        bool operator==(const Assinatura&) const = default;
    };
    struct ChaveConhecida {
        Assinatura assinatura;
        std::optional<std::string> chave;
        std::size_t indice = 0;  // in arquivos_ at the scan (a hint: the list may move)
    };
    int indice(const std::string& chave);
    // Reads the folder again; the caller holds the folder's lock (the
    // parent's, for a sub-folder).
    void escaneia();

    mutable plataforma::MutexRecursivo mutex_;
    std::string caminho_;
    std::uint32_t cursor_ = 0;
    std::shared_ptr<Configuracao> configuracao_ = std::make_shared<Configuracao>();
    std::vector<ArquivoPendente> arquivos_;
    std::map<std::string, ChaveConhecida> chavesConhecidas_;  // by file name, from the last scan
    std::vector<std::unique_ptr<DiretorioPendente>> subdiretorios_;
    std::string nome_;
    bool ativo_ = true;
};

class RepositorioPendentes {
public:
    // A folder with the same path is not added twice; a new one is scanned.
    void adicionaDiretorio(const std::string& caminho, const std::string& nome, bool ativo = true);
    // Adds the folders of a "|"-separated text (folders are only ever added).
    void defineDiretoriosEmissao(const char* texto);
    // Stores the text as the named file in the first folder that takes it.
    // 1 when stored (or already pending), -1 otherwise (errno ETIMEDOUT
    // when a folder that did not take it was held by another process too
    // long).
    int insere(const std::string& nomeArquivo, std::string_view texto);
    // Rescans every active folder and lists one entry per distinct content.
    std::vector<ArquivoPendente> lista();
    // Rescans every active folder and lists every file in order, without
    // reading them (keys only where already known).
    std::vector<ArquivoPendente> listaArquivos();
    // Claims a file of the listing for sending (see PendenteReservado).
    // Nothing when it is gone, claimed elsewhere or cannot be read (a link
    // included); for the last, `ilegivel` (when given) receives why.
    std::optional<PendenteReservado> reserva(const ArquivoPendente& arquivo, std::string* ilegivel = nullptr);
    // A file of the listing, read under its folder's lock; `ilegivel` as
    // for reserva.
    std::optional<std::string> le(const ArquivoPendente& arquivo, std::string* ilegivel = nullptr);
    // Whether a file of that name is pending in one of the folders.
    bool contem(const std::string& nomeArquivo) const;
    // True when a file with that key was removed.
    bool remove_arquivo(const std::string& chave);
    bool moveParaErro(const std::string& chave, const std::optional<std::string>& nota);
    // A snapshot of the folders, the main one first.
    std::vector<std::shared_ptr<DiretorioPendente>> diretorios() const;

private:
    // The folder a listed file belongs to.
    std::shared_ptr<DiretorioPendente> pastaDe(const ArquivoPendente& arquivo) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<DiretorioPendente>> diretorios_;
    std::optional<std::string> ultimoTexto_;
};

// How long the calling thread waits, in all, for pending folders' locks
// that another process holds, from its making to its end: `espera`, or
// less when a wait of the same kind around it on this thread ends sooner.
// Outside every such wait, each hold of a folder's lock waits up to
// esperaMaxima(). A lock not had by then (another process stopped, or
// stuck, while it holds the folder) makes the operation give up, logged:
// a rescan keeps what it had; a store, claim, read, removal or move fails
// (a store with errno ETIMEDOUT).
class PrazoPastasPendentes {
public:
    explicit PrazoPastasPendentes(std::chrono::milliseconds espera = esperaMaxima());
    ~PrazoPastasPendentes();
    PrazoPastasPendentes(const PrazoPastasPendentes&) = delete;
    PrazoPastasPendentes& operator=(const PrazoPastasPendentes&) = delete;

    // What an export or a pending run waits at most (30 s); tests shorten it.
    static void defineEsperaMaxima(std::chrono::milliseconds espera);
    static std::chrono::milliseconds esperaMaxima();

private:
    // The wait around this one, restored at its end.
    std::optional<plataforma::TravaArquivo::Prazo> prazoAnterior_;
    bool avisadaAnterior_;
};

// The note appended to a document moved into "Erro".
std::string nota_erro(std::int32_t codigo, std::string_view mensagem);
// Why a pending file cannot be read when it is a symbolic link.
inline constexpr const char* MOTIVO_LINK = "link simbolico, nao seguido";
// True when the name can name a pending file: letters, digits, ".", "-"
// and "_", not beginning with ".".
bool nome_pendente_valido(std::string_view nome);
