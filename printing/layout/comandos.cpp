// The rendered output: the whole receipt as one picture, and the output
// cut into device commands for printers that take pictures.
#include "core/log.h"
#include "printing/layout/layout.h"
#include "printing/raster/impressora_virtual.h"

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
    ImpressoraVirtual impressora;
    impressora.defineTextoLatin1(textoLatin1_);
    std::string segmento;
    auto fecha_segmento = [&]() {
        if (segmento.empty()) return;
        impressora.inicia();
        if (auto bmp = impressora.FinalizaBufferImagem(segmento)) {
            std::string item = "<bmp>";
            item.append(reinterpret_cast<const char*>(bmp->data()), bmp->size());
            comandos_.push_back(std::move(item));
        }
        segmento.clear();
    };
    const std::string& s = saida_;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char a = static_cast<unsigned char>(s[i]);
        const unsigned char b = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (a == 0x1D && b == 'V' && i + 1 < s.size()) {
            fecha_segmento();
            const unsigned char m = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
            comandos_.push_back(m != 0 ? "<cutterhalf>" : "<cutter>");
            i = std::min(s.size(), i + (m >= 50 ? 4 : 3));
            continue;
        }
        if (a == 0x1B && b == 'p' && i + 1 < s.size()) {
            comandos_.push_back("<drawer>");
            i = std::min(s.size(), i + 5);
            continue;
        }
        const std::size_t n = tamanho_comando(s, i);
        segmento.append(s, i, n);
        i += n;
    }
    fecha_segmento();
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "ContextLayout::geraBitmapsComandos - fim");
}
