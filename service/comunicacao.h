// Communication classes: one batch of documents sent to the service (or,
// for the contingency class, issued locally), turned into a batch state,
// code and message and one ResultadoDocumento per document. The classes
// that talk to the service also start and schedule the end of contingency
// of the documents' state.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document/resultado_documento.h"

class ClienteHttpJson;
class Configuracao;
class DocumentoGeral;
class ItemRetorno;
class NfeWS;
class configuracao_uf;

class GerenteComunica {
public:
    // Batch states. ESTADO_SEM_RESPOSTA covers every request that brought
    // no readable service answer: no transfer, a time-out, a broken or
    // oversize reply, a body that is not JSON or has no readable batch
    // code, a success code (100 or 0) without the entries for the
    // documents sent, no body with a status outside 2xx. Only a readable
    // answer can reject (ESTADO_REJEITADO), whatever its HTTP status; a
    // readable answer whose batch code is not a success is the service's
    // rejection of the batch, whatever its list holds, and leaves
    // contingency as it was.
    static constexpr std::uint32_t ESTADO_ACEITO = 1;
    static constexpr std::uint32_t ESTADO_REJEITADO = 2;
    static constexpr std::uint32_t ESTADO_SEM_RESPOSTA = 3;
    static constexpr std::uint32_t ESTADO_CONTINGENCIA = 4;
    // The code of a result that is no answer for its document: its entry
    // held no readable "CodRetorno" (or no text at all), no entry named it,
    // its entries disagree, or it accepts the document under a header that
    // rejects the batch. It is not a rejection: a pending document with
    // this code stays pending and is sent again by a later run.
    static constexpr std::int32_t CODIGO_SEM_LEITURA = 0;
    // A document's own code that says the service took it (100 to 104).
    static constexpr bool aceitaDocumento(std::int32_t codigo) { return codigo >= 100 && codigo <= 104; }

    GerenteComunica() = default;
    GerenteComunica(const GerenteComunica&) = delete;
    GerenteComunica& operator=(const GerenteComunica&) = delete;
    virtual ~GerenteComunica() = default;
    // Sends the batch; the batch code (the contingency class gives 0).
    virtual int executa() = 0;
    // Every class accepts the random-number function and ignores it.
    virtual void defineGeradorAleatorio(int (*)()) {}

    // Documents of the batch, in order (not owned).
    void adicionaDocumento(DocumentoGeral* documento) { documentos_.push_back(documento); }
    std::size_t quantidadeDocumentos() const { return documentos_.size(); }

    std::uint32_t estado() const { return estado_; }
    std::int32_t codigo() const { return codigo_; }
    const std::optional<std::string>& mensagem() const { return mensagem_; }
    const std::vector<std::unique_ptr<ResultadoDocumento>>& resultados() const { return resultados_; }
    // Hands the results over to the caller, in document order.
    std::vector<std::unique_ptr<ResultadoDocumento>> retiraResultados() { return std::move(resultados_); }
    // Puts results back, in document order (a caller that joins the
    // results of two passes over one batch).
    void devolveResultados(std::vector<std::unique_ptr<ResultadoDocumento>> resultados) { resultados_ = std::move(resultados); }
    // True for a document the answer says nothing sure about (see
    // CODIGO_SEM_LEITURA), as if the request had brought no answer for that
    // document alone. Its result carries CODIGO_SEM_LEITURA and no receipt.
    bool semResposta(const DocumentoGeral* documento) const;

protected:
    void limpaListaRetorno();
    // Appends to the message (made when there is none).
    void acrescentaMensagem(const char* texto);

    std::uint32_t estado_ = 0;
    std::int32_t codigo_ = 0;
    std::optional<std::string> mensagem_;
    std::deque<DocumentoGeral*> documentos_;
    std::vector<std::unique_ptr<ResultadoDocumento>> resultados_;
    std::vector<const DocumentoGeral*> semResposta_;
};

// The classes that send their batch through a request class.
class ComunicaZelvaroServico : public GerenteComunica {
public:
    enum class Leitura { Recibos, RecibosSemCodigo, RespostaInteira };
    struct Perfil {
        const char* nome;
        std::function<std::unique_ptr<NfeWS>()> requisicao;
        // The address for the first document of the batch.
        std::function<std::string(std::int32_t ambiente, const Configuracao&, const DocumentoGeral&)> endereco;
        bool ramoFalha;        // the extra steps when no answer came
        bool contingenciaUF;   // starts / schedules the end of contingency
        bool soPrimeiro;       // only the first document is sent
        Leitura leitura;
        bool lote = false;     // each element of a document that is an array is a document sent
    };

    explicit ComunicaZelvaroServico(Perfil perfil) : perfil_(std::move(perfil)) {}
    int executa() override;

private:
    // One entry of the answer's list, read.
    struct Entrada {
        std::unique_ptr<ResultadoDocumento> resultado;
        std::string texto;                    // its receipt's text, the code as read
        std::string cdc;                      // the CDC it names ("NumCDC"); "" when none
        std::optional<std::int32_t> codigo;   // its "CodRetorno" as read; nothing when unreadable
        std::optional<std::string> descricao; // its "DescRetorno"
    };
    // One document the request carried, and the entries that speak of it.
    struct Vaga {
        DocumentoGeral* documento;
        std::string cdc;
        std::vector<Entrada*> entradas;
    };

    // The answer's header, and its entries in order.
    void leResposta(ItemRetorno& raiz, std::vector<Entrada>& entradas);
    // The entries given to the documents sent: by the CDC an entry names;
    // entries that name none, in order, to the documents no entry names,
    // while the answer keeps the request's order and has as many of them.
    // Each document gets its result, or none when the answer rejects the
    // batch without an entry for it; a document with no answer of its own
    // gets one with CODIGO_SEM_LEITURA and no receipt.
    void casaEntradas(std::vector<Vaga>& vagas, std::vector<Entrada>& entradas,
                      std::vector<std::pair<DocumentoGeral*, std::unique_ptr<ResultadoDocumento>>>& resultados);

    Perfil perfil_;
};

class ComunicaZelvaroEmissao : public ComunicaZelvaroServico {
public:
    ComunicaZelvaroEmissao();
};
class ComunicaZelvaroEmissaoLote : public ComunicaZelvaroServico {
public:
    ComunicaZelvaroEmissaoLote();
};
class ComunicaZelvaroEmissaoEnvioPY : public ComunicaZelvaroServico {
public:
    ComunicaZelvaroEmissaoEnvioPY();
};
class ComunicaZelvaroEvento : public ComunicaZelvaroServico {
public:
    ComunicaZelvaroEvento();
};
class ComunicaZelvaroEventoLote : public ComunicaZelvaroServico {
public:
    ComunicaZelvaroEventoLote();
};
class ComunicaZelvaroConsulta : public ComunicaZelvaroServico {
public:
    ComunicaZelvaroConsulta();
};
class ComunicaZelvaroConsultaZelvaro : public ComunicaZelvaroServico {
public:
    ComunicaZelvaroConsultaZelvaro();
};

// DE documents issued in contingency: nothing is sent; each document gets
// the receipt the service would have returned, marked as issued in
// contingency.
class ComunicaZelvaroEmissaoEnvioPYContingencia : public GerenteComunica {
public:
    int executa() override;
    // The receipt text for one document (JSON; caller values escaped).
    static std::string reciboContingencia(const std::string& numero, const std::string& timbrado,
                                          const std::string& serie, const std::string& cdc, std::int32_t codigo,
                                          const std::string& descricao, const std::string& xmlBase64);
};
