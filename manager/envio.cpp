// The one road every document takes to the service: the batch of a
// document list, the communication class for it, and what happens to each
// document afterwards (pending file, receipt, contingency re-issue).
#include "manager/gerente_documentos.h"
#include "service/token.h"

#include <algorithm>
#include <array>
#include <deque>

#include "core/alertas.h"
#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/json.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "document/documento.h"
#include "manager/comando.h"
#include "nfe/nfce.h"
#include "service/comunicacao.h"

namespace {

// Result code of a document the contingency class issued.
constexpr std::int32_t CODIGO_EMITIDO_CONTINGENCIA = 108;
constexpr const char* FALHA_PENDENTE = "Falha ao gravar documento pendente";
// A DE the service gave no answer for, where no contingency is made.
constexpr const char* SEM_RESPOSTA = "Error de comunicacion Zelvaro";

std::int32_t le_inteiro(const Configuracao& c, const char* chave, std::int32_t padrao) {
    return c.temValor(chave) ? c.pegaInteiro(chave) : padrao;
}

// The result the batch gave this document, or nullptr.
ResultadoDocumento* resultado_de(const GerenteComunica& comunica, const DocumentoGeral* documento) {
    for (const auto& r : comunica.resultados())
        if (r && r->documento == documento) return r.get();
    return nullptr;
}

// The document and its result (when it has one) report an error of the
// manager's own: the receipt becomes the document's error receipt.
void marca_erro(DocumentoGeral& documento, ResultadoDocumento* resultado, std::int32_t codigo, const char* texto) {
    documento.codigoResultado = static_cast<std::uint32_t>(codigo);
    documento.mensagemResultado = texto;
    if (resultado == nullptr) return;
    resultado->recibo = documento.reciboErro();
    resultado->codigo = codigo;
    resultado->texto = texto;
}

// Only a document the contingency class really issued is kept: one that
// failed its own checks in the same batch keeps its error and no file.
bool emitido_em_contingencia(const GerenteComunica& comunica, const DocumentoGeral& documento) {
    if (comunica.estado() != GerenteComunica::ESTADO_CONTINGENCIA) return false;
    if (const ResultadoDocumento* r = resultado_de(comunica, &documento)) return r->codigo == CODIGO_EMITIDO_CONTINGENCIA;
    return documento.codigoResultado == 0;
}

bool aceito_ou_contingencia(const GerenteComunica& comunica) {
    return comunica.estado() == GerenteComunica::ESTADO_ACEITO ||
           comunica.estado() == GerenteComunica::ESTADO_CONTINGENCIA;
}

// NFC-e documents issued straight in contingency (EMITIR_EN_CONTINGENCIA).
void prepara_nfce_contingencia(DocumentoGeral& documento) {
    auto* nfce = dynamic_cast<DocumentoNFCe*>(&documento);
    if (nfce == nullptr || nfce->nfDoc() == nullptr) return;
    NFCe& builder = *nfce->nfDoc();
    nfce->nome.clear();
    if (builder.modelo() == 65 && builder.tipoEmissao() != 9) {
        builder.defineTipoEmissao(9);
        if (builder.documentoEntrada() != nullptr) {
            builder.liberaDocumentoNFe();
            builder.liberaPreenchimento();
        }
    }
    if (builder.documentoNFCe() != nullptr) {
        nfce->tipo = DocumentoNFCe::TIPO_NFCE_PREPARADA;
        nfce->atualizaCampos();
    }
}

// Code and text a DE is reported with when AUTO_INCREMENTO 0 forbids the
// re-issue.
struct ErroSemReemissao {
    std::int32_t codigoLote;
    std::int32_t codigo;
    const char* texto;
};
constexpr std::array<ErroSemReemissao, 4> ERROS_SEM_REEMISSAO = {{
    {999, 999, "Retorno 999 da SEFAZ"},
    {108, 108, "Timeout da SEFAZ"},
    {109, 109, "SEFAZ em contingencia"},
    {100, 999, "Error desconocido"},
}};

// A document's saved number is settled once its fate is on disk; one that
// cannot be stays in the journal for the next recovery, said loudly.
void liquida(DocumentoGeral& documento, DocumentoGeral::NumeroDoDocumento qual) {
    if (documento.liquidaNumero(qual)) return;
    logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::enviaListaDocumentos - numero do documento %s nao liquidado",
                      documento.nome.c_str());
    alertasGlobais().adiciona(0, "Numero do documento %s nao liquidado", documento.nome.c_str());
}

const ErroSemReemissao* erro_sem_reemissao(std::int32_t codigoLote) {
    for (const ErroSemReemissao& e : ERROS_SEM_REEMISSAO)
        if (e.codigoLote == codigoLote) return &e;
    return nullptr;
}

}  // namespace

std::unique_ptr<GerenteComunica> GerenteDocumentos::buscaDestino(DocumentoGeral* documento) {
    if (documento == nullptr) return nullptr;
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::buscaDestino - ini");
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::buscaDestino - tipo=%d", static_cast<int>(documento->tipo));
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::buscaDestino - verifica configuração");
    int contingencia = 0;
    if (std::shared_ptr<configuracao_uf> registro = configuracaoGlobal().buscaConfiguracaoUF(documento->uf)) {
        contingencia = registro->contingencia();
        log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::buscaDestino - modoContingencia=%d", contingencia);
    }
    switch (documento->tipo) {
        case DocumentoGeral::TIPO_DE_ENVIO_PY:
            if (contingencia != 0 && documento->novo && documento->carregadoPendente == 0)
                return std::make_unique<ComunicaZelvaroEmissaoEnvioPYContingencia>();
            return std::make_unique<ComunicaZelvaroEmissaoEnvioPY>();
        case DocumentoGeral::TIPO_DE_CONTINGENCIA:
            return std::make_unique<ComunicaZelvaroEmissaoEnvioPYContingencia>();
        case DocumentoGeral::TIPO_DE:
            return std::make_unique<ComunicaZelvaroEmissao>();
        case DocumentoGeral::TIPO_DE_LOTE:
            return std::make_unique<ComunicaZelvaroEmissaoLote>();
        case DocumentoGeral::TIPO_EVENTO:
            return std::make_unique<ComunicaZelvaroEvento>();
        case DocumentoGeral::TIPO_EVENTO_LOTE:
            return std::make_unique<ComunicaZelvaroEventoLote>();
        case DocumentoGeral::TIPO_CONSULTA:
            return std::make_unique<ComunicaZelvaroConsulta>();
        default:
            log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::buscaDestino - NULL");
            return std::make_unique<ComunicaZelvaroConsultaZelvaro>();
    }
}

std::unique_ptr<GerenteComunica> GerenteDocumentos::enviaListaDocumentos(const std::vector<DocumentoGeral*>& documentos,
                                                                          bool imprime) {
    Log& log = logGlobal();
    log.grava(APP, LOG_INFO, NIVEL_2, "GerenteDocumentos::enviaListaDocumentos - inicio");
    TokenDaChamada::garante();
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    const std::int32_t emitirEmContingencia = le_inteiro(cfg, "EMITIR_EN_CONTINGENCIA", 0);
    const std::int32_t autoIncremento = le_inteiro(cfg, "AUTO_INCREMENTO", 1);
    const std::int32_t tipoContingencia = le_inteiro(cfg, "TIPO_CONTINGENCIA", 1);

    // The batch: documents of the first one's type and group.
    std::deque<DocumentoGeral*> lote;
    std::uint32_t tipoLote = 0;
    std::uint32_t chaveLote = 0;
    for (DocumentoGeral* d : documentos) {
        if (d == nullptr) continue;
        if (lote.empty()) {
            tipoLote = d->tipo;
            chaveLote = d->chaveGrupo;
        } else if (d->tipo != tipoLote || d->chaveGrupo != chaveLote) {
            continue;
        }
        if (emitirEmContingencia == 1) {
            if (d->tipo == DocumentoNFCe::TIPO_NFCE_OFFLINE) continue;
            if ((d->tipo == DocumentoNFCe::TIPO_NFCE || d->tipo == DocumentoNFCe::TIPO_NFCE_CONTINGENCIA) &&
                tipoContingencia >= 1)
                prepara_nfce_contingencia(*d);
        }
        lote.push_back(d);
    }

    // An event of a re-issued DE: kept to be sent, or only logged. True
    // when it is stored. One that cannot be stored leaves its number
    // unsettled, for the next recovery to store: said loudly.
    auto guardaEvento = [this, &log](DocumentoGeral* evento, bool envia, const char* sera, const char* naoSera,
                                     const DocumentoGeral& de) {
        if (evento == nullptr) return false;
        log.grava(SAT, LOG_INFO, NIVEL_2, "GerenteDocumentos::enviaListaDocumentos - %s", envia ? sera : naoSera);
        if (!envia) return false;
        if (gravaPendente(evento) == 1) return true;
        log.grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::enviaListaDocumentos - evento do documento %s nao gravado como pendente",
                  de.nome.c_str());
        alertasGlobais().adiciona(0, "Evento do documento %s nao gravado como pendente", de.nome.c_str());
        return false;
    };

    std::unique_ptr<GerenteComunica> comunica;
    // The batch in order, and the first pass's results of the documents
    // that no second pass answers again.
    const std::vector<DocumentoGeral*> ordem(lote.begin(), lote.end());
    std::vector<std::unique_ptr<ResultadoDocumento>> respondidos;
    // At most two passes: the batch, then the DEs re-issued in contingency,
    // which go to the contingency class whatever their re-issue gave (a
    // re-issue that failed must not meet the service again and loop).
    for (int passagem = 1; passagem <= 2 && !lote.empty(); ++passagem) {
        comunica = passagem == 1 ? buscaDestino(lote.front()) : std::make_unique<ComunicaZelvaroEmissaoEnvioPYContingencia>();
        comunica->defineGeradorAleatorio(numero_aleatorio);
        for (DocumentoGeral* d : lote) comunica->adicionaDocumento(d);
        const std::int32_t codigo = comunica->executa();
        const std::uint32_t estado = comunica->estado();

        std::deque<DocumentoGeral*> reemitidos;
        for (DocumentoGeral* d : lote) {
            // A document whose entry in an accepted answer says nothing
            // about it takes the road of a request without answer, as if
            // its batch code were the one such a request leaves (0).
            const bool semResposta = estado == GerenteComunica::ESTADO_SEM_RESPOSTA || comunica->semResposta(d);
            const std::int32_t codigoSemResposta = estado == GerenteComunica::ESTADO_SEM_RESPOSTA ? codigo : 0;
            if (emitido_em_contingencia(*comunica, *d)) {
                DocumentoGeral* pendente = d->documentoPendente();
                if (pendente != nullptr && gravaPendente(pendente) != 1) {
                    // Its number stays unsettled: its discard is stored by
                    // a later recovery, once the folder takes files again.
                    marca_erro(*d, resultado_de(*comunica, d), 999, FALHA_PENDENTE);
                    log.grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::enviaListaDocumentos - documento %s nao gravado como pendente",
                              d->nome.c_str());
                    alertasGlobais().adiciona(0, "Documento %s nao gravado como pendente", d->nome.c_str());
                } else {
                    liquida(*d, DocumentoGeral::NumeroDoDocumento::atual);
                }
            } else if (!semResposta &&
                       (estado == GerenteComunica::ESTADO_ACEITO || estado == GerenteComunica::ESTADO_REJEITADO)) {
                // The service answered about this document.
                liquida(*d, DocumentoGeral::NumeroDoDocumento::atual);
            }
            if (imprime && aceito_ou_contingencia(*comunica)) imprimeRecibo(d);

            if (passagem != 1 || d->tipo != DocumentoGeral::TIPO_DE_ENVIO_PY || d->carregadoPendente != 0 || !semResposta)
                continue;
            // A document that failed its own checks was never sent: it keeps
            // its error and takes no new number, but goes on with the batch
            // so that the last pass still reports it.
            const bool falhouAntes = d->codigoResultado != 0;
            const ErroSemReemissao* erro = codigoSemResposta == 0 ? nullptr : erro_sem_reemissao(codigoSemResposta);
            if (erro != nullptr && autoIncremento == 0) {
                if (falhouAntes) continue;
                if (std::shared_ptr<configuracao_uf> registro = cfg.buscaConfiguracaoUF(d->uf))
                    registro->inicioContingencia();
                if (ResultadoDocumento* r = resultado_de(*comunica, d)) marca_erro(*d, r, erro->codigo, erro->texto);
                continue;
            }
            if (tipoContingencia != 1) {
                // Its own entry said nothing sure about it while the batch
                // was answered: the caller hears what a call without answer
                // says, never the entry's code.
                if (estado != GerenteComunica::ESTADO_SEM_RESPOSTA && !falhouAntes)
                    marca_erro(*d, resultado_de(*comunica, d), 999, SEM_RESPOSTA);
                continue;
            }
            reemitidos.push_back(d);
            if (falhouAntes) continue;
            // The events of the first issue are kept to be sent, save what
            // the re-issue still carries: a re-issue that keeps its number
            // and CDC (AUTO_INCREMENTO 0) has no event that would void it.
            const bool enviaEventos = codigoSemResposta == 0 || erro != nullptr;
            auto* de = dynamic_cast<DocumentoDEEnvioPY*>(d);
            if (de == nullptr) continue;
            de->reemiteContingencia(enviaEventos ? 1 : 0);
            const bool inutilizacao = guardaEvento(de->docInutilizacao(), enviaEventos, "a inutilização SERÁ enviada ao Zelvaro",
                                                   "a inutilização NÃO SERÁ enviada ao Zelvaro", *de);
            const bool cancelamento = guardaEvento(de->docCancelamento(), enviaEventos, "o cancelamento SERÁ enviado ao Zelvaro",
                                                   "o cancelamento NÃO SERÁ enviado ao Zelvaro", *de);
            // The first issue's number is covered by its stored discard.
            if (inutilizacao && cancelamento) liquida(*de, DocumentoGeral::NumeroDoDocumento::substituido);
        }
        // Documents the service answered about stay answered when others of
        // the batch go on to a second pass: the caller gets every result.
        if (!reemitidos.empty() && reemitidos.size() < lote.size()) {
            for (auto& r : comunica->retiraResultados())
                if (r && std::find(reemitidos.begin(), reemitidos.end(), r->documento) == reemitidos.end())
                    respondidos.push_back(std::move(r));
        }
        lote = std::move(reemitidos);
    }
    if (comunica && !respondidos.empty()) {
        // One result per document, in batch order.
        std::vector<std::unique_ptr<ResultadoDocumento>> ultimos = comunica->retiraResultados();
        std::vector<std::unique_ptr<ResultadoDocumento>> todos;
        for (DocumentoGeral* d : ordem) {
            for (auto* lista : {&ultimos, &respondidos}) {
                auto it = std::find_if(lista->begin(), lista->end(), [d](const auto& r) { return r && r->documento == d; });
                if (it == lista->end()) continue;
                todos.push_back(std::move(*it));
                lista->erase(it);
                break;
            }
        }
        for (auto* lista : {&ultimos, &respondidos})
            for (auto& r : *lista)
                if (r) todos.push_back(std::move(r));
        comunica->devolveResultados(std::move(todos));
    }

    if (comunica && imprime && tipoLote != DocumentoGeral::TIPO_CONSULTA && tipoLote != DocumentoGeral::TIPO_INTERNO &&
        tipoLote != DocumentoGeral::TIPO_CONSULTA_ALTERNATIVA && aceito_ou_contingencia(*comunica)) {
        for (const auto& r : comunica->resultados())
            if (r && r->recibo) imprimeRecibo(r->recibo.get());
    }
    // The settlements written above reach the device before the caller
    // hears of them (their flush ran while the receipts were printed).
    if (!PendenciaNumero::esperaLiquidacoesDaThread()) {
        log.grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::enviaListaDocumentos - liquidacao dos numeros nao sincronizada");
        alertasGlobais().adiciona(0, "Liquidacao dos numeros nao gravada no disco");
    }
    log.grava(APP, LOG_INFO, NIVEL_2, "GerenteDocumentos::enviaListaDocumentos - fim");
    return comunica;
}

namespace {
// The CDC a journal record names (44 digits), or "".
std::string cdc_da_identificacao(const std::string& dados) {
    const json j = json::parse(dados, nullptr, false);
    std::optional<std::string> cdc = j.is_object() ? pega_texto_json(j, "/EnvioPY/IdDocumento/DescCDC") : std::nullopt;
    if (!cdc || cdc->size() != 44 || cdc->find_first_not_of("0123456789") != std::string::npos) return {};
    return *cdc;
}
}  // namespace

int GerenteDocumentos::recuperaNumerosNaoLiquidados() {
    // How long it waits for the numbering lock. A build holds it for a few
    // file operations; a holder that keeps it longer is stopped (a
    // debugger, SIGSTOP) or stuck, and the worker and the pending runs must
    // not stall with it: the recovery is left to the next pass.
    constexpr std::chrono::milliseconds ESPERA_TRAVA_RECUPERACAO{1500};
    // How long, in all, it waits for pending folders held by another
    // process: it stores under the numbering lock, which every build
    // waits for meanwhile.
    constexpr std::chrono::milliseconds ESPERA_PASTAS_RECUPERACAO{2000};
    // One base folder for the journal and the pending store it fills.
    BaseFixada base;
    PrazoPastasPendentes pastas(ESPERA_PASTAS_RECUPERACAO);
    // A number whose events found a pending folder held stays for the next
    // recovery, which is then due: the folder is busy, not failing.
    bool adiada = false;
    const int cobertos = recupera_numeros_nao_liquidados([this, &adiada](const NumeroNaoLiquidado& n) {
        // Its document is pending already: the settlement was written and
        // lost before its flush (a power cut); the document goes as it is.
        if (const std::string cdc = cdc_da_identificacao(n.dados); !cdc.empty() && pendentes_.contem(cdc + ".json")) {
            logGlobal().grava(SAT, LOG_INFO, NIVEL_0,
                              "GerenteDocumentos::recuperaNumerosNaoLiquidados - numero %lu da serie %s ja pendente",
                              static_cast<unsigned long>(n.numero), n.serie.c_str());
            return true;
        }
        auto [inutilizacao, cancelamento] = DocumentoDEEnvioPY::eventosDeNumeroSemResposta(n.dados);
        bool ocupada = false;
        auto guarda = [&](const std::unique_ptr<DocumentoGeral>& evento) {
            if (!evento) return false;
            if (gravaPendente(evento.get()) == 1) return true;
            ocupada = errno == ETIMEDOUT;
            return false;
        };
        if (guarda(inutilizacao) && (!cancelamento || guarda(cancelamento))) {
            // What the recovery knows is that no settlement was written: the
            // sale may have been answered. The alert dies with this process;
            // the log line is what a person finds after a restart, so it
            // names the CDC too.
            const std::string cdc = cdc_da_identificacao(n.dados);
            const std::string pendente =
                cancelamento && !cdc.empty() ? "inutilizacao e cancelamento do CDC " + cdc + " pendentes"
                : cancelamento               ? std::string("inutilizacao e cancelamento pendentes")
                                             : std::string("inutilizacao pendente");
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "GerenteDocumentos::recuperaNumerosNaoLiquidados - numero %lu da serie %s anulado ao "
                              "recuperar: nenhuma liquidacao gravada; %s",
                              static_cast<unsigned long>(n.numero), n.serie.c_str(), pendente.c_str());
            alertasGlobais().adiciona(0, "Numero %lu da serie %s anulado ao recuperar: nenhuma liquidacao gravada; %s",
                                      static_cast<unsigned long>(n.numero), n.serie.c_str(), pendente.c_str());
            return true;
        }
        if (ocupada) {
            logGlobal().grava(SAT, LOG_INFO, NIVEL_0,
                              "GerenteDocumentos::recuperaNumerosNaoLiquidados - numero %lu da serie %s fica para depois: "
                              "pasta de pendentes ocupada por outro processo",
                              static_cast<unsigned long>(n.numero), n.serie.c_str());
            adiada = true;
            return false;
        }
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                          "GerenteDocumentos::recuperaNumerosNaoLiquidados - numero %lu da serie %s sem inutilizacao gravada",
                          static_cast<unsigned long>(n.numero), n.serie.c_str());
        alertasGlobais().adiciona(0, "Numero %lu da serie %s sem liquidacao gravada e sem inutilizacao gravada",
                                  static_cast<unsigned long>(n.numero), n.serie.c_str());
        return false;
    }, std::chrono::steady_clock::now() + ESPERA_TRAVA_RECUPERACAO);
    const int erro = errno;
    marcaRecuperacao((cobertos < 0 && erro == ETIMEDOUT) || adiada);
    errno = erro;
    return cobertos;
}
