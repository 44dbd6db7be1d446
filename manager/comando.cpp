/*
 * Turns a caller's document and parameters into one "documento" request, runs it through the
 * command table and gives back the JSON answer text. le_entrada_emissao first resolves each
 * argument to text, either the inline JSON or the content of the file it names. It refuses bad
 * input with a {"Mensaje": ...} answer before anything is sent. emiteDocumento then builds a
 * RequisicaoComando, whose ContextoComando runs the bound command and assembles the answer. The
 * processing function and montaResposta share the context's request items, response items, code
 * and message, so ContextoComando::executa must run before montaResposta.
 */
#include "manager/comando.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/json.h"
#include "core/json_texto.h"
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
// Code stored when the manager reports 0; montaResposta leaves the document list out for it, as it
// does for 0.
constexpr std::uint32_t CODIGO_FALHA = 999;

// Validator of the "documento" row: it accepts any text.
int sempre_valido(std::string_view) { return 1; }

// busca_comando scans these rows in order. The "erro" row has no processa, so
// ContextoComando::executa returns 0 for it without touching the stored code.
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
    // dump yields the string with its quotes and escapes, and substr drops the first and last
    // byte: a"b dumps as "a\"b" and comes back as a\"b.
    std::string s = nlohmann::json(std::string(texto)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return s.substr(1, s.size() - 2);
}

// A bracket anywhere counts, so "x{y" passes here and is left to the JSON checks that follow.
bool parece_json(std::string_view texto) { return texto.find_first_of("[{") != std::string_view::npos; }

// The content of the node a path selects in an XML text, when the text
// parses and the content is not empty.
std::optional<std::string> conteudo_xml(std::string_view texto, const char* caminho) {
    DocumentoXML xml;
    // Any result other than 1 is taken as a text that did not parse.
    if (xml.carregaDocumento(texto) != 1) return std::nullopt;
    // The path goes in as the argument of "%s", so no '%' in it is read as a format.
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

// Longest text taken as the name of a file.
constexpr std::size_t CAMINHO_MAXIMO = 4096;

// A text that can name a file: one short line that is no markup.
bool pode_ser_caminho(std::string_view texto) {
    // Rejecting CR, LF and '<' keeps multi-line texts and XML markup from being tried as file
    // names.
    return !texto.empty() && texto.size() < CAMINHO_MAXIMO && texto.find_first_of("\r\n<") == std::string_view::npos;
}

// A text that reads as the name of a file: it has a folder separator or an
// extension (a dot before a letter), as "factura.json" or "/tmp/doc" do.
// A bare word ("null", "abc") or a number names no file a caller meant:
// when no file of that name can be read, it is answered as text that is
// not JSON.
bool parece_caminho(std::string_view texto) {
    if (texto.find_first_of("/\\") != std::string_view::npos) return true;
    // Only a dot followed by a letter counts: "factura.json" matches at 'j', "1.5" does not, and a
    // trailing dot is never looked past because of i + 1 < size.
    for (std::size_t i = texto.find('.'); i != std::string_view::npos && i + 1 < texto.size(); i = texto.find('.', i + 1))
        if (std::isalpha(static_cast<unsigned char>(texto[i + 1]))) return true;
    return false;
}

// The text is escaped by conteudo_json, so quotes and bad bytes in a file name cannot break the
// answer.
std::string mensagem(std::string_view texto) { return "{\"Mensaje\": \"" + conteudo_json(texto) + "\"}"; }

// A caller's argument: the text itself when it looks like JSON, else the
// content of the file it names. `rotulo` names the argument in the log
// ("dadosArquivo"), `nome` in the answer ("datos").
struct Argumento {
    std::optional<std::string> texto;
    std::optional<std::string> recusa;
};
// A null text leaves both fields empty; a set recusa means the caller must answer with it and not
// send anything.
Argumento argumento(const char* texto, const char* rotulo, const char* nome) {
    Argumento a;
    if (texto == nullptr) return a;
    std::string valor = texto;
    // Only texts with no bracket that fit on one short line are tried as files; anything else goes
    // straight to the JSON test below.
    if (!parece_json(valor) && pode_ser_caminho(valor)) {
        std::optional<std::string> arquivo = pega_dados_arquivo(valor);
        // An unreadable bare word gets the same answer as inline text that is not JSON, not a
        // missing-file message.
        if (!arquivo && !parece_caminho(valor)) {
            a.recusa = std::string(std::string_view(nome) == "datos" ? RESPOSTA_DADOS_NAO_JSON : RESPOSTA_PARAMETROS_NAO_JSON);
            return a;
        }
        if (!arquivo) {
            std::error_code erro;
            // The error_code overload makes a filesystem failure count as "does not exist" instead
            // of throwing; existence only picks which message is given.
            const bool existe = std::filesystem::exists(expande_basedir(valor), erro);
            a.recusa = mensagem(std::string("El archivo de los ") + nome + (existe ? " no se puede leer: " : " no existe: ") +
                                valor);
            return a;
        }
        // The file's content, not its name, is logged under the label.
        logGlobal().grava(APP, LOG_INFO, NIVEL_2, "emiteDocumento %s=%s", rotulo, arquivo->c_str());
        valor = std::move(*arquivo);
    }
    // Text read from a file must look like JSON too, so a file of plain text is refused here.
    if (!parece_json(valor))
        a.recusa = std::string(std::string_view(nome) == "datos" ? RESPOSTA_DADOS_NAO_JSON : RESPOSTA_PARAMETROS_NAO_JSON);
    // texto is filled even when recusa is set; le_entrada_emissao checks recusa first.
    a.texto = std::move(valor);
    return a;
}

// Reads a JSON text without keeping anything: whether it is readable,
// where it is not, and whether it nests deeper than a document may.
class LeitorVazio {
public:
    using json = nlohmann::json;
    // Every value callback returns true so that parsing goes on; only nesting and errors can stop
    // it.
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    // Returning false past the limit stops sax_parse at once, so a very deep text is never walked
    // to its end.
    bool start_object(std::size_t) { return entra(); }
    bool key(json::string_t&) { return true; }
    bool end_object() { return sai(); }
    bool start_array(std::size_t) { return entra(); }
    bool end_array() { return sai(); }
    bool parse_error(std::size_t posicao, const std::string& token, const nlohmann::detail::exception& e) {
        erro_ = e.what();
        // The library's tag ("[json.exception.parse_error.101] ") says nothing to a caller.
        if (std::size_t f = erro_.find("] "); erro_.rfind("[json.", 0) == 0 && f != std::string::npos) erro_.erase(0, f + 2);
        // It quotes the last token read, which may be a whole long string.
        if (erro_.size() > ERRO_MAXIMO) erro_ = erro_.substr(0, ERRO_MAXIMO) + "...";
        if (const auto* p = dynamic_cast<const nlohmann::detail::parse_error*>(&e); p != nullptr) {
            // byte counts the bytes read including the one that failed, so subtracting 1 gives its
            // zero-based index: in "{x" the error comes at byte 2 and position 1 names the 'x'.
            if (p->byte > 0) posicao_ = p->byte - 1;
        } else if (posicao >= token.size()) {
            // A number out of range: the reader is past it, and names
            // where it began.
            posicao_ = posicao - token.size();
        }
        // Returning false ends the parse, and sax_parse then returns false.
        return false;
    }

    std::size_t profundidade() const { return maxima_; }
    const std::string& erro() const { return erro_; }
    std::size_t posicao() const { return posicao_; }

private:
    static constexpr std::size_t ERRO_MAXIMO = 200;
    bool entra() {
        // maxima_ also records the level that broke the limit, so profundidade() exceeds
        // PROFUNDIDADE_MAXIMA exactly when the parse stopped for depth.
        maxima_ = std::max(maxima_, ++nivel_);
        return nivel_ <= DocumentoJSON::PROFUNDIDADE_MAXIMA;
    }
    bool sai() { --nivel_; return true; }
    std::size_t nivel_ = 0, maxima_ = 0, posicao_ = 0;
    std::string erro_;
};

// Why a document text must not be sent, or nothing when it may.
std::optional<std::string> problema_documento(std::string_view texto) {
    // Size is checked first, so an oversized text is never scanned byte by byte.
    if (texto.size() > DocumentoJSON::TAMANHO_MAXIMO) return "El contenido de los datos pasa de 64 MiB.";
    if (!json_texto::texto_utf8(texto)) {
        // Steps over valid sequences until sequencia_utf8 returns 0, leaving i at the first bad
        // byte: for "ab\xFF" the answer names position 2.
        std::size_t i = 0;
        while (i < texto.size()) {
            const std::size_t n = json_texto::sequencia_utf8(texto.substr(i));
            if (n == 0) break;
            i += n;
        }
        return "El contenido de los datos no es UTF-8: byte invalido en la posicion " + std::to_string(i) + ".";
    }
    LeitorVazio leitor;
    const bool lido = nlohmann::json::sax_parse(texto.begin(), texto.end(), &leitor);
    // Depth is tested before lido because a parse stopped for depth also returns false; this gives
    // the depth message instead of a generic parse error.
    if (leitor.profundidade() > DocumentoJSON::PROFUNDIDADE_MAXIMA)
        return "El contenido de los datos anida mas de " + std::to_string(DocumentoJSON::PROFUNDIDADE_MAXIMA) + " niveles.";
    if (!lido)
        return "El contenido de los datos no es un JSON legible: error en la posicion " + std::to_string(leitor.posicao()) +
               " (" + leitor.erro() + ").";
    // Readable JSON, but the document reader takes a text only when it
    // begins with "{" or "[": say what stands before it.
    if (texto.substr(0, 3) == "\xEF\xBB\xBF")
        return std::string("El contenido de los datos empieza con una marca de orden de bytes (BOM) antes del JSON.");
    // Only the first byte is examined; blanks after the JSON are the reader's concern.
    if (!texto.empty() && (texto[0] == ' ' || texto[0] == '\t' || texto[0] == '\r' || texto[0] == '\n'))
        return std::string("El contenido de los datos empieza con espacios en blanco antes del JSON.");
    if (DocumentoGenerico::tipoDocumento(texto) == DocumentoGeral::TIPO_INDEFINIDO)
        return std::string("El contenido de los datos no es un documento conocido: no tiene \"EnvioPY\".");
    return std::nullopt;
}

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const Comando> tabela_comandos() { return TABELA; }

// The returned pointer is into the static table and needs no freeing.
const Comando* busca_comando(std::string_view nome) {
    for (const Comando& c : TABELA)
        if (nome == c.nome) return &c;
    return nullptr;
}

// ---------------------------------------------------------------- context

int ContextoComando::executa() {
    // No bound command: 1, with code and answer untouched.
    if (comando_ == nullptr) return 1;
    if (comando_->processa == nullptr) return 0;
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "Executa comando Gerente - %s", comando_->nome);
    // The command's int becomes unsigned, so a negative return would be stored as a large code.
    codigo_ = static_cast<std::uint32_t>(comando_->processa(*this));
    log.grava(GER, LOG_INFO, NIVEL_2, "Executa comando Gerente - retornou da comando->processa");
    return 0;
}

void ContextoComando::montaResposta() {
    // The code is written as a quoted string; with no message DescMensaje is empty.
    std::string resposta = "{\"Encabezado\": {\"CodMensaje\" : \"" + std::to_string(static_cast<int>(codigo_)) +
                           "\", \"DescMensaje\" : \"" + conteudo_json(mensagem_.value_or("")) + "\"}";
    // With code 0 or CODIGO_FALHA the list is left out, so the response items of commands that
    // return 0 never appear in this text.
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
    // Every request made here runs the "documento" row.
    contexto_->vincula(busca_comando("documento"));
}

void RequisicaoComando::adicionaItem(const char* documento, const char* parametros) {
    ItemComando item;
    item.nome = "documento";
    // 1 marks the item as not yet handled; documento_processa sets it to 0.
    item.codigo = 1;
    if (documento != nullptr) item.documento = documento;
    if (parametros != nullptr) {
        // A non-empty text goes to parametros64, an empty one stays as empty plain parametros, and
        // null sets neither.
        if (*parametros != '\0') item.parametros64 = base64_codifica(parametros);
        else item.parametros = std::string();
    }
    contexto_->itensRequisicao().push_back(std::move(item));
}

std::uint32_t RequisicaoComando::executa() {
    // Without items nothing runs, so contexto().resposta() stays empty and the code is 100.
    std::uint32_t codigo = 100;
    std::string texto;
    if (!contexto_->itensRequisicao().empty()) {
        contexto_->executa();
        contexto_->montaResposta();
        codigo = contexto_->codigoResultado();
        // The message is only copied when the code is not 0.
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
    // The call's numbers, pending files and events all belong to the base
    // folder it started in.
    BaseFixada base;
    TokenDaChamada token;
    TokenDaChamada::garante();

    std::vector<std::unique_ptr<DocumentoGeral>> documentos;
    for (ItemComando& item : contexto.itensRequisicao()) {
        // Reset before creation, so an item whose document cannot be made still counts as handled.
        item.codigo = 0;
        if (item.documento && !item.documento->empty()) {
            std::unique_ptr<DocumentoGeral> d = DocumentoGenerico::criaDocumento(&fabrica, *item.documento);
            // A document that cannot be made is dropped without a response item, so the answer
            // list can be shorter than the requests.
            if (!d) continue;
            d->novo = true;
            // Plain parameters are applied first and Base64 ones after, so when both are present
            // the Base64 ones are the last applied.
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

    // The manager gets raw pointers; documentos keeps ownership until after comunica is released.
    std::vector<DocumentoGeral*> lista;
    lista.reserve(documentos.size());
    for (const auto& d : documentos) lista.push_back(d.get());
    std::unique_ptr<GerenteComunica> comunica = gerenteGlobal().enviaListaDocumentos(lista, true);

    std::uint32_t codigo = 0;
    if (comunica) {
        codigo = static_cast<std::uint32_t>(comunica->codigo());
        if (comunica->mensagem()) contexto.defineMensagemResultado(comunica->mensagem());
        // A manager code of 0 becomes CODIGO_FALHA; with no response the message is the
        // communication error, otherwise the manager's own message stays, or the unknown error
        // when it gave none.
        if (codigo == 0) {
            codigo = CODIGO_FALHA;
            if (comunica->estado() == GerenteComunica::ESTADO_SEM_RESPOSTA)
                contexto.defineMensagemResultado(std::string(ERRO_COMUNICACAO));
            else if (!comunica->mensagem())
                contexto.defineMensagemResultado(std::string(ERRO_DESCONHECIDO));
        }
        // Each result is taken out of the manager object and carries the overall code, not one of
        // its own.
        for (std::unique_ptr<ResultadoDocumento>& r : comunica->retiraResultados())
            if (r) contexto.itensResposta().push_back(item_resposta(codigo, copia_texto_recibo(*r)));
    }
    // The manager object is released before the documents it was given, so it never outlives them.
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
        // Items with no /ping content are skipped and keep code 1.
        if (!ping) continue;
        item.codigo = 0;
        XmlMontador m;
        // Returning here leaves the response items already pushed for earlier items.
        if (m.adicionaElemento("codigo") != 1 || m.noAtual() == nullptr) return 1;
        const std::string texto = "PING! " + *ping;
        // The text is added with an explicit length, as content and not as markup.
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
        // With /configura content the settings are loaded and saved; otherwise the current ones
        // are saved unchanged.
        if (std::optional<std::string> texto = conteudo_xml(item.requisicao, "/configura")) global.carregaTextoESalva(texto->c_str());
        else global.salvaArquivo();
        std::string lista;
        // Stored values: the CRYPTO. ones stay enciphered.
        for (const Configuracao::Entrada& e : global.entradas()) lista += e.chave + "=" + e.valor + ";";
        contexto.itensResposta().push_back(item_resposta(0, std::move(lista)));
    }
    return 0;
}

int log_valida(std::string_view texto) { return conteudo_xml(texto, "/log") ? 1 : 0; }

int log_processa(ContextoComando& contexto) {
    // Only the first item is answered, with a copy of the in-memory log.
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
            // The file is rewritten, readable by its owner only, just when the text parses and has
            // a /configura_uf root; the answer is the file's current content either way, or empty
            // when it cannot be read.
            grava_dados_arquivo(ARQUIVO, item.requisicao, 0600);
            configuracaoGlobal().carregaConfiguracaoUF(ARQUIVO);
        }
        contexto.itensResposta().push_back(item_resposta(0, pega_dados_arquivo(ARQUIVO).value_or("")));
    }
    return 0;
}

// ---------------------------------------------------------------- entry

EntradaEmissao le_entrada_emissao(const char* dados, const char* parametros) {
    EntradaEmissao e;
    // An empty parametros is taken as absent, so it is neither tried as a file name nor refused as
    // not JSON.
    if (parametros != nullptr && *parametros == '\0') parametros = nullptr;
    Argumento d = argumento(dados, "dadosArquivo", "datos");
    Argumento p = argumento(parametros, "dadosArquivoParametros", "parametros");
    // The data refusal wins over the parameters one, and only the data go through the document
    // checks.
    if (d.recusa) e.recusa = std::move(d.recusa);
    else if (p.recusa) e.recusa = std::move(p.recusa);
    else if (d.texto) {
        if (std::optional<std::string> problema = problema_documento(*d.texto)) e.recusa = mensagem(*problema);
    }
    if (e.recusa) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "emiteDocumento - entrada recusada: %s", e.recusa->c_str());
        return e;
    }
    e.dados = std::move(d.texto);
    e.parametros = std::move(p.texto);
    return e;
}

std::optional<std::string> emiteDocumento(const EntradaEmissao& entrada) {
    // A refusal is the answer itself, so nothing is sent.
    if (entrada.recusa) return entrada.recusa;
    // No data (a null text): no request is made and there is no answer.
    if (!entrada.dados) return std::nullopt;
    RequisicaoComando requisicao;
    requisicao.adicionaItem(entrada.dados->c_str(), entrada.parametros ? entrada.parametros->c_str() : nullptr);
    requisicao.executa();
    // Filled by montaResposta; it stays empty only when the request had no item.
    return requisicao.contexto().resposta();
}

std::optional<std::string> emiteDocumento(const char* dados, const char* parametros) {
    return emiteDocumento(le_entrada_emissao(dados, parametros));
}
