/*
 * Builds one receipt context: the options' logo path and any via or promotional message become
 * layout variables, the document is loaded, and the template is interpreted over its root.
 * layout_de prefers a readable layoutDE.txt over the built-in DE template.
 */
#include "printing/layout/recibo.h"

#include "core/arquivos.h"
#include "core/texto.h"
#include "printing/layout/modelos.h"

std::unique_ptr<ContextLayout> interpreta_recibo(std::string_view layout, std::string_view documentoXml,
                                                 const OpcoesRecibo& opcoes) {
    auto contexto = std::make_unique<ContextLayout>();
    contexto->defineCaminhoLogotipo(opcoes.caminhoLogotipo);
    if (opcoes.msgVia) contexto->adicionaVariavel(LayoutVariable::texto("msgVia", utf8_para_latin1(*opcoes.msgVia)));
    if (opcoes.msgPromocional)
        contexto->adicionaVariavel(LayoutVariable::texto("msgPromocional", utf8_para_latin1(*opcoes.msgPromocional)));
    contexto->carregaDocumento(utf8_para_latin1(documentoXml));
    contexto->defineTextoLatin1(true);
    // raiz() is read after carregaDocumento, so the template runs over the document just loaded.
    contexto->interpreta(utf8_para_latin1(layout), contexto->documento().raiz());
    return contexto;
}

std::string layout_de() {
    if (std::optional<std::string> arquivo = pega_dados_arquivo(expande_basedir("$BASEDIR/layoutDE.txt"))) return *arquivo;
    return std::string(MODELO_DE);
}
