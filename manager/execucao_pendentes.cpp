// Pending runs: the pending files read back into documents, sent again in
// groups, removed when accepted or moved into "Erro" when rejected; the
// text the last run leaves for the caller; and the report of what is
// pending.
#include "manager/gerente_documentos.h"
#include "manager/rotas.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/alertas.h"
#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/datahora.h"
#include "core/log.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "document/documento.h"
#include "nfe/nfce.h"
#include "platform/relogio.h"
#include "service/comunicacao.h"

namespace {

constexpr const char* DOCUMENTOS_PROCESSADOS = "Documentos processados";

// A JSON string, quotes included: file names and keys come from folders
// and documents others can write.
std::string texto_json(std::string_view texto) {
    return json(std::string(texto)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The document of one pending file, marked as read back; nothing when the
// file cannot be read.
std::unique_ptr<DocumentoGeral> carrega_pendente(const ArquivoPendente& arquivo, std::string nome) {
    auto texto = pega_dados_arquivo(expande_basedir(arquivo.caminho()));
    if (!texto) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_2, "GerenteDocumentos - pendente ilegivel: %s", arquivo.nome().c_str());
        return nullptr;
    }
    DocumentoGenerico contexto;
    auto documento = DocumentoGenerico::criaDocumento(&contexto, *texto);
    if (!documento) return nullptr;
    documento->nome = std::move(nome);
    documento->carregadoPendente = 1;
    return documento;
}

std::mutex mutexRota;
RotaEnvioPendentes rotaEnvio;  // under mutexRota

RotaEnvioPendentes rota_envio() {
    std::lock_guard t(mutexRota);
    return rotaEnvio;
}

bool codigo_aceito(std::int32_t codigo) { return codigo >= 100 && codigo <= 104; }

// Documents that take a group of their own.
bool viaja_sozinho(std::uint32_t tipo) { return tipo == DocumentoGeral::TIPO_INDEFINIDO || tipo == 20; }

// Documents sent in one batch at most: a backlog of a day offline goes in
// batches of this size, so no single request is too large to ever get
// through (the service's batch limit).
constexpr std::size_t MAXIMO_POR_LOTE = 50;

void alerta_pendente_antigo(DocumentoGeral& documento) {
    DataHora* emissao = documento.dataEmissao();
    if (emissao == nullptr || emissao->ano == 0) return;
    const std::time_t t = tempo_de_data_hora(*emissao);
    const std::time_t agora = plataforma::agora();
    const char* limite = nullptr;
    if (agora - t > 86400) limite = "mais de 1 dia pendente";
    else if (agora - t > 43200) limite = "mais de 12 horas pendente";
    if (limite == nullptr) return;
    switch (documento.tipo) {
        case 11:
        case 12:
        case 16: {
            auto* nfce = dynamic_cast<DocumentoNFCe*>(&documento);
            const std::string chave = nfce != nullptr && nfce->nfDoc() != nullptr ? nfce->nfDoc()->obtemChave() : "";
            alertasGlobais().adiciona(0, "Documento %s com chave %s - %s", documento.nomeTipo(), chave.c_str(), limite);
            break;
        }
        case 17:
        case 18: alertasGlobais().adiciona(0, "Documento %s - %s", documento.nomeTipo(), limite); break;
        default: break;
    }
}

}  // namespace

void define_rota_envio_pendentes(RotaEnvioPendentes rota) {
    std::lock_guard t(mutexRota);
    rotaEnvio = std::move(rota);
}

void GerenteDocumentos::processaPendentes(int cantidad) {
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - ini");
    {
        // Runs never overlap, and the pending counts wait for a running one.
        plataforma::Trava trava(mutex_);
        std::vector<ArquivoPendente> listagem = quantidadeDocumentosPendentes();
        const std::size_t aLer =
            cantidad < 1 ? listagem.size() : std::min(static_cast<std::size_t>(cantidad), listagem.size());

        std::deque<std::unique_ptr<DocumentoGeral>> carregados;
        for (std::size_t i = 0; i < aLer; ++i) {
            const auto& chave = listagem[i].chaveConteudo();
            if (!chave) continue;
            if (auto documento = carrega_pendente(listagem[i], *chave)) carregados.push_back(std::move(documento));
        }

        std::vector<ItemExecucao> itens;
        while (!carregados.empty()) {
            std::vector<std::unique_ptr<DocumentoGeral>> grupo;
            // The files' content keys, kept apart from the documents'
            // names, which sending may change.
            std::vector<std::string> chaves;
            const std::uint32_t tipo = carregados.front()->tipo;
            const std::string uf = carregados.front()->uf;
            for (auto it = carregados.begin(); it != carregados.end();) {
                DocumentoGeral& d = **it;
                if (!grupo.empty() && (d.tipo != tipo || d.uf != uf)) {
                    ++it;
                    continue;
                }
                log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - inserindo no envio: [%d]%s",
                          static_cast<int>(d.tipo), d.nome.c_str());
                chaves.push_back(d.nome);
                grupo.push_back(std::move(*it));
                it = carregados.erase(it);
                if (viaja_sozinho(tipo) || grupo.size() >= MAXIMO_POR_LOTE) break;
            }
            log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - grupo tipo %d",
                      static_cast<int>(tipo));
            log.grava(GER, LOG_INFO, NIVEL_2, "GerenteNovo::processaPendentes - enviando %d docs",
                      static_cast<int>(grupo.size()));

            std::vector<DocumentoGeral*> envio;
            for (const auto& d : grupo) envio.push_back(d.get());
            const RotaEnvioPendentes rota = rota_envio();
            std::unique_ptr<GerenteComunica> comunica = rota ? rota(envio) : enviaListaDocumentos(envio, false);
            if (comunica) {
                // The results are this run's: taken out of the object and
                // freed with this pass.
                std::vector<std::unique_ptr<ResultadoDocumento>> resultados = comunica->retiraResultados();
                if (resultados.size() == grupo.size()) {
                    for (std::size_t i = 0; i < grupo.size(); ++i) {
                        const ResultadoDocumento& r = *resultados[i];
                        const std::string& nome = chaves[i];
                        itens.push_back(ItemExecucao{r.codigo, copia_texto_recibo(r)});
                        if (codigo_aceito(r.codigo)) {
                            log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - removendo: %s",
                                      nome.c_str());
                            pendentes_.remove_arquivo(nome);
                        } else {
                            pendentes_.moveParaErro(nome, nota_erro(r.codigo, r.descricao.value_or(std::string())));
                        }
                    }
                    grupo.clear();
                } else if (comunica->estado() == GerenteComunica::ESTADO_ACEITO ||
                           comunica->estado() == GerenteComunica::ESTADO_CONTINGENCIA) {
                    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - emitido");
                    for (const auto& chave : chaves) {
                        log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - removendo: %s",
                                  chave.c_str());
                        pendentes_.remove_arquivo(chave);
                    }
                    grupo.clear();
                } else if (comunica->estado() == GerenteComunica::ESTADO_REJEITADO) {
                    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - erro");
                    const std::string nota =
                        nota_erro(comunica->codigo(), comunica->mensagem().value_or(std::string()));
                    for (const auto& chave : chaves) {
                        log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - movendo: %s",
                                  chave.c_str());
                        pendentes_.moveParaErro(chave, nota);
                    }
                    grupo.clear();
                } else {
                    // The service was not reached: the files stay pending.
                    log.grava(GER, LOG_ERRO, NIVEL_2, "GerenteDocumentos::processaPendentes - erro de emissao");
                }
            }
            for (const auto& d : grupo) alerta_pendente_antigo(*d);
        }

        // A run that sent nothing with per-document results leaves no text:
        // the caller never receives an earlier run's answer as this one's.
        if (!itens.empty()) {
            montaRetorno(itens, 100, DOCUMENTOS_PROCESSADOS);
        } else {
            std::lock_guard t(mutexExecucao_);
            retorno_.reset();
        }
    }
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - finalizando");
}

int GerenteDocumentos::montaRetorno(const std::vector<ItemExecucao>& itens, std::int32_t codigo,
                                    const std::string& descricao) {
    std::optional<std::string> texto;
    int resultado = 0;
    if (configuracaoGlobal().pegaInteiro("RETORNO_FORMATO") == 1) {
        texto.emplace();
        for (const auto& item : itens) {
            if (item.resposta.empty()) continue;
            *texto += item.resposta;
            *texto += "\n";
        }
    } else {
        XmlMontador xml;
        xml.adicionaElemento("MensagemItem");
        xml.adicionaTextoFormatado("Codigo", "%02d", static_cast<int>(codigo));
        xml.adicionaTexto("Descricao", descricao.c_str());
        if (!itens.empty()) {
            xml.adicionaElemento("Documentos");
            for (const auto& item : itens) {
                xml.adicionaElemento("DocumentosItem");
                xml.adicionaTexto("Documento", std::string_view(item.resposta));
                xml.sobe();
            }
            xml.sobe();
        }
        texto = xml.canonico();
        if (!texto) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::montaRetorno - falha ao montar XML");
            resultado = 1;
        }
    }
    std::lock_guard t(mutexExecucao_);
    retorno_ = std::move(texto);
    return resultado;
}

std::optional<std::string> GerenteDocumentos::retornoUltimaExecucao() const {
    std::lock_guard t(mutexExecucao_);
    return retorno_;
}

std::string GerenteDocumentos::relatorioPendentes() {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::relatorioPendentes - ini");
    std::vector<std::unique_ptr<DocumentoGeral>> documentos;
    {
        plataforma::Trava trava(mutex_);
        for (const ArquivoPendente& arquivo : quantidadeDocumentosPendentes())
            if (auto d = carrega_pendente(arquivo, arquivo.nome())) documentos.push_back(std::move(d));
    }

    std::string texto = "{\"Pendentes\":";
    texto += formata_texto("{\"Quantidade\":%d,", static_cast<int>(documentos.size()));
    texto += "\"Listado\":[";
    bool primeiro = true;
    for (const auto& d : documentos) {
        if (!primeiro) texto += ",";
        primeiro = false;
        texto += "{\"Tipo\":" + texto_json(d->nomeTipo());
        texto += ",\"Nome\":" + texto_json(d->nome);
        if (DataHora* emissao = d->dataEmissao(); emissao != nullptr && emissao->ano != 0) {
            DataHora copia = *emissao;
            texto += ",\"DataEmissao\":" + texto_json(data_hora_iso(copia).texto);
        }
        if (d->tipo == DocumentoGeral::TIPO_DE_ENVIO_PY || d->tipo == DocumentoGeral::TIPO_DE_CONTINGENCIA) {
            std::string chave;
            if (const DE* de = d->de(); de != nullptr) {
                chave = de->chave();
                if (chave.empty() && de->documentoOrigem() != nullptr)
                    chave = pega_texto_json(de->documentoOrigem()->valor(), "/EnvioPY/IdDocumento/DescCDC")
                                .value_or(std::string());
            }
            texto += ",\"Chave\":" + texto_json(chave.substr(0, 50));
        } else if (d->tipo == DocumentoGeral::TIPO_EVENTO && d->documentoJSON != nullptr) {
            const json& evento = std::as_const(*d->documentoJSON).valor();
            const std::int32_t tipoEvento = converte_atoi(pega_texto_json(evento, "/CodTipoEvento").value_or(""));
            if (tipoEvento == 1) {
                texto += ",\"Tipo\":\"EventoCancelacion\",\"Chave\":" +
                         texto_json(pega_texto_json(evento, "/DatosEventoEspecifico/EventoCancelacion/NumCDC")
                                        .value_or(std::string()));
            } else if (tipoEvento == 2) {
                texto += ",\"Tipo\":\"EventoInutilizacion\",\"NumDocumentoInicial\":" +
                         texto_json(
                             pega_texto_json(evento, "/DatosEventoEspecifico/EventoInutilizacion/NumDocumentoInicial")
                                 .value_or(std::string()));
            }
        }
        texto += "}";
    }
    texto += "]}}";
    return texto;
}
