// "zfw nfce [--base DIR] FILE.xml": runs the NFC-e pipeline on an "Envio"
// (or NF-e) file and prints the finished NF-e, its access key and QR text,
// or the rejection code and text. The pipeline asks the library's
// certificate-validity query, as it does in the library.
#include "core/arquivos.h"
#include "manager/gerente_documentos.h"
#include "nfe/nfce.h"
#include "tools/inicio.h"

#include <iostream>
#include <optional>
#include <string>

int comando_nfce(int argc, char** argv) {
    std::optional<std::string> base, arquivo;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--base" && i + 1 < argc) {
            base = argv[++i];
        } else if (!a.empty() && a[0] != '-' && !arquivo) {
            arquivo = a;
        } else {
            arquivo.reset();
            break;
        }
    }
    if (!arquivo) {
        std::cerr << "uso: zfw nfce [--base DIR] ARQUIVO.xml\n";
        return 2;
    }
    // Read before the base directory is set up: a file that is not there
    // sets nothing up.
    std::optional<std::string> texto = pega_dados_arquivo(*arquivo);
    if (!texto) {
        std::cerr << "zfw: nao foi possivel ler " << *arquivo << '\n';
        return 1;
    }
    std::string erro;
    if (!ferramenta::inicia(base.value_or(ferramenta::base_padrao()), erro)) {
        std::cerr << "zfw: " << erro << '\n';
        return 3;
    }
    instala_validade_certificado();
    DocumentoNFCe documento;
    documento.carrega(*texto);
    documento.novo = true;
    documento.emite();
    DocumentoXML* nfe = documento.xmlNFe();
    if (documento.codigoResultado != 0 || nfe == nullptr) {
        std::cout << "rejeicao=" << documento.codigoResultado << ' ' << documento.mensagemResultado << '\n';
        std::cerr << "zfw: documento recusado: " << documento.codigoResultado << ' ' << documento.mensagemResultado
                  << '\n';
        return 1;
    }
    std::cout << nfe->texto() << '\n';
    std::cout << "chave=" << documento.nfDoc()->obtemChave() << '\n';
    const char* qr = nfe->pegaValor("//*[local-name()='infNFeSupl']/*[local-name()='qrCode']");
    std::cout << "qrcode=" << (qr != nullptr ? qr : "") << '\n';
    return 0;
}
