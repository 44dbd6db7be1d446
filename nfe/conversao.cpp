// Conversion of the caller's "Envio" XML into an NF-e 4.00 of model 65.
//
// Almost everything is a copy: each group is a table of rows {target,
// source, value when empty, value when absent} read by one engine. The
// few decisions (the ICMS group by CST/CSOSN, optional blocks guarded by a
// non-zero rate, fixed or computed values) are row kinds or small tables.
// Caller values are written as escaped text and never decoded again; only
// the QR element becomes a CDATA section.
#include "nfe/nfce.h"

#include "core/arquivos.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/texto.h"

#include <map>
#include <vector>
#include <span>

namespace {

// Reinterprets a C string as libxml2's xmlChar pointer, which is the type the CDATA call needs; no
// bytes are copied, so the text must outlive the call.
const xmlChar* X(const char* t) { return reinterpret_cast<const xmlChar*>(t); }

// Tells aplica how to treat one row. The block kinds write no element of their own: they run their
// `sub` rows against the same source node and at the same output level as the guard, so a block
// only decides whether its rows appear.
enum class Modo : std::uint8_t {
    Copia,      // target <- source, with the values for empty / absent
    Nt,         // a copy only while NT2020.005 is in force
    NaoZero,    // the caller's text when its value is not zero, else `seVazio` if given
    NaoZero2,   // with 2 decimals, only when not zero
    Existe2,    // with 2 decimals, when the caller's element exists
    Existe4,    // with 4 decimals, when the caller's element exists
    Fixo,       // target = the value in `seVazio`
    Calculado,  // target = a value the group computed (written even empty)
    Bloco,      // the rows of `sub` when the source (a guard) is not zero
    BlocoNt,    // the same, and only under NT2020.005
    SeExiste,   // the rows of `sub` when the guard element exists
    Sempre,     // the rows of `sub`
};

// One table row. `alvo` is the output element name and `fonte` the caller element looked up among
// the source node's children. `seVazio` has three uses: the fallback of Copia, the fallback of
// NaoZero, and the value itself for Fixo. `seAusente` is read only by Copia and `sub` only by the
// block kinds. The tables hold only string literals, which is why they can be constexpr.
struct Regra {
    Modo modo;
    const char* alvo;
    const char* fonte;
    const char* seVazio = nullptr;
    const char* seAusente = nullptr;
    std::span<const Regra> sub = {};
};

// Row builders: names say what a row does, so a target and its source
// cannot drift apart.
constexpr Regra C(const char* x) { return {Modo::Copia, x, x}; }
// For a caller name that differs from the target: C("tpNF", "tpNf") writes tpNF with the text of
// the caller's tpNf.
constexpr Regra C(const char* alvo, const char* fonte) { return {Modo::Copia, alvo, fonte}; }
// The same default covers both the empty and the absent case. CP("serie", "1") writes serie "1"
// when the caller's serie is missing or empty, and the caller's text otherwise. CP("cNF", "")
// writes an empty cNF even when the caller has none.
constexpr Regra CP(const char* x, const char* padrao) { return {Modo::Copia, x, x, padrao, padrao}; }
// Copy rows that aplica skips entirely while nt_ is false.
constexpr Regra NT(const char* x) { return {Modo::Nt, x, x}; }
constexpr Regra NZ(const char* x) { return {Modo::NaoZero, x, x}; }
// NZP("pBCOp", "0.00") writes the caller's pBCOp when it reads as non-zero, and "0.00" when it is
// zero or absent.
constexpr Regra NZP(const char* x, const char* padrao) { return {Modo::NaoZero, x, x, padrao}; }
// Writes the value again through DecimalFixo::formata(2), and only when nao_zero holds; a zero or
// missing value writes nothing.
constexpr Regra NZ2(const char* alvo, const char* fonte) { return {Modo::NaoZero2, alvo, fonte}; }
constexpr Regra E2(const char* x) { return {Modo::Existe2, x, x}; }
constexpr Regra E4(const char* x) { return {Modo::Existe4, x, x}; }
// The fixed text rides in `seVazio` and `fonte` stays null, so the caller's document is never read
// for this row.
constexpr Regra FIXO(const char* alvo, const char* valor) { return {Modo::Fixo, alvo, nullptr, valor}; }
// The value comes from calculados_ under the target name, which converte must fill before aplica
// reaches the row.
constexpr Regra CALC(const char* alvo) { return {Modo::Calculado, alvo, nullptr}; }
// The guard's name goes in `fonte`. aplica reads it, and the sub rows run only when it reads as
// non-zero.
constexpr Regra SE(const char* guarda, std::span<const Regra> sub) { return {Modo::Bloco, nullptr, guarda, nullptr, nullptr, sub}; }
constexpr Regra SENT(const char* guarda, std::span<const Regra> sub) { return {Modo::BlocoNt, nullptr, guarda, nullptr, nullptr, sub}; }
// The sub rows run when the guard element exists at all, even when it is empty or zero.
constexpr Regra SEEXISTE(const char* guarda, std::span<const Regra> sub) { return {Modo::SeExiste, nullptr, guarda, nullptr, nullptr, sub}; }
// Wraps a shared list so that it can sit as one entry in several tables, as BASE_ST and EFETIVOS
// do.
constexpr Regra B(std::span<const Regra> sub) { return {Modo::Sempre, nullptr, nullptr, nullptr, nullptr, sub}; }

// ------------------------------------------------------------ tables

constexpr Regra IDE_INICIO[] = {C("cUF"), CP("cNF", ""), C("natOp"), FIXO("mod", "65"), CP("serie", "1"), CP("nNF", "1"),
                                CALC("dhEmi"), C("dhSaiEnt"), C("tpNF", "tpNf"), C("idDest"), C("cMunFG", "cMunFg"),
                                CALC("tpImp"), CALC("tpEmis"), FIXO("cDV", "0"), C("tpAmb"), C("finNFe"),
                                C("indFinal"), CALC("indPres"), C("indIntermed"), FIXO("procEmi", "0"), CALC("verProc")};

// Read from the caller's enderEmit node; targets and sources share their names.
constexpr Regra ENDERECO_EMIT[] = {C("xLgr"), C("nro"),  C("xCpl"),  C("xBairro"), C("cMun"), C("xMun"),
                                   C("UF"),   C("CEP"), C("cPais"), C("xPais"),   C("fone")};
// Written after enderEmit and read from emit itself. The table's order is the output order, ending
// with CRT.
constexpr Regra EMIT_FIM[] = {C("IE"), C("IEST"), C("IM"), C("CNAE"), C("CRT")};

// The dest address fields carry a "_dest" suffix on the caller side, so C("cMun", "cMun_dest")
// writes cMun.
constexpr Regra ENDERECO_DEST[] = {C("xLgr", "xLgr_dest"),     C("nro", "nro_dest"),   C("xCpl", "xCpl_dest"),
                                   C("xBairro", "xBairro_dest"), C("cMun", "cMun_dest"), C("xMun", "xMun_dest"),
                                   C("UF", "UF_dest"),         C("CEP", "CEP_dest"),   C("cPais", "cPais_dest"),
                                   C("xPais", "xPais_dest"),   C("fone", "fone_dest")};
// ISUF is the only row here that is read without the suffix.
constexpr Regra DEST_FIM[] = {C("indIEDest"), C("IE", "IE_dest"), C("ISUF"), C("IM", "IM_dest")};

// Places: the same fields with a suffix per place.
#define LOCAL(suf)                                                                                              \
    {                                                                                                           \
        C("xNome", "xNome" suf), C("xLgr", "xLgr" suf), C("nro", "nro" suf), C("xCpl", "xCpl" suf),             \
            C("xBairro", "xBairro" suf), C("cMun", "cMun" suf), C("xMun", "xMun" suf), C("UF", "UF" suf),       \
            C("CEP", "CEP" suf), C("cPais", "cPais" suf), C("xPais", "xPais" suf), C("fone", "fone" suf),       \
            C("email", "email" suf), C("IE", "IE" suf)                                                          \
    }
// Expanded from LOCAL: xNome comes from xNome_ret, and so on. CNPJ/CPF are written by converte
// before these rows.
constexpr Regra RETIRADA[] = LOCAL("_ret");
// The same field list as retirada, read with the "_entr" suffix.
constexpr Regra ENTREGA[] = LOCAL("_entr");
#undef LOCAL

// Output order follows the table. cEAN is always written, empty when the caller has none, and
// cBarra/cBarraTrib appear only under nt_. vFrete, vSeg, vDesc and vOutro are written only when
// non-zero, formatted to 2 decimals; vOutro is read from vOutro_item.
constexpr Regra PROD[] = {C("cProd"),      CP("cEAN", ""),    NT("cBarra"),  C("xProd"),     C("NCM"),
                          C("CEST"),       C("cBenef"),       C("EXTIPI"),   C("CFOP"),      C("uCom", "uCOM"),
                          C("qCom", "qCOM"), C("vUnCom"),     C("vProd"),    C("cEANTrib"),  NT("cBarraTrib"),
                          C("uTrib"),      C("qTrib"),        C("vUnTrib"),  NZ2("vFrete", "vFrete"),
                          NZ2("vSeg", "vSeg"), NZ2("vDesc", "vDesc"), NZ2("vOutro", "vOutro_item"), C("indTot"),
                          C("xPed", "xPed_item"), C("nItemPed"), C("nFCI"), C("nRECOPI")};
// Read from the item's comb node. UFCons comes from the lower-case UFcons.
constexpr Regra COMB[] = {C("cProdANP"), C("descANP"), C("qTemp"), C("UFCons", "UFcons")};
// vCIDE is reformatted to 2 decimals whenever the element exists, zero included.
constexpr Regra CIDE[] = {C("qBCProd", "qBCprod"), C("vAliqProd"), E2("vCIDE")};
// Output names vEncIni/vEncFin come from the caller's vEncerranteIni/vEncerranteFim.
constexpr Regra ENCERRANTE[] = {C("nBico"), C("nBomba"), C("nTanque"), C("vEncIni", "vEncerranteIni"),
                                C("vEncFin", "vEncerranteFim")};

// ICMS blocks.
constexpr Regra FCP_ITENS[] = {C("vBCFCP"), C("pFCP"), C("vFCP")};
// Rows of the FCPST block, which run only when pFCPST reads as non-zero.
constexpr Regra FCPST_ITENS[] = {C("vBCFCPST"), C("pFCPST"), C("vFCPST")};
// Rows of FCPSTRET, guarded by pFCPSTRet.
constexpr Regra FCPSTRET_ITENS[] = {C("vBCFCPSTRet"), C("pFCPSTRet"), C("vFCPSTRet")};
// Shared by several ICMS groups. pMVAST and pRedBCST appear only when non-zero, and vICMSST is
// read from vICMSST_icms.
constexpr Regra BASE_ST_ITENS[] = {C("modBCST"), NZ("pMVAST"), NZ("pRedBCST"), C("vBCST"), C("pICMSST"),
                                   C("vICMSST", "vICMSST_icms")};
// Each row is written when present, zero included: the percentages with 4 decimals and the values
// with 2.
constexpr Regra EFETIVOS_ITENS[] = {E4("pRedBCEfet"), E2("vBCEfet"), E4("pICMSEfet"), E2("vICMSEfet")};
// Reached only through LIBERACAO_NT, so it needs both nt_ and a non-zero vICMSSTDeson.
constexpr Regra LIBERACAO_ITENS[] = {C("vICMSSTDeson"), C("motDesICMSST")};
// ICMS00's FCP rows, which have no vBCFCP, unlike FCP_ITENS.
constexpr Regra FCP00_ITENS[] = {C("pFCP"), C("vFCP")};
// Guarded by pST in ICMS60 and ICMSSN500: a pST of zero or none drops all four rows.
constexpr Regra ST60_ITENS[] = {C("vBCSTRet"), C("pST"), C("vICMSSubstituto"), C("vICMSSTRet")};
// Every row is NT, so the unconditional B wrapper writes nothing while nt_ is false.
constexpr Regra DIF51_ITENS[] = {NT("pFCPDif"), NT("vFCPDif"), NT("vFCPEfet")};

// Example: a pFCP of "2.00" writes vBCFCP, pFCP and vFCP; a pFCP of "0" or none writes none of
// them.
constexpr Regra FCP = SE("pFCP", FCP_ITENS);
constexpr Regra FCPST = SE("pFCPST", FCPST_ITENS);
constexpr Regra FCPSTRET = SE("pFCPSTRet", FCPSTRET_ITENS);
// Unconditional: the ST base rows are written whenever the group is chosen, each row with its own
// rule.
constexpr Regra BASE_ST = B(BASE_ST_ITENS);
constexpr Regra EFETIVOS = B(EFETIVOS_ITENS);
// The double gate: nt_ first, then the vICMSSTDeson guard.
constexpr Regra LIBERACAO_NT = SENT("vICMSSTDeson", LIBERACAO_ITENS);
// Most ICMS groups read vICMS from the caller's vICMS_icms.
constexpr Regra VICMS = C("vICMS", "vICMS_icms");
// The Simples Nacional groups write CSOSN from the caller's CST element, the same text that
// escolhe_icms matched.
constexpr Regra CSOSN = C("CSOSN", "CST");

// CST is fixed to "00", so a caller CST of "0", which the "00|0" selection row also accepts, comes
// out as "00".
constexpr Regra ICMS00[] = {C("orig"), FIXO("CST", "00"), C("modBC"), C("vBC"), C("pICMS"), VICMS, SE("pFCP", FCP00_ITENS)};
constexpr Regra ICMS20[] = {C("orig"), C("CST"), C("modBC"), C("pRedBC"), C("vBC"), C("pICMS"), VICMS, FCP,
                            C("vICMSDeson"), C("motDesICMS")};
// No vBC or pICMS of its own: only the ST base, FCPST and the desoneration rows.
constexpr Regra ICMS30[] = {C("orig"), C("CST"), BASE_ST, FCPST, C("vICMSDeson"), C("motDesICMS")};
constexpr Regra ICMS51[] = {C("orig"), C("CST"), C("modBC"), C("pRedBC"), C("vBC"), C("pICMS"), C("vICMSOp"), C("pDif"),
                            C("vICMSDif"), VICMS, FCP, B(DIF51_ITENS)};
// Adds LIBERACAO_NT at the end, after the desoneration rows.
constexpr Regra ICMS70[] = {C("orig"), C("CST"), C("modBC"), C("pRedBC"), C("vBC"), C("pICMS"), VICMS, FCP, BASE_ST, FCPST,
                            C("vICMSDeson"), C("motDesICMS"), LIBERACAO_NT};
// Chosen for CST 10 or 90 with UFST present. pBCOp falls back to "0.00" when it is zero or absent.
constexpr Regra ICMSPART[] = {C("orig"), C("CST"), C("modBC"), C("vBC"), NZ("pRedBC"), C("pICMS"), VICMS, BASE_ST, FCPST,
                              NZP("pBCOp", "0.00"), C("UFST")};
// CST 10 without UFST.
constexpr Regra ICMS10[] = {C("orig"), C("CST"), C("modBC"), C("vBC"), C("pICMS"), VICMS, FCP, BASE_ST, FCPST, LIBERACAO_NT};
// CST 90 without UFST: like ICMS10, but pRedBC is written when non-zero and the desoneration rows
// are added.
constexpr Regra ICMS90[] = {C("orig"), C("CST"), C("modBC"), C("vBC"), NZ("pRedBC"), C("pICMS"), VICMS, FCP, BASE_ST, FCPST,
                            C("vICMSDeson"), C("motDesICMS"), LIBERACAO_NT};
// Chosen for CST 41 or 60 when vBCSTDest exists. vICMSSTDest is read from vICMSSTDest_icms.
constexpr Regra ICMSST[] = {C("orig"), C("CST"), C("vBCSTRet"), C("pST"), C("vICMSSubstituto"), C("vICMSSTRet"), FCPSTRET,
                            C("vBCSTDest"), C("vICMSSTDest", "vICMSSTDest_icms"), EFETIVOS};
// Used for CST 40 and 50 always, and for 41 without vBCSTDest.
constexpr Regra ICMS40[] = {C("orig"), C("CST"), C("vICMSDeson"), C("motDesICMS")};
// CST 60 without vBCSTDest.
constexpr Regra ICMS60[] = {C("orig"), C("CST"), SE("pST", ST60_ITENS), FCPSTRET, EFETIVOS};
constexpr Regra ICMSSN101[] = {C("orig"), CSOSN, C("pCredSN"), C("vCredICMSSN")};
constexpr Regra ICMSSN102[] = {C("orig"), CSOSN};
// Writes its ST rows inline, not through BASE_ST: pMVAST and pRedBCST go through NZ2, so they are
// reformatted to 2 decimals.
constexpr Regra ICMSSN201[] = {C("orig"), CSOSN, C("modBCST"), NZ2("pMVAST", "pMVAST"), NZ2("pRedBCST", "pRedBCST"),
                               C("vBCST"), C("pICMSST"), C("vICMSST", "vICMSST_icms"), FCPST, C("pCredSN"),
                               C("vCredICMSSN")};
// CSOSN 202 and 203.
constexpr Regra ICMSSN202[] = {C("orig"), CSOSN, BASE_ST, FCPST};
// Same row layout as ICMS60, under a CSOSN.
constexpr Regra ICMSSN500[] = {C("orig"), CSOSN, SE("pST", ST60_ITENS), FCPSTRET, EFETIVOS};
// CSOSN 900 carries both the regular ICMS rows and the credit rows.
constexpr Regra ICMSSN900[] = {C("orig"), CSOSN, C("modBC"), C("vBC"), NZ("pRedBC"), C("pICMS"), VICMS, BASE_ST, FCPST,
                               C("pCredSN"), C("vCredICMSSN")};

// The ICMS group by CST/CSOSN: the first row that matches wins.
enum class Condicao : std::uint8_t { Sempre, ComUFST, SemUFST, ComVBCSTDest, SemVBCSTDest, SimplesNacional };
// One candidate for the ICMS group: a set of codes, an extra condition, the output group name and
// its rows.
struct EscolhaICMS {
    const char* codigos;  // "|"-separated
    Condicao condicao;
    // Name of the element written inside ICMS; grupo_icms also returns it.
    const char* grupo;
    std::span<const Regra> regras;
};
// Order matters, because escolhe_icms returns the first match. For CST "10" with UFST the "10|90"
// row gives ICMSPart; without UFST that row fails and "10" SemUFST gives ICMS10. For "41" with
// vBCSTDest the result is ICMSST, and without it the "41" row gives ICMS40.
constexpr EscolhaICMS ESCOLHA_ICMS[] = {
    {"00|0", Condicao::Sempre, "ICMS00", ICMS00},
    {"20", Condicao::Sempre, "ICMS20", ICMS20},
    {"30", Condicao::Sempre, "ICMS30", ICMS30},
    {"51", Condicao::Sempre, "ICMS51", ICMS51},
    {"70", Condicao::Sempre, "ICMS70", ICMS70},
    {"10|90", Condicao::ComUFST, "ICMSPart", ICMSPART},
    {"10", Condicao::SemUFST, "ICMS10", ICMS10},
    {"90", Condicao::SemUFST, "ICMS90", ICMS90},
    // The layout's ICMSST group is for CST 41 and 60 only: with 40 and 50 a
    // destination ST base has no place, and the item is an ICMS40.
    {"41|60", Condicao::ComVBCSTDest, "ICMSST", ICMSST},
    {"40|50", Condicao::Sempre, "ICMS40", ICMS40},
    {"41", Condicao::SemVBCSTDest, "ICMS40", ICMS40},
    {"60", Condicao::SemVBCSTDest, "ICMS60", ICMS60},
    {"101", Condicao::SimplesNacional, "ICMSSN101", ICMSSN101},
    {"102|103|300|400", Condicao::SimplesNacional, "ICMSSN102", ICMSSN102},
    {"201", Condicao::SimplesNacional, "ICMSSN201", ICMSSN201},
    {"202|203", Condicao::SimplesNacional, "ICMSSN202", ICMSSN202},
    {"500", Condicao::SimplesNacional, "ICMSSN500", ICMSSN500},
    {"900", Condicao::SimplesNacional, "ICMSSN900", ICMSSN900},
};

// Splits the list on "|" and looks for an exact match: "0" matches "00|0", but "000" matches
// nothing there.
bool lista_tem(std::string_view lista, std::string_view codigo) {
    for (const std::string& c : divide_texto(lista, "|"))
        if (c == codigo) return true;
    return false;
}

// Scans ESCOLHA_ICMS in order. The pointer it returns is to a static table row, so it stays valid
// after the call.
const EscolhaICMS* escolhe_icms(std::string_view cst, std::int32_t crt, bool ufst, bool vbcstdest) {
    for (const EscolhaICMS& e : ESCOLHA_ICMS) {
        // Rows whose code list lacks this CST are skipped before their condition is tested.
        if (!lista_tem(e.codigos, cst)) continue;
        bool ok = false;
        switch (e.condicao) {
            case Condicao::Sempre: ok = true; break;
            case Condicao::ComUFST: ok = ufst; break;
            case Condicao::SemUFST: ok = !ufst; break;
            case Condicao::ComVBCSTDest: ok = vbcstdest; break;
            case Condicao::SemVBCSTDest: ok = !vbcstdest; break;
            // CSOSN codes belong to the Simples Nacional regimes: CRT 1 and
            // CRT 4 (MEI); the others use CST.
            case Condicao::SimplesNacional: ok = crt == 1 || crt == 4; break;
        }
        // When the condition fails the scan goes on, so a later row for the same code can still
        // match.
        if (ok) return &e;
        // A CST that needed the other UFST / vBCSTDest answer matches nothing
        // further in its own test; CSOSN rows still apply.
    }
    // No row matched, for example CSOSN "102" with CRT 3, or an unlisted CST.
    return nullptr;
}

// itens inserts vISSRet between these rows and ISSQN_FIM when indISSRet reads as 1.
constexpr Regra ISSQN[] = {C("vBC", "vBC_issqn"), C("vAliq"), C("vISSQN"), C("cMunFG", "cMunFg_issqn"), C("cListServ"),
                           C("vDeducao"), C("vOutro", "vOutro_issqn"), C("vDescIncond"), C("vDescCond")};
// Read from the same ISSQN node. cMun and cPais come from their "_issqn" variants.
constexpr Regra ISSQN_FIM[] = {C("indISS"), C("cServico"), C("cMun", "cMun_issqn"), C("cPais", "cPais_issqn"),
                               C("nProcesso"), C("indIncentivo")};

// clEnq left the layout before 4.00: a caller's clEnq is not copied.
constexpr Regra IPI_INICIO[] = {C("CNPJProd"), C("cSelo"), C("qSelo"), C("cEnq")};
// Written only for CSTs 00, 49, 50 and 99, inside IPITrib after its CST.
constexpr Regra IPI_TRIB[] = {C("vBC", "vBC_IPI"), C("pIPI"), C("qUnid", "qUnid_IPI"), C("vUnid", "vUnid_IPI"), C("vIPI")};

// PIS and COFINS by CST.
struct Contribuicao {
    const char* grupo;      // "PIS" / "COFINS"
    const char* cst;        // the caller's CST element
    // Row lists chosen by CST in contribuicao: Aliq for 01/02, Qtde for 03, and either or both of
    // the two Outr lists for the remaining codes.
    std::span<const Regra> aliq, qtde, outrAliq, outrQtde;
    const char* guardaAliq; // pPIS / pCOFINS
    const char* guardaQtde; // vPIS / vCOFINS
};
// vBC is read from vBC_pis. pPIS and vPIS share their names.
constexpr Regra PIS_ALIQ[] = {C("vBC", "vBC_pis"), C("pPIS"), C("vPIS")};
// Also used as PIS's outrQtde, so the Outr group's quantity rows include vPIS.
constexpr Regra PIS_QTDE[] = {C("qBCProd", "qBCprod_pis"), C("vAliqProd", "vAliqProd_pis"), C("vPIS")};
constexpr Regra PIS_OUTR_ALIQ[] = {C("vBC", "vBC_pis"), C("pPIS")};
constexpr Regra COFINS_ALIQ[] = {C("vBC", "vBC_cofins"), C("pCOFINS"), C("vCOFINS")};
constexpr Regra COFINS_QTDE[] = {C("qBCProd", "qBCProd_cofins"), C("vAliqProd", "vAliqProd_cofins"), C("vCOFINS")};
constexpr Regra COFINS_OUTR_ALIQ[] = {C("vBC", "vBC_cofins"), C("pCOFINS")};
// guardaAliq is pPIS and guardaQtde is vPIS. In PISOutr, a present pPIS adds vBC and pPIS, and a
// present vPIS adds the quantity rows.
constexpr Contribuicao PIS{"PIS", "CST_pis", PIS_ALIQ, PIS_QTDE, PIS_OUTR_ALIQ, PIS_QTDE, "pPIS", "vPIS"};
// The COFINS counterpart, with the COFINS element names and guards.
constexpr Contribuicao COFINS{"COFINS", "CST_cofins", COFINS_ALIQ, COFINS_QTDE, COFINS_OUTR_ALIQ, COFINS_QTDE,
                              "pCOFINS", "vCOFINS"};

// Each name X is read from X_ttlnfe and written in this order, as "0.00" when the caller's element
// is absent.
constexpr const char* ICMSTOT_TTLNFE[] = {"vBC", "vICMS", "vICMSDeson", "vFCP", "vBCST", "vST", "vFCPST", "vFCPSTRet",
                                          "vProd", "vFrete", "vSeg", "vDesc", "vII", "vIPI", "vIPIDevol", "vPIS",
                                          "vCOFINS"};
// The rest of ISSQNtot, after the values totais writes by hand; most sources carry the
// "_servttlnfe" suffix.
constexpr Regra ISSQNTOT_FIM[] = {C("dCompet"), C("vDeducao", "vDeducao_servttlnfe"), C("vOutro", "vOutro_servttlnfe"),
                                  C("vDescIncond", "vDescIncond_servttlnfe"), C("vDescCond", "vDescCond_servttlnfe"),
                                  C("vISSRet", "vISSRet_servttlnfe"), C("cRegTrib")};

// xEnder is read without a suffix; the other carrier fields use "_transp".
constexpr Regra TRANSPORTA[] = {C("CNPJ", "CNPJ_transp"), C("CPF", "CPF_transp"), C("xNome", "xNome_transp"),
                                C("IE", "IE_transp"),     C("xEnder"),            C("xMun", "xMun_transp"),
                                C("UF", "UF_transp")};
// Read from the caller's retTransp node; vServ, CFOP and cMunFG use "_transp" sources.
constexpr Regra RET_TRANSP[] = {C("vServ", "vServ_transp"), C("vBCRet"), C("pICMSRet"), C("vICMSRet"),
                                C("CFOP", "CFOP_transp"), C("cMunFG", "cMunFG_transp")};
// placa and RNTC keep their names; UF comes from UF_veictransp.
constexpr Regra VEICULO[] = {C("placa"), C("UF", "UF_veictransp"), C("RNTC")};
// Applied once per reboqueItem, with the "_rebtransp" sources.
constexpr Regra REBOQUE[] = {C("placa", "placa_rebtransp"), C("UF", "UF_rebtransp"), C("RNTC", "RNTC_rebtransp")};
// Read from transp itself, and only when there is no veicTransp.
constexpr Regra VAGAO_BALSA[] = {C("vagao"), C("balsa")};
// pesoL and pesoB come from their "_transp" variants.
constexpr Regra VOLUME[] = {C("qVol"), C("esp"), C("marca"), C("nVol"), C("pesoL", "pesoL_transp"), C("pesoB", "pesoB_transp")};
// vDesc comes from vDesc_cob.
constexpr Regra FATURA[] = {C("nFat"), C("vOrig"), C("vDesc", "vDesc_cob"), C("vLiq")};
// One detPag per pagItem; indPag comes from indPag_pag.
constexpr Regra DET_PAG[] = {C("indPag", "indPag_pag"), C("tPag"), C("xPag"), C("vPag")};
// tpIntegra is read from the caller's tipoIntegracao.
constexpr Regra CARTAO[] = {C("tpIntegra", "tipoIntegracao"), C("CNPJ", "CNPJ_card"), C("tBand"), C("cAut")};
// Copied one to one from RespTecnico, after its CNPJ.
constexpr Regra RESP_TEC[] = {C("xContato"), C("email"), C("fone"), C("idCSRT"), C("hashCSRT")};

// Labels of the fuel observations in infCpl.
struct RotuloObs {
    // A prefix of the caller's xCampo: "nBico1" starts with "nBico" and gets the "Bico" label.
    const char* prefixo;
    const char* rotulo;
};
// Scanned in order, and the first prefix that matches gives the label; an xCampo that matches none
// keeps its own text.
constexpr RotuloObs ROTULOS_OBS[] = {
    {"nBico", "Bico"}, {"nBomba", "Bomba"}, {"nTanque", "Tanque"}, {"vEncIni", "Enc. inicial"}, {"vEncFim", "Enc. final"},
};

// ------------------------------------------------------------ engine

using nfe_xml::conteudo;

// Absent text counts as zero. Otherwise the text goes through DecimalFixo::leTexto, and the value
// is non-zero when that result is not 0.
bool nao_zero(const std::optional<std::string>& t) {
    if (!t) return false;
    DecimalFixo d;
    return d.leTexto(std::string_view(*t)) != 0;
}

// The elements of a document that have no namespace, by name in document
// order. Paths "//a/b/c" (any element a, its children b, their children c)
// are read from it: one walk of the tree instead of an XPath evaluation
// over the whole document for every lookup. Like XPath without prefixes,
// it sees only elements without a namespace.
class IndiceElementos {
public:
    // A null document or a missing root leaves the index empty, so every lookup then yields
    // nothing.
    explicit IndiceElementos(xmlDocPtr documento) {
        xmlNodePtr raiz = documento != nullptr ? xmlDocGetRootElement(documento) : nullptr;
        // Iterative preorder: document order, and no recursion depth to
        // worry about whatever the caller's nesting.
        for (xmlNodePtr n = raiz; n != nullptr;) {
            // An element with a namespace is not indexed, but its children are still visited,
            // because the descent below does not test the namespace.
            if (n->type == XML_ELEMENT_NODE && n->ns == nullptr && n->name != nullptr)
                porNome_[reinterpret_cast<const char*>(n->name)].push_back(n);
            // Descends first, which keeps document order.
            if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
                n = n->children;
                continue;
            }
            while (n != nullptr && n != raiz && n->next == nullptr) n = n->parent;
            // Reaching the root (or null) ends the walk; otherwise the walk goes on to the next
            // sibling.
            n = (n == nullptr || n == raiz) ? nullptr : n->next;
        }
    }

    // The first step may be any indexed element; each later step keeps only the direct element
    // children with that exact name. "//Envio/det/detItem" gives every Envio element, then their
    // det children, then their detItem children, in parent-then-child order. A path without "//"
    // is read the same way.
    std::vector<xmlNodePtr> seleciona(std::string_view caminho) const {
        std::vector<xmlNodePtr> nos;
        const std::vector<std::string> passos = divide_texto(caminho.substr(caminho.starts_with("//") ? 2 : 0), "/");
        // An empty path selects nothing.
        if (passos.empty()) return nos;
        auto i = porNome_.find(passos[0]);
        if (i == porNome_.end()) return nos;
        nos = i->second;
        // Stops as soon as a step leaves no nodes.
        for (std::size_t p = 1; p < passos.size() && !nos.empty(); ++p) {
            std::vector<xmlNodePtr> proximos;
            for (xmlNodePtr pai : nos)
                for (xmlNodePtr f = pai->children; f != nullptr; f = f->next)
                    if (f->type == XML_ELEMENT_NODE && f->ns == nullptr && f->name != nullptr &&
                        passos[p] == reinterpret_cast<const char*>(f->name))
                        proximos.push_back(f);
            nos = std::move(proximos);
        }
        return nos;
    }
    // The first node of seleciona, or null when nothing matches.
    xmlNodePtr primeiro(std::string_view caminho) const {
        std::vector<xmlNodePtr> nos = seleciona(caminho);
        return nos.empty() ? nullptr : nos.front();
    }

private:
    // Keyed by element name with the transparent comparator. The pointers belong to envio's
    // document, so they are valid only while it is alive and unchanged.
    std::map<std::string, std::vector<xmlNodePtr>, std::less<>> porNome_;
};

// Used once: construct it, call converte, then take the tree with entregaArvore. converte sets nt_
// and calculados_ before the ide rows and crt_ before itens, because aplica and icms read them.
class Conversor {
public:
    // The index is built here from envio's document, so later changes to that document are not
    // seen through indice_.
    Conversor(DocumentoXML& envio, std::uint32_t tipoEmissao)
        : envio_(envio), indice_(envio.documento()), tipoEmissao_(tipoEmissao) {}

    std::optional<std::string> converte();
    // The tree of the text converte() gave (parsing that text gives an equal one).
    DocumentoXmlPtr entregaArvore() { return std::move(arvore_); }

private:
    // Text below a source node (busca_elemento_xml from its first child).
    static std::optional<std::string> le(xmlNodePtr fonte, const char* nome) {
        // A null source or name gives nullopt, as if the element were absent.
        if (fonte == nullptr || nome == nullptr) return std::nullopt;
        return pega_texto_elemento_xml(fonte->children, nome);
    }
    // The text "//a/b" selects: an element's text, or (when its first
    // child is an element) what the XPath reader gives for it.
    std::optional<std::string> valor(const char* expressao) {
        // The first indexed match, so "//ide/cUF" reads the first ide's cUF in the document.
        xmlNodePtr no = indice_.primeiro(expressao);
        if (no == nullptr) return std::nullopt;
        // When the node starts with an element child, the path goes to envio_.pegaValor as an
        // argument of "%s", so a "%" in the path is never read as a format.
        if (no->children != nullptr && no->children->type == XML_ELEMENT_NODE) {
            const char* v = envio_.pegaValor("%s", expressao);
            return v ? std::optional<std::string>(v) : std::nullopt;
        }
        // Otherwise the node's own text.
        return conteudo(no);
    }
    xmlNodePtr acha(const char* expressao) const { return indice_.primeiro(expressao); }
    // An escaped text child of the current element.
    void escreve(const char* nome, std::string_view texto) { nfe_xml::novo_filho(m_.noAtual(), nome, texto); }
    void escreveSeHa(const char* nome, const std::optional<std::string>& texto) {
        if (texto) escreve(nome, *texto);
    }
    // Every node the expression selects, in document order: repeated items
    // are read in one pass (a lookup per position would make the
    // conversion quadratic in the number of items).
    std::vector<xmlNodePtr> lista(const char* expressao) const { return indice_.seleciona(expressao); }
    // Element children of a node with that name, in order.
    static std::vector<xmlNodePtr> filhos(xmlNodePtr pai, const char* nome) {
        // A null parent gives an empty list.
        std::vector<xmlNodePtr> nos;
        for (xmlNodePtr f = pai != nullptr ? pai->children : nullptr; f != nullptr; f = f->next)
            if (nfe_xml::eh_elemento(f, nome)) nos.push_back(f);
        return nos;
    }
    // Each abre in this file is paired with a fecha; the pairs set the nesting, and an unmatched
    // call would nest every later element wrongly.
    void abre(const char* nome) { m_.adicionaElemento(nome); }
    void fecha() { m_.sobe(); }
    void aplica(xmlNodePtr fonte, std::span<const Regra> regras);
    void itens();
    void icms(xmlNodePtr fonte);
    void ipi(xmlNodePtr fonte);
    void contribuicao(xmlNodePtr imposto, const Contribuicao& c);
    void totais();
    void transporte();
    void pagamento();
    void adicionais();
    void assinatura();

    // Held by reference: the caller's document must outlive the converter.
    DocumentoXML& envio_;
    IndiceElementos indice_;
    XmlMontador m_;
    std::uint32_t tipoEmissao_;
    // Set from emit's CRT in converte before itens, where icms passes it to escolhe_icms.
    std::int32_t crt_ = 0;
    // Read once at the start of converte, so every NT row and NT block in one conversion sees the
    // same answer.
    bool nt_ = false;
    // Values that the CALC rows write, keyed by their target name.
    std::map<std::string, std::string, std::less<>> calculados_;
    // Empty until converte produces text; entregaArvore moves it out.
    DocumentoXmlPtr arvore_;
};

// Rows are written in table order, so a table's order is the output order. Block kinds recurse
// with the same source node.
void Conversor::aplica(xmlNodePtr fonte, std::span<const Regra> regras) {
    for (const Regra& r : regras) {
        switch (r.modo) {
            case Modo::Nt:
                if (!nt_) break;
                [[fallthrough]];
            // Three outcomes. Non-empty text is copied. Empty text writes `seVazio` if given. An
            // absent element writes `seAusente` if given. C("xCpl") with an empty xCpl writes
            // nothing; CP("serie", "1") with `<serie/>` writes "1".
            case Modo::Copia: {
                xmlNodePtr e = fonte ? busca_elemento_xml(fonte->children, r.fonte) : nullptr;
                std::optional<std::string> t = conteudo(e);
                if (t && !t->empty()) escreve(r.alvo, *t);
                else if (t && r.seVazio) escreve(r.alvo, r.seVazio);
                else if (!t && r.seAusente) escreve(r.alvo, r.seAusente);
                break;
            }
            // A zero or absent value writes `seVazio` when the row has one, and nothing otherwise.
            case Modo::NaoZero: {
                auto t = le(fonte, r.fonte);
                if (nao_zero(t)) escreve(r.alvo, *t);
                else if (r.seVazio) escreve(r.alvo, r.seVazio);
                break;
            }
            case Modo::NaoZero2: {
                auto t = le(fonte, r.fonte);
                // Parses the caller's text and writes it again with 2 decimals.
                if (nao_zero(t)) escreve(r.alvo, DecimalFixo(*t).formata(2));
                break;
            }
            case Modo::Existe2:
            case Modo::Existe4:
                // Existence is all that is tested: a present "0" is still written, as 0 with 2 or
                // 4 decimals.
                if (auto t = le(fonte, r.fonte)) escreve(r.alvo, DecimalFixo(*t).formata(r.modo == Modo::Existe2 ? 2 : 4));
                break;
            case Modo::Fixo: escreve(r.alvo, r.seVazio); break;
            // A key that converte never set writes an empty element, not nothing.
            case Modo::Calculado: {
                auto i = calculados_.find(r.alvo);
                escreve(r.alvo, i != calculados_.end() ? i->second : std::string());
                break;
            }
            // Under NT the block also needs its guard to read as non-zero, because it falls
            // through to Bloco.
            case Modo::BlocoNt:
                if (!nt_) break;
                [[fallthrough]];
            case Modo::Bloco:
                if (nao_zero(le(fonte, r.fonte))) aplica(fonte, r.sub);
                break;
            // Presence alone opens the block, even with empty text.
            case Modo::SeExiste:
                if (le(fonte, r.fonte)) aplica(fonte, r.sub);
                break;
            case Modo::Sempre: aplica(fonte, r.sub); break;
        }
    }
}

std::optional<std::string> Conversor::converte() {
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "converteZelvaroNFCe - inicio");
    std::optional<std::string> resultado;
    // The NT state is read once, before any table is applied.
    nt_ = nt2020005_em_vigor();
    // Any emission type other than 9 becomes 1; tpEmis is written from this value.
    if (tipoEmissao_ != 9) tipoEmissao_ = 1;
    auto modelo = valor("//Envio/ModeloDocumento");
    // Only the model text "NFCe" is converted. Anything else, or no model element, returns nullopt
    // before any element is built.
    if (!modelo || *modelo != "NFCe") {
        log.grava(GER, LOG_INFO, NIVEL_2, "converteZelvaroNFCe - fim");
        return resultado;
    }
    // Falls back to two spaces, so the Id is still 3 + 2 + 42 = 47 characters.
    std::string cUF = valor("//ide/cUF").value_or("  ");

    abre("NFe");
    // The NFe namespace is set on the root element, before infNFe is opened under it.
    m_.adicionaNamespace(NAMESPACE_NFE);
    abre("infNFe");
    // Example: cUF "35" gives "NFe35" followed by 42 zeros.
    m_.adicionaAtributo("Id", ("NFe" + cUF + std::string(42, '0')).c_str());
    // An absent Versao writes an empty versao attribute.
    m_.adicionaAtributo("versao", valor("//Envio/Versao").value_or("").c_str());

    // ide
    xmlNodePtr ide = acha("//ide");
    {
        // dhEmi and fusoHorario are joined only when both exist and their combined length is at
        // least 25 (19 + 6 = 25 passes). Otherwise the CALC row writes an empty dhEmi.
        auto dhEmi = le(ide, "dhEmi");
        auto fuso = le(ide, "fusoHorario");
        calculados_["dhEmi"] = (dhEmi && fuso && dhEmi->size() + fuso->size() >= 25) ? *dhEmi + *fuso : std::string();
        auto tpImp = le(ide, "tpImp");
        int imp = tpImp ? converte_atoi(*tpImp) : 0;
        // The caller's text is kept only when it reads as 4 or 5; any other value, or none, gives
        // "4".
        calculados_["tpImp"] = (imp == 4 || imp == 5) ? *tpImp : "4";
        calculados_["tpEmis"] = formata_texto("%u", tipoEmissao_);
        auto indPres = le(ide, "indPres");
        int pres = indPres ? converte_atoi(*indPres) : 0;
        // Same pattern: 1 or 4 keeps the caller's text, and anything else becomes "1".
        calculados_["indPres"] = (pres == 1 || pres == 4) ? *indPres : "1";
        // Cut to at most 31 characters, however long the module version text is.
        calculados_["verProc"] = ("Zelvaro " + texto_versao_modulo()).substr(0, 31);
    }
    abre("ide");
    // Has to run after calculados_ is filled, because the CALC rows in IDE_INICIO read it here.
    aplica(ide, IDE_INICIO);
    fecha();

    // emit
    xmlNodePtr emit = acha("//emit");
    abre("emit");
    // A present CNPJ_emit, even an empty one, wins, and CPF is not written.
    if (auto cnpj = le(emit, "CNPJ_emit")) escreve("CNPJ", *cnpj);
    else escreveSeHa("CPF", le(emit, "CPF_emit"));
    aplica(emit, std::initializer_list<Regra>{C("xNome"), C("xFant")});
    // Found through the index as the first enderEmit under any emit element.
    if (xmlNodePtr end = acha("//emit/enderEmit")) {
        abre("enderEmit");
        aplica(end, ENDERECO_EMIT);
        fecha();
    }
    // IE through CRT are written after the address, in table order.
    aplica(emit, EMIT_FIM);
    // Kept for the ICMS choice in every item.
    crt_ = converte_atoi(le(emit, "CRT").value_or(""));
    fecha();

    // dest
    if (xmlNodePtr dest = acha("//dest")) {
        abre("dest");
        auto cnpj = le(dest, "CNPJ_dest");
        auto cpf = le(dest, "CPF_dest");
        // The choice goes by length: CNPJ_dest only at exactly 14 characters, then CPF_dest at
        // exactly 11, then idEstrangeiro. A 13-character CNPJ with an 11-character CPF writes the
        // CPF.
        if (cnpj && cnpj->size() == 14) escreve("CNPJ", *cnpj);
        else if (cpf && cpf->size() == 11) escreve("CPF", *cpf);
        else escreveSeHa("idEstrangeiro", le(dest, "idEstrangeiro"));
        aplica(dest, std::initializer_list<Regra>{C("xNome", "xNome_dest")});
        xmlNodePtr end = acha("//dest/enderDest");
        // The address group needs a caller cMun_dest; without one the whole enderDest is left out.
        if (end != nullptr && le(end, "cMun_dest")) {
            abre("enderDest");
            aplica(end, ENDERECO_DEST);
            fecha();
        }
        aplica(dest, DEST_FIM);
        // email is read from the address node's xEmail_dest but written at the dest level, after
        // DEST_FIM.
        if (end != nullptr) aplica(end, std::initializer_list<Regra>{C("email", "xEmail_dest")});
        fecha();
    }

    // places and authorised readers
    struct Local {
        const char* caminho;
        const char* grupo;
        const char* cnpj;
        const char* cpf;
        std::span<const Regra> regras;
    };
    // retirada is written before entrega; either one is left out when its caller element is
    // absent.
    const Local locais[] = {{"//Envio/retirada", "retirada", "CNPJ_ret", "CPF_ret", RETIRADA},
                            {"//Envio/entrega", "entrega", "CNPJ_entr", "CPF_entr", ENTREGA}};
    for (const Local& l : locais) {
        xmlNodePtr fonte = acha(l.caminho);
        if (fonte == nullptr) continue;
        abre(l.grupo);
        if (auto cnpj = le(fonte, l.cnpj)) escreve("CNPJ", *cnpj);
        else escreveSeHa("CPF", le(fonte, l.cpf));
        aplica(fonte, l.regras);
        fecha();
    }
    // Each autXMLItem becomes one autXML holding a CNPJ, or else a CPF.
    if (acha("//Envio/autXML") != nullptr) {
        for (xmlNodePtr aut : lista("//Envio/autXML/autXMLItem")) {
            abre("autXML");
            if (auto cnpj = le(aut, "CNPJ_aut")) escreve("CNPJ", *cnpj);
            else escreveSeHa("CPF", le(aut, "CPF_aut"));
            fecha();
        }
    }

    // The call order is the order of infNFe's children. itens depends on crt_ and nt_, which are
    // set above.
    itens();
    totais();
    transporte();
    pagamento();
    adicionais();
    fecha();  // infNFe

    // infNFeSupl is always written, and stays empty when the caller has no infSuplem.
    abre("infNFeSupl");
    if (acha("//Envio/infSuplem") != nullptr) {
        // An empty or missing qrCode writes no qrCode element.
        if (auto qr = valor("//Envio/infSuplem/qrCode"); qr && !qr->empty()) {
            // The one CDATA section of the document; a "]]>" inside the
            // value is split across two sections.
            xmlNodePtr no = nfe_xml::novo_filho(m_.noAtual(), "qrCode", "");
            // A "]]>" cannot sit inside one CDATA section. Example "a]]>b": the first section is
            // "a]]" and the second is ">b".
            std::size_t inicio = 0;
            do {
                std::size_t fim = qr->find("]]>", inicio);
                fim = fim == std::string::npos ? qr->size() : fim + 2;
                // The int cast is the length argument, counted from `inicio`.
                xmlAddChild(no, xmlNewCDataBlock(m_.documento(), X(qr->c_str() + inicio), static_cast<int>(fim - inicio)));
                inicio = fim;
            } while (inicio < qr->size());
        }
        // urlChave follows qrCode inside infNFeSupl.
        escreveSeHa("urlChave", valor("//Envio/infSuplem/urlChave"));
    }
    fecha();
    // After infNFeSupl is closed the current element is NFe again, so Signature becomes NFe's last
    // child.
    assinatura();

    // When no text is produced, arvore_ stays empty.
    resultado = m_.canonico();
    if (resultado) {
        // The text's tree is the one built here, once the QR's CDATA is the
        // plain text the canonical form made of it.
        xmlNodePtr raiz = xmlDocGetRootElement(m_.documento());
        xmlNodePtr qrCode = nfe_xml::caminho(raiz, {"infNFeSupl", "qrCode"});
        // The CDATA children are replaced with plain text of the same content, so the kept tree
        // matches a parse of the returned text.
        if (qrCode != nullptr && qrCode->children != nullptr) nfe_xml::define_texto(qrCode, conteudo(qrCode).value_or(""));
        arvore_ = m_.entregaArvore();
    }
    log.grava(GER, LOG_INFO, NIVEL_2, "converteZelvaroNFCe - fim");
    return resultado;
}

// Without a caller det container no det is written. nItem counts from 1 in the order of the
// detItem elements.
void Conversor::itens() {
    if (acha("//Envio/det") == nullptr) return;
    int n = 0;
    for (xmlNodePtr item : lista("//Envio/det/detItem")) {
        abre("det");
        m_.adicionaAtributo("nItem", formata_texto("%d", ++n).c_str());
        // prod is searched among the item's children. Without one, the item still gets a det and
        // an imposto.
        xmlNodePtr prod = busca_irmao_xml(item->children, "prod");
        if (prod != nullptr) {
            abre("prod");
            aplica(prod, PROD);
            if (xmlNodePtr comb = busca_irmao_xml(prod->children, "comb")) {
                abre("comb");
                aplica(comb, COMB);
                if (xmlNodePtr cide = busca_irmao_xml(comb->children, "CIDE")) {
                    abre("CIDE");
                    aplica(cide, CIDE);
                    fecha();
                }
                if (xmlNodePtr enc = busca_irmao_xml(comb->children, "Encerrante")) {
                    abre("encerrante");
                    aplica(enc, ENCERRANTE);
                    fecha();
                }
                fecha();
            }
            fecha();
        }
        // This lookup starts at prod itself, whereas the lookups below start at imposto's first
        // child.
        xmlNodePtr imposto = prod != nullptr ? busca_elemento_xml(prod, "imposto") : nullptr;
        abre("imposto");
        // vTotTrib is written as "0" when the caller's is empty or absent.
        aplica(imposto, std::initializer_list<Regra>{CP("vTotTrib", "0")});
        if (xmlNodePtr icmsFonte = imposto ? busca_elemento_xml(imposto->children, "ICMS") : nullptr) icms(icmsFonte);
        // IPI comes before ISSQN in a service item and after ICMS otherwise.
        ipi(imposto ? busca_elemento_xml(imposto->children, "IPI") : nullptr);
        if (xmlNodePtr iss = imposto ? busca_elemento_xml(imposto->children, "ISSQN") : nullptr) {
            abre("ISSQN");
            aplica(iss, ISSQN);
            // vISSRet is written only when indISSRet reads as 1, between the ISSQN rows and
            // ISSQN_FIM.
            if (converte_atoi(le(iss, "indISSRet").value_or("")) == 1) aplica(iss, std::initializer_list<Regra>{C("vISSRet")});
            aplica(iss, ISSQN_FIM);
            fecha();
        }
        // PIS must come before COFINS; each is left out when its CST is absent.
        contribuicao(imposto, PIS);
        contribuicao(imposto, COFINS);
        fecha();  // imposto
        // infAdProd is read from the item's infADProd and placed after imposto.
        aplica(item, std::initializer_list<Regra>{C("infAdProd", "infADProd")});
        fecha();  // det
    }
}

void Conversor::icms(xmlNodePtr fonte) {
    std::string cst = le(fonte, "CST").value_or("");
    // Presence alone counts: an empty UFST still sends CST 10/90 to ICMSPart.
    const EscolhaICMS* e = escolhe_icms(cst, crt_, le(fonte, "UFST").has_value(), le(fonte, "vBCSTDest").has_value());
    // No situation matches: no ICMS element at all (an empty one is not a
    // valid group); the local checks refuse an item without a tax group.
    if (e == nullptr) return;
    abre("ICMS");
    // ICMS is opened first, so the chosen group is nested inside it.
    abre(e->grupo);
    aplica(fonte, e->regras);
    fecha();
    fecha();
}

void Conversor::ipi(xmlNodePtr fonte) {
    if (fonte == nullptr) return;
    // Both IPI situation groups need a CST: without one the caller gave
    // no IPI situation and the item carries no IPI group.
    std::string cst = le(fonte, "CST_IPI").value_or("");
    if (cst.empty()) return;
    abre("IPI");
    aplica(fonte, IPI_INICIO);
    // 00, 49, 50 and 99 give IPITrib with the CST and the value rows; any other non-empty CST
    // gives IPINT with only the CST.
    if (lista_tem("00|49|50|99", cst)) {
        abre("IPITrib");
        escreve("CST", cst);
        aplica(fonte, IPI_TRIB);
    } else {
        abre("IPINT");
        escreve("CST", cst);
    }
    fecha();
    fecha();
}

void Conversor::contribuicao(xmlNodePtr imposto, const Contribuicao& c) {
    xmlNodePtr fonte = imposto ? busca_elemento_xml(imposto->children, c.grupo) : nullptr;
    if (fonte == nullptr) return;
    auto cst = le(fonte, c.cst);
    // Without a CST element the whole PIS or COFINS group is left out.
    if (!cst) return;
    const std::string grupo(c.grupo);
    abre(c.grupo);
    // "01"/"02" give the Aliq group and "03" the Qtde group. Two characters from "04" to "09" give
    // NT, and anything else, for example "49", "99" or "1", gives Outr.
    if (*cst == "01" || *cst == "02") {
        abre((grupo + "Aliq").c_str());
        escreve("CST", *cst);
        aplica(fonte, c.aliq);
    } else if (*cst == "03") {
        abre((grupo + "Qtde").c_str());
        escreve("CST", *cst);
        aplica(fonte, c.qtde);
    } else if (cst->size() == 2 && (*cst)[0] == '0' && (*cst)[1] >= '4' && (*cst)[1] <= '9') {
        abre((grupo + "NT").c_str());
        escreve("CST", *cst);
    } else {
        abre((grupo + "Outr").c_str());
        escreve("CST", *cst);
        // The two guards are tested independently, so a caller with both writes both row sets.
        if (le(fonte, c.guardaAliq)) aplica(fonte, c.outrAliq);
        if (le(fonte, c.guardaQtde)) aplica(fonte, c.outrQtde);
    }
    fecha();
    fecha();
}

void Conversor::totais() {
    // total is always written, even when the caller has neither ICMStot nor ISSQNtot.
    abre("total");
    if (xmlNodePtr tot = acha("//Envio/total/ICMStot")) {
        abre("ICMSTot");
        auto copia_ou_zero = [&](const char* alvo, const std::string& fonte) {
            // Only an absent element becomes "0.00"; a present empty one writes empty text.
            escreve(alvo, le(tot, fonte.c_str()).value_or("0.00"));
        };
        // Example: vBC is read from vBC_ttlnfe.
        for (const char* nome : ICMSTOT_TTLNFE) copia_ou_zero(nome, std::string(nome) + "_ttlnfe");
        // vOutro and vNF are read without the suffix, and vTotTrib from vTotTrib_ttlnfe.
        copia_ou_zero("vOutro", "vOutro");
        copia_ou_zero("vNF", "vNF");
        copia_ou_zero("vTotTrib", "vTotTrib_ttlnfe");
        fecha();
    }
    if (xmlNodePtr tot = acha("//Envio/total/ISSQNtot")) {
        abre("ISSQNtot");
        // value_or always yields text, so vServ, vBC and vISS are always written; vPIS and vCOFINS
        // are written only when present.
        escreveSeHa("vServ", le(tot, "vServ").value_or("0.00"));
        escreveSeHa("vBC", le(tot, "vBC_ttlnfe_iss").value_or("0.00"));
        escreveSeHa("vISS", le(tot, "vISS").value_or("0.00"));
        escreveSeHa("vPIS", le(tot, "vPIS_servttlnfe"));
        escreveSeHa("vCOFINS", le(tot, "vCOFINS_servttlnfe"));
        aplica(tot, ISSQNTOT_FIM);
        fecha();
    }
    fecha();
}

void Conversor::transporte() {
    xmlNodePtr transp = acha("//Envio/transp");
    // Without a caller transp, no transp element is written.
    if (transp == nullptr) return;
    abre("transp");
    aplica(transp, std::initializer_list<Regra>{C("modFrete")});
    if (xmlNodePtr t = busca_elemento_xml(transp->children, "transporta")) {
        abre("transporta");
        aplica(t, TRANSPORTA);
        fecha();
    }
    if (xmlNodePtr r = busca_elemento_xml(transp->children, "retTransp")) {
        abre("retTransp");
        aplica(r, RET_TRANSP);
        fecha();
    }
    if (xmlNodePtr v = busca_elemento_xml(transp->children, "veicTransp")) {
        abre("veicTransp");
        aplica(v, VEICULO);
        fecha();
        // The reboque items are found through the index, not under this veicTransp node.
        for (xmlNodePtr r : lista("//Envio/transp/reboque/reboqueItem")) {
            abre("reboque");
            aplica(r, REBOQUE);
            fecha();
        }
    } else {
        // With no vehicle, vagao and balsa are copied from transp itself.
        aplica(transp, VAGAO_BALSA);
    }
    for (xmlNodePtr vol : lista("//Envio/transp/vol/volItem")) {
        abre("vol");
        aplica(vol, VOLUME);
        std::vector<xmlNodePtr> lacres;
        // lacresItem elements from every lacres child are gathered, so each seal becomes its own
        // lacres element in order.
        for (xmlNodePtr grupo : filhos(vol, "lacres"))
            for (xmlNodePtr l : filhos(grupo, "lacresItem")) lacres.push_back(l);
        for (xmlNodePtr lacre : lacres) {
            abre("lacres");
            aplica(lacre, std::initializer_list<Regra>{C("nLacre")});
            fecha();
        }
        fecha();
    }
    fecha();
}

void Conversor::pagamento() {
    if (xmlNodePtr cobr = acha("//Envio/cobr")) {
        abre("cobr");
        if (xmlNodePtr fat = busca_elemento_xml(cobr->children, "fat")) {
            abre("fat");
            aplica(fat, FATURA);
            fecha();
        }
        fecha();
    }
    if (acha("//Envio/pag") != nullptr) {
        abre("pag");
        for (xmlNodePtr item : lista("//Envio/pag/pagItem")) {
            abre("detPag");
            aplica(item, DET_PAG);
            if (xmlNodePtr card = busca_elemento_xml(item->children, "card")) {
                abre("card");
                aplica(card, CARTAO);
                fecha();
            }
            fecha();
        }
        // vTroco is the first one anywhere in the document, written after all detPag elements.
        escreveSeHa("vTroco", valor("//vTroco"));
        fecha();
    }
    // infIntermed needs the first ide's indIntermed to read as 1 and a non-empty CNPJ_int.
    if (converte_atoi(valor("//ide/indIntermed").value_or("")) == 1) {
        if (auto cnpj = valor("//infIntermed/CNPJ_int"); cnpj && !cnpj->empty()) {
            abre("infIntermed");
            escreve("CNPJ", *cnpj);
            escreveSeHa("idCadIntTran", valor("//infIntermed/idCadIntTran"));
            fecha();
        }
    }
}

void Conversor::adicionais() {
    if (acha("//Envio/infAdic") != nullptr) {
        abre("infAdic");
        escreveSeHa("infAdFisco", valor("//Envio/infAdic/infAdFisco"));
        struct Obs {
            std::string campo;
            std::string texto;
        };
        std::vector<Obs> observacoes;
        for (xmlNodePtr item : lista("//Envio/infAdic/obsCont/obsContItem")) {
            auto campo = le(item, "xCampo");
            // An item with an empty or missing xCampo is dropped from both infCpl and obsCont.
            if (!campo || campo->empty()) continue;
            observacoes.push_back({*campo, le(item, "xTexto").value_or("")});
        }
        std::string obs;
        // Example: nBico1 = "3" and Placa = "X" give "Bico: 3 - Placa: X".
        for (const Obs& o : observacoes) {
            if (!obs.empty()) obs += " - ";
            const char* rotulo = nullptr;
            for (const RotuloObs& r : ROTULOS_OBS)
                if (o.campo.starts_with(r.prefixo)) {
                    rotulo = r.rotulo;
                    break;
                }
            obs += rotulo ? std::string(rotulo) : o.campo;
            obs += ": ";
            obs += o.texto;
        }
        std::string infCpl = valor("//Envio/infAdic/infCpl").value_or("");
        // The caller's infCpl and the observation text are joined with "|"; when either is empty,
        // the other stands alone.
        if (!infCpl.empty() && !obs.empty()) infCpl += "|";
        infCpl += obs;
        // No infCpl is written when both parts are empty.
        if (!infCpl.empty()) escreve("infCpl", infCpl);
        // The same observations are written again as obsCont, with xCampo as an attribute.
        for (const Obs& o : observacoes) {
            abre("obsCont");
            m_.adicionaAtributo("xCampo", o.campo.c_str());
            escreve("xTexto", o.texto);
            fecha();
        }
        for (xmlNodePtr item : lista("//Envio/infAdic/procRef/procRefItem")) {
            abre("procRef");
            escreveSeHa("nProc", le(item, "nProc"));
            escreveSeHa("indProc", le(item, "indProc"));
            escreveSeHa("tpAto", le(item, "tpAto"));
            fecha();
        }
        fecha();
    }
    xmlNodePtr resp = acha("//Envio/RespTecnico");
    // le returns nullopt for a null node, so without RespTecnico or its CNPJ no infRespTec is
    // written.
    if (auto cnpj = le(resp, "CNPJ"); resp != nullptr && cnpj) {
        abre("infRespTec");
        escreve("CNPJ", *cnpj);
        aplica(resp, RESP_TEC);
        fecha();
    }
}

// Writes the signature skeleton under NFe: fixed algorithm attributes, Reference URI "#N", and
// empty DigestValue, SignatureValue and X509Certificate.
void Conversor::assinatura() {
    // The same method is written twice, in CanonicalizationMethod and in the second Transform.
    constexpr const char* C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    abre("Signature");
    m_.adicionaNamespace(NAMESPACE_XMLDSIG);
    abre("SignedInfo");
    abre("CanonicalizationMethod");
    m_.adicionaAtributo("Algorithm", C14N);
    fecha();
    abre("SignatureMethod");
    m_.adicionaAtributo("Algorithm", "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
    fecha();
    abre("Reference");
    m_.adicionaAtributo("URI", "#N");
    abre("Transforms");
    abre("Transform");
    m_.adicionaAtributo("Algorithm", "http://www.w3.org/2000/09/xmldsig#enveloped-signature");
    fecha();
    abre("Transform");
    m_.adicionaAtributo("Algorithm", C14N);
    fecha();
    fecha();  // Transforms
    abre("DigestMethod");
    m_.adicionaAtributo("Algorithm", "http://www.w3.org/2000/09/xmldsig#sha1");
    fecha();
    escreve("DigestValue", std::string());
    fecha();  // Reference
    fecha();  // SignedInfo
    escreve("SignatureValue", std::string());
    abre("KeyInfo");
    abre("X509Data");
    escreve("X509Certificate", std::string());
    fecha();
    fecha();
    fecha();  // Signature
}

}  // namespace

// Uses the same table as the conversion, so both always agree on the group. Returns "" when no row
// matches.
const char* grupo_icms(std::string_view cst, std::int32_t crt, bool temUFST, bool temVBCSTDest) {
    const EscolhaICMS* e = escolhe_icms(cst, crt, temUFST, temVBCSTDest);
    return e ? e->grupo : "";
}

// Normalizes the caller's emission type in place (anything but 9 becomes 1), so the caller holds
// the value written as tpEmis.
std::optional<std::string> converte_envio_nfce(DocumentoXML& envio, std::uint32_t& tipoEmissao) {
    if (tipoEmissao != 9) tipoEmissao = 1;
    Conversor c(envio, tipoEmissao);
    return c.converte();
}

// Without input the builder is left unchanged. The emission type is stored back even when the
// conversion gives no text.
void converteZelvaroNFCe(NFCe& builder) {
    DocumentoXML* envio = builder.documentoEntrada();
    if (envio == nullptr) return;
    std::uint32_t tipo = builder.tipoEmissao();
    if (tipo != 9) tipo = 1;
    Conversor c(*envio, tipo);
    std::optional<std::string> texto = c.converte();
    builder.defineTipoEmissao(tipo);
    if (!texto) return;
    // The text goes to grava_copia_depuracao under a fixed name before the builder loads it.
    grava_copia_depuracao("ultimoDocConvertidoNFCe.xml", *texto);
    // The converter's tree is the text's: loaded as it is, not parsed again.
    builder.carregaDocumento(*texto, c.entregaArvore());
    // liberaPreenchimento is called only after the document has been loaded.
    builder.liberaPreenchimento();
}
