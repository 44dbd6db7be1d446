// The library's C interface: twelve functions over the document manager.
// Every export but Version and Servico starts the framework first (once
// per process). Returned texts belong to the library and stay valid until
// the calling thread calls the same family again: each thread has its own
// result buffers, so threads that issue at once never share an answer.
#include "include/zelvaroframework.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/alertas.h"
#include "core/configuracao.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "manager/comando.h"
#include "manager/gerente_documentos.h"
#include "service/token.h"
#include "printing/impressora.h"

namespace {

// Family A: Emitir and EnviarDocumentosPendientesCantidad (ImprimirDE
// prints from it); B: InformePendientes; C: Alertas.
// A and C are absent until their first answer.
struct Buffers {
    std::optional<std::string> a, c;
    std::string b;
};
Buffers& buffers() {
    thread_local Buffers b;
    return b;
}

const char* ou_nulo(const char* texto) { return texto != nullptr ? texto : "(null)"; }

// Counts the export in progress for the end of the process, which waits a
// short while for it, and for a fork (Version and Servico are not
// counted). Once the process is ending, and in a child forked while
// another thread was at work in the library, an export returns its failure
// result at once.
using EmCurso = GerenteDocumentos::ExportacaoEmCurso;

constexpr const char* RESPOSTA_ERRO = "{\"Mensaje\": \"error\"}";
constexpr const char* RETORNO_ERRO = "<erro/>";

GerenteDocumentos& gerente_iniciado() {
    GerenteDocumentos& g = gerenteGlobal();
    g.inicia();
    return g;
}

void registra_app(const char* formato, const char* texto) { logGlobal().grava(APP, LOG_INFO, NIVEL_2, formato, texto); }

std::string mascarado(const char* valor) { return valor != nullptr ? mascara_segredo(valor) : std::string("(null)"); }

// Settings without which every document goes to contingency: the
// taxpayer, the credentials of the token and the emission address.
constexpr const char* AJUSTES_EMISSAO[] = {"RUC", "CODIGOINTEGRACION", "CRYPTO.ClaveAcceso", "CRYPTO.ClavePartner",
                                           "URLEmisionFW"};

// Names what is missing, in the alerts (once, as alerts are) and in the
// log, so that a shop sees why its documents pile up as pending.
void avisa_configuracao_incompleta() {
    const ConfiguracaoEmissao& c = configuracaoGlobal();
    std::string faltam;
    for (const char* chave : AJUSTES_EMISSAO) {
        const std::optional<std::string> valor = c.pegaValor(chave);
        if (valor && !valor->empty()) continue;
        if (!faltam.empty()) faltam += ", ";
        faltam += chave;
    }
    if (faltam.empty()) return;
    constexpr const char* FORMATO = "Configuracion incompleta, faltan: %s. Los documentos se emiten en contingencia.";
    ListaAlertas& alertas = alertasGlobais();
    const std::size_t antes = alertas.quantidade();
    alertas.adiciona(0, FORMATO, faltam.c_str());
    // Logged when it becomes an alert, not at every document.
    if (alertas.quantidade() != antes) logGlobal().grava(GER, LOG_ERRO, NIVEL_0, FORMATO, faltam.c_str());
}

int quantidade_pendentes(GerenteDocumentos& g) {
    std::lock_guard t(g.mutex());
    const int n = static_cast<int>(g.quantidadeDocumentosPendentes().size());
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::quantidadeDocumentosPendentes - %d", n);
    return n;
}

// With nothing pending, a pending call still covers the numbers left
// unsettled (by a call of this process answered without contingency, say):
// true when it stored events, which the call then sends.
bool recupera_antes(GerenteDocumentos& g) { return g.recuperaNumerosNaoLiquidados() > 0; }

}  // namespace

extern "C" {

ZFW_API int ZelvaroFramework_ImprimirDE(const char* xmlEntrada) {
    EmCurso emCurso;
    if (emCurso.fimDoProcesso()) return 0;
    GerenteDocumentos& g = gerente_iniciado();
    registra_app("ZelvaroFramework_ImprimirDE xmlEntrada=%s", ou_nulo(xmlEntrada));
    if (xmlEntrada != nullptr && *xmlEntrada != '\0') return imprimeDocumento(g, xmlEntrada);
    const std::optional<std::string>& ultima = buffers().a;
    return imprimeDocumento(g, ultima ? ultima->c_str() : nullptr);
}

ZFW_API const char* ZelvaroFramework_Emitir(const char* jsonEntrada, const char* jsonParametros) {
    EmCurso emCurso;
    Buffers& b = buffers();
    if (emCurso.fimDoProcesso()) return (b.a = RESPOSTA_ERRO)->c_str();
    b.a.reset();
    GerenteDocumentos& g = gerente_iniciado();
    // What the call stores pending waits for its folders 30 s at most in all.
    PrazoPastasPendentes pastas;
    // The start-up queries and the document share one token request.
    TokenDaChamada token;
    registra_app("ZelvaroFramework_Emitir jsonEntrada=%s", ou_nulo(jsonEntrada));
    registra_app("ZelvaroFramework_Emitir jsonParametros=%s", ou_nulo(jsonParametros));
    // Input that cannot be a document is answered before anything
    // reaches the service, start-up queries included.
    EntradaEmissao entrada = le_entrada_emissao(jsonEntrada, jsonParametros);
    if (!entrada.recusa) {
        if (entrada.dados) avisa_configuracao_incompleta();
        g.verificaEfetuaConsultasZelvaro();
    }
    if (std::optional<std::string> resposta = emiteDocumento(entrada)) {
        registra_app("ZelvaroFramework_Emitir dadosRet=%s", resposta->c_str());
        b.a = std::move(resposta);
    } else {
        b.a = RESPOSTA_ERRO;
    }
    return b.a->c_str();
}

ZFW_API int ZelvaroFramework_EnviarDocumentosPendientes(void) {
    EmCurso emCurso;
    if (emCurso.fimDoProcesso()) return -1;
    GerenteDocumentos& g = gerente_iniciado();
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_EnviarDocumentosPendientes");
    PrazoPastasPendentes pastas;
    TokenDaChamada token;
    if (quantidade_pendentes(g) == 0 && !recupera_antes(g)) return 0;
    const GerenteDocumentos::ResultadoExecucao execucao = g.processaPendentes(0);
    quantidade_pendentes(g);
    // This call's documents alone: a program sharing the folders sends
    // others meanwhile, and one that took them all leaves this call none.
    if (execucao.sairam > 0) return execucao.sairam;
    return execucao.ficaram > 0 ? -1 : 0;
}

ZFW_API const char* ZelvaroFramework_EnviarDocumentosPendientesCantidad(int cantidad) {
    EmCurso emCurso;
    Buffers& b = buffers();
    if (emCurso.fimDoProcesso()) return (b.a = RETORNO_ERRO)->c_str();
    b.a.reset();
    GerenteDocumentos& g = gerente_iniciado();
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_EnviarDocumentosPendientesCantidad - cantidad=%d",
                      cantidad);
    std::optional<std::string> retorno;
    PrazoPastasPendentes pastas;
    TokenDaChamada token;
    if (quantidade_pendentes(g) != 0 || recupera_antes(g)) {
        g.processaPendentes(cantidad);
        retorno = g.retornoUltimaExecucao();
    }
    // The answer is held once, in buffer A: moved there, and logged from
    // there (a backlog's answer runs to many megabytes).
    b.a = retorno ? std::move(*retorno) : std::string(RETORNO_ERRO);
    logGlobal().gravaTexto(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_EnviarDocumentosPendientesCantidad dadosRet=", *b.a);
    return b.a->c_str();
}

ZFW_API const char* ZelvaroFramework_InformePendientes(void) {
    EmCurso emCurso;
    Buffers& b = buffers();
    if (emCurso.fimDoProcesso()) {
        b.b.clear();
        return b.b.c_str();
    }
    GerenteDocumentos& g = gerente_iniciado();
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_InformePendientes");
    PrazoPastasPendentes pastas;
    b.b = g.relatorioPendentes();
    return b.b.c_str();
}

ZFW_API const char* ZelvaroFramework_Alertas(void) {
    EmCurso emCurso;
    std::optional<std::string>& c = buffers().c;
    c.reset();
    if (emCurso.fimDoProcesso()) return nullptr;
    gerente_iniciado();
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_Alertas");
    if (std::unique_ptr<DocumentoXML> xml = gera_xml_alertas(); xml && !xml->texto().empty()) {
        c = xml->texto();
        apara_texto(*c);
    }
    return c ? c->c_str() : nullptr;
}

ZFW_API int ZelvaroFramework_ConfigurarZelvaro(const char* RUC, const char* codIntegracion, const char* claveAcceso,
                                               const char* clavePartner) {
    EmCurso emCurso;
    if (emCurso.fimDoProcesso()) return 0;
    gerente_iniciado();
    registra_app("ZelvaroFramework_ConfigurarZelvaro RUC=%s", ou_nulo(RUC));
    registra_app("ZelvaroFramework_ConfigurarZelvaro codIntegracion=%s", ou_nulo(codIntegracion));
    registra_app("ZelvaroFramework_ConfigurarZelvaro claveAcceso=[%s]", mascarado(claveAcceso).c_str());
    registra_app("ZelvaroFramework_ConfigurarZelvaro clavePartner=[%s]", mascarado(clavePartner).c_str());
    // Every value given is stored, in this order, even after one is refused.
    bool guardado = true;
    if (RUC != nullptr) guardado &= gravaParametro("RUC", RUC);
    if (codIntegracion != nullptr) guardado &= gravaParametro("CODIGOINTEGRACION", codIntegracion);
    if (claveAcceso != nullptr && *claveAcceso != '\0') guardado &= gravaParametro("CRYPTO.ClaveAcceso", claveAcceso);
    if (clavePartner != nullptr && *clavePartner != '\0')
        guardado &= gravaParametro("CRYPTO.ClavePartner", clavePartner);
    return guardado ? 1 : 0;
}

ZFW_API int ZelvaroFramework_AmbienteEmision(int ambiente) {
    EmCurso emCurso;
    if (emCurso.fimDoProcesso()) return 0;
    gerente_iniciado();
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_AmbienteEmision ambiente=%d", ambiente);
    return gravaParametro("AMBIENTE", ambiente == 1 ? "1" : "2") ? 1 : 0;
}

ZFW_API int ZelvaroFramework_Configurar(const char* parametro, const char* valor) {
    EmCurso emCurso;
    if (emCurso.fimDoProcesso()) return 0;
    gerente_iniciado();
    const bool secreto = parametro != nullptr && eh_chave_secreta(parametro);
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ZelvaroFramework_Configurar parametro=%s valor=%s", ou_nulo(parametro),
                      secreto ? mascarado(valor).c_str() : ou_nulo(valor));
    return gravaParametro(parametro, valor) ? 1 : 0;
}

ZFW_API int ZelvaroFramework_Version(void) { return 10209; }

ZFW_API int ZelvaroFramework_ConfigurarDirectorio(const char* diretorio) {
    EmCurso emCurso;
    if (emCurso.fimDoProcesso()) return 0;
    return gerenteGlobal().configuraDiretorio(diretorio) ? 1 : 0;
}

ZFW_API int ZelvaroFramework_Servico(void) { return impressoesEmAndamento() > 0 ? 1 : 0; }

}  // extern "C"
