// Shared test kit: temporary folders, the registry root, a fake clock and
// a fixed random source. Everything restores what it changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kit {

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class PastaTemporaria {
public:
    PastaTemporaria();
    ~PastaTemporaria();
    PastaTemporaria(const PastaTemporaria&) = delete;
    PastaTemporaria& operator=(const PastaTemporaria&) = delete;
    const std::string& caminho() const { return caminho_; }
    // caminho() + "/" + nome
    std::string operator/(const std::string& nome) const { return caminho_ + "/" + nome; }

private:
    std::string caminho_;
};

// Sets (or, with nothing, clears) one environment variable for its
// lifetime and restores what it held.
class VariavelAmbiente {
public:
    VariavelAmbiente(const char* nome, const std::optional<std::string>& valor);
    ~VariavelAmbiente();
    VariavelAmbiente(const VariavelAmbiente&) = delete;
    VariavelAmbiente& operator=(const VariavelAmbiente&) = delete;

private:
    const char* nome_;
    std::optional<std::string> anterior_;
};

// Points ZFW_REGISTRO at a temporary folder for its lifetime. With
// `falhando` true it points at a regular file, so every registry write
// fails and callers fall back to their files.
class RegistroTemporario {
public:
    explicit RegistroTemporario(bool falhando = false);
    ~RegistroTemporario();
    RegistroTemporario(const RegistroTemporario&) = delete;
    RegistroTemporario& operator=(const RegistroTemporario&) = delete;
    const std::string& raiz() const { return raiz_; }

private:
    PastaTemporaria pasta_;
    std::string raiz_;
    std::optional<VariavelAmbiente> variavel_;
};

// Installs a settable clock for its lifetime (seconds since 1970, UTC).
class RelogioFalso {
public:
    explicit RelogioFalso(std::time_t inicio);
    ~RelogioFalso();
    RelogioFalso(const RelogioFalso&) = delete;
    RelogioFalso& operator=(const RelogioFalso&) = delete;
    void define(std::time_t t) { agora_->store(t); }
    void avanca(long segundos) { agora_->fetch_add(segundos); }
    std::time_t agora() const { return agora_->load(); }

private:
    std::shared_ptr<std::atomic<std::time_t>> agora_;
};

// Installs a random source that repeats the given bytes.
class AleatorioFixo {
public:
    explicit AleatorioFixo(std::vector<unsigned char> bytes);
    ~AleatorioFixo();
    AleatorioFixo(const AleatorioFixo&) = delete;
    AleatorioFixo& operator=(const AleatorioFixo&) = delete;
};

// Sets TZ for its lifetime (e.g. "America/Asuncion", "UTC", "<-04>4").
class FusoHorario {
public:
    explicit FusoHorario(const std::string& tz);
    ~FusoHorario();
    FusoHorario(const FusoHorario&) = delete;
    FusoHorario& operator=(const FusoHorario&) = delete;

private:
    std::optional<VariavelAmbiente> tz_;
};

// Local time value of a calendar date-time in the current zone.
std::time_t hora_local(int ano, int mes, int dia, int hora = 0, int minuto = 0, int segundo = 0);
// Time value of a calendar date-time in UTC.
std::time_t hora_utc(int ano, int mes, int dia, int hora = 0, int minuto = 0, int segundo = 0);

std::string le_arquivo(const std::string& caminho);
void escreve_arquivo(const std::string& caminho, const std::string& conteudo);
// How many times `trecho` occurs in `texto`, overlapping ones included.
std::size_t ocorrencias(const std::string& texto, const std::string& trecho);
bool existe(const std::string& caminho);
// Permission bits of a file or folder (0 when it cannot be read).
unsigned permissao(const std::string& caminho);
// Names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> lista(const std::string& pasta);
// A shell command run to its end: its exit code (-1 when it did not
// exit normally) and what it wrote on standard output.
struct Execucao {
    int codigo = -1;
    std::string saida;
};
Execucao executa(const std::string& comando);

// A fixture file under tests/fixtures.
std::string fixture(const std::string& nome);
std::string caminho_fixture(const std::string& nome);
// A sample file of tools/sample (the code tables the demo ships, which the
// tests use too).
std::string amostra(const std::string& nome);

// Starts this test program again on the tests `filtro` picks (disabled ones
// too), with this process's environment where `extras` replace or add
// variables; with `silencioso` its standard output goes to /dev/null (a
// failure still shows on standard error). The child's pid, or -1.
pid_t inicia_este_programa(const std::string& filtro, const std::map<std::string, std::string>& extras,
                           bool silencioso = true, const std::string& arquivoErros = "");

// How a program run to its end ended: its status as waitpid gives it, and
// what it wrote on standard error.
struct Termino {
    int estado = -1;
    std::string erros;
    // Exited with status 0.
    bool limpo() const;
    // A sanitizer (address, leak, undefined behaviour, thread) reported
    // something. The report may be cut short when the process ended
    // meanwhile, so a report with a clean status counts too.
    bool relatorioSanitizador() const;
    // The status and the start of standard error, for a failure message.
    std::string descricao() const;
};
// Runs this test program again on the tests `filtro` picks, as
// inicia_este_programa (standard output to /dev/null), to its end.
Termino executa_este_programa(const std::string& filtro, const std::map<std::string, std::string>& extras);

}  // namespace kit
