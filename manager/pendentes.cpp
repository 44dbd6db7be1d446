#include "manager/pendentes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/log.h"
#include "core/texto.h"
#include "platform/sistema.h"

namespace {

constexpr const char* PASTA_ERRO = "Erro";
constexpr const char* ARQUIVO_GRUPO = "grupo.cfg";
// What the temporary files of atomic writes begin with.
constexpr std::string_view PREFIXO_TEMPORARIO = ".zfw-";

std::string chave_de_conteudo(std::string_view conteudo) {
    auto digest = sha256_bin(conteudo);
    return base64_codifica(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string escapa_xml(std::string_view texto) {
    std::string s;
    s.reserve(texto.size());
    for (char c : texto) {
        switch (c) {
            case '&': s += "&amp;"; break;
            case '<': s += "&lt;"; break;
            case '>': s += "&gt;"; break;
            default: s += c;
        }
    }
    return s;
}

// "name.ext" -> "name-N.ext" (N from 1), or "name-N" without extension.
std::string nome_numerado(const std::string& nome, int n) {
    if (n == 0) return nome;
    auto ponto = nome.rfind('.');
    if (ponto == std::string::npos || ponto == 0) return nome + "-" + std::to_string(n);
    return nome.substr(0, ponto) + "-" + std::to_string(n) + nome.substr(ponto);
}

// Places the bytes under a name of the folder that no file holds yet,
// starting with `nome`: the text goes whole to a temporary file, which is
// then linked under the first free name (link fails on a taken name, also
// against another process). The chosen path, or nothing.
std::optional<std::string> grava_nome_unico(const std::string& pasta, const std::string& nome, std::string_view dados) {
    static std::atomic<unsigned> sequencia{0};
    // Named as the atomic writes name theirs (".zfw-<pid>-..."), so a copy
    // left by a killed process is removed with theirs.
    const std::string temporario = pasta + "/" + std::string(PREFIXO_TEMPORARIO) + std::to_string(::getpid()) +
                                   "-erro" + std::to_string(sequencia.fetch_add(1));
    if (!plataforma::grava_atomico(temporario, dados.data(), dados.size(), 0600)) return std::nullopt;
    std::optional<std::string> destino;
    for (int n = 0; n < 10000 && !destino; ++n) {
        std::string candidato = pasta + "/" + nome_numerado(nome, n);
        if (::link(temporario.c_str(), candidato.c_str()) == 0) destino = std::move(candidato);
        else if (errno != EEXIST) break;
    }
    ::unlink(temporario.c_str());
    return destino;
}

std::string pasta_de(const std::string& caminho) {
    const auto barra = caminho.rfind('/');
    return barra == std::string::npos ? std::string(".") : caminho.substr(0, barra == 0 ? 1 : barra);
}

// Flushes a folder's entries (a name just given or taken).
void sincroniza_pasta(const std::string& pasta) {
    const int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The bytes in a new temporary file of the folder, whole and flushed (a
// short write is a failure and leaves nothing); its path, or nothing.
// Named as the atomic writes name theirs (".zfw-<pid>-..."), so a copy left
// by a killed process is removed with theirs.
std::optional<std::string> escreve_temporario(const std::string& pasta, std::string_view dados) {
    static std::atomic<unsigned> sequencia{0};
    const std::string caminho = pasta + "/" + std::string(PREFIXO_TEMPORARIO) + std::to_string(::getpid()) + "-pend" +
                                std::to_string(sequencia.fetch_add(1));
    const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && !dados.empty()) {
        const ssize_t n = ::write(fd, dados.data(), dados.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) dados.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(caminho.c_str());
        return std::nullopt;
    }
    return caminho;
}

std::string motivo_errno(int erro) {
    if (erro == ELOOP) return MOTIVO_LINK;
    return std::error_code(erro, std::generic_category()).message();
}

// The whole content of a pending file, opened without following a link
// (nor waiting on a pipe); nothing when it cannot be read, with why in
// `motivo` when given (left as it is when the file is gone).
std::optional<std::string> le_sem_seguir(const std::string& caminho, std::string* motivo) {
    const std::string expandido = expande_basedir(caminho);
    const int fd = ::open(expandido.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (motivo != nullptr && errno != ENOENT) *motivo = motivo_errno(errno);
        return std::nullopt;
    }
    struct Fecha {
        int fd;
        ~Fecha() { ::close(fd); }
    } fecha{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (motivo != nullptr) *motivo = "nao e um arquivo regular";
        return std::nullopt;
    }
    std::string dados;
    if (st.st_size > 0) dados.reserve(static_cast<std::size_t>(st.st_size));
    char bloco[65536];
    for (;;) {
        const ssize_t n = ::read(fd, bloco, sizeof bloco);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (motivo != nullptr) *motivo = motivo_errno(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        dados.append(bloco, static_cast<std::size_t>(n));
    }
    return dados;
}

// Why a file that could not be claimed is not readable by this process;
// empty when it is gone (or no longer a file) or readable, that is,
// claimed by another sender.
std::string motivo_sem_reserva(const std::string& expandido) {
    struct stat st {};
    if (::lstat(expandido.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return MOTIVO_LINK;
    if (!S_ISREG(st.st_mode)) return {};
    const int fd = ::open(expandido.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::string() : motivo_errno(errno);
    // Another descriptor of this process: closing it leaves any claim on
    // the file (a flock of another open) as it is.
    ::close(fd);
    return {};
}

std::atomic<std::int64_t> espera_maxima_ms{30000};

// The wait for pending folders' locks open on this thread: its deadline,
// and whether a folder found held past it was logged already (once per
// wait: the operations after it give up at once).
struct EsperaDaThread {
    std::optional<plataforma::TravaArquivo::Prazo> prazo;
    bool avisada = false;
};
thread_local EsperaDaThread esperaDaThread;

// Holds a folder's lock shared by every process: a flock on the folder
// itself, so the folder holds no lock file a caller could take for a
// document. Where it cannot be taken (the folder cannot be made, or its
// file system has no such locks) the work goes on under the process's own
// locks: the claims on the files still keep two senders apart, and every
// write is a whole file renamed into place. Another process that holds it
// past the thread's deadline is another matter: the work is not done.
class GuardaPasta {
public:
    explicit GuardaPasta(const std::string& caminho) {
        if (caminho.empty()) return;
        cria_diretorio(caminho);
        const std::string expandido = expande_basedir(caminho);
        EsperaDaThread& espera = esperaDaThread;
        guarda_.emplace(plataforma::TravaArquivo::dePasta(expandido),
                        espera.prazo.value_or(std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(espera_maxima_ms.load())));
        if (guarda_->ok()) return;
        if (errno != ETIMEDOUT) {
            logGlobal().grava(GER, LOG_INFO, NIVEL_2, "DiretorioPendente - pasta sem trava: %s", expandido.c_str());
            return;
        }
        ocupada_ = true;
        if (!espera.avisada)
            logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "DiretorioPendente - pasta ocupada por outro processo: %s",
                              expandido.c_str());
        espera.avisada = espera.prazo.has_value();
        errno = ETIMEDOUT;
    }

    // Another process held the folder's lock past the deadline (errno
    // ETIMEDOUT): the operation gives up.
    bool ocupada() const { return ocupada_; }

private:
    std::optional<plataforma::GuardaTravaArquivo> guarda_;
    bool ocupada_ = false;
};

}  // namespace

PrazoPastasPendentes::PrazoPastasPendentes(std::chrono::milliseconds espera)
    : prazoAnterior_(esperaDaThread.prazo), avisadaAnterior_(esperaDaThread.avisada) {
    const auto prazo = std::chrono::steady_clock::now() + espera;
    esperaDaThread.prazo = prazoAnterior_ ? std::min(*prazoAnterior_, prazo) : prazo;
    esperaDaThread.avisada = false;
}

PrazoPastasPendentes::~PrazoPastasPendentes() {
    esperaDaThread.prazo = prazoAnterior_;
    esperaDaThread.avisada = avisadaAnterior_;
}

void PrazoPastasPendentes::defineEsperaMaxima(std::chrono::milliseconds espera) { espera_maxima_ms = espera.count(); }

std::chrono::milliseconds PrazoPastasPendentes::esperaMaxima() {
    return std::chrono::milliseconds(espera_maxima_ms.load());
}

std::string nota_erro(std::int32_t codigo, std::string_view mensagem) {
    return formata_texto("\n<Resultado><Codigo>%d</Codigo><Mensagem>", codigo) + escapa_xml(mensagem) +
           "</Mensagem></Resultado>";
}

bool nome_pendente_valido(std::string_view nome) {
    if (nome.empty() || nome.front() == '.') return false;
    return std::all_of(nome.begin(), nome.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// ---------------------------------------------------------------- ArquivoPendente

const std::optional<std::string>& ArquivoPendente::chaveConteudo() {
    if (chaveConteudo_ || link_) return chaveConteudo_;
    auto dados = le_sem_seguir(caminho_, nullptr);
    if (!dados) return chaveConteudo_;
    chaveConteudo_ = chave_de_conteudo(*dados);
    return chaveConteudo_;
}

// ---------------------------------------------------------------- DiretorioPendente

int DiretorioPendente::defineCaminho(const char* base, const char* nome) {
    if (nome == nullptr) return -1;
    {
        plataforma::Trava t(mutex_);
        caminho_ = base != nullptr ? std::string(base) + "/" + nome : std::string(nome);
        nome_ = nome;
    }
    lista();
    return 0;
}

void DiretorioPendente::lista() {
    GuardaPasta disco(caminho());
    if (disco.ocupada()) return;
    escaneia();
}

void DiretorioPendente::escaneia() {
    plataforma::Trava t(mutex_);
    arquivos_.clear();
    subdiretorios_.clear();
    cursor_ = 0;
    // A fresh store: one that read the same file before would skip it.
    configuracao_ = std::make_shared<Configuracao>();
    std::map<std::string, ChaveConhecida> conhecidas;
    conhecidas.swap(chavesConhecidas_);
    if (caminho_.empty()) return;
    const std::string expandido = expande_basedir(caminho_);
    cria_diretorio(caminho_);
    bool temCnf = false;
    bool temTemporarios = false;
    for (const std::string& nome : plataforma::lista_pasta(expandido)) {
        if (nome.compare(0, PREFIXO_TEMPORARIO.size(), PREFIXO_TEMPORARIO) == 0) temTemporarios = true;
        if (nome.empty() || nome.front() == '.') continue;
        const std::string caminho = caminho_ + "/" + nome;
        struct stat st {};
        if (::lstat((expandido + "/" + nome).c_str(), &st) != 0) continue;
        const bool ajustes = nome.find(".cnf") != std::string::npos || nome == ARQUIVO_GRUPO;
        if (S_ISLNK(st.st_mode) && !ajustes) {
            // Listed where a document would be, to be reported; a link
            // without "." is no sub-folder of ours either.
            if (nome.find('.') != std::string::npos) arquivos_.emplace_back(nome, caminho, true);
            continue;
        }
        // The folder's settings are read as they always were, links too.
        if (S_ISLNK(st.st_mode) && ::stat((expandido + "/" + nome).c_str(), &st) != 0) continue;
        // A folder is a sub-folder whatever its name; a document is a
        // regular file whose name holds ".".
        if (S_ISDIR(st.st_mode)) {
            auto sub = std::make_unique<DiretorioPendente>(caminho, nome, true);
            sub->escaneia();
            subdiretorios_.push_back(std::move(sub));
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (nome.find(".cnf") != std::string::npos) {
            if (!temCnf) {
                configuracao_->defineArquivo(caminho);
                configuracao_->carregaArquivo();
                temCnf = true;
            }
            continue;
        }
        if (nome == ARQUIVO_GRUPO || nome.find('.') == std::string::npos) continue;
        Assinatura a;
        a.dispositivo = st.st_dev;
        a.inode = st.st_ino;
        a.tamanho = static_cast<unsigned long long>(st.st_size);
        a.segundos = st.st_mtim.tv_sec;
        a.nanossegundos = st.st_mtim.tv_nsec;
        ArquivoPendente& arquivo = arquivos_.emplace_back(nome, caminho);
        ChaveConhecida& nova = chavesConhecidas_[nome];
        nova.assinatura = a;
        nova.indice = arquivos_.size() - 1;
        auto it = conhecidas.find(nome);
        if (it != conhecidas.end() && it->second.assinatura == a && it->second.chave) {
            nova.chave = it->second.chave;
            arquivo.defineChave(*nova.chave);
        }
    }
    if (!temCnf) {
        configuracao_->defineArquivo(caminho_ + "/" + ARQUIVO_GRUPO);
        configuracao_->carregaArquivo();
    }
    // Writes of a process killed half-way (only those whose process is gone:
    // a live writer in another process keeps its file).
    if (temTemporarios) plataforma::remove_temporarios_orfaos(expandido);
}

void DiretorioPendente::lembraChave(const std::string& nome, const std::string& chave) {
    plataforma::Trava t(mutex_);
    auto it = chavesConhecidas_.find(nome);
    if (it == chavesConhecidas_.end()) return;
    it->second.chave = chave;
    const std::size_t i = it->second.indice;
    if (i < arquivos_.size() && arquivos_[i].nome() == nome) {
        arquivos_[i].defineChave(chave);
        return;
    }
    for (auto& a : arquivos_)
        if (a.nome() == nome) a.defineChave(chave);
}

std::optional<ArquivoPendente> DiretorioPendente::proximoArquivo(std::uint32_t* cursor) {
    plataforma::Trava t(mutex_);
    std::uint32_t i = cursor != nullptr ? *cursor : cursor_;
    std::optional<ArquivoPendente> resultado;
    while (i < arquivos_.size()) {
        const ArquivoPendente& a = arquivos_[i++];
        if (a.nome() == ARQUIVO_GRUPO) continue;
        resultado.emplace(a.nome(), a.caminho(), a.link());
        if (a.chaveConhecida()) resultado->defineChave(*a.chaveConhecida());
        break;
    }
    if (cursor != nullptr) *cursor = i;
    else cursor_ = i;
    return resultado;
}

int DiretorioPendente::indice(const std::string& chave) {
    for (std::size_t i = 0; i < arquivos_.size(); ++i) {
        ArquivoPendente& a = arquivos_[i];
        const bool conhecida = a.chaveConhecida().has_value();
        const auto& k = a.chaveConteudo();
        // A key read here is kept for the next rescan as well.
        if (k && !conhecida) {
            auto it = chavesConhecidas_.find(a.nome());
            if (it != chavesConhecidas_.end()) it->second.chave = *k;
        }
        if (k && *k == chave) return static_cast<int>(i);
    }
    return -1;
}

int DiretorioPendente::buscaArquivo(const std::string& chave) {
    plataforma::Trava t(mutex_);
    return indice(chave);
}

bool DiretorioPendente::insere(const std::string& nomeArquivo, std::string_view texto) {
    const std::string pasta = caminho();
    if (pasta.empty()) return false;
    const std::string caminho = pasta + "/" + nomeArquivo;
    const std::string expandido = expande_basedir(caminho);
    // The document is written and flushed before the folder's lock is
    // taken: under it only its name is given, so callers storing documents
    // at once (a till in contingency) share the device's flushes instead of
    // waiting for each other's.
    std::optional<std::string> temporario;
    if (!plataforma::eh_arquivo_regular(expandido)) {
        cria_diretorio(pasta);
        temporario = escreve_temporario(pasta_de(expandido), texto);
        if (!temporario) return false;
    }
    struct ApagaTemporario {
        const std::optional<std::string>& caminho;
        ~ApagaTemporario() {
            const int erro = errno;  // why the store failed, for the caller
            if (caminho) ::unlink(caminho->c_str());
            errno = erro;
        }
    } apaga{temporario};
    bool ligado = false;
    {
        GuardaPasta disco(pasta);
        if (disco.ocupada()) return false;
        plataforma::Trava t(mutex_);
        auto existente = std::find_if(arquivos_.begin(), arquivos_.end(),
                                      [&](const ArquivoPendente& a) { return a.nome() == nomeArquivo; });
        // Another process (or thread) may have stored it meanwhile: link
        // refuses a taken name, also against another process.
        if (!plataforma::eh_arquivo_regular(expandido)) {
            // Removed since it was seen (a run sent it): written here.
            if (!temporario) {
                if (grava_dados_arquivo(caminho, texto, 0600) <= 0) return false;
            } else if (::link(temporario->c_str(), expandido.c_str()) == 0) {
                ligado = true;
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (existente == arquivos_.end()) arquivos_.emplace_back(nomeArquivo, caminho);
    }
    if (ligado) {
        // The new name reaches the device before the caller is told it is stored.
        ::unlink(temporario->c_str());
        temporario.reset();
        sincroniza_pasta(pasta_de(expandido));
    }
    return true;
}

std::optional<PendenteReservado> DiretorioPendente::reserva(const std::string& nomeArquivo, std::string* ilegivel) {
    const std::string pasta = caminho();
    if (pasta.empty()) return std::nullopt;
    const std::string expandido = expande_basedir(pasta + "/" + nomeArquivo);
    std::optional<plataforma::ReservaArquivo> reserva;
    {
        GuardaPasta disco(pasta);
        if (disco.ocupada()) return std::nullopt;
        reserva = plataforma::ReservaArquivo::toma(expandido);
    }
    if (!reserva) {
        if (ilegivel != nullptr) *ilegivel = motivo_sem_reserva(expandido);
        return std::nullopt;
    }
    auto texto = reserva->le();
    if (!texto) {
        if (ilegivel != nullptr) *ilegivel = "erro de leitura";
        return std::nullopt;
    }
    std::string chave = chave_de_conteudo(*texto);
    lembraChave(nomeArquivo, chave);
    return PendenteReservado(std::move(*reserva), nomeArquivo, std::move(chave), std::move(*texto));
}

std::optional<std::string> DiretorioPendente::le(const std::string& nomeArquivo, std::string* ilegivel) {
    const std::string pasta = caminho();
    GuardaPasta disco(pasta);
    if (disco.ocupada()) return std::nullopt;
    return le_sem_seguir(pasta + "/" + nomeArquivo, ilegivel);
}

bool DiretorioPendente::removeArquivo(const std::string& chave) {
    GuardaPasta disco(caminho());
    if (disco.ocupada()) return false;
    plataforma::Trava t(mutex_);
    int i = indice(chave);
    if (i < 0) return false;
    const std::string caminho = arquivos_[static_cast<std::size_t>(i)].caminho();
    arquivos_.erase(arquivos_.begin() + i);
    if (cursor_ > static_cast<std::uint32_t>(i)) --cursor_;
    const std::string expandido = expande_basedir(caminho);
    logGlobal().grava(APP, LOG_INFO, NIVEL_2, "remove_arquivo %s", expandido.c_str());
    std::remove(expandido.c_str());
    return true;
}

bool DiretorioPendente::moveParaErro(const std::string& chave, const std::optional<std::string>& nota) {
    GuardaPasta disco(caminho());
    if (disco.ocupada()) return false;
    plataforma::Trava t(mutex_);
    DiretorioPendente* erro = nullptr;
    for (auto& sub : subdiretorios_)
        if (sub->nome() == PASTA_ERRO) erro = sub.get();
    if (erro == nullptr) {
        subdiretorios_.push_back(std::make_unique<DiretorioPendente>(caminho_ + "/" + PASTA_ERRO, PASTA_ERRO, true));
        erro = subdiretorios_.back().get();
    }
    int i = indice(chave);
    if (i < 0) return false;
    const ArquivoPendente& arquivo = arquivos_[static_cast<std::size_t>(i)];
    auto dados = le_sem_seguir(arquivo.caminho(), nullptr);
    if (!dados) return false;
    if (nota) *dados += *nota;
    cria_diretorio(erro->caminho());
    auto destino = grava_nome_unico(expande_basedir(erro->caminho()), arquivo.nome(), *dados);
    if (!destino) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "RepositorioPendentes::moveParaErro - falha ao gravar em %s",
                          expande_basedir(erro->caminho()).c_str());
        return false;
    }
    std::remove(expande_basedir(arquivo.caminho()).c_str());
    arquivos_.erase(arquivos_.begin() + i);
    if (cursor_ > static_cast<std::uint32_t>(i)) --cursor_;
    return true;
}

std::shared_ptr<const Configuracao> DiretorioPendente::configuracao() const {
    plataforma::Trava t(mutex_);
    return configuracao_;
}

std::vector<std::string> DiretorioPendente::nomesArquivos() const {
    plataforma::Trava t(mutex_);
    std::vector<std::string> nomes;
    for (const auto& a : arquivos_) nomes.push_back(a.nome());
    return nomes;
}

std::vector<std::string> DiretorioPendente::nomesSubdiretorios() const {
    plataforma::Trava t(mutex_);
    std::vector<std::string> nomes;
    for (const auto& s : subdiretorios_) nomes.push_back(s->nome());
    return nomes;
}

// ---------------------------------------------------------------- RepositorioPendentes

void RepositorioPendentes::adicionaDiretorio(const std::string& caminho, const std::string& nome, bool ativo) {
    std::shared_ptr<DiretorioPendente> novo;
    {
        std::lock_guard t(mutex_);
        for (const auto& d : diretorios_)
            if (d->caminho() == caminho) return;
        novo = std::make_shared<DiretorioPendente>(caminho, nome, ativo);
        diretorios_.push_back(novo);
    }
    novo->lista();
}

void RepositorioPendentes::defineDiretoriosEmissao(const char* texto) {
    {
        std::lock_guard t(mutex_);
        if ((texto == nullptr && !ultimoTexto_) || (texto != nullptr && ultimoTexto_ && *ultimoTexto_ == texto)) return;
        if (texto == nullptr) {
            ultimoTexto_.reset();
            return;
        }
        ultimoTexto_ = texto;
    }
    for (const std::string& parte : divide_texto(texto, "|")) {
        if (parte.empty()) continue;
        adicionaDiretorio(parte, parte, true);
    }
}

std::vector<std::shared_ptr<DiretorioPendente>> RepositorioPendentes::diretorios() const {
    std::lock_guard t(mutex_);
    return diretorios_;
}

int RepositorioPendentes::insere(const std::string& nomeArquivo, std::string_view texto) {
    bool ocupada = false;
    for (const auto& d : diretorios()) {
        errno = 0;
        if (d->insere(nomeArquivo, texto)) return 1;
        ocupada = ocupada || errno == ETIMEDOUT;
    }
    errno = ocupada ? ETIMEDOUT : EIO;
    return -1;
}

bool RepositorioPendentes::contem(const std::string& nomeArquivo) const {
    for (const auto& d : diretorios())
        if (!d->caminho().empty() && plataforma::eh_arquivo_regular(expande_basedir(d->caminho() + "/" + nomeArquivo)))
            return true;
    return false;
}

std::vector<ArquivoPendente> RepositorioPendentes::lista() {
    std::vector<ArquivoPendente> listagem;
    std::unordered_set<std::string> vistas;
    for (const auto& d : diretorios()) {
        if (!d->ativo()) continue;
        d->lista();
        std::uint32_t cursor = 0;
        while (auto arquivo = d->proximoArquivo(&cursor)) {
            const bool tinha = arquivo->chaveConhecida().has_value();
            const auto& chave = arquivo->chaveConteudo();
            if (chave && !tinha) d->lembraChave(arquivo->nome(), *chave);
            // A second file with the same content counts once; an unreadable
            // one (no key) is listed as it is.
            if (chave && !vistas.insert(*chave).second) continue;
            listagem.push_back(std::move(*arquivo));
        }
    }
    return listagem;
}

std::vector<ArquivoPendente> RepositorioPendentes::listaArquivos() {
    std::vector<ArquivoPendente> listagem;
    for (const auto& d : diretorios()) {
        if (!d->ativo()) continue;
        d->lista();
        std::uint32_t cursor = 0;
        while (auto arquivo = d->proximoArquivo(&cursor)) listagem.push_back(std::move(*arquivo));
    }
    return listagem;
}

std::shared_ptr<DiretorioPendente> RepositorioPendentes::pastaDe(const ArquivoPendente& arquivo) const {
    for (const auto& d : diretorios()) {
        if (arquivo.caminho() == d->caminho() + "/" + arquivo.nome()) return d;
    }
    return nullptr;
}

std::optional<PendenteReservado> RepositorioPendentes::reserva(const ArquivoPendente& arquivo, std::string* ilegivel) {
    if (arquivo.link()) {
        if (ilegivel != nullptr) *ilegivel = MOTIVO_LINK;
        return std::nullopt;
    }
    auto d = pastaDe(arquivo);
    if (!d) return std::nullopt;
    return d->reserva(arquivo.nome(), ilegivel);
}

std::optional<std::string> RepositorioPendentes::le(const ArquivoPendente& arquivo, std::string* ilegivel) {
    if (arquivo.link()) {
        if (ilegivel != nullptr) *ilegivel = MOTIVO_LINK;
        return std::nullopt;
    }
    auto d = pastaDe(arquivo);
    if (!d) return le_sem_seguir(arquivo.caminho(), ilegivel);
    return d->le(arquivo.nome(), ilegivel);
}

bool RepositorioPendentes::remove_arquivo(const std::string& chave) {
    bool removido = false;
    for (const auto& d : diretorios())
        if (d->ativo() && d->removeArquivo(chave)) removido = true;
    return removido;
}

bool RepositorioPendentes::moveParaErro(const std::string& chave, const std::optional<std::string>& nota) {
    bool movido = false;
    for (const auto& d : diretorios())
        if (d->moveParaErro(chave, nota)) movido = true;
    return movido;
}
