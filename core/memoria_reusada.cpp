#include "core/memoria_reusada.h"

#include "core/da_thread.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace memoria_reusada {

namespace {

// In front of every block: its whole size (the header kept at operator
// new's alignment).
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) Cabecalho {
    std::size_t tamanho;
};

constexpr std::size_t PAGINA = 4096;

Cabecalho* cabecalho(void* bloco) { return static_cast<Cabecalho*>(bloco) - 1; }
const Cabecalho* cabecalho(const void* bloco) { return static_cast<const Cabecalho*>(bloco) - 1; }

void libera(void* bloco) noexcept { ::operator delete(cabecalho(bloco)); }

// A kept buffer serves a request it holds, unless it is more than twice
// its size: what is taken may live on with its document, and a small
// request must not hold a big buffer.
bool serve(std::size_t tamanho, std::size_t pedido) noexcept {
    return tamanho >= pedido && tamanho <= 2 * pedido + PAGINA;
}

// One thread's cache. Blocks and texts sit in small arrays searched in
// full: there are a handful at most.
class Cache {
public:
    ~Cache() { esvazia(); }

    void* toma(std::size_t tamanho) {
        // The smallest block that holds it, if not far too large.
        std::size_t melhor = blocos_.size();
        for (std::size_t i = 0; i < blocos_.size(); ++i) {
            const std::size_t t = cabecalho(blocos_[i])->tamanho;
            if (serve(t, tamanho) && (melhor == blocos_.size() || t < cabecalho(blocos_[melhor])->tamanho)) melhor = i;
        }
        if (melhor != blocos_.size()) {
            void* bloco = blocos_[melhor];
            blocos_[melhor] = blocos_.back();
            blocos_.pop_back();
            bytes_ -= cabecalho(bloco)->tamanho;
            return bloco;
        }
        // Whole pages: a size that moves a little between builds still
        // fits the block it had.
        const std::size_t inteiro = tamanho < BLOCO_MINIMO ? tamanho + sizeof(Cabecalho)
                                                            : (tamanho + sizeof(Cabecalho) + PAGINA - 1) / PAGINA * PAGINA;
        auto* c = static_cast<Cabecalho*>(::operator new(inteiro));
        c->tamanho = inteiro - sizeof(Cabecalho);
        return c + 1;
    }

    void devolve(void* bloco) noexcept {
        const std::size_t tamanho = cabecalho(bloco)->tamanho;
        if (!abre(tamanho, blocos_.size() < MAXIMO_BLOCOS)) {
            libera(bloco);
            return;
        }
        blocos_.push_back(bloco);
        bytes_ += tamanho;
    }

    std::string tomaTexto(std::size_t capacidade) {
        std::string texto = textos_.toma(capacidade);
        texto.clear();
        return texto;
    }

    void devolveTexto(std::string&& texto) noexcept {
        const std::size_t blocos = bytesBlocos();
        textos_.devolve(std::move(texto), BYTES_MAXIMOS - std::min(blocos, BYTES_MAXIMOS));
    }

    Estado estado() const { return {blocos_.size(), textos_.quantos(), bytes_ + textos_.bytes()}; }

    void esvazia() noexcept {
        for (void* b : blocos_) libera(b);
        blocos_.clear();
        textos_.esvazia();
        bytes_ = 0;
    }

private:
    // Whether `tamanho` more bytes may be kept; for blocks, smaller kept
    // blocks are freed to make room for a larger one.
    bool abre(std::size_t tamanho, bool haLugar) noexcept {
        if (tamanho < BLOCO_MINIMO || tamanho > BYTES_MAXIMOS) return false;
        if (haLugar && emUso() + tamanho <= BYTES_MAXIMOS) return true;
        return liberaMenores(tamanho, haLugar);
    }

    bool liberaMenores(std::size_t tamanho, bool haLugar) noexcept {
        // Only blocks are freed here; texts keep their place.
        while (!blocos_.empty() && (!haLugar || emUso() + tamanho > BYTES_MAXIMOS)) {
            auto menor = std::min_element(blocos_.begin(), blocos_.end(), [](void* a, void* b) {
                return cabecalho(a)->tamanho < cabecalho(b)->tamanho;
            });
            if (cabecalho(*menor)->tamanho >= tamanho) return false;
            bytes_ -= cabecalho(*menor)->tamanho;
            libera(*menor);
            *menor = blocos_.back();
            blocos_.pop_back();
            haLugar = true;
        }
        return haLugar && emUso() + tamanho <= BYTES_MAXIMOS;
    }

    std::size_t bytesBlocos() const noexcept { return bytes_; }
    std::size_t emUso() const noexcept { return bytes_ + textos_.bytes(); }

    std::vector<void*> blocos_;
    std::size_t bytes_ = 0;  // of the blocks
    TextosGuardados textos_{BLOCO_MINIMO, MAXIMO_TEXTOS};
};

// A buffer let go during the thread's end, after its cache is gone, is
// freed at once.
Cache* cache() { return da_thread::Objeto<Cache>::obtem(); }
Cache* cache_existente() { return da_thread::Objeto<Cache>::existente(); }

}  // namespace

TextosGuardados::TextosGuardados(std::size_t minimo, std::size_t maximo) : minimo_(minimo), maximo_(maximo) {
    // Giving a text back never allocates.
    textos_.reserve(maximo_);
}

std::string TextosGuardados::toma(std::size_t capacidade) {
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

void TextosGuardados::devolve(std::string&& texto, std::size_t bytesLivres) noexcept {
    const std::size_t tamanho = texto.capacity();
    if (tamanho < minimo_ || tamanho > bytesLivres || maximo_ == 0) {
        std::string().swap(texto);
        return;
    }
    while (!textos_.empty() && (textos_.size() >= maximo_ || bytes_ + tamanho > bytesLivres)) {
        auto menor = std::min_element(textos_.begin(), textos_.end(), [](const std::string& a, const std::string& b) {
            return a.capacity() < b.capacity();
        });
        if (menor->capacity() >= tamanho) {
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

void TextosGuardados::esvazia() noexcept {
    textos_.clear();
    bytes_ = 0;
}

void* toma_bloco(std::size_t tamanho) {
    if (Cache* c = cache()) return c->toma(tamanho);
    auto* h = static_cast<Cabecalho*>(::operator new(tamanho + sizeof(Cabecalho)));
    h->tamanho = tamanho;
    return h + 1;
}

std::size_t tamanho_bloco(const void* bloco) noexcept { return cabecalho(bloco)->tamanho; }

void devolve_bloco(void* bloco) noexcept {
    if (bloco == nullptr) return;
    if (Cache* c = cache_existente()) c->devolve(bloco);
    else libera(bloco);
}

std::string toma_texto(std::size_t capacidade) {
    if (Cache* c = cache()) return c->tomaTexto(capacidade);
    std::string texto;
    texto.reserve(capacidade);
    return texto;
}

void devolve_texto(std::string&& texto) noexcept {
    if (Cache* c = cache_existente()) c->devolveTexto(std::move(texto));
    else std::string().swap(texto);
}

std::shared_ptr<const std::string> compartilha(std::string&& texto) {
    // Should the control block fail, shared_ptr hands the text to the
    // deleter itself.
    return std::shared_ptr<const std::string>(new std::string(std::move(texto)), [](const std::string* p) {
        auto* proprio = const_cast<std::string*>(p);
        devolve_texto(std::move(*proprio));
        delete proprio;
    });
}

Estado estado() {
    Cache* c = cache();
    return c ? c->estado() : Estado{};
}

void esvazia() noexcept {
    if (Cache* c = cache_existente()) c->esvazia();
}

}  // namespace memoria_reusada
