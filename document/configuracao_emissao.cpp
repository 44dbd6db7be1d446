// The global emission configuration and "configura.xml".
#include "document/configuracao_emissao.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/sifen.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>

namespace {

// Only gravaConfiguracaoUF writes here. Loading takes its path from the caller.
constexpr const char* ARQUIVO_UF = "$BASEDIR/configura.xml";

void corta(std::string& texto, std::size_t tamanho) {
    if (texto.size() > tamanho) texto.resize(tamanho);
}

bool comeca_com_digito(std::string_view texto) {
    // The cast to unsigned char keeps isdigit defined for bytes above 0x7F.
    return !texto.empty() && std::isdigit(static_cast<unsigned char>(texto.front()));
}

// Codes below 10 get a leading zero: 5 gives "05" and 123 stays "123".
std::string codigo_texto(std::uint32_t codigo) { return formata_texto("%02u", codigo); }

}  // namespace

// ---------------------------------------------------------------- settings

std::int32_t ambiente_emissao() {
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    // Without an AMBIENTE setting, the test environment is used.
    return cfg.temValor("AMBIENTE") ? cfg.pegaInteiro("AMBIENTE") : sifen::AMBIENTE_TESTE;
}

bool ambiente_producao(std::int32_t ambiente) { return ambiente == sifen::AMBIENTE_PRODUCAO; }

bool ambiente_producao() { return ambiente_producao(ambiente_emissao()); }

// ---------------------------------------------------------------- records

void RespTecnico::define(std::string_view texto) {
    std::vector<std::string> partes = divide_texto(texto, "|");
    std::optional<std::string>* campos[] = {&CNPJ, &xContato, &email, &fone, &idCSRT, &hashCSRT};
    // Parts fill the six fields in this fixed order. An empty part leaves its field unchanged and
    // parts past the sixth are ignored. For example, "X||Y" sets CNPJ and email and leaves
    // xContato as it was.
    for (std::size_t i = 0; i < 6 && i < partes.size(); ++i)
        if (!partes[i].empty()) *campos[i] = partes[i];
}

void DadosUF::ajustaTamanhos() {
    // Each text is cut to at most its size in bytes, and shorter texts are unchanged.
    corta(CSC, TAM_CSC);
    corta(CSCNFCe, TAM_CSC);
    corta(qrcode, TAM_ENDERECO);
    corta(consultaChave, TAM_ENDERECO);
    corta(empCodigoEstablecimiento, TAM_ESTABELECIMENTO);
    corta(codSistemaFacturacion, TAM_SISTEMA_FACTURACION);
    corta(numRucDigitoVerificadorEmisor, TAM_DV_EMISOR);
    corta(husoFech, TAM_HUSO);
    corta(codTipoRegimenEmisor, TAM_REGIMEN);
    for (WebServiceUF& ws : webServices) corta(ws.versao, TAM_VERSAO_WS);
}

configuracao_uf::configuracao_uf(std::uint32_t codigo, std::string_view uf)
    : codigo_(codigo), codigoTexto_(codigo_texto(codigo)), uf_(uf.substr(0, 2)) {}

bool configuracao_uf::corresponde(std::string_view chave) const {
    if (chave.empty()) return false;
    // A key that starts with a digit is compared as a number, so "05" and "5" both match code 5.
    // Any other key must equal the UF text exactly, case included.
    if (comeca_com_digito(chave)) {
        std::int32_t n = converte_atoi(std::string(chave));
        return n >= 0 && static_cast<std::uint32_t>(n) == codigo_;
    }
    return chave == uf_;
}

DadosUF configuracao_uf::dados() const {
    std::lock_guard<std::mutex> trava(mutexDados_);
    // A copy is returned so the caller can read it without holding the lock.
    return dados_;
}

void configuracao_uf::alteraDados(const std::function<void(DadosUF&)>& altera) {
    std::lock_guard<std::mutex> trava(mutexDados_);
    // altera runs under the record's non-recursive mutex, so it must not call dados or alteraDados
    // on the same record. The sizes are cut again after every change.
    altera(dados_);
    dados_.ajustaTamanhos();
}

// ---------------------------------------------------------------- the list

ConfiguracaoEmissao::ConfiguracaoEmissao() : ativa_(this) { registros_.push_back(registroPadrao()); }

std::shared_ptr<configuracao_uf> ConfiguracaoEmissao::registroPadrao() {
    // The default record has code 0, so the keys "0" and "CY" both find it.
    auto r = std::make_shared<configuracao_uf>(0, "CY");
    r->alteraDados([](DadosUF& d) { d.contingenciaOffline = 1; });
    return r;
}

std::shared_ptr<configuracao_uf> ConfiguracaoEmissao::buscaConfiguracaoUF(std::string_view chave) const {
    std::lock_guard<std::mutex> trava(mutexLista_);
    // The first match in list order wins. The shared_ptr keeps the record alive even if the list
    // is reset meanwhile.
    for (const auto& r : registros_)
        if (r->corresponde(chave)) return r;
    return nullptr;
}

std::vector<std::shared_ptr<configuracao_uf>> ConfiguracaoEmissao::registrosUF() const {
    std::lock_guard<std::mutex> trava(mutexLista_);
    // Only the pointers are copied, so the records remain shared with the list.
    return registros_;
}

void ConfiguracaoEmissao::adicionaConfiguracaoUF(std::shared_ptr<configuracao_uf> registro) {
    if (!registro) return;
    std::lock_guard<std::mutex> trava(mutexLista_);
    registros_.push_back(std::move(registro));
}

void ConfiguracaoEmissao::reiniciaConfiguracaoUF() {
    // The file mutex is always taken before the list mutex, here as in loading and saving, so
    // these calls cannot deadlock each other.
    std::lock_guard<std::mutex> travaArquivo(mutexArquivo_);
    std::lock_guard<std::mutex> trava(mutexLista_);
    registros_.clear();
    registros_.push_back(registroPadrao());
    // Clearing the last text ensures the next load parses the file even if it is unchanged.
    ultimoTexto_.reset();
}

std::optional<std::string> ConfiguracaoEmissao::ultimoTextoUF() const {
    std::lock_guard<std::mutex> trava(mutexLista_);
    return ultimoTexto_;
}

// ---------------------------------------------------------------- reading

namespace {

std::optional<std::string> texto_filho(xmlNodePtr elemento, const char* nome) {
    if (elemento == nullptr || elemento->children == nullptr) return std::nullopt;
    return pega_texto_elemento_xml(elemento->children, nome);
}

xmlNodePtr filho(xmlNodePtr elemento, const char* nome) {
    if (elemento == nullptr || elemento->children == nullptr) return nullptr;
    return busca_elemento_xml(elemento->children, nome);
}

std::optional<std::string> atributo(xmlNodePtr elemento, const char* nome) {
    // xmlGetProp returns a newly allocated copy, which must be released with xmlFree after copying
    // it.
    xmlChar* v = xmlGetProp(elemento, reinterpret_cast<const xmlChar*>(nome));
    if (v == nullptr) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

void le_inteiro(xmlNodePtr uf, const char* nome, std::int32_t& destino) {
    // A missing element leaves the destination unchanged, so DadosUF's defaults stand. The same
    // holds for le_texto and le_opcional.
    if (auto t = texto_filho(uf, nome)) destino = converte_atoi(*t);
}

void le_texto(xmlNodePtr uf, const char* nome, std::string& destino) {
    if (auto t = texto_filho(uf, nome)) destino = *t;
}

void le_opcional(xmlNodePtr uf, const char* nome, std::optional<std::string>& destino) {
    if (auto t = texto_filho(uf, nome)) destino = *t;
}

// The values of one "UF" element.
DadosUF le_dados_uf(xmlNodePtr uf) {
    DadosUF d;
    le_inteiro(uf, "contingenciaOffline", d.contingenciaOffline);
    le_inteiro(uf, "imprimirUmaViaContingencia", d.imprimirUmaViaContingencia);
    le_inteiro(uf, "idToken", d.idToken);
    le_texto(uf, "CSC", d.CSC);
    le_inteiro(uf, "idTokenNFCe", d.idTokenNFCe);
    le_texto(uf, "CSCNFCe", d.CSCNFCe);
    le_texto(uf, "qrcode", d.qrcode);
    le_texto(uf, "consultaChave", d.consultaChave);
    le_inteiro(uf, "serieMin", d.serieMin);
    le_inteiro(uf, "serieMax", d.serieMax);
    le_opcional(uf, "chaveParceiro", d.chaveParceiro);
    le_opcional(uf, "chaveAcesso", d.chaveAcesso);
    le_texto(uf, "empCodigoEstablecimiento", d.empCodigoEstablecimiento);
    le_texto(uf, "codSistemaFacturacion", d.codSistemaFacturacion);
    le_texto(uf, "numRucDigitoVerificadorEmisor", d.numRucDigitoVerificadorEmisor);
    if (xmlNodePtr ws = filho(uf, "web_services")) {
        // Every web service shares the list's versao attribute, which defaults to "4.00". An entry
        // that lacks nome or endereco is skipped.
        std::string versao = atributo(ws, "versao").value_or("4.00");
        // Each step searches for the next "web_service" from the following sibling on, skipping
        // other nodes.
        for (xmlNodePtr w = ws->children ? busca_irmao_xml(ws->children, "web_service") : nullptr; w != nullptr;
             w = w->next ? busca_irmao_xml(w->next, "web_service") : nullptr) {
            auto nome = texto_filho(w, "nome");
            auto endereco = texto_filho(w, "endereco");
            if (nome && endereco) d.webServices.push_back({*nome, versao, *endereco});
        }
    }
    if (xmlNodePtr atividades = filho(uf, "actividadesEconomicas")) {
        for (xmlNodePtr a = atividades->children ? busca_irmao_xml(atividades->children, "actividadeEconomica")
                                                 : nullptr;
             a != nullptr; a = a->next ? busca_irmao_xml(a->next, "actividadeEconomica") : nullptr) {
            auto cod = texto_filho(a, "cod");
            auto desc = texto_filho(a, "desc");
            // Both cod and desc must be present for an activity to be read.
            if (cod && desc) d.atividadesEconomicas.push_back({*cod, *desc});
        }
    }
    le_texto(uf, "husoFech", d.husoFech);
    le_texto(uf, "codTipoRegimenEmisor", d.codTipoRegimenEmisor);
    d.ajustaTamanhos();
    return d;
}

// Activities of a reload: one with a code already listed replaces its
// description, a new one is appended.
void junta_atividades(std::vector<AtividadeEconomica>& destino, const std::vector<AtividadeEconomica>& novas) {
    // Activities are never removed by a reload. For example, {01:A} merged with {01:B, 02:C} gives
    // {01:B, 02:C}.
    for (const AtividadeEconomica& nova : novas) {
        bool achou = false;
        for (AtividadeEconomica& a : destino) {
            if (a.codigo == nova.codigo) {
                a.descricao = nova.descricao;
                achou = true;
                break;
            }
        }
        if (!achou) destino.push_back(nova);
    }
}

}  // namespace

void ConfiguracaoEmissao::carregaConfiguracaoUF(const std::string& caminho) {
    // The file mutex stays held throughout, so saving or resetting cannot interleave with a load.
    std::lock_guard<std::mutex> travaArquivo(mutexArquivo_);
    auto texto = pega_dados_arquivo(caminho);
    if (!texto) return;
    {
        std::lock_guard<std::mutex> trava(mutexLista_);
        // An identical text is not parsed again. Since the text is recorded before parsing, an
        // invalid file is logged only once until its content changes.
        if (ultimoTexto_ && *ultimoTexto_ == *texto) return;
        ultimoTexto_ = *texto;
    }
    inicia_xml();
    // NOBLANKS drops whitespace-only text nodes and NONET blocks network fetches. NOERROR and
    // NOWARNING silence libxml2's own reports, leaving the single log line below.
    DocumentoXmlPtr documento(xmlReadMemory(texto->data(), static_cast<int>(texto->size()), "noname.xml", "UTF-8",
                                            XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!documento) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_1, "carregaConfiguracaoUF - arquivo %s invalido", caminho.c_str());
        return;
    }
    xmlNodePtr raiz = xmlDocGetRootElement(documento.get());
    std::string ident;
    bool temIdent = false;
    for (xmlNodePtr uf = raiz ? busca_elemento_xml(raiz, "UF") : nullptr; uf != nullptr;
         uf = uf->next ? busca_irmao_xml(uf->next, "UF") : nullptr) {
        std::int32_t cod = 0;
        if (auto c = atributo(uf, "cod")) cod = converte_atoi(*c);
        // A missing or non-positive cod attribute becomes 0.
        if (cod < 1) cod = 0;
        // The ident carries over: a UF element without one reuses the last ident seen earlier in
        // the same file. It is skipped only when no earlier element had one.
        if (auto i = texto_filho(uf, "ident")) {
            ident = *i;
            temIdent = true;
        }
        if (!temIdent) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_1, "carregaConfiguracaoUF - UF cod=%d sem ident ignorada",
                              static_cast<int>(cod));
            continue;
        }
        DadosUF dados = le_dados_uf(uf);
        auto novo = std::make_shared<configuracao_uf>(static_cast<std::uint32_t>(cod), ident.substr(0, 2));

        std::shared_ptr<configuracao_uf> existente;
        {
            std::lock_guard<std::mutex> trava(mutexLista_);
            // A numeric ident finds a record by code through corresponde. Any other ident must
            // equal a record's two-letter UF text.
            std::string chave = comeca_com_digito(ident) ? ident : novo->ufTexto();
            for (const auto& r : registros_) {
                if (comeca_com_digito(ident) ? r->corresponde(chave) : r->ufTexto() == novo->ufTexto()) {
                    existente = r;
                    break;
                }
            }
            // The new record joins the list here, and its data is set at the end of this
            // iteration.
            if (!existente) registros_.push_back(novo);
        }
        if (existente) {
            // A record with a different code is left unchanged. With the same code, the listed
            // fields are overwritten, activities are merged, and web services and respTecnico keep
            // their current values.
            if (existente->codigo() == novo->codigo()) {
                existente->alteraDados([&dados](DadosUF& d) {
                    d.contingenciaOffline = dados.contingenciaOffline;
                    d.imprimirUmaViaContingencia = dados.imprimirUmaViaContingencia;
                    d.idToken = dados.idToken;
                    d.idTokenNFCe = dados.idTokenNFCe;
                    d.CSC = dados.CSC;
                    d.CSCNFCe = dados.CSCNFCe;
                    d.qrcode = dados.qrcode;
                    d.consultaChave = dados.consultaChave;
                    d.empCodigoEstablecimiento = dados.empCodigoEstablecimiento;
                    d.codSistemaFacturacion = dados.codSistemaFacturacion;
                    d.numRucDigitoVerificadorEmisor = dados.numRucDigitoVerificadorEmisor;
                    d.husoFech = dados.husoFech;
                    d.codTipoRegimenEmisor = dados.codTipoRegimenEmisor;
                    d.serieMin = dados.serieMin;
                    d.serieMax = dados.serieMax;
                    d.chaveParceiro = dados.chaveParceiro;
                    d.chaveAcesso = dados.chaveAcesso;
                    junta_atividades(d.atividadesEconomicas, dados.atividadesEconomicas);
                });
            }
            continue;
        }
        // Only a newly added record reads its technical contact, under "respTecnico" plus the code
        // text; code 5 gives "respTecnico05".
        auto valor = pega_valor_registro("respTecnico" + novo->codigoTexto());
        if (valor && !valor->empty()) {
            RespTecnico tecnico;
            tecnico.define(*valor);
            dados.respTecnico = std::move(tecnico);
        }
        // The whole read data is moved in, and alteraDados applies the size limits again.
        novo->alteraDados([&dados](DadosUF& d) { d = std::move(dados); });
    }
}

// ---------------------------------------------------------------- writing

namespace {

constexpr std::string_view MARCA_CDATA = "<![CDATA[";

void escreve_texto(xmlNodePtr pai, const char* nome, const std::string& valor) {
    // A value holding "<![CDATA[" is written as a CDATA section of what follows the marker, minus
    // its last three characters. "<![CDATA[a&b]]>" gives "a&b", and text before the marker is
    // dropped.
    std::size_t p = valor.find(MARCA_CDATA);
    if (p == std::string::npos) {
        // xmlNewTextChild escapes characters such as "&" and "<" in the value.
        xmlNewTextChild(pai, nullptr, reinterpret_cast<const xmlChar*>(nome),
                        reinterpret_cast<const xmlChar*>(valor.c_str()));
        return;
    }
    std::string conteudo = valor.substr(p + MARCA_CDATA.size());
    // Content shorter than three characters becomes an empty section.
    conteudo.resize(conteudo.size() >= 3 ? conteudo.size() - 3 : 0);
    xmlNodePtr elemento = xmlNewChild(pai, nullptr, reinterpret_cast<const xmlChar*>(nome), nullptr);
    xmlAddChild(elemento, xmlNewCDataBlock(pai->doc, reinterpret_cast<const xmlChar*>(conteudo.data()),
                                           static_cast<int>(conteudo.size())));
}

void escreve_inteiro(xmlNodePtr pai, const char* nome, std::int32_t valor) {
    escreve_texto(pai, nome, std::to_string(valor));
}

}  // namespace

namespace {

std::optional<std::string> monta_texto_uf(const std::vector<std::shared_ptr<configuracao_uf>>& registros,
                                          bool mascarar) {
    inicia_xml();
    DocumentoXmlPtr documento(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    if (!documento) return std::nullopt;
    xmlNodePtr raiz = xmlNewDocNode(documento.get(), nullptr, reinterpret_cast<const xmlChar*>("configura_uf"), nullptr);
    xmlDocSetRootElement(documento.get(), raiz);
    // Only CSC, CSCNFCe, chaveParceiro and chaveAcesso go through mascara_segredo.
    auto segredo = [mascarar](const std::string& v) { return mascarar ? mascara_segredo(v) : v; };
    for (const auto& r : registros) {
        // Each record's data is copied under its own lock, and no lock is held while the document
        // is built.
        DadosUF d = r->dados();
        xmlNodePtr uf = xmlNewChild(raiz, nullptr, reinterpret_cast<const xmlChar*>("UF"), nullptr);
        xmlNewProp(uf, reinterpret_cast<const xmlChar*>("cod"),
                   reinterpret_cast<const xmlChar*>(r->codigoTexto().c_str()));
        escreve_texto(uf, "ident", r->ufTexto());
        // Zero numbers and empty texts are omitted, so reading the file back leaves their
        // defaults. imprimirUmaViaContingencia is always written.
        if (d.idToken > 0) escreve_inteiro(uf, "idToken", d.idToken);
        if (!d.CSC.empty()) escreve_texto(uf, "CSC", segredo(d.CSC));
        if (!d.qrcode.empty()) escreve_texto(uf, "qrcode", d.qrcode);
        if (!d.consultaChave.empty()) escreve_texto(uf, "consultaChave", d.consultaChave);
        if (d.serieMin > 0) escreve_inteiro(uf, "serieMin", d.serieMin);
        if (d.serieMax > 0) escreve_inteiro(uf, "serieMax", d.serieMax);
        if (!d.CSCNFCe.empty()) escreve_texto(uf, "CSCNFCe", segredo(d.CSCNFCe));
        if (d.idTokenNFCe > 0) escreve_inteiro(uf, "idTokenNFCe", d.idTokenNFCe);
        if (d.chaveParceiro) escreve_texto(uf, "chaveParceiro", segredo(*d.chaveParceiro));
        if (d.chaveAcesso) escreve_texto(uf, "chaveAcesso", segredo(*d.chaveAcesso));
        if (!d.empCodigoEstablecimiento.empty())
            escreve_texto(uf, "empCodigoEstablecimiento", d.empCodigoEstablecimiento);
        if (!d.codSistemaFacturacion.empty()) escreve_texto(uf, "codSistemaFacturacion", d.codSistemaFacturacion);
        if (!d.numRucDigitoVerificadorEmisor.empty())
            escreve_texto(uf, "numRucDigitoVerificadorEmisor", d.numRucDigitoVerificadorEmisor);
        if (!d.atividadesEconomicas.empty()) {
            xmlNodePtr lista =
                xmlNewChild(uf, nullptr, reinterpret_cast<const xmlChar*>("actividadesEconomicas"), nullptr);
            for (const AtividadeEconomica& a : d.atividadesEconomicas) {
                xmlNodePtr item =
                    xmlNewChild(lista, nullptr, reinterpret_cast<const xmlChar*>("actividadeEconomica"), nullptr);
                escreve_texto(item, "cod", a.codigo);
                if (a.descricao) escreve_texto(item, "desc", *a.descricao);
            }
        }
        if (!d.husoFech.empty()) escreve_texto(uf, "husoFech", d.husoFech);
        if (!d.codTipoRegimenEmisor.empty()) escreve_texto(uf, "codTipoRegimenEmisor", d.codTipoRegimenEmisor);
        escreve_inteiro(uf, "imprimirUmaViaContingencia", d.imprimirUmaViaContingencia);
    }
    xmlChar* saida = nullptr;
    // Canonical XML 1.0 output has no XML declaration and a fixed attribute order. The same
    // records therefore give the same text, which the load comparison relies on.
    int tamanho = xmlC14NDocDumpMemory(documento.get(), nullptr, XML_C14N_1_0, nullptr, 0, &saida);
    if (tamanho < 0 || saida == nullptr) {
        if (saida) xmlFree(saida);
        return std::nullopt;
    }
    std::string texto(reinterpret_cast<const char*>(saida), static_cast<std::size_t>(tamanho));
    xmlFree(saida);
    return texto;
}

}  // namespace

std::optional<std::string> ConfiguracaoEmissao::textoConfiguracaoUF() const {
    return monta_texto_uf(registrosUF(), false);
}

std::string ConfiguracaoEmissao::textoMascaradoUF() const {
    // A failure to build the text yields an empty string.
    return monta_texto_uf(registrosUF(), true).value_or(std::string());
}

bool ConfiguracaoEmissao::gravaConfiguracaoUF() {
    // Holding the file mutex keeps a load from running between building the text and writing it.
    std::lock_guard<std::mutex> travaArquivo(mutexArquivo_);
    auto texto = monta_texto_uf(registrosUF(), false);
    if (!texto) return false;
    // The file holds the CSC and the keys: owner only.
    bool gravado = grava_dados_arquivo(ARQUIVO_UF, *texto, 0600) > 0 || texto->empty();
    std::lock_guard<std::mutex> trava(mutexLista_);
    // Recording the saved text makes a later load of the identical file skip parsing.
    ultimoTexto_ = std::move(*texto);
    return gravado;
}

ConfiguracaoEmissao& configuracaoGlobal() {
    // Never destroyed: threads of the library may read settings until the
    // process ends.
    static ConfiguracaoEmissao* instancia = new ConfiguracaoEmissao;
    // C++ runs a local static's initialisation once, even when the first calls are concurrent.
    return *instancia;
}
