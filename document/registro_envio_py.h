// The DE input record: the caller's "EnvioPY" object read group by group
// into text fields, with the descriptions of coded keys taken from the
// code tables. One record per conversion, used by one thread.
//
// Every field is a `Campo` (std::optional<CampoTexto>) named after its key;
// a description field carries the suffix "Descricao". A field stays
// std::nullopt when its group (or sub-object) is absent; it holds an absent
// value when the group is present and the key is not. Repeated groups are
// std::optional<std::vector<...>>: std::nullopt when the array is absent.
// The JSON value of each group and sub-object is kept ("json" + its name;
// null when absent) so that the builder can tell which groups were sent.
#pragma once

#include "document/campo_texto.h"
#include "document/tabelas_codigos.h"

#include "core/json_arvore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DocumentoJSON;

// A group of the caller's "EnvioPY" as the record read it: the group's value
// where it lies (in the record's own document, or in the caller's value
// for a record read in place), or null when the group is absent or null.
// Read as a const JSON value; it is valid as long as that value is.
class GrupoJSON {
public:
    GrupoJSON() = default;
    explicit GrupoJSON(const NoJSON* valor) : valor_(valor != nullptr && !valor->is_null() ? valor : nullptr) {}

    bool is_null() const { return valor_ == nullptr; }
    const NoJSON& valor() const { return valor_ != nullptr ? *valor_ : nulo(); }
    operator const NoJSON&() const { return valor(); }

private:
    static const NoJSON& nulo() {
        static const NoJSON vazio;
        return vazio;
    }
    const NoJSON* valor_ = nullptr;
};

// One entry of "DatosPago"/"DatosTipoPagoContado".
struct RegistroPagoContado {
    Campo CodTipoPago, CodTipoPagoDescricao;
    Campo MonPago;
    Campo CodMoneda, CodMonedaDescricao;
    Campo MonTipoCambio;
    // "PagoTarjeta" members. "DescTarjeta" is the caller's text only for
    // card code "99"; otherwise the table's description of the card code.
    Campo CodTarjeta;
    Campo DescTarjeta;
    Campo DescRazonSocialProcesadoraTarjeta;
    Campo NumRUCProcesadoraTarjeta;
    Campo NumDigitoVerificadorRUCTarjeta;
    Campo CodFormaProcesamientoPago, CodFormaProcesamientoPagoDescricao;
    Campo NumAprobacionPago;
    Campo DescNombreTitular;
    Campo NumUltimosDigitos;
    Campo NumCheque;
    Campo DescBancoEmisor;
};

// One instalment of "DatosPago"/"DatosPagoCredito"/"DatosPagoCredito".
struct RegistroCuota {
    Campo MonCuota;
    Campo CodMonedaCuota, CodMonedaCuotaDescricao;
    Campo FechVencimientoCuota;
};

// One entry of "DatosItem".
struct RegistroItem {
    Campo DescCodigoInternoItem;
    Campo NumPartidaArancelaria;
    Campo NumNCM;
    Campo DescDNCP;
    Campo DescDNCPe;
    Campo NumGTINProducto;
    Campo NumGTINPaquete;
    Campo DescDescripcionItem;
    Campo CodUnidadMedidaItem, CodUnidadMedidaItemDescricao;
    Campo NumCantidadItem;
    Campo CodPaisOrigen, CodPaisOrigenDescricao;
    Campo DescInformacionesAdicionalesItem;
    Campo CodDatosRelevanciaMercaderias, CodDatosRelevanciaMercaderiasDescricao;
    Campo NumCantidadQuiebraoMerma;
    Campo NumPorcentajeQuiebraoMerma;
    Campo NumCDCAnticipo;
    // "DatosValorItem"
    Campo MonPrecioUnitarioItem;
    Campo MonTipoCambioItem;
    Campo MonTotalBrutoOperacionItem;
    // "DatosValorItem"/"DatosValorRestaItem"
    Campo MonDescuentoItem;
    Campo DescPorcentajeDescuento;
    Campo MonDescuentoGlobal;
    Campo MonAnticipoPrecioUnitario;
    Campo MonAnticipoPrecioUnitarioGlobal;
    Campo MonValorTotal;
    Campo MonValorTotalGuaranisItem;
    Campo DescPorcentajeDescuentoGlobal;
    // "DatosIvaItem"
    Campo CodAfectacionTributariaItem, CodAfectacionTributariaItemDescricao;
    Campo NumProporcionGravadaIVA;
    Campo NumTasaIVA;
    Campo MonBaseGravadaIVA;
    Campo MonLiquidacionIVA;
    Campo MonBaseExenta;
    // "DatosRastreo" ("DescSerie" is the item's, not the document's)
    Campo NumLoteRastreo;
    Campo FechVencimientoRastreo;
    Campo DescSerie;
    Campo DescNumeroPedido;
    Campo DescNumeroSeguimientoEnvio;
    Campo DescNombreImportador;
    Campo DescDireccionImportador;
    Campo DescNumeroRegistroFirmaImportador;
    Campo DescNumeroRegistroProducto;

    GrupoJSON jsonDatosValorItem;
    GrupoJSON jsonDatosValorRestaItem;
    GrupoJSON jsonDatosIvaItem;
    GrupoJSON jsonDatosRastreo;
};

// One entry of "DatosSeguros"/"DatosSegurosPoliza".
struct RegistroPoliza {
    Campo DescPoliza;
    Campo DescUnidadTiempoVigencia;
    Campo NumVigencia;
    Campo DescNumeroPoliza;
    Campo DescCodigoInternoItemSeguro;
    Campo FechPolizaInicioVigencia;
    Campo FechPolizaFinVigencia;
};

// One entry of "DatosAdicionales"/"FechasVencimiento".
struct RegistroVencimiento {
    Campo FechVencimientoPago;
};

// One entry of "DatosTransporte"/"DatosTransporteEntrega".
struct RegistroEntrega {
    Campo DescDireccionEntrega;
    Campo NumCasaEntrega;
    Campo DescComplementoDireccionEntrega;
    Campo DescComplementoDireccion2Entrega;
    Campo CodDepartamentoEntrega, CodDepartamentoEntregaDescricao;
    Campo CodDistritoEntrega, CodDistritoEntregaDescricao;
    Campo CodCiudadEntrega, CodCiudadEntregaDescricao;
    Campo NumTelefonoEntrega;
};

// One entry of "DatosTransporte"/"DatosTransporteVehiculo".
struct RegistroVehiculo {
    Campo DescTipoVehiculo;
    Campo DescMarca;
    Campo CodTipoIdentificacionVehiculo;
    Campo DescNumeroIdentificacionVehiculo;
    Campo DescDatosAdicionalesVehiculo;
    Campo DescNumeroMatriculaVehiculo;
    Campo DescVuelo;
};

// One entry of "DocumentosAsociados". The three description fields exist
// for every entry, empty when the code is not sent.
struct RegistroDocumentoAsociado {
    Campo CodTipoDocumentoAsociado, CodTipoDocumentoAsociadoDescricao;
    Campo NumCDCAsociado;
    Campo NumTimbradoAsociado;
    Campo CodEstablecimientoAsociado;
    Campo CodPuntoExpedicionAsociado;
    Campo NumDocumentoAsociado;
    Campo CodTipoDocumentoImpresoAsociado, CodTipoDocumentoImpresoAsociadoDescricao;
    Campo FechDocumentoAsociado;
    Campo NumNumeroComprobanteRetencion;
    Campo NumResolucionCreditoFiscal;
    Campo CodTipoConstancia, CodTipoConstanciaDescricao;
    Campo NumConstancia;
    Campo NumControlConstancia;
};

template <class T>
using ListaRegistros = std::optional<std::vector<T>>;

// The groups of the record, in the order they are read.
struct CamposEnvioPY {
    // "IdDocumento"
    GrupoJSON jsonIdDocumento;
    Campo NumVersion;
    Campo CodTipoEmision, CodTipoEmisionDescricao;  // description of code "1" whatever is sent
    Campo DescInformacionesDocumento;
    Campo DescInformacionesFisco;
    Campo CodTipoDocumento, CodTipoDocumentoDescricao;  // always "1" to "8" once read
    Campo NumTimbrado;
    Campo FechInicioTimbrado;
    Campo CodEstablecimiento;
    Campo CodPuntoExpedicion;
    Campo NumDocumento;
    Campo DescSerie;
    Campo FechEmision;
    Campo CodTipoTransacion, CodTipoTransacionDescricao;
    Campo CodTipoImpuesto, CodTipoImpuestoDescricao;
    Campo CodMonedaOperacion, CodMonedaOperacionDescricao;
    Campo CodCondicionAticipo, CodCondicionAticipoDescricao;
    Campo CodCondicionTipoCambio, CodCondicionTipoCambioDescricao;
    Campo MonTipoCambioOperacion;
    Campo CodSistemaFacturacion;
    Campo CodigoObligacionAfectada, CodigoObligacionAfectadaDescricao;  // never sent: always absent

    // "Emisor" and "Emisor"/"ResponsableEmisionDE"
    GrupoJSON jsonEmisor;
    GrupoJSON jsonResponsableEmisionDE;
    Campo CodTipoContribuyenteEmisor, CodTipoContribuyenteEmisorDescricao;
    Campo DescNombreEmisor;
    Campo DescNombreFantasiaEmisor;
    Campo DescDirecionEmisor;
    Campo NumNumeroCasaEmisor;
    Campo DescComplementoEmisor;
    Campo DescComplemento2Emisor;
    Campo CodCiudadEmisor, CodCiudadEmisorDescricao;
    Campo CodDistritoEmisor, CodDistritoEmisorDescricao;
    Campo CodDepartamentoEmisor, CodDepartamentoEmisorDescricao;
    Campo NumTelefonoEmisor;
    Campo DescCorreoEmisor;
    Campo DescNombreInternoEmisor;
    Campo CodTipoRegimenEmisor;
    Campo CodResponsableGeneracionDE;
    Campo DescResponsableGeneracionDE;
    Campo NumDocumentoResponsableGeneracionDE;
    Campo DescNombreResponsableGeneracionDE;
    Campo DescCargoResponsableGeneracionDE;

    // "Receptor"
    GrupoJSON jsonReceptor;
    Campo CodNaturalezaReceptor, CodNaturalezaReceptorDescricao;
    Campo CodTipoOperacionReceptor, CodTipoOperacionReceptorDescricao;
    Campo CodPaisReceptor, CodPaisReceptorDescricao;
    Campo CodTipoContribuyenteReceptor, CodTipoContribuyenteReceptorDescricao;
    Campo NumRUCReceptor;
    Campo NumDigitoVerificadorRUCReceptor;
    Campo CodTipoDocumentoReceptor, CodTipoDocumentoReceptorDescricao;
    Campo NumDocumentoIdentidadReceptor;
    Campo DescNombreReceptor;
    Campo DescNombreFantasiaReceptor;
    Campo DescDireccionReceptor;
    Campo NumNumeroCasaReceptor;
    Campo CodDepartamentoReceptor, CodDepartamentoReceptorDescricao;
    Campo CodDistritoReceptor, CodDistritoReceptorDescricao;
    Campo CodCiudadReceptor, CodCiudadReceptorDescricao;
    Campo NumTelefonoReceptor;
    Campo NumCelularReceptor;
    Campo DescCorreoReceptor;
    Campo DescCodigoClienteReceptor;

    // "DatosEspecificosDocumento" and its seven sub-objects
    GrupoJSON jsonDatosEspecificosDocumento;
    GrupoJSON jsonDatosFacturaElectronica;
    GrupoJSON jsonComprasPublicas;
    GrupoJSON jsonDatosFacturaImportacion;
    GrupoJSON jsonDatosFacturaExportacion;
    GrupoJSON jsonDatosAutoFactura;
    GrupoJSON jsonDatosNotaCreditoDebito;
    GrupoJSON jsonDatosNotaRemision;
    // "DatosFacturaElectronica"
    Campo CodTipoIndicadorPresencia, CodTipoIndicadorPresenciaDescricao;
    Campo FechFuturaTransMercaderia;
    // "ComprasPublicas"
    Campo CodModalidadDNCP;
    Campo NumEntidadDNCP;
    Campo NumAnoDNCP;
    Campo NumSecuenciaDNCP;
    Campo FechEmisionDNCP;
    // "DatosFacturaImportacion"
    Campo CodPaisDespachante;
    Campo DescPaisDespachante;
    Campo DescNombreVendedorDatosFacturaImportacion;  // key "DescNombreVendedor"
    // "DatosFacturaExportacion" (described from the country table)
    Campo CodFleteInternacional, CodFleteInternacionalDescricao;
    // "DatosAutoFactura"
    Campo CodNaturalezaVendedor, CodNaturalezaVendedorDescricao;
    Campo CodTipoDocumentoVendedor, CodTipoDocumentoVendedorDescricao;  // an identity-document type
    Campo NumDocumentoIdentidadVendedor;
    Campo DescNombreVendedorDatosAutoFactura;  // key "DescNombreVendedor"
    Campo DescDireccionVendedor;
    Campo NumCasaVendedor;
    Campo CodDepartamentoVendedor, CodDepartamentoVendedorDescricao;
    Campo CodDistritoVendedor, CodDistritoVendedorDescricao;
    Campo CodCiudadVendedor, CodCiudadVendedorDescricao;
    Campo DescDireccionProvee;
    Campo CodDepartamentoProvee, CodDepartamentoProveeDescricao;
    Campo CodDistritoProvee, CodDistritoProveeDescricao;
    Campo CodCiudadProvee, CodCiudadProveeDescricao;
    // "DatosNotaCreditoDebito"
    Campo CodMotivoEmision, CodMotivoEmisionDescricao;
    // "DatosNotaRemision"
    Campo CodMotivoRemision, CodMotivoRemisionDescricao;
    Campo CodResponsable, CodResponsableDescricao;
    Campo NumKilometrosRecorridos;
    Campo FechFuturaEmision;

    // "DatosPago"; "DatosPagoCredito" is both the credit-terms object and,
    // inside it, the instalments array.
    GrupoJSON jsonDatosPago;
    GrupoJSON jsonDatosTipoPagoContado;
    GrupoJSON jsonDatosPagoCredito;
    GrupoJSON jsonCuotas;
    Campo CodCondicionOperacion, CodCondicionOperacionDescricao;
    ListaRegistros<RegistroPagoContado> listaPagoContado;
    Campo CodCondicionPago, CodCondicionPagoDescricao;
    Campo DescPlazoCredito;
    Campo NumCantidadCuotas;
    Campo MonMontoEntregaInicial;
    ListaRegistros<RegistroCuota> listaCuotas;

    // "DatosItem"
    GrupoJSON jsonDatosItem;
    ListaRegistros<RegistroItem> listaItens;

    // "DatosComplementariosComerciales" and its sub-objects
    GrupoJSON jsonDatosComplementariosComerciales;
    GrupoJSON jsonDatosVehiculosNuevos;
    GrupoJSON jsonDatosEnergiaElectrica;
    GrupoJSON jsonDatosSeguros;
    GrupoJSON jsonDatosSegurosPoliza;
    GrupoJSON jsonDatosSupermercado;
    GrupoJSON jsonDatosAdicionales;
    GrupoJSON jsonFechasVencimiento;
    // "DatosVehiculosNuevos"
    Campo CodTipoOperacion, CodTipoOperacionDescricao;
    Campo NumChasis;
    Campo DescColor;
    Campo NumPotencia;
    Campo NumCapacidadMotor;
    Campo NumPesoNetoToneladas;
    Campo NumPesoBrutoToneladas;
    Campo CodTipoCombustible, CodTipoCombustibleDescricao;
    Campo NumNumeroMotor;
    Campo NumCapacidadTraccion;
    Campo NumAnoFabricacion;
    Campo DescTipoVehiculo;
    Campo NumCapacidadMaximaPasajeros;
    Campo NumCilindradasMotor;
    // "DatosEnergiaElectrica"
    Campo DescNumeroMedidor;
    Campo NumActividad;
    Campo DescCategoria;
    Campo NumLecturaAnterior;
    Campo NumLecturaActual;
    Campo NumConsumo;
    // "DatosSeguros"
    Campo DescCodigoEmpresaSeguros;
    ListaRegistros<RegistroPoliza> listaPolizas;
    // "DatosSupermercado"
    Campo DescNombreCajero;
    Campo MonEfectivo;
    Campo MonVuelto;
    Campo MonDonacion;
    Campo DescDonacion;
    // "DatosAdicionales"
    Campo DescCiclo;
    Campo FechPeriodoDesde;
    Campo FechPeriodoHasta;
    Campo DescContrato;
    Campo MonSaldoAnterior;
    Campo CodContratacionDNCP;
    ListaRegistros<RegistroVencimiento> listaVencimientos;

    // "DatosTransporte" and its sub-objects
    GrupoJSON jsonDatosTransporte;
    GrupoJSON jsonDatosTransporteSalida;
    GrupoJSON jsonDatosTransporteEntrega;
    GrupoJSON jsonDatosTransporteVehiculo;
    GrupoJSON jsonDatosTransporteTransportista;
    Campo CodTipoTransporte, CodTipoTransporteDescricao;
    Campo CodModalidadTransporte, CodModalidadTransporteDescricao;
    Campo CodResponsableFlete, CodResponsableFleteDescricao;
    Campo CodIncoterms, CodIncotermsDescricao;
    Campo DescManifiesto;
    Campo NumDespachoImportacion;
    Campo FechInicioTraslado;
    Campo FechFinTraslado;
    Campo CodPaisDestino, CodPaisDestinoDescricao;
    // "DatosTransporteSalida"
    Campo DescDireccionSalida;
    Campo NumCasaSalida;
    Campo DescComplementoDireccionSalida;
    Campo DescComplementoDireccion2Salida;
    Campo CodDepartamentoSalida, CodDepartamentoSalidaDescricao;
    Campo CodDistritoSalida, CodDistritoSalidaDescricao;
    Campo CodCiudadSalida, CodCiudadSalidaDescricao;
    Campo NumTelefonoSalida;
    ListaRegistros<RegistroEntrega> listaEntregas;
    ListaRegistros<RegistroVehiculo> listaVehiculos;
    // "DatosTransporteTransportista"
    Campo CodNaturalezaTransportista, CodNaturalezaTransportistaDescricao;
    Campo DescNombreTransportista;
    Campo NumRUCTransportista;
    Campo NumDigitoVerificadorRUCTransportista;
    Campo CodNacionalidadTransportista;
    Campo DescNacionalidadTransportista;
    Campo CodTipoDocumentoIdentidadTransportista;
    Campo DescTipoDocumentoIdentidadTransportista;
    Campo NumDocumentoIdentidadTransportista;
    Campo NumDocumentoIdentidadChofer;
    Campo DescNombreChofer;
    Campo DescDomicilioTransportista;
    Campo DescDireccionChofer;
    Campo DescNombreAgente;
    Campo NumRUCAgente;
    Campo NumDigitoVerificadorRUCAgente;
    Campo DescDireccionAgente;

    // "Totales" (note the capitals: "MonSubtotalExento" but "MonSubTotalIVA5")
    GrupoJSON jsonTotales;
    Campo MonSubtotalExento;
    Campo MonSubtotalExonerado;
    Campo MonSubTotalIVA5;
    Campo MonSubTotalIVA10;
    Campo MonTotalOperacion;
    Campo MonDescuento;
    Campo MonTotalDescuentoGlobalItem;
    Campo MonTotalAnticipoItem;
    Campo MonTotalAnticipoGlobalItem;
    Campo NumPorcentajeDescuentos;
    Campo MonTotalDescuento;
    Campo MonAnticipo;
    Campo MonTotalRedondeos;
    Campo MonTotalGeneral;
    Campo MonLiquidacionIVA5;
    Campo MonLiquidacionIVA10;
    Campo MonTotalLiquidacionIVA;
    Campo MonBaseGravadaIVA5;
    Campo MonBaseGravadaIVA10;
    Campo MonTotalBaseImponibleIVA;
    Campo MonLiquidacionRedondeoIVA5;
    Campo MonLiquidacionRedondeoIVA10;
    Campo MonTotalGeneralGuaranies;
    Campo MonComision;
    Campo MonIVAComision;

    // "DatosComercialesGeneral" and "DatosCargaGeneral"
    GrupoJSON jsonDatosComercialesGeneral;
    GrupoJSON jsonDatosCargaGeneral;
    Campo DescOrdenCompra;
    Campo DescOrdenVenta;
    Campo DescAsientoContable;
    Campo CodUnidadMedidaVolumenMercaderia, CodUnidadMedidaVolumenMercaderiaDescricao;
    Campo NumTotalVolumenMercaderia;
    Campo CodUnidadMedidaPesoTotalMercaderia, CodUnidadMedidaPesoTotalMercaderiaDescricao;
    Campo NumTotalPesoMercaderia;
    Campo CodCaracteristicasCarga, CodCaracteristicasCargaDescricao;

    // "DocumentosAsociados"
    GrupoJSON jsonDocumentosAsociados;
    ListaRegistros<RegistroDocumentoAsociado> listaDocumentosAsociados;
};

class RegistroEnvioPY : public CamposEnvioPY {
public:
    // `texto` is the compact JSON text of the "EnvioPY" object; NULL or
    // empty leaves an empty record (no tables, `valido` 0, no error).
    explicit RegistroEnvioPY(const char* texto);
    explicit RegistroEnvioPY(const std::optional<std::string>& texto);
    // The "EnvioPY" value itself (a distinct type: a text must never be
    // taken for a JSON string value).
    struct Valor {
        const nlohmann::json& envio;
    };
    // The same record as from the value's text (texto_valor_json), without
    // parsing that text again when the value is an object.
    explicit RegistroEnvioPY(Valor valor);
    // The same fields, read from the value in place when its text would
    // read back as it (valor_fiel_ao_texto): no copy of the document is
    // kept, so `documento` stays null, `texto` empty, and the groups are
    // views of the value, which must stay unchanged while the record is
    // used. Any other value is read as Valor reads it.
    struct Referencia {
        const NoJSON& envio;
        // The caller knows the value satisfies valor_fiel_ao_texto.
        bool fiel = false;
    };
    explicit RegistroEnvioPY(Referencia referencia);
    ~RegistroEnvioPY();

    // An entry of a list ("DatosItem", cuotas, payments...) takes hundreds
    // of bytes while "{}" takes three in the JSON: entries are made up to
    // this many bytes whatever the document's size (every list at its
    // schema's largest count fits), and past it up to FATOR_LISTAS times
    // the size of the JSON text, so the record stays within a small
    // multiple of its input. Past that the record is not read
    // (erroLeitura).
    static constexpr std::size_t LISTAS_SEMPRE_ACEITAS = 8u << 20;
    static constexpr std::size_t FATOR_LISTAS = 2;
    RegistroEnvioPY(const RegistroEnvioPY&) = delete;
    RegistroEnvioPY& operator=(const RegistroEnvioPY&) = delete;

    // Releases everything the record holds; the record is then empty.
    void liberaCampos();

    std::unique_ptr<DocumentoJSON> documento;
    std::optional<std::string> texto;
    // 1 when every group was read; 0 for an empty record or after an error.
    std::uint8_t valido = 0;
    // Set (and logged) when an error stopped the reading: a malformed code
    // table, an allocation failure. The builder fails such a document
    // (code 999) instead of treating it as an empty one.
    std::optional<std::string> erroLeitura;
    std::unique_ptr<TabelasCodigos> tabelas;
    // "MdaSequencial" of the last currency found.
    std::uint32_t sequencialMoeda = 0;

private:
    friend class LeitorEnvioPY;

    void constroi(const char* texto);
    // Reads a copy of the value, loaded as its text would load.
    void leCopia(const nlohmann::json& envio);
    // A failure that stopped the record before its groups were read.
    void falhaPreparo(const std::exception& e);
    int leGrupos(const NoJSON& raiz);
    void leIdDocumento();
    void leEmisor();
    void leReceptor();
    void leDatosEspecificosDocumento();
    void leDatosPago();
    void leDatosItem();
    void leDatosComplementariosComerciales();
    void leDatosTransporte();
    void leTotales();
    void leDatosComercialesGeneral();
    void leDocumentosAsociados();

    // Counts `bytes` of list entries about to be made; throws when the
    // lists of the record would pass their limit.
    void reservaListas(std::size_t entradas, std::size_t bytes);

    // Scratch text of the lookups.
    std::string descricao;
    // The object the groups are read from, while they are read.
    const NoJSON* raizLida_ = nullptr;
    std::size_t bytesListas_ = 0;
    // Limit of the list entries once they pass LISTAS_SEMPRE_ACEITAS (0:
    // not computed yet).
    std::size_t limiteListas_ = 0;
};

// One key the record reads from the caller's "EnvioPY" object, as a
// reference lists it. `caminho` is the key's path below "EnvioPY", its
// objects separated by "/", with "[]" after an array whose entries hold it
// ("DatosItem[]/DatosIvaItem/NumTasaIVA"). `tabela` names the code table
// its description comes from ("TabelaCodigosDescricoes", whose entries of
// "DsaTipo" `tipo` it searches, "TabelaMonedas", "TabelaPaises",
// "TabelaDepartamentos", "TabelaDistritos", "TabelaCiudades"), empty for
// a key that is not looked up.
struct ChaveEnvioPY {
    std::string caminho;
    std::string tabela;
    std::uint32_t tipo = 0;
};

// Every key the readers take, in the order they read them.
std::vector<ChaveEnvioPY> chaves_envio_py();
