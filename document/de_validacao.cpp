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
bool presente(const nlohmann::json& grupo) { return !grupo.is_null(); }
template <class T>
bool tem_elementos(const ListaRegistros<T>& lista) {
    return lista.has_value() && !lista->empty();
}
// A code given whose description is empty.
bool invalido(const Campo& codigo, const Campo& descricao) { return dado(codigo) && CampoTexto::vazio(descricao); }
std::int32_t inteiro(const Campo& campo) {
    const char* v = CampoTexto::valor(campo);
    return v ? converte_atoi(v) : 0;
}

const std::vector<MensagemValidacao>& tabela_mensagens() {
    static const auto* tabela = new std::vector<MensagemValidacao>{
        {201, "Tipo de documento asociado no válido para el campo CodTipoDocumentoAsociado."},
        {202, "Tipo de documento impresso asociado no válido para el campo CodTipoDocumentoImpresoAsociado."},
        {203, "Tipo de documento de identidad del transportista no válido para el campo CodTipoDocumentoIdentidadTransportista."},
        {204, "Modalidad de transporte no válido para el campo CodModalidadTransporte."},
        {205, "Código Incoterms no válido para el campo CodIncoterms."},
        {206, "Código del responsáble por el flete no válido para el campo CodResponsableFlete."},
        {207, "Tipo de pago no válido para el campo CodTipoPago."},
        {208, "Responsable por la emisión de la Nota Remisión Electrónica no válido para el campo CodResponsable."},
        {209, "Tipo de documento del vendedor no válido para el campo CodTipoDocumentoVendedor."},
        {210, "Código del flete internacional no válido para el campo CodFleteInternacional."},
        {211, "Tipo de combustible del vehículo para el campo CodTipoCombustible."},
        {212, "Tipo de operación de venta no válido para el campo CodTipoOperacion."},
        {215, "Código de forma de afectación tributaria no válido para el campo CodAfectacionTributariaItem."},
        {216, "Código del tipo constancia no válido para el campo CodTipoConstancia."},
        {217, "Código del motivo da emisión de la Nota de Crédito o Débito no válido para el campo CodMotivoEmision."},
        {218, "Código de forma de procesamiento de pago no válido para el campo CodFormaProcesamientoPago."},
        {219, "Código de denominación de tarjeta no válido para el campo CodTarjeta."},
        {220, "Código da la condición de pago no válido para el campo CodCondicionOperacion."},
        {221, "Código de la moneda no válido para el campo CodMoneda."},
        {222, "Tipo de documento del receptor no válido para el campo CodTipoDocumentoReceptor."},
        {223, "Código de la naturaleza del receptor no válido para el campo CodNaturalezaReceptor."},
        {224, "Código del departamento no válido para el campo CodDepartamentoEmisor."},
        {225, "Código del distrito no válido no campo CodDistritoEmisor."},
        {226, "Código del tipo de contribuyente no válido para el campo CodTipoContribuyenteEmisor."},
        {227, "Código del tipo de transaciones no válido para el campo CodTipoTransacion."},
        {228, "Código del tipo de impuesto no válido para el campo CodTipoImpuesto."},
        {230, "Código de indicador de presencia no válido para el campo CodTipoIndicadorPresencia."},
        {231, "Código del tipo de emisión no válido para el campo CodTipoEmision."},
        {234, "Tipo de transporte no válido para el campo CodTipoTransporte."},
        {235, "Motivo de emisión de la nota de remisión no válido para el campo CodMotivoRemision."},
        {236, "Código de la unidad de medida no válido para el campo CodUnidadMedidaItem."},
        {237, "Código del país no válido para el campo CodPaisReceptor."},
        {238, "Tipo de operación no válido para el campo CodTipoOperacionReceptor."},
        {239, "Código del tipo de contribuyente no válido para el campo CodTipoContribuyenteReceptor."},
        {240, "Código del país no válido para el campo CodPaisDespachante."},
        {241, "Código del departamento no válido para el campo CodDepartamentoVendedor."},
        {242, "Código del distrito no válido no campo CodDistritoVendedor."},
        {243, "Código del departamento no válido para el campo CodDepartamentoProvee."},
        {244, "Código del distrito no válido no campo CodDistritoProvee."},
        {245, "Código de la moneda no válido para el campo CodMonedaOperacion."},
        {246, "Código del país no válido para el campo CodPaisOrigen."},
        {248, "Código del país no válido para el campo CodPaisDestino."},
        {249, "Código del distrito no válido no campo CodDistritoSalida."},
        {250, "Código del departamento no válido para el campo CodDepartamentoSalida."},
        {251, "Código del distrito no válido no campo CodDistritoEntrega."},
        {252, "Código del departamento no válido para el campo CodDepartamentoEntrega."},
        {253, "Código de la naturaleza del transportista no válido para el campo CodNaturalezaTransportista."},
        {254, "Código del país no válido para el campo CodNacionalidadTransportista."},
        {259, "Código de la ciudad no válido en el campo CodCiudadEmisor."},
        {260, "Código de la ciudad no válido para el campo CodCiudadVendedor."},
        {261, "Código de la ciudad no válido para el campo CodCiudadProvee."},
        {262, "Código de la ciudad no válido para el campo CodCiudadSalida."},
        {263, "Código de la ciudad no válido del campo CodCiudadEntrega."},
        {264, "Código de la condición de pago de la opción crédito no válido para el campo CodCondicionPago."},
        {265, "Código da condição de tipo de cambio no válido para el campo CodCondicionTipoCambio."},
        {269, "Código de la naturaleza del vendedor no válido para el campo CodNaturalezaVendedor."},
        {270, "Código del dato relevante para mercadería no válido para el campo CodDatosRelevanciaMercaderias."},
        {271, "Código de la condición de la anticipación no válido para el campo CodCondicionAnticipo."},
        {281, "Código del departamento no válido para el campo CodDepartamentoReceptor."},
        {282, "Código del distrito no válido para el campo CodDistritoReceptor."},
        {283, "Código de la ciudad no válido para el campo CodCiudadReceptor."},
        {284, "Código de la moneda no válido para el campo CodMonedaCuota."},
        {285, "Código del tipo de identificador do vehículo inválido no campo CodTipoIdentificacionVehiculo."},
        {286, "Código de la característica de la carga no válido para el campo CodCaracteristicasCarga."},
        {287, "Código de la unidad de medida no válido para el campo CodUnidadMedidaVolumenMercaderia."},
        {288, "Código de la unidad de medida no válido para el campo CodUnidadMedidaPesoTotalMercaderia."},
        {299, "Código no válido para el campo CodResponsableGeneraciónDE."},
        {990, "Falha ao validar descrições auxiliares do Documento."},
        {999, "No fue posible validar las descripciones auxiliares del documentos."},
        {1314, "Es obligatorio informar el numero de documento de identidad del receptor."},
        {1333, "Tipo de documento de identidad del receptor incorrecto para el tipo de operacion."},
        {1334, "El numero de documento de identidad del receptor no es requerido."},
        {1335, "El tipo de documento de identidad del receptor es requerido."},
    };
    return *tabela;
}

}  // namespace

void DE::carregaMensagens() { mensagensErro = tabela_mensagens(); }

std::optional<std::string> DE::mensagemErro() {
    if (!documentoFinal && codigoErro == 0) codigoErro = ERRO_GERAL;
    for (const MensagemValidacao& m : mensagensErro)
        if (m.codigo == codigoErro) return m.mensagem;
    return std::nullopt;
}

bool DE::verificaGrupos(const RegistroEnvioPY& r) {
    grupos = GruposDE{};
    GruposDE& g = grupos;

    g.gOpeCom = dado(r.CodTipoTransacion, r.CodTipoTransacionDescricao) ||
                dado(r.CodTipoImpuesto, r.CodTipoImpuestoDescricao) ||
                dado(r.CodMonedaOperacion, r.CodMonedaOperacionDescricao) || dado(r.CodCondicionTipoCambio) ||
                dado(r.MonTipoCambioOperacion);

    g.gRespDE = dado(r.CodResponsableGeneracionDE) || dado(r.DescResponsableGeneracionDE) ||
                dado(r.NumDocumentoResponsableGeneracionDE) || dado(r.DescNombreResponsableGeneracionDE) ||
                dado(r.DescCargoResponsableGeneracionDE);

    g.gCompPub = dado(r.CodModalidadDNCP) || dado(r.NumEntidadDNCP) || dado(r.NumAnoDNCP) ||
                 dado(r.NumSecuenciaDNCP) || dado(r.FechEmisionDNCP);
    g.gCamFE = dado(r.CodTipoIndicadorPresencia, r.CodTipoIndicadorPresenciaDescricao) || g.gCompPub;

    g.gCamAE = dado(r.CodTipoDocumentoVendedor, r.CodTipoDocumentoVendedorDescricao) ||
               dado(r.NumDocumentoIdentidadVendedor) || dado(r.DescNombreVendedorDatosAutoFactura) ||
               dado(r.DescDireccionVendedor) || dado(r.NumCasaVendedor) ||
               dado(r.CodCiudadVendedor, r.CodCiudadVendedorDescricao) ||
               dado(r.CodDistritoVendedor, r.CodDistritoVendedorDescricao) ||
               dado(r.CodDepartamentoVendedor, r.CodDepartamentoVendedorDescricao) || dado(r.DescDireccionProvee) ||
               dado(r.CodCiudadProvee, r.CodCiudadProveeDescricao) ||
               dado(r.CodDistritoProvee, r.CodDistritoProveeDescricao) ||
               dado(r.CodDepartamentoProvee, r.CodDepartamentoProveeDescricao);

    g.gCamNCDE = dado(r.CodMotivoEmision, r.CodMotivoEmisionDescricao);

    g.gCamNRE = dado(r.CodMotivoRemision) || dado(r.CodResponsable) || dado(r.NumKilometrosRecorridos);

    g.gPagCred = dado(r.CodCondicionPago, r.CodCondicionPagoDescricao) || dado(r.DescPlazoCredito) ||
                 dado(r.NumCantidadCuotas) || dado(r.MonMontoEntregaInicial) || tem_elementos(r.listaCuotas);
    g.gCamCond = dado(r.CodCondicionOperacion, r.CodCondicionOperacionDescricao) ||
                 tem_elementos(r.listaPagoContado) || g.gPagCred;

    const bool complementares = presente(r.jsonDatosComplementariosComerciales);
    g.gVehNuevo = complementares && presente(r.jsonDatosVehiculosNuevos) &&
                  (dado(r.CodTipoOperacion, r.CodTipoOperacionDescricao) || dado(r.NumChasis) || dado(r.DescColor) ||
                   dado(r.NumPotencia) || dado(r.NumCapacidadMotor) || dado(r.NumPesoNetoToneladas) ||
                   dado(r.NumPesoBrutoToneladas) || dado(r.CodTipoCombustible, r.CodTipoCombustibleDescricao) ||
                   dado(r.NumNumeroMotor) || dado(r.NumCapacidadTraccion) || dado(r.NumAnoFabricacion) ||
                   dado(r.DescTipoVehiculo) || dado(r.NumCapacidadMaximaPasajeros));
    g.gGrupEner = complementares && presente(r.jsonDatosEnergiaElectrica) &&
                  (dado(r.DescNumeroMedidor) || dado(r.NumActividad) || dado(r.DescCategoria) ||
                   dado(r.NumLecturaAnterior) || dado(r.NumLecturaActual) || dado(r.NumConsumo));
    g.gGrupSeg = complementares && presente(r.jsonDatosSeguros) &&
                 (dado(r.DescCodigoEmpresaSeguros) || tem_elementos(r.listaPolizas));
    g.gGrupSup = complementares && presente(r.jsonDatosSupermercado) &&
                 (dado(r.DescNombreCajero) || dado(r.MonEfectivo) || dado(r.MonVuelto) || dado(r.MonDonacion) ||
                  dado(r.DescDonacion));
    g.gGrupAdi = complementares && presente(r.jsonDatosAdicionales) &&
                 (dado(r.DescCiclo) || dado(r.FechPeriodoDesde) || dado(r.FechPeriodoHasta) || dado(r.DescContrato) ||
                  dado(r.MonSaldoAnterior) || tem_elementos(r.listaVencimientos));
    g.gCamEsp = g.gVehNuevo || g.gGrupEner || g.gGrupSeg || g.gGrupSup || g.gGrupAdi;

    const bool transporte = presente(r.jsonDatosTransporte);
    g.gCamSal = transporte && presente(r.jsonDatosTransporteSalida) &&
                (dado(r.DescDireccionSalida) || dado(r.NumCasaSalida) || dado(r.DescComplementoDireccionSalida) ||
                 dado(r.DescComplementoDireccion2Salida) || dado(r.CodCiudadSalida, r.CodCiudadSalidaDescricao) ||
                 dado(r.CodDistritoSalida, r.CodDistritoSalidaDescricao) ||
                 dado(r.CodDepartamentoSalida, r.CodDepartamentoSalidaDescricao) || dado(r.NumTelefonoSalida));
    g.gCamEnt = transporte && presente(r.jsonDatosTransporteEntrega) && tem_elementos(r.listaEntregas);
    g.gVehTras = transporte && presente(r.jsonDatosTransporteVehiculo) && tem_elementos(r.listaVehiculos);
    g.gCamTrans = transporte && presente(r.jsonDatosTransporteTransportista) &&
                  (dado(r.CodNaturalezaTransportista) || dado(r.DescNombreTransportista) ||
                   dado(r.NumRUCTransportista) || dado(r.CodNacionalidadTransportista) ||
                   dado(r.DescNacionalidadTransportista) || dado(r.CodTipoDocumentoIdentidadTransportista) ||
                   dado(r.DescTipoDocumentoIdentidadTransportista) || dado(r.NumDocumentoIdentidadTransportista) ||
                   dado(r.NumDocumentoIdentidadChofer) || dado(r.DescNombreChofer));
    g.gTransp = transporte &&
                (dado(r.CodTipoTransporte, r.CodTipoTransporteDescricao) ||
                 dado(r.CodModalidadTransporte, r.CodModalidadTransporteDescricao) || dado(r.CodResponsableFlete) ||
                 dado(r.CodIncoterms) || dado(r.DescManifiesto) || dado(r.NumDespachoImportacion) ||
                 dado(r.FechInicioTraslado) || dado(r.FechFinTraslado) ||
                 dado(r.CodPaisDestino, r.CodPaisDestinoDescricao) || g.gCamSal || g.gCamEnt || g.gVehTras ||
                 g.gCamTrans);

    g.gTotSub = presente(r.jsonTotales) &&
                (dado(r.MonSubtotalExento) || dado(r.MonSubtotalExonerado) || dado(r.MonSubTotalIVA5) ||
                 dado(r.MonSubTotalIVA10) || dado(r.MonTotalOperacion) || dado(r.MonDescuento) ||
                 dado(r.NumPorcentajeDescuentos) || dado(r.MonTotalDescuento) || dado(r.MonAnticipo) ||
                 dado(r.MonTotalRedondeos) || dado(r.MonTotalGeneral) || dado(r.MonLiquidacionIVA5) ||
                 dado(r.MonLiquidacionIVA10) || dado(r.MonTotalLiquidacionIVA) || dado(r.MonBaseGravadaIVA5) ||
                 dado(r.MonBaseGravadaIVA10) || dado(r.MonTotalBaseImponibleIVA) ||
                 dado(r.MonTotalGeneralGuaranies) || dado(r.MonComision) || dado(r.MonIVAComision) ||
                 dado(r.MonLiquidacionRedondeoIVA5) || dado(r.MonLiquidacionRedondeoIVA10));

    g.gCamCarg = presente(r.jsonDatosCargaGeneral) &&
                 (dado(r.CodUnidadMedidaVolumenMercaderia, r.CodUnidadMedidaVolumenMercaderiaDescricao) ||
                  dado(r.NumTotalVolumenMercaderia) ||
                  dado(r.CodUnidadMedidaPesoTotalMercaderia, r.CodUnidadMedidaPesoTotalMercaderiaDescricao) ||
                  dado(r.NumTotalPesoMercaderia) || dado(r.CodCaracteristicasCarga, r.CodCaracteristicasCargaDescricao));
    g.gCamGen = (presente(r.jsonDatosComercialesGeneral) &&
                 (dado(r.DescOrdenCompra) || dado(r.DescOrdenVenta) || dado(r.DescAsientoContable))) ||
                g.gCamCarg;
    return true;
}

void DE::verificaPagamento(const RegistroPagoContado& p) {
    grupos.gPagTarCD = dado(p.CodTarjeta) || dado(p.DescTarjeta) || dado(p.DescRazonSocialProcesadoraTarjeta) ||
                       dado(p.NumRUCProcesadoraTarjeta) || dado(p.CodFormaProcesamientoPago) ||
                       dado(p.NumAprobacionPago) || dado(p.DescNombreTitular) || dado(p.NumUltimosDigitos);
    grupos.gPagCheq = dado(p.NumCheque) || dado(p.DescBancoEmisor);
}

void DE::verificaItem(const RegistroItem& i) {
    grupos.gValorItem = dado(i.MonPrecioUnitarioItem) || dado(i.MonTipoCambioItem) ||
                        dado(i.MonTotalBrutoOperacionItem);
    grupos.gCamIVA = dado(i.CodAfectacionTributariaItem, i.CodAfectacionTributariaItemDescricao) ||
                     dado(i.NumProporcionGravadaIVA) || dado(i.NumTasaIVA) || dado(i.MonBaseGravadaIVA) ||
                     dado(i.MonLiquidacionIVA);
    grupos.gRasMerc = dado(i.NumLoteRastreo) || dado(i.FechVencimientoRastreo) || dado(i.DescSerie) ||
                      dado(i.DescNumeroPedido) || dado(i.DescNumeroSeguimientoEnvio) ||
                      dado(i.DescNombreImportador) || dado(i.DescDireccionImportador) ||
                      dado(i.DescNumeroRegistroFirmaImportador) || dado(i.DescNumeroRegistroProducto);
}

namespace {

// One code check: the code to set when the given code has no description.
struct Verificacao {
    std::uint32_t codigo;
    const Campo CamposEnvioPY::*campo;
    const Campo CamposEnvioPY::*descricao;
};

template <class T>
struct VerificacaoElemento {
    std::uint32_t codigo;
    const Campo T::*campo;
    const Campo T::*descricao;
};

// The first failing check of the list, 0 when none fails.
std::uint32_t verifica(const CamposEnvioPY& r, std::initializer_list<Verificacao> lista) {
    for (const Verificacao& v : lista)
        if (invalido(r.*(v.campo), r.*(v.descricao))) return v.codigo;
    return 0;
}

template <class T>
std::uint32_t verifica_elementos(const ListaRegistros<T>& elementos,
                                 std::initializer_list<VerificacaoElemento<T>> lista) {
    if (!elementos) return 0;
    for (const T& e : *elementos)
        for (const VerificacaoElemento<T>& v : lista)
            if (invalido(e.*(v.campo), e.*(v.descricao))) return v.codigo;
    return 0;
}

using C = CamposEnvioPY;

}  // namespace

bool DE::validaCodigos(const RegistroEnvioPY& r) {
    using DA = RegistroDocumentoAsociado;
    using PC = RegistroPagoContado;
    using IT = RegistroItem;
    using EN = RegistroEntrega;
    using CU = RegistroCuota;
    using VE = RegistroVehiculo;

    std::uint32_t codigo = 0;
    auto passo = [&codigo](std::uint32_t resultado) {
        if (codigo == 0) codigo = resultado;
        return codigo == 0;
    };

    passo(tem_elementos(r.listaDocumentosAsociados)
              ? verifica_elementos<DA>(r.listaDocumentosAsociados,
                                       {{201, &DA::CodTipoDocumentoAsociado, &DA::CodTipoDocumentoAsociadoDescricao},
                                        {202, &DA::CodTipoDocumentoImpresoAsociado,
                                         &DA::CodTipoDocumentoImpresoAsociadoDescricao},
                                        {216, &DA::CodTipoConstancia, &DA::CodTipoConstanciaDescricao}})
              : 0) &&
        passo(verifica(r, {{299, &C::CodResponsableGeneracionDE, &C::DescResponsableGeneracionDE},
                           {203, &C::CodTipoDocumentoIdentidadTransportista,
                            &C::DescTipoDocumentoIdentidadTransportista},
                           {204, &C::CodModalidadTransporte, &C::CodModalidadTransporteDescricao},
                           {205, &C::CodIncoterms, &C::CodIncotermsDescricao},
                           {206, &C::CodResponsableFlete, &C::CodResponsableFleteDescricao}})) &&
        passo(verifica_elementos<PC>(r.listaPagoContado,
                                     {{207, &PC::CodTipoPago, &PC::CodTipoPagoDescricao},
                                      {218, &PC::CodFormaProcesamientoPago, &PC::CodFormaProcesamientoPagoDescricao},
                                      {219, &PC::CodTarjeta, &PC::DescTarjeta},
                                      {221, &PC::CodMoneda, &PC::CodMonedaDescricao}})) &&
        passo(verifica(r, {{208, &C::CodResponsable, &C::CodResponsableDescricao},
                           {209, &C::CodTipoDocumentoVendedor, &C::CodTipoDocumentoVendedorDescricao},
                           {269, &C::CodNaturalezaVendedor, &C::CodNaturalezaVendedorDescricao},
                           {210, &C::CodFleteInternacional, &C::CodFleteInternacionalDescricao},
                           {211, &C::CodTipoCombustible, &C::CodTipoCombustibleDescricao},
                           {212, &C::CodTipoOperacion, &C::CodTipoOperacionDescricao}})) &&
        passo([&r]() -> std::uint32_t {
            if (!r.listaItens) return 0;
            for (const IT& item : *r.listaItens) {
                if (invalido(item.CodAfectacionTributariaItem, item.CodAfectacionTributariaItemDescricao)) return 215;
                if (invalido(item.CodUnidadMedidaItem, item.CodUnidadMedidaItemDescricao)) return 236;
                if (invalido(item.CodPaisOrigen, item.CodPaisOrigenDescricao)) return 246;
                // Relevance code "0" means "none" and has no description.
                if (!CampoTexto::igual(item.CodDatosRelevanciaMercaderias, "0") &&
                    invalido(item.CodDatosRelevanciaMercaderias, item.CodDatosRelevanciaMercaderiasDescricao))
                    return 270;
            }
            return 0;
        }()) &&
        passo(verifica(r, {{217, &C::CodMotivoEmision, &C::CodMotivoEmisionDescricao},
                           {220, &C::CodCondicionOperacion, &C::CodCondicionOperacionDescricao},
                           {222, &C::CodTipoDocumentoReceptor, &C::CodTipoDocumentoReceptorDescricao},
                           {223, &C::CodNaturalezaReceptor, &C::CodNaturalezaReceptorDescricao},
                           {224, &C::CodDepartamentoEmisor, &C::CodDepartamentoEmisorDescricao},
                           {225, &C::CodDistritoEmisor, &C::CodDistritoEmisorDescricao},
                           {259, &C::CodCiudadEmisor, &C::CodCiudadEmisorDescricao},
                           {237, &C::CodPaisReceptor, &C::CodPaisReceptorDescricao},
                           {281, &C::CodDepartamentoReceptor, &C::CodDepartamentoReceptorDescricao},
                           {282, &C::CodDistritoReceptor, &C::CodDistritoReceptorDescricao},
                           {283, &C::CodCiudadReceptor, &C::CodCiudadReceptorDescricao},
                           {238, &C::CodTipoOperacionReceptor, &C::CodTipoOperacionReceptorDescricao},
                           {239, &C::CodTipoContribuyenteReceptor, &C::CodTipoContribuyenteReceptorDescricao},
                           {226, &C::CodTipoContribuyenteEmisor, &C::CodTipoContribuyenteEmisorDescricao},
                           {227, &C::CodTipoTransacion, &C::CodTipoTransacionDescricao},
                           {228, &C::CodTipoImpuesto, &C::CodTipoImpuestoDescricao},
                           {230, &C::CodTipoIndicadorPresencia, &C::CodTipoIndicadorPresenciaDescricao},
                           {231, &C::CodTipoEmision, &C::CodTipoEmisionDescricao},
                           {234, &C::CodTipoTransporte, &C::CodTipoTransporteDescricao},
                           {235, &C::CodMotivoRemision, &C::CodMotivoRemisionDescricao},
                           {240, &C::CodPaisDespachante, &C::DescPaisDespachante},
                           {241, &C::CodDepartamentoVendedor, &C::CodDepartamentoVendedorDescricao},
                           {242, &C::CodDistritoVendedor, &C::CodDistritoVendedorDescricao},
                           {260, &C::CodCiudadVendedor, &C::CodCiudadVendedorDescricao},
                           {243, &C::CodDepartamentoProvee, &C::CodDepartamentoProveeDescricao},
                           {244, &C::CodDistritoProvee, &C::CodDistritoProveeDescricao},
                           {261, &C::CodCiudadProvee, &C::CodCiudadProveeDescricao},
                           {248, &C::CodPaisDestino, &C::CodPaisDestinoDescricao},
                           {249, &C::CodDistritoSalida, &C::CodDistritoSalidaDescricao},
                           {250, &C::CodDepartamentoSalida, &C::CodDepartamentoSalidaDescricao},
                           {262, &C::CodCiudadSalida, &C::CodCiudadSalidaDescricao}})) &&
        passo(verifica_elementos<EN>(r.listaEntregas,
                                     {{251, &EN::CodDistritoEntrega, &EN::CodDistritoEntregaDescricao},
                                      {252, &EN::CodDepartamentoEntrega, &EN::CodDepartamentoEntregaDescricao},
                                      {263, &EN::CodCiudadEntrega, &EN::CodCiudadEntregaDescricao}})) &&
        passo(verifica(r, {{253, &C::CodNaturalezaTransportista, &C::CodNaturalezaTransportistaDescricao},
                           {254, &C::CodNacionalidadTransportista, &C::DescNacionalidadTransportista},
                           {245, &C::CodMonedaOperacion, &C::CodMonedaOperacionDescricao},
                           {265, &C::CodCondicionTipoCambio, &C::CodCondicionTipoCambioDescricao},
                           {264, &C::CodCondicionPago, &C::CodCondicionPagoDescricao},
                           {271, &C::CodCondicionAticipo, &C::CodCondicionAticipoDescricao}})) &&
        passo(verifica_elementos<CU>(r.listaCuotas, {{284, &CU::CodMonedaCuota, &CU::CodMonedaCuotaDescricao}})) &&
        passo(verifica_elementos<VE>(r.listaVehiculos, {{285, &VE::CodTipoIdentificacionVehiculo,
                                                         &VE::DescNumeroIdentificacionVehiculo}})) &&
        passo(verifica(r, {{286, &C::CodCaracteristicasCarga, &C::CodCaracteristicasCargaDescricao},
                           {287, &C::CodUnidadMedidaVolumenMercaderia, &C::CodUnidadMedidaVolumenMercaderiaDescricao},
                           {288, &C::CodUnidadMedidaPesoTotalMercaderia,
                            &C::CodUnidadMedidaPesoTotalMercaderiaDescricao}}));

    if (codigo != 0) codigoErro = codigo;
    return codigoErro == 0;
}

bool DE::validaReceptor(const RegistroEnvioPY& r) {
    const std::int32_t natureza = inteiro(r.CodNaturalezaReceptor);
    const std::int32_t operacao = inteiro(r.CodTipoOperacionReceptor);
    const std::int32_t tipoDocumento = inteiro(r.CodTipoDocumentoReceptor);
    const bool temDocumento = dado(r.NumDocumentoIdentidadReceptor);

    if (natureza == 2 && operacao != 4 && !temDocumento) codigoErro = 1314;
    else if (tipoDocumento == 5 && operacao != 2) codigoErro = 1333;
    else if (natureza == 1 && temDocumento) codigoErro = 1334;
    else if (natureza == 2 && !temDocumento) codigoErro = 1335;
    return codigoErro == 0;
}
