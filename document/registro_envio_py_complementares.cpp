// Readers of "DatosComplementariosComerciales" (sector data) and
// "DatosTransporte".
#include "document/registro_envio_py.h"
#include "document/registro_envio_py_leitor.h"

namespace {

using C = CamposEnvioPY;

// Rows are read in this order from DatosVehiculosNuevos into the record itself. Each LINHA_CODIGO
// row also fills the field's twin, whose name is the field's name plus the suffix Descricao, from
// the code table of its DsaTipo. It does so only when the code is not empty, since these rows
// carry no DESCREVE_SEMPRE flag.
constexpr Linha<C> LINHAS_VEHICULOS_NUEVOS[] = {
    LINHA_CODIGO(C, CodTipoOperacion, OperacionVehiculo),
    LINHA_TEXTO(C, NumChasis),
    LINHA_TEXTO(C, DescColor),
    LINHA_TEXTO(C, NumPotencia),
    LINHA_TEXTO(C, NumCapacidadMotor),
    LINHA_TEXTO(C, NumPesoNetoToneladas),
    LINHA_TEXTO(C, NumPesoBrutoToneladas),
    LINHA_CODIGO(C, CodTipoCombustible, TipoCombustible),
    LINHA_TEXTO(C, NumNumeroMotor),
    LINHA_TEXTO(C, NumCapacidadTraccion),
    LINHA_TEXTO(C, NumAnoFabricacion),
    LINHA_TEXTO(C, DescTipoVehiculo),
    LINHA_TEXTO(C, NumCapacidadMaximaPasajeros),
    LINHA_TEXTO(C, NumCilindradasMotor),
};

// These are plain text rows only: with Busca::Nenhuma, leLinha returns right after copying the
// key's text, so this group never calls descreve.
constexpr Linha<C> LINHAS_ENERGIA_ELECTRICA[] = {
    LINHA_TEXTO(C, DescNumeroMedidor),  LINHA_TEXTO(C, NumActividad),     LINHA_TEXTO(C, DescCategoria),
    LINHA_TEXTO(C, NumLecturaAnterior), LINHA_TEXTO(C, NumLecturaActual), LINHA_TEXTO(C, NumConsumo),
};

// Only the insurer's code is read from DatosSeguros; its policies have rows of their own, applied
// to each array entry by leDatosComplementariosComerciales.
constexpr Linha<C> LINHAS_SEGUROS[] = {
    LINHA_TEXTO(C, DescCodigoEmpresaSeguros),
};

// These rows are applied to a fresh RegistroPoliza for each entry of DatosSegurosPoliza and never
// to the record, so these fields live in listaPolizas.
constexpr Linha<RegistroPoliza> LINHAS_POLIZA[] = {
    LINHA_TEXTO(RegistroPoliza, DescPoliza),
    LINHA_TEXTO(RegistroPoliza, DescUnidadTiempoVigencia),
    LINHA_TEXTO(RegistroPoliza, NumVigencia),
    LINHA_TEXTO(RegistroPoliza, DescNumeroPoliza),
    LINHA_TEXTO(RegistroPoliza, DescCodigoInternoItemSeguro),
    LINHA_TEXTO(RegistroPoliza, FechPolizaInicioVigencia),
    LINHA_TEXTO(RegistroPoliza, FechPolizaFinVigencia),
};

constexpr Linha<C> LINHAS_SUPERMERCADO[] = {
    LINHA_TEXTO(C, DescNombreCajero), LINHA_TEXTO(C, MonEfectivo),  LINHA_TEXTO(C, MonVuelto),
    LINHA_TEXTO(C, MonDonacion),      LINHA_TEXTO(C, DescDonacion),
};

// Amounts and dates are kept as the text sent; nothing here is parsed or checked.
constexpr Linha<C> LINHAS_ADICIONALES[] = {
    LINHA_TEXTO(C, DescCiclo),    LINHA_TEXTO(C, FechPeriodoDesde), LINHA_TEXTO(C, FechPeriodoHasta),
    LINHA_TEXTO(C, DescContrato), LINHA_TEXTO(C, MonSaldoAnterior), LINHA_TEXTO(C, CodContratacionDNCP),
};

// One row per entry of FechasVencimiento, each entry becoming a RegistroVencimiento in
// listaVencimientos.
constexpr Linha<RegistroVencimiento> LINHAS_VENCIMIENTO[] = {
    LINHA_TEXTO(RegistroVencimiento, FechVencimientoPago),
};

// The four coded fields get their descriptions from code tables, while CodPaisDestino is described
// through the country lookup with DsaTipo 0, as every LINHA_TABELA row is.
constexpr Linha<C> LINHAS_TRANSPORTE[] = {
    LINHA_CODIGO(C, CodTipoTransporte, TipoTransporte),
    LINHA_CODIGO(C, CodModalidadTransporte, ModalidadTransporte),
    LINHA_CODIGO(C, CodResponsableFlete, ResponsableFlete),
    LINHA_CODIGO(C, CodIncoterms, Incoterms),
    LINHA_TEXTO(C, DescManifiesto),
    LINHA_TEXTO(C, NumDespachoImportacion),
    LINHA_TEXTO(C, FechInicioTraslado),
    LINHA_TEXTO(C, FechFinTraslado),
    LINHA_TABELA(C, CodPaisDestino, Pais),
};

// Read order: city, district, then department (the field order of the
// departure place lists the department first).
constexpr Linha<C> LINHAS_SALIDA[] = {
    LINHA_TEXTO(C, DescDireccionSalida),
    LINHA_TEXTO(C, NumCasaSalida),
    LINHA_TEXTO(C, DescComplementoDireccionSalida),
    LINHA_TEXTO(C, DescComplementoDireccion2Salida),
    LINHA_TABELA(C, CodCiudadSalida, Cidade),
    LINHA_TABELA(C, CodDistritoSalida, Distrito),
    LINHA_TABELA(C, CodDepartamentoSalida, Departamento),
    LINHA_TEXTO(C, NumTelefonoSalida),
};

// Unlike LINHAS_SALIDA, each delivery place is read department, district, then city. Rows run
// strictly in table order, so moving a row changes when its lookup runs.
constexpr Linha<RegistroEntrega> LINHAS_ENTREGA[] = {
    LINHA_TEXTO(RegistroEntrega, DescDireccionEntrega),
    LINHA_TEXTO(RegistroEntrega, NumCasaEntrega),
    LINHA_TEXTO(RegistroEntrega, DescComplementoDireccionEntrega),
    LINHA_TEXTO(RegistroEntrega, DescComplementoDireccion2Entrega),
    LINHA_TABELA(RegistroEntrega, CodDepartamentoEntrega, Departamento),
    LINHA_TABELA(RegistroEntrega, CodDistritoEntrega, Distrito),
    LINHA_TABELA(RegistroEntrega, CodCiudadEntrega, Cidade),
    LINHA_TEXTO(RegistroEntrega, NumTelefonoEntrega),
};

// CodTipoIdentificacionVehiculo is plain text here: no lookup runs and no description field is
// filled for it.
constexpr Linha<RegistroVehiculo> LINHAS_VEHICULO[] = {
    LINHA_TEXTO(RegistroVehiculo, DescTipoVehiculo),
    LINHA_TEXTO(RegistroVehiculo, DescMarca),
    LINHA_TEXTO(RegistroVehiculo, CodTipoIdentificacionVehiculo),
    LINHA_TEXTO(RegistroVehiculo, DescNumeroIdentificacionVehiculo),
    LINHA_TEXTO(RegistroVehiculo, DescDatosAdicionalesVehiculo),
    LINHA_TEXTO(RegistroVehiculo, DescNumeroMatriculaVehiculo),
    LINHA_TEXTO(RegistroVehiculo, DescVuelo),
};

// Nationality and identity-document type come with their descriptions.
constexpr Linha<C> LINHAS_TRANSPORTISTA[] = {
    LINHA_CODIGO(C, CodNaturalezaTransportista, Naturaleza),
    LINHA_TEXTO(C, DescNombreTransportista),
    LINHA_TEXTO(C, NumRUCTransportista),
    LINHA_TEXTO(C, NumDigitoVerificadorRUCTransportista),
    LINHA_TEXTO(C, CodNacionalidadTransportista),
    LINHA_TEXTO(C, DescNacionalidadTransportista),
    LINHA_TEXTO(C, CodTipoDocumentoIdentidadTransportista),
    LINHA_TEXTO(C, DescTipoDocumentoIdentidadTransportista),
    LINHA_TEXTO(C, NumDocumentoIdentidadTransportista),
    LINHA_TEXTO(C, NumDocumentoIdentidadChofer),
    LINHA_TEXTO(C, DescNombreChofer),
    LINHA_TEXTO(C, DescDomicilioTransportista),
    LINHA_TEXTO(C, DescDireccionChofer),
    LINHA_TEXTO(C, DescNombreAgente),
    LINHA_TEXTO(C, NumRUCAgente),
    LINHA_TEXTO(C, NumDigitoVerificadorRUCAgente),
    LINHA_TEXTO(C, DescDireccionAgente),
};

}  // namespace

// Each optional sub-object is read only when present, and a skipped group leaves its fields as
// they were. Policies are read only inside DatosSeguros and due dates only inside
// DatosAdicionales, so an array sent without its parent object leaves its list untouched.
void RegistroEnvioPY::leDatosComplementariosComerciales() {
    // The reader holds the record so that leLista can reserve list space through it.
    LeitorEnvioPY leitor(*this);
    if (!jsonDatosVehiculosNuevos.is_null()) leitor.le<C>(*this, jsonDatosVehiculosNuevos, LINHAS_VEHICULOS_NUEVOS);
    if (!jsonDatosEnergiaElectrica.is_null())
        leitor.le<C>(*this, jsonDatosEnergiaElectrica, LINHAS_ENERGIA_ELECTRICA);
    if (!jsonDatosSeguros.is_null()) {
        leitor.le<C>(*this, jsonDatosSeguros, LINHAS_SEGUROS);
        // leLista builds each policy in a value-initialised RegistroPoliza and appends it only
        // after all seven rows are read.
        leitor.leLista(listaPolizas, jsonDatosSegurosPoliza, [&](RegistroPoliza& poliza, const NoJSON& e) {
            leitor.le(poliza, e, LINHAS_POLIZA);
        });
    }
    if (!jsonDatosSupermercado.is_null()) leitor.le<C>(*this, jsonDatosSupermercado, LINHAS_SUPERMERCADO);
    if (!jsonDatosAdicionales.is_null()) {
        leitor.le<C>(*this, jsonDatosAdicionales, LINHAS_ADICIONALES);
        leitor.leLista(listaVencimientos, jsonFechasVencimiento,
                       [&](RegistroVencimiento& v, const NoJSON& e) { leitor.le(v, e, LINHAS_VENCIMIENTO); });
    }
}

// DatosTransporte itself is read with no null check, so its nine rows run on every call. The
// departure place and the carrier are read only when sent. The two arrays are handed to leLista,
// which returns without touching a list whose value is null.
void RegistroEnvioPY::leDatosTransporte() {
    LeitorEnvioPY leitor(*this);
    leitor.le<C>(*this, jsonDatosTransporte, LINHAS_TRANSPORTE);
    if (!jsonDatosTransporteSalida.is_null()) leitor.le<C>(*this, jsonDatosTransporteSalida, LINHAS_SALIDA);
    leitor.leLista(listaEntregas, jsonDatosTransporteEntrega,
                   [&](RegistroEntrega& entrega, const NoJSON& e) { leitor.le(entrega, e, LINHAS_ENTREGA); });
    leitor.leLista(listaVehiculos, jsonDatosTransporteVehiculo,
                   [&](RegistroVehiculo& vehiculo, const NoJSON& e) { leitor.le(vehiculo, e, LINHAS_VEHICULO); });
    if (!jsonDatosTransporteTransportista.is_null())
        leitor.le<C>(*this, jsonDatosTransporteTransportista, LINHAS_TRANSPORTISTA);
}

// Lists every key the readers above use, with its group path, taken from the same row tables, so a
// row added to a table is listed with no further change. A new table needs both a read and a line
// here. A [] after a name marks a group read as an array.
void lista_chaves_complementares(ListaChaves& lista) {
    lista.acrescenta("DatosComplementariosComerciales/DatosVehiculosNuevos", LINHAS_VEHICULOS_NUEVOS);
    lista.acrescenta("DatosComplementariosComerciales/DatosEnergiaElectrica", LINHAS_ENERGIA_ELECTRICA);
    lista.acrescenta("DatosComplementariosComerciales/DatosSeguros", LINHAS_SEGUROS);
    lista.acrescenta("DatosComplementariosComerciales/DatosSeguros/DatosSegurosPoliza[]", LINHAS_POLIZA);
    lista.acrescenta("DatosComplementariosComerciales/DatosSupermercado", LINHAS_SUPERMERCADO);
    lista.acrescenta("DatosComplementariosComerciales/DatosAdicionales", LINHAS_ADICIONALES);
    lista.acrescenta("DatosComplementariosComerciales/DatosAdicionales/FechasVencimiento[]", LINHAS_VENCIMIENTO);
    lista.acrescenta("DatosTransporte", LINHAS_TRANSPORTE);
    lista.acrescenta("DatosTransporte/DatosTransporteSalida", LINHAS_SALIDA);
    lista.acrescenta("DatosTransporte/DatosTransporteEntrega[]", LINHAS_ENTREGA);
    lista.acrescenta("DatosTransporte/DatosTransporteVehiculo[]", LINHAS_VEHICULO);
    lista.acrescenta("DatosTransporte/DatosTransporteTransportista", LINHAS_TRANSPORTISTA);
}
