// DE: the builder of one SIFEN electronic document from the caller's
// "EnvioPY" JSON. DE::documentoDE runs the whole build: numbering and
// automatic filling, security code and CDC, write-backs into the JSON,
// validations and the XML conversion, the QR data, "/XMLBase64", the
// diagnostic copy and the saving of the number.
//
// A DE is used by one thread at a time; builds of different DEs are
// serialised by one process-wide lock (trava_emissao_de) from the number
// taken to the number saved, so two threads never receive one number.
#pragma once

#include "core/json.h"
#include "document/configuracao_emissao.h"
#include "platform/sincronizacao.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class RegistroEnvioPY;
struct RegistroPagoContado;
struct RegistroItem;
class XmlMontador;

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

class DE {
public:
    // Result codes the builder sets itself.
    static constexpr std::uint32_t ERRO_VERSAO = 990;
    static constexpr std::uint32_t ERRO_GERAL = 999;

    DE();
    ~DE();
    DE(const DE&) = delete;
    DE& operator=(const DE&) = delete;

    // Keeps a copy of the text and loads it as documentoOrigem; sets
    // jaPreparado and clears codigoErro.
    void carrega(std::string_view texto);

    // The pipeline. Returns documentoFinal (owned by the DE), or nullptr
    // when there is no documentoOrigem or the build failed (codigoErro set;
    // also on every later call). `incrementar` non-zero lets it take a number.
    DocumentoJSON* documentoDE(int incrementar);

    // Automatic filling of the DE fields and of `documento`; 1, or 0 when
    // switched off (AUTO_RELLENAR 0) or refused (codigoErro set).
    int preencheDadosNF(DocumentoJSON& documento, int incrementar);

    // Security code, CDC and its check digit from the filled fields.
    // 0, or -1 when no random security code could be had (codigoErro 999).
    int calculaCDC();

    // Input record from "/EnvioPY" of a copy of documentoFinal, the
    // checks, then the tree (montaXMLSifen) and its canonical text into `xml`.
    void converteXMLSifen();
    // Builds the DE tree into the builder; 1 when a tree was built, 0 when
    // nothing was built.
    int montaXMLSifen(RegistroEnvioPY& registro, XmlMontador& montador);

    // QR text into qrCode (and into `xml` in contingency); 0, 1 when
    // "dCarQR" cannot be created.
    int calculaQRCode(DocumentoJSON& documento);

    // Validations.
    void carregaMensagens();
    bool verificaGrupos(const RegistroEnvioPY& registro);
    bool validaCodigos(const RegistroEnvioPY& registro);
    bool validaReceptor(const RegistroEnvioPY& registro);
    void verificaPagamento(const RegistroPagoContado& pagamento);
    void verificaItem(const RegistroItem& item);

    // The message of codigoErro (999 first when there is no finished
    // document and no code); nothing when the table has no such row.
    std::optional<std::string> mensagemErro();

    // The per-state record of `uf` ("PY"), or nullptr.
    std::shared_ptr<configuracao_uf> registroUF() const;

    // Modulo-11 check digit of a CDC body: non-digits count as the decimal
    // text of their byte read as a signed 8-bit number.
    static int digitoVerificadorCDC(std::string_view corpo);
    // Nine random decimal digits from the cryptographic source, or nothing.
    static std::optional<std::string> geraCodigoSeguranca();

    // Replaces the tree-building step for tests of the pipeline that do
    // not look at the XML; an empty function restores montaXMLSifen.
    using MontagemXML = std::function<int(DE&, RegistroEnvioPY&, XmlMontador&)>;
    static void defineMontagemXML(MontagemXML montagem);

    // Fields (the document classes and the later build steps read them).
    std::string chave;              // key / name of the document
    std::string cdc;                // 44 characters
    std::string digitoVerificador;  // one character
    std::string uf;                 // "PY"
    std::string ruc;                // "%08ld"
    std::uint32_t rucNumero = 0;
    std::string timbrado;         // "%08ld"
    std::string estabelecimento;  // from the input (3 characters when valid)
    std::string pontoExpedicao;   // "000" by default
    std::string tipoDocumento;    // "%02d"
    std::string numeroTexto;      // "%07ld"
    std::string tipoContribuinte;
    std::string digitoVerificadorRuc;
    std::string dataEmissao;  // "%04d-%02d-%02dT%02d:%02d:%02d"
    std::string rucReceptor;        // "000" when absent
    std::string documentoReceptor;  // "0" when absent
    std::string qrCode;
    std::optional<std::string> xml;
    std::string codigoSeguranca;  // nine digits
    std::optional<std::string> textoOrigem;
    GruposDE grupos;
    std::uint32_t codigoErro = 0;
    std::vector<MensagemValidacao> mensagensErro;
    bool jaPreparado = true;
    std::unique_ptr<DocumentoJSON> documentoFinal;
    std::unique_ptr<NumeracaoNF> numeracao;
    std::uint32_t numeroDocumento = 0;
    std::string serieDocumento;  // "00" is the plain serie
    std::uint32_t modoEmissao = 1;  // 1 normal, 9 contingency
    std::unique_ptr<DocumentoJSON> documentoOrigem;
    bool numeroGravado = false;

private:
    DocumentoJSON* caminhoReenvio();
    void defineErro(std::uint32_t codigo) { codigoErro = codigo; }
};

// The process-wide build lock (number taken to document saved).
plataforma::MutexRecursivo& trava_emissao_de();
