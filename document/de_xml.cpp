// The DE tree: every group of the SIFEN DE XML (layout 150) built from the
// input record.
//
// Each group's elements are a table of rows {element, field, condition},
// in the order the official schema gives them; the code around the tables
// only opens groups, walks the repeated ones and decides which optional
// groups exist. Where the schema and older layouts of this document
// disagree, the schema wins (a document the service cannot validate is
// worth nothing):
//  - "gCuotas" starts with the currency ("cMoneCuo", "dDMoneCuo") before
//    "dMonCuota"; "gGrupPolSeg" ends with "dCodInt"; "gTotSub" has
//    "dComi" after "dRedon" and "dIVAComi" after "dLiqTotIVA10";
//  - the cargo weight is "dTotPesMerc";
//  - "gValorRestaItem" has one "dDescGloItem" (the global discount), and
//    "gRasMerc" has no importer elements: texts without a place are left out;
//  - each economic activity is a "gActEco" group of its own;
//  - "gVehNuevo" belongs to an item: the document's new-vehicle data go
//    into its first item, and "gCamEsp" holds the other four sectors.
// "dTotDescGlotem" is the schema's own spelling.
#include "core/datahora.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "document/registro_envio_py.h"
#include "document/sifen.h"


#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

using C = CamposEnvioPY;
using P = RegistroPagoContado;
using Q = RegistroCuota;
using I = RegistroItem;
using A = RegistroDocumentoAsociado;

// Values that come from the DE, the "PY" record or a constant: written
// even when empty.
struct ValoresFixos {
    // Written as "dDVId" through the Sempre branch of escreve, so an empty string still yields an
    // empty element, as for every member of this struct.
    std::string digitoVerificador;
    // Fills "dFecFirma"; montaXMLSifen takes it from the document's emission date, not from the
    // "PY" record.
    std::string dataEmissao;
    // Fills "dSisFact"; montaXMLSifen takes it from the "PY" record's system code.
    std::string sistemaFacturacion;
    // Fills "iTipEmi"; montaXMLSifen sets it to the constant "1" for every document.
    std::string tipoEmissao;
    // Fills "dCodSeg"; montaXMLSifen takes it from the document identity, next to the CDC.
    std::string codigoSeguranca;
    // Fills "dRucEm", the issuer's RUC taken from the document's own fields.
    std::string ruc;
    // Fills "dDVEmi"; montaXMLSifen uses the document's check digit and falls back to the "PY"
    // record's only when the document's is empty.
    std::string digitoVerificadorEmissor;
};

// When an element is written. Every kind except Sempre also needs a
// non-empty value.
enum class Condicao : std::uint8_t {
    Preenchido,        // the value is non-empty
    Sempre,            // a fixed value (ValoresFixos), even empty
    InteiroNaoZero,    // the value's integer part is not 0
    DecimalPositivo,   // the value's exact decimal value is above 0
    NaoZero,           // the value is not the text "0"
    // ComIVA, MoedaEstrangeira and CambioInformado read document-level fields through Montagem,
    // not the row's record, so they behave the same in any table.
    ComIVA,            // "CodTipoImpuesto" is "1" or "5"
    MoedaEstrangeira,  // "CodMonedaOperacion" is not "PYG"
    CambioInformado,   // "CodCondicionTipoCambio" is "1" and the integer part is not 0
    // ComCodigo and ComCodigoNaoZero read the row's `codigo` member, so a row of either kind must
    // come from com_codigo, the only helper that sets it.
    ComCodigo,         // the row's code field is given
    ComCodigoNaoZero,  // the integer part of the row's code field is not 0
};

// What the official schema allows of the value of each element that holds
// a number or a date (DE_v150.xsd / DE_Types_v150.xsd: totalDigits,
// fractionDigits, the date patterns and their lower bounds). One row per
// element; an element without a row is text. A caller's value that does
// not fit is refused, never rounded, cut or rewritten.
enum class Valor : std::uint8_t {
    Texto,
    // A leading sign and one '.' are allowed: "12." and ".5" pass, "." alone does not. Example:
    // tMontoBase (23, 8) allows 15 integer digits and 8 decimals.
    Decimal,    // plain decimal notation, at most `digitos` - `decimais` integer digits and `decimais` decimals
    // Any '.' is refused here, so "5.0" fails even though its value is whole.
    Inteiro,    // digits only, at most `digitos`
    // The date kinds are checked by data_texto_valida and data_hora_texto_valida; the digit counts
    // stay 0 and are not read.
    Data,       // a real date "AAAA-MM-DD" from 2000-01-01 (tFecAAAAMMDDguion)
    Data2018,   // a real date from 2018-05-01 (tdFeIniS, tdFeIniT)
    DataHora,   // a real "AAAA-MM-DDThh:mm:ss" (fecHhmmss)
};

// One row of REGRAS. `digitos` is the total count and `decimais` the part after the point, so
// fora_da_regra takes the integer limit as their difference.
struct Regra {
    std::string_view elemento;
    Valor valor = Valor::Texto;
    std::uint8_t digitos = 0;
    std::uint8_t decimais = 0;
};

// Each helper fixes the two counts of one schema type, keeping the table to one call per element;
// montante4 gives 19 - 4 = 15 integer digits and 4 decimals.
constexpr Regra montante(std::string_view e) { return {e, Valor::Decimal, 23, 8}; }    // tMontoBase
constexpr Regra montante4(std::string_view e) { return {e, Valor::Decimal, 19, 4}; }   // tMontoBase4
// 10 - 4 leaves 6 integer digits, so "123456.7" passes and "1234567" is refused.
constexpr Regra montante6(std::string_view e) { return {e, Valor::Decimal, 10, 4}; }   // tMontoBase6
// At most 5 integer digits and 4 decimals: "12345.6789" passes, "123456" is refused.
constexpr Regra cambio(std::string_view e) { return {e, Valor::Decimal, 9, 4}; }       // tTipoCambioBase
// 3 integer digits, enough for "100.00000000".
constexpr Regra percentual(std::string_view e) { return {e, Valor::Decimal, 11, 8}; }  // tPorcDesc8
// 11 integer digits and 2 decimals for meter readings and consumption.
constexpr Regra leitura(std::string_view e) { return {e, Valor::Decimal, 13, 2}; }     // tLectura
// For integers `digitos` is the whole limit because `decimais` is 0. dTasaIVA with 2 takes "10"
// and "010", since leading zeros are dropped before counting, but refuses "100".
constexpr Regra inteiro(std::string_view e, std::uint8_t digitos) { return {e, Valor::Inteiro, digitos, 0}; }
constexpr Regra data(std::string_view e) { return {e, Valor::Data}; }

// Read only through regra_de, at compile time by the table helpers and at run time by nothing
// else; an element listed twice would get its first row. Any element named here must be written
// with CAMPO or SE, because campo and se refuse it when the tables compile.
constexpr Regra REGRAS[] = {
    // Items.
    {"dCantProSer", Valor::Decimal, 18, 8},  // tdCantProSer
    {"dCanQuiMer", Valor::Decimal, 14, 4},
    percentual("dPorQuiMer"), montante("dPUniProSer"), cambio("dTiCamIt"), montante("dTotBruOpeItem"),
    montante("dDescItem"), percentual("dPorcDesIt"), montante("dDescGloItem"), montante("dAntPreUniIt"),
    montante("dAntGloPreUniIt"), montante("dTotOpeItem"), montante("dTotOpeGs"), percentual("dPropIVA"),
    inteiro("dTasaIVA", 2), montante("dBasGravIVA"), montante("dLiqIVAItem"), montante("dBasExe"),
    data("dVencMerc"),
    // New vehicles.
    inteiro("dPotencia", 4), inteiro("dCapMot", 4), montante6("dPNet"), montante6("dPBruto"),
    montante6("dCapTracc"), inteiro("dCapac", 3),
    // Operation, payments and credit.
    cambio("dTiCam"), montante4("dMonTiPag"), cambio("dTiCamTiPag"), montante4("dMonEnt"), inteiro("dCuotas", 3),
    montante4("dMonCuota"), data("dVencCuo"),
    // Sector groups.
    leitura("dLecAnt"), leitura("dLecAct"), leitura("dConKwh"), {"dVigencia", Valor::Decimal, 6, 1},  // tdVigPol
    {"dFecIniVig", Valor::DataHora}, {"dFecFinVig", Valor::DataHora}, montante4("dEfectivo"), montante6("dVuelto"),
    montante6("dDonac"), {"dFecIniC", Valor::Data2018}, data("dFecFinC"), data("dVencPag"), montante4("dSalAnt"),
    // Document data and transport.
    {"dFeEmiDE", Valor::DataHora}, {"dFeIniT", Valor::Data2018}, data("dFecEmNR"), data("dFeCodCont"),
    inteiro("dKmR", 5), data("dFecEm"), {"dIniTras", Valor::Data2018}, data("dFinTras"), data("dFecEmiDI"),
    // Totals and cargo.
    montante("dSubExe"), montante("dSubExo"), montante("dSub5"), montante("dSub10"), montante("dTotOpe"),
    montante("dTotDesc"), montante("dTotDescGlotem"), montante("dTotAntItem"), montante("dTotAnt"),
    percentual("dPorcDescTotal"), montante("dDescTotal"), montante("dAnticipo"),
    {"dRedon", Valor::Decimal, 8, 4},  // tdCRed
    montante("dComi"), montante("dTotGralOpe"), montante("dIVA5"), montante("dIVA10"), montante("dLiqTotIVA5"),
    montante("dLiqTotIVA10"), montante("dIVAComi"), montante("dTotIVA"), montante("dBaseGrav5"),
    montante("dBaseGrav10"), montante("dTBasGraIVA"), montante("dTotalGs"), inteiro("dTotVolMerc", 20),
    inteiro("dTotPesMerc", 20),
};

// Linear search, constexpr so the consteval helpers can call it while the tables compile; an
// element missing from REGRAS gets the default Texto rule, which means no check.
constexpr Regra regra_de(std::string_view elemento) {
    for (const Regra& r : REGRAS)
        if (r.elemento == elemento) return r;
    return {elemento};
}

// Leading zeros of the integer part and trailing zeros of the decimals do
// not count, as the schema counts digits of the value.
std::optional<std::string> fora_da_regra(const Regra& r, std::string_view v) {
    // Returns nullopt when `v` fits `r`, otherwise a short Spanish description of what was
    // expected, which escreve appends to the key and the element name in the refusal message.
    switch (r.valor) {
        case Valor::Texto:
            // Text has no format rule here; its line breaks are handled later in escreve.
            return std::nullopt;
        case Valor::Data:
            // The lower bound is passed as text; data_texto_valida judges both the shape and the
            // range.
            if (data_texto_valida(v, "2000-01-01")) return std::nullopt;
            return std::string("fecha válida en la forma AAAA-MM-DD");
        case Valor::Data2018:
            if (data_texto_valida(v, "2018-05-01")) return std::nullopt;
            return std::string("fecha válida en la forma AAAA-MM-DD, desde 2018-05-01");
        case Valor::DataHora:
            if (data_hora_texto_valida(v)) return std::nullopt;
            return std::string("fecha y hora válidas en la forma AAAA-MM-DDThh:mm:ss");
        case Valor::Decimal:
        case Valor::Inteiro:
            // Both number kinds share the shape and digit checks below.
            break;
    }
    // The sign is dropped before any check, so "-1.5" and "+1.5" are judged as "1.5".
    std::string_view n = v;
    if (!n.empty() && (n[0] == '-' || n[0] == '+')) n.remove_prefix(1);
    // Only the first '.' splits the value; a second '.' stays in the fraction and fails
    // so_digitos.
    const std::size_t ponto = n.find('.');
    std::string_view inteira = n.substr(0, ponto);
    std::string_view fracao = ponto == std::string_view::npos ? std::string_view() : n.substr(ponto + 1);
    const auto so_digitos = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // One part may be empty but not both: "7." and ".7" have the right shape, while "." and "" do
    // not. For Inteiro any '.' fails the last clause.
    const bool forma = so_digitos(inteira) && so_digitos(fracao) && !(inteira.empty() && fracao.empty()) &&
                       (r.valor == Valor::Decimal || ponto == std::string_view::npos);
    // Shape is judged before length, so "1e5" is reported as not plain decimal notation rather
    // than as too many digits.
    if (!forma)
        return std::string(r.valor == Valor::Decimal ? "número en notación decimal simple (sin exponente)"
                                                     : "número entero");
    while (!inteira.empty() && inteira.front() == '0') inteira.remove_prefix(1);
    while (!fracao.empty() && fracao.back() == '0') fracao.remove_suffix(1);
    // Example for montante (23, 8): the limit is 15; "000123.45000" trims to "123" and "45", three
    // and two digits, and passes. Every row of REGRAS has digitos at least decimais.
    const std::size_t maximoInteiros = static_cast<std::size_t>(r.digitos - r.decimais);
    if (inteira.size() > maximoInteiros)
        return "más de " + std::to_string(maximoInteiros) + " dígitos enteros";
    // Trailing zeros are already gone, so "1.50000" against 4 decimals counts one decimal and
    // passes.
    if (fracao.size() > r.decimais) return "más de " + std::to_string(r.decimais) + " decimales";
    return std::nullopt;
}

// One row of a group table for record type R: which element to write, which member of R holds its
// value, and when to write it.
template <class R>
struct Elemento {
    const char* nome;
    // Null only in Sempre rows, which read `fixo` instead; escreve returns before dereferencing it
    // for them.
    Campo R::*campo = nullptr;
    Condicao condicao = Condicao::Preenchido;
    int zeros = 0;                                    // zero-padded width, 0: as sent
    Campo R::*codigo = nullptr;                       // for ComCodigo / ComCodigoNaoZero
    const std::string ValoresFixos::*fixo = nullptr;  // for Sempre
    // Copied from REGRAS by com_regra for CAMPO and SE rows; every other helper leaves the Texto
    // default, so padded and coded rows skip the number and date check.
    Regra regra = {};
    // The macros set it to the stringized member name, e.g. "FechEmision" for "dFeEmiDE"; escreve
    // reads it only when a rule refuses a value, so rows without a rule can leave it null.
    const char* chave = nullptr;                      // the caller's key, named when its value is refused
};

// A row whose element has a rule names its key (the field's name).
#define CAMPO(nome, R, c) Elemento<R>{nome, &R::c, Condicao::Preenchido, 0, nullptr, nullptr, com_regra(nome), #c}
// SE differs from CAMPO only in the condition; both leave zeros, codigo and fixo empty.
#define SE(nome, R, c, condicao) Elemento<R>{nome, &R::c, condicao, 0, nullptr, nullptr, com_regra(nome), #c}

// The rule of an element that has one; a row of such an element that
// does not name its key stops the build.
consteval Regra com_regra(std::string_view nome) {
    // Called inside constant initializers, so the lookup runs while the tables compile.
    const Regra r = regra_de(nome);
    // A throw in a consteval call fails compilation, so a CAMPO or SE row for a text element
    // cannot be built.
    if (r.valor == Valor::Texto) throw "element without a rule";
    return r;
}

template <class R>
consteval Elemento<R> campo(const char* nome, Campo R::*c) {
    // The mirror of com_regra: a plain row for an element with a rule fails compilation, so no
    // rule can be skipped by picking the wrong helper.
    if (regra_de(nome).valor != Valor::Texto) throw "use CAMPO: the element has a rule";
    return {nome, c};
}
template <class R>
consteval Elemento<R> se(const char* nome, Campo R::*c, Condicao condicao) {
    if (regra_de(nome).valor != Valor::Texto) throw "use SE: the element has a rule";
    return {nome, c, condicao};
}
template <class R>
constexpr Elemento<R> zeros(const char* nome, Campo R::*c, int largura) {
    return {nome, c, Condicao::Preenchido, largura};
}
template <class R>
constexpr Elemento<R> com_codigo(const char* nome, Campo R::*c, Campo R::*codigo, Condicao condicao) {
    return {nome, c, condicao, 0, codigo};
}
// Only CamposEnvioPY tables use it; the value comes from ValoresFixos and `campo` stays null.
constexpr Elemento<C> sempre(const char* nome, const std::string ValoresFixos::*fixo) {
    return {nome, nullptr, Condicao::Sempre, 0, nullptr, fixo};
}

// ------------------------------------------------------------------ tables

constexpr Elemento<C> RDE[] = {
    campo("dVerFor", &C::NumVersion),
};

// Written straight under "DE", after its Id attribute, without a group of their own.
constexpr Elemento<C> DE_INICIO[] = {
    sempre("dDVId", &ValoresFixos::digitoVerificador),
    sempre("dFecFirma", &ValoresFixos::dataEmissao),
    sempre("dSisFact", &ValoresFixos::sistemaFacturacion),
};

// Fixed values and record fields alternate in schema order; the fixed ones are written even when
// empty.
constexpr Elemento<C> G_OPE_DE[] = {
    sempre("iTipEmi", &ValoresFixos::tipoEmissao),
    campo("dDesTipEmi", &C::CodTipoEmisionDescricao),
    sempre("dCodSeg", &ValoresFixos::codigoSeguranca),
    campo("dInfoEmi", &C::DescInformacionesDocumento),
    campo("dInfoFisc", &C::DescInformacionesFisco),
};

// The three padded numbers go through CampoTexto::formataZeros with widths 3, 3 and 7; when it
// gives no value the element is left out.
constexpr Elemento<C> G_TIMB[] = {
    campo("iTiDE", &C::CodTipoDocumento),
    campo("dDesTiDE", &C::CodTipoDocumentoDescricao),
    campo("dNumTim", &C::NumTimbrado),
    zeros("dEst", &C::CodEstablecimiento, 3),
    zeros("dPunExp", &C::CodPuntoExpedicion, 3),
    zeros("dNumDoc", &C::NumDocumento, 7),
    campo("dSerieNum", &C::DescSerie),
    CAMPO("dFeIniT", C, FechInicioTimbrado),
};

// The only element written directly in gDatGralOpe, before its subgroups.
constexpr Elemento<C> G_DAT_GRAL_OPE[] = {
    CAMPO("dFeEmiDE", C, FechEmision),
};

// "dCondTiCam" is written only for a currency other than "PYG"; "dTiCam" only when that condition
// is "1" and the rate's integer part, as inteiro_nao_zero reads it, is not 0.
constexpr Elemento<C> G_OPE_COM[] = {
    campo("iTipTra", &C::CodTipoTransacion),
    campo("dDesTipTra", &C::CodTipoTransacionDescricao),
    campo("iTImp", &C::CodTipoImpuesto),
    campo("dDesTImp", &C::CodTipoImpuestoDescricao),
    campo("cMoneOpe", &C::CodMonedaOperacion),
    campo("dDesMoneOpe", &C::CodMonedaOperacionDescricao),
    se("dCondTiCam", &C::CodCondicionTipoCambio, Condicao::MoedaEstrangeira),
    SE("dTiCam", C, MonTipoCambioOperacion, Condicao::CambioInformado),
    campo("iCondAnt", &C::CodCondicionAticipo),
    campo("dDesCondAnt", &C::CodCondicionAticipoDescricao),
};

// Written only when CodigoObligacionAfectada is non-empty, a check made in montaXMLSifen.
constexpr Elemento<C> G_OBL_AFE[] = {
    campo("cOblAfe", &C::CodigoObligacionAfectada),
    campo("dDesOblAfe", &C::CodigoObligacionAfectadaDescricao),
};

// The RUC and its check digit come from ValoresFixos; "cCiuEmi" is padded to 5 digits. The gActEco
// and gRespDE groups follow these elements inside gEmis.
constexpr Elemento<C> G_EMIS[] = {
    sempre("dRucEm", &ValoresFixos::ruc),
    sempre("dDVEmi", &ValoresFixos::digitoVerificadorEmissor),
    campo("iTipCont", &C::CodTipoContribuyenteEmisor),
    campo("cTipReg", &C::CodTipoRegimenEmisor),
    campo("dNomEmi", &C::DescNombreEmisor),
    campo("dNomFanEmi", &C::DescNombreFantasiaEmisor),
    campo("dDirEmi", &C::DescDirecionEmisor),
    campo("dNumCas", &C::NumNumeroCasaEmisor),
    campo("dCompDir1", &C::DescComplementoEmisor),
    campo("dCompDir2", &C::DescComplemento2Emisor),
    campo("cDepEmi", &C::CodDepartamentoEmisor),
    campo("dDesDepEmi", &C::CodDepartamentoEmisorDescricao),
    campo("cDisEmi", &C::CodDistritoEmisor),
    campo("dDesDisEmi", &C::CodDistritoEmisorDescricao),
    zeros("cCiuEmi", &C::CodCiudadEmisor, 5),
    campo("dDesCiuEmi", &C::CodCiudadEmisorDescricao),
    campo("dTelEmi", &C::NumTelefonoEmisor),
    campo("dEmailE", &C::DescCorreoEmisor),
    campo("dDenSuc", &C::DescNombreInternoEmisor),
};

// Only when grupos_.gRespDE is set; written inside gEmis, after the economic activities.
constexpr Elemento<C> G_RESP_DE[] = {
    campo("iTipIDRespDE", &C::CodResponsableGeneracionDE),
    campo("dDTipIDRespDE", &C::DescResponsableGeneracionDE),
    campo("dNumIDRespDE", &C::NumDocumentoResponsableGeneracionDE),
    campo("dNomRespDE", &C::DescNombreResponsableGeneracionDE),
    campo("dCarRespDE", &C::DescCargoResponsableGeneracionDE),
};

// gDatRec, a sibling of gEmis inside gDatGralOpe; each element is written only when filled.
constexpr Elemento<C> G_DAT_REC[] = {
    campo("iNatRec", &C::CodNaturalezaReceptor),
    campo("iTiOpe", &C::CodTipoOperacionReceptor),
    campo("cPaisRec", &C::CodPaisReceptor),
    campo("dDesPaisRe", &C::CodPaisReceptorDescricao),
    campo("iTiContRec", &C::CodTipoContribuyenteReceptor),
    campo("dRucRec", &C::NumRUCReceptor),
    campo("dDVRec", &C::NumDigitoVerificadorRUCReceptor),
    campo("iTipIDRec", &C::CodTipoDocumentoReceptor),
    campo("dDTipIDRec", &C::CodTipoDocumentoReceptorDescricao),
    campo("dNumIDRec", &C::NumDocumentoIdentidadReceptor),
    campo("dNomRec", &C::DescNombreReceptor),
    campo("dNomFanRec", &C::DescNombreFantasiaReceptor),
    campo("dDirRec", &C::DescDireccionReceptor),
    campo("dNumCasRec", &C::NumNumeroCasaReceptor),
    campo("cDepRec", &C::CodDepartamentoReceptor),
    campo("dDesDepRec", &C::CodDepartamentoReceptorDescricao),
    campo("cDisRec", &C::CodDistritoReceptor),
    campo("dDesDisRec", &C::CodDistritoReceptorDescricao),
    campo("cCiuRec", &C::CodCiudadReceptor),
    campo("dDesCiuRec", &C::CodCiudadReceptorDescricao),
    campo("dTelRec", &C::NumTelefonoReceptor),
    campo("dCelRec", &C::NumCelularReceptor),
    campo("dEmailRec", &C::DescCorreoReceptor),
    campo("dCodCliente", &C::DescCodigoClienteReceptor),
};

// gCamFE's own elements; gCompPub, when enabled, is written after them in the same group.
constexpr Elemento<C> G_CAM_FE[] = {
    campo("iIndPres", &C::CodTipoIndicadorPresencia),
    campo("dDesIndPres", &C::CodTipoIndicadorPresenciaDescricao),
    CAMPO("dFecEmNR", C, FechFuturaTransMercaderia),
};

// Written only inside gCamFE, and only when grupos_.gCompPub is set as well.
constexpr Elemento<C> G_COMP_PUB[] = {
    campo("dModCont", &C::CodModalidadDNCP),
    campo("dEntCont", &C::NumEntidadDNCP),
    campo("dAnoCont", &C::NumAnoDNCP),
    campo("dSecCont", &C::NumSecuenciaDNCP),
    CAMPO("dFeCodCont", C, FechEmisionDNCP),
};

// Written when grupos_.gCamAE is set; seller data first, then the place of the operation.
constexpr Elemento<C> G_CAM_AE[] = {
    campo("iNatVen", &C::CodNaturalezaVendedor),
    campo("dDesNatVen", &C::CodNaturalezaVendedorDescricao),
    campo("iTipIDVen", &C::CodTipoDocumentoVendedor),
    campo("dDTipIDVen", &C::CodTipoDocumentoVendedorDescricao),
    campo("dNumIDVen", &C::NumDocumentoIdentidadVendedor),
    campo("dNomVen", &C::DescNombreVendedorDatosAutoFactura),
    campo("dDirVen", &C::DescDireccionVendedor),
    campo("dNumCasVen", &C::NumCasaVendedor),
    campo("cDepVen", &C::CodDepartamentoVendedor),
    campo("dDesDepVen", &C::CodDepartamentoVendedorDescricao),
    campo("cDisVen", &C::CodDistritoVendedor),
    campo("dDesDisVen", &C::CodDistritoVendedorDescricao),
    campo("cCiuVen", &C::CodCiudadVendedor),
    campo("dDesCiuVen", &C::CodCiudadVendedorDescricao),
    campo("dDirProv", &C::DescDireccionProvee),
    campo("cDepProv", &C::CodDepartamentoProvee),
    campo("dDesDepProv", &C::CodDepartamentoProveeDescricao),
    campo("cDisProv", &C::CodDistritoProvee),
    campo("dDesDisProv", &C::CodDistritoProveeDescricao),
    campo("cCiuProv", &C::CodCiudadProvee),
    campo("dDesCiuProv", &C::CodCiudadProveeDescricao),
};

// Written when grupos_.gCamNCDE is set.
constexpr Elemento<C> G_CAM_NCDE[] = {
    campo("iMotEmi", &C::CodMotivoEmision),
    campo("dDesMotEmi", &C::CodMotivoEmisionDescricao),
};

// "dKmR" takes at most 5 integer digits; "dFecEm" must be a real date from 2000-01-01.
constexpr Elemento<C> G_CAM_NRE[] = {
    campo("iMotEmiNR", &C::CodMotivoRemision),
    campo("dDesMotEmiNR", &C::CodMotivoRemisionDescricao),
    campo("iRespEmiNR", &C::CodResponsable),
    campo("dDesRespEmiNR", &C::CodResponsableDescricao),
    CAMPO("dKmR", C, NumKilometrosRecorridos),
    CAMPO("dFecEm", C, FechFuturaEmision),
};

// gCamCond's own elements, written before the cash payments and the credit group.
constexpr Elemento<C> G_CAM_COND[] = {
    campo("iCondOpe", &C::CodCondicionOperacion),
    campo("dDCondOpe", &C::CodCondicionOperacionDescricao),
};

// One gPaConEIni per cash payment record; "dTiCamTiPag" only when its integer part is not 0. The
// card and cheque subgroups follow inside it.
constexpr Elemento<P> G_PA_CON_E_INI[] = {
    campo("iTiPago", &P::CodTipoPago),
    campo("dDesTiPag", &P::CodTipoPagoDescricao),
    CAMPO("dMonTiPag", P, MonPago),
    campo("cMoneTiPag", &P::CodMoneda),
    campo("dDMoneTiPag", &P::CodMonedaDescricao),
    SE("dTiCamTiPag", P, MonTipoCambio, Condicao::InteiroNaoZero),
};

// The gPagTarCD flag is document-wide, so when it is set this group is written for every payment.
constexpr Elemento<P> G_PAG_TAR_CD[] = {
    campo("iDenTarj", &P::CodTarjeta),
    campo("dDesDenTarj", &P::DescTarjeta),
    campo("dRSProTar", &P::DescRazonSocialProcesadoraTarjeta),
    campo("dRUCProTar", &P::NumRUCProcesadoraTarjeta),
    campo("dDVProTar", &P::NumDigitoVerificadorRUCTarjeta),
    campo("iForProPa", &P::CodFormaProcesamientoPago),
    campo("dCodAuOpe", &P::NumAprobacionPago),
    campo("dNomTit", &P::DescNombreTitular),
    campo("dNumTarj", &P::NumUltimosDigitos),
};

// The cheque number is padded to 8 digits; like gPagTarCD, the group follows a document-wide flag.
constexpr Elemento<P> G_PAG_CHEQ[] = {
    zeros("dNumCheq", &P::NumCheque, 8),
    campo("dBcoEmi", &P::DescBancoEmisor),
};

// Read from the document record, not from a payment; the instalments of listaCuotas follow in the
// same gPagCred.
constexpr Elemento<C> G_PAG_CRED[] = {
    campo("iCondCred", &C::CodCondicionPago),
    campo("dDCondCred", &C::CodCondicionPagoDescricao),
    campo("dPlazoCre", &C::DescPlazoCredito),
    CAMPO("dCuotas", C, NumCantidadCuotas),
    CAMPO("dMonEnt", C, MonMontoEntregaInicial),
};

// The schema puts the instalment's currency first.
constexpr Elemento<Q> G_CUOTAS[] = {
    campo("cMoneCuo", &Q::CodMonedaCuota),
    campo("dDMoneCuo", &Q::CodMonedaCuotaDescricao),
    CAMPO("dMonCuota", Q, MonCuota),
    CAMPO("dVencCuo", Q, FechVencimientoCuota),
};

// "dDesPaisOrig" is written only when "cPaisOrig" is given, and "dDesRelMerc" only when the
// integer part of "cRelMerc" is not 0, so each description follows its code; the InteiroNaoZero
// rows drop codes whose integer value is 0.
constexpr Elemento<I> G_CAM_ITEM[] = {
    campo("dCodInt", &I::DescCodigoInternoItem),
    se("dParAranc", &I::NumPartidaArancelaria, Condicao::InteiroNaoZero),
    se("dNCM", &I::NumNCM, Condicao::InteiroNaoZero),
    campo("dDncpG", &I::DescDNCP),
    se("dDncpE", &I::DescDNCPe, Condicao::InteiroNaoZero),
    se("dGtin", &I::NumGTINProducto, Condicao::InteiroNaoZero),
    se("dGtinPq", &I::NumGTINPaquete, Condicao::InteiroNaoZero),
    campo("dDesProSer", &I::DescDescripcionItem),
    campo("cUniMed", &I::CodUnidadMedidaItem),
    campo("dDesUniMed", &I::CodUnidadMedidaItemDescricao),
    CAMPO("dCantProSer", I, NumCantidadItem),
    campo("cPaisOrig", &I::CodPaisOrigen),
    com_codigo("dDesPaisOrig", &I::CodPaisOrigenDescricao, &I::CodPaisOrigen, Condicao::ComCodigo),
    campo("dInfItem", &I::DescInformacionesAdicionalesItem),
    se("cRelMerc", &I::CodDatosRelevanciaMercaderias, Condicao::InteiroNaoZero),
    com_codigo("dDesRelMerc", &I::CodDatosRelevanciaMercaderiasDescricao, &I::CodDatosRelevanciaMercaderias,
               Condicao::ComCodigoNaoZero),
    CAMPO("dCanQuiMer", I, NumCantidadQuiebraoMerma),
    CAMPO("dPorQuiMer", I, NumPorcentajeQuiebraoMerma),
    campo("dCDCAnticipo", &I::NumCDCAnticipo),
};

// "dTiCamIt" is left out only for the exact text "0"; "0.0" is still written.
constexpr Elemento<I> G_VALOR_ITEM[] = {
    CAMPO("dPUniProSer", I, MonPrecioUnitarioItem),
    SE("dTiCamIt", I, MonTipoCambioItem, Condicao::NaoZero),
    CAMPO("dTotBruOpeItem", I, MonTotalBrutoOperacionItem),
};

// "DescPorcentajeDescuentoGlobal" has no element of its own here.
constexpr Elemento<I> G_VALOR_RESTA_ITEM[] = {
    CAMPO("dDescItem", I, MonDescuentoItem),
    CAMPO("dPorcDesIt", I, DescPorcentajeDescuento),
    CAMPO("dDescGloItem", I, MonDescuentoGlobal),
    CAMPO("dAntPreUniIt", I, MonAnticipoPrecioUnitario),
    CAMPO("dAntGloPreUniIt", I, MonAnticipoPrecioUnitarioGlobal),
    CAMPO("dTotOpeItem", I, MonValorTotal),
    CAMPO("dTotOpeGs", I, MonValorTotalGuaranisItem),
};

// The whole group is skipped when the document's tax type is "2", whatever grupos_.gCamIVA says.
constexpr Elemento<I> G_CAM_IVA[] = {
    campo("iAfecIVA", &I::CodAfectacionTributariaItem),
    campo("dDesAfecIVA", &I::CodAfectacionTributariaItemDescricao),
    CAMPO("dPropIVA", I, NumProporcionGravadaIVA),
    CAMPO("dTasaIVA", I, NumTasaIVA),
    CAMPO("dBasGravIVA", I, MonBaseGravadaIVA),
    CAMPO("dLiqIVAItem", I, MonLiquidacionIVA),
    CAMPO("dBasExe", I, MonBaseExenta),
};

// The importer's name, address and signature register have no element.
constexpr Elemento<I> G_RAS_MERC[] = {
    campo("dNumLote", &I::NumLoteRastreo),
    CAMPO("dVencMerc", I, FechVencimientoRastreo),
    campo("dNSerie", &I::DescSerie),
    campo("dNumPedi", &I::DescNumeroPedido),
    campo("dNumSegui", &I::DescNumeroSeguimientoEnvio),
    campo("dNumReg", &I::DescNumeroRegistroProducto),
};

// Read from the document record but written only inside the first gCamItem.
constexpr Elemento<C> G_VEH_NUEVO[] = {
    campo("iTipOpVN", &C::CodTipoOperacion),
    campo("dDesTipOpVN", &C::CodTipoOperacionDescricao),
    campo("dChasis", &C::NumChasis),
    campo("dColor", &C::DescColor),
    CAMPO("dPotencia", C, NumPotencia),
    CAMPO("dCapMot", C, NumCapacidadMotor),
    CAMPO("dPNet", C, NumPesoNetoToneladas),
    CAMPO("dPBruto", C, NumPesoBrutoToneladas),
    campo("iTipCom", &C::CodTipoCombustible),
    campo("dDesTipCom", &C::CodTipoCombustibleDescricao),
    campo("dNroMotor", &C::NumNumeroMotor),
    CAMPO("dCapTracc", C, NumCapacidadTraccion),
    campo("dAnoFab", &C::NumAnoFabricacion),
    campo("cTipVeh", &C::DescTipoVehiculo),
    CAMPO("dCapac", C, NumCapacidadMaximaPasajeros),
    campo("dCilin", &C::NumCilindradasMotor),
};

// Written inside gCamEsp when grupos_.gGrupEner is set.
constexpr Elemento<C> G_GRUP_ENER[] = {
    campo("dNroMed", &C::DescNumeroMedidor), campo("dActiv", &C::NumActividad),
    campo("dCateg", &C::DescCategoria),      CAMPO("dLecAnt", C, NumLecturaAnterior),
    CAMPO("dLecAct", C, NumLecturaActual),  CAMPO("dConKwh", C, NumConsumo),
};

// gGrupSeg's own element; one gGrupPolSeg per policy record follows it.
constexpr Elemento<C> G_GRUP_SEG[] = {
    campo("dCodEmpSeg", &C::DescCodigoEmpresaSeguros),
};

// The schema puts the item code last.
constexpr Elemento<RegistroPoliza> G_GRUP_POL_SEG[] = {
    campo("dPoliza", &RegistroPoliza::DescPoliza),
    campo("dUnidVig", &RegistroPoliza::DescUnidadTiempoVigencia),
    CAMPO("dVigencia", RegistroPoliza, NumVigencia),
    campo("dNumPoliza", &RegistroPoliza::DescNumeroPoliza),
    CAMPO("dFecIniVig", RegistroPoliza, FechPolizaInicioVigencia),
    CAMPO("dFecFinVig", RegistroPoliza, FechPolizaFinVigencia),
    campo("dCodInt", &RegistroPoliza::DescCodigoInternoItemSeguro),
};

// Written inside gCamEsp when grupos_.gGrupSup is set.
constexpr Elemento<C> G_GRUP_SUP[] = {
    campo("dNomCaj", &C::DescNombreCajero), CAMPO("dEfectivo", C, MonEfectivo), CAMPO("dVuelto", C, MonVuelto),
    CAMPO("dDonac", C, MonDonacion),       campo("dDesDonac", &C::DescDonacion),
};

// "gGrupAdi" around its due dates.
constexpr Elemento<C> G_GRUP_ADI_ANTES[] = {
    campo("dCiclo", &C::DescCiclo),
    CAMPO("dFecIniC", C, FechPeriodoDesde),
    CAMPO("dFecFinC", C, FechPeriodoHasta),
};
// Unlike the other repeated records, each due date is a bare "dVencPag" directly in gGrupAdi, with
// no group per record.
constexpr Elemento<RegistroVencimiento> G_VENC_PAG[] = {
    CAMPO("dVencPag", RegistroVencimiento, FechVencimientoPago),
};
// Written after all due dates, closing gGrupAdi's content.
constexpr Elemento<C> G_GRUP_ADI_DEPOIS[] = {
    campo("dContrato", &C::DescContrato),
    CAMPO("dSalAnt", C, MonSaldoAnterior),
    campo("dCodConDncp", &C::CodContratacionDNCP),
};

// gTransp's own elements; the place, delivery, vehicle and carrier subgroups follow in this order.
constexpr Elemento<C> G_TRANSP[] = {
    campo("iTipTrans", &C::CodTipoTransporte),
    campo("dDesTipTrans", &C::CodTipoTransporteDescricao),
    campo("iModTrans", &C::CodModalidadTransporte),
    campo("dDesModTrans", &C::CodModalidadTransporteDescricao),
    campo("iRespFlete", &C::CodResponsableFlete),
    campo("cCondNeg", &C::CodIncoterms),
    campo("dNuManif", &C::DescManifiesto),
    campo("dNuDespImp", &C::NumDespachoImportacion),
    CAMPO("dIniTras", C, FechInicioTraslado),
    CAMPO("dFinTras", C, FechFinTraslado),
    campo("cPaisDest", &C::CodPaisDestino),
    campo("dDesPaisDest", &C::CodPaisDestinoDescricao),
};

// A single exit place, read from the document record.
constexpr Elemento<C> G_CAM_SAL[] = {
    campo("dDirLocSal", &C::DescDireccionSalida),
    campo("dNumCasSal", &C::NumCasaSalida),
    campo("dComp1Sal", &C::DescComplementoDireccionSalida),
    campo("dComp2Sal", &C::DescComplementoDireccion2Salida),
    campo("cDepSal", &C::CodDepartamentoSalida),
    campo("dDesDepSal", &C::CodDepartamentoSalidaDescricao),
    campo("cDisSal", &C::CodDistritoSalida),
    campo("dDesDisSal", &C::CodDistritoSalidaDescricao),
    campo("cCiuSal", &C::CodCiudadSalida),
    campo("dDesCiuSal", &C::CodCiudadSalidaDescricao),
    campo("dTelSal", &C::NumTelefonoSalida),
};

// One gCamEnt per delivery record, in list order.
constexpr Elemento<RegistroEntrega> G_CAM_ENT[] = {
    campo("dDirLocEnt", &RegistroEntrega::DescDireccionEntrega),
    campo("dNumCasEnt", &RegistroEntrega::NumCasaEntrega),
    campo("dComp1Ent", &RegistroEntrega::DescComplementoDireccionEntrega),
    campo("dComp2Ent", &RegistroEntrega::DescComplementoDireccion2Entrega),
    campo("cDepEnt", &RegistroEntrega::CodDepartamentoEntrega),
    campo("dDesDepEnt", &RegistroEntrega::CodDepartamentoEntregaDescricao),
    campo("cDisEnt", &RegistroEntrega::CodDistritoEntrega),
    campo("dDesDisEnt", &RegistroEntrega::CodDistritoEntregaDescricao),
    campo("cCiuEnt", &RegistroEntrega::CodCiudadEntrega),
    campo("dDesCiuEnt", &RegistroEntrega::CodCiudadEntregaDescricao),
    campo("dTelEnt", &RegistroEntrega::NumTelefonoEntrega),
};

// One gVehTras per vehicle record, in list order.
constexpr Elemento<RegistroVehiculo> G_VEH_TRAS[] = {
    campo("dTiVehTras", &RegistroVehiculo::DescTipoVehiculo),
    campo("dMarVeh", &RegistroVehiculo::DescMarca),
    campo("dTipIdenVeh", &RegistroVehiculo::CodTipoIdentificacionVehiculo),
    campo("dNroIDVeh", &RegistroVehiculo::DescNumeroIdentificacionVehiculo),
    campo("dAdicVeh", &RegistroVehiculo::DescDatosAdicionalesVehiculo),
    campo("dNroMatVeh", &RegistroVehiculo::DescNumeroMatriculaVehiculo),
    campo("dNroVuelo", &RegistroVehiculo::DescVuelo),
};

// Carrier, driver and agent data, all read from the document record.
constexpr Elemento<C> G_CAM_TRANS[] = {
    campo("iNatTrans", &C::CodNaturalezaTransportista),
    campo("dNomTrans", &C::DescNombreTransportista),
    campo("dRucTrans", &C::NumRUCTransportista),
    campo("dDVTrans", &C::NumDigitoVerificadorRUCTransportista),
    campo("iTipIDTrans", &C::CodTipoDocumentoIdentidadTransportista),
    campo("dDTipIDTrans", &C::DescTipoDocumentoIdentidadTransportista),
    campo("dNumIDTrans", &C::NumDocumentoIdentidadTransportista),
    campo("cNacTrans", &C::CodNacionalidadTransportista),
    campo("dDesNacTrans", &C::DescNacionalidadTransportista),
    campo("dNumIDChof", &C::NumDocumentoIdentidadChofer),
    campo("dNomChof", &C::DescNombreChofer),
    campo("dDomFisc", &C::DescDomicilioTransportista),
    campo("dDirChof", &C::DescDireccionChofer),
    campo("dNombAg", &C::DescNombreAgente),
    campo("dRucAg", &C::NumRUCAgente),
    campo("dDVAg", &C::NumDigitoVerificadorRUCAgente),
    campo("dDirAge", &C::DescDireccionAgente),
};

// "dComi", "dIVAComi" and "dTotalGs" are written only above zero, so "0.00" leaves them out; the
// four IVA amounts only when the tax type is "1" or "5".
constexpr Elemento<C> G_TOT_SUB[] = {
    CAMPO("dSubExe", C, MonSubtotalExento),
    CAMPO("dSubExo", C, MonSubtotalExonerado),
    CAMPO("dSub5", C, MonSubTotalIVA5),
    CAMPO("dSub10", C, MonSubTotalIVA10),
    CAMPO("dTotOpe", C, MonTotalOperacion),
    CAMPO("dTotDesc", C, MonDescuento),
    CAMPO("dTotDescGlotem", C, MonTotalDescuentoGlobalItem),
    CAMPO("dTotAntItem", C, MonTotalAnticipoItem),
    CAMPO("dTotAnt", C, MonTotalAnticipoGlobalItem),
    CAMPO("dPorcDescTotal", C, NumPorcentajeDescuentos),
    CAMPO("dDescTotal", C, MonTotalDescuento),
    CAMPO("dAnticipo", C, MonAnticipo),
    CAMPO("dRedon", C, MonTotalRedondeos),
    SE("dComi", C, MonComision, Condicao::DecimalPositivo),
    CAMPO("dTotGralOpe", C, MonTotalGeneral),
    SE("dIVA5", C, MonLiquidacionIVA5, Condicao::ComIVA),
    SE("dIVA10", C, MonLiquidacionIVA10, Condicao::ComIVA),
    SE("dLiqTotIVA5", C, MonLiquidacionRedondeoIVA5, Condicao::ComIVA),
    SE("dLiqTotIVA10", C, MonLiquidacionRedondeoIVA10, Condicao::ComIVA),
    SE("dIVAComi", C, MonIVAComision, Condicao::DecimalPositivo),
    CAMPO("dTotIVA", C, MonTotalLiquidacionIVA),
    CAMPO("dBaseGrav5", C, MonBaseGravadaIVA5),
    CAMPO("dBaseGrav10", C, MonBaseGravadaIVA10),
    CAMPO("dTBasGraIVA", C, MonTotalBaseImponibleIVA),
    SE("dTotalGs", C, MonTotalGeneralGuaranies, Condicao::DecimalPositivo),
};

// gCamGen's own elements; gCamCarg, when enabled, follows inside it.
constexpr Elemento<C> G_CAM_GEN[] = {
    campo("dOrdCompra", &C::DescOrdenCompra),
    campo("dOrdVta", &C::DescOrdenVenta),
    campo("dAsiento", &C::DescAsientoContable),
};

// Volume and weight are integers of up to 20 digits.
constexpr Elemento<C> G_CAM_CARG[] = {
    campo("cUniMedTotVol", &C::CodUnidadMedidaVolumenMercaderia),
    campo("dDesUniMedTotVol", &C::CodUnidadMedidaVolumenMercaderiaDescricao),
    CAMPO("dTotVolMerc", C, NumTotalVolumenMercaderia),
    campo("cUniMedTotPes", &C::CodUnidadMedidaPesoTotalMercaderia),
    campo("dDesUniMedTotPes", &C::CodUnidadMedidaPesoTotalMercaderiaDescricao),
    CAMPO("dTotPesMerc", C, NumTotalPesoMercaderia),
    campo("iCarCarga", &C::CodCaracteristicasCarga),
    campo("dDesCarCarga", &C::CodCaracteristicasCargaDescricao),
};

// One gCamDEAsoc per associated document; "dNumDocAso" is padded to 7 digits.
constexpr Elemento<A> G_CAM_DE_ASOC[] = {
    campo("iTipDocAso", &A::CodTipoDocumentoAsociado),
    campo("dDesTipDocAso", &A::CodTipoDocumentoAsociadoDescricao),
    campo("dCdCDERef", &A::NumCDCAsociado),
    campo("dNTimDI", &A::NumTimbradoAsociado),
    campo("dEstDocAso", &A::CodEstablecimientoAsociado),
    campo("dPExpDocAso", &A::CodPuntoExpedicionAsociado),
    zeros("dNumDocAso", &A::NumDocumentoAsociado, 7),
    campo("iTipoDocAso", &A::CodTipoDocumentoImpresoAsociado),
    campo("dDTipoDocAso", &A::CodTipoDocumentoImpresoAsociadoDescricao),
    CAMPO("dFecEmiDI", A, FechDocumentoAsociado),
    campo("dNumComRet", &A::NumNumeroComprobanteRetencion),
    campo("dNumResCF", &A::NumResolucionCreditoFiscal),
    campo("iTipCons", &A::CodTipoConstancia),
    campo("dDesTipCons", &A::CodTipoConstanciaDescricao),
    campo("dNumCons", &A::NumConstancia),
    campo("dNumControl", &A::NumControlConstancia),
};

#undef CAMPO
#undef SE

// ------------------------------------------------------------------ writer

// Elements whose official pattern (".+" and its kin) refuses line breaks;
// the service validates every DE against it. Caller text bound for them
// has each line break (CR LF, CR or LF) written as one blank. Sorted.
constexpr std::string_view SEM_QUEBRA_DE_LINHA[] = {
    "cTipVeh", "dAdicVeh", "dAsiento", "dCarQR", "dCarRespDE", "dCateg", "dCelRec", "dCiclo", "dCodConDncp",
    "dCodEmpSeg", "dCodInt", "dColor", "dComp1Ent", "dComp1Sal", "dComp2Ent", "dComp2Sal", "dCompDir1",
    "dCompDir2", "dConc", "dContrato", "dDMoneCuo", "dDMoneTiPag", "dDTipIDRec", "dDTipIDRespDE", "dDenSuc",
    "dDesActEco", "dDesCarCarga", "dDesCiuEmi", "dDesCiuEnt", "dDesCiuProv", "dDesCiuRec", "dDesCiuSal",
    "dDesCiuVen", "dDesDenTarj", "dDesDisEmi", "dDesDisEnt", "dDesDisProv", "dDesDisRec", "dDesDisSal",
    "dDesDisVen", "dDesDonac", "dDesFleExp", "dDesForPag", "dDesIndPres", "dDesMoneOpe", "dDesMotEmiNR",
    "dDesNacTrans", "dDesOblAfe", "dDesPaisDest", "dDesPaisOrig", "dDesPaisProd", "dDesPaisRe", "dDesProSer",
    "dDesTiPag", "dDesTipCom", "dDirAge", "dDirChof", "dDirEmi", "dDirLocEnt", "dDirLocSal", "dDirProv",
    "dDirRec", "dDirVen", "dDomFisc", "dInfAdic", "dInfItem", "dInfoEmi", "dInfoFisc", "dMarVeh", "dModCont",
    "dNSerie", "dNomCaj", "dNomChof", "dNomDesp", "dNomEmi", "dNomEntFin", "dNomFanEmi", "dNomFanRec",
    "dNomPro", "dNomRec", "dNomRespDE", "dNomTit", "dNomTrans", "dNomVen", "dNombAg", "dNroIDVeh", "dNroMatVeh",
    "dNroMed", "dNroMotor", "dNroVuelo", "dNuDesp", "dNuDespImp", "dNuManif", "dNumComRet", "dNumControl",
    "dNumLote", "dNumPedi", "dNumPoliza", "dNumReg", "dNumRegEntCom", "dNumResCF", "dNumSegui", "dNumTrans",
    "dOrdCompra", "dOrdVta", "dPoliza", "dPuEmb", "dPuLleg", "dRSProTar", "dSerieNum", "dTelEmi", "dTelEnt",
    "dTelRec", "dTelSal", "dTiVehTras", "dUnidVig", "dVend", "iMotEmi",
};

// A binary search, so SEM_QUEBRA_DE_LINHA must stay sorted in plain byte order, where "c" names
// come before "d" and "i" names; an entry out of order can make lookups miss.
bool recusa_quebra_de_linha(std::string_view elemento) {
    return std::binary_search(std::begin(SEM_QUEBRA_DE_LINHA), std::end(SEM_QUEBRA_DE_LINHA), elemento);
}

// `texto` with each line break as one blank.
std::string sem_quebras(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size());
    // Every other character is copied unchanged, so the output is never longer than the input.
    for (std::size_t i = 0; i < texto.size(); ++i) {
        if (texto[i] == '\r' || texto[i] == '\n') {
            saida += ' ';
            // A CR followed by LF is one break: "a\r\nb\nc" becomes "a b c", while "a\r\rb"
            // becomes "a  b".
            if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
        } else {
            saida += texto[i];
        }
    }
    return saida;
}

// One tree being built: the builder, the whole record (conditions on
// document fields apply inside element records too) and the fixed values.
struct Montagem {
    // Every table write goes to this builder at its current position; adicionaElemento descends
    // into a new element and sobe goes back up.
    XmlMontador& montador;
    // Kept for the conditions that read document fields while an item, payment or other record is
    // written.
    const CamposEnvioPY& documento;
    const ValoresFixos& fixos;
    // The first value refused, with its key, element and rule; the tree is
    // then not used.
    std::string& recusado;
};

// The text's integer value as converte_atoi reads it.
bool inteiro_nao_zero(const char* texto) { return converte_atoi(texto) != 0; }

template <class R>
bool atende(const Montagem& m, const R& registro, const Elemento<R>& e, const char* valor) {
    // Decides for one row whether a value that is present is written; escreve has already left out
    // absent values.
    switch (e.condicao) {
        case Condicao::Preenchido:
        case Condicao::Sempre:
            return true;
        case Condicao::InteiroNaoZero:
            return inteiro_nao_zero(valor);
        case Condicao::DecimalPositivo:
            // The value is compared against a default-constructed DecimalGrande.
            return DecimalGrande(valor).maiorQue(DecimalGrande());
        case Condicao::NaoZero:
            // An exact text comparison, not a numeric one.
            return std::strcmp(valor, "0") != 0;
        case Condicao::ComIVA:
            // Reads the document, not `registro`, so the same rule holds inside item tables.
            return CampoTexto::igual(m.documento.CodTipoImpuesto, "1") ||
                   CampoTexto::igual(m.documento.CodTipoImpuesto, "5");
        case Condicao::MoedaEstrangeira:
            return !CampoTexto::igual(m.documento.CodMonedaOperacion, "PYG");
        case Condicao::CambioInformado:
            return CampoTexto::igual(m.documento.CodCondicionTipoCambio, "1") && inteiro_nao_zero(valor);
        case Condicao::ComCodigo:
            // Only the presence of the code counts here, not its value.
            return !CampoTexto::vazio(registro.*e.codigo);
        case Condicao::ComCodigoNaoZero:
            return inteiro_nao_zero(CampoTexto::valor(registro.*e.codigo));
    }
    // Reached only for a value outside the enum, and then nothing is written.
    return false;
}

template <class R>
void escreve(const Montagem& m, const R& registro, const Elemento<R>& e) {
    // Sempre rows never read `campo`, which is null for them.
    if (e.condicao == Condicao::Sempre) {
        m.montador.adicionaTexto(e.nome, (m.fixos.*e.fixo).c_str());
        return;
    }
    const Campo& c = registro.*e.campo;
    const char* valor = CampoTexto::valor(c);
    // A null value means the field is absent, so the element is left out without any check.
    if (valor == nullptr || !atende(m, registro, e, valor)) return;
    // Padded rows return here, before the rule and line-break steps.
    if (e.zeros > 0) {
        if (const std::optional<std::string> zeros = CampoTexto::formataZeros(c, e.zeros))
            m.montador.adicionaTexto(e.nome, *zeros);
        return;
    }
    const std::string_view texto(*c->texto());  // whole text, NUL included
    // Only elements with a row in REGRAS are checked; text goes straight to the line-break step.
    if (e.regra.valor != Valor::Texto) {
        if (std::optional<std::string> motivo = fora_da_regra(e.regra, texto)) {
            // Only the first refusal is kept; later ones still leave their element out but keep
            // that message.
            if (m.recusado.empty())
                m.recusado = std::string(e.chave) + " (" + e.nome + "): " + *motivo + ".";
            return;
        }
    }
    // Fields are short: one pass, without a search call per character.
    const bool quebra = std::any_of(texto.begin(), texto.end(), [](char c) { return c == '\n' || c == '\r'; });
    // Elements outside SEM_QUEBRA_DE_LINHA keep their line breaks as sent.
    if (quebra && recusa_quebra_de_linha(e.nome))
        m.montador.adicionaTexto(e.nome, std::string_view(sem_quebras(texto)));
    else
        m.montador.adicionaTexto(e.nome, texto);
}

// Writes the rows in table order, which is the schema order.
template <class R, std::size_t N>
void escreve(const Montagem& m, const R& registro, const Elemento<R> (&tabela)[N]) {
    for (const Elemento<R>& e : tabela) escreve(m, registro, e);
}

// A group holding the table's elements.
template <class R, std::size_t N>
void grupo(const Montagem& m, const char* nome, const R& registro, const Elemento<R> (&tabela)[N]) {
    // The group is opened even when none of its elements is written, so an all-empty record yields
    // an empty group.
    m.montador.adicionaElemento(nome);
    escreve(m, registro, tabela);
    m.montador.sobe();
}

// One group per element of a list, in list order; none for an absent list.
template <class R, std::size_t N>
void grupo_por_registro(const Montagem& m, const char* nome, const ListaRegistros<R>& lista,
                        const Elemento<R> (&tabela)[N]) {
    // An absent list writes nothing; an empty one writes nothing either, through the empty loop.
    if (!lista) return;
    for (const R& registro : *lista) grupo(m, nome, registro, tabela);
}

template <class R>
bool tem_elementos(const ListaRegistros<R>& lista) {
    return lista && !lista->empty();
}

}  // namespace

// Builds rDE into `montador` from the record, the "PY" configuration, id_ and campos_, with
// grupos_ choosing the optional groups. It returns false with no tree when the "PY" record is
// missing or the builder already holds a root, and false with causaErro_ set when a value breaks
// its rule.
bool DE::montaXMLSifen(RegistroEnvioPY& registro, XmlMontador& montador) {
    std::shared_ptr<configuracao_uf> uf = registroDe("PY");
    if (!uf) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "montaXMLSifen - registro PY inexistente");
        return false;
    }
    // Copied once: the economic activities and the fixed values below read from this copy.
    const DadosUF py = uf->dados();
    // "dDVEmi" is the check digit the CDC was made with (the fill step
    // refused a document whose digit differs from the record's).
    const ValoresFixos fixos{id_.digitoVerificador, campos_.dataEmissao, py.codSistemaFacturacion, "1",
                             id_.codigoSeguranca, campos_.ruc,
                             campos_.digitoVerificadorRuc.empty() ? py.numRucDigitoVerificadorEmisor
                                                                  : campos_.digitoVerificadorRuc};
    // Filled by escreve through Montagem, at most once, and read after the whole tree is built.
    std::string recusado;
    const Montagem m{montador, registro, fixos, recusado};
    const CamposEnvioPY& r = registro;
    XmlMontador& x = montador;

    // A builder that already holds a document cannot take a second root.
    if (x.adicionaElemento("rDE") != 1) return false;
    x.adicionaNamespace(sifen::NAMESPACE);
    x.adicionaAtributoNamespace("xsi", sifen::NAMESPACE_XSI, "schemaLocation", sifen::LOCALIZACAO_SCHEMA);
    escreve(m, r, RDE);

    x.adicionaElemento("DE");
    // The CDC from id_ becomes the DE's Id attribute.
    x.adicionaAtributo("Id", id_.cdc.c_str());
    escreve(m, r, DE_INICIO);
    grupo(m, "gOpeDE", r, G_OPE_DE);
    grupo(m, "gTimb", r, G_TIMB);

    // General data of the operation.
    x.adicionaElemento("gDatGralOpe");
    escreve(m, r, G_DAT_GRAL_OPE);
    // gOpeCom is a subgroup of gDatGralOpe; gOblAfe, when present, sits inside gOpeCom after its
    // elements.
    if (grupos_.gOpeCom) {
        x.adicionaElemento("gOpeCom");
        escreve(m, r, G_OPE_COM);
        if (!CampoTexto::vazio(r.CodigoObligacionAfectada)) grupo(m, "gOblAfe", r, G_OBL_AFE);
        x.sobe();
    }
    x.adicionaElemento("gEmis");
    escreve(m, r, G_EMIS);
    // One gActEco per activity of the "PY" record, in its order, written with adicionaTexto
    // directly rather than through a table; "cActEco" is written even when empty, "dDesActEco"
    // only when a description exists.
    for (const AtividadeEconomica& atividade : py.atividadesEconomicas) {
        x.adicionaElemento("gActEco");
        x.adicionaTexto("cActEco", atividade.codigo.c_str());
        if (atividade.descricao) x.adicionaTexto("dDesActEco", atividade.descricao->c_str());
        x.sobe();
    }
    if (grupos_.gRespDE) grupo(m, "gRespDE", r, G_RESP_DE);
    // Closes gEmis; the next sobe closes gDatGralOpe.
    x.sobe();
    grupo(m, "gDatRec", r, G_DAT_REC);
    x.sobe();

    // Data of the document type.
    x.adicionaElemento("gDtipDE");
    // gCamFE opens explicitly so that gCompPub can be nested after its elements.
    if (grupos_.gCamFE) {
        x.adicionaElemento("gCamFE");
        escreve(m, r, G_CAM_FE);
        if (grupos_.gCompPub) grupo(m, "gCompPub", r, G_COMP_PUB);
        x.sobe();
    }
    if (grupos_.gCamAE) grupo(m, "gCamAE", r, G_CAM_AE);
    if (grupos_.gCamNCDE) grupo(m, "gCamNCDE", r, G_CAM_NCDE);
    if (grupos_.gCamNRE) grupo(m, "gCamNRE", r, G_CAM_NRE);
    if (grupos_.gCamCond) {
        x.adicionaElemento("gCamCond");
        escreve(m, r, G_CAM_COND);
        // An absent list writes no gPaConEIni.
        if (r.listaPagoContado) {
            for (const RegistroPagoContado& pago : *r.listaPagoContado) {
                // verificaPagamento is called for each payment before its group is written.
                verificaPagamento(pago);
                x.adicionaElemento("gPaConEIni");
                escreve(m, pago, G_PA_CON_E_INI);
                if (grupos_.gPagTarCD) grupo(m, "gPagTarCD", pago, G_PAG_TAR_CD);
                if (grupos_.gPagCheq) grupo(m, "gPagCheq", pago, G_PAG_CHEQ);
                x.sobe();
            }
        }
        if (grupos_.gPagCred) {
            x.adicionaElemento("gPagCred");
            escreve(m, r, G_PAG_CRED);
            // Instalments go inside gPagCred, after its own elements.
            grupo_por_registro(m, "gCuotas", r.listaCuotas, G_CUOTAS);
            x.sobe();
        }
        x.sobe();
    }
    if (r.listaItens) {
        // Marks the first item, the only one that gets gVehNuevo; with no items, gVehNuevo is not
        // written at all.
        bool primeiro = true;
        for (const RegistroItem& item : *r.listaItens) {
            // verificaItem is called for each item before its group is written.
            verificaItem(item);
            x.adicionaElemento("gCamItem");
            escreve(m, item, G_CAM_ITEM);
            if (grupos_.gValorItem) {
                x.adicionaElemento("gValorItem");
                escreve(m, item, G_VALOR_ITEM);
                // gValorRestaItem is nested inside gValorItem, so it exists only when
                // grupos_.gValorItem is set.
                grupo(m, "gValorRestaItem", item, G_VALOR_RESTA_ITEM);
                x.sobe();
            }
            if (grupos_.gCamIVA && !CampoTexto::igual(r.CodTipoImpuesto, "2")) grupo(m, "gCamIVA", item, G_CAM_IVA);
            if (grupos_.gRasMerc) grupo(m, "gRasMerc", item, G_RAS_MERC);
            if (primeiro && grupos_.gVehNuevo) grupo(m, "gVehNuevo", r, G_VEH_NUEVO);
            x.sobe();
            // Cleared after the first item's group is closed, so later items skip gVehNuevo.
            primeiro = false;
        }
    }
    // gCamEsp exists only when at least one of the four sector flags is set, so no empty gCamEsp
    // is written.
    if (grupos_.gGrupEner || grupos_.gGrupSeg || grupos_.gGrupSup || grupos_.gGrupAdi) {
        x.adicionaElemento("gCamEsp");
        if (grupos_.gGrupEner) grupo(m, "gGrupEner", r, G_GRUP_ENER);
        if (grupos_.gGrupSeg) {
            x.adicionaElemento("gGrupSeg");
            escreve(m, r, G_GRUP_SEG);
            grupo_por_registro(m, "gGrupPolSeg", r.listaPolizas, G_GRUP_POL_SEG);
            x.sobe();
        }
        if (grupos_.gGrupSup) grupo(m, "gGrupSup", r, G_GRUP_SUP);
        if (grupos_.gGrupAdi) {
            x.adicionaElemento("gGrupAdi");
            escreve(m, r, G_GRUP_ADI_ANTES);
            // An absent list writes no due dates; the "after" table still follows.
            if (r.listaVencimientos)
                for (const RegistroVencimiento& v : *r.listaVencimientos) escreve(m, v, G_VENC_PAG);
            escreve(m, r, G_GRUP_ADI_DEPOIS);
            x.sobe();
        }
        x.sobe();
    }
    // gTransp opens explicitly because its subgroups follow its own elements inside it.
    if (grupos_.gTransp) {
        x.adicionaElemento("gTransp");
        escreve(m, r, G_TRANSP);
        if (grupos_.gCamSal) grupo(m, "gCamSal", r, G_CAM_SAL);
        // gCamEnt and gVehTras are per record, so a set flag with an absent list writes none.
        if (grupos_.gCamEnt) grupo_por_registro(m, "gCamEnt", r.listaEntregas, G_CAM_ENT);
        if (grupos_.gVehTras) grupo_por_registro(m, "gVehTras", r.listaVehiculos, G_VEH_TRAS);
        if (grupos_.gCamTrans) grupo(m, "gCamTrans", r, G_CAM_TRANS);
        x.sobe();
    }
    // Closes gDtipDE; gTotSub and gCamGen follow as its siblings inside DE.
    x.sobe();

    if (grupos_.gTotSub) grupo(m, "gTotSub", r, G_TOT_SUB);
    if (grupos_.gCamGen) {
        x.adicionaElemento("gCamGen");
        escreve(m, r, G_CAM_GEN);
        if (grupos_.gCamCarg) grupo(m, "gCamCarg", r, G_CAM_CARG);
        x.sobe();
    }
    // gCamDEAsoc is written only when the list holds at least one record, one group per record.
    if (tem_elementos(r.listaDocumentosAsociados))
        grupo_por_registro(m, "gCamDEAsoc", r.listaDocumentosAsociados, G_CAM_DE_ASOC);
    // The builder still holds the tree, with each refused element left out; the caller gets false
    // and causaErro_ names the first refusal.
    if (!recusado.empty()) {
        causaErro_ = std::move(recusado);
        return false;
    }
    return true;
}
