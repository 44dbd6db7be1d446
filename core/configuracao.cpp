#include "core/configuracao.h"

#include <cctype>

#include <cstring>
#include <mutex>
#include <string_view>

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/texto.h"

namespace {

using Entrada = Configuracao::Entrada;
using Entradas = std::vector<Entrada>;

constexpr std::string_view MARCA_CIFRADO = "CRYPTO.";

// Serialises the reads and writes of settings files, so that a digest
// always describes what is on disk. Never destroyed (see logGlobal).
std::mutex& trava_arquivos() {
    static auto* m = new std::mutex;
    return *m;
}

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

int grava_valor(Entradas& entradas, const std::string& chave, const char* valor) {
    if (valor == nullptr) return 0;
    std::string armazenado;
    if (eh_cifrada(chave)) {
        auto cifrado = cifra_valor(valor);
        if (!cifrado) return 0;
        armazenado = std::move(*cifrado);
    } else {
        armazenado = valor;
    }
    int i = busca_exata(entradas, chave);
    if (i >= 0) {
        auto pos = entradas.begin() + i;
        if (pos->valor == armazenado) return 0;
        if (valor_remove(valor)) {
            entradas.erase(pos);
        } else {
            *pos = nova_entrada(chave, std::move(armazenado));
        }
        return 1;
    }
    if (valor_remove(valor)) return 0;
    entradas.push_back(nova_entrada(chave, std::move(armazenado)));
    return 1;
}

bool eh_branco(char c) { return eh_espaco(static_cast<unsigned char>(c)); }

int carrega_texto(Entradas& entradas, const char* texto) {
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
            mudou |= grava_valor(entradas, chave, plano ? plano->c_str() : "NULL");
        } else {
            mudou |= grava_valor(entradas, chave, valor.c_str());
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
    // reading this store.
    auto dados = pega_dados_arquivo(arquivo);

    std::unique_lock t(mutex_);
    if (!dados) {
        // Whatever was on disk is unknown now: the next save must write.
        digest_.reset();
        caminhoDigest_.clear();
        return false;
    }
    std::string md5 = md5_hex(*dados);
    if (digest_ && *digest_ == md5 && caminhoDigest_ == caminho) return true;
    digest_ = std::move(md5);
    caminhoDigest_ = std::move(caminho);
    entradas_.clear();
    carrega_texto(entradas_, dados->c_str());
    return true;
}

int Configuracao::carregaTexto(const char* texto) {
    std::unique_lock t(mutex_);
    return carrega_texto(entradas_, texto);
}

int Configuracao::gravaValor(const std::string& chave, const char* valor) {
    std::unique_lock t(mutex_);
    return grava_valor(entradas_, chave, valor);
}

bool Configuracao::salvaArquivo() {
    std::lock_guard<std::mutex> io(trava_arquivos());
    std::string texto, arquivo, caminho;
    {
        std::shared_lock t(mutex_);
        texto = texto_arquivo(entradas_, false);
        if (texto.empty()) return false;
        arquivo = arquivo_;
        caminho = expande_basedir(arquivo_);
        std::string md5 = md5_hex(texto);
        if (!arquivo_.empty() && digest_ && *digest_ == md5 && caminhoDigest_ == caminho) return true;
    }
    if (arquivo.empty()) return false;
    // The file holds secrets (enciphered with a key that may be built in).
    if (grava_dados_arquivo(arquivo, texto, 0600) <= 0) return false;
    std::unique_lock t(mutex_);
    digest_ = md5_hex(texto);
    caminhoDigest_ = std::move(caminho);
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
