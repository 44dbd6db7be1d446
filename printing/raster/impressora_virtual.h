// The virtual 80 mm thermal printer: turns the ESC/POS stream the layout
// engine writes into a 1-bit raster 576 dots wide (then a BMP).
//
// One object per render job: nothing is shared between objects, so
// several threads render at once without a lock. A line is first measured
// while its bytes are collected, then replayed band by band (24 rows) into
// a ring of raster rows; finished rows are copied into the image. Each
// nested run (a line replayed by a flush, a page area) has an interpreter
// state of its own.
//
// The image is kept as its BMP will hold it: rows are written from the end
// of one buffer backwards, so that the rows so far, bottom row first, are
// always one run of bytes with room for the header before them. The buffer
// comes from the thread's receipt store and goes back to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ImpressoraVirtual {
public:
    static constexpr int LARGURA = 576;
    static constexpr int BYTES_LINHA = 72;
    static constexpr int ALTURA_BANDA = 24;
    static constexpr int LINHAS_ANEL = 221;
    static constexpr std::size_t TAMANHO_LINHA = 3200;
    static constexpr std::size_t TAMANHO_PAGINA = 3200;
    static constexpr std::size_t TAMANHO_PARAMETROS = 20;
    static constexpr std::size_t TAMANHO_QR = 512;
    static constexpr std::size_t TAMANHO_CODIGO = 50;
    // The image's first buffer holds this many rows; it doubles as needed.
    static constexpr std::uint32_t LINHAS_INICIAIS = 2048;

    ImpressoraVirtual();
    ~ImpressoraVirtual();
    ImpressoraVirtual(const ImpressoraVirtual&) = delete;
    ImpressoraVirtual& operator=(const ImpressoraVirtual&) = delete;

    // Starts a render: clears the ring and the drawing position. Font,
    // barcode settings and interpreter state carry over between renders of
    // one object, as on a real printer (an ESC @ resets the font).
    void inicia();
    // When set, the stream's own text was converted to Latin-1, so FS ( C
    // selections of UTF-8 are ignored and bytes draw as Latin-1 glyphs.
    void defineTextoLatin1(bool latin1) { textoLatin1_ = latin1; }

    // A whole render: a fresh image, the bytes, then the BMP (nothing when
    // the image could not be made).
    std::optional<std::vector<std::uint8_t>> FinalizaBufferImagem(const std::uint8_t* bytes, std::size_t tamanho);
    std::optional<std::vector<std::uint8_t>> FinalizaBufferImagem(std::string_view bytes) {
        return FinalizaBufferImagem(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    // The same render in pieces: comecaImagem, any number of alimenta,
    // then terminaBmp. Each alimenta ends as a whole render does (a line
    // filled to the paper's edge goes out); with `fimDoFluxo` false it
    // does not, so that the next piece goes on as if both were one.
    void comecaImagem();
    void alimenta(const std::uint8_t* bytes, std::size_t tamanho, bool fimDoFluxo = true);
    std::optional<std::vector<std::uint8_t>> terminaBmp();
    // The BMP of the rows emitted so far; the render goes on. Nothing when
    // the image could not be made.
    std::optional<std::vector<std::uint8_t>> bmpParcial() const;
    // The same BMP in place, without a copy: valid until the render goes
    // on or the object ends. Empty when the image could not be made.
    std::string_view vistaBmp();
    // The same BMP moved out in the image's own buffer (no second buffer):
    // the render is over, the next one starts with comecaImagem. Empty when
    // the image could not be made.
    std::string tomaBmp();

    // Rows emitted so far in the current image.
    std::uint32_t linhasImagem() const { return linhasImagem_; }
    // The image could not grow: the render gives no BMP.
    bool falhou() const { return falhou_; }
    // The drawing position reached the paper's edge: the end of a render
    // would emit the band now.
    bool bandaNaBorda() const { return x_ >= LARGURA; }

private:
    struct EstadoFonte {
        std::uint8_t multLargura = 1;
        std::uint8_t multAltura = 1;
        std::uint8_t codificacao = 2;  // 2 single byte, 255 UTF-8
        std::uint8_t fonte = 0;        // row of the font table
        std::uint8_t sublinhado = 0;
        std::uint8_t justificacao = 0;
        std::uint8_t enfase = 0;
        std::uint8_t modo = 0;
    };
    struct Comando;
    // One run of the interpreter: a command half read survives between
    // calls; a nested run (line replay, page area) has its own.
    struct Interpretador {
        std::uint8_t estado = 0;  // 0 text, 1-4 command byte, 5 parameters, 9 skipping
        std::uint8_t prefixo = 0;
        const Comando* comando = nullptr;
        std::array<std::uint8_t, TAMANHO_PARAMETROS> parametros{};
        std::size_t nParametros = 0;
        std::uint32_t fase = 0;
        std::uint32_t restante = 0;
        std::uint32_t indice = 0;
        std::uint32_t total = 0;
        int x0 = 0;
        bool guarda = false;
        std::uint8_t lider = 0;  // pending UTF-8 lead byte
        std::vector<std::uint8_t> dados;
    };
    struct Area {
        int x = 0;
        std::size_t inicio = 0;
        std::size_t restante = 0;
        Interpretador estado;
    };
    enum class Resultado { Falta, Feito, Repete };
    using Manipulador = Resultado (ImpressoraVirtual::*)(Interpretador&, std::uint8_t);
    struct Comando {
        std::uint8_t byte;
        std::uint8_t parametros;  // fixed parameter count (when no handler)
        bool regravado;           // re-recorded into the line while measuring
        Manipulador manipulador;  // variable-length commands
        void (ImpressoraVirtual::*efeito)(Interpretador&);
    };
    static const Comando COMANDOS_ESC[];
    static const Comando COMANDOS_GS[];
    static const Comando COMANDOS_FS[];
    static const Comando COMANDOS_DLE[];

    // Interpreter
    std::size_t interpreta(Interpretador& st, const std::uint8_t* p, std::size_t n, bool ateFim,
                           bool fechaBanda = true);
    bool passo(Interpretador& st, std::uint8_t b);
    void completa(Interpretador& st);
    bool desenhando() const { return bandasPendentes_ > 0; }

    // Line measuring and replay
    bool poeNaLinha(std::uint8_t b);
    void poeNaLinha(const std::uint8_t* p, std::size_t n);
    bool fechaItem(int largura, int altura);
    void descarregaLinha();
    void limpaLinha();
    void fimDeLinha();

    // Drawing
    bool caractere(Interpretador& st, std::uint8_t b);
    void desenhaGlifo(std::uint8_t glifo);
    void desenhaGlifoGrande(const std::uint16_t* linhas, int h, int k, int w, int largura);
    void desenhaGlifoEm(std::uint8_t glifo, int x, int linhaInicial);
    void tabulacao();
    void completaImagem(Interpretador& st);
    void emiteBanda();
    void emiteLinhas(int linha, int quantidade);
    void justifica();
    void avanco();
    void regua();
    void iniciaBanda();
    void ponto(int linha, int x) {
        if (x >= 0 && x < LARGURA && linha >= 0 && linha < LINHAS_ANEL)
            anel_[static_cast<std::size_t>(linha)][static_cast<std::size_t>(x >> 3)] |= static_cast<std::uint8_t>(1u << (x & 7));
    }
    bool adicionaLinhasImagem(int quantidade);

    // Command effects (fixed parameters)
    void escModo(Interpretador&);
    void escPosicao(Interpretador&);
    void escSublinhado(Interpretador&);
    void escReset(Interpretador&);
    void escEnfase(Interpretador&);
    void escPaginaInicio(Interpretador&);
    void escFonte(Interpretador&);
    void escPaginaFim(Interpretador&);
    void escArea(Interpretador&);
    void escJustificacao(Interpretador&);
    void escAvanco(Interpretador&);
    void nada(Interpretador&);
    void gsTamanho(Interpretador&);
    void gsRegua(Interpretador&);
    void gsHri(Interpretador&);
    void gsAltura(Interpretador&);
    void gsModulo(Interpretador&);
    // Variable-length commands
    Resultado escImagem(Interpretador&, std::uint8_t);
    Resultado cabecalhoFuncao(Interpretador&, std::uint8_t);
    Resultado gsFuncao(Interpretador&, std::uint8_t);
    Resultado gsCorte(Interpretador&, std::uint8_t);
    Resultado gsCodigo(Interpretador&, std::uint8_t);
    Resultado fsFuncao(Interpretador&, std::uint8_t);

    // Barcodes and QR (codigos_barras.cpp)
    void desenhaCodigo(std::uint8_t tipo, const std::vector<std::uint8_t>& dados);
    void desenhaCode128(const std::vector<std::uint8_t>& dados);
    void desenhaEan13(const std::vector<std::uint8_t>& dados);
    void desenhaItf(const std::vector<std::uint8_t>& dados);
    // Module width for `modulos` modules from x (0: it does not fit).
    int moduloQueCabe(std::size_t modulos, int x) const;
    // Bars of one row, repeated for `altura` rows in whole bands.
    void desenhaBarras(const std::vector<bool>& modulos, int modulo, int altura, int x0);
    void imprimeQr();
    void textoHri(const std::vector<std::uint8_t>& texto);

    // Page mode
    void reproduzPagina();

    bool textoLatin1_ = false;
    bool falhou_ = false;  // the image could not grow: no BMP

    // Image rows, 1 = white, most significant bit leftmost; row r (from
    // the top) ends (r × 72) bytes before the buffer's end.
    std::string imagem_;
    std::uint8_t* linhaImagem(std::uint32_t linha);
    const std::uint8_t* inicioBmp() const;
    std::uint32_t linhasImagem_ = 0;

    // Ring: bit 0 leftmost, 1 = black; a marker per row.
    std::array<std::array<std::uint8_t, BYTES_LINHA>, LINHAS_ANEL> anel_{};
    std::array<std::uint8_t, LINHAS_ANEL> marcador_{};
    int linhaAnel_ = 0;

    // Line
    std::array<std::uint8_t, TAMANHO_LINHA> linha_{};
    std::size_t tamanhoLinha_ = 0;
    std::size_t confirmadoLinha_ = 0;
    int larguraLinha_ = 0;
    int larguraConfirmada_ = 0;
    int alturaLinha_ = 0;
    int bandasPendentes_ = 0;
    bool bandaIniciada_ = false;
    int x_ = 0;
    int xInicio_ = 0;
    int xMaximo_ = 0;
    int transbordo_ = 0;
    EstadoFonte fonte_;
    EstadoFonte fonteLinha_;

    // Barcodes and QR
    std::uint8_t larguraModulo_ = 3;
    std::uint8_t alturaBarras_ = 162;
    std::uint8_t moduloQr_ = 4;
    std::uint8_t nivelQr_ = 0;
    std::uint8_t posicaoHri_ = 0;
    std::vector<std::uint8_t> dadosQr_;

    // Page mode
    std::array<std::uint8_t, TAMANHO_PAGINA> pagina_{};
    std::size_t tamanhoPagina_ = 0;
    bool gravando_ = false;
    bool reproduzindo_ = false;
    std::vector<Area> areas_;

    // The top-level interpreter (carried between alimenta calls).
    Interpretador topo_;
};
