// The DE object: loading, automatic filling and the build pipeline.
#include "document/de.h"

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/datahora.h"
#include "core/log.h"
#include "core/memoria_reusada.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/registro_envio_py.h"
#include "document/sifen.h"

#include <libxml/tree.h>

#include <cerrno>
#include <mutex>

namespace {

// What the discard and the cancellation of a document are made from, as
// the journal of saved numbers keeps it for a number left unsettled: the
// keys of its identification they read, as text.
std::string identificacaoParaEventos(const DocumentoJSON& documento) {
    static constexpr const char* CHAVES[] = {"NumTimbrado", "CodEstablecimiento", "CodPuntoExpedicion", "NumDocumento",
                                             "DescSerie",   "CodTipoDocumento",   "DescCDC"};
    json id = json::object();
    if (const NoJSON* origem = pega_referencia_json(documento.arvore(), "/EnvioPY/IdDocumento"); origem != nullptr) {
        for (const char* chave : CHAVES)
            if (auto texto = pega_texto_json(*origem, std::string("/") + chave)) id[chave] = *texto;
    }
    json r;
    r["EnvioPY"]["IdDocumento"] = std::move(id);
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Replaces `antes` by `depois` (of its size) where it stands once in the
// text; false, nothing changed, when it does not stand there exactly once.
bool troca_unica(std::string& texto, std::string_view antes, std::string_view depois) {
    const auto onde = texto.find(antes);
    if (onde == std::string::npos || antes.size() != depois.size() || texto.find(antes, onde + 1) != std::string::npos)
        return false;
    texto.replace(onde, antes.size(), depois);
    return true;
}


constexpr const char* COPIA_ULTIMO_DE = "ultimoDE.json";

// Longest key the builder keeps.
constexpr std::size_t TAMANHO_CHAVE = 49;

// The earliest stamp start the schema accepts ("dFeIniT").
constexpr const char* DATA_INICIO_TIMBRADO = "2018-05-01";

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
    texto("/EnvioPY/Receptor/NumRUCReceptor", &CamposDE::rucReceptor, 0, "000"),
    texto("/EnvioPY/Receptor/NumDocumentoIdentidadReceptor", &CamposDE::documentoReceptor, 0, "0"),
    inteiro("/EnvioPY/IdDocumento/NumTimbrado", &CamposDE::timbrado, "%08ld", "00000000"),
    {"/EnvioPY/IdDocumento/CodEstablecimiento", &CamposDE::estabelecimento, Formato::Texto, 0, nullptr,
     Padrao::RegistroUF, "", &DadosUF::empCodigoEstablecimiento, true},
    texto("/EnvioPY/IdDocumento/CodPuntoExpedicion", &CamposDE::pontoExpedicao, 0, "000"),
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

// Bytes the XML's references add to a text ("&amp;" 4, "&lt;" and
// "&gt;" 3 each, a carriage return's "&#xD;" 3 over its "\r") within the
// limit DE::FATOR_MAXIMO_ESCAPES sets.
bool escapesDentroDoLimite(std::string_view texto) {
    if (texto.size() < DE::ENTRADA_COM_CONTAGEM_ESCAPES) return true;
    std::size_t acrescimo = 0;
    char anterior = '\0';
    for (char c : texto) {
        acrescimo += c == '&' ? 4 : (c == '<' || c == '>' || (c == 'r' && anterior == '\\')) ? 3 : 0;
        anterior = c;
    }
    return acrescimo <= DE::FATOR_MAXIMO_ESCAPES * texto.size();
}

}  // namespace

plataforma::MutexRecursivo& trava_emissao_de() {
    static auto* trava = new plataforma::MutexRecursivo;
    return *trava;
}

DE::DE() { carregaMensagens(); }

DE::~DE() {
    // The XML's room serves the next build on this thread.
    if (xml_) memoria_reusada::devolve_texto(std::move(*xml_));
}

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
    causaErro_.clear();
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

std::shared_ptr<configuracao_uf> DE::registroUF() const { return registroDe(campos_.uf); }

std::shared_ptr<configuracao_uf> DE::registroDe(std::string_view uf) const {
    if (registroFixado_ && registroFixado_->corresponde(uf)) return registroFixado_;
    return configuracaoGlobal().buscaConfiguracaoUF(uf);
}

bool DE::preencheDadosNF(DocumentoJSON& documento, int incrementar) {
    return preencheAteONumero(documento, incrementar) && numera(documento);
}

bool DE::preencheAteONumero(DocumentoJSON& documento, int incrementar) {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF - incrementarSequencial=%d", incrementar);
    passoNumero_.reset();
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

    // The taxpayer number is the CDC's, "dRucEm" and the numbering's: it is
    // taken as it is or refused, never read up to its first non-digit.
    const char* origemRuc = "NumRUCEmisor";
    std::optional<std::string> ruc = le_texto(v, "/EnvioPY/Emisor/NumRUCEmisor");
    if (!ruc) {
        origemRuc = "RUC";
        ruc = cfg.pegaValor("RUC");
        if (ruc) documento.gravaTexto("/EnvioPY/Emisor/NumRUCEmisor", *ruc);
    }
    if (ruc && !(so_digitos(*ruc) && !ruc->empty() && ruc->size() <= 8)) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : RUC do emissor invalido em %s", origemRuc);
        return recusa(std::string(origemRuc) + ": solo dígitos, de 1 a 8.");
    }
    c.rucNumero = ruc ? static_cast<std::uint32_t>(converte_atoi(*ruc)) : 0;
    if (c.rucNumero == 0) {
        // Without a taxpayer number nothing can be numbered nor identified.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : RUC do emissor ausente (NumRUCEmisor e RUC)");
        return recusa("Falta el RUC del emisor (NumRUCEmisor).");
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
        return recusa(std::string(estabelecimento ? "CodPuntoExpedicion" : "CodEstablecimiento") +
                      ": de 1 a 3 dígitos.");
    }
    c.estabelecimento = std::move(*estabelecimento);
    c.pontoExpedicao = std::move(*ponto);
    if (!confereCampos(v, dadosUF)) return false;

    // Absent (or empty) means now; anything else was checked above.
    auto fechEmision = le_texto(v, "/EnvioPY/IdDocumento/FechEmision");
    if (fechEmision && !fechEmision->empty()) {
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
    if (!data_hora_texto_valida(c.dataEmissao) || !corpoCDC(c, "000000000")) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                          "preencheDadosNF : partes do CDC invalidas (RUC, digito, tipo, contribuinte ou data)");
        return recusa("Partes del CDC inválidas (NumRUCEmisor, NumRucDigitoVerificadorEmisor, CodTipoDocumento, "
                      "CodTipoContribuyenteEmisor, NumDocumento o FechEmision).");
    }
    const bool comRuc = c.rucReceptor.compare(0, 3, "000") != 0;
    if (comRuc ? !ruc_receptor_qr_valido(c.rucReceptor) : !documento_receptor_qr_valido(c.documentoReceptor)) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : identificacao do receptor invalida para o QR");
        return recusa(comRuc ? "NumRUCReceptor: solo dígitos y letras A a D, hasta 8."
                             : "NumDocumentoIdentidadReceptor: solo letras, dígitos y guion, de 1 a 20.");
    }

    passoNumero_ = PassoNumero{autoIncremento != 0 && incrementar != 0, serieInformada, ambiente};
    return true;
}

bool DE::numera(DocumentoJSON& documento) {
    const bool numerar = passoNumero_ && passoNumero_->numerar;
    return preparaNumero(documento, false) && (!numerar || tomaNumero(documento));
}

bool DE::preparaNumero(DocumentoJSON& documento, bool provisorio) {
    if (!passoNumero_) return true;
    CamposDE& c = campos_;
    // The serie as the number will be taken on (it moves on only when used up).
    if (passoNumero_->numerar) configuracao_uf::normalizaSerie(c.serieDocumento);
    if (c.serieDocumento.rfind("00", 0) != 0) {
        documento.gravaTexto("/EnvioPY/IdDocumento/DescSerie", c.serieDocumento);
    } else if (!passoNumero_->serieInformada) {
        // No serie given: numbered on the plain serie, and written back
        // empty so that the events of a re-issue find the document's serie.
        documento.gravaTexto("/EnvioPY/IdDocumento/DescSerie", "");
    }
    std::shared_ptr<configuracao_uf> registro = registroUF();
    if (registro && registro->contingencia()) {
        c.modoEmissao = 9;
        documento.gravaInteiro("/EnvioPY/IdDocumento/CodTipoEmision", 2);
    }
    if (passoNumero_->numerar && provisorio) {
        // Built with this in the number's place; the number itself is
        // taken once everything else is made (tomaNumero).
        c.numeroTexto = NUMERO_PROVISORIO;
        documento.gravaTexto("/EnvioPY/IdDocumento/NumDocumento", c.numeroTexto);
    }
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : finalizando");
    return true;
}

bool DE::tomaNumero(DocumentoJSON& documento) {
    if (!passoNumero_ || !passoNumero_->numerar) return true;
    const PassoNumero passo = *passoNumero_;
    passoNumero_.reset();
    CamposDE& c = campos_;
    std::shared_ptr<configuracao_uf> registro = registroUF();
    const std::string serieAntes = c.serieDocumento;
    // Taken under the lock of every process, which the reservation keeps
    // until the number is saved at the end of the build.
    reserva_.reset();
    numeracao_.reset();
    int erro = 0;
    if (registro) {
        errno = 0;
        reserva_ = ReservaNumeroNF::toma(registro, static_cast<std::uint32_t>(passo.ambiente), c.ruc, c.estabelecimento,
                                         c.pontoExpedicao, c.tipoDocumento, c.serieDocumento, c.timbrado,
                                         c.numeroDocumento);
        erro = errno;
    }
    if (reserva_) numeracao_ = std::make_unique<NumeracaoNF>(reserva_->numeracao());
    if (!numeracao_ && erro == ETIMEDOUT) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : numeracao ocupada por outro processo, serie %s",
                          c.serieDocumento.c_str());
        return recusa("No se pudo tomar el número del documento: la numeración está ocupada por otro proceso.");
    }
    if (!numeracao_) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : nenhum numero disponivel para serie %s",
                          c.serieDocumento.c_str());
        return recusa("No hay número disponible para la serie " + c.serieDocumento +
                      " (numeración bloqueada, agotada o con partes inválidas).");
    }
    c.numeroDocumento = numeracao_->numero;
    c.numeroTexto = formata_texto("%07ld", static_cast<long>(c.numeroDocumento));
    documento.gravaTexto("/EnvioPY/IdDocumento/NumDocumento", c.numeroTexto);
    // A serie used up moves on to the next one when its number is taken.
    if (c.serieDocumento != serieAntes) documento.gravaTexto("/EnvioPY/IdDocumento/DescSerie", c.serieDocumento);
    return true;
}

bool DE::confereCampos(const NoJSON& v, const DadosUF& dadosUF) {
    CamposDE& c = campos_;
    auto recusado = [this](const char* campo, const std::string& regra) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : %s invalido", campo);
        return recusa(std::string(campo) + ": " + regra);
    };
    // The type the record keeps for "iTiDE": 1 to 8, "1" when not given.
    auto tipo = le_texto(v, "/EnvioPY/IdDocumento/CodTipoDocumento");
    const bool tipoInformado = tipo && !tipo->empty();
    if (tipoInformado && !(so_digitos(*tipo) && tipo->size() <= 2 && converte_atoi(*tipo) >= 1 && converte_atoi(*tipo) <= 8))
        return recusado("CodTipoDocumento", "un código de 1 a 8.");
    c.tipoDocumento = formata_texto("%02d", tipoInformado ? static_cast<int>(converte_atoi(*tipo)) : 1);

    // Defaults were written back: what is read now is what the XML carries.
    auto digito = le_texto(v, "/EnvioPY/Emisor/NumRucDigitoVerificadorEmisor");
    if (!digito || digito->size() != 1 || !so_digitos(*digito)) return recusado("NumRucDigitoVerificadorEmisor", "un dígito.");
    if (!dadosUF.numRucDigitoVerificadorEmisor.empty() && dadosUF.numRucDigitoVerificadorEmisor != *digito)
        return recusado("NumRucDigitoVerificadorEmisor",
                        *digito + " difiere del dígito verificador del emisor configurado (" +
                            dadosUF.numRucDigitoVerificadorEmisor + ").");
    c.digitoVerificadorRuc = *digito;
    auto contribuinte = le_texto(v, "/EnvioPY/Emisor/CodTipoContribuyenteEmisor");
    if (!contribuinte || contribuinte->size() != 1 || !so_digitos(*contribuinte))
        return recusado("CodTipoContribuyenteEmisor", "un dígito.");
    c.tipoContribuinte = *contribuinte;

    auto numero = le_texto(v, "/EnvioPY/IdDocumento/NumDocumento");
    if (numero && !numero->empty() && !(so_digitos(*numero) && numero->size() <= 7))
        return recusado("NumDocumento", "de 1 a 7 dígitos.");
    auto emissao = le_texto(v, "/EnvioPY/IdDocumento/FechEmision");
    if (emissao && !emissao->empty() && !data_hora_texto_valida(*emissao))
        return recusado("FechEmision", "fecha y hora válidas en la forma AAAA-MM-DDThh:mm:ss.");
    auto inicioTimbrado = le_texto(v, "/EnvioPY/IdDocumento/FechInicioTimbrado");
    if (inicioTimbrado && !inicioTimbrado->empty() && !data_texto_valida(*inicioTimbrado, DATA_INICIO_TIMBRADO))
        return recusado("FechInicioTimbrado", "fecha válida en la forma AAAA-MM-DD, desde " +
                                                  std::string(DATA_INICIO_TIMBRADO) + ".");

    // The receiver's values enter the QR text whole; not given is absent.
    if (c.rucReceptor.empty()) c.rucReceptor = "000";
    if (c.documentoReceptor.empty()) c.documentoReceptor = "0";
    return true;
}

DocumentoJSON* DE::documentoDE(int incrementar) {
    if (!temOrigem()) return nullptr;
    // A failed build never hands out its holder.
    if (documentoFinal_) return codigoErro_ != 0 ? nullptr : documentoFinal_.get();

    // One base folder from the start of the build to its end: its
    // tables, its numbering lock, values and journal.
    BaseFixada base;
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
    // The number (given back unless it was saved) and the record last as
    // long as the build.
    struct FimDaConstrucao {
        DE& de;
        ~FimDaConstrucao() {
            de.reserva_.reset();
            de.registroFixado_.reset();
        }
    } fimDaConstrucao{*this};

    numeracao_.reset();
    pastaDepuracao_.reset();
    campos_.uf = "PY";
    if (documentoFinal_->texto().size() > TAMANHO_MAXIMO_ENTRADA) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - documento de %zu bytes acima do limite",
                          documentoFinal_->texto().size());
        recusa("El documento supera el límite de 32 MiB.");
        return nullptr;
    }
    if (!escapesDentroDoLimite(documentoFinal_->texto())) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - documento com caracteres escapados acima do limite");
        recusa("Los caracteres &, < y > del documento superan el límite de su XML.");
        return nullptr;
    }
    if (!valores_dentro_do_limite(documentoFinal_->texto())) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - documento com valores demais para o seu tamanho");
        recusa(formata_texto("El documento tiene más de un valor cada %zu bytes.", BYTES_POR_VALOR_MINIMO));
        return nullptr;
    }
    // A text that could not be read as JSON (malformed, too deep, too
    // large) is no document at all.
    const NoJSON& lido = documentoFinal_->arvore();
    if (lido.is_null()) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - o texto do documento nao e um JSON legivel");
        recusa("El documento no es un JSON legible (mal formado o con más de 64 niveles).");
        return nullptr;
    }
    // The layout version decides how everything else is read: it is
    // checked first.
    if (le_texto(lido, "/EnvioPY/IdDocumento/NumVersion") != sifen::VERSAO_LEIAUTE) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_2, "No foi posible identificar la versión del documento.");
        falha(ErroDE::Versao);
        return nullptr;
    }
    {
        // A reload of the records swaps the list under this lock.
        plataforma::Trava lista(trava_emissao_de());
        registroFixado_ = configuracaoGlobal().buscaConfiguracaoUF(campos_.uf);
    }
    std::shared_ptr<configuracao_uf> registro = registroFixado_;
    if (!registro) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - configuracao da UF %s nao encontrada",
                          campos_.uf.c_str());
        recusa("No hay configuración de emisión para " + campos_.uf + ".");
        return nullptr;
    }

    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - preenche");
    // The finished text is written once, at the end: nothing before reads it.
    if (!preencheAteONumero(*documentoFinal_, incrementar)) return nullptr;
    // The input record is read and checked before the number is taken: the
    // number's lock is held only for what the number goes into.
    const bool numerando = passoNumero_ && passoNumero_->numerar;
    if (!preparaNumero(*documentoFinal_, true)) return nullptr;
    std::unique_ptr<RegistroEnvioPY> entrada = leRegistroConferido();
    if (!entrada) return nullptr;

    DadosUF dadosUF = registro->dados();
    DocumentoJSON& d = *documentoFinal_;
    auto gravaIdentificacao = [&] {
        d.gravaTexto("/EnvioPY/IdDocumento/NumCodigoSeguridad", id_.codigoSeguranca);
        d.gravaTexto("/EnvioPY/IdDocumento/NumDigitoVerificador", id_.digitoVerificador);
        d.gravaTexto("/EnvioPY/IdDocumento/DescCDC", id_.cdc);
    };
    if (!calculaCDC()) return nullptr;
    gravaIdentificacao();
    d.gravaTexto("/EnvioPY/IdDocumento/HusoFech", dadosUF.husoFech);
    d.gravaTexto("/EnvioPY/IdDocumento/CodSistemaFacturacion", dadosUF.codSistemaFacturacion);

    if (!montaXml(std::move(entrada), numerando)) return nullptr;
    if (numerando) {
        // Everything the number does not go into is made: the number is
        // taken now, and its lock is held only for what it goes into.
        const IdentificacaoDE provisoria = id_;
        const std::string serieAntes = campos_.serieDocumento;
        std::string eventos = identificacaoParaEventos(d);
        if (!tomaNumero(d) || !calculaCDC()) return nullptr;
        gravaIdentificacao();
        const bool mesmaSerie = campos_.serieDocumento == serieAntes;
        if (!mesmaSerie || !poeNumeroNoXml(provisoria)) {
            // The XML cannot take the number where it stands (a serie that
            // moved on): made again, now with it.
            logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - XML refeito com o numero %s serie %s",
                              campos_.numeroTexto.c_str(), campos_.serieDocumento.c_str());
            entrada = leRegistroConferido();
            if (!entrada || !montaXml(std::move(entrada), false)) return nullptr;
        }
        if (!mesmaSerie || !troca_unica(eventos, provisoria.cdc, id_.cdc) ||
            !troca_unica(eventos, std::string("\"") + NUMERO_PROVISORIO + "\"", "\"" + campos_.numeroTexto + "\""))
            eventos = identificacaoParaEventos(d);
        // Saved, and the lock let go: the QR is made while the number's
        // flush runs. Nothing from here on refuses the document (what the
        // QR reads was checked before the number); only a failure of the
        // machine itself can end the build, and the number is then left
        // recorded for its discard.
        errno = 0;
        if (!reserva_ || !reserva_->salva(eventos)) return naoSalvo();
        grava_copia_depuracao(COPIA_XML_CONVERTIDO, *xml_, pastaDepuracao_);
    }

    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE : verifica erros");
    if (!calculaQRCode(*documentoFinal_)) return nullptr;
    if (logGlobal().registra(NIVEL_2))
        logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE : qrCode=[%s]", escapa_e_comercial(qrCode_).c_str());

    // A number is handed out only once it is durable.
    if (numeracao_) {
        errno = 0;
        if (!reserva_ || !reserva_->esperaDuravel()) return naoSalvo();
        numeroGravado_ = true;
        pendencia_ = reserva_->tomaPendencia();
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

DocumentoJSON* DE::naoSalvo() {
    const bool cheio = errno == ENOSPC || errno == EDQUOT;
    logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - numero %lu da serie %s nao pode ser salvo; documento nao emitido",
                      static_cast<unsigned long>(numeracao_ ? numeracao_->numero : 0),
                      numeracao_ ? numeracao_->serie.c_str() : "");
    recusa(std::string("No se pudo guardar el número del documento: ") +
           (cheio ? "disco lleno." : "almacén de numeración no escribible."));
    return nullptr;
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
        recusa("El documento no tiene un XMLBase64 válido para reenviar.");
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
