/*
 * Test helpers shared by the NF-e tests, built on libxml2. canonico turns XML text into canonical
 * form so two documents can be compared without regard to blanks. valida_oficial checks a parsed
 * document against nfe_v4.00.xsd read from disk and appends every libxml2 message to a caller's
 * string through junta_erro. troca rewrites fixtures and records a test failure when the text to
 * replace is absent.
 */
#include "ambiente_nfe.h"

#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <cstdarg>
#include <cstdio>

namespace teste_nfe {

std::string canonico(const std::string& texto) {
    // Blank-only text nodes are dropped and network access is off, so texts that differ only in
    // indentation canonicalize to the same string.
    xmlDocPtr d = xmlReadMemory(texto.data(), static_cast<int>(texto.size()), "x.xml", "UTF-8",
                                XML_PARSE_NOBLANKS | XML_PARSE_NONET);
    // A parse failure gives a fixed marker rather than an empty string, so it shows up in the
    // assertion message.
    if (d == nullptr) return "<nao analisado>";
    xmlChar* saida = nullptr;
    // No node set means the whole document; 0 for with_comments leaves comments out. The result is
    // a byte count, or negative on error.
    int n = xmlC14NDocDumpMemory(d, nullptr, XML_C14N_1_0, nullptr, 0, &saida);
    // A zero or negative count gives an empty string.
    std::string r = n > 0 ? std::string(reinterpret_cast<const char*>(saida), static_cast<std::size_t>(n)) : "";
    xmlFree(saida);
    xmlFreeDoc(d);
    return r;
}

namespace {
// Error callback for both schema contexts. Each message is formatted into 2048 bytes, so vsnprintf
// truncates longer ones, then appended to the std::string passed as context.
void junta_erro(void* destino, const char* formato, ...) {
    char texto[2048];
    va_list a;
    va_start(a, formato);
    std::vsnprintf(texto, sizeof texto, formato, a);
    va_end(a);
    if (destino != nullptr) *static_cast<std::string*>(destino) += texto;
}
}  // namespace

int valida_oficial(xmlDocPtr documento, std::string* erros) {
    std::string descarte;
    // With no caller string, messages still need a target, so they go to a local that is thrown
    // away.
    std::string* destino = erros != nullptr ? erros : &descarte;
    const std::string caminho = std::string(ZFW_ESQUEMAS_NFE) + "/nfe_v4.00.xsd";
    xmlSchemaParserCtxtPtr p = xmlSchemaNewParserCtxt(caminho.c_str());
    xmlSchemaSetParserErrors(p, junta_erro, junta_erro, destino);
    xmlSchemaPtr s = xmlSchemaParse(p);
    // Stays -1 when the schema file fails to parse; otherwise it is xmlSchemaValidateDoc's result,
    // where 0 means valid.
    int r = -1;
    if (s != nullptr) {
        xmlSchemaValidCtxtPtr v = xmlSchemaNewValidCtxt(s);
        xmlSchemaSetValidErrors(v, junta_erro, junta_erro, destino);
        r = xmlSchemaValidateDoc(v, documento);
        xmlSchemaFreeValidCtxt(v);
        xmlSchemaFree(s);
    }
    xmlSchemaFreeParserCtxt(p);
    return r;
}

// Only the first occurrence is replaced. A missing `de` is a non-fatal failure naming it, and the
// text comes back unchanged.
std::string troca(std::string texto, const std::string& de, const std::string& para) {
    auto p = texto.find(de);
    EXPECT_NE(p, std::string::npos) << de;
    if (p != std::string::npos) texto.replace(p, de.size(), para);
    return texto;
}

}  // namespace teste_nfe
