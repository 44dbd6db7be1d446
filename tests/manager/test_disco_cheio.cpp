// Numbers across processes when the disk that holds the numbering journal
// is full, when a neighbour process writes the journal anew, when a
// neighbour stopped in a debugger keeps the numbering lock, and when the
// journal's and the settlements' writes fail: a caller told 100 never sees
// its document cancelled at the next start, a number refused for want of
// room is the next one handed out, a number left at the service by a
// killed process is covered even on the full disk, a process that keeps
// the journal open while another rewrites it settles in the journal that
// stands, a recovery stopped between its listing of the owners' files and
// its claims reads the files linked meanwhile, and a settlement that could
// not be written is named by an alert. Each process issues through the
// exports, as a caller's program does: this program run again on the
// disabled test below.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ambiente_api.h"
#include "core/configuracao.h"
#include "document/configuracao_emissao.h"
#include "document/diario_numeracao.h"
#include "include/zelvaroframework.h"
#include "kit/diario.h"
#include "kit/kit.h"
#include "kit/servico_local.h"
#include "kit/trava_de_outro.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* RECUSA_DISCO_CHEIO = "No se pudo guardar el número del documento: disco lleno.";

// ---------------------------------------------------------------- the other processes

// What a process of this program run again does, and with what.
constexpr const char* VAR_PAPEL = "ZFW_DISCO_PAPEL";
constexpr const char* VAR_BASE = "ZFW_DISCO_BASE";
constexpr const char* VAR_THREADS = "ZFW_DISCO_THREADS";
constexpr const char* VAR_SAIDA = "ZFW_DISCO_SAIDA";
// Beside the output: made by the test when a waiting process may go on.
constexpr const char* SUFIXO_SINAL = ".segue";
// Beside the output: how many of its documents were refused so far.
constexpr const char* SUFIXO_RECUSAS = ".recusas";
// Beside the output: the answer to its first document.
constexpr const char* SUFIXO_PRIMEIRA = ".primeira";
// Beside the output: the alerts it listed when its documents were done.
constexpr const char* SUFIXO_ALERTAS = ".alertas";
// Beside the output (role "dono"): made by the process once every thread
// issued all its documents but the last; made by the test when the last
// ones may go.
constexpr const char* SUFIXO_PENULTIMOS = ".penultimos";
constexpr const char* SUFIXO_ULTIMOS = ".ultimos";
// Role "falhas": documents per thread, and the writes of the journal and
// the owners' files that fail with EIO ("<first>:<how many>", 0 many:
// every one from the first on), counted from the process's first.
constexpr const char* VAR_DOCUMENTOS = "ZFW_DISCO_DOCUMENTOS";
constexpr const char* VAR_FALHAS = "ZFW_DISCO_FALHAS";
constexpr const char* VAR_FIM = "ZFW_DISCO_FIM";  // "morre": killed once its answers are written
// Role "apartado": "falha" fails the writes of settlements in a file of
// their own too.
constexpr const char* VAR_AVULSA = "ZFW_DISCO_AVULSA";
// Beside the output (role "parada"): made once its recovery listed the
// owners' files.
constexpr const char* SUFIXO_LISTOU = ".listou";

// The writes made by a process in role "falhas", and those of them made
// to fail (static: the seam may still run at exit).
std::atomic<int> escritas_falhas{0};
std::atomic<int> escritas_recusadas{0};
// Beside the output (role "falhas"): how many writes were made to fail
// while its documents were issued.
constexpr const char* SUFIXO_RECUSADAS = ".recusadas";

// The most documents one thread issues before it gives up waiting for a refusal.
constexpr int LIMITE_POR_THREAD = 200;

std::string documento() { return kit::caminho_fixture("envio/factura.json"); }

bool espera_arquivo(const std::string& caminho, std::chrono::milliseconds limite) {
    const auto prazo = std::chrono::steady_clock::now() + limite;
    while (!kit::existe(caminho)) {
        if (std::chrono::steady_clock::now() > prazo) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Written whole under a temporary name, then renamed: the test never reads half of it.
void publica(const std::string& caminho, const std::string& texto) {
    kit::escreve_arquivo(caminho + ".tmp", texto);
    std::filesystem::rename(caminho + ".tmp", caminho);
}

// `threads` tills issue `documentos` documents each; `antes(i)`, when
// given, runs before a till's i-th document and stops the till when false.
// The answers, in the order they came.
json emite_em_caixas(int threads, int documentos, const std::string& doc,
                     const std::function<bool(int)>& antes = nullptr) {
    std::mutex m;
    json respostas = json::array();
    std::vector<std::thread> caixas;
    for (int t = 0; t < threads; ++t)
        caixas.emplace_back([&] {
            for (int i = 0; i < documentos; ++i) {
                if (antes && !antes(i)) return;
                const std::string r = ZelvaroFramework_Emitir(doc.c_str(), nullptr);
                std::lock_guard g(m);
                respostas.push_back(r);
            }
        });
    for (auto& c : caixas) c.join();
    return respostas;
}

// The alerts to SAIDA + ".alertas", then the answers to SAIDA.
void publica_desfecho(const std::string& saida, const json& respostas) {
    const char* alertas = ZelvaroFramework_Alertas();
    publica(saida + SUFIXO_ALERTAS, alertas != nullptr ? alertas : "");
    publica(saida, respostas.dump());
}

// The roles:
// "emite": THREADS threads issue until each is refused (or has issued
//   LIMITE_POR_THREAD documents), the refusals so far counted in SAIDA +
//   ".recusas"; the answers go to SAIDA as a JSON array, then the
//   process kills itself: nothing it kept in memory outlives it.
// "um": issues one document, its answer to SAIDA, and exits.
// "segura": issues one document, its answer to SAIDA + ".primeira",
//   waits for the signal, issues two more, writes the three answers to SAIDA and waits
//   for the signal again (the test kills it).
// "inicia": starts the library (the start runs the recovery), writes
//   SAIDA and waits for the signal to exit.
// "falhas": THREADS threads issue DOCUMENTOS documents each while the
//   writes FALHAS names fail; the answers go to SAIDA, the alerts to SAIDA
//   + ".alertas"; then the process exits, or with FIM "morre" kills itself.
// "apartado": issues one document while every write of a settlement into
//   the process's own file fails (with AVULSA "falha", into a file of
//   their own too) and a call waits 2 s at most for the numbering lock;
//   the answer to SAIDA, the alerts to SAIDA + ".alertas"; then the
//   process exits, or with FIM "morre" kills itself.
// "dono": THREADS threads issue DOCUMENTOS documents each while every
//   write of a settlement into the process's own file fails; once each
//   thread issued all but its last, SAIDA + ".penultimos" is made, and the
//   last ones wait for SAIDA + ".ultimos"; the answers go to SAIDA, the
//   alerts to SAIDA + ".alertas"; then the process waits for the signal
//   and exits.
// "parada": starts the library; the start's recovery stops right after it
//   listed the owners' files, the numbering lock held, makes SAIDA +
//   ".listou" and goes on at the signal; then the alerts to SAIDA +
//   ".alertas", SAIDA, and the process exits.
TEST(NumeracaoProcesso, DISABLED_Papel) {
    const char* papel = std::getenv(VAR_PAPEL);
    const char* base = std::getenv(VAR_BASE);
    const char* saida = std::getenv(VAR_SAIDA);
    ASSERT_TRUE(papel != nullptr && base != nullptr && saida != nullptr) << "run by the tests of this file only";
    const std::string sinal = std::string(saida) + SUFIXO_SINAL;
    const std::string p = papel;
    if (p == "parada") {
        // Only the first recovery stops: later ones (the worker's) go on.
        static std::atomic<bool> parou{false};
        DiarioNumeracao::defineDepoisDaListagem([listou = std::string(saida) + SUFIXO_LISTOU, sinal] {
            if (parou.exchange(true)) return;
            publica(listou, "");
            if (!espera_arquivo(sinal, 120s)) ADD_FAILURE() << "the recovery was never let go on";
        });
    }
    ASSERT_EQ(ZelvaroFramework_ConfigurarDirectorio(base), 1);
    const std::string doc = documento();
    if (p == "parada") {
        publica_desfecho(saida, json::array());
    } else if (p == "emite") {
        const int threads = std::atoi(std::getenv(VAR_THREADS));
        std::mutex m;
        json respostas = json::array();
        int recusas = 0;
        std::vector<std::thread> caixas;
        for (int t = 0; t < threads; ++t)
            caixas.emplace_back([&] {
                for (int i = 0; i < LIMITE_POR_THREAD; ++i) {
                    const std::string r = ZelvaroFramework_Emitir(doc.c_str(), nullptr);
                    const bool recusada = r.find(RECUSA_DISCO_CHEIO) != std::string::npos;
                    {
                        std::lock_guard g(m);
                        respostas.push_back(r);
                        if (recusada) publica(std::string(saida) + SUFIXO_RECUSAS, std::to_string(++recusas));
                    }
                    if (recusada) break;
                }
            });
        for (auto& c : caixas) c.join();
        publica(saida, respostas.dump());
        ::kill(::getpid(), SIGKILL);
    } else if (p == "um") {
        publica(saida, json::array({ZelvaroFramework_Emitir(doc.c_str(), nullptr)}).dump());
    } else if (p == "segura") {
        const std::string primeira = ZelvaroFramework_Emitir(doc.c_str(), nullptr);
        publica(std::string(saida) + SUFIXO_PRIMEIRA, primeira);
        json respostas = json::array({primeira});
        ASSERT_TRUE(espera_arquivo(sinal, 120s));
        for (int i = 0; i < 2; ++i) respostas.push_back(ZelvaroFramework_Emitir(doc.c_str(), nullptr));
        std::filesystem::remove(sinal);
        publica(saida, respostas.dump());
        ASSERT_TRUE(espera_arquivo(sinal, 60s));
    } else if (p == "inicia") {
        publica(saida, "");
        ASSERT_TRUE(espera_arquivo(sinal, 60s));
        const char* alertas = ZelvaroFramework_Alertas();
        publica(std::string(saida) + SUFIXO_ALERTAS, alertas != nullptr ? alertas : "");
    } else if (p == "apartado") {
        const bool avulsaFalha = std::string(std::getenv(VAR_AVULSA)) == "falha";
        ReservaNumeroNF::defineEsperaMaxima(2s);
        DiarioNumeracao::defineFalhaDaEscrita([avulsaFalha](DiarioNumeracao::Escrita escrita) {
            if (escrita == DiarioNumeracao::Escrita::dono) return EIO;
            return escrita == DiarioNumeracao::Escrita::avulsa && avulsaFalha ? EIO : 0;
        });
        publica_desfecho(saida, json::array({ZelvaroFramework_Emitir(doc.c_str(), nullptr)}));
        if (std::string(std::getenv(VAR_FIM)) == "morre") ::kill(::getpid(), SIGKILL);
    } else if (p == "falhas") {
        const int threads = std::atoi(std::getenv(VAR_THREADS));
        const int documentos = std::atoi(std::getenv(VAR_DOCUMENTOS));
        const std::string falhas = std::getenv(VAR_FALHAS);
        const int primeira = std::stoi(falhas.substr(0, falhas.find(':')));
        const int quantas = std::stoi(falhas.substr(falhas.find(':') + 1));
        DiarioNumeracao::defineFalhaDaEscrita([primeira, quantas](DiarioNumeracao::Escrita) {
            const int k = ++escritas_falhas;
            if (k < primeira || (quantas != 0 && k >= primeira + quantas)) return 0;
            ++escritas_recusadas;
            return EIO;
        });
        const json respostas = emite_em_caixas(threads, documentos, doc);
        publica(std::string(saida) + SUFIXO_RECUSADAS, std::to_string(escritas_recusadas.load()));
        publica_desfecho(saida, respostas);
        const char* fim = std::getenv(VAR_FIM);
        if (fim != nullptr && std::string(fim) == "morre") ::kill(::getpid(), SIGKILL);
    } else if (p == "dono") {
        const int threads = std::atoi(std::getenv(VAR_THREADS));
        const int documentos = std::atoi(std::getenv(VAR_DOCUMENTOS));
        DiarioNumeracao::defineFalhaDaEscrita(
            [](DiarioNumeracao::Escrita escrita) { return escrita == DiarioNumeracao::Escrita::dono ? EIO : 0; });
        // Each till's last document waits until the test lets it go.
        std::atomic<int> antesDoUltimo{0};
        const json respostas = emite_em_caixas(threads, documentos, doc, [&](int i) {
            if (i != documentos - 1) return true;
            if (++antesDoUltimo == threads) publica(std::string(saida) + SUFIXO_PENULTIMOS, "");
            if (espera_arquivo(std::string(saida) + SUFIXO_ULTIMOS, 120s)) return true;
            ADD_FAILURE() << "the last documents were never let go";
            return false;
        });
        publica_desfecho(saida, respostas);
        ASSERT_TRUE(espera_arquivo(sinal, 120s));
    } else {
        FAIL() << "unknown role " << p;
    }
}

// A process of this program in one role, ended within a bounded time.
class Processo {
public:
    Processo(const std::string& papel, const std::string& base, int threads = 1,
             std::map<std::string, std::string> extras = {})
        : saida_(pasta_ / "saida") {
        extras[VAR_PAPEL] = papel;
        extras[VAR_BASE] = base;
        extras[VAR_THREADS] = std::to_string(threads);
        extras[VAR_SAIDA] = saida_;
        pid_ = kit::inicia_este_programa("NumeracaoProcesso.DISABLED_Papel", extras, true, pasta_ / "erros");
    }
    ~Processo() {
        if (pid_ > 0 && !estado_) {
            ::kill(pid_, SIGKILL);
            termina(5s);
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& saida() const { return saida_; }
    void sinaliza() const { kit::escreve_arquivo(saida_ + SUFIXO_SINAL, ""); }
    // The answer to its first document, once it came (role "segura").
    std::optional<std::string> primeira() const {
        if (!kit::existe(saida_ + SUFIXO_PRIMEIRA)) return std::nullopt;
        return kit::le_arquivo(saida_ + SUFIXO_PRIMEIRA);
    }
    // The alerts it listed (role "falhas").
    std::string alertas() const { return kit::le_arquivo(saida_ + SUFIXO_ALERTAS); }
    // How many of its writes were made to fail while it issued (role "falhas").
    int escritasRecusadas() const { return std::stoi(kit::le_arquivo(saida_ + SUFIXO_RECUSADAS)); }
    // Its documents refused so far (role "emite").
    int recusas() const {
        const std::string arquivo = saida_ + SUFIXO_RECUSAS;
        return kit::existe(arquivo) ? std::stoi(kit::le_arquivo(arquivo)) : 0;
    }
    // Its status once it ended, killed when it has not by `limite`.
    int termina(std::chrono::seconds limite) {
        if (estado_) return *estado_;
        const auto prazo = std::chrono::steady_clock::now() + limite;
        int estado = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &estado, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) return -1;
            if (std::chrono::steady_clock::now() > prazo) {
                ADD_FAILURE() << "process " << pid_ << " did not end in time; killed";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &estado, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        estado_ = estado;
        kit::Termino fim;
        fim.estado = estado;
        fim.erros = kit::le_arquivo(pasta_ / "erros");
        EXPECT_FALSE(fim.relatorioSanitizador()) << fim.descricao();
        return estado;
    }
    // Killed now: nothing it kept in memory outlives it.
    int mata() {
        if (!estado_) ::kill(pid_, SIGKILL);
        return termina(10s);
    }
    // What it wrote on standard error (for a failure message).
    std::string erros() const { return kit::le_arquivo(pasta_ / "erros").substr(0, 4000); }
    // Its answers, once it wrote them.
    std::vector<std::string> respostas() const {
        const json j = json::parse(kit::le_arquivo(saida_), nullptr, false);
        std::vector<std::string> r;
        if (j.is_array())
            for (const auto& s : j) r.push_back(s.get<std::string>());
        return r;
    }

private:
    kit::PastaTemporaria pasta_;
    std::string saida_;
    pid_t pid_ = -1;
    std::optional<int> estado_;
};

bool saiu_bem(int estado) { return WIFEXITED(estado) && WEXITSTATUS(estado) == 0; }

// ---------------------------------------------------------------- reading what the processes left

// The number in a CDC (digits 18 to 24).
std::uint32_t numero_do_cdc(const std::string& cdc) {
    return cdc.size() == 44 ? static_cast<std::uint32_t>(std::stoul(cdc.substr(17, 7))) : 0;
}

struct Resposta {
    bool aceita = false;  // the service's 100
    bool recusadaDiscoCheio = false;
    std::string cdc;
};
Resposta le_resposta(const std::string& texto) {
    Resposta r;
    r.recusadaDiscoCheio = texto.find(RECUSA_DISCO_CHEIO) != std::string::npos;
    const json j = json::parse(texto, nullptr, false);
    if (!j.is_object() || !j.contains("ListadoDocumentos") || !j["ListadoDocumentos"].is_array() ||
        j["ListadoDocumentos"].empty())
        return r;
    const json& recibo = j["ListadoDocumentos"][0];
    if (recibo.contains("NumCDC") && recibo["NumCDC"].is_string()) r.cdc = recibo["NumCDC"];
    r.aceita = recibo.contains("RetornosZelvaro") && recibo["RetornosZelvaro"].is_array() &&
               !recibo["RetornosZelvaro"].empty() && recibo["RetornosZelvaro"][0].value("CodRetorno", "") == "100" &&
               !r.cdc.empty();
    return r;
}

// The end of a process that issued one document (killed once told, or
// exiting): its answer, when it was told 100; test failures otherwise.
std::optional<Resposta> termina_aceito(Processo& p, bool morto) {
    using namespace std::chrono_literals;
    const int estado = p.termina(120s);
    if (morto)
        EXPECT_TRUE(WIFSIGNALED(estado) && WTERMSIG(estado) == SIGKILL) << "status " << estado << p.erros();
    else
        EXPECT_TRUE(saiu_bem(estado)) << "status " << estado << "\n" << p.erros();
    const std::vector<std::string> respostas = p.respostas();
    EXPECT_EQ(respostas.size(), 1u) << p.erros();
    if (respostas.size() != 1) return std::nullopt;
    Resposta r = le_resposta(respostas[0]);
    EXPECT_TRUE(r.aceita) << respostas[0];
    if (!r.aceita) return std::nullopt;
    return r;
}

// The journal of unsettled numbers as another process reads it.
using kit::Diario;
using kit::le_diario;
constexpr std::size_t PREFIXO = kit::PREFIXO_DIARIO;

// The process id an owner's record names ("<pid>-<moment>.<sequence>").
pid_t pid_do_id(const std::string& id) { return static_cast<pid_t>(std::atol(id.c_str())); }

// The numbers whose discard or cancellation has been stored or sent, by
// what they name: cancelled CDCs and discarded numbers.
struct Cobertos {
    std::set<std::string> cancelados;
    std::set<std::uint32_t> descartados;
    void anota(const std::string& identidade) {
        if (identidade.rfind("cancelamento ", 0) == 0) cancelados.insert(identidade.substr(13));
        if (identidade.rfind("inutilizacao ", 0) != 0) return;
        const json faixa = json::parse(identidade.substr(13), nullptr, false);
        auto numero = [&](const char* chave) -> std::uint32_t {
            if (!faixa.is_object() || !faixa.contains(chave)) return 0;
            const json& v = faixa[chave];
            if (v.is_string()) return static_cast<std::uint32_t>(std::stoul(v.get<std::string>()));
            return v.get<std::uint32_t>();
        };
        for (std::uint32_t n = numero("NumDocumentoInicial"); n != 0 && n <= numero("NumDocumentoFinal"); ++n)
            descartados.insert(n);
    }
};
Cobertos cobertos(const std::string& pendentes, const kit::ServicoLocal& servico) {
    Cobertos c;
    for (const auto& [identidade, n] : kit::identidades_pendentes(pendentes)) c.anota(identidade);
    for (const auto& [identidade, lancamento] : servico.livro()) c.anota(identidade);
    return c;
}

// ---------------------------------------------------------------- the environment

// A home, a registry root and a base folder of their own; with a size, a
// small file system of its own mounted where the numbering journal lives
// (the registry root: the user's store), the base folder on it too or
// apart. Mounting needs root: montado() says whether it worked.
class AmbienteNumeracao {
public:
    explicit AmbienteNumeracao(const char* tamanho = nullptr, bool baseNoDisco = false)
        : home_("HOME", casa_.caminho()), xdg_("XDG_CONFIG_HOME", std::nullopt), disco_(casa_ / "disco"),
          registro_("ZFW_REGISTRO", disco_ + "/registro"),
          base_(baseNoDisco ? disco_ + "/base" : casa_ / "base") {
        std::filesystem::create_directories(disco_);
        if (tamanho == nullptr) return;
        const std::string opcoes = std::string("size=") + tamanho + ",mode=0700";
        montado_ = ::mount("tmpfs", disco_.c_str(), "tmpfs", 0, opcoes.c_str()) == 0;
    }
    ~AmbienteNumeracao() {
        if (montado_) ::umount2(disco_.c_str(), MNT_DETACH);
    }
    bool montado() const { return montado_; }
    const std::string& base() const { return base_; }
    std::string pendentes() const { return base_ + "/DocPendentes"; }
    std::string loja() const { return disco_ + "/registro/usuario/SOFTWARE/KESTOVA/RegistrosPY"; }
    std::string diario() const { return loja() + "/.zfwnumeracao/diario"; }
    // The numbers taken and not settled: in the journal, and in no owner's
    // file (where a settlement goes when the journal's lock is busy).
    std::map<std::string, std::uint32_t> naoLiquidados() const {
        std::map<std::string, std::uint32_t> abertos = le_diario(diario()).naoLiquidados;
        const std::string donos = loja() + "/.zfwnumeracao/donos";
        for (const std::string& nome : kit::lista(donos))
            for (const std::string& id : kit::liquidados_no_dono(donos + "/" + nome)) abertos.erase(id);
        return abertos;
    }
    std::string travaNumeracao() const { return loja() + "/.zfwnumeracao.trava"; }
    kit::ServicoLocal& servico() { return servico_; }

    // The sample tables and per-state configuration, and the settings
    // that point the library at the stand-in (an answer may take a minute).
    void preparaBase() {
        std::filesystem::create_directories(base_);
        for (const char* t : teste_api::TABELAS) kit::escreve_arquivo(base_ + "/" + t, kit::amostra(t));
        kit::escreve_arquivo(base_ + "/configura.xml", kit::amostra("configura.xml"));
        Configuracao c;
        servico_.apontaConfiguracao(c);
        std::string cfg;
        for (const auto& e : c.entradas()) cfg += e.chave + "=" + e.valor + "\r\n";
        kit::escreve_arquivo(base_ + "/zelvaroframework.cfg",
                             cfg + "LOG_NIVEL=1\r\nWS_TIMEOUT_CONEXION=10\r\nWS_TIMEOUT_RECEPCION=60\r\n");
    }

    // Fills the file system to its last page.
    void enche() {
        const int fd = ::open((disco_ + "/.enchimento").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string bloco(4096, 'x');
        while (::write(fd, bloco.data(), bloco.size()) > 0) {
        }
        ::close(fd);
    }
    void libera() { std::filesystem::remove(disco_ + "/.enchimento"); }
    std::uint64_t livre() const {
        struct statvfs s {};
        return ::statvfs(disco_.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize : 0;
    }

private:
    kit::PastaTemporaria casa_;
    kit::VariavelAmbiente home_;
    kit::VariavelAmbiente xdg_;
    std::string disco_;
    kit::VariavelAmbiente registro_;
    std::string base_;
    kit::ServicoLocal servico_;
    bool montado_ = false;
};

// Rewrites the journal (no process numbering meanwhile) with its valid
// records, then the series' highest number padded with blanks so that
// `folga` zero bytes after it end the file on a page boundary: the file
// system then has no room in the journal's last page beyond its size, and
// `folga` is all the room the journal has once the disk is full.
void deixa_folga(const std::string& caminho, std::size_t folga) {
    const Diario d = le_diario(caminho);
    ASSERT_FALSE(d.serie.empty()) << "the journal holds no taken number";
    const std::string registro = "{\"t\":\"H\",\"s\":\"" + d.serie + "\",\"n\":" + std::to_string(d.maior);
    std::size_t linha = PREFIXO + registro.size() + 2;
    const std::size_t pagina = 4096;
    const std::size_t fim = (d.fimValido + linha + folga + pagina - 1) / pagina * pagina;
    linha = fim - folga - d.fimValido;
    std::uint64_t cadeia = d.cadeia;
    const std::string h =
        kit::linha_diario(cadeia, registro + std::string(linha - PREFIXO - registro.size() - 2, ' ') + "}");
    ASSERT_EQ(h.size(), linha);
    const std::string texto = d.texto.substr(0, d.fimValido) + h + std::string(folga, '\0');
    const int fd = ::open(caminho.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, texto.data(), texto.size()), static_cast<ssize_t>(texto.size()));
    ::close(fd);
    const Diario depois = le_diario(caminho);
    ASSERT_EQ(depois.texto.size() - depois.fimValido, folga);
    ASSERT_EQ(depois.texto.size() % pagina, 0u);
}

// ---------------------------------------------------------------- full disk

// The next start: a process starts the library on the base folder (its
// start runs the recovery of what dead processes left unsettled) and ends.
// The recovery may run behind the start: the process is let go once the
// journal shows nothing unsettled of a process that is gone (or after 20 s,
// when the recovery cannot cover it). The alerts it listed at the end.
std::string proxima_partida(const AmbienteNumeracao& a) {
    Processo p("inicia", a.base());
    EXPECT_TRUE(espera_arquivo(p.saida(), 120s)) << p.erros();
    auto deMortos = [&] {
        std::size_t n = 0;
        for (const auto& [id, numero] : a.naoLiquidados()) n += pid_do_id(id) != p.pid() ? 1 : 0;
        return n;
    };
    const auto prazo = std::chrono::steady_clock::now() + 20s;
    while (deMortos() != 0 && std::chrono::steady_clock::now() < prazo) std::this_thread::sleep_for(20ms);
    p.sinaliza();
    EXPECT_TRUE(saiu_bem(p.termina(60s))) << p.erros();
    return kit::existe(p.saida() + SUFIXO_ALERTAS) ? p.alertas() : std::string();
}

// The numbers an alert list names as voided by a recovery ("Numero N da
// serie ... anulado ao recuperar").
std::set<std::uint32_t> numeros_anulados(const std::string& alertas) {
    static const std::regex padrao("Numero ([0-9]+) da serie [A-Za-z0-9]+ anulado ao recuperar");
    std::set<std::uint32_t> numeros;
    for (std::sregex_iterator it(alertas.begin(), alertas.end(), padrao), fim; it != fim; ++it)
        numeros.insert(static_cast<std::uint32_t>(std::stoul((*it)[1].str())));
    return numeros;
}

// The same from the whole text of each alert, or of each line of the log
// (which begins "numero"), with the CDC whose cancellation it says is
// pending ("" when none): "Numero N da serie S anulado ao recuperar:
// nenhuma liquidacao gravada; inutilizacao e cancelamento do CDC C
// pendentes".
std::map<std::uint32_t, std::string> anulados(const std::string& texto) {
    static const std::regex padrao("[Nn]umero ([0-9]+) da serie [A-Za-z0-9]+ anulado ao recuperar: nenhuma liquidacao "
                                   "gravada; inutilizacao (e cancelamento (do CDC ([0-9]{44}) )?pendentes|pendente)");
    std::map<std::uint32_t, std::string> numeros;
    for (std::sregex_iterator it(texto.begin(), texto.end(), padrao), fim; it != fim; ++it)
        numeros[static_cast<std::uint32_t>(std::stoul((*it)[1].str()))] = (*it)[4].str();
    return numeros;
}

// What the processes logged in the base folder (its daily files).
std::string log_da_base(const AmbienteNumeracao& a) {
    std::string texto;
    for (const std::string& nome : kit::lista(a.base()))
        if (nome.rfind("zelvarofrmwrk", 0) == 0) texto += kit::le_arquivo(a.base() + "/" + nome);
    return texto;
}

struct Caso {
    const char* nome;
    // The journal's room (file size past its valid records) with the disk
    // full; UM_REGISTRO: one taken number's record and half its settlement.
    std::size_t folga;
    int threads;
    bool baseNoDisco;  // the base folder (pending store, log) on the full disk too
};
constexpr std::size_t UM_REGISTRO = SIZE_MAX;

struct Figuras {
    int aceitos = 0, recusados = 0, outros = 0;
    int canceladosNoInicio = 0, canceladosNoFim = 0;
    std::size_t naoLiquidados = 0;
};

// One document issued by a process of its own, which then exits.
Resposta emite_um(const AmbienteNumeracao& a) {
    Processo p("um", a.base());
    EXPECT_TRUE(saiu_bem(p.termina(120s))) << p.erros();
    const auto r = p.respostas();
    EXPECT_EQ(r.size(), 1u);
    if (r.size() != 1u) return {};
    const Resposta resposta = le_resposta(r[0]);
    EXPECT_TRUE(resposta.aceita) << r[0];
    return resposta;
}

// Issues the series' first number with room (the journal, the series'
// value and the folders are there before the disk fills), leaves the
// journal `folga` bytes of room and fills the disk. The first number (0
// when it failed).
std::uint32_t enche_deixando_folga(AmbienteNumeracao& a, std::size_t folga) {
    const std::uint32_t primeiro = numero_do_cdc(emite_um(a).cdc);
    if (primeiro == 0) return 0;
    const Diario inicial = le_diario(a.diario());
    EXPECT_TRUE(inicial.naoLiquidados.empty());
    EXPECT_GT(inicial.linhaT, 0u);
    if (folga == UM_REGISTRO) folga = inicial.linhaT + inicial.linhaS / 2;
    deixa_folga(a.diario(), folga);
    if (::testing::Test::HasFatalFailure()) return 0;
    a.enche();
    EXPECT_EQ(a.livre(), 0u);
    const Diario d = le_diario(a.diario());
    EXPECT_EQ(d.texto.size() - d.fimValido, folga);
    return primeiro;
}

Figuras roda(const Caso& caso) {
    Figuras f;
    AmbienteNumeracao a(caso.baseNoDisco ? "4m" : "1m", caso.baseNoDisco);
    EXPECT_TRUE(a.montado());
    if (!a.montado()) return f;
    a.preparaBase();
    if (caso.threads > 1) a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(50ms));

    const std::uint32_t primeiro = enche_deixando_folga(a, caso.folga);
    if (primeiro == 0) return f;

    // Issuing until refused, then killed.
    std::set<std::string> aceitos;
    std::set<std::uint32_t> numerosAceitos;
    pid_t emissor = 0;
    {
        Processo p("emite", a.base(), caso.threads);
        emissor = p.pid();
        const int estado = p.termina(300s);
        EXPECT_TRUE(WIFSIGNALED(estado) && WTERMSIG(estado) == SIGKILL) << "status " << estado << "\n" << p.erros();
        for (const std::string& texto : p.respostas()) {
            const Resposta r = le_resposta(texto);
            if (r.aceita) {
                ++f.aceitos;
                EXPECT_TRUE(aceitos.insert(r.cdc).second) << "CDC handed out twice: " << r.cdc;
                EXPECT_TRUE(numerosAceitos.insert(numero_do_cdc(r.cdc)).second) << "number handed out twice: " << r.cdc;
            } else if (r.recusadaDiscoCheio) {
                ++f.recusados;
            } else {
                ++f.outros;
                ADD_FAILURE() << "neither accepted nor refused for want of room: " << texto;
            }
        }
    }
    EXPECT_GE(f.recusados, caso.threads) << "every thread issues until it is refused";
    // Every accepted number was settled by the process that was told 100.
    {
        const std::map<std::string, std::uint32_t> abertos = a.naoLiquidados();
        f.naoLiquidados = abertos.size();
        for (const auto& [id, numero] : abertos) {
            EXPECT_EQ(numerosAceitos.count(numero), 0u)
                << "accepted number " << numero << " left unsettled (" << id << ")";
            EXPECT_EQ(pid_do_id(id), emissor) << id;
        }
    }

    // The next start, on the full disk: its recovery covers what the dead
    // process left unsettled (nothing that was accepted).
    auto contaCancelados = [&] {
        const Cobertos c = cobertos(a.pendentes(), a.servico());
        int n = 0;
        for (const std::string& cdc : aceitos)
            if (c.cancelados.count(cdc) != 0 || c.descartados.count(numero_do_cdc(cdc)) != 0) ++n;
        return n;
    };
    proxima_partida(a);
    f.canceladosNoInicio = contaCancelados();

    // No gap among the accepted (none was handed out twice, above).
    std::uint32_t ultimo = primeiro;
    for (std::uint32_t n : numerosAceitos) EXPECT_EQ(n, ++ultimo) << "gap before number " << n;
    // Room again: the numbers refused are the next ones handed out.
    a.libera();
    EXPECT_EQ(numero_do_cdc(emite_um(a).cdc), ultimo + 1) << "the number after the last one accepted";
    f.canceladosNoFim = contaCancelados();
    EXPECT_EQ(f.canceladosNoInicio, 0);
    EXPECT_EQ(f.canceladosNoFim, 0);
    return f;
}

// A disk full to the last page, with the journal's room set exactly (0 to
// 4 KiB, and one taken number's record with half its settlement), one
// caller thread, or 16 against a service that takes 50 ms: the process
// issues until it is refused and is killed; the next start covers nothing
// accepted, and once there is room the next number follows the last one
// accepted. With the base folder apart the pending store has room, so a
// wrong cancellation would be stored at the next start; with it on the
// same disk it would be stored once the room is back.
TEST(NumeracaoDiscoCheio, AceitoNuncaCanceladoERecusadoVemDepois) {
    {
        AmbienteNumeracao sonda("1m");
        if (!sonda.montado()) GTEST_SKIP() << "no file system of its own can be mounted here (not root)";
    }
    const Caso casos[] = {
        {"room 0", 0, 1, false},
        {"room 16", 16, 1, false},
        {"room 60", 60, 1, false},
        {"room 200", 200, 1, false},
        {"room of one record and half its settlement", UM_REGISTRO, 1, false},
        {"room 4 KiB", 4096, 1, false},
        {"room 0", 0, 16, false},
        {"room 16", 16, 16, false},
        {"room 60", 60, 16, false},
        {"room 200", 200, 16, false},
        {"room of one record and half its settlement", UM_REGISTRO, 16, false},
        {"room 4 KiB", 4096, 16, false},
        {"room 4 KiB, base folder on the full disk", 4096, 1, true},
        {"room 4 KiB, base folder on the full disk", 4096, 16, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(std::string(caso.nome) + ", " + std::to_string(caso.threads) + " thread(s)");
        const Figuras f = roda(caso);
        if (::testing::Test::HasFatalFailure()) return;
        std::cout << "[ figures  ] " << caso.nome << ", " << caso.threads << " thread(s): told 100 " << f.aceitos
                  << ", refused (disk full) " << f.recusados << ", other " << f.outros << ", unsettled after the kill "
                  << f.naoLiquidados << ", accepted and cancelled/discarded after the next start "
                  << f.canceladosNoInicio << ", after room came back " << f.canceladosNoFim << "\n";
    }
}

// A process killed on a full disk while its numbers wait at the service:
// each was taken with the room its settlement needs, so the next start
// covers every one of them (its discard and cancellation stored, its
// settlement written in the full journal), and once there is room the
// next number follows them. 16 threads, 4 KiB of room, the base folder
// apart.
TEST(NumeracaoDiscoCheio, MortoComNumerosNoServicoTemTodosCobertos) {
    constexpr int THREADS = 16;
    AmbienteNumeracao a("1m");
    if (!a.montado()) GTEST_SKIP() << "no file system of its own can be mounted here (not root)";
    a.preparaBase();
    const std::uint32_t primeiro = enche_deixando_folga(a, 4096);
    ASSERT_NE(primeiro, 0u);
    // Every document that gets a number waits at the service.
    a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(300s));
    std::set<std::uint32_t> emVoo;
    {
        Processo p("emite", a.base(), THREADS);
        // Until each thread is refused or waits at the service with its number.
        auto pronto = [&] {
            emVoo.clear();
            for (const auto& [id, numero] : le_diario(a.diario()).naoLiquidados)
                if (pid_do_id(id) == p.pid()) emVoo.insert(numero);
            return !emVoo.empty() && p.recusas() + emVoo.size() == THREADS && kit::emissoes(a.servico()) == 1 + emVoo.size();
        };
        const auto prazo = std::chrono::steady_clock::now() + 120s;
        while (!pronto() && std::chrono::steady_clock::now() < prazo) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(pronto()) << emVoo.size() << " numbers taken, " << p.recusas() << " refused, " << kit::emissoes(a.servico())
                              << " documents at the service\n"
                              << p.erros();
        p.mata();
    }
    a.servico().liberaPendentes();
    std::uint32_t esperado = primeiro + 1;
    for (std::uint32_t n : emVoo) EXPECT_EQ(n, esperado++) << "gap before number " << n;

    const std::string alertas = proxima_partida(a);
    EXPECT_TRUE(le_diario(a.diario()).naoLiquidados.empty()) << "a covered number is settled in the journal";
    const Cobertos c = cobertos(a.pendentes(), a.servico());
    EXPECT_EQ(c.descartados, emVoo);
    EXPECT_EQ(numeros_anulados(alertas), emVoo) << "a voided number is named by no alert of the start";
    std::set<std::uint32_t> cancelados;
    for (const std::string& cdc : c.cancelados) cancelados.insert(numero_do_cdc(cdc));
    EXPECT_EQ(cancelados, emVoo);
    // Each alert names the CDC whose cancellation is pending, and so does
    // the log's line, which outlives the alert.
    std::map<std::uint32_t, std::string> porNumero;
    for (const std::string& cdc : c.cancelados) porNumero[numero_do_cdc(cdc)] = cdc;
    EXPECT_EQ(anulados(alertas), porNumero) << alertas;
    EXPECT_EQ(anulados(log_da_base(a)), porNumero);

    a.libera();
    EXPECT_EQ(numero_do_cdc(emite_um(a).cdc), primeiro + emVoo.size() + 1);
    std::cout << "[ figures  ] killed with " << emVoo.size() << " numbers at the service and "
              << (THREADS - emVoo.size()) << " refused: " << c.descartados.size() << " discarded, "
              << cancelados.size() << " cancelled\n";
}

// ---------------------------------------------------------------- a neighbour writes the journal anew

// Appends to the journal, under the numbering lock, numbers taken and
// settled by a process long gone (a busy day's journal), chained on from
// its valid records, until they end past `ate` bytes: the journal is then
// large and mostly settled, and the next process to write it writes it anew.
void acrescenta_liquidados(const AmbienteNumeracao& a, std::size_t ate) {
    const int trava = ::open(a.travaNumeracao().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(trava, 0);
    const auto prazo = std::chrono::steady_clock::now() + 30s;
    while (::flock(trava, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > prazo) {
            ::close(trava);
            FAIL() << "the numbering lock stayed taken";
        }
        std::this_thread::sleep_for(5ms);
    }
    const Diario d = le_diario(a.diario());
    std::string linhas;
    std::uint64_t cadeia = d.cadeia;
    auto poe = [&](const std::string& registro) { linhas += kit::linha_diario(cadeia, registro); };
    const std::string base = json(a.base()).dump();
    for (int k = 1; d.fimValido + linhas.size() < ate; ++k) {
        const std::string id = "0-0." + std::to_string(k);
        poe("{\"t\":\"T\",\"id\":\"" + id + "\",\"s\":\"" + d.serie + "\",\"n\":" + std::to_string(d.maior) +
            ",\"b\":" + base + "}");
        poe("{\"t\":\"S\",\"id\":\"" + id + "\"}");
    }
    const int fd = ::open(a.diario().c_str(), O_WRONLY | O_CLOEXEC);
    const bool escrito = fd >= 0 && ::pwrite(fd, linhas.data(), linhas.size(), static_cast<off_t>(d.fimValido)) ==
                                        static_cast<ssize_t>(linhas.size());
    if (fd >= 0) ::close(fd);
    ::close(trava);
    ASSERT_TRUE(escrito);
}

struct stat dados_de(const std::string& caminho) {
    struct stat s {};
    EXPECT_EQ(::stat(caminho.c_str(), &s), 0) << caminho;
    return s;
}

// A process keeps the journal open with a number of its own unsettled (its
// document at the service, whose answer waits) while another process
// starts, finds the journal large and mostly settled, writes it anew and
// issues. Then the first one's answer comes: its settlement, and the
// records and settlements of the two documents it issues next, land in the
// journal that stands; killed, it leaves nothing unsettled, and the next
// start stores no discard and no cancellation.
TEST(NumeracaoCompactacao, VizinhoLiquidaEEmiteNoDiarioReescrito) {
    AmbienteNumeracao a;
    a.preparaBase();
    std::set<std::string> aceitos;
    auto confere = [&](const std::vector<std::string>& respostas, std::size_t quantas) {
        EXPECT_EQ(respostas.size(), quantas);
        for (const std::string& texto : respostas) {
            const Resposta r = le_resposta(texto);
            EXPECT_TRUE(r.aceita) << texto;
            if (r.aceita) {
                EXPECT_TRUE(aceitos.insert(r.cdc).second) << "CDC handed out twice: " << r.cdc;
            }
        }
    };
    aceitos.insert(emite_um(a).cdc);

    // The neighbour's first document waits at the service (until released).
    a.servico().programa(kit::CAMINHO_EMISSAO_FW,
                         {kit::RespostaRoteirizada::lenta(120s), kit::RespostaRoteirizada::padrao()});
    Processo vizinho("segura", a.base());
    std::string idVizinho;
    {
        const auto prazo = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < prazo) {
            for (const auto& [id, numero] : le_diario(a.diario()).naoLiquidados)
                if (pid_do_id(id) == vizinho.pid()) idVizinho = id;
            if (!idVizinho.empty() && kit::emissoes(a.servico()) >= 2) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_FALSE(idVizinho.empty()) << "the neighbour took no number\n" << vizinho.erros();
    ASSERT_GE(kit::emissoes(a.servico()), 2u) << "the neighbour's document did not reach the service";
    const struct stat antes = dados_de(a.diario());

    acrescenta_liquidados(a, 320u << 10);
    ASSERT_GE(static_cast<std::uint64_t>(dados_de(a.diario()).st_size), 320u << 10);

    // Another process starts and issues: it writes the journal anew.
    aceitos.insert(emite_um(a).cdc);
    const struct stat reescrito = dados_de(a.diario());
    ASSERT_NE(reescrito.st_ino, antes.st_ino) << "the journal was not written anew";
    EXPECT_LT(reescrito.st_size, 256 << 10);
    ASSERT_EQ(le_diario(a.diario()).naoLiquidados.count(idVizinho), 1u) << "the neighbour's number is carried over";

    // The neighbour's answer comes: its caller is told once the settlement
    // is in the journal that stands. Then it issues two more.
    a.servico().liberaPendentes();
    ASSERT_TRUE(espera_arquivo(vizinho.saida() + SUFIXO_PRIMEIRA, 120s)) << vizinho.erros();
    EXPECT_TRUE(le_resposta(vizinho.primeira().value_or("")).aceita) << vizinho.primeira().value_or("");
    EXPECT_EQ(le_diario(a.diario()).naoLiquidados.count(idVizinho), 0u) << "its settlement is not in the journal";
    vizinho.sinaliza();
    ASSERT_TRUE(espera_arquivo(vizinho.saida(), 120s)) << vizinho.erros();
    confere(vizinho.respostas(), 3);
    vizinho.mata();

    // Its three numbers, taken and settled, in the journal that stands.
    const Diario d = le_diario(a.diario());
    EXPECT_EQ(dados_de(a.diario()).st_ino, reescrito.st_ino);
    std::map<std::string, int> tomados, liquidados;
    for (const kit::LinhaDiario& l : d.linhas) {
        const json& r = l.registro;
        const std::string id = r.value("id", "");
        if (pid_do_id(id) != vizinho.pid()) continue;
        if (r.value("t", "") == "T") ++tomados[id];
        if (r.value("t", "") == "S") ++liquidados[id];
    }
    EXPECT_EQ(tomados.size(), 3u);
    for (const auto& [id, n] : tomados) {
        EXPECT_EQ(n, 1) << id;
        EXPECT_EQ(liquidados[id], 1) << id << " taken and not settled in the journal";
    }
    EXPECT_TRUE(d.naoLiquidados.empty());

    // The next start covers nothing.
    proxima_partida(a);
    const Cobertos c = cobertos(a.pendentes(), a.servico());
    for (const std::string& cdc : c.cancelados)
        ADD_FAILURE() << "cancelled: number " << numero_do_cdc(cdc) << ", " << cdc;
    for (std::uint32_t n : c.descartados) ADD_FAILURE() << "discarded: number " << n;
    EXPECT_EQ(aceitos.size(), 5u);
}

// ---------------------------------------------------------------- a neighbour stopped with the lock

// A neighbour stopped in a debugger (SIGSTOP) holds the numbering lock,
// longer than any wait of the library, while a process's document is at
// the service. Its acceptance comes: the caller is told 100 without
// waiting for the lock, the process exits, and after the neighbour is
// gone the next start cancels and discards nothing.
TEST(NumeracaoVizinhoParado, AceitoComATravaPresaNuncaECancelado) {
    AmbienteNumeracao a;
    a.preparaBase();
    a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(120s));
    Processo emissor("um", a.base());
    // A document reaches the service with its number taken and saved.
    ASSERT_TRUE(kit::aguarda_emissoes(a.servico(), 1, 120s)) << "the document did not reach the service\n"
                                                               << emissor.erros();

    // The neighbour takes the numbering lock and is stopped holding it.
    int canal[2];
    ASSERT_EQ(::pipe2(canal, O_CLOEXEC), 0);
    const pid_t vizinho = ::fork();
    ASSERT_GE(vizinho, 0);
    if (vizinho == 0) {
        const int fd = ::open(a.travaNumeracao().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(canal[1], "t", 1) != 1) ::_exit(2);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ::close(canal[1]);
    char c = 0;
    const bool travou = ::read(canal[0], &c, 1) == 1;
    ::close(canal[0]);
    // Left behind by a failure, it is killed.
    struct Mata {
        pid_t pid;
        ~Mata() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } mata{vizinho};
    ASSERT_TRUE(travou) << "the neighbour could not take the numbering lock";

    const auto liberado = std::chrono::steady_clock::now();
    a.servico().liberaPendentes();
    EXPECT_TRUE(saiu_bem(emissor.termina(120s))) << emissor.erros();
    const auto demorou = std::chrono::steady_clock::now() - liberado;
    const std::vector<std::string> respostas = emissor.respostas();
    ASSERT_EQ(respostas.size(), 1u);
    const Resposta r = le_resposta(respostas[0]);
    ASSERT_TRUE(r.aceita) << respostas[0];
    const std::uint32_t numero = numero_do_cdc(r.cdc);
    // Told and ended well inside the wait for the lock (30 s).
    EXPECT_LT(demorou, 15s);
    for (const auto& [id, n] : a.naoLiquidados())
        EXPECT_NE(n, numero) << "the accepted number is settled nowhere (" << id << ")";

    // The neighbour goes; the next start.
    ::kill(vizinho, SIGKILL);
    ::waitpid(vizinho, nullptr, 0);
    mata.pid = 0;
    proxima_partida(a);
    const Cobertos cobertosDepois = cobertos(a.pendentes(), a.servico());
    EXPECT_EQ(cobertosDepois.cancelados.count(r.cdc), 0u) << "the accepted sale was cancelled";
    EXPECT_EQ(cobertosDepois.descartados.count(numero), 0u) << "the accepted number was discarded";
    std::cout << "[ figures  ] neighbour stopped with the lock: told "
              << (r.aceita ? "100" : "other") << " and ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(demorou).count()
              << " ms after the acceptance was released; cancelled at the next start "
              << cobertosDepois.cancelados.count(r.cdc) << ", discarded " << cobertosDepois.descartados.count(numero)
              << "\n";
}

// ---------------------------------------------------------------- failing writes

// The numbers an alert list names as settled nowhere ("Numero N da serie
// ...: destino conhecido e liquidacao nao gravada ...").
std::set<std::uint32_t> numeros_alertados(const std::string& alertas) {
    static const std::regex padrao("Numero ([0-9]+) da serie [A-Za-z0-9]+: destino conhecido e liquidacao nao gravada");
    std::set<std::uint32_t> numeros;
    for (std::sregex_iterator it(alertas.begin(), alertas.end(), padrao), fim; it != fim; ++it)
        numeros.insert(static_cast<std::uint32_t>(std::stoul((*it)[1].str())));
    return numeros;
}

// The writes of the journal and of the owners' files fail with EIO from
// the k-th on: three of them (a device that comes back) or every one (a
// device that keeps failing), with one caller thread or eight, the
// process exiting normally or killed once its documents are done. After a
// brief failure the next start cancels no document whose caller was told
// 100; with a device that keeps failing, every number told 100 that is
// still unsettled was named by an alert before the process ended (the
// next start then covers it: a limit of the library).
TEST(NumeracaoEscritasFalhando, AceitoNuncaCanceladoOuAvisado) {
    struct Caso {
        const char* nome;
        int threads;
        int documentos;  // per thread
        int primeira;    // the first write that fails
        int quantas;     // 0: every one from then on
        bool morre;
    };
    const Caso casos[] = {
        {"brief, 1 thread, exits", 1, 12, 8, 3, false},
        {"brief, 1 thread, killed", 1, 12, 8, 3, true},
        {"brief, 8 threads, exits", 8, 6, 30, 3, false},
        {"brief, 8 threads, killed", 8, 6, 30, 3, true},
        {"persistent, 1 thread, exits", 1, 12, 8, 0, false},
        {"persistent, 1 thread, killed", 1, 12, 8, 0, true},
        {"persistent, 8 threads, exits", 8, 6, 30, 0, false},
        {"persistent, 8 threads, killed", 8, 6, 30, 0, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        AmbienteNumeracao a;
        a.preparaBase();
        if (caso.threads > 1) a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(20ms));
        std::set<std::string> aceitos;
        std::set<std::uint32_t> numerosAceitos;
        int outras = 0;
        std::set<std::uint32_t> abertosAceitos;
        std::set<std::uint32_t> alertados;
        int recusadas = 0;
        {
            Processo p("falhas", a.base(), caso.threads,
                       {{VAR_DOCUMENTOS, std::to_string(caso.documentos)},
                        {VAR_FALHAS, std::to_string(caso.primeira) + ":" + std::to_string(caso.quantas)},
                        {VAR_FIM, caso.morre ? "morre" : "sai"}});
            const int estado = p.termina(300s);
            if (caso.morre)
                EXPECT_TRUE(WIFSIGNALED(estado) && WTERMSIG(estado) == SIGKILL) << "status " << estado << p.erros();
            else
                EXPECT_TRUE(saiu_bem(estado)) << "status " << estado << "\n" << p.erros();
            const std::vector<std::string> respostas = p.respostas();
            EXPECT_EQ(respostas.size(), static_cast<std::size_t>(caso.threads * caso.documentos));
            for (const std::string& texto : respostas) {
                const Resposta r = le_resposta(texto);
                if (!r.aceita) {
                    ++outras;
                    continue;
                }
                EXPECT_TRUE(aceitos.insert(r.cdc).second) << "CDC handed out twice: " << r.cdc;
                EXPECT_TRUE(numerosAceitos.insert(numero_do_cdc(r.cdc)).second) << r.cdc;
            }
            for (const auto& [id, numero] : a.naoLiquidados())
                if (pid_do_id(id) == p.pid() && numerosAceitos.count(numero) != 0) abertosAceitos.insert(numero);
            alertados = numeros_alertados(p.alertas());
            recusadas = p.escritasRecusadas();
        }
        EXPECT_FALSE(aceitos.empty());
        // A failed write may leave no trace (another road took what it
        // carried); that it happened is the process's own count.
        EXPECT_GT(recusadas, 0) << "no write failed";
        if (caso.quantas != 0) {
            EXPECT_TRUE(abertosAceitos.empty()) << "told 100 and left unsettled: " << *abertosAceitos.begin();
        }
        for (std::uint32_t n : abertosAceitos)
            EXPECT_EQ(alertados.count(n), 1u) << "number " << n << " told 100, left unsettled and named by no alert";

        proxima_partida(a);
        const Cobertos c = cobertos(a.pendentes(), a.servico());
        int cancelados = 0;
        for (const std::string& cdc : aceitos)
            if (c.cancelados.count(cdc) != 0 || c.descartados.count(numero_do_cdc(cdc)) != 0) ++cancelados;
        if (caso.quantas != 0) {
            EXPECT_EQ(cancelados, 0);
        }
        std::cout << "[ figures  ] " << caso.nome << ": writes failed " << recusadas << ", told 100 " << aceitos.size()
                  << ", other answers " << outras << ", told 100 and unsettled at the end " << abertosAceitos.size()
                  << " (named by an alert " << alertados.size()
                  << "), told 100 and cancelled or discarded at the next start " << cancelados << "\n";
    }
}

// Only the writes of settlements into the processes' own files fail,
// every one. Four processes of two threads issue on one series (a
// settlement goes to its process's own file when another process holds
// the numbering lock: their first 39 documents each find it so now and
// then); the last document of every thread is answered while this
// program holds the numbering lock, as a neighbour would, and the
// processes are told to exit meanwhile (the lock is let go once they all
// ended, or after about a second). A settlement its own file does not
// take goes to the journal, the call (or the exit) waiting for the lock
// within its bounds: no number told 100 is left unsettled or named by an
// alert, and the next start cancels none.
TEST(NumeracaoEscritasFalhando, SoODonoFalhandoAceitoNuncaCancelado) {
    constexpr int PROCESSOS = 4;
    constexpr int THREADS = 2;
    constexpr int DOCUMENTOS = 40;  // per thread
    AmbienteNumeracao a;
    a.preparaBase();
    std::vector<std::unique_ptr<Processo>> processos;
    for (int i = 0; i < PROCESSOS; ++i)
        processos.push_back(std::make_unique<Processo>(
            "dono", a.base(), THREADS, std::map<std::string, std::string>{{VAR_DOCUMENTOS, std::to_string(DOCUMENTOS)}}));
    for (const auto& p : processos)
        ASSERT_TRUE(espera_arquivo(p->saida() + SUFIXO_PENULTIMOS, 300s)) << p->erros();

    // The last documents wait at the service, their numbers taken.
    const std::size_t antes = kit::emissoes(a.servico());
    a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(120s));
    for (const auto& p : processos) kit::escreve_arquivo(p->saida() + SUFIXO_ULTIMOS, "");
    ASSERT_TRUE(kit::aguarda_emissoes(a.servico(), antes + PROCESSOS * THREADS, 120s))
        << "the last documents did not reach the service";

    {
        // The neighbour holds the numbering lock while the answers come and
        // the processes are told to exit.
        std::optional<kit::TravaDeOutro> vizinho;
        vizinho.emplace(a.travaNumeracao(), kit::TravaDeOutro::Tipo::arquivo, 30s);
        ASSERT_TRUE(vizinho->travada()) << "the numbering lock stayed taken";
        a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::padrao());
        a.servico().liberaPendentes();
        auto todos = [&](const std::function<bool(const Processo&)>& condicao) {
            for (const auto& p : processos)
                if (!condicao(*p)) return false;
            return true;
        };
        auto responderam = [](const Processo& p) { return kit::existe(p.saida()); };
        auto terminou = [](const Processo& p) {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == p.pid();
        };
        auto espera = [&](const std::function<bool(const Processo&)>& condicao) {
            const auto ate = std::chrono::steady_clock::now() + 500ms;
            while (!todos(condicao) && std::chrono::steady_clock::now() < ate) std::this_thread::sleep_for(5ms);
        };
        espera(responderam);
        for (const auto& p : processos) p->sinaliza();
        espera(terminou);
    }

    std::set<std::string> aceitos;
    std::set<std::uint32_t> numerosAceitos;
    int outras = 0;
    std::set<std::uint32_t> alertados;
    for (const auto& p : processos) {
        EXPECT_TRUE(saiu_bem(p->termina(60s))) << p->erros();
        for (const std::string& texto : p->respostas()) {
            const Resposta r = le_resposta(texto);
            if (!r.aceita) {
                ++outras;
                ADD_FAILURE() << "not accepted: " << texto;
                continue;
            }
            EXPECT_TRUE(aceitos.insert(r.cdc).second) << "CDC handed out twice: " << r.cdc;
            EXPECT_TRUE(numerosAceitos.insert(numero_do_cdc(r.cdc)).second) << r.cdc;
        }
        for (std::uint32_t n : numeros_alertados(p->alertas())) alertados.insert(n);
    }
    EXPECT_EQ(aceitos.size(), static_cast<std::size_t>(PROCESSOS * THREADS * DOCUMENTOS));
    std::size_t abertosAceitos = 0;
    for (const auto& [id, numero] : a.naoLiquidados()) {
        if (numerosAceitos.count(numero) == 0) continue;
        ++abertosAceitos;
        ADD_FAILURE() << "number " << numero << " told 100 and left unsettled (" << id << ")";
    }
    for (std::uint32_t n : alertados) ADD_FAILURE() << "number " << n << " named as settled nowhere";

    proxima_partida(a);
    const Cobertos c = cobertos(a.pendentes(), a.servico());
    int cancelados = 0;
    for (const std::string& cdc : aceitos)
        if (c.cancelados.count(cdc) != 0 || c.descartados.count(numero_do_cdc(cdc)) != 0) ++cancelados;
    EXPECT_EQ(cancelados, 0);
    std::cout << "[ figures  ] owners' files failing, " << PROCESSOS << " processes of " << THREADS
              << " threads exiting: told 100 " << aceitos.size() << ", other answers " << outras
              << ", told 100 and unsettled after the exits " << abertosAceitos << ", named by an alert "
              << alertados.size() << ", told 100 and cancelled or discarded at the next start " << cancelados
              << "\n";
}

// A process whose own file of settlements fails for good has its document
// accepted while a neighbour holds the numbering lock past the call's
// bound (2 s here); the process exits, or is killed, before the lock is
// let go. The settlement goes into a file of its own: the caller is told
// 100, no alert says it is settled nowhere, and the next start cancels and
// discards nothing. Only when that file cannot be written either (a disk
// that takes no write) is the number left open, named by an alert before
// the process ends; the next start then voids it (a limit of the library)
// and names it in an alert of its own.
TEST(NumeracaoEscritasFalhando, DonoFalhandoETravaPresaAlemDoPrazoNuncaCancelado) {
    struct Caso {
        const char* nome;
        bool avulsaFalha;
        bool morre;
    };
    const Caso casos[] = {
        {"a file of its own taken, exits", false, false},
        {"a file of its own taken, killed", false, true},
        {"no write taken, exits", true, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        AmbienteNumeracao a;
        a.preparaBase();
        a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(120s));
        Processo p("apartado", a.base(), 1,
                   {{VAR_AVULSA, c.avulsaFalha ? "falha" : "grava"}, {VAR_FIM, c.morre ? "morre" : "sai"}});
        ASSERT_TRUE(kit::aguarda_emissoes(a.servico(), 1, 120s)) << "the document did not reach the service\n"
                                                                   << p.erros();

        // The neighbour holds the numbering lock from before the answer
        // until after the process ended.
        std::optional<kit::TravaDeOutro> vizinho;
        vizinho.emplace(a.travaNumeracao(), kit::TravaDeOutro::Tipo::arquivo, 30s);
        ASSERT_TRUE(vizinho->travada()) << "the numbering lock stayed taken";
        a.servico().liberaPendentes();
        const std::optional<Resposta> aceita = termina_aceito(p, c.morre);
        ASSERT_TRUE(aceita.has_value());
        const Resposta& r = *aceita;
        const std::uint32_t numero = numero_do_cdc(r.cdc);
        const bool aberto = [&] {
            for (const auto& [id, n] : a.naoLiquidados())
                if (n == numero) return true;
            return false;
        }();
        const bool alertado = numeros_alertados(p.alertas()).count(numero) != 0;
        EXPECT_EQ(aberto, c.avulsaFalha) << "settled on disk";
        EXPECT_EQ(alertado, c.avulsaFalha) << "named as settled nowhere";

        vizinho.reset();
        const std::string alertas = proxima_partida(a);
        const Cobertos cob = cobertos(a.pendentes(), a.servico());
        const bool cancelado = cob.cancelados.count(r.cdc) != 0;
        const bool descartado = cob.descartados.count(numero) != 0;
        EXPECT_EQ(cancelado, c.avulsaFalha) << "cancelled at the next start";
        EXPECT_EQ(descartado, c.avulsaFalha) << "discarded at the next start";
        // The alert, and the log's line that outlives it, name the CDC.
        std::map<std::uint32_t, std::string> anulado;
        if (c.avulsaFalha) anulado[numero] = r.cdc;
        EXPECT_EQ(anulados(alertas), anulado) << alertas;
        EXPECT_EQ(anulados(log_da_base(a)), anulado);
        std::cout << "[ figures  ] owner's file failing, lock held past the bound, " << c.nome << ": told 100, "
                  << (aberto ? "left open" : "settled") << ", named as settled nowhere " << alertado
                  << ", cancelled at the next start " << cancelado << ", discarded " << descartado
                  << ", voided numbers alerted " << numeros_anulados(alertas).size() << "\n";
    }
}

// ---------------------------------------------------------------- a recovery stopped after its listing

// A process's document waits at the service while another process starts:
// its recovery lists the owners' files, the process's among them, and is
// stopped there (a debugger, SIGSTOP) with the numbering lock, past the
// call's bound (2 s here). The acceptance comes; the process's own file of
// settlements fails, so the settlement goes into a file of their own, the
// caller is told 100 and the process exits (or is killed). Then the
// recovery goes on: it takes the dead process's claim and reads the file
// linked after its listing before it covers anything. Nothing is voided,
// the journal holds the settlement, and after the next start no file of
// the process is left.
TEST(NumeracaoRecuperacaoParada, LiquidadoAParteDepoisDaListagemNuncaCancelado) {
    struct Caso {
        const char* nome;
        bool morre;
    };
    const Caso casos[] = {
        {"the process exits", false},
        {"the process is killed once told", true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        AmbienteNumeracao a;
        a.preparaBase();
        const std::string donos = a.loja() + "/.zfwnumeracao/donos";
        a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::lenta(120s));
        Processo p("apartado", a.base(), 1, {{VAR_AVULSA, "grava"}, {VAR_FIM, c.morre ? "morre" : "sai"}});
        ASSERT_TRUE(kit::aguarda_emissoes(a.servico(), 1, 120s)) << "the document did not reach the service\n"
                                                                   << p.erros();

        Processo recuperador("parada", a.base());
        ASSERT_TRUE(espera_arquivo(recuperador.saida() + SUFIXO_LISTOU, 120s)) << recuperador.erros();
        const std::size_t listados = kit::lista(donos).size();

        a.servico().liberaPendentes();
        const std::optional<Resposta> aceita = termina_aceito(p, c.morre);
        ASSERT_TRUE(aceita.has_value());
        const Resposta& r = *aceita;
        const std::uint32_t numero = numero_do_cdc(r.cdc);
        ASSERT_EQ(kit::lista(donos).size(), listados + 1) << "no file of its own linked after the listing";
        for (const auto& [id, n] : a.naoLiquidados()) ASSERT_NE(n, numero) << "told 100 and settled nowhere";

        recuperador.sinaliza();
        EXPECT_TRUE(saiu_bem(recuperador.termina(120s))) << recuperador.erros();
        const std::string alertas = recuperador.alertas();
        const Cobertos cob = cobertos(a.pendentes(), a.servico());
        const bool cancelado = cob.cancelados.count(r.cdc) != 0;
        const bool descartado = cob.descartados.count(numero) != 0;
        EXPECT_FALSE(cancelado) << "the sale told 100 was cancelled";
        EXPECT_FALSE(descartado) << "the number told 100 was discarded";
        EXPECT_EQ(numeros_anulados(alertas), std::set<std::uint32_t>{}) << alertas;
        bool abertoNoDiario = false;
        for (const auto& [id, n] : le_diario(a.diario()).naoLiquidados) abertoNoDiario |= n == numero;
        EXPECT_FALSE(abertoNoDiario) << "the recovery did not write the settlement into the journal";

        // The next start takes the file of its own away: the journal holds what it says.
        proxima_partida(a);
        const Cobertos depois = cobertos(a.pendentes(), a.servico());
        EXPECT_EQ(depois.cancelados.count(r.cdc), 0u);
        EXPECT_EQ(depois.descartados.count(numero), 0u);
        EXPECT_EQ(kit::lista(donos), std::vector<std::string>{});
        std::cout << "[ figures  ] recovery stopped after its listing, " << c.nome << ": told 100, cancelled "
                  << cancelado << ", discarded " << descartado << ", voided numbers alerted "
                  << numeros_anulados(alertas).size() << "\n";
    }
}

}  // namespace
