#include "core/configuracao.h"

#include <cctype>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/log.h"
#include "core/texto.h"
#include "platform/trava_arquivo.h"

namespace {

using Entrada = Configuracao::Entrada;
using Entradas = std::vector<Entrada>;
using Tocadas = std::vector<Configuracao::ChaveTocada>;

constexpr std::string_view MARCA_CIFRADO = "CRYPTO.";

// Lock order, outermost first: this process-wide mutex, the settings
// file's lock shared by every process (saves only), the file functions
// (which log: the log's lock, then the base directory's), the store's own
// lock. Nothing that logs or takes a file lock runs under the store's lock.
//
// Serialises the reads and writes of settings files within the process, so
// that a digest always describes what is on disk. Never destroyed (see
// logGlobal).
std::mutex& trava_arquivos() {
    static auto* m = new std::mutex;
    return *m;
}

// The lock every process takes to rewrite a settings file: a hidden file
// beside it (hidden, so that listings of the folder skip it).
plataforma::TravaArquivo& trava_do_arquivo(const std::string& caminho) {
    const auto barra = caminho.rfind('/');
    const std::size_t nome = barra == std::string::npos ? 0 : barra + 1;
    return plataforma::TravaArquivo::de(caminho.substr(0, nome) + "." + caminho.substr(nome) + ".trava");
}

std::atomic<std::int64_t> espera_trava_ms{30000};

// Held while the file is read and rewritten. Another process that keeps it
// longer than a save may wait (stopped in a debugger, or stuck) makes the
// save fail instead of hanging its caller.
class GuardaArquivo {
public:
    explicit GuardaArquivo(const std::string& caminho)
        : guarda_(trava_do_arquivo(caminho),
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(espera_trava_ms.load())) {}
    // False, logged with why, when the lock was not had.
    bool ok(const char* quem, const std::string& caminho) const {
        if (guarda_.ok()) return true;
        const int erro = errno;
        const std::string motivo = erro == ETIMEDOUT ? std::string("ocupada por outro processo")
                                                     : std::error_code(erro, std::generic_category()).message();
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_1, "%s - trava do arquivo %s nao obtida: %s", quem, caminho.c_str(),
                          motivo.c_str());
        return false;
    }

private:
    plataforma::GuardaTravaArquivo guarda_;
};

bool eh_cifrada(std::string_view chave) { return chave.find(MARCA_CIFRADO) != std::string_view::npos; }

bool valor_remove(const char* valor) {
    return *valor == '\0' || std::strcmp(valor, "NULL") == 0 || std::strcmp(valor, "null") == 0;
}

// Stored form of an enciphered value: Base64 of the cipher of the text
// with its NUL, so the plain text is zero-padded to whole blocks.
std::optional<std::string> cifra_valor(const char* valor) {
    auto cifrado = cifra_dados(std::string_view(valor, std::strlen(valor) + 1));
    if (!cifrado) return std::nullopt;
    return base64_codifica(*cifrado);
}

std::optional<std::string> decifra_valor(std::string_view armazenado) {
    auto binario = base64_decodifica_tolerante(armazenado);
    if (!binario) return std::nullopt;
    auto plano = decifra_dados(*binario);
    if (!plano) return std::nullopt;
    auto fim = plano->find('\0');
    if (fim != std::string::npos) plano->resize(fim);
    return plano;
}

Entrada nova_entrada(const std::string& chave, std::string valor) {
    Entrada e;
    e.chave = chave;
    e.valor = std::move(valor);
    auto ponto = chave.find('.');
    if (ponto == std::string::npos) {
        e.chaveCurta = chave;
    } else {
        e.chaveCurta = chave.substr(ponto + 1);
        e.secao = chave.substr(0, ponto);
    }
    return e;
}

int busca_exata(const Entradas& entradas, std::string_view chave) {
    for (std::size_t i = 0; i < entradas.size(); ++i) {
        if (!entradas[i].valor.empty() && entradas[i].chave == chave) return static_cast<int>(i);
    }
    return -1;
}

int busca_indice(const Entradas& entradas, const char* chave, bool tentaCifrado) {
    if (chave == nullptr) return -1;
    if (tentaCifrado && !eh_cifrada(chave)) {
        int i = busca_exata(entradas, std::string(MARCA_CIFRADO) + chave);
        if (i >= 0) return i;
    }
    return busca_exata(entradas, chave);
}

std::optional<std::string> valor_indice(const Entradas& entradas, int indice) {
    if (indice < 0 || static_cast<std::size_t>(indice) >= entradas.size()) return std::nullopt;
    const Entrada& e = entradas[static_cast<std::size_t>(indice)];
    if (eh_cifrada(e.chave)) return decifra_valor(e.valor);
    return e.valor;
}

// Sets one stored form (nothing: removes the key). 1 when the entries changed.
int aplica(Entradas& entradas, const std::string& chave, std::optional<std::string> armazenado) {
    int i = busca_exata(entradas, chave);
    if (i >= 0) {
        auto pos = entradas.begin() + i;
        if (!armazenado) {
            entradas.erase(pos);
            return 1;
        }
        if (pos->valor == *armazenado) return 0;
        *pos = nova_entrada(chave, std::move(*armazenado));
        return 1;
    }
    if (!armazenado) return 0;
    entradas.push_back(nova_entrada(chave, std::move(*armazenado)));
    return 1;
}

void anota(Tocadas& tocadas, const std::string& chave, bool removida) {
    for (auto& t : tocadas) {
        if (t.chave == chave) {
            t.removida = t.removida || removida;
            return;
        }
    }
    tocadas.push_back({chave, removida});
}

// Every request counts, also one that leaves this store as it was: another
// process may have saved a different value meanwhile, and the caller's wins.
int grava_valor(Entradas& entradas, const std::string& chave, const char* valor, Tocadas* tocadas) {
    if (valor == nullptr) return 0;
    std::optional<std::string> armazenado;
    if (!valor_remove(valor)) {
        if (eh_cifrada(chave)) {
            armazenado = cifra_valor(valor);
            if (!armazenado) return 0;
        } else {
            armazenado = valor;
        }
    }
    if (tocadas != nullptr) anota(*tocadas, chave, !armazenado);
    return aplica(entradas, chave, std::move(armazenado));
}

// What the file holds now with this store's changes over it: the file's
// entries in their order, the keys this store removed taken out, the keys
// it set in their place or (new ones, and ones removed on the way) at the
// end in this store's order.
Entradas mescla(Entradas disco, const Entradas& memoria, const Tocadas& tocadas) {
    auto tocada = [&](const std::string& chave) -> const Configuracao::ChaveTocada* {
        for (const auto& t : tocadas)
            if (t.chave == chave) return &t;
        return nullptr;
    };
    for (const auto& t : tocadas)
        if (t.removida || busca_exata(memoria, t.chave) < 0) aplica(disco, t.chave, std::nullopt);
    for (const auto& e : memoria)
        if (!e.valor.empty() && tocada(e.chave) != nullptr) aplica(disco, e.chave, e.valor);
    return disco;
}

bool eh_branco(char c) { return eh_espaco(static_cast<unsigned char>(c)); }

// `tocadas` (nothing when the text is the file's own) notes the keys set.
int carrega_texto(Entradas& entradas, const char* texto, Tocadas* tocadas) {
    if (texto == nullptr) return 0;
    const char* p = texto;
    if (*p == '<') ++p;
    int mudou = 0;
    for (;;) {
        while (*p != '\0' && *p != '>' && eh_branco(*p)) ++p;
        if (*p == '\0' || *p == '>') break;

        const char* inicioChave = p;
        while (*p != '\0' && *p != '=' && *p != '\r' && *p != '\n' && *p != '>') ++p;
        if (*p != '=') {
            // A line without "=" holds no entry.
            if (*p == '\0' || *p == '>') break;
            ++p;
            continue;
        }
        std::string chave(inicioChave, p);
        ++p;
        const char* inicioValor = p;
        while (*p != '\0' && *p != '\r' && *p != '\n' && *p != ';' && *p != '>') ++p;
        std::string valor(inicioValor, p);

        if (eh_cifrada(chave)) {
            auto plano = decifra_valor(valor);
            mudou |= grava_valor(entradas, chave, plano ? plano->c_str() : "NULL", tocadas);
        } else {
            mudou |= grava_valor(entradas, chave, valor.c_str(), tocadas);
        }

        if (*p == '\0' || *p == '>') break;
        ++p;
        while (*p == '\r' || *p == '\n') ++p;
    }
    return mudou;
}

std::string texto_arquivo(const Entradas& entradas, bool mascarado) {
    std::string texto;
    for (const auto& e : entradas) {
        if (e.valor.empty()) continue;
        texto += e.chave;
        texto += '=';
        texto += mascarado && eh_chave_secreta(e.chave) ? mascara_segredo(e.valor) : e.valor;
        texto += "\r\n";
    }
    return texto;
}

}  // namespace

bool eh_chave_secreta(std::string_view chave) {
    std::string maiusculas(chave);
    for (char& c : maiusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* marca : {"CRYPTO.", "SENHA", "PASSWORD", "CLAVE", "CHAVE", "TOKEN", "CSC"})
        if (maiusculas.find(marca) != std::string::npos) return true;
    return false;
}

void Configuracao::defineArquivo(std::string arquivo) {
    std::unique_lock t(mutex_);
    arquivo_ = std::move(arquivo);
}

std::string Configuracao::arquivo() const {
    std::shared_lock t(mutex_);
    return arquivo_;
}

bool Configuracao::carregaArquivo() {
    std::lock_guard<std::mutex> io(trava_arquivos());
    std::string arquivo = this->arquivo();
    if (arquivo.empty()) return false;
    std::string caminho = expande_basedir(arquivo);
    // Read outside the store's lock: reading logs, and the log may be
    // reading this store. No file lock: files are replaced by a rename.
    auto dados = pega_dados_arquivo(caminho);

    std::unique_lock t(mutex_);
    if (!dados) {
        // Whatever was on disk is unknown now: the next save must write.
        digest_.reset();
        caminhoDigest_.clear();
        return false;
    }
    std::string md5 = md5_hex(*dados);
    // An unchanged file keeps the entries and the changes not saved yet; a
    // changed one is taken as it stands (a reload is asked for to take it).
    if (digest_ && *digest_ == md5 && caminhoDigest_ == caminho) return true;
    digest_ = std::move(md5);
    caminhoDigest_ = std::move(caminho);
    entradas_.clear();
    tocadas_.clear();
    carrega_texto(entradas_, dados->c_str(), nullptr);
    return true;
}

int Configuracao::carregaTexto(const char* texto) {
    std::unique_lock t(mutex_);
    return carrega_texto(entradas_, texto, &tocadas_);
}

int Configuracao::gravaValor(const std::string& chave, const char* valor) {
    std::unique_lock t(mutex_);
    return grava_valor(entradas_, chave, valor, &tocadas_);
}

int Configuracao::carregaTextoESalva(const char* texto, bool* salvo) {
    // Under the same hold as the save: a reload (of another base directory,
    // say) comes before both or after both, and never drops the entries
    // between the two.
    std::lock_guard<std::mutex> io(trava_arquivos());
    const int mudou = carregaTexto(texto);
    const bool ok = salvaComArquivosTravados();
    if (salvo != nullptr) *salvo = ok;
    return mudou;
}

void Configuracao::defineEsperaMaxima(std::chrono::milliseconds espera) { espera_trava_ms = espera.count(); }

bool Configuracao::salvaArquivo() {
    std::lock_guard<std::mutex> io(trava_arquivos());
    return salvaComArquivosTravados();
}

bool Configuracao::removeSeValor(const std::string& chave, const std::string& valor) {
    std::lock_guard<std::mutex> io(trava_arquivos());
    std::vector<std::string> nomes{chave};
    if (!eh_cifrada(chave)) nomes.push_back(std::string(MARCA_CIFRADO) + chave);
    const std::string arquivo = this->arquivo();
    const std::string caminho = arquivo.empty() ? std::string() : expande_basedir(arquivo);
    // Held from reading the file through the save below (the save takes it
    // again, as the same thread may).
    std::optional<GuardaArquivo> trava;
    if (!caminho.empty()) {
        trava.emplace(caminho);
        if (!trava->ok("Configuracao::removeSeValor", caminho)) return false;
        if (const std::optional<std::string> disco = pega_dados_arquivo(caminho)) {
            Entradas base;
            carrega_texto(base, disco->c_str(), nullptr);
            const int i = busca_indice(base, chave.c_str(), true);
            if (i >= 0 && valor_indice(base, i) != valor) {
                // Both forms as the file has them.
                std::unique_lock t(mutex_);
                for (const std::string& nome : nomes) {
                    const int j = busca_exata(base, nome);
                    aplica(entradas_, nome,
                           j >= 0 ? std::optional<std::string>(base[static_cast<std::size_t>(j)].valor) : std::nullopt);
                }
                return true;
            }
        }
    }
    {
        std::unique_lock t(mutex_);
        for (const std::string& nome : nomes) {
            anota(tocadas_, nome, true);
            aplica(entradas_, nome, std::nullopt);
        }
    }
    return salvaComArquivosTravados();
}

bool Configuracao::salvaComArquivosTravados() {
    std::string arquivo;
    {
        std::shared_lock t(mutex_);
        if (entradas_.empty() && tocadas_.empty()) return false;
        arquivo = arquivo_;
    }
    if (arquivo.empty()) return false;
    const std::string caminho = expande_basedir(arquivo);
    {
        std::shared_lock t(mutex_);
        // Nothing changed since the file was read or written as this text.
        if (tocadas_.empty() && digest_ && caminhoDigest_ == caminho &&
            *digest_ == md5_hex(texto_arquivo(entradas_, false)))
            return true;
    }

    // From reading what is on disk to renaming the new text in, no other
    // process rewrites the file.
    GuardaArquivo trava(caminho);
    if (!trava.ok("Configuracao::salvaArquivo", caminho)) return false;
    const std::optional<std::string> disco = pega_dados_arquivo(caminho);

    std::string texto;
    Tocadas gravando;
    {
        std::unique_lock t(mutex_);
        const bool mudouNoDisco = disco && !(digest_ && caminhoDigest_ == caminho && *digest_ == md5_hex(*disco));
        if (mudouNoDisco) {
            Entradas base;
            carrega_texto(base, disco->c_str(), nullptr);
            // Every file a store writes holds entries: one without any (or
            // none at all) has nothing to keep, and this store's text goes
            // in whole.
            if (!base.empty()) entradas_ = mescla(std::move(base), entradas_, tocadas_);
        }
        texto = texto_arquivo(entradas_, false);
        if (texto.empty()) return false;
        if (disco && *disco == texto) {
            digest_ = md5_hex(texto);
            caminhoDigest_ = caminho;
            tocadas_.clear();
            return true;
        }
        // Changes made while the file is written stay for the next save.
        gravando.swap(tocadas_);
    }
    // The file holds secrets (enciphered with a key that may be built in).
    const bool gravou = grava_dados_arquivo(caminho, texto, 0600) > 0;
    std::unique_lock t(mutex_);
    if (!gravou) {
        for (const auto& x : tocadas_) anota(gravando, x.chave, x.removida);
        tocadas_.swap(gravando);
        return false;
    }
    digest_ = md5_hex(texto);
    caminhoDigest_ = caminho;
    return true;
}

int Configuracao::buscaIndice(const char* chave, bool tentaCifrado) const {
    std::shared_lock t(mutex_);
    return busca_indice(entradas_, chave, tentaCifrado);
}

std::optional<std::string> Configuracao::pegaValorIndice(int indice) const {
    std::shared_lock t(mutex_);
    return valor_indice(entradas_, indice);
}

std::optional<std::string> Configuracao::pegaValor(const std::string& chave) const {
    std::shared_lock t(mutex_);
    return valor_indice(entradas_, busca_indice(entradas_, chave.c_str(), true));
}

std::int32_t Configuracao::pegaInteiro(const std::string& chave) const {
    auto valor = pegaValor(chave);
    return valor ? converte_atoi(*valor) : 0;
}

bool Configuracao::temValor(const std::string& chave) const {
    std::shared_lock t(mutex_);
    int i = busca_indice(entradas_, chave.c_str(), true);
    return i >= 0 && !entradas_[static_cast<std::size_t>(i)].valor.empty();
}

void Configuracao::limpa() {
    std::unique_lock t(mutex_);
    for (const auto& e : entradas_) anota(tocadas_, e.chave, true);
    entradas_.clear();
}

int Configuracao::quantidade() const {
    std::shared_lock t(mutex_);
    return static_cast<int>(entradas_.size());
}

std::vector<Configuracao::Entrada> Configuracao::entradas() const {
    std::shared_lock t(mutex_);
    return entradas_;
}

std::string Configuracao::textoMascarado() const {
    std::shared_lock t(mutex_);
    return texto_arquivo(entradas_, true);
}

std::optional<std::string> Configuracao::digest() const {
    std::shared_lock t(mutex_);
    return digest_;
}
