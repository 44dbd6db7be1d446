// The conversion step of the pipeline: input record, checks, the DE tree
// and its canonical text.
#include "core/arquivos.h"
#include "core/log.h"
#include "core/xml.h"
#include "document/de.h"
#include "document/registro_envio_py.h"
#include "document/sifen.h"
#include "platform/sistema.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace {


// JSON size from which freed memory is given back after the record.
constexpr std::size_t MEMORIA_DEVOLVIDA_ACIMA = 1u << 20;

// Bytes the XML's references add for "&", "<" and ">", eight bytes at a
// time.
std::size_t acrescimo_palavras(std::string_view texto) {
    constexpr std::uint64_t UNS = 0x0101010101010101u, BAIXOS = 0x7F7F7F7F7F7F7F7Fu, ALTOS = ~BAIXOS;
    // One high bit per byte equal to `c` (exact: no borrow between bytes).
    const auto iguais = [](std::uint64_t x, char c) {
        const std::uint64_t t = x ^ (static_cast<unsigned char>(c) * UNS);
        return ~(((t & BAIXOS) + BAIXOS) | t) & ALTOS;
    };
    // The number of high bits set, summed in the top byte.
    const auto quantos = [](std::uint64_t bits) { return static_cast<std::size_t>(((bits >> 7) * UNS) >> 56); };
    std::size_t escapes = 0;
    std::size_t i = 0;
    for (; i + 8 <= texto.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, texto.data() + i, sizeof x);
        escapes += 4 * quantos(iguais(x, '&')) + 3 * quantos(iguais(x, '<') | iguais(x, '>'));
    }
    for (; i < texto.size(); ++i) {
        const char c = texto[i];
        escapes += c == '&' ? 4 : (c == '<' || c == '>') ? 3 : 0;
    }
    return escapes;
}

// The same for the whole JSON text of a build, where these characters are
// rare: each is found by memchr, which passes over the rest far faster.
// A text that holds many goes word by word instead.
std::size_t acrescimo_referencias(std::string_view texto) {
    const std::size_t muitos = texto.size() / 64 + 16;
    std::size_t escapes = 0, achados = 0;
    for (const auto& [c, acrescimo] : {std::pair{'&', std::size_t{4}}, std::pair{'<', std::size_t{3}},
                                      std::pair{'>', std::size_t{3}}}) {
        for (std::size_t p = texto.find(c); p != std::string_view::npos; p = texto.find(c, p + 1)) {
            if (++achados > muitos) return acrescimo_palavras(texto);
            escapes += acrescimo;
        }
    }
    return escapes;
}

std::size_t tamanho_xml_previsto(std::string_view json) {
    return json.size() / 2 * 3 + acrescimo_referencias(json);
}

std::mutex& trava_montagem() {
    static auto* m = new std::mutex;
    return *m;
}
DE::MontagemXML& montagem_substituta() {
    static auto* f = new DE::MontagemXML;
    return *f;
}

}  // namespace

void DE::defineMontagemXML(MontagemXML montagem) {
    std::lock_guard<std::mutex> trava(trava_montagem());
    montagem_substituta() = std::move(montagem);
}

bool DE::converteXMLSifen() {
    std::unique_ptr<RegistroEnvioPY> lido = leRegistroConferido();
    return lido && montaXml(std::move(lido));
}

std::unique_ptr<RegistroEnvioPY> DE::leRegistroConferido() {
    logGlobal().grava(GER, LOG_INFO, NIVEL_2, "converteXMLSifen - ini");
    try {
        const NoJSON* envio = documentoFinal_ ? pega_referencia_json(documentoFinal_->arvore(), "/EnvioPY") : nullptr;
        // Held apart so that it is freed as soon as the tree is built: a big
        // document's record, tree and text are not all held at once.
        auto lido = envio != nullptr ? std::make_unique<RegistroEnvioPY>(
                                           RegistroEnvioPY::Referencia{*envio, documentoFinal_->valorFiel()})
                                     : std::make_unique<RegistroEnvioPY>(std::optional<std::string>());
        RegistroEnvioPY& registro = *lido;

        if (!CampoTexto::igual(registro.NumVersion, sifen::VERSAO_LEIAUTE)) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_2, "No foi posible identificar la versión del documento.");
            falha(ErroDE::Versao);
            return nullptr;
        }
        verificaGrupos(registro);
        // The receiver rules run also after a code check failed: theirs is
        // the code reported.
        validaCodigos(registro);
        validaReceptor(registro);
        if (codigoErro_ != 0) return nullptr;
        if (!documentoFinal_) {
            recusa("Sin documento que convertir.");
            return nullptr;
        }
        if (registro.erroLeitura || registro.valido == 0) {
            // A record that could not be read whole must not become a document.
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "converteXMLSifen - registro EnvioPY invalido: %s",
                              registro.erroLeitura ? registro.erroLeitura->c_str() : "leitura incompleta");
            recusa("EnvioPY no pudo leerse entero" +
                   (registro.erroLeitura ? " (" + *registro.erroLeitura + ")." : std::string(".")));
            return nullptr;
        }
        // Its views of the document are not read again: the build writes
        // into the document from here on.
        return lido;
    } catch (const std::exception&) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_2, "Erro: Falha ao gerar XML layout SÍFEN: %d", static_cast<int>(ERRO_GERAL));
        recusa("Falla al generar el XML del documento.");
        return nullptr;
    }
}

bool DE::montaXml(std::unique_ptr<RegistroEnvioPY> lido, bool provisorio) {
    try {
        RegistroEnvioPY& registro = *lido;
        MontagemXML substituta;
        {
            std::lock_guard<std::mutex> trava(trava_montagem());
            substituta = montagem_substituta();
        }
        XmlMontador montador(XmlMontador::Forma::Canonica);
        // The XML of a document is about its JSON's size, a little more,
        // and each character the XML escapes takes its reference: sized
        // once, so a big text is never copied into a buffer twice its size.
        montador.reservaCanonico(tamanho_xml_previsto(documentoFinal_->texto()));
        const bool construido = substituta ? substituta(*this, registro, montador) : montaXMLSifen(registro, montador);
        lido.reset();
        // A big document's record is many small blocks: once freed they are
        // given back, not kept beside the texts still to be made.
        if (documentoFinal_->texto().size() >= MEMORIA_DEVOLVIDA_ACIMA) plataforma::devolve_memoria_livre();
        if (!construido) {
            // A value refused while the tree was built has told its cause.
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "converteXMLSifen - conversao terminou sem XML: %s",
                              causaErro_.c_str());
            if (!causaErro_.empty()) return recusa(std::move(causaErro_));
            return recusa("No se pudo construir el XML del documento.");
        }
        auto canonico = montador.entregaCanonico();
        const std::optional<TrechoXml> trechoDE = montador.trechoFilhoDaRaiz("DE");
        inicioDE_ = trechoDE ? trechoDE->inicio : 0;
        fimDE_ = trechoDE ? trechoDE->fim : 0;
        if (!canonico) {
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "converteXMLSifen - falha na forma canonica do XML");
            return recusa("No se pudo formar el XML canónico del documento.");
        }
        if (!provisorio) grava_copia_depuracao(COPIA_XML_CONVERTIDO, *canonico, pastaDepuracao_);
        xml_ = std::move(*canonico);
        xmlCanonico_ = true;
        logGlobal().grava(GER, LOG_INFO, NIVEL_2, "converteXMLSifen - fim");
        return true;
    } catch (const std::exception&) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_2, "Erro: Falha ao gerar XML layout SÍFEN: %d", static_cast<int>(ERRO_GERAL));
        return recusa("Falla al generar el XML del documento.");
    }
}

bool DE::poeNumeroNoXml(const IdentificacaoDE& provisoria) {
    if (!xml_ || !xmlCanonico_ || fimDE_ == 0 || fimDE_ > xml_->size()) return false;
    std::string& xml = *xml_;
    // Each stands once in a DE, near its start, in the order of the
    // schema: each is looked for from where the one before it ended.
    const std::string trocas[][2] = {
        {"Id=\"" + provisoria.cdc + "\"", "Id=\"" + id_.cdc + "\""},
        {"<dDVId>" + provisoria.digitoVerificador + "</dDVId>", "<dDVId>" + id_.digitoVerificador + "</dDVId>"},
        {std::string("<dNumDoc>") + NUMERO_PROVISORIO + "</dNumDoc>", "<dNumDoc>" + campos_.numeroTexto + "</dNumDoc>"},
    };
    std::size_t onde[3];
    std::size_t desde = inicioDE_;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& antes = trocas[i][0];
        onde[i] = xml.find(antes, desde);
        if (antes.size() != trocas[i][1].size() || onde[i] == std::string::npos || onde[i] + antes.size() > fimDE_)
            return false;
        desde = onde[i] + antes.size();
    }
    for (std::size_t i = 0; i < 3; ++i) xml.replace(onde[i], trocas[i][0].size(), trocas[i][1]);
    return true;
}
