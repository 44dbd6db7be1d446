// The rendered output: the whole receipt as one picture, and the output
// cut into device commands for printers that take pictures.
#include "core/log.h"
#include "printing/layout/layout.h"
#include "printing/raster/impressora_virtual.h"
#include "printing/raster/memoria_recibo.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// Length of the command at `i` whose payload must travel with it (bit
// images, barcodes, QR and function commands), so that payload bytes are
// never read as a cut or a drawer pulse; 1 for any other byte. Never past
// the end.
std::size_t tamanho_comando(const std::string& s, std::size_t i) {
    const std::size_t n = s.size();
    auto u = [&](std::size_t k) { return k < n ? static_cast<unsigned char>(s[k]) : 0u; };
    auto limita = [&](std::size_t len) { return std::min(len, n - i); };
    const unsigned a = u(i), b = u(i + 1);
    if (i + 1 >= n) return 1;
    if (a == 0x1B && b == '*') {
        const unsigned m = u(i + 2);
        const std::size_t k = u(i + 3) + 256u * u(i + 4);
        if (m == 0 || m == 1) return limita(5 + k);
        if (m == 32 || m == 33) return limita(5 + 3 * k);
        return 2;
    }
    if (a == 0x1B && b == 'Z') return limita(7 + u(i + 5) + 256u * u(i + 6));
    if ((a == 0x1D || a == 0x1C) && b == '(') return limita(5 + u(i + 3) + 256u * u(i + 4));
    if (a == 0x1D && b == 'k') {
        const unsigned m = u(i + 2);
        if (m >= 65 && m <= 78) return limita(4 + u(i + 3));
        if (m < 7 || m >= 128) {
            std::size_t fim = s.find('\0', i + 3);
            return fim == std::string::npos ? n - i : fim + 1 - i;
        }
        return 2;
    }
    return 1;
}

// The output cut at cuts and drawer pulses: pictures (byte ranges of the
// output) and device commands, in order.
struct Peca {
    std::size_t inicio = 0;  // a picture: the output's bytes [inicio, fim)
    std::size_t fim = 0;
    const char* comando = nullptr;  // else a device command
};

std::vector<Peca> corta_saida(const std::string& s) {
    std::vector<Peca> pecas;
    std::size_t inicioSegmento = 0;
    auto fecha_segmento = [&](std::size_t fim) {
        if (fim > inicioSegmento) pecas.push_back({inicioSegmento, fim, nullptr});
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char a = static_cast<unsigned char>(s[i]);
        const unsigned char b = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (a == 0x1D && b == 'V' && i + 1 < s.size()) {
            fecha_segmento(i);
            const unsigned char m = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
            pecas.push_back({0, 0, m != 0 ? "<cutterhalf>" : "<cutter>"});
            i = std::min(s.size(), i + (m >= 50 ? 4 : 3));
            inicioSegmento = i;
            continue;
        }
        if (a == 0x1B && b == 'p' && i + 1 < s.size()) {
            fecha_segmento(i);
            pecas.push_back({0, 0, "<drawer>"});
            i = std::min(s.size(), i + 5);
            inicioSegmento = i;
            continue;
        }
        i += tamanho_comando(s, i);
    }
    fecha_segmento(s.size());
    return pecas;
}

std::string item_bmp(std::string_view bmp) {
    std::string item;
    item.reserve(5 + bmp.size());
    item = "<bmp>";
    item.append(bmp);
    return item;
}
std::string item_bmp(const std::vector<std::uint8_t>& bmp) {
    return item_bmp(std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size()));
}

}  // namespace

void ContextLayout::geraBitmap() {
    ImpressoraVirtual impressora;
    impressora.defineTextoLatin1(textoLatin1_);
    impressora.inicia();
    imagemBmp_ = impressora.FinalizaBufferImagem(saida_);
}

void ContextLayout::geraBitmapsComandos() {
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ContextLayout::geraBitmapsComandos - ini");
    logGlobal().grava(APP, LOG_INFO, static_cast<NivelLog>(3), "ContextLayout::geraBitmapsComandos - indiceBuffer=%ld",
                      static_cast<long>(saida_.size()));
    // One printer for all the pictures: font and line state go on from one
    // to the next, as on the device.
    ImpressoraVirtual impressora;
    impressora.defineTextoLatin1(textoLatin1_);
    for (const Peca& p : corta_saida(saida_)) {
        if (p.comando != nullptr) {
            comandos_.push_back(p.comando);
            continue;
        }
        impressora.inicia();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(saida_.data());
        if (auto bmp = impressora.FinalizaBufferImagem(bytes + p.inicio, p.fim - p.inicio))
            comandos_.push_back(item_bmp(*bmp));
    }
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ContextLayout::geraBitmapsComandos - fim");
}

void ContextLayout::geraBitmapEComandos() { renderizaUmaVez(nullptr); }

std::string ContextLayout::geraBitmapEComandosEmTexto() {
    std::string imagem;
    renderizaUmaVez(&imagem);
    return imagem;
}

void ContextLayout::renderizaUmaVez(std::string* imagem) {
    // The whole image goes where it was asked for.
    auto entrega = [&](std::string_view bmp) {
        if (imagem == nullptr) {
            if (bmp.empty()) imagemBmp_.reset();
            else imagemBmp_.emplace(bmp.begin(), bmp.end());
            return;
        }
        *imagem = memoria_recibo::toma(bmp.size());
        imagem->assign(bmp);
    };
    auto duasVezes = [&] {
        geraBitmap();
        geraBitmapsComandos();
        if (imagem != nullptr) {
            entrega(imagemBmp_ ? std::string_view(reinterpret_cast<const char*>(imagemBmp_->data()), imagemBmp_->size())
                               : std::string_view());
            imagemBmp_.reset();
        }
    };
    const std::vector<Peca> pecas = corta_saida(saida_);
    // One picture, the output's start, then only device commands: the
    // picture is the whole image drawn so far, so one printer draws the
    // picture, takes its BMP and goes on through the rest. When the rest
    // draws no row the whole image is that same BMP.
    std::size_t figuras = 0;
    for (const Peca& p : pecas) figuras += p.comando == nullptr ? 1 : 0;
    const bool umaFigura = figuras == 1 && pecas.front().comando == nullptr && pecas.front().inicio == 0;
    if (!umaFigura) {
        duasVezes();
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(saida_.data());
    const std::size_t corte = pecas.front().fim;
    ImpressoraVirtual impressora;
    impressora.defineTextoLatin1(textoLatin1_);
    impressora.inicia();
    impressora.comecaImagem();
    impressora.alimenta(bytes, corte, false);
    // A picture's render ends by emitting a band that reached the edge,
    // which the whole render would not do there; a failed image logs what
    // a render logs: both take the two renders.
    std::string_view figura;
    if (!impressora.bandaNaBorda() && !impressora.falhou()) figura = impressora.vistaBmp();
    if (figura.empty()) {
        duasVezes();
        return;
    }
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ContextLayout::geraBitmapsComandos - ini");
    logGlobal().grava(APP, LOG_INFO, static_cast<NivelLog>(3), "ContextLayout::geraBitmapsComandos - indiceBuffer=%ld",
                      static_cast<long>(saida_.size()));
    const std::uint32_t linhas = impressora.linhasImagem();
    std::string item = item_bmp(figura);
    impressora.alimenta(bytes + corte, saida_.size() - corte);
    const bool mesmaImagem = impressora.linhasImagem() == linhas && !impressora.falhou();
    std::string_view inteira = mesmaImagem ? std::string_view(item).substr(5) : std::string_view();
    if (!mesmaImagem && !impressora.falhou()) inteira = impressora.vistaBmp();
    if (!inteira.empty() && imagem != nullptr) {
        // The printer's own buffer holds that BMP: it moves out as is.
        *imagem = impressora.tomaBmp();
    } else {
        // When the image could not be made the render logs it and gives none.
        if (inteira.empty()) impressora.terminaBmp();
        entrega(inteira);
    }
    for (const Peca& p : pecas) {
        if (p.comando != nullptr) comandos_.push_back(p.comando);
        else comandos_.push_back(std::move(item));
    }
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ContextLayout::geraBitmapsComandos - fim");
}
