/*
 * Runs one worker thread per printer that takes jobs from a queue. For each job it builds a fresh
 * driver from the current configuration, waits for the device to be ready, sends either driver
 * commands plus raw bytes or model-converted bytes, and lets the driver confirm the outcome before
 * destroying it. The queue, the busy flags, the configuration, the model and the failure record
 * share one mutex; the atomic stop flag is also passed to drivers and waits. A process-wide
 * counter holds how many printers have queued or in-flight work. Each printer adds to it once when
 * it becomes busy and removes itself when its queue drains or when para runs.
 */
#include "printing/impressora.h"

#include "core/alertas.h"
#include "core/log.h"
#include "core/texto.h"
#include "platform/relogio.h"
#include "printing/conversao_modelo.h"
#include "printing/drivers/espera.h"
#include "printing/drivers/fabrica_driver.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace {

// One unit per busy printer (ocupada_ true), not per job.
std::atomic<std::int32_t> g_emAndamento{0};

// Decrements without going below zero; the compare-exchange retries when another thread changed
// the value in between, and at 0 it does nothing.
void baixa_em_andamento() {
    std::int32_t v = g_emAndamento.load();
    while (v > 0 && !g_emAndamento.compare_exchange_weak(v, v - 1)) {
    }
}

bool comeca_com(const std::string& s, std::string_view prefixo) { return s.compare(0, prefixo.size(), prefixo) == 0; }

}  // namespace

std::int32_t impressoesEmAndamento() { return g_emAndamento.load(); }

Impressora::Impressora(std::string nome, FabricaDriver fabrica)
    : nome_(std::move(nome)), fabrica_(fabrica ? std::move(fabrica) : FabricaDriver(cria_driver)) {
    thread_ = std::thread([this] { ThreadImprime(); });
}

Impressora::~Impressora() { para(); }

// The flags are set under the lock so the worker's wait predicate sees them. Jobs still queued
// after the join are reported as not printed, and the printer's share of the global counter is
// returned at most once. A second call finds nothing left to do.
void Impressora::para() {
    {
        std::lock_guard<std::mutex> t(mutex_);
        ativa_ = false;
        parada_ = true;
    }
    sinal_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::deque<std::unique_ptr<TrabalhoImpressao>> restantes;
    bool estavaOcupada = false;
    {
        std::lock_guard<std::mutex> t(mutex_);
        restantes.swap(fila_);
        estavaOcupada = std::exchange(ocupada_, false);
    }
    if (estavaOcupada) baixa_em_andamento();
    for (const auto& trabalho : restantes) registraNaoImpresso(*trabalho, "descartado ao encerrar");
    ociosa_.notify_all();
}

bool Impressora::aguardaFila(std::chrono::steady_clock::time_point limite) const {
    std::unique_lock<std::mutex> t(mutex_);
    // Idle means an empty queue and no job in progress; enviando_ covers a job already popped,
    // when the queue is empty but sending goes on. Returns false if the limit passes first.
    return ociosa_.wait_until(t, limite, [this] { return fila_.empty() && !enviando_; });
}

std::uint64_t Impressora::naoImpressos() const {
    std::lock_guard<std::mutex> t(mutex_);
    return naoImpressos_;
}

std::optional<std::string> Impressora::ultimaFalha() const {
    std::lock_guard<std::mutex> t(mutex_);
    return ultimaFalha_;
}

// The log and alert run outside the lock; only the counter and the last reason are updated under
// it.
void Impressora::registraNaoImpresso(const TrabalhoImpressao& trabalho, const std::string& motivo) {
    const char* documento = trabalho.documento.empty() ? "(sem nome)" : trabalho.documento.c_str();
    logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "Impressora %s - documento %s nao impresso: %s", nome_.c_str(), documento,
                      motivo.c_str());
    alertasGlobais().adiciona(0, "Impressora %s: documento %s nao impresso (%s)", nome_.c_str(), documento,
                              motivo.c_str());
    std::lock_guard<std::mutex> t(mutex_);
    ++naoImpressos_;
    ultimaFalha_ = motivo;
}

std::string Impressora::configuracao() const {
    std::lock_guard<std::mutex> t(mutex_);
    return configuracao_;
}

// Returns whether the text changed. Every job reads the configuration afresh, so the next job uses
// the new text.
bool Impressora::defineConfiguracao(const std::string& configuracao) {
    std::lock_guard<std::mutex> t(mutex_);
    if (configuracao == configuracao_) return false;
    configuracao_ = configuracao;
    return true;
}

std::optional<std::string> Impressora::layoutCFe() const {
    std::lock_guard<std::mutex> t(mutex_);
    return layoutCFe_;
}

void Impressora::defineLayoutCFe(const std::string& caminho) {
    std::lock_guard<std::mutex> t(mutex_);
    layoutCFe_ = caminho;
}

void Impressora::defineLayoutCFeC(const std::string& caminho) {
    std::lock_guard<std::mutex> t(mutex_);
    layoutCFeC_ = caminho;
}

std::optional<std::string> Impressora::modelo() const {
    std::lock_guard<std::mutex> t(mutex_);
    return modelo_;
}

std::size_t Impressora::naFila() const {
    std::lock_guard<std::mutex> t(mutex_);
    return fila_.size();
}

// After para, jobs are refused and reported as not printed. Only the first job of an idle printer
// increments the global counter.
bool Impressora::enfileira(std::unique_ptr<TrabalhoImpressao> trabalho) {
    if (!trabalho) return false;
    {
        std::unique_lock<std::mutex> t(mutex_);
        if (!ativa_) {
            t.unlock();
            registraNaoImpresso(*trabalho, "impressora encerrada");
            return false;
        }
        fila_.push_back(std::move(trabalho));
        if (!std::exchange(ocupada_, true)) g_emAndamento.fetch_add(1);
    }
    sinal_.notify_one();
    return true;
}

bool Impressora::pausa(std::chrono::milliseconds duracao) const { return pausa_interrompivel(duracao, &parada_); }

bool Impressora::prazoVencido(std::uint32_t prazo) const {
    // A stop counts as an expired deadline, so every wait bounded by a deadline also ends on
    // shutdown.
    return parada_.load() || plataforma::segundos_monotonicos() >= prazo;
}

std::chrono::milliseconds Impressora::restaAte(std::uint32_t prazo) {
    const std::uint32_t agora = plataforma::segundos_monotonicos();
    // A deadline at 100 s with the clock at 97 s leaves 3 s; a past deadline gives 0, never a
    // wrapped value.
    return std::chrono::seconds(prazo > agora ? prazo - agora : 0);
}

// The loop leaves on a stop even with jobs queued; para reports those afterwards.
void Impressora::ThreadImprime() {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ThreadImprime(%s) - Inicio", nome_.c_str());
    for (;;) {
        std::unique_ptr<TrabalhoImpressao> trabalho;
        {
            std::unique_lock<std::mutex> t(mutex_);
            sinal_.wait(t, [this] { return parada_.load() || !fila_.empty(); });
            if (parada_.load()) break;
            trabalho = std::move(fila_.front());
            fila_.pop_front();
            // Set under the same lock as the pop, so aguardaFila never sees an empty queue with
            // the job unaccounted for.
            enviando_ = true;
        }
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ThreadImprime(%s) - Buscando proximo layout", nome_.c_str());
        std::string motivo;
        bool impresso = false;
        try {
            impresso = enviaImpressora(*trabalho, &motivo);
        } catch (const std::exception&) {
            // The driver is dropped after an exception so the next job starts from a fresh one.
            driver_.reset();
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "ThreadImprime(%s) - Erro inesperado ao imprimir", nome_.c_str());
            motivo = "erro inesperado";
        }
        // Reported before the job stops counting as in progress: a caller
        // that waits for the printers finds the outcome already listed.
        if (!impresso) registraNaoImpresso(*trabalho, motivo);
        trabalho.reset();
        bool terminou = false;
        {
            std::lock_guard<std::mutex> t(mutex_);
            enviando_ = false;
            // The printer stays busy if more jobs arrived meanwhile; only the job that empties the
            // queue ends the busy state.
            if (fila_.empty()) terminou = std::exchange(ocupada_, false);
        }
        if (terminou) baixa_em_andamento();
        ociosa_.notify_all();
    }
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ThreadImprime(%s) - Fim", nome_.c_str());
}

bool Impressora::inicia(const std::string& configuracao) {
    driver_.reset();
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::inicia - %s", configuracao.c_str());
    // The previous driver is destroyed before the factory runs, so the old one releases the device
    // before the new one opens it.
    driver_ = fabrica_(configuracao, &parada_);
    return driver_ != nullptr;
}

// Sends a fixed three-byte request and gathers the reply for the time window, until a stop, until
// LIMITE_RESPOSTA bytes, or until a zero byte arrives. The model is stored only when something
// came back, so a silent printer is asked again on its next job.
void Impressora::identificaModelo() {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::identificaModelo - ini");
    static constexpr unsigned char GS_I_C[3] = {0x1D, 0x49, 0x43};
    driver_->escreve(GS_I_C, 3);
    // The reply may come in pieces; the write may already have drained
    // its first bytes into the driver's receive buffer.
    std::string resposta;
    unsigned char bloco[64];
    auto anexa = [&] {
        std::uint32_t n;
        bool veio = false;
        while (resposta.size() < LIMITE_RESPOSTA &&
               (n = driver_->le(bloco, static_cast<std::uint32_t>(std::min(sizeof bloco, LIMITE_RESPOSTA - resposta.size())))) > 0) {
            resposta.append(reinterpret_cast<const char*>(bloco), n);
            veio = true;
        }
        return veio;
    };
    anexa();
    const auto fim = std::chrono::steady_clock::now() + JANELA_IDENTIFICACAO;
    // A zero byte ends the model text: nothing behind it is used.
    while (std::chrono::steady_clock::now() < fim && !parada_.load() && resposta.size() < LIMITE_RESPOSTA &&
           resposta.find('\0') == std::string::npos) {
        driver_->recebe(10, 10, false, 0);
        if (!anexa()) plataforma::dorme(std::chrono::milliseconds(5));
    }
    if (!resposta.empty()) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::identificaModelo - resposta [%s]",
                          bytes_para_hex(resposta.data(), resposta.size()).c_str());
        std::lock_guard<std::mutex> t(mutex_);
        // Built from c_str, so the stored model stops at the first zero byte.
        modelo_ = std::string(resposta.c_str());
    }
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::identificaModelo - fim");
}

// One deadline, PRAZO_ENVIO_S seconds from now, bounds the readiness wait, the sending and the
// final confirmation together. Returns true when nothing failed, writing the reason into motivo
// otherwise.
bool Impressora::enviaImpressora(const TrabalhoImpressao& trabalho, std::string* motivo) {
    const auto* dados = trabalho.saida.data();
    const auto tamanho = static_cast<std::uint32_t>(trabalho.saida.size());
    // The length only: the bytes are the customer's receipt.
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::enviaImpressora - envia %u", tamanho);
    const std::string configuracao = this->configuracao();
    std::optional<std::string> falha;
    if (!inicia(configuracao)) {
        // "NULL" is a printer without a device: nothing is due.
        if (tipo_driver(configuracao) != TipoDriver::NENHUM) falha = "impressora sem dispositivo";
    } else {
        const std::uint32_t prazo = plataforma::segundos_monotonicos() + PRAZO_ENVIO_S;
        bool pronto = false;
        std::optional<std::string> impedimento;
        // Readiness is checked once a second; a stop ends both the loop and the pause.
        while (!prazoVencido(prazo)) {
            if ((pronto = driver_->estaPronto())) break;
            // A device that answered it will not come is not waited for.
            if ((impedimento = driver_->impedimento())) break;
            logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::enviaImpressora - aguardando detecta");
            if (!pausa(std::chrono::milliseconds(1000))) break;
        }
        if (!pronto) {
            // The reason is chosen in this order: a stop, then the driver's own impediment, then
            // the time-out.
            if (parada_.load()) falha = "interrompido ao encerrar";
            else if (impedimento) falha = std::move(impedimento);
            else falha = formata_texto("impressora nao ficou pronta em %u s", PRAZO_ENVIO_S);
        } else {
            const std::uint32_t caps = driver_->capacidades();
            const bool nomeiaModelo = configuracao.find("MODELO:") != std::string::npos ||
                                      configuracao.find("IMPRESORA:") != std::string::npos;
            // A model item on a driver that can neither play commands nor
            // take the raw job whole would print nothing: such a printer
            // takes the byte path.
            if (nomeiaModelo && (caps & (CAPACIDADE_COMANDOS | CAPACIDADE_BYTES)) != 0) {
                if (caps & CAPACIDADE_COMANDOS) {
                    // What a command returns is not the job's outcome: the
                    // driver tells at finalizaEnvio whether the device took
                    // the job.
                    for (const std::string& item : trabalho.comandos) {
                        if (parada_.load()) break;
                        const auto* bytes = reinterpret_cast<const unsigned char*>(item.data());
                        // The five bytes of "<bmp>" are skipped and the rest of the item is the
                        // bitmap; items with any other prefix are ignored.
                        if (comeca_com(item, "<bmp>")) driver_->imprimeBitmap(bytes + 5, item.size() - 5);
                        else if (comeca_com(item, "<cutterhalf>")) driver_->corta(1);
                        else if (comeca_com(item, "<cutter>")) driver_->corta(0);
                        else if (comeca_com(item, "<drawer>")) driver_->abreGaveta();
                    }
                }
                if ((caps & CAPACIDADE_BYTES) && !parada_.load()) driver_->escreve(dados, tamanho);
                const std::optional<std::string> fim = driver_->finalizaEnvio(restaAte(prazo));
                if (parada_.load()) falha = "interrompido ao encerrar";
                else if (fim) falha = fim;
            } else {
                // The model is asked for only while unknown, so once it is identified later jobs
                // skip the request.
                if (!modelo()) identificaModelo();
                const std::string m = modelo().value_or("");
                logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::converteDadosConformeModeloImpressora - %s",
                                  modelo() ? m.c_str() : "(null)");
                const std::vector<unsigned char> envio = converteDadosConformeModeloImpressora(dados, tamanho, m);
                std::size_t enviados = 0;
                // Sent in blocks of at most BLOCO_ESCRITA bytes: with a block of 4096 bytes, a
                // 10000-byte job goes as 4096, 4096 and 1808. A count above the block is held to
                // the block size, and a count of 0 makes no progress, so the loop retries until
                // the deadline.
                while (enviados != envio.size() && !prazoVencido(prazo)) {
                    const auto bloco = static_cast<std::uint32_t>(std::min<std::size_t>(BLOCO_ESCRITA, envio.size() - enviados));
                    const std::int32_t r = driver_->escreve(envio.data() + enviados, bloco);
                    if (r >= 0) {
                        enviados += std::min<std::uint32_t>(static_cast<std::uint32_t>(r), bloco);
                    } else {
                        logGlobal().grava(SAT, LOG_ERRO, NIVEL_2, "Impressora::enviaImpressora - Erro de envio");
                        // A driver that lost its device (a connection the
                        // printer closed) cannot carry the rest of the job.
                        if (!driver_->estaPronto() || !pausa(std::chrono::milliseconds(1000))) break;
                    }
                }
                // Written is not printed: the device says whether it took
                // every byte (a network printer may drop the connection
                // with the job in its buffers).
                const std::optional<std::string> fim = driver_->finalizaEnvio(restaAte(prazo));
                // An incomplete send is a failure even when the driver confirms, and the driver's
                // reason is appended, for example "envio incompleto (4096 de 10000 bytes):
                // <reason>".
                if (enviados != envio.size())
                    falha = parada_.load() ? std::string("interrompido ao encerrar")
                                           : formata_texto("envio incompleto (%zu de %zu bytes)", enviados, envio.size()) +
                                                 (fim ? ": " + *fim : std::string());
                else if (fim)
                    falha = fim;
            }
        }
    }
    // The driver is destroyed after every job, so each job opens or connects to the device again.
    driver_.reset();
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::enviaImpressora - finalizado");
    if (falha && motivo != nullptr) *motivo = *falha;
    return !falha;
}
