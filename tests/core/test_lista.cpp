/*
 * Tests ListaSincronizada, a list of untyped pointers that frees its nodes but not its items:
 * adiciona appends, retiraPrimeiro pops the front, pegaItem and removeItem work by zero-based
 * index, and quantidade counts. The fixture fills a list with ten ints whose values equal their
 * indexes, so each returned pointer can be checked against &itens[i]. Tests trace index reads
 * across removals, empty and null input, destroi and the destructor, and concurrent producers,
 * consumers and an index reader.
 */
#include "core/lista_sincronizada.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

class ListaComDez : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 10; ++i) {
            itens[i] = i;
            lista.adiciona(&itens[i]);
        }
    }
    // The items left, in order, emptying the list.
    std::vector<int> esvazia() {
        // adiciona refuses null, so a null from retiraPrimeiro means only that the list is empty
        // and the loop stops exactly when every item is gone.
        std::vector<int> restantes;
        while (void* p = lista.retiraPrimeiro()) restantes.push_back(*static_cast<int*>(p));
        return restantes;
    }
    int itens[10];
    ListaSincronizada lista;
};

TEST_F(ListaComDez, PegaItemForaDoIntervaloDaNulo) {
    EXPECT_EQ(lista.pegaItem(-1), nullptr);
    EXPECT_EQ(lista.pegaItem(10), nullptr);
    EXPECT_EQ(lista.pegaItem(INT32_MAX), nullptr);
    EXPECT_EQ(lista.pegaItem(9), &itens[9]);
}

TEST_F(ListaComDez, CursorAvancaEReiniciaAoVoltar) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lista.pegaItem(i), &itens[i]);
    // Going back from 9 to 5 and then 2 must still land on the right node.
    EXPECT_EQ(lista.pegaItem(5), &itens[5]);
    EXPECT_EQ(lista.pegaItem(2), &itens[2]);
    EXPECT_EQ(lista.pegaItem(2), &itens[2]);
    EXPECT_EQ(lista.pegaItem(7), &itens[7]);
    // A change of shape must not leave the cursor on a stale node.
    EXPECT_EQ(lista.removeItem(3), &itens[3]);
    // Removing index 3 shifts later items left, so index 7 now holds itens[8].
    EXPECT_EQ(lista.pegaItem(7), &itens[8]);
    EXPECT_EQ(lista.retiraPrimeiro(), &itens[0]);
    // Popping itens[0] shifts again: index 7 is itens[9] and index 0 is itens[1].
    EXPECT_EQ(lista.pegaItem(7), &itens[9]);
    EXPECT_EQ(lista.pegaItem(0), &itens[1]);
}

TEST_F(ListaComDez, RemoveItemReligaOsVizinhos) {
    EXPECT_EQ(lista.removeItem(9), &itens[9]);  // last
    EXPECT_EQ(lista.removeItem(0), &itens[0]);  // first
    // With both ends gone, eight items remain and index 4 is itens[5]; after this removal seven
    // remain, so index 7 is past the end.
    EXPECT_EQ(lista.removeItem(4), &itens[5]);  // middle
    EXPECT_EQ(lista.removeItem(7), nullptr);
    EXPECT_EQ(lista.removeItem(-1), nullptr);
    EXPECT_EQ(lista.quantidade(), 7u);
    int novo = 99;
    lista.adiciona(&novo);
    // The new item lands after 8, which shows the last-node link was moved back when 9 was
    // removed.
    EXPECT_EQ(esvazia(), (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 99}));
}

TEST_F(ListaComDez, DestroiSoltaOsNosENaoOsItens) {
    lista.destroi();
    EXPECT_EQ(lista.quantidade(), 0u);
    EXPECT_EQ(lista.pegaItem(0), nullptr);
    // itens[4] still reads 4, so destroi released only the nodes.
    EXPECT_EQ(itens[4], 4);
}

TEST(ListaSincronizada, NuloNuncaEntraEVaziaDevolveNulo) {
    ListaSincronizada lista;
    EXPECT_EQ(lista.retiraPrimeiro(), nullptr);
    // A null item is ignored and the count stays zero.
    lista.adiciona(nullptr);
    EXPECT_EQ(lista.quantidade(), 0u);
    EXPECT_EQ(lista.pegaItem(0), nullptr);

    int unico = 1;
    lista.adiciona(&unico);
    EXPECT_EQ(lista.removeItem(0), &unico);
    EXPECT_EQ(lista.quantidade(), 0u);
    EXPECT_EQ(lista.retiraPrimeiro(), nullptr);
    // First and last were cleared: the list takes items again.
    int a = 2, b = 3;
    lista.adiciona(&a);
    lista.adiciona(&b);
    EXPECT_EQ(lista.pegaItem(1), &b);
    EXPECT_EQ(lista.retiraPrimeiro(), &a);
    EXPECT_EQ(lista.retiraPrimeiro(), &b);
    EXPECT_EQ(lista.retiraPrimeiro(), nullptr);
}

TEST(ListaSincronizada, DestrutorSoltaOsNosRestantes) {
    int itens[3] = {};
    auto lista = std::make_unique<ListaSincronizada>();
    for (int& i : itens) lista->adiciona(&i);
    // reset runs the destructor with three nodes still linked.
    lista.reset();  // the leak checker of the sanitizer build sees lost nodes
}

// Producers, consumers and a reader scanning by index at the same time:
// every item comes out exactly once.
TEST(ListaSincronizada, ProdutoresEConsumidoresConcorrentes) {
    constexpr int kProdutores = 4;
    constexpr int kConsumidores = 4;
    constexpr int kPorProdutor = 5000;
    constexpr int kTotal = kProdutores * kPorProdutor;

    std::vector<int> itens(kTotal);
    for (int i = 0; i < kTotal; ++i) itens[i] = i;
    // One counter per item value; each must end at 1, which catches both lost and duplicated
    // items.
    std::vector<std::atomic<int>> vistos(kTotal);
    ListaSincronizada lista;
    std::atomic<int> retirados{0};
    std::atomic<bool> fim{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProdutores; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPorProdutor; ++i) lista.adiciona(&itens[p * kPorProdutor + i]);
        });
    }
    for (int c = 0; c < kConsumidores; ++c) {
        threads.emplace_back([&] {
            // Consumers loop until the shared count reaches kTotal and yield when producers have
            // fallen behind and the list is briefly empty.
            while (retirados.load() < kTotal) {
                if (void* item = lista.retiraPrimeiro()) {
                    vistos[*static_cast<int*>(item)].fetch_add(1);
                    retirados.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::thread leitor([&] {
        while (!fim.load()) {
            const auto n = lista.quantidade();
            // The list may shrink during the scan, so an index valid when n was read can give
            // null; only non-null results are checked.
            for (std::int32_t i = 0; i < static_cast<std::int32_t>(n); ++i) {
                if (void* item = lista.pegaItem(i)) {
                    const int v = *static_cast<int*>(item);
                    ASSERT_TRUE(v >= 0 && v < kTotal);
                }
            }
            // An out-of-range index must return null and remove nothing, even while consumers are
            // popping.
            EXPECT_EQ(lista.removeItem(INT32_MAX), nullptr);
        }
    });
    for (auto& t : threads) t.join();
    // fim is set only after every producer and consumer has joined, so the reader scans for the
    // whole run.
    fim = true;
    leitor.join();

    EXPECT_EQ(lista.quantidade(), 0u);
    EXPECT_EQ(lista.retiraPrimeiro(), nullptr);
    EXPECT_TRUE(std::all_of(vistos.begin(), vistos.end(), [](const auto& v) { return v.load() == 1; }));
}

}  // namespace
