// The framework's life in a process: the one start, the background worker
// that re-sends pending documents, the change of base directory and the
// stop at unload.
#include "manager/gerente_documentos.h"
#include "service/cliente_http.h"
#include "service/token.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "core/alertas.h"
#include "core/arquivos.h"
#include "core/json_arvore.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/diario_numeracao.h"
#include "manager/comando.h"
#include "platform/relogio.h"
#include "platform/sistema.h"
#include "printing/impressora.h"

namespace {

constexpr const char* ARQUIVO_CONFIGURACAO = "$BASEDIR/zelvaroframework.cfg";
constexpr const char* ARQUIVO_UF = "$BASEDIR/configura.xml";
constexpr const char* VALOR_DIRETORIO = "diretorio";

const std::string& texto_versao() {
    static const auto* versao = new std::string(formata_texto("%02x.%02x.%02x", 1u, 2u, 9u));
    return *versao;
}

void registra(const char* texto) { logGlobal().grava(GER, LOG_INFO, NIVEL_2, "%s", texto); }

// Where the start works: the base directory already set, else the folder
// stored by an earlier change of directory, else "ZelvaroFWPY" in the
// user's home.
std::string escolhe_base() {
    std::string base = diretorio_base();
    if (!base.empty()) return base;
    if (auto guardado = pega_valor_registro(VALOR_DIRETORIO)) {
        std::string texto = *guardado;
        apara_texto(texto);
        if (!texto.empty()) return caminho_absoluto(texto);
    }
    return plataforma::pasta_usuario() + "/ZelvaroFWPY";
}

// An empty settings file where none exists, so that the folder shows where
// the settings go before any is stored.
void garante_arquivo_configuracao() {
    const std::string caminho = expande_basedir(ARQUIVO_CONFIGURACAO);
    const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void loga_arquivos_configuracao(const ConfiguracaoEmissao& cfg) {
    Log& log = logGlobal();
    if (existe_arquivo(expande_basedir(ARQUIVO_CONFIGURACAO))) {
        log.grava(GER, LOG_INFO, NIVEL_0, "########## Config. de parametros ##########");
        // Secrets masked.
        log.grava(GER, LOG_INFO, NIVEL_0, "zelvaroframework.cfg=[%s]", cfg.textoMascarado().c_str());
    }
    if (existe_arquivo(expande_basedir(ARQUIVO_UF))) {
        log.grava(GER, LOG_INFO, NIVEL_0, "########## Config. de parametros de emissao ##########");
        log.grava(GER, LOG_INFO, NIVEL_0, "configura.xml=[%s]", cfg.textoMascaradoUF().c_str());
    }
}

// Exit tears static objects down in the reverse order of their making,
// interleaved with the functions registered to run at exit. The libraries'
// process-wide state that the worker and the printers use (the JSON
// reader's processor dispatch, the HTTP and TLS libraries, the XML parser)
// is made before the stop is registered, so the stop runs while they are
// still whole.
void prepara_bibliotecas() {
    ArvoreJSON::leRapido("{\"a\":[1]}", 16);
    inicia_http();
    inicia_xml();
}

// How long the end of the process waits for exports in progress: first
// with their transfers running, then once transfers are cut short.
constexpr std::chrono::milliseconds ESPERA_EXPORTACOES{1500};
constexpr std::chrono::milliseconds ESPERA_APOS_INTERRUPCAO{500};
// How long it waits for the worker, counted with the exports' wait from
// the start of the stop, and at least a little once the exports' wait is
// over: a worker waiting for a lock another process holds (stopped in a
// debugger) is left behind, so the process still ends in about that time.
constexpr std::chrono::milliseconds ESPERA_FIM{2000};
constexpr std::chrono::milliseconds ESPERA_MINIMA_TRABALHADOR{250};
// How long, at least, the settlements that could not be written before
// may wait for the numbering lock another process holds (only when this
// process's own file does not take them), counted like the worker's wait.
constexpr std::chrono::milliseconds ESPERA_MINIMA_LIQUIDACOES{250};
// How long the start waits, in all, for pending folders another process
// holds (the numbering lock has its own short wait).
constexpr std::chrono::milliseconds ESPERA_PASTAS_INICIO{2000};

// Exports in progress on this thread that the wait at exit counts: a
// thread that calls exit inside one does not wait for itself.
thread_local int exportacoesDestaThread = 0;

// Threads at work in the library: exports in progress (but Version and
// Servico), counted before they touch anything and until they let go of
// everything, and the worker's passes.
std::atomic<int> trabalhando{0};
// Set in a forked child when, at the fork, another thread was at work in
// the library or a receipt was queued or printing; its own children keep
// it. Whatever that thread held (the library's locks, its start, the
// locks of libcurl, OpenSSL and libxml2) stays held for good in the copy,
// by a thread the child does not have: every export of the child returns
// its failure result at once, touching nothing.
std::atomic<bool> copiadoEmTrabalho{false};

// Runs in the child right after a fork, where only async-signal-safe
// calls are allowed: it reads and sets atomics.
void no_filho() {
    if (trabalhando.load() > 0 || impressoesEmAndamento() > 0) copiadoEmTrabalho.store(true);
}
// Registered as the library is loaded, before any export can run.
[[maybe_unused]] const bool filhoRegistrado = pthread_atfork(nullptr, nullptr, no_filho) == 0;

// A pass of the worker, counted as work in the library.
class PassagemEmCurso {
public:
    PassagemEmCurso() { trabalhando.fetch_add(1); }
    ~PassagemEmCurso() { trabalhando.fetch_sub(1); }
    PassagemEmCurso(const PassagemEmCurso&) = delete;
    PassagemEmCurso& operator=(const PassagemEmCurso&) = delete;
};

// At exit: exports that begin from now on return at once, and those in
// progress get a short while to end, their transfers still running; then
// a transfer in progress ends now (and they get a little more), the worker
// is stopped and waited for a little and the print queues drained. A call
// (or the worker) still running after that finds everything it uses in
// place: the process-wide objects, libcurl and libxml2 are never torn
// down, nor OpenSSL when the library set it up first. A forked child
// stops nothing: the worker and the printers it sees are its parent's.
// One forked while nothing was at work issues as a process of its own, so
// its exports get their wait and its settlements their try; one forked
// while another thread was at work never issued, and ends at once.
void para_no_fim() {
    GerenteDocumentos& g = gerenteGlobal();
    const bool copia = g.copiaDeOutroProcesso();
    if (copia && copiadoEmTrabalho.load()) return;
    const auto limite = std::chrono::steady_clock::now() + ESPERA_FIM;
    bool terminadas = g.esperaExportacoes(ESPERA_EXPORTACOES);
    interrompe_transferencias_http();
    if (!terminadas) terminadas = g.esperaExportacoes(ESPERA_APOS_INTERRUPCAO);
    if (!terminadas) registra("GerenteDocumentos::encerra - chamadas ainda em curso");
    // Settlements that could not be written when their documents' fates
    // were known get one more try: a number left unsettled would be
    // covered by the next start, though its document was answered.
    if (!DiarioNumeracao::liquidaAdiadas(
            std::max(limite, std::chrono::steady_clock::now() + ESPERA_MINIMA_LIQUIDACOES)))
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::encerra - liquidacoes de numeros nao gravadas");
    if (!copia) g.encerra(std::max(limite, std::chrono::steady_clock::now() + ESPERA_MINIMA_TRABALHADOR));
}

}  // namespace

// The worker's thread and the wait that unload cuts short.
class GerenteDocumentos::Trabalhador {
public:
    explicit Trabalhador(GerenteDocumentos& gerente)
        : thread_([this, &gerente] {
              gerente.verificaDocumentos(*this);
              std::lock_guard t(mutex_);
              terminou_ = true;
              cv_.notify_all();
          }) {}
    ~Trabalhador() { para(std::nullopt); }

    // False once the worker must stop.
    bool espera(std::chrono::milliseconds periodo) {
        std::unique_lock t(mutex_);
        return !cv_.wait_for(t, periodo, [this] { return parar_; });
    }
    // Asks the thread to stop and waits for it to end, until `prazo` when
    // given. False when it is left running, detached (stopped from its own
    // thread, as exit inside a pass does, or not done by the deadline):
    // this object must then outlive it.
    bool para(std::optional<std::chrono::steady_clock::time_point> prazo) {
        std::unique_lock t(mutex_);
        parar_ = true;
        cv_.notify_all();
        if (!thread_.joinable()) return true;
        const bool propria = thread_.get_id() == std::this_thread::get_id();
        if (propria || (prazo && !cv_.wait_until(t, *prazo, [this] { return terminou_; }))) {
            thread_.detach();
            return false;
        }
        t.unlock();
        thread_.join();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool parar_ = false;
    bool terminou_ = false;  // the thread's body has returned
    std::thread thread_;  // last: starts once the members above exist
};

// New tokens reach the settings through the process-wide manager's
// configuration change, as changes of the caller's do.
GerenteDocumentos::GerenteDocumentos() {
    define_aplicacao_tokens([](const Configuracao& c) { gerenteGlobal().aplicaConfiguracao(&c); });
}
GerenteDocumentos::~GerenteDocumentos() { encerra(); }

void GerenteDocumentos::inicia() {
    std::call_once(inicio_, [this] {
        // Pending folders another process holds (stopped, or stuck) keep
        // the first export waiting this long at most, in all.
        PrazoPastasPendentes pastas(ESPERA_PASTAS_INICIO);
        const std::string base = escolhe_base();
        plataforma::cria_pastas(base);
        configura_basedir(base.c_str());

        ConfiguracaoEmissao& cfg = configuracaoGlobal();
        cfg.defineArquivo(ARQUIVO_CONFIGURACAO);
        cfg.carregaArquivo();

        Log& log = logGlobal();
        log.ativa();
        log.fechaArquivo();
        log.configura(cfg);
        log.grava(GER, LOG_INFO, NIVEL_0, "########## Iniciando Zelvaro Framework ##########");
        log.grava(GER, LOG_INFO, NIVEL_0, "##########       Versao %s       ##########", texto_versao().c_str());

        cfg.carregaConfiguracaoUF(ARQUIVO_UF);
        loga_arquivos_configuracao(cfg);
        lista_registros();

        registra("GerenteDocumentos::inicia - inicio");
        abrePendentes();
        defineAplicacaoImpressoras([this](const Configuracao& c) { impressao_.configura(c); });
        impressao_.configura(cfg);
        instala_validade_certificado();
        marcaConsultas(CONSULTA_EMPRESA | CONSULTA_TOKEN | CONSULTA_TABELAS);
        // Numbers a process left unsettled when it died: their discards are
        // stored before the first export goes on, so a program that asks
        // once sees them. A lock another process keeps past the short
        // waits leaves the recovery due, to the worker's first pass.
        recuperaNumerosNaoLiquidados();
        registra("GerenteDocumentos::inicia - fim");

        {
            std::lock_guard t(mutexCiclo_);
            geracao_ = plataforma::geracao_do_processo();
            iniciado_ = true;
            trabalhador_ = std::make_unique<Trabalhador>(*this);
        }
        // Runs before the statics of the library die (at exit, or when the
        // library is unloaded): the worker stops first, then the printers.
        prepara_bibliotecas();
        std::atexit(para_no_fim);
        loga_estado_memoria();
    });
}

bool GerenteDocumentos::copiaDeOutroProcesso() const {
    return iniciado_.load() && geracao_.load() != plataforma::geracao_do_processo();
}

void GerenteDocumentos::encerra(std::optional<std::chrono::steady_clock::time_point> prazoTrabalhador) {
    // A forked child's worker and printers are its parent's, with no thread
    // here, and their locks and conditions stand as the fork found them:
    // nothing is waited for or torn down.
    if (copiaDeOutroProcesso()) {
        iniciado_ = false;
        return;
    }
    std::unique_ptr<Trabalhador> trabalhador;
    {
        std::lock_guard t(mutexCiclo_);
        if (!iniciado_.exchange(false)) return;
        trabalhador = std::move(trabalhador_);
    }
    if (trabalhador && !trabalhador->para(prazoTrabalhador)) {
        registra("GerenteDocumentos::encerra - trabalhador ainda em curso, deixado");
        // Its thread still uses it: kept for good.
        std::lock_guard t(mutexCiclo_);
        trabalhadorDeixado_ = trabalhador.release();
    }
    trabalhador.reset();  // its thread has ended
    impressao_.encerra(impressao_.esperaEncerramento());
}

void GerenteDocumentos::marcaRecuperacao(bool devida) {
    {
        std::lock_guard t(mutexRecuperacao_);
        recuperacaoDevida_ = devida;
    }
    fimRecuperacao_.notify_all();
}

bool GerenteDocumentos::esperaRecuperacao(std::chrono::milliseconds limite) {
    std::unique_lock t(mutexRecuperacao_);
    return fimRecuperacao_.wait_for(t, limite, [this] { return !recuperacaoDevida_; });
}

GerenteDocumentos::ExportacaoEmCurso::ExportacaoEmCurso() {
    // Counted first: a fork from now on finds this thread at work.
    trabalhando.fetch_add(1);
    if (copiadoEmTrabalho.load()) return;
    gerente_ = &gerenteGlobal();
    std::lock_guard t(gerente_->mutexExportacoes_);
    if (gerente_->esperandoExportacoes_) return;
    ++gerente_->exportacoes_;
    ++exportacoesDestaThread;
    contada_ = true;
}

GerenteDocumentos::ExportacaoEmCurso::~ExportacaoEmCurso() {
    if (contada_) {
        --exportacoesDestaThread;
        std::lock_guard t(gerente_->mutexExportacoes_);
        --gerente_->exportacoes_;
        if (gerente_->esperandoExportacoes_) gerente_->fimExportacao_.notify_all();
    }
    trabalhando.fetch_sub(1);
}

bool GerenteDocumentos::esperaExportacoes(std::chrono::milliseconds limite) {
    std::unique_lock t(mutexExportacoes_);
    esperandoExportacoes_ = true;
    const int proprias = exportacoesDestaThread;
    return fimExportacao_.wait_for(t, limite, [&] { return exportacoes_ <= proprias; });
}

bool GerenteDocumentos::configuraDiretorio(const char* diretorio) {
    Log& log = logGlobal();
    log.grava(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_ConfigurarDirectorio diretorio=%s",
              diretorio != nullptr ? diretorio : "(null)");
    // A folder that cannot hold the settings is refused before anything
    // changes: the base, the settings in use and the folder kept for later
    // processes stay as they were, and nothing starts.
    if (diretorio == nullptr || *diretorio == '\0') {
        log.grava(GER, LOG_ERRO, NIVEL_0, "configuraDiretorio - diretorio nao informado");
        return false;
    }
    // Kept absolute (here and in the registry): a relative folder would
    // follow the caller's working directory.
    const std::string pasta = caminho_absoluto(diretorio);
    if (!plataforma::cria_pastas(pasta) || !plataforma::pasta_gravavel(pasta)) {
        log.grava(GER, LOG_ERRO, NIVEL_0, "configuraDiretorio - diretorio nao pode ser criado nem gravado: %s",
                  pasta.c_str());
        return false;
    }
    configura_basedir(pasta.c_str());
    inicia();
    log.grava(GER, LOG_INFO, NIVEL_2, "configuraDiretorio - %s", pasta.c_str());

    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    {
        std::lock_guard t(mutex_);
        cfg.carregaArquivo();
        aplicaConfiguracao(nullptr);
        cfg.carregaConfiguracaoUF(ARQUIVO_UF);
    }
    cfg.salvaArquivo();
    garante_arquivo_configuracao();
    cfg.gravaConfiguracaoUF();
    log.fechaArquivo();
    marcaConsultas(CONSULTA_EMPRESA | CONSULTA_TOKEN | CONSULTA_TABELAS);
    if (!grava_valor_registro(VALOR_DIRETORIO, pasta))
        log.grava(GER, LOG_ERRO, NIVEL_0, "configuraDiretorio - diretorio nao gravado");
    return true;
}

void GerenteDocumentos::verificaDocumentos(Trabalhador& trabalhador) {
    while (iniciado_.load()) {
        {
            PassagemEmCurso passagem;
            passoVerificacao();
        }
        ++passes_;
        if (!trabalhador.espera(periodo_.load())) break;
    }
}

void GerenteDocumentos::passoVerificacao() {
    Log& log = logGlobal();
    const auto agora = static_cast<std::uint32_t>(plataforma::agora());
    registra("GerenteDocumentos::verificaDocumentos - ini");
    auto arma = [&] {
        const std::int32_t intervalo = configuracaoGlobal().pegaInteiro("TEMPO_VERIFICACION");
        proximaExecucao_ = agora + static_cast<std::uint32_t>(intervalo > 0 ? intervalo : 0);
    };
    // The recovery the start could not finish, or one that found the
    // numbering lock or a pending folder held: before anything is sent (a
    // pending run due now recovers first by itself). Left for the next
    // pass when the lock is still held.
    const bool execucaoDevida = proximaExecucao_ != 0 && proximaExecucao_ <= agora;
    if (!execucaoDevida && iniciado_.load() && !esperaRecuperacao(std::chrono::milliseconds::zero()))
        recuperaNumerosNaoLiquidados();
    if (proximaExecucao_ == 0) {
        registra("GerenteDocumentos::verificaDocumentos - inicializando temporizador");
        arma();
    } else if (proximaExecucao_ <= agora) {
        registra("GerenteDocumentos::verificaDocumentos - enviarDocumentosPendentes");
        TokenDaChamada token;
        processaPendentes(0);
        arma();
    }

    // Alerts raised before the first pass are printed once.
    if (alertasImpressos_.exchange(true)) return;
    const std::vector<Alerta> alertas = alertasGlobais().copia();
    if (alertas.empty()) return;
    std::string texto = "</reset></fontbold>Alertas do sistema :</reset></fontsmall>\n";
    for (const Alerta& a : alertas) {
        DataHora dh = a.criacao;
        texto += data_hora_iso(dh).texto + " : " + a.mensagem + "\n";
    }
    texto += "\n\n";
    for (int i = 0; i < 100 && impressoesEmAndamento() > 0 && iniciado_.load(); ++i)
        plataforma::dorme(std::chrono::milliseconds(100));
    if (impressoesEmAndamento() == 0) impressao_.imprimeLayout(texto, std::nullopt, nullptr, nullptr, "alertas");
    else log.grava(GER, LOG_ERRO, NIVEL_2, "GerenteDocumentos::verificaDocumentos - alertas nao impressos");
}
