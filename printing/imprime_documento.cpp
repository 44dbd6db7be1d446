/*
 * Keeps the configured printers, the default printer's name, the logo and the shutdown wait under
 * one mutex, and turns configuration entries into printers and settings. Receipts are rendered on
 * the caller's thread through the layout engine and the finished job is queued on one printer's
 * worker. The receipt calls (imprimeDE, imprimeNFSe, imprimeSAT) choose a layout file or the
 * engine's built-in layout, and all of them end in imprimeLayout. encerra takes the printers out
 * under the lock, can wait for their queues, stops them in parallel and keeps them alive in
 * encerradas_, so raw pointers handed out earlier stay valid.
 */
#include "printing/imprime_documento.h"

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/log.h"
#include "core/texto.h"
#include "printing/codificacao.h"

#include <algorithm>
#include <utility>

namespace {

// A name longer than LIMITE_NOME (63) keeps only its first 63 characters and is logged. Two names
// that share those 63 characters therefore select the same printer.
std::string nome_limitado(const std::string& nome) {
    if (nome.size() <= Impressora::LIMITE_NOME) return nome;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_0, "ImprimeDocumento - nome de impressora cortado em %zu caracteres: %s",
                      Impressora::LIMITE_NOME, nome.c_str());
    return nome.substr(0, Impressora::LIMITE_NOME);
}

struct EntradaLista {
    std::string nome;
    std::string valor;
};

// NAME=VALUE entries separated by ";" or line breaks, optionally in "<" ">".
std::vector<EntradaLista> le_lista(const std::string& valor) {
    // The value is parsed as a configuration text of its own. Each entry that has a value becomes
    // a pair of its short key and that value, and entries with no value are skipped.
    Configuracao lista;
    lista.carregaTexto(valor.c_str());
    std::vector<EntradaLista> r;
    for (int i = 0; i < lista.quantidade(); ++i) {
        const std::vector<Configuracao::Entrada> e = lista.entradas();
        if (std::optional<std::string> v = lista.pegaValorIndice(i)) r.push_back({e[static_cast<std::size_t>(i)].chaveCurta, *v});
    }
    return r;
}

// Traces the steps of imprimeLayout at level 2 of the APP log.
void log_app(const char* texto) { logGlobal().grava(APP, LOG_INFO, NIVEL_2, "%s", texto); }

}  // namespace

ImprimeDocumento::ImprimeDocumento(std::shared_ptr<MotorLayout> motor) : motor_(std::move(motor)) {}

ImprimeDocumento::~ImprimeDocumento() { encerra(); }

void ImprimeDocumento::encerra() { encerra(std::chrono::milliseconds(0)); }

// Once the swap is done, lookups find no printer and no default, so a later imprimeLayout returns
// 0 without queuing anything.
void ImprimeDocumento::encerra(std::chrono::milliseconds espera) {
    std::vector<std::unique_ptr<Impressora>> impressoras;
    {
        std::lock_guard<std::mutex> t(mutex_);
        impressoras.swap(impressoras_);
        impressoraPadrao_.clear();
        logotipo_.reset();
    }
    // A zero or negative wait, as in encerra(), skips the draining step and stops the workers at
    // once.
    if (espera.count() > 0 && !impressoras.empty()) {
        // One deadline for all: the workers drain their queues side by side.
        const auto limite = std::chrono::steady_clock::now() + espera;
        bool vazias = true;
        // aguardaFila is called before the && so that every printer is waited on even after one
        // has failed. With the operands reversed, the calls after the first failure would be
        // skipped.
        for (auto& i : impressoras) vazias = i->aguardaFila(limite) && vazias;
        if (!vazias)
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "ImprimeDocumento::encerra - impressao nao concluida em %lld ms",
                              static_cast<long long>(espera.count()));
    }
    // Every worker is told to stop first, so they wind down together.
    std::vector<std::thread> paradas;
    // Each para runs on its own thread, so the printers abandon their jobs side by side. All of
    // these threads are joined before the printers are moved.
    for (auto& i : impressoras) paradas.emplace_back([p = i.get()] { p->para(); });
    for (auto& t : paradas) t.join();
    std::lock_guard<std::mutex> t(mutex_);
    // A stopped printer is kept rather than destroyed, because a pointer that buscaImpressora
    // returned earlier may still be used. Its enfileira then refuses the job and reports it.
    for (auto& i : impressoras) encerradas_.push_back(std::move(i));
}

std::chrono::milliseconds ImprimeDocumento::esperaEncerramento() const {
    std::lock_guard<std::mutex> t(mutex_);
    return esperaEncerramento_;
}

void ImprimeDocumento::configura(const Configuracao& configuracao) {
    const std::vector<Configuracao::Entrada> entradas = configuracao.entradas();
    for (std::size_t i = 0; i < entradas.size(); ++i)
        if (std::optional<std::string> v = configuracao.pegaValorIndice(static_cast<int>(i)))
            configuraParametro(entradas[i].chaveCurta, *v);
}

// The same printer key applied twice is harmless. An unchanged configuration is not set again, and
// a printer that already exists is reused.
int ImprimeDocumento::configuraParametro(const std::string& chave, const std::string& valor) {
    // Creates or reconfigures the printer named "PADRAO" and makes it the default.
    if (chave == "IMPRESORA_CONFIGURACION") {
        adicionaImpressora("PADRAO", valor);
        std::lock_guard<std::mutex> t(mutex_);
        impressoraPadrao_ = "PADRAO";
        return 1;
    }
    // Only sets the name. Until a printer with that name is added, a lookup by the empty name
    // returns nothing.
    if (chave == "IMPRESSORA_PADRAO") {
        std::string nome = nome_limitado(valor);
        std::lock_guard<std::mutex> t(mutex_);
        impressoraPadrao_ = std::move(nome);
        return 1;
    }
    if (chave == "IDENTIFICAIMPRESSORA") {
        // For example, "A=cfg1;B=cfg2" adds or reconfigures the printers A and B.
        for (const EntradaLista& e : le_lista(valor)) adicionaImpressora(e.nome, e.valor);
        return 1;
    }
    // Paths are applied only to printers that already exist, and names that are not found are
    // ignored. IDENTIFICAIMPRESSORA must therefore be applied before these keys.
    if (chave == "LAYOUTCFE" || chave == "LAYOUTCFEC") {
        for (const EntradaLista& e : le_lista(valor)) {
            std::lock_guard<std::mutex> t(mutex_);
            for (auto& i : impressoras_) {
                if (i->nome() != e.nome) continue;
                if (chave == "LAYOUTCFE") i->defineLayoutCFe(e.valor);
                else i->defineLayoutCFeC(e.valor);
                break;
            }
        }
        return 1;
    }
    // Returns 0 as well, because the checks for the other keys do not match and the call falls
    // through to the end.
    if (chave == "LOGOTIPO") {
        std::lock_guard<std::mutex> t(mutex_);
        logotipo_ = valor;
    }
    if (chave == "TEMPO_ESPERA_IMPRESION") {
        const std::int32_t segundos = converte_atoi(valor);
        std::lock_guard<std::mutex> t(mutex_);
        // A zero, negative or unconverted value waits 0 ms; "15" becomes 15000 ms.
        esperaEncerramento_ = std::chrono::seconds(segundos > 0 ? segundos : 0);
    }
    return 0;
}

void ImprimeDocumento::adicionaImpressora(const std::string& nomeDado, const std::optional<std::string>& configuracao) {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ImprimeDocumento::adicionaImpressora - nome : %s", nomeDado.c_str());
    const std::string nome = nome_limitado(nomeDado);
    // The lookup runs without holding the lock across the creation. An empty name resolves to the
    // default printer, which is then the one that gets reconfigured.
    Impressora* impressora = buscaImpressora(nome);
    if (impressora == nullptr) {
        // Looked up again under the lock: two threads naming the same new
        // printer make one.
        std::lock_guard<std::mutex> t(mutex_);
        for (auto& i : impressoras_)
            if (i->nome() == nome) impressora = i.get();
        if (impressora == nullptr) {
            // The new printer starts its worker in its constructor.
            impressoras_.push_back(std::make_unique<Impressora>(nome));
            impressora = impressoras_.back().get();
        }
    }
    // defineConfiguracao returns false for the string already set, so a repeated identical
    // configuration is not logged.
    if (configuracao && impressora->defineConfiguracao(*configuracao))
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "Impressora::configura - %s = %s", nome.c_str(), configuracao->c_str());
}

Impressora* ImprimeDocumento::buscaImpressora(const std::string& nomeDado) {
    std::lock_guard<std::mutex> t(mutex_);
    // The reference to impressoraPadrao_ is used only while the lock is held. With no name and no
    // default, the result is nullptr.
    const std::string& nome = nomeDado.empty() ? impressoraPadrao_ : nomeDado;
    if (nome.empty()) return nullptr;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ImprimeDocumento::buscaImpressora - nome : %s", nome.c_str());
    for (auto& i : impressoras_)
        if (i->nome() == nome) return i.get();
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ImprimeDocumento::buscaImpressora - nao encontrada");
    return nullptr;
}

// The printer added first, which is the fallback when no default is found.
Impressora* ImprimeDocumento::primeira() {
    std::lock_guard<std::mutex> t(mutex_);
    return impressoras_.empty() ? nullptr : impressoras_.front().get();
}

std::string ImprimeDocumento::impressoraPadrao() const {
    std::lock_guard<std::mutex> t(mutex_);
    return impressoraPadrao_;
}

std::optional<std::string> ImprimeDocumento::logotipo() const {
    std::lock_guard<std::mutex> t(mutex_);
    return logotipo_;
}

std::size_t ImprimeDocumento::quantidadeImpressoras() const {
    std::lock_guard<std::mutex> t(mutex_);
    return impressoras_.size();
}

int ImprimeDocumento::imprimeLayout(std::string_view layout, const std::optional<std::string>& documento,
                                    std::vector<VariavelLayout>* variaveis, std::string* imagem,
                                    const std::string& nome) {
    log_app("ImprimeDocumento::imprimeLayout - inicio");
    Impressora* impressora = buscaImpressora("");
    if (impressora == nullptr) impressora = primeira();
    if (impressora == nullptr) {
        log_app("ImprimeDocumento::imprimeLayout - fim");
        return 0;
    }
    log_app("ImprimeDocumento::imprimeLayout - ContextLayout - preparando");
    // Variables are kept once per name, and the first occurrence wins: of two "msgVia" entries,
    // only the first reaches the engine. The caller's vector ends up empty.
    std::vector<VariavelLayout> proprias;
    if (variaveis != nullptr) {
        for (VariavelLayout& v : *variaveis)
            if (std::none_of(proprias.begin(), proprias.end(), [&](const VariavelLayout& x) { return x.nome == v.nome; }))
                proprias.push_back(std::move(v));
        variaveis->clear();
    }
    log_app("ImprimeDocumento::imprimeLayout - ContextLayout - caminhoLogotipo");
    // Without LOGOTIPO, the logo path is left with "$BASEDIR" for the engine.
    const std::string logo = logotipo().value_or("$BASEDIR/logotipo.bmp");

    // A layout or document that fails to convert is passed on unconverted.
    std::optional<std::string> layoutConvertido = encodingToANSI(layout);
    std::optional<std::string> documentoConvertido;
    if (documento) documentoConvertido = encodingToANSI(*documento);
    if (documento && !documentoConvertido) documentoConvertido = documento;

    auto trabalho = std::make_unique<TrabalhoImpressao>();
    trabalho->documento = nome;
    // The engine renders here, on the caller's thread. The worker only sends the result.
    trabalho->saida = motor_->interpreta(layoutConvertido ? std::string_view(*layoutConvertido) : layout,
                                         documentoConvertido, proprias, logo);
    log_app("ImprimeDocumento::imprimeLayout - ContextLayout - bufferSaida");
    // The picture is rendered only when the caller asks for it.
    if (imagem != nullptr) {
        log_app("ImprimeDocumento::imprimeLayout - ContextLayout - saidaEscPos");
        imagem->clear();
        if (!trabalho->saida.empty()) {
            log_app("ImprimeDocumento::imprimeLayout - clayout->geraBitmap");
            log_app("ContextLayout::geraBitmap - criaImagemImpressa");
            log_app("ImprimeDocumento::imprimeLayout - clayout->geraBitmapsComandos");
            motor_->renderiza(*trabalho);
            if (!trabalho->imagemBmp.empty()) {
                // The workers print from the command list or the bytes,
                // never from the picture: it moves to the caller.
                *imagem = std::move(trabalho->imagemBmp);
                trabalho->imagemBmp.clear();
                grava_copia_depuracao("imagem_conversao.bmp", *imagem);
            }
        }
    }
    // The result of enfileira is not checked: a refused job is reported by the printer, and this
    // call still returns 0.
    impressora->enfileira(std::move(trabalho));
    log_app("ImprimeDocumento::imprimeLayout - fim");
    return 0;
}

int ImprimeDocumento::imprimeReceita(TipoLayout tipo, const std::string& arquivo,
                                     const std::optional<std::string>& documento, std::vector<VariavelLayout> variaveis,
                                     std::string* imagem, const std::string& nome) {
    // The file is read with "$BASEDIR" expanded. When it cannot be read, the engine's built-in
    // layout for the type is used, and the call returns 1 either way.
    std::optional<std::string> layout = pega_dados_arquivo(expande_basedir(arquivo));
    if (!layout) layout = motor_->layoutEmbutido(tipo);
    imprimeLayout(*layout, documento, &variaveis, imagem, nome);
    return 1;
}

int ImprimeDocumento::imprimeDE(const std::optional<std::string>& documento, const std::optional<std::string>& via,
                                const std::optional<std::string>& promocional, std::string* imagem,
                                const std::string& nome) {
    if (quantidadeImpressoras() == 0) return 0;
    buscaImpressora("");
    if (!documento || documento->empty()) return 0;
    std::vector<VariavelLayout> variaveis;
    if (via) variaveis.push_back({"msgVia", TipoVariavel::TEXTO, *via});
    if (promocional) {
        // Any '<' in the text counts as markup, such as "<b>Promo</b>"; text without it passes
        // through as plain text.
        if (promocional->find('<') != std::string::npos) {
            // Markup in the promotional text is run as a layout of its own
            // and reaches the receipt as the printer bytes it made.
            const std::vector<unsigned char> bytes =
                motor_->interpreta(*promocional, std::nullopt, {}, logotipo().value_or("$BASEDIR/logotipo.bmp"));
            variaveis.push_back({"msgPromocional", TipoVariavel::BYTES, std::string(bytes.begin(), bytes.end())});
        } else {
            variaveis.push_back({"msgPromocional", TipoVariavel::TEXTO, *promocional});
        }
    }
    return imprimeReceita(TipoLayout::DE, "$BASEDIR/layoutDE.txt", documento, std::move(variaveis), imagem, nome);
}

int ImprimeDocumento::imprimeNFSe(const std::optional<std::string>& documento, std::string* imagem,
                                  const std::string& nome) {
    if (quantidadeImpressoras() == 0) return 0;
    buscaImpressora("");
    if (!documento || documento->empty()) return 0;
    return imprimeReceita(TipoLayout::NFSE, "$BASEDIR/layoutNFSe.txt", documento, {}, imagem, nome);
}

int ImprimeDocumento::imprimeSAT(const std::optional<std::string>& documento,
                                 const std::optional<std::string>& promocional, std::string* imagem,
                                 const std::string& nome) {
    if (quantidadeImpressoras() == 0) return 0;
    Impressora* padrao = buscaImpressora("");
    std::vector<VariavelLayout> variaveis;
    if (promocional) variaveis.push_back({"msgPromocional", TipoVariavel::TEXTO, *promocional});
    // The LAYOUTCFE path of the default printer takes precedence. With no default, or no path set
    // for it, "$BASEDIR/layoutCFe.txt" is used.
    std::optional<std::string> caminho = padrao != nullptr ? padrao->layoutCFe() : std::nullopt;
    // Unlike imprimeDE and imprimeNFSe, this call does not refuse an absent or empty document.
    return imprimeReceita(TipoLayout::CFE, caminho.value_or("$BASEDIR/layoutCFe.txt"), documento, std::move(variaveis),
                          imagem, nome);
}
