/*
 * Keeps untyped items in a doubly linked list guarded by one mutex. adiciona appends at the tail,
 * and retiraPrimeiro, removeItem and destroi unlink nodes through desliga while holding the lock.
 * pegaItem remembers the last index and node it reached, so ascending reads do not rescan. Every
 * add or removal resets that cursor.
 */
#include "core/lista_sincronizada.h"

ListaSincronizada::~ListaSincronizada() { destroi(); }

void ListaSincronizada::adiciona(void* item) {
    if (item == nullptr) return;
    // The node is allocated before the lock is taken, so the locked section stays short.
    No* no = new No{item, nullptr, nullptr};
    std::lock_guard<std::mutex> trava(mutex_);
    no->anterior = ultimo_;
    if (ultimo_)
        ultimo_->proximo = no;
    else
        primeiro_ = no;
    ultimo_ = no;
    // The count only changes under the lock, so a relaxed read is enough here. The release store
    // pairs with the acquire load in quantidade(), which reads without the lock.
    quantidade_.store(quantidade_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    indiceCursor_ = -1;
}

// Unlinks and frees a node; the caller holds the lock.
void ListaSincronizada::desliga(No* no) {
    if (no->anterior)
        no->anterior->proximo = no->proximo;
    else
        primeiro_ = no->proximo;
    if (no->proximo)
        no->proximo->anterior = no->anterior;
    else
        ultimo_ = no->anterior;
    delete no;
    quantidade_.store(quantidade_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    indiceCursor_ = -1;
    // The cursor may point at the node just deleted, so it must not be reused.
    noCursor_ = nullptr;
}

void* ListaSincronizada::retiraPrimeiro() {
    std::lock_guard<std::mutex> trava(mutex_);
    if (primeiro_ == nullptr) return nullptr;
    void* item = primeiro_->item;
    desliga(primeiro_);
    return item;
}

void* ListaSincronizada::pegaItem(std::int32_t indice) {
    std::lock_guard<std::mutex> trava(mutex_);
    if (indice < 0 || static_cast<std::uint32_t>(indice) >= quantidade_.load(std::memory_order_relaxed))
        return nullptr;
    // An ascending scan goes on from the last node reached; going back
    // restarts from the first one.
    if (indiceCursor_ == -1 || indice < indiceCursor_ || noCursor_ == nullptr) {
        noCursor_ = primeiro_;
        indiceCursor_ = 0;
    }
    // For example, reading index 3 right after index 2 takes one step.
    while (indiceCursor_ < indice && noCursor_ != nullptr) {
        noCursor_ = noCursor_->proximo;
        ++indiceCursor_;
    }
    return noCursor_ ? noCursor_->item : nullptr;
}

void* ListaSincronizada::removeItem(std::int32_t indice) {
    std::lock_guard<std::mutex> trava(mutex_);
    indiceCursor_ = -1;
    noCursor_ = nullptr;
    if (indice < 0 || static_cast<std::uint32_t>(indice) >= quantidade_.load(std::memory_order_relaxed))
        return nullptr;
    No* no = primeiro_;
    // Removal always walks from the head and does not use the cursor.
    for (std::int32_t i = 0; i < indice && no != nullptr; ++i) no = no->proximo;
    if (no == nullptr) return nullptr;
    void* item = no->item;
    desliga(no);
    return item;
}

void ListaSincronizada::destroi() {
    std::lock_guard<std::mutex> trava(mutex_);
    while (primeiro_ != nullptr) desliga(primeiro_);
}
