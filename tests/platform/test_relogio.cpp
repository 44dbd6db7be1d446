#include "kit/kit.h"
#include "platform/relogio.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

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
