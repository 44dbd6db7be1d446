// Support of the DE XML tests: the emission set-up with the "PY" record's
// economic activities, builds with a fixed security code, the golden files
// and the official schema check of a DE element.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_de_ambiente.h"

#include "core/xml.h"
#include "document/de.h"
#include "document/registro_envio_py.h"
#include "kit/kit.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <memory>
#include <string>
#include <vector>

namespace teste_xml {

using Atividades = std::vector<AtividadeEconomica>;

inline Atividades uma_atividade() {
    return {{"46510", std::string("Comercio al por mayor de equipos informáticos")}};
}
inline Atividades duas_atividades() {
    return {{"46510", std::string("Comercio al por mayor de equipos informáticos")},
            {"62010", std::string("Actividades de programación informática")}};
}

inline void define_atividades(teste_de::AmbienteDE& ambiente, Atividades atividades) {
    ambiente.py()->alteraDados([&](DadosUF& d) { d.atividadesEconomicas = std::move(atividades); });
}

// The whole build of one EnvioPY text with the security code 123456789
// (the random bytes 07 5B CD 15); the real tree-building step.
inline std::unique_ptr<DE> constroi(const std::string& texto) {
    kit::AleatorioFixo fonte({0x07, 0x5B, 0xCD, 0x15});
    auto de = std::make_unique<DE>();
    de->carrega(texto);
    de->preparaNovo();
    de->documentoDE(1);
    return de;
}

// The tree alone, from an input record, with the DE's fixed values given:
// the groups are decided as the conversion decides them.
inline std::optional<std::string> monta(DE& de, const std::string& textoEnvioPY) {
    RegistroEnvioPY registro(textoEnvioPY);
    de.verificaGrupos(registro);
    XmlMontador montador;
    if (!de.montaXMLSifen(registro, montador)) return std::nullopt;
    return montador.canonico();
}

inline std::string golden(const std::string& nome) { return kit::fixture("golden/" + nome + ".xml"); }

// One element boundary per line, so a difference reads as lines.
inline std::vector<std::string> linhas_xml(const std::string& xml) {
    std::vector<std::string> linhas(1);
    for (std::size_t i = 0; i < xml.size(); ++i) {
        linhas.back() += xml[i];
        if (xml[i] == '>' && i + 1 < xml.size() && xml[i + 1] == '<') linhas.emplace_back();
    }
    return linhas;
}

// The XML equals the golden file byte for byte; otherwise the first
// differing element line with three lines of context on each side. With
// ZFW_ATUALIZA_GOLDEN set the file is rewritten instead (review the diff).
inline ::testing::AssertionResult igual_ao_golden(const std::string& nome, const std::string& xml) {
    const std::string arquivo = "golden/" + nome + ".xml";
    if (std::getenv("ZFW_ATUALIZA_GOLDEN") != nullptr) {
        kit::escreve_arquivo(kit::caminho_fixture(arquivo), xml);
        return ::testing::AssertionSuccess() << "rewritten";
    }
    const std::string esperado = kit::fixture(arquivo);
    if (xml == esperado) return ::testing::AssertionSuccess();
    const auto a = linhas_xml(esperado), b = linhas_xml(xml);
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    auto trecho = [i](const std::vector<std::string>& l) {
        std::string t;
        for (std::size_t j = i < 3 ? 0 : i - 3; j < std::min(l.size(), i + 4); ++j)
            t += (j == i ? "  > " : "    ") + l[j] + "\n";
        return t;
    };
    return ::testing::AssertionFailure() << arquivo << " differs at element line " << i + 1 << "\nexpected:\n"
                                         << trecho(a) << "actual:\n"
                                         << trecho(b);
}

// The official schema (DE_unsigned.xsd declares "DE" of the published type
// tDE), loaded once from local files only.
class EsquemaDE {
public:
    static EsquemaDE& instancia() {
        static EsquemaDE esquema;
        return esquema;
    }
    xmlSchemaPtr esquema() const { return esquema_; }
    const std::vector<std::string>& errosCompilacao() const { return errosCompilacao_; }

    ~EsquemaDE() {
        if (esquema_ != nullptr) xmlSchemaFree(esquema_);
        if (documento_ != nullptr) xmlFreeDoc(documento_);
    }
    EsquemaDE(const EsquemaDE&) = delete;
    EsquemaDE& operator=(const EsquemaDE&) = delete;

    static void coleta(void* destino, xmlErrorPtr erro) {
        if (erro == nullptr || erro->message == nullptr) return;
        std::string linha = erro->message;
        while (!linha.empty() && linha.back() == '\n') linha.pop_back();
        static_cast<std::vector<std::string>*>(destino)->push_back(linha);
    }

private:
    EsquemaDE() {
        inicia_xml();
        const std::string caminho = std::string(ZFW_SCHEMAS) + "/sifen-v150/DE_unsigned.xsd";
        // The includes are local files; nothing may come from the network.
        xmlExternalEntityLoader anterior = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
        documento_ = xmlReadFile(caminho.c_str(), nullptr, XML_PARSE_NONET);
        if (documento_ != nullptr) {
            xmlSchemaParserCtxtPtr contexto = xmlSchemaNewDocParserCtxt(documento_);
            xmlSchemaSetParserStructuredErrors(contexto, &EsquemaDE::coleta, &errosCompilacao_);
            esquema_ = xmlSchemaParse(contexto);
            xmlSchemaFreeParserCtxt(contexto);
        } else {
            errosCompilacao_.push_back("cannot read " + caminho);
        }
        xmlSetExternalEntityLoader(anterior);
    }

    xmlDocPtr documento_ = nullptr;
    xmlSchemaPtr esquema_ = nullptr;
    std::vector<std::string> errosCompilacao_;
};

// The schema errors of the "DE" element of a DE XML text (empty: valid).
// `semCompPub`: the published schema declares "dEntCont " with a trailing
// blank, so no "gCompPub" can ever validate; such a group is taken out
// before the check and must be verified by other means.
inline std::vector<std::string> erros_esquema(const std::string& xml, bool semCompPub = false) {
    std::vector<std::string> erros;
    EsquemaDE& esquema = EsquemaDE::instancia();
    if (esquema.esquema() == nullptr) {
        erros = esquema.errosCompilacao();
        erros.insert(erros.begin(), "schema not compiled");
        return erros;
    }
    DocumentoXmlPtr origem(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "de.xml()", nullptr, XML_PARSE_NONET));
    if (!origem) return {"DE XML does not parse"};
    xmlNodePtr de = busca_elemento_profundo_xml(xmlDocGetRootElement(origem.get()), "DE");
    if (de == nullptr) return {"no DE element"};

    DocumentoXmlPtr copia(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNodePtr raiz = xmlDocCopyNode(de, copia.get(), 1);
    xmlDocSetRootElement(copia.get(), raiz);
    xmlReconciliateNs(copia.get(), raiz);
    if (semCompPub) {
        while (xmlNodePtr grupo = busca_elemento_profundo_xml(raiz, "gCompPub")) {
            xmlUnlinkNode(grupo);
            xmlFreeNode(grupo);
        }
    }

    xmlSchemaValidCtxtPtr validacao = xmlSchemaNewValidCtxt(esquema.esquema());
    xmlSchemaSetValidStructuredErrors(validacao, &EsquemaDE::coleta, &erros);
    const int resultado = xmlSchemaValidateDoc(validacao, copia.get());
    xmlSchemaFreeValidCtxt(validacao);
    if (resultado != 0 && erros.empty()) erros.push_back("invalid (" + std::to_string(resultado) + ")");
    return erros;
}

inline std::string junta(const std::vector<std::string>& linhas) {
    std::string texto;
    for (const std::string& l : linhas) texto += l + "\n";
    return texto;
}

}  // namespace teste_xml
