// The DE object: loading, automatic filling and the build pipeline.
#include "document/de.h"

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/datahora.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/sifen.h"

#include <libxml/tree.h>

#include <mutex>

namespace {

constexpr const char* COPIA_ULTIMO_DE = "ultimoDE.json";

// Longest key the builder keeps.
constexpr std::size_t TAMANHO_CHAVE = 49;

// Text of a JSON value: a string decoded, anything else as compact JSON;
// nothing when absent or null.
std::optional<std::string> le_texto(const NoJSON& documento, std::string_view caminho) {
    const NoJSON* valor = pega_referencia_json(documento, caminho);
    if (valor == nullptr || valor->is_null()) return std::nullopt;
    return texto_decodificado(*valor);
}

long le_inteiro(const NoJSON& documento, std::string_view caminho) {
    auto t = le_texto(documento, caminho);
    return t ? static_cast<long>(converte_atoi(*t)) : 0L;
}

bool so_digitos(std::string_view texto) {
    for (char c : texto)
        if (c < '0' || c > '9') return false;
    return true;
}

// How a field is made from the caller's value.
enum class Formato : std::uint8_t {
    Texto,    // as sent, cut to `largura` bytes
    Inteiro,  // the integer of the text, through `formato`
};

// Where a field's value comes from when the caller sent none.
enum class Padrao : std::uint8_t {
    Constante,  // `constante`
    RegistroUF, // the member `doRegistro` of the "PY" record
};

// One field of the fill step: read from `caminho`, or take the default
// (and write it back into the document when `gravaPadrao`).
struct LinhaPreenchimento {
    const char* caminho;
    std::string CamposDE::*campo;  // nullptr: only the write-back
    Formato formato = Formato::Texto;
    std::size_t largura = 0;       // Texto: longest kept, 0 = all
    const char* formato_inteiro = nullptr;
    Padrao padrao = Padrao::Constante;
    const char* constante = "";
    std::string DadosUF::*doRegistro = nullptr;
    bool gravaPadrao = false;
};

constexpr LinhaPreenchimento texto(const char* caminho, std::string CamposDE::*campo, std::size_t largura,
                                   const char* padrao) {
    return {caminho, campo, Formato::Texto, largura, nullptr, Padrao::Constante, padrao};
}
constexpr LinhaPreenchimento inteiro(const char* caminho, std::string CamposDE::*campo, const char* formato,
                                     const char* padrao, bool gravaPadrao = false) {
    return {caminho, campo, Formato::Inteiro, 0, formato, Padrao::Constante, padrao, nullptr, gravaPadrao};
}

// Fields read, or defaulted (in this order: a default written back is
// seen by the rows after it).
constexpr LinhaPreenchimento PREENCHIMENTO[] = {
    texto("/EnvioPY/Receptor/NumRUCReceptor", &CamposDE::rucReceptor, 11, "000"),
    texto("/EnvioPY/Receptor/NumDocumentoIdentidadReceptor", &CamposDE::documentoReceptor, 11, "0"),
    inteiro("/EnvioPY/IdDocumento/NumTimbrado", &CamposDE::timbrado, "%08ld", "00000000"),
    {"/EnvioPY/IdDocumento/CodEstablecimiento", &CamposDE::estabelecimento, Formato::Texto, 0, nullptr,
     Padrao::RegistroUF, "", &DadosUF::empCodigoEstablecimiento, true},
    texto("/EnvioPY/IdDocumento/CodPuntoExpedicion", &CamposDE::pontoExpedicao, 0, "000"),
    inteiro("/EnvioPY/IdDocumento/CodTipoDocumento", &CamposDE::tipoDocumento, "%02ld", "00"),
    inteiro("/EnvioPY/IdDocumento/NumDocumento", &CamposDE::numeroTexto, "%07ld", "0000000"),
    inteiro("/EnvioPY/Emisor/CodTipoContribuyenteEmisor", &CamposDE::tipoContribuinte, "%ld", "2", true),
    {"/EnvioPY/Emisor/NumRucDigitoVerificadorEmisor", &CamposDE::digitoVerificadorRuc, Formato::Inteiro, 0, "%ld",
     Padrao::RegistroUF, "", &DadosUF::numRucDigitoVerificadorEmisor, true},
    {"/EnvioPY/Totales/MonDescuento", nullptr, Formato::Texto, 0, nullptr, Padrao::Constante, "0.00000000",
     nullptr, true},
};

void preenche(DocumentoJSON& documento, const DadosUF& dadosUF, CamposDE& campos, const LinhaPreenchimento& linha) {
    std::string valor;
    if (auto lido = le_texto(documento.arvore(), linha.caminho)) {
        if (linha.formato == Formato::Inteiro) {
            valor = formata_texto(linha.formato_inteiro, static_cast<long>(converte_atoi(*lido)));
        } else {
            valor = std::move(*lido);
            if (linha.largura > 0 && valor.size() > linha.largura) valor.resize(linha.largura);
        }
    } else {
        valor = linha.padrao == Padrao::RegistroUF ? dadosUF.*linha.doRegistro : std::string(linha.constante);
        if (linha.gravaPadrao) documento.gravaTexto(linha.caminho, valor);
    }
    if (linha.campo != nullptr) campos.*linha.campo = std::move(valor);
}

// Establishment and point of issue: 1 to 3 digits, written with 3 as the
// XML writes them, so the CDC and "dEst"/"dPunExp" agree.
std::optional<std::string> codigo_tres_digitos(const std::string& codigo) {
    if (codigo.empty() || codigo.size() > 3 || !so_digitos(codigo)) return std::nullopt;
    return std::string(3 - codigo.size(), '0') + codigo;
}

// "AAAA-MM-DDTHH:MM:SS" naming a real calendar date and time.
bool data_hora_valida(const std::string& texto) {
    static constexpr char MODELO[] = "0000-00-00T00:00:00";
    if (texto.size() != sizeof MODELO - 1) return false;
    for (std::size_t i = 0; i < texto.size(); ++i) {
        if (MODELO[i] == '0' ? !(texto[i] >= '0' && texto[i] <= '9') : texto[i] != MODELO[i]) return false;
    }
    auto n = [&texto](std::size_t i, std::size_t tamanho) { return std::stoi(texto.substr(i, tamanho)); };
    const int ano = n(0, 4), mes = n(5, 2), dia = n(8, 2);
    if (ano < 1 || mes < 1 || mes > 12 || dia < 1) return false;
    static constexpr int DIAS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    if (dia > DIAS[mes - 1] + (mes == 2 && bissexto ? 1 : 0)) return false;
    return n(11, 2) < 24 && n(14, 2) < 60 && n(17, 2) < 60;
}

}  // namespace

plataforma::MutexRecursivo& trava_emissao_de() {
    static auto* trava = new plataforma::MutexRecursivo;
    return *trava;
}

DE::DE() { carregaMensagens(); }

DE::~DE() = default;

void DE::carrega(std::string_view texto, std::unique_ptr<DocumentoJSON> lido) {
    // The source no longer stands for the finished document.
    textoFinal_.reset();
    if (lido) documentoOrigem_ = std::move(lido);
    if (!documentoOrigem_) documentoOrigem_ = std::make_unique<DocumentoJSON>();
    // A holder the caller has already loaded with this text is kept.
    if (!documentoOrigem_->carregadoCom(texto))
        documentoOrigem_->carregaTexto(std::make_shared<const std::string>(texto));
    jaPreparado_ = true;
    codigoErro_ = 0;
    campos_.uf = "PY";
    // A document read back names itself by the CDC it was built with.
    if (id_.chave.empty()) {
        if (auto cdc = pega_texto_json(documentoOrigem_->arvore(), "/EnvioPY/IdDocumento/DescCDC"))
            id_.chave = cdc->substr(0, TAMANHO_CHAVE);
    }
}

bool DE::finalIntacto() const {
    return textoFinal_ && documentoFinal_ && documentoFinal_->carregadoCom(*textoFinal_);
}

void DE::leOrigemDoTextoFinal() const {
    if (!textoFinal_) return;
    documentoOrigem_ = std::make_unique<DocumentoJSON>();
    documentoOrigem_->carregaTexto(std::move(textoFinal_));
    textoFinal_.reset();
}

const DocumentoJSON* DE::documentoOrigem() const {
    if (finalIntacto()) return documentoFinal_.get();
    leOrigemDoTextoFinal();
    return documentoOrigem_.get();
}

void DE::separaOrigem() {
    if (finalIntacto()) {
        documentoOrigem_ = std::move(documentoFinal_);
        textoFinal_.reset();
    }
    leOrigemDoTextoFinal();
}

void DE::defineDocumentoFinal(std::unique_ptr<DocumentoJSON> documento) {
    separaOrigem();
    documentoFinal_ = std::move(documento);
}

bool DE::preparaContingencia() {
    if (campos_.modoEmissao == 9) return false;
    campos_.modoEmissao = 9;
    if (!temOrigem()) return false;
    // The re-issue starts from the finished document as it was built.
    separaOrigem();
    documentoFinal_.reset();
    jaPreparado_ = false;
    return true;
}

std::shared_ptr<configuracao_uf> DE::registroUF() const {
    return configuracaoGlobal().buscaConfiguracaoUF(campos_.uf);
}

bool DE::preencheDadosNF(DocumentoJSON& documento, int incrementar) {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF - incrementarSequencial=%d", incrementar);
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    if (cfg.temValor("AUTO_RELLENAR") && cfg.pegaInteiro("AUTO_RELLENAR") == 0) {
        logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : nada");
        return true;
    }
    std::int32_t autoIncremento = cfg.temValor("AUTO_INCREMENTO") ? cfg.pegaInteiro("AUTO_INCREMENTO") : 1;
    std::int32_t ambiente = ambiente_emissao();
    std::shared_ptr<configuracao_uf> registro = registroUF();
    DadosUF dadosUF = registro ? registro->dados() : DadosUF{};
    CamposDE& c = campos_;
    c.serieDocumento.clear();
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : iniciando");

    // Changed only through the holder, which then still knows its value
    // reads back from its text: the record need not walk it to check.
    const NoJSON& v = documento.arvore();

    auto serie = le_texto(v, "/EnvioPY/IdDocumento/DescSerie");
    const bool serieInformada = serie.has_value();
    if (serie) {
        if (serie->empty()) c.serieDocumento = "00";
        else if (serie->size() == 1) c.serieDocumento = "0" + *serie;
        else c.serieDocumento = serie->substr(0, 2);
    }

    if (auto rucEmisor = le_texto(v, "/EnvioPY/Emisor/NumRUCEmisor")) {
        c.rucNumero = static_cast<std::uint32_t>(converte_atoi(*rucEmisor));
    } else {
        auto rucConfigurado = cfg.pegaValor("RUC");
        c.rucNumero = rucConfigurado ? static_cast<std::uint32_t>(converte_atoi(*rucConfigurado)) : 0;
        if (rucConfigurado) documento.gravaTexto("/EnvioPY/Emisor/NumRUCEmisor", *rucConfigurado);
    }
    if (c.rucNumero == 0) {
        // Without a taxpayer number nothing can be numbered nor identified.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : RUC do emissor ausente (NumRUCEmisor e RUC)");
        return falha(ErroDE::Geral);
    }
    c.ruc = formata_texto("%08ld", static_cast<long>(static_cast<std::int32_t>(c.rucNumero)));

    for (const LinhaPreenchimento& linha : PREENCHIMENTO) preenche(documento, dadosUF, c, linha);
    c.numeroDocumento = static_cast<std::uint32_t>(le_inteiro(v, "/EnvioPY/IdDocumento/NumDocumento"));

    // Both codes end up in the CDC, in value names of the numbering store
    // and in file names.
    auto estabelecimento = codigo_tres_digitos(c.estabelecimento);
    auto ponto = codigo_tres_digitos(c.pontoExpedicao);
    if (!estabelecimento || !ponto) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                          "preencheDadosNF : CodEstablecimiento/CodPuntoExpedicion devem ter de 1 a 3 digitos");
        return falha(ErroDE::Geral);
    }
    c.estabelecimento = std::move(*estabelecimento);
    c.pontoExpedicao = std::move(*ponto);

    auto fechEmision = le_texto(v, "/EnvioPY/IdDocumento/FechEmision");
    if (fechEmision && fechEmision->size() == 19) {
        c.dataEmissao = *fechEmision;
    } else {
        DataHora agora;
        pega_data_hora_atual(&agora);
        c.dataEmissao = formata_texto("%04d-%02d-%02dT%02d:%02d:%02d", agora.ano, agora.mes, agora.dia, agora.hora,
                                      agora.minuto, agora.segundo);
        documento.gravaTexto("/EnvioPY/IdDocumento/FechEmision", c.dataEmissao);
        documento.gravaTexto("/EnvioPY/IdDocumento/FechFirma", c.dataEmissao);
    }

    // Every part of the CDC and of the QR text is checked before a number
    // is taken: a document that cannot have a 44-digit CDC, or whose
    // receiver would add a parameter to the QR text, never uses one up.
    if (!data_hora_valida(c.dataEmissao) || !corpoCDC(c, "000000000")) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                          "preencheDadosNF : partes do CDC invalidas (RUC, digito, tipo, contribuinte ou data)");
        return falha(ErroDE::Geral);
    }
    if (!valor_parametro_qr_valido(c.rucReceptor) || !valor_parametro_qr_valido(c.documentoReceptor)) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : identificacao do receptor invalida para o QR");
        return falha(ErroDE::Geral);
    }

    if (autoIncremento != 0 && incrementar != 0) {
        // Other processes issue on the same series: number taken to number
        // saved under their lock too.
        if (!travaNumeracao_) travaNumeracao_.emplace(trava_numeracao());
        if (registro)
            numeracao_ = registro->BuscaNumeroNF(static_cast<std::uint32_t>(ambiente), c.ruc, c.estabelecimento,
                                                 c.pontoExpedicao, c.tipoDocumento, c.serieDocumento, c.timbrado,
                                                 c.numeroDocumento);
        if (!numeracao_) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : nenhum numero disponivel para serie %s",
                              c.serieDocumento.c_str());
            return falha(ErroDE::Geral);
        }
        c.numeroDocumento = numeracao_->numero;
        c.numeroTexto = formata_texto("%07ld", static_cast<long>(c.numeroDocumento));
        documento.gravaTexto("/EnvioPY/IdDocumento/NumDocumento", c.numeroTexto);
    }

    if (c.serieDocumento.rfind("00", 0) != 0) {
        documento.gravaTexto("/EnvioPY/IdDocumento/DescSerie", c.serieDocumento);
    } else if (!serieInformada) {
        // No serie given: numbered on the plain serie, and written back
        // empty so that the events of a re-issue find the document's serie.
        documento.gravaTexto("/EnvioPY/IdDocumento/DescSerie", "");
    }

    if (registro && registro->contingencia()) {
        c.modoEmissao = 9;
        documento.gravaInteiro("/EnvioPY/IdDocumento/CodTipoEmision", 2);
    }

    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : finalizando");
    return true;
}

DocumentoJSON* DE::documentoDE(int incrementar) {
    if (!temOrigem()) return nullptr;
    // A failed build never hands out its holder.
    if (documentoFinal_) return codigoErro_ != 0 ? nullptr : documentoFinal_.get();

    std::lock_guard<plataforma::MutexRecursivo> trava(trava_emissao_de());
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - ini");
    // The build works on the source holder itself, not on a copy: a large
    // document is held once. Its text is kept (shared, not copied) so that
    // the source can be read again from it when the build does not finish;
    // a finished build leaves the finished holder standing for the source.
    separaOrigem();
    documentoFinal_ = std::move(documentoOrigem_);
    struct RestauraOrigem {
        DE& de;
        std::shared_ptr<const std::string> texto;
        bool concluido = false;
        ~RestauraOrigem() {
            if (concluido) return;
            de.documentoOrigem_ = std::make_unique<DocumentoJSON>();
            de.documentoOrigem_->carregaTexto(std::move(texto));
        }
    } restaura{*this, documentoFinal_->textoCompartilhado()};

    if (jaPreparado_) return caminhoReenvio();
    // The numbering lock, if a number is taken, lasts as long as the build.
    struct SoltaTravaNumeracao {
        std::optional<plataforma::GuardaTravaArquivo>& trava;
        ~SoltaTravaNumeracao() { trava.reset(); }
    } soltaTravaNumeracao{travaNumeracao_};

    numeracao_.reset();
    pastaDepuracao_.reset();
    campos_.uf = "PY";
    // A text that could not be read as JSON (malformed, too deep, too
    // large) is no document at all.
    const NoJSON& lido = documentoFinal_->arvore();
    if (lido.is_null()) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - o texto do documento nao e um JSON legivel");
        falha(ErroDE::Geral);
        return nullptr;
    }
    // The layout version decides how everything else is read: it is
    // checked first.
    if (le_texto(lido, "/EnvioPY/IdDocumento/NumVersion") != sifen::VERSAO_LEIAUTE) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_2, "No foi posible identificar la versión del documento.");
        falha(ErroDE::Versao);
        return nullptr;
    }
    std::shared_ptr<configuracao_uf> registro = registroUF();
    if (!registro) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - configuracao da UF %s nao encontrada",
                          campos_.uf.c_str());
        falha(ErroDE::Geral);
        return nullptr;
    }

    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - preenche");
    // The finished text is written once, at the end: nothing before reads it.
    if (!preencheDadosNF(*documentoFinal_, incrementar)) return nullptr;

    DadosUF dadosUF = registro->dados();
    if (!dadosUF.numRucDigitoVerificadorEmisor.empty() && !campos_.digitoVerificadorRuc.empty() &&
        dadosUF.numRucDigitoVerificadorEmisor != campos_.digitoVerificadorRuc) {
        // The CDC carries the document's check digit, "dDVEmi" the record's.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_1,
                          "DE::documentoDE - digito verificador do RUC do documento (%s) difere do da UF %s (%s)",
                          campos_.digitoVerificadorRuc.c_str(), campos_.uf.c_str(),
                          dadosUF.numRucDigitoVerificadorEmisor.c_str());
    }

    if (!calculaCDC()) return nullptr;

    DocumentoJSON& d = *documentoFinal_;
    d.gravaTexto("/EnvioPY/IdDocumento/NumCodigoSeguridad", id_.codigoSeguranca);
    d.gravaTexto("/EnvioPY/IdDocumento/NumDigitoVerificador", id_.digitoVerificador);
    d.gravaTexto("/EnvioPY/IdDocumento/DescCDC", id_.cdc);
    d.gravaTexto("/EnvioPY/IdDocumento/HusoFech", dadosUF.husoFech);
    d.gravaTexto("/EnvioPY/IdDocumento/CodSistemaFacturacion", dadosUF.codSistemaFacturacion);

    if (!converteXMLSifen()) return nullptr;

    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE : verifica erros");
    if (!calculaQRCode(*documentoFinal_)) return nullptr;
    if (logGlobal().registra(NIVEL_2))
        logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE : qrCode=[%s]", escapa_e_comercial(qrCode_).c_str());

    // A number that cannot be saved is never handed out: the next build
    // takes it again.
    if (numeracao_) {
        if (registro->GravaNumeroNF(*numeracao_) != 0) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                              "DE::documentoDE - numero %lu da serie %s nao pode ser salvo; documento nao emitido",
                              static_cast<unsigned long>(numeracao_->numero), numeracao_->serie.c_str());
            falha(ErroDE::Geral);
            return nullptr;
        }
        numeroGravado_ = true;
    }
    // The source text is let go before the finished text is made: the
    // finished holder stands for the source from here on.
    restaura.concluido = true;
    restaura.texto.reset();
    documentoFinal_->carregaTexto(nullptr);
    // Written straight into the finished text: for a big document it is
    // the largest text.
    documentoFinal_->recarregaComBase64("XMLBase64", *xml_);
    textoFinal_ = documentoFinal_->textoCompartilhado();
    grava_copia_depuracao(COPIA_ULTIMO_DE, documentoFinal_->texto(), pastaDepuracao_);
    // The document is named by the CDC it was built with (a contingency
    // re-issue gets a new one).
    id_.chave = id_.cdc;
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - fim");
    return documentoFinal_.get();
}

DocumentoJSON* DE::caminhoReenvio() {
    DocumentoJSON& d = *documentoFinal_;
    d.gravaInteiro("/EnvioPY/IdDocumento/CodTipoEmision", 1);
    // Read where it stands, not copied out of the document.
    const NoJSON* base64 = pega_referencia_json(d.arvore(), "/XMLBase64");
    std::optional<std::string> decodificado;
    if (base64 != nullptr && base64->is_string())
        decodificado = base64_decodifica_tolerante(base64->texto());
    else if (base64 != nullptr && !base64->is_null())
        decodificado = base64_decodifica_tolerante(texto_valor_json(*base64));
    if (!decodificado || decodificado->empty()) {
        // Nothing that could be sent again.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - documento sem XMLBase64 valido para reenvio");
        falha(ErroDE::Geral);
        return nullptr;
    }
    DocumentoXML documento;
    if (documento.carregaDocumento(*decodificado) == 1) {
        xmlNodePtr raiz = xmlDocGetRootElement(documento.documento());
        xmlNodePtr rde = raiz ? busca_elemento_profundo_xml(raiz, "rDE") : nullptr;
        if (rde != nullptr) {
            xmlNodePtr camFuFD = rde->children ? busca_irmao_xml(rde->children, "gCamFuFD") : nullptr;
            if (camFuFD != nullptr) {
                xmlUnlinkNode(camFuFD);
                xmlFreeNode(camFuFD);
            }
            documento.recarrega();
            std::string texto = documento.texto();
            apara_texto(texto);
            xml_ = std::move(texto);
            xmlCanonico_ = false;
        }
    }
    if (xml_) d.recarregaComBase64("XMLBase64", *xml_);
    else d.recarrega();
    return &d;
}
