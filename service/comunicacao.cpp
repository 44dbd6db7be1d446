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
constexpr std::uint32_t TIPO_NFCE = 11;
constexpr std::uint32_t TIPO_DESCARTA = 21;
constexpr std::int32_t CODIGO_CONTINGENCIA = 108;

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
    r.recibo->mensagemPromocional.clear();
    if (documento == nullptr) return;
    r.recibo->mensagemPromocional = documento->mensagemPromocional;
    r.recibo->novo = documento->novo;
    r.recibo->imprimeRecibo = documento->imprimeRecibo;
}

std::string texto_documento(const DocumentoGeral& d) {
    return d.documentoJSON != nullptr && d.documentoJSON->temTexto() ? d.documentoJSON->texto() : std::string();
}

std::string endereco_perfil(const EnderecoServico& e, std::int32_t ambiente, const Configuracao& c, const DocumentoGeral&) {
    return endereco_servico(e, ambiente, c);
}

// The reference-data address: "TipoDocumentoInterno" of a service query
// (type 9), else the query address.
std::string endereco_referencia_documento(std::int32_t ambiente, const Configuracao& c, const DocumentoGeral& d) {
    std::int32_t tipo = 0;
    if (d.tipo == DocumentoGeral::TIPO_INTERNO && d.documentoJSON != nullptr) {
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
    resultados_.clear();
}

bool GerenteComunica::semResposta(const DocumentoGeral* documento) const {
    return documento != nullptr && std::find(semResposta_.begin(), semResposta_.end(), documento) != semResposta_.end();
}

void GerenteComunica::acrescentaMensagem(const char* texto) {
    if (!mensagem_) mensagem_.emplace();
    *mensagem_ += texto;
}

// ---------------------------------------------------------------- service classes

int ComunicaZelvaroServico::executa() {
    Log& log = logGlobal();
    const char* nome = perfil_.nome;
    log.grava(APP, LOG_INFO, NIVEL_2, "%s::executa - ini", nome);
    estado_ = ESTADO_REJEITADO;
    codigo_ = 0;
    mensagem_.reset();
    limpaListaRetorno();
    semResposta_.clear();
    std::unique_ptr<NfeWS> requisicao = perfil_.requisicao();
    std::deque<std::unique_ptr<ResultadoDocumento>> iniciais, respostas;
    std::vector<const ResultadoDocumento*> semLeitura;
    // Shared ownership keeps the record alive across the network call even
    // when the per-state configuration is reloaded meanwhile.
    std::shared_ptr<configuracao_uf> registroUF;

    const std::size_t limite = perfil_.soPrimeiro ? std::min<std::size_t>(1, documentos_.size()) : documentos_.size();
    for (std::size_t i = 0; i < limite; ++i) {
        DocumentoGeral* d = documentos_[i];
        d->emite();
        if (d->codigoResultado == 0) {
            if (!registroUF) registroUF = configuracaoGlobal().buscaConfiguracaoUF(d->uf);
            DadosItem item;
            item.Documento = texto_documento(*d);
            if (!d->parametros.empty()) item.Parametros = d->parametros;
            requisicao->adicionaItem(std::move(item));
        } else {
            log.grava(POS, LOG_INFO, NIVEL_2, "%s::executa - detectado erro no documento - erro=%d-%s", nome,
                      static_cast<int>(d->codigoResultado), d->mensagemResultado.c_str());
            iniciais.push_back(novo_resultado(static_cast<std::int32_t>(d->codigoResultado), d->mensagemResultado, d->reciboErro()));
            codigo_ = 100;
            acrescentaMensagem(DOCUMENTOS_PROCESSADOS);
        }
    }

    if (!requisicao->itens().empty()) {
        const Configuracao& global = configuracaoGlobal();
        const std::int32_t ambiente = ambiente_servico(global);
        ClienteHttpJson cliente = ClienteHttpJson::prepara(perfil_.endereco(ambiente, global, *documentos_.front()));
        requisicao->defineTentativas(1);
        DocumentoGeral* ultimo = documentos_[limite - 1];
        log.grava(POS, LOG_INFO, NIVEL_2, "%s::executa - tipo de documento: %d-%s", nome, static_cast<int>(ultimo->tipo),
                  ultimo->nomeTipo());
        if (requisicao->executa(nullptr, cliente) == 1) {
            leResposta(requisicao->raiz(), respostas, semLeitura);
        } else {
            estado_ = ESTADO_SEM_RESPOSTA;
            if (perfil_.ramoFalha) {
                if (ultimo->tipo == TIPO_NFCE) {
                    log.grava(POS, LOG_INFO, NIVEL_2, "%s::executa - erro ao comunicar com o Zelvaro - erro=%d-%s", nome,
                              static_cast<int>(ultimo->codigoResultado), ultimo->mensagemResultado.c_str());
                    ultimo->codigoResultado = 999;
                    ultimo->mensagemResultado = ERRO_COMUNICACAO;
                    iniciais.push_back(novo_resultado(999, std::string(ERRO_COMUNICACAO), ultimo->reciboErro()));
                    codigo_ = 999;
                    acrescentaMensagem(ERRO_COMUNICACAO);
                } else if (ultimo->tipo == TIPO_DESCARTA) {
                    codigo_ = 109;
                    acrescentaMensagem(EVENTO_CONTINGENCIA);
                }
            }
        }
    }

    // Documents and results paired in batch order: a document that failed
    // before sending takes its own early result.
    while (!documentos_.empty() || !iniciais.empty() || !respostas.empty()) {
        DocumentoGeral* d = nullptr;
        if (!documentos_.empty()) {
            d = documentos_.front();
            documentos_.pop_front();
        }
        std::unique_ptr<ResultadoDocumento> r;
        if (!iniciais.empty() && (d == nullptr || d->codigoResultado != 0)) {
            r = std::move(iniciais.front());
            iniciais.pop_front();
        } else if (!respostas.empty()) {
            r = std::move(respostas.front());
            respostas.pop_front();
        } else {
            continue;
        }
        passa_dados_ao_recibo(*r, d);
        if (d != nullptr && std::find(semLeitura.begin(), semLeitura.end(), r.get()) != semLeitura.end())
            semResposta_.push_back(d);
        resultados_.push_back(std::move(r));
    }

    if (perfil_.contingenciaUF && registroUF) {
        if (estado_ == ESTADO_ACEITO && codigo_ == 100) registroUF->resetaContingencia();
        else if (estado_ == ESTADO_SEM_RESPOSTA) registroUF->inicioContingencia();
    }
    log.grava(APP, LOG_INFO, NIVEL_2, "%s::executa - fim (rec_codigo=%d)", nome, codigo_);
    return codigo_;
}

void ComunicaZelvaroServico::leResposta(ItemRetorno& raiz, std::deque<std::unique_ptr<ResultadoDocumento>>& respostas,
                                        std::vector<const ResultadoDocumento*>& semLeitura) {
    ItemRetorno* item = raiz.primeiroFilho();
    if (item == nullptr) return;
    if (ItemRetorno* c = item->buscaFilho("Codigo"); c != nullptr && c->valor()) codigo_ = converte_atoi(*c->valor());
    if (ItemRetorno* d = item->buscaFilho("Descricao"); d != nullptr && d->valor()) mensagem_ = *d->valor();
    logGlobal().grava(POS, LOG_INFO, NIVEL_2, "%s::executa - retorno: %d - %s", perfil_.nome, codigo_,
                      mensagem_ ? mensagem_->c_str() : "");
    estado_ = codigo_ == 100 ? ESTADO_ACEITO : ESTADO_REJEITADO;

    if (perfil_.leitura == Leitura::RespostaInteira) {
        if (ItemRetorno* m = item->buscaFilho("Mensagem"); m != nullptr) {
            auto recibo = std::make_unique<DocumentoRecibo>();
            recibo->carrega(m->valor().value_or(""));
            respostas.push_back(novo_resultado(0, std::nullopt, std::move(recibo)));
        }
        return;
    }
    ItemRetorno* documentos = item->buscaFilho("Documentos");
    if (documentos == nullptr || documentos->filhos().empty()) return;
    if (codigo_ == 0) {
        estado_ = ESTADO_ACEITO;
        codigo_ = 100;
    }
    // In an accepted batch an entry without a code that can be read says
    // nothing about its document: CODIGO_SEM_LEITURA, never a rejection,
    // and for the sender no answer for that document.
    const bool porDocumento = perfil_.leitura == Leitura::Recibos;
    const bool aceito = estado_ == ESTADO_ACEITO;
    const auto& filhos = documentos->filhos();
    for (documentos->definePosicao(0); static_cast<std::size_t>(documentos->posicao()) < filhos.size();
         documentos->definePosicao(documentos->posicao() + 1)) {
        const ItemRetorno& filho = *filhos[static_cast<std::size_t>(documentos->posicao())];
        if (!filho.valor()) {
            respostas.push_back(novo_resultado(CODIGO_SEM_LEITURA, std::nullopt, nullptr));
            if (porDocumento && aceito) semLeitura.push_back(respostas.back().get());
            continue;
        }
        auto recibo = std::make_unique<DocumentoRecibo>();
        recibo->carrega(*filho.valor());
        std::optional<std::int32_t> codigo;
        std::optional<std::string> descricao;
        if (porDocumento && recibo->documentoJSON != nullptr) {
            const json& valor = std::as_const(*recibo->documentoJSON).valor();
            if (const json* c = pega_referencia_json(valor, "/RetornosZelvaro/0/CodRetorno")) codigo = le_codigo_servico_json(*c);
            if (const char* t = recibo->documentoJSON->pegaValor("%s", "/RetornosZelvaro/0/DescRetorno")) descricao = t;
        }
        respostas.push_back(novo_resultado(codigo.value_or(CODIGO_SEM_LEITURA), std::move(descricao), std::move(recibo)));
        if (porDocumento && aceito && !codigo) semLeitura.push_back(respostas.back().get());
    }
}

namespace {

template <class R>
std::function<std::unique_ptr<NfeWS>()> fabrica() {
    return [] { return std::make_unique<R>(); };
}

auto endereco_de(const EnderecoServico& e) {
    return [&e](std::int32_t ambiente, const Configuracao& c, const DocumentoGeral& d) { return endereco_perfil(e, ambiente, c, d); };
}

using Leitura = ComunicaZelvaroServico::Leitura;

}  // namespace

ComunicaZelvaroEmissao::ComunicaZelvaroEmissao()
    : ComunicaZelvaroServico({"ComunicaZelvaroEmissao", fabrica<ZelvaroExecuteEmissao>(), endereco_de(enderecos::EMISSAO), true,
                              true, false, Leitura::Recibos}) {}
ComunicaZelvaroEmissaoLote::ComunicaZelvaroEmissaoLote()
    : ComunicaZelvaroServico({"ComunicaZelvaroEmissaoLote", fabrica<ZelvaroExecuteEmissaoLote>(), endereco_de(enderecos::EMISSAO),
                              true, true, false, Leitura::Recibos}) {}
ComunicaZelvaroEmissaoEnvioPY::ComunicaZelvaroEmissaoEnvioPY()
    : ComunicaZelvaroServico({"ComunicaZelvaroEmissaoEnvioPY", fabrica<ZelvaroExecuteEmissaoEnvioPY>(),
                              endereco_de(enderecos::EMISSAO_FW), true, true, false, Leitura::Recibos}) {}
ComunicaZelvaroEvento::ComunicaZelvaroEvento()
    : ComunicaZelvaroServico({"ComunicaZelvaroEvento", fabrica<ZelvaroExecuteEvento>(), endereco_de(enderecos::EVENTO), false,
                              true, false, Leitura::Recibos}) {}
ComunicaZelvaroEventoLote::ComunicaZelvaroEventoLote()
    : ComunicaZelvaroServico({"ComunicaZelvaroEventoLote", fabrica<ZelvaroExecuteEventoLote>(), endereco_de(enderecos::EVENTO),
                              false, true, false, Leitura::Recibos}) {}
ComunicaZelvaroConsulta::ComunicaZelvaroConsulta()
    : ComunicaZelvaroServico({"ComunicaZelvaroConsulta", fabrica<ZelvaroExecuteConsulta>(), endereco_de(enderecos::CONSULTA),
                              true, true, false, Leitura::RecibosSemCodigo}) {}
ComunicaZelvaroConsultaZelvaro::ComunicaZelvaroConsultaZelvaro()
    : ComunicaZelvaroServico({"ComunicaZelvaroConsultaZelvaro", fabrica<ZelvaroExecuteConsultaZelvaro>(),
                              endereco_referencia_documento, false, false, true, Leitura::RespostaInteira}) {}

// ---------------------------------------------------------------- contingency

std::string ComunicaZelvaroEmissaoEnvioPYContingencia::reciboContingencia(
    const std::string& numero, const std::string& timbrado, const std::string& serie, const std::string& cdc,
    std::int32_t codigo, const std::string& descricao, const std::string& xmlBase64) {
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
    return latin1_para_utf8(t);
}

int ComunicaZelvaroEmissaoEnvioPYContingencia::executa() {
    estado_ = ESTADO_REJEITADO;
    codigo_ = 100;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "ComunicaZelvaroEmissaoEnvioPYContingencia::executa - iniciando");
    limpaListaRetorno();
    while (!documentos_.empty()) {
        DocumentoGeral* d = documentos_.front();
        documentos_.pop_front();
        d->emite();
        std::string numero, timbrado, serie, cdc, xml;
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
            descricao = d->mensagemResultado.empty() ? ERRO_DESCONHECIDO : d->mensagemResultado;
        } else {
            estado_ = ESTADO_CONTINGENCIA;
        }
        const std::string texto = reciboContingencia(numero, timbrado, serie, cdc, codigo, descricao, xml);
        auto recibo = std::make_unique<DocumentoRecibo>();
        recibo->imprimeRecibo = true;
        recibo->carrega(texto);
        auto r = novo_resultado(codigo, descricao, std::move(recibo));
        passa_dados_ao_recibo(*r, d);
        resultados_.push_back(std::move(r));
    }
    mensagem_ = LOTE_RECEBIDO;
    codigo_ = 100;
    return 0;
}
