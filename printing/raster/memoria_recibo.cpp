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
        // The smallest that holds it; else the largest, which grows once.
        std::size_t escolhido = textos_.size();
        for (std::size_t i = 0; i < textos_.size(); ++i) {
            const std::size_t t = textos_[i].capacity();
            if (escolhido == textos_.size()) {
                escolhido = i;
                continue;
            }
            const std::size_t atual = textos_[escolhido].capacity();
            const bool serve = t >= capacidade, serveAtual = atual >= capacidade;
            if ((serve && (!serveAtual || t < atual)) || (!serve && !serveAtual && t > atual)) escolhido = i;
        }
        std::string texto;
        if (escolhido != textos_.size()) {
            texto = std::move(textos_[escolhido]);
            if (escolhido != textos_.size() - 1) textos_[escolhido] = std::move(textos_.back());
            textos_.pop_back();
            bytes_ -= texto.capacity();
        }
        if (texto.capacity() < capacidade) {
            // Growing an unused buffer copies nothing.
            texto.clear();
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
