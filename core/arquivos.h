// The base directory, "$BASEDIR" paths, whole-file reads and writes,
// directory listings, and the persistent values kept in the registry
// store with their fallback files "$BASEDIR/zfwreg_<name>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* SUBCHAVE_REGISTROS = "SOFTWARE\\KESTOVA\\RegistrosPY\\";

// Sets the base directory ("/" appended unless it ends in "/" or "\\");
// NULL clears it. Does not create it.
void configura_basedir(const char* diretorio);
// A copy of the base directory ("" when none): on a thread that holds a
// BaseFixada, the one it fixed.
std::string diretorio_base();
// A folder as people read it: without the trailing "/" ("/" stays).
std::string pasta_sem_barra(std::string pasta);

// While it lives, "$BASEDIR" paths of this thread keep the base directory
// it found when made, whatever another thread sets meanwhile: a piece of
// work that spans several files (a build with its number, a sending run)
// never mixes two bases' locks or files. Nested ones keep the outermost.
class BaseFixada {
public:
    BaseFixada();
    // Fixes `base` (a base directory as diretorio_base() gave it).
    explicit BaseFixada(std::string base);
    ~BaseFixada();
    BaseFixada(const BaseFixada&) = delete;
    BaseFixada& operator=(const BaseFixada&) = delete;

private:
    bool fixou_ = false;
};
// The path made absolute against the current working directory; an
// absolute or empty path, or one whose folder cannot be told, comes back
// as it is.
std::string caminho_absoluto(std::string_view caminho);
// "$BASEDIR" at the very start is replaced by the base directory; "\\"
// becomes "/" throughout.
std::string expande_basedir(std::string_view caminho);

bool existe_arquivo(const std::string& caminho);
// Whole file; nothing when it cannot be opened (or is a folder).
std::optional<std::string> pega_dados_arquivo(const std::string& caminho);
// Replaces the file atomically (temporary file, flush, rename); returns
// the number of bytes written, 0 on any failure. `modo` is the permission
// of a new file: 0600 for keys, tokens and numbering.
std::int32_t grava_dados_arquivo(const std::string& caminho, std::string_view dados,
                                 unsigned modo = 0644);
// A diagnostic copy "$BASEDIR/debug/<nome>", written (0600: it holds the
// buyer's data) only when that folder exists: the copies are for a
// debugging set-up.
void grava_copia_depuracao(std::string_view nome, std::string_view dados);
// The same, the folder looked up only while `existe` is empty (and kept
// there): a build that writes several copies asks once.
void grava_copia_depuracao(std::string_view nome, std::string_view dados, std::optional<bool>& existe);
// One level; failures are ignored.
void cria_diretorio(const std::string& caminho);

// One listing of a folder: names that do not begin with ".", sorted.
struct ListagemDiretorio {
    std::string diretorio;  // not expanded
    std::string nomeAtual;
    bool iniciada = false;
    std::vector<std::string> nomes;
    std::size_t proximo = 0;
};
// Next name, or NULL at the end (pointer into nomeAtual).
const char* lista_diretorio(ListagemDiretorio& listagem);

bool grava_registro(const std::string& subchave, const std::string& nome, const std::string& texto);
std::optional<std::string> pega_registro(const std::string& subchave, const std::string& nome);
// Registry value under SUBCHAVE_REGISTROS, else the fallback file; trimmed.
std::optional<std::string> pega_valor_registro(const std::string& nome);
// Registry value under SUBCHAVE_REGISTROS, else the fallback file (0600).
// False when the name is refused or neither could be written.
bool grava_valor_registro(const std::string& nome, const std::string& texto);
// True when a name can name a registry value and a fallback file.
bool nome_registro_valido(const std::string& nome);

// Start-up log of the registry values and of the memory state.
void lista_registros();
void loga_estado_memoria();
