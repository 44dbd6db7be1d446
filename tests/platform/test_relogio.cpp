#include "kit/kit.h"
#include "platform/relogio.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

TEST(Relogio, RelogioFalsoSubstituiERestaura) {
    {
        kit::RelogioFalso falso(1'700'000'000);
        EXPECT_EQ(plataforma::agora(), 1'700'000'000);
        falso.avanca(86'400);
        EXPECT_EQ(plataforma::agora(), 1'700'086'400);
        EXPECT_EQ(plataforma::segundos_monotonicos(), 1'700'086'400u);
        // Sleeps still happen but are cut short, so timed loops run quickly.
        auto t0 = std::chrono::steady_clock::now();
        plataforma::dorme(30s);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    EXPECT_LE(std::abs(plataforma::agora() - std::time(nullptr)), 2);
    auto a = plataforma::segundos_monotonicos();
    EXPECT_LE(a, plataforma::segundos_monotonicos());
}

TEST(Relogio, FonteAleatoriaFixaSubstituiERestaura) {
    std::vector<unsigned char> b(7);
    {
        kit::AleatorioFixo fixo({1, 2, 3});
        ASSERT_TRUE(plataforma::bytes_aleatorios(b.data(), b.size()));
        EXPECT_EQ(b, (std::vector<unsigned char>{1, 2, 3, 1, 2, 3, 1}));
    }
    std::vector<unsigned char> x(32), y(32);
    ASSERT_TRUE(plataforma::bytes_aleatorios(x.data(), x.size()));
    ASSERT_TRUE(plataforma::bytes_aleatorios(y.data(), y.size()));
    EXPECT_NE(x, y);
    // A long request is filled to its end, not only its first part.
    std::vector<unsigned char> grande(4u << 20);
    ASSERT_TRUE(plataforma::bytes_aleatorios(grande.data(), grande.size()));
    EXPECT_NE(std::count(grande.end() - 4096, grande.end(), 0), 4096);
    EXPECT_TRUE(plataforma::bytes_aleatorios(nullptr, 0));
    EXPECT_FALSE(plataforma::bytes_aleatorios(nullptr, 4));
}

}  // namespace

namespace {

// Bytes are handed out once: requests of every size across the pool's
// refills never repeat a stretch, and a forked child never hands out what
// its parent hands out next.
TEST(Relogio, BytesAleatoriosNuncaRepetidos) {
    std::vector<unsigned char> todos;
    for (std::size_t n : {1u, 9u, 100u, 1000u, 1023u, 1024u, 1025u, 3000u, 5000u}) {
        std::vector<unsigned char> b(n);
        ASSERT_TRUE(plataforma::bytes_aleatorios(b.data(), b.size()));
        todos.insert(todos.end(), b.begin(), b.end());
    }
    // Any 16-byte stretch appearing twice would be bytes handed out twice.
    std::vector<std::vector<unsigned char>> pedacos;
    for (std::size_t i = 0; i + 16 <= todos.size(); i += 16) pedacos.emplace_back(todos.begin() + i, todos.begin() + i + 16);
    std::sort(pedacos.begin(), pedacos.end());
    EXPECT_EQ(std::adjacent_find(pedacos.begin(), pedacos.end()), pedacos.end());

    std::vector<unsigned char> antes(16);
    ASSERT_TRUE(plataforma::bytes_aleatorios(antes.data(), antes.size()));  // the pool is full now
    int canal[2];
    ASSERT_EQ(pipe(canal), 0);
    const pid_t filho = fork();
    if (filho == 0) {
        unsigned char b[16];
        const bool ok = plataforma::bytes_aleatorios(b, sizeof b) && write(canal[1], b, sizeof b) == sizeof b;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(filho, 0);
    close(canal[1]);
    std::vector<unsigned char> doFilho(16), doPai(16);
    ASSERT_EQ(read(canal[0], doFilho.data(), doFilho.size()), 16);
    close(canal[0]);
    int estado = 0;
    ASSERT_EQ(waitpid(filho, &estado, 0), filho);
    ASSERT_TRUE(plataforma::bytes_aleatorios(doPai.data(), doPai.size()));
    EXPECT_NE(doFilho, doPai);
}

}  // namespace
