#include "printing/raster/pdf.h"

#include "core/arquivos.h"
#include "core/da_thread.h"
#include "core/log.h"
#include "platform/sistema.h"
#include "printing/raster/bmp.h"
#include "printing/raster/memoria_recibo.h"

#include <hpdf.h>

#include <algorithm>
#include <cstdlib>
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

// libharu's memory: a document takes its objects from pool blocks of
// TAMANHO_POOL bytes (freed all at once with the document), and the blocks
// come from a store each thread keeps between documents (at most
// BLOCOS_GUARDADOS), so that a copy does not fault fresh pages in. Only
// memory changes: the document is the same.
constexpr std::size_t TAMANHO_BLOCO = 64u << 10;
constexpr HPDF_UINT TAMANHO_POOL = TAMANHO_BLOCO - 256;  // with libharu's node header, one block
constexpr std::size_t BLOCOS_GUARDADOS = 32;

struct alignas(16) Cabecalho {
    bool bloco;  // a TAMANHO_BLOCO block, else an allocation of its own
};

// zlib's state for each stream libharu compresses (window, hash chains and
// pending buffer: about 260 KiB at libharu's level) is malloc'd and freed
// by zlib itself. Carved from the top of the heap, its free hands those
// pages back to the system and the next stream faults them in again, which
// costs more than the compression. So a thread's store leaves a free hole
// that size right under one of its own blocks: zlib's state is carved from
// the hole and freed back into it, and the heap keeps its pages. The hole
// is ordinary free memory, open to any allocation; when something lasting
// has taken part of it, the next save faults pages in again and the store
// makes a new hole. Only where blocks lie changes, never a setting.
constexpr std::size_t PEDACO_BURACO = 72u << 10;  // below malloc's mapping threshold
constexpr std::size_t PEDACOS_BURACO = 4;
// Page faults in one save that show zlib's state was faulted in (it spans
// some sixty pages; a save that finds its hole faults none).
constexpr std::uint64_t FALTAS_SEM_BURACO = 16;

class BlocosPdf {
public:
    BlocosPdf() {
        livres_.reserve(BLOCOS_GUARDADOS);
        fazBuraco();
    }
    // The hole: pieces that size, then one block for the store right after
    // them, then the pieces let go.
    void fazBuraco() {
        void* pedacos[PEDACOS_BURACO] = {};
        for (void*& p : pedacos) p = std::malloc(PEDACO_BURACO);
        if (void* bloco = std::malloc(sizeof(Cabecalho) + TAMANHO_BLOCO)) devolve(bloco);
        for (void* p : pedacos) std::free(p);
    }
    ~BlocosPdf() {
        for (void* b : livres_) std::free(b);
    }
    void* toma() {
        if (livres_.empty()) return std::malloc(sizeof(Cabecalho) + TAMANHO_BLOCO);
        void* b = livres_.back();
        livres_.pop_back();
        return b;
    }
    void devolve(void* b) {
        if (livres_.size() < BLOCOS_GUARDADOS) livres_.push_back(b);
        else std::free(b);
    }

private:
    std::vector<void*> livres_;
};

// A block let go during the thread's end, after its store is gone, is
// freed at once.
using BlocosDaThread = da_thread::Objeto<BlocosPdf>;

void* HPDF_STDCALL aloca_pdf(HPDF_UINT tamanho) {
    BlocosPdf* blocos = tamanho > 1024 && tamanho <= TAMANHO_BLOCO ? BlocosDaThread::obtem() : nullptr;
    void* c = blocos != nullptr ? blocos->toma() : std::malloc(sizeof(Cabecalho) + tamanho);
    if (c == nullptr) return nullptr;
    static_cast<Cabecalho*>(c)->bloco = blocos != nullptr;
    return static_cast<Cabecalho*>(c) + 1;
}

void HPDF_STDCALL libera_pdf(void* p) {
    if (p == nullptr) return;
    Cabecalho* c = static_cast<Cabecalho*>(p) - 1;
    BlocosPdf* blocos = c->bloco ? BlocosDaThread::existente() : nullptr;
    if (blocos != nullptr) blocos->devolve(c);
    else std::free(c);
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
    DocumentoPdf pdf(HPDF_NewEx(registra_erro, aloca_pdf, libera_pdf, TAMANHO_POOL, &erro));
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
        HPDF_Image imagem = HPDF_Image_LoadRaw1BitImageFromMem(pdf.get(), dados, largura, linhas, passo,
                                                               HPDF_TRUE, HPDF_FALSE);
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
    BlocosPdf* blocos = BlocosDaThread::existente();
    const std::uint64_t faltasAntes = blocos != nullptr ? plataforma::faltas_de_pagina_da_thread() : 0;
    HPDF_SaveToStream(pdf.get());
    if (blocos != nullptr && plataforma::faltas_de_pagina_da_thread() - faltasAntes >= FALTAS_SEM_BURACO)
        blocos->fazBuraco();
    if (falhou("HPDF_SaveToStream")) return std::nullopt;
    HPDF_UINT32 tamanhoPdf = HPDF_GetStreamSize(pdf.get());
    if (tamanhoPdf == 0) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "grava_pdf_bmp - documento vazio");
        return std::nullopt;
    }
    std::string conteudo = memoria_recibo::toma(tamanhoPdf);
    conteudo.resize(tamanhoPdf);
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
    const bool gravado = grava_dados_arquivo(caminho, *pdf, 0600) == static_cast<std::int32_t>(pdf->size());
    memoria_recibo::devolve(std::move(*pdf));
    if (!gravado) {
        logGlobal().grava(APP, LOG_ERRO, NIVEL_0, "grava_pdf_bmp - nao foi possivel gravar %s", caminho.c_str());
        return 1;
    }
    return 0;
}
