// Pending runs: the pending files read back into documents, sent again in
// groups, removed when accepted or moved into "Erro" when rejected; the
// text the last run leaves for the caller; and the report of what is
// pending.
#include "manager/gerente_documentos.h"
#include "manager/rotas.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/alertas.h"
#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/datahora.h"
#include "core/json_texto.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "document/documento.h"
#include "nfe/nfce.h"
#include "platform/relogio.h"
#include "service/comunicacao.h"

namespace {

constexpr const char* DOCUMENTOS_PROCESSADOS = "Documentos processados";
// The code of the note of a pending file moved into "Erro" because it
// holds no document.
constexpr std::int32_t CODIGO_INVALIDO = 999;

// A JSON string, quotes included: file names and keys come from folders
// and documents others can write.
std::string texto_json(std::string_view texto) {
    return json(std::string(texto)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The document of a pending file's text, marked as read back; nothing when
// the text makes no document.
std::unique_ptr<DocumentoGeral> documento_pendente(std::string_view texto, std::string nome) {
    DocumentoGenerico contexto;
    auto documento = DocumentoGenerico::criaDocumento(&contexto, texto);
    if (!documento) return nullptr;
    documento->nome = std::move(nome);
    documento->carregadoPendente = 1;
    return documento;
}

// Why the text of a pending file is no pending document: nothing when it
// is one, that is, when the factory knows its type or it is a JSON object
// (one of no known kind is still sent, alone).
std::optional<std::string> nao_eh_pendente(std::string_view texto, const DocumentoGeral* documento) {
    if (documento != nullptr && documento->tipo != DocumentoGeral::TIPO_INDEFINIDO) return std::nullopt;
    if (texto.find_first_not_of(" \t\r\n") == std::string_view::npos) return "arquivo vazio";
    if (texto.find('\0') != std::string_view::npos || !json_texto::texto_utf8(texto)) return "conteudo binario";
    const json valor = json::parse(texto, nullptr, false);
    if (valor.is_discarded()) return "JSON invalido ou truncado";
    if (!valor.is_object()) return "JSON que nao e um objeto";
    if (documento == nullptr) return "documento que nao pode ser montado";
    return std::nullopt;
}

// A pending file this process cannot read (or a link) stays where it is:
// said in the log and in the alerts (once per text, as alerts are).
void avisa_ilegivel(const std::string& nome, const std::string& motivo) {
    logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos - pendente ilegivel: %s (%s)", nome.c_str(),
                      motivo.c_str());
    alertasGlobais().adiciona(0, "Arquivo pendente %s nao pode ser lido: %s", nome.c_str(), motivo.c_str());
}

// A pending file that holds no document goes to "Erro" with a note saying
// why, so that no run reads it again; claimed by the caller. True when
// it left the folder.
bool descarta_invalido(RepositorioPendentes& pendentes, const PendenteReservado& reserva, const std::string& motivo) {
    const bool movido =
        pendentes.moveParaErro(reserva.chave(), nota_erro(CODIGO_INVALIDO, "Arquivo pendente invalido: " + motivo));
    logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos - pendente invalido: %s (%s)%s", reserva.nome().c_str(),
                      motivo.c_str(), movido ? " - movido para Erro" : " - nao movido para Erro");
    alertasGlobais().adiciona(0, "Arquivo pendente %s invalido (%s): %s", reserva.nome().c_str(), motivo.c_str(),
                              movido ? "movido para Erro" : "nao foi possivel move-lo para Erro");
    return movido;
}

// One document of a run, with the claim on its file: the claim is let go
// only once the document's outcome is on disk.
struct Carregado {
    std::unique_ptr<DocumentoGeral> documento;
    PendenteReservado reserva;
};

std::mutex mutexRota;
// Under mutexRota; never destroyed: runs may go on until the process ends.
RotaEnvioPendentes& rotaEnvio = *new RotaEnvioPendentes;

RotaEnvioPendentes rota_envio() {
    std::lock_guard t(mutexRota);
    return rotaEnvio;
}

// The report's type of a pending file this process cannot read.
constexpr const char* TIPO_ILEGIVEL = "Ilegivel";

// Documents that take a group of their own.
bool viaja_sozinho(std::uint32_t tipo) { return tipo == DocumentoGeral::TIPO_INDEFINIDO || tipo == DocumentoGeral::TIPO_ZELVARO; }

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
        case DocumentoNFCe::TIPO_NFCE:
        case DocumentoNFCe::TIPO_NFCE_PREPARADA:
        case DocumentoGeral::TIPO_NFE: {
            auto* nfce = dynamic_cast<DocumentoNFCe*>(&documento);
            const std::string chave = nfce != nullptr && nfce->nfDoc() != nullptr ? nfce->nfDoc()->obtemChave() : "";
            alertasGlobais().adiciona(0, "Documento %s com chave %s - %s", documento.nomeTipo(), chave.c_str(), limite);
            break;
        }
        case DocumentoGeral::TIPO_NFSE:
        case DocumentoGeral::TIPO_NFSE_ALTERNATIVO: alertasGlobais().adiciona(0, "Documento %s - %s", documento.nomeTipo(), limite); break;
        default: break;
    }
}

}  // namespace

void define_rota_envio_pendentes(RotaEnvioPendentes rota) {
    std::lock_guard t(mutexRota);
    rotaEnvio = std::move(rota);
}

// An unnamed temporary file in the base directory (on the data's disk,
// not in memory): it has no name to leave behind, even after a crash.
struct GerenteDocumentos::TextoEmArquivo {
    int fd = -1;
    std::size_t tamanho = 0;

    TextoEmArquivo() {
        const std::string pasta = expande_basedir("$BASEDIR/.");
        fd = ::open(pasta.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return;
        // Without O_TMPFILE: a name of the atomic writes' kind, removed at
        // once (a crash in between leaves a file the next scan removes).
        std::string modelo = pasta + "/.zfw-" + std::to_string(::getpid()) + "-retornoXXXXXX";
        fd = ::mkostemp(modelo.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(modelo.c_str());
    }
    ~TextoEmArquivo() {
        if (fd >= 0) ::close(fd);
    }
    TextoEmArquivo(const TextoEmArquivo&) = delete;
    TextoEmArquivo& operator=(const TextoEmArquivo&) = delete;

    bool acrescenta(std::string_view texto) {
        while (!texto.empty()) {
            const ssize_t n = ::pwrite(fd, texto.data(), texto.size(), static_cast<off_t>(tamanho));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            tamanho += static_cast<std::size_t>(n);
            texto.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    std::optional<std::string> le() const {
        std::string texto(tamanho, '\0');
        std::size_t lido = 0;
        while (lido < tamanho) {
            const ssize_t n = ::pread(fd, texto.data() + lido, tamanho - lido, static_cast<off_t>(lido));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            lido += static_cast<std::size_t>(n);
        }
        return texto;
    }
};

// The run's return text, written as each batch's results come back. A
// long one (every receipt of a big backlog, each with its document) goes
// to a temporary file rather than staying in memory: a run's memory does
// not grow with the backlog, and only a caller that asks for the text
// reads it back.
class GerenteDocumentos::RetornoExecucao {
public:
    RetornoExecucao() : simples_(configuracaoGlobal().pegaInteiro("RETORNO_FORMATO") == 1) {}

    void acrescenta(std::string_view resposta) {
        if (itens_++ == 0 && !simples_)
            escreve(formata_texto("<MensagemItem><Codigo>%02d</Codigo><Descricao>%s</Descricao><Documentos>", 100,
                                  DOCUMENTOS_PROCESSADOS));
        if (simples_) {
            if (resposta.empty()) return;
            escreve(resposta);
            escreve("\n");
            return;
        }
        // Each item is the canonical form of its own element: the same
        // bytes as inside the whole document (no namespaces, no attributes).
        XmlMontador item(XmlMontador::Forma::Canonica);
        item.adicionaElemento("DocumentosItem");
        item.adicionaTexto("Documento", resposta);
        auto texto = item.entregaCanonico();
        if (!texto) falhou_ = true;
        else escreve(*texto);
    }
    bool vazio() const { return itens_ == 0; }
    bool falhou() const { return falhou_; }
    // Closes the text; the caller takes the file (when there is one) or
    // the text in memory.
    void conclui() {
        if (itens_ > 0 && !simples_) escreve("</Documentos></MensagemItem>");
        if (arquivo_ && !arquivo_->acrescenta(memoria_)) falhou_ = true;
        if (arquivo_) std::string().swap(memoria_);
    }
    std::shared_ptr<const TextoEmArquivo> arquivo() const { return arquivo_; }
    std::string& memoria() { return memoria_; }

private:
    static constexpr std::size_t LIMITE_MEMORIA = 1 << 20;

    void escreve(std::string_view texto) {
        memoria_ += texto;
        if (memoria_.size() < LIMITE_MEMORIA) return;
        if (!arquivo_) {
            auto novo = std::make_shared<TextoEmArquivo>();
            // No temporary file: the text stays in memory.
            if (novo->fd < 0) return;
            arquivo_ = std::move(novo);
        }
        if (!arquivo_->acrescenta(memoria_)) falhou_ = true;
        memoria_.clear();
    }

    const bool simples_;
    std::size_t itens_ = 0;
    bool falhou_ = false;
    std::string memoria_;
    std::shared_ptr<TextoEmArquivo> arquivo_;
};

GerenteDocumentos::ResultadoExecucao GerenteDocumentos::processaPendentes(int cantidad) {
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - ini");
    ResultadoExecucao resultado;
    {
        // Runs of this process never overlap, and the pending counts wait
        // for a running one. Runs of other processes are kept apart from
        // this one document by document (each is claimed while it is sent).
        plataforma::Trava trava(mutex_);
        // One base folder for the whole run.
        BaseFixada base;
        // Folders another process holds keep the run waiting 30 s at most
        // in all: what it could not claim, remove or move stays pending.
        PrazoPastasPendentes pastas;
        // Numbers left unsettled are covered first: their discards go out
        // with this run.
        recuperaNumerosNaoLiquidados();
        // The manager's stop ends a run between documents (a stop that
        // waits for this thread must not sit out a long backlog).
        const bool emServico = iniciado();
        auto parar = [&] { return emServico && !iniciado(); };

        // Only names: the documents are read one batch at a time.
        const std::vector<ArquivoPendente> listagem = pendentes_.listaArquivos();
        std::size_t proximo = 0;
        std::size_t tomados = 0;
        // Keys taken in this run: a second file of the same content is the
        // same document.
        std::unordered_set<std::string> vistas;
        std::deque<Carregado> carregados;
        auto carrega = [&] {
            while (carregados.size() < MAXIMO_POR_LOTE && proximo < listagem.size() &&
                   (cantidad < 1 || tomados < static_cast<std::size_t>(cantidad)) && !parar()) {
                const ArquivoPendente& arquivo = listagem[proximo++];
                std::string ilegivel;
                auto reserva = pendentes_.reserva(arquivo, &ilegivel);
                if (!reserva) {
                    // Gone, or being sent by another run: not this run's.
                    if (!ilegivel.empty()) {
                        avisa_ilegivel(arquivo.nome(), ilegivel);
                        ++resultado.ficaram;
                    }
                    continue;
                }
                if (!vistas.insert(reserva->chave()).second) continue;
                auto documento = documento_pendente(reserva->texto(), reserva->chave());
                if (auto motivo = nao_eh_pendente(reserva->texto(), documento.get())) {
                    if (descarta_invalido(pendentes_, *reserva, *motivo)) ++resultado.sairam;
                    else ++resultado.ficaram;
                    continue;
                }
                ++tomados;
                std::string().swap(reserva->texto());
                carregados.push_back(Carregado{std::move(documento), std::move(*reserva)});
            }
        };

        // Batch refusals already logged and alerted in this run.
        std::unordered_set<std::string> recusas;
        auto avisaRecusa = [&](std::int32_t codigo, const std::string& mensagem) {
            if (!recusas.insert(std::to_string(codigo) + " " + mensagem).second) return;
            log.grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::processaPendentes - lote recusado pelo servico: %d - %s",
                      static_cast<int>(codigo), mensagem.c_str());
            alertasGlobais().adiciona(0, "Lote de pendentes recusado pelo servico (%d - %s): os documentos continuam pendentes",
                                      static_cast<int>(codigo), mensagem.c_str());
        };
        RetornoExecucao retorno;
        for (carrega(); !carregados.empty() && !parar(); carrega()) {
            std::vector<Carregado> grupo;
            const std::uint32_t tipo = carregados.front().documento->tipo;
            const std::string uf = carregados.front().documento->uf;
            for (auto it = carregados.begin(); it != carregados.end();) {
                DocumentoGeral& d = *it->documento;
                if (!grupo.empty() && (d.tipo != tipo || d.uf != uf)) {
                    ++it;
                    continue;
                }
                log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - inserindo no envio: [%d]%s",
                          static_cast<int>(d.tipo), d.nome.c_str());
                grupo.push_back(std::move(*it));
                it = carregados.erase(it);
                if (viaja_sozinho(tipo) || grupo.size() >= MAXIMO_POR_LOTE) break;
            }
            log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - grupo tipo %d",
                      static_cast<int>(tipo));
            log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - enviando %d docs",
                      static_cast<int>(grupo.size()));

            std::vector<DocumentoGeral*> envio;
            for (const auto& c : grupo) envio.push_back(c.documento.get());
            const RotaEnvioPendentes rota = rota_envio();
            std::unique_ptr<GerenteComunica> comunica = rota ? rota(envio) : enviaListaDocumentos(envio, false);
            // Documents whose files stay pending (for the alerts).
            std::vector<DocumentoGeral*> ficam;
            if (!comunica) {
                for (const auto& c : grupo) ficam.push_back(c.documento.get());
            } else {
                // The results are this run's: taken out of the object and
                // freed with this pass.
                std::vector<std::unique_ptr<ResultadoDocumento>> resultados = comunica->retiraResultados();
                const std::uint32_t estado = comunica->estado();
                if (estado == GerenteComunica::ESTADO_SEM_RESPOSTA)
                    log.grava(GER, LOG_ERRO, NIVEL_2, "GerenteDocumentos::processaPendentes - erro de emissao");
                for (const Carregado& c : grupo) {
                    DocumentoGeral* d = c.documento.get();
                    // The file's content key, not the document's name, which
                    // sending may change.
                    const std::string& chave = c.reserva.chave();
                    // Only the results the answer matched to this document
                    // speak of it: a file leaves the folder through its own
                    // entry alone.
                    std::vector<const ResultadoDocumento*> seus;
                    for (const auto& r : resultados)
                        if (r && r->documento == d) seus.push_back(r.get());
                    if (seus.empty() || comunica->semResposta(d)) {
                        // No answer for it, or a batch refused without a
                        // word about it (its document may be sound): it
                        // stays pending and nothing of it reaches the caller.
                        if (estado == GerenteComunica::ESTADO_REJEITADO && seus.empty())
                            avisaRecusa(comunica->codigo(), comunica->mensagem().value_or(std::string()));
                        log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - mantendo: %s",
                                  chave.c_str());
                        ficam.push_back(d);
                        continue;
                    }
                    for (const ResultadoDocumento* r : seus) retorno.acrescenta(copia_texto_recibo(*r));
                    const auto recusa = std::find_if(seus.begin(), seus.end(), [](const ResultadoDocumento* r) {
                        return !GerenteComunica::aceitaDocumento(r->codigo);
                    });
                    if (recusa == seus.end()) {
                        log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - removendo: %s",
                                  chave.c_str());
                        resultado.sairam += pendentes_.remove_arquivo(chave);
                    } else if (estado == GerenteComunica::ESTADO_SEM_RESPOSTA ||
                               (*recusa)->codigo == GerenteComunica::CODIGO_SEM_LEITURA) {
                        // No answer, or an entry that says nothing about the
                        // document: the service did not reject it.
                        log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - mantendo: %s",
                                  chave.c_str());
                        ficam.push_back(d);
                    } else {
                        const std::string nota = nota_erro((*recusa)->codigo, (*recusa)->descricao.value_or(std::string()));
                        resultado.sairam += pendentes_.moveParaErro(chave, nota);
                    }
                }
            }
            resultado.ficaram += static_cast<int>(ficam.size());
            for (DocumentoGeral* d : ficam) alerta_pendente_antigo(*d);
            // grupo goes here: its claims end after the files were dealt with.
        }
        // Documents read but not sent, or not reached, when the manager
        // stopped stay pending.
        resultado.ficaram += static_cast<int>(carregados.size());
        if (parar()) resultado.ficaram += static_cast<int>(listagem.size() - proximo);
        carregados.clear();

        // A run that sent nothing with per-document results leaves no text:
        // the caller never receives an earlier run's answer as this one's.
        montaRetorno(retorno);
    }
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::processaPendentes - finalizando");
    return resultado;
}

int GerenteDocumentos::montaRetorno(RetornoExecucao& retorno) {
    std::optional<std::string> texto;
    std::shared_ptr<const TextoEmArquivo> arquivo;
    int resultado = 0;
    if (!retorno.vazio()) {
        retorno.conclui();
        if (retorno.falhou()) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::montaRetorno - falha ao montar XML");
            resultado = 1;
        } else if (!(arquivo = retorno.arquivo())) {
            texto = std::move(retorno.memoria());
        }
    }
    std::lock_guard t(mutexExecucao_);
    retorno_ = std::move(texto);
    retornoEmArquivo_ = std::move(arquivo);
    return resultado;
}

std::optional<std::string> GerenteDocumentos::retornoUltimaExecucao() const {
    std::shared_ptr<const TextoEmArquivo> arquivo;
    {
        std::lock_guard t(mutexExecucao_);
        if (!retornoEmArquivo_) return retorno_;
        arquivo = retornoEmArquivo_;
    }
    return arquivo->le();
}

std::string GerenteDocumentos::relatorioPendentes() {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::relatorioPendentes - ini");
    // One document at a time: its entry is written and it is freed before
    // the next file is read.
    std::string listado;
    int quantidade = 0;
    plataforma::Trava trava(mutex_);
    for (const ArquivoPendente& arquivo : quantidadeDocumentosPendentes()) {
        std::string ilegivel;
        auto lido = pendentes_.le(arquivo, &ilegivel);
        if (!lido) {
            if (ilegivel.empty()) continue;  // gone meanwhile
            // Still pending, and the caller must see it.
            avisa_ilegivel(arquivo.nome(), ilegivel);
            if (quantidade++ > 0) listado += ",";
            listado += "{\"Tipo\":\"" + std::string(TIPO_ILEGIVEL) + "\",\"Nome\":" + texto_json(arquivo.nome()) + "}";
            continue;
        }
        auto d = documento_pendente(*lido, arquivo.nome());
        if (nao_eh_pendente(*lido, d.get())) {
            // Moved under its claim, as a run moves it, and only if it is
            // still what was read (nothing when a run is sending it).
            if (auto reserva = pendentes_.reserva(arquivo)) {
                auto outro = documento_pendente(reserva->texto(), arquivo.nome());
                if (auto motivo = nao_eh_pendente(reserva->texto(), outro.get())) descarta_invalido(pendentes_, *reserva, *motivo);
            }
            continue;
        }
        lido.reset();
        if (quantidade++ > 0) listado += ",";
        std::string& texto = listado;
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
    return "{\"Pendentes\":" + formata_texto("{\"Quantidade\":%d,", quantidade) + "\"Listado\":[" + listado + "]}}";
}
