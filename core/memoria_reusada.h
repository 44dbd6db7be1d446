// Large buffers kept by each thread between builds.
//
// A build of a big document needs a few buffers of hundreds of kilobytes
// (tree blocks, record lists, the XML and the finished text). Left to the
// allocator, buffers that size are mapped and unmapped, or trimmed off the
// heap's top, at every build, and their pages faulted in again. Here a
// buffer that is let go goes back to its thread's own cache, and the next
// build on that thread takes it again.
//
// Bounds: only buffers of at least BLOCO_MINIMO bytes are kept (smaller
// ones are the allocator's business), at most MAXIMO_BLOCOS blocks and
// MAXIMO_TEXTOS texts of at most BYTES_MAXIMOS bytes in all per thread;
// anything past that is freed at once. A thread's cache is freed when the
// thread ends. A buffer is in a cache only once nothing owns it any more:
// what is taken belongs to the taker alone until it is given back.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace memoria_reusada {

inline constexpr std::size_t BLOCO_MINIMO = 32u << 10;
inline constexpr std::size_t BYTES_MAXIMOS = 16u << 20;
inline constexpr std::size_t MAXIMO_BLOCOS = 16;
inline constexpr std::size_t MAXIMO_TEXTOS = 4;

// A block of at least `tamanho` bytes, aligned as operator new aligns.
// Throws std::bad_alloc as operator new does.
void* toma_bloco(std::size_t tamanho);
// The whole size of a block toma_bloco gave (at least what was asked).
std::size_t tamanho_bloco(const void* bloco) noexcept;
// Back to the calling thread's cache (or freed); nullptr does nothing.
void devolve_bloco(void* bloco) noexcept;

// An empty text with room for at least `capacidade` bytes.
std::string toma_texto(std::size_t capacidade);
// The text's room goes back to the thread's cache (or is freed).
void devolve_texto(std::string&& texto) noexcept;
// The text, shared: when its last owner lets it go, its room goes back to
// the cache of the thread that lets it go.
std::shared_ptr<const std::string> compartilha(std::string&& texto);

// Texts of one kind kept by one owner (a thread's cache or store): only
// capacities of at least `minimo` bytes, at most `maximo` texts; the
// smallest kept ones make way for a larger one. A kept text serves a
// request it holds unless it is more than twice its size, so that a small
// request does not take a big buffer away. Texts come back as their last
// user left them: the taker clears or resizes.
class TextosGuardados {
public:
    TextosGuardados(std::size_t minimo, std::size_t maximo);

    // A kept text that serves `capacidade`; else an empty one reserved to it.
    std::string toma(std::size_t capacidade);
    // Keeps the text when it may and its bytes fit in `bytesLivres` (after
    // smaller kept texts make way); else frees it.
    void devolve(std::string&& texto, std::size_t bytesLivres) noexcept;
    std::size_t quantos() const noexcept { return textos_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    void esvazia() noexcept;

private:
    std::size_t minimo_;
    std::size_t maximo_;
    std::vector<std::string> textos_;
    std::size_t bytes_ = 0;
};

// What the calling thread's cache holds now (for tests and benchmarks).
struct Estado {
    std::size_t blocos = 0;
    std::size_t textos = 0;
    std::size_t bytes = 0;
};
Estado estado();
// Frees everything the calling thread's cache holds.
void esvazia() noexcept;

}  // namespace memoria_reusada
