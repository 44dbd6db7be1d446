#include "printing/conversao_modelo.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr unsigned char DLE = 0x10, ESC = 0x1B, FS = 0x1C, GS = 0x1D, LF = 0x0A;

enum class Modelo { OUTRO, I9, TM, MP4200 };

Modelo modelo_de(std::string_view m) {
    if (m == "_i9") return Modelo::I9;
    if (m == "_TM-T20X" || m == "_TM-T88VII") return Modelo::TM;
    if (m == "_MP-4200 TH") return Modelo::MP4200;
    return Modelo::OUTRO;
}

class Reescrita {
public:
    Reescrita(const unsigned char* d, std::size_t n, Modelo m) : d_(d), n_(n), m_(m) {
        // A cut grows from 3 to at most 8 bytes; nothing else grows.
        saida_.reserve(n + n / 3 * 5 + 8);
    }

    std::vector<unsigned char> executa() {
        while (i_ < n_) {
            const unsigned char b = d_[i_];
            if (b == DLE) {
                // Everything behind DLE goes out as it is.
                saida_.insert(saida_.end(), d_ + i_ + 1, d_ + n_);
                break;
            }
            // Plain bytes, and a command byte with nothing behind it.
            if ((b != ESC && b != FS && b != GS) || i_ + 1 >= n_) {
                saida_.push_back(b);
                ++i_;
                continue;
            }
            const unsigned char c = d_[i_ + 1];
            if (b == ESC) esc(c);
            else if (b == GS) gs(c);
            else fs(c);
        }
        return std::move(saida_);
    }

private:
    std::size_t byte(std::size_t k) const { return i_ + k < n_ ? d_[i_ + k] : 0; }

    // Copies `k` bytes from the current position, as far as the job goes.
    void copia(std::size_t k) {
        const std::size_t fim = std::min(n_, i_ + std::min(k, n_ - i_));
        saida_.insert(saida_.end(), d_ + i_, d_ + fim);
        i_ = fim;
    }
    // Drops the prefix byte and copies the byte behind it.
    void descartaPrefixo() {
        saida_.push_back(d_[i_ + 1]);
        i_ += 2;
    }

    void esc(unsigned char c) {
        switch (c) {
            case 0x0C: case 0x32: case 0x40: case 0x4C: case 0x53: copia(2); return;
            // ESC d n (feed n lines) is the layout's own command: it passes
            // whole rather than printing "d" and a stray byte.
            case '!': case '3': case 'E': case 'a': case 'e': case 'd': copia(3); return;
            case 'J':
                if (m_ == Modelo::TM) copia(3);
                else descartaPrefixo();
                return;
            case '*': copia(5 + 3 * (byte(3) + 256 * byte(4))); return;
            case 'W': copia(10); return;
            case '\\': copia(4); return;
            case 'p': copia(5); return;
            default: descartaPrefixo(); return;
        }
    }

    void gs(unsigned char c) {
        switch (c) {
            case '(': copia(5 + byte(3) + 256 * byte(4)); return;
            case 'H': case 'h': case 'w': copia(3); return;
            case 'k': copia(4 + std::max<std::size_t>(byte(3), 2)); return;
            case 'V': corte(); return;
            default: descartaPrefixo(); return;
        }
    }

    void fs(unsigned char c) {
        if (c == '(') {
            i_ = std::min(n_, i_ + 7);
            return;
        }
        descartaPrefixo();
    }

    void corte() {
        switch (m_) {
            case Modelo::I9:
                saida_.insert(saida_.end(), {GS, 'V', 'A', 0});
                i_ = std::min(n_, i_ + 3);
                return;
            case Modelo::MP4200: saida_.insert(saida_.end(), 2, LF); break;
            case Modelo::TM: saida_.insert(saida_.end(), 5, LF); break;
            case Modelo::OUTRO: break;
        }
        copia(3);
    }

    const unsigned char* d_;
    std::size_t n_;
    Modelo m_;
    std::size_t i_ = 0;
    std::vector<unsigned char> saida_;
};

}  // namespace

std::vector<unsigned char> converteDadosConformeModeloImpressora(const unsigned char* dados, std::size_t tamanho,
                                                                 std::string_view modelo) {
    if (dados == nullptr || tamanho == 0) return {};
    const Modelo m = modelo_de(modelo);
    if (m == Modelo::OUTRO) return {dados, dados + tamanho};
    return Reescrita(dados, tamanho, m).executa();
}
