// Documents of every kind the road writes: each one, from a compact table
// of inputs, goes through the whole road, is accepted by the local checks
// and, once signed (a placeholder Signature), is valid against the
// built-in official schema.
#include "ambiente_nfe.h"

#include "nfe/esquemas.h"

#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace teste_nfe;

namespace {

// The document written out as libxml2 writes a tree: CDATA, empty and
// blank texts, attribute order and the declared encoding all show.
std::string despejo(xmlDocPtr documento) {
    xmlChar* memoria = nullptr;
    int tamanho = 0;
    // xmlDocDumpMemory allocates the buffer. A null buffer or a zero size yields an empty string,
    // and the length is passed so the copy does not depend on a terminator. The buffer is released
    // with xmlFree.
    xmlDocDumpMemory(documento, &memoria, &tamanho);
    std::string texto(memoria != nullptr ? reinterpret_cast<const char*>(memoria) : "", tamanho > 0 ? tamanho : 0);
    xmlFree(memoria);
    return texto;
}

// Amounts in cents.
struct Somas {
    // Per-item contributions to the ICMStot totals, one field per total: PROPRIO's vBC 10.00 and
    // vICMS 1.80 become bc 1000 and icms 180. Amounts a situation writes that reach no total, such
    // as most retained values, stay zero.
    long bc = 0, icms = 0, deson = 0, fcp = 0, bcst = 0, st = 0, fcpst = 0, fcpstret = 0;
};

// A tax situation of one item: the caller's group text and what it adds.
struct Situacao {
    // The key that situation() looks up, and that an item text carries before any '+'.
    const char* chave;
    bool servico;  // an ISSQN item
    // Group content that envio_do_caso wraps in <ICMS><orig>0</orig>...</ICMS>, or in <ISSQN> for
    // a service.
    const char* xml;
    Somas somas;
};

// Fragments sized for one item of 10.00. PROPRIO taxes 10.00 at 18.00% for 1.80. REDUZIDO cuts the
// base by 10% to 9.00, for 1.62. FCPST_BLOCO takes 2.00% of the 12.00 ST base for 0.24, and
// FCPSTRET_BLOCO takes 2.00% of 10.00 for 0.20.
#define ST_BASE "<modBCST>4</modBCST><vBCST>12.00</vBCST><pICMSST>18.00</pICMSST>"
#define FCPST_BLOCO "<vBCFCPST>12.00</vBCFCPST><pFCPST>2.00</pFCPST><vFCPST>0.24</vFCPST>"
#define PROPRIO "<modBC>3</modBC><vBC>10.00</vBC><pICMS>18.00</pICMS><vICMS_icms>1.80</vICMS_icms>"
#define REDUZIDO "<modBC>3</modBC><pRedBC>10.00</pRedBC><vBC>9.00</vBC><pICMS>18.00</pICMS><vICMS_icms>1.62</vICMS_icms>"
#define RETIDO "<vBCSTRet>10.00</vBCSTRet><pST>18.00</pST><vICMSSubstituto>1.00</vICMSSubstituto><vICMSSTRet>0.80</vICMSSTRet>"
#define FCPSTRET_BLOCO "<vBCFCPSTRet>10.00</vBCFCPSTRet><pFCPSTRet>2.00</pFCPSTRet><vFCPSTRet>0.20</vFCPSTRet>"
#define EFETIVO "<pRedBCEfet>10</pRedBCEfet><vBCEfet>9</vBCEfet><pICMSEfet>18</pICMSEfet><vICMSEfet>1.62</vICMSEfet>"
#define CREDITO "<pCredSN>1.25</pCredSN><vCredICMSSN>0.13</vCredICMSSN>"

// Every entry must be used by at least one case in CASOS, which the first test counts. Somas holds
// only what the totals add: in "51" the deferral leaves vICMS_icms at 0.00, so only bc 1000
// counts, and "60st" adds only its retained FCP-ST of 20 cents.
const Situacao SITUACOES[] = {
    {"00", false, "<CST>00</CST>" PROPRIO, {.bc = 1000, .icms = 180}},
    {"00fcp", false, "<CST>00</CST>" PROPRIO "<pFCP>2.00</pFCP><vFCP>0.20</vFCP>", {.bc = 1000, .icms = 180, .fcp = 20}},
    {"20", false, "<CST>20</CST>" REDUZIDO, {.bc = 900, .icms = 162}},
    // Relief and FCP together.
    {"20df", false,
     "<CST>20</CST>" REDUZIDO "<vICMSDeson>0.18</vICMSDeson><motDesICMS>9</motDesICMS>"
     "<vBCFCP>9.00</vBCFCP><pFCP>2.00</pFCP><vFCP>0.18</vFCP>",
     {.bc = 900, .icms = 162, .deson = 18, .fcp = 18}},
    {"30", false,
     "<CST>30</CST>" ST_BASE "<vICMSST_icms>2.16</vICMSST_icms>" FCPST_BLOCO
     "<vICMSDeson>0.50</vICMSDeson><motDesICMS>7</motDesICMS>",
     {.deson = 50, .bcst = 1200, .st = 216, .fcpst = 24}},
    {"51", false,
     "<CST>51</CST><modBC>3</modBC><vBC>10.00</vBC><pICMS>18.00</pICMS><vICMSOp>1.80</vICMSOp>"
     "<pDif>100.00</pDif><vICMSDif>1.80</vICMSDif><vICMS_icms>0.00</vICMS_icms>",
     {.bc = 1000}},
    {"70", false, "<CST>70</CST>" REDUZIDO ST_BASE "<vICMSST_icms>0.54</vICMSST_icms>" FCPST_BLOCO,
     {.bc = 900, .icms = 162, .bcst = 1200, .st = 54, .fcpst = 24}},
    // Partition between states, without and with a base share.
    {"10part", false, "<CST>10</CST><UFST>SP</UFST>" PROPRIO ST_BASE "<vICMSST_icms>0.36</vICMSST_icms>",
     {.bc = 1000, .icms = 180, .bcst = 1200, .st = 36}},
    {"90part", false,
     "<CST>90</CST><UFST>RJ</UFST>" PROPRIO ST_BASE "<vICMSST_icms>0.36</vICMSST_icms><pBCOp>100.00</pBCOp>",
     {.bc = 1000, .icms = 180, .bcst = 1200, .st = 36}},
    {"10", false,
     "<CST>10</CST>" PROPRIO "<vBCFCP>10.00</vBCFCP><pFCP>2.00</pFCP><vFCP>0.20</vFCP>" ST_BASE
     "<vICMSST_icms>0.36</vICMSST_icms>" FCPST_BLOCO,
     {.bc = 1000, .icms = 180, .fcp = 20, .bcst = 1200, .st = 36, .fcpst = 24}},
    {"90", false, "<CST>90</CST>" PROPRIO, {.bc = 1000, .icms = 180}},
    {"41st", false, "<CST>41</CST>" RETIDO "<vBCSTDest>10.00</vBCSTDest><vICMSSTDest_icms>0.70</vICMSSTDest_icms>", {}},
    {"60st", false,
     "<CST>60</CST>" RETIDO FCPSTRET_BLOCO "<vBCSTDest>10.00</vBCSTDest><vICMSSTDest_icms>0.70</vICMSSTDest_icms>",
     {.fcpstret = 20}},
    {"40", false, "<CST>40</CST>", {}},
    {"40deson", false, "<CST>40</CST><vICMSDeson>1.00</vICMSDeson><motDesICMS>9</motDesICMS>", {.deson = 100}},
    // A destination ST base given with CST 40 has no place in the layout.
    {"40dest", false, "<CST>40</CST><vBCSTDest>10.00</vBCSTDest>", {}},
    {"41", false, "<CST>41</CST>", {}},
    {"50", false, "<CST>50</CST>", {}},
    {"60", false, "<CST>60</CST>", {}},
    {"60ret", false, "<CST>60</CST>" RETIDO FCPSTRET_BLOCO EFETIVO, {.fcpstret = 20}},
    {"101", false, "<CST>101</CST>" CREDITO, {}},
    {"102", false, "<CST>102</CST>", {}},
    {"103", false, "<CST>103</CST>", {}},
    {"300", false, "<CST>300</CST>", {}},
    {"400", false, "<CST>400</CST>", {}},
    {"201", false,
     "<CST>201</CST><modBCST>4</modBCST><pMVAST>40</pMVAST><vBCST>14.00</vBCST><pICMSST>18.00</pICMSST>"
     "<vICMSST_icms>0.72</vICMSST_icms><vBCFCPST>14.00</vBCFCPST><pFCPST>2.00</pFCPST><vFCPST>0.28</vFCPST>" CREDITO,
     {.bcst = 1400, .st = 72, .fcpst = 28}},
    {"202", false, "<CST>202</CST>" ST_BASE "<vICMSST_icms>0.36</vICMSST_icms>" FCPST_BLOCO,
     {.bcst = 1200, .st = 36, .fcpst = 24}},
    {"203", false, "<CST>203</CST>" ST_BASE "<vICMSST_icms>0.36</vICMSST_icms>", {.bcst = 1200, .st = 36}},
    {"500", false, "<CST>500</CST>" RETIDO FCPSTRET_BLOCO, {.fcpstret = 20}},
    {"900", false, "<CST>900</CST>" PROPRIO CREDITO, {.bc = 1000, .icms = 180}},
    {"ISS", true,
     "<vBC_issqn>10.00</vBC_issqn><vAliq>5.00</vAliq><vISSQN>0.50</vISSQN><cMunFg_issqn>3550308</cMunFg_issqn>"
     "<cListServ>01.01</cListServ><indISS>1</indISS><indIncentivo>2</indIncentivo>",
     {}},
};

// Linear lookup by key. An unknown key records a failure and falls back to the first entry, so the
// case still builds a whole document.
const Situacao& situacao(const std::string& chave) {
    for (const Situacao& s : SITUACOES)
        if (chave == s.chave) return s;
    ADD_FAILURE() << "sem situacao " << chave;
    return SITUACOES[0];
}

// IPI of an item: with a taxed CST, a non-taxed CST, or no CST at all (and
// a clEnq the layout does not have).
enum class Ipi { Nenhum, Tributado, NaoTributado, SemCST };
// PIS and COFINS of an item.
enum class Contribuicoes { NaoTributadas, Aliquota, Outras };

// One item of a case: its situation key plus at most one modifier.
struct Item {
    std::string situacao;
    Ipi ipi = Ipi::Nenhum;
    Contribuicoes pis = Contribuicoes::NaoTributadas;
};

// "70", "ISS", "00+ipi", "ISS+ipint", "50+ipisem", "00+pis", "20+outr".
Item item(const std::string& texto) {
    Item i;
    // Splits at the first '+'; without one, substr(0, npos) takes the whole text and the modifier
    // is empty. "00+ipi" gives situation 00 with taxed IPI. Since the rest is compared whole,
    // "00+ipi+pis" is an unknown modifier and fails.
    auto mais = texto.find('+');
    i.situacao = texto.substr(0, mais);
    const std::string resto = mais == std::string::npos ? "" : texto.substr(mais + 1);
    if (resto == "ipi") i.ipi = Ipi::Tributado;
    else if (resto == "ipint") i.ipi = Ipi::NaoTributado;
    else if (resto == "ipisem") i.ipi = Ipi::SemCST;
    else if (resto == "pis") i.pis = Contribuicoes::Aliquota;
    else if (resto == "outr") i.pis = Contribuicoes::Outras;
    else if (!resto.empty()) ADD_FAILURE() << "modificador " << resto;
    return i;
}

enum class Destinatario { Nenhum, CPF, CNPJ };
enum class Adicionais { Nenhum, Complementar, Observacoes, SoFisco };

struct Caso {
    const char* nome;
    Destinatario dest;
    // Written into CRT. The table uses 1 with the CSOSN situations, 3 with the CST ones and 4 in
    // the MEI case.
    int crt;
    std::vector<const char*> itens;
    int pagamentos;  // 1 to 4
    long desconto;   // cents, on the first item
    int modo;        // tax-approximation mode
    Adicionais adicionais;
};

// Formats cents as a decimal with two places, handling the sign apart so the remainder is never
// negative: 1850 gives "18.50", 5 gives "0.05" and -50 gives "-0.50".
std::string reais(long centavos) {
    char b[32];
    std::snprintf(b, sizeof b, "%s%ld.%02ld", centavos < 0 ? "-" : "", std::labs(centavos) / 100, std::labs(centavos) % 100);
    return b;
}

// The caller's document of a case, with every total computed from its items.
std::string envio_do_caso(const Caso& c) {
    // Fixed ide and emit of an NFC-e in SP (cUF 35); only CRT varies with the case.
    std::string x = "<Envio><ModeloDocumento>NFCe</ModeloDocumento><Versao>4.00</Versao>"
                    "<ide><cUF>35</cUF><cNF>00001234</cNF><natOp>VENDA</natOp><serie>1</serie><nNF>123</nNF>"
                    "<dhEmi>2024-03-05T10:00:00</dhEmi><fusoHorario>-03:00</fusoHorario><tpNf>1</tpNf>"
                    "<idDest>1</idDest><cMunFg>3550308</cMunFg><tpImp>4</tpImp><tpEmis>1</tpEmis><tpAmb>2</tpAmb>"
                    "<finNFe>1</finNFe><indFinal>1</indFinal><indPres>1</indPres><indIntermed>0</indIntermed></ide>"
                    "<emit><CNPJ_emit>11222333000181</CNPJ_emit><xNome>Loja Teste</xNome><enderEmit><xLgr>Rua Um</xLgr>"
                    "<nro>100</nro><xBairro>Centro</xBairro><cMun>3550308</cMun><xMun>Sao Paulo</xMun><UF>SP</UF>"
                    "<CEP>01001000</CEP><cPais>1058</cPais><xPais>Brasil</xPais></enderEmit><IE>123456789012</IE>"
                    "<CRT>" + std::to_string(c.crt) + "</CRT></emit>";
    if (c.dest != Destinatario::Nenhum) {
        x += "<dest>";
        x += c.dest == Destinatario::CPF ? "<CPF_dest>52998224725</CPF_dest>" : "<CNPJ_dest>11222333000181</CNPJ_dest>";
        x += "<xNome_dest>Cliente</xNome_dest><indIEDest>9</indIEDest></dest>";
    }
    Somas t;
    // Cent totals of goods, services, ISS base and value, IPI, PIS and COFINS, which the ICMS
    // Somas does not hold.
    long produtos = 0, servicos = 0, bcISS = 0, iss = 0, ipi = 0, pis = 0, cofins = 0;
    x += "<det>";
    bool primeiro = true;
    for (const char* texto : c.itens) {
        const Item i = item(texto);
        const Situacao& s = situacao(i.situacao);
        // The case's discount goes on the first item only, and the same amount becomes the vDesc
        // total.
        const long desconto = primeiro ? c.desconto : 0;
        primeiro = false;
        x += "<detItem><prod><cProd>1</cProd><cEAN>SEM GTIN</cEAN><xProd>PRODUTO</xProd><NCM>";
        // Services use NCM 00 and goods use 22021000, the two codes the table written in SetUp has
        // rows for.
        x += s.servico ? "00" : "22021000";
        x += "</NCM><CFOP>5102</CFOP><uCOM>UN</uCOM><qCOM>1.0000</qCOM><vUnCom>10.00</vUnCom><vProd>10.00</vProd>"
             "<cEANTrib>SEM GTIN</cEANTrib><uTrib>UN</uTrib><qTrib>1.0000</qTrib><vUnTrib>10.00</vUnTrib>";
        if (desconto != 0) x += "<vDesc>" + reais(desconto) + "</vDesc>";
        x += "<indTot>1</indTot></prod><imposto>";
        // A service item has no ICMS group. It adds a fixed 10.00 to vServ and to the ISS base,
        // plus 0.50 of ISS, the 5.00% its ISSQN text states.
        if (s.servico) {
            servicos += 1000;
            bcISS += 1000;
            iss += 50;
        } else {
            produtos += 1000;
            x += std::string("<ICMS><orig>0</orig>") + s.xml + "</ICMS>";
            t.bc += s.somas.bc;
            t.icms += s.somas.icms;
            t.deson += s.somas.deson;
            t.fcp += s.somas.fcp;
            t.bcst += s.somas.bcst;
            t.st += s.somas.st;
            t.fcpst += s.somas.fcpst;
            t.fcpstret += s.somas.fcpstret;
        }
        // Only taxed IPI adds to the total: 5.00% of 10.00 = 0.50. The non-taxed group and the one
        // without CST carry a clEnq and add nothing.
        switch (i.ipi) {
            case Ipi::Nenhum: break;
            case Ipi::Tributado:
                x += "<IPI><cEnq>999</cEnq><CST_IPI>50</CST_IPI><vBC_IPI>10.00</vBC_IPI><pIPI>5.00</pIPI><vIPI>0.50</vIPI></IPI>";
                ipi += 50;
                break;
            case Ipi::NaoTributado: x += "<IPI><clEnq>A1</clEnq><cEnq>301</cEnq><CST_IPI>53</CST_IPI></IPI>"; break;
            case Ipi::SemCST: x += "<IPI><clEnq>A1</clEnq><cEnq>999</cEnq></IPI>"; break;
        }
        // The groups go out as ICMS, IPI, ISSQN, then PIS and COFINS, whatever the kind of item.
        if (s.servico) x += std::string("<ISSQN>") + s.xml + "</ISSQN>";
        switch (i.pis) {
            case Contribuicoes::NaoTributadas:
                x += "<PIS><CST_pis>07</CST_pis></PIS><COFINS><CST_cofins>07</CST_cofins></COFINS>";
                break;
            case Contribuicoes::Aliquota:
                x += "<PIS><CST_pis>01</CST_pis><vBC_pis>10.00</vBC_pis><pPIS>1.65</pPIS><vPIS>0.17</vPIS></PIS>"
                     "<COFINS><CST_cofins>01</CST_cofins><vBC_cofins>10.00</vBC_cofins><pCOFINS>7.60</pCOFINS>"
                     "<vCOFINS>0.76</vCOFINS></COFINS>";
                // 10.00 at 1.65% is 0.165, written as 0.17; COFINS at 7.60% is 0.76.
                pis += 17;
                cofins += 76;
                break;
            case Contribuicoes::Outras:
                x += "<PIS><CST_pis>49</CST_pis><vBC_pis>0.00</vBC_pis><pPIS>0.00</pPIS><vPIS>0.00</vPIS></PIS>"
                     "<COFINS><CST_cofins>49</CST_cofins><vBC_cofins>0.00</vBC_cofins><pCOFINS>0.00</pCOFINS>"
                     "<vCOFINS>0.00</vCOFINS></COFINS>";
                break;
        }
        x += "</imposto></detItem>";
    }
    x += "</det>";
    // vNF adds goods and services, takes off the discount and the relieved ICMS, and adds ST,
    // FCP-ST and IPI; ICMS proper, FCP and retained FCP-ST are not added. In "desconto e servico",
    // 1000 + 1000 - 150 = 1850, written as 18.50.
    const long vNF = produtos + servicos - c.desconto - t.deson + t.st + t.fcpst + ipi;
    x += "<total><ICMStot><vBC_ttlnfe>" + reais(t.bc) + "</vBC_ttlnfe><vICMS_ttlnfe>" + reais(t.icms) +
         "</vICMS_ttlnfe><vICMSDeson_ttlnfe>" + reais(t.deson) + "</vICMSDeson_ttlnfe><vFCP_ttlnfe>" + reais(t.fcp) +
         "</vFCP_ttlnfe><vBCST_ttlnfe>" + reais(t.bcst) + "</vBCST_ttlnfe><vST_ttlnfe>" + reais(t.st) +
         "</vST_ttlnfe><vFCPST_ttlnfe>" + reais(t.fcpst) + "</vFCPST_ttlnfe><vFCPSTRet_ttlnfe>" + reais(t.fcpstret) +
         "</vFCPSTRet_ttlnfe><vProd_ttlnfe>" + reais(produtos) + "</vProd_ttlnfe><vDesc_ttlnfe>" + reais(c.desconto) +
         "</vDesc_ttlnfe><vIPI_ttlnfe>" + reais(ipi) + "</vIPI_ttlnfe><vPIS_ttlnfe>" + reais(pis) +
         "</vPIS_ttlnfe><vCOFINS_ttlnfe>" + reais(cofins) + "</vCOFINS_ttlnfe><vNF>" + reais(vNF) +
         "</vNF></ICMStot>";
    // ISSQNtot appears only when some item is a service.
    if (servicos != 0)
        x += "<ISSQNtot><vServ>" + reais(servicos) + "</vServ><vBC_ttlnfe_iss>" + reais(bcISS) +
             "</vBC_ttlnfe_iss><vISS>" + reais(iss) + "</vISS><dCompet>2024-03-05</dCompet></ISSQNtot>";
    x += "</total><transp><modFrete>9</modFrete></transp><pag>";
    // One payment type per payment index, so a case may ask for at most four payments. Only type
    // 03 gets a card group.
    static const char* const TIPOS[] = {"01", "03", "04", "17"};
    long restante = vNF;
    for (int p = 0; p < c.pagamentos; ++p) {
        // Each payment but the last takes half of what remains, by integer division, and the last
        // takes the rest so the sum is exactly vNF: 1850 in three payments is 925, 462 and 463.
        const long valor = p + 1 == c.pagamentos ? restante : restante / 2;
        restante -= valor;
        x += std::string("<pagItem><indPag_pag>0</indPag_pag><tPag>") + TIPOS[p] + "</tPag><vPag>" + reais(valor) + "</vPag>";
        if (std::string(TIPOS[p]) == "03")
            x += "<card><tipoIntegracao>2</tipoIntegracao><tBand>01</tBand><cAut>A1</cAut></card>";
        x += "</pagItem>";
    }
    // No change is due, since the payments sum to vNF.
    x += "<vTroco>0.00</vTroco></pag>";
    // One infAdic variant per case; SoFisco gives a group holding only infAdFisco.
    switch (c.adicionais) {
        case Adicionais::Nenhum: break;
        case Adicionais::Complementar: x += "<infAdic><infCpl>Obrigado pela preferencia</infCpl></infAdic>"; break;
        case Adicionais::Observacoes:
            x += "<infAdic><obsCont><obsContItem><xCampo>nBico</xCampo><xTexto>3</xTexto></obsContItem></obsCont></infAdic>";
            break;
        case Adicionais::SoFisco: x += "<infAdic><infAdFisco>Regime especial 1</infAdFisco></infAdic>"; break;
    }
    x += "</Envio>";
    return x;
}

using D = Destinatario;
using A = Adicionais;

// Receivers, several items and payments, every ICMS situation and CSOSN
// the converter knows, IPI with and without CST, services mixed with
// goods in every order, FCP and FCP-ST, discounts and modes 0 to 6.
const std::vector<Caso> CASOS = {
    {"CPF, um item", D::CPF, 3, {"00"}, 1, 0, 0, A::Nenhum},
    {"CNPJ, FCP", D::CNPJ, 3, {"00fcp", "00+pis"}, 2, 0, 1, A::Complementar},
    {"sem destinatario", D::Nenhum, 3, {"00", "90"}, 1, 0, 2, A::Nenhum},
    {"ICMS20 com desoneracao e FCP", D::CPF, 3, {"20df"}, 1, 0, 0, A::Nenhum},
    {"ICMS20", D::Nenhum, 3, {"20", "20+outr"}, 3, 50, 3, A::Observacoes},
    {"ICMS30 com FCP-ST", D::CPF, 3, {"30"}, 1, 0, 4, A::Nenhum},
    {"ICMS51", D::CNPJ, 3, {"51"}, 1, 0, 5, A::Complementar},
    {"ICMS70 com FCP-ST", D::CPF, 3, {"70", "00"}, 2, 0, 6, A::Nenhum},
    {"ICMSPart sem pBCOp", D::CNPJ, 3, {"10part"}, 1, 0, 0, A::Nenhum},
    {"ICMSPart com pBCOp", D::CPF, 3, {"90part"}, 1, 0, 1, A::Nenhum},
    {"ICMS10 com FCP e FCP-ST", D::Nenhum, 3, {"10"}, 4, 0, 2, A::Nenhum},
    {"ICMS90", D::CPF, 3, {"90", "90+pis"}, 1, 100, 0, A::Nenhum},
    {"ICMSST 41 e 60", D::CNPJ, 3, {"41st", "60st"}, 2, 0, 3, A::Nenhum},
    {"ICMS40, 41, 50", D::Nenhum, 3, {"40", "41", "50", "40deson"}, 1, 0, 0, A::Nenhum},
    {"CST 40 com base de destino", D::CPF, 3, {"40dest"}, 1, 0, 0, A::Nenhum},
    {"ICMS60", D::CPF, 3, {"60", "60ret"}, 1, 0, 4, A::Nenhum},
    {"CSOSN 101 e 102", D::CPF, 1, {"101", "102"}, 1, 0, 0, A::Nenhum},
    {"CSOSN 103, 300, 400", D::Nenhum, 1, {"103", "300", "400"}, 2, 0, 5, A::Nenhum},
    {"CSOSN 201", D::CNPJ, 1, {"201"}, 1, 0, 0, A::Nenhum},
    {"CSOSN 202 e 203", D::CPF, 1, {"202", "203"}, 1, 0, 6, A::Complementar},
    {"CSOSN 500", D::CPF, 1, {"500"}, 1, 0, 0, A::Nenhum},
    {"CSOSN 900", D::Nenhum, 1, {"900", "102+pis"}, 3, 25, 1, A::Nenhum},
    {"MEI com CSOSN", D::CPF, 4, {"102"}, 1, 0, 0, A::Nenhum},
    {"IPI tributado", D::CNPJ, 3, {"00+ipi", "00"}, 1, 0, 0, A::Nenhum},
    {"IPI nao tributado", D::CPF, 3, {"00+ipint"}, 1, 0, 2, A::Nenhum},
    {"IPI sem CST", D::CPF, 3, {"00+ipisem", "40+ipisem"}, 1, 0, 0, A::Nenhum},
    {"servico sozinho", D::CPF, 3, {"ISS"}, 1, 0, 0, A::Nenhum},
    {"servico primeiro", D::CNPJ, 3, {"ISS", "00"}, 2, 0, 3, A::Nenhum},
    {"servico no meio", D::CPF, 3, {"70", "ISS", "60"}, 1, 0, 0, A::Nenhum},
    {"servico por ultimo", D::Nenhum, 3, {"70", "60", "ISS"}, 1, 0, 4, A::Nenhum},
    {"servicos alternados", D::CPF, 3, {"ISS", "00", "ISS", "60"}, 2, 0, 0, A::Nenhum},
    {"servico com IPI", D::CPF, 3, {"ISS+ipi", "00+ipint"}, 1, 0, 0, A::Nenhum},
    {"desconto e servico", D::CPF, 3, {"00", "ISS"}, 2, 150, 5, A::Observacoes},
    {"modo 6 so com fisco", D::CPF, 3, {"00"}, 1, 0, 6, A::SoFisco},
    {"modo 6 sem adicionais", D::Nenhum, 3, {"20df", "30"}, 1, 0, 6, A::Nenhum},
    {"FCP-ST de varios itens", D::CNPJ, 3, {"10", "30", "70", "70"}, 4, 0, 0, A::Nenhum},
};

}  // namespace

// Shared by both tests: the IBPT table, a fixed clock and zone, and a Signature node copied once
// and reused for every case.
class TabelaEsquema : public ::testing::Test {
protected:
    void SetUp() override {
        // Writes a CRLF table for UF 35 into the environment's base directory, with rows for NCM
        // 22021000 and 00, before any document is emitted.
        kit::escreve_arquivo(ambiente.base() / "tabelaibptuf35.cfg",
                             "codigo;ex;tipo;descricao;nacionalfederal;importadosfederal;estadual;municipal;"
                             "vigenciainicio;vigenciafim;chave;versao;fonte\r\n"
                             "22021000;;0;Agua;13.45;15.50;18.00;0.00;01/01/2024;31/12/2024;A1;24.1.A;IBPT\r\n"
                             "00;;1;Servico;10.00;10.00;0.00;5.00;01/01/2024;31/12/2024;A1;24.1.A;IBPT\r\n");
        DocumentoXML referencia;
        // The converted reference is a local of SetUp, so the Signature taken from it is copied
        // recursively into a node the fixture owns and frees in TearDown.
        ASSERT_EQ(referencia.carregaDocumento(std::string_view(nfe_convertida())), 1);
        // The placeholder signature: the converter's empty skeleton.
        assinatura_ = xmlCopyNode(referencia.pegaNo("//*[local-name()='Signature']"), 1);
        ASSERT_NE(assinatura_, nullptr);
    }
    void TearDown() override { xmlFreeNode(assinatura_); }

    AmbienteNFe ambiente;
    kit::FusoHorario fuso{"<-03>3"};
    kit::RelogioFalso relogio{kit::hora_utc(2025, 7, 20, 15, 30, 0)};
    xmlNodePtr assinatura_ = nullptr;
};

TEST_F(TabelaEsquema, CadaDocumentoPassaNasVerificacoesENoEsquemaOficial) {
    // Guards against the table shrinking below 30 cases.
    ASSERT_GE(CASOS.size(), 30u);
    // Counts the items that use each situation key, for the coverage check at the end.
    std::map<std::string, int> situacoesVistas;
    for (const Caso& c : CASOS) {
        SCOPED_TRACE(c.nome);
        // The case's tax-approximation mode, set in the environment before the document is
        // emitted; the cases cover modes 0 to 6.
        AmbienteNFe::ajusta("LEI_DO_IMPOSTO_CALCULAR_VALORES", std::to_string(c.modo).c_str());
        const std::string envio = envio_do_caso(c);
        DocumentoNFCe d;
        d.carrega(envio);
        d.emite();
        ASSERT_EQ(d.codigoResultado, 0u) << d.mensagemResultado << "\n" << envio;
        ASSERT_NE(d.xmlNFe(), nullptr);
        DocumentoXML& nfe = *d.xmlNFe();
        // The finished tree is kept as the one its text parses to.
        DocumentoXML lido;
        // The emitted tree must dump the same as a fresh parse of its own text; any node the text
        // cannot carry makes the two differ.
        ASSERT_EQ(lido.carregaDocumento(std::string_view(nfe.texto())), 1);
        EXPECT_EQ(despejo(nfe.documento()), despejo(lido.documento()));

        // The Signature goes in only after that comparison and only for the schema checks.
        // xmlDocCopyNode makes a copy owned by this document, so the fixture's node stays intact
        // for the next case.
        xmlAddChild(xmlDocGetRootElement(nfe.documento()), xmlDocCopyNode(assinatura_, nfe.documento(), 1));
        // Captures the log so that schema errors print with the failure.
        kit::LogCapturado log;
        // Expects 1 from the schema check against nfe_v4.00.xsd and 0 from valida_oficial.
        EXPECT_EQ(valida_xml_schema(nfe.documento(), "nfe_v4.00.xsd"), 1) << log.novos() << "\n" << nfe.texto();
        EXPECT_EQ(valida_oficial(nfe.documento()), 0);
        for (const char* i : c.itens) ++situacoesVistas[item(i).situacao];
    }
    // Every situation in SITUACOES must appear in some case; the map's operator[] gives 0 for a
    // key never seen.
    for (const Situacao& s : SITUACOES) EXPECT_GT(situacoesVistas[s.chave], 0) << "situacao sem caso: " << s.chave;
}

// The converted document is loaded with the converter's own tree: that
// tree must be the one a parse of the converted text gives, for every kind
// of input and for caller text that escaping, CDATA or blanks could change.
TEST_F(TabelaEsquema, ArvoreConvertidaEhADoTextoConvertido) {
    // The entries are every table case, plus the golden sending and four variants of it that alter
    // caller text.
    std::vector<std::pair<std::string, std::string>> entradas;
    for (const Caso& c : CASOS) entradas.emplace_back(c.nome, envio_do_caso(c));
    const std::string base = envio();
    // Replaces the first occurrence in the golden text. When the anchor is missing, it records a
    // failure and returns the text unchanged. It hides the outer troca within this test.
    auto troca = [&base](const std::string& de, const std::string& para) {
        std::string t = base;
        auto p = t.find(de);
        EXPECT_NE(p, std::string::npos) << de;
        if (p != std::string::npos) t.replace(p, de.size(), para);
        return t;
    };
    entradas.emplace_back("golden", base);
    // Accented text with named and numeric character references. &#xD; is a carriage return that a
    // literal CR in the text would not keep, since XML parsers normalize line ends.
    entradas.emplace_back("acentos e escapes", troca("<xNome>", "<xNome>Ação &amp; Cia &lt;&gt; &quot;x&quot; &#xD; "));
    // A text of only blanks, which a parse that drops blank nodes would lose.
    entradas.emplace_back("so brancos", troca("<xFant>Posto A&amp;B</xFant>", "<xFant>  \t </xFant>"));
    // Caller CDATA with a '<' inside it.
    entradas.emplace_back("CDATA no chamador", troca("<xNome>", "<xNome><![CDATA[a<b]]>"));
    // Caller text containing ]]>, which cannot appear as written inside a CDATA section.
    entradas.emplace_back("QR com ]]>", troca("<qrCode>", "<qrCode>x]]&gt;y"));
    for (const auto& [nome, texto] : entradas) {
        SCOPED_TRACE(nome);
        NFCe b;
        // Loading converts the caller's Envio. The converted document must have an NFe root, and
        // its tree is compared with a reparse of its own text.
        b.carregaDocumento(texto);
        ASSERT_EQ(b.tipoRaiz(), NFCe::RAIZ_NFE);
        DocumentoXML* convertido = b.documentoEntrada();
        ASSERT_NE(convertido, nullptr);
        DocumentoXML lido;
        ASSERT_EQ(lido.carregaDocumento(std::string_view(convertido->texto())), 1);
        EXPECT_EQ(despejo(convertido->documento()), despejo(lido.documento()));
    }
}
