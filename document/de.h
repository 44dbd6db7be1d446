// DE: the builder of one SIFEN electronic document from the caller's
// "EnvioPY" JSON. DE::documentoDE runs the whole build: numbering and
// automatic filling, security code and CDC, write-backs into the JSON,
// validations and the XML conversion, the QR data, "/XMLBase64", the
// diagnostic copy and the saving of the number.
//
// A DE is used by one thread at a time; builds of different DEs run in
// parallel up to the number. What they share is locked where it is kept:
// the number is taken under the numbering lock of every process, held
// until it is saved, and made durable by a flush that the builds waiting
// together share (ReservaNumeroNF), so two threads never receive one
// number and a failed build uses none; the per-state record is found once
// per build under trava_emissao_de and kept to its end. A build works on
// the base folder it started with.
#pragma once

#include "core/json.h"
#include "document/configuracao_emissao.h"
#include "platform/sincronizacao.h"
#include "platform/trava_arquivo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class RegistroEnvioPY;
struct RegistroPagoContado;
struct RegistroItem;
class XmlMontador;

// Codes of the validation message table, named by what they refuse (the
// code of a field is named after the field).
enum class ErroDE : std::uint32_t {
    CodTipoDocumentoAsociado = 201,
    CodTipoDocumentoImpresoAsociado = 202,
    CodTipoDocumentoIdentidadTransportista = 203,
    CodModalidadTransporte = 204,
    CodIncoterms = 205,
    CodResponsableFlete = 206,
    CodTipoPago = 207,
    CodResponsable = 208,
    CodTipoDocumentoVendedor = 209,
    CodFleteInternacional = 210,
    CodTipoCombustible = 211,
    CodTipoOperacion = 212,
    CodAfectacionTributariaItem = 215,
    CodTipoConstancia = 216,
    CodMotivoEmision = 217,
    CodFormaProcesamientoPago = 218,
    CodTarjeta = 219,
    CodCondicionOperacion = 220,
    CodMoneda = 221,
    CodTipoDocumentoReceptor = 222,
    CodNaturalezaReceptor = 223,
    CodDepartamentoEmisor = 224,
    CodDistritoEmisor = 225,
    CodTipoContribuyenteEmisor = 226,
    CodTipoTransacion = 227,
    CodTipoImpuesto = 228,
    CodTipoIndicadorPresencia = 230,
    CodTipoEmision = 231,
    CodTipoTransporte = 234,
    CodMotivoRemision = 235,
    CodUnidadMedidaItem = 236,
    CodPaisReceptor = 237,
    CodTipoOperacionReceptor = 238,
    CodTipoContribuyenteReceptor = 239,
    CodPaisDespachante = 240,
    CodDepartamentoVendedor = 241,
    CodDistritoVendedor = 242,
    CodDepartamentoProvee = 243,
    CodDistritoProvee = 244,
    CodMonedaOperacion = 245,
    CodPaisOrigen = 246,
    CodPaisDestino = 248,
    CodDistritoSalida = 249,
    CodDepartamentoSalida = 250,
    CodDistritoEntrega = 251,
    CodDepartamentoEntrega = 252,
    CodNaturalezaTransportista = 253,
    CodNacionalidadTransportista = 254,
    CodCiudadEmisor = 259,
    CodCiudadVendedor = 260,
    CodCiudadProvee = 261,
    CodCiudadSalida = 262,
    CodCiudadEntrega = 263,
    CodCondicionPago = 264,
    CodCondicionTipoCambio = 265,
    CodNaturalezaVendedor = 269,
    CodDatosRelevanciaMercaderias = 270,
    CodCondicionAticipo = 271,
    CodDepartamentoReceptor = 281,
    CodDistritoReceptor = 282,
    CodCiudadReceptor = 283,
    CodMonedaCuota = 284,
    CodTipoIdentificacionVehiculo = 285,
    CodCaracteristicasCarga = 286,
    CodUnidadMedidaVolumenMercaderia = 287,
    CodUnidadMedidaPesoTotalMercaderia = 288,
    CodResponsableGeneracionDE = 299,
    Versao = 990,
    Geral = 999,
    ReceptorSemDocumento = 1314,
    ReceptorTipoDocumentoIncorreto = 1333,
    ReceptorDocumentoNaoRequerido = 1334,
    ReceptorTipoDocumentoRequerido = 1335,
};

constexpr std::uint32_t codigo(ErroDE erro) { return static_cast<std::uint32_t>(erro); }

// One row of the validation message table.
struct MensagemValidacao {
    std::uint32_t codigo = 0;
    std::string mensagem;
};

// Which optional XML groups the document has (set by DE::verificaGrupos;
// the last five per element by DE::verificaPagamento / DE::verificaItem).
struct GruposDE {
    bool gOpeCom = false;
    bool gRespDE = false;
    bool gCamFE = false;
    bool gCompPub = false;
    bool gCamAE = false;
    bool gCamNCDE = false;
    bool gCamNRE = false;
    bool gPagCred = false;
    bool gCamCond = false;
    bool gVehNuevo = false;
    bool gGrupEner = false;
    bool gGrupSeg = false;
    bool gGrupSup = false;
    bool gGrupAdi = false;
    bool gCamEsp = false;
    bool gCamSal = false;
    bool gCamEnt = false;
    bool gVehTras = false;
    bool gCamTrans = false;
    bool gTransp = false;
    bool gTotSub = false;
    bool gCamGen = false;
    bool gCamCarg = false;
    // Per cash payment.
    bool gPagTarCD = false;
    bool gPagCheq = false;
    // Per item.
    bool gValorItem = false;
    bool gCamIVA = false;
    bool gRasMerc = false;
};

// The parts of the document that the fill step settles: what the CDC,
// the fixed XML values and the QR data are made of.
struct CamposDE {
    std::string uf;                    // "PY"
    std::string ruc;                   // "%08ld"
    std::uint32_t rucNumero = 0;
    std::string digitoVerificadorRuc;  // one digit
    std::string timbrado;              // "%08ld"
    std::string estabelecimento;       // three digits
    std::string pontoExpedicao;        // three digits
    std::string tipoDocumento;         // "%02d"
    std::uint32_t numeroDocumento = 0;
    std::string numeroTexto;           // "%07ld"
    std::string serieDocumento;        // "00" is the plain serie
    std::string tipoContribuinte;      // one digit
    std::string dataEmissao;           // "%04d-%02d-%02dT%02d:%02d:%02d"
    std::string rucReceptor;           // "000" when absent
    std::string documentoReceptor;     // "0" when absent
    std::uint32_t modoEmissao = 1;     // 1 normal, 9 contingency
};

// What identifies a built document.
struct IdentificacaoDE {
    std::string chave;              // key / name of the document
    std::string cdc;                // 44 digits
    std::string digitoVerificador;  // the CDC's last digit
    std::string codigoSeguranca;    // nine digits
};

// Every step of the build reports success the same way: true when the
// build may go on; false when it ended the build, with the code in
// codigoErro().
class DE {
public:
    static constexpr std::uint32_t ERRO_VERSAO = codigo(ErroDE::Versao);
    static constexpr std::uint32_t ERRO_GERAL = codigo(ErroDE::Geral);
    // Longest caller JSON a build takes. A build holds its input, the XML
    // and the finished JSON with the XML's Base64 at once; with the limits
    // on references, list entries and values below 12 times the input at
    // worst: 32 MiB keeps that under half a gigabyte. A valid DE (at most
    // 999 items) is a small fraction of it.
    static constexpr std::size_t TAMANHO_MAXIMO_ENTRADA = 32u << 20;
    // The XML writes "&" as "&amp;" and "<", ">" as "&lt;", "&gt;"; the
    // bytes those references add may be at most this many times the input
    // (an input of nothing but "&" would otherwise hold its XML at five
    // times its size beside that XML's Base64). Counted only from
    // ENTRADA_COM_CONTAGEM_ESCAPES bytes on: below it the process's base
    // outweighs any text.
    static constexpr std::size_t FATOR_MAXIMO_ESCAPES = 2;
    static constexpr std::size_t ENTRADA_COM_CONTAGEM_ESCAPES = 1u << 20;

    DE();
    ~DE();
    DE(const DE&) = delete;
    DE& operator=(const DE&) = delete;

    // Loads the text as the source document (or takes `lido`, already
    // loaded with it); the document counts as
    // prepared (a re-send) until preparaNovo() and the error is cleared.
    void carrega(std::string_view texto, std::unique_ptr<DocumentoJSON> lido = nullptr);
    // The next build numbers and fills the document as a new one.
    void preparaNovo() { jaPreparado_ = false; }
    // The next build issues the document in contingency, with a number of
    // its own: the finished document of an earlier build is dropped.
    // False when it was already in contingency (nothing changed).
    bool preparaContingencia();

    // The pipeline. Returns the finished document (owned by the DE), or
    // nullptr when there is no source document or the build failed
    // (codigoErro set; also on every later call). `incrementar` non-zero
    // lets it take a number.
    DocumentoJSON* documentoDE(int incrementar);

    // Automatic filling of the DE fields and of `documento` (nothing to do
    // when switched off with AUTO_RELLENAR 0): everything that can refuse
    // the document (preencheAteONumero), then the number taken and what it
    // brings (numera).
    bool preencheDadosNF(DocumentoJSON& documento, int incrementar);
    bool preencheAteONumero(DocumentoJSON& documento, int incrementar);
    bool numera(DocumentoJSON& documento);
    // numera() in two steps: what the number does not decide (serie,
    // emission mode; with `provisorio`, NUMERO_PROVISORIO in the number's
    // place), then the number taken and written.
    bool preparaNumero(DocumentoJSON& documento, bool provisorio);
    bool tomaNumero(DocumentoJSON& documento);

    // Security code, CDC and its check digit from the filled fields.
    bool calculaCDC();

    // Input record from "/EnvioPY" of the finished document, the checks,
    // then the tree (montaXMLSifen) and its canonical text.
    bool converteXMLSifen();
    // Its two halves: the record read and checked (nothing when the build
    // ended), then the tree and its canonical text from that record.
    std::unique_ptr<RegistroEnvioPY> leRegistroConferido();
    // `provisorio`: the XML still holds the provisional number (no
    // diagnostic copy of it is written).
    bool montaXml(std::unique_ptr<RegistroEnvioPY> lido, bool provisorio = false);
    // Builds the DE tree into the builder.
    bool montaXMLSifen(RegistroEnvioPY& registro, XmlMontador& montador);

    // QR text (and, in contingency, the XML that carries it).
    bool calculaQRCode(const DocumentoJSON& documento);

    // Validations.
    void carregaMensagens();
    void verificaGrupos(const RegistroEnvioPY& registro);
    bool validaCodigos(const RegistroEnvioPY& registro);
    bool validaReceptor(const RegistroEnvioPY& registro);
    void verificaPagamento(const RegistroPagoContado& pagamento);
    void verificaItem(const RegistroItem& item);

    // The code that ended the build: codigoErro(), or 999 when there is
    // no finished document and no code.
    std::uint32_t codigoEfetivo() const;
    // The message of codigoEfetivo(); nothing when the table has no row. A
    // 999 is the table's text followed by its cause, when the build knows
    // it (the field refused, the limit passed, the number not saved).
    std::optional<std::string> mensagemErro() const;
    // The cause of a 999, or empty.
    const std::string& causaErro() const { return causaErro_; }
    // The message table's text of a code; nothing when it has no row.
    static std::optional<std::string> mensagem(std::uint32_t codigo);
    // The whole table, ordered by code.
    static const std::vector<MensagemValidacao>& mensagens();

    // The per-state record of the document's state ("PY"), or nullptr;
    // during a build, the one the build began with.
    std::shared_ptr<configuracao_uf> registroUF() const;

    // Modulo-11 check digit of a CDC body: non-digits count as the decimal
    // text of their byte read as a signed 8-bit number.
    static int digitoVerificadorCDC(std::string_view corpo);
    // The 43-digit body of the CDC of `campos` with `codigoSeguranca`, or
    // nothing when a part has the wrong length or is not all digits.
    static std::optional<std::string> corpoCDC(const CamposDE& campos, const std::string& codigoSeguranca);
    // Nine random decimal digits from the cryptographic source, or nothing.
    static std::optional<std::string> geraCodigoSeguranca();

    // Replaces the tree-building step for tests of the pipeline that do
    // not look at the XML; an empty function restores montaXMLSifen.
    using MontagemXML = std::function<bool(DE&, RegistroEnvioPY&, XmlMontador&)>;
    static void defineMontagemXML(MontagemXML montagem);

    // What the steps read and made.
    std::uint32_t codigoErro() const { return codigoErro_; }
    const CamposDE& campos() const { return campos_; }
    const IdentificacaoDE& identificacao() const { return id_; }
    const std::string& chave() const { return id_.chave; }
    const std::string& cdc() const { return id_.cdc; }
    const std::string& qrCode() const { return qrCode_; }
    const std::optional<std::string>& xml() const { return xml_; }
    const GruposDE& grupos() const { return grupos_; }
    bool jaPreparado() const { return jaPreparado_; }
    // The number the build took, or nullptr; numeroGravado() once saved.
    const NumeracaoNF* numeracao() const { return numeracao_.get(); }
    bool numeroGravado() const { return numeroGravado_; }
    // The number a build saved stays unsettled (in the journal of saved
    // numbers) until the document's fate is on disk: answered by the
    // service, stored pending, or covered by a stored discard. liquidaNumero
    // settles it (true when there is none left to settle); tomaPendencia
    // hands it to the caller. Dropped unsettled, it goes to the next
    // recovery.
    bool liquidaNumero(bool espera = true) { return !pendencia_ || pendencia_->liquida(espera); }
    std::unique_ptr<PendenciaNumero> tomaPendencia() { return std::move(pendencia_); }
    const PendenciaNumero* pendencia() const { return pendencia_.get(); }
    const DocumentoJSON* documentoFinal() const { return documentoFinal_.get(); }
    // The source document: the caller's, or after a build the finished
    // document as it was when the build ended (later changes made through
    // the finished holder do not reach it). Valid until the next call of a
    // non-const method or change of the finished document.
    const DocumentoJSON* documentoOrigem() const;

    // A single step run on its own (a test, or a step repeated) starts
    // from these.
    void defineCampos(CamposDE campos) { campos_ = std::move(campos); }
    void defineIdentificacao(IdentificacaoDE id) { id_ = std::move(id); }
    void defineXml(std::optional<std::string> xml) {
        xml_ = std::move(xml);
        xmlCanonico_ = false;
    }
    void defineDocumentoFinal(std::unique_ptr<DocumentoJSON> documento);

private:
    DocumentoJSON* caminhoReenvio();
    bool temOrigem() const { return documentoOrigem_ != nullptr || textoFinal_ != nullptr; }
    // The finished holder still holds exactly what the build ended with.
    bool finalIntacto() const;
    // The source standing for the finished document gets a holder of its
    // own, read from the finished text.
    void leOrigemDoTextoFinal() const;
    // As leOrigemDoTextoFinal, but an unchanged finished holder is taken
    // as it is (the finished document is being dropped or replaced).
    void separaOrigem();
    // Ends the build with `codigo`; always false, so a step can return it.
    bool falha(std::uint32_t codigo) {
        codigoErro_ = codigo;
        causaErro_.clear();
        return false;
    }
    bool falha(ErroDE erro) { return falha(codigo(erro)); }
    // A 999 with the cause the caller is told after the table's text.
    bool recusa(std::string causa) {
        falha(ErroDE::Geral);
        causaErro_ = std::move(causa);
        return false;
    }
    // The fill step's checks of what the CDC, the QR text and the dates are
    // made of; false (refused) before any number is taken.
    bool confereCampos(const NoJSON& documento, const DadosUF& dadosUF);
    // The record of `uf`: the build's own while one runs, else the list's.
    std::shared_ptr<configuracao_uf> registroDe(std::string_view uf) const;

    CamposDE campos_;
    IdentificacaoDE id_;
    std::string qrCode_;
    std::optional<std::string> xml_;
    // xml_ is the canonical text the conversion wrote (its "DE" can be cut
    // from it as it is).
    bool xmlCanonico_ = false;
    // Where the conversion wrote the "DE" in that text: bytes
    // [inicioDE_, fimDE_), none while fimDE_ is 0.
    std::size_t inicioDE_ = 0;
    std::size_t fimDE_ = 0;
    GruposDE grupos_;
    std::uint32_t codigoErro_ = 0;
    std::string causaErro_;
    const std::vector<MensagemValidacao>* mensagens_ = nullptr;
    bool jaPreparado_ = true;
    std::unique_ptr<DocumentoJSON> documentoFinal_;
    std::unique_ptr<NumeracaoNF> numeracao_;
    // The per-state record of the running build, found once at its start:
    // a reload of the records meanwhile does not change it half-way.
    std::shared_ptr<configuracao_uf> registroFixado_;
    // The number taken, from the fill step to the end of the build: saved
    // at the end, or given back when the build does not get there.
    std::unique_ptr<ReservaNumeroNF> reserva_;
    // The number saved, until it is settled or handed over.
    std::unique_ptr<PendenciaNumero> pendencia_;
    // A build takes its number last: the document is made with this in the
    // number's place (a number no series hands out), and the number, the
    // CDC and its check digit are put where they stand in the XML once
    // taken, so the numbering lock covers only what follows them.
    static constexpr const char* NUMERO_PROVISORIO = "0000000";
    static constexpr const char* COPIA_XML_CONVERTIDO = "ultimoDocConvertidoNFCe.xml";
    // Puts the number and the CDC made from it where the provisional ones
    // stand in the canonical XML (the DE's Id, "dDVId", "dNumDoc", each
    // once in a DE, in that order); false (nothing changed) when they are
    // not found there.
    bool poeNumeroNoXml(const IdentificacaoDE& provisoria);
    // Ends the build for a number that could not be saved (999, with why:
    // the disk full or the store not writable); nullptr.
    DocumentoJSON* naoSalvo();
    // What the fill step left for numera(): whether to take a number, and
    // what the serie and environment were.
    struct PassoNumero {
        bool numerar = false;
        bool serieInformada = false;
        std::int32_t ambiente = 0;
    };
    std::optional<PassoNumero> passoNumero_;
    // Whether "$BASEDIR/debug" exists, looked up once per build.
    std::optional<bool> pastaDepuracao_;
    // The source document. After a successful build it is not copied: the
    // finished holder stands for it while it still holds exactly the text
    // the build ended with (textoFinal_, shared with it); a holder of its
    // own is read from that text only when the finished one was changed.
    mutable std::unique_ptr<DocumentoJSON> documentoOrigem_;
    mutable std::shared_ptr<const std::string> textoFinal_;
    bool numeroGravado_ = false;
};

// The lock of the per-state record list as builds see it: a build holds
// it only to find its record; a reload of the records holds it across its
// steps, so that no build finds the list half made.
plataforma::MutexRecursivo& trava_emissao_de();
