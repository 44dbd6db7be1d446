// Mutex-guarded doubly linked list of untyped items; it never owns them.
// Its lock is always the innermost one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class ListaSincronizada {
public:
    ListaSincronizada() = default;
    ~ListaSincronizada();
    ListaSincronizada(const ListaSincronizada&) = delete;
    ListaSincronizada& operator=(const ListaSincronizada&) = delete;

    // A NULL item is ignored.
    void adiciona(void* item);
    void* retiraPrimeiro();
    // Item at a 0-based index (left in the list), or NULL.
    void* pegaItem(std::int32_t indice);
    void* removeItem(std::int32_t indice);
    // Drops every node (items are not freed).
    void destroi();
    std::uint32_t quantidade() const { return quantidade_.load(std::memory_order_acquire); }

private:
    struct No {
        void* item;
        No* proximo;
        No* anterior;
    };
    void desliga(No* no);

    std::atomic<std::uint32_t> quantidade_{0};
    No* primeiro_ = nullptr;
    No* ultimo_ = nullptr;
    std::int32_t indiceCursor_ = -1;
    No* noCursor_ = nullptr;
    std::mutex mutex_;
};
