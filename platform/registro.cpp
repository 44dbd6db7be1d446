/*
 * Puts the file-backed store into effect with POSIX calls. Each public call resolves the two roots
 * afresh through raizes. It then turns the sub-key into a folder under each root with
 * pasta_da_chave, and reads, writes or lists through le_valor and the sistema helpers. Reads and
 * lists try the user root before the machine root. Writes reach the machine root only when the
 * user root refused the write and holds nothing of that name; the gravador passed in decides how
 * the file is replaced.
 */
#include "platform/registro.h"

#include "platform/sistema.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plataforma {
namespace {

std::optional<std::string> variavel(const char* nome) {
    const char* v = std::getenv(nome);
    // A variable set to an empty string counts as unset.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

struct Raizes {
    std::string usuario;
    std::string maquina;
};

// Looked up on every call so that a moved root takes effect at once.
Raizes raizes() {
    if (auto r = variavel("ZFW_REGISTRO")) return {*r + "/usuario", *r + "/maquina"};
    std::string config;
    auto xdg = variavel("XDG_CONFIG_HOME");
    if (xdg && (*xdg)[0] == '/') config = *xdg;  // a relative value is to be ignored
    else config = pasta_usuario() + "/.config";
    return {config + "/zelvaroframework/registro", "/etc/zelvaroframework/registro"};
}

// The key's folder under a store root; nothing when a level is refused.
std::optional<std::string> pasta_da_chave(const std::string& raiz, const std::string& subchave) {
    std::string pasta = raiz;
    std::size_t i = 0;
    // The `<=` lets the loop reach the last level, which has no separator after it. Empty levels
    // are skipped: for "A//B/", i runs 0, 2, 3 and 5, giving raiz/A/B. An empty sub-key gives the
    // root itself.
    while (i <= subchave.size()) {
        std::size_t j = subchave.find_first_of("\\/", i);
        if (j == std::string::npos) j = subchave.size();
        if (j > i) {
            std::string nivel = subchave.substr(i, j - i);
            // Every level passes the name rule, so none is ".." or holds a separator, and the
            // folder stays under the root.
            if (!registro_nome_valido(nivel)) return std::nullopt;
            pasta += "/" + nivel;
        }
        i = j + 1;
    }
    return pasta;
}

enum class Leitura { lido, ausente, falhou };

Leitura le_valor(const std::string& caminho, std::string& valor) {
    int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing entry, or a non-folder in the path, counts as absent; any other open error is
    // a failure.
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? Leitura::ausente : Leitura::falhou;
    struct stat st {};
    Leitura r = Leitura::falhou;
    // A file that is not regular, such as a folder, is a failure rather than absent, so it also
    // hides the machine's value.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string texto;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            // valor is replaced only once the read has reached the end; a read error leaves it
            // untouched and gives falhou.
            if (n == 0) {
                valor = std::move(texto);
                r = Leitura::lido;
                break;
            }
            texto.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return r;
}

}  // namespace

bool registro_nome_valido(const std::string& nome) {
    if (nome.empty() || nome.size() > 255) return false;
    // Both checks together keep out ".", "..", and any name meeting the store's dot-prefixed
    // temporary files.
    if (nome[0] == '.' || nome.find("..") != std::string::npos) return false;
    return std::none_of(nome.begin(), nome.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == '/' || c == '\\';
    });
}

std::optional<std::string> registro_le(const std::string& subchave, const std::string& nome) {
    if (!registro_nome_valido(nome)) return std::nullopt;
    Raizes r = raizes();
    for (const std::string* raiz : {&r.usuario, &r.maquina}) {
        auto pasta = pasta_da_chave(*raiz, subchave);
        // A refused level gives nothing at once, without trying the other root.
        if (!pasta) return std::nullopt;
        std::string valor;
        switch (le_valor(*pasta + "/" + nome, valor)) {
            case Leitura::lido: return valor;
            case Leitura::falhou: return std::nullopt;
            case Leitura::ausente: break;
        }
    }
    return std::nullopt;
}

namespace {

using Gravador = bool (*)(const std::string&, const void*, std::size_t, unsigned);

bool grava_com(Gravador gravador, const std::string& subchave, const std::string& nome, const std::string& valor) {
    if (!registro_nome_valido(nome)) return false;
    Raizes r = raizes();
    auto usuario = pasta_da_chave(r.usuario, subchave);
    auto maquina = pasta_da_chave(r.maquina, subchave);
    // Both folders must pass the name rule before anything is written anywhere.
    if (!usuario || !maquina) return false;

    const std::string arquivo_usuario = *usuario + "/" + nome;
    if (cria_pastas(*usuario) && gravador(arquivo_usuario, valor.data(), valor.size(), 0600)) return true;
    // The user's value would still be read first, so writing the machine's
    // copy could not change what is read.
    std::string antigo;
    // A value that was read, or one that exists but failed to read, both mean the user holds that
    // name, so the write fails rather than going to the machine store.
    if (le_valor(arquivo_usuario, antigo) != Leitura::ausente) return false;
    return cria_pastas(*maquina) && gravador(*maquina + "/" + nome, valor.data(), valor.size(), 0600);
}

}  // namespace

bool registro_grava(const std::string& subchave, const std::string& nome, const std::string& valor) {
    return grava_com(grava_atomico, subchave, nome, valor);
}

bool registro_grava_no_lugar(const std::string& subchave, const std::string& nome, const std::string& valor) {
    return grava_com(grava_no_lugar, subchave, nome, valor);
}

std::vector<std::string> registro_pastas(const std::string& subchave) {
    std::vector<std::string> pastas;
    Raizes r = raizes();
    for (const std::string* raiz : {&r.usuario, &r.maquina})
        if (auto pasta = pasta_da_chave(*raiz, subchave)) pastas.push_back(*pasta);
    return pastas;
}

std::vector<std::pair<std::string, std::string>> registro_lista(const std::string& subchave) {
    std::vector<std::pair<std::string, std::string>> valores;
    std::set<std::string> vistos;
    Raizes r = raizes();
    for (const std::string* raiz : {&r.usuario, &r.maquina}) {
        auto pasta = pasta_da_chave(*raiz, subchave);
        // A refused level empties the whole result, even when values were already collected.
        if (!pasta) return {};
        for (const std::string& nome : lista_pasta(*pasta)) {
            // The user root is walked first, so a name that is in both stores keeps the user's
            // entry.
            if (!registro_nome_valido(nome) || vistos.count(nome) != 0) continue;
            const std::string arquivo = *pasta + "/" + nome;
            if (eh_pasta(arquivo)) continue;  // a sub-key, not a value
            // The name is marked seen before it is read, so a user file that cannot be read still
            // hides the machine's value of that name, as registro_le does.
            vistos.insert(nome);
            std::string valor;
            if (le_valor(arquivo, valor) == Leitura::lido) valores.emplace_back(nome, std::move(valor));
        }
    }
    std::sort(valores.begin(), valores.end(),
              [](const auto& a, const auto& b) { return vem_antes(a.first, b.first); });
    return valores;
}

}  // namespace plataforma
