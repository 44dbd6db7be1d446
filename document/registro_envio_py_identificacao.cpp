// Readers of "IdDocumento", "Emisor" (with "ResponsableEmisionDE") and
// "Receptor".
#include "core/json.h"
#include "core/texto.h"
#include "document/registro_envio_py.h"
#include "document/registro_envio_py_leitor.h"

#include <string>

namespace {

using C = CamposEnvioPY;

// Read order, not field order: the exchange-rate condition is read before
// the advance condition (a table error while describing the first leaves
// the second unread).
constexpr Linha<C> LINHAS_ID_DOCUMENTO[] = {
    LINHA_TEXTO(C, NumVersion),
    LINHA_CODIGO_FLAGS(C, CodTipoEmision, TipoEmision, DESCREVE_CODIGO_1),
    LINHA_TEXTO(C, DescInformacionesDocumento),
    LINHA_TEXTO(C, DescInformacionesFisco),
    LINHA_CODIGO(C, CodTipoDocumento, TipoDocumento),
    LINHA_TEXTO(C, NumTimbrado),
    LINHA_TEXTO(C, FechInicioTimbrado),
    LINHA_TEXTO(C, CodEstablecimiento),
    LINHA_TEXTO(C, CodPuntoExpedicion),
    LINHA_TEXTO(C, NumDocumento),
    LINHA_TEXTO(C, DescSerie),
    LINHA_TEXTO(C, FechEmision),
    LINHA_CODIGO(C, CodTipoTransacion, TipoTransacion),
    LINHA_CODIGO(C, CodTipoImpuesto, TipoImpuesto),
    LINHA_TABELA(C, CodMonedaOperacion, Moeda),
    LINHA_CODIGO(C, CodCondicionTipoCambio, CondicionTipoCambio),
    LINHA_CODIGO(C, CodCondicionAticipo, CondicionAnticipo),
    LINHA_TEXTO(C, MonTipoCambioOperacion),
    LINHA_TEXTO(C, CodSistemaFacturacion),
};

// City, district, department: the order of the issuer's address.
constexpr Linha<C> LINHAS_EMISOR[] = {
    LINHA_CODIGO(C, CodTipoContribuyenteEmisor, ContribuyenteEmisor),
    LINHA_TEXTO(C, DescNombreEmisor),
    LINHA_TEXTO(C, DescNombreFantasiaEmisor),
    LINHA_TEXTO(C, DescDirecionEmisor),
    LINHA_TEXTO(C, NumNumeroCasaEmisor),
    LINHA_TEXTO(C, DescComplementoEmisor),
    LINHA_TEXTO(C, DescComplemento2Emisor),
    LINHA_TABELA(C, CodCiudadEmisor, Cidade),
    LINHA_TABELA(C, CodDistritoEmisor, Distrito),
    LINHA_TABELA(C, CodDepartamentoEmisor, Departamento),
    LINHA_TEXTO(C, NumTelefonoEmisor),
    LINHA_TEXTO(C, DescCorreoEmisor),
    LINHA_TEXTO(C, DescNombreInternoEmisor),
    LINHA_TEXTO(C, CodTipoRegimenEmisor),
};

constexpr Linha<C> LINHAS_RESPONSAVEL_EMISSAO[] = {
    LINHA_TEXTO(C, CodResponsableGeneracionDE),
    LINHA_TEXTO(C, DescResponsableGeneracionDE),
    LINHA_TEXTO(C, NumDocumentoResponsableGeneracionDE),
    LINHA_TEXTO(C, DescNombreResponsableGeneracionDE),
    LINHA_TEXTO(C, DescCargoResponsableGeneracionDE),
};

constexpr Linha<C> LINHAS_RECEPTOR[] = {
    LINHA_CODIGO(C, CodNaturalezaReceptor, Naturaleza),
    LINHA_CODIGO(C, CodTipoOperacionReceptor, OperacionReceptor),
    LINHA_TABELA(C, CodPaisReceptor, Pais),
    LINHA_CODIGO(C, CodTipoContribuyenteReceptor, ContribuyenteReceptor),
    LINHA_TEXTO(C, NumRUCReceptor),
    LINHA_TEXTO(C, NumDigitoVerificadorRUCReceptor),
    LINHA_CODIGO(C, CodTipoDocumentoReceptor, DocumentoIdentidad),
    LINHA_TEXTO(C, NumDocumentoIdentidadReceptor),
    LINHA_TEXTO(C, DescNombreReceptor),
    LINHA_TEXTO(C, DescNombreFantasiaReceptor),
    LINHA_TEXTO(C, DescDireccionReceptor),
    LINHA_TEXTO(C, NumNumeroCasaReceptor),
    LINHA_TABELA(C, CodDepartamentoReceptor, Departamento),
    LINHA_TABELA(C, CodDistritoReceptor, Distrito),
    LINHA_TABELA(C, CodCiudadReceptor, Cidade),
    LINHA_TEXTO(C, NumTelefonoReceptor),
    LINHA_TEXTO(C, NumCelularReceptor),
    LINHA_TEXTO(C, DescCorreoReceptor),
    LINHA_TEXTO(C, DescCodigoClienteReceptor),
};

}  // namespace

void RegistroEnvioPY::leIdDocumento() {
    LeitorEnvioPY leitor(*this);
    leitor.le<C>(*this, jsonIdDocumento, LINHAS_ID_DOCUMENTO);

    // No key carries the affected obligation yet: the field exists with an
    // absent value, so the builder writes no obligation group.
    CodigoObligacionAfectada = CampoTexto();

    // The document type always ends as one of "1" to "8" ("07" and " 7"
    // become "7"; anything else "1"); its description stays that of the
    // value sent.
    std::optional<std::string> tipo = pega_texto_json(jsonIdDocumento, "/CodTipoDocumento");
    std::int32_t numero = tipo ? converte_atoi(*tipo) : 0;
    CodTipoDocumento = CampoTexto(numero >= 1 && numero <= 8 ? numero : 1);
}

void RegistroEnvioPY::leEmisor() {
    LeitorEnvioPY leitor(*this);
    leitor.le<C>(*this, jsonEmisor, LINHAS_EMISOR);
    // All five exist (absent) when the sub-object is not sent.
    leitor.le<C>(*this, jsonResponsableEmisionDE, LINHAS_RESPONSAVEL_EMISSAO);
}

void RegistroEnvioPY::leReceptor() {
    LeitorEnvioPY leitor(*this);
    leitor.le<C>(*this, jsonReceptor, LINHAS_RECEPTOR);
}

void lista_chaves_identificacao(ListaChaves& lista) {
    lista.acrescenta("IdDocumento", LINHAS_ID_DOCUMENTO);
    lista.acrescenta("Emisor", LINHAS_EMISOR);
    lista.acrescenta("Emisor/ResponsableEmisionDE", LINHAS_RESPONSAVEL_EMISSAO);
    lista.acrescenta("Receptor", LINHAS_RECEPTOR);
}
