/*
 * Turns a receipt printer's command byte stream into a monochrome BMP kept in memory. Each byte
 * goes through the state machine in passo, which looks commands up in sorted tables. Text is first
 * measured into a line buffer; when the line fills or ends, descarregaLinha replays its bytes once
 * per band so glyphs, images and justification are drawn into a ring of rows. Finished rows are
 * inverted, bit-reversed and stacked downward from the end of imagem_, with room for the BMP
 * header kept below them. Page mode records the bytes between ESC L and ESC S and replays up to
 * two areas side by side. Callers start with comecaImagem, feed with alimenta, then take the
 * result with terminaBmp, tomaBmp or vistaBmp.
 */
#include "printing/raster/impressora_virtual.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "printing/raster/bmp.h"
#include "printing/raster/glifos.h"
#include "printing/raster/memoria_recibo.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Prefix bytes that open a command: passo moves to states 1 to 4 on ESC, GS, FS and DLE and looks
// the next byte up in the matching table.
constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t GS = 0x1D;
constexpr std::uint8_t FS = 0x1C;
constexpr std::uint8_t DLE = 0x10;

// Per-row markers in marcador_: band and ruler rows are copied from the ring when emitted, while a
// row still 0 or marked blank is written all white whatever the ring holds.
constexpr std::uint8_t MARCA_BANDA = 254;
constexpr std::uint8_t MARCA_REGUA = 255;
constexpr std::uint8_t MARCA_BRANCA = 1;

// Rows per glyph in GLIFOS_RASTER; a character's measured height is this times its height
// multiplier, so double height asks for 40 rows.
constexpr int LINHAS_GLIFO = 20;

struct FonteRaster {
    const char* nome;
    // Dots the pen advances per character at width multiplier 1; FONTES is indexed by
    // fonte_.fonte, which escModo and escFonte keep at 0 or 1.
    int avanco;
};
constexpr FonteRaster FONTES[] = {{"Sans Serif", 12}, {"SS Condensed", 9}};

// Two-byte UTF-8 sequences the printer knows, with their Latin-1 code.
struct ParUtf8 {
    // lider is the lead byte that caractere holds in st.lider, segundo the byte that follows it.
    std::uint8_t lider;
    std::uint8_t segundo;
    std::uint8_t latin1;
};
constexpr ParUtf8 PARES_UTF8[] = {
    {0xC3, 0x87, 0xC7}, {0xC3, 0xBC, 0xFC}, {0xC3, 0xA9, 0xE9}, {0xC3, 0xA2, 0xE2}, {0xC3, 0xA4, 0xE4},
    {0xC3, 0xA0, 0xE0}, {0xC3, 0xA7, 0xE7}, {0xC3, 0xAA, 0xEA}, {0xC3, 0xAB, 0xEB}, {0xC3, 0xA8, 0xE8},
    {0xC3, 0xAF, 0xEF}, {0xC3, 0xAE, 0xEE}, {0xC3, 0xAC, 0xEC}, {0xC3, 0x84, 0xC4}, {0xC3, 0x89, 0xC9},
    {0xC3, 0xB4, 0xF4}, {0xC3, 0xB6, 0xF6}, {0xC3, 0xB2, 0xF2}, {0xC3, 0xBB, 0xFB}, {0xC3, 0xB9, 0xF9},
    {0xC3, 0xBF, 0xFF}, {0xC3, 0x96, 0xD6}, {0xC3, 0x9C, 0xDC}, {0xC2, 0xA3, 0xA3}, {0xC3, 0xA1, 0xE1},
    {0xC3, 0xAD, 0xED}, {0xC3, 0xB3, 0xF3}, {0xC3, 0xBA, 0xFA}, {0xC3, 0xB1, 0xF1}, {0xC3, 0x91, 0xD1},
    {0xC2, 0xAA, 0xAA}, {0xC2, 0xBA, 0xBA}, {0xC2, 0xAC, 0xAC}, {0xC3, 0x81, 0xC1}, {0xC3, 0x82, 0xC2},
    {0xC3, 0x80, 0xC0}, {0xC3, 0xA3, 0xE3}, {0xC3, 0x83, 0xC3}, {0xC3, 0x8A, 0xCA}, {0xC3, 0x8B, 0xCB},
    {0xC3, 0x88, 0xC8}, {0xC3, 0x8D, 0xCD}, {0xC3, 0x8E, 0xCE}, {0xC3, 0x8F, 0xCF}, {0xC3, 0x8C, 0xCC},
    {0xC3, 0x93, 0xD3}, {0xC3, 0x94, 0xD4}, {0xC3, 0x92, 0xD2}, {0xC3, 0xB5, 0xF5}, {0xC3, 0x95, 0xD5},
    {0xC3, 0x9A, 0xDA}, {0xC3, 0x9B, 0xDB}, {0xC3, 0x99, 0xD9}, {0xC3, 0xBD, 0xFD}, {0xC3, 0x9D, 0xDD},
    {0xC2, 0xB9, 0xB9}, {0xC2, 0xB3, 0xB3}, {0xC2, 0xB2, 0xB2},
};
// Pins the entry count so a pair dropped or added by mistake fails at compile time.
static_assert(sizeof(PARES_UTF8) / sizeof(PARES_UTF8[0]) == 58);

// Linear search over the pairs; any pair not listed, including valid UTF-8 the table lacks, draws
// as a space.
std::uint8_t glifo_utf8(std::uint8_t lider, std::uint8_t segundo) {
    for (const ParUtf8& p : PARES_UTF8)
        if (p.lider == lider && p.segundo == segundo) return p.latin1;
    return ' ';
}

// Eight ring bytes as eight image bytes: ring bytes hold the leftmost dot
// in bit 0 and 1 for black, image bytes the leftmost dot in bit 7 and 1
// for white. Each byte's bits are reversed in place, all eight at once.
std::uint64_t para_imagem(std::uint64_t v) {
    // Swaps neighbouring bits, then bit pairs, then nibbles inside every byte; ring byte 0x01
    // (only the leftmost dot black) becomes 0x80, then 0x7F after inversion: white everywhere but
    // the leftmost dot.
    v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
    v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return ~v;
}

static_assert(ImpressoraVirtual::BYTES_LINHA % 8 == 0, "rows are emitted eight bytes at a time");

// The first and the last glyph row of each glyph that is not all zero (a
// blank glyph: first past last). Bit 0 counts: emphasis shows it.
struct LinhasComPontos {
    std::uint8_t primeira;
    std::uint8_t ultima;
};
// Built once on the first call and shared afterwards; desenhaGlifo uses it to skip the empty rows
// above and below a glyph.
const std::array<LinhasComPontos, 256>& linhas_com_pontos() {
    static const std::array<LinhasComPontos, 256> tabela = [] {
        std::array<LinhasComPontos, 256> t{};
        for (std::size_t g = 0; g < t.size(); ++g) {
            // Start values for a glyph with no dots: primeira stays 20 and ultima is stored as 0,
            // so desenhaGlifo's loop from primeira to ultima runs zero times.
            int primeira = LINHAS_GLIFO, ultima = -1;
            for (int q = 0; q < LINHAS_GLIFO; ++q)
                if (GLIFOS_RASTER[g][q] != 0) {
                    primeira = std::min(primeira, q);
                    ultima = q;
                }
            t[g] = {static_cast<std::uint8_t>(primeira), static_cast<std::uint8_t>(ultima < 0 ? 0 : ultima)};
        }
        return t;
    }();
    return tabela;
}

}  // namespace

// Command tables, ascending by byte.
#define EFEITO(f) nullptr, &ImpressoraVirtual::f
#define MANIPULADOR(f) &ImpressoraVirtual::f, nullptr
// Each entry gives the command byte, its fixed parameter count, whether completa writes it back
// into the line for the replay, then a manipulador that takes every following byte or an efeito
// run once the parameters are in. passo stops searching at the first entry not below the byte
// read, so entries must stay ascending, and the all-null entry ends the table; entries with nada
// only consume their parameters.
const ImpressoraVirtual::Comando ImpressoraVirtual::COMANDOS_ESC[] = {
    {'!', 1, true, EFEITO(escModo)},          {'$', 2, false, EFEITO(escPosicao)},
    {'*', 0, false, MANIPULADOR(escImagem)},  {'-', 1, true, EFEITO(escSublinhado)},
    {'3', 1, false, EFEITO(nada)},            {'@', 0, true, EFEITO(escReset)},
    {'E', 1, true, EFEITO(escEnfase)},        {'L', 0, false, EFEITO(escPaginaInicio)},
    {'M', 1, true, EFEITO(escFonte)},         {'S', 0, false, EFEITO(escPaginaFim)},
    {'W', 8, false, EFEITO(escArea)},         {'\\', 2, true, EFEITO(nada)},
    {'a', 1, true, EFEITO(escJustificacao)},  {'c', 1, false, EFEITO(nada)},
    {'d', 1, false, EFEITO(escAvanco)},       {'e', 1, false, EFEITO(escAvanco)},
    {'p', 3, false, EFEITO(nada)},            {'t', 1, false, EFEITO(nada)},
    {0, 0, false, nullptr, nullptr},
};
// '-' has no parameters and no handler, so passo runs it the moment its byte arrives; '(', 'V' and
// 'k' read variable-length data through handlers.
const ImpressoraVirtual::Comando ImpressoraVirtual::COMANDOS_GS[] = {
    {'!', 1, true, EFEITO(gsTamanho)},       {'(', 0, false, MANIPULADOR(gsFuncao)},
    {'-', 0, false, EFEITO(gsRegua)},        {'E', 1, false, EFEITO(nada)},
    {'H', 1, false, EFEITO(gsHri)},          {'P', 2, false, EFEITO(nada)},
    {'V', 0, false, MANIPULADOR(gsCorte)},   {'a', 1, false, EFEITO(nada)},
    {'f', 1, false, EFEITO(nada)},           {'h', 1, false, EFEITO(gsAltura)},
    {'k', 0, false, MANIPULADOR(gsCodigo)},  {'w', 1, false, EFEITO(gsModulo)},
    {0, 0, false, nullptr, nullptr},
};
const ImpressoraVirtual::Comando ImpressoraVirtual::COMANDOS_FS[] = {
    {'(', 0, false, MANIPULADOR(fsFuncao)},
    {0, 0, false, nullptr, nullptr},
};
// DLE EOT: its one parameter is read and dropped.
const ImpressoraVirtual::Comando ImpressoraVirtual::COMANDOS_DLE[] = {
    {0x04, 1, false, EFEITO(nada)},
    {0, 0, false, nullptr, nullptr},
};
#undef EFEITO
#undef MANIPULADOR

ImpressoraVirtual::ImpressoraVirtual() { inicia(); }
// The image buffer goes back to memoria_recibo instead of being freed with the object.
ImpressoraVirtual::~ImpressoraVirtual() { memoria_recibo::devolve(std::move(imagem_)); }

// Puts the ring write position and the pen at 0 and blanks every ring row; font, line and image
// state are left as they are.
void ImpressoraVirtual::inicia() {
    linhaAnel_ = 0;
    x_ = 0;
    for (auto& linha : anel_) linha.fill(0);
}

// Clears an earlier failure and the emitted row count, so the next rows start a new BMP in the
// same buffer, and blanks the ring and its markers; ring position, pen and font carry over.
void ImpressoraVirtual::comecaImagem() {
    falhou_ = false;
    linhasImagem_ = 0;
    marcador_.fill(0);
    for (auto& linha : anel_) linha.fill(0);
}

// Input is ignored after an allocation failure until comecaImagem. fimDoFluxo, passed on as
// fechaBanda, emits a band whose pen has reached the right edge so its rows do not stay in the
// ring.
void ImpressoraVirtual::alimenta(const std::uint8_t* bytes, std::size_t tamanho, bool fimDoFluxo) {
    if (bytes == nullptr || falhou_) return;
    interpreta(topo_, bytes, tamanho, true, fimDoFluxo);
}

const std::uint8_t* ImpressoraVirtual::inicioBmp() const {
    // Image row r lies r + 1 rows before the end of imagem_, so the newest row comes first in
    // memory, the bottom-up order a BMP uses, and the header sits right below it; with 3 rows the
    // header starts 3 rows plus CABECALHO_BMP_MONO before the end.
    const auto* fim = reinterpret_cast<const std::uint8_t*>(imagem_.data() + imagem_.size());
    return fim - static_cast<std::size_t>(linhasImagem_) * BYTES_LINHA - CABECALHO_BMP_MONO;
}

// Copies header and rows into a new vector, leaving the buffer and row count untouched so feeding
// can go on; allocation or header failure gives nullopt.
std::optional<std::vector<std::uint8_t>> ImpressoraVirtual::bmpParcial() const {
    if (falhou_) return std::nullopt;
    const std::size_t linhas = static_cast<std::size_t>(linhasImagem_) * BYTES_LINHA;
    try {
        std::vector<std::uint8_t> bmp(CABECALHO_BMP_MONO + linhas);
        if (!escreve_cabecalho_bmp_mono(bmp.data(), LARGURA, linhasImagem_)) return std::nullopt;
        // With no rows imagem_ may still be empty, so inicioBmp is not used.
        if (linhas > 0) std::memcpy(bmp.data() + CABECALHO_BMP_MONO, inicioBmp() + CABECALHO_BMP_MONO, linhas);
        return bmp;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Writes the header in place and returns a view into imagem_ with no copy; adicionaLinhasImagem(0)
// first makes room for the header even with no rows. The view lasts only until more rows are
// emitted or the buffer grows.
std::string_view ImpressoraVirtual::vistaBmp() {
    if (falhou_ || !adicionaLinhasImagem(0)) return {};
    auto* inicio = const_cast<std::uint8_t*>(inicioBmp());
    if (!escreve_cabecalho_bmp_mono(inicio, LARGURA, linhasImagem_)) return {};
    return {reinterpret_cast<const char*>(inicio), CABECALHO_BMP_MONO + static_cast<std::size_t>(linhasImagem_) * BYTES_LINHA};
}

// Moves the BMP to the front of imagem_, trims the rest and hands over the buffer itself, leaving
// imagem_ empty so the next emitted row takes a fresh buffer from memoria_recibo; an empty string
// means failure.
std::string ImpressoraVirtual::tomaBmp() {
    const std::string_view bmp = vistaBmp();
    if (bmp.empty()) return {};
    const std::size_t inicio = static_cast<std::size_t>(bmp.data() - imagem_.data());
    std::memmove(imagem_.data(), imagem_.data() + inicio, bmp.size());
    imagem_.resize(bmp.size());
    linhasImagem_ = 0;
    return std::exchange(imagem_, std::string());
}

// Like bmpParcial, but logs the memory state on failure and resets the row count so the next image
// starts empty; after an earlier failure the count is left for comecaImagem to reset.
std::optional<std::vector<std::uint8_t>> ImpressoraVirtual::terminaBmp() {
    if (falhou_) {
        loga_estado_memoria();
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> bmp = bmpParcial();
    if (!bmp) {
        logGlobal().grava(APP, LOG_INFO, NIVEL_2, "FinalizaBufferImagem bufferBitmap=NULL ERRO");
        loga_estado_memoria();
    }
    linhasImagem_ = 0;
    return bmp;
}

// One-shot conversion: ring and markers cleared, the whole stream fed, a copy of the BMP returned.
std::optional<std::vector<std::uint8_t>> ImpressoraVirtual::FinalizaBufferImagem(const std::uint8_t* bytes,
                                                                                   std::size_t tamanho) {
    comecaImagem();
    alimenta(bytes, tamanho);
    return terminaBmp();
}

// ---------------------------------------------------------------------------
// Interpreter

std::size_t ImpressoraVirtual::interpreta(Interpretador& st, const std::uint8_t* p, std::size_t n, bool ateFim,
                                          bool fechaBanda) {
    // Returns how many bytes were consumed. A byte passo refuses is not counted, so the caller can
    // hand it in again. With ateFim false it also stops right after any byte that raised
    // transbordo_, which is how a page area gives up the shared line once its part is full or
    // ended.
    std::size_t i = 0;
    while (i < n && !falhou_) {
        const int transbordoAntes = transbordo_;
        // Bytes replayed from the page are not recorded again; past TAMANHO_PAGINA bytes are still
        // interpreted but no longer recorded.
        if (gravando_ && !reproduzindo_ && tamanhoPagina_ < TAMANHO_PAGINA) {
            pagina_[tamanhoPagina_++] = p[i];
            if (!areas_.empty()) ++areas_.back().restante;
        }
        if (!passo(st, p[i])) break;  // a page area's line is full: the byte waits
        ++i;
        if (!ateFim && transbordo_ > transbordoAntes) break;
    }
    if (fechaBanda && x_ >= LARGURA) emiteBanda();
    return i;
}

// States: 0 text, 1 to 4 a prefix waiting for its command byte, 5 parameters or handler data, 9
// bytes to skip. It returns false only through caractere, when a page area's line has no room for
// a character.
bool ImpressoraVirtual::passo(Interpretador& st, std::uint8_t b) {
    switch (st.estado) {
        case 0:
            switch (b) {
                // Carriage return is dropped; only LF ends a line.
                case 13: return true;
                case DLE: st.estado = 4; st.prefixo = b; return true;
                // Byte 18 and the three bytes after it are skipped.
                case 18: st.estado = 9; st.restante = 3; return true;
                case ESC: st.estado = 1; st.prefixo = b; return true;
                case FS: st.estado = 3; st.prefixo = b; return true;
                case GS: st.estado = 2; st.prefixo = b; return true;
                default: return caractere(st, b);
            }
        case 1:
        case 2:
        case 3:
        case 4: {
            const Comando* tabela = st.estado == 1 ? COMANDOS_ESC
                                  : st.estado == 2 ? COMANDOS_GS
                                  : st.estado == 3 ? COMANDOS_FS
                                                   : COMANDOS_DLE;
            const Comando* achado = nullptr;
            // An unknown command byte is dropped and the state returns to text, so any parameters
            // it had are read as characters.
            for (const Comando* c = tabela; c->manipulador != nullptr || c->efeito != nullptr; ++c) {
                if (c->byte >= b) {
                    if (c->byte == b) achado = c;
                    break;
                }
            }
            if (achado == nullptr) {
                st.estado = 0;
                return true;
            }
            // Fresh per-command state: handlers expect fase 0 and empty dados at their first byte.
            st.comando = achado;
            st.nParametros = 0;
            st.fase = 0;
            st.restante = 0;
            st.indice = 0;
            st.total = 0;
            st.guarda = false;
            st.dados.clear();
            if (achado->manipulador == nullptr && achado->parametros == 0) {
                st.estado = 0;
                completa(st);
            } else {
                st.estado = 5;
            }
            return true;
        }
        case 5: {
            const Comando* c = st.comando;
            if (c->manipulador != nullptr) {
                // Handler protocol: Falta stays in state 5 for the next byte, Feito ends the
                // command, Repete ends it and runs the same byte again from state 0 as new input.
                Resultado r = (this->*(c->manipulador))(st, b);
                if (r == Resultado::Falta) return true;
                st.estado = 0;
                if (r == Resultado::Repete) return passo(st, b);
                return true;
            }
            // Bytes beyond the array are counted but not kept, so a command with more parameters
            // than the array holds still ends on the right byte.
            if (st.nParametros < st.parametros.size()) st.parametros[st.nParametros] = b;
            ++st.nParametros;
            if (st.nParametros >= c->parametros) {
                st.estado = 0;
                completa(st);
            }
            return true;
        }
        case 9:
            // Counts down the bytes skipped after byte 18.
            if (st.restante > 0) --st.restante;
            if (st.restante == 0) st.estado = 0;
            return true;
        default:
            st.estado = 0;
            return true;
    }
}

// Runs the command's effect, then for commands marked regravado writes prefix, command byte and
// parameters into the line as a zero-width item, so the replay in descarregaLinha meets the font
// change at the same point among the characters. This is skipped while drawing, whose bytes
// already come from the line, and while recording a page.
void ImpressoraVirtual::completa(Interpretador& st) {
    const Comando* c = st.comando;
    if (c->efeito != nullptr) (this->*(c->efeito))(st);
    if (c->regravado && !desenhando() && !gravando_) {
        const bool vazia = confirmadoLinha_ == 0;
        poeNaLinha(st.prefixo);
        poeNaLinha(c->byte);
        poeNaLinha(st.parametros.data(), std::min<std::size_t>(st.nParametros, c->parametros));
        if (vazia) fonteLinha_ = fonte_;
        fechaItem(0, 0);
    }
}

// ---------------------------------------------------------------------------
// Line measuring and replay

bool ImpressoraVirtual::poeNaLinha(std::uint8_t b) {
    // One slot always stays free, so at most TAMANHO_LINHA - 1 bytes are kept; a byte that does
    // not fit is dropped and false returned.
    if (tamanhoLinha_ + 1 >= TAMANHO_LINHA) return false;
    linha_[tamanhoLinha_++] = b;
    return true;
}

// Bytes that do not fit are dropped silently.
void ImpressoraVirtual::poeNaLinha(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) poeNaLinha(p[i]);
}

// Confirms the bytes put since the last call as one item of this width and height. When the item
// pushes the width past LARGURA, everything confirmed before it is drawn through descarregaLinha
// and the item, still unconfirmed and so kept, starts the next line. During a page replay the item
// is refused instead (its bytes cut, transbordo_ raised) unless it is the line's first, and false
// tells caractere to keep the byte.
bool ImpressoraVirtual::fechaItem(int largura, int altura) {
    if (reproduzindo_ && largura > 0 && larguraLinha_ + largura > LARGURA && confirmadoLinha_ > 0) {
        // A page area's text fills the line: the item waits for the next pass.
        tamanhoLinha_ = confirmadoLinha_;
        ++transbordo_;
        return false;
    }
    larguraLinha_ += largura;
    if (larguraLinha_ > LARGURA) {
        descarregaLinha();
        larguraLinha_ = largura;
        alturaLinha_ = altura;
        fonteLinha_ = fonte_;
    } else {
        if (confirmadoLinha_ == 0) fonteLinha_ = fonte_;
        alturaLinha_ = std::max(alturaLinha_, altura);
    }
    // Everything up to here is one unit the replay may draw; bytes past confirmadoLinha_ belong to
    // an item still in progress.
    confirmadoLinha_ = tamanhoLinha_;
    larguraConfirmada_ = larguraLinha_;
    return true;
}

// Forgets the line, bytes included, without drawing it.
void ImpressoraVirtual::limpaLinha() {
    tamanhoLinha_ = 0;
    confirmadoLinha_ = 0;
    larguraLinha_ = 0;
    larguraConfirmada_ = 0;
    alturaLinha_ = 0;
}

// Draws the confirmed part of the line: bands are the height rounded up, so 40 rows with 24-row
// bands take 2. For each band, top first as k counts down to 1, the bytes are replayed from the
// start with a fresh Interpretador and the line's starting font, and glyph code draws only the
// rows that fall in band k. During a page replay it only raises transbordo_.
void ImpressoraVirtual::descarregaLinha() {
    if (reproduzindo_) {
        ++transbordo_;
        return;
    }
    const EstadoFonte medindo = fonte_;
    if (alturaLinha_ > 0) {
        const int bandas = (alturaLinha_ + ALTURA_BANDA - 1) / ALTURA_BANDA;
        for (int k = bandas; k >= 1 && !falhou_; --k) {
            bandasPendentes_ = k;
            fonte_ = fonteLinha_;
            Interpretador replay;
            interpreta(replay, linha_.data(), confirmadoLinha_, true);
            // If nothing in the replay started a band, nothing is emitted here; a closing newline
            // has already emitted its band through fimDeLinha.
            if (!bandaIniciada_) {
                if (linhaAnel_ + ALTURA_BANDA > LINHAS_ANEL) linhaAnel_ = 0;
            } else {
                emiteBanda();
            }
        }
        bandasPendentes_ = 0;
    }
    fonte_ = medindo;
    // The unconfirmed tail becomes the start of the next line, its width carried over.
    const std::size_t resto = tamanhoLinha_ - confirmadoLinha_;
    if (resto > 0) std::memmove(linha_.data(), linha_.data() + confirmadoLinha_, resto);
    tamanhoLinha_ = resto;
    confirmadoLinha_ = 0;
    larguraLinha_ -= larguraConfirmada_;
    larguraConfirmada_ = 0;
    alturaLinha_ = 0;
    bandaIniciada_ = false;
}

// Ignored while recording. While drawing, the newline emits the current band; while measuring it
// is stored with height 1, so even an empty line draws one blank band, and the line is drawn at
// once.
void ImpressoraVirtual::fimDeLinha() {
    if (gravando_) return;
    if (desenhando()) {
        emiteBanda();
        return;
    }
    if (reproduzindo_) {
        // A page area's line ends: the pass draws it.
        ++transbordo_;
        return;
    }
    poeNaLinha(10);
    fechaItem(0, 1);
    descarregaLinha();
}

// ---------------------------------------------------------------------------
// Characters

bool ImpressoraVirtual::caractere(Interpretador& st, std::uint8_t b) {
    // Measuring stores a printable byte as an item avanco times multLargura wide, e.g. 18 dots for
    // font 1 at double width, and 20 times multAltura rows tall; drawing puts its glyph at x_ and
    // moves the pen. Other control bytes, and every byte while recording a page, are ignored.
    if (b == 10) {
        fimDeLinha();
        return true;
    }
    if (b == 9) {
        tabulacao();
        return true;
    }
    if (b < 32 || gravando_) return true;
    const int largura = fonte_.multLargura * FONTES[fonte_.fonte].avanco;
    if (!desenhando()) {
        const bool vazia = confirmadoLinha_ == 0;
        // A full line buffer drops the character with no width counted.
        if (!poeNaLinha(b)) return true;
        if (vazia) fonteLinha_ = fonte_;
        return fechaItem(largura, LINHAS_GLIFO * fonte_.multAltura);
    }
    std::uint8_t glifo = b;
    // UTF-8 mode: a lead 0xC2 or 0xC3 is held in st.lider, draws nothing and moves no pen; the
    // next byte picks the glyph with it. Any other byte of 128 or more alone draws a space.
    if (fonte_.codificacao == 255 && !textoLatin1_) {
        if (st.lider != 0) {
            glifo = glifo_utf8(st.lider, b);
            st.lider = 0;
        } else if (b == 0xC2 || b == 0xC3) {
            st.lider = b;
            return true;
        } else if (b >= 128) {
            glifo = ' ';
        }
    }
    // A glyph that would cross the right edge of a started band ends that band, so text wraps onto
    // a new band rather than being cut.
    if (bandaIniciada_ && x_ + largura > LARGURA) emiteBanda();
    if (!bandaIniciada_) iniciaBanda();
    desenhaGlifo(glifo);
    x_ += largura;
    // A pen past the right edge wraps to the remainder, not to 0.
    if (x_ > LARGURA) x_ %= LARGURA;
    xMaximo_ = std::max(xMaximo_, x_);
    return true;
}

// Wraps to ring row 0 when a whole band would not fit below linhaAnel_, so a band's rows are
// contiguous: justifica, desenhaGlifo and emiteBanda index linhaAnel_ + r with no wrap.
void ImpressoraVirtual::iniciaBanda() {
    if (linhaAnel_ + ALTURA_BANDA > LINHAS_ANEL) linhaAnel_ = 0;
    bandaIniciada_ = true;
}

// k is the band being drawn, 1 being the bottom one; h and w are the height and width multipliers.
void ImpressoraVirtual::desenhaGlifo(std::uint8_t glifo) {
    const int h = fonte_.multAltura;
    const int k = bandasPendentes_;
    const int w = fonte_.multLargura;
    const int largura = w * FONTES[fonte_.fonte].avanco;
    const std::uint16_t* linhas = GLIFOS_RASTER[glifo];
    if (h == 1 && w == 1 && x_ >= 0 && x_ + largura <= LARGURA) {
        // Normal size: glyph row q falls on band row q + 4 of the last
        // band and on no row of the others; only rows with dots are
        // drawn, each with a shift into the ring bytes.
        if (k == 1) {
            const LinhasComPontos faixa = linhas_com_pontos()[glifo];
            // A 12-dot width gives mask 0xFFF; at x_ = 13 the row goes to byte 1 with shift 5,
            // covering bits 5 to 16 and touching three bytes.
            const std::uint32_t mascara = (1u << largura) - 1u;
            const int deslocamento = x_ & 7;
            std::uint8_t* coluna = anel_[static_cast<std::size_t>(linhaAnel_)].data() + (x_ >> 3);
            for (int q = faixa.primeira; q <= faixa.ultima; ++q) {
                std::uint32_t palavra = linhas[q];
                // Emphasis makes each dot also blacken the one to its right; bit 0 of the word,
                // otherwise shifted out, then shows in column 0.
                if (fonte_.enfase) palavra |= palavra << 1;
                std::uint32_t bits = ((palavra >> 1) & mascara) << deslocamento;
                std::uint8_t* destino = coluna + static_cast<std::size_t>(q + 4) * BYTES_LINHA;
                for (int b = 0; bits != 0; ++b, bits >>= 8) destino[b] |= static_cast<std::uint8_t>(bits & 0xFFu);
            }
        }
    } else {
        desenhaGlifoGrande(linhas, h, k, w, largura);
    }
    // Underline goes only on the bottom band's last row; mode 2 adds the row above it, and mode 3
    // draws one row like mode 1.
    if (k == 1 && fonte_.sublinhado != 0) {
        for (int c = 0; c < largura; ++c) {
            ponto(linhaAnel_ + ALTURA_BANDA - 1, x_ + c);
            if (fonte_.sublinhado == 2) ponto(linhaAnel_ + ALTURA_BANDA - 2, x_ + c);
        }
    }
}

// Any other size or place: band row i shows glyph row
// (i + 18h - 24k + 2) / h, and each glyph column w dots.
void ImpressoraVirtual::desenhaGlifoGrande(const std::uint16_t* linhas, int h, int k, int w, int largura) {
    for (int i = 0; i < ALTURA_BANDA; ++i) {
        // Double height on the bottom band: band row 0 shows glyph row (0 + 36 - 24 + 2) / 2 = 7,
        // so rows above 7 fall in the band above; rows out of range are skipped.
        const int q = (i + (LINHAS_GLIFO - 2) * h - ALTURA_BANDA * k + 2) / h;
        if (q < 0 || q >= LINHAS_GLIFO) continue;
        std::uint32_t palavra = linhas[q];
        if (fonte_.enfase) palavra |= palavra << 1;
        palavra >>= 1;  // bit g is now glyph column g
        if (w == 1 && x_ >= 0 && x_ + largura <= LARGURA) {
            // Ring bytes hold the leftmost dot in bit 0, as the word does:
            // the row goes in with a shift.
            std::uint32_t bits = (palavra & ((1u << largura) - 1u)) << (x_ & 7);
            std::uint8_t* destino = anel_[static_cast<std::size_t>(linhaAnel_ + i)].data() + (x_ >> 3);
            for (int b = 0; bits != 0; ++b, bits >>= 8) destino[b] |= static_cast<std::uint8_t>(bits & 0xFFu);
            continue;
        }
        // At width multiplier w each glyph column becomes w adjacent dots, cut at the character's
        // width.
        for (int g = 0; palavra != 0; ++g, palavra >>= 1) {
            if ((palavra & 1u) == 0) continue;
            for (int d = 0; d < w && g * w + d < largura; ++d) ponto(linhaAnel_ + i, x_ + g * w + d);
        }
    }
}

// A glyph at its normal place in a band (rows 4 to 23), outside the line
// machinery: the digits under an EAN-13 symbol.
void ImpressoraVirtual::desenhaGlifoEm(std::uint8_t glifo, int x, int linhaInicial) {
    // Drawn dot by dot through ponto at font 0's advance, with no emphasis, underline or
    // multipliers; linhaInicial is the band's first ring row.
    const std::uint16_t* linhas = GLIFOS_RASTER[glifo];
    for (int q = 0; q < LINHAS_GLIFO; ++q) {
        const std::uint16_t palavra = linhas[q];
        for (int c = 0; c < FONTES[0].avanco; ++c)
            if ((palavra >> (c + 1)) & 1u) ponto(linhaInicial + q + 4, x + c);
    }
}

// Tab stops every 96 dots, capped at the right edge: from 100 the tab adds 92 and lands on 192. At
// or past the edge it does nothing; while measuring it is an item of that width and height 1.
void ImpressoraVirtual::tabulacao() {
    if (gravando_) return;
    const int posicao = desenhando() ? x_ : larguraLinha_;
    if (posicao >= LARGURA) return;
    const int t = std::min(96 - posicao % 96, LARGURA - posicao);
    if (desenhando()) {
        x_ += t;
        xMaximo_ = std::max(xMaximo_, x_);
        return;
    }
    const bool vazia = confirmadoLinha_ == 0;
    poeNaLinha(9);
    if (vazia) fonteLinha_ = fonte_;
    fechaItem(t, 1);
}

// ---------------------------------------------------------------------------
// Bands and rows

bool ImpressoraVirtual::adicionaLinhasImagem(int quantidade) {
    // Room for quantidade more rows plus the header; growth takes the largest of what is needed,
    // twice the current size and LINHAS_INICIAIS rows. On bad_alloc falhou_ is set, which stops
    // further input and output until comecaImagem.
    const std::size_t necessario =
        CABECALHO_BMP_MONO + (linhasImagem_ + static_cast<std::size_t>(quantidade)) * BYTES_LINHA;
    if (necessario <= imagem_.size()) return true;
    try {
        // The rows so far move to the end of a buffer twice as big.
        const std::size_t minimo = CABECALHO_BMP_MONO + static_cast<std::size_t>(LINHAS_INICIAIS) * BYTES_LINHA;
        std::string maior = memoria_recibo::toma(std::max({necessario, 2 * imagem_.size(), minimo}));
        // The buffer is sized to its whole capacity and the rows copied to its very end, since
        // rows are addressed from the end.
        maior.resize(maior.capacity());
        const std::size_t usados = static_cast<std::size_t>(linhasImagem_) * BYTES_LINHA;
        if (usados > 0) std::memcpy(maior.data() + maior.size() - usados, imagem_.data() + imagem_.size() - usados, usados);
        std::swap(imagem_, maior);
        memoria_recibo::devolve(std::move(maior));
    } catch (const std::bad_alloc&) {
        falhou_ = true;
        return false;
    }
    return true;
}

// Row 0 is the last BYTES_LINHA bytes of imagem_; later rows lie below it.
std::uint8_t* ImpressoraVirtual::linhaImagem(std::uint32_t r) {
    return reinterpret_cast<std::uint8_t*>(imagem_.data() + imagem_.size()) - (static_cast<std::size_t>(r) + 1) * BYTES_LINHA;
}

// Copies quantidade ring rows from linha on into the next image rows, wrapping around the ring,
// and leaves linhaAnel_ just past them, where the next band starts.
void ImpressoraVirtual::emiteLinhas(int linha, int quantidade) {
    if (falhou_) return;
    if (!adicionaLinhasImagem(quantidade)) return;
    linhaAnel_ = linha;
    for (int r = 0; r < quantidade; ++r) {
        auto& origem = anel_[static_cast<std::size_t>(linhaAnel_)];
        std::uint8_t& marca = marcador_[static_cast<std::size_t>(linhaAnel_)];
        std::uint8_t* destino = linhaImagem(linhasImagem_ + static_cast<std::uint32_t>(r));
        if (marca == MARCA_BANDA || marca == MARCA_REGUA) {
            // Eight ring bytes at a time: most of a row is blank.
            for (int j = 0; j < BYTES_LINHA; j += 8) {
                std::uint64_t palavra;
                std::memcpy(&palavra, origem.data() + j, sizeof palavra);
                palavra = para_imagem(palavra);
                std::memcpy(destino + j, &palavra, sizeof palavra);
            }
        } else {
            // Rows not marked as band or ruler go out all white (0xFF).
            std::memset(destino, 0xFF, BYTES_LINHA);
        }
        // Rows left white are cleared too, so that dots of a dropped band
        // never show up in a later one.
        origem.fill(0);
        marca = 0;
        if (++linhaAnel_ == LINHAS_ANEL) linhaAnel_ = 0;
    }
    linhasImagem_ += static_cast<std::uint32_t>(quantidade);
}

// Ends the band: justifies it, marks its rows for copying and emits them, putting the pen back at
// 0; during a page replay nothing is emitted. Called outside a line replay (no bands pending), it
// also discards the measured line.
void ImpressoraVirtual::emiteBanda() {
    if (bandaIniciada_) {
        bandaIniciada_ = false;
        x_ = 0;
    }
    if (linhaAnel_ + ALTURA_BANDA > LINHAS_ANEL) linhaAnel_ = 0;
    justifica();
    x_ = 0;
    xInicio_ = 0;
    xMaximo_ = 0;
    for (int r = 0; r < ALTURA_BANDA; ++r) marcador_[static_cast<std::size_t>(linhaAnel_ + r)] = MARCA_BANDA;
    if (!reproduzindo_) emiteLinhas(linhaAnel_, ALTURA_BANDA);
    if (bandasPendentes_ == 0 && !reproduzindo_) limpaLinha();
}

// Moves what the band holds between xInicio_ and xMaximo_ right by whole bytes: centring by
// LARGURA/2 minus half the span, right alignment by LARGURA minus the span; modes 0 and 3 do
// nothing. A 45-dot shift moves 5 bytes (40 dots), and a 100-dot span counts as 13 bytes. xInicio_
// then moves to the end so a later call moves only what is drawn after it.
void ImpressoraVirtual::justifica() {
    if (xMaximo_ <= xInicio_) return;
    int deslocamento = 0;
    if (fonte_.justificacao == 1)
        deslocamento = LARGURA / 2 - (xMaximo_ - xInicio_) / 2;
    else if (fonte_.justificacao == 2)
        deslocamento = LARGURA - xMaximo_ + xInicio_;
    else
        return;
    if (deslocamento <= 0) return;
    const int bytes = deslocamento / 8;
    const int inicio = xInicio_ / 8;
    int quantos = (xMaximo_ - xInicio_) / 8 + ((xMaximo_ - xInicio_) % 8 != 0 ? 1 : 0);
    quantos = std::min(quantos, BYTES_LINHA - inicio);
    const int cabem = std::max(0, std::min(quantos, BYTES_LINHA - inicio - bytes));
    if (bytes > 0 && quantos > 0) {
        for (int r = 0; r < ALTURA_BANDA && linhaAnel_ + r < LINHAS_ANEL; ++r) {
            std::uint8_t* linha = anel_[static_cast<std::size_t>(linhaAnel_ + r)].data();
            if (cabem > 0) std::memmove(linha + inicio + bytes, linha + inicio, static_cast<std::size_t>(cabem));
            // Clears the bytes left behind at the left of the moved span.
            std::memset(linha + inicio, 0, static_cast<std::size_t>(std::min(bytes, quantos)));
        }
    }
    x_ = xMaximo_ + deslocamento;
    xInicio_ = x_;
}

// Emits one blank band: its rows are cleared and marked blank, which emiteLinhas writes as white.
void ImpressoraVirtual::avanco() {
    if (bandaIniciada_) {
        x_ = 0;
        bandaIniciada_ = false;
    }
    if (linhaAnel_ + ALTURA_BANDA > LINHAS_ANEL) linhaAnel_ = 0;
    for (int r = 0; r < ALTURA_BANDA; ++r) {
        anel_[static_cast<std::size_t>(linhaAnel_ + r)].fill(0);
        marcador_[static_cast<std::size_t>(linhaAnel_ + r)] = MARCA_BRANCA;
    }
    justifica();
    if (!reproduzindo_) emiteLinhas(linhaAnel_, ALTURA_BANDA);
}

// Emits one black row across the whole width: 0xFF in the ring inverts to black dots.
void ImpressoraVirtual::regua() {
    if (x_ >= LARGURA) emiteBanda();
    if (linhaAnel_ + 1 > LINHAS_ANEL) linhaAnel_ = 0;
    anel_[static_cast<std::size_t>(linhaAnel_)].fill(0xFF);
    marcador_[static_cast<std::size_t>(linhaAnel_)] = MARCA_REGUA;
    justifica();
    if (!reproduzindo_) emiteLinhas(linhaAnel_, 1);
}

// ---------------------------------------------------------------------------
// Fixed commands

void ImpressoraVirtual::nada(Interpretador&) {}

// ESC ! bits: 0 font, 3 emphasis, 4 double height, 5 double width, 7 underline; 0x38 gives
// emphasised double width and height in font 0. modo keeps the raw byte so ESC - and ESC E can
// update their bits.
void ImpressoraVirtual::escModo(Interpretador& st) {
    const std::uint8_t n = st.parametros[0];
    fonte_.multLargura = (n & 0x20) ? 2 : 1;
    fonte_.multAltura = (n & 0x10) ? 2 : 1;
    fonte_.enfase = (n >> 3) & 1;
    fonte_.sublinhado = (n & 0x80) ? 1 : 0;
    fonte_.fonte = n & 1;
    fonte_.modo = n;
}

// Absolute position nL + 256·nH. While drawing the pen moves only rightward and stays inside the
// width; while measuring the command is stored and n counted as its width.
void ImpressoraVirtual::escPosicao(Interpretador& st) {
    const int n = st.parametros[0] + 256 * st.parametros[1];
    if (gravando_) return;
    if (desenhando()) {
        if (n < LARGURA && n > x_) x_ = n;
        return;
    }
    const bool vazia = confirmadoLinha_ == 0;
    poeNaLinha(ESC);
    poeNaLinha('$');
    poeNaLinha(st.parametros.data(), 2);
    if (vazia) fonteLinha_ = fonte_;
    fechaItem(n, 1);
}

void ImpressoraVirtual::escSublinhado(Interpretador& st) {
    // Modes 0 to 3; modo's bit 7 is kept in step with it.
    fonte_.sublinhado = st.parametros[0] % 4;
    fonte_.modo = static_cast<std::uint8_t>(fonte_.sublinhado ? (fonte_.modo | 0x80) : (fonte_.modo & 0x7F));
}

// Font state and pen only; line, ring and image are kept.
void ImpressoraVirtual::escReset(Interpretador&) {
    fonte_ = EstadoFonte{};
    x_ = 0;
    xInicio_ = 0;
    xMaximo_ = 0;
}

void ImpressoraVirtual::escEnfase(Interpretador& st) {
    fonte_.enfase = st.parametros[0] % 2;
    fonte_.modo = static_cast<std::uint8_t>(fonte_.enfase ? (fonte_.modo | 0x08) : (fonte_.modo & 0xF7));
}

void ImpressoraVirtual::escFonte(Interpretador& st) {
    const std::uint8_t n = st.parametros[0];
    // Accepts 1 or ASCII '1'; any other value selects font 0.
    fonte_.fonte = (n == 1 || n == '1') ? 1 : 0;
}

void ImpressoraVirtual::escJustificacao(Interpretador& st) {
    const std::uint8_t nova = st.parametros[0] % 4;
    // When justification changes mid-band, what is drawn so far is first justified with the old
    // setting.
    if (nova != fonte_.justificacao && desenhando() && bandaIniciada_) justifica();
    fonte_.justificacao = nova;
}

// ESC d and ESC e share this. While drawing it feeds one blank band, the count byte unused; while
// measuring the command is stored and the line drawn at once.
void ImpressoraVirtual::escAvanco(Interpretador& st) {
    if (gravando_) return;
    if (desenhando()) {
        avanco();
        return;
    }
    if (reproduzindo_) {
        ++transbordo_;
        return;
    }
    const bool vazia = confirmadoLinha_ == 0;
    poeNaLinha(ESC);
    poeNaLinha(st.comando->byte);
    poeNaLinha(st.parametros[0]);
    if (vazia) fonteLinha_ = fonte_;
    fechaItem(0, 1);
    descarregaLinha();
}

void ImpressoraVirtual::gsTamanho(Interpretador& st) {
    const std::uint8_t n = st.parametros[0];
    // Low three bits give height minus 1, bits 4 to 6 width minus 1: 0x11 doubles both; each stays
    // 1 to 8.
    fonte_.multAltura = static_cast<std::uint8_t>(n % 8 + 1);
    fonte_.multLargura = static_cast<std::uint8_t>((n / 16) % 8 + 1);
}

void ImpressoraVirtual::gsRegua(Interpretador&) {
    if (!gravando_) regua();
}

// Accepts 0 to 3 or their ASCII digits; other values leave the setting as it was.
void ImpressoraVirtual::gsHri(Interpretador& st) {
    const std::uint8_t n = st.parametros[0];
    if (n <= 3) posicaoHri_ = n;
    else if (n >= '0' && n <= '3') posicaoHri_ = static_cast<std::uint8_t>(n - '0');
}

void ImpressoraVirtual::gsAltura(Interpretador& st) {
    if (st.parametros[0] != 0) alturaBarras_ = st.parametros[0];
}

void ImpressoraVirtual::gsModulo(Interpretador& st) {
    const std::uint8_t n = st.parametros[0];
    if (n >= 1 && n <= 6) larguraModulo_ = n;
}

// ---------------------------------------------------------------------------
// Variable-length commands

ImpressoraVirtual::Resultado ImpressoraVirtual::escImagem(Interpretador& st, std::uint8_t b) {
    // ESC * m nL nH then data. m must be 0, 1, 32 or 33; otherwise '*' goes out as a character and
    // m is handed back to be read as new input.
    switch (st.fase) {
        case 0:
            if (b != 0 && b != 1 && b != 32 && b != 33) {
                caractere(st, '*');
                return Resultado::Repete;
            }
            st.parametros[0] = b;
            st.fase = 1;
            return Resultado::Falta;
        case 1:
            st.parametros[1] = b;
            st.fase = 2;
            return Resultado::Falta;
        case 2: {
            st.parametros[2] = b;
            // nL + 256·nH columns, three bytes each in 24-dot modes (m of 32 or more): m 33 with
            // 10 columns expects 30 bytes.
            const std::uint32_t colunas = st.parametros[1] + 256u * b;
            const std::uint32_t porColuna = st.parametros[0] >= 32 ? 3 : 1;
            st.total = colunas * porColuna;
            st.indice = 0;
            st.x0 = x_;
            st.guarda = false;
            if (!gravando_) {
                if (!desenhando()) {
                    // The command and its data go into the line when they fit.
                    if (tamanhoLinha_ + 5 + st.total < TAMANHO_LINHA) {
                        st.guarda = true;
                        if (confirmadoLinha_ == 0) fonteLinha_ = fonte_;
                        poeNaLinha(ESC);
                        poeNaLinha('*');
                        poeNaLinha(st.parametros.data(), 3);
                    }
                } else if (!bandaIniciada_) {
                    iniciaBanda();
                }
            }
            if (st.total == 0) {
                completaImagem(st);
                return Resultado::Feito;
            }
            st.fase = 3;
            return Resultado::Falta;
        }
        default:
            break;
    }
    if (!gravando_) {
        if (!desenhando()) {
            if (st.guarda) poeNaLinha(b);
        } else {
            const std::uint8_t m = st.parametros[0];
            // Odd m is single density, one dot per column; even m makes each column two dots wide.
            const int dupla = (m & 1) ? 1 : 2;
            if (m >= 32) {
                // In 24-dot modes a column's three bytes go top to bottom, 8 rows each, high bit
                // first: byte 7 is column 2, rows 8 to 15. Dots stop 3 short of the edge.
                const int coluna = static_cast<int>(st.indice / 3);
                const int parte = static_cast<int>(st.indice % 3);
                const int x = st.x0 + coluna * dupla;
                for (int d = 0; d < dupla; ++d) {
                    if (x + d >= LARGURA - 3) break;
                    for (int bit = 0; bit < 8; ++bit)
                        if (b & (0x80 >> bit)) ponto(linhaAnel_ + parte * 8 + bit, x + d);
                }
            } else if (bandasPendentes_ == 1) {
                const int x = st.x0 + static_cast<int>(st.indice) * dupla;
                for (int d = 0; d < dupla; ++d) {
                    if (x + d >= LARGURA) break;
                    for (int bit = 0; bit < 8; ++bit)
                        if (b & (0x80 >> bit))
                            for (int r = 0; r < 3; ++r) ponto(linhaAnel_ + bit * 3 + r, x + d);
                }
            }
        }
    }
    ++st.indice;
    if (st.indice < st.total) return Resultado::Falta;
    completaImagem(st);
    return Resultado::Feito;
}

// While measuring, a stored image is an item of its drawn width, a full band tall in 8-dot modes
// and 0 in 24-dot ones; one too long to store makes the line draw. While drawing, the pen moves
// past the image and xMaximo_ is capped at the width.
void ImpressoraVirtual::completaImagem(Interpretador& st) {
    if (gravando_) return;
    const std::uint8_t m = st.parametros[0];
    const int colunas = st.parametros[1] + 256 * st.parametros[2];
    const int largura = colunas * ((m & 1) ? 1 : 2);
    if (!desenhando()) {
        if (st.guarda) {
            fechaItem(largura, m >= 32 ? 0 : ALTURA_BANDA);
        } else {
            descarregaLinha();
        }
        return;
    }
    x_ = st.x0 + largura;
    xMaximo_ = std::max(xMaximo_, std::min(x_, LARGURA));
}

// GS V m, followed by a feed byte n only when m is 50 or more. While drawing, only a nonzero n
// feeds a blank band; while measuring the command is stored and ends the line like a newline.
ImpressoraVirtual::Resultado ImpressoraVirtual::gsCorte(Interpretador& st, std::uint8_t b) {
    if (st.fase == 0) {
        st.parametros[0] = b;
        st.parametros[1] = 0;
        if (b >= 50) {
            st.fase = 1;
            return Resultado::Falta;
        }
    } else {
        st.parametros[1] = b;
    }
    if (gravando_) return Resultado::Feito;
    const std::uint8_t m = st.parametros[0];
    const std::uint8_t n = st.parametros[1];
    if (desenhando()) {
        if (m >= 50 && n != 0) avanco();
        return Resultado::Feito;
    }
    if (reproduzindo_) {
        ++transbordo_;
        return Resultado::Feito;
    }
    const bool vazia = confirmadoLinha_ == 0;
    poeNaLinha(GS);
    poeNaLinha('V');
    poeNaLinha(m);
    if (m >= 50) poeNaLinha(n);
    if (vazia) fonteLinha_ = fonte_;
    fechaItem(0, 1);
    descarregaLinha();
    return Resultado::Feito;
}

// The three bytes before a function's data: its code and the 16-bit
// length of what follows.
ImpressoraVirtual::Resultado ImpressoraVirtual::cabecalhoFuncao(Interpretador& st, std::uint8_t b) {
    // FS ( C 2 0 gives code 'C' and a length of 2 data bytes; a zero length ends the command at
    // once.
    st.parametros[st.fase] = b;
    if (++st.fase < 3) return Resultado::Falta;
    st.total = st.parametros[1] + 256u * b;
    st.indice = 0;
    return st.total == 0 ? Resultado::Feito : Resultado::Falta;
}

// Only the first two data bytes are kept. FS ( C with first data byte 48 sets the encoding: 2 or
// '2' selects UTF-8 decoding (255), anything else 2, unless textoLatin1_ is set. While measuring a
// fixed 7-byte copy goes into the line for the replay.
ImpressoraVirtual::Resultado ImpressoraVirtual::fsFuncao(Interpretador& st, std::uint8_t b) {
    if (st.fase < 3) return cabecalhoFuncao(st, b);
    if (st.indice < 2) st.parametros[3 + st.indice] = b;
    ++st.indice;
    if (st.indice < st.total) return Resultado::Falta;
    if (st.parametros[0] == 'C' && st.total >= 2 && st.parametros[3] == 48) {
        const std::uint8_t m = st.parametros[4];
        if (!textoLatin1_) fonte_.codificacao = (m == 2 || m == '2') ? 255 : 2;
        if (!desenhando() && !gravando_) {
            const bool vazia = confirmadoLinha_ == 0;
            const std::uint8_t bytes[] = {FS, '(', 'C', 2, 0, 48, m};
            poeNaLinha(bytes, sizeof bytes);
            if (vazia) fonteLinha_ = fonte_;
            fechaItem(0, 0);
        }
    }
    return Resultado::Feito;
}

// ---------------------------------------------------------------------------
// Page mode

void ImpressoraVirtual::escPaginaInicio(Interpretador&) {
    // ESC L itself is not recorded: gravando_ is set only after its bytes have passed interpreta.
    // Ignored inside a replay.
    if (reproduzindo_) return;
    tamanhoPagina_ = 0;
    areas_.clear();
    gravando_ = true;
}

void ImpressoraVirtual::escArea(Interpretador& st) {
    // x comes from the first two parameters. A third ESC W adds no area, and the bytes after it
    // keep counting to the second.
    if (!gravando_ || reproduzindo_) return;
    // The command's own ten bytes were counted to the area before it.
    if (!areas_.empty()) areas_.back().restante -= std::min<std::size_t>(areas_.back().restante, 10);
    if (areas_.size() >= 2) return;
    Area a;
    a.x = st.parametros[0] + 256 * st.parametros[1];
    a.inicio = tamanhoPagina_;
    areas_.push_back(std::move(a));
}

void ImpressoraVirtual::escPaginaFim(Interpretador&) {
    if (!gravando_ || reproduzindo_) return;
    // ESC S itself was recorded: it is not part of the page.
    const std::size_t proprio = std::min<std::size_t>(tamanhoPagina_, 2);
    tamanhoPagina_ -= proprio;
    if (!areas_.empty()) areas_.back().restante -= std::min(areas_.back().restante, proprio);
    gravando_ = false;
    reproduzPagina();
}

// Builds lines from the recorded areas side by side. Each pass puts an ESC $ to an area's x in the
// line and lets the area's own interpreter feed until its part of the line is full or ended; the
// line is then drawn normally and the areas go on where they stopped. It loops until no area has
// input left or a pass uses no bytes.
void ImpressoraVirtual::reproduzPagina() {
    for (;;) {
        bool alimentou = false;
        std::size_t usados = 0;
        limpaLinha();
        reproduzindo_ = true;
        for (Area& a : areas_) {
            // Skips an area with no bytes left and no command pending.
            if (a.restante == 0 && a.estado.estado == 0) continue;
            alimentou = true;
            if (a.x == 0 && larguraLinha_ > 0) a.x = larguraLinha_ + 5;
            if (confirmadoLinha_ == 0) fonteLinha_ = fonte_;
            const std::uint8_t posicao[] = {ESC, '$', static_cast<std::uint8_t>(a.x & 0xFF),
                                            static_cast<std::uint8_t>((a.x >> 8) & 0xFF)};
            poeNaLinha(posicao, sizeof posicao);
            larguraLinha_ = std::max(larguraLinha_, a.x);
            alturaLinha_ = std::max(alturaLinha_, 1);
            // Confirms the position bytes so the line keeps them even when the area's first item
            // is refused.
            confirmadoLinha_ = tamanhoLinha_;
            larguraConfirmada_ = larguraLinha_;
            const std::size_t n = interpreta(a.estado, pagina_.data() + a.inicio, a.restante, false);
            a.inicio += n;
            a.restante -= n;
            usados += n;
        }
        reproduzindo_ = false;
        if (!alimentou) {
            limpaLinha();
            break;
        }
        descarregaLinha();
        // A band still open after the draw is emitted here.
        if (x_ != 0) emiteBanda();
        if (usados == 0) break;
    }
    areas_.clear();
    tamanhoPagina_ = 0;
}
