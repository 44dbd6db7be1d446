// zfw recibo [--base DIR] [--pdf OUT.pdf] [--bmp OUT.bmp] [--escpos OUT.bin] FILE
//
// Renders the receipt of a finished DE (its JSON with "XMLBase64", or its
// DE XML) through "$BASEDIR/layoutDE.txt" or the built-in template, with
// the logo "$BASEDIR/logotipo.bmp" when there is one, and writes the
// printer stream, the picture and the PDF copy as asked.
#include "tools/zfw_recibo.h"

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/json.h"
#include "core/texto.h"
#include "platform/sistema.h"
#include "printing/layout/recibo.h"
#include "printing/raster/pdf.h"
#include "tools/inicio.h"

#include <iostream>
#include <optional>
#include <string>

namespace ferramenta {
namespace {

constexpr int SAIDA_OK = 0;
constexpr int SAIDA_FALHA = 1;
constexpr int SAIDA_USO = 2;
constexpr int SAIDA_ERRO = 3;

struct OpcoesComando {
    std::optional<std::string> base;
    std::optional<std::string> pdf;
    std::optional<std::string> bmp;
    std::optional<std::string> escpos;
    std::optional<std::string> arquivo;
};

int uso() {
    std::cerr << "uso: zfw recibo [--base DIR] [--pdf SAIDA.pdf] [--bmp SAIDA.bmp] [--escpos SAIDA.bin] ARQUIVO\n";
    return SAIDA_USO;
}

std::optional<OpcoesComando> le_opcoes(int argc, char** argv) {
    OpcoesComando o;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        std::optional<std::string>* destino = a == "--base" ? &o.base
                                            : a == "--pdf"  ? &o.pdf
                                            : a == "--bmp"  ? &o.bmp
                                            : a == "--escpos" ? &o.escpos
                                                              : nullptr;
        if (destino != nullptr) {
            if (i + 1 >= argc || destino->has_value()) return std::nullopt;
            *destino = argv[++i];
        } else if (!a.empty() && a[0] != '-' && !o.arquivo) {
            o.arquivo = a;
        } else {
            return std::nullopt;
        }
    }
    if (!o.arquivo) return std::nullopt;
    return o;
}

// The DE XML of the file: a JSON document's "XMLBase64" decoded, or the
// text itself when it is XML.
std::optional<std::string> xml_do_documento(const std::string& texto) {
    std::string_view t = apara(texto);
    if (!t.empty() && t[0] == '<') return std::string(t);
    if (t.empty() || t[0] != '{') return std::nullopt;
    try {
        const json documento = json::parse(t);
        if (std::optional<std::string> base64 = pega_texto_json(documento, "/XMLBase64"))
            return base64_decodifica_tolerante(*base64);
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

// Why an output cannot be written, or nothing. A file is written beside
// itself and renamed into place, so its folder must exist and take files.
// "$BASEDIR" names wait for the base folder.
std::optional<std::string> saida_impossivel(const std::string& caminho) {
    if (caminho.rfind("$BASEDIR", 0) == 0) return std::nullopt;
    if (caminho.empty() || caminho.back() == '/' || plataforma::eh_pasta(caminho)) return caminho + " e uma pasta";
    const std::size_t barra = caminho.rfind('/');
    const std::string pasta = barra == std::string::npos ? "." : barra == 0 ? "/" : caminho.substr(0, barra);
    if (!plataforma::eh_pasta(pasta)) return "a pasta " + pasta + " nao existe";
    if (!plataforma::pasta_gravavel(pasta)) return "a pasta " + pasta + " nao aceita arquivos";
    return std::nullopt;
}

// Receipts show the buyer's data: the owner's only, whatever the umask.
bool grava(const std::string& caminho, std::string_view dados) {
    if (grava_dados_arquivo(caminho, dados, 0600) == static_cast<std::int32_t>(dados.size()) && !dados.empty())
        return true;
    std::cerr << "zfw: nao foi possivel gravar " << caminho << '\n';
    return false;
}

}  // namespace

int comando_recibo(int argc, char** argv) {
    std::optional<OpcoesComando> o = le_opcoes(argc, argv);
    if (!o) return uso();
    // The file is read before the base directory is set up: a file that
    // is not there, or holds no DE, sets nothing up.
    std::optional<std::string> texto = pega_dados_arquivo(*o->arquivo);
    if (!texto) {
        std::cerr << "zfw: nao foi possivel ler " << *o->arquivo << '\n';
        return SAIDA_FALHA;
    }
    std::optional<std::string> xml = xml_do_documento(*texto);
    if (!xml) {
        std::cerr << "zfw: " << *o->arquivo << " nao contem um DE (JSON com XMLBase64 ou XML)\n";
        return SAIDA_FALHA;
    }
    // So are the outputs: a receipt that cannot be written sets nothing up.
    for (const std::optional<std::string>* saida : {&o->escpos, &o->bmp, &o->pdf}) {
        if (!*saida) continue;
        if (std::optional<std::string> motivo = saida_impossivel(**saida)) {
            std::cerr << "zfw: nao foi possivel gravar " << **saida << ": " << *motivo << '\n';
            return SAIDA_ERRO;
        }
    }
    std::string erro;
    if (!inicia(o->base.value_or(base_padrao()), erro)) {
        std::cerr << "zfw: " << erro << '\n';
        return SAIDA_ERRO;
    }
    std::unique_ptr<ContextLayout> recibo = interpreta_recibo(layout_de(), *xml);
    if (o->escpos && !grava(*o->escpos, recibo->saida())) return SAIDA_ERRO;
    if (o->bmp || o->pdf) {
        recibo->geraBitmap();
        const auto& bmp = recibo->imagemBmp();
        if (!bmp || bmp->size() <= 62) {
            std::cerr << "zfw: o recibo nao gerou imagem\n";
            return SAIDA_ERRO;
        }
        if (o->bmp && !grava(*o->bmp, std::string_view(reinterpret_cast<const char*>(bmp->data()), bmp->size())))
            return SAIDA_ERRO;
        if (o->pdf && grava_pdf_bmp(*o->pdf, *bmp) != 0) {
            std::cerr << "zfw: nao foi possivel gravar " << *o->pdf << '\n';
            return SAIDA_ERRO;
        }
    }
    std::cout << "recibo: " << recibo->tamanhoSaida() << " bytes ESC/POS";
    if (recibo->imagemBmp()) std::cout << ", imagem 576 x " << (recibo->getTamanhoBmpImage() - 62) / 72;
    std::cout << '\n';
    return SAIDA_OK;
}

}  // namespace ferramenta
