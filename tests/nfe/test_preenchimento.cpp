// The fill step: numbering, environment, contingency data and technician.
#include "ambiente_nfe.h"

#include <gtest/gtest.h>

#include <string>

using namespace teste_nfe;

namespace {

// Removes everything from the first abre through the first fecha found after it, both included:
// sem("a<X>b</X>c", "<X>", "</X>") gives "ac". When abre is absent, the test records a failure and
// the text comes back unchanged.
std::string sem(std::string texto, const std::string& abre, const std::string& fecha) {
    auto i = texto.find(abre), f = texto.find(fecha, i);
    EXPECT_NE(i, std::string::npos) << abre;
    if (i != std::string::npos) texto.erase(i, f + fecha.size() - i);
    return texto;
}

class Preenchimento : public ::testing::Test {
protected:
    // Reads a child of ide by local name, so the NF-e namespace does not matter. A null result
    // becomes "<ausente>": this keeps std::string from being built from a null pointer and makes a
    // failed comparison print a readable value.
    std::string ide(DocumentoXML& d, const char* nome) {
        const char* v = d.pegaValor("//*[local-name()='ide']/*[local-name()='%s']", nome);
        return v ? v : "<ausente>";
    }
    AmbienteNFe ambiente;
    // A POSIX zone three hours west of UTC, so the fixed clock's 15:30 UTC reads as 12:30-03:00 in
    // document dates.
    kit::FusoHorario fuso{"<-03>3"};
    kit::RelogioFalso relogio{kit::hora_utc(2025, 7, 20, 15, 30, 0)};
};

}  // namespace

// Each case loads a document whose serie and tpAmb carry a leading zero. With AUTO_INCREMENTO
// absent or 1, the fill step rewrites them to "1" and "2". With 0, it leaves "01" and "02".
TEST_F(Preenchimento, IncrementoReescreveSerieEAmbiente) {
    struct Caso {
        const char* incremento;  // AUTO_INCREMENTO, nullptr: absent (1)
        const char* serie;
        const char* tpAmb;
    } casos[] = {{nullptr, "1", "2"}, {"1", "1", "2"}, {"0", "01", "02"}};
    for (const Caso& c : casos) {
        // Each case starts from a reset environment so the previous case's AUTO_INCREMENTO does
        // not carry over; the SP configuration is then added again.
        AmbienteNFe::limpa();
        configuracaoGlobal().adicionaConfiguracaoUF(ambiente.sp());
        if (c.incremento) AmbienteNFe::ajusta("AUTO_INCREMENTO", c.incremento);
        DocumentoXML d;
        d.carregaDocumento(std::string_view(
            troca(troca(nfe_convertida(), "<serie>1</serie>", "<serie>01</serie>"), "<tpAmb>2</tpAmb>", "<tpAmb>02</tpAmb>")));
        NFCe b;
        EXPECT_EQ(b.preencheDadosNF(d, 1), 1);
        EXPECT_EQ(ide(d, "serie"), c.serie) << (c.incremento ? c.incremento : "-");
        EXPECT_EQ(ide(d, "tpAmb"), c.tpAmb);
        EXPECT_EQ(ide(d, "nNF"), "123");  // no numbering record: the caller's number stands
        EXPECT_TRUE(b.preenchido());
        EXPECT_EQ(b.serieDocumento(), 1u);
        EXPECT_EQ(b.codigoErro(), 0u);
    }
}

// Return codes of the fill step: -1 with no cUF, -1 with cUF 41 in place of 35, and then 0 plus a
// log line when AUTO_RELLENAR is 0.
TEST_F(Preenchimento, NadaAFazerOuSemEstado) {
    DocumentoXML semUF;
    semUF.carregaDocumento(std::string_view(troca(nfe_convertida(), "<cUF>35</cUF>", "")));
    NFCe b;
    EXPECT_EQ(b.preencheDadosNF(semUF, 1), -1);
    DocumentoXML outroEstado;
    outroEstado.carregaDocumento(std::string_view(troca(nfe_convertida(), "<cUF>35</cUF>", "<cUF>41</cUF>")));
    EXPECT_EQ(b.preencheDadosNF(outroEstado, 1), -1);
    AmbienteNFe::ajusta("AUTO_RELLENAR", "0");
    // Created before the call so that novos() holds only the lines written after it.
    kit::LogCapturado log;
    DocumentoXML d;
    d.carregaDocumento(std::string_view(nfe_convertida()));
    EXPECT_EQ(b.preencheDadosNF(d, 1), 0);
    EXPECT_NE(log.novos().find("preencheDadosNF : nada"), std::string::npos);
}

TEST_F(Preenchimento, RegistroDeNumeracaoNumeraEGrava) {
    auto numeracao = std::make_unique<NumeracaoNF>();
    numeracao->numero = 456;
    numeracao->ruc = "11222333000181";
    numeracao->serie = "1";
    numeracao->tipoDocumento = "65";
    DocumentoNFCe d;
    d.carrega(envio());
    d.nfDoc()->defineNumeracao(std::move(numeracao));
    d.emite();
    ASSERT_EQ(d.codigoResultado, 0u) << d.mensagemResultado;
    EXPECT_EQ(ide(*d.xmlNFe(), "nNF"), "456");
    EXPECT_EQ(d.nfDoc()->numeroDocumento(), 456u);
    // In the 44-digit access key, 2 digits of cUF, 4 of year and month, 14 of CNPJ, 2 of model and
    // 3 of series put nNF at offset 25, padded to 9 digits: 456 gives 000000456.
    EXPECT_EQ(d.nfDoc()->obtemChave().substr(25, 9), "000000456");
    EXPECT_TRUE(d.nfDoc()->numeroGravado());
}

TEST_F(Preenchimento, ContingenciaDoEstadoDaDhContEXJust) {
    AmbienteNFe::ajusta("CONTINGENCIA_XJUST", "Sem rede & sem link");
    ambiente.sp()->inicioContingencia();
    // Contingency starts at 15:30 UTC and the clock then moves 600 seconds, yet dhCont must still
    // be the start time, 12:30-03:00. The justification carries an ampersand, so its escaping must
    // survive the write.
    relogio.avanca(600);
    DocumentoNFCe d;
    d.carrega(envio());
    d.emite();
    ASSERT_EQ(d.codigoResultado, 0u) << d.mensagemResultado;
    DocumentoXML& nfe = *d.xmlNFe();
    EXPECT_EQ(ide(nfe, "tpEmis"), "9");
    EXPECT_EQ(ide(nfe, "dhCont"), "2025-07-20T12:30:00-03:00");
    EXPECT_EQ(ide(nfe, "xJust"), "Sem rede & sem link");
    // In the layout's order: right after verProc.
    EXPECT_STREQ(nfe.pegaValor("//*[local-name()='verProc']/following-sibling::*[1]"), "2025-07-20T12:30:00-03:00");
    // Offset 34 of the key, right after the 9 digits of nNF, is tpEmis, so it must follow the
    // contingency's 9.
    EXPECT_EQ(d.nfDoc()->obtemChave().substr(34, 1), "9");
    EXPECT_EQ(divide_texto(nfe.pegaValor("//*[local-name()='qrCode']"), "|").size(), 8u);
}

TEST_F(Preenchimento, ResponsavelTecnicoDoRegistro) {
    ambiente.sp()->alteraDados([](DadosUF& x) {
        RespTecnico r;
        // Pipe-separated record; both cases expect idCSRT 01 and the hash field from it, and the
        // second case also expects its xContato.
        r.define("11222333000181|Contato|rt@example.com|1144445555|01|aGFzaA==");
        x.respTecnico = r;
    });
    struct Caso {
        std::string envio;
        const char* xContato;
        const char* idCSRT;
    } casos[] = {
        {envio(), "Suporte Tecnico", "01"},                               // kept, missing children added
        {sem(envio(), "<RespTecnico>", "</RespTecnico>"), "Contato", "01"}, // the whole group from the record
    };
    for (const Caso& c : casos) {
        DocumentoNFCe d;
        d.carrega(c.envio);
        d.emite();
        ASSERT_EQ(d.codigoResultado, 0u) << d.mensagemResultado;
        DocumentoXML& nfe = *d.xmlNFe();
        EXPECT_STREQ(nfe.pegaValor("//*[local-name()='infRespTec']/*[local-name()='xContato']"), c.xContato);
        EXPECT_STREQ(nfe.pegaValor("//*[local-name()='infRespTec']/*[local-name()='idCSRT']"), c.idCSRT);
        EXPECT_STREQ(nfe.pegaValor("//*[local-name()='infRespTec']/*[local-name()='hashCSRT']"), "aGFzaA==");
    }
}
