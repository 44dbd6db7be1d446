// Settings store: ordered KEY=VALUE entries, its text format, values of
// keys containing "CRYPTO." kept enciphered (Base64), and an MD5 check that
// skips reparsing or rewriting an unchanged text. Readers share the
// store's lock, writers exclude each other and the readers.
//
// Several processes may share one settings file. A save applies the keys
// this store set or removed since its last load or save over what the file
// holds at that moment (under a lock file beside it that every process
// takes), so a key another process saved meanwhile is kept; afterwards the
// store holds what the file holds. A lock another process keeps too long
// makes the save fail rather than wait without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

// Keys whose values never reach a log in clear: enciphered entries, and
// names that speak of passwords, keys, tokens or the CSC.
bool eh_chave_secreta(std::string_view chave);

class Configuracao {
public:
    struct Entrada {
        std::string chave;       // full key
        std::string valor;       // stored form (Base64 of the cipher for CRYPTO. keys)
        std::string chaveCurta;  // behind the first "."
        std::optional<std::string> secao;  // before the first "."
    };

    Configuracao() = default;
    explicit Configuracao(std::string arquivo) : arquivo_(std::move(arquivo)) {}
    virtual ~Configuracao() = default;
    Configuracao(const Configuracao&) = delete;
    Configuracao& operator=(const Configuracao&) = delete;

    void defineArquivo(std::string arquivo);
    std::string arquivo() const;

    bool carregaArquivo();
    int carregaTexto(const char* texto);
    int gravaValor(const std::string& chave, const char* valor);
    bool salvaArquivo();
    // carregaTexto then salvaArquivo as one step towards reloads: what the
    // text sets is saved to the file the store is on when it is applied.
    // Returns what carregaTexto returns; `salvo`, when given, what the save did.
    int carregaTextoESalva(const char* texto, bool* salvo = nullptr);
    // Removes `chave` (plain and enciphered) and saves, unless the file,
    // read under the lock every process takes, holds another value for it
    // than `valor`: a value another process stored meanwhile then stays,
    // and this store takes it. False only when the file could not be
    // written or locked.
    bool removeSeValor(const std::string& chave, const std::string& valor);
    // How long a save (and removeSeValor) waits for the settings file's
    // lock another process holds (30 s); it then fails, logged with why.
    static void defineEsperaMaxima(std::chrono::milliseconds espera);
    int buscaIndice(const char* chave, bool tentaCifrado) const;
    std::optional<std::string> pegaValorIndice(int indice) const;
    std::optional<std::string> pegaValor(const std::string& chave) const;
    std::int32_t pegaInteiro(const std::string& chave) const;
    bool temValor(const std::string& chave) const;
    void limpa();

    int quantidade() const;
    // A snapshot of the entries, for enumeration.
    std::vector<Entrada> entradas() const;
    // The whole store as the settings file holds it, secrets masked, for the log.
    std::string textoMascarado() const;
    std::optional<std::string> digest() const;

    // A key set or removed since the last load or save; `removida` when it
    // was removed on the way (a key set again after a removal goes to the
    // end, as it did in this store).
    struct ChaveTocada {
        std::string chave;
        bool removida = false;
    };

private:
    // salvaArquivo, with the process's settings-file mutex already held.
    bool salvaComArquivosTravados();

    mutable std::shared_mutex mutex_;
    std::string arquivo_;
    std::vector<Entrada> entradas_;
    std::optional<std::string> digest_;
    // The expanded path the digest was taken against: a digest of another
    // file (another base directory) never spares a write.
    std::string caminhoDigest_;
    // The changes a save must carry over onto what the file holds then.
    std::vector<ChaveTocada> tocadas_;
};
