#include "printing/raster/pdf.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "printing/raster/bmp.h"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_objects.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <string_view>
#include <vector>

namespace {

// The first libharu error of a document; the handler only records it.
struct ErroPdf {
    HPDF_STATUS codigo = HPDF_OK;
    HPDF_STATUS detalhe = 0;
};

void registra_erro(HPDF_STATUS codigo, HPDF_STATUS detalhe, void* dados) {
    auto* erro = static_cast<ErroPdf*>(dados);
    if (erro->codigo == HPDF_OK) {
        erro->codigo = codigo;
        erro->detalhe = detalhe;
    }
}

struct LiberaPdf {
    void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};
using DocumentoPdf = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, LiberaPdf>;

// The smallest page height libharu accepts.
constexpr HPDF_REAL ALTURA_MINIMA = 3;

// ---------------------------------------------------------------------------
// CCITT group 4: the picture's compression. libharu's own encoder looks at
// the pixels one byte at a time and takes most of a receipt's time; this one
// finds a row's colour changes a word at a time and writes the same bits.

struct Codigo {
    std::uint16_t bits;
    std::uint8_t tamanho;
};

// Run-length codes: terminating codes for 0 to 63, make-up codes for 64 to
// 1728 by 64, and the longer make-up codes both colours share (1792 to 2560).
constexpr Codigo BRANCO_FIM[] = {
    {0x35, 8}, {0x7, 6}, {0x7, 4}, {0x8, 4}, {0xB, 4}, {0xC, 4}, {0xE, 4}, {0xF, 4},
    {0x13, 5}, {0x14, 5}, {0x7, 5}, {0x8, 5}, {0x8, 6}, {0x3, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0xC, 7}, {0x8, 7}, {0x17, 7}, {0x3, 7}, {0x4, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x2, 8}, {0x3, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x4, 8}, {0x5, 8}, {0xA, 8},
    {0xB, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
constexpr Codigo BRANCO_COMPOSTO[] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8},
    {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9},
    {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9},
    {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
constexpr Codigo PRETO_FIM[] = {
    {0x37, 10}, {0x2, 3}, {0x3, 2}, {0x2, 2}, {0x3, 3}, {0x3, 4}, {0x2, 4}, {0x3, 5},
    {0x5, 6}, {0x4, 6}, {0x4, 7}, {0x5, 7}, {0x7, 7}, {0x4, 8}, {0x7, 8}, {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x8, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
};
constexpr Codigo PRETO_COMPOSTO[] = {
    {0xF, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12}, {0x6C, 13},
    {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13}, {0x73, 13}, {0x74, 13},
    {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13}, {0x54, 13}, {0x55, 13}, {0x5A, 13},
    {0x5B, 13}, {0x64, 13}, {0x65, 13},
};
constexpr Codigo COMPOSTO_LONGO[] = {
    {0x8, 11}, {0xC, 11}, {0xD, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12}, {0x16, 12},
    {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};

constexpr Codigo HORIZONTAL = {0x1, 3};
constexpr Codigo PASSAGEM = {0x1, 4};
// Vertical codes by b1 - a1 + 3.
constexpr Codigo VERTICAL[7] = {{0x3, 7}, {0x3, 6}, {0x3, 3}, {0x1, 1}, {0x2, 3}, {0x2, 6}, {0x2, 7}};
constexpr Codigo FIM_DE_LINHA = {0x1, 12};

class EscritorBits {
public:
    explicit EscritorBits(std::string& saida, std::size_t estimativa) : saida_(saida) {
        saida_.resize(std::max<std::size_t>(estimativa, 64));
    }
    // n bits of 1 (n V0 codes).
    void uns(std::size_t n) {
        for (; n >= 16; n -= 16) poe({0xFFFF, 16});
        if (n > 0) poe({static_cast<std::uint16_t>((1u << n) - 1u), static_cast<std::uint8_t>(n)});
    }
    void poe(Codigo c) {
        acumulado_ = acumulado_ << c.tamanho | c.bits;
        bits_ += c.tamanho;
        if (bits_ < 8) return;
        if (usado_ + 8 > saida_.size()) saida_.resize(saida_.size() * 2);
        char* p = saida_.data() + usado_;
        while (bits_ >= 8) {
            bits_ -= 8;
            *p++ = static_cast<char>(acumulado_ >> bits_);
        }
        usado_ = static_cast<std::size_t>(p - saida_.data());
    }
    // Only whole bytes are kept: the bits of a last, partial byte are
    // dropped, as libharu drops them.
    void termina() { saida_.resize(usado_); }

private:
    std::string& saida_;
    std::size_t usado_ = 0;
    std::uint64_t acumulado_ = 0;
    int bits_ = 0;
};

void poe_corrida(EscritorBits& e, std::uint32_t corrida, const Codigo* fim, const Codigo* composto) {
    while (corrida >= 2624) {
        e.poe(COMPOSTO_LONGO[12]);
        corrida -= 2560;
    }
    if (corrida >= 64) {
        const std::uint32_t k = corrida >> 6;
        e.poe(k <= 27 ? composto[k - 1] : COMPOSTO_LONGO[k - 28]);
        corrida -= k << 6;
    }
    e.poe(fim[corrida]);
}

// The positions where a row's colour changes (the colour before the row is
// 0), then `largura` as many times as the coder may read past the last.
constexpr std::size_t SENTINELAS = 4;

void mudancas_da_linha(const std::uint8_t* linha, std::uint32_t largura, std::vector<std::uint32_t>& mudancas) {
    mudancas.clear();
    std::uint64_t anterior = 0;  // the last pixel of the previous word
    const std::uint32_t bytes = (largura + 7) / 8;
    for (std::uint32_t x = 0; x < largura; x += 64) {
        std::uint64_t palavra = 0;
        const std::uint32_t inicio = x / 8;
        if (inicio + 8 <= bytes) {
            std::memcpy(&palavra, linha + inicio, 8);
            palavra = __builtin_bswap64(palavra);
        } else {
            for (std::uint32_t i = 0; i < 8; ++i) palavra = palavra << 8 | (inicio + i < bytes ? linha[inicio + i] : 0);
        }
        std::uint64_t troca = palavra ^ (palavra >> 1 | anterior << 63);
        anterior = palavra & 1;
        // Pixels past the width are not part of the row.
        if (largura - x < 64) troca &= ~0ULL << (64 - (largura - x));
        while (troca != 0) {
            const int z = __builtin_clzll(troca);
            mudancas.push_back(x + static_cast<std::uint32_t>(z));
            troca &= ~(1ULL << (63 - z));
        }
    }
    mudancas.insert(mudancas.end(), SENTINELAS, largura);
}

// One row against the row above it (two-dimensional coding, T.6).
void codifica_linha(EscritorBits& e, const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                    std::uint32_t largura) {
    // A change at index k turns the colour to 1 when k is even.
    std::uint32_t a0 = 0;
    unsigned cor = 0;
    std::size_t ia = 0;      // a1 = a[ia]
    std::size_t ib = 0;      // b1 = b[ib]
    std::size_t depois = 0;  // the reference row's first change past a0
    for (;;) {
        const std::uint32_t a1 = a[ia];
        const std::uint32_t b1 = b[ib];
        const std::uint32_t b2 = b[ib + 1];
        if (b2 >= a1) {
            const std::int64_t d = static_cast<std::int64_t>(b1) - a1;
            if (d < -3 || d > 3) {
                const std::uint32_t a2 = a[ia + 1];
                e.poe(HORIZONTAL);
                if (cor == 0) {
                    poe_corrida(e, a1 - a0, BRANCO_FIM, BRANCO_COMPOSTO);
                    poe_corrida(e, a2 - a1, PRETO_FIM, PRETO_COMPOSTO);
                } else {
                    poe_corrida(e, a1 - a0, PRETO_FIM, PRETO_COMPOSTO);
                    poe_corrida(e, a2 - a1, BRANCO_FIM, BRANCO_COMPOSTO);
                }
                a0 = a2;
            } else {
                e.poe(VERTICAL[d + 3]);
                a0 = a1;
                cor ^= 1;
            }
        } else {
            e.poe(PASSAGEM);
            a0 = b2;
        }
        if (a0 >= largura) break;
        // a1: the first change past a0; b1: the first change of the
        // reference row past a0 to the colour opposite a0's.
        while (a[ia] <= a0) ++ia;
        while (b[depois] <= a0) ++depois;
        ib = depois;
        if (b[ib] < largura && ((ib & 1) == 0) == (cor == 1)) ++ib;
    }
}

}  // namespace

std::string codifica_ccitt_g4(const std::uint8_t* dados, std::uint32_t largura, std::uint32_t altura,
                              std::uint32_t passo) {
    std::string saida;
    if (largura == 0 || altura == 0) return saida;
    EscritorBits e(saida, static_cast<std::size_t>(altura) * 8);
    // The reference of the first row is a row of 0.
    std::vector<std::uint32_t> referencia(SENTINELAS, largura);
    std::vector<std::uint32_t> atual;
    // The last row in memory is the picture's top.
    const std::size_t bytesLinha = (largura + 7) / 8;
    const std::uint8_t* anterior = nullptr;
    for (std::uint32_t r = altura; r-- > 0;) {
        const std::uint8_t* linha = dados + static_cast<std::size_t>(r) * passo;
        // A row equal to the one above (the pixels of the width; bits past
        // it never count) is one V0 for each of its changes and one for the
        // end.
        const bool igual = anterior != nullptr && std::memcmp(linha, anterior, bytesLinha - 1) == 0 &&
                           ((linha[bytesLinha - 1] ^ anterior[bytesLinha - 1]) &
                            static_cast<std::uint8_t>(0xFF00u >> (largura - (bytesLinha - 1) * 8))) == 0;
        anterior = linha;
        if (igual) {
            e.uns(referencia.size() - SENTINELAS + 1);
            continue;
        }
        mudancas_da_linha(linha, largura, atual);
        codifica_linha(e, atual, referencia, largura);
        atual.swap(referencia);
    }
    e.poe(FIM_DE_LINHA);
    e.poe(FIM_DE_LINHA);
    e.termina();
    return saida;
}

namespace {

// The picture as libharu's HPDF_Image_LoadRaw1BitImageFromMem makes it
// (black is 1, rows from the last in memory), with the compressed bytes
// made above: the same object, key for key.
HPDF_Image carrega_imagem(HPDF_Doc pdf, const std::uint8_t* dados, std::uint32_t largura, std::uint32_t altura,
                          std::uint32_t passo) {
    HPDF_Dict imagem = HPDF_DictStream_New(pdf->mmgr, pdf->xref);
    if (imagem == nullptr) return nullptr;
    imagem->header.obj_class |= HPDF_OSUBCLASS_XOBJECT;
    if (HPDF_Dict_AddName(imagem, "Type", "XObject") != HPDF_OK || HPDF_Dict_AddName(imagem, "Subtype", "Image") != HPDF_OK ||
        HPDF_Dict_AddName(imagem, "ColorSpace", "DeviceGray") != HPDF_OK ||
        HPDF_Dict_AddNumber(imagem, "Width", static_cast<HPDF_INT32>(largura)) != HPDF_OK ||
        HPDF_Dict_AddNumber(imagem, "Height", static_cast<HPDF_INT32>(altura)) != HPDF_OK ||
        HPDF_Dict_AddNumber(imagem, "BitsPerComponent", 1) != HPDF_OK)
        return nullptr;
    const std::string g4 = codifica_ccitt_g4(dados, largura, altura, passo);
    if (!g4.empty() && HPDF_Stream_Write(imagem->stream, reinterpret_cast<const HPDF_BYTE*>(g4.data()),
                                         static_cast<HPDF_UINT>(g4.size())) != HPDF_OK)
        return nullptr;
    if (pdf->compression_mode & HPDF_COMP_IMAGE) {
        imagem->filter = HPDF_STREAM_FILTER_CCITT_DECODE;
        imagem->filterParams = HPDF_Dict_New(pdf->mmgr);
        if (imagem->filterParams == nullptr) return nullptr;
        HPDF_Dict_AddNumber(imagem->filterParams, "K", -1);
        HPDF_Dict_AddNumber(imagem->filterParams, "Columns", static_cast<HPDF_INT32>(largura));
        HPDF_Dict_AddNumber(imagem->filterParams, "Rows", static_cast<HPDF_INT32>(altura));
        HPDF_Dict_AddBoolean(imagem->filterParams, "BlackIs1", HPDF_TRUE);
    }
    return imagem;
}

}  // namespace

std::optional<std::string> gera_pdf_bmp(const std::uint8_t* bmp, std::size_t tamanho) {
    if (bmp == nullptr || tamanho == 0) return std::nullopt;
    std::optional<VistaBmp> vista = VistaBmp::le(std::string_view(reinterpret_cast<const char*>(bmp), tamanho));
    if (!vista || vista->altura() == 0 || !vista->deBaixoParaCima()) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_1, "grava_pdf_bmp - imagem BMP invalida (%zu bytes)", tamanho);
        return std::nullopt;
    }
    ErroPdf erro;
    DocumentoPdf pdf(HPDF_New(registra_erro, &erro));
    if (!pdf) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "grava_pdf_bmp - HPDF_New falhou");
        return std::nullopt;
    }
    auto falhou = [&](const char* passo) {
        if (erro.codigo == HPDF_OK) return false;
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "grava_pdf_bmp - %s: erro 0x%04X detalhe %u", passo,
                          static_cast<unsigned>(erro.codigo), static_cast<unsigned>(erro.detalhe));
        return true;
    };
    HPDF_SetCompressionMode(pdf.get(), HPDF_COMP_ALL);
    if (falhou("HPDF_SetCompressionMode")) return std::nullopt;

    const std::uint32_t largura = vista->largura();
    const std::uint32_t altura = vista->altura();
    const std::uint32_t passo = vista->passo();
    // Pages from the top of the picture: the first takes the rest of the
    // division, the others whole pages. Rows are stored bottom-up, so the
    // top page is the end of the pixel data.
    std::uint32_t primeira = altura % LINHAS_POR_PAGINA_PDF;
    if (primeira == 0) primeira = LINHAS_POR_PAGINA_PDF;
    std::uint32_t topo = 0;  // picture row where the page starts
    while (topo < altura) {
        const std::uint32_t linhas = topo == 0 ? primeira : LINHAS_POR_PAGINA_PDF;
        // Stored row of the page's bottom picture row.
        const std::uint32_t inicioDados = altura - topo - linhas;
        const std::uint8_t* dados = vista->dados() + static_cast<std::size_t>(inicioDados) * passo;
        HPDF_Image imagem = carrega_imagem(pdf.get(), dados, largura, linhas, passo);
        if (imagem == nullptr || falhou("HPDF_Image_LoadRaw1BitImageFromMem")) return std::nullopt;
        HPDF_Page pagina = HPDF_AddPage(pdf.get());
        if (pagina == nullptr || falhou("HPDF_AddPage")) return std::nullopt;
        const HPDF_REAL alturaPagina = std::max<HPDF_REAL>(static_cast<HPDF_REAL>(linhas), ALTURA_MINIMA);
        HPDF_Page_SetWidth(pagina, static_cast<HPDF_REAL>(largura));
        HPDF_Page_SetHeight(pagina, alturaPagina);
        if (falhou("HPDF_Page_SetHeight")) return std::nullopt;
        HPDF_Destination destino = HPDF_Page_CreateDestination(pagina);
        if (destino == nullptr || falhou("HPDF_Page_CreateDestination")) return std::nullopt;
        HPDF_Destination_SetXYZ(destino, 0, HPDF_Page_GetHeight(pagina), 1);
        HPDF_SetOpenAction(pdf.get(), destino);
        HPDF_Page_DrawImage(pagina, imagem, 0, alturaPagina - static_cast<HPDF_REAL>(linhas),
                            static_cast<HPDF_REAL>(largura), static_cast<HPDF_REAL>(linhas));
        if (falhou("HPDF_Page_DrawImage")) return std::nullopt;
        topo += linhas;
    }
    HPDF_SaveToStream(pdf.get());
    if (falhou("HPDF_SaveToStream")) return std::nullopt;
    HPDF_UINT32 tamanhoPdf = HPDF_GetStreamSize(pdf.get());
    if (tamanhoPdf == 0) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "grava_pdf_bmp - documento vazio");
        return std::nullopt;
    }
    std::string conteudo(tamanhoPdf, '\0');
    HPDF_UINT32 lido = tamanhoPdf;
    HPDF_ReadFromStream(pdf.get(), reinterpret_cast<HPDF_BYTE*>(conteudo.data()), &lido);
    if (lido != tamanhoPdf) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "grava_pdf_bmp - HPDF_ReadFromStream leu %u de %u bytes",
                          static_cast<unsigned>(lido), static_cast<unsigned>(tamanhoPdf));
        return std::nullopt;
    }
    return conteudo;
}

int grava_pdf_bmp(const std::string& caminho, const std::uint8_t* bmp, std::size_t tamanho) {
    std::optional<std::string> pdf = gera_pdf_bmp(bmp, tamanho);
    if (!pdf) return 1;
    // The copy shows the buyer's data: the owner's only, whatever the umask.
    if (grava_dados_arquivo(caminho, *pdf, 0600) != static_cast<std::int32_t>(pdf->size())) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "grava_pdf_bmp - nao foi possivel gravar %s", caminho.c_str());
        return 1;
    }
    return 0;
}
