/*
 * Builds, sends and reads the requests made to the issuing service. NfeWS::executa sets the
 * client's time-outs and the Authorization header from the stored access token. It then calls the
 * subclass's enviaWS, and hands any reply body to that subclass's trataRetorno, which fills the
 * tree under raiz_. Issuing requests POST the joined documents and accept a reply only when it
 * carries a batch code and, on success, enough receipts. The document query turns its document
 * into a GET query string. The reference-data request keeps its reply whole. The code readers and
 * the percent-encoder serve reply reading and query building.
 */
#include "service/requisicoes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/configuracao.h"
#include "core/json.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "service/cliente_http.h"
#include "service/enderecos.h"
#include "service/token.h"

namespace {

constexpr std::int32_t TEMPO_MINIMO = 10;

// Each time-out setting is raised to at least 10: a value of 3 becomes 10, while 25 stays 25.
std::int32_t pelo_menos_10(const Configuracao& c, const char* chave) { return std::max(c.pegaInteiro(chave), TEMPO_MINIMO); }

// A required member of the given type; throws as the JSON library does.
const json& membro(const json& objeto, const char* nome) { return objeto.at(nome); }

// Turns a JSON number into an int32 by saturating instead of wrapping. Floats are truncated toward
// zero and then clamped: 7.9 gives 7, -7.9 gives -7 and 3e10 gives 2147483647. Unsigned values
// above 2147483647 give 2147483647, and signed values are clamped at both ends. A non-number
// throws a type_error in the JSON library's own way, which montaConsulta catches.
std::int32_t inteiro(const json& valor) {
    if (!valor.is_number()) throw json::type_error::create(302, "type must be number", &valor);
    if (valor.is_number_float()) {
        double d = std::trunc(valor.get<double>());
        d = std::clamp(d, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                       static_cast<double>(std::numeric_limits<std::int32_t>::max()));
        return static_cast<std::int32_t>(d);
    }
    if (valor.is_number_unsigned())
        return static_cast<std::int32_t>(std::min<std::uint64_t>(valor.get<std::uint64_t>(), std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(valor.get<std::int64_t>(), std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A value that is not a string throws the library's type_error, which montaConsulta catches like a
// missing member.
std::string texto(const json& valor) { return valor.get<std::string>(); }

}  // namespace

// Traced on " -100.00 ": the blanks are trimmed, the sign is noted and skipped, and the digits
// give 100. The dot is followed only by zeros, which reach the end, so the result is -100.
std::optional<std::int32_t> le_codigo_servico(std::string_view texto) {
    std::size_t i = 0, fim = texto.size();
    while (i < fim && eh_espaco(static_cast<unsigned char>(texto[i]))) ++i;
    while (fim > i && eh_espaco(static_cast<unsigned char>(texto[fim - 1]))) --fim;
    const bool negativo = i < fim && texto[i] == '-';
    if (i < fim && (texto[i] == '+' || texto[i] == '-')) ++i;
    const std::size_t digitos = i;
    std::int64_t valor = 0;
    for (; i < fim && std::isdigit(static_cast<unsigned char>(texto[i])) != 0; ++i) {
        valor = valor * 10 + (texto[i] - '0');
        // The bound is one past the int32 maximum so that "-2147483648" can still be read. A
        // positive 2147483648 passes here but is refused by the range check after the sign is
        // applied.
        if (valor > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    // No digits after the optional sign, as in "", "+" or ".5", means no code.
    if (i == digitos) return std::nullopt;
    // A fraction of zeros only: "100.0" is 100, "100.5" or "1e2" is no code.
    if (i < fim && texto[i] == '.') {
        ++i;
        // A dot with nothing after it, as in "100.", is refused.
        if (i == fim) return std::nullopt;
        while (i < fim && texto[i] == '0') ++i;
    }
    if (i != fim) return std::nullopt;
    if (negativo) valor = -valor;
    if (valor < std::numeric_limits<std::int32_t>::min() || valor > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(valor);
}

std::optional<std::int32_t> le_codigo_servico_json(const json& valor) {
    if (valor.is_string()) return le_codigo_servico(std::string_view(valor.get_ref<const std::string&>()));
    if (!valor.is_number()) return std::nullopt;
    // An unsigned value past 2^63 would wrap as a signed one: past 32 bits anyway.
    if (valor.is_number_unsigned() && valor.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // Integers up to 2^32-1 are exact as a double, so one range-and-whole check serves all three
    // number kinds. 3000000000 fails the range check, and 100.0 passes as 100. Null and booleans
    // were already turned away as non-numbers.
    const double d = valor.is_number_float() ? valor.get<double>() : static_cast<double>(valor.get<std::int64_t>());
    // Whole and within 32 bits (NaN is neither).
    if (!(d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max()) ||
        std::trunc(d) != d)
        return std::nullopt;
    return static_cast<std::int32_t>(d);
}

// Each byte outside the unreserved set becomes '%' plus two uppercase hex digits. A space gives
// "%20" and "/" gives "%2F", and each byte of a multibyte UTF-8 character is encoded on its own.
std::string codifica_url(std::string_view valor) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(valor.size());
    for (char ch : valor) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            s += ch;
        } else {
            s += '%';
            s += HEX[c >> 4];
            s += HEX[c & 15];
        }
    }
    return s;
}

// ---------------------------------------------------------------- ItemRetorno

ItemRetorno* ItemRetorno::adicionaFilho(std::optional<std::string> nome, std::optional<std::string> valor) {
    // The child records this node as its parent and is owned by filhos_. Growing the vector moves
    // only the owning pointers, so returned node pointers stay valid until libera or the parent's
    // destruction.
    filhos_.push_back(std::make_unique<ItemRetorno>(this, std::move(nome), std::move(valor)));
    return filhos_.back().get();
}

// Linear scan in insertion order, so with duplicate names the earliest child wins.
ItemRetorno* ItemRetorno::buscaFilho(std::string_view nome) const {
    for (const auto& f : filhos_)
        if (f->nome_ && *f->nome_ == nome) return f.get();
    return nullptr;
}

// pai_ and posicao_ are left as they were; only the texts and the subtree go.
void ItemRetorno::libera() {
    nome_.reset();
    valor_.reset();
    filhos_.clear();
}

// ---------------------------------------------------------------- NfeWS

std::optional<std::string> NfeWS::obtemDocumentos() {
    // An empty queue gives no value rather than an empty string. Items "a" and "b" give "a,b",
    // with no comma after the last one.
    std::optional<std::string> juntos;
    for (std::size_t i = 0; i < itens_.size(); ++i) {
        if (!juntos) juntos.emplace();
        *juntos += itens_[i].Documento;
        logGlobal().grava(POS, LOG_INFO, NIVEL_2, "%s::obtemDocumentos dadosItem->Documento=%s", nomeServico_,
                          itens_[i].Documento.c_str());
        if (i + 1 < itens_.size()) *juntos += ",";
    }
    return juntos;
}

int NfeWS::falhaEnvio(const ClienteHttpJson& cliente, std::uint32_t codigo) const {
    logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "%s::enviaWS - Erro %d ao comunicar com o Zelvaro (%s)", nomeServico_,
                      static_cast<int>(codigo), cliente.url().c_str());
    return -4;
}

int NfeWS::executa(void*, ClienteHttpJson& cliente) {
    Log& log = logGlobal();
    log.grava(APP, LOG_INFO, NIVEL_2, "NfeWS::executa - ini");
    const Configuracao& global = configuracaoGlobal();
    // The second time-out is the sum of the receive and send settings, each first raised to 10.
    // For example, settings of 5, 30 and 20 give 10 and 50.
    cliente.defineTempos(pelo_menos_10(global, "WS_TIMEOUT_CONEXION"),
                         pelo_menos_10(global, "WS_TIMEOUT_RECEPCION") + pelo_menos_10(global, "WS_TIMEOUT_ENVIO"));
    const std::optional<std::string> token = token_acesso_atual(global);
    // Without a stored token, the client is given no extra header line.
    cliente.defineCabecalhoExtra(token ? std::optional<std::string>("Authorization: " + *token) : std::nullopt);

    // At most tentativas_ attempts. Only a send that does not return 1 leads to another attempt. A
    // received reply, readable or not, ends the loop.
    for (std::int32_t tentativa = 0; tentativa < tentativas_; ++tentativa) {
        log.grava(SSE, LOG_INFO, NIVEL_2, "Chamando serviço %s", cliente.url().c_str());
        std::optional<std::string> resposta;
        const int r = enviaWS(cliente, resposta);
        // Kept after every attempt so that trataRetorno, through statusHttp_, can judge the reply
        // by its HTTP status.
        statusHttp_ = cliente.statusHttp();
        log.grava(SSA, LOG_INFO, NIVEL_2, "Serviço finalizado código retorno: (ret:%d)", r);
        // A token the service refuses is not usable any more, in this
        // process or the next: the next call asks for a new one.
        if (token && (statusHttp_ == 401 || statusHttp_ == 403)) marca_token_recusado(*token);
        if (resposta) log.grava(POS, LOG_INFO, NIVEL_2, "NfeWS::executa saida=%s", resposta->c_str());
        if (r == 1 && resposta) {
            if (trataRetorno(*resposta) == 1) {
                log.grava(APP, LOG_INFO, NIVEL_2, "NfeWS::executa - fim");
                return 1;
            }
            // Not an answer about the documents: the caller handles it as
            // a request without answer. It is not sent again here, since
            // the service may have taken the documents.
            log.grava(SSE, LOG_ERRO, NIVEL_0, "%s - resposta ilegivel (HTTP %ld, %zu bytes) tratada como sem resposta",
                      nomeServico_, statusHttp_, resposta->size());
            break;
        }
        // The send succeeded but no body came back: the loop stops and 0 is returned.
        if (r == 1) break;
    }
    log.grava(SSE, LOG_ERRO, NIVEL_2, "Erro ao executar chamada ao servico %s", nomeServico_);
    log.grava(APP, LOG_INFO, NIVEL_2, "NfeWS::executa - fim");
    return 0;
}

// ---------------------------------------------------------------- issuing requests

std::string RequisicaoEmissao::corpo() {
    // When the joined text parses as one JSON value, adiciona_informacoes is applied and the value
    // is dumped again, so spacing and member order follow the library. Two documents joined as
    // "{..},{..}" fail to parse and go out unchanged.
    std::string juntos = obtemDocumentos().value_or("");
    std::string conteudo = juntos;
    try {
        json valor = json::parse(juntos);
        adiciona_informacoes(nullptr, valor);
        conteudo = valor.dump();
    } catch (const json::exception&) {
        // Several documents, or text the JSON library refuses: sent as queued.
        conteudo = juntos;
    }
    // The format is compared by its text, not by pointer. For "[%s]", items "{a}" and "{b}" are
    // sent as "[{a},{b}]".
    return std::string_view(formato_) == "[%s]" ? "[" + conteudo + "]" : conteudo;
}

std::size_t RequisicaoEmissao::documentosEnviados() const {
    // Wrapped classes send one document per queued item.
    if (std::string_view(formato_) == "[%s]") return itens_.size();
    std::size_t n = 0;
    for (const DadosItem& item : itens_) {
        // Parsed without exceptions, so an unreadable item counts as one document. An item holding
        // "[{..},{..},{..}]" counts as three.
        const json valor = json::parse(item.Documento, nullptr, false);
        n += valor.is_array() ? valor.size() : 1;
    }
    return n;
}

int RequisicaoEmissao::enviaWS(ClienteHttpJson& cliente, std::optional<std::string>& resposta) {
    const std::string dados = corpo();
    std::uint32_t tamanho = 0, codigo = 0;
    // The service may take what it receives: it never gets it twice from one call.
    cliente.defineEnvioUnico(true);
    // Any non-zero result from the client is logged with its code and reported as -4.
    if (cliente.enviaPost(dados, resposta, tamanho, codigo) != 0) return falhaEnvio(cliente, codigo);
    return 1;
}

namespace {

// The reply tree of a readable answer: a JSON object whose "Encabezado"
// holds a batch code le_codigo_servico_json reads (its text, when
// missing, is empty). Nothing is built (false) when the reply is not one.
// A success code (100 or 0) also needs a receipt list with at least
// `esperados` entries when that number is given: a batch with fewer says
// nothing sure about some document. Any other code is the service's
// rejection of the batch, whatever its list holds: its entries, when it
// has an array of them, are read as well.
bool monta_arvore(ItemRetorno& raiz, const std::string& resposta, const char* servico, const char* lista,
                  std::optional<std::size_t> esperados) {
    DocumentoJSON documento;
    documento.carregaDocumento(resposta.c_str());
    // Read through a const reference, so looking at the loaded value does not change the document.
    const json& valorResposta = std::as_const(documento).valor();
    if (!valorResposta.is_object()) return false;
    const json* campoCodigo = pega_referencia_json(valorResposta, "/Encabezado/CodMensaje");
    const std::optional<std::int32_t> valor = campoCodigo != nullptr ? le_codigo_servico_json(*campoCodigo) : std::nullopt;
    // A missing or unreadable code leaves the tree untouched.
    if (!valor) return false;
    // The text the service meant (escapes decoded): whoever writes it out again escapes it for its own format.
    std::string descricao = pega_texto_json(valorResposta, "/Encabezado/DescMensaje").value_or(std::string());
    json itens = pega_objeto_json(lista, valorResposta);
    const bool sucesso = *valor == 100 || *valor == 0;
    if (sucesso && !itens.is_array()) return false;
    // For example, three documents sent but two receipts listed: the reply is not taken as an
    // answer, and nothing is built.
    if (sucesso && esperados && itens.size() < *esperados) {
        logGlobal().grava(POS, LOG_ERRO, NIVEL_0, "%s::trataRetorno - %zu entradas em %s para %zu documentos enviados",
                          servico, itens.size(), lista, *esperados);
        return false;
    }
    Log& log = logGlobal();
    log.grava(POS, LOG_INFO, NIVEL_2, "%s::trataRetorno /Encabezado/CodMensaje=%s", servico,
              texto_valor_json(*campoCodigo).c_str());
    log.grava(POS, LOG_INFO, NIVEL_2, "%s::trataRetorno /Encabezado/DescMensaje=%s", servico, descricao.c_str());
    // Tree shape: MensagemItem "0" holds Mensagem (the whole reply), Codigo, Descricao and
    // Documentos "0". Documentos has one Documento child per list entry.
    ItemRetorno* item = raiz.adicionaFilho("MensagemItem", "0");
    item->adicionaFilho("Mensagem", resposta);
    // The code as read: whoever reads the tree gets the same integer.
    item->adicionaFilho("Codigo", std::to_string(*valor));
    item->adicionaFilho("Descricao", std::move(descricao));
    ItemRetorno* documentos = item->adicionaFilho("Documentos", "0");
    // A rejection with no array still yields the message node, with an empty Documentos.
    if (!itens.is_array()) return true;
    int i = 0;
    for (const json& e : itens) {
        // The replace handler makes invalid UTF-8 in an entry become replacement characters
        // instead of throwing during the dump.
        std::string texto = e.dump(-1, ' ', false, json::error_handler_t::replace);
        log.grava(POS, LOG_INFO, NIVEL_2, "%s::trataRetorno /Encabezado%s[%d]=%s", servico, lista, i++, texto.c_str());
        documentos->adicionaFilho("Documento", std::move(texto));
    }
    return true;
}

}  // namespace

int RequisicaoEmissao::trataRetorno(const std::string& resposta) {
    // The expected receipt count comes from the items queued at reading time, so the queue must
    // not change between sending and reading.
    return monta_arvore(raiz_, resposta, nomeServico_, lista_, documentosEnviados()) ? 1 : 0;
}

// ---------------------------------------------------------------- document query

std::optional<std::string> ZelvaroExecuteConsulta::montaConsulta(const std::string& documento) const {
    // A missing member throws from at, and a wrong type throws from inteiro or texto. Either way
    // the error is logged and no query results.
    try {
        const json d = json::parse(documento);
        const json& f = membro(d, "Filtros");
        const json& p = membro(d, "Parametros");
        // The numeric filters are written as digits and need no encoding. Text filters go through
        // codifica_url, so a value such as "01/02" is sent as "01%2F02".
        std::string q = formata_texto("?NumDocumentoInicial=%ld&NumDocumentoFinal=%ld&CodTipoDocumento=%d",
                                      static_cast<long>(inteiro(membro(f, "NumDocumentoInicial"))),
                                      static_cast<long>(inteiro(membro(f, "NumDocumentoFinal"))),
                                      inteiro(membro(f, "CodTipoDocumento")));
        q += "&NumTimbrado=" + codifica_url(texto(membro(f, "NumTimbrado")));
        q += "&CodPuntoExpedicion=" + codifica_url(texto(membro(f, "CodPuntoExpedicion")));
        q += formata_texto("&CodEstadoDocumento=%d", inteiro(membro(f, "CodEstadoDocumento")));
        q += "&DescSerie=" + codifica_url(texto(membro(f, "DescSerie")));
        q += "&FechEmisionInicial=" + codifica_url(texto(membro(f, "FechEmisionInicial")));
        q += "&FechEmisionFin=" + codifica_url(texto(membro(f, "FechEmisionFin")));
        q += "&AccImpresion=" + codifica_url(texto(membro(p, "AccImpresion")));
        return q;
    } catch (const std::exception& e) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "ZelvaroExecuteConsulta::enviaWS - Excecao: %s", e.what());
    } catch (...) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "ZelvaroExecuteConsulta::enviaWS - Excecao desconhecida");
    }
    return std::nullopt;
}

int ZelvaroExecuteConsulta::enviaWS(ClienteHttpJson& cliente, std::optional<std::string>& resposta) {
    auto consulta = montaConsulta(obtemDocumentos().value_or(""));
    // Nothing is sent for an unreadable query document.
    if (!consulta) return -1;
    std::uint32_t tamanho = 0, codigo = 0;
    if (cliente.enviaGetConsulta(*consulta, resposta, tamanho, codigo) != 0) return falhaEnvio(cliente, codigo);
    return 1;
}

int ZelvaroExecuteConsulta::trataRetorno(const std::string& resposta) {
    // No expected count is given, since a query may find any number of documents.
    return monta_arvore(raiz_, resposta, nomeServico_, "/ListadoDocumentos", std::nullopt) ? 1 : 0;
}

// ---------------------------------------------------------------- reference data

int ZelvaroExecuteConsultaZelvaro::enviaWS(ClienteHttpJson& cliente, std::optional<std::string>& resposta) {
    const std::string dados = obtemDocumentos().value_or("");
    std::uint32_t tamanho = 0, codigo = 0;
    // The joined documents go out unchanged, with no "Informacoes" added, as the body of a GET.
    if (cliente.enviaGetComCorpo(dados, resposta, tamanho, codigo) != 0) return falhaEnvio(cliente, codigo);
    return 1;
}

int ZelvaroExecuteConsultaZelvaro::trataRetorno(const std::string& resposta) {
    // A status of 0 is unknown and is not treated as an error.
    const bool statusDeErro = statusHttp_ != 0 && (statusHttp_ < 200 || statusHttp_ > 299);
    // A 500 with an HTML page is no answer. A 500 with a JSON body is kept like any other reply,
    // under the fixed code 100.
    if (statusDeErro && !json::accept(resposta)) return 0;
    ItemRetorno* item = raiz_.adicionaFilho("MensagemItem", "0");
    item->adicionaFilho("Mensagem", resposta);
    item->adicionaFilho("Codigo", "100");
    item->adicionaFilho("Descricao", "Resposta recebida");
    logGlobal().grava(POS, LOG_INFO, NIVEL_2, "ZelvaroExecuteConsultaZelvaro::trataRetorno /Encabezado/CodMensaje=100");
    logGlobal().grava(POS, LOG_INFO, NIVEL_2,
                      "ZelvaroExecuteConsultaZelvaro::trataRetorno /Encabezado/DescMensaje=Resposta recebida");
    return 1;
}
