// Printing receipts: the receipts of a text, each through the print
// manager entry point of its kind, with a PDF copy under "$BASEDIR/recibos".
#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/xml.h"
#include "core/xml_simples.h"
#include "document/documento.h"
#include "manager/gerente_documentos.h"
#include "manager/recibo_qr.h"
#include "printing/raster/memoria_recibo.h"
#include "printing/raster/pdf.h"

#include <sys/stat.h>

#include <string>

namespace {

// Writes an info entry at level 2 of the manager log; texto fills a directive in formato and is
// empty when the caller gives none.
void registra(const char* formato, const char* texto = "") {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, formato, texto);
}

// A name that may become part of a file name: letters, digits and "-".
bool nome_seguro(const std::string& nome) {
    // An empty name is refused, so a missing DE id never yields a PDF named only from the prefix
    // and suffix.
    if (nome.empty()) return false;
    for (char c : nome)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

// The document's name for its PDF, made from the MD5 of its JSON text when
// it has none.
std::string nome_documento(DocumentoGeral& documento) {
    // The made-up name is stored back into the document, so a later print of the same document
    // reuses it instead of hashing again.
    if (documento.nome.empty())
        documento.nome = "DOC" + md5_hex(documento.documentoJSON ? documento.documentoJSON->texto() : std::string());
    return documento.nome;
}

// The rendered receipt as a PDF at "$BASEDIR/recibos/<prefixo><nome><sufixo>.pdf".
void grava_copia(const std::string& prefixo, const std::string& nome, const std::string& sufixo,
                 const std::string& imagem) {
    // Nothing was rendered (no printer is configured): there is no copy to make.
    if (imagem.empty()) return;
    // Only the name is checked here, because prefixo and sufixo come from fixed literals in
    // imprimeRecibo; letters, digits and "-" keep the path inside the folder.
    if (!nome_seguro(nome)) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_1, "GerenteDocumentos::imprimeRecibo - nome impróprio para o PDF");
        return;
    }
    const std::string pasta = expande_basedir("$BASEDIR/recibos");
    ::mkdir(pasta.c_str(), 0700);
    const std::string caminho = pasta + "/" + prefixo + nome + sufixo + ".pdf";
    // 0 is a written copy.
    if (grava_pdf_bmp(caminho, reinterpret_cast<const std::uint8_t*>(imagem.data()), imagem.size()) != 0)
        logGlobal().grava(GER, LOG_ERRO, NIVEL_1, "GerenteDocumentos::imprimeRecibo - copia PDF nao gravada");
}

std::string texto_xml_recibo(const DocumentoRecibo& recibo) {
    std::string texto = recibo.xmlRecibo ? recibo.xmlRecibo->texto() : std::string();
    // With no receipt XML this is the trim of an empty text.
    return apara_texto(texto);
}

}  // namespace

int GerenteDocumentos::imprimeRecibo(DocumentoGeral* documento) {
    registra("GerenteDocumentos::imprimeRecibo - ini");
    // "ini" is logged before the checks. A null document, one still loading (carregadoPendente not
    // 0) or one not marked for printing returns 0 without printing.
    if (documento == nullptr || documento->carregadoPendente != 0 || !documento->imprimeRecibo) return 0;
    registra("GerenteDocumentos::imprimeRecibo - imprimindo");
    std::string imagem;
    // The picture's buffer goes back to this thread's receipt store, for
    // the next receipt.
    struct Devolve {
        std::string& imagem;
        ~Devolve() { memoria_recibo::devolve(std::move(imagem)); }
    } devolve{imagem};
    int resultado = 0;
    // Null when the object is not a DocumentoRecibo; only the TIPO_RECIBO branch uses it.
    auto* recibo = dynamic_cast<DocumentoRecibo*>(documento);
    const std::optional<std::string> json =
        documento->documentoJSON ? std::optional<std::string>(documento->documentoJSON->texto()) : std::nullopt;
    switch (documento->tipo) {
        case DocumentoGeral::TIPO_NFSE:
        case DocumentoGeral::TIPO_NFSE_ALTERNATIVO: {
            registra("GerenteDocumentos::imprimeRecibo - imprimeNFSe");
            const std::string nome = nome_documento(*documento);
            // The print label is the same prefix and name as the PDF copy, e.g. "NFSe" + "DOCabc…"
            // and NFSeDOCabc….pdf.
            resultado = impressao_.imprimeNFSe(json, &imagem, "NFSe" + nome);
            grava_copia("NFSe", nome, "", imagem);
            break;
        }
        case DocumentoGeral::TIPO_RECIBO: {
            if (recibo == nullptr || recibo->tipoRecibo == DocumentoRecibo::RECIBO_NENHUM) return 0;
            const bool contingencia = recibo->tipoRecibo == DocumentoRecibo::RECIBO_DE_CONTINGENCIA;
            registra(contingencia ? "GerenteDocumentos::imprimeRecibo - imprimeDE contingencia"
                                  : "GerenteDocumentos::imprimeRecibo - imprimeDE");
            // Empty when there is no XML or no idDE; grava_copia then refuses the name and logs
            // it.
            const std::string id = recibo->xmlRecibo ? recibo->xmlRecibo->idDE().value_or(std::string()) : std::string();
            // A contingency copy of id "123" goes to DE123-C.pdf, so it does not overwrite the
            // normal DE123.pdf.
            const char* sufixo = contingencia ? "-C" : "";
            resultado = impressao_.imprimeDE(texto_xml_recibo(*recibo),
                                             contingencia ? std::optional<std::string>("Via consumidor") : std::nullopt,
                                             documento->mensagemPromocional, &imagem, "DE" + id + sufixo);
            // The QR check runs only when the print returned nonzero.
            if (resultado != 0) confere_qr_recibo(recibo->xmlRecibo.get(), id);
            grava_copia("DE", id, sufixo, imagem);
            break;
        }
        case DocumentoGeral::TIPO_CFE_SAT_ASSINADO: {
            registra("GerenteDocumentos::imprimeRecibo - imprimeSAT assinado");
            const std::string nome = nome_documento(*documento);
            resultado = impressao_.imprimeSAT(json, documento->mensagemPromocional, &imagem, "CFe" + nome);
            grava_copia("CFe", nome, "", imagem);
            break;
        }
        default:
            // Unknown types return 0 without the "fim" log entry.
            return 0;
    }
    registra("GerenteDocumentos::imprimeRecibo - fim");
    return resultado;
}

int imprimeDocumento(GerenteDocumentos& gerente, const char* texto) {
    registra("imprimeDocumento - iniciando");
    if (texto == nullptr) return 0;
    std::string conteudo = texto;
    // Text with no '<' is taken as a file path. If the file cannot be read, the text is kept and
    // parsed as it is.
    if (conteudo.find('<') == std::string::npos) {
        if (std::optional<std::string> arquivo = pega_dados_arquivo(conteudo)) conteudo = std::move(*arquivo);
    }
    // The answer of an issue: its receipts are the elements of "ListadoDocumentos".
    DocumentoJSON resposta;
    const std::size_t inicio = conteudo.find_first_not_of(" \t\r\n");
    // The parse is attempted only when the first non-blank character is '{'; loading must return
    // 1.
    const bool ehJson =
        inicio != std::string::npos && conteudo[inicio] == '{' && resposta.carregaDocumento(conteudo.c_str()) == 1;
    const json* listado = nullptr;
    if (ehJson && resposta.valor().is_object()) {
        auto it = resposta.valor().find("ListadoDocumentos");
        // listado points into resposta, which lives until the end of the function.
        if (it != resposta.valor().end() && it->is_array()) listado = &*it;
    }
    DocumentoXML xml;
    if (listado == nullptr) {
        // The XML route is taken only when no JSON list was found; the content is replaced by its
        // normalized form when normalization succeeds.
        if (std::optional<std::string> normalizado = XmlSimples::normaliza(conteudo)) conteudo = std::move(*normalizado);
        xml.carregaDocumento(std::string_view(conteudo));
    }

    int impressos = 0;
    auto imprime = [&gerente, &impressos](std::string_view receita) {
        DocumentoRecibo recibo;
        recibo.carrega(receita);
        if (recibo.tipoRecibo == DocumentoRecibo::RECIBO_NENHUM) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_2, "imprimeDocumento - documento invalido");
            return;
        }
        registra("imprimeDocumento - recibo de documento encontrado");
        // Adds whatever imprimeRecibo returns, so skipped receipts add 0.
        impressos += gerente.imprimeRecibo(&recibo);
    };
    if (listado != nullptr) {
        registra("imprimeDocumento - estrutura de recibo encontrada");
        // Each element is serialized back to JSON text and loaded as its own receipt.
        for (const json& recibo : *listado) imprime(recibo.dump());
    } else if (xml.pegaValor("(//DocumentosItem/Documento)[%d]", 1) != nullptr) {
        registra("imprimeDocumento - estrutura de recibo encontrada");
        // XPath positions start at 1, and the loop stops at the first missing position, so the
        // receipt probed on 155 is printed as i = 1.
        for (int i = 1;; ++i) {
            const char* documento = xml.pegaValor("(//DocumentosItem/Documento)[%d]", i);
            if (documento == nullptr) break;
            imprime(documento);
        }
    } else {
        registra("imprimeDocumento - sem estrutura de recibo");
        // With no list structure, the whole content is treated as a single receipt.
        imprime(conteudo);
    }
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "imprimeDocumento - retornando %d", impressos);
    return impressos;
}
