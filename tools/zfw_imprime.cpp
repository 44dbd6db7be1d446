// zfw imprime --impressora "CONFIG" [--base DIR] [--via TEXT]
//              [--promocional TEXT] FILE
//   prints the receipt of a finished DE (its XML, or the finished JSON
//   with "XMLBase64") on the printer the configuration string describes,
//   e.g. "NOME_SERVIDOR:host|PUERTO:9100" or "PUERTO:ttyUSB0|BAUD:9600,n,8,1",
//   and waits until the printer's worker is done with it, at most as long
//   as a process that ends waits for its receipts (TEMPO_ESPERA_IMPRESION
//   of the base's settings, 10 s unless set). A receipt that did not print
//   exits 1 with the reason.
#include "tools/zfw_imprime.h"

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/json.h"
#include "document/configuracao_emissao.h"
#include "printing/imprime_documento.h"
#include "tools/inicio.h"

#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr int SAIDA_OK = 0;
constexpr int SAIDA_FALHA = 1;
constexpr int SAIDA_USO = 2;
constexpr int SAIDA_ERRO = 3;

void uso() {
    std::cerr << "uso: zfw imprime --impressora CONFIGURACAO [--base DIR] [--via TEXTO] [--promocional TEXTO] "
                 "ARQUIVO\n";
}

// The DE XML of a file that holds it, or the finished JSON around it.
std::optional<std::string> xml_do_arquivo(const std::string& texto) {
    const std::size_t i = texto.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return std::nullopt;
    if (texto[i] != '{') return texto;
    try {
        const json documento = json::parse(texto);
        if (auto base64 = pega_texto_json(documento, "/XMLBase64")) return base64_decodifica_tolerante(*base64);
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

}  // namespace

int comando_imprime(int argc, char** argv) {
    std::optional<std::string> configuracao, base, via, promocional, arquivo;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--impressora" && i + 1 < argc) configuracao = argv[++i];
        else if (a == "--base" && i + 1 < argc) base = argv[++i];
        else if (a == "--via" && i + 1 < argc) via = argv[++i];
        else if (a == "--promocional" && i + 1 < argc) promocional = argv[++i];
        else if (!a.empty() && a[0] != '-' && !arquivo) arquivo = a;
        else {
            uso();
            return SAIDA_USO;
        }
    }
    if (!configuracao || !arquivo) {
        uso();
        return SAIDA_USO;
    }
    // Read before the base directory is set up: a file that is not there,
    // or holds no DE, sets nothing up.
    const std::optional<std::string> texto = pega_dados_arquivo(*arquivo);
    if (!texto) {
        std::cerr << "zfw: nao foi possivel ler " << *arquivo << '\n';
        return SAIDA_FALHA;
    }
    const std::optional<std::string> xml = xml_do_arquivo(*texto);
    if (!xml || xml->empty()) {
        std::cerr << "zfw: o arquivo nao contem um DE\n";
        return SAIDA_FALHA;
    }
    std::string erro;
    if (!ferramenta::inicia(base.value_or(ferramenta::base_padrao()), erro)) {
        std::cerr << "zfw: " << erro << '\n';
        return SAIDA_ERRO;
    }
    ImprimeDocumento gerente;
    if (auto espera = configuracaoGlobal().pegaValor("TEMPO_ESPERA_IMPRESION"))
        gerente.configuraParametro("TEMPO_ESPERA_IMPRESION", *espera);
    gerente.configuraParametro("IMPRESORA_CONFIGURACION", *configuracao);
    // The receipt is also rendered, so that printers that print bitmaps
    // (brand drivers, installed printers) get it.
    std::string imagem;
    if (gerente.imprimeDE(*xml, via, promocional, &imagem, "recibo") != 1) {
        std::cerr << "zfw: recibo nao impresso: nada a imprimir\n";
        return SAIDA_FALHA;
    }
    Impressora* impressora = gerente.buscaImpressora("PADRAO");
    const auto espera = gerente.esperaEncerramento();
    std::optional<std::string> falha;
    if (impressora == nullptr) {
        falha = "impressora nao configurada";
    } else if (!impressora->aguardaFila(std::chrono::steady_clock::now() + espera)) {
        falha = "a impressora nao terminou em " + std::to_string(espera.count() / 1000) + " s";
    } else if (impressora->naoImpressos() > 0) {
        falha = impressora->ultimaFalha().value_or("falha de envio");
    }
    if (falha) {
        std::cerr << "zfw: recibo nao impresso: " << *falha << '\n';
        return SAIDA_FALHA;
    }
    std::cout << "recibo enviado\n";
    return SAIDA_OK;
}
