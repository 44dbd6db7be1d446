#include "printing/raster/memoria_recibo.h"

#include <algorithm>
#include <vector>

namespace memoria_recibo {

namespace {

class Armazem {
public:
    // Room for every kept buffer from the start: giving one back never
    // allocates.
    Armazem() { textos_.reserve(MAXIMO); }
    ~Armazem() { vivo() = false; }

    // Set while the thread's store can take buffers back: a buffer let go
    // during the thread's end, after its store is gone, is freed at once.
    static bool& vivo() {
        thread_local bool v = false;
        return v;
    }

    std::string toma(std::size_t capacidade) {
        // The smallest that holds it, if not far too large.
        std::size_t melhor = textos_.size();
        for (std::size_t i = 0; i < textos_.size(); ++i) {
            const std::size_t t = textos_[i].capacity();
            if (serve(t, capacidade) && (melhor == textos_.size() || t < textos_[melhor].capacity())) melhor = i;
        }
        std::string texto;
        if (melhor != textos_.size()) {
            texto = std::move(textos_[melhor]);
            if (melhor != textos_.size() - 1) textos_[melhor] = std::move(textos_.back());
            textos_.pop_back();
            bytes_ -= texto.capacity();
        } else {
            texto.reserve(capacidade);
        }
        return texto;
    }

    void devolve(std::string&& texto) noexcept {
        const std::size_t tamanho = texto.capacity();
        if (tamanho < MINIMO || tamanho > BYTES_MAXIMOS) {
            std::string().swap(texto);
            return;
        }
        // The smallest kept buffers make way for a larger one.
        while (!textos_.empty() && (textos_.size() >= MAXIMO || bytes_ + tamanho > BYTES_MAXIMOS)) {
            auto menor = std::min_element(textos_.begin(), textos_.end(), [](const std::string& a, const std::string& b) {
                return a.capacity() < b.capacity();
            });
            if (menor->capacity() > tamanho) {
                std::string().swap(texto);
                return;
            }
            bytes_ -= menor->capacity();
            if (menor != textos_.end() - 1) *menor = std::move(textos_.back());
            textos_.pop_back();
        }
        bytes_ += tamanho;
        textos_.push_back(std::move(texto));
    }

    Estado estado() const { return {textos_.size(), bytes_}; }

private:
    // A kept buffer serves a request it holds, unless it is more than twice
    // its size: a small text must not take the picture's buffer away.
    static bool serve(std::size_t tamanho, std::size_t pedido) noexcept {
        return tamanho >= pedido && tamanho <= 2 * pedido + 4096;
    }

    std::vector<std::string> textos_;
    std::size_t bytes_ = 0;
};

Armazem* armazem() {
    thread_local Armazem a;
    thread_local bool iniciado = (Armazem::vivo() = true);
    (void)iniciado;
    return Armazem::vivo() ? &a : nullptr;
}

}  // namespace

std::string toma(std::size_t capacidade) {
    if (capacidade >= MINIMO)
        if (Armazem* a = armazem()) return a->toma(capacidade);
    std::string texto;
    texto.reserve(capacidade);
    return texto;
}

void devolve(std::string&& texto) noexcept {
    if (texto.capacity() >= MINIMO && Armazem::vivo()) armazem()->devolve(std::move(texto));
    else std::string().swap(texto);
}

Estado estado() {
    Armazem* a = armazem();
    return a ? a->estado() : Estado{};
}

}  // namespace memoria_recibo
