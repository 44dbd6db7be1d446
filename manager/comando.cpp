#include "manager/comando.h"

#include <array>
#include <mutex>

#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/documento.h"
#include "document/resultado_documento.h"
#include "manager/gerente_documentos.h"
#include "service/comunicacao.h"
#include "service/token.h"

namespace {

constexpr const char* RESPOSTA_DADOS_NAO_JSON = "{\"Mensaje\": \"El contenido de los datos no es un JSON.\"}";
constexpr const char* RESPOSTA_PARAMETROS_NAO_JSON = "{\"Mensaje\": \"El contenido de los parametros no es un JSON.\"}";
constexpr const char* ERRO_COMUNICACAO = "Error de comunicacion Zelvaro";
constexpr const char* ERRO_DESCONHECIDO = "Error desconocido";
constexpr std::uint32_t CODIGO_FALHA = 999;

int sempre_valido(std::string_view) { return 1; }

constexpr std::array<Comando, 6> TABELA = {{
    {"ping", ping_processa, ping_valida},
    {"configura", configura_processa, configura_valida},
    {"log", log_processa, log_valida},
    {"uf", uf_processa, uf_valida},
    {"documento", documento_processa, sempre_valido},
    {"erro", nullptr, nullptr},
}};

// The content of a JSON string (quotes left out). Bytes that are not UTF-8
// become U+FFFD, so the answer always parses.
std::string conteudo_json(std::string_view texto) {
    std::string s = nlohmann::json(std::string(texto)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return s.substr(1, s.size() - 2);
}

bool parece_json(std::string_view texto) { return texto.find_first_of("[{") != std::string_view::npos; }

// The content of the node a path selects in an XML text, when the text
// parses and the content is not empty.
std::optional<std::string> conteudo_xml(std::string_view texto, const char* caminho) {
    DocumentoXML xml;
    if (xml.carregaDocumento(texto) != 1) return std::nullopt;
    const char* valor = xml.pegaValor("%s", caminho);
    if (valor == nullptr || *valor == '\0') return std::nullopt;
    return std::string(valor);
}

ItemComando item_resposta(std::uint32_t codigo, std::string texto) {
    ItemComando item;
    item.codigo = codigo;
    item.resposta = std::move(texto);
    return item;
}

// A caller's argument: the text itself when it looks like JSON, else the
// content of the file it names (when that can be read).
std::optional<std::string> argumento(const char* texto, const char* rotulo) {
    if (texto == nullptr) return std::nullopt;
    std::string valor = texto;
    if (!parece_json(valor)) {
        if (std::optional<std::string> arquivo = pega_dados_arquivo(valor)) {
            logGlobal().grava(APP, LOG_INFO, NIVEL_2, "emiteDocumento %s=%s", rotulo, arquivo->c_str());
            valor = std::move(*arquivo);
        }
    }
    return valor;
}

}  // namespace

std::span<const Comando> tabela_comandos() { return TABELA; }

const Comando* busca_comando(std::string_view nome) {
    for (const Comando& c : TABELA)
        if (nome == c.nome) return &c;
    return nullptr;
}

// ---------------------------------------------------------------- context

int ContextoComando::executa() {
    if (comando_ == nullptr) return 1;
    if (comando_->processa == nullptr) return 0;
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "Executa comando Gerente - %s", comando_->nome);
    codigo_ = static_cast<std::uint32_t>(comando_->processa(*this));
    log.grava(GER, LOG_INFO, NIVEL_2, "Executa comando Gerente - retornou da comando->processa");
    return 0;
}

void ContextoComando::montaResposta() {
    std::string resposta = "{\"Encabezado\": {\"CodMensaje\" : \"" + std::to_string(static_cast<int>(codigo_)) +
                           "\", \"DescMensaje\" : \"" + conteudo_json(mensagem_.value_or("")) + "\"}";
    if (codigo_ != 0 && codigo_ != CODIGO_FALHA) {
        resposta += ",\"ListadoDocumentos\": [";
        bool primeiro = true;
        for (const ItemComando& item : resposta_) {
            if (!primeiro) resposta += ", ";
            primeiro = false;
            // A result without a receipt still takes its place in the list.
            resposta += item.resposta.empty() ? std::string("{}") : item.resposta;
        }
        resposta += "]";
    }
    resposta += "}";
    textoResposta_ = std::move(resposta);
}

// ---------------------------------------------------------------- request

RequisicaoComando::RequisicaoComando() : contexto_(std::make_unique<ContextoComando>()) {
    contexto_->vincula(busca_comando("documento"));
}

void RequisicaoComando::adicionaItem(const char* documento, const char* parametros) {
    ItemComando item;
    item.nome = "documento";
    item.codigo = 1;
    if (documento != nullptr) item.documento = documento;
    if (parametros != nullptr) {
        if (*parametros != '\0') item.parametros64 = base64_codifica(parametros);
        else item.parametros = std::string();
    }
    contexto_->itensRequisicao().push_back(std::move(item));
}

std::uint32_t RequisicaoComando::executa() {
    std::uint32_t codigo = 100;
    std::string texto;
    if (!contexto_->itensRequisicao().empty()) {
        contexto_->executa();
        contexto_->montaResposta();
        codigo = contexto_->codigoResultado();
        if (codigo != 0 && contexto_->mensagemResultado()) texto = *contexto_->mensagemResultado();
    }
    codigo_ = codigo;
    texto_ = std::move(texto);
    return codigo_;
}

// ---------------------------------------------------------------- documento

int documento_processa(ContextoComando& contexto) {
    Log& log = logGlobal();
    DocumentoGenerico fabrica;
    log.grava(GER, LOG_INFO, NIVEL_2, "documento_processa - inicio");
    TokenDaChamada token;
    TokenDaChamada::garante();

    std::vector<std::unique_ptr<DocumentoGeral>> documentos;
    for (ItemComando& item : contexto.itensRequisicao()) {
        item.codigo = 0;
        if (item.documento && !item.documento->empty()) {
            std::unique_ptr<DocumentoGeral> d = DocumentoGenerico::criaDocumento(&fabrica, *item.documento);
            if (!d) continue;
            d->novo = true;
            if (item.parametros && !item.parametros->empty()) d->defineParametros(item.parametros->c_str());
            if (item.parametros64 && !item.parametros64->empty()) {
                if (std::optional<std::string> p = base64_decodifica(*item.parametros64)) d->defineParametros(p->c_str());
            }
            documentos.push_back(std::move(d));
        } else if (!item.requisicao.empty()) {
            if (std::unique_ptr<DocumentoGeral> d = DocumentoGenerico::criaDocumento(&fabrica, item.requisicao))
                documentos.push_back(std::move(d));
        }
    }

    std::vector<DocumentoGeral*> lista;
    lista.reserve(documentos.size());
    for (const auto& d : documentos) lista.push_back(d.get());
    std::unique_ptr<GerenteComunica> comunica = gerenteGlobal().enviaListaDocumentos(lista, true);

    std::uint32_t codigo = 0;
    if (comunica) {
        codigo = static_cast<std::uint32_t>(comunica->codigo());
        if (comunica->mensagem()) contexto.defineMensagemResultado(comunica->mensagem());
        if (codigo == 0) {
            codigo = CODIGO_FALHA;
            if (comunica->estado() == GerenteComunica::ESTADO_SEM_RESPOSTA)
                contexto.defineMensagemResultado(std::string(ERRO_COMUNICACAO));
            else if (!comunica->mensagem())
                contexto.defineMensagemResultado(std::string(ERRO_DESCONHECIDO));
        }
        for (std::unique_ptr<ResultadoDocumento>& r : comunica->retiraResultados())
            if (r) contexto.itensResposta().push_back(item_resposta(codigo, copia_texto_recibo(*r)));
    }
    comunica.reset();
    documentos.clear();
    log.grava(GER, LOG_INFO, NIVEL_2, "documento_processa - fim");
    return static_cast<int>(codigo);
}

// ---------------------------------------------------------------- other commands

int ping_valida(std::string_view texto) { return conteudo_xml(texto, "/ping") ? 1 : 0; }

int ping_processa(ContextoComando& contexto) {
    for (ItemComando& item : contexto.itensRequisicao()) {
        std::optional<std::string> ping = conteudo_xml(item.requisicao, "/ping");
        if (!ping) continue;
        item.codigo = 0;
        XmlMontador m;
        if (m.adicionaElemento("codigo") != 1 || m.noAtual() == nullptr) return 1;
        const std::string texto = "PING! " + *ping;
        xmlNodeAddContentLen(m.noAtual(), reinterpret_cast<const xmlChar*>(texto.data()), static_cast<int>(texto.size()));
        contexto.itensResposta().push_back(item_resposta(0, m.canonico().value_or("")));
    }
    return 0;
}

int configura_valida(std::string_view texto) { return conteudo_xml(texto, "/configura") ? 1 : 0; }

int configura_processa(ContextoComando& contexto) {
    ConfiguracaoEmissao& global = configuracaoGlobal();
    for (ItemComando& item : contexto.itensRequisicao()) {
        item.codigo = 0;
        if (std::optional<std::string> texto = conteudo_xml(item.requisicao, "/configura")) global.carregaTexto(texto->c_str());
        global.salvaArquivo();
        std::string lista;
        // Stored values: the CRYPTO. ones stay enciphered.
        for (const Configuracao::Entrada& e : global.entradas()) lista += e.chave + "=" + e.valor + ";";
        contexto.itensResposta().push_back(item_resposta(0, std::move(lista)));
    }
    return 0;
}

int log_valida(std::string_view texto) { return conteudo_xml(texto, "/log") ? 1 : 0; }

int log_processa(ContextoComando& contexto) {
    if (contexto.itensRequisicao().empty()) return 1;
    contexto.itensRequisicao().front().codigo = 0;
    contexto.itensResposta().push_back(item_resposta(0, logGlobal().copiaMemoria()));
    return 0;
}

int uf_valida(std::string_view texto) { return conteudo_xml(texto, "/configura_uf") ? 1 : 0; }

int uf_processa(ContextoComando& contexto) {
    constexpr const char* ARQUIVO = "configura.xml";
    for (ItemComando& item : contexto.itensRequisicao()) {
        item.codigo = 0;
        DocumentoXML xml;
        if (xml.carregaDocumento(item.requisicao) == 1 && xml.pegaNo("/configura_uf") != nullptr) {
            grava_dados_arquivo(ARQUIVO, item.requisicao, 0600);
            configuracaoGlobal().carregaConfiguracaoUF(ARQUIVO);
        }
        contexto.itensResposta().push_back(item_resposta(0, pega_dados_arquivo(ARQUIVO).value_or("")));
    }
    return 0;
}

// ---------------------------------------------------------------- entry

std::optional<std::string> emiteDocumento(const char* dados, const char* parametros) {
    RequisicaoComando requisicao;
    if (parametros != nullptr && *parametros == '\0') parametros = nullptr;
    const std::optional<std::string> textoDados = argumento(dados, "dadosArquivo");
    const std::optional<std::string> textoParametros = argumento(parametros, "dadosArquivoParametros");

    if (textoDados && !parece_json(*textoDados)) return std::string(RESPOSTA_DADOS_NAO_JSON);
    if (textoParametros && !parece_json(*textoParametros)) return std::string(RESPOSTA_PARAMETROS_NAO_JSON);
    if (!textoDados) return std::nullopt;

    requisicao.adicionaItem(textoDados->c_str(), textoParametros ? textoParametros->c_str() : nullptr);
    requisicao.executa();
    return requisicao.contexto().resposta();
}
