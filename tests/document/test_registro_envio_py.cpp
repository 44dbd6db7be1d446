// The input record read from the kit's four EnvioPY documents and from
// small documents that show one rule each.
#include "document/registro_envio_py.h"
#include "kit/documento.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using kit::AUSENTE;
using kit::estado;
using kit::SEM_CAMPO;
using C = CamposEnvioPY;

// Reads a record from a std::string through the const char* constructor and returns it owned by a
// unique_ptr, so a test can keep it by pointer and pass it to confere as *r.
std::unique_ptr<RegistroEnvioPY> le(const std::string& envio) { return std::make_unique<RegistroEnvioPY>(envio.c_str()); }

// One expected field for confere: the member of CamposEnvioPY to read, its name for the failure
// message, and the text estado must give, which may be kit::AUSENTE or kit::SEM_CAMPO as well as a
// value.
struct Esperado {
    Campo C::*campo;
    const char* nome;
    const char* valor;
};
// Stringizes the member name so a failed check names its field; E(NumVersion, "150") becomes
// Esperado{&C::NumVersion, "NumVersion", "150"}.
#define E(campo, valor) Esperado{&C::campo, #campo, valor}

// Takes the record as its CamposEnvioPY part and checks each listed field with EXPECT, not ASSERT,
// so one run reports every wrong field instead of stopping at the first.
void confere(const CamposEnvioPY& r, std::initializer_list<Esperado> esperados) {
    for (const Esperado& e : esperados) EXPECT_EQ(estado(r.*e.campo), e.valor) << e.nome;
}

// The null and empty cases run before any kit::BaseComTabelas exists, so a record built from no
// text must not need the code tables; it ends with valido 0, no error, no tables, no text, and
// fields that were never made.
TEST(RegistroEnvioPY, SemEnvioPYORegistroFicaVazioSemErro) {
    // The cast gives both list entries the type const char*, so the loop passes a real null
    // pointer as well as an empty string.
    for (const char* texto : {static_cast<const char*>(nullptr), ""}) {
        RegistroEnvioPY r(texto);
        EXPECT_EQ(r.valido, 0);
        EXPECT_FALSE(r.erroLeitura);
        EXPECT_EQ(r.tabelas, nullptr);
        EXPECT_FALSE(r.texto);
        EXPECT_EQ(estado(r.NumVersion), SEM_CAMPO);
    }
    // An empty std::optional<std::string> is read like the null pointer: with no text, the record
    // is not valid.
    RegistroEnvioPY ausente(std::optional<std::string>{});
    EXPECT_EQ(ausente.valido, 0);

    // From here on the record reaches its tables, so the kit base must be built before the record
    // and must last until the checks end.
    kit::BaseComTabelas base;
    // An empty object (and a text that is not JSON) reads no group at all.
    for (const char* texto : {"{}", "nao e json"}) {
        RegistroEnvioPY r(texto);
        EXPECT_EQ(r.valido, 1) << texto;
        EXPECT_FALSE(r.erroLeitura);
        ASSERT_NE(r.tabelas, nullptr);
        // The record keeps the exact text it was given, even one that does not parse as JSON,
        // while reading no group from it.
        EXPECT_EQ(*r.texto, texto);
        EXPECT_EQ(estado(r.NumVersion), SEM_CAMPO);
        EXPECT_EQ(estado(r.CodTipoDocumento), SEM_CAMPO);
        EXPECT_FALSE(r.listaItens);
        // An absent group leaves its JSON member null, not an empty object.
        EXPECT_TRUE(r.jsonIdDocumento.is_null());
    }
}

// Shows how one key's JSON value becomes its field's state. A missing key, a null and the text
// "null" all leave the field made but absent. An empty string stays empty. Numbers and booleans
// arrive as their JSON text: 150 and "150" both give "150", 12.5 gives "12.5" and true gives
// "true". A group that is not an object still makes its fields, absent. A null group, a missing
// group, or the key placed under another group makes no field at all.
TEST(RegistroEnvioPY, EstadosDeUmaChave) {
    kit::BaseComTabelas base;
    const std::pair<const char*, const char*> casos[] = {
        {R"({"IdDocumento": {}})", AUSENTE},
        {R"({"IdDocumento": {"NumVersion": null}})", AUSENTE},
        {R"({"IdDocumento": {"NumVersion": "null"}})", AUSENTE},
        {R"({"IdDocumento": {"NumVersion": ""}})", ""},
        {R"({"IdDocumento": {"NumVersion": 150}})", "150"},
        {R"({"IdDocumento": {"NumVersion": "150"}})", "150"},
        {R"({"IdDocumento": {"NumVersion": 12.5}})", "12.5"},
        {R"({"IdDocumento": {"NumVersion": true}})", "true"},
        {R"({"IdDocumento": "texto"})", AUSENTE},  // a group that is not an object
        {R"({"IdDocumento": null})", SEM_CAMPO},
        {R"({"Emisor": {"NumVersion": "150"}})", SEM_CAMPO},
    };
    // Every case, the odd ones included, must leave the record valid; only the field's state
    // differs.
    for (const auto& [texto, esperado] : casos) {
        auto r = le(texto);
        EXPECT_EQ(r->valido, 1) << texto;
        EXPECT_EQ(estado(r->NumVersion), esperado) << texto;
    }
}

TEST(RegistroEnvioPY, TextosChegamDecodificados) {
    kit::BaseComTabelas base;
    auto r = le(R"({"Receptor": {"DescNombreReceptor": "A \"B\" \\ C\nD\t\u00e1\/"}})");
    EXPECT_EQ(estado(r->DescNombreReceptor), "A \"B\" \\ C\nD\t\xc3\xa1/");
}

TEST(RegistroEnvioPY, Factura) {
    kit::BaseComTabelas base;
    // Reads the kit's invoice, whose codes are described from the tables that kit::BaseComTabelas
    // sets up.
    auto r = le(kit::texto_envio_py("factura"));
    ASSERT_EQ(r->valido, 1);
    EXPECT_FALSE(r->erroLeitura);
    // A code the invoice does not send is made absent but gets no description field:
    // CodCondicionTipoCambio is AUSENTE and its description SEM_CAMPO. Fields whose group the
    // invoice leaves out, such as CodMotivoEmision or CodTipoTransporte, are not made at all.
    confere(*r, {
        E(NumVersion, "150"), E(CodTipoEmision, "1"), E(CodTipoEmisionDescricao, "Normal"),
        E(CodTipoDocumento, "1"), E(CodTipoDocumentoDescricao, "Factura electrónica"),
        E(NumTimbrado, "12345678"), E(CodEstablecimiento, "001"), E(CodPuntoExpedicion, "001"),
        E(NumDocumento, "0000001"), E(FechEmision, "2023-01-31T10:20:30"), E(DescSerie, AUSENTE),
        E(CodTipoTransacionDescricao, "Venta de mercadería"), E(CodTipoImpuestoDescricao, "IVA"),
        E(CodMonedaOperacion, "PYG"), E(CodMonedaOperacionDescricao, "Guarani"),
        E(CodCondicionTipoCambio, AUSENTE), E(CodCondicionTipoCambioDescricao, SEM_CAMPO),
        E(CodigoObligacionAfectada, AUSENTE), E(CodigoObligacionAfectadaDescricao, SEM_CAMPO),
        E(CodTipoContribuyenteEmisorDescricao, "Persona Jurídica"), E(DescDirecionEmisor, "Avda. Mariscal López"),
        E(CodCiudadEmisorDescricao, "ASUNCION (DISTRITO)"), E(CodDistritoEmisorDescricao, "ASUNCION (DISTRITO)"),
        E(CodDepartamentoEmisorDescricao, "CAPITAL"), E(DescCargoResponsableGeneracionDE, "Contador"),
        E(CodNaturalezaReceptorDescricao, "Contribuyente"), E(CodTipoOperacionReceptorDescricao, "B2B"),
        E(CodPaisReceptorDescricao, "Paraguay"), E(CodTipoContribuyenteReceptorDescricao, "Persona Jurídica"),
        E(CodTipoDocumentoReceptor, AUSENTE), E(CodTipoDocumentoReceptorDescricao, SEM_CAMPO),
        E(CodDepartamentoReceptorDescricao, "CENTRAL"), E(CodDistritoReceptorDescricao, "LUQUE"),
        E(CodCiudadReceptorDescricao, "LUQUE"),
        E(CodTipoIndicadorPresenciaDescricao, "Operación presencial"), E(CodMotivoEmision, SEM_CAMPO),
        E(CodCondicionOperacionDescricao, "Contado"), E(CodCondicionPago, SEM_CAMPO),
        E(MonSubTotalIVA10, "110000"), E(MonTotalGeneral, "131000"), E(MonTotalLiquidacionIVA, "11000"),
        E(MonTotalGeneralGuaranies, AUSENTE), E(DescOrdenCompra, "OC-2023-0042"),
        E(CodUnidadMedidaVolumenMercaderia, SEM_CAMPO), E(CodTipoTransporte, SEM_CAMPO),
    });
    // sequencialMoeda is set by a currency lookup that finds its code. The invoice gives 1; it
    // stays 0 without tables, or when the only currency is unknown, as in
    // RegistroGrupos.IdentificacaoRegrasDeChave.
    EXPECT_EQ(r->sequencialMoeda, 1u);

    // The invoice pays cash by card, so its single cash entry carries the card's description and
    // digits while NumCheque is absent. With no credit installments, listaCuotas stays unset.
    ASSERT_TRUE(r->listaPagoContado);
    ASSERT_EQ(r->listaPagoContado->size(), 1u);
    const RegistroPagoContado& pago = r->listaPagoContado->front();
    EXPECT_EQ(estado(pago.CodTipoPagoDescricao), "Tarjeta de crédito");
    EXPECT_EQ(estado(pago.CodMonedaDescricao), "Guarani");
    EXPECT_EQ(estado(pago.DescTarjeta), "Visa");
    EXPECT_EQ(estado(pago.CodFormaProcesamientoPagoDescricao), "POS");
    EXPECT_EQ(estado(pago.NumUltimosDigitos), "4321");
    EXPECT_EQ(estado(pago.NumCheque), AUSENTE);
    EXPECT_FALSE(r->listaCuotas);

    // Items keep the order in which they are sent: the first has code A-1001 and the second
    // B-2002.
    ASSERT_TRUE(r->listaItens);
    ASSERT_EQ(r->listaItens->size(), 2u);
    const RegistroItem& a = (*r->listaItens)[0];
    const RegistroItem& b = (*r->listaItens)[1];
    EXPECT_EQ(estado(a.DescCodigoInternoItem), "A-1001");
    EXPECT_EQ(estado(b.DescCodigoInternoItem), "B-2002");
    EXPECT_EQ(estado(a.CodUnidadMedidaItemDescricao), "UNI");
    EXPECT_EQ(estado(a.MonTotalBrutoOperacionItem), "110000");
    EXPECT_EQ(estado(b.MonValorTotal), "21000");
    EXPECT_EQ(estado(b.NumTasaIVA), "5");
    EXPECT_EQ(estado(b.CodAfectacionTributariaItemDescricao), "Gravado IVA");
    EXPECT_EQ(estado(b.MonBaseExenta), "0");
    EXPECT_EQ(estado(b.NumLoteRastreo), SEM_CAMPO);  // no "DatosRastreo"
    // A sub-object that is not sent leaves its JSON member null and its fields unmade, while a
    // sent one, the IVA data here, is kept as JSON.
    EXPECT_TRUE(b.jsonDatosRastreo.is_null());
    EXPECT_FALSE(b.jsonDatosIvaItem.is_null());
    // Without "DocumentosAsociados" the list is unset, not the empty vector that an empty array
    // gives.
    EXPECT_FALSE(r->listaDocumentosAsociados);
}

TEST(RegistroEnvioPY, NotaDeCreditoComDocumentoAssociado) {
    kit::BaseComTabelas base;
    auto r = le(kit::texto_envio_py("nota_credito"));
    ASSERT_EQ(r->valido, 1);
    // A non-contributor receiver has no contributor type, so that code is absent and its
    // description is not made. The operation condition field is not made for this document.
    confere(*r, {
        E(NumVersion, "150"), E(CodTipoDocumento, "5"), E(CodTipoDocumentoDescricao, "Nota de crédito electrónica"),
        E(CodMotivoEmisionDescricao, "Devolución"), E(CodTipoDocumentoReceptorDescricao, "Cédula paraguaya"),
        E(NumDocumentoIdentidadReceptor, "4567890"), E(CodNaturalezaReceptorDescricao, "No contribuyente"),
        E(CodTipoContribuyenteReceptor, AUSENTE), E(CodTipoContribuyenteReceptorDescricao, SEM_CAMPO),
        E(CodCondicionOperacion, SEM_CAMPO),
    });
    ASSERT_TRUE(r->listaDocumentosAsociados);
    ASSERT_EQ(r->listaDocumentosAsociados->size(), 1u);
    const RegistroDocumentoAsociado& d = r->listaDocumentosAsociados->front();
    EXPECT_EQ(estado(d.CodTipoDocumentoAsociadoDescricao), "Electrónico");
    // The associated CDC is a long run of digits and stays text, digit for digit.
    EXPECT_EQ(estado(d.NumCDCAsociado), "01800123450001001000000122023013110000000800");
    // Made even for codes not sent: empty, not missing.
    EXPECT_EQ(estado(d.CodTipoDocumentoImpresoAsociado), AUSENTE);
    EXPECT_EQ(estado(d.CodTipoDocumentoImpresoAsociadoDescricao), "");
    EXPECT_EQ(estado(d.CodTipoConstanciaDescricao), "");
}

// The remission note carries transport and cargo data. Codes it does not send, such as
// CodIncoterms or CodCaracteristicasCarga, are absent with no description, and MonTotalGeneral is
// not made because no totals group is read.
TEST(RegistroEnvioPY, NotaDeRemissaoComTransporte) {
    kit::BaseComTabelas base;
    auto r = le(kit::texto_envio_py("nota_remision"));
    ASSERT_EQ(r->valido, 1);
    confere(*r, {
        E(CodTipoDocumento, "7"), E(CodTipoDocumentoDescricao, "Nota de remisión electrónica"),
        E(CodMotivoRemisionDescricao, "Traslado por ventas"), E(CodResponsableDescricao, "Emisor de la factura"),
        E(NumKilometrosRecorridos, "18"), E(FechFuturaEmision, AUSENTE),
        E(CodTipoTransporteDescricao, "Propio"), E(CodModalidadTransporteDescricao, "Terrestre"),
        E(CodResponsableFleteDescricao, "Emisor de la Factura Electrónica"), E(CodIncoterms, AUSENTE),
        E(CodIncotermsDescricao, SEM_CAMPO), E(CodPaisDestinoDescricao, SEM_CAMPO),
        E(CodDepartamentoSalidaDescricao, "CAPITAL"), E(CodCiudadSalidaDescricao, "ASUNCION (DISTRITO)"),
        E(CodNaturalezaTransportistaDescricao, "Contribuyente"), E(DescNacionalidadTransportista, "Paraguay"),
        E(DescNombreChofer, "Ramón Giménez"),
        E(CodUnidadMedidaVolumenMercaderiaDescricao, "M3"), E(CodUnidadMedidaPesoTotalMercaderiaDescricao, "TN"),
        E(CodCaracteristicasCarga, AUSENTE), E(CodCaracteristicasCargaDescricao, SEM_CAMPO),
        E(MonTotalGeneral, SEM_CAMPO), E(CodTipoTransacion, AUSENTE),
    });
    // The single delivery place is described by department and city from the tables.
    ASSERT_TRUE(r->listaEntregas);
    ASSERT_EQ(r->listaEntregas->size(), 1u);
    EXPECT_EQ(estado(r->listaEntregas->front().CodDepartamentoEntregaDescricao), "CENTRAL");
    EXPECT_EQ(estado(r->listaEntregas->front().CodCiudadEntregaDescricao), "SAN LORENZO");
    // The vehicle's plate is read, and its flight field exists but is absent.
    ASSERT_TRUE(r->listaVehiculos);
    EXPECT_EQ(estado(r->listaVehiculos->front().DescNumeroMatriculaVehiculo), "ABC123");
    EXPECT_EQ(estado(r->listaVehiculos->front().DescVuelo), AUSENTE);
    ASSERT_TRUE(r->listaItens);
    EXPECT_EQ(r->listaItens->size(), 2u);
    // The last item's unit price field is not made at all, not even as absent.
    EXPECT_EQ(estado(r->listaItens->back().MonPrecioUnitarioItem), SEM_CAMPO);
}

TEST(RegistroEnvioPY, Autofactura) {
    kit::BaseComTabelas base;
    auto r = le(kit::texto_envio_py("autofactura"));
    ASSERT_EQ(r->valido, 1);
    // The seller's name goes to the field for "DatosAutoFactura", and the import-invoice name is
    // not made. NumCasaVendedor "0" is kept as sent.
    confere(*r, {
        E(CodTipoDocumento, "4"), E(CodTipoDocumentoDescricao, "Autofactura electrónica"),
        E(CodTipoTransacionDescricao, "Compra de productos"),
        E(CodNaturalezaVendedorDescricao, "No contribuyente"),
        // The seller's identity document is described as an identity
        // document, as the DE layout requires.
        E(CodTipoDocumentoVendedorDescricao, "Cédula paraguaya"),
        E(DescNombreVendedorDatosAutoFactura, "Pedro Ramírez"), E(DescNombreVendedorDatosFacturaImportacion, SEM_CAMPO),
        E(CodDepartamentoVendedorDescricao, "ALTO PARANA"), E(CodDistritoVendedorDescricao, "CIUDAD DEL ESTE"),
        E(CodCiudadProveeDescricao, "CIUDAD DEL ESTE"), E(NumCasaVendedor, "0"),
    });
    ASSERT_TRUE(r->listaItens);
    EXPECT_EQ(estado(r->listaItens->front().CodUnidadMedidaItemDescricao), "kg");
    // The tax affectation field of the self-invoice's item is not made.
    EXPECT_EQ(estado(r->listaItens->front().CodAfectacionTributariaItem), SEM_CAMPO);
    ASSERT_TRUE(r->listaPagoContado);
    EXPECT_EQ(estado(r->listaPagoContado->front().CodTipoPagoDescricao), "Efectivo");
    // A cash payment with no card makes the card code absent; DescTarjeta, which holds that code's
    // description, is not made without a code.
    EXPECT_EQ(estado(r->listaPagoContado->front().CodTarjeta), AUSENTE);
    EXPECT_EQ(estado(r->listaPagoContado->front().DescTarjeta), SEM_CAMPO);
}

// The shared kit stays coherent: every code the four documents send has
// its description in the kit's tables (the builder rejects any other).
TEST(RegistroEnvioPY, DocumentosDoKitTemTodasAsDescricoes) {
    // Each pair names a code field and the field that holds its description, for the checks below.
    kit::BaseComTabelas base;
    const std::pair<Campo C::*, Campo C::*> pares[] = {
        {&C::CodTipoEmision, &C::CodTipoEmisionDescricao}, {&C::CodTipoTransacion, &C::CodTipoTransacionDescricao},
        {&C::CodTipoImpuesto, &C::CodTipoImpuestoDescricao}, {&C::CodMonedaOperacion, &C::CodMonedaOperacionDescricao},
        {&C::CodTipoContribuyenteEmisor, &C::CodTipoContribuyenteEmisorDescricao},
        {&C::CodCiudadEmisor, &C::CodCiudadEmisorDescricao}, {&C::CodDistritoEmisor, &C::CodDistritoEmisorDescricao},
        {&C::CodDepartamentoEmisor, &C::CodDepartamentoEmisorDescricao},
        {&C::CodNaturalezaReceptor, &C::CodNaturalezaReceptorDescricao},
        {&C::CodTipoOperacionReceptor, &C::CodTipoOperacionReceptorDescricao},
        {&C::CodPaisReceptor, &C::CodPaisReceptorDescricao},
        {&C::CodTipoContribuyenteReceptor, &C::CodTipoContribuyenteReceptorDescricao},
        {&C::CodTipoDocumentoReceptor, &C::CodTipoDocumentoReceptorDescricao},
        {&C::CodDepartamentoReceptor, &C::CodDepartamentoReceptorDescricao},
        {&C::CodDistritoReceptor, &C::CodDistritoReceptorDescricao}, {&C::CodCiudadReceptor, &C::CodCiudadReceptorDescricao},
        {&C::CodTipoIndicadorPresencia, &C::CodTipoIndicadorPresenciaDescricao},
        {&C::CodNaturalezaVendedor, &C::CodNaturalezaVendedorDescricao},
        {&C::CodTipoDocumentoVendedor, &C::CodTipoDocumentoVendedorDescricao},
        {&C::CodDepartamentoVendedor, &C::CodDepartamentoVendedorDescricao},
        {&C::CodDistritoVendedor, &C::CodDistritoVendedorDescricao}, {&C::CodCiudadVendedor, &C::CodCiudadVendedorDescricao},
        {&C::CodDepartamentoProvee, &C::CodDepartamentoProveeDescricao},
        {&C::CodDistritoProvee, &C::CodDistritoProveeDescricao}, {&C::CodCiudadProvee, &C::CodCiudadProveeDescricao},
        {&C::CodMotivoEmision, &C::CodMotivoEmisionDescricao}, {&C::CodMotivoRemision, &C::CodMotivoRemisionDescricao},
        {&C::CodResponsable, &C::CodResponsableDescricao}, {&C::CodCondicionOperacion, &C::CodCondicionOperacionDescricao},
        {&C::CodTipoTransporte, &C::CodTipoTransporteDescricao},
        {&C::CodModalidadTransporte, &C::CodModalidadTransporteDescricao},
        {&C::CodResponsableFlete, &C::CodResponsableFleteDescricao},
        {&C::CodDepartamentoSalida, &C::CodDepartamentoSalidaDescricao},
        {&C::CodDistritoSalida, &C::CodDistritoSalidaDescricao}, {&C::CodCiudadSalida, &C::CodCiudadSalidaDescricao},
        {&C::CodNaturalezaTransportista, &C::CodNaturalezaTransportistaDescricao},
        {&C::CodUnidadMedidaVolumenMercaderia, &C::CodUnidadMedidaVolumenMercaderiaDescricao},
        {&C::CodUnidadMedidaPesoTotalMercaderia, &C::CodUnidadMedidaPesoTotalMercaderiaDescricao},
    };
    // A pair passes when CampoTexto::vazio finds the code empty, or when the description is not
    // empty. A code with an empty description, as an unknown code gets, fails.
    auto descrito = [](const Campo& codigo, const Campo& descricao) {
        return CampoTexto::vazio(codigo) || !CampoTexto::vazio(descricao);
    };
    // Each of the four kit documents must read valid. The checks then go through its header codes
    // and the codes inside each of its lists.
    for (const char* nome : {"factura", "nota_credito", "nota_remision", "autofactura"}) {
        auto r = le(kit::texto_envio_py(nome));
        ASSERT_EQ(r->valido, 1) << nome;
        // The failure message shows the document and the code that was left without a description.
        for (const auto& [codigo, descricao] : pares)
            EXPECT_TRUE(descrito(r.get()->*codigo, r.get()->*descricao)) << nome << ": " << estado(r.get()->*codigo);
        // value_or yields an empty vector for an unset list, so a document without items,
        // payments, deliveries or associated documents skips that loop.
        for (const RegistroItem& i : r->listaItens.value_or(std::vector<RegistroItem>{})) {
            EXPECT_TRUE(descrito(i.CodUnidadMedidaItem, i.CodUnidadMedidaItemDescricao)) << nome;
            EXPECT_TRUE(descrito(i.CodAfectacionTributariaItem, i.CodAfectacionTributariaItemDescricao)) << nome;
        }
        for (const RegistroPagoContado& p : r->listaPagoContado.value_or(std::vector<RegistroPagoContado>{})) {
            EXPECT_TRUE(descrito(p.CodTipoPago, p.CodTipoPagoDescricao)) << nome;
            EXPECT_TRUE(descrito(p.CodMoneda, p.CodMonedaDescricao)) << nome;
            // A card's code is described in DescTarjeta, not in a field named after the code.
            EXPECT_TRUE(descrito(p.CodTarjeta, p.DescTarjeta)) << nome;
            EXPECT_TRUE(descrito(p.CodFormaProcesamientoPago, p.CodFormaProcesamientoPagoDescricao)) << nome;
        }
        for (const RegistroEntrega& e : r->listaEntregas.value_or(std::vector<RegistroEntrega>{})) {
            EXPECT_TRUE(descrito(e.CodDepartamentoEntrega, e.CodDepartamentoEntregaDescricao)) << nome;
            EXPECT_TRUE(descrito(e.CodDistritoEntrega, e.CodDistritoEntregaDescricao)) << nome;
            EXPECT_TRUE(descrito(e.CodCiudadEntrega, e.CodCiudadEntregaDescricao)) << nome;
        }
        for (const RegistroDocumentoAsociado& d :
             r->listaDocumentosAsociados.value_or(std::vector<RegistroDocumentoAsociado>{}))
            EXPECT_TRUE(descrito(d.CodTipoDocumentoAsociado, d.CodTipoDocumentoAsociadoDescricao)) << nome;
    }
}

TEST(RegistroEnvioPY, SemTabelasAsDescricoesExistemVazias) {
    // With the false argument the kit is set up without its code tables. The invoice still reads
    // valid and without error, every description is made but empty, and no currency is found, so
    // sequencialMoeda stays 0.
    kit::BaseComTabelas base(false);
    auto r = le(kit::texto_envio_py("factura"));
    EXPECT_EQ(r->valido, 1);
    EXPECT_FALSE(r->erroLeitura);
    confere(*r, {
        E(CodTipoEmisionDescricao, ""), E(CodTipoDocumentoDescricao, ""), E(CodMonedaOperacionDescricao, ""),
        E(CodCiudadEmisorDescricao, ""), E(CodPaisReceptorDescricao, ""), E(CodCondicionOperacionDescricao, ""),
    });
    // The card and item-unit descriptions also come out empty rather than unmade.
    EXPECT_EQ(estado(r->listaPagoContado->front().DescTarjeta), "");
    EXPECT_EQ(estado(r->listaItens->front().CodUnidadMedidaItemDescricao), "");
    EXPECT_EQ(r->sequencialMoeda, 0u);
}

// liberaCampos returns a read record to the state of one built from no text. It is invalid, with
// no tables, document or text, its lists unset, its fields unmade and its JSON members null.
TEST(RegistroEnvioPY, LiberaCamposDeixaORegistroVazio) {
    kit::BaseComTabelas base;
    RegistroEnvioPY r(kit::texto_envio_py("factura").c_str());
    ASSERT_EQ(r.valido, 1);
    r.liberaCampos();
    EXPECT_EQ(r.valido, 0);
    EXPECT_EQ(r.tabelas, nullptr);
    EXPECT_EQ(r.documento, nullptr);
    EXPECT_FALSE(r.texto);
    EXPECT_FALSE(r.listaItens);
    EXPECT_EQ(estado(r.NumVersion), SEM_CAMPO);
    EXPECT_TRUE(r.jsonEmisor.is_null());
}

}  // namespace
