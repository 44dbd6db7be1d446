// Local rejection checks over a finished NF-e, and the CNPJ and CPF check
// digits. Every run starts from nothing: no state is kept between calls.
#include "nfe/nfce.h"

#include "core/datahora.h"
#include "core/decimal.h"
#include "core/texto.h"
#include "platform/relogio.h"

#include <array>
#include <cstring>

namespace {

using nfe_xml::caminho;
using nfe_xml::eh_elemento;
using nfe_xml::filho;
using nfe_xml::primeiro_elemento;
using nfe_xml::proximo_elemento;
using nfe_xml::conteudo;

// The amount an element holds, 0 when it is absent or holds no digits.
std::int64_t quantia(xmlNodePtr elemento) {
    if (elemento == nullptr) return 0;
    DecimalFixo d;
    return d.leTexto(std::string_view(conteudo(elemento).value_or(std::string())));
}

struct SomasItens {
    std::int64_t bcICMS = 0, icms = 0, desonerado = 0, fcp = 0, bcST = 0, st = 0, fcpST = 0, fcpSTRet = 0;
    std::int64_t bcISS = 0, iss = 0, ipi = 0, ipiDevol = 0, ii = 0, pis = 0, cofins = 0;
    std::int64_t prodICMS = 0, prodISSQN = 0, frete = 0, seguro = 0, desconto = 0, outro = 0, tributos = 0;
    // An item with no tax situation, or with both ICMS and ISSQN, which
    // the layout does not allow.
    bool itemSemGrupo = false;
};

// The situation group inside a tax element (ICMS00, PISAliq...).
xmlNodePtr situacao(xmlNodePtr imposto, const char* nome) { return primeiro_elemento(filho(imposto, nome)); }

SomasItens soma_itens(xmlNodePtr infNFe) {
    SomasItens s;
    for (xmlNodePtr det = filho(infNFe, "det"); eh_elemento(det, "det"); det = proximo_elemento(det)) {
        xmlNodePtr prod = filho(det, "prod");
        xmlNodePtr imposto = filho(det, "imposto");
        xmlNodePtr icms = situacao(imposto, "ICMS");
        xmlNodePtr iss = filho(imposto, "ISSQN");
        if ((icms == nullptr) == (iss == nullptr)) s.itemSemGrupo = true;
        if (icms != nullptr) {
            s.bcICMS += quantia(filho(icms, "vBC"));
            s.icms += quantia(filho(icms, "vICMS"));
            s.desonerado += quantia(filho(icms, "vICMSDeson"));
            s.fcp += quantia(filho(icms, "vFCP"));
            s.bcST += quantia(filho(icms, "vBCST"));
            s.st += quantia(filho(icms, "vICMSST"));
            s.fcpST += quantia(filho(icms, "vFCPST"));
            s.fcpSTRet += quantia(filho(icms, "vFCPSTRet"));
        }
        if (iss != nullptr) {
            s.bcISS += quantia(filho(iss, "vBC"));
            s.iss += quantia(filho(iss, "vISSQN"));
        }
        s.ipi += quantia(caminho(imposto, {"IPI", "IPITrib", "vIPI"}));
        s.ii += quantia(caminho(imposto, {"II", "vII"}));
        s.ipiDevol += quantia(caminho(det, {"impostoDevol", "IPI", "vIPIDevol"}));
        s.pis += quantia(filho(situacao(imposto, "PIS"), "vPIS"));
        s.cofins += quantia(filho(situacao(imposto, "COFINS"), "vCOFINS"));
        // Each item by its own tax group: a service is an item under ISSQN.
        (iss != nullptr ? s.prodISSQN : s.prodICMS) += quantia(filho(prod, "vProd"));
        s.frete += quantia(filho(prod, "vFrete"));
        s.seguro += quantia(filho(prod, "vSeg"));
        s.desconto += quantia(filho(prod, "vDesc"));
        s.outro += quantia(filho(prod, "vOutro"));
        s.tributos += quantia(filho(imposto, "vTotTrib"));
    }
    return s;
}

// A total compared only when its element exists with content.
struct Comparacao {
    const char* total;
    std::int64_t SomasItens::*soma;
    std::uint32_t codigo;
};

bool confere(xmlNodePtr grupo, const char* nome, std::int64_t esperado) {
    xmlNodePtr e = filho(grupo, nome);
    if (e == nullptr || conteudo(e).value_or(std::string()).empty()) return true;
    return quantia(e) == esperado;
}

std::uint32_t verifica_totais(xmlNodePtr infNFe, const SomasItens& s) {
    xmlNodePtr total = filho(infNFe, "total");
    static constexpr Comparacao ISS[] = {
        {"vServ", &SomasItens::prodISSQN, 605},
        {"vBC", &SomasItens::bcISS, 606},
        {"vISS", &SomasItens::iss, 607},
    };
    if (xmlNodePtr tot = filho(total, "ISSQNtot"))
        for (const Comparacao& c : ISS)
            if (!confere(tot, c.total, s.*c.soma)) return c.codigo;

    // Every component of the published total: products and services, less
    // discount and relief, plus ST, FCP-ST, freight, insurance, other,
    // import tax, IPI and returned IPI.
    const std::int64_t T = (s.prodICMS + s.prodISSQN) - s.desconto - s.desonerado + s.st + s.fcpST + s.frete +
                           s.seguro + s.outro + s.ii + s.ipi + s.ipiDevol;
    static constexpr Comparacao ICMS[] = {
        {"vProd", &SomasItens::prodICMS, 564},  {"vBC", &SomasItens::bcICMS, 531},
        {"vICMS", &SomasItens::icms, 532},      {"vISSQN", &SomasItens::iss, 532},
        {"vICMSDeson", &SomasItens::desonerado, 795}, {"vFCP", &SomasItens::fcp, 999},
        {"vBCST", &SomasItens::bcST, 533},      {"vST", &SomasItens::st, 534},
        {"vFCPST", &SomasItens::fcpST, 999},    {"vFCPSTRet", &SomasItens::fcpSTRet, 999},
        {"vFrete", &SomasItens::frete, 535},    {"vSeg", &SomasItens::seguro, 536},
        {"vDesc", &SomasItens::desconto, 537},  {"vIPI", &SomasItens::ipi, 538},
        {"vIPIDevol", &SomasItens::ipiDevol, 999}, {"vPIS", &SomasItens::pis, 602},
        {"vCOFINS", &SomasItens::cofins, 603},  {"vOutro", &SomasItens::outro, 604},
    };
    xmlNodePtr tot = filho(total, "ICMSTot");
    if (tot == nullptr) return 0;
    for (const Comparacao& c : ICMS)
        if (!confere(tot, c.total, s.*c.soma)) return c.codigo;
    if (xmlNodePtr vNF = filho(tot, "vNF"); vNF != nullptr && !conteudo(vNF).value_or(std::string()).empty()) {
        const std::int64_t v = quantia(vNF);
        if (v != T && v != T + s.desonerado) return 610;
    }
    if (!confere(tot, "vTotTrib", s.tributos)) return 685;
    return 0;
}

bool tipo_pagamento_valido(int t) { return (t >= 1 && t <= 5) || (t >= 10 && t <= 19) || t == 90 || t == 99; }

}  // namespace

std::optional<std::string> chave_de_id(std::string_view id) {
    if (id.size() != 47 || !id.starts_with("NFe")) return std::nullopt;
    for (char c : id.substr(3))
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(id.substr(3));
}

std::uint32_t verifica_erros_nfe(DocumentoXML& d, std::uint32_t modelo, std::time_t agora) {
    xmlNodePtr infNFe = nfe_xml::infNFe_de(d.documento());
    auto valor = [infNFe](const char* grupo, const char* nome) { return conteudo(filho(filho(infNFe, grupo), nome)); };
    auto id = nfe_xml::atributo(infNFe, "Id");
    if (!id) return 999;
    if (!chave_de_id(*id)) return REJEICAO_CHAVE;
    auto serie = valor("ide", "serie");
    if (!serie) return 999;
    const int s = converte_atoi(*serie);
    if (s >= 900 || s == 0) return 266;
    auto tpEmis = valor("ide", "tpEmis");
    if (!tpEmis) return 999;
    if (modelo != 65 && converte_atoi(*tpEmis) == 9) return 451;
    auto dhEmi = valor("ide", "dhEmi");
    if (!dhEmi) return 999;
    // Whole digit groups naming a real date and time, or the layout
    // refuses it: a plain conversion would read "1a" as hour 1 and roll an
    // impossible date over into another, real one. The fields count as
    // local time, whatever offset the text carries.
    const std::optional<DataHora> dh = le_data_hora_real(*dhEmi);
    if (!dh) return REJEICAO_ESQUEMA;
    if (tempo_de_data_hora(*dh) > agora) return 212;

    auto indPres = valor("ide", "indPres");
    auto indIntermed = valor("ide", "indIntermed");
    if (indPres && indIntermed) {
        const int p = converte_atoi(*indPres);
        if (p != 1 && p != 2 && p != 3 && p != 4 && p != 9) return 435;
    }
    const bool intermediador = indIntermed && converte_atoi(*indIntermed) == 1;
    if (intermediador) {
        auto cnpj = valor("infIntermed", "CNPJ");
        if (!cnpj || !valor("infIntermed", "idCadIntTran")) return 438;
        if (valida_cnpj(*cnpj) != 1) return 440;
    }
    if (indIntermed && !intermediador && filho(infNFe, "infIntermed") != nullptr) return 439;

    auto emitCNPJ = valor("emit", "CNPJ");
    if (!emitCNPJ) return 999;
    if (valida_cnpj(*emitCNPJ) != 1) return 207;
    auto ie = valor("emit", "IE");
    if (!ie || ie->empty()) return 229;
    if (auto c = valor("dest", "CNPJ"); c && valida_cnpj(*c) != 1) return 208;
    if (auto c = valor("dest", "CPF"); c && valida_cpf(*c) < 0) return 237;

    const SomasItens somas = soma_itens(infNFe);
    if (std::uint32_t codigo = verifica_totais(infNFe, somas)) return codigo;

    for (xmlNodePtr p = filho(filho(infNFe, "pag"), "detPag"); eh_elemento(p, "detPag"); p = proximo_elemento(p)) {
        if (auto t = conteudo(filho(p, "tPag")); t && !t->empty() && !tipo_pagamento_valido(converte_atoi(*t))) return 436;
    }
    // An item the layout cannot carry (no ICMS situation and no ISSQN, or
    // both) would fail the schema check at the authority.
    if (somas.itemSemGrupo) return REJEICAO_ESQUEMA;
    return 0;
}

std::uint32_t NFCe::verificaErros() const {
    if (!documentoNFe_) return REJEICAO_NAO_CATALOGADO;
    return verifica_erros_nfe(*documentoNFe_, modelo_, plataforma::agora());
}

namespace {

int digito_mod11(std::string_view digitos, const int* pesos, std::size_t n, int limite) {
    int soma = 0;
    for (std::size_t i = 0; i < n; ++i) soma += (digitos[i] - '0') * pesos[i];
    int r = soma % 11;
    return r < limite ? 0 : 11 - r;
}

bool so_digitos(std::string_view t) {
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

int valida_cnpj(std::string_view cnpj) {
    if (cnpj.size() != 14 || !so_digitos(cnpj)) return -3;
    if (cnpj == "00000000000000") return -1;
    static constexpr int p1[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    static constexpr int p2[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    if (digito_mod11(cnpj, p1, 12, 2) != cnpj[12] - '0') return -1;
    if (digito_mod11(cnpj, p2, 13, 2) != cnpj[13] - '0') return -2;
    return 1;
}

int valida_cpf(std::string_view cpf) {
    // Exactly eleven digits; anything else is no CPF.
    if (cpf.size() != 11 || !so_digitos(cpf)) return -3;
    static constexpr int p1[] = {10, 9, 8, 7, 6, 5, 4, 3, 2};
    static constexpr int p2[] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
    if (digito_mod11(cpf, p1, 9, 2) != cpf[9] - '0') return -1;
    if (digito_mod11(cpf, p2, 10, 2) != cpf[10] - '0') return -2;
    return 0;
}
