// The DE pipeline: numbering, automatic filling, write-backs, failures and
// the re-send path. The DE XML itself is covered where it is built; here a
// small stand-in tree lets a build run to its end.
#include "test_de_ambiente.h"

#include "core/cripto.h"
#include "platform/relogio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

using teste_de::AmbienteDE;
using teste_de::factura;
using teste_de::factura_com;
using teste_de::NOME_NUMERO_FACTURA;
using teste_de::texto_em;

namespace {

class PipelineDE : public ::testing::Test {
protected:
    void SetUp() override {
        AmbienteDE::montagemSimples();
        ASSERT_TRUE(grava_valor_registro(NOME_NUMERO_FACTURA, "41"));
    }

    // A DE loaded with the text and ready for a full build.
    static std::unique_ptr<DE> novo(const std::string& texto) {
        auto de = std::make_unique<DE>();
        de->carrega(texto);
        de->preparaNovo();
        return de;
    }

    static std::string numeroArmazenado() { return pega_valor_registro(NOME_NUMERO_FACTURA).value_or("-"); }

    AmbienteDE ambiente_;
};

TEST_F(PipelineDE, FalhaDeValidacaoNaoConsomeNumero) {
    auto ruim = novo(factura_com([](json& e) { e["IdDocumento"]["CodTipoTransacion"] = "77"; }));
    EXPECT_EQ(ruim->documentoDE(1), nullptr);
    EXPECT_EQ(ruim->codigoErro(), 227u);
    EXPECT_EQ(ruim->mensagemErro(),
              std::optional<std::string>("Código del tipo de transaciones no válido para el campo CodTipoTransacion."));
    // Refused before a number was taken.
    EXPECT_EQ(ruim->numeracao(), nullptr);
    EXPECT_FALSE(ruim->numeroGravado());
    // A later call does not hand out the failed document either.
    EXPECT_EQ(ruim->documentoDE(1), nullptr);
    EXPECT_EQ(numeroArmazenado(), "41");
    // The caller's document is untouched.
    EXPECT_EQ(texto_em(*ruim->documentoOrigem(), "/EnvioPY/IdDocumento/NumDocumento"), "0000001");

    auto bom = novo(factura());
    ASSERT_NE(bom->documentoDE(1), nullptr);
    EXPECT_EQ(bom->campos().numeroTexto, "0000042");
    EXPECT_EQ(numeroArmazenado(), "42");
}

TEST_F(PipelineDE, DuasChamadasDevolvemOMesmoDocumentoENumeroUmaVez) {
    auto de = novo(factura());
    DocumentoJSON* primeiro = de->documentoDE(1);
    ASSERT_NE(primeiro, nullptr);
    EXPECT_EQ(de->documentoDE(1), primeiro);
    EXPECT_EQ(numeroArmazenado(), "42");
    // The finished text carries the XML and replaces the caller's document.
    auto xml = base64_decodifica(texto_em(*primeiro, "/XMLBase64"));
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml, *de->xml());
    EXPECT_NE(xml->find(de->cdc()), std::string::npos);
    EXPECT_EQ(de->documentoOrigem()->texto(), primeiro->texto());

    auto seguinte = novo(factura());
    ASSERT_NE(seguinte->documentoDE(1), nullptr);
    EXPECT_EQ(seguinte->campos().numeroTexto, "0000043");
}

TEST_F(PipelineDE, ReemissaoPassaAChamarSePeloNovoCdc) {
    // A document re-issued in contingency had its old key already.
    const std::string antigo = "01800123450001001000000122023013111111111113";
    auto de = novo(factura_com([&](json& e) { e["IdDocumento"]["DescCDC"] = antigo; }));
    ASSERT_EQ(de->chave(), antigo);
    ASSERT_NE(de->documentoDE(1), nullptr);
    EXPECT_EQ(de->chave(), de->cdc());
    EXPECT_EQ(texto_em(*de->documentoOrigem(), "/EnvioPY/IdDocumento/DescCDC"), de->cdc());
}

// The source of a finished build is the document as the build ended it:
// whatever the caller later does to the finished holder (through the
// pointer it got) does not reach it, nor the contingency re-issue made
// from it.
TEST_F(PipelineDE, OrigemEReemissaoFicamComODocumentoComoTerminou) {
    auto mudaReceptor = [](DocumentoJSON& d) { d.valor()["EnvioPY"]["Receptor"]["DescNombreReceptor"] = "Mudado"; };
    auto reescreve = [](DocumentoJSON& d) {
        d.valor()["EnvioPY"]["Receptor"]["DescNombreReceptor"] = "Mudado";
        d.valor()["EnvioPY"]["IdDocumento"].erase("NumCodigoSeguridad");
        d.recarrega();
    };
    auto outroTexto = [](DocumentoJSON& d) { d.carregaDocumento(R"({"Outro":{}})"); };
    struct Caso {
        const char* nome;
        std::function<void(DocumentoJSON&)> muda;
        bool consultaOrigem;  // the source is asked for before the re-issue
    };
    const Caso casos[] = {
        {"sem mudanca", [](DocumentoJSON&) {}, true},
        {"sem mudanca, origem nao consultada", [](DocumentoJSON&) {}, false},
        {"valor so lido pela referencia mutavel", [](DocumentoJSON& d) { (void)d.valor(); }, true},
        {"valor mudado", mudaReceptor, true},
        {"valor mudado, origem nao consultada", mudaReceptor, false},
        {"valor mudado e reescrito", reescreve, true},
        {"valor mudado e reescrito, origem nao consultada", reescreve, false},
        {"outro texto carregado", outroTexto, true},
        {"outro texto carregado, origem nao consultada", outroTexto, false},
    };
    std::uint32_t numero = 41;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        auto de = novo(factura());
        DocumentoJSON* final = de->documentoDE(1);
        ASSERT_NE(final, nullptr);
        EXPECT_EQ(de->campos().numeroDocumento, ++numero);
        const std::string terminado = final->texto();
        const std::string cdc = de->cdc();
        const std::string nome = texto_em(*final, "/EnvioPY/Receptor/DescNombreReceptor");
        const std::string codigo = texto_em(*final, "/EnvioPY/IdDocumento/NumCodigoSeguridad");
        c.muda(*final);
        // Asked for again, the build hands out the same holder as it stands.
        EXPECT_EQ(de->documentoDE(1), final);

        if (c.consultaOrigem) {
            const DocumentoJSON* origem = de->documentoOrigem();
            ASSERT_NE(origem, nullptr);
            EXPECT_EQ(origem->texto(), terminado);
            EXPECT_EQ(origem->valor(), json::parse(terminado));
        }

        // The re-issue numbers and names the document anew, from what
        // the first build wrote: its receiver and its security code.
        ASSERT_TRUE(de->preparaContingencia());
        DocumentoJSON* reemitido = de->documentoDE(1);
        ASSERT_NE(reemitido, nullptr) << de->codigoErro();
        EXPECT_EQ(de->campos().numeroDocumento, ++numero);
        EXPECT_EQ(texto_em(*reemitido, "/EnvioPY/IdDocumento/NumDocumento"), de->campos().numeroTexto);
        EXPECT_EQ(texto_em(*reemitido, "/EnvioPY/Receptor/DescNombreReceptor"), nome);
        EXPECT_EQ(texto_em(*reemitido, "/EnvioPY/IdDocumento/NumCodigoSeguridad"), codigo);
        EXPECT_NE(de->cdc(), cdc);
        EXPECT_EQ(texto_em(*reemitido, "/EnvioPY/IdDocumento/DescCDC"), de->cdc());
        EXPECT_EQ(de->documentoOrigem()->texto(), reemitido->texto());
    }
    EXPECT_EQ(numeroArmazenado(), std::to_string(numero));
}

// A build that does not finish gives the source back as the caller sent
// it, wherever it stopped; so does the re-send path, whose finished
// document is another text.
TEST_F(PipelineDE, OrigemVoltaAoTextoDoChamadorQuandoNaoTermina) {
    json reenvio = json::parse(factura());
    reenvio["XMLBase64"] = base64_codifica(
        "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\"><DE Id=\"X\"/><gCamFuFD/></rDE>");
    struct Caso {
        const char* nome;
        std::string texto;
        bool novo;
        bool montaXml;
        bool terminado;  // a finished document is handed out
    };
    const Caso casos[] = {
        {"validacao", factura_com([](json& e) { e["IdDocumento"]["CodTipoTransacion"] = "77"; }), true, true, false},
        {"versao", R"({"EnvioPY":{"IdDocumento":{"NumVersion":"140"}}})", true, true, false},
        {"texto que nao e JSON", "{ruim", true, true, false},
        {"XML", factura(), true, false, false},
        {"reenvio", reenvio.dump(), false, true, true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        if (c.montaXml) {
            AmbienteDE::montagemSimples();
        } else {
            DE::defineMontagemXML([](DE&, RegistroEnvioPY&, XmlMontador&) { return false; });
        }
        DE de;
        de.carrega(c.texto);
        if (c.novo) de.preparaNovo();
        DocumentoJSON* final = de.documentoDE(1);
        EXPECT_EQ(final != nullptr, c.terminado) << de.codigoErro();
        const DocumentoJSON* origem = de.documentoOrigem();
        ASSERT_NE(origem, nullptr);
        EXPECT_EQ(origem->texto(), c.texto);
        DocumentoJSON lido;
        lido.carregaDocumento(c.texto.c_str());
        EXPECT_EQ(origem->valor(), std::as_const(lido).valor());
        if (final != nullptr) {
            EXPECT_NE(final->texto(), c.texto);
        }
    }
    EXPECT_EQ(numeroArmazenado(), "41");
}

TEST_F(PipelineDE, SemIncrementarNaoNumera) {
    auto de = novo(factura());
    ASSERT_NE(de->documentoDE(0), nullptr);
    EXPECT_EQ(de->campos().numeroTexto, "0000001");
    EXPECT_EQ(de->numeracao(), nullptr);
    EXPECT_EQ(numeroArmazenado(), "41");
}

TEST_F(PipelineDE, SemXmlTerminaCom999) {
    DE::defineMontagemXML([](DE&, RegistroEnvioPY&, XmlMontador&) { return false; });
    auto de = novo(factura());
    EXPECT_EQ(de->documentoDE(1), nullptr);
    EXPECT_EQ(de->codigoErro(), 999u);
    EXPECT_EQ(de->mensagemErro(),
              std::optional<std::string>("No fue posible validar las descripciones auxiliares del documentos. "
                                         "No se pudo construir el XML del documento."));
    EXPECT_EQ(numeroArmazenado(), "41");
}

TEST_F(PipelineDE, ExcecaoNaConversaoDa999) {
    DE::defineMontagemXML([](DE&, RegistroEnvioPY&, XmlMontador&) -> bool { throw std::runtime_error("falha"); });
    auto de = novo(factura());
    EXPECT_EQ(de->documentoDE(1), nullptr);
    EXPECT_EQ(de->codigoErro(), 999u);
    EXPECT_NE(ambiente_.log().novos().find("Erro: Falha ao gerar XML layout SÍFEN: 999"), std::string::npos);
}

TEST_F(PipelineDE, SemOrigemNadaAcontece) {
    DE de;
    EXPECT_EQ(de.documentoDE(1), nullptr);
    EXPECT_EQ(de.codigoErro(), 0u);
    // The document classes then report 999 and its message; asking for
    // them changes nothing.
    EXPECT_EQ(de.codigoEfetivo(), 999u);
    EXPECT_EQ(de.mensagemErro(),
              std::optional<std::string>("No fue posible validar las descripciones auxiliares del documentos."));
    EXPECT_EQ(de.codigoErro(), 0u);
}

TEST_F(PipelineDE, SemRegistroPYFalhaAntesDeNumerar) {
    configuracaoGlobal().reiniciaConfiguracaoUF();
    auto de = novo(factura());
    EXPECT_EQ(de->documentoDE(1), nullptr);
    EXPECT_EQ(de->codigoErro(), 999u);
    EXPECT_EQ(de->numeracao(), nullptr);
    EXPECT_NE(ambiente_.log().novos().find("configuracao da UF PY nao encontrada"), std::string::npos);
}

TEST_F(PipelineDE, RucDoEmissorOuDaConfiguracao) {
    // Neither the document nor the settings: refused before numbering.
    auto sem = novo(factura_com([](json& e) { e["Emisor"].erase("NumRUCEmisor"); }));
    EXPECT_EQ(sem->documentoDE(1), nullptr);
    EXPECT_EQ(sem->codigoErro(), 999u);
    EXPECT_EQ(sem->numeracao(), nullptr);
    EXPECT_NE(ambiente_.log().novos().find("RUC do emissor ausente"), std::string::npos);

    // From the setting RUC, written back into the document.
    configuracaoGlobal().gravaValor("RUC", "80012345");
    auto de = novo(factura_com([](json& e) { e["Emisor"].erase("NumRUCEmisor"); }));
    DocumentoJSON* final = de->documentoDE(1);
    ASSERT_NE(final, nullptr) << de->codigoErro();
    EXPECT_EQ(texto_em(*final, "/EnvioPY/Emisor/NumRUCEmisor"), "80012345");
    EXPECT_EQ(de->campos().ruc, "80012345");
    EXPECT_EQ(de->campos().numeroTexto, "0000042");
}

TEST_F(PipelineDE, CodigosDoChamadorNuncaChegamAoNomeDoValor) {
    const char* ruins[][2] = {{"CodEstablecimiento", "../"}, {"CodPuntoExpedicion", "0/1"}, {"CodEstablecimiento", "a b"}};
    for (const auto& r : ruins) {
        auto de = novo(factura_com([&r](json& e) { e["IdDocumento"][r[0]] = r[1]; }));
        EXPECT_EQ(de->documentoDE(1), nullptr) << r[0];
        EXPECT_EQ(de->codigoErro(), 999u);
        EXPECT_EQ(de->numeracao(), nullptr);
    }
    // Nothing but the reference value was written to the store or the base.
    EXPECT_EQ(numeroArmazenado(), "41");
    for (const std::string& nome : kit::lista(ambiente_.base().caminho()))
        EXPECT_EQ(nome.find("zfwreg_"), std::string::npos) << nome;
}

TEST_F(PipelineDE, PreenchimentoEEscritas) {
    kit::FusoHorario fuso("UTC");
    kit::RelogioFalso relogio(kit::hora_local(2024, 5, 6, 7, 8, 9));
    auto de = novo(factura_com([](json& e) {
        e["IdDocumento"].erase("FechEmision");  // absent: now
        e["IdDocumento"].erase("CodEstablecimiento");
        e["IdDocumento"]["DescSerie"] = "AB";
        e["Emisor"].erase("CodTipoContribuyenteEmisor");
        e["Emisor"].erase("NumRucDigitoVerificadorEmisor");
        e["Totales"].erase("MonDescuento");
    }));
    DocumentoJSON* final = de->documentoDE(1);
    ASSERT_NE(final, nullptr) << de->codigoErro();
    EXPECT_EQ(de->campos().dataEmissao, "2024-05-06T07:08:09");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/FechEmision"), "2024-05-06T07:08:09");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/FechFirma"), "2024-05-06T07:08:09");
    // From the "PY" record.
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/CodEstablecimiento"), "001");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/Emisor/NumRucDigitoVerificadorEmisor"), "0");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/Emisor/CodTipoContribuyenteEmisor"), "2");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/Totales/MonDescuento"), "0.00000000");
    EXPECT_EQ(texto_em(*final, "/EnvioPY/IdDocumento/DescSerie"), "AB");
    EXPECT_EQ(de->campos().serieDocumento, "AB");
    // A new serie starts at the requested number.
    EXPECT_EQ(de->campos().numeroTexto, "0000001");
    EXPECT_EQ(de->campos().modoEmissao, 1u);
}

// The number is taken once the rest of the document is made and put where
// a provisional one stood: the XML, the CDC and the QR are byte for byte
// those of a document made with that number from the start (the real tree
// builder), whether the number fits in place or a serie that moved on
// makes the XML again.
TEST_F(PipelineDE, NumeroTomadoPorUltimoDaOMesmoDocumento) {
    DE::defineMontagemXML({});
    const struct {
        const char* caso;
        const char* armazenado;
        const char* serie;
        bool refeito;
    } casos[] = {{"the number in place", "41", "00", false}, {"a serie that moves on", "9999999", "AA", true}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        ASSERT_TRUE(grava_valor_registro(NOME_NUMERO_FACTURA, c.armazenado));
        kit::LogCapturado log;
        const auto fixa = [](json& e) { e["IdDocumento"]["FechEmision"] = "2026-12-14T10:20:30"; };
        auto numerado = novo(factura_com(fixa));
        DocumentoJSON* final = numerado->documentoDE(1);
        ASSERT_NE(final, nullptr) << numerado->mensagemErro().value_or("");
        EXPECT_EQ(log.novos().find("XML refeito") != std::string::npos, c.refeito);
        EXPECT_EQ(numerado->campos().serieDocumento, c.serie);
        ASSERT_TRUE(numerado->liquidaNumero());
        const json id = pega_objeto_json(final->valor(), "/EnvioPY/IdDocumento");
        EXPECT_EQ(id["DescCDC"], numerado->cdc());

        configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "0");
        auto direto = novo(factura_com([&](json& e) {
            fixa(e);
            for (const char* chave : {"NumDocumento", "NumCodigoSeguridad", "DescSerie"}) e["IdDocumento"][chave] = id[chave];
        }));
        ASSERT_NE(direto->documentoDE(1), nullptr) << direto->mensagemErro().value_or("");
        configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "1");
        ASSERT_TRUE(numerado->xml() && direto->xml());
        EXPECT_EQ(*numerado->xml(), *direto->xml());
        EXPECT_EQ(numerado->cdc(), direto->cdc());
        EXPECT_EQ(numerado->qrCode(), direto->qrCode());
        EXPECT_NE(numerado->xml()->find("<dNumDoc>" + numerado->campos().numeroTexto + "</dNumDoc>"), std::string::npos);
    }
}

TEST_F(PipelineDE, SeriesDoDocumento) {
    struct Caso {
        std::optional<std::string> descSerie;
        std::string serie;                    // numbered serie
        std::optional<std::string> escrita;  // DescSerie written back
    };
    const Caso casos[] = {
        {std::nullopt, "00", std::string("")},  // absent: numbered on the plain serie, written back empty
        {std::string(""), "00", std::nullopt},
        {std::string("A"), "00", std::nullopt},  // "0A", then not two capitals: "00"
        {std::string("CDE"), "CD", std::string("CD")},
        {std::string("ab"), "00", std::nullopt},
    };
    for (const Caso& c : casos) {
        auto de = novo(factura_com([&c](json& e) {
            if (c.descSerie) e["IdDocumento"]["DescSerie"] = *c.descSerie;
        }));
        DocumentoJSON* final = de->documentoDE(1);
        ASSERT_NE(final, nullptr);
        EXPECT_EQ(de->campos().serieDocumento, c.serie) << c.descSerie.value_or("(ausente)");
        const json* escrita = pega_referencia_json(final->valor(), "/EnvioPY/IdDocumento/DescSerie");
        if (c.escrita) {
            ASSERT_NE(escrita, nullptr);
            EXPECT_EQ(escrita->get<std::string>(), *c.escrita);
        } else if (c.descSerie) {
            EXPECT_EQ(escrita->get<std::string>(), *c.descSerie);
        } else {
            EXPECT_EQ(escrita, nullptr);
        }
    }
}

TEST_F(PipelineDE, AutoRellenarDesligadoNaoPreencheNadaERecusa) {
    configuracaoGlobal().gravaValor("AUTO_RELLENAR", "0");
    kit::AleatorioFixo fonte({0x00, 0x00, 0x00, 0x00});
    auto de = novo(factura());
    // Nothing of the input reaches the fields, so no 44-digit CDC can be
    // made: refused, not issued with a short one.
    EXPECT_EQ(de->documentoDE(1), nullptr);
    EXPECT_EQ(de->codigoErro(), 999u);
    EXPECT_TRUE(de->campos().ruc.empty());
    EXPECT_EQ(de->numeracao(), nullptr);
    EXPECT_TRUE(de->cdc().empty());
    EXPECT_EQ(numeroArmazenado(), "41");
}

// The CDC and "dDVEmi" carry one check digit: a document whose digit
// differs from the issuer's configured one is refused before numbering.
TEST_F(PipelineDE, DigitoDiferenteDoRegistroERecusado) {
    ambiente_.py()->alteraDados([](DadosUF& d) { d.numRucDigitoVerificadorEmisor = "3"; });
    auto de = novo(factura());
    EXPECT_EQ(de->documentoDE(1), nullptr);
    EXPECT_EQ(de->codigoErro(), 999u);
    EXPECT_EQ(de->mensagemErro(),
              std::optional<std::string>("No fue posible validar las descripciones auxiliares del documentos. "
                                         "NumRucDigitoVerificadorEmisor: 0 difiere del dígito verificador del "
                                         "emisor configurado (3)."));
    EXPECT_EQ(de->numeracao(), nullptr);
    EXPECT_TRUE(de->cdc().empty());
    EXPECT_EQ(numeroArmazenado(), "41");
}

TEST_F(PipelineDE, CopiaDiagnostica) {
    kit::escreve_arquivo(ambiente_.base() / "debug/.keep", "");
    auto de = novo(factura());
    DocumentoJSON* final = de->documentoDE(1);
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(kit::le_arquivo(ambiente_.base() / "debug/ultimoDE.json"), final->texto());
    EXPECT_EQ(kit::le_arquivo(ambiente_.base() / "debug/ultimoDocConvertidoNFCe.xml"), *de->xml());
}

TEST_F(PipelineDE, DuasThreadsNuncaRecebemOMesmoNumero) {
    std::vector<std::uint32_t> numeros[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&numeros, t] {
            for (int i = 0; i < 50; ++i) {
                auto de = novo(factura());
                if (de->documentoDE(1) != nullptr) numeros[t].push_back(de->campos().numeroDocumento);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> todos(numeros[0].begin(), numeros[0].end());
    todos.insert(numeros[1].begin(), numeros[1].end());
    EXPECT_EQ(numeros[0].size() + numeros[1].size(), 100u);
    EXPECT_EQ(todos.size(), 100u);
    EXPECT_EQ(*todos.begin(), 42u);
    EXPECT_EQ(*todos.rbegin(), 141u);
    EXPECT_EQ(numeroArmazenado(), "141");
}

// The re-send path of a document taken from the pending store.
TEST_F(PipelineDE, ReenvioTiraGCamFuFDEVoltaATipo1) {
    const std::string xml =
        "<rDE xmlns=\"http://ekuatia.set.gov.py/sifen/xsd\"><DE Id=\"X\"><dDVId>1</dDVId></DE>"
        "<gCamFuFD><dCarQR>https://x?a=1&amp;b=2</dCarQR></gCamFuFD></rDE>";
    json j = json::parse(factura());
    j["EnvioPY"]["IdDocumento"]["CodTipoEmision"] = 2;
    j["XMLBase64"] = base64_codifica(xml);
    DE de;
    de.carrega(j.dump());  // loaded, not cleared: already prepared
    DocumentoJSON* final = de.documentoDE(1);
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->valor()["EnvioPY"]["IdDocumento"]["CodTipoEmision"], 1);
    auto enviado = base64_decodifica(texto_em(*final, "/XMLBase64"));
    ASSERT_TRUE(enviado);
    EXPECT_EQ(enviado->find("gCamFuFD"), std::string::npos);
    EXPECT_NE(enviado->find("<dDVId>1</dDVId>"), std::string::npos);
    EXPECT_EQ(*de.xml(), *enviado);
    // Nothing numbered or saved.
    EXPECT_EQ(de.numeracao(), nullptr);
    EXPECT_EQ(numeroArmazenado(), "41");
}

TEST_F(PipelineDE, ReenvioSemXmlFalha) {
    DE de;
    de.carrega(factura());
    EXPECT_EQ(de.documentoDE(1), nullptr);
    EXPECT_EQ(de.codigoErro(), 999u);
}

TEST(PipelineDEFallback, NumeroVaiAoArquivoQuandoORegistroFalha) {
    AmbienteDE ambiente(true);
    AmbienteDE::montagemSimples();
    DE de;
    de.carrega(factura());
    de.preparaNovo();
    ASSERT_NE(de.documentoDE(1), nullptr);
    EXPECT_EQ(de.campos().numeroTexto, "0000001");
    const std::string arquivo = ambiente.base() / ("zfwreg_" + NOME_NUMERO_FACTURA);
    // Blank-padded to a fixed width: later saves rewrite it in place.
    EXPECT_EQ(kit::le_arquivo(arquivo), "1         ");
    EXPECT_EQ(kit::permissao(arquivo), 0600u);
    EXPECT_TRUE(de.numeroGravado());
}

}  // namespace

namespace {

// Without "EnvioPY" there is no version: 990, before anything else is
// looked at (the taxpayer number included).
TEST_F(PipelineDE, SemEnvioPYVersaoPrimeiro) {
    for (const char* texto : {R"({"Outro":{}})", R"({"EnvioPY":{"IdDocumento":{"NumVersion":"140"}}})"}) {
        SCOPED_TRACE(texto);
        auto de = novo(texto);
        EXPECT_EQ(de->documentoDE(1), nullptr);
        EXPECT_EQ(de->codigoErro(), 990u);
        EXPECT_EQ(de->numeracao(), nullptr);
    }
    EXPECT_EQ(numeroArmazenado(), "41");
}

// Establishment and point as the XML writes them: three digits. Parts
// that cannot make a 44-digit CDC, or a receiver that would add a
// parameter to the QR text, are refused before a number is taken.
TEST_F(PipelineDE, PartesDoCdcConferidasAntesDeNumerar) {
    struct Caso {
        const char* nome;
        const char* caminho;
        json valor;
        const char* parteCdc;  // nullptr: refused
    };
    const Caso casos[] = {
        {"estabelecimento 1", "/IdDocumento/CodEstablecimiento", "1", "001001"},
        {"ponto 7 como numero", "/IdDocumento/CodPuntoExpedicion", 7, "001007"},
        {"estabelecimento de 4 digitos", "/IdDocumento/CodEstablecimiento", "0001", nullptr},
        {"estabelecimento com letra", "/IdDocumento/CodEstablecimiento", "A1", nullptr},
        {"ponto vazio", "/IdDocumento/CodPuntoExpedicion", "", nullptr},
        {"RUC de 9 digitos", "/Emisor/NumRUCEmisor", "800123456", nullptr},
        {"digito negativo", "/Emisor/NumRucDigitoVerificadorEmisor", "-1", nullptr},
        {"tipo negativo", "/IdDocumento/CodTipoDocumento", "-1", nullptr},
        {"contribuinte 12", "/Emisor/CodTipoContribuyenteEmisor", "12", nullptr},
        {"data que nao e data", "/IdDocumento/FechEmision", "2023-13-45T10:20:30", nullptr},
        {"data com letras", "/IdDocumento/FechEmision", "2023-01-31Tab:20:30", nullptr},
        {"receptor com parametro", "/Receptor/NumDocumentoIdentidadReceptor", "1&cItems=99", nullptr},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        auto de = novo(factura_com([&](json& e) {
            e[json::json_pointer(c.caminho)] = c.valor;
            if (std::string(c.caminho).find("Receptor") != std::string::npos) e["Receptor"].erase("NumRUCReceptor");
        }));
        DocumentoJSON* final = de->documentoDE(1);
        if (c.parteCdc != nullptr) {
            ASSERT_NE(final, nullptr) << de->codigoErro();
            EXPECT_EQ(de->cdc().size(), 44u);
            EXPECT_EQ(de->cdc().substr(11, 6), c.parteCdc);
        } else {
            EXPECT_EQ(final, nullptr);
            EXPECT_EQ(de->codigoErro(), 999u);
            EXPECT_EQ(de->numeracao(), nullptr);
            EXPECT_TRUE(de->cdc().empty());
        }
    }
    // "1" is establishment 001: it took the next number of 001-001; the
    // refused ones took none.
    EXPECT_EQ(numeroArmazenado(), "42");
}

}  // namespace
