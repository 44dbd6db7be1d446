// The document class tree. Every piece of work that travels through the
// system (an electronic document, an event, a query to the service, a
// receipt) is a DocumentoGeral; DocumentoGenerico::criaDocumento picks the
// class by the content of a text.
//
//   DocumentoGenerico   queries, events, anything that is not a DE
//   DocumentoRecibo     a receipt of the service, or one built here
//   DocumentoDE         a DE rooted at "IdDocumento"
//   DocumentoDEEnvioPY  a DE inside "EnvioPY"; also makes the discard and
//                       cancellation events of a contingency re-issue
//
// Ownership: a document owns its XML holder, its JSON holder (for the DE
// classes the holder is the builder's finished document and belongs to
// nfDoc), its two generated event documents and, for the DE classes, the
// builder. Documents are used by one thread at a time.
#pragma once

#include "core/datahora.h"
#include "core/json.h"
#include "core/xml.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class DE;
class PendenciaNumero;

class DocumentoGeral {
public:
    // Type codes (nomeTipo gives their names).
    static constexpr std::uint32_t TIPO_INDEFINIDO = 0;
    static constexpr std::uint32_t TIPO_CONSULTA = 1;
    static constexpr std::uint32_t TIPO_EVENTO = 2;
    static constexpr std::uint32_t TIPO_EVENTO_LOTE = 3;
    static constexpr std::uint32_t TIPO_DE = 4;
    static constexpr std::uint32_t TIPO_DE_LOTE = 5;
    static constexpr std::uint32_t TIPO_DE_ENVIO_PY = 6;
    static constexpr std::uint32_t TIPO_INTERNO = 9;
    static constexpr std::uint32_t TIPO_DE_CONTINGENCIA = 10;
    static constexpr std::uint32_t TIPO_CFE_SAT_ASSINADO = 15;
    static constexpr std::uint32_t TIPO_NFE = 16;
    static constexpr std::uint32_t TIPO_NFSE = 17;  // 17 and 18: the two NFS-e kinds
    static constexpr std::uint32_t TIPO_NFSE_ALTERNATIVO = 18;
    static constexpr std::uint32_t TIPO_RECIBO = 19;
    static constexpr std::uint32_t TIPO_ZELVARO = 20;  // a document of the service itself
    static constexpr std::uint32_t TIPO_CONSULTA_ALTERNATIVA = 22;  // the other query code

    DocumentoGeral() = default;
    DocumentoGeral(const DocumentoGeral&) = delete;
    DocumentoGeral& operator=(const DocumentoGeral&) = delete;

    // Virtual operations, in slot order. The base answers are the blank
    // ones: nothing, nullptr or 0.
    virtual ~DocumentoGeral();
    virtual int carrega(std::string_view texto) = 0;
    // The discard event (owned by this document), or nullptr.
    virtual DocumentoGeral* geraDocInutilizacao() { return nullptr; }
    // The document to keep as pending, or nullptr.
    virtual DocumentoGeral* documentoPendente() { return this; }
    // A new error receipt, or nullptr when there is no result code.
    virtual std::unique_ptr<DocumentoGeral> reciboErro() { return nullptr; }
    virtual std::unique_ptr<DocumentoGeral> reciboInutilizacao() { return nullptr; }
    virtual void emite() {}
    virtual DataHora* dataEmissao() { return &dataHoraEmissao; }
    // The generated events (owned by this document), or nullptr.
    virtual DocumentoGeral* docCancelamento() { return nullptr; }
    virtual DocumentoGeral* docInutilizacao() { return nullptr; }
    // The DE builder of a DE document (what it built and why it failed);
    // nullptr for every other kind.
    virtual const DE* de() const { return nullptr; }
    // Which saved number a settlement is for: the one the document carries,
    // or the one of its first issue that a contingency re-issue replaced.
    enum class NumeroDoDocumento { atual, substituido };
    // Settles that number once its fate is on disk (the document answered
    // by the service or stored pending; the first issue's discard and
    // cancellation stored): true when there is none left to settle. The
    // settlement is durable once PendenciaNumero::esperaLiquidacoesDaThread()
    // returns.
    virtual bool liquidaNumero(NumeroDoDocumento) { return true; }

    // Reads "ParametrosAdicionales" ("MensajePromocional", "ImpresionRecibo")
    // of the caller's parameters; NULL only clears `parametros`. Absent
    // keys leave their fields as they were.
    void defineParametros(const char* texto);
    // The constant name of `tipo`.
    const char* nomeTipo() const { return nomeTipo(tipo); }
    static const char* nomeTipo(std::uint32_t tipo);

    // Fields.
    std::uint32_t tipo = 0;
    std::unique_ptr<DocumentoXML> documentoXML;
    // The JSON holder: jsonProprio for the generic classes, the builder's
    // finished document for the DE classes; nullptr when none.
    DocumentoJSON* documentoJSON = nullptr;
    std::string parametros;
    std::string nome;  // pending file name, or the DE's CDC
    std::string uf;
    std::uint32_t carregadoPendente = 0;
    std::uint32_t chaveGrupo = 0;
    std::uint32_t modoEmissao = 0;  // 0 not stated, 1 normal, 9 contingency
    std::uint32_t codigoResultado = 0;
    std::string mensagemResultado;
    DataHora dataHoraEmissao;
    std::unique_ptr<DocumentoGeral> documentoCancelamento;
    std::unique_ptr<DocumentoGeral> documentoInutilizacao;
    bool novo = false;
    bool imprimeRecibo = true;
    std::string mensagemPromocional;

protected:
    // Replaces the owned JSON holder (documentoJSON follows it).
    DocumentoJSON& novoJSON();
    void liberaJSON();

    std::unique_ptr<DocumentoJSON> jsonProprio;
};

class DocumentoGenerico : public DocumentoGeral {
public:
    DocumentoGenerico() { tipo = TIPO_INDEFINIDO; }

    int carrega(std::string_view texto) override;
    std::unique_ptr<DocumentoGeral> reciboInutilizacao() override;

    // The type code of a JSON text: 6 "/EnvioPY", 4 "/IdDocumento",
    // 2 "/CodTipoEvento", 1 "/Filtros", 9 "/TipoDocumentoInterno" above 0,
    // 5 "/0/IdDocumento", 3 "/0/CodTipoEvento", else 0.
    static std::uint32_t tipoDocumento(std::string_view texto);
    // A new loaded document of the class the text calls for
    // (DocumentoDEEnvioPY, DocumentoDE or DocumentoGenerico), handed to
    // the caller; the context (when given) keeps a non-owning pointer to it.
    static std::unique_ptr<DocumentoGeral> criaDocumento(DocumentoGenerico* contexto, std::string_view texto);

    DocumentoGeral* documentoCriado = nullptr;  // not owned
};

class DocumentoRecibo : public DocumentoGeral {
public:
    static constexpr std::uint32_t RECIBO_NENHUM = 0;
    static constexpr std::uint32_t RECIBO_DE = 1;
    static constexpr std::uint32_t RECIBO_DE_CONTINGENCIA = 2;

    int carrega(std::string_view texto) override;

    std::uint32_t tipoRecibo = RECIBO_NENHUM;
    std::unique_ptr<DocumentoXML> xmlRecibo;  // the DE XML to print
    std::unique_ptr<DocumentoJSON> jsonRecibo;
};

class DocumentoDE : public DocumentoGeral {
public:
    DocumentoDE();
    ~DocumentoDE() override;

    int carrega(std::string_view texto) override;
    // As carrega(texto) for a text the caller has already loaded into
    // `lido`, which becomes the builder's documentoOrigem.
    int carrega(std::string_view texto, std::unique_ptr<DocumentoJSON> lido);
    DocumentoGeral* documentoPendente() override;
    std::unique_ptr<DocumentoGeral> reciboErro() override;
    void emite() override;

    const DE* de() const override { return nfDoc.get(); }
    bool liquidaNumero(NumeroDoDocumento qual) override;

    // Copies the state, key, name, group and emission mode from nfDoc.
    void atualizaCampos();

    std::unique_ptr<DE> nfDoc;
};

class DocumentoDEEnvioPY : public DocumentoGeral {
public:
    DocumentoDEEnvioPY();
    ~DocumentoDEEnvioPY() override;

    int carrega(std::string_view texto) override;
    // As carrega(texto) for a text the caller has already loaded into
    // `lido`, which becomes the builder's documentoOrigem.
    int carrega(std::string_view texto, std::unique_ptr<DocumentoJSON> lido);
    DocumentoGeral* geraDocInutilizacao() override { return geraDocDescarte(nullptr); }
    DocumentoGeral* documentoPendente() override;
    std::unique_ptr<DocumentoGeral> reciboErro() override;
    void emite() override;
    DocumentoGeral* docCancelamento() override { return documentoCancelamento.get(); }
    DocumentoGeral* docInutilizacao() override { return documentoInutilizacao.get(); }
    const DE* de() const override { return nfDoc.get(); }

    void atualizaCampos();
    // The discard event for the number of this document; its reason names
    // this document's serie and number when a re-issued document that
    // carries both is given.
    DocumentoGeral* geraDocDescarte(const DocumentoJSON* reemitido);
    // The cancellation event for the CDC of this document.
    DocumentoGeral* cancela();
    // Issues the document again in contingency mode; 1 when that gave a
    // document (type 10, named by the new CDC, with the discard and
    // cancellation events of the first issue), else 0. A number or CDC the
    // re-issue still carries (AUTO_INCREMENTO 0) gets no event. With a new
    // number the first issue's number waits to be settled as `substituido`.
    int reemiteContingencia(int incrementar);
    bool liquidaNumero(NumeroDoDocumento qual) override;

    // The discard and cancellation events of a number left unsettled, made
    // from what the journal of saved numbers kept of its document (its
    // identification); either is nullptr when that does not hold what it
    // needs.
    static std::pair<std::unique_ptr<DocumentoGeral>, std::unique_ptr<DocumentoGeral>> eventosDeNumeroSemResposta(
        std::string_view identificacao);

    std::unique_ptr<DE> nfDoc;

private:
    std::unique_ptr<PendenciaNumero> pendenciaSubstituida_;
};
