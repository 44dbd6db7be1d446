// Reader of "DatosEspecificosDocumento": seven optional sub-objects, one
// per kind of document. Which of them reach the XML is the builder's call.
#include "document/registro_envio_py.h"
#include "document/registro_envio_py_leitor.h"

namespace {

using C = CamposEnvioPY;

constexpr Linha<C> LINHAS_FACTURA_ELECTRONICA[] = {
    LINHA_CODIGO(C, CodTipoIndicadorPresencia, IndicadorPresencia),
    LINHA_TEXTO(C, FechFuturaTransMercaderia),
};

constexpr Linha<C> LINHAS_COMPRAS_PUBLICAS[] = {
    LINHA_TEXTO(C, CodModalidadDNCP), LINHA_TEXTO(C, NumEntidadDNCP),  LINHA_TEXTO(C, NumAnoDNCP),
    LINHA_TEXTO(C, NumSecuenciaDNCP), LINHA_TEXTO(C, FechEmisionDNCP),
};

// The dispatcher's country description is sent by the caller.
constexpr Linha<C> LINHAS_FACTURA_IMPORTACION[] = {
    LINHA_TEXTO(C, CodPaisDespachante),
    LINHA_TEXTO(C, DescPaisDespachante),
    Linha<C>{"DescNombreVendedor", &C::DescNombreVendedorDatosFacturaImportacion},
};

// The international freight code is described from the country table.
constexpr Linha<C> LINHAS_FACTURA_EXPORTACION[] = {
    LINHA_TABELA(C, CodFleteInternacional, Pais),
};

// The seller's identity document is described from the identity-document
// kind (17), the receiver's: the kind of the document types (25) would put
// "Factura electrónica" where the DE layout allows only identity-document
// names ("Cédula paraguaya", "Pasaporte", ...).
constexpr Linha<C> LINHAS_AUTO_FACTURA[] = {
    LINHA_CODIGO(C, CodNaturalezaVendedor, NaturalezaVendedor),
    LINHA_CODIGO(C, CodTipoDocumentoVendedor, DocumentoIdentidad),
    LINHA_TEXTO(C, NumDocumentoIdentidadVendedor),
    Linha<C>{"DescNombreVendedor", &C::DescNombreVendedorDatosAutoFactura},
    LINHA_TEXTO(C, DescDireccionVendedor),
    LINHA_TEXTO(C, NumCasaVendedor),
    LINHA_TABELA(C, CodDepartamentoVendedor, Departamento),
    LINHA_TABELA(C, CodDistritoVendedor, Distrito),
    LINHA_TABELA(C, CodCiudadVendedor, Cidade),
    LINHA_TEXTO(C, DescDireccionProvee),
    LINHA_TABELA(C, CodDepartamentoProvee, Departamento),
    LINHA_TABELA(C, CodDistritoProvee, Distrito),
    LINHA_TABELA(C, CodCiudadProvee, Cidade),
};

constexpr Linha<C> LINHAS_NOTA_CREDITO_DEBITO[] = {
    LINHA_CODIGO(C, CodMotivoEmision, MotivoEmision),
};

constexpr Linha<C> LINHAS_NOTA_REMISION[] = {
    LINHA_CODIGO(C, CodMotivoRemision, MotivoRemision),
    LINHA_CODIGO(C, CodResponsable, ResponsableRemision),
    LINHA_TEXTO(C, NumKilometrosRecorridos),
    LINHA_TEXTO(C, FechFuturaEmision),
};

}  // namespace

void RegistroEnvioPY::leDatosEspecificosDocumento() {
    LeitorEnvioPY leitor(*this);
    auto le = [&](const NoJSON& objeto, const auto& linhas) {
        if (!objeto.is_null()) leitor.le<C>(*this, objeto, linhas);
    };
    le(jsonDatosFacturaElectronica, LINHAS_FACTURA_ELECTRONICA);
    le(jsonComprasPublicas, LINHAS_COMPRAS_PUBLICAS);
    le(jsonDatosFacturaImportacion, LINHAS_FACTURA_IMPORTACION);
    le(jsonDatosFacturaExportacion, LINHAS_FACTURA_EXPORTACION);
    le(jsonDatosAutoFactura, LINHAS_AUTO_FACTURA);
    le(jsonDatosNotaCreditoDebito, LINHAS_NOTA_CREDITO_DEBITO);
    le(jsonDatosNotaRemision, LINHAS_NOTA_REMISION);
}

void lista_chaves_especificos(ListaChaves& lista) {
    lista.acrescenta("DatosEspecificosDocumento/DatosFacturaElectronica", LINHAS_FACTURA_ELECTRONICA);
    lista.acrescenta("DatosEspecificosDocumento/ComprasPublicas", LINHAS_COMPRAS_PUBLICAS);
    lista.acrescenta("DatosEspecificosDocumento/DatosFacturaImportacion", LINHAS_FACTURA_IMPORTACION);
    lista.acrescenta("DatosEspecificosDocumento/DatosFacturaExportacion", LINHAS_FACTURA_EXPORTACION);
    lista.acrescenta("DatosEspecificosDocumento/DatosAutoFactura", LINHAS_AUTO_FACTURA);
    lista.acrescenta("DatosEspecificosDocumento/DatosNotaCreditoDebito", LINHAS_NOTA_CREDITO_DEBITO);
    lista.acrescenta("DatosEspecificosDocumento/DatosNotaRemision", LINHAS_NOTA_REMISION);
}
