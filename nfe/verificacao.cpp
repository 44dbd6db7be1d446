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

using nfe_xml::eh_elemento;
using nfe_xml::proximo_elemento;
using nfe_xml::texto_abaixo;

std::int64_t quantia(const std::optional<std::string>& texto) {
    if (!texto) return 0;
    DecimalFixo d;
    return d.leTexto(std::string_view(*texto));
}

struct SomasItens {
    std::int64_t bcICMS = 0, icms = 0, desonerado = 0, fcp = 0, bcST = 0, st = 0, fcpST = 0, fcpSTRet = 0;
    std::int64_t bcISS = 0, iss = 0, ipi = 0, ipiDevol = 0, pis = 0, cofins = 0;
    std::int64_t prodICMS = 0, prodISSQN = 0, frete = 0, seguro = 0, desconto = 0, outro = 0, tributos = 0;
};

SomasItens soma_itens(DocumentoXML& d) {
    SomasItens s;
    bool issqn = false;
    for (xmlNodePtr det = d.pegaNo("//*[local-name()='det']"); eh_elemento(det, "det"); det = proximo_elemento(det)) {
        xmlNodePtr primeiro = det->children;
        auto valor = [](xmlNodePtr grupo, const char* nome) { return quantia(texto_abaixo(grupo, nome)); };
        if (xmlNodePtr icms = busca_elemento_xml(primeiro, "ICMS")) {
            std::int64_t bc = valor(icms, "vBC");
            if (bc != 0) issqn = false;
            s.bcICMS += bc;
            s.icms += valor(icms, "vICMS");
            s.desonerado += valor(icms, "vICMSDeson");
            s.fcp += valor(icms, "vFCP");
            s.bcST += valor(icms, "vBCST");
            s.st += valor(icms, "vICMSST");
            s.fcpST += valor(icms, "vFCPST");
            s.fcpSTRet += valor(icms, "vFCPSTRet");
        }
        if (xmlNodePtr iss = busca_elemento_xml(primeiro, "ISSQN")) {
            std::int64_t bc = valor(iss, "vBC");
            if (bc != 0) issqn = true;
            s.bcISS += bc;
            s.iss += valor(iss, "vISSQN");
        }
        if (xmlNodePtr ipi = busca_elemento_xml(primeiro, "IPI")) {
            s.ipi += valor(ipi, "vIPI");
            s.ipiDevol += valor(ipi, "vIPIDevol");
        }
        if (xmlNodePtr pis = busca_elemento_xml(primeiro, "PIS")) s.pis += valor(pis, "vPIS");
        if (xmlNodePtr cofins = busca_elemento_xml(primeiro, "COFINS")) s.cofins += valor(cofins, "vCOFINS");
        (issqn ? s.prodISSQN : s.prodICMS) += valor(det, "vProd");
        s.frete += valor(det, "vFrete");
        s.seguro += valor(det, "vSeg");
        s.desconto += valor(det, "vDesc");
        s.outro += valor(det, "vOutro");
        s.tributos += valor(det, "vTotTrib");
    }
    return s;
}

// A total compared only when its element exists with content.
struct Comparacao {
    const char* total;
    std::int64_t SomasItens::*soma;
    std::uint32_t codigo;
};

std::uint32_t verifica_totais(DocumentoXML& d) {
    const SomasItens s = soma_itens(d);
    auto compara = [](xmlNodePtr grupo, const char* nome, std::int64_t esperado) -> bool {
        auto t = texto_abaixo(grupo, nome);
        if (!t || t->empty()) return true;
        return quantia(t) == esperado;
    };

    static constexpr Comparacao ISS[] = {
        {"vServ", &SomasItens::prodISSQN, 605},
        {"vBC", &SomasItens::bcISS, 606},
        {"vISS", &SomasItens::iss, 607},
    };
    if (xmlNodePtr tot = d.pegaNo("//*[local-name()='ISSQNtot']"))
        for (const Comparacao& c : ISS)
            if (!compara(tot, c.total, s.*c.soma)) return c.codigo;

    const std::int64_t T = (s.prodICMS + s.prodISSQN) - s.desconto - s.desonerado + s.st + s.frete + s.seguro +
                           s.outro + s.ipi;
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
    xmlNodePtr tot = d.pegaNo("//*[local-name()='ICMSTot']");
    if (tot == nullptr) return 0;
    for (const Comparacao& c : ICMS)
        if (!compara(tot, c.total, s.*c.soma)) return c.codigo;
    if (auto vNF = texto_abaixo(tot, "vNF"); vNF && !vNF->empty()) {
        std::int64_t v = quantia(vNF);
        if (v != T && v != T + s.desonerado) return 610;
    }
    if (!compara(tot, "vTotTrib", s.tributos)) return 685;
    return 0;
}

bool tipo_pagamento_valido(int t) { return (t >= 1 && t <= 5) || (t >= 10 && t <= 19) || t == 90 || t == 99; }

}  // namespace

std::uint32_t verifica_erros_nfe(DocumentoXML& d, std::uint32_t modelo, std::time_t agora) {
    auto valor = [&d](const char* grupo, const char* nome) -> std::optional<std::string> {
        const char* v = d.pegaValor("//*[local-name()='%s']/*[local-name()='%s']", grupo, nome);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    const char* idp = d.pegaValor("//*[local-name()='infNFe']/@*[local-name()='Id']");
    if (idp == nullptr) return 999;
    if (std::strlen(idp) != 47) return REJEICAO_CHAVE;
    auto serie = valor("ide", "serie");
    if (!serie) return 999;
    const int s = converte_atoi(*serie);
    if (s >= 900 || s == 0) return 266;
    auto tpEmis = valor("ide", "tpEmis");
    if (!tpEmis) return 999;
    if (modelo != 65 && converte_atoi(*tpEmis) == 9) return 451;
    auto dhEmi = valor("ide", "dhEmi");
    if (!dhEmi) return 999;
    DataHora dh;
    converte_data_hora(dhEmi->c_str(), dh);
    if (tempo_de_data_hora(dh) > agora) return 212;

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
    if (indIntermed && !intermediador && d.pegaNo("//*[local-name()='infIntermed']") != nullptr) return 439;

    auto emitCNPJ = valor("emit", "CNPJ");
    if (!emitCNPJ) return 999;
    if (valida_cnpj(*emitCNPJ) != 1) return 207;
    auto ie = valor("emit", "IE");
    if (!ie || ie->empty()) return 229;
    if (auto c = valor("dest", "CNPJ"); c && valida_cnpj(*c) != 1) return 208;
    if (auto c = valor("dest", "CPF"); c && valida_cpf(*c) < 0) return 237;

    if (std::uint32_t codigo = verifica_totais(d)) return codigo;

    for (xmlNodePtr p = d.pegaNo("//*[local-name()='pag']/*[local-name()='detPag']"); eh_elemento(p, "detPag");
         p = proximo_elemento(p)) {
        if (auto t = texto_abaixo(p, "tPag"); t && !t->empty() && !tipo_pagamento_valido(converte_atoi(*t))) return 436;
    }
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
