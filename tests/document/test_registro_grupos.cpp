// One rule at a time: the special readers, arrays, sub-objects, the read
// order and errors while reading.
#include "document/registro_envio_py.h"
#include "kit/documento.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using kit::AUSENTE;
using kit::estado;
using kit::SEM_CAMPO;

// Builds a record and checks only that no read error came. valido is left to the test, and a
// failure message shows the input.
std::unique_ptr<RegistroEnvioPY> le_valido(const std::string& envio) {
    auto r = std::make_unique<RegistroEnvioPY>(envio.c_str());
    EXPECT_FALSE(r->erroLeitura) << envio;
    return r;
}

// In every case here the document type ends between 1 and 8. A number in range is kept without
// leading zeros or spaces, so "07" and " 7" give "7"; 9, 0 and "abc" give "1". The description is
// looked up from the code as sent, so "07" finds none and gets an empty one. An empty, null or
// missing code also gives "1", with no description field.
TEST(RegistroGrupos, TipoDeDocumentoFicaEntre1E8) {
    kit::BaseComTabelas base;
    struct Caso {
        const char* valor;  // JSON text of "CodTipoDocumento"; nullptr: absent
        const char* tipo;
        const char* descricao;
    } casos[] = {
        {"\"7\"", "7", "Nota de remisión electrónica"},
        {"4", "4", "Autofactura electrónica"},
        {"\"07\"", "7", ""},  // described as sent
        {"\" 7\"", "7", ""},
        {"\"9\"", "1", ""},
        {"\"0\"", "1", ""},
        {"\"abc\"", "1", ""},
        {"\"\"", "1", SEM_CAMPO},
        {"null", "1", SEM_CAMPO},
        {nullptr, "1", SEM_CAMPO},
    };
    for (const Caso& c : casos) {
        // Puts the case's JSON value in as the group's only key, or sends the group empty when
        // valor is nullptr, to cover the missing key.
        std::string envio = c.valor ? std::string(R"({"IdDocumento": {"CodTipoDocumento": )") + c.valor + "}}"
                                    : R"({"IdDocumento": {}})";
        auto r = le_valido(envio);
        EXPECT_EQ(estado(r->CodTipoDocumento), c.tipo) << envio;
        EXPECT_EQ(estado(r->CodTipoDocumentoDescricao), c.descricao) << envio;
    }
}

TEST(RegistroGrupos, IdentificacaoRegrasDeChave) {
    kit::BaseComTabelas base;
    auto r = le_valido(
        R"({"IdDocumento": {"CodTipoEmision": 2, "CodCondicionAnticipo": "1", "CodCondicionTipoCambio": "",
                                    "CodMonedaOperacion": "XYZ"}})");
    // The emission type keeps its value; its description is that of "1".
    EXPECT_EQ(estado(r->CodTipoEmision), "2");
    EXPECT_EQ(estado(r->CodTipoEmisionDescricao), "Normal");
    // Only the key as spelt by the callers' layout fills the field.
    EXPECT_EQ(estado(r->CodCondicionAticipo), AUSENTE);
    EXPECT_EQ(estado(r->CodCondicionAticipoDescricao), SEM_CAMPO);
    // An empty code gets no description; an unknown one an empty one.
    EXPECT_EQ(estado(r->CodCondicionTipoCambio), "");
    EXPECT_EQ(estado(r->CodCondicionTipoCambioDescricao), SEM_CAMPO);
    // The unknown currency "XYZ" is looked up and not found, so it gets an empty description and
    // sequencialMoeda stays 0.
    EXPECT_EQ(estado(r->CodMonedaOperacionDescricao), "");
    EXPECT_EQ(r->sequencialMoeda, 0u);
}

TEST(RegistroGrupos, EmisorEReceptor) {
    kit::BaseComTabelas base;
    // The "Receptor" group is sent as a text, not an object.
    auto r = le_valido(
        R"({"Emisor": {"CodDepartamentoEmisor": "99", "CodDistritoEmisor": "0165", "CodCiudadEmisor": "x"},
                    "Receptor": "texto"})");
    // The district "0165" is found in the tables, while the department "99" and the city "x" are
    // not and get empty descriptions.
    EXPECT_EQ(estado(r->CodDepartamentoEmisorDescricao), "");
    EXPECT_EQ(estado(r->CodDistritoEmisorDescricao), "SAN LORENZO");
    EXPECT_EQ(estado(r->CodCiudadEmisorDescricao), "");
    // Without "ResponsableEmisionDE" its five fields exist, absent.
    EXPECT_EQ(estado(r->CodResponsableGeneracionDE), AUSENTE);
    EXPECT_EQ(estado(r->DescCargoResponsableGeneracionDE), AUSENTE);
    // A group given as a text: its fields exist, absent.
    EXPECT_EQ(estado(r->DescNombreReceptor), AUSENTE);
    EXPECT_EQ(estado(r->CodPaisReceptorDescricao), SEM_CAMPO);
}

// The card description follows the code. Code 99 takes the DescTarjeta sent, or "Otro" when it is
// missing, empty or null. A code found in the table takes the table's text and ignores the one
// sent, so 1 gives "Visa". The unknown code 8 gets an empty description, and an empty code gets no
// description field. Without a code, or without "PagoTarjeta" at all, CodTarjeta is absent and
// DescTarjeta is not made.
TEST(RegistroGrupos, PagoComCartao) {
    kit::BaseComTabelas base;
    struct Caso {
        const char* pagoTarjeta;  // JSON of "PagoTarjeta"; nullptr: not sent
        const char* codTarjeta;
        const char* descTarjeta;
    } casos[] = {
        {R"({"CodTarjeta": "99", "DescTarjeta": "Tarjeta Local"})", "99", "Tarjeta Local"},
        {R"({"CodTarjeta": "99"})", "99", "Otro"},
        {R"({"CodTarjeta": "99", "DescTarjeta": ""})", "99", "Otro"},
        {R"({"CodTarjeta": 99, "DescTarjeta": null})", "99", "Otro"},
        {R"({"CodTarjeta": "1", "DescTarjeta": "Mi tarjeta"})", "1", "Visa"},
        {R"({"CodTarjeta": "8", "DescTarjeta": "Mi tarjeta"})", "8", ""},
        {R"({"CodTarjeta": "", "DescTarjeta": "Mi tarjeta"})", "", SEM_CAMPO},
        {R"({"DescTarjeta": "Mi tarjeta"})", AUSENTE, SEM_CAMPO},
        {nullptr, AUSENTE, SEM_CAMPO},
    };
    for (const Caso& c : casos) {
        // Each case is one cash payment of type 3 for 1000, with "PagoTarjeta" appended only when
        // the case gives one.
        std::string pago = R"({"CodTipoPago": "3", "MonPago": "1000")";
        if (c.pagoTarjeta) pago += std::string(R"(, "PagoTarjeta": )") + c.pagoTarjeta;
        pago += "}";
        auto r = le_valido(R"({"DatosPago": {"DatosTipoPagoContado": [)" + pago + "]}}");
        ASSERT_TRUE(r->listaPagoContado);
        ASSERT_EQ(r->listaPagoContado->size(), 1u);
        const RegistroPagoContado& p = r->listaPagoContado->front();
        EXPECT_EQ(estado(p.CodTarjeta), c.codTarjeta) << pago;
        EXPECT_EQ(estado(p.DescTarjeta), c.descTarjeta) << pago;
        // The other card fields are made absent even when no card object is sent, and the
        // processing-form description is never made without its code.
        EXPECT_EQ(estado(p.NumUltimosDigitos), AUSENTE) << pago;
        EXPECT_EQ(estado(p.CodFormaProcesamientoPagoDescricao), SEM_CAMPO) << pago;
    }
}

// Cash payments and credit installments come from one "DatosPago". The installments array is the
// "DatosPagoCredito" nested inside the object of the same name. USD is found in the tables, while
// ZZZ is not and gets an empty description.
TEST(RegistroGrupos, PagosECuotas) {
    kit::BaseComTabelas base;
    auto r = le_valido(R"({"DatosPago": {
        "CodCondicionOperacion": "2",
        "DatosTipoPagoContado": [{"CodTipoPago": "2", "CodMoneda": "USD", "NumCheque": "123"},
                                 {"CodTipoPago": "1", "CodMoneda": "PYG"}],
        "DatosPagoCredito": {"CodCondicionPago": "2", "NumCantidadCuotas": 2,
            "DatosPagoCredito": [{"MonCuota": "500", "CodMonedaCuota": "USD", "FechVencimientoCuota": "2023-03-01"},
                                 {"MonCuota": "600", "CodMonedaCuota": "ZZZ"}]}}})");
    ASSERT_TRUE(r->listaPagoContado);
    ASSERT_EQ(r->listaPagoContado->size(), 2u);
    EXPECT_EQ(estado((*r->listaPagoContado)[0].CodMonedaDescricao), "US Dollar");
    EXPECT_EQ(estado((*r->listaPagoContado)[0].NumCheque), "123");
    EXPECT_EQ(estado((*r->listaPagoContado)[1].CodTipoPagoDescricao), "Efectivo");
    // The credit condition "2" is described "Cuota" and is read from the outer "DatosPagoCredito";
    // the count 2 arrives as its JSON text.
    EXPECT_EQ(estado(r->CodCondicionPagoDescricao), "Cuota");
    EXPECT_EQ(estado(r->NumCantidadCuotas), "2");
    ASSERT_TRUE(r->listaCuotas);
    ASSERT_EQ(r->listaCuotas->size(), 2u);
    EXPECT_EQ(estado((*r->listaCuotas)[0].CodMonedaCuotaDescricao), "US Dollar");
    EXPECT_EQ(estado((*r->listaCuotas)[1].MonCuota), "600");
    EXPECT_EQ(estado((*r->listaCuotas)[1].CodMonedaCuotaDescricao), "");
    // The last currency found, not the last looked up.
    EXPECT_EQ(r->sequencialMoeda, 2u);

    // A credit object with neither an installments array nor a cash array leaves both lists unset.
    // Keys of the sent groups that are missing, such as the initial payment and the operation
    // condition, are made absent.
    auto semCuotas = le_valido(R"({"DatosPago": {"DatosPagoCredito": {"DescPlazoCredito": "30 dias"}}})");
    EXPECT_EQ(estado(semCuotas->DescPlazoCredito), "30 dias");
    EXPECT_EQ(estado(semCuotas->MonMontoEntregaInicial), AUSENTE);
    EXPECT_FALSE(semCuotas->listaCuotas);
    EXPECT_FALSE(semCuotas->listaPagoContado);
    EXPECT_EQ(estado(semCuotas->CodCondicionOperacion), AUSENTE);
}

// An absent array leaves its list unset, and an empty array makes an empty list. Each entry,
// repeats included, becomes one element in the order sent.
TEST(RegistroGrupos, ArraysAusenteVazioEVarios) {
    kit::BaseComTabelas base;
    auto ausente = le_valido(R"({"Totales": {}})");
    EXPECT_FALSE(ausente->listaItens);
    auto vazio = le_valido(R"({"DatosItem": [], "DocumentosAsociados": []})");
    ASSERT_TRUE(vazio->listaItens);
    EXPECT_TRUE(vazio->listaItens->empty());
    ASSERT_TRUE(vazio->listaDocumentosAsociados);
    EXPECT_TRUE(vazio->listaDocumentosAsociados->empty());

    auto varios = le_valido(R"({"DatosItem": [{"DescCodigoInternoItem": "1"}, {"DescCodigoInternoItem": "2"},
                                       {"DescCodigoInternoItem": "1"}]})");
    ASSERT_TRUE(varios->listaItens);
    ASSERT_EQ(varios->listaItens->size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(estado((*varios->listaItens)[i].DescCodigoInternoItem), i == 1 ? "2" : "1");

    // Other values are walked as the JSON library iterates them: the
    // members of an object in key order, a single value as one entry.
    auto objeto = le_valido(
        R"({"DatosItem": {"b": {"DescCodigoInternoItem": "B"}, "a": {"DescCodigoInternoItem": "A"}}})");
    // In key order, "a" comes before "b" even though "b" is sent first.
    ASSERT_EQ(objeto->listaItens->size(), 2u);
    EXPECT_EQ(estado((*objeto->listaItens)[0].DescCodigoInternoItem), "A");
    // A single text counts as one item whose fields are all absent.
    auto texto = le_valido(R"({"DatosItem": "x"})");
    ASSERT_EQ(texto->listaItens->size(), 1u);
    EXPECT_EQ(estado(texto->listaItens->front().DescCodigoInternoItem), AUSENTE);
}

// Item units are found by code or by the abbreviation the table holds: "77" and "UNI" both give
// "UNI", and "83" and "kg" both give "kg". The match is exact, so "uni" gets an empty description.
// An empty unit gets no description field.
TEST(RegistroGrupos, ItemUnidadeESubObjetos) {
    kit::BaseComTabelas base;
    struct Caso {
        const char* unidade;
        const char* descricao;
    } casos[] = {{"77", "UNI"}, {"UNI", "UNI"}, {"kg", "kg"}, {"83", "kg"}, {"uni", ""}, {"", SEM_CAMPO}};
    for (const Caso& c : casos) {
        auto r = le_valido(std::string(R"({"DatosItem": [{"CodUnidadMedidaItem": ")") + c.unidade + R"("}]})");
        const RegistroItem& item = r->listaItens->front();
        EXPECT_EQ(estado(item.CodUnidadMedidaItem), c.unidade);  // kept as sent
        EXPECT_EQ(estado(item.CodUnidadMedidaItemDescricao), c.descricao) << c.unidade;
    }

    // Keys inside their own sub-objects fill the item's fields: the price from "DatosValorItem",
    // the series and lot from "DatosRastreo". The origin country and relevance codes are described
    // from the tables.
    auto r = le_valido(R"({"DatosItem": [{"CodPaisOrigen": "BRA", "CodDatosRelevanciaMercaderias": "2",
        "DatosValorItem": {"MonPrecioUnitarioItem": "10"},
        "DatosRastreo": {"DescSerie": "S-1", "NumLoteRastreo": "L9"},
        "MonBaseExenta": "5", "DatosValorRestaItem": {"MonDescuentoItem": "1"}}]})");
    const RegistroItem& item = r->listaItens->front();
    EXPECT_EQ(estado(item.CodPaisOrigenDescricao), "Brasil");
    EXPECT_EQ(estado(item.CodDatosRelevanciaMercaderiasDescricao), "Tolerancia de merma");
    EXPECT_EQ(estado(item.MonPrecioUnitarioItem), "10");
    // A key missing from a sub-object that was sent is made absent.
    EXPECT_EQ(estado(item.MonTotalBrutoOperacionItem), AUSENTE);
    // "DatosValorRestaItem" belongs inside "DatosValorItem"; tax keys inside
    // "DatosIvaItem": never taken from the item itself.
    EXPECT_EQ(estado(item.MonDescuentoItem), SEM_CAMPO);
    EXPECT_TRUE(item.jsonDatosValorRestaItem.is_null());
    EXPECT_EQ(estado(item.MonBaseExenta), SEM_CAMPO);
    EXPECT_EQ(estado(item.CodAfectacionTributariaItemDescricao), SEM_CAMPO);
    EXPECT_EQ(estado(item.DescSerie), "S-1");
    EXPECT_EQ(estado(item.DescNumeroRegistroProducto), AUSENTE);
    // The item's series does not fill the document's DescSerie. No "IdDocumento" is sent, so that
    // field is not made.
    EXPECT_EQ(estado(r->DescSerie), SEM_CAMPO);
}

// Only keys under "DatosEspecificosDocumento" count, so a "ComprasPublicas" at the top level is
// ignored. Each sub-object has its own seller-name field. Codes in the sub-objects are described
// from the tables: "BRA" as "Brasil", and departments 11 and 12 as ALTO PARANA and CENTRAL.
TEST(RegistroGrupos, DadosEspecificosDoDocumento) {
    kit::BaseComTabelas base;
    auto r = le_valido(R"({"ComprasPublicas": {"CodModalidadDNCP": "LP"},
        "DatosEspecificosDocumento": {
            "DatosFacturaImportacion": {"CodPaisDespachante": "ARG", "DescNombreVendedor": "Importador"},
            "DatosFacturaExportacion": {"CodFleteInternacional": "BRA"},
            "DatosAutoFactura": {"CodDepartamentoVendedor": "11", "CodDepartamentoProvee": "12",
                                 "DescNombreVendedor": "Vendedor"}}})");
    EXPECT_EQ(estado(r->CodModalidadDNCP), SEM_CAMPO);  // only inside "DatosEspecificosDocumento"
    EXPECT_EQ(estado(r->CodPaisDespachante), "ARG");
    EXPECT_EQ(estado(r->DescPaisDespachante), AUSENTE);  // sent by the caller, never looked up
    EXPECT_EQ(estado(r->DescNombreVendedorDatosFacturaImportacion), "Importador");
    EXPECT_EQ(estado(r->DescNombreVendedorDatosAutoFactura), "Vendedor");
    EXPECT_EQ(estado(r->CodFleteInternacionalDescricao), "Brasil");
    EXPECT_EQ(estado(r->CodDepartamentoVendedorDescricao), "ALTO PARANA");
    EXPECT_EQ(estado(r->CodDepartamentoProveeDescricao), "CENTRAL");
    // Fields whose objects are not in this input are not made.
    EXPECT_EQ(estado(r->CodTipoIndicadorPresencia), SEM_CAMPO);
    EXPECT_EQ(estado(r->CodMotivoRemision), SEM_CAMPO);
}

// "DatosSegurosPoliza" sent beside "DatosSeguros", rather than inside it, is not read, so
// listaPolizas stays unset. An empty object in "FechasVencimiento" still makes an entry, with an
// absent date. The new-vehicle codes are described from the tables.
TEST(RegistroGrupos, ComplementaresETransporte) {
    kit::BaseComTabelas base;
    auto r = le_valido(R"({"DatosComplementariosComerciales": {
            "DatosSegurosPoliza": [{"DescPoliza": "fora"}],
            "DatosSeguros": {"DescCodigoEmpresaSeguros": "SEG01"},
            "DatosAdicionales": {"DescCiclo": "Mensual",
                "FechasVencimiento": [{"FechVencimientoPago": "2023-03-10"}, {"FechVencimientoPago": "2023-04-10"},
                                      {}]},
            "DatosVehiculosNuevos": {"CodTipoOperacion": "1", "CodTipoCombustible": "2", "DescTipoVehiculo": "Sedan"}},
        "DatosTransporte": {"DatosTransporteTransportista": {"DescNombreTransportista": "T"},
            "DatosTransporteEntrega": [{"CodDepartamentoEntrega": "1"}, {"CodDepartamentoEntrega": "12"}]}})");
    EXPECT_EQ(estado(r->DescCodigoEmpresaSeguros), "SEG01");
    EXPECT_FALSE(r->listaPolizas);
    ASSERT_TRUE(r->listaVencimientos);
    ASSERT_EQ(r->listaVencimientos->size(), 3u);
    EXPECT_EQ(estado((*r->listaVencimientos)[1].FechVencimientoPago), "2023-04-10");
    EXPECT_EQ(estado((*r->listaVencimientos)[2].FechVencimientoPago), AUSENTE);
    EXPECT_EQ(estado(r->CodContratacionDNCP), AUSENTE);
    EXPECT_EQ(estado(r->CodTipoOperacionDescricao), "Venta a representante");
    EXPECT_EQ(estado(r->CodTipoCombustibleDescricao), "Diésel");
    EXPECT_EQ(estado(r->DescTipoVehiculo), "Sedan");
    // The meter and cashier fields are not made, because the objects that hold them are not sent.
    EXPECT_EQ(estado(r->DescNumeroMedidor), SEM_CAMPO);
    EXPECT_EQ(estado(r->DescNombreCajero), SEM_CAMPO);

    // Transport is sent without a type, so the type is absent and has no description.
    // "DatosTransporteSalida" is not sent, so its fields are not made. The carrier's unsent keys
    // are absent, and with no vehicles array listaVehiculos stays unset.
    EXPECT_EQ(estado(r->CodTipoTransporte), AUSENTE);
    EXPECT_EQ(estado(r->CodTipoTransporteDescricao), SEM_CAMPO);
    EXPECT_EQ(estado(r->DescDireccionSalida), SEM_CAMPO);
    EXPECT_EQ(estado(r->DescNombreTransportista), "T");
    EXPECT_EQ(estado(r->NumRUCAgente), AUSENTE);
    EXPECT_FALSE(r->listaVehiculos);
    // Delivery departments "1" and "12" are described as CAPITAL and CENTRAL. The second delivery
    // sends no city code, so no city description is made for it.
    ASSERT_EQ(r->listaEntregas->size(), 2u);
    EXPECT_EQ(estado((*r->listaEntregas)[0].CodDepartamentoEntregaDescricao), "CAPITAL");
    EXPECT_EQ(estado((*r->listaEntregas)[1].CodDepartamentoEntregaDescricao), "CENTRAL");
    EXPECT_EQ(estado((*r->listaEntregas)[1].CodCiudadEntregaDescricao), SEM_CAMPO);
}

// Totals arrive as JSON text, so 0.5 gives "0.5". Associated documents make their descriptions
// even without a usable code: an empty "CodTipoConstancia" and an unknown "9" both give "". A
// document with no type code gets an absent code and an empty description, and
// NumDocumentoAsociado 77 becomes "77".
TEST(RegistroGrupos, TotaisEDadosComerciais) {
    kit::BaseComTabelas base;
    auto r = le_valido(R"({"Totales": {"MonSubTotalExento": "1", "MonSubTotalIVA5": "2", "MonIVAComision": 0.5},
        "DatosComercialesGeneral": {"DescAsientoContable": "AS-1"},
        "DocumentosAsociados": [{"CodTipoDocumentoAsociado": "2", "CodTipoDocumentoImpresoAsociado": "1",
                                 "CodTipoConstancia": "", "NumDocumentoAsociado": 77},
                                {"CodTipoConstancia": "9"}]})");
    EXPECT_EQ(estado(r->MonSubtotalExento), AUSENTE);  // capital T: another key
    EXPECT_EQ(estado(r->MonSubTotalIVA5), "2");
    EXPECT_EQ(estado(r->MonIVAComision), "0.5");
    EXPECT_EQ(estado(r->DescAsientoContable), "AS-1");
    // General commercial data without "DatosCargaGeneral" leaves the cargo fields unmade.
    EXPECT_EQ(estado(r->CodUnidadMedidaVolumenMercaderia), SEM_CAMPO);
    ASSERT_EQ(r->listaDocumentosAsociados->size(), 2u);
    const RegistroDocumentoAsociado& a = (*r->listaDocumentosAsociados)[0];
    const RegistroDocumentoAsociado& b = (*r->listaDocumentosAsociados)[1];
    EXPECT_EQ(estado(a.CodTipoDocumentoAsociadoDescricao), "Impreso");
    EXPECT_EQ(estado(a.CodTipoDocumentoImpresoAsociadoDescricao), "Factura");
    EXPECT_EQ(estado(a.CodTipoConstanciaDescricao), "");
    EXPECT_EQ(estado(a.NumDocumentoAsociado), "77");
    EXPECT_EQ(estado(b.CodTipoDocumentoAsociado), AUSENTE);
    EXPECT_EQ(estado(b.CodTipoDocumentoAsociadoDescricao), "");
    EXPECT_EQ(estado(b.CodTipoConstanciaDescricao), "");

    // Cargo units are looked up by code only.
    auto carga = le_valido(R"({"DatosComercialesGeneral": {"DatosCargaGeneral": {
        "CodUnidadMedidaVolumenMercaderia": "M3", "CodUnidadMedidaPesoTotalMercaderia": "83"}}})");
    // Unlike item units, "M3" is not taken as a code and finds nothing, while "83" gives "kg".
    EXPECT_EQ(estado(carga->CodUnidadMedidaVolumenMercaderiaDescricao), "");
    EXPECT_EQ(estado(carga->CodUnidadMedidaPesoTotalMercaderiaDescricao), "kg");
    // The commercial group is sent without this key, so the field is absent.
    EXPECT_EQ(estado(carga->DescOrdenCompra), AUSENTE);
}

// A code table with a bad entry, met while reading, makes the record
// invalid and says why; the fields already read stay, the later groups
// are not read.
const char* const TABELA_COM_ENTRADA_RUIM = R"([
 {"DsaTipo": 46, "DsaCodigo": "1", "DsaCodAuxiliar": "", "DsaDescricao": "Anticipo Global"},
 {"DsaTipo": 40, "DsaCodigo": "77", "DsaCodAuxiliar": "UNI", "DsaDescricao": "UNI"},
 {"DsaTipo": 0, "DsaCodigo": "0", "DsaCodAuxiliar": "", "DsaDescricao": 5},
 {"DsaTipo": 42, "DsaCodigo": "1", "DsaCodAuxiliar": "", "DsaDescricao": "Global"}
])";

// The code table written here holds a row whose description is a number. The first item's unit
// "77" is described "UNI", but reading the second item's "83" fails. The record turns invalid with
// an error that names "DatosItem", keeps the header and the first item, and never reads the third
// item or "Totales".
TEST(RegistroGrupos, TabelaInvalidaTornaORegistroInvalido) {
    kit::BaseComTabelas base;
    // The bad table is written before the record is built, because the tables are reached while
    // reading.
    base.escreveTabela("TabelaCodigosDescricoes.json", TABELA_COM_ENTRADA_RUIM);
    RegistroEnvioPY r(R"({"IdDocumento": {"NumVersion": "150"},
        "DatosItem": [{"CodUnidadMedidaItem": "77"}, {"CodUnidadMedidaItem": "83"}, {"CodUnidadMedidaItem": "77"}],
        "Totales": {"MonTotalGeneral": "1"}})");
    // A read error leaves valido at 0, while the fields read before it stay.
    EXPECT_EQ(r.valido, 0);
    ASSERT_TRUE(r.erroLeitura);
    EXPECT_NE(r.erroLeitura->find("DatosItem"), std::string::npos) << *r.erroLeitura;
    EXPECT_EQ(estado(r.NumVersion), "150");
    // The item being read when the error came is not kept.
    ASSERT_TRUE(r.listaItens);
    ASSERT_EQ(r.listaItens->size(), 1u);
    EXPECT_EQ(estado(r.listaItens->front().CodUnidadMedidaItemDescricao), "UNI");
    EXPECT_EQ(estado(r.MonTotalGeneral), SEM_CAMPO);
    // "Totales" is never reached, so its JSON member stays null.
    EXPECT_TRUE(r.jsonTotales.is_null());
}

// Where the read order is not the field order, the read order decides
// which fields exist when an error stops the group: the exchange-rate
// condition is read before the advance condition.
TEST(RegistroGrupos, OrdemDeLeituraDaIdentificacao) {
    kit::BaseComTabelas base;
    base.escreveTabela("TabelaCodigosDescricoes.json", TABELA_COM_ENTRADA_RUIM);
    // The exchange-rate condition "1" is read first, and its description lookup then meets the bad
    // row. Its description, the advance condition and the exchange amount are never made, even
    // though the advance key comes first in the JSON.
    RegistroEnvioPY r(R"({"IdDocumento": {"CodCondicionAticipo": "1", "CodCondicionTipoCambio": "1",
                                          "MonTipoCambioOperacion": "7000"}})");
    EXPECT_EQ(r.valido, 0);
    ASSERT_TRUE(r.erroLeitura);
    EXPECT_EQ(estado(r.CodCondicionTipoCambio), "1");
    EXPECT_EQ(estado(r.CodCondicionTipoCambioDescricao), SEM_CAMPO);
    EXPECT_EQ(estado(r.CodCondicionAticipo), SEM_CAMPO);
    EXPECT_EQ(estado(r.MonTipoCambioOperacion), SEM_CAMPO);
}

// The departure place is described city, district, department.
TEST(RegistroGrupos, OrdemDeLeituraDaSaida) {
    kit::BaseComTabelas base;
    // A district table whose only row has a number as its description.
    base.escreveTabela("TabelaDistritos.json", R"([{"DisCodigo": 1, "DisDescricao": 1}])");
    RegistroEnvioPY r(R"({"DatosTransporte": {"DatosTransporteSalida": {
        "CodDepartamentoSalida": "1", "CodDistritoSalida": "1", "CodCiudadSalida": "1", "NumTelefonoSalida": "021"}}})");
    EXPECT_EQ(r.valido, 0);
    ASSERT_TRUE(r.erroLeitura);
    EXPECT_NE(r.erroLeitura->find("DatosTransporte"), std::string::npos) << *r.erroLeitura;
    // The city "1" is described before the district lookup fails. The department code and the
    // phone are never read after that, and the error names "DatosTransporte".
    EXPECT_EQ(estado(r.CodCiudadSalidaDescricao), "ASUNCION (DISTRITO)");
    EXPECT_EQ(estado(r.CodDistritoSalida), "1");
    EXPECT_EQ(estado(r.CodDistritoSalidaDescricao), SEM_CAMPO);
    EXPECT_EQ(estado(r.CodDepartamentoSalida), SEM_CAMPO);
    EXPECT_EQ(estado(r.NumTelefonoSalida), SEM_CAMPO);
}

}  // namespace
