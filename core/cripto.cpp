#include "core/cripto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/texto.h"

void inicia_openssl() {
    // Only the first initialisation of the process decides whether the
    // clean-up is registered; later ones with other options do not.
    static const bool iniciado = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)iniciado;
}

namespace {

// At load, before the caller can reach any export.
[[maybe_unused]] const bool openssl_no_carregamento = (inicia_openssl(), true);

using Chave = std::array<unsigned char, 16>;

constexpr std::size_t kBloco = 16;
constexpr const char* kVariavelChave = "ZFW_CHAVE_CONFIGURACAO";
// A key file is a line of hex digits; anything much larger is not one.
constexpr std::streamsize kMaximoArquivoChave = 4096;

// Stored settings files depend on this value: it must never change.
Chave chave_padrao() {
    constexpr std::uint32_t partes[4] = {0x7A3C91E4u, 0x0B5DF268u, 0xC4E81A37u, 0x5F0296BDu};
    Chave chave{};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            chave[i * 4 + j] = static_cast<unsigned char>(partes[i] >> (24 - 8 * j));
        }
    }
    return chave;
}

int valor_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Chave> chave_de_hex(std::string_view texto) {
    texto = apara(texto);
    if (texto.size() != 2 * kBloco) return std::nullopt;
    Chave chave{};
    for (std::size_t i = 0; i < kBloco; ++i) {
        const int alto = valor_hex(texto[2 * i]);
        const int baixo = valor_hex(texto[2 * i + 1]);
        if (alto < 0 || baixo < 0) return std::nullopt;
        chave[i] = static_cast<unsigned char>(alto << 4 | baixo);
    }
    return chave;
}

std::optional<Chave> chave_de_arquivo(const char* caminho) {
    std::ifstream arquivo(caminho, std::ios::binary);
    if (!arquivo) return std::nullopt;
    std::string conteudo(static_cast<std::size_t>(kMaximoArquivoChave), '\0');
    arquivo.read(conteudo.data(), kMaximoArquivoChave);
    conteudo.resize(static_cast<std::size_t>(arquivo.gcount()));
    return chave_de_hex(conteudo);
}

// The override holds the key itself or names a file that does; anything
// else leaves the built-in key, so stored settings stay readable.
Chave le_chave() {
    const char* valor = std::getenv(kVariavelChave);
    if (valor != nullptr && *valor != '\0') {
        if (auto chave = chave_de_hex(valor)) return *chave;
        if (auto chave = chave_de_arquivo(valor)) return *chave;
    }
    return chave_padrao();
}

const Chave& chave_configuracao() {
    static std::once_flag lida;
    static Chave chave;
    std::call_once(lida, [] { chave = le_chave(); });
    return chave;
}

struct LiberaCtx {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128 over whole blocks, each block on its own (ECB, no padding).
std::optional<std::string> aes_blocos(std::string blocos, bool cifrar) {
    std::unique_ptr<EVP_CIPHER_CTX, LiberaCtx> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    const auto* entrada = reinterpret_cast<const unsigned char*>(blocos.data());
    std::string saida(blocos.size(), '\0');
    auto* destino = reinterpret_cast<unsigned char*>(saida.data());
    int escritos = 0;
    int finais = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, chave_configuracao().data(),
                          nullptr, cifrar ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), destino, &escritos, entrada, static_cast<int>(blocos.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), destino + escritos, &finais) != 1 ||
        static_cast<std::size_t>(escritos + finais) != saida.size()) {
        return std::nullopt;
    }
    return saida;
}

std::string em_blocos(std::string_view dados) {
    std::string blocos(dados);
    blocos.resize((dados.size() + kBloco - 1) / kBloco * kBloco, '\0');
    return blocos;
}

// Settings values are short; this keeps the int lengths of EVP safe.
constexpr std::size_t kMaximoCifra = 0x7FFFFFF0;

// The digest's implementation, fetched from the provider once per
// process: the lookup that EVP_sha1() and EVP_sha256() make at every
// digest costs about as much as hashing a small document. Never freed, as
// threads may digest until the process ends.
const EVP_MD* implementacao(const char* nome, const EVP_MD* legado) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, nome, nullptr);
    return md != nullptr ? md : legado;
}
const EVP_MD* md_sha1() {
    static const EVP_MD* md = implementacao("SHA1", EVP_sha1());
    return md;
}
const EVP_MD* md_sha256() {
    static const EVP_MD* md = implementacao("SHA256", EVP_sha256());
    return md;
}

struct LiberaMdCtx {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest of the parts one after the other; all zeros when it fails.
template <std::size_t N>
std::array<unsigned char, N> resumo(std::initializer_list<std::string_view> partes, const EVP_MD* tipo) {
    std::array<unsigned char, N> saida{};
    std::unique_ptr<EVP_MD_CTX, LiberaMdCtx> ctx(EVP_MD_CTX_new());
    unsigned int tamanho = 0;
    bool feito = ctx && EVP_DigestInit_ex(ctx.get(), tipo, nullptr) == 1;
    for (std::string_view parte : partes) feito = feito && EVP_DigestUpdate(ctx.get(), parte.data(), parte.size()) == 1;
    if (!feito || EVP_DigestFinal_ex(ctx.get(), saida.data(), &tamanho) != 1 || tamanho != N) saida.fill(0);
    return saida;
}

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each alphabet character, -1 for every other byte.
constexpr std::array<signed char, 256> tabela_reversa() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlfabeto[i])] = static_cast<signed char>(i);
    return t;
}
constexpr std::array<signed char, 256> kReversa = tabela_reversa();

// The two characters of every 12-bit value: three bytes become two
// look-ups instead of four.
constexpr std::array<char, 2 * 4096> tabela_pares() {
    std::array<char, 2 * 4096> t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kAlfabeto[v >> 6];
        t[2 * v + 1] = kAlfabeto[v & 0x3F];
    }
    return t;
}
alignas(64) constexpr std::array<char, 2 * 4096> kPares = tabela_pares();

}  // namespace

std::optional<std::string> cifra_dados(std::string_view dados) {
    if (dados.empty()) return std::string();
    if (dados.size() > kMaximoCifra) return std::nullopt;
    return aes_blocos(em_blocos(dados), true);
}

std::optional<std::string> decifra_dados(std::string_view dados) {
    if (dados.empty() || dados.size() > kMaximoCifra) return std::nullopt;
    return aes_blocos(em_blocos(dados), false);
}

std::string md5_hex(std::string_view dados) {
    unsigned char saida[EVP_MAX_MD_SIZE];
    unsigned int tamanho = 0;
    if (EVP_Digest(dados.data(), dados.size(), saida, &tamanho, EVP_md5(), nullptr) != 1 ||
        tamanho != 16) {
        return {};
    }
    return bytes_para_hex(saida, tamanho);
}

std::array<unsigned char, 32> sha256_bin(std::string_view dados) {
    return resumo<32>({dados}, md_sha256());
}

std::array<unsigned char, 20> sha1_bin(std::string_view dados) {
    return resumo<20>({dados}, md_sha1());
}

std::array<unsigned char, 20> sha1_partes(std::initializer_list<std::string_view> partes) {
    return resumo<20>(partes, md_sha1());
}

std::string base64_codifica(std::string_view dados) {
    // Sized once and written through a pointer: the XML of a document is
    // encoded at every build.
    std::string saida(tamanho_base64(dados.size()), '=');
    base64_escreve(dados, saida.data());
    return saida;
}

char* base64_escreve(std::string_view dados, char* o) {
    char* const fim = o + tamanho_base64(dados.size());
    const auto* p = reinterpret_cast<const unsigned char*>(dados.data());
    std::size_t i = 0;
    // Six bytes at a time from one eight-byte load, read big-endian.
    for (; i + 8 <= dados.size(); i += 6) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        std::memcpy(o, &kPares[2 * (v >> 52)], 2);
        std::memcpy(o + 2, &kPares[2 * (v >> 40 & 0xFFF)], 2);
        std::memcpy(o + 4, &kPares[2 * (v >> 28 & 0xFFF)], 2);
        std::memcpy(o + 6, &kPares[2 * (v >> 16 & 0xFFF)], 2);
        o += 8;
    }
    for (; i + 3 <= dados.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
        std::memcpy(o, &kPares[2 * (v >> 12)], 2);
        std::memcpy(o + 2, &kPares[2 * (v & 0xFFF)], 2);
        o += 4;
    }
    const std::size_t resto = dados.size() - i;
    if (resto > 0) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (resto == 2) v |= std::uint32_t{p[i + 1]} << 8;
        o[0] = kAlfabeto[v >> 18 & 0x3F];
        o[1] = kAlfabeto[v >> 12 & 0x3F];
        o[2] = resto == 2 ? kAlfabeto[v >> 6 & 0x3F] : '=';
        o[3] = '=';
    }
    return fim;
}

std::optional<std::string> base64_decodifica(std::string_view texto) {
    const std::size_t n = texto.size();
    if (n == 0 || n % 4 != 0) return std::nullopt;
    // Padding only closes the text: "xx==" or "xxx=".
    std::size_t enchimento = 0;
    if (texto[n - 1] == '=') enchimento = texto[n - 2] == '=' ? 2 : 1;
    std::string saida;
    saida.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t pos = i + j;
            const auto c = static_cast<unsigned char>(texto[pos]);
            int seis;
            if (c == '=' && pos >= n - enchimento) {
                seis = 0;
            } else {
                seis = kReversa[c];
                if (seis < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<std::uint32_t>(seis);
        }
        saida.push_back(static_cast<char>(v >> 16));
        saida.push_back(static_cast<char>(v >> 8));
        saida.push_back(static_cast<char>(v));
    }
    saida.resize(n / 4 * 3 - enchimento);
    return saida;
}

std::optional<std::string> base64_decodifica_tolerante(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int quantos = 0;
    for (const char ch : texto) {
        if (ch == '\n' || ch == ' ' || ch == '=') continue;
        const int seis = kReversa[static_cast<unsigned char>(ch)];
        if (seis < 0) return std::nullopt;
        bits = (bits << 6 | static_cast<std::uint32_t>(seis)) & 0xFFFFFF;
        quantos += 6;
        if (quantos >= 8) {
            quantos -= 8;
            saida.push_back(static_cast<char>(bits >> quantos));
        }
    }
    return saida;
}
