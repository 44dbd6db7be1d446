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

// Widths the DE keeps of caller texts (longer values are cut).
constexpr std::size_t LARGURA_ESTABELECIMENTO = 3;
constexpr std::size_t LARGURA_PONTO = 4;
constexpr std::size_t LARGURA_RECEPTOR = 11;

constexpr const char* ARQUIVO_ULTIMO_DE = "$BASEDIR/debug/ultimoDE.json";

// Text of a JSON value: a string decoded, anything else as compact JSON;
// nothing when absent or null.
std::optional<std::string> le_texto(const json& documento, std::string_view caminho) {
    const json* valor = pega_referencia_json(documento, caminho);
    if (valor == nullptr || valor->is_null()) return std::nullopt;
    if (valor->is_string()) return valor->get<std::string>();
    return valor->dump();
}

long le_inteiro(const json& documento, std::string_view caminho) {
    auto t = le_texto(documento, caminho);
    return t ? static_cast<long>(converte_atoi(*t)) : 0L;
}

std::string cortado(std::string texto, std::size_t largura) {
    if (texto.size() > largura) texto.resize(largura);
    return texto;
}

bool so_letras_e_digitos(const std::string& texto) {
    for (char c : texto)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace

plataforma::MutexRecursivo& trava_emissao_de() {
    static auto* trava = new plataforma::MutexRecursivo;
    return *trava;
}

DE::DE() { carregaMensagens(); }

DE::~DE() = default;

void DE::carrega(std::string_view texto) {
    textoOrigem = std::string(texto);
    if (!documentoOrigem) documentoOrigem = std::make_unique<DocumentoJSON>();
    // A holder the caller has already loaded with this text is kept.
    if (!documentoOrigem->carregadoCom(*textoOrigem)) documentoOrigem->carregaDocumento(textoOrigem->c_str());
    jaPreparado = true;
    codigoErro = 0;
}

std::shared_ptr<configuracao_uf> DE::registroUF() const { return configuracaoGlobal().buscaConfiguracaoUF(uf); }

int DE::preencheDadosNF(DocumentoJSON& documento, int incrementar) {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF - incrementarSequencial=%d", incrementar);
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    if (cfg.temValor("AUTO_RELLENAR") && cfg.pegaInteiro("AUTO_RELLENAR") == 0) {
        logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : nada");
        return 0;
    }
    std::int32_t autoIncremento = cfg.temValor("AUTO_INCREMENTO") ? cfg.pegaInteiro("AUTO_INCREMENTO") : 1;
    std::int32_t ambiente = ambiente_emissao();
    std::shared_ptr<configuracao_uf> registro = registroUF();
    DadosUF dadosUF = registro ? registro->dados() : DadosUF{};
    serieDocumento.clear();
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : iniciando");

    json& v = documento.valor();

    auto serie = le_texto(v, "/EnvioPY/IdDocumento/DescSerie");
    const bool serieInformada = serie.has_value();
    if (serie) {
        if (serie->empty()) serieDocumento = "00";
        else if (serie->size() == 1) serieDocumento = "0" + *serie;
        else serieDocumento = serie->substr(0, 2);
    }

    if (auto rucEmisor = le_texto(v, "/EnvioPY/Emisor/NumRUCEmisor")) {
        rucNumero = static_cast<std::uint32_t>(converte_atoi(*rucEmisor));
    } else {
        auto rucConfigurado = cfg.pegaValor("RUC");
        rucNumero = rucConfigurado ? static_cast<std::uint32_t>(converte_atoi(*rucConfigurado)) : 0;
        if (rucConfigurado) grava_valor_json(v, "/EnvioPY/Emisor/NumRUCEmisor", *rucConfigurado);
    }
    if (rucNumero == 0) {
        // Without a taxpayer number nothing can be numbered nor identified.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : RUC do emissor ausente (NumRUCEmisor e RUC)");
        codigoErro = ERRO_GERAL;
        return 0;
    }
    ruc = formata_texto("%08ld", static_cast<long>(static_cast<std::int32_t>(rucNumero)));

    rucReceptor = cortado(le_texto(v, "/EnvioPY/Receptor/NumRUCReceptor").value_or("000"), LARGURA_RECEPTOR);
    documentoReceptor =
        cortado(le_texto(v, "/EnvioPY/Receptor/NumDocumentoIdentidadReceptor").value_or("0"), LARGURA_RECEPTOR);

    timbrado = formata_texto("%08ld", le_inteiro(v, "/EnvioPY/IdDocumento/NumTimbrado"));

    if (auto estab = le_texto(v, "/EnvioPY/IdDocumento/CodEstablecimiento")) {
        estabelecimento = cortado(*estab, LARGURA_ESTABELECIMENTO);
    } else {
        estabelecimento = dadosUF.empCodigoEstablecimiento;
        grava_valor_json(v, "/EnvioPY/IdDocumento/CodEstablecimiento", estabelecimento);
    }
    pontoExpedicao = cortado(le_texto(v, "/EnvioPY/IdDocumento/CodPuntoExpedicion").value_or("000"), LARGURA_PONTO);
    // Both codes end up in the CDC, in value names of the numbering store
    // and in file names: letters and digits only.
    if (!so_letras_e_digitos(estabelecimento) || !so_letras_e_digitos(pontoExpedicao)) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                          "preencheDadosNF : CodEstablecimiento/CodPuntoExpedicion com caracteres invalidos");
        codigoErro = ERRO_GERAL;
        return 0;
    }

    tipoDocumento = formata_texto("%02ld", le_inteiro(v, "/EnvioPY/IdDocumento/CodTipoDocumento"));
    numeroDocumento = static_cast<std::uint32_t>(le_inteiro(v, "/EnvioPY/IdDocumento/NumDocumento"));
    numeroTexto = formata_texto("%07ld", static_cast<long>(static_cast<std::int32_t>(numeroDocumento)));

    if (le_texto(v, "/EnvioPY/Emisor/CodTipoContribuyenteEmisor")) {
        tipoContribuinte = formata_texto("%ld", le_inteiro(v, "/EnvioPY/Emisor/CodTipoContribuyenteEmisor"));
    } else {
        tipoContribuinte = "2";
        grava_valor_json(v, "/EnvioPY/Emisor/CodTipoContribuyenteEmisor", tipoContribuinte);
    }

    if (le_texto(v, "/EnvioPY/Emisor/NumRucDigitoVerificadorEmisor")) {
        digitoVerificadorRuc = formata_texto("%ld", le_inteiro(v, "/EnvioPY/Emisor/NumRucDigitoVerificadorEmisor"));
    } else {
        digitoVerificadorRuc = dadosUF.numRucDigitoVerificadorEmisor;
        grava_valor_json(v, "/EnvioPY/Emisor/NumRucDigitoVerificadorEmisor", digitoVerificadorRuc);
    }

    auto fechEmision = le_texto(v, "/EnvioPY/IdDocumento/FechEmision");
    if (fechEmision && fechEmision->size() == 19) {
        dataEmissao = *fechEmision;
    } else {
        DataHora agora;
        pega_data_hora_atual(&agora);
        dataEmissao = formata_texto("%04d-%02d-%02dT%02d:%02d:%02d", agora.ano, agora.mes, agora.dia, agora.hora,
                                    agora.minuto, agora.segundo);
        grava_valor_json(v, "/EnvioPY/IdDocumento/FechEmision", dataEmissao);
        grava_valor_json(v, "/EnvioPY/IdDocumento/FechFirma", dataEmissao);
    }

    if (autoIncremento != 0 && incrementar != 0) {
        if (registro)
            numeracao = registro->BuscaNumeroNF(static_cast<std::uint32_t>(ambiente), ruc, estabelecimento,
                                                pontoExpedicao, tipoDocumento, serieDocumento, timbrado,
                                                numeroDocumento);
        if (!numeracao) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "preencheDadosNF : nenhum numero disponivel para serie %s",
                              serieDocumento.c_str());
            codigoErro = ERRO_GERAL;
            return 0;
        }
        numeroDocumento = numeracao->numero;
        numeroTexto = formata_texto("%07ld", static_cast<long>(numeroDocumento));
        grava_valor_json(v, "/EnvioPY/IdDocumento/NumDocumento", numeroTexto);
    }

    if (serieDocumento.rfind("00", 0) != 0) {
        grava_valor_json(v, "/EnvioPY/IdDocumento/DescSerie", serieDocumento);
    } else if (!serieInformada) {
        // No serie given: numbered on the plain serie, and written back
        // empty so that the events of a re-issue find the document's serie.
        grava_valor_json(v, "/EnvioPY/IdDocumento/DescSerie", "");
    }

    if (registro && registro->contingencia()) {
        modoEmissao = 9;
        grava_inteiro_json(v, "/EnvioPY/IdDocumento/CodTipoEmision", 2);
    }

    if (!pega_referencia_json(v, "/EnvioPY/Totales/MonDescuento"))
        grava_valor_json(v, "/EnvioPY/Totales/MonDescuento", "0.00000000");

    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : finalizando");
    return 1;
}

DocumentoJSON* DE::documentoDE(int incrementar) {
    if (!documentoOrigem) return nullptr;
    // A failed build never hands out its holder.
    if (documentoFinal) return codigoErro != 0 ? nullptr : documentoFinal.get();

    std::lock_guard<plataforma::MutexRecursivo> trava(trava_emissao_de());
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - ini");
    documentoFinal = std::make_unique<DocumentoJSON>();
    documentoFinal->carregaDocumento(*documentoOrigem);

    if (jaPreparado) return caminhoReenvio();
    // Other processes issue on the same series: number taken to number saved under their lock too.
    plataforma::GuardaTravaArquivo travaNumeracao(trava_numeracao());

    numeracao.reset();
    uf = "PY";
    std::shared_ptr<configuracao_uf> registro = registroUF();
    if (!registro) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - configuracao da UF %s nao encontrada",
                          uf.c_str());
        codigoErro = ERRO_GERAL;
        return nullptr;
    }

    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - preenche");
    preencheDadosNF(*documentoFinal, incrementar);
    if (codigoErro != 0) return nullptr;
    documentoFinal->recarrega();

    DadosUF dadosUF = registro->dados();
    if (!dadosUF.numRucDigitoVerificadorEmisor.empty() && !digitoVerificadorRuc.empty() &&
        dadosUF.numRucDigitoVerificadorEmisor != digitoVerificadorRuc) {
        // The CDC carries the document's check digit, "dDVEmi" the record's.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_1,
                          "DE::documentoDE - digito verificador do RUC do documento (%s) difere do da UF %s (%s)",
                          digitoVerificadorRuc.c_str(), uf.c_str(), dadosUF.numRucDigitoVerificadorEmisor.c_str());
    }

    if (calculaCDC() != 0 || codigoErro != 0) return nullptr;

    json& v = documentoFinal->valor();
    grava_valor_json(v, "/EnvioPY/IdDocumento/NumCodigoSeguridad", codigoSeguranca);
    grava_valor_json(v, "/EnvioPY/IdDocumento/NumDigitoVerificador", digitoVerificador);
    grava_valor_json(v, "/EnvioPY/IdDocumento/DescCDC", cdc);
    grava_valor_json(v, "/EnvioPY/IdDocumento/HusoFech", dadosUF.husoFech);
    grava_valor_json(v, "/EnvioPY/IdDocumento/CodSistemaFacturacion", dadosUF.codSistemaFacturacion);

    converteXMLSifen();
    if (!documentoFinal && codigoErro == 0) codigoErro = ERRO_GERAL;
    if (codigoErro == 0 && !xml) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - conversao terminou sem XML");
        codigoErro = ERRO_GERAL;
    }
    if (codigoErro != 0) return nullptr;

    documentoFinal->recarrega();
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE : verifica erros");
    calculaQRCode(*documentoFinal);
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE : qrCode=[%s]", escapa_e_comercial(qrCode).c_str());

    grava_valor_json(documentoFinal->valor(), "/XMLBase64", base64_codifica(xml ? *xml : std::string()));
    documentoFinal->recarrega();

    // A number that cannot be saved is never handed out: the next build takes it again.
    if (numeracao) {
        if (registro->GravaNumeroNF(*numeracao) != 0) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                              "DE::documentoDE - numero %lu da serie %s nao pode ser salvo; documento nao emitido",
                              static_cast<unsigned long>(numeracao->numero), numeracao->serie.c_str());
            codigoErro = ERRO_GERAL;
            return nullptr;
        }
        numeroGravado = true;
    }
    grava_dados_arquivo(ARQUIVO_ULTIMO_DE, documentoFinal->texto(), 0600);
    documentoOrigem->carregaDocumento(*documentoFinal);
    // The document is named by the CDC it was built with (a contingency
    // re-issue gets a new one).
    chave = cdc;
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DE::documentoDE - fim");
    return documentoFinal.get();
}

DocumentoJSON* DE::caminhoReenvio() {
    json& v = documentoFinal->valor();
    grava_inteiro_json(v, "/EnvioPY/IdDocumento/CodTipoEmision", 1);
    auto base64 = le_texto(v, "/XMLBase64");
    auto decodificado = base64 ? base64_decodifica_tolerante(*base64) : std::nullopt;
    if (!decodificado || decodificado->empty()) {
        // Nothing that could be sent again.
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DE::documentoDE - documento sem XMLBase64 valido para reenvio");
        codigoErro = ERRO_GERAL;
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
            xml = apara_texto(texto);
        }
    }
    if (xml) grava_valor_json(v, "/XMLBase64", base64_codifica(*xml));
    documentoFinal->recarrega();
    return documentoFinal.get();
}
