// Readers of "Totales", "DatosComercialesGeneral" (with "DatosCargaGeneral")
// and "DocumentosAsociados". Totals are taken as sent.
#include "document/registro_envio_py.h"
#include "document/registro_envio_py_leitor.h"

#include "core/texto.h"

#include <string>

namespace {

using C = CamposEnvioPY;
using D = RegistroDocumentoAsociado;

// Every total is kept as the text it arrives in, with no parsing or rounding; lista_chaves_totais
// lists this same table under "Totales", so a field added here is read and listed alike.
constexpr Linha<C> LINHAS_TOTALES[] = {
    LINHA_TEXTO(C, MonSubtotalExento),
    LINHA_TEXTO(C, MonSubtotalExonerado),
    LINHA_TEXTO(C, MonSubTotalIVA5),
    LINHA_TEXTO(C, MonSubTotalIVA10),
    LINHA_TEXTO(C, MonTotalOperacion),
    LINHA_TEXTO(C, MonDescuento),
    LINHA_TEXTO(C, MonTotalDescuentoGlobalItem),
    LINHA_TEXTO(C, MonTotalAnticipoItem),
    LINHA_TEXTO(C, MonTotalAnticipoGlobalItem),
    LINHA_TEXTO(C, NumPorcentajeDescuentos),
    LINHA_TEXTO(C, MonTotalDescuento),
    LINHA_TEXTO(C, MonAnticipo),
    LINHA_TEXTO(C, MonTotalRedondeos),
    LINHA_TEXTO(C, MonTotalGeneral),
    LINHA_TEXTO(C, MonLiquidacionIVA5),
    LINHA_TEXTO(C, MonLiquidacionIVA10),
    LINHA_TEXTO(C, MonTotalLiquidacionIVA),
    LINHA_TEXTO(C, MonBaseGravadaIVA5),
    LINHA_TEXTO(C, MonBaseGravadaIVA10),
    LINHA_TEXTO(C, MonTotalBaseImponibleIVA),
    LINHA_TEXTO(C, MonLiquidacionRedondeoIVA5),
    LINHA_TEXTO(C, MonLiquidacionRedondeoIVA10),
    LINHA_TEXTO(C, MonTotalGeneralGuaranies),
    LINHA_TEXTO(C, MonComision),
    LINHA_TEXTO(C, MonIVAComision),
};

// Only the three order and accounting references are read from "DatosComercialesGeneral"; the
// cargo rows live in their own table because they come from a nested node.
constexpr Linha<C> LINHAS_COMERCIALES_GENERAL[] = {
    LINHA_TEXTO(C, DescOrdenCompra),
    LINHA_TEXTO(C, DescOrdenVenta),
    LINHA_TEXTO(C, DescAsientoContable),
};

// Cargo units share the item unit's kind, but by code only; so does the
// cargo characteristic, with the official list behind it.
constexpr Linha<C> LINHAS_CARGA_GENERAL[] = {
    LINHA_CODIGO(C, CodUnidadMedidaVolumenMercaderia, UnidadMedida),
    LINHA_TEXTO(C, NumTotalVolumenMercaderia),
    LINHA_CODIGO(C, CodUnidadMedidaPesoTotalMercaderia, UnidadMedida),
    LINHA_TEXTO(C, NumTotalPesoMercaderia),
    LINHA_CODIGO(C, CodCaracteristicasCarga, UnidadMedida),
};

// The three descriptions exist for every associated document.
constexpr Linha<D> LINHAS_DOCUMENTO_ASOCIADO[] = {
    LINHA_CODIGO_FLAGS(D, CodTipoDocumentoAsociado, DocumentoAsociado, DESCREVE_SEMPRE),
    LINHA_TEXTO(D, NumCDCAsociado),
    LINHA_TEXTO(D, NumTimbradoAsociado),
    LINHA_TEXTO(D, CodEstablecimientoAsociado),
    LINHA_TEXTO(D, CodPuntoExpedicionAsociado),
    LINHA_TEXTO(D, NumDocumentoAsociado),
    LINHA_CODIGO_FLAGS(D, CodTipoDocumentoImpresoAsociado, DocumentoImpresoAsociado, DESCREVE_SEMPRE),
    LINHA_TEXTO(D, FechDocumentoAsociado),
    LINHA_TEXTO(D, NumNumeroComprobanteRetencion),
    LINHA_TEXTO(D, NumResolucionCreditoFiscal),
    LINHA_CODIGO_FLAGS(D, CodTipoConstancia, TipoConstancia, DESCREVE_SEMPRE),
    LINHA_TEXTO(D, NumConstancia),
    LINHA_TEXTO(D, NumControlConstancia),
};

}  // namespace

void RegistroEnvioPY::leTotales() {
    LeitorEnvioPY leitor(*this);
    // One reader fills this record's fields straight from jsonTotales, following the row table's
    // order.
    leitor.le<C>(*this, jsonTotales, LINHAS_TOTALES);
}

void RegistroEnvioPY::leDatosComercialesGeneral() {
    LeitorEnvioPY leitor(*this);
    // The commercial rows are read first and the cargo node afterwards, both through the same
    // reader.
    leitor.le<C>(*this, jsonDatosComercialesGeneral, LINHAS_COMERCIALES_GENERAL);
    // A null cargo node ends the read here, so the cargo fields and the characteristic's
    // description keep whatever they held before.
    if (jsonDatosCargaGeneral.is_null()) return;
    leitor.le<C>(*this, jsonDatosCargaGeneral, LINHAS_CARGA_GENERAL);
    // Cargo characteristics are not units: the unit kind never holds the
    // official codes 1 to 3, so without an entry of its own a real
    // characteristic takes the official description.
    if (!CampoTexto::vazio(CodCaracteristicasCarga) && CampoTexto::vazio(CodCaracteristicasCargaDescricao)) {
        // Indexed by the code minus one: code 1 takes the first text and code 3 the last.
        static constexpr const char* OFICIAIS[] = {"Mercaderías con cadena de frío", "Carga peligrosa", "Otro"};
        const std::int32_t codigo = converte_atoi(CampoTexto::valor(CodCaracteristicasCarga));
        // The round trip through to_string accepts only the plain spelling of the number: "2"
        // gives "Carga peligrosa", while "02" never matches, because to_string adds no leading
        // zero.
        if (codigo >= 1 && codigo <= 3 && std::to_string(codigo) == CampoTexto::valor(CodCaracteristicasCarga))
            CodCaracteristicasCargaDescricao = CampoTexto(OFICIAIS[codigo - 1]);
    }
}

void RegistroEnvioPY::leDocumentosAsociados() {
    LeitorEnvioPY leitor(*this);
    // The lambda captures the reader by reference, so every element of the list is read through
    // the one reader with the same row table.
    leitor.leLista(listaDocumentosAsociados, jsonDocumentosAsociados,
                   [&](D& documento, const NoJSON& e) { leitor.le(documento, e, LINHAS_DOCUMENTO_ASOCIADO); });
}

// Pairs each row table with the JSON path its reader uses; the "[]" suffix marks the list of
// associated documents, and the slash marks the cargo node nested inside the commercial data.
void lista_chaves_totais(ListaChaves& lista) {
    lista.acrescenta("Totales", LINHAS_TOTALES);
    lista.acrescenta("DatosComercialesGeneral", LINHAS_COMERCIALES_GENERAL);
    lista.acrescenta("DatosComercialesGeneral/DatosCargaGeneral", LINHAS_CARGA_GENERAL);
    lista.acrescenta("DocumentosAsociados[]", LINHAS_DOCUMENTO_ASOCIADO);
}
