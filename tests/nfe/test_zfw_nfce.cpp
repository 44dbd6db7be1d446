// "zfw nfce" run as a program on the golden Envio fixture.
#include "ambiente_nfe.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using kit::Execucao;

Execucao zfw(const std::string& argumentos) {
    return kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' " + argumentos + " 2>/dev/null");
}

std::string linha(const std::string& saida, const std::string& prefixo) {
    auto i = saida.find("\n" + prefixo);
    if (i == std::string::npos) return "";
    i += 1 + prefixo.size();
    return saida.substr(i, saida.find('\n', i) - i);
}

}  // namespace

TEST(ZfwNFCe, FixtureDouradaViraNFeComChaveEQR) {
    kit::RegistroTemporario registro;
    kit::PastaTemporaria base;
    kit::escreve_arquivo(base / "configura.xml", kit::fixture("nfe/configura.xml"));
    Execucao e = zfw("nfce --base '" + base.caminho() + "' '" + kit::caminho_fixture("nfe/envio_nfce.xml") + "'");
    ASSERT_EQ(e.codigo, 0) << e.saida;
    EXPECT_EQ(linha(e.saida, "chave="), "35240311222333000181650010000001231000012345");
    EXPECT_EQ(linha(e.saida, "qrcode="),
              "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode?p=35240311222333000181650010000001231000012345"
              "|2|2|1|8e95b9b95aa94510b0e4bd0af50d0d8153a511aa");
    const std::string xml = e.saida.substr(0, e.saida.find("\nchave="));
    DocumentoXML d;
    ASSERT_EQ(d.carregaDocumento(std::string_view(xml)), 1) << xml;
    // Signed (the skeleton put back), it is schema-valid.
    DocumentoXML convertida;
    convertida.carregaDocumento(std::string_view(teste_nfe::nfe_convertida()));
    xmlAddChild(xmlDocGetRootElement(d.documento()),
                xmlDocCopyNode(convertida.pegaNo("//*[local-name()='Signature']"), d.documento(), 1));
    std::string erros;
    EXPECT_EQ(teste_nfe::valida_oficial(d.documento(), &erros), 0) << erros;
}

TEST(ZfwNFCe, RejeicaoEUso) {
    kit::RegistroTemporario registro;
    kit::PastaTemporaria base;
    // No record for the state: no QR, so the document is not issued.
    Execucao e = zfw("nfce --base '" + base.caminho() + "' '" + kit::caminho_fixture("nfe/envio_nfce.xml") + "'");
    EXPECT_EQ(e.codigo, 1);
    EXPECT_EQ(e.saida, "rejeicao=999 Rejeição: Erro não catalogado\n");
    // And its one line on standard error.
    EXPECT_EQ(kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' nfce --base '" + base.caminho() + "' '" +
                           kit::caminho_fixture("nfe/envio_nfce.xml") + "' 2>&1 >/dev/null")
                  .saida,
              "zfw: documento recusado: 999 Rejeição: Erro não catalogado\n");
    EXPECT_EQ(zfw("nfce").codigo, 2);
    EXPECT_EQ(zfw("nfce --base '" + base.caminho() + "' '" + base.caminho() + "/nada.xml'").codigo, 1);
}
