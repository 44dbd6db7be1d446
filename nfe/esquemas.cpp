// Built-in schema table and schema validation.
#include "nfe/esquemas.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"

#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// recover, no blanks, no network
constexpr int OPCOES_ESQUEMA = XML_PARSE_RECOVER | XML_PARSE_NOBLANKS | XML_PARSE_NONET;

struct LiberaContextoLeitura {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct LiberaContextoEsquema {
    void operator()(xmlSchemaParserCtxt* c) const { xmlSchemaFreeParserCtxt(c); }
};
struct LiberaValidacao {
    void operator()(xmlSchemaValidCtxt* c) const { xmlSchemaFreeValidCtxt(c); }
};

void registra_callbacks() {
    // libxml2 keeps a small fixed table of input handlers: one
    // registration for the life of the process.
    static std::once_flag uma_vez;
    std::call_once(uma_vez, [] {
        inicia_xml();
        xmlRegisterInputCallbacks(esquema_corresponde, esquema_abre, esquema_le, esquema_fecha);
    });
}

// Schemas compiled once per process and kept for its life: a compiled
// schema is only read while a document is validated, so validations on
// any thread share it, each with a context of its own.
struct EsquemaCompilado {
    std::string nome;
    xmlDocPtr documento;  // the schema document the compiled schema was made from
    xmlSchemaPtr esquema;
};
std::mutex mutexCompilados;
std::vector<EsquemaCompilado>& compilados() {
    static auto* lista = new std::vector<EsquemaCompilado>;
    return *lista;
}

// The compiled schema of a name, compiled on first use. -1 when the schema
// document cannot be read, 0 when it does not compile; a failure is tried
// again on the next call.
int esquema_compilado(const char* nomeEsquema, xmlSchemaPtr& esquema) {
    std::lock_guard<std::mutex> trava(mutexCompilados);
    for (const EsquemaCompilado& e : compilados())
        if (e.nome == nomeEsquema) {
            esquema = e.esquema;
            return 1;
        }
    std::unique_ptr<xmlParserCtxt, LiberaContextoLeitura> leitura(xmlNewParserCtxt());
    if (!leitura) return -1;
    // Reading problems go to the log, not to standard error.
    leitura->sax->error = erro_xml_schema;
    leitura->sax->warning = erro_xml_schema;
    leitura->sax->serror = nullptr;
    DocumentoXmlPtr documento(xmlCtxtReadFile(leitura.get(), nomeEsquema, nullptr, OPCOES_ESQUEMA));
    if (!documento) return -1;
    std::unique_ptr<xmlSchemaParserCtxt, LiberaContextoEsquema> contexto(xmlSchemaNewDocParserCtxt(documento.get()));
    if (!contexto) return 0;
    xmlSchemaSetParserErrors(contexto.get(), erro_xml_schema, erro_xml_schema, nullptr);
    xmlSchemaPtr compilado = xmlSchemaParse(contexto.get());
    if (compilado == nullptr) return 0;
    // The document stays with the schema compiled from it.
    compilados().push_back({nomeEsquema, documento.release(), compilado});
    esquema = compilado;
    return 1;
}

}  // namespace

// ------------------------------------------------------------ table

TabelaEsquemasXSD::TabelaEsquemasXSD() {
    for (const EsquemaEmbutido& e : esquemas_embutidos()) {
        Linha linha{e.nome, std::string(e.conteudo)};
        // Relative to the current directory: the base directory set later
        // plays no part in the choice.
        if (auto substituto = pega_dados_arquivo(std::string("debug/") + e.nome)) {
            linha.conteudo = std::move(*substituto);
        }
        linhas_.push_back(std::move(linha));
    }
}

const TabelaEsquemasXSD& TabelaEsquemasXSD::instancia() {
    // Never destroyed: calls may validate until the process ends.
    static const auto* tabela = new TabelaEsquemasXSD;
    return *tabela;
}

std::optional<std::size_t> TabelaEsquemasXSD::indice(std::string_view nome) const {
    for (std::size_t i = 0; i < linhas_.size(); ++i)
        if (linhas_[i].nome == nome) return i;
    return std::nullopt;
}

const std::string& texto_leiaute_nfe() {
    const TabelaEsquemasXSD& t = TabelaEsquemasXSD::instancia();
    static const auto* vazio = new std::string;
    auto i = t.indice(ESQUEMA_LEIAUTE);
    return i ? t.linha(*i).conteudo : *vazio;
}

// ------------------------------------------------------------ callbacks

int esquema_corresponde(const char* nome) {
    if (nome == nullptr) return 0;
    return TabelaEsquemasXSD::instancia().indice(nome) ? 1 : 0;
}

void* esquema_abre(const char* nome) {
    if (nome == nullptr) return nullptr;
    auto i = TabelaEsquemasXSD::instancia().indice(nome);
    if (!i) return nullptr;
    auto* p = new PosicaoEsquema;
    p->indice = static_cast<std::uint32_t>(*i);
    p->posicao = 0;
    return p;
}

int esquema_le(void* posicao, char* buffer, int tamanho) {
    auto* p = static_cast<PosicaoEsquema*>(posicao);
    if (p == nullptr || buffer == nullptr || tamanho <= 0) return 0;
    const TabelaEsquemasXSD& t = TabelaEsquemasXSD::instancia();
    if (p->indice >= t.quantidade()) return 0;
    const std::string& conteudo = t.linha(p->indice).conteudo;
    if (p->posicao >= conteudo.size()) return 0;
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(tamanho), conteudo.size() - p->posicao);
    std::memcpy(buffer, conteudo.data() + p->posicao, n);
    p->posicao += static_cast<std::uint32_t>(n);
    return static_cast<int>(n);
}

int esquema_fecha(void* posicao) {
    delete static_cast<PosicaoEsquema*>(posicao);
    return 0;
}

void erro_xml_schema(void* contexto, const char* formato, ...) {
    (void)contexto;
    char texto[4096];
    va_list args;
    va_start(args, formato);
    std::vsnprintf(texto, sizeof texto, formato, args);
    va_end(args);
    std::string linha(texto);
    logGlobal().grava(SAT, LOG_INFO, NIVEL_1, "Erro xml: %s", apara_texto(linha).c_str());
}

// ------------------------------------------------------------ validation

int valida_xml_schema(xmlDocPtr documento, const char* nomeEsquema) {
    if (documento == nullptr || nomeEsquema == nullptr) return 0;
    registra_callbacks();
    TabelaEsquemasXSD::instancia();

    xmlSchemaPtr compilado = nullptr;
    if (int r = esquema_compilado(nomeEsquema, compilado); r != 1) return r;
    std::unique_ptr<xmlSchemaValidCtxt, LiberaValidacao> validacao(xmlSchemaNewValidCtxt(compilado));
    if (!validacao) return 0;
    xmlSchemaSetValidErrors(validacao.get(), erro_xml_schema, erro_xml_schema, nullptr);
    return xmlSchemaValidateDoc(validacao.get(), documento) == 0 ? 1 : 0;
}

bool existem_esquemas_debug() {
    return existe_arquivo("$BASEDIR/debug/leiauteNFe_v4.00.xsd") &&
           existe_arquivo("$BASEDIR/debug/tiposBasico_v4.00.xsd") &&
           existe_arquivo("$BASEDIR/debug/xmldsig-core-schema_v1.01.xsd");
}
