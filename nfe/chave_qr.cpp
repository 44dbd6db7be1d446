// NF-e fill (identification group, contingency data, technician), access
// key with cNF and check digit, NFC-e QR text, and the small tree helpers
// the steps share.
#include "nfe/nfce.h"

#include "core/cripto.h"
#include "core/datahora.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "platform/relogio.h"
#include "platform/sistema.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Reinterprets the text for libxml without copying, so the result lives only as long as the given
// text.
const xmlChar* X(const char* t) { return reinterpret_cast<const xmlChar*>(t); }

// The configured zone's offset from UTC at that instant, daylight saving
// included: "-03:00", "+05:30". A zero offset keeps the "-00:00" that
// stored stamps have always carried (both forms read as zero).
std::string texto_fuso(std::time_t instante) {
    const long s = plataforma::fuso_segundos(instante);
    const long a = std::labs(s);
    // The sign comes from the offset and the parts from its absolute value: -10800 s gives 3 h 0
    // min, "-03:00", and 19800 s gives "+05:30". An offset of 0 takes the "-" branch.
    return formata_texto("%c%02ld:%02ld", s <= 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// Looked up on every call, so each use sees whichever configuration is active at that moment.
Configuracao& ajustes() { return configuracaoGlobal().configuracaoAtiva(); }

// The document's text as its tree stands now, as a reload would give it
// (without the XML declaration).
std::string texto_arvore(xmlDocPtr doc) {
    xmlChar* memoria = nullptr;
    int tamanho = 0;
    xmlDocDumpMemory(doc, &memoria, &tamanho);
    if (memoria == nullptr) return std::string();
    std::string_view texto(reinterpret_cast<const char*>(memoria), tamanho > 0 ? static_cast<std::size_t>(tamanho) : 0);
    // The declaration is cut at the next "<", so "<?xml version="1.0"?>\n<NFe>" keeps "<NFe>". A
    // dump with no further "<" yields an empty text.
    if (texto.starts_with("<?xml")) {
        std::size_t proximo = texto.find('<', 1);
        texto = proximo == std::string_view::npos ? std::string_view() : texto.substr(proximo);
    }
    // Copied before xmlFree, because the view points into libxml's buffer.
    std::string copia(texto);
    xmlFree(memoria);
    return copia;
}

}  // namespace

// ------------------------------------------------------------ tree helpers

namespace nfe_xml {

void define_texto(xmlNodePtr elemento, std::string_view texto) {
    if (elemento == nullptr) return;
    // Every child goes, elements included, so the element ends up holding only the given text; an
    // empty text leaves it empty.
    while (elemento->children != nullptr) {
        xmlNodePtr f = elemento->children;
        xmlUnlinkNode(f);
        xmlFreeNode(f);
    }
    if (!texto.empty()) xmlNodeAddContentLen(elemento, X(std::string(texto).c_str()), static_cast<int>(texto.size()));
}

xmlNodePtr novo_filho(xmlNodePtr pai, const char* nome, std::string_view texto) {
    if (pai == nullptr) return nullptr;
    std::string copia(texto);
    // The child takes the parent's namespace and goes last. An empty text passes no content, which
    // gives an empty element.
    return xmlNewTextChild(pai, pai->ns, X(nome), copia.empty() ? nullptr : X(copia.c_str()));
}

xmlNodePtr novo_filho_antes(xmlNodePtr pai, const char* nome, std::string_view texto, const char* const* antes) {
    if (pai == nullptr) return nullptr;
    xmlNodePtr alvo = nullptr;
    // The first child in document order that matches any name of the null-terminated list wins.
    // The inner break ends the name loop and the alvo test ends the child loop. With no match the
    // child is appended, as novo_filho does.
    for (xmlNodePtr f = pai->children; f != nullptr && alvo == nullptr; f = f->next)
        for (const char* const* n = antes; n != nullptr && *n != nullptr; ++n)
            if (eh_elemento(f, *n)) {
                alvo = f;
                break;
            }
    if (alvo == nullptr) return novo_filho(pai, nome, texto);
    std::string copia(texto);
    xmlNodePtr novo = xmlNewDocNode(pai->doc, pai->ns, X(nome), nullptr);
    if (novo == nullptr) return nullptr;
    if (!copia.empty()) xmlNodeAddContentLen(novo, X(copia.c_str()), static_cast<int>(copia.size()));
    // Placed right before the matching child, so when NFref is present dhCont lands ahead of it.
    return xmlAddPrevSibling(alvo, novo);
}

std::optional<std::string> texto_abaixo(xmlNodePtr no, const char* nome) {
    if (no == nullptr) return std::nullopt;
    return pega_texto_elemento_xml(no->children, nome);
}

xmlNodePtr filho(xmlNodePtr pai, const char* nome) {
    if (pai == nullptr) return nullptr;
    return busca_irmao_xml(pai->children, nome);
}

// Text, comment and other non-element nodes never match, and the name is compared exactly.
bool eh_elemento(xmlNodePtr no, const char* nome) {
    return no != nullptr && no->type == XML_ELEMENT_NODE && no->name != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(no->name), nome) == 0;
}

xmlNodePtr proximo_elemento(xmlNodePtr no) {
    // Starts at the sibling after no and skips text and comments; a null node gives null.
    for (no = no != nullptr ? no->next : nullptr; no != nullptr && no->type != XML_ELEMENT_NODE; no = no->next) {
    }
    return no;
}

std::optional<std::string> conteudo(xmlNodePtr no) {
    if (no == nullptr) return std::nullopt;
    // The usual leaf: one text run, read in place.
    if (no->type == XML_ELEMENT_NODE) {
        xmlNodePtr f = no->children;
        // An element without children is present but empty: it gives "", not nothing.
        if (f == nullptr) return std::string();
        if (f->next == nullptr && (f->type == XML_TEXT_NODE || f->type == XML_CDATA_SECTION_NODE))
            return std::string(f->content != nullptr ? reinterpret_cast<const char*>(f->content) : "");
    }
    // Mixed or nested content falls back to xmlNodeGetContent, which joins all descendant text.
    // The result is nothing only when libxml returns none.
    xmlChar* c = xmlNodeGetContent(no);
    if (c == nullptr) return std::nullopt;
    std::string texto(reinterpret_cast<const char*>(c));
    xmlFree(c);
    return texto;
}

xmlNodePtr primeiro_elemento(xmlNodePtr pai) {
    xmlNodePtr f = pai != nullptr ? pai->children : nullptr;
    while (f != nullptr && f->type != XML_ELEMENT_NODE) f = f->next;
    return f;
}

std::optional<std::string> atributo(xmlNodePtr no, const char* nome) {
    if (no == nullptr || no->type != XML_ELEMENT_NODE) return std::nullopt;
    for (xmlAttrPtr a = no->properties; a != nullptr; a = a->next) {
        if (a->name == nullptr || std::strcmp(reinterpret_cast<const char*>(a->name), nome) != 0) continue;
        // The attribute is matched by name alone and its children are joined into one string. A
        // present attribute with no value gives "", while an absent one gives nothing.
        xmlChar* v = xmlNodeListGetString(no->doc, a->children, 1);
        std::string texto(v != nullptr ? reinterpret_cast<const char*>(v) : "");
        xmlFree(v);
        return texto;
    }
    return std::nullopt;
}

xmlNodePtr infNFe_de(xmlDocPtr documento) {
    xmlNodePtr raiz = documento != nullptr ? xmlDocGetRootElement(documento) : nullptr;
    if (raiz == nullptr) return nullptr;
    // When the root is NFe its direct child is tried first. Any other root, or an NFe without a
    // direct infNFe, falls back to a search of the whole tree.
    if (eh_elemento(raiz, "NFe"))
        if (xmlNodePtr i = filho(raiz, "infNFe")) return i;
    return busca_elemento_profundo_xml(raiz, "infNFe");
}

xmlNodePtr caminho(xmlNodePtr no, std::initializer_list<const char*> nomes) {
    // A missing step gives null, which filho passes on, so the result is null whenever any name
    // along the path is absent.
    for (const char* nome : nomes) no = filho(no, nome);
    return no;
}

}  // namespace nfe_xml

using namespace nfe_xml;

// ------------------------------------------------------------ small helpers

std::string texto_versao_modulo() { return formata_texto("%02x.%02x.%02x", 1, 2, 9); }

bool nt2020005_em_vigor() {
    auto v = ajustes().pegaValor("NT_EM_VIGOR");
    // A substring test, so the setting may name other notes alongside NT2020.005.
    return v && v->find("NT2020.005") != std::string::npos;
}

std::string data_hora_nfe(std::time_t instante) {
    DataHora dh;
    pega_data_hora(&dh, instante);
    // Gives "YYYY-MM-DDThh:mm:ss" followed by the zone offset at that instant, 25 characters in
    // all.
    return formata_texto("%04d-%02d-%02dT%02d:%02d:%02d", dh.ano, dh.mes, dh.dia, dh.hora, dh.minuto, dh.segundo) +
           texto_fuso(instante);
}

int digito_chave_nfe(std::string_view digitos) {
    int soma = 0;
    int peso = 2;
    // Weights 2 to 9 run from the rightmost digit and wrap back to 2. For "123": 3*2 + 2*3 + 1*4 =
    // 16, 16 % 11 = 5, so the digit is 11 - 5 = 6. Remainders 0 and 1 give 0, an empty text gives
    // 0, and any non-digit gives -1.
    for (auto it = digitos.rbegin(); it != digitos.rend(); ++it) {
        if (*it < '0' || *it > '9') return -1;
        soma += (*it - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    int r = soma % 11;
    return r < 2 ? 0 : 11 - r;
}

// ------------------------------------------------------------ fill

int NFCe::preencheDadosNF(DocumentoXML& documento, int incrementar) {
    (void)incrementar;
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF - incrementarSequencial=%d", 1);
    Configuracao& cfg = ajustes();
    // An AUTO_RELLENAR of zero returns 0 before anything in the tree is read or touched; an absent
    // setting means fill.
    if (cfg.temValor("AUTO_RELLENAR") && cfg.pegaInteiro("AUTO_RELLENAR") == 0) {
        log.grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : nada");
        return 0;
    }
    // An absent AUTO_INCREMENTO counts as 1. Zero skips the rewrite of tpAmb, nNF and serie and
    // only marks the document filled.
    const int incremento = cfg.temValor("AUTO_INCREMENTO") ? cfg.pegaInteiro("AUTO_INCREMENTO") : 1;

    xmlDocPtr doc = documento.documento();
    xmlNodePtr raiz = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    xmlNodePtr infNFe = raiz != nullptr ? busca_elemento_xml(raiz, "infNFe") : nullptr;
    xmlNodePtr ide = infNFe != nullptr ? busca_elemento_xml(infNFe->children, "ide") : nullptr;
    const std::time_t agora = plataforma::agora();
    // The series is 1 unless the incrementing branch reads one from ide.
    serieDocumento_ = 1;
    log.grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : iniciando");

    auto cUF = texto_abaixo(ide, "cUF");
    // texto_abaixo returns nothing for a null node, so a missing ide and a missing cUF both end
    // here. This keeps the later ide->children reads on a real node.
    if (!cUF) return -1;
    // At most three characters are kept; a shorter code stays whole.
    codigoUF_ = cUF->substr(0, 3);
    // Shared ownership: the record stays valid while a reload replaces it.
    std::shared_ptr<configuracao_uf> registro = configuracaoGlobal().buscaConfiguracaoUF(codigoUF_);
    // Without the UF's configuration record the fill stops with -1, and nothing has been written
    // yet.
    if (!registro) return -1;

    if (incremento != 0) {
        if (auto serie = texto_abaixo(ide, "serie")) serieDocumento_ = static_cast<std::uint32_t>(converte_atoi(*serie));
        // tpAmb is rewritten as the integer that converte_atoi reads from it.
        if (xmlNodePtr tpAmb = busca_elemento_xml(ide->children, "tpAmb"))
            define_texto(tpAmb, formata_texto("%d", converte_atoi(conteudo(tpAmb).value_or(""))));
        // The number and series are rewritten only when emit carries a CNPJ.
        if (caminho(infNFe, {"emit", "CNPJ"}) != nullptr) {
            if (xmlNodePtr nNF = busca_elemento_xml(ide->children, "nNF")) {
                // A numbering record's number replaces the one in the XML.
                if (numeracao_) {
                    numeroDocumento_ = numeracao_->numero;
                    define_texto(nNF, formata_texto("%lu", static_cast<unsigned long>(numeroDocumento_)));
                } else {
                    // No numbering record: the caller's number stands.
                    numeroDocumento_ = static_cast<std::uint32_t>(converte_atoi(conteudo(nNF).value_or("")));
                }
                // The document is marked filled only where nNF exists, or whenever incrementing is
                // off.
                preenchido_ = true;
            }
            // Written back as a plain integer from serieDocumento_, so a text with leading zeros
            // that reads as 1 comes back as "1".
            if (xmlNodePtr serie = busca_elemento_xml(ide->children, "serie"))
                define_texto(serie, formata_texto("%ld", static_cast<long>(serieDocumento_)));
        }
    } else {
        preenchido_ = true;
    }

    // A UF in contingency forces type 9 for model 65 only; after this, any type other than 9
    // becomes 1.
    if (registro->contingencia() && modelo_ == 65) tipoEmissao_ = 9;
    // dhCont and xJust go before NFref when ide has one, otherwise at the end of ide.
    static const char* const antesDeNFref[] = {"NFref", nullptr};
    if (tipoEmissao_ == 9) {
        InicioContingencia i = registro->inicioContingencia();
        // The offset of the start's own instant (it may lie across a
        // daylight-saving change from now).
        DataHora inicio;
        inicio.ano = i.ano;
        inicio.mes = i.mes;
        inicio.dia = i.dia;
        inicio.hora = i.hora;
        inicio.minuto = i.minuto;
        inicio.segundo = i.segundo;
        // A year of 0 or less means no start was recorded. In that case, and when the conversion
        // gives -1, the offset is taken from now.
        const std::time_t instante = i.ano > 0 ? tempo_de_data_hora(inicio) : static_cast<std::time_t>(-1);
        std::string quando = formata_texto("%04d-%02d-%02dT%02d:%02d:%02d", i.ano, i.mes, i.dia, i.hora, i.minuto,
                                           i.segundo) +
                             texto_fuso(instante != static_cast<std::time_t>(-1) ? instante : agora);
        if (xmlNodePtr dhCont = busca_elemento_xml(ide->children, "dhCont")) define_texto(dhCont, quando);
        else novo_filho_antes(ide, "dhCont", quando, antesDeNFref);
        // Uses the configured justification, with a fixed fallback; an existing xJust is
        // overwritten.
        std::string justificativa = cfg.pegaValor("CONTINGENCIA_XJUST").value_or("Falha de comunicacao");
        if (xmlNodePtr xJust = busca_elemento_xml(ide->children, "xJust")) define_texto(xJust, justificativa);
        else novo_filho_antes(ide, "xJust", justificativa, antesDeNFref);
    } else {
        tipoEmissao_ = 1;
    }
    // tpEmis is written back only when ide already has it; it is never created.
    if (xmlNodePtr tpEmis = busca_elemento_xml(ide->children, "tpEmis"))
        define_texto(tpEmis, formata_texto("%d", static_cast<int>(tipoEmissao_)));

    DadosUF dados = registro->dados();
    const auto& rt = dados.respTecnico;
    // The technician group is added only when all four fields are configured. garante adds missing
    // children and never overwrites present ones. The CSRT pair goes in only when both are set.
    if (rt && rt->CNPJ && rt->xContato && rt->email && rt->fone) {
        xmlNodePtr resp = busca_elemento_xml(infNFe->children, "infRespTec");
        if (resp == nullptr) resp = novo_filho(infNFe, "infRespTec", "");
        // Failing to create infRespTec still returns 1, since everything before it has already
        // been written.
        if (resp == nullptr) {
            log.grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : finalizando");
            return 1;
        }
        auto garante = [&](const char* nome, const std::string& valor) {
            if (busca_elemento_xml(resp->children, nome) == nullptr) novo_filho(resp, nome, valor);
        };
        garante("CNPJ", *rt->CNPJ);
        garante("xContato", *rt->xContato);
        garante("email", *rt->email);
        garante("fone", *rt->fone);
        if (rt->idCSRT && rt->hashCSRT) {
            garante("idCSRT", *rt->idCSRT);
            garante("hashCSRT", *rt->hashCSRT);
        }
    }
    log.grava(GER, LOG_INFO, NIVEL_2, "preencheDadosNF : finalizando");
    return 1;
}

// ------------------------------------------------------------ access key

namespace {

std::string gera_cnf(xmlNodePtr ide, std::time_t agora) {
    Log& log = logGlobal();
    log.grava(SAT, LOG_INFO, NIVEL_2, "calcula_cnf : iniciando");
    unsigned char b[4] = {0, 0, 0, 0};
    // Four random bytes, read big-endian, reduced below 100000000 so the value fits in eight
    // digits.
    plataforma::bytes_aleatorios(b, sizeof b);
    std::uint32_t sorteio = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
                            (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
    double valor = static_cast<double>(sorteio % 100000000u);
    DataHora hoje;
    pega_data_hora(&hoje, agora);
    // A non-empty nNF replaces the random value with (n + month) * n. For nNF "123" in month 5
    // this gives 128 * 123 = 15744, written "00015744".
    if (auto nNF = texto_abaixo(ide, "nNF"); nNF && !nNF->empty()) {
        double n = std::strtod(nNF->c_str(), nullptr);
        valor = (n + hoje.mes) * n;
    }
    std::string cnf;
    // Past eight digits the "%8f" text is cut to eight characters. n = 10000 in month 1 gives
    // 100010000, printed "100010000.000000" and cut to "10001000". Negative values also take this
    // branch.
    if (valor >= 0 && valor <= 99999999.0) cnf = formata_texto("%08lld", static_cast<long long>(valor));
    else cnf = formata_texto("%8f", valor).substr(0, 8);
    log.grava(SAT, LOG_INFO, NIVEL_2, "calcula_cnf : finalizando");
    return cnf;
}

}  // namespace

std::string calcula_chave(DocumentoXML& documento) {
    xmlDocPtr doc = documento.documento();
    xmlNodePtr raiz = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    xmlNodePtr infNFe = raiz != nullptr ? busca_elemento_xml(raiz, "infNFe") : nullptr;
    // Without infNFe the key is empty and the tree is left untouched.
    if (infNFe == nullptr) return std::string();
    xmlNodePtr ide = busca_elemento_xml(infNFe->children, "ide");
    const std::time_t agora = plataforma::agora();
    // Generated before any check of cNF and safe when ide is missing; it is used only when cNF
    // needs replacing.
    std::string cnfGerado = gera_cnf(ide, agora);

    Log& log = logGlobal();
    log.grava(SAT, LOG_INFO, NIVEL_2, "calcula_chave : iniciando");
    // Built by appending: no field can shift or overflow another; a key of
    // the wrong length is caught by the checks (236).
    std::string chave = "NFe";
    chave += texto_abaixo(ide, "cUF").value_or("");

    std::string dhEmi = texto_abaixo(ide, "dhEmi").value_or("");
    // A dhEmi shorter than 19 characters is replaced with now, and written back when the element
    // exists. The key then takes the year's last two digits and the month from "YYYY-MM-DD...".
    if (dhEmi.size() < 19) {
        dhEmi = data_hora_nfe(agora);
        if (xmlNodePtr n = busca_elemento_xml(ide != nullptr ? ide->children : nullptr, "dhEmi")) define_texto(n, dhEmi);
    }
    chave += dhEmi.substr(2, 2);
    chave += dhEmi.substr(5, 2);

    if (xmlNodePtr n = ide != nullptr ? busca_elemento_xml(ide->children, "dhSaiEnt") : nullptr)
        if (conteudo(n).value_or("").size() < 25) define_texto(n, data_hora_nfe(agora));

    // An empty text counts as absent, so that field is simply left out of the key.
    auto com_texto = [&](xmlNodePtr no, const char* nome) -> std::optional<std::string> {
        auto t = texto_abaixo(no, nome);
        if (t && !t->empty()) return t;
        return std::nullopt;
    };
    if (auto cnpj = com_texto(busca_elemento_xml(infNFe->children, "emit"), "CNPJ")) chave += *cnpj;
    if (auto mod = com_texto(ide, "mod")) chave += *mod;
    // The series is padded to three digits and the number to nine: "1" gives "001", and "123"
    // gives "000000123".
    if (auto serie = com_texto(ide, "serie")) chave += formata_texto("%03d", converte_atoi(*serie));
    if (auto nNF = com_texto(ide, "nNF")) chave += formata_texto("%09lld", std::strtoll(nNF->c_str(), nullptr, 10));
    if (auto tpEmis = com_texto(ide, "tpEmis")) chave += *tpEmis;

    if (xmlNodePtr cNF = ide != nullptr ? busca_elemento_xml(ide->children, "cNF") : nullptr) {
        std::string atual = conteudo(cNF).value_or("");
        // An existing cNF is kept unless it reads as zero or is shorter than eight characters.
        // Without a cNF element nothing is appended.
        if (std::strtoll(atual.c_str(), nullptr, 10) == 0 || atual.size() < 8) {
            atual = cnfGerado;
            define_texto(cNF, atual);
        }
        chave += atual;
    }
    if (xmlNodePtr cDV = ide != nullptr ? busca_elemento_xml(ide->children, "cDV") : nullptr) {
        // Computed over everything after "NFe". A non-digit anywhere gives -1, which is written as
        // 0. The digit is appended only when cDV exists.
        int dv = digito_chave_nfe(std::string_view(chave).substr(3));
        if (dv < 0) dv = 0;
        define_texto(cDV, formata_texto("%d", dv));
        chave += static_cast<char>('0' + dv);
    }
    // Id is set even when some fields were missing.
    xmlSetProp(infNFe, X("Id"), X(chave.c_str()));
    log.grava(SAT, LOG_INFO, NIVEL_2, "calcula_chave : finalizando");
    return chave;
}

// ------------------------------------------------------------ QR text

int NFCe::calculaQR(DocumentoXML& documento) {
    xmlDocPtr doc = documento.documento();
    xmlNodePtr raiz = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (raiz == nullptr) return 0;
    // Found before the tree is changed, searching below the root.
    xmlNodePtr qrCode = busca_elemento_profundo_xml(raiz->children, "qrCode");
    const bool raizNFe = eh_elemento(raiz, "NFe");
    xmlNodePtr infNFe = infNFe_de(doc);
    xmlNodePtr ide = filho(infNFe, "ide");

    int identificador = 1;
    // The identifier of an existing QR is kept. With five or more "|"-separated fields it is the
    // second-to-last, so "...?p=KEY|2|1|7|HASH" gives 7; otherwise it is the number after
    // "cIdToken=". It is read only when the root is NFe.
    if (auto atual = raizNFe ? conteudo(caminho(raiz, {"infNFeSupl", "qrCode"})) : std::nullopt) {
        std::vector<std::string> campos = divide_texto(*atual, "|");
        if (campos.size() >= 5) {
            identificador = converte_atoi(campos[campos.size() - 2]);
        } else if (auto p = atual->find("cIdToken="); p != std::string::npos) {
            identificador = converte_atoi(atual->substr(p + 9));
        }
    }

    const auto tp = conteudo(filho(ide, "tpEmis"));
    const int tpEmis = tp ? converte_atoi(*tp) : 1;
    // Id is read only under an NFe root; with any other root an empty text is passed.
    auto id = raizNFe ? atributo(filho(raiz, "infNFe"), "Id") : std::nullopt;
    auto tpAmb = conteudo(filho(ide, "tpAmb"));
    // The QR names the document by its access key: nothing else will do.
    auto digitos = chave_de_id(id.value_or(""));
    if (!digitos) return 0;
    const std::string chave = *digitos;
    // The first two digits of the key name the UF.
    const std::string uf = chave.substr(0, 2);
    std::shared_ptr<configuracao_uf> registro = configuracaoGlobal().buscaConfiguracaoUF(uf);
    if (!registro) return 0;

    std::optional<std::string> dia, vNF, digest;
    // For any emission type but 1, the QR also carries the day (characters 8-9 of dhEmi), vNF and
    // the digest. The signature's DigestValue is used when present; otherwise one is computed over
    // the tree's current text with SHA-1.
    if (tpEmis != 1) {
        if (auto dh = conteudo(filho(ide, "dhEmi")); dh && dh->size() >= 10) dia = dh->substr(8, 2);
        vNF = conteudo(caminho(infNFe, {"total", "ICMSTot", "vNF"}));
        auto valor = conteudo(filho(busca_elemento_profundo_xml(raiz, "Reference"), "DigestValue"));
        if (!valor || valor->empty())
            valor = calcula_digest_referencia(texto_arvore(doc), id->c_str(), "http://www.w3.org/2000/09/xmldsig#sha1");
        // The hex is taken from the digest's text characters, not from decoded bytes.
        if (valor && !valor->empty()) digest = bytes_para_hex(valor->data(), valor->size());
    }

    DadosUF dados = registro->dados();
    // A configured idToken of 1 or more overrides the one read from the existing QR.
    if (dados.idToken >= 1) identificador = dados.idToken;
    // With no CSC the error code is set and no QR is written.
    if (dados.CSC.empty()) {
        codigoErro_ = REJEICAO_SEM_CSC;
        return 0;
    }
    if (!tpAmb) return 0;

    std::string entrada, qr;
    if (tpEmis == 1) {
        // The CSC follows the identifier with no separator and is only hashed: the QR text carries
        // the SHA-1 hex, never the CSC itself.
        entrada = formata_texto("%s|2|%s|%d%s", chave.c_str(), tpAmb->c_str(), identificador, dados.CSC.c_str());
    } else {
        // If any of the three is missing, the tree is left unchanged.
        if (!dia || !vNF || !digest) return 0;
        entrada = formata_texto("%s|2|%s|%s|%s|%s|%d%s", chave.c_str(), tpAmb->c_str(), dia->c_str(), vNF->c_str(),
                                digest->c_str(), identificador, dados.CSC.c_str());
    }
    auto sha = sha1_bin(entrada);
    const std::string hash = bytes_para_hex(sha.data(), sha.size());
    if (tpEmis == 1) {
        qr = formata_texto("%s?p=%s|2|%s|%d|%s", dados.qrcode.c_str(), chave.c_str(), tpAmb->c_str(), identificador,
                           hash.c_str());
    } else {
        qr = formata_texto("%s?p=%s|2|%s|%s|%s|%s|%d|%s", dados.qrcode.c_str(), chave.c_str(), tpAmb->c_str(),
                           dia->c_str(), vNF->c_str(), digest->c_str(), identificador, hash.c_str());
    }

    // The NFe element is either the root or one found below it; infNFeSupl is created there when
    // absent.
    xmlNodePtr nfe = eh_elemento(raiz, "NFe") ? raiz : busca_elemento_xml(raiz, "NFe");
    if (nfe == nullptr) return 0;
    xmlNodePtr supl = filho(nfe, "infNFeSupl");
    if (supl == nullptr) supl = novo_filho(nfe, "infNFeSupl", "");
    if (qrCode == nullptr) {
        static const char* const antesDeUrl[] = {"urlChave", nullptr};
        // A new qrCode goes before urlChave when one exists.
        qrCode = novo_filho_antes(supl, "qrCode", "", antesDeUrl);
    }
    if (qrCode == nullptr) return 0;
    // A qrCode that already had content gets the text as CDATA; an empty or new one gets plain
    // text.
    if (qrCode->children != nullptr) {
        define_texto(qrCode, "");
        xmlAddChild(qrCode, xmlNewCDataBlock(doc, X(qr.c_str()), static_cast<int>(qr.size())));
    } else {
        define_texto(qrCode, qr);
    }
    // urlChave is overwritten, or appended, with the configured lookup address.
    if (xmlNodePtr url = filho(supl, "urlChave")) define_texto(url, dados.consultaChave);
    else novo_filho(supl, "urlChave", dados.consultaChave);
    return 1;
}
