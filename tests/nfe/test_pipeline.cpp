// The NFC-e document and its pipeline, end to end.
#include "ambiente_nfe.h"

#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <string>

using namespace teste_nfe;

namespace {

// The 44-digit key the fixture Envio must produce under this fixture's zone and clock.
const std::string CHAVE = "35240311222333000181650010000001231000012345";
const std::string QR = "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode?p=" + CHAVE +
                       "|2|2|1|8e95b9b95aa94510b0e4bd0af50d0d8153a511aa";

// Each test gets its own environment, a fixed zone and a fixed clock, so keys and dates do not
// depend on the machine.
class Pipeline : public ::testing::Test {
protected:
    AmbienteNFe ambiente;
    // POSIX TZ string: a zone named -03, three hours west of UTC.
    kit::FusoHorario fuso{"<-03>3"};
    kit::RelogioFalso relogio{kit::hora_utc(2025, 7, 20, 15, 30, 0)};
};

// Serialises the whole tree, giving an empty string when libxml returns no buffer, and frees the
// buffer. Comparing two dumps compares two trees.
std::string despejo(xmlDocPtr documento) {
    xmlChar* memoria = nullptr;
    int tamanho = 0;
    xmlDocDumpMemory(documento, &memoria, &tamanho);
    std::string texto(memoria != nullptr ? reinterpret_cast<const char*>(memoria) : "", tamanho > 0 ? tamanho : 0);
    xmlFree(memoria);
    return texto;
}

}  // namespace

// Loading classifies the Envio as an NFC-e, and emite builds the NF-e with result code 0. The name
// becomes the bare key, with state 35, key group 2 and emission mode 1.
TEST_F(Pipeline, EnvioViraNFeComChaveEQR) {
    cria_diretorio(ambiente.base() / "debug");
    DocumentoNFCe d;
    EXPECT_EQ(d.carrega(envio()), 1);
    EXPECT_EQ(d.tipo, DocumentoNFCe::TIPO_NFCE);
    d.novo = true;
    d.emite();
    EXPECT_EQ(d.codigoResultado, 0u) << d.mensagemResultado;
    ASSERT_NE(d.xmlNFe(), nullptr);
    EXPECT_EQ(d.nome, CHAVE);
    EXPECT_EQ(d.uf, "35");
    EXPECT_EQ(d.chaveGrupo, 2u);
    EXPECT_EQ(d.modoEmissao, 1u);
    DocumentoXML& nfe = *d.xmlNFe();
    const std::string id = nfe.pegaValor("//*[local-name()='infNFe']/@Id");
    ASSERT_EQ(id.size(), 47u);
    EXPECT_EQ(id, "NFe" + CHAVE);
    // Id characters 3 to 45 are the 43 digits before the check digit, which must be the last
    // character.
    EXPECT_EQ(digito_chave_nfe(id.substr(3, 43)), id.back() - '0');
    EXPECT_STREQ(nfe.pegaValor("//*[local-name()='qrCode']"), QR.c_str());
    // The empty signature skeleton is gone.
    EXPECT_EQ(nfe.pegaNo("//*[local-name()='Signature']"), nullptr);
    // The debug copy is the trimmed text, readable and writable by the owner only.
    EXPECT_EQ(kit::le_arquivo(ambiente.base() / "debug/ultimoDocNFCe.xml"), apara(nfe.texto()));
    // It holds the buyer's data.
    EXPECT_EQ(kit::permissao(ambiente.base() / "debug/ultimoDocNFCe.xml"), 0600u);

    // Signed (here: the skeleton put back), the document is schema-valid.
    DocumentoXML convertida;
    // emite removed the signature skeleton, so a copy from the converted fixture is attached to
    // the root before schema validation.
    convertida.carregaDocumento(std::string_view(nfe_convertida()));
    xmlNodePtr assinatura = xmlDocCopyNode(convertida.pegaNo("//*[local-name()='Signature']"), nfe.documento(), 1);
    xmlAddChild(xmlDocGetRootElement(nfe.documento()), assinatura);
    std::string erros;
    EXPECT_EQ(valida_oficial(nfe.documento(), &erros), 0) << erros;

    // The emission date comes from the Envio's dhEmi, 2024-03 at 10h, not from the 2025 fake
    // clock.
    DataHora* dh = d.dataEmissao();
    EXPECT_EQ(dh->ano, 2024);
    EXPECT_EQ(dh->mes, 3);
    EXPECT_EQ(dh->hora, 10);
}

// A second emite reuses the built document: the same pointer and code 0.
TEST_F(Pipeline, SegundoEmiteNaoRefaz) {
    DocumentoNFCe d;
    d.carrega(envio());
    d.emite();
    DocumentoXML* primeiro = d.xmlNFe();
    ASSERT_NE(primeiro, nullptr);
    d.emite();
    EXPECT_EQ(d.xmlNFe(), primeiro);
    EXPECT_EQ(d.codigoResultado, 0u);
}

// Each case refuses the document and leaves no NF-e, but produces an error receipt carrying the
// code and message. The codes are 103 for an expired certificate, 464 for no CSC, 236 for a
// one-digit cUF and 237 for a bad CPF check digit. A 4.0 version, an nfeProc root or model NFe
// each give 999.
TEST_F(Pipeline, Rejeicoes) {
    struct Caso {
        const char* nome;
        std::string texto;
        bool certificado;
        bool semCSC;
        std::uint32_t codigo;
        const char* mensagem;
    } casos[] = {
        {"certificado vencido", envio(), false, false, 103, "Rejeição: Data de validade do certificado está expirada"},
        {"sem CSC", envio(), true, true, 464, ""},
        {"versao 4.0", troca(envio(), "<Versao>4.00</Versao>", "<Versao>4.0</Versao>"), true, false, 999,
         "Rejeição: Erro não catalogado"},
        {"cUF de um digito", troca(envio(), "<cUF>35</cUF>", "<cUF>3</cUF>"), true, false, 236, ""},
        {"nfeProc", "<nfeProc><NFe/></nfeProc>", true, false, 999, "Rejeição: Erro não catalogado"},
        {"outro modelo", troca(envio(), "<ModeloDocumento>NFCe<", "<ModeloDocumento>NFe<"), true, false, 999,
         "Rejeição: Erro não catalogado"},
        {"CPF invalido", troca(envio(), "<CPF_dest>52998224725", "<CPF_dest>52998224726"), true, false, 237,
         "Rejeição: CPF do destinatário inválido"},
    };
    for (const Caso& c : casos) {
        // The certificate check and the CSC are set again for each case, so no case inherits the
        // previous one's state.
        NFCe::defineValidadeCertificado([&c](const std::string&) { return c.certificado; });
        ambiente.sp()->alteraDados([&c](DadosUF& d) { d.CSC = c.semCSC ? "" : "0123456789"; });
        DocumentoNFCe d;
        d.carrega(c.texto);
        d.emite();
        EXPECT_EQ(d.codigoResultado, c.codigo) << c.nome;
        EXPECT_EQ(d.mensagemResultado, c.mensagem) << c.nome;
        EXPECT_EQ(d.xmlNFe(), nullptr) << c.nome;
        auto recibo = d.reciboErro();
        ASSERT_NE(recibo, nullptr) << c.nome;
        ASSERT_NE(recibo->documentoXML, nullptr);
        EXPECT_EQ(std::string(recibo->documentoXML->pegaValor("//SitCodigo")), std::to_string(c.codigo)) << c.nome;
        EXPECT_EQ(std::string(recibo->documentoXML->pegaValor("//SitDescricao")), c.mensagem) << c.nome;
        // The loaded document is left as loaded: its tree is its text's.
        DocumentoXML* entrada = d.nfDoc()->documentoEntrada();
        ASSERT_NE(entrada, nullptr) << c.nome;
        ASSERT_NE(entrada->documento(), nullptr) << c.nome;
        DocumentoXML lido;
        ASSERT_EQ(lido.carregaDocumento(std::string_view(entrada->texto())), 1) << c.nome;
        // Reparsing the stored text and comparing dumps shows the refused run left the input tree
        // exactly as its text.
        EXPECT_EQ(despejo(entrada->documento()), despejo(lido.documento())) << c.nome;
    }
}

// A road refused late (after the fill) can be run again once the cause is
// mended, and gives the document a first clean run gives.
TEST_F(Pipeline, NovaTentativaDepoisDeRecusa) {
    DocumentoNFCe pronto;
    pronto.carrega(envio());
    pronto.emite();
    ASSERT_NE(pronto.xmlNFe(), nullptr);

    // Without a CSC the refusal comes after the fill; restoring it and releasing the fill lets
    // documentoNFCe run again. The result must equal the clean run, input text included.
    ambiente.sp()->alteraDados([](DadosUF& d) { d.CSC = ""; });
    DocumentoNFCe d;
    d.carrega(envio());
    d.emite();
    ASSERT_EQ(d.codigoResultado, 464u);
    ambiente.sp()->alteraDados([](DadosUF& d) { d.CSC = "0123456789"; });
    NFCe& b = *d.nfDoc();
    b.liberaPreenchimento();
    DocumentoXML* nfe = b.documentoNFCe();
    ASSERT_NE(nfe, nullptr) << b.codigoErro();
    EXPECT_EQ(nfe->texto(), pronto.xmlNFe()->texto());
    EXPECT_EQ(b.documentoEntrada()->texto(), pronto.nfDoc()->documentoEntrada()->texto());
}

// There is no receipt before emite has a result. After a CSC refusal the receipt carries the model
// and the bare key, with number and serie as 0.
TEST_F(Pipeline, ReciboSemResultadoEReciboComFatosDoConstrutor) {
    DocumentoNFCe d;
    d.carrega(envio());
    EXPECT_EQ(d.reciboErro(), nullptr);
    ambiente.sp()->alteraDados([](DadosUF& x) { x.CSC.clear(); });
    d.emite();
    auto recibo = d.reciboErro();
    ASSERT_NE(recibo, nullptr);
    // Filled but never saved: number and serie go out as 0.
    EXPECT_STREQ(recibo->documentoXML->pegaValor("//DocModelo"), "NFCe");
    EXPECT_STREQ(recibo->documentoXML->pegaValor("//DocNumero"), "0");
    EXPECT_STREQ(recibo->documentoXML->pegaValor("//DocSerie"), "0");
    EXPECT_EQ(std::string(recibo->documentoXML->pegaValor("//DocChaAcesso")), CHAVE);
}

// A Contingencia wrapper holding a built NF-e is typed by tpEmis: 1 gives TIPO_NFCE_CONTINGENCIA
// and 9 gives TIPO_NFCE_OFFLINE. It is usable right after loading, and emite hands back the input
// tree without building anything.
TEST_F(Pipeline, ContingenciaJaMontada) {
    DocumentoNFCe pronto;
    pronto.carrega(envio());
    pronto.emite();
    ASSERT_NE(pronto.xmlNFe(), nullptr);
    const std::string nfe = pronto.xmlNFe()->texto();
    for (auto [tpEmis, tipo] : {std::pair{"1", DocumentoNFCe::TIPO_NFCE_CONTINGENCIA}, std::pair{"9", DocumentoNFCe::TIPO_NFCE_OFFLINE}}) {
        DocumentoNFCe d;
        d.carrega("<Contingencia>" + troca(nfe, "<tpEmis>1</tpEmis>", std::string("<tpEmis>") + tpEmis + "</tpEmis>") +
                  "</Contingencia>");
        EXPECT_EQ(d.tipo, tipo) << tpEmis;
        ASSERT_NE(d.xmlNFe(), nullptr);
        EXPECT_EQ(d.nome, "NFe" + CHAVE);
        d.emite();
        EXPECT_EQ(d.codigoResultado, 0u);
        EXPECT_EQ(d.xmlNFe(), d.nfDoc()->documentoEntrada());
        EXPECT_EQ(d.nfDoc()->documentoNFe(), nullptr);  // nothing was built
    }
}

TEST_F(Pipeline, PendenteSaiComoFoiGuardado) {
    DocumentoNFCe pronto;
    pronto.carrega(envio());
    pronto.emite();
    ASSERT_NE(pronto.xmlNFe(), nullptr);
    // A stored document with a QR text that the fill would not compute.
    const std::string guardado = troca(pronto.xmlNFe()->texto(), "8e95b9b95aa94510b0e4bd0af50d0d8153a511aa",
                                       "0000000000000000000000000000000000000000");
    DocumentoNFCe d;
    d.carrega(guardado);
    // Marked as pending, the stored document is emitted as stored: its zeroed QR hash survives
    // emite.
    d.carregadoPendente = 1;
    EXPECT_EQ(d.documentoPendente(), nullptr);
    d.emite();
    EXPECT_EQ(d.codigoResultado, 0u);
    ASSERT_NE(d.xmlNFe(), nullptr);
    EXPECT_NE(std::string(d.xmlNFe()->pegaValor("//*[local-name()='qrCode']")).find("|0000000000"), std::string::npos);
}

// Switching to type 9, then releasing the NF-e and the fill, rebuilds the document offline with
// tpEmis 9 and the xJust text. Its QR text splits into 8 parts on "|", and key character 34
// follows the type.
TEST_F(Pipeline, ReemissaoOfflinePeloGerente) {
    DocumentoNFCe d;
    d.carrega(envio());
    d.emite();
    ASSERT_NE(d.xmlNFe(), nullptr);
    NFCe& b = *d.nfDoc();
    b.defineTipoEmissao(9);
    b.liberaDocumentoNFe();
    b.liberaPreenchimento();
    DocumentoXML* nfe = b.documentoNFCe();
    ASSERT_NE(nfe, nullptr) << b.codigoErro();
    EXPECT_STREQ(nfe->pegaValor("//*[local-name()='tpEmis']"), "9");
    EXPECT_STREQ(nfe->pegaValor("//*[local-name()='xJust']"), "Falha de comunicacao");
    const std::string qr = nfe->pegaValor("//*[local-name()='qrCode']");
    EXPECT_EQ(divide_texto(qr, "|").size(), 8u) << qr;  // the offline form
    EXPECT_EQ(b.obtemChave().substr(34, 1), "9");
}

// With all three schemas in debug, emite validates and logs the failure but still returns code 0
// and the document.
TEST_F(Pipeline, ValidacaoDeDepuracaoSoRegistraAFalha) {
    cria_diretorio(ambiente.base() / "debug");
    for (const char* nome : {"leiauteNFe_v4.00.xsd", "tiposBasico_v4.00.xsd", "xmldsig-core-schema_v1.01.xsd"})
        kit::escreve_arquivo(ambiente.base() / (std::string("debug/") + nome),
                             kit::le_arquivo(std::string(ZFW_ESQUEMAS_NFE) + "/" + nome));
    kit::LogCapturado log;
    DocumentoNFCe d;
    d.carrega(envio());
    d.emite();
    EXPECT_EQ(d.codigoResultado, 0u);
    EXPECT_NE(d.xmlNFe(), nullptr);
    const std::string linhas = log.novos();
    EXPECT_NE(linhas.find("documentoNFCe : valida"), std::string::npos);
    // Unsigned, the document lacks its Signature: one schema error, logged only.
    EXPECT_EQ(kit::ocorrencias(linhas, "Erro xml: "), 1u) << linhas;
    EXPECT_NE(linhas.find("Signature"), std::string::npos);
    EXPECT_NE(linhas.find("documentoNFCe : DETECTADA FALHA NO SCHEMA XML"), std::string::npos);
}

// A caller's NF-e is filled too: the name is the Id as loaded, while emite computes the key and QR
// that the Envio path gives.
TEST_F(Pipeline, NFeDoChamadorTambemEhPreenchida) {
    DocumentoNFCe d;
    d.carrega(nfe_convertida());
    EXPECT_EQ(d.nfDoc()->tipoRaiz(), NFCe::RAIZ_NFE);
    EXPECT_EQ(d.nfDoc()->modelo(), 65u);
    EXPECT_EQ(d.nome, "NFe35" + std::string(42, '0'));  // the Id as loaded
    d.emite();
    ASSERT_EQ(d.codigoResultado, 0u) << d.mensagemResultado;
    EXPECT_STREQ(d.xmlNFe()->pegaValor("//*[local-name()='qrCode']"), QR.c_str());
    EXPECT_EQ(d.nfDoc()->obtemChave(), CHAVE);
}

// The name and the receipt's DocChaAcesso carry the Id only when it is "NFe" plus exactly 44
// digits. An extra digit, a letter or another prefix all leave both empty.
TEST_F(Pipeline, ChaveLidaSoComoNFeE44Digitos) {
    // A finished document: its key is the holder's Id text.
    DocumentoNFCe pronto;
    pronto.carrega(envio());
    pronto.novo = true;
    pronto.emite();
    ASSERT_NE(pronto.xmlNFe(), nullptr);
    EXPECT_EQ(pronto.xmlNFe()->idDE(), "NFe" + CHAVE);
    const std::string nfe = pronto.xmlNFe()->texto();

    struct Caso {
        const char* nome;
        std::string id;
        std::string chave;  // what the name and the receipt carry
    } casos[] = {
        {"chave certa", "NFe" + CHAVE, "NFe" + CHAVE},
        {"um digito a mais", "NFe" + CHAVE + "7", ""},
        {"letra no lugar de digito", "NFe" + CHAVE.substr(0, 43) + "X", ""},
        {"sem o prefixo", "NFX" + CHAVE, ""},
    };
    for (const Caso& c : casos) {
        const std::string texto = troca(nfe, "Id=\"NFe" + CHAVE + "\"", "Id=\"" + c.id + "\"");
        DocumentoNFCe d;
        d.carrega("<Contingencia>" + texto + "</Contingencia>");
        EXPECT_EQ(d.nome, c.chave) << c.nome;
        // A result code is set by hand so reciboErro builds a receipt without running emite.
        d.codigoResultado = 999;
        auto recibo = d.reciboErro();
        ASSERT_NE(recibo, nullptr) << c.nome;
        const char* lida = recibo->documentoXML->pegaValor("//DocChaAcesso");
        EXPECT_EQ(std::string(lida != nullptr ? lida : ""), c.chave) << c.nome;
    }
}
