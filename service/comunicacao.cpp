/*
 * Sends a batch of documents to the remote service and turns its answer into a batch state, code
 * and message plus results for the documents; the contingency class builds those receipts locally
 * instead. executa builds each document, queues the built ones into a request and records one Vaga
 * per CDC carried, while a document whose build failed gets its result at once. After one attempt,
 * leResposta reads the header and entries, and casaEntradas pairs entries with documents. A final
 * loop drains the documents in order and attaches each result to its document. Callers add
 * documents, call executa, then read or take the results.
 */
#include "service/comunicacao.h"

#include <algorithm>

#include "core/configuracao.h"
#include "core/json.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "document/documento.h"
#include "service/cliente_http.h"
#include "service/enderecos.h"
#include "service/requisicoes.h"

namespace {

constexpr const char* DOCUMENTOS_PROCESSADOS = "Documentos processados";
constexpr const char* ERRO_COMUNICACAO = "Erro de comunicação";
constexpr const char* EVENTO_CONTINGENCIA = "Evento gerado em contingência";
constexpr const char* LOTE_RECEBIDO = "Lote recibido con exito.";
constexpr const char* EMITIDO_CONTINGENCIA = "Documento emitido en contingencia";
constexpr const char* ERRO_DESCONHECIDO = "Error desconocido";
// Document types compared with the last document sent when no answer came: the first records a
// communication error for it, the second only sets batch code 109.
constexpr std::uint32_t TIPO_NFCE = 11;
constexpr std::uint32_t TIPO_DESCARTA = 21;
// Code each contingency receipt carries unless the document's own build failed.
constexpr std::int32_t CODIGO_CONTINGENCIA = 108;

// Shared builder for every result: early failures, read entries, no-answer results with a null
// receipt, and contingency receipts.
std::unique_ptr<ResultadoDocumento> novo_resultado(std::int32_t codigo, std::optional<std::string> descricao,
                                                   std::unique_ptr<DocumentoGeral> recibo) {
    auto r = std::make_unique<ResultadoDocumento>();
    r->codigo = codigo;
    r->descricao = std::move(descricao);
    r->recibo = std::move(recibo);
    return r;
}

// A receipt takes the promotional message and the flags of its document.
void passa_dados_ao_recibo(ResultadoDocumento& r, DocumentoGeral* documento) {
    r.documento = documento;
    if (!r.recibo) return;
    // Cleared before the null check, so a result drained after the documents ran out (documento
    // null) ends with an empty message.
    r.recibo->mensagemPromocional.clear();
    if (documento == nullptr) return;
    r.recibo->mensagemPromocional = documento->mensagemPromocional;
    r.recibo->novo = documento->novo;
    r.recibo->imprimeRecibo = documento->imprimeRecibo;
}

std::string texto_documento(const DocumentoGeral& d) {
    // An item for a document without JSON text carries an empty string.
    return d.documentoJSON != nullptr && d.documentoJSON->temTexto() ? d.documentoJSON->texto() : std::string();
}

// The CDC a document sent names: a DE's, or the one a cancellation
// cancels; "" when it names none.
std::string cdc_nomeado(const NoJSON& documento) {
    // Paths are tried in order and the first text found wins, so a document holding both an
    // EnvioPY and a bare IdDocumento is named by the EnvioPY one.
    for (const char* caminho : {"/EnvioPY/IdDocumento/DescCDC", "/IdDocumento/DescCDC",
                                "/DatosEventoEspecifico/EventoCancelacion/NumCDC"})
        if (auto cdc = pega_texto_json(documento, caminho)) return *cdc;
    return std::string();
}

// The documents a document of the batch carries to the service, each by
// the CDC it names: itself, or, for a batch class, each element of its
// array.
std::vector<std::string> cdcs_enviados(const DocumentoGeral& d, bool lote) {
    // A document without text still gets one Vaga with an empty CDC, so casaEntradas can give it
    // an entry that names no document.
    if (d.documentoJSON == nullptr || !d.documentoJSON->temTexto()) return {std::string()};
    const NoJSON& valor = d.documentoJSON->arvore();
    // Outside batch profiles an array is one document; inside one, an array of three events gives
    // three CDCs for the same document, and so up to three results for it.
    if (!lote || !valor.is_array()) return {cdc_nomeado(valor)};
    std::vector<std::string> cdcs;
    for (const NoJSON& elemento : valor.elementos()) cdcs.push_back(cdc_nomeado(elemento));
    return cdcs;
}

// The document is ignored: the address depends only on the fixed endpoint, the environment and the
// configuration.
std::string endereco_perfil(const EnderecoServico& e, std::int32_t ambiente, const Configuracao& c, const DocumentoGeral&) {
    return endereco_servico(e, ambiente, c);
}

// The reference-data address: "TipoDocumentoInterno" of a service query
// (type 9), else the query address.
std::string endereco_referencia_documento(std::int32_t ambiente, const Configuracao& c, const DocumentoGeral& d) {
    std::int32_t tipo = 0;
    if (d.tipo == DocumentoGeral::TIPO_INTERNO && d.documentoJSON != nullptr) {
        // tipo stays 0 for any other document or a missing field, which endereco_referencia sends
        // to the query address; a text of "3" picks enderecos::MOEDAS.
        if (auto v = pega_texto_json(d.documentoJSON->arvore(), "/TipoDocumentoInterno")) tipo = converte_atoi(*v);
    }
    return endereco_servico(endereco_referencia(tipo), ambiente, c);
}

// JSON string content of caller text: quotes, backslashes and control
// characters escaped, every other byte as it is.
std::string escapa_json(std::string_view texto) {
    std::string s;
    s.reserve(texto.size());
    for (char ch : texto) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case '\b': s += "\\b"; break;
            case '\f': s += "\\f"; break;
            default:
                if (c < 0x20) s += formata_texto("\\u%04x", c);
                else s += ch;
        }
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------- GerenteComunica

void GerenteComunica::limpaListaRetorno() {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "GerenteComunica::limpaListaRetorno - iniciando");
    // Results of an earlier run are dropped here; a caller that needs them takes them with
    // retiraResultados before calling executa again.
    resultados_.clear();
}

bool GerenteComunica::semResposta(const DocumentoGeral* documento) const {
    // A linear search over the documents casaEntradas could not answer; null is never one of them.
    return documento != nullptr && std::find(semResposta_.begin(), semResposta_.end(), documento) != semResposta_.end();
}

void GerenteComunica::acrescentaMensagem(const char* texto) {
    // The first call makes an empty message; later calls concatenate with no separator, so two
    // failed builds give the same text twice in a row.
    if (!mensagem_) mensagem_.emplace();
    *mensagem_ += texto;
}

// ---------------------------------------------------------------- service classes

int ComunicaZelvaroServico::executa() {
    Log& log = logGlobal();
    const char* nome = perfil_.nome;
    log.grava(APP, LOG_INFO, NIVEL_2, "%s::executa - ini", nome);
    // Every run starts rejected with code 0, no message, no results and an empty no-answer list,
    // so a reused object carries nothing from its last batch.
    estado_ = ESTADO_REJEITADO;
    codigo_ = 0;
    mensagem_.reset();
    limpaListaRetorno();
    semResposta_.clear();
    // A fresh request object per run, from the profile's factory.
    std::unique_ptr<NfeWS> requisicao = perfil_.requisicao();
    std::deque<std::unique_ptr<ResultadoDocumento>> iniciais;
    std::vector<Entrada> entradas;
    std::vector<Vaga> vagas;
    // Shared ownership keeps the record alive across the network call even
    // when the per-state configuration is reloaded meanwhile.
    std::shared_ptr<configuracao_uf> registroUF;

    // With soPrimeiro and three documents only the first is built and sent (limite 1); the other
    // two are still drained by the final loop. With no documents limite is 0 and nothing is sent.
    const std::size_t limite = perfil_.soPrimeiro ? std::min<std::size_t>(1, documentos_.size()) : documentos_.size();
    for (std::size_t i = 0; i < limite; ++i) {
        DocumentoGeral* d = documentos_[i];
        // emite builds the document and leaves a nonzero codigoResultado when the build failed.
        d->emite();
        if (d->codigoResultado == 0) {
            // Only the first built document's state is looked up, so contingency is started or
            // reset for that state alone.
            if (!registroUF) registroUF = configuracaoGlobal().buscaConfiguracaoUF(d->uf);
            DadosItem item;
            item.Documento = texto_documento(*d);
            if (!d->parametros.empty()) item.Parametros = d->parametros;
            requisicao->adicionaItem(std::move(item));
            for (std::string& cdc : cdcs_enviados(*d, perfil_.lote)) vagas.push_back(Vaga{d, std::move(cdc), {}});
        } else {
            log.grava(POS, LOG_INFO, NIVEL_2, "%s::executa - detectado erro no documento - erro=%d-%s", nome,
                      static_cast<int>(d->codigoResultado), d->mensagemResultado.c_str());
            // A failed build answers at once with its own code and error receipt; batch code 100
            // and the message stand unless a readable answer header replaces them.
            iniciais.push_back(novo_resultado(static_cast<std::int32_t>(d->codigoResultado), d->mensagemResultado, d->reciboErro()));
            codigo_ = 100;
            acrescentaMensagem(DOCUMENTOS_PROCESSADOS);
        }
    }

    // When every document failed to build, nothing is sent and the state stays rejected.
    if (!requisicao->itens().empty()) {
        const Configuracao& global = configuracaoGlobal();
        const std::int32_t ambiente = ambiente_servico(global);
        // The address comes from the first document of the batch, even when that one failed to
        // build.
        ClienteHttpJson cliente = ClienteHttpJson::prepara(perfil_.endereco(ambiente, global, *documentos_.front()));
        requisicao->defineTentativas(1);
        // limite is at least 1 here, since an item was added; the last document in range decides
        // the failure branch below.
        DocumentoGeral* ultimo = documentos_[limite - 1];
        log.grava(POS, LOG_INFO, NIVEL_2, "%s::executa - tipo de documento: %d-%s", nome, static_cast<int>(ultimo->tipo),
                  ultimo->nomeTipo());
        // Any result other than 1 counts as no answer.
        if (requisicao->executa(nullptr, cliente) == 1) {
            leResposta(requisicao->raiz(), entradas);
        } else {
            estado_ = ESTADO_SEM_RESPOSTA;
            if (perfil_.ramoFalha) {
                if (ultimo->tipo == TIPO_NFCE) {
                    log.grava(POS, LOG_INFO, NIVEL_2, "%s::executa - erro ao comunicar com o Zelvaro - erro=%d-%s", nome,
                              static_cast<int>(ultimo->codigoResultado), ultimo->mensagemResultado.c_str());
                    // Only the last document takes the error; being last, its early result queues
                    // after those of earlier failed builds, and the final loop meets it at its
                    // place because its code is now nonzero.
                    ultimo->codigoResultado = 999;
                    ultimo->mensagemResultado = ERRO_COMUNICACAO;
                    iniciais.push_back(novo_resultado(999, std::string(ERRO_COMUNICACAO), ultimo->reciboErro()));
                    codigo_ = 999;
                    acrescentaMensagem(ERRO_COMUNICACAO);
                } else if (ultimo->tipo == TIPO_DESCARTA) {
                    // A discard-type batch gets code 109 and a message, but no document result.
                    codigo_ = 109;
                    acrescentaMensagem(EVENTO_CONTINGENCIA);
                }
            }
        }
    }

    // Receipts answer for documents: each document sent takes the results
    // matched to it. The other classes pair entries and documents in order.
    std::vector<std::pair<DocumentoGeral*, std::unique_ptr<ResultadoDocumento>>> casados;
    std::deque<std::unique_ptr<ResultadoDocumento>> respostas;
    if (perfil_.leitura == Leitura::Recibos) {
        // Pairing runs only on a readable answer; after no answer the sent documents get no
        // result.
        if (estado_ != ESTADO_SEM_RESPOSTA && !vagas.empty()) casaEntradas(vagas, entradas, casados);
    } else {
        // Every other reading mode, RecibosSemCodigo included, pairs entries with documents purely
        // by position.
        for (Entrada& e : entradas) respostas.push_back(std::move(e.resultado));
    }

    // Documents and results in batch order: a document that failed before
    // sending takes its own early result.
    while (!documentos_.empty() || !iniciais.empty() || !respostas.empty()) {
        DocumentoGeral* d = nullptr;
        if (!documentos_.empty()) {
            d = documentos_.front();
            documentos_.pop_front();
        }
        std::vector<std::unique_ptr<ResultadoDocumento>> doDocumento;
        // A failed document takes the next early result; once the documents run out, leftover
        // early results are drained too.
        if (!iniciais.empty() && (d == nullptr || d->codigoResultado != 0)) {
            doDocumento.push_back(std::move(iniciais.front()));
            iniciais.pop_front();
        } else if (perfil_.leitura == Leitura::Recibos) {
            // A document may take several results, one per CDC it carried; a moved result is null
            // and is not taken twice.
            for (auto& [documento, r] : casados)
                if (r && documento == d) doDocumento.push_back(std::move(r));
        } else if (!respostas.empty()) {
            doDocumento.push_back(std::move(respostas.front()));
            respostas.pop_front();
        }
        for (auto& r : doDocumento) {
            passa_dados_ao_recibo(*r, d);
            resultados_.push_back(std::move(r));
        }
    }

    // Contingency is cleared only on an accepted batch with code 100 and started only on no
    // answer; a rejection leaves it unchanged.
    if (perfil_.contingenciaUF && registroUF) {
        if (estado_ == ESTADO_ACEITO && codigo_ == 100) registroUF->resetaContingencia();
        else if (estado_ == ESTADO_SEM_RESPOSTA) registroUF->inicioContingencia();
    }
    log.grava(APP, LOG_INFO, NIVEL_2, "%s::executa - fim (rec_codigo=%d)", nome, codigo_);
    return codigo_;
}

void ComunicaZelvaroServico::leResposta(ItemRetorno& raiz, std::vector<Entrada>& entradas) {
    ItemRetorno* item = raiz.primeiroFilho();
    if (item == nullptr) return;
    // A readable header code and description replace what early failures set; without them those
    // values stay.
    if (ItemRetorno* c = item->buscaFilho("Codigo"); c != nullptr && c->valor()) codigo_ = converte_atoi(*c->valor());
    if (ItemRetorno* d = item->buscaFilho("Descricao"); d != nullptr && d->valor()) mensagem_ = *d->valor();
    logGlobal().grava(POS, LOG_INFO, NIVEL_2, "%s::executa - retorno: %d - %s", perfil_.nome, codigo_,
                      mensagem_ ? mensagem_->c_str() : "");
    // Only batch code 100 accepts; 0 here is a rejection until a document list below turns it into
    // 100.
    estado_ = codigo_ == 100 ? ESTADO_ACEITO : ESTADO_REJEITADO;

    // The whole-response mode reads no document list: the Mensagem text becomes one receipt with
    // code 0, and a missing Mensagem means no entry.
    if (perfil_.leitura == Leitura::RespostaInteira) {
        if (ItemRetorno* m = item->buscaFilho("Mensagem"); m != nullptr) {
            auto recibo = std::make_unique<DocumentoRecibo>();
            recibo->carrega(m->valor().value_or(""));
            Entrada e;
            e.resultado = novo_resultado(0, std::nullopt, std::move(recibo));
            entradas.push_back(std::move(e));
        }
        return;
    }
    ItemRetorno* documentos = item->buscaFilho("Documentos");
    // Without a non-empty document list there are no entries, and each document sent goes to
    // casaEntradas with none.
    if (documentos == nullptr || documentos->filhos().empty()) return;
    // A list under a header with code 0, or with no code read, counts as an accepted batch with
    // code 100.
    if (codigo_ == 0) {
        estado_ = ESTADO_ACEITO;
        codigo_ = 100;
    }
    const bool porDocumento = perfil_.leitura == Leitura::Recibos;
    const auto& filhos = documentos->filhos();
    // The loop moves the list's own cursor, which is left past the last child.
    for (documentos->definePosicao(0); static_cast<std::size_t>(documentos->posicao()) < filhos.size();
         documentos->definePosicao(documentos->posicao() + 1)) {
        const ItemRetorno& filho = *filhos[static_cast<std::size_t>(documentos->posicao())];
        Entrada e;
        if (!filho.valor()) {
            // A child without text gives code 0, no receipt and no CDC, so it counts as an entry
            // that names no document.
            e.resultado = novo_resultado(CODIGO_SEM_LEITURA, std::nullopt, nullptr);
            entradas.push_back(std::move(e));
            continue;
        }
        e.texto = *filho.valor();
        auto recibo = std::make_unique<DocumentoRecibo>();
        recibo->carrega(e.texto);
        // Only the per-document mode reads code, CDC and description; RecibosSemCodigo entries
        // keep code 0 and their receipt as received.
        if (porDocumento && recibo->documentoJSON != nullptr) {
            const json& valor = std::as_const(*recibo->documentoJSON).valor();
            const json* c = pega_referencia_json(valor, "/RetornosZelvaro/0/CodRetorno");
            if (c != nullptr) e.codigo = le_codigo_servico_json(*c);
            if (const json* n = pega_referencia_json(valor, "/NumCDC"); n != nullptr && n->is_string())
                e.cdc = n->get<std::string>();
            if (const char* t = recibo->documentoJSON->pegaValor("%s", "/RetornosZelvaro/0/DescRetorno")) e.descricao = t;
            // The caller reads the code as it was read here ("100", not "+100" or 100.0).
            if (e.codigo && !(c->is_string() && c->get_ref<const std::string&>() == std::to_string(*e.codigo))) {
                // A copy with the code rewritten as decimal text, so numeric 101 becomes "101";
                // dump's replace handler swaps invalid UTF-8 for U+FFFD instead of throwing, and
                // the receipt is reloaded from the new text.
                json escrito = valor;
                escrito["RetornosZelvaro"][0]["CodRetorno"] = std::to_string(*e.codigo);
                e.texto = escrito.dump(-1, ' ', false, json::error_handler_t::replace);
                recibo->carrega(e.texto);
            }
        }
        // An unreadable code becomes CODIGO_SEM_LEITURA.
        e.resultado = novo_resultado(e.codigo.value_or(CODIGO_SEM_LEITURA), e.descricao, std::move(recibo));
        entradas.push_back(std::move(e));
    }
}

void ComunicaZelvaroServico::casaEntradas(
    std::vector<Vaga>& vagas, std::vector<Entrada>& entradas,
    std::vector<std::pair<DocumentoGeral*, std::unique_ptr<ResultadoDocumento>>>& resultados) {
    Log& log = logGlobal();
    const char* nome = perfil_.nome;
    // Entries that name no document (a discard's) pair with the documents
    // that no entry names, in order among those alone; only while the
    // answer keeps the order of the request (every named entry at its
    // document's place; an entry naming no document sent is ignored) and
    // has one such entry for each such document. Otherwise any of them
    // could be any document's: none is answered.
    std::vector<Entrada*> semNome;
    // Holds while every named entry that matched stands at the index of a Vaga with its CDC;
    // unnamed and ignored entries do not affect it.
    bool emOrdem = true;
    for (std::size_t i = 0; i < entradas.size(); ++i) {
        Entrada& e = entradas[i];
        if (e.cdc.empty()) {
            semNome.push_back(&e);
            continue;
        }
        bool nomeada = false;
        // One entry fills every Vaga with its CDC, and a Vaga named by several entries collects
        // them all.
        for (Vaga& v : vagas) {
            if (v.cdc != e.cdc) continue;
            v.entradas.push_back(&e);
            nomeada = true;
        }
        if (!nomeada)
            log.grava(POS, LOG_ERRO, NIVEL_0, "%s::executa - entrada %zu para o CDC %s, que nao foi enviado: ignorada", nome, i,
                      e.cdc.c_str());
        else if (i >= vagas.size() || vagas[i].cdc != e.cdc)
            emOrdem = false;
    }
    std::vector<Vaga*> semEntrada;
    for (Vaga& v : vagas)
        if (v.entradas.empty()) semEntrada.push_back(&v);
    bool semPar = false;
    if (!semNome.empty()) {
        // Vagas A, (no CDC), C with entries A, (none), C give one unnamed entry for one unnamed
        // Vaga, so they are paired; two unnamed entries for that one Vaga pair nothing.
        if (emOrdem && semNome.size() == semEntrada.size()) {
            for (std::size_t i = 0; i < semEntrada.size(); ++i) semEntrada[i]->entradas.push_back(semNome[i]);
        } else {
            semPar = true;
            log.grava(POS, LOG_ERRO, NIVEL_0,
                      "%s::executa - %zu entradas sem NumCDC para %zu documentos que nenhuma entrada nomeia%s: nenhuma casada",
                      nome, semNome.size(), semEntrada.size(), emOrdem ? "" : ", numa resposta fora da ordem enviada");
        }
    }

    const bool aceito = estado_ == ESTADO_ACEITO;
    for (Vaga& v : vagas) {
        const char* documento = v.cdc.empty() ? v.documento->nome.c_str() : v.cdc.c_str();
        const char* motivo = nullptr;
        // After a failed pairing every Vaga left without entries is a document with no answer,
        // even under a rejected batch.
        if (v.entradas.empty() && semPar) {
            motivo = "entradas sem NumCDC que nao se casam";
        } else if (v.entradas.empty()) {
            // A rejected batch judged the document with the batch.
            if (!aceito) continue;
            motivo = "nenhuma entrada";
        } else if (std::any_of(v.entradas.begin(), v.entradas.end(),
                               [&v](const Entrada* e) { return e->codigo != v.entradas.front()->codigo; })) {
            motivo = "entradas que discordam";
        } else if (!v.entradas.front()->codigo) {
            // Under a rejected batch, an entry without a readable code still answers, with code 0
            // and its receipt.
            if (aceito) motivo = "entrada sem codigo legivel";
        } else if (!aceito && aceitaDocumento(*v.entradas.front()->codigo)) {
            motivo = "entrada que o aceita sob um lote recusado";
        }
        if (motivo != nullptr) {
            log.grava(POS, LOG_ERRO, NIVEL_0, "%s::executa - documento %s sem resposta: %s", nome, documento, motivo);
            // The document is recorded for semResposta and gets code 0 with no receipt.
            semResposta_.push_back(v.documento);
            resultados.emplace_back(v.documento, novo_resultado(CODIGO_SEM_LEITURA, std::nullopt, nullptr));
            continue;
        }
        // Only the first of the agreeing entries is used; the results of the others are dropped.
        Entrada& e = *v.entradas.front();
        std::unique_ptr<ResultadoDocumento> r = std::move(e.resultado);
        if (!r) {
            // An entry that answers for two documents sent with one CDC.
            auto recibo = std::make_unique<DocumentoRecibo>();
            recibo->carrega(e.texto);
            r = novo_resultado(e.codigo.value_or(CODIGO_SEM_LEITURA), e.descricao, std::move(recibo));
        }
        resultados.emplace_back(v.documento, std::move(r));
    }
}

namespace {

template <class R>
std::function<std::unique_ptr<NfeWS>()> fabrica() {
    // Each call makes a new request object.
    return [] { return std::make_unique<R>(); };
}

auto endereco_de(const EnderecoServico& e) {
    // Captures the endpoint by reference, so it must outlive the profile.
    return [&e](std::int32_t ambiente, const Configuracao& c, const DocumentoGeral& d) { return endereco_perfil(e, ambiente, c, d); };
}

using Leitura = ComunicaZelvaroServico::Leitura;

}  // namespace

// Profile order: name, factory, address, ramoFalha, contingenciaUF, soPrimeiro, leitura; lote
// keeps its default false in every profile here. Emission uses the failure branch and contingency,
// sends all documents and reads receipts per document.
ComunicaZelvaroEmissao::ComunicaZelvaroEmissao()
    : ComunicaZelvaroServico({"ComunicaZelvaroEmissao", fabrica<ZelvaroExecuteEmissao>(), endereco_de(enderecos::EMISSAO), true,
                              true, false, Leitura::Recibos}) {}
ComunicaZelvaroEmissaoLote::ComunicaZelvaroEmissaoLote()
    : ComunicaZelvaroServico({"ComunicaZelvaroEmissaoLote", fabrica<ZelvaroExecuteEmissaoLote>(), endereco_de(enderecos::EMISSAO),
                              true, true, false, Leitura::Recibos}) {}
ComunicaZelvaroEmissaoEnvioPY::ComunicaZelvaroEmissaoEnvioPY()
    : ComunicaZelvaroServico({"ComunicaZelvaroEmissaoEnvioPY", fabrica<ZelvaroExecuteEmissaoEnvioPY>(),
                              endereco_de(enderecos::EMISSAO_FW), true, true, false, Leitura::Recibos}) {}
// Events skip the failure branch but still start or clear contingency.
ComunicaZelvaroEvento::ComunicaZelvaroEvento()
    : ComunicaZelvaroServico({"ComunicaZelvaroEvento", fabrica<ZelvaroExecuteEvento>(), endereco_de(enderecos::EVENTO), false,
                              true, false, Leitura::Recibos}) {}
ComunicaZelvaroEventoLote::ComunicaZelvaroEventoLote()
    : ComunicaZelvaroServico({"ComunicaZelvaroEventoLote", fabrica<ZelvaroExecuteEventoLote>(), endereco_de(enderecos::EVENTO),
                              false, true, false, Leitura::Recibos}) {}
// Queries read receipts without codes and pair them with documents by position.
ComunicaZelvaroConsulta::ComunicaZelvaroConsulta()
    : ComunicaZelvaroServico({"ComunicaZelvaroConsulta", fabrica<ZelvaroExecuteConsulta>(), endereco_de(enderecos::CONSULTA),
                              true, true, false, Leitura::RecibosSemCodigo}) {}
// The reference query sends only the first document, to an address picked by its internal type,
// with neither failure branch nor contingency, and keeps the answer whole.
ComunicaZelvaroConsultaZelvaro::ComunicaZelvaroConsultaZelvaro()
    : ComunicaZelvaroServico({"ComunicaZelvaroConsultaZelvaro", fabrica<ZelvaroExecuteConsultaZelvaro>(),
                              endereco_referencia_documento, false, false, true, Leitura::RespostaInteira}) {}

// ---------------------------------------------------------------- contingency

std::string ComunicaZelvaroEmissaoEnvioPYContingencia::reciboContingencia(
    const std::string& numero, const std::string& timbrado, const std::string& serie, const std::string& cdc,
    std::int32_t codigo, const std::string& descricao, const std::string& xmlBase64) {
    // Built by concatenation: fixed fields are literal, caller values go through escapa_json, and
    // the code is written as decimal text, the same form leResposta gives it.
    std::string t = "{";
    t += "\"CodTipoDocumento\": \"0\",";
    t += "\"NumDocumento\": \"" + escapa_json(numero) + "\",";
    t += "\"NumTimbrado\": \"" + escapa_json(timbrado) + "\",";
    t += "\"DescSerie\": \"" + escapa_json(serie) + "\",";
    t += "\"CodEstadoDocumento\": \"99\",";
    t += "\"DescImpresion\": \"\",";
    t += "\"DescImpresionLink\": \"\",";
    t += "\"NumCDC\": \"" + escapa_json(cdc) + "\",";
    t += "\"NumProtocolo\": \"\",";
    t += "\"RetornosZelvaro\": [{";
    t += formata_texto("\"CodRetorno\": \"%d\",", codigo);
    t += "\"DescRetorno\": \"" + escapa_json(descricao) + "\"";
    t += "}],";
    t += "\"XMLBase64\": \"" + escapa_json(xmlBase64) + "\"}";
    // The whole text is converted from Latin-1 to UTF-8, so escaped caller values are read as
    // Latin-1 bytes.
    return latin1_para_utf8(t);
}

int ComunicaZelvaroEmissaoEnvioPYContingencia::executa() {
    estado_ = ESTADO_REJEITADO;
    // The batch code is 100 and the return is 0, whatever the documents hold.
    codigo_ = 100;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ComunicaZelvaroEmissaoEnvioPYContingencia::executa - iniciando");
    limpaListaRetorno();
    while (!documentos_.empty()) {
        DocumentoGeral* d = documentos_.front();
        documentos_.pop_front();
        d->emite();
        std::string numero, timbrado, serie, cdc, xml;
        // Without JSON, or with a field missing, the receipt carries an empty string for it.
        if (d->documentoJSON != nullptr) {
            const NoJSON& v = d->documentoJSON->arvore();
            numero = pega_texto_json(v, "/EnvioPY/IdDocumento/NumDocumento").value_or("");
            timbrado = pega_texto_json(v, "/EnvioPY/IdDocumento/NumTimbrado").value_or("");
            serie = pega_texto_json(v, "/EnvioPY/IdDocumento/DescSerie").value_or("");
            cdc = pega_texto_json(v, "/EnvioPY/IdDocumento/DescCDC").value_or("");
            xml = pega_texto_json(v, "/XMLBase64").value_or("");
        }
        // A document whose own build failed keeps its code and message: it
        // was not issued, in contingency or otherwise.
        std::int32_t codigo = CODIGO_CONTINGENCIA;
        std::string descricao = EMITIDO_CONTINGENCIA;
        if (d->codigoResultado != 0) {
            codigo = static_cast<std::int32_t>(d->codigoResultado);
            // An empty failure message becomes ERRO_DESCONHECIDO.
            descricao = d->mensagemResultado.empty() ? ERRO_DESCONHECIDO : d->mensagemResultado;
        } else {
            // A single built document makes the batch state contingency; with none built it stays
            // rejected.
            estado_ = ESTADO_CONTINGENCIA;
        }
        const std::string texto = reciboContingencia(numero, timbrado, serie, cdc, codigo, descricao, xml);
        auto recibo = std::make_unique<DocumentoRecibo>();
        recibo->imprimeRecibo = true;
        recibo->carrega(texto);
        auto r = novo_resultado(codigo, descricao, std::move(recibo));
        // Copies the document's message, novo and print flag onto the receipt, the print flag
        // replacing the value set above.
        passa_dados_ao_recibo(*r, d);
        resultados_.push_back(std::move(r));
    }
    // The message is replaced by a fixed text on every run.
    mensagem_ = LOTE_RECEBIDO;
    codigo_ = 100;
    return 0;
}
