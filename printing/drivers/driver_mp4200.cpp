/*
 * Drives the MP-4200 TH over the serial port and rewrites a raw job into commands its firmware
 * accepts. Construction, or a late readiness check, runs preparaImpressora, which records the
 * command set the printer reports, switches to ESC/POS and reads the firmware version only when
 * the model answer matches exactly. conjuntoAtual_ caches the set last selected, so
 * selecionaEscPos and selecionaConjunto0 send a switch only on a change, and the rewrite updates
 * that same field through its reference. In text mode the held job bytes go through TextoMP4200 at
 * finalizaEnvio, and bitmaps and cuts are skipped; otherwise cuts go out in set 0. The destructor
 * puts back the set found at preparation.
 */
#include "printing/drivers/driver_mp4200.h"

#include "printing/conversao_modelo.h"

#include <algorithm>
#include <chrono>

using namespace std::string_view_literals;

namespace {

constexpr unsigned char ESC = 0x1B, GS = 0x1D, LF = 0x0A;
constexpr unsigned char SELECIONA_ESCPOS[4] = {GS, 0xF9, 0x20, 0x31};
constexpr unsigned char SELECIONA_0[4] = {GS, 0xF9, 0x20, 0x30};

// Walks the job one ESC/POS step at a time. Each step's output collects in pendente_ and moves to
// saida_ before the next step, so a line feed that leads a step's output can be turned into ESC J
// 0 while an image prints. Firmware older than FIRMWARE_MP4200_ATUAL gets style and QR commands
// rewritten into set 0 forms.
class TextoMP4200 {
public:
    TextoMP4200(const unsigned char* d, std::size_t n, int firmware, int& conjunto)
        : d_(d), n_(n), antigo_(firmware < FIRMWARE_MP4200_ATUAL), conjunto_(conjunto) {
        // Rewrites can grow the bytes, so room is reserved for half again the input plus 16: 100
        // bytes reserve 166.
        saida_.reserve(n + n / 2 + 16);
    }

    std::vector<unsigned char> executa() {
        while (i_ < n_) {
            escrevePendente();
            const PassoEscPos p = le_passo_escpos(d_, n_, i_);
            switch (p.tipo) {
                case PassoEscPos::Tipo::TEXTO: pendente_.push_back(d_[i_]); break;
                case PassoEscPos::Tipo::DLE: pendente_.insert(pendente_.end(), d_ + i_ + 1, d_ + n_); break;
                // An unrecognised step passes on only the byte le_passo_escpos reports as its
                // code.
                case PassoEscPos::Tipo::DESCONHECIDO: pendente_.push_back(p.codigo); break;
                case PassoEscPos::Tipo::COMANDO:
                    // FS ( is dropped whole.
                    if (p.prefixo == ESC) i_ += esc(p);
                    else if (p.prefixo == GS) i_ += gs(p);
                    else i_ += p.tamanho;
                    continue;
            }
            i_ += p.tamanho;
        }
        // The job always ends in ESC/POS; the switch is added only when conjunto_ is not already
        // 1.
        if (conjunto_ != 1) {
            conjunto_ = 1;
            pendente_.insert(pendente_.end(), SELECIONA_ESCPOS, SELECIONA_ESCPOS + 4);
        }
        escrevePendente();
        return std::move(saida_);
    }

private:
    // Past the end this reads 0, so a command cut short by the end of the job still gets its
    // parameters without reading outside the data.
    std::size_t byte(std::size_t k) const { return i_ + k < n_ ? d_[i_ + k] : 0; }
    void copia(const PassoEscPos& p) { pendente_.insert(pendente_.end(), d_ + i_, d_ + i_ + p.tamanho); }
    void poe(std::initializer_list<unsigned char> b) { pendente_.insert(pendente_.end(), b); }
    // Old-firmware rewrites are set 0 commands. The switch is emitted once, and later calls skip
    // it until something selects ESC/POS again.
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

    // Each handler rewrites the command at i_ and gives the bytes it used.
    std::size_t esc(const PassoEscPos& p) {
        switch (p.codigo) {
            case 0x0C: case 'L': case 'S': case 'W': case '\\':
                // Older firmware knows neither page mode nor relative positioning.
                if (!antigo_) copia(p);
                return p.tamanho;
            // On old firmware the mode byte after ESC ! picks a replacement in set 0: ESC ! 0x20
            // becomes ESC H ESC ! 0x20, and ESC ! 0x01 becomes ESC H ESC 0x0F.
            case '!': {
                if (!antigo_) break;
                const std::size_t n = byte(2);
                conjunto0();
                if (n == 0x00) poe({ESC, 'H'});
                else if (n == 0x01) poe({ESC, 'H', ESC, 0x0F});
                else if (n == 0x10 || n == 0x20 || n == 0x30) poe({ESC, 'H', ESC, '!', static_cast<unsigned char>(n)});
                else poe({ESC});
                return p.tamanho;
            }
            // An image command turns image mode on until ESC 2. An LF directly after it is taken
            // with it (one more byte returned) and becomes ESC J 0.
            case '*':
                imagem_ = true;
                copia(p);
                if (i_ + p.tamanho < n_ && d_[i_ + p.tamanho] == LF) {
                    poe({ESC, 'J', 0});
                    return p.tamanho + 1;
                }
                return p.tamanho;
            case '2':
                imagem_ = false;
                break;
            // On old firmware a nonzero parameter becomes ESC E and zero becomes ESC F, both in
            // set 0.
            case 'E': {
                if (!antigo_) break;
                const std::size_t n = byte(2);
                conjunto0();
                poe({ESC, static_cast<unsigned char>(n != 0 ? 'E' : 'F')});
                return p.tamanho;
            }
            default: break;  // '3', 'a', 'e', '@', 'p'
        }
        copia(p);
        return p.tamanho;
    }

    std::size_t gs(const PassoEscPos& p) {
        switch (p.codigo) {
            case '(': {
                if (!antigo_) break;
                // Older firmware prints QR codes by a command of its own:
                // GS ( k pL pH cn fn m, then the data of "P".
                conjunto0();
                // The parameters sit at fixed offsets of the 8-byte header. The header is clamped
                // to the bytes left, so a truncated command is consumed without overrun.
                const std::size_t pl = byte(3), ph = byte(4), fn = byte(6);
                const std::size_t cabecalho = std::min<std::size_t>(8, n_ - i_);
                if (fn == 'C') {
                    poe({GS, 0x68, 0xA2, GS, 0x77, 0x02, GS, 0x66, 0x00, GS, 0x6B, 0x84, 0x00, 0x00});
                } else if (fn == 'P') {
                    // pL and pH count cn, fn, m and the data. With pL 0x0B and pH 0 the total is
                    // 11, so 8 data bytes are emitted with their length low byte first, and 16
                    // bytes are consumed. The data is clamped to what the job holds.
                    const std::size_t total = pl + 256 * ph;
                    // A stated length below the three header bytes holds no data.
                    std::size_t d = total > 3 ? total - 3 : 0;
                    const unsigned char* dados = d_ + i_ + cabecalho;
                    d = std::min(d, n_ - i_ - cabecalho);
                    poe({GS, 0x6B, 0x51, 0x01, 0x08, 0x01, 0x01, static_cast<unsigned char>(d & 0xFF),
                         static_cast<unsigned char>(d >> 8)});
                    pendente_.insert(pendente_.end(), dados, dados + d);
                    return cabecalho + d;
                }
                // Any other function's bytes behind the header are read on.
                return cabecalho;
            }
            // A cut is preceded by three line feeds and always goes out in ESC/POS. The line feeds
            // lead the pending bytes, so during an image the first becomes ESC J 0.
            case 'V':
                poe({LF, LF, LF});
                if (conjunto_ != 1) {
                    conjunto_ = 1;
                    pendente_.insert(pendente_.end(), SELECIONA_ESCPOS, SELECIONA_ESCPOS + 4);
                }
                break;
            default: break;  // 'H', 'h', 'w', 'k'
        }
        copia(p);
        return p.tamanho;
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
    // Null data is read as an empty job, which yields at most the ESC/POS switch.
    if (dados == nullptr) tamanho = 0;
    return TextoMP4200(dados, tamanho, firmware, conjunto).executa();
}

DriverIOSerialMP4200::DriverIOSerialMP4200(std::string_view configuracao, const std::atomic<bool>* parada)
    : DriverIOSerialMarca(Marca::MP4200) {
    defineParada(parada);
    // An empty configuration builds an unconnected driver: no port is opened and nothing is asked.
    // Otherwise preparaImpressora runs whatever configuraPorta returned.
    if (configuracao.empty()) return;
    configuraPorta(configuracao);
    preparaImpressora();
}

void DriverIOSerialMP4200::preparaImpressora() {
    // The printer gets 100 ms before the set query. The firmware query runs only when the model
    // reply is exactly "_MP-4200 TH". An unknown model or version keeps firmware_ as it was, at
    // first FIRMWARE_MP4200_ATUAL, so the rewrite treats the firmware as current.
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
    // Runs only with the port open. When the set the printer reports now differs from the initial
    // one, the initial set is selected again; whether a switch is sent goes by the cached
    // conjuntoAtual_.
    if (!portaAberta()) return;
    if (perguntaConjunto() != conjuntoInicial_) {
        if (conjuntoInicial_ != 0) selecionaEscPos();
        else selecionaConjunto0();
    }
}

void DriverIOSerialMP4200::leItemExtra(const ItemConfiguracao& item) {
    // The key's presence alone turns text mode on; its value is not read.
    if (item.chave == "TEXTO") texto_ = true;
}

int DriverIOSerialMP4200::perguntaConjunto() {
    // An 8-byte query answered by one raw byte within 1000 ms. A failed send or no reply reads as
    // set 0.
    static constexpr unsigned char consulta[8] = {GS, 0xF9, 0x43, 0, 0, 0, 0, 0};
    if (!envia(consulta, sizeof consulta)) return 0;
    resposta(1, 1000, false);
    return recebidos() > 0 ? recepcao()[0] : 0;
}

void DriverIOSerialMP4200::selecionaEscPos() {
    // When the set is already known nothing is sent. The cache is updated even when the send
    // fails, and each switch is followed by a 100 ms pause.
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

std::optional<std::string> DriverIOSerialMP4200::finalizaEnvio(std::chrono::milliseconds) {
    std::vector<unsigned char>& dados = retidosMutaveis();
    // Held bytes are rewritten and sent only in text mode. They are cleared in every case, so the
    // next job starts empty.
    if (!dados.empty() && texto_) {
        selecionaEscPos();
        const std::vector<unsigned char> saida = reescreveTextoMP4200(dados.data(), dados.size(), firmware_, conjuntoAtual_);
        if (!saida.empty()) envia(saida.data(), saida.size());
    }
    dados.clear();
    return motivoPerda();
}

int DriverIOSerialMP4200::imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) {
    // In text mode the job prints from its raw bytes at finalizaEnvio, so a bitmap prints nothing
    // and reports 0.
    if (texto_) return 0;
    return DriverIOSerialMarca::imprimeBitmap(bmp, tamanho);
}

void DriverIOSerialMP4200::corta(int parcial) {
    // Cuts go out in set 0: parcial 1 or more sends ESC m, anything else sends ESC i. Text mode
    // leaves cutting to the rewritten GS V.
    if (texto_) return;
    selecionaConjunto0();
    envia(parcial >= 1 ? "\x1bm"sv : "\x1bi"sv);
}
