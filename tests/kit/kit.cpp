/*
 * Implements the test kit: scoped guards that each change one piece of process state in their
 * constructor (a temporary folder, an environment variable, the platform clock or random source,
 * TZ) and undo it in their destructor, plus file helpers and ways to rerun this test binary as a
 * child. RegistroTemporario and FusoHorario build on VariavelAmbiente. RelogioFalso and
 * AleatorioFixo hand the platform a closure that owns shared state, and their destructors install
 * an empty function. executa_este_programa starts the child through inicia_este_programa, waits
 * for it, and reads its standard error from a file in a PastaTemporaria that is removed on return.
 */
#include "kit/kit.h"

#include "core/datahora.h"
#include "platform/relogio.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kit {
namespace {

// An absent value unsets rather than setting an empty string, so a variable that was missing
// before a guard is missing again afterwards.
void define_env(const char* nome, const std::optional<std::string>& valor) {
    if (valor) setenv(nome, valor->c_str(), 1);
    else unsetenv(nome);
}

}  // namespace

PastaTemporaria::PastaTemporaria() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp needs a writable buffer ending in six X's; an empty TMPDIR falls back to /tmp just
    // as an unset one does.
    std::string modelo = std::string(base && *base ? base : "/tmp") + "/zfw-teste-XXXXXX";
    std::vector<char> buf(modelo.begin(), modelo.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    caminho_ = buf.data();
}

PastaTemporaria::~PastaTemporaria() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is silently
    // left behind.
    fs::remove_all(caminho_, ec);
}

VariavelAmbiente::VariavelAmbiente(const char* nome, const std::optional<std::string>& valor) : nome_(nome) {
    // The old value is captured before it is overwritten; if it was absent, anterior_ stays empty
    // and the destructor unsets the variable.
    if (const char* v = std::getenv(nome)) anterior_ = v;
    define_env(nome, valor);
}

VariavelAmbiente::~VariavelAmbiente() { define_env(nome_, anterior_); }

RegistroTemporario::RegistroTemporario(bool falhando) {
    if (falhando) {
        raiz_ = pasta_ / "nao-e-pasta";
        // pasta_ is declared first, so it already exists here; the file is created with the
        // content "x".
        escreve_arquivo(raiz_, "x");
    } else {
        raiz_ = pasta_ / "registro";
    }
    // Because variavel_ is declared after pasta_, it is destroyed first, so the variable is
    // restored before the folder is removed.
    variavel_.emplace("ZFW_REGISTRO", raiz_);
}

RegistroTemporario::~RegistroTemporario() = default;

RelogioFalso::RelogioFalso(std::time_t inicio)
    : agora_(std::make_shared<std::atomic<std::time_t>>(inicio)) {
    // The lambda holds its own copy of the shared_ptr, so the installed clock keeps the atomic
    // alive; define and avanca change the same value it reads.
    auto a = agora_;
    plataforma::define_relogio([a] { return a->load(); });
}

RelogioFalso::~RelogioFalso() { plataforma::define_relogio({}); }

AleatorioFixo::AleatorioFixo(std::vector<unsigned char> bytes) {
    // An empty input becomes a single zero byte, which avoids a modulo by zero below.
    if (bytes.empty()) bytes.push_back(0);
    auto dados = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
    auto pos = std::make_shared<std::size_t>(0);
    plataforma::define_fonte_aleatoria([dados, pos](unsigned char* d, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // pos keeps running across calls and wraps: with bytes {1,2,3}, two requests of 2
            // bytes give 1,2 and then 3,1.
            d[i] = (*dados)[*pos % dados->size()];
            ++*pos;
        }
        return true;
    });
}

AleatorioFixo::~AleatorioFixo() { plataforma::define_fonte_aleatoria({}); }

FusoHorario::FusoHorario(const std::string& tz) {
    tz_.emplace("TZ", tz);
    // tzset makes the C library pick up the new TZ now, before any later local-time conversion.
    tzset();
}

FusoHorario::~FusoHorario() {
    tz_.reset();  // restore TZ before the library reads it again
    tzset();
}

std::time_t hora_local(int ano, int mes, int dia, int hora, int minuto, int segundo) {
    std::tm t = para_tm(ano, mes, dia, hora, minuto, segundo);
    // mktime reads the fields in the current zone, so the result depends on any FusoHorario in
    // force.
    return std::mktime(&t);
}

std::time_t hora_utc(int ano, int mes, int dia, int hora, int minuto, int segundo) {
    std::tm t = para_tm(ano, mes, dia, hora, minuto, segundo);
    // timegm ignores TZ entirely.
    return timegm(&t);
}

std::string le_arquivo(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + caminho);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void escreve_arquivo(const std::string& caminho, const std::string& conteudo) {
    fs::path p(caminho);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + caminho);
    f << conteudo;
}

std::size_t ocorrencias(const std::string& texto, const std::string& trecho) {
    std::size_t n = 0;
    // The search restarts at p + 1, so overlapping matches count: "aa" in "aaa" gives 2.
    for (std::size_t p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
    return n;
}

bool existe(const std::string& caminho) {
    std::error_code ec;
    return fs::exists(caminho, ec);
}

unsigned permissao(const std::string& caminho) {
    struct stat st {};
    if (::stat(caminho.c_str(), &st) != 0) return 0;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    return st.st_mode & 07777;
}

std::vector<std::string> lista(const std::string& pasta) {
    std::vector<std::string> nomes;
    std::error_code ec;
    // With the error_code form, an unreadable folder yields an end iterator and therefore an empty
    // list.
    for (const auto& e : fs::directory_iterator(pasta, ec)) nomes.push_back(e.path().filename().string());
    std::sort(nomes.begin(), nomes.end());
    return nomes;
}

std::string caminho_fixture(const std::string& nome) { return std::string(ZFW_FIXTURES) + "/" + nome; }

std::string fixture(const std::string& nome) { return le_arquivo(caminho_fixture(nome)); }

std::string amostra(const std::string& nome) { return le_arquivo(std::string(ZFW_AMOSTRAS) + "/" + nome); }

}  // namespace kit

namespace kit {

Execucao executa(const std::string& comando) {
    Execucao e;
    FILE* p = popen(comando.c_str(), "r");
    if (p == nullptr) return e;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) e.saida.append(buf, n);
    const int estado = pclose(p);
    // Death by a signal gives -1; a popen failure also returns -1 with empty output.
    e.codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    return e;
}

pid_t inicia_este_programa(const std::string& filtro, const std::map<std::string, std::string>& extras,
                           bool silencioso, const std::string& arquivoErros) {
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        // The key is the text before the first '='; variables named in extras are dropped here so
        // each appears once, with its new value.
        if (extras.count(v.substr(0, v.find('='))) == 0) ambiente.push_back(std::move(v));
    }
    for (const auto& [nome, valor] : extras) ambiente.push_back(nome + "=" + valor);
    std::vector<char*> envp;
    // envp points into the strings of ambiente, which must stay unchanged until the spawn call.
    for (auto& v : ambiente) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string programa = "/proc/self/exe";
    std::string opcaoFiltro = "--gtest_filter=" + filtro;
    std::string desativados = "--gtest_also_run_disabled_tests";
    std::string breve = "--gtest_brief=1";
    char* argv[] = {programa.data(), opcaoFiltro.data(), desativados.data(), breve.data(), nullptr};
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    // Descriptor 1 is replaced only in the child; the parent's standard output is untouched.
    if (silencioso) posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    if (!arquivoErros.empty())
        posix_spawn_file_actions_addopen(&acoes, 2, arquivoErros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and any failure is reported as
    // -1.
    if (posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&acoes);
    return pid;
}

bool Termino::limpo() const { return WIFEXITED(estado) && WEXITSTATUS(estado) == 0; }

bool Termino::relatorioSanitizador() const {
    for (const char* marca : {"Sanitizer", "runtime error:", "SUMMARY:"})
        if (erros.find(marca) != std::string::npos) return true;
    return false;
}

std::string Termino::descricao() const {
    std::string d = "status " + std::to_string(estado);
    if (WIFSIGNALED(estado)) d += " (signal " + std::to_string(WTERMSIG(estado)) + ")";
    return d + "\n" + erros.substr(0, 4000);
}

Termino executa_este_programa(const std::string& filtro, const std::map<std::string, std::string>& extras) {
    PastaTemporaria pasta;
    // The file lives in a folder that is removed when this function returns, so it must be read
    // before then.
    const std::string arquivoErros = pasta / "erros.txt";
    Termino t;
    const pid_t pid = inicia_este_programa(filtro, extras, true, arquivoErros);
    if (pid < 0) return t;
    // waitpid is retried when a signal interrupts it; if spawning failed, estado stays -1, which
    // limpo() treats as not clean.
    while (::waitpid(pid, &t.estado, 0) < 0 && errno == EINTR) {
    }
    t.erros = le_arquivo(arquivoErros);
    return t;
}

}  // namespace kit
