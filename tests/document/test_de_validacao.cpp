// Validations of the DE input: version, code checks in their order, the
// receiver rules, group-presence flags and the message table.
#include "test_de_ambiente.h"

#include "document/registro_envio_py.h"

#include <gtest/gtest.h>


using teste_de::AmbienteDE;

namespace {

// Fixture for the conversion checks; it keeps the last DE in `de_` so a test can read its message
// or XML after `valida` returns.
class Validacao : public ::testing::Test {
protected:
    // Runs the conversion's checks on the document; the code left.
    std::uint32_t valida(const json& documento) {
        // A fresh DE for each call, so a code, message or XML from the previous case in the same
        // test cannot carry over into this one.
        de_ = std::make_unique<DE>();
        // The JSON is dumped to text and loaded through `carregaDocumento`, so the checks see the
        // same input path a caller's text would take.
        auto final = std::make_unique<DocumentoJSON>();
        final->carregaDocumento(documento.dump().c_str());
        de_->defineDocumentoFinal(std::move(final));
        // The checks run as part of the conversion; the test only reads the code, where 0 means
        // every check passed.
        de_->converteXMLSifen();
        return de_->codigoErro();
    }
    // Holds only the version "150". The first test expects this smallest input to pass, so any
    // field a case adds is the only thing being checked.
    static json minimo() { return json::parse(R"({"EnvioPY":{"IdDocumento":{"NumVersion":"150"}}})"); }
    using Valores = std::vector<std::pair<const char*, const char*>>;
    // Sets each path, written relative to "EnvioPY", on a copy of the minimal document. The JSON
    // pointer creates missing levels: "/DatosItem/0/CodPaisOrigen" makes DatosItem an array whose
    // element 0 is an object holding that one field.
    static json com(const Valores& valores) {
        json j = minimo();
        for (const auto& [caminho, valor] : valores) j[json::json_pointer(std::string("/EnvioPY") + caminho)] = valor;
        return j;
    }

    // Lives as long as the fixture; tests read its log and write table files under its base
    // directory.
    AmbienteDE ambiente_;
    std::unique_ptr<DE> de_;
};

// One row of the code table: the code expected when the field at `caminho` holds a value no table
// knows.
struct CasoCodigo {
    std::uint32_t codigo;
    const char* caminho;  // inside "EnvioPY"
};

// One row per code the code tables of the fixtures can produce; each path
// receives a code no table holds. (231 cannot fail: its description is
// always that of emission type 1.)
const CasoCodigo CASOS_CODIGOS[] = {
    {201, "/DocumentosAsociados/0/CodTipoDocumentoAsociado"},
    {202, "/DocumentosAsociados/0/CodTipoDocumentoImpresoAsociado"},
    {216, "/DocumentosAsociados/0/CodTipoConstancia"},
    {299, "/Emisor/ResponsableEmisionDE/CodResponsableGeneracionDE"},
    {203, "/DatosTransporte/DatosTransporteTransportista/CodTipoDocumentoIdentidadTransportista"},
    {204, "/DatosTransporte/CodModalidadTransporte"},
    {205, "/DatosTransporte/CodIncoterms"},
    {206, "/DatosTransporte/CodResponsableFlete"},
    {207, "/DatosPago/DatosTipoPagoContado/0/CodTipoPago"},
    {218, "/DatosPago/DatosTipoPagoContado/0/PagoTarjeta/CodFormaProcesamientoPago"},
    {219, "/DatosPago/DatosTipoPagoContado/0/PagoTarjeta/CodTarjeta"},
    {221, "/DatosPago/DatosTipoPagoContado/0/CodMoneda"},
    {208, "/DatosEspecificosDocumento/DatosNotaRemision/CodResponsable"},
    {209, "/DatosEspecificosDocumento/DatosAutoFactura/CodTipoDocumentoVendedor"},
    {269, "/DatosEspecificosDocumento/DatosAutoFactura/CodNaturalezaVendedor"},
    {210, "/DatosEspecificosDocumento/DatosFacturaExportacion/CodFleteInternacional"},
    {211, "/DatosComplementariosComerciales/DatosVehiculosNuevos/CodTipoCombustible"},
    {212, "/DatosComplementariosComerciales/DatosVehiculosNuevos/CodTipoOperacion"},
    {215, "/DatosItem/0/DatosIvaItem/CodAfectacionTributariaItem"},
    {236, "/DatosItem/0/CodUnidadMedidaItem"},
    {246, "/DatosItem/0/CodPaisOrigen"},
    {270, "/DatosItem/0/CodDatosRelevanciaMercaderias"},
    {217, "/DatosEspecificosDocumento/DatosNotaCreditoDebito/CodMotivoEmision"},
    {220, "/DatosPago/CodCondicionOperacion"},
    {222, "/Receptor/CodTipoDocumentoReceptor"},
    {223, "/Receptor/CodNaturalezaReceptor"},
    {224, "/Emisor/CodDepartamentoEmisor"},
    {225, "/Emisor/CodDistritoEmisor"},
    {259, "/Emisor/CodCiudadEmisor"},
    {237, "/Receptor/CodPaisReceptor"},
    {281, "/Receptor/CodDepartamentoReceptor"},
    {282, "/Receptor/CodDistritoReceptor"},
    {283, "/Receptor/CodCiudadReceptor"},
    {238, "/Receptor/CodTipoOperacionReceptor"},
    {239, "/Receptor/CodTipoContribuyenteReceptor"},
    {226, "/Emisor/CodTipoContribuyenteEmisor"},
    {227, "/IdDocumento/CodTipoTransacion"},
    {228, "/IdDocumento/CodTipoImpuesto"},
    {230, "/DatosEspecificosDocumento/DatosFacturaElectronica/CodTipoIndicadorPresencia"},
    {234, "/DatosTransporte/CodTipoTransporte"},
    {235, "/DatosEspecificosDocumento/DatosNotaRemision/CodMotivoRemision"},
    {240, "/DatosEspecificosDocumento/DatosFacturaImportacion/CodPaisDespachante"},
    {241, "/DatosEspecificosDocumento/DatosAutoFactura/CodDepartamentoVendedor"},
    {242, "/DatosEspecificosDocumento/DatosAutoFactura/CodDistritoVendedor"},
    {260, "/DatosEspecificosDocumento/DatosAutoFactura/CodCiudadVendedor"},
    {243, "/DatosEspecificosDocumento/DatosAutoFactura/CodDepartamentoProvee"},
    {244, "/DatosEspecificosDocumento/DatosAutoFactura/CodDistritoProvee"},
    {261, "/DatosEspecificosDocumento/DatosAutoFactura/CodCiudadProvee"},
    {248, "/DatosTransporte/CodPaisDestino"},
    {249, "/DatosTransporte/DatosTransporteSalida/CodDistritoSalida"},
    {250, "/DatosTransporte/DatosTransporteSalida/CodDepartamentoSalida"},
    {262, "/DatosTransporte/DatosTransporteSalida/CodCiudadSalida"},
    {251, "/DatosTransporte/DatosTransporteEntrega/0/CodDistritoEntrega"},
    {252, "/DatosTransporte/DatosTransporteEntrega/0/CodDepartamentoEntrega"},
    {263, "/DatosTransporte/DatosTransporteEntrega/0/CodCiudadEntrega"},
    {253, "/DatosTransporte/DatosTransporteTransportista/CodNaturalezaTransportista"},
    {254, "/DatosTransporte/DatosTransporteTransportista/CodNacionalidadTransportista"},
    {245, "/IdDocumento/CodMonedaOperacion"},
    {265, "/IdDocumento/CodCondicionTipoCambio"},
    {264, "/DatosPago/DatosPagoCredito/CodCondicionPago"},
    {271, "/IdDocumento/CodCondicionAticipo"},
    {284, "/DatosPago/DatosPagoCredito/DatosPagoCredito/0/CodMonedaCuota"},
    {285, "/DatosTransporte/DatosTransporteVehiculo/0/CodTipoIdentificacionVehiculo"},
    {286, "/DatosComercialesGeneral/DatosCargaGeneral/CodCaracteristicasCarga"},
    {287, "/DatosComercialesGeneral/DatosCargaGeneral/CodUnidadMedidaVolumenMercaderia"},
    {288, "/DatosComercialesGeneral/DatosCargaGeneral/CodUnidadMedidaPesoTotalMercaderia"},
};

// The minimal document and the kit's full fixtures (factura, autofactura, credit note, remission
// note) must all pass with code 0.
TEST_F(Validacao, DocumentoMinimoEFacturaPassam) {
    EXPECT_EQ(valida(minimo()), 0u);
    EXPECT_EQ(valida(json::parse(teste_de::factura())), 0u);
    for (const char* f : {"envio/autofactura.json", "envio/nota_credito.json", "envio/nota_remision.json"})
        EXPECT_EQ(valida(json::parse(kit::fixture(f))), 0u) << f;
}

// For each row, "ZZ" must yield exactly that row's code, a non-empty message and no XML. The same
// field left empty must then pass, so the failure comes from the value and not from the field's
// presence.
TEST_F(Validacao, UmaLinhaPorCodigo) {
    for (const CasoCodigo& c : CASOS_CODIGOS) {
        EXPECT_EQ(valida(com({{c.caminho, "ZZ"}})), c.codigo) << c.caminho;
        // `mensagemErro` is read from the DE kept by `valida`, which is the one that produced the
        // code above.
        auto mensagem = de_->mensagemErro();
        ASSERT_TRUE(mensagem) << c.codigo;
        EXPECT_FALSE(mensagem->empty());
        EXPECT_FALSE(de_->xml());
        // A known code in the same place passes (an empty code too).
        EXPECT_EQ(valida(com({{c.caminho, ""}})), 0u) << c.caminho;
    }
}

// Some codes mean "other" or need a text from the caller. The description then comes from the
// caller's own field, and the check fails only when that field is empty.
TEST_F(Validacao, DescricaoDoChamadorContaOndeOCampoEDele) {
    // "99" (other card) takes the caller's card name.
    EXPECT_EQ(valida(com({{"/DatosPago/DatosTipoPagoContado/0/PagoTarjeta/CodTarjeta", "99"},
                          {"/DatosPago/DatosTipoPagoContado/0/PagoTarjeta/DescTarjeta", "Cabal"}})),
              0u);
    // Vehicle identification type "1" passes when the caller gives the number text, but fails with
    // 285 when it does not (next case).
    EXPECT_EQ(valida(com({{"/DatosTransporte/DatosTransporteVehiculo/0/CodTipoIdentificacionVehiculo", "1"},
                          {"/DatosTransporte/DatosTransporteVehiculo/0/DescNumeroIdentificacionVehiculo", "ABC123"}})),
              0u);
    EXPECT_EQ(valida(com({{"/DatosTransporte/DatosTransporteVehiculo/0/CodTipoIdentificacionVehiculo", "1"}})), 285u);
    // Relevance code "0" needs no description.
    EXPECT_EQ(valida(com({{"/DatosItem/0/CodDatosRelevanciaMercaderias", "0"}})), 0u);
}

// Each case breaks two fields at once and expects the code of the one checked first. This pins the
// order: 201 before 299 before 203, items before document fields, the issuer's city before the
// receiver's country, and deliveries before the operation currency.
TEST_F(Validacao, OrdemDasVerificacoes) {
    struct Caso {
        const char* nome;
        Valores valores;
        std::uint32_t codigo;
    };
    // In the array case, element 0 holds the valid unit "77" and element 1 holds "ZZ". The 236
    // shows that every array element is checked, not only the first.
    const Caso casos[] = {
        {"201 antes de 299",
         {{"/Emisor/ResponsableEmisionDE/CodResponsableGeneracionDE", "ZZ"},
          {"/DocumentosAsociados/0/CodTipoDocumentoAsociado", "ZZ"}},
         201},
        {"299 antes de 203",
         {{"/DatosTransporte/DatosTransporteTransportista/CodTipoDocumentoIdentidadTransportista", "ZZ"},
          {"/Emisor/ResponsableEmisionDE/CodResponsableGeneracionDE", "ZZ"}},
         299},
        {"segundo elemento do array", {{"/DatosItem/0/CodUnidadMedidaItem", "77"}, {"/DatosItem/1/CodUnidadMedidaItem", "ZZ"}}, 236},
        {"item antes dos campos do documento",
         {{"/IdDocumento/CodTipoTransacion", "ZZ"}, {"/DatosItem/0/CodPaisOrigen", "ZZ"}},
         246},
        {"cidade do emissor antes do pais do receptor",
         {{"/Receptor/CodPaisReceptor", "ZZ"}, {"/Emisor/CodCiudadEmisor", "ZZ"}},
         259},
        {"245 depois das entregas",
         {{"/IdDocumento/CodMonedaOperacion", "ZZ"}, {"/DatosTransporte/DatosTransporteEntrega/0/CodCiudadEntrega", "ZZ"}},
         263},
    };
    // `com` puts both values into one document, so the code returned shows which check ran first.
    for (const Caso& c : casos) EXPECT_EQ(valida(com(c.valores)), c.codigo) << c.nome;
}

// The receiver rules run after the code checks, and their code replaces any earlier one. A bad
// transaction type is added to each failing case to show this.
TEST_F(Validacao, ReceptorSubstituiCodigoAnterior) {
    struct Caso {
        const char* natureza;
        const char* operacao;
        const char* tipoDocumento;
        const char* documento;
        std::uint32_t codigo;
    };
    // Columns are nature, operation, document type and number. For example, nature 2 with
    // operation 4, type 1 and no number gives 1335. The last two rows are valid combinations and
    // must give 0.
    const Caso casos[] = {
        {"2", "4", "1", "", 1335},       // document type given, no number
        {"2", "1", "1", "", 1314},       // operation other than 4
        {"2", "4", "5", "123", 1333},    // type 5 needs operation 2
        {"1", "1", "", "123", 1334},     // taxpayer with a document number
        {"2", "2", "5", "123", 0},
        {"1", "1", "", "", 0},
    };
    for (const Caso& c : casos) {
        // The transaction type is "ZZ" only in the failing cases. With "1" in the passing cases, a
        // 0 result also shows that no earlier check failed.
        const Valores valores = {
            {"/Receptor/CodNaturalezaReceptor", c.natureza},
            {"/Receptor/CodTipoOperacionReceptor", c.operacao},
            {"/Receptor/CodTipoDocumentoReceptor", c.tipoDocumento},
            {"/Receptor/NumDocumentoIdentidadReceptor", c.documento},
            // An earlier code check fails too; the receiver's code wins.
            {"/IdDocumento/CodTipoTransacion", c.codigo ? "ZZ" : "1"},
        };
        // The stream output labels the case by its four inputs joined together, for example
        // "2415".
        EXPECT_EQ(valida(com(valores)), c.codigo) << c.natureza << c.operacao << c.tipoDocumento << c.documento;
        if (c.codigo) {
            EXPECT_TRUE(de_->mensagemErro());
        }
    }
}

// Every malformed version, or a missing "EnvioPY", gives 990 with the same message, ahead of any
// code check. This holds even when a code check would also fail.
TEST_F(Validacao, VersaoVemAntesDeTudo) {
    struct Caso {
        const char* nome;
        json documento;
    };
    // "150 " with a trailing space is not taken as version 150. The bad transaction type shows
    // that 990 wins over 227.
    json espaco = com({{"/IdDocumento/NumVersion", "150 "}, {"/IdDocumento/CodTipoTransacion", "ZZ"}});
    json semVersao = minimo();
    semVersao["EnvioPY"]["IdDocumento"].erase("NumVersion");
    json numero = minimo();
    // The version given as a JSON number instead of a string; the last assertion expects it to
    // pass.
    numero["EnvioPY"]["IdDocumento"]["NumVersion"] = 150;
    const Caso casos[] = {
        {"150 com espaco", espaco},
        {"sem versao", semVersao},
        {"sem EnvioPY", json::parse(R"({"IdDocumento":{"NumVersion":"150"}})")},
        {"EnvioPY nulo", json::parse(R"({"EnvioPY":null})")},
    };
    // The case name goes to the stream so a failing row can be told apart.
    for (const Caso& c : casos) {
        EXPECT_EQ(valida(c.documento), 990u) << c.nome;
        EXPECT_EQ(de_->mensagemErro(),
                  std::optional<std::string>("Falha ao validar descrições auxiliares do Documento."));
    }
    // `novos` is read once after the loop, so the log line only has to appear in at least one of
    // the four cases.
    EXPECT_NE(ambiente_.log().novos().find("No foi posible identificar la versión del documento."), std::string::npos);
    // A JSON number reads as its text.
    EXPECT_EQ(valida(numero), 0u);
}

// A code table row whose description is the number 5 instead of a text makes reading the record
// fail. That gives 999 and a log line, not a code-check code.
TEST_F(Validacao, RegistroIlegivelDa999) {
    // A code table whose description is not a text makes the reading fail.
    kit::escreve_arquivo(ambiente_.base() / "TabelaCodigosDescricoes.json",
                         R"([{"DsaTipo": 25, "DsaCodigo": "1", "DsaCodAuxiliar": "", "DsaDescricao": 5}])");
    // Setting a document type makes the check reach the broken table row.
    EXPECT_EQ(valida(com({{"/IdDocumento/CodTipoDocumento", "1"}})), 999u);
    EXPECT_NE(ambiente_.log().novos().find("registro EnvioPY invalido"), std::string::npos);
}

// The table of codes and messages is checked for its size, order, message length and some exact
// texts.
TEST_F(Validacao, TabelaDeMensagens) {
    const auto& tabela = DE::mensagens();
    // Exactly 73 messages; adding or removing a code must change this count.
    ASSERT_EQ(tabela.size(), 73u);
    // Codes strictly ascending, which also rules out a duplicate code.
    for (std::size_t i = 1; i < tabela.size(); ++i) EXPECT_LT(tabela[i - 1].codigo, tabela[i].codigo);
    // No message longer than 151 characters, checked with `size()`, so accented letters count by
    // their encoded length.
    for (const MensagemValidacao& m : tabela) EXPECT_LE(m.mensagem.size(), 151u) << m.codigo;
    struct Linha {
        std::uint32_t codigo;
        const char* mensagem;
    };
    // The texts are compared byte for byte, including their spelling as given.
    for (const Linha& l : {
             Linha{201, "Tipo de documento asociado no válido para el campo CodTipoDocumentoAsociado."},
             Linha{265, "Código da condição de tipo de cambio no válido para el campo CodCondicionTipoCambio."},
             Linha{271, "Código de la condición de la anticipación no válido para el campo CodCondicionAnticipo."},
             Linha{299, "Código no válido para el campo CodResponsableGeneraciónDE."},
             Linha{1335, "El tipo de documento de identidad del receptor es requerido."},
         }) {
        EXPECT_EQ(DE::mensagem(l.codigo), std::optional<std::string>(l.mensagem));
    }
    // A code that has no row gives no message rather than an empty one.
    EXPECT_EQ(DE::mensagem(100), std::nullopt);
}

// Group-presence flags.
class Grupos : public ::testing::Test {
protected:
    // The record is built from the contents of "EnvioPY" itself, without the wrapper. The flags
    // are read back after `verificaGrupos`.
    GruposDE grupos(const json& envio) {
        RegistroEnvioPY registro(std::optional<std::string>(envio.dump()));
        de_.verificaGrupos(registro);
        return de_.grupos();
    }
    // Paths here are absolute from the root, unlike `com` in the validation fixture; each path
    // creates its missing levels.
    static json envio(std::initializer_list<std::pair<const char*, json>> valores) {
        json j = json::object();
        for (const auto& [caminho, valor] : valores) j[json::json_pointer(caminho)] = valor;
        return j;
    }

    AmbienteDE ambiente_;
    // One DE serves every call in a test. Because each case expects an exact set of flags, each
    // `verificaGrupos` call must set all of them afresh.
    DE de_;
};

// The reference invoice's group flags: commercial operation, responsible, invoice, condition,
// subtotals and general fields are on. The rest listed here are off.
TEST_F(Grupos, Factura) {
    GruposDE g = grupos(json::parse(teste_de::factura())["EnvioPY"]);
    EXPECT_TRUE(g.gOpeCom);
    EXPECT_TRUE(g.gRespDE);
    EXPECT_TRUE(g.gCamFE);
    EXPECT_FALSE(g.gCompPub);
    EXPECT_TRUE(g.gCamCond);
    EXPECT_FALSE(g.gPagCred);
    EXPECT_TRUE(g.gTotSub);
    EXPECT_TRUE(g.gCamGen);
    EXPECT_FALSE(g.gCamCarg);
    EXPECT_FALSE(g.gCamAE);
    EXPECT_FALSE(g.gTransp);
    EXPECT_FALSE(g.gCamEsp);
}

// A field inside a subgroup turns on both that subgroup and its parent. Empty arrays and empty
// strings turn nothing on. A receiver name alone sets none of the listed flags.
TEST_F(Grupos, CadaGrupoESeusDependentes) {
    struct Caso {
        const char* nome;
        json envio;
        // Flags given as pointers to members, so one list can drive the check of every flag.
        std::vector<bool GruposDE::*> ligados;
    };
    using G = GruposDE;
    const Caso casos[] = {
        {"compras publicas", envio({{"/DatosEspecificosDocumento/ComprasPublicas/NumAnoDNCP", "2023"}}),
         {&G::gCompPub, &G::gCamFE}},
        {"cuotas", envio({{"/DatosPago/DatosPagoCredito/DatosPagoCredito/0/MonCuota", "10"}}),
         {&G::gPagCred, &G::gCamCond}},
        {"contado vazio", envio({{"/DatosPago/DatosTipoPagoContado", json::array()}}), {}},
        {"entrega", envio({{"/DatosTransporte/DatosTransporteEntrega/0/NumCasaEntrega", "1"}}),
         {&G::gCamEnt, &G::gTransp}},
        {"salida", envio({{"/DatosTransporte/DatosTransporteSalida/NumCasaSalida", "1"}}), {&G::gCamSal, &G::gTransp}},
        {"transporte vazio", envio({{"/DatosTransporte/DatosTransporteVehiculo", json::array()}}), {}},
        {"carga", envio({{"/DatosComercialesGeneral/DatosCargaGeneral/NumTotalPesoMercaderia", "5"}}),
         {&G::gCamCarg, &G::gCamGen}},
        {"seguros", envio({{"/DatosComplementariosComerciales/DatosSeguros/DescCodigoEmpresaSeguros", "X"}}),
         {&G::gGrupSeg, &G::gCamEsp}},
        {"vencimentos", envio({{"/DatosComplementariosComerciales/DatosAdicionales/FechasVencimiento/0/FechVencimientoPago", "2023-01-01"}}),
         {&G::gGrupAdi, &G::gCamEsp}},
        {"autofactura", envio({{"/DatosEspecificosDocumento/DatosAutoFactura/NumCasaVendedor", "1"}}), {&G::gCamAE}},
        {"nota de remision", envio({{"/DatosEspecificosDocumento/DatosNotaRemision/NumKilometrosRecorridos", "5"}}),
         {&G::gCamNRE}},
        {"totales", envio({{"/Totales/MonComision", "1"}}), {&G::gTotSub}},
        {"so valores vazios", envio({{"/Totales/MonComision", ""}, {"/Receptor/DescNombreReceptor", "x"}}), {}},
    };
    // The 23 flags checked for each case; any flag missing from this list goes unchecked.
    const std::vector<bool G::*> todos = {
        &G::gOpeCom,   &G::gRespDE,   &G::gCamFE,    &G::gCompPub, &G::gCamAE,   &G::gCamNCDE, &G::gCamNRE,
        &G::gPagCred,  &G::gCamCond,  &G::gVehNuevo, &G::gGrupEner, &G::gGrupSeg, &G::gGrupSup, &G::gGrupAdi,
        &G::gCamEsp,   &G::gCamSal,   &G::gCamEnt,   &G::gVehTras, &G::gCamTrans, &G::gTransp, &G::gTotSub,
        &G::gCamGen,   &G::gCamCarg};
    for (const Caso& c : casos) {
        GruposDE g = grupos(c.envio);
        // Each flag must be on exactly when the case lists it, so a stray extra flag fails too.
        for (bool G::*f : todos) {
            bool esperado = std::find(c.ligados.begin(), c.ligados.end(), f) != c.ligados.end();
            EXPECT_EQ(g.*f, esperado) << c.nome << " flag #" << (std::find(todos.begin(), todos.end(), f) - todos.begin());
        }
    }
}

// Payment and item flags depend on one element at a time. Each call replaces the previous
// element's flags instead of adding to them.
TEST_F(Grupos, PagamentoEItemPorElemento) {
    RegistroPagoContado cheque;
    cheque.NumCheque = CampoTexto("12345");
    RegistroPagoContado cartao;
    cartao.NumUltimosDigitos = CampoTexto("4321");
    // A cheque number alone sets the cheque group; the next call with a card's last digits clears
    // it and sets the card group.
    de_.verificaPagamento(cheque);
    EXPECT_TRUE(de_.grupos().gPagCheq);
    EXPECT_FALSE(de_.grupos().gPagTarCD);
    de_.verificaPagamento(cartao);
    EXPECT_FALSE(de_.grupos().gPagCheq);
    EXPECT_TRUE(de_.grupos().gPagTarCD);
    // An empty payment clears both.
    de_.verificaPagamento(RegistroPagoContado{});
    EXPECT_FALSE(de_.grupos().gPagCheq || de_.grupos().gPagTarCD);

    RegistroItem item;
    item.DescSerie = CampoTexto("S1");
    item.CodAfectacionTributariaItemDescricao = CampoTexto("Gravado IVA");
    // A series sets the goods-tracing group. A tax description with no code is enough for the VAT
    // group; with no value fields, the value group stays off.
    de_.verificaItem(item);
    EXPECT_TRUE(de_.grupos().gRasMerc);
    EXPECT_TRUE(de_.grupos().gCamIVA);  // a description alone counts
    EXPECT_FALSE(de_.grupos().gValorItem);
    // An empty item clears all three flags left over from the item before.
    de_.verificaItem(RegistroItem{});
    EXPECT_FALSE(de_.grupos().gRasMerc || de_.grupos().gCamIVA || de_.grupos().gValorItem);
}

}  // namespace

namespace {

// The cargo characteristic is looked up under the unit kind, whose codes
// never include the official characteristics 1 to 3: those take the
// official description unless the table has an entry; anything else is
// still refused.
TEST_F(Validacao, CaracteristicaDaCargaPelaListaOficial) {
    // Codes 1 to 3 pass with their official texts. "4" and "02" give 286, so "02" does not count
    // as 2.
    const char* caminho = "/DatosComercialesGeneral/DatosCargaGeneral/CodCaracteristicasCarga";
    struct {
        const char* codigo;
        std::uint32_t esperado;
        const char* descricao;
    } casos[] = {{"1", 0, "Mercaderías con cadena de frío"},
                 {"2", 0, "Carga peligrosa"},
                 {"3", 0, "Otro"},
                 {"4", 286, nullptr},
                 {"02", 286, nullptr}};
    // `SCOPED_TRACE` names the code in any failure inside the loop.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.codigo);
        json documento = com({{caminho, c.codigo}});
        EXPECT_EQ(valida(documento), c.esperado);
        // Refused codes have no description to check.
        if (c.descricao == nullptr) continue;
        // The record is read on its own from the same document to check that the description was
        // filled from the official list.
        RegistroEnvioPY registro(std::optional<std::string>(documento["EnvioPY"].dump()));
        EXPECT_TRUE(CampoTexto::igual(registro.CodCaracteristicasCargaDescricao, c.descricao));
    }
}

}  // namespace
