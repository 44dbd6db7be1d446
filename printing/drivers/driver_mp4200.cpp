#include "printing/drivers/driver_mp4200.h"

#include <algorithm>
#include <chrono>

using namespace std::string_view_literals;

namespace {

constexpr unsigned char DLE = 0x10, ESC = 0x1B, FS = 0x1C, GS = 0x1D, LF = 0x0A;
constexpr unsigned char SELECIONA_ESCPOS[4] = {GS, 0xF9, 0x20, 0x31};
constexpr unsigned char SELECIONA_0[4] = {GS, 0xF9, 0x20, 0x30};

class TextoMP4200 {
public:
    TextoMP4200(const unsigned char* d, std::size_t n, int firmware, int& conjunto)
        : d_(d), n_(n), antigo_(firmware < FIRMWARE_MP4200_ATUAL), conjunto_(conjunto) {
        saida_.reserve(n + n / 2 + 16);
    }

    std::vector<unsigned char> executa() {
        while (i_ < n_) {
            escrevePendente();
            const unsigned char b = d_[i_];
            if (b == DLE) {
                pendente_.insert(pendente_.end(), d_ + i_ + 1, d_ + n_);
                i_ = n_;
                break;
            }
            if ((b != ESC && b != FS && b != GS) || i_ + 1 >= n_) {
                pendente_.push_back(b);
                ++i_;
                continue;
            }
            const unsigned char c = d_[i_ + 1];
            if (b == ESC) esc(c);
            else if (b == GS) gs(c);
            else fs(c);
        }
        if (conjunto_ != 1) {
            conjunto_ = 1;
            pendente_.insert(pendente_.end(), SELECIONA_ESCPOS, SELECIONA_ESCPOS + 4);
        }
        escrevePendente();
        return std::move(saida_);
    }

private:
    std::size_t byte(std::size_t k) const { return i_ + k < n_ ? d_[i_ + k] : 0; }
    void copia(std::size_t k) {
        const std::size_t fim = i_ + std::min(k, n_ - i_);
        pendente_.insert(pendente_.end(), d_ + i_, d_ + fim);
        i_ = fim;
    }
    void pula(std::size_t k) { i_ += std::min(k, n_ - i_); }
    void poe(std::initializer_list<unsigned char> b) { pendente_.insert(pendente_.end(), b); }
    void conjunto0() {
        if (conjunto_ == 0) return;
        conjunto_ = 0;
        pendente_.insert(pendente_.end(), SELECIONA_0, SELECIONA_0 + 4);
    }
    void escrevePendente() {
        if (pendente_.empty()) return;
        std::size_t inicio = 0;
        // While an image is printing a line feed prints the band without
        // spacing.
        if (imagem_ && pendente_[0] == LF) {
            saida_.insert(saida_.end(), {ESC, 'J', 0});
            inicio = 1;
        }
        saida_.insert(saida_.end(), pendente_.begin() + static_cast<std::ptrdiff_t>(inicio), pendente_.end());
        pendente_.clear();
    }

    void esc(unsigned char c) {
        switch (c) {
            case 0x0C: case 'L': case 'S':
                if (antigo_) pula(2);
                else copia(2);
                return;
            case '!': {
                if (!antigo_) return copia(3);
                const std::size_t n = byte(2);
                pula(3);
                conjunto0();
                if (n == 0x00) poe({ESC, 'H'});
                else if (n == 0x01) poe({ESC, 'H', ESC, 0x0F});
                else if (n == 0x10 || n == 0x20 || n == 0x30) poe({ESC, 'H', ESC, '!', static_cast<unsigned char>(n)});
                else poe({ESC});
                return;
            }
            case '*':
                imagem_ = true;
                copia(5 + 3 * (byte(3) + 256 * byte(4)));
                if (i_ < n_ && d_[i_] == LF) {
                    poe({ESC, 'J', 0});
                    ++i_;
                }
                return;
            case '2':
                copia(2);
                imagem_ = false;
                return;
            case '3': case 'a': case 'e': copia(3); return;
            case '@': copia(2); return;
            case 'E': {
                if (!antigo_) return copia(3);
                const std::size_t n = byte(2);
                pula(3);
                conjunto0();
                poe({ESC, static_cast<unsigned char>(n != 0 ? 'E' : 'F')});
                return;
            }
            case 'W':
                if (antigo_) pula(10);
                else copia(10);
                return;
            case '\\':
                if (antigo_) pula(4);
                else copia(4);
                return;
            case 'p': copia(5); return;
            default:
                pendente_.push_back(c);
                i_ += 2;
                return;
        }
    }

    void gs(unsigned char c) {
        switch (c) {
            case '(': {
                if (!antigo_) return copia(5 + byte(3) + 256 * byte(4));
                conjunto0();
                const std::size_t pl = byte(3), ph = byte(4), fn = byte(6);
                pula(8);
                if (fn == 'C') {
                    poe({GS, 0x68, 0xA2, GS, 0x77, 0x02, GS, 0x66, 0x00, GS, 0x6B, 0x84, 0x00, 0x00});
                } else if (fn == 'P') {
                    const std::size_t total = pl + 256 * ph;
                    // A stated length below the three header bytes holds no data.
                    std::size_t d = total > 3 ? total - 3 : 0;
                    d = std::min(d, n_ - i_);
                    poe({GS, 0x6B, 0x51, 0x01, 0x08, 0x01, 0x01, static_cast<unsigned char>(d & 0xFF),
                         static_cast<unsigned char>(d >> 8)});
                    copia(d);
                }
                return;
            }
            case 'V':
                poe({LF, LF, LF});
                if (conjunto_ != 1) {
                    conjunto_ = 1;
                    pendente_.insert(pendente_.end(), SELECIONA_ESCPOS, SELECIONA_ESCPOS + 4);
                }
                copia(3);
                return;
            case 'H': case 'h': case 'w': copia(3); return;
            case 'k': copia(4 + std::max<std::size_t>(byte(3), 2)); return;
            default:
                pendente_.push_back(c);
                i_ += 2;
                return;
        }
    }

    void fs(unsigned char c) {
        if (c == '(') return pula(7);
        pendente_.push_back(c);
        i_ += 2;
    }

    const unsigned char* d_;
    std::size_t n_;
    bool antigo_;
    int& conjunto_;
    std::size_t i_ = 0;
    bool imagem_ = false;
    std::vector<unsigned char> pendente_;
    std::vector<unsigned char> saida_;
};

}  // namespace

std::vector<unsigned char> reescreveTextoMP4200(const unsigned char* dados, std::size_t tamanho, int firmware,
                                                int& conjunto) {
    if (dados == nullptr) tamanho = 0;
    return TextoMP4200(dados, tamanho, firmware, conjunto).executa();
}

DriverIOSerialMP4200::DriverIOSerialMP4200(std::string_view configuracao, const std::atomic<bool>* parada)
    : DriverIOSerialMarca(Marca::MP4200) {
    defineParada(parada);
    if (configuracao.empty()) return;
    configuraPorta(configuracao);
    pausa(std::chrono::milliseconds(100));
    conjuntoInicial_ = conjuntoAtual_ = perguntaConjunto();
    selecionaEscPos();
    std::string modelo;
    if (envia("\x1dIC"sv)) modelo = resposta(20, 100, true);
    if (modelo != "_MP-4200 TH") return;
    std::string versao;
    if (envia("\x1dIA"sv)) versao = resposta(20, 100, true);
    if (versao == "_1.7") firmware_ = 107;
    else if (versao == "_1.11") firmware_ = 111;
    else if (versao == "_1.23") firmware_ = 123;
}

DriverIOSerialMP4200::~DriverIOSerialMP4200() {
    if (!portaAberta()) return;
    if (perguntaConjunto() != conjuntoInicial_) {
        if (conjuntoInicial_ != 0) selecionaEscPos();
        else selecionaConjunto0();
    }
}

void DriverIOSerialMP4200::leItemExtra(const ItemConfiguracao& item) {
    if (item.chave == "TEXTO") texto_ = true;
}

int DriverIOSerialMP4200::perguntaConjunto() {
    static constexpr unsigned char consulta[8] = {GS, 0xF9, 0x43, 0, 0, 0, 0, 0};
    if (!envia(consulta, sizeof consulta)) return 0;
    resposta(1, 1000, false);
    return recebidos() > 0 ? recepcao()[0] : 0;
}

void DriverIOSerialMP4200::selecionaEscPos() {
    if (conjuntoAtual_ == 1) return;
    envia(SELECIONA_ESCPOS, 4);
    conjuntoAtual_ = 1;
    pausa(std::chrono::milliseconds(100));
}

void DriverIOSerialMP4200::selecionaConjunto0() {
    if (conjuntoAtual_ == 0) return;
    envia(SELECIONA_0, 4);
    conjuntoAtual_ = 0;
    pausa(std::chrono::milliseconds(100));
}

void DriverIOSerialMP4200::finalizaEnvio() {
    std::vector<unsigned char>& dados = retidosMutaveis();
    if (!dados.empty() && texto_) {
        selecionaEscPos();
        const std::vector<unsigned char> saida = reescreveTextoMP4200(dados.data(), dados.size(), firmware_, conjuntoAtual_);
        if (!saida.empty()) envia(saida.data(), saida.size());
    }
    dados.clear();
}

int DriverIOSerialMP4200::imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) {
    if (texto_) return 0;
    return DriverIOSerialMarca::imprimeBitmap(bmp, tamanho);
}

void DriverIOSerialMP4200::corta(int parcial) {
    if (texto_) return;
    selecionaConjunto0();
    envia(parcial >= 1 ? "\x1bm"sv : "\x1bi"sv);
}
