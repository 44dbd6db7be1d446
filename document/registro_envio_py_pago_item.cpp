// Readers of "DatosPago" (cash payments with card and cheque data, credit
// terms with instalments) and "DatosItem".
#include "document/registro_envio_py.h"
#include "document/registro_envio_py_leitor.h"

#include "core/json.h"

namespace {

using C = CamposEnvioPY;
using P = RegistroPagoContado;
using Q = RegistroCuota;
using I = RegistroItem;

// This is a string literal, so it joins adjacent literals at compile time, as in PAGO_TARJETA
// "/CodTarjeta". The resulting key holds a slash, so ChaveLinha marks it as a path into the
// PagoTarjeta object.
#define PAGO_TARJETA "PagoTarjeta"

constexpr Linha<C> LINHAS_CONDICAO[] = {
    LINHA_CODIGO(C, CodCondicionOperacion, CondicionOperacion),
};

// Each cash payment is read in three steps: these rows, then le_cartao, then
// LINHAS_PAGO_DEPOIS_CARTAO. The split puts the card code and name between the two tables in the
// read order.
constexpr Linha<P> LINHAS_PAGO_ANTES_CARTAO[] = {
    LINHA_CODIGO(P, CodTipoPago, TipoPago),
    LINHA_TEXTO(P, MonPago),
    LINHA_TABELA(P, CodMoneda, Moeda),
    LINHA_TEXTO(P, MonTipoCambio),
};

// After "CodTarjeta" and "DescTarjeta", which the reader handles itself.
constexpr Linha<P> LINHAS_PAGO_DEPOIS_CARTAO[] = {
    LINHA_TEXTO_EM(P, PAGO_TARJETA, DescRazonSocialProcesadoraTarjeta),
    LINHA_TEXTO_EM(P, PAGO_TARJETA, NumRUCProcesadoraTarjeta),
    LINHA_TEXTO_EM(P, PAGO_TARJETA, NumDigitoVerificadorRUCTarjeta),
    LINHA_CODIGO_EM(P, PAGO_TARJETA, CodFormaProcesamientoPago, FormaProcesamientoPago),
    LINHA_TEXTO_EM(P, PAGO_TARJETA, NumAprobacionPago),
    LINHA_TEXTO_EM(P, PAGO_TARJETA, DescNombreTitular),
    LINHA_TEXTO_EM(P, PAGO_TARJETA, NumUltimosDigitos),
    LINHA_TEXTO(P, NumCheque),
    LINHA_TEXTO(P, DescBancoEmisor),
};

// Read from DatosPagoCredito into the record itself; the instalments go to listaCuotas.
constexpr Linha<C> LINHAS_CREDITO[] = {
    LINHA_CODIGO(C, CodCondicionPago, CondicionPago),
    LINHA_TEXTO(C, DescPlazoCredito),
    LINHA_TEXTO(C, NumCantidadCuotas),
    LINHA_TEXTO(C, MonMontoEntregaInicial),
};

constexpr Linha<Q> LINHAS_CUOTA[] = {
    LINHA_TEXTO(Q, MonCuota),
    LINHA_TABELA(Q, CodMonedaCuota, Moeda),
    LINHA_TEXTO(Q, FechVencimientoCuota),
};

// These rows are read from the item entry itself; the value, tax and tracking rows below come from
// its sub-objects. The unit of measure carries DESCREVE_AUXILIAR, which leLinha passes on to
// descreve.
constexpr Linha<I> LINHAS_ITEM[] = {
    LINHA_TEXTO(I, DescCodigoInternoItem),
    LINHA_TEXTO(I, NumPartidaArancelaria),
    LINHA_TEXTO(I, NumNCM),
    LINHA_TEXTO(I, DescDNCP),
    LINHA_TEXTO(I, DescDNCPe),
    LINHA_TEXTO(I, NumGTINProducto),
    LINHA_TEXTO(I, NumGTINPaquete),
    LINHA_TEXTO(I, DescDescripcionItem),
    LINHA_CODIGO_FLAGS(I, CodUnidadMedidaItem, UnidadMedida, DESCREVE_AUXILIAR),
    LINHA_TEXTO(I, NumCantidadItem),
    LINHA_TABELA(I, CodPaisOrigen, Pais),
    LINHA_TEXTO(I, DescInformacionesAdicionalesItem),
    LINHA_CODIGO(I, CodDatosRelevanciaMercaderias, RelevanciaMercaderia),
    LINHA_TEXTO(I, NumCantidadQuiebraoMerma),
    LINHA_TEXTO(I, NumPorcentajeQuiebraoMerma),
    LINHA_TEXTO(I, NumCDCAnticipo),
};

constexpr Linha<I> LINHAS_VALOR_ITEM[] = {
    LINHA_TEXTO(I, MonPrecioUnitarioItem),
    LINHA_TEXTO(I, MonTipoCambioItem),
    LINHA_TEXTO(I, MonTotalBrutoOperacionItem),
};

// Read from DatosValorRestaItem, which is nested inside DatosValorItem rather than hanging
// directly from the item.
constexpr Linha<I> LINHAS_VALOR_RESTA_ITEM[] = {
    LINHA_TEXTO(I, MonDescuentoItem),
    LINHA_TEXTO(I, DescPorcentajeDescuento),
    LINHA_TEXTO(I, MonDescuentoGlobal),
    LINHA_TEXTO(I, MonAnticipoPrecioUnitario),
    LINHA_TEXTO(I, MonAnticipoPrecioUnitarioGlobal),
    LINHA_TEXTO(I, MonValorTotal),
    LINHA_TEXTO(I, MonValorTotalGuaranisItem),
    LINHA_TEXTO(I, DescPorcentajeDescuentoGlobal),
};

constexpr Linha<I> LINHAS_IVA_ITEM[] = {
    LINHA_CODIGO(I, CodAfectacionTributariaItem, AfectacionTributaria),
    LINHA_TEXTO(I, NumProporcionGravadaIVA),
    LINHA_TEXTO(I, NumTasaIVA),
    LINHA_TEXTO(I, MonBaseGravadaIVA),
    LINHA_TEXTO(I, MonLiquidacionIVA),
    LINHA_TEXTO(I, MonBaseExenta),
};

constexpr Linha<I> LINHAS_RASTREO[] = {
    LINHA_TEXTO(I, NumLoteRastreo),
    LINHA_TEXTO(I, FechVencimientoRastreo),
    LINHA_TEXTO(I, DescSerie),
    LINHA_TEXTO(I, DescNumeroPedido),
    LINHA_TEXTO(I, DescNumeroSeguimientoEnvio),
    LINHA_TEXTO(I, DescNombreImportador),
    LINHA_TEXTO(I, DescDireccionImportador),
    LINHA_TEXTO(I, DescNumeroRegistroFirmaImportador),
    LINHA_TEXTO(I, DescNumeroRegistroProducto),
};

// Checked by tipo_dsa at compile time and shared by le_cartao and the key list, so the card lookup
// and its listed DsaTipo cannot drift apart.
constexpr std::uint32_t TIPO_TARJETA = tipo_dsa(TipoCodigo::Tarjeta);

// Card name: the caller's "DescTarjeta" counts only for card "99" (other
// cards); otherwise, or when it is empty, the table's description.
void le_cartao(LeitorEnvioPY& leitor, P& pago, const NoJSON& entrada) {
    // An empty code returns at once, leaving DescTarjeta as leLista's value-initialised entry left
    // it.
    pago.CodTarjeta = LeitorEnvioPY::leChave(entrada, PAGO_TARJETA "/CodTarjeta");
    const CampoTexto& codigo = *pago.CodTarjeta;
    if (codigo.vazio()) return;
    // For example, card "99" with DescTarjeta "Club" keeps "Club". Card "99" with an empty name,
    // and card "3" with any name, both fall through to the table's description of the code sent.
    if (codigo.igual("99")) {
        pago.DescTarjeta = LeitorEnvioPY::leChave(entrada, PAGO_TARJETA "/DescTarjeta");
        if (!pago.DescTarjeta->vazio()) return;
    }
    // No flags are passed here, unlike for the item's unit of measure.
    pago.DescTarjeta = CampoTexto(leitor.descreve(Busca::Codigo, TIPO_TARJETA, codigo.valor()).c_str());
}

}  // namespace

// The payment condition is always read. Cash payments go through leLista, which does nothing for a
// null array. Credit terms and their instalments are read only when DatosPagoCredito is present,
// so instalments sent without it are ignored.
void RegistroEnvioPY::leDatosPago() {
    LeitorEnvioPY leitor(*this);
    leitor.le<C>(*this, jsonDatosPago, LINHAS_CONDICAO);

    leitor.leLista(listaPagoContado, jsonDatosTipoPagoContado, [&](P& pago, const NoJSON& entrada) {
        leitor.le(pago, entrada, LINHAS_PAGO_ANTES_CARTAO);
        le_cartao(leitor, pago, entrada);
        leitor.le(pago, entrada, LINHAS_PAGO_DEPOIS_CARTAO);
    });

    if (!jsonDatosPagoCredito.is_null()) {
        leitor.le<C>(*this, jsonDatosPagoCredito, LINHAS_CREDITO);
        leitor.leLista(listaCuotas, jsonCuotas,
                       [&](Q& cuota, const NoJSON& entrada) { leitor.le(cuota, entrada, LINHAS_CUOTA); });
    }
}

// Each item is read from its entry. Each sub-object is then fetched from that entry, stored on the
// item, and read only when not null. DatosValorRestaItem is looked for inside DatosValorItem, so
// it is skipped whenever DatosValorItem is missing.
void RegistroEnvioPY::leDatosItem() {
    LeitorEnvioPY leitor(*this);
    leitor.leLista(listaItens, jsonDatosItem, [&](I& item, const NoJSON& entrada) {
        leitor.le(item, entrada, LINHAS_ITEM);
        // Sub-objects come only from the item itself; an absent one leaves
        // its fields missing.
        item.jsonDatosValorItem = GrupoJSON(pega_referencia_json(entrada, "/DatosValorItem"));
        if (!item.jsonDatosValorItem.is_null()) {
            leitor.le(item, item.jsonDatosValorItem, LINHAS_VALOR_ITEM);
            item.jsonDatosValorRestaItem = GrupoJSON(pega_referencia_json(item.jsonDatosValorItem, "/DatosValorRestaItem"));
            if (!item.jsonDatosValorRestaItem.is_null())
                leitor.le(item, item.jsonDatosValorRestaItem, LINHAS_VALOR_RESTA_ITEM);
        }
        // The tax and tracking groups do not depend on the value group or on each other.
        item.jsonDatosIvaItem = GrupoJSON(pega_referencia_json(entrada, "/DatosIvaItem"));
        if (!item.jsonDatosIvaItem.is_null()) leitor.le(item, item.jsonDatosIvaItem, LINHAS_IVA_ITEM);
        item.jsonDatosRastreo = GrupoJSON(pega_referencia_json(entrada, "/DatosRastreo"));
        if (!item.jsonDatosRastreo.is_null()) leitor.le(item, item.jsonDatosRastreo, LINHAS_RASTREO);
    });
}

// Mirrors the reads above. The card keys, read by le_cartao outside any table, are added by hand
// between the two payment tables: CodTarjeta with the card lookup and DescTarjeta as plain text.
void lista_chaves_pago_item(ListaChaves& lista) {
    lista.acrescenta("DatosPago", LINHAS_CONDICAO);
    // Every cash-payment key shares this array path.
    constexpr std::string_view PAGO = "DatosPago/DatosTipoPagoContado[]";
    lista.acrescenta(PAGO, LINHAS_PAGO_ANTES_CARTAO);
    lista.acrescenta(PAGO, PAGO_TARJETA "/CodTarjeta", Busca::Codigo, TIPO_TARJETA);
    lista.acrescenta(PAGO, PAGO_TARJETA "/DescTarjeta");
    lista.acrescenta(PAGO, LINHAS_PAGO_DEPOIS_CARTAO);
    lista.acrescenta("DatosPago/DatosPagoCredito", LINHAS_CREDITO);
    lista.acrescenta("DatosPago/DatosPagoCredito/DatosPagoCredito[]", LINHAS_CUOTA);
    lista.acrescenta("DatosItem[]", LINHAS_ITEM);
    lista.acrescenta("DatosItem[]/DatosValorItem", LINHAS_VALOR_ITEM);
    lista.acrescenta("DatosItem[]/DatosValorItem/DatosValorRestaItem", LINHAS_VALOR_RESTA_ITEM);
    lista.acrescenta("DatosItem[]/DatosIvaItem", LINHAS_IVA_ITEM);
    lista.acrescenta("DatosItem[]/DatosRastreo", LINHAS_RASTREO);
}
