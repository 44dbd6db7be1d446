// The emission configuration: "configura.xml", per-state records, the
// responsible technician and the environment rule.
#include "core/arquivos.h"
#include "document/configuracao_emissao.h"
#include "document/sifen.h"
#include "kit/base.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The exact bytes written when only the default record exists: code "00", ident CY, and of the
// data fields only imprimirUmaViaContingencia.
const char* const PADRAO =
    "<configura_uf><UF cod=\"00\"><ident>CY</ident>"
    "<imprimirUmaViaContingencia>0</imprimirUmaViaContingencia></UF></configura_uf>";

// Sets every field the loader reads. It also holds a web_service with no endereco and an
// actividadeEconomica with no desc, which are dropped on load, as the sizes 1 and 2 checked below
// show.
const char* const COMPLETO = R"(<?xml version="1.0" encoding="UTF-8"?>
<configura_uf>
  <UF cod="1">
    <ident>PY</ident>
    <contingenciaOffline>3</contingenciaOffline>
    <imprimirUmaViaContingencia>1</imprimirUmaViaContingencia>
    <idToken>2</idToken>
    <CSC>SEGREDO-CSC-0123456789</CSC>
    <qrcode>https://ekuatia.set.gov.py/consultas/qr?a=1&amp;b=2</qrcode>
    <consultaChave>https://ekuatia.set.gov.py/consultas</consultaChave>
    <serieMin>1</serieMin>
    <serieMax>99</serieMax>
    <CSCNFCe>CSC-NFCE-9876543210</CSCNFCe>
    <idTokenNFCe>4</idTokenNFCe>
    <chaveParceiro>PARCEIRO-9999999999</chaveParceiro>
    <chaveAcesso>ACESSO-8888888888</chaveAcesso>
    <empCodigoEstablecimiento>0012</empCodigoEstablecimiento>
    <codSistemaFacturacion>1</codSistemaFacturacion>
    <numRucDigitoVerificadorEmisor>7</numRucDigitoVerificadorEmisor>
    <web_services versao="1.50">
      <web_service><nome>recepcao</nome><endereco>https://sifen.set.gov.py/de/ws</endereco></web_service>
      <web_service><nome>sem-endereco</nome></web_service>
    </web_services>
    <actividadesEconomicas>
      <actividadeEconomica><cod>46510</cod><desc>Comercio &amp; servicios</desc></actividadeEconomica>
      <actividadeEconomica><cod>47190</cod><desc>Venta al por menor</desc></actividadeEconomica>
      <actividadeEconomica><cod>sem-desc</cod></actividadeEconomica>
    </actividadesEconomicas>
    <husoFech>-03:00</husoFech>
    <codTipoRegimenEmisor>8</codTipoRegimenEmisor>
  </UF>
</configura_uf>
)";

// Members are built in declaration order, so the temporary registry and base exist before cfg_ is
// built and outlive it when the fixture is destroyed.
class ConfiguraXml : public ::testing::Test {
protected:
    std::string arquivo() const { return base_ / "configura.xml"; }
    void escreve(const std::string& texto) const { kit::escreve_arquivo(arquivo(), texto); }

    kit::RegistroTemporario registro_;
    kit::BaseTemporaria base_;
    ConfiguracaoEmissao cfg_;
};

// The file mode must be exactly 0600, owner read and write only.
TEST_F(ConfiguraXml, PadraoByteAByteEModo0600) {
    ASSERT_TRUE(cfg_.gravaConfiguracaoUF());
    EXPECT_EQ(kit::le_arquivo(arquivo()), PADRAO);
    EXPECT_EQ(kit::permissao(arquivo()), 0600u);
    EXPECT_EQ(cfg_.ultimoTextoUF(), std::optional<std::string>(PADRAO));
    // The default record.
    auto padrao = cfg_.buscaConfiguracaoUF("CY");
    ASSERT_NE(padrao, nullptr);
    EXPECT_EQ(padrao->codigo(), 0u);
    EXPECT_EQ(padrao->codigoTexto(), "00");
    // The default record has contingenciaOffline 1 even though the written file does not carry it.
    EXPECT_EQ(padrao->dados().contingenciaOffline, 1);
}

TEST_F(ConfiguraXml, CarregaTodosOsValores) {
    escreve(COMPLETO);
    // "$BASEDIR/configura.xml" reads the file that escreve wrote into the temporary base, so the
    // loader expands $BASEDIR to that directory.
    cfg_.carregaConfiguracaoUF("$BASEDIR/configura.xml");
    auto py = cfg_.buscaConfiguracaoUF("PY");
    ASSERT_NE(py, nullptr);
    // A lookup matches the ident or the numeric code with or without a leading zero. The empty
    // text and an unknown state give nullptr.
    EXPECT_EQ(cfg_.buscaConfiguracaoUF("1"), py);
    EXPECT_EQ(cfg_.buscaConfiguracaoUF("01"), py);
    EXPECT_EQ(cfg_.buscaConfiguracaoUF(""), nullptr);
    EXPECT_EQ(cfg_.buscaConfiguracaoUF("SP"), nullptr);
    EXPECT_EQ(py->codigoTexto(), "01");
    DadosUF d = py->dados();
    EXPECT_EQ(d.contingenciaOffline, 3);
    EXPECT_EQ(d.imprimirUmaViaContingencia, 1);
    EXPECT_EQ(d.idToken, 2);
    EXPECT_EQ(d.CSC, "SEGREDO-CSC-0123456789");
    EXPECT_EQ(d.qrcode, "https://ekuatia.set.gov.py/consultas/qr?a=1&b=2");
    EXPECT_EQ(d.serieMin, 1);
    EXPECT_EQ(d.serieMax, 99);
    EXPECT_EQ(d.idTokenNFCe, 4);
    EXPECT_EQ(d.chaveParceiro, std::optional<std::string>("PARCEIRO-9999999999"));
    EXPECT_EQ(d.empCodigoEstablecimiento, "001");  // cut to its width
    EXPECT_EQ(d.husoFech, "-03:00");
    EXPECT_EQ(d.codTipoRegimenEmisor, "8");
    // versao comes from the versao attribute of the enclosing web_services element.
    ASSERT_EQ(d.webServices.size(), 1u);
    EXPECT_EQ(d.webServices[0].nome, "recepcao");
    EXPECT_EQ(d.webServices[0].versao, "1.50");
    ASSERT_EQ(d.atividadesEconomicas.size(), 2u);
    EXPECT_EQ(d.atividadesEconomicas[0].descricao, std::optional<std::string>("Comercio & servicios"));
}

TEST_F(ConfiguraXml, IdaEVoltaGuardaValoresEPerdeOsNaoEscritos) {
    escreve(COMPLETO);
    cfg_.carregaConfiguracaoUF("$BASEDIR/configura.xml");
    ASSERT_TRUE(cfg_.gravaConfiguracaoUF());
    const std::string gravado = kit::le_arquivo(arquivo());
    // Web services and contingenciaOffline are not written out, so they are lost on the round
    // trip.
    EXPECT_EQ(gravado.find("web_service"), std::string::npos);
    EXPECT_EQ(gravado.find("contingenciaOffline"), std::string::npos);
    EXPECT_NE(gravado.find("<desc>Comercio &amp; servicios</desc>"), std::string::npos);
    EXPECT_NE(gravado.find("<idToken>2</idToken>"), std::string::npos);
    EXPECT_NE(gravado.find("<UF cod=\"01\"><ident>PY</ident>"), std::string::npos);

    ConfiguracaoEmissao outra;
    outra.carregaConfiguracaoUF("$BASEDIR/configura.xml");
    auto py = outra.buscaConfiguracaoUF("PY");
    ASSERT_NE(py, nullptr);
    DadosUF d = py->dados();
    DadosUF original = cfg_.buscaConfiguracaoUF("PY")->dados();
    EXPECT_EQ(d.CSC, original.CSC);
    EXPECT_EQ(d.qrcode, original.qrcode);
    EXPECT_EQ(d.CSCNFCe, original.CSCNFCe);
    EXPECT_EQ(d.chaveAcesso, original.chaveAcesso);
    EXPECT_EQ(d.atividadesEconomicas.size(), original.atividadesEconomicas.size());
    EXPECT_EQ(d.atividadesEconomicas[0].descricao, original.atividadesEconomicas[0].descricao);
    // Reloaded from the file without that element, the value is 0, not the default record's 1.
    EXPECT_EQ(d.contingenciaOffline, 0);
    EXPECT_TRUE(d.webServices.empty());
    // Writing again gives the same bytes.
    ASSERT_TRUE(outra.gravaConfiguracaoUF());
    // Writing again gives the same bytes, so the output depends only on the loaded values.
    EXPECT_EQ(kit::le_arquivo(arquivo()), gravado);
}

TEST_F(ConfiguraXml, RecarregarNaoDuplicaAtividades) {
    escreve(COMPLETO);
    cfg_.carregaConfiguracaoUF("$BASEDIR/configura.xml");
    // The same text again: nothing happens.
    cfg_.carregaConfiguracaoUF("$BASEDIR/configura.xml");
    ASSERT_EQ(cfg_.buscaConfiguracaoUF("PY")->dados().atividadesEconomicas.size(), 2u);
    // A changed file for the same state updates the record in place.
    std::string mudado = COMPLETO;
    // Both replacements keep their exact lengths: "<idToken>2" has 10 characters and "Venta al por
    // menor" has 18.
    mudado.replace(mudado.find("<idToken>2"), 10, "<idToken>5");
    mudado.replace(mudado.find("Venta al por menor"), 18, "Venta minorista");
    escreve(mudado);
    auto antes = cfg_.buscaConfiguracaoUF("PY");
    cfg_.carregaConfiguracaoUF("$BASEDIR/configura.xml");
    // The same shared record object comes back, updated in place, so anyone holding the earlier
    // pointer sees the new values.
    EXPECT_EQ(cfg_.buscaConfiguracaoUF("PY"), antes);
    DadosUF d = antes->dados();
    EXPECT_EQ(d.idToken, 5);
    // The activity list is replaced, not appended to, on reload.
    ASSERT_EQ(d.atividadesEconomicas.size(), 2u);
    EXPECT_EQ(d.atividadesEconomicas[1].descricao, std::optional<std::string>("Venta minorista"));
    // Two records: the default CY and PY.
    EXPECT_EQ(cfg_.registrosUF().size(), 2u);
}

TEST_F(ConfiguraXml, FusaoPorUfECodigo) {
    // Without "cod" (code 0): merges into the default record only when the
    // state text is the default's "CY".
    escreve("<x><UF><ident>CY</ident><idToken>9</idToken></UF>"
            "<UF cod=\"2\"><ident>CY</ident><idToken>8</idToken></UF>"
            "<UF><idToken>7</idToken></UF></x>");
    cfg_.carregaConfiguracaoUF(arquivo());
    auto registros = cfg_.registrosUF();
    ASSERT_EQ(registros.size(), 1u);
    // The second "CY" has another code and is dropped; the third keeps the
    // ident of the element before it and merges again.
    EXPECT_EQ(registros[0]->dados().idToken, 7);

    // An explicit cod="0" with another state text does not merge and adds a record.
    escreve("<x><UF cod=\"0\"><ident>SP</ident></UF></x>");
    cfg_.carregaConfiguracaoUF(arquivo());
    EXPECT_EQ(cfg_.registrosUF().size(), 2u);
}

// Each field is cut to a fixed width: qrcode to 1024, CSC to 128, husoFech to 6 ("-03:00:00"
// becomes "-03:00"). The ident "PYX" is cut to two characters, which is why the lookup by "PY"
// succeeds.
TEST_F(ConfiguraXml, ValoresLongosSaoCortados) {
    escreve("<c><UF cod=\"1\"><ident>PYX</ident><qrcode>" + std::string(1500, 'q') + "</qrcode><CSC>" +
            std::string(200, 'c') + "</CSC><husoFech>-03:00:00</husoFech></UF></c>");
    cfg_.carregaConfiguracaoUF(arquivo());
    auto py = cfg_.buscaConfiguracaoUF("PY");
    ASSERT_NE(py, nullptr);
    DadosUF d = py->dados();
    EXPECT_EQ(d.qrcode.size(), 1024u);
    EXPECT_EQ(d.CSC.size(), 128u);
    EXPECT_EQ(d.husoFech, "-03:00");
}

TEST_F(ConfiguraXml, ZerosECdata) {
    // A record can be built in code with a code and ident, and alteraDados edits its data through
    // the callback.
    auto py = std::make_shared<configuracao_uf>(1, "PY");
    py->alteraDados([](DadosUF& d) {
        d.idToken = 0;
        d.imprimirUmaViaContingencia = 0;
        d.qrcode = "<![CDATA[a<b&c]]>";
        d.consultaChave = "x < y & z";
    });
    cfg_.adicionaConfiguracaoUF(py);
    ASSERT_TRUE(cfg_.gravaConfiguracaoUF());
    // In the expected text idToken 0 is left out, imprimirUmaViaContingencia 0 is kept, and both
    // text values are written escaped.
    const std::string gravado = kit::le_arquivo(arquivo());
    // C14N writes a CDATA section as escaped text.
    EXPECT_NE(gravado.find("<UF cod=\"01\"><ident>PY</ident><qrcode>a&lt;b&amp;c</qrcode>"
                           "<consultaChave>x &lt; y &amp; z</consultaChave>"
                           "<imprimirUmaViaContingencia>0</imprimirUmaViaContingencia></UF>"),
              std::string::npos)
        << gravado;
    ConfiguracaoEmissao outra;
    outra.carregaConfiguracaoUF(arquivo());
    // Reading back decodes the escapes, so the CDATA content returns as plain text.
    EXPECT_EQ(outra.buscaConfiguracaoUF("PY")->dados().qrcode, "a<b&c");
    EXPECT_EQ(outra.buscaConfiguracaoUF("PY")->dados().consultaChave, "x < y & z");
}

// A missing file and a truncated one both leave only the default record.
TEST_F(ConfiguraXml, ArquivoInvalidoOuAusenteNaoMudaNada) {
    cfg_.carregaConfiguracaoUF(base_ / "nao-existe.xml");
    escreve("<configura_uf><UF");
    cfg_.carregaConfiguracaoUF(arquivo());
    EXPECT_EQ(cfg_.registrosUF().size(), 1u);
    // The last text read is kept even when it failed to parse.
    EXPECT_EQ(cfg_.ultimoTextoUF(), std::optional<std::string>("<configura_uf><UF"));
}

// Secrets must be absent both from the masked text and from anything logged while loading and
// writing.
TEST_F(ConfiguraXml, SegredosMascaradosNoTextoParaOLog) {
    escreve(COMPLETO);
    kit::LogCapturado log;
    cfg_.carregaConfiguracaoUF(arquivo());
    ASSERT_TRUE(cfg_.gravaConfiguracaoUF());
    const std::string mascarado = cfg_.textoMascaradoUF();
    for (const char* segredo : {"SEGREDO-CSC-0123456789", "CSC-NFCE-9876543210", "PARCEIRO-9999999999",
                                "ACESSO-8888888888"}) {
        EXPECT_EQ(mascarado.find(segredo), std::string::npos) << segredo;
        EXPECT_EQ(log.novos().find(segredo), std::string::npos) << segredo;
    }
    // A masked value keeps its first three characters, and fields that are not secrets stay as
    // they are.
    EXPECT_NE(mascarado.find("<CSC>SEG"), std::string::npos);
    EXPECT_NE(mascarado.find("<husoFech>-03:00</husoFech>"), std::string::npos);
}

TEST_F(ConfiguraXml, TecnicoResponsavelDoRegistro) {
    // Parts are split on '|'. Blanks around the whole value are trimmed (the leading space before
    // the CNPJ is gone), and an empty part leaves its field nullopt.
    ASSERT_TRUE(grava_valor_registro("respTecnico01", " 12345678000199|Fulano||+55 11 5555|| "));
    escreve(COMPLETO);
    cfg_.carregaConfiguracaoUF(arquivo());
    DadosUF d = cfg_.buscaConfiguracaoUF("PY")->dados();
    ASSERT_TRUE(d.respTecnico);
    EXPECT_EQ(d.respTecnico->CNPJ, std::optional<std::string>("12345678000199"));
    EXPECT_EQ(d.respTecnico->xContato, std::optional<std::string>("Fulano"));
    EXPECT_EQ(d.respTecnico->email, std::nullopt);
    EXPECT_EQ(d.respTecnico->fone, std::optional<std::string>("+55 11 5555"));
    EXPECT_EQ(d.respTecnico->hashCSRT, std::nullopt);
    // Never written to configura.xml.
    ASSERT_TRUE(cfg_.gravaConfiguracaoUF());
    // The technician lives only in the registry and is never written to the file.
    EXPECT_EQ(kit::le_arquivo(arquivo()).find("Fulano"), std::string::npos);
}

TEST(RespTecnico, DefinePorPartes) {
    RespTecnico t;
    t.define("a|b|c|d|e|f|g");
    // hashCSRT is taken from the sixth part, and the seventh part is not read by any check here.
    EXPECT_EQ(t.hashCSRT, std::optional<std::string>("f"));
    // Empty parts and missing parts keep what the field had.
    t.define("x||");
    EXPECT_EQ(t.CNPJ, std::optional<std::string>("x"));
    EXPECT_EQ(t.xContato, std::optional<std::string>("b"));
    EXPECT_EQ(t.fone, std::optional<std::string>("d"));
}

TEST(ConfiguracaoGlobal, UmaInstanciaQueEhOArmazemDeConfiguracoes) {
    ConfiguracaoEmissao& a = configuracaoGlobal();
    EXPECT_EQ(&a, &configuracaoGlobal());
    // configuracaoAtiva() on the global instance returns that same object through its Configuracao
    // base.
    EXPECT_EQ(&a.configuracaoAtiva(), static_cast<Configuracao*>(&a));
}

TEST(Ambiente, UmaRegraSo) {
    struct Caso {
        const char* valor;  // nullptr: absent
        std::int32_t ambiente;
        bool producao;
    };
    // An absent value counts as 2, "1" to "3" pass through, and text that is not a number gives 0.
    // Only 1 counts as production.
    const Caso casos[] = {{nullptr, 2, false}, {"1", 1, true}, {"2", 2, false}, {"3", 3, false}, {"x", 0, false}};
    for (const Caso& c : casos) {
        // The store is global, so it is cleared before each case so that an earlier AMBIENTE
        // cannot leak into the next one.
        configuracaoGlobal().limpa();
        if (c.valor) configuracaoGlobal().gravaValor("AMBIENTE", c.valor);
        EXPECT_EQ(ambiente_emissao(), c.ambiente) << (c.valor ? c.valor : "(ausente)");
        EXPECT_EQ(ambiente_producao(), c.producao) << (c.valor ? c.valor : "(ausente)");
    }
    // Cleared again so later tests do not inherit the last AMBIENTE.
    configuracaoGlobal().limpa();
}

}  // namespace
