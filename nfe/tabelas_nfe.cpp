// Layout versions and rejection messages of the NF-e road.
#include "nfe/nfce.h"

// Texts as the tax authority publishes them (UTF-8).
const RejeicaoNFe TabelaRejeicoesNFe[] = {
    {103, "Rejeição: Data de validade do certificado está expirada"},
    {207, "Rejeição: CNPJ do emitente inválido"},
    {208, "Rejeição: CNPJ do destinatário inválido"},
    {209, "Rejeição: IE do emitente inválida"},
    {212, "Rejeição: Data de emissão NF-e posterior a data de recebimento"},
    {215, "Rejeição: Falha no schema XML"},
    {229, "Rejeição: IE do emitente não informada"},
    {237, "Rejeição: CPF do destinatário inválido"},
    {266, "Rejeição: Série utilizada não permitida no Web Service"},
    {291, "Rejeição: Certificado Assinatura Data Validade"},
    {297, "Rejeição: Assinatura difere do calculado"},
    {434, "Rejeição: NF-e sem indicativo do intermediador"},
    {435, "Rejeição: NF-e não pode ter o indicativo do intermediador"},
    {436, "Rejeição: Código do meio de pagamento inexistente"},
    {437, "Rejeição: CNPJ da instituição de pagamento inválido"},
    {438, "Rejeição: Obrigatória as informações do intermediador da transação para operação por site de terceiros"},
    {439, "Rejeição: Informações do intermediador da transação para operação por site de terceiros preenchido indevidamente"},
    {440, "Rejeição: CNPJ do intermediador da transação inválido"},
    {441, "Rejeição: Descrição do pagamento obrigatória para meio de pagamento 99-outros"},
    {442, "Rejeição: Descrição do pagamento não permitida"},
    {443, "Rejeição: Código da bandeira de cartão de crédito e/ou débito inexistente"},
    {531, "Rejeição: Total da BC ICMS difere do somatório dos itens"},
    {532, "Rejeição: Total do ICMS difere do somatório dos itens"},
    {533, "Rejeição: Total da BC ICMS-ST difere do somatório dos itens"},
    {534, "Rejeição: Total do ICMS-ST difere do somatório dos itens"},
    {535, "Rejeição: Total do Frete difere do somatório dos itens"},
    {536, "Rejeição: Total do Seguro difere do somatório dos itens"},
    {537, "Rejeição: Total do Desconto difere do somatório dos itens"},
    {538, "Rejeição: Total do IPI difere do somatório dos itens"},
    {564, "Rejeição: Total do Produto / Serviço difere do somatório dos itens"},
    {602, "Rejeição: Total do PIS difere do somatório dos itens sujeitos ao ICMS"},
    {603, "Rejeição: Total do COFINS difere do somatório dos itens sujeitos ao ICMS"},
    {604, "Rejeição: Total do vOutro difere do somatório dos itens"},
    {605, "Rejeição: Total do vServ difere do somatório do vProd dos itens sujeitos ao ISSQN"},
    {606, "Rejeição: Total do vBC do ISS difere do somatório dos itens"},
    {607, "Rejeição: Rejeição: Total do ISS difere do somatório dos itens"},
    {608, "Rejeição: Total do PIS difere do somatório dos itens sujeitos ao ISSQN"},
    {609, "Rejeição: Total da COFINS difere do somatório dos itens sujeitos ao ISSQN"},
    {610, "Rejeição: Total da NF difere do somatório dos Valores compõe o valor Total da NF"},
    {685, "Rejeição: Total do Valor Aproximado dos Tributos difere do somatório dos itens"},
    {795, "Rejeição: Total do ICMS desonerado difere do somatório dos itens"},
    {840, "Rejeição: NCM de medicamento e não informado o grupo de medicamento (med) [nItem:nnn]"},
    {841, "Rejeição: Código do Tipo de Veículo Inexistente"},
    {842, "Rejeição: Código da espécie de Veículo Inexistente"},
    {843, "Rejeição: Código da espécie de Veículo incompatível com o tipo do Veículo"},
    {844, "Rejeição: Código de Item da Lista de Serviços inexistente"},
    {845, "Rejeição: O Grupo Transportador não pode ser preenchido para Modalidade do frete informada"},
    {846, "Rejeição: Transporte próprio por conta do Remetente e CNPJ Base ou CPF do Transportador difere do CNPJ Base ou CPF do Remetente"},
    {847, "Rejeição: Transporte não é próprio por conta do Remetente e CNPJ Base ou CPF do Transportador igual ao CNPJ Base ou CPF do Remetente"},
    {848, "Rejeição: Transporte próprio por conta do Destinatário e CNPJ Base ou CPF do Transportador difere do CNPJ Base ou CPF do Destinatário"},
    {849, "Rejeição: Transporte não é próprio por conta do Destinatário e CNPJ Base ou CPF do Transportador igual ao CNPJ Base ou CPF do Destinatário"},
    {941, "Rejeição: Número do Regime especial inválido"},
    {942, "Rejeição: IE do local de retirada não cadastrada"},
    {943, "Rejeição: IE do local de retirada não vinculada ao CNPJ"},
    {944, "Rejeição: IE do local de retirada não vinculada ao CPF"},
    {945, "Rejeição: IE do local de entrega não cadastrada"},
    {947, "Rejeição: IE do local de entrega não vinculada ao CNPJ"},
    {948, "Rejeição: IE do local de entrega não vinculada ao CPF"},
    {949, "Rejeição: NFC-e sem preenchimento das Informações Adicionais de Interesse do Fisco"},
    {950, "Rejeição: Informações Adicionais de Interesse do Fisco abaixo do tamanho mínimo exigido pela UF"},
    {999, "Rejeição: Erro não catalogado"},
    {0, ""},
};

// The caller turns an infNFe versao such as "4.00" into "4000" by replacing the dot with 0; 4000
// gives row 1, which selects "nfe_v4.00.xsd". A version of 0 meets the first entry, whose row is
// also 0, so it reads the same as no match.
std::uint32_t linha_versao_nfe(std::uint32_t versao) {
    // The scan follows table order and stops at the first equal version, so of two entries sharing
    // a version only the earlier row is returned.
    for (const VersaoNFe& v : TabelaVersoesNFe)
        if (v.versao == versao) return v.linha;
    // Any other value, such as 3100 from "3.10", ends here; the caller then drops the NF-e and
    // returns nullptr.
    return 0;
}

// A linear scan over a table that is not sorted; each code appears once, so the first match is the
// only one. Example: 215 gives "Rejeição: Falha no schema XML".
const char* texto_rejeicao_nfe(std::uint32_t codigo) {
    // The pointer walks until the row whose code is 0, so that end row must stay last or the scan
    // reads past the table.
    const RejeicaoNFe* r = TabelaRejeicoesNFe;
    // The stop test comes before the comparison, so a query for 0 never matches a row: it falls
    // through to the end row like any unknown code.
    for (; r->codigo != 0; ++r)
        if (r->codigo == codigo) return r->texto;
    // Here r points at the end row, so a code with no row, such as 100, gets that row's text.
    return r->texto;
}
