// Validations of the DE input record and the message table.
#include "core/log.h"
#include "core/texto.h"
#include "document/de.h"
#include "document/registro_envio_py.h"

namespace {

// A field is given when its value is not empty.
bool dado(const Campo& campo) { return !CampoTexto::vazio(campo); }
// A code "with description" counts as given also when only the description is.
bool dado(const Campo& codigo, const Campo& descricao) { return dado(codigo) || dado(descricao); }
// A group counts as present whenever its JSON node is not null; only the null check is made, so
// the group's contents are not looked at here.
bool presente(const NoJSON& grupo) { return !grupo.is_null(); }
// True only when the optional list holds a value and that value has at least one element, so an
// absent list and an empty list both give false.
template <class T>
bool tem_elementos(const ListaRegistros<T>& lista) {
    return lista.has_value() && !lista->empty();
}
// A code given whose description is empty.
bool invalido(const Campo& codigo, const Campo& descricao) { return dado(codigo) && CampoTexto::vazio(descricao); }
// Reads a field as an integer for numeric rule checks; when CampoTexto::valor yields a null
// pointer the result is 0, so an absent code compares unequal to every non-zero value tested in
// validaReceptor.
std::int32_t inteiro(const Campo& campo) {
    const char* v = CampoTexto::valor(campo);
    return v ? converte_atoi(v) : 0;
}

// Builds the code-to-message table once, on the first call, through a function-local static; the
// vector is allocated with new and never deleted, so it is not destroyed at program exit and every
// reference handed out stays valid for the whole run.
const std::vector<MensagemValidacao>& tabela_mensagens() {
    // Each entry pairs the numeric value produced by codigo() for an ErroDE with its message text;
    // lookups scan from the top and take the first entry whose code matches, so entry order
    // decides which text wins if two entries share a code.
    static const auto* tabela = new std::vector<MensagemValidacao>{
        {codigo(ErroDE::CodTipoDocumentoAsociado), "Tipo de documento asociado no válido para el campo CodTipoDocumentoAsociado."},
        {codigo(ErroDE::CodTipoDocumentoImpresoAsociado), "Tipo de documento impresso asociado no válido para el campo CodTipoDocumentoImpresoAsociado."},
        {codigo(ErroDE::CodTipoDocumentoIdentidadTransportista), "Tipo de documento de identidad del transportista no válido para el campo CodTipoDocumentoIdentidadTransportista."},
        {codigo(ErroDE::CodModalidadTransporte), "Modalidad de transporte no válido para el campo CodModalidadTransporte."},
        {codigo(ErroDE::CodIncoterms), "Código Incoterms no válido para el campo CodIncoterms."},
        {codigo(ErroDE::CodResponsableFlete), "Código del responsáble por el flete no válido para el campo CodResponsableFlete."},
        {codigo(ErroDE::CodTipoPago), "Tipo de pago no válido para el campo CodTipoPago."},
        {codigo(ErroDE::CodResponsable), "Responsable por la emisión de la Nota Remisión Electrónica no válido para el campo CodResponsable."},
        {codigo(ErroDE::CodTipoDocumentoVendedor), "Tipo de documento del vendedor no válido para el campo CodTipoDocumentoVendedor."},
        {codigo(ErroDE::CodFleteInternacional), "Código del flete internacional no válido para el campo CodFleteInternacional."},
        {codigo(ErroDE::CodTipoCombustible), "Tipo de combustible del vehículo para el campo CodTipoCombustible."},
        {codigo(ErroDE::CodTipoOperacion), "Tipo de operación de venta no válido para el campo CodTipoOperacion."},
        {codigo(ErroDE::CodAfectacionTributariaItem), "Código de forma de afectación tributaria no válido para el campo CodAfectacionTributariaItem."},
        {codigo(ErroDE::CodTipoConstancia), "Código del tipo constancia no válido para el campo CodTipoConstancia."},
        {codigo(ErroDE::CodMotivoEmision), "Código del motivo da emisión de la Nota de Crédito o Débito no válido para el campo CodMotivoEmision."},
        {codigo(ErroDE::CodFormaProcesamientoPago), "Código de forma de procesamiento de pago no válido para el campo CodFormaProcesamientoPago."},
        {codigo(ErroDE::CodTarjeta), "Código de denominación de tarjeta no válido para el campo CodTarjeta."},
        {codigo(ErroDE::CodCondicionOperacion), "Código da la condición de pago no válido para el campo CodCondicionOperacion."},
        {codigo(ErroDE::CodMoneda), "Código de la moneda no válido para el campo CodMoneda."},
        {codigo(ErroDE::CodTipoDocumentoReceptor), "Tipo de documento del receptor no válido para el campo CodTipoDocumentoReceptor."},
        {codigo(ErroDE::CodNaturalezaReceptor), "Código de la naturaleza del receptor no válido para el campo CodNaturalezaReceptor."},
        {codigo(ErroDE::CodDepartamentoEmisor), "Código del departamento no válido para el campo CodDepartamentoEmisor."},
        {codigo(ErroDE::CodDistritoEmisor), "Código del distrito no válido no campo CodDistritoEmisor."},
        {codigo(ErroDE::CodTipoContribuyenteEmisor), "Código del tipo de contribuyente no válido para el campo CodTipoContribuyenteEmisor."},
        {codigo(ErroDE::CodTipoTransacion), "Código del tipo de transaciones no válido para el campo CodTipoTransacion."},
        {codigo(ErroDE::CodTipoImpuesto), "Código del tipo de impuesto no válido para el campo CodTipoImpuesto."},
        {codigo(ErroDE::CodTipoIndicadorPresencia), "Código de indicador de presencia no válido para el campo CodTipoIndicadorPresencia."},
        {codigo(ErroDE::CodTipoEmision), "Código del tipo de emisión no válido para el campo CodTipoEmision."},
        {codigo(ErroDE::CodTipoTransporte), "Tipo de transporte no válido para el campo CodTipoTransporte."},
        {codigo(ErroDE::CodMotivoRemision), "Motivo de emisión de la nota de remisión no válido para el campo CodMotivoRemision."},
        {codigo(ErroDE::CodUnidadMedidaItem), "Código de la unidad de medida no válido para el campo CodUnidadMedidaItem."},
        {codigo(ErroDE::CodPaisReceptor), "Código del país no válido para el campo CodPaisReceptor."},
        {codigo(ErroDE::CodTipoOperacionReceptor), "Tipo de operación no válido para el campo CodTipoOperacionReceptor."},
        {codigo(ErroDE::CodTipoContribuyenteReceptor), "Código del tipo de contribuyente no válido para el campo CodTipoContribuyenteReceptor."},
        {codigo(ErroDE::CodPaisDespachante), "Código del país no válido para el campo CodPaisDespachante."},
        {codigo(ErroDE::CodDepartamentoVendedor), "Código del departamento no válido para el campo CodDepartamentoVendedor."},
        {codigo(ErroDE::CodDistritoVendedor), "Código del distrito no válido no campo CodDistritoVendedor."},
        {codigo(ErroDE::CodDepartamentoProvee), "Código del departamento no válido para el campo CodDepartamentoProvee."},
        {codigo(ErroDE::CodDistritoProvee), "Código del distrito no válido no campo CodDistritoProvee."},
        {codigo(ErroDE::CodMonedaOperacion), "Código de la moneda no válido para el campo CodMonedaOperacion."},
        {codigo(ErroDE::CodPaisOrigen), "Código del país no válido para el campo CodPaisOrigen."},
        {codigo(ErroDE::CodPaisDestino), "Código del país no válido para el campo CodPaisDestino."},
        {codigo(ErroDE::CodDistritoSalida), "Código del distrito no válido no campo CodDistritoSalida."},
        {codigo(ErroDE::CodDepartamentoSalida), "Código del departamento no válido para el campo CodDepartamentoSalida."},
        {codigo(ErroDE::CodDistritoEntrega), "Código del distrito no válido no campo CodDistritoEntrega."},
        {codigo(ErroDE::CodDepartamentoEntrega), "Código del departamento no válido para el campo CodDepartamentoEntrega."},
        {codigo(ErroDE::CodNaturalezaTransportista), "Código de la naturaleza del transportista no válido para el campo CodNaturalezaTransportista."},
        {codigo(ErroDE::CodNacionalidadTransportista), "Código del país no válido para el campo CodNacionalidadTransportista."},
        {codigo(ErroDE::CodCiudadEmisor), "Código de la ciudad no válido en el campo CodCiudadEmisor."},
        {codigo(ErroDE::CodCiudadVendedor), "Código de la ciudad no válido para el campo CodCiudadVendedor."},
        {codigo(ErroDE::CodCiudadProvee), "Código de la ciudad no válido para el campo CodCiudadProvee."},
        {codigo(ErroDE::CodCiudadSalida), "Código de la ciudad no válido para el campo CodCiudadSalida."},
        {codigo(ErroDE::CodCiudadEntrega), "Código de la ciudad no válido del campo CodCiudadEntrega."},
        {codigo(ErroDE::CodCondicionPago), "Código de la condición de pago de la opción crédito no válido para el campo CodCondicionPago."},
        {codigo(ErroDE::CodCondicionTipoCambio), "Código da condição de tipo de cambio no válido para el campo CodCondicionTipoCambio."},
        {codigo(ErroDE::CodNaturalezaVendedor), "Código de la naturaleza del vendedor no válido para el campo CodNaturalezaVendedor."},
        {codigo(ErroDE::CodDatosRelevanciaMercaderias), "Código del dato relevante para mercadería no válido para el campo CodDatosRelevanciaMercaderias."},
        {codigo(ErroDE::CodCondicionAticipo), "Código de la condición de la anticipación no válido para el campo CodCondicionAnticipo."},
        {codigo(ErroDE::CodDepartamentoReceptor), "Código del departamento no válido para el campo CodDepartamentoReceptor."},
        {codigo(ErroDE::CodDistritoReceptor), "Código del distrito no válido para el campo CodDistritoReceptor."},
        {codigo(ErroDE::CodCiudadReceptor), "Código de la ciudad no válido para el campo CodCiudadReceptor."},
        {codigo(ErroDE::CodMonedaCuota), "Código de la moneda no válido para el campo CodMonedaCuota."},
        {codigo(ErroDE::CodTipoIdentificacionVehiculo), "Código del tipo de identificador do vehículo inválido no campo CodTipoIdentificacionVehiculo."},
        {codigo(ErroDE::CodCaracteristicasCarga), "Código de la característica de la carga no válido para el campo CodCaracteristicasCarga."},
        {codigo(ErroDE::CodUnidadMedidaVolumenMercaderia), "Código de la unidad de medida no válido para el campo CodUnidadMedidaVolumenMercaderia."},
        {codigo(ErroDE::CodUnidadMedidaPesoTotalMercaderia), "Código de la unidad de medida no válido para el campo CodUnidadMedidaPesoTotalMercaderia."},
        {codigo(ErroDE::CodResponsableGeneracionDE), "Código no válido para el campo CodResponsableGeneraciónDE."},
        {codigo(ErroDE::Versao), "Falha ao validar descrições auxiliares do Documento."},
        {codigo(ErroDE::Geral), "No fue posible validar las descripciones auxiliares del documentos."},
        {codigo(ErroDE::ReceptorSemDocumento), "Es obligatorio informar el numero de documento de identidad del receptor."},
        {codigo(ErroDE::ReceptorTipoDocumentoIncorreto), "Tipo de documento de identidad del receptor incorrecto para el tipo de operacion."},
        {codigo(ErroDE::ReceptorDocumentoNaoRequerido), "El numero de documento de identidad del receptor no es requerido."},
        {codigo(ErroDE::ReceptorTipoDocumentoRequerido), "El tipo de documento de identidad del receptor es requerido."},
    };
    // Returns a reference to the single shared table, never a copy, so callers all see the same
    // entries.
    return *tabela;
}

}  // namespace

// Stores a pointer to the shared table; mensagemErro dereferences mensagens_ without a check, so
// this must run before mensagemErro is called on the same object.
void DE::carregaMensagens() { mensagens_ = &tabela_mensagens(); }

// Picks the code to report: a document that is not final and has no recorded error reports
// ERRO_GERAL, otherwise the stored code is used as is; so a non-final document with code 0 yields
// ERRO_GERAL, while a final one with code 0 yields 0.
std::uint32_t DE::codigoEfetivo() const { return !documentoFinal_ && codigoErro_ == 0 ? ERRO_GERAL : codigoErro_; }

// Finds the text for the effective code by a linear scan of mensagens_ and returns the first
// matching message; nullopt comes back when no entry carries the code.
std::optional<std::string> DE::mensagemErro() const {
    const std::uint32_t codigo = codigoEfetivo();
    // Iterates the table bound by carregaMensagens; calling this before that method dereferences
    // an unset pointer.
    for (const MensagemValidacao& m : *mensagens_) {
        if (m.codigo != codigo) continue;
        // Only the general error gets the stored cause appended, joined by one space; with an
        // empty cause, or for any other code, the bare table message is returned.
        if (codigo == ERRO_GERAL && !causaErro_.empty()) return m.mensagem + " " + causaErro_;
        return m.mensagem;
    }
    return std::nullopt;
}

// Static access to the same table, usable without a DE instance and without calling
// carregaMensagens first.
const std::vector<MensagemValidacao>& DE::mensagens() { return tabela_mensagens(); }

// Static lookup of the bare message for any code, by the same first-match linear scan as
// mensagemErro but with no cause suffix and no effective-code substitution.
std::optional<std::string> DE::mensagem(std::uint32_t codigo) {
    for (const MensagemValidacao& m : tabela_mensagens())
        if (m.codigo == codigo) return m.mensagem;
    return std::nullopt;
}

// Derives which optional groups of the document carry data, each flag being true when at least one
// of its fields is given; parent flags OR in their child flags, so every child must be computed
// before its parent, as the order below keeps.
void DE::verificaGrupos(const RegistroEnvioPY& r) {
    // Clears every flag first, including the payment and item flags that verificaPagamento and
    // verificaItem write into the same grupos_, so those methods must run after this one or their
    // results are wiped.
    grupos_ = GruposDE{};
    GruposDE& g = grupos_;

    // For code fields with a description the two-argument dado counts the pair as given when
    // either half is; the exchange condition and rate count on their own.
    g.gOpeCom = dado(r.CodTipoTransacion, r.CodTipoTransacionDescricao) ||
                dado(r.CodTipoImpuesto, r.CodTipoImpuestoDescricao) ||
                dado(r.CodMonedaOperacion, r.CodMonedaOperacionDescricao) || dado(r.CodCondicionTipoCambio) ||
                dado(r.MonTipoCambioOperacion);

    // The responsible-for-generation group is given when any of its five code, description,
    // document, name or role fields has a value.
    g.gRespDE = dado(r.CodResponsableGeneracionDE) || dado(r.DescResponsableGeneracionDE) ||
                dado(r.NumDocumentoResponsableGeneracionDE) || dado(r.DescNombreResponsableGeneracionDE) ||
                dado(r.DescCargoResponsableGeneracionDE);

    // Public procurement data is computed before gCamFE because that flag reads it.
    g.gCompPub = dado(r.CodModalidadDNCP) || dado(r.NumEntidadDNCP) || dado(r.NumAnoDNCP) ||
                 dado(r.NumSecuenciaDNCP) || dado(r.FechEmisionDNCP);
    // True also when only the procurement group is given; for example, an empty presence indicator
    // with a filled NumEntidadDNCP still sets both gCompPub and gCamFE.
    g.gCamFE = dado(r.CodTipoIndicadorPresencia, r.CodTipoIndicadorPresenciaDescricao) || g.gCompPub;

    // Vendor and provider identification and address fields; any single given field, or any code
    // or description of a city, district or department pair, sets the flag.
    g.gCamAE = dado(r.CodTipoDocumentoVendedor, r.CodTipoDocumentoVendedorDescricao) ||
               dado(r.NumDocumentoIdentidadVendedor) || dado(r.DescNombreVendedorDatosAutoFactura) ||
               dado(r.DescDireccionVendedor) || dado(r.NumCasaVendedor) ||
               dado(r.CodCiudadVendedor, r.CodCiudadVendedorDescricao) ||
               dado(r.CodDistritoVendedor, r.CodDistritoVendedorDescricao) ||
               dado(r.CodDepartamentoVendedor, r.CodDepartamentoVendedorDescricao) || dado(r.DescDireccionProvee) ||
               dado(r.CodCiudadProvee, r.CodCiudadProveeDescricao) ||
               dado(r.CodDistritoProvee, r.CodDistritoProveeDescricao) ||
               dado(r.CodDepartamentoProvee, r.CodDepartamentoProveeDescricao);

    // Set only by the emission-reason code or its description, with no other field involved.
    g.gCamNCDE = dado(r.CodMotivoEmision, r.CodMotivoEmisionDescricao);

    // Set by the remission reason, the responsible code or the travelled kilometres, each checked
    // as a single field.
    g.gCamNRE = dado(r.CodMotivoRemision) || dado(r.CodResponsable) || dado(r.NumKilometrosRecorridos);

    // Credit data counts when a condition, term, instalment count or initial amount is given, or
    // when the instalment list has at least one element.
    g.gPagCred = dado(r.CodCondicionPago, r.CodCondicionPagoDescricao) || dado(r.DescPlazoCredito) ||
                 dado(r.NumCantidadCuotas) || dado(r.MonMontoEntregaInicial) || tem_elementos(r.listaCuotas);
    // The condition group is given by its own code pair, by a non-empty cash payment list, or by
    // the credit group computed just above.
    g.gCamCond = dado(r.CodCondicionOperacion, r.CodCondicionOperacionDescricao) ||
                 tem_elementos(r.listaPagoContado) || g.gPagCred;

    // The five special groups below all require the complementary commercial node; each also
    // requires its own node and at least one of its own fields, so fields given under a null node
    // leave the flag false.
    const bool complementares = presente(r.jsonDatosComplementariosComerciales);
    // For example, a filled NumChasis with jsonDatosVehiculosNuevos null gives false here, because
    // the node check fails before any field is looked at.
    g.gVehNuevo = complementares && presente(r.jsonDatosVehiculosNuevos) &&
                  (dado(r.CodTipoOperacion, r.CodTipoOperacionDescricao) || dado(r.NumChasis) || dado(r.DescColor) ||
                   dado(r.NumPotencia) || dado(r.NumCapacidadMotor) || dado(r.NumPesoNetoToneladas) ||
                   dado(r.NumPesoBrutoToneladas) || dado(r.CodTipoCombustible, r.CodTipoCombustibleDescricao) ||
                   dado(r.NumNumeroMotor) || dado(r.NumCapacidadTraccion) || dado(r.NumAnoFabricacion) ||
                   dado(r.DescTipoVehiculo) || dado(r.NumCapacidadMaximaPasajeros));
    // Energy group: both nodes present and at least one meter, activity, category, reading or
    // consumption field given.
    g.gGrupEner = complementares && presente(r.jsonDatosEnergiaElectrica) &&
                  (dado(r.DescNumeroMedidor) || dado(r.NumActividad) || dado(r.DescCategoria) ||
                   dado(r.NumLecturaAnterior) || dado(r.NumLecturaActual) || dado(r.NumConsumo));
    // Insurance group: both nodes present and either the company code or a non-empty policy list.
    g.gGrupSeg = complementares && presente(r.jsonDatosSeguros) &&
                 (dado(r.DescCodigoEmpresaSeguros) || tem_elementos(r.listaPolizas));
    // Supermarket group: both nodes present and at least one cashier, cash, change or donation
    // field given.
    g.gGrupSup = complementares && presente(r.jsonDatosSupermercado) &&
                 (dado(r.DescNombreCajero) || dado(r.MonEfectivo) || dado(r.MonVuelto) || dado(r.MonDonacion) ||
                  dado(r.DescDonacion));
    // Additional-data group: both nodes present and a cycle, period, contract or previous-balance
    // field, or a non-empty due-date list.
    g.gGrupAdi = complementares && presente(r.jsonDatosAdicionales) &&
                 (dado(r.DescCiclo) || dado(r.FechPeriodoDesde) || dado(r.FechPeriodoHasta) || dado(r.DescContrato) ||
                  dado(r.MonSaldoAnterior) || tem_elementos(r.listaVencimientos));
    // The special-fields parent is simply the OR of the five groups just computed, so it already
    // includes their node checks.
    g.gCamEsp = g.gVehNuevo || g.gGrupEner || g.gGrupSeg || g.gGrupSup || g.gGrupAdi;

    // Every transport flag below requires the transport node; with it null, all five transport
    // flags stay false whatever fields are filled.
    const bool transporte = presente(r.jsonDatosTransporte);
    // Departure group: needs its own node as well, plus at least one address, number, complement,
    // location or phone field.
    g.gCamSal = transporte && presente(r.jsonDatosTransporteSalida) &&
                (dado(r.DescDireccionSalida) || dado(r.NumCasaSalida) || dado(r.DescComplementoDireccionSalida) ||
                 dado(r.DescComplementoDireccion2Salida) || dado(r.CodCiudadSalida, r.CodCiudadSalidaDescricao) ||
                 dado(r.CodDistritoSalida, r.CodDistritoSalidaDescricao) ||
                 dado(r.CodDepartamentoSalida, r.CodDepartamentoSalidaDescricao) || dado(r.NumTelefonoSalida));
    // Delivery data depends only on its node and on the delivery list having elements; the
    // individual fields of each delivery are not checked here.
    g.gCamEnt = transporte && presente(r.jsonDatosTransporteEntrega) && tem_elementos(r.listaEntregas);
    // Vehicles follow the same rule: node present and a non-empty vehicle list.
    g.gVehTras = transporte && presente(r.jsonDatosTransporteVehiculo) && tem_elementos(r.listaVehiculos);
    // Carrier group: node present and at least one of the carrier or driver name, tax, nationality
    // or document fields.
    g.gCamTrans = transporte && presente(r.jsonDatosTransporteTransportista) &&
                  (dado(r.CodNaturalezaTransportista) || dado(r.DescNombreTransportista) ||
                   dado(r.NumRUCTransportista) || dado(r.CodNacionalidadTransportista) ||
                   dado(r.DescNacionalidadTransportista) || dado(r.CodTipoDocumentoIdentidadTransportista) ||
                   dado(r.DescTipoDocumentoIdentidadTransportista) || dado(r.NumDocumentoIdentidadTransportista) ||
                   dado(r.NumDocumentoIdentidadChofer) || dado(r.DescNombreChofer));
    // The transport parent is true when its own fields are given or when any of the four subgroups
    // is; since each subgroup already required transporte, the outer check changes nothing for
    // them.
    g.gTransp = transporte &&
                (dado(r.CodTipoTransporte, r.CodTipoTransporteDescricao) ||
                 dado(r.CodModalidadTransporte, r.CodModalidadTransporteDescricao) || dado(r.CodResponsableFlete) ||
                 dado(r.CodIncoterms) || dado(r.DescManifiesto) || dado(r.NumDespachoImportacion) ||
                 dado(r.FechInicioTraslado) || dado(r.FechFinTraslado) ||
                 dado(r.CodPaisDestino, r.CodPaisDestinoDescricao) || g.gCamSal || g.gCamEnt || g.gVehTras ||
                 g.gCamTrans);

    // Totals are counted only under a present totals node, and then any one subtotal, discount,
    // tax, commission or rounding amount suffices.
    g.gTotSub = presente(r.jsonTotales) &&
                (dado(r.MonSubtotalExento) || dado(r.MonSubtotalExonerado) || dado(r.MonSubTotalIVA5) ||
                 dado(r.MonSubTotalIVA10) || dado(r.MonTotalOperacion) || dado(r.MonDescuento) ||
                 dado(r.NumPorcentajeDescuentos) || dado(r.MonTotalDescuento) || dado(r.MonAnticipo) ||
                 dado(r.MonTotalRedondeos) || dado(r.MonTotalGeneral) || dado(r.MonLiquidacionIVA5) ||
                 dado(r.MonLiquidacionIVA10) || dado(r.MonTotalLiquidacionIVA) || dado(r.MonBaseGravadaIVA5) ||
                 dado(r.MonBaseGravadaIVA10) || dado(r.MonTotalBaseImponibleIVA) ||
                 dado(r.MonTotalGeneralGuaranies) || dado(r.MonComision) || dado(r.MonIVAComision) ||
                 dado(r.MonLiquidacionRedondeoIVA5) || dado(r.MonLiquidacionRedondeoIVA10));

    // Cargo group: node present and any volume, weight or cargo characteristic, where unit and
    // characteristic codes count when either code or description is given.
    g.gCamCarg = presente(r.jsonDatosCargaGeneral) &&
                 (dado(r.CodUnidadMedidaVolumenMercaderia, r.CodUnidadMedidaVolumenMercaderiaDescricao) ||
                  dado(r.NumTotalVolumenMercaderia) ||
                  dado(r.CodUnidadMedidaPesoTotalMercaderia, r.CodUnidadMedidaPesoTotalMercaderiaDescricao) ||
                  dado(r.NumTotalPesoMercaderia) || dado(r.CodCaracteristicasCarga, r.CodCaracteristicasCargaDescricao));
    // The parentheses leave gCamCarg outside the node check, so the general commercial flag is
    // true from cargo data alone even when jsonDatosComercialesGeneral is null.
    g.gCamGen = (presente(r.jsonDatosComercialesGeneral) &&
                 (dado(r.DescOrdenCompra) || dado(r.DescOrdenVenta) || dado(r.DescAsientoContable))) ||
                g.gCamCarg;
}

// Sets the card and cheque flags from one cash payment record; each call overwrites both, so after
// a series of calls they describe only the record passed last.
void DE::verificaPagamento(const RegistroPagoContado& p) {
    // Any single card field, from the card code to the last digits, sets the card flag.
    grupos_.gPagTarCD = dado(p.CodTarjeta) || dado(p.DescTarjeta) || dado(p.DescRazonSocialProcesadoraTarjeta) ||
                       dado(p.NumRUCProcesadoraTarjeta) || dado(p.CodFormaProcesamientoPago) ||
                       dado(p.NumAprobacionPago) || dado(p.DescNombreTitular) || dado(p.NumUltimosDigitos);
    // The cheque flag needs only the cheque number or the issuing bank.
    grupos_.gPagCheq = dado(p.NumCheque) || dado(p.DescBancoEmisor);
}

// Sets the three item flags from one item record; as with payments, each call replaces the values
// left by the previous one.
void DE::verificaItem(const RegistroItem& i) {
    // Any of unit price, item exchange rate or gross total marks the item value group as given.
    grupos_.gValorItem = dado(i.MonPrecioUnitarioItem) || dado(i.MonTipoCambioItem) ||
                        dado(i.MonTotalBrutoOperacionItem);
    // The tax group is given by the affectation code pair or any proportion, rate, base or
    // liquidation field.
    grupos_.gCamIVA = dado(i.CodAfectacionTributariaItem, i.CodAfectacionTributariaItemDescricao) ||
                     dado(i.NumProporcionGravadaIVA) || dado(i.NumTasaIVA) || dado(i.MonBaseGravadaIVA) ||
                     dado(i.MonLiquidacionIVA);
    // Traceability is given by any one of the lot, expiry, series, order, tracking, importer or
    // registry fields.
    grupos_.gRasMerc = dado(i.NumLoteRastreo) || dado(i.FechVencimientoRastreo) || dado(i.DescSerie) ||
                      dado(i.DescNumeroPedido) || dado(i.DescNumeroSeguimientoEnvio) ||
                      dado(i.DescNombreImportador) || dado(i.DescDireccionImportador) ||
                      dado(i.DescNumeroRegistroFirmaImportador) || dado(i.DescNumeroRegistroProducto);
}

namespace {

// One code check: the code to set when the given code has no description.
struct Verificacao {
    // Error reported when the check fails; converted to its numeric code with codigo() only at
    // that point.
    ErroDE codigo;
    // Pointer to the code member, so one check list can be applied to any record of that type.
    const Campo CamposEnvioPY::*campo;
    // Pointer to the member whose emptiness makes a given code fail; some checks point to a Desc
    // field rather than a Descricao one.
    const Campo CamposEnvioPY::*descricao;
};

// Same shape as Verificacao, bound to a list element type T so the same list can be applied to
// each element in turn.
template <class T>
struct VerificacaoElemento {
    ErroDE codigo;
    const Campo T::*campo;
    const Campo T::*descricao;
};

// The first failing check of the list, 0 when none fails.
std::uint32_t verifica(const CamposEnvioPY& r, std::initializer_list<Verificacao> lista) {
    // Checks run in list order and the first failure returns at once, so the position in the list
    // sets which error is reported when several codes lack descriptions.
    for (const Verificacao& v : lista)
        if (invalido(r.*(v.campo), r.*(v.descricao))) return codigo(v.codigo);
    // Zero means every check passed, which is also the value passo treats as "go on".
    return 0;
}

// Scans element by element and, inside each element, runs every check before moving on; for
// example, when element 1 fails only the second check and element 2 fails only the first, the code
// of the second check is returned.
template <class T>
std::uint32_t verifica_elementos(const ListaRegistros<T>& elementos,
                                 std::initializer_list<VerificacaoElemento<T>> lista) {
    // An absent list gives 0; an empty one also gives 0 because the loop body never runs.
    if (!elementos) return 0;
    for (const T& e : *elementos)
        for (const VerificacaoElemento<T>& v : lista)
            if (invalido(e.*(v.campo), e.*(v.descricao))) return codigo(v.codigo);
    return 0;
}

using C = CamposEnvioPY;

}  // namespace

// Runs the check batches in a fixed order, stops at the first batch that reports a code, and
// records that code through falha; when none fails it returns true only if codigoErro_ is still 0,
// so an error recorded earlier makes it false.
bool DE::validaCodigos(const RegistroEnvioPY& r) {
    using DA = RegistroDocumentoAsociado;
    using PC = RegistroPagoContado;
    using IT = RegistroItem;
    using EN = RegistroEntrega;
    using CU = RegistroCuota;
    using VE = RegistroVehiculo;

    // First non-zero code seen; stays 0 while every batch passes.
    std::uint32_t primeiro = 0;
    // Keeps only the first failure and returns whether none has happened yet; because the calls
    // are joined by &&, a false result short-circuits the chain and the later batches are never
    // evaluated.
    auto passo = [&primeiro](std::uint32_t resultado) {
        if (primeiro == 0) primeiro = resultado;
        return primeiro == 0;
    };

    // Associated documents are checked first; for each document the type, printed type and
    // certificate codes are tried in that order.
    passo(tem_elementos(r.listaDocumentosAsociados)
              ? verifica_elementos<DA>(r.listaDocumentosAsociados,
                                       {{ErroDE::CodTipoDocumentoAsociado, &DA::CodTipoDocumentoAsociado, &DA::CodTipoDocumentoAsociadoDescricao},
                                        {ErroDE::CodTipoDocumentoImpresoAsociado, &DA::CodTipoDocumentoImpresoAsociado,
                                         &DA::CodTipoDocumentoImpresoAsociadoDescricao},
                                        {ErroDE::CodTipoConstancia, &DA::CodTipoConstancia, &DA::CodTipoConstanciaDescricao}})
              : 0) &&
        passo(verifica(r, {{ErroDE::CodResponsableGeneracionDE, &C::CodResponsableGeneracionDE, &C::DescResponsableGeneracionDE},
                           {ErroDE::CodTipoDocumentoIdentidadTransportista, &C::CodTipoDocumentoIdentidadTransportista,
                            &C::DescTipoDocumentoIdentidadTransportista},
                           {ErroDE::CodModalidadTransporte, &C::CodModalidadTransporte, &C::CodModalidadTransporteDescricao},
                           {ErroDE::CodIncoterms, &C::CodIncoterms, &C::CodIncotermsDescricao},
                           {ErroDE::CodResponsableFlete, &C::CodResponsableFlete, &C::CodResponsableFleteDescricao}})) &&
        passo(verifica_elementos<PC>(r.listaPagoContado,
                                     {{ErroDE::CodTipoPago, &PC::CodTipoPago, &PC::CodTipoPagoDescricao},
                                      {ErroDE::CodFormaProcesamientoPago, &PC::CodFormaProcesamientoPago, &PC::CodFormaProcesamientoPagoDescricao},
                                      {ErroDE::CodTarjeta, &PC::CodTarjeta, &PC::DescTarjeta},
                                      {ErroDE::CodMoneda, &PC::CodMoneda, &PC::CodMonedaDescricao}})) &&
        passo(verifica(r, {{ErroDE::CodResponsable, &C::CodResponsable, &C::CodResponsableDescricao},
                           {ErroDE::CodTipoDocumentoVendedor, &C::CodTipoDocumentoVendedor, &C::CodTipoDocumentoVendedorDescricao},
                           {ErroDE::CodNaturalezaVendedor, &C::CodNaturalezaVendedor, &C::CodNaturalezaVendedorDescricao},
                           {ErroDE::CodFleteInternacional, &C::CodFleteInternacional, &C::CodFleteInternacionalDescricao},
                           {ErroDE::CodTipoCombustible, &C::CodTipoCombustible, &C::CodTipoCombustibleDescricao},
                           {ErroDE::CodTipoOperacion, &C::CodTipoOperacion, &C::CodTipoOperacionDescricao}})) &&
        passo([&r]() -> std::uint32_t {
            // An absent item list passes; an empty one passes too since the loop does not run.
            if (!r.listaItens) return 0;
            // Per item, affectation, unit, origin country and relevance are checked in that order,
            // and the first failing item stops the scan.
            for (const IT& item : *r.listaItens) {
                if (invalido(item.CodAfectacionTributariaItem, item.CodAfectacionTributariaItemDescricao)) return codigo(ErroDE::CodAfectacionTributariaItem);
                if (invalido(item.CodUnidadMedidaItem, item.CodUnidadMedidaItemDescricao)) return codigo(ErroDE::CodUnidadMedidaItem);
                // Each of these three returns as soon as its own code is given without a
                // description.
                if (invalido(item.CodPaisOrigen, item.CodPaisOrigenDescricao)) return codigo(ErroDE::CodPaisOrigen);
                // Relevance code "0" means "none" and has no description.
                if (!CampoTexto::igual(item.CodDatosRelevanciaMercaderias, "0") &&
                    invalido(item.CodDatosRelevanciaMercaderias, item.CodDatosRelevanciaMercaderiasDescricao))
                    return codigo(ErroDE::CodDatosRelevanciaMercaderias);
            }
            // Every item passed, so the chain moves on to the emission and party codes.
            return 0;
        }()) &&
        passo(verifica(r, {{ErroDE::CodMotivoEmision, &C::CodMotivoEmision, &C::CodMotivoEmisionDescricao},
                           {ErroDE::CodCondicionOperacion, &C::CodCondicionOperacion, &C::CodCondicionOperacionDescricao},
                           {ErroDE::CodTipoDocumentoReceptor, &C::CodTipoDocumentoReceptor, &C::CodTipoDocumentoReceptorDescricao},
                           {ErroDE::CodNaturalezaReceptor, &C::CodNaturalezaReceptor, &C::CodNaturalezaReceptorDescricao},
                           {ErroDE::CodDepartamentoEmisor, &C::CodDepartamentoEmisor, &C::CodDepartamentoEmisorDescricao},
                           {ErroDE::CodDistritoEmisor, &C::CodDistritoEmisor, &C::CodDistritoEmisorDescricao},
                           {ErroDE::CodCiudadEmisor, &C::CodCiudadEmisor, &C::CodCiudadEmisorDescricao},
                           {ErroDE::CodPaisReceptor, &C::CodPaisReceptor, &C::CodPaisReceptorDescricao},
                           {ErroDE::CodDepartamentoReceptor, &C::CodDepartamentoReceptor, &C::CodDepartamentoReceptorDescricao},
                           {ErroDE::CodDistritoReceptor, &C::CodDistritoReceptor, &C::CodDistritoReceptorDescricao},
                           {ErroDE::CodCiudadReceptor, &C::CodCiudadReceptor, &C::CodCiudadReceptorDescricao},
                           {ErroDE::CodTipoOperacionReceptor, &C::CodTipoOperacionReceptor, &C::CodTipoOperacionReceptorDescricao},
                           {ErroDE::CodTipoContribuyenteReceptor, &C::CodTipoContribuyenteReceptor, &C::CodTipoContribuyenteReceptorDescricao},
                           {ErroDE::CodTipoContribuyenteEmisor, &C::CodTipoContribuyenteEmisor, &C::CodTipoContribuyenteEmisorDescricao},
                           {ErroDE::CodTipoTransacion, &C::CodTipoTransacion, &C::CodTipoTransacionDescricao},
                           {ErroDE::CodTipoImpuesto, &C::CodTipoImpuesto, &C::CodTipoImpuestoDescricao},
                           {ErroDE::CodTipoIndicadorPresencia, &C::CodTipoIndicadorPresencia, &C::CodTipoIndicadorPresenciaDescricao},
                           {ErroDE::CodTipoEmision, &C::CodTipoEmision, &C::CodTipoEmisionDescricao},
                           {ErroDE::CodTipoTransporte, &C::CodTipoTransporte, &C::CodTipoTransporteDescricao},
                           {ErroDE::CodMotivoRemision, &C::CodMotivoRemision, &C::CodMotivoRemisionDescricao},
                           {ErroDE::CodPaisDespachante, &C::CodPaisDespachante, &C::DescPaisDespachante},
                           {ErroDE::CodDepartamentoVendedor, &C::CodDepartamentoVendedor, &C::CodDepartamentoVendedorDescricao},
                           {ErroDE::CodDistritoVendedor, &C::CodDistritoVendedor, &C::CodDistritoVendedorDescricao},
                           {ErroDE::CodCiudadVendedor, &C::CodCiudadVendedor, &C::CodCiudadVendedorDescricao},
                           {ErroDE::CodDepartamentoProvee, &C::CodDepartamentoProvee, &C::CodDepartamentoProveeDescricao},
                           {ErroDE::CodDistritoProvee, &C::CodDistritoProvee, &C::CodDistritoProveeDescricao},
                           {ErroDE::CodCiudadProvee, &C::CodCiudadProvee, &C::CodCiudadProveeDescricao},
                           {ErroDE::CodPaisDestino, &C::CodPaisDestino, &C::CodPaisDestinoDescricao},
                           {ErroDE::CodDistritoSalida, &C::CodDistritoSalida, &C::CodDistritoSalidaDescricao},
                           {ErroDE::CodDepartamentoSalida, &C::CodDepartamentoSalida, &C::CodDepartamentoSalidaDescricao},
                           {ErroDE::CodCiudadSalida, &C::CodCiudadSalida, &C::CodCiudadSalidaDescricao}})) &&
        passo(verifica_elementos<EN>(r.listaEntregas,
                                     {{ErroDE::CodDistritoEntrega, &EN::CodDistritoEntrega, &EN::CodDistritoEntregaDescricao},
                                      {ErroDE::CodDepartamentoEntrega, &EN::CodDepartamentoEntrega, &EN::CodDepartamentoEntregaDescricao},
                                      {ErroDE::CodCiudadEntrega, &EN::CodCiudadEntrega, &EN::CodCiudadEntregaDescricao}})) &&
        passo(verifica(r, {{ErroDE::CodNaturalezaTransportista, &C::CodNaturalezaTransportista, &C::CodNaturalezaTransportistaDescricao},
                           {ErroDE::CodNacionalidadTransportista, &C::CodNacionalidadTransportista, &C::DescNacionalidadTransportista},
                           {ErroDE::CodMonedaOperacion, &C::CodMonedaOperacion, &C::CodMonedaOperacionDescricao},
                           {ErroDE::CodCondicionTipoCambio, &C::CodCondicionTipoCambio, &C::CodCondicionTipoCambioDescricao},
                           {ErroDE::CodCondicionPago, &C::CodCondicionPago, &C::CodCondicionPagoDescricao},
                           {ErroDE::CodCondicionAticipo, &C::CodCondicionAticipo, &C::CodCondicionAticipoDescricao}})) &&
        passo(verifica_elementos<CU>(r.listaCuotas, {{ErroDE::CodMonedaCuota, &CU::CodMonedaCuota, &CU::CodMonedaCuotaDescricao}})) &&
        passo(verifica_elementos<VE>(r.listaVehiculos, {{ErroDE::CodTipoIdentificacionVehiculo, &VE::CodTipoIdentificacionVehiculo,
                                                         &VE::DescNumeroIdentificacionVehiculo}})) &&
        passo(verifica(r, {{ErroDE::CodCaracteristicasCarga, &C::CodCaracteristicasCarga, &C::CodCaracteristicasCargaDescricao},
                           {ErroDE::CodUnidadMedidaVolumenMercaderia, &C::CodUnidadMedidaVolumenMercaderia, &C::CodUnidadMedidaVolumenMercaderiaDescricao},
                           {ErroDE::CodUnidadMedidaPesoTotalMercaderia, &C::CodUnidadMedidaPesoTotalMercaderia,
                            &C::CodUnidadMedidaPesoTotalMercaderiaDescricao}}));

    // Returns whatever falha returns for the first failing code; the batches after it were skipped
    // by the short-circuit.
    if (primeiro != 0) return falha(primeiro);
    // Every batch returned 0; the result still reflects any error stored before this call.
    return codigoErro_ == 0;
}

// Applies four receptor rules in order and stops at the first that fails; codes are read as
// integers, with an absent code read as 0, and a document counts as given when its number field is
// non-empty.
bool DE::validaReceptor(const RegistroEnvioPY& r) {
    const std::int32_t natureza = inteiro(r.CodNaturalezaReceptor);
    const std::int32_t operacao = inteiro(r.CodTipoOperacionReceptor);
    const std::int32_t tipoDocumento = inteiro(r.CodTipoDocumentoReceptor);
    const bool temDocumento = dado(r.NumDocumentoIdentidadReceptor);

    // Natureza 2 without a document fails here unless operacao is 4; for example natureza 2,
    // operacao 1 and no number give ReceptorSemDocumento.
    if (natureza == 2 && operacao != 4 && !temDocumento) return falha(ErroDE::ReceptorSemDocumento);
    // Document type 5 is rejected for every operacao other than 2, whatever the natureza or
    // document number.
    if (tipoDocumento == 5 && operacao != 2) return falha(ErroDE::ReceptorTipoDocumentoIncorreto);
    // Natureza 1 must not carry a document number; one given triggers
    // ReceptorDocumentoNaoRequerido.
    if (natureza == 1 && temDocumento) return falha(ErroDE::ReceptorDocumentoNaoRequerido);
    // Catches the case the first rule let through: natureza 2, operacao 4 and no document reach
    // this line and give ReceptorTipoDocumentoRequerido.
    if (natureza == 2 && !temDocumento) return falha(ErroDE::ReceptorTipoDocumentoRequerido);
    // No rule failed; true only if no error had already been recorded before this call.
    return codigoErro_ == 0;
}
