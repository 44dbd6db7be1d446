// Big buffers of the receipts, kept by each thread between receipts.
//
// A receipt needs a few buffers of a hundred kilobytes or more (the
// picture's rows, its BMP, the command list's picture, the PDF). Left to
// the allocator, buffers that size are mapped and unmapped, or trimmed off
// the heap's top, at every receipt and their pages faulted in again. Here
// a buffer that is let go goes back to its thread's own store, and the
// next receipt on that thread takes it again.
//
// Bounds: only buffers of at least MINIMO bytes are kept, at most MAXIMO
// buffers and BYTES_MAXIMOS bytes in all per thread; anything past that
// is freed at once. A thread's store is freed when the thread ends. What
// is taken belongs to the taker alone until it is given back.
#pragma once

#include <cstddef>
#include <string>

namespace memoria_recibo {

inline constexpr std::size_t MINIMO = 16u << 10;
inline constexpr std::size_t BYTES_MAXIMOS = 8u << 20;
inline constexpr std::size_t MAXIMO = 6;

// A buffer with room for at least `capacidade` bytes (a kept one when one
// holds it without being more than twice as big). Its size and bytes are
// whatever its last user left: the taker clears or resizes it.
std::string toma(std::size_t capacidade);
// Back to the calling thread's store (or freed).
void devolve(std::string&& texto) noexcept;

// What the calling thread's store holds now (for tests and benchmarks).
struct Estado {
    std::size_t textos = 0;
    std::size_t bytes = 0;
};
Estado estado();

}  // namespace memoria_recibo
