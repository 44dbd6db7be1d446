// The receipt buffers each thread keeps: what is given back is taken
// again, within the bounds; threads do not share; and renders that hold
// buffers at the same time on one thread each keep their own.
#include "apoio_raster.h"
#include "platform/sistema.h"
#include "printing/raster/memoria_recibo.h"
#include "printing/raster/pdf.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(MemoriaRecibo, DevolvidoETomadoDeNovoDentroDosLimites) {
    using namespace memoria_recibo;
    // Too small to keep, and too big.
    std::string pequeno = toma(100);
    pequeno.resize(100);
    devolve(std::move(pequeno));
    std::string grande = toma(BYTES_MAXIMOS + 1);
    devolve(std::move(grande));
    EXPECT_EQ(estado().textos, 0u);

    // A kept buffer serves the next request it holds, and keeps its bytes.
    std::string a = toma(200000);
    a.assign(200000, 'a');
    const char* dados = a.data();
    devolve(std::move(a));
    EXPECT_EQ(estado().textos, 1u);
    std::string b = toma(150000);
    EXPECT_EQ(b.data(), dados);
    EXPECT_EQ(estado().textos, 0u);

    // At most MAXIMO buffers and BYTES_MAXIMOS bytes: the smallest go first.
    std::vector<std::string> muitos;
    for (std::size_t i = 0; i < MAXIMO + 3; ++i) muitos.push_back(toma(MINIMO * (i + 1)));
    for (auto& t : muitos) devolve(std::move(t));
    EXPECT_EQ(estado().textos, MAXIMO);
    std::vector<std::string> enormes;
    for (int i = 0; i < 5; ++i) enormes.push_back(toma(BYTES_MAXIMOS / 3));
    for (auto& t : enormes) devolve(std::move(t));
    EXPECT_LE(estado().bytes, BYTES_MAXIMOS);
    EXPECT_GE(estado().bytes, 2 * (BYTES_MAXIMOS / 3));

    // Another thread has a store of its own.
    Estado outro;
    std::thread([&] { outro = estado(); }).join();
    EXPECT_EQ(outro.textos, 0u);
}

TEST(MemoriaRecibo, RendersAoMesmoTempoNumaThreadTemImagensProprias) {
    // Two long streams, fed in turns to two printers alive at once; then
    // the same streams rendered one after the other, reusing the kept
    // buffers.
    std::string um, dois;
    for (int i = 0; i < 300; ++i) {
        um += "Linea " + std::to_string(i) + " del primer recibo\n";
        dois += "\x1B!\x30" "Segundo " + std::to_string(i) + "\n";
    }
    const auto esperado1 = apoio::bmp_de(um), esperado2 = apoio::bmp_de(dois);
    ASSERT_TRUE(esperado1 && esperado2);
    ImpressoraVirtual a, b;
    a.comecaImagem();
    b.comecaImagem();
    const std::size_t passo = 100;
    for (std::size_t p = 0; p < std::max(um.size(), dois.size()); p += passo) {
        if (p < um.size())
            a.alimenta(reinterpret_cast<const std::uint8_t*>(um.data()) + p, std::min(passo, um.size() - p), false);
        if (p < dois.size())
            b.alimenta(reinterpret_cast<const std::uint8_t*>(dois.data()) + p, std::min(passo, dois.size() - p), false);
    }
    EXPECT_EQ(a.terminaBmp(), esperado1);
    EXPECT_EQ(b.terminaBmp(), esperado2);
    for (int vez = 0; vez < 3; ++vez) {
        EXPECT_EQ(apoio::bmp_de(um), esperado1);
        EXPECT_EQ(apoio::bmp_de(dois), esperado2);
    }
    EXPECT_LE(memoria_recibo::estado().textos, memoria_recibo::MAXIMO);
}

// PDF copies one after another on a thread keep the heap's pages: the
// memory a copy needs, libharu's and its compressor's, is found again by
// the next one instead of being given back and faulted in anew (about
// twenty faults a copy when it is).
TEST(MemoriaRecibo, CopiasPdfSeguidasNaoTornamABuscarPaginas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose";
#endif
    std::string fluxo;
    for (int i = 0; i < 80; ++i) fluxo += "Item " + std::to_string(i) + "   1 x 15.000 Gs            15.000\n";
    const auto bmp = apoio::bmp_de(fluxo);
    ASSERT_TRUE(bmp);
    auto faltas = [] { return static_cast<long>(plataforma::faltas_de_pagina_da_thread()); };
    auto copias = [&] {
        auto uma = [&] {
            std::optional<std::string> pdf = gera_pdf_bmp(bmp->data(), bmp->size());
            if (!pdf) return false;
            memoria_recibo::devolve(std::move(*pdf));
            return true;
        };
        for (int i = 0; i < 3; ++i)
            if (!uma()) return -1L;
        const long antes = faltas();
        for (int i = 0; i < 20; ++i)
            if (!uma()) return -1L;
        return faltas() - antes;
    };
    const long nestaThread = copias();
    long noutra = -1;
    std::thread([&] { noutra = copias(); }).join();
    EXPECT_GE(nestaThread, 0);
    EXPECT_LT(nestaThread, 20);
    EXPECT_GE(noutra, 0);
    EXPECT_LT(noutra, 20);
}

}  // namespace
