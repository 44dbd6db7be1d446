// Approximate taxes (law 12741) from the IBPT table: item and document
// vTotTrib, item texts and the summary in infCpl.
#include "nfe/ibpt.h"

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "nfe/nfce.h"

#include <cstring>

namespace {

// Exactly two ASCII digits: "35" passes, while "5", "350" and "3A" fail, so no default file name
// is built from them.
bool dois_digitos(std::string_view t) {
    return t.size() == 2 && t[0] >= '0' && t[0] <= '9' && t[1] >= '0' && t[1] <= '9';
}

using nfe_xml::eh_elemento;
using nfe_xml::proximo_elemento;

}  // namespace

// Example: "ação" is 6 bytes, since ç and ã take two each; with maximo 2 the byte at index 2 is
// the second byte of ç, so the cut backs up to 1 and returns "a".
std::string_view corta_utf8(std::string_view texto, std::size_t maximo) {
    if (texto.size() <= maximo) return texto;
    std::size_t fim = maximo;
    // Back over continuation bytes to the start of the character that the
    // cut would split.
    while (fim > 0 && (static_cast<unsigned char>(texto[fim]) & 0xC0) == 0x80) --fim;
    return texto.substr(0, fim);
}

TabelaIBPT::TabelaIBPT(std::string_view uf, const char* arquivo) {
    // An empty state code loads nothing, even when a file name is given.
    if (uf.empty()) return;
    // A configured name is used as it stands when it is non-empty and under 200 bytes; a longer
    // one falls back to the state's default file, like a missing one.
    if (arquivo != nullptr && arquivo[0] != '\0' && std::strlen(arquivo) < 200) {
        arquivo_ = arquivo;
    } else {
        // The state code becomes part of a file name: two digits only.
        if (!dois_digitos(uf)) return;
        // For uf "35" this gives "$BASEDIR/tabelaibptuf35.cfg".
        arquivo_ = "$BASEDIR/tabelaibptuf" + std::string(uf) + ".cfg";
    }
    uf_ = uf;
    auto texto = pega_dados_arquivo(arquivo_);
    // A missing file, or one with no CR LF anywhere, counts as not loaded; linhas_ stays empty.
    if (!texto || texto->find("\r\n") == std::string::npos) return;
    linhas_ = divide_texto(*texto, "\n");
    carregada_ = true;
}

// Example: ncm "22030000" with ex "" gives the prefix "22030000;;", so neither a row for "2203"
// nor a row with an exception such as "22030000;01;" matches.
void TabelaIBPT::buscaLinha(std::string_view ncm, std::string_view ex) {
    std::string prefixo = std::string(ncm) + ";" + std::string(ex) + ";";
    for (const std::string& l : linhas_) {
        if (!l.starts_with(prefixo)) continue;
        std::vector<std::string> campos = divide_texto(l, ";");
        // The search stops at the first line with that prefix: if it does not split into exactly
        // CAMPOS fields, later lines are not tried.
        if (campos.size() != CAMPOS) return;
        linha_.codigo = campos[0];
        linha_.ex = campos[1];
        // Fields 2 and 3 are not read; fields 4 to 7 hold percentages, because valor_de divides
        // rate times price by 100.
        linha_.nacionalFederal = DecimalGrande(campos[4]);
        linha_.importadosFederal = DecimalGrande(campos[5]);
        linha_.estadual = DecimalGrande(campos[6]);
        linha_.municipal = DecimalGrande(campos[7]);
        return;
    }
}

void NFCe::aplicaTributosIBPTXML(DocumentoXML& documento) {
    Log& log = logGlobal();
    Configuracao& cfg = configuracaoGlobal().configuracaoAtiva();
    // The newer key wins when both are set; with neither, mode 0 disables the whole step.
    int modo = 0;
    if (cfg.temValor("LEI_DO_IMPOSTO_CALCULAR_VALORES")) modo = cfg.pegaInteiro("LEI_DO_IMPOSTO_CALCULAR_VALORES");
    else if (cfg.temValor("CALCULAR_VALORES_LEI12741")) modo = cfg.pegaInteiro("CALCULAR_VALORES_LEI12741");
    // Every mode from 1 writes item and document vTotTrib; 2 to 5 also write item texts; in
    // infCpl, 1 and 2 add a short summary, 3 a long one, 4 and 5 one with the split, and 6 and
    // above nothing.
    if (modo < 1) {
        log.grava(APP, LOG_INFO, NIVEL_2, "NFCe::aplicaTributosIBPTXML - desabilitado");
        return;
    }
    std::string uf;
    // Only the first two characters of cUF are kept; without cUF the state code is empty, the
    // table does not load, and nothing is written.
    if (const char* c = documento.pegaValor("//*[local-name()='ide']/*[local-name()='cUF']")) uf = std::string(c).substr(0, 2);
    std::optional<std::string> arquivo = cfg.pegaValor("LEI_DO_IMPOSTO_ARQUIVO");
    if (!arquivo) arquivo = cfg.pegaValor("CALCULAR_VALORES_LEI12741_ARQUIVO");

    TabelaIBPT tabela(uf, arquivo ? arquivo->c_str() : nullptr);
    if (!tabela.carregada()) {
        log.grava(APP, LOG_INFO, NIVEL_2, "NFCe::aplicaTributosIBPTXML - tabela não foi carregada");
        return;
    }

    DecimalGrande F, E, M, T;
    // Each share is rounded to cents on its own: vProd 12.34 at 13.45 gives 165.973, then 1.65973,
    // then 1.66. Totals add these rounded shares, so the document vTotTrib is exactly the sum of
    // the item values.
    auto valor_de = [](const DecimalGrande& p, const DecimalGrande& taxa) {
        DecimalGrande produto = DecimalGrande(p).multiplica(taxa);
        DecimalGrande fator = produto.dividePorCem();
        return fator.arredonda(2);
    };
    auto texto_de = [](const DecimalGrande& v) { return v.formata(2); };
    const bool textoItem = modo >= 2 && modo <= 5;

    // The walk starts at the first det in the document and follows element siblings only while
    // they are det, stopping at the first other element.
    for (xmlNodePtr det = documento.pegaNo("//*[local-name()='det']"); eh_elemento(det, "det"); det = proximo_elemento(det)) {
        std::string ex = nfe_xml::texto_abaixo(det, "EXTIPI").value_or("").substr(0, 20);
        xmlNodePtr imposto = busca_elemento_xml(det->children, "imposto");
        std::string orig = nfe_xml::texto_abaixo(imposto, "orig").value_or("").substr(0, 5);
        DecimalGrande f, e, m, t;

        // An item without NCM gets no rates (never the previous item's).
        tabela.reiniciaLinha();
        // With an exception the exact row is tried first; codigo is set only on a hit, so if it
        // still differs from the NCM, the row with an empty exception is tried next.
        if (auto ncm = nfe_xml::texto_abaixo(det, "NCM"); ncm && !ncm->empty()) {
            tabela.buscaLinha(*ncm, ex);
            if (!ex.empty() && tabela.linha().codigo != *ncm) tabela.buscaLinha(*ncm, "");
        }
        const LinhaIBPT linha = tabela.linha();
        DecimalGrande p(nfe_xml::texto_abaixo(det, "vProd").value_or("0"));
        const DecimalGrande zero;
        if (linha.municipal.maiorQue(zero)) {
            m = valor_de(p, linha.municipal);
            t.acumula(m);
            M.acumula(m);
        }
        if (linha.estadual.maiorQue(zero)) {
            e = valor_de(p, linha.estadual);
            t.acumula(e);
            E.acumula(e);
        }
        // orig 1, 2, 6, 7 or 8 takes the imported federal rate (field 5); any other orig, or none,
        // takes the national one (field 4).
        const bool importado = !orig.empty() && std::strchr("12678", orig[0]) != nullptr;
        const DecimalGrande& federal = importado ? linha.importadosFederal : linha.nacionalFederal;
        if (federal.maiorQue(zero)) {
            f = valor_de(p, federal);
            t.acumula(f);
            F.acumula(f);
        }
        T.acumula(t);

        // Without an imposto group the item's share still counts in the totals, but no item
        // vTotTrib is written.
        if (imposto != nullptr) {
            if (xmlNodePtr v = nfe_xml::filho(imposto, "vTotTrib")) {
                nfe_xml::define_texto(v, texto_de(t));
            } else {
                // vTotTrib is the first child of imposto in the layout.
                static const char* const primeiro[] = {"ICMS", "IPI", "II", "ISSQN", "PIS", "PISST", "COFINS",
                                                        "COFINSST", "ICMSUFDest", nullptr};
                nfe_xml::novo_filho_antes(imposto, "vTotTrib", texto_de(t), primeiro);
            }
        }
        if (textoItem) {
            std::string texto = latin1_para_utf8("Trib aprox R$: " + texto_de(f) + " Federal, " + texto_de(e) +
                                                 " Estadual e " + texto_de(m) + " Municipal Fonte: IBPT");
            if (xmlNodePtr ad = nfe_xml::filho(det, "infAdProd")) {
                nfe_xml::define_texto(ad, texto);
            } else {
                static const char* const depois[] = {"obsItem", nullptr};
                nfe_xml::novo_filho_antes(det, "infAdProd", texto, depois);
            }
        }
    }

    xmlNodePtr total = documento.pegaNo("//*[local-name()='NFe']/*[local-name()='infNFe']/*[local-name()='total']");
    if (total != nullptr) {
        xmlNodePtr icmsTot = nfe_xml::filho(total, "ICMSTot");
        if (icmsTot == nullptr) {
            static const char* const primeiro[] = {"ISSQNtot", "retTrib", nullptr};
            icmsTot = nfe_xml::novo_filho_antes(total, "ICMSTot", "", primeiro);
        }
        if (xmlNodePtr v = nfe_xml::filho(icmsTot, "vTotTrib")) nfe_xml::define_texto(v, texto_de(T));
        else nfe_xml::novo_filho(icmsTot, "vTotTrib", texto_de(T));
    }

    xmlNodePtr infNFe = documento.pegaNo("//*[local-name()='NFe']/*[local-name()='infNFe']");
    // infAdic is never created: without it, no summary is written.
    xmlNodePtr infAdic = infNFe != nullptr ? nfe_xml::filho(infNFe, "infAdic") : nullptr;
    xmlNodePtr infCpl = nullptr;
    if (infAdic != nullptr) {
        infCpl = nfe_xml::filho(infAdic, "infCpl");
        if (infCpl == nullptr) {
            static const char* const depois[] = {"obsCont", "obsFisco", "procRef", nullptr};
            infCpl = nfe_xml::novo_filho_antes(infAdic, "infCpl", "", depois);
        }
    }
    if (total != nullptr && infCpl != nullptr) {
        const std::string sT = texto_de(T), sF = texto_de(F), sE = texto_de(E), sM = texto_de(M);
        std::string novo;
        if (modo <= 2) {
            novo = "Valor Aprox dos Tributos: R$ " + sT + "|";
        } else if (modo == 3) {
            novo = "Valor Aprox dos Tributos|Voce pagou aproximadamente:|R$ " + sF + " de tributos federais|R$ " + sE +
                   " de tributos estaduais|R$ " + sM + " de tributos municipais||R$ " + sT +
                   " de tributos totais incidentes||Fonte: IBPT|";
        } else if (modo <= 5) {
            novo = "Valor Aprox dos Tributos: R$ " + sT + "|Federal: R$ " + sF + " Estadual: R$ " + sE +
                   " Municipal: R$ " + sM + " |Fonte: IBPT|";
        }
        std::string atual;
        if (xmlChar* c = xmlNodeGetContent(infCpl)) {
            atual = reinterpret_cast<const char*>(c);
            xmlFree(c);
        }
        // A text that already carries the summary is left untouched, so running the step twice
        // does not repeat it.
        if (atual.find("Valor Aprox dos Tributos") == std::string::npos) {
            // The summary goes in front of any existing text, and the whole is cut to 5000 bytes
            // at a character boundary, so a long result loses the end of the old text.
            std::string resultado(corta_utf8(novo + atual, 5000));
            log.grava(APP, LOG_INFO, NIVEL_2, "NFCe::aplicaTributosIBPTXML - infCpl=%s", resultado.c_str());
            while (!resultado.empty() && eh_espaco(static_cast<unsigned char>(resultado.back()))) resultado.pop_back();
            nfe_xml::define_texto(infCpl, resultado);
        }
    }
    // With no text to give (mode 6 and above, nothing there before) no
    // infCpl is left: the layout forbids an empty one.
    if (infCpl != nullptr && infCpl->children == nullptr) {
        xmlUnlinkNode(infCpl);
        xmlFreeNode(infCpl);
    }
    documento.recarrega();
}
