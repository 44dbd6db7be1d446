// One receipt from a layout template and the printed document: both texts
// converted from UTF-8 to Latin-1 for the printer (code points above
// U+00FF become "?"), the document read with XmlSimples, the template
// interpreted over its root.
#pragma once

#include "printing/layout/layout.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct OpcoesRecibo {
    std::optional<std::string> msgVia;
    std::optional<std::string> msgPromocional;
    std::string caminhoLogotipo = ContextLayout::LOGOTIPO_PADRAO;
};

std::unique_ptr<ContextLayout> interpreta_recibo(std::string_view layout, std::string_view documentoXml,
                                                 const OpcoesRecibo& opcoes = {});

// The DE template to use: "$BASEDIR/layoutDE.txt" when it can be read,
// else the built-in one.
std::string layout_de();
