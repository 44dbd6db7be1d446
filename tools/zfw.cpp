// zfw: command-line driver of the library's document road.
//
//   zfw de [--base DIR] [--xml | --qr] [--numerar] FILE.json
//       builds the DE of an EnvioPY file and prints the finished JSON (or
//       the decoded DE XML, or the QR text); on failure prints the error
//       receipt and exits with 1. A preview takes no number of the base
//       (the document keeps the file's NumDocumento) unless --numerar.
//   zfw nfce [--base DIR] FILE.xml
//       runs the NFC-e pipeline on an "Envio" XML (tools/zfw_nfce.cpp).
//   zfw imprime --impressora CONFIG FILE
//       prints a finished DE's receipt on a printer (tools/zfw_imprime.cpp).
//   zfw recibo [--base DIR] [--pdf OUT] [--bmp OUT] [--escpos OUT] FILE
//       renders a finished DE's receipt (tools/zfw_recibo.cpp).
//   zfw demo --base DIR
//       puts the sample code tables, settings and "configura.xml" into DIR
//       (never over existing files) and builds the sample invoice (its
//       JSON, XML and QR; nothing is sent).
//   zfw emitir | enviar-pendientes | informe | alertas | imprimir |
//       configurar | version | servicio ...
//       calls the library's exports through the shared library itself
//       (tools/zfw_exportacoes.cpp) and prints their answers as returned.
//   zfw servicio-local [--port N] [--certificados DIR]
//       runs the loopback stand-in of the issuing service.
#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/json.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "document/documento.h"
#include "manager/comando.h"
#include "tools/amostras.h"
#include "tools/inicio.h"
#include "tools/zfw_imprime.h"
#include "tools/zfw_recibo.h"
#include "tools/zfw_exportacoes.h"
#include "tools/zfw_servico_local.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int SAIDA_OK = 0;
constexpr int SAIDA_FALHA_DOCUMENTO = 1;
constexpr int SAIDA_USO = 2;
constexpr int SAIDA_ERRO = 3;

enum class Saida { JSON, XML, QR };

struct Opcoes {
    std::string comando;
    std::optional<std::string> base;
    Saida saida = Saida::JSON;
    bool numerar = false;
    std::optional<std::string> arquivo;
};

// Every command, for --help.
void ajuda() {
    std::cout << "uso: zfw COMANDO ...\n"
                 "     zfw de [--base DIR] [--xml | --qr] [--numerar] ARQUIVO.json\n"
                 "         monta o DE e imprime o JSON final (--xml o XML, --qr o texto do QR); sem --numerar\n"
                 "         nao toma numero da base: o documento leva o NumDocumento do arquivo\n"
                 "     zfw nfce [--base DIR] ARQUIVO.xml\n"
                 "     zfw imprime --impressora CONFIGURACAO [--base DIR] [--via TEXTO] [--promocional TEXTO] ARQUIVO\n"
                 "     zfw recibo [--base DIR] [--pdf SAIDA] [--bmp SAIDA] [--escpos SAIDA] ARQUIVO\n"
                 "     zfw demo --base DIR\n"
                 "     zfw servicio-local [--port N] [--certificados DIR]\n"
              << ferramenta::uso_exportacoes()
              << "     zfw --help\n"
                 "  Saida 0: feito; 1: documento recusado, arquivo ausente ou chamada que falhou;\n"
                 "  2: uso invalido (comando ou numero de valores errado); 3: outro erro.\n";
}

// One line on a wrong call.
void uso(const std::string& motivo) { std::cerr << "zfw: " << motivo << " (zfw --help lista os comandos)\n"; }

std::optional<Opcoes> le_opcoes(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Opcoes o;
    o.comando = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--base" && i + 1 < argc) {
            o.base = argv[++i];
        } else if (a == "--xml") {
            o.saida = Saida::XML;
        } else if (a == "--qr") {
            o.saida = Saida::QR;
        } else if (a == "--numerar") {
            o.numerar = true;
        } else if (!a.empty() && a[0] != '-' && !o.arquivo) {
            o.arquivo = a;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// The result of one build: the document and what it printed.
struct Emissao {
    std::unique_ptr<DocumentoGeral> documento;
    const DE* de = nullptr;
};

// Deepest nesting of objects and arrays in a JSON text.
std::size_t profundidade(std::string_view texto) {
    std::size_t nivel = 0, maxima = 0;
    bool emTexto = false;
    for (std::size_t i = 0; i < texto.size(); ++i) {
        const char c = texto[i];
        if (emTexto) {
            if (c == '\\') ++i;
            else if (c == '"') emTexto = false;
        } else if (c == '"') {
            emTexto = true;
        } else if (c == '[' || c == '{') {
            maxima = std::max(maxima, ++nivel);
        } else if ((c == ']' || c == '}') && nivel > 0) {
            --nivel;
        }
    }
    return maxima;
}

// The library's JSON reader refuses a readable text of 1 MiB or more that
// holds too many values for its size; the caller's answer then speaks of a
// text of no known kind. Why it was refused, or nothing when that is not
// the case (the answer's own reasons, found before, stand).
std::optional<std::string> recusa_por_valores(const std::string& texto) {
    if (valores_dentro_do_limite(texto) || texto.size() > DocumentoJSON::TAMANHO_MAXIMO ||
        profundidade(texto) > DocumentoJSON::PROFUNDIDADE_MAXIMA || !json::accept(texto))
        return std::nullopt;
    return "o texto foi recusado pelo leitor JSON: mais de um valor a cada " + std::to_string(BYTES_POR_VALOR_MINIMO) +
           " bytes num texto de " + std::to_string(TEXTO_COM_CONTAGEM_VALORES >> 20) + " MiB ou mais";
}

// Why the library would refuse the text before building anything, as it
// answers a caller (not UTF-8, not readable JSON and where, no known kind
// of document), or nothing. Needs no base directory.
std::optional<std::string> recusa_entrada(const std::string& texto) {
    if (auto motivo = recusa_por_valores(texto)) return motivo;
    EntradaEmissao entrada = le_entrada_emissao(texto.c_str(), nullptr);
    if (!entrada.recusa) return std::nullopt;
    const json resposta = json::parse(*entrada.recusa, nullptr, false);
    return resposta.contains("Mensaje") ? resposta["Mensaje"].get<std::string>() : *entrada.recusa;
}

// Builds the document of the text; prints the error receipt, and its
// code and text on standard error, and returns nothing when it failed.
std::optional<Emissao> emite(const std::string& texto) {
    DocumentoGenerico contexto;
    Emissao e;
    e.documento = DocumentoGenerico::criaDocumento(&contexto, texto);
    e.de = e.documento->de();
    if (e.de == nullptr) {
        if (auto motivo = recusa_entrada(texto)) std::cerr << "zfw: " << *motivo << '\n';
        else std::cerr << "zfw: o arquivo nao contem um DE (tipo " << e.documento->tipo << ")\n";
        return std::nullopt;
    }
    e.documento->novo = true;
    e.documento->emite();
    if (e.documento->codigoResultado != 0 || e.documento->documentoJSON == nullptr) {
        if (e.documento->codigoResultado == 0) e.documento->codigoResultado = DE::ERRO_GERAL;
        std::unique_ptr<DocumentoGeral> recibo = e.documento->reciboErro();
        if (recibo && recibo->documentoJSON != nullptr) std::cout << recibo->documentoJSON->texto() << '\n';
        std::cerr << "zfw: documento recusado: " << e.documento->codigoResultado << ' ' << e.documento->mensagemResultado
                  << '\n';
        return std::nullopt;
    }
    return e;
}

std::string xml_do(const Emissao& e) {
    if (auto base64 = pega_texto_json(e.documento->documentoJSON->arvore(), "/XMLBase64"))
        if (auto xml = base64_decodifica_tolerante(*base64)) return *xml;
    return e.de->xml().value_or(std::string());
}

int comando_de(const Opcoes& o) {
    if (!o.arquivo) {
        uso("zfw de sem ARQUIVO.json");
        return SAIDA_USO;
    }
    // A file that is not there, or a text the library refuses as it
    // stands, fails before any base directory is set up.
    if (!existe_arquivo(*o.arquivo)) {
        std::cerr << "zfw: o arquivo " << *o.arquivo << " nao existe\n";
        return SAIDA_FALHA_DOCUMENTO;
    }
    std::optional<std::string> texto = pega_dados_arquivo(*o.arquivo);
    if (!texto) {
        std::cerr << "zfw: nao foi possivel ler " << *o.arquivo << '\n';
        return SAIDA_FALHA_DOCUMENTO;
    }
    if (auto motivo = recusa_entrada(*texto)) {
        std::cerr << "zfw: " << *motivo << '\n';
        return SAIDA_FALHA_DOCUMENTO;
    }
    std::string erro;
    if (!ferramenta::inicia(o.base.value_or(ferramenta::base_padrao()), erro)) {
        std::cerr << "zfw: " << erro << '\n';
        return SAIDA_ERRO;
    }
    // A preview on a shop's base must leave no gap in its series: only
    // an explicit --numerar takes (and saves) the next number. This
    // process's settings only; the file is not touched.
    if (!o.numerar) configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "0");
    std::optional<Emissao> e = emite(*texto);
    if (!e) return SAIDA_FALHA_DOCUMENTO;
    switch (o.saida) {
        case Saida::JSON: std::cout << e->documento->documentoJSON->texto() << '\n'; break;
        case Saida::XML: std::cout << xml_do(*e) << '\n'; break;
        case Saida::QR: std::cout << e->de->qrCode() << '\n'; break;
    }
    return SAIDA_OK;
}

int comando_demo(const Opcoes& o) {
    if (!o.base || o.arquivo) {
        uso("zfw demo pede --base DIR e nada mais");
        return SAIDA_USO;
    }
    // The demo keeps its numbering inside its own folder, unless the
    // caller chose a registry store.
    if (std::getenv("ZFW_REGISTRO") == nullptr) setenv("ZFW_REGISTRO", (*o.base + "/registro").c_str(), 1);

    std::string erro;
    if (!ferramenta::inicia(*o.base, erro)) {
        std::cerr << "zfw: " << erro << '\n';
        return SAIDA_ERRO;
    }
    std::optional<std::string> factura;
    for (const Amostra& a : amostras()) {
        if (std::strcmp(a.nome, "factura.json") == 0) {
            factura = std::string(a.texto());
            continue;
        }
        std::string caminho = "$BASEDIR/" + std::string(a.nome);
        if (existe_arquivo(expande_basedir(caminho))) continue;
        if (grava_dados_arquivo(caminho, a.texto(), 0600) <= 0) {
            std::cerr << "zfw: nao foi possivel gravar " << expande_basedir(caminho) << '\n';
            return SAIDA_ERRO;
        }
    }
    // Settings and per-state configuration as the files now say.
    if (!ferramenta::inicia(*o.base, erro) || !factura) {
        std::cerr << "zfw: " << erro << '\n';
        return SAIDA_ERRO;
    }
    std::optional<Emissao> e = emite(*factura);
    if (!e) return SAIDA_FALHA_DOCUMENTO;
    std::cout << "== JSON ==\n" << e->documento->documentoJSON->texto() << "\n\n";
    std::cout << "== XML ==\n" << xml_do(*e) << "\n\n";
    std::cout << "== QR ==\n" << e->de->qrCode() << '\n';
    return SAIDA_OK;
}

}  // namespace

int comando_nfce(int argc, char** argv);

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "help") == 0)) {
        ajuda();
        return SAIDA_OK;
    }
    if (argc >= 2 && std::strcmp(argv[1], "nfce") == 0) return comando_nfce(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "imprime") == 0) return comando_imprime(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "recibo") == 0) return ferramenta::comando_recibo(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "servicio-local") == 0) {
#ifndef ZFW_SEM_SERVICO_LOCAL
        return ferramenta::comando_servico_local(argc, argv);
#else
        std::cerr << "zfw: servicio-local nao faz parte desta compilacao (sem o kit de testes)\n";
        return SAIDA_ERRO;
#endif
    }
    if (argc >= 2 && ferramenta::eh_comando_exportacao(argv[1])) return ferramenta::comando_exportacoes(argc, argv);
    if (argc < 2) {
        uso("falta o comando");
        return SAIDA_USO;
    }
    const std::string comando = argv[1];
    if (comando != "de" && comando != "demo") {
        uso("comando desconhecido: " + comando);
        return SAIDA_USO;
    }
    std::optional<Opcoes> o = le_opcoes(argc, argv);
    if (!o) {
        uso("argumentos invalidos para zfw " + comando);
        return SAIDA_USO;
    }
    if (o->comando == "de") return comando_de(*o);
    return comando_demo(*o);
}
