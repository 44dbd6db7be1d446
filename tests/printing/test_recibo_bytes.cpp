// The bytes of whole receipts: the ESC/POS stream, the picture, the
// command list cut for printers that take pictures and the PDF copy of a
// DE with 1, 10 and 100 items, with and without a logo, pinned by their
// SHA-256 digests (tests/fixtures/recibo/digests_recibo.txt, rewritten
// with ZFW_REGRAVA_DOURADOS=1). The one-render road of the print manager
// gives what the separate renders give.
#include "core/cripto.h"
#include "core/texto.h"
#include "kit/kit.h"
#include "printing/layout/modelos.h"
#include "printing/layout/recibo.h"
#include "printing/motor_layout.h"
#include "printing/raster/bmp.h"
#include "printing/raster/pdf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string digest(std::string_view dados) {
    const auto d = sha256_bin(dados);
    return bytes_para_hex(d.data(), d.size());
}

// The fixture DE with its first item repeated to make `itens` items.
std::string de_com_itens(int itens) {
    std::string xml = kit::fixture("recibo/de.xml");
    const std::size_t a = xml.find("<gCamItem>");
    const std::size_t b = xml.rfind("</gCamItem>") + 11;
    const std::string item = xml.substr(a, xml.find("</gCamItem>") + 11 - a);
    std::string todos;
    for (int i = 0; i < itens; ++i) todos += item;
    return xml.replace(a, b - a, todos);
}

// A 1-bit logo with a diagonal pattern, 200 dots wide and 60 rows high.
std::string logo() {
    constexpr std::uint32_t largura = 200, altura = 60, bytes = largura / 8;
    std::vector<std::uint8_t> linhas(bytes * altura, 0xFF);
    for (std::uint32_t y = 0; y < altura; ++y)
        for (std::uint32_t x = 0; x < largura; ++x)
            if ((x + y) % 7 < 3) linhas[y * bytes + x / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
    auto bmp = grava_bmp_mono(largura, altura, linhas.data(), bytes);
    return bmp ? std::string(bmp->begin(), bmp->end()) : std::string();
}

std::map<std::string, std::string> le_digests(const std::string& texto) {
    std::map<std::string, std::string> m;
    std::istringstream in(texto);
    std::string nome, valor;
    while (in >> nome >> valor) m[nome] = valor;
    return m;
}

TEST(ReciboBytes, DigestsFixosEUmRenderIgualAosSeparados) {
    kit::PastaTemporaria pasta;
    const std::string comLogo = pasta / "logotipo.bmp";
    kit::escreve_arquivo(comLogo, logo());
    std::shared_ptr<MotorLayout> motor = motor_layout_padrao();

    std::string obtidos;
    for (int itens : {1, 10, 100}) {
        for (bool comLogotipo : {false, true}) {
            SCOPED_TRACE(std::to_string(itens) + (comLogotipo ? " items, logo" : " items"));
            const std::string nome = std::to_string(itens) + (comLogotipo ? "-logo" : "");
            OpcoesRecibo opcoes;
            opcoes.caminhoLogotipo = comLogotipo ? comLogo : pasta / "sem_logo.bmp";
            auto contexto = interpreta_recibo(MODELO_DE, de_com_itens(itens), opcoes);
            const std::string& saida = contexto->saida();

            // The print manager's road: one render for the picture and
            // the command list.
            TrabalhoImpressao trabalho;
            trabalho.saida.assign(saida.begin(), saida.end());
            motor->renderiza(trabalho);
            ASSERT_FALSE(trabalho.imagemBmp.empty());

            // The separate renders.
            ContextLayout figura;
            figura.defineTextoLatin1(true);
            figura.insere(saida);
            figura.geraBitmap();
            ASSERT_TRUE(figura.imagemBmp());
            EXPECT_EQ(trabalho.imagemBmp, std::string(figura.imagemBmp()->begin(), figura.imagemBmp()->end()));
            ContextLayout comandos;
            comandos.defineTextoLatin1(true);
            comandos.insere(saida);
            comandos.geraBitmapsComandos();
            EXPECT_EQ(trabalho.comandos, comandos.comandos());

            const std::optional<std::string> pdf = gera_pdf_bmp(
                reinterpret_cast<const std::uint8_t*>(trabalho.imagemBmp.data()), trabalho.imagemBmp.size());
            ASSERT_TRUE(pdf);
            std::string lista;
            for (const std::string& c : trabalho.comandos) lista += digest(c);
            obtidos += nome + "-escpos " + digest(saida) + "\n";
            obtidos += nome + "-bmp " + digest(trabalho.imagemBmp) + "\n";
            obtidos += nome + "-comandos " + digest(lista) + "\n";
            obtidos += nome + "-pdf " + digest(*pdf) + "\n";
        }
    }
    // Every font setting the renderer draws: sizes, emphasis, underline,
    // the condensed font, justification and Latin-1 glyphs.
    std::string fontes;
    for (int modo : {0x00, 0x01, 0x08, 0x80, 0x88, 0x10, 0x20, 0x30, 0x39})
        for (int alinhamento : {0, 1, 2})
            fontes += std::string("\x1B!") + static_cast<char>(modo) + "\x1B" "a" + static_cast<char>(alinhamento) +
                      "Total \xC1\xE9\xF1 0123456789 #%&@ {}[]\n";
    for (int tamanho : {0x11, 0x22, 0x07, 0x70})
        fontes += std::string("\x1B@\x1D!") + static_cast<char>(tamanho) + "\x1B-\x02Wg|\x1B" "E\x01Wg|\n";
    ContextLayout texto;
    texto.defineTextoLatin1(true);
    texto.insere(fontes);
    texto.geraBitmap();
    ASSERT_TRUE(texto.imagemBmp());
    obtidos += "fontes-bmp " +
               digest(std::string_view(reinterpret_cast<const char*>(texto.imagemBmp()->data()), texto.imagemBmp()->size())) +
               "\n";

    const std::string caminho = kit::caminho_fixture("recibo/digests_recibo.txt");
    if (std::getenv("ZFW_REGRAVA_DOURADOS") != nullptr) kit::escreve_arquivo(caminho, obtidos);
    const auto esperados = le_digests(kit::le_arquivo(caminho));
    const auto vistos = le_digests(obtidos);
    ASSERT_EQ(esperados.size(), 25u);
    for (const auto& [nome, valor] : esperados) EXPECT_EQ(vistos.count(nome) ? vistos.at(nome) : "", valor) << nome;
}

}  // namespace
