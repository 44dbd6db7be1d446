// Printing receipts: each receipt of a text through its print call, its
// PDF copy under "recibos", and what is never printed.
#include "core/cripto.h"
#include "document/documento.h"
#include "kit/base.h"
#include "kit/impressora_local.h"
#include "kit/kit.h"
#include "manager/gerente_documentos.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A receipt JSON of the service: its state and the DE XML.
std::string recibo(int estado, const std::string& xml) {
    return "{\"CodEstadoDocumento\":\"" + std::to_string(estado) + "\",\"XMLBase64\":\"" + base64_codifica(xml) +
           "\"}";
}

class ImpressaoRecibos : public ::testing::Test {
protected:
    void SetUp() override {
        gerente_.impressao().configuraParametro("IMPRESORA_CONFIGURACION",
                                                "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(impressora_.porta()));
    }
    std::string pdf(const std::string& nome) const { return base_ / ("recibos/" + nome + ".pdf"); }

    kit::BaseTemporaria base_;
    kit::LogCapturado log_;
    kit::ImpressoraTCP impressora_;
    GerenteDocumentos gerente_;
    const std::string xml_ = kit::fixture("golden/factura.xml");
    const std::string id_ = "01800123450001001000004222023013111234567894";
};

// A sending run's result with three documents, one of which is no
// receipt: two are printed, each with its PDF copy; state 99 is the
// consumer copy of a contingency document.
TEST_F(ImpressaoRecibos, ResultadoDeUmEnvioImprimeCadaRecibo) {
    const std::string texto = "<Retorno><DocumentosItem><Documento>" + recibo(2, xml_) +
                              "</Documento><Documento>{\"CodEstadoDocumento\":\"7\"}</Documento><Documento>" +
                              recibo(99, xml_) + "</Documento></DocumentosItem></Retorno>";
    EXPECT_EQ(imprimeDocumento(gerente_, texto.c_str()), 2);
    EXPECT_TRUE(kit::existe(pdf("DE" + id_)));
    EXPECT_TRUE(kit::existe(pdf("DE" + id_ + "-C")));
    EXPECT_EQ(kit::le_arquivo(pdf("DE" + id_)).rfind("%PDF-", 0), 0u);
    const std::string registros = log_.novos();
    std::size_t invalidos = 0;
    for (std::size_t p = registros.find("documento invalido"); p != std::string::npos;
         p = registros.find("documento invalido", p + 1))
        ++invalidos;
    EXPECT_EQ(invalidos, 1u);
    ASSERT_TRUE(impressora_.aguardaConexoesEncerradas(2));
}

// The answer of an issue: the receipts of its "ListadoDocumentos".
TEST_F(ImpressaoRecibos, RespostaDeEmissaoImprimeSeusRecibos) {
    const std::string resposta = R"({"Encabezado": {"CodMensaje" : "100", "DescMensaje" : "a <b>"},"ListadoDocumentos": [)" +
                                 recibo(2, xml_) + R"(, {"CodEstadoDocumento":"7"}]})";
    EXPECT_EQ(imprimeDocumento(gerente_, resposta.c_str()), 1);
    EXPECT_TRUE(kit::existe(pdf("DE" + id_)));
    EXPECT_EQ(imprimeDocumento(gerente_, R"({"Encabezado": {"CodMensaje" : "999", "DescMensaje" : ""}})"), 0);
    ASSERT_TRUE(impressora_.aguardaConexoesEncerradas(1));
}

// One receipt, a DE XML on its own, or the path of a file holding one.
TEST_F(ImpressaoRecibos, UmReciboUmXmlOuUmArquivo) {
    EXPECT_EQ(imprimeDocumento(gerente_, recibo(5, xml_).c_str()), 1);
    EXPECT_EQ(imprimeDocumento(gerente_, xml_.c_str()), 1);
    const std::string arquivo = base_ / "recibo.json";
    kit::escreve_arquivo(arquivo, recibo(2, xml_));
    EXPECT_EQ(imprimeDocumento(gerente_, arquivo.c_str()), 1);
    EXPECT_EQ(imprimeDocumento(gerente_, nullptr), 0);
    ASSERT_TRUE(impressora_.aguardaConexoesEncerradas(3));
}

// A document read back from the pending store, or one whose printing is
// switched off, is never printed.
TEST_F(ImpressaoRecibos, PendenteOuDesligadoNuncaImprime) {
    DocumentoRecibo pendente;
    pendente.carrega(recibo(2, xml_));
    pendente.carregadoPendente = 1;
    EXPECT_EQ(gerente_.imprimeRecibo(&pendente), 0);
    DocumentoRecibo desligado;
    desligado.carrega(recibo(2, xml_));
    desligado.imprimeRecibo = false;
    EXPECT_EQ(gerente_.imprimeRecibo(&desligado), 0);
    EXPECT_EQ(gerente_.imprimeRecibo(nullptr), 0);
    EXPECT_FALSE(kit::existe(base_ / "recibos"));
}

// The DE Id names the PDF only when it is a safe name: nothing is written
// outside "recibos".
TEST_F(ImpressaoRecibos, IdInseguroNaoViraNomeDeArquivo) {
    std::string xml = xml_;
    xml.replace(xml.find(id_), id_.size(), "../x");
    EXPECT_EQ(imprimeDocumento(gerente_, recibo(2, xml).c_str()), 1);
    EXPECT_FALSE(kit::existe(base_ / "x.pdf"));
    EXPECT_FALSE(kit::existe(base_ / "recibos/DE../x.pdf"));
    EXPECT_TRUE(kit::lista(base_ / "recibos").empty());
    ASSERT_TRUE(impressora_.aguardaConexoesEncerradas(1));
}

// The PDF copy: one that is written logs no error; one that cannot be
// written (a file stands where the "recibos" folder goes) logs the error.
TEST_F(ImpressaoRecibos, CopiaPdfGravadaSemErroEFalhaComErro) {
    const std::string erro = "copia PDF nao gravada";
    struct Caso {
        const char* nome;
        bool pastaOcupada;
        bool gravada;
    } casos[] = {{"copy written", false, true}, {"copy refused", true, false}};
    int conexoes = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        if (c.pastaOcupada) {
            kit::executa("rm -rf '" + (base_ / "recibos") + "'");
            kit::escreve_arquivo(base_ / "recibos", "not a folder");
        }
        const auto antes = log_.novos().size();
        EXPECT_EQ(imprimeDocumento(gerente_, recibo(2, xml_).c_str()), 1);
        ASSERT_TRUE(impressora_.aguardaConexoesEncerradas(++conexoes));
        const std::string registros = log_.novos().substr(antes);
        EXPECT_EQ(kit::existe(pdf("DE" + id_)), c.gravada);
        if (c.gravada) {
            EXPECT_EQ(kit::le_arquivo(pdf("DE" + id_)).rfind("%PDF-", 0), 0u);
        }
        EXPECT_EQ(registros.find(erro) != std::string::npos, !c.gravada) << registros;
    }
}

}  // namespace
