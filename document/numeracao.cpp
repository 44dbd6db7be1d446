// Numbering series and the contingency window of a per-state record.
#include "core/alertas.h"
#include "core/arquivos.h"
#include "core/datahora.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "platform/arquivo_aberto.h"
#include "platform/registro.h"
#include "platform/sincronizacao.h"
#include "platform/sistema.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace {

bool eh_maiuscula(char c) { return c >= 'A' && c <= 'Z'; }

bool eh_alfanumerico(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Next serie after an exhausted one: "00" -> "AA", "AZ" -> "BA". Nothing
// for a serie that cannot move on ("ZZ", one character, anything else).
std::optional<std::string> proxima_serie(const std::string& serie) {
    if (serie == "00") return std::string("AA");
    if (serie.size() != 2 || !eh_maiuscula(serie[0]) || !eh_maiuscula(serie[1])) return std::nullopt;
    std::string s = serie;
    if (s[1] < 'Z') {
        ++s[1];
        return s;
    }
    if (s[0] == 'Z') return std::nullopt;
    s[1] = 'A';
    ++s[0];
    return s;
}

std::uint32_t numero_armazenado(const std::string& texto) {
    std::int32_t n = converte_atoi(texto);
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

// A saved number is written blank-padded to a fixed width: after the first
// save every later one is an in-place rewrite of the same bytes (one flush).
constexpr std::size_t LARGURA_NUMERO = 10;

std::string texto_armazenado(std::uint32_t numero) {
    std::string texto = std::to_string(numero);
    texto.resize(LARGURA_NUMERO, ' ');
    return texto;
}

std::string arquivo_reserva(const std::string& nome) { return expande_basedir("$BASEDIR/zfwreg_" + nome); }

using plataforma::ArquivoAberto;

// The whole file, without logging (read for every number taken); nothing
// when it is absent or not a regular file.
std::optional<std::string> le_arquivo_quieto(const std::string& caminho) {
    std::optional<ArquivoAberto> arquivo = ArquivoAberto::abre(caminho, ArquivoAberto::Modo::leitura);
    if (!arquivo) return std::nullopt;
    std::optional<plataforma::DadosArquivo> dados = arquivo->dados();
    if (!dados || !dados->regular) return std::nullopt;
    return arquivo->le(dados->tamanho);
}

std::optional<std::uint32_t> numero_do_texto(std::optional<std::string> texto) {
    if (!texto) return std::nullopt;
    auto fim = texto->find('\0');
    if (fim != std::string::npos) texto->resize(fim);
    return numero_armazenado(apara_texto(*texto));
}

// Writes killed half-way leave temporary files beside the values; they go
// the first time this process opens each folder.
void remove_temporarios_das_pastas() {
    // Never destroyed: a caller's thread may still issue while the process
    // exits and the other statics go.
    static std::mutex m;
    static std::set<std::string>& vistas = *new std::set<std::string>;
    std::vector<std::string> pastas = plataforma::registro_pastas(SUBCHAVE_REGISTROS);
    const std::string base = pasta_sem_barra(expande_basedir("$BASEDIR/"));
    pastas.push_back(base.empty() ? "." : base);
    std::lock_guard<std::mutex> trava(m);
    for (const std::string& pasta : pastas)
        if (vistas.insert(pasta).second) plataforma::remove_temporarios_orfaos(pasta);
}

// The series' last number: the larger of the store's and the fallback
// file's (after a failed store write the file holds the later one).
std::optional<std::uint32_t> maior(std::optional<std::uint32_t> doRegistro, std::optional<std::uint32_t> doArquivo) {
    if (!doRegistro) return doArquivo;
    if (!doArquivo) return doRegistro;
    return std::max(*doRegistro, *doArquivo);
}

bool partes_validas(std::initializer_list<const std::string*> partes) {
    for (const std::string* parte : partes)
        for (char c : *parte)
            if (!eh_alfanumerico(c)) return false;
    return true;
}

// An open value file; closed with the last holder (a flush may still hold
// one that the cache has let go).
using Descritor = std::shared_ptr<const ArquivoAberto>;

// A value file kept open between numbers, so that reading and rewriting it
// cost one call each. Under each hold of the numbering lock the path is
// looked up once (one stat): a file that another process replaced is
// opened again, one it removed is let go. Anything out of the ordinary (no
// regular file, a link, no permission) is left to the plain reads and
// writes, which decide as they always have.
class ArquivoValor {
public:
    explicit ArquivoValor(std::string caminho) : caminho_(std::move(caminho)) {}

    const std::string& caminho() const { return caminho_; }

    enum class Estado { aberto, ausente, outro };

    // The file the path names now, checked once per hold `posse`: a
    // regular file held open here, no file, or anything else.
    Estado confere(std::uint64_t posse) {
        if (conferidoNa_ == posse) return estado_;
        conferidoNa_ = posse;
        estado_ = abre();
        if (estado_ != Estado::aberto) descritor_.reset();
        return estado_;
    }

    // The whole file (after confere() found it open); nothing on a read
    // error. One call reads a value, once per hold of the lock: only the
    // holder changes it, and its writes come through here.
    std::optional<std::string> le() {
        if (lidoNa_ != conferidoNa_) {
            texto_ = descritor_->le(dados_.tamanho);
            lidoNa_ = texto_ ? conferidoNa_ : 0;
        }
        return texto_;
    }

    // Rewrites the file in place without a flush when it holds exactly the
    // text's size (after confere() found it open); false, nothing written,
    // otherwise.
    bool reescreve(const std::string& texto) {
        const bool escrito = dados_.tamanho == texto.size() && descritor_->escreveNoInicio(texto.data(), texto.size());
        texto_ = escrito ? std::optional<std::string>(texto) : std::nullopt;
        lidoNa_ = escrito ? conferidoNa_ : 0;
        return escrito;
    }

    // Looked up afresh at the next use (the file may have been replaced).
    void esquece() {
        conferidoNa_ = 0;
        lidoNa_ = 0;
    }

private:
    Estado abre() {
        bool ausente = false;
        std::optional<plataforma::DadosArquivo> dados = plataforma::dados_arquivo(caminho_, &ausente);
        if (!dados) return ausente ? Estado::ausente : Estado::outro;
        if (!dados->regular) return Estado::outro;
        if (descritor_ && dados->mesmoArquivo(dados_)) {
            dados_ = *dados;
            return Estado::aberto;
        }
        descritor_.reset();
        std::optional<ArquivoAberto> aberto = ArquivoAberto::abre(caminho_, ArquivoAberto::Modo::leituraEscrita);
        if (!aberto) return Estado::outro;
        dados = aberto->dados();
        if (!dados || !dados->regular) return Estado::outro;
        descritor_ = std::make_shared<const ArquivoAberto>(std::move(*aberto));
        dados_ = *dados;
        return Estado::aberto;
    }

    const std::string caminho_;
    Descritor descritor_;
    plataforma::DadosArquivo dados_;  // of the open file, as last checked
    std::uint64_t conferidoNa_ = 0;  // the hold it was last checked under (0: none)
    Estado estado_ = Estado::outro;
    std::optional<std::string> texto_;  // as read, or written, under the hold lidoNa_
    std::uint64_t lidoNa_ = 0;
};

// Rewrites a value file of exactly the text's size in place, without a
// flush; false (nothing written) when it is not such a file.
bool escreve_no_lugar(const std::string& caminho, const std::string& texto) {
    std::optional<ArquivoAberto> arquivo = ArquivoAberto::abre(caminho, ArquivoAberto::Modo::escrita);
    if (!arquivo) return false;
    std::optional<plataforma::DadosArquivo> dados = arquivo->dados();
    bool ok = dados && dados->regular && dados->tamanho == texto.size() &&
              arquivo->escreveNoInicio(texto.data(), texto.size());
    if (!arquivo->fecha()) ok = false;
    return ok;
}

// Writes the series' value where it is read first: the store (the user's
// value file, rewritten in place when it has the size), else the fallback
// file; false when neither takes it. An in-place rewrite is not flushed:
// the journal's record, flushed with the number, keeps it.
bool escreve_valor(const std::string& nome, const std::string& texto) {
    const std::vector<std::string> pastas = plataforma::registro_pastas(SUBCHAVE_REGISTROS);
    if (pastas.size() == 2 && escreve_no_lugar(pastas.front() + "/" + nome, texto)) return true;  // the user's store first
    if (plataforma::registro_grava_no_lugar(SUBCHAVE_REGISTROS, nome, texto)) return true;
    const std::string reserva = arquivo_reserva(nome);
    return escreve_no_lugar(reserva, texto) || plataforma::grava_no_lugar(reserva, texto.data(), texto.size(), 0600);
}

// The stored value of one series as one process sees it: the user store's
// file and the fallback file, kept open. Used only under its numbering lock.
class ValoresSerie {
public:
    ValoresSerie(std::string nome, std::string usuario, std::string reserva)
        : nome_(std::move(nome)), usuario_(std::move(usuario)), reserva_(std::move(reserva)) {}

    // As the plain reads give it: the store's value (the user's, else the
    // machine's) and the fallback file's, the larger.
    std::optional<std::uint32_t> le(std::uint64_t posse) {
        using Estado = ArquivoValor::Estado;
        std::optional<std::uint32_t> doRegistro;
        if (usuario_.confere(posse) == Estado::aberto) doRegistro = numero_do_texto(usuario_.le());
        else doRegistro = numero_do_texto(plataforma::registro_le(SUBCHAVE_REGISTROS, nome_));
        std::optional<std::uint32_t> doArquivo;
        switch (reserva_.confere(posse)) {
            case Estado::aberto: doArquivo = numero_do_texto(reserva_.le()); break;
            case Estado::ausente: break;  // the usual case
            case Estado::outro: doArquivo = numero_do_texto(le_arquivo_quieto(reserva_.caminho())); break;
        }
        return maior(doRegistro, doArquivo);
    }

    // Writes the value where it is read first, as escreve_valor does: the
    // user's file in place when it has the size (no flush), else the plain
    // writes.
    bool escreve(std::uint64_t posse, const std::string& texto) {
        if (usuario_.confere(posse) == ArquivoValor::Estado::aberto && usuario_.reescreve(texto)) return true;
        usuario_.esquece();
        reserva_.esquece();
        return escreve_valor(nome_, texto);
    }

    // After a write by other means.
    void esquece() {
        usuario_.esquece();
        reserva_.esquece();
    }

    bool de(const std::string& nome, const std::string& usuario, const std::string& reserva) const {
        return nome == nome_ && usuario == usuario_.caminho() && reserva == reserva_.caminho();
    }

private:
    const std::string nome_;
    ArquivoValor usuario_;
    ArquivoValor reserva_;
};

// The series' open files, for every series this process numbers (a few
// dozen at most; the least used go when more come).
class CacheValores {
public:
    static CacheValores& instancia() {
        // Never destroyed: a caller's thread may still issue at exit (the
        // files close with the process).
        static auto* cache = new CacheValores;
        return *cache;
    }

    // The series' values as the numbering lock `trava` (held by the
    // caller) covers them.
    std::shared_ptr<ValoresSerie> de(plataforma::TravaArquivo& trava, const std::string& nome) {
        std::vector<std::string> pastas = plataforma::registro_pastas(SUBCHAVE_REGISTROS);
        std::string usuario = pastas.empty() ? std::string() : pastas.front() + "/" + nome;
        std::string reserva = arquivo_reserva(nome);
        std::lock_guard<std::mutex> guarda(m_);
        ++usos_;
        for (Entrada& e : entradas_) {
            if (e.trava == &trava && e.valores->de(nome, usuario, reserva)) {
                e.uso = usos_;
                return e.valores;
            }
        }
        // The first time this process numbers in these folders.
        remove_temporarios_das_pastas();
        if (entradas_.size() >= MAXIMO) {
            auto velha = std::min_element(entradas_.begin(), entradas_.end(),
                                          [](const Entrada& a, const Entrada& b) { return a.uso < b.uso; });
            entradas_.erase(velha);
        }
        entradas_.push_back(
            Entrada{&trava, std::make_shared<ValoresSerie>(nome, std::move(usuario), std::move(reserva)), usos_});
        return entradas_.back().valores;
    }

private:
    static constexpr std::size_t MAXIMO = 32;
    struct Entrada {
        const plataforma::TravaArquivo* trava;
        std::shared_ptr<ValoresSerie> valores;
        std::uint64_t uso;
    };
    std::mutex m_;
    std::vector<Entrada> entradas_;
    std::uint64_t usos_ = 0;
};

// The series' last number as saved now (read under the numbering lock):
// the value files and the journal of saved numbers, the larger.
std::optional<std::uint32_t> le_armazenado(plataforma::TravaArquivo& trava, const std::string& nome) {
    return maior(CacheValores::instancia().de(trava, nome)->le(trava.posse()), DiarioNumeracao::de(trava).maior(nome));
}

// The reservation this thread holds, if any: a second one would take the
// lock again (it is recursive) and be offered the same number.
thread_local bool reserva_na_thread = false;

}  // namespace

namespace {

constexpr const char* NOME_TRAVA = ".zfwnumeracao.trava";

// How long a number's taking waits for the numbering lock that another
// process holds (a process stopped in a debugger keeps it for good):
// then the document is refused with that cause, and nothing is sent.
std::atomic<std::int64_t> espera_maxima_ms{30000};

// Whether the lock file can be made in the user's store folder (a store
// that cannot hold one keeps its values nowhere either; the fallback files
// then take them, under the base folder's lock).
bool pasta_tem_trava(const std::string& pasta) {
    if (!plataforma::cria_pastas(pasta)) return false;
    const std::string arquivo = pasta + "/" + NOME_TRAVA;
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

plataforma::TravaArquivo& trava_da_base() {
    return plataforma::TravaArquivo::de(expande_basedir(std::string("$BASEDIR/") + NOME_TRAVA));
}

// Numbering falls back to a base folder's own values and lock when the
// user's store cannot hold them: said once per base folder, since another
// base folder of the user then numbers apart.
plataforma::TravaArquivo& trava_da_base_avisada(const std::string& loja) {
    plataforma::TravaArquivo& trava = trava_da_base();
    static std::mutex m;
    static std::set<std::string>& avisadas = *new std::set<std::string>;
    const std::string base = pasta_sem_barra(diretorio_base());
    {
        std::lock_guard<std::mutex> t(m);
        if (!avisadas.insert(base).second) return trava;
    }
    const std::string onde = loja.empty() ? std::string("(nenhum)") : loja;
    logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                      "trava_numeracao - armazenamento do usuario %s nao pode ser gravado: a numeracao usa os valores "
                      "e a trava da pasta base %s",
                      onde.c_str(), base.c_str());
    alertasGlobais().adiciona(0, "Armazenamento do usuario %s nao pode ser gravado: a numeracao usa os valores e a "
                                 "trava da pasta base %s, que outras pastas base nao compartilham",
                              onde.c_str(), base.c_str());
    return trava;
}

}  // namespace

plataforma::TravaArquivo::Prazo prazo_numeracao() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(espera_maxima_ms.load());
}

plataforma::TravaArquivo& trava_numeracao() {
    // The lock belongs to the store that holds the series' values: the
    // user's, shared by every base folder of the user, so that no two base
    // folders hand out one number.
    const std::vector<std::string> pastas = plataforma::registro_pastas(SUBCHAVE_REGISTROS);
    if (pastas.empty()) return trava_da_base_avisada({});
    // A number looks its lock up a few times: the last store found with
    // one is remembered by the thread.
    thread_local std::string ultimaPasta;
    thread_local plataforma::TravaArquivo* ultimaTrava = nullptr;
    if (ultimaTrava != nullptr && pastas.front() == ultimaPasta) return *ultimaTrava;
    if (!pasta_tem_trava(pastas.front())) return trava_da_base_avisada(pastas.front());
    ultimaTrava = &plataforma::TravaArquivo::de(pastas.front() + "/" + NOME_TRAVA);
    ultimaPasta = pastas.front();
    return *ultimaTrava;
}

void ReservaNumeroNF::defineEsperaMaxima(std::chrono::milliseconds espera) { espera_maxima_ms = espera.count(); }

int recupera_numeros_nao_liquidados(const std::function<bool(const NumeroNaoLiquidado&)>& cobre,
                                    std::optional<plataforma::TravaArquivo::Prazo> prazo) {
    BaseFixada fixa;
    plataforma::TravaArquivo& trava = trava_numeracao();
    plataforma::TravaArquivo& travaBase = trava_da_base();
    // A base folder's own journal, from the times numbering was kept
    // there, is read under its own lock, and only when there is one: the
    // lock file is not made in a base folder that never numbered.
    const bool separadas =
        &trava != &travaBase && plataforma::eh_arquivo_regular(DiarioNumeracao::de(travaBase).caminho());
    // The stored value of every series, as numbering reads it, for the
    // numbers no record accounts for. A base folder's own journal (the
    // store's lock was not always there) accounts for its numbers too.
    auto armazenados = [&] {
        DiarioNumeracao::ValoresArmazenados valores;
        std::map<std::string, std::uint32_t> porSerie;
        for (const auto& [nome, texto] : plataforma::registro_lista(SUBCHAVE_REGISTROS)) {
            if (nome.rfind("RegDE", 0) != 0) continue;
            if (auto n = numero_do_texto(texto); n && *n > 0) porSerie[nome] = std::max(porSerie[nome], *n);
        }
        const std::string base = pasta_sem_barra(expande_basedir("$BASEDIR/"));
        for (const std::string& arquivo : plataforma::lista_pasta(base)) {
            if (arquivo.rfind("zfwreg_RegDE", 0) != 0) continue;
            const std::string nome = arquivo.substr(7);
            if (auto n = numero_do_texto(le_arquivo_quieto(base + "/" + arquivo)); n && *n > 0)
                porSerie[nome] = std::max(porSerie[nome], *n);
        }
        std::optional<plataforma::GuardaTravaArquivo> guardaBase;
        if (separadas) guardaBase.emplace(travaBase, prazo);
        for (const auto& [nome, valor] : porSerie) {
            if (separadas && guardaBase->ok()) {
                if (auto naBase = DiarioNumeracao::de(travaBase).maior(nome); naBase && *naBase >= valor) continue;
            }
            valores.emplace_back(nome, valor);
        }
        return valores;
    };
    int cobertos = DiarioNumeracao::de(trava).recupera(cobre, prazo, armazenados);
    if (cobertos < 0 || !separadas) return cobertos;
    // What this base's own journal still holds (numbers taken under its
    // lock before the store's was there).
    const int naBase = DiarioNumeracao::de(travaBase).recupera(cobre, prazo);
    return naBase < 0 ? naBase : cobertos + naBase;
}

std::string NumeracaoNF::nomePersistente() const {
    return "RegDE" + ruc + estabelecimento + pontoExpedicao + tipoDocumento + serie + timbrado +
           std::to_string(ambiente);
}

void configuracao_uf::normalizaSerie(std::string& serie) {
    // No serie is the plain serie: a document sent without "DescSerie" and
    // its contingency re-issue (which reads it back empty) share one series.
    if (serie.empty() || (serie.size() >= 2 && !(eh_maiuscula(serie[0]) && eh_maiuscula(serie[1])))) serie = "00";
}

bool configuracao_uf::parteNomeValida(const std::string& parte) { return partes_validas({&parte}); }

std::vector<NumeracaoNF>& configuracao_uf::numeracoesDaBase() { return numeracoes_[diretorio_base()]; }

NumeracaoNF* configuracao_uf::entradaCache(std::uint32_t ambiente, const std::string& ruc,
                                           const std::string& estabelecimento, const std::string& pontoExpedicao,
                                           const std::string& tipoDocumento, const std::string& serie,
                                           const std::string& timbrado) {
    for (NumeracaoNF& n : numeracoesDaBase()) {
        if (n.ruc == ruc && n.estabelecimento == estabelecimento && n.pontoExpedicao == pontoExpedicao &&
            n.serie == serie && n.tipoDocumento == tipoDocumento && n.timbrado == timbrado &&
            (n.ambiente == ambiente || n.ambiente == 0))
            return &n;
    }
    return nullptr;
}

std::optional<NumeracaoNF> configuracao_uf::buscaNumeracao(std::uint32_t ambiente, const std::string& ruc,
                                                           const std::string& estabelecimento,
                                                           const std::string& pontoExpedicao,
                                                           const std::string& tipoDocumento,
                                                           const std::string& serie,
                                                           const std::string& timbrado) {
    std::optional<std::uint32_t> armazenado;
    return buscaNumeracao(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado, armazenado);
}

std::optional<NumeracaoNF> configuracao_uf::buscaNumeracao(std::uint32_t ambiente, const std::string& ruc,
                                                           const std::string& estabelecimento,
                                                           const std::string& pontoExpedicao,
                                                           const std::string& tipoDocumento,
                                                           const std::string& serie, const std::string& timbrado,
                                                           std::optional<std::uint32_t>& armazenado) {
    armazenado.reset();
    if (!partes_validas({&ruc, &estabelecimento, &pontoExpedicao, &tipoDocumento, &serie, &timbrado}))
        return std::nullopt;
    // One base folder for the whole look-up: its lock, values and journal.
    BaseFixada fixa;
    plataforma::TravaArquivo& travaNumeracao = trava_numeracao();
    plataforma::GuardaTravaArquivo travaArquivo(travaNumeracao, prazo_numeracao());
    if (!travaArquivo.ok()) return std::nullopt;
    std::lock_guard<plataforma::MutexRecursivo> trava(mutexNumeracao_);
    NumeracaoNF nova{ambiente, serie, 0, ruc, estabelecimento, pontoExpedicao, tipoDocumento, timbrado};
    // Other processes save numbers too: what is stored is read every time,
    // and memory only keeps a number not saved yet from going backwards.
    armazenado = le_armazenado(travaNumeracao, nova.nomePersistente());
    NumeracaoNF* cache = entradaCache(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado);
    if (cache == nullptr) {
        if (!armazenado) return std::nullopt;
        nova.numero = *armazenado;
        numeracoesDaBase().push_back(nova);
        return nova;
    }
    if (armazenado && *armazenado > cache->numero) cache->numero = *armazenado;
    return *cache;
}

std::unique_ptr<NumeracaoNF> configuracao_uf::BuscaNumeroNF(std::uint32_t ambiente, const std::string& ruc,
                                                            const std::string& estabelecimento,
                                                            const std::string& pontoExpedicao,
                                                            const std::string& tipoDocumento,
                                                            std::string& serie, const std::string& timbrado,
                                                            std::uint32_t numeroPedido) {
    std::optional<std::uint32_t> armazenado;
    return buscaNumeroNF(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado, numeroPedido,
                         armazenado);
}

std::unique_ptr<NumeracaoNF> configuracao_uf::buscaNumeroNF(std::uint32_t ambiente, const std::string& ruc,
                                                            const std::string& estabelecimento,
                                                            const std::string& pontoExpedicao,
                                                            const std::string& tipoDocumento,
                                                            std::string& serie, const std::string& timbrado,
                                                            std::uint32_t numeroPedido,
                                                            std::optional<std::uint32_t>& armazenado) {
    armazenado.reset();
    if (ruc.empty()) return nullptr;
    normalizaSerie(serie);

    // Every part ends up in a registry value name and a file name.
    for (const std::string* parte : std::initializer_list<const std::string*>{&ruc, &estabelecimento, &pontoExpedicao, &tipoDocumento, &serie, &timbrado}) {
        if (!parteNomeValida(*parte)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "BuscaNumeroNF : numeracao recusada, caracteres invalidos em [%s]",
                              parte->c_str());
            return nullptr;
        }
    }
    if (numeroPedido > NUMERO_MAXIMO) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "BuscaNumeroNF : numero %lu acima do maximo da serie %s",
                          static_cast<unsigned long>(numeroPedido), serie.c_str());
        return nullptr;
    }

    std::uint32_t inicio = numeroPedido != 0 ? numeroPedido : 1;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "BuscaNumeroNF : buscando próximo número para série %s",
                      serie.c_str());

    // Held by the caller's build too, up to the save of the number.
    BaseFixada fixa;
    plataforma::GuardaTravaArquivo travaArquivo(trava_numeracao(), prazo_numeracao());
    if (!travaArquivo.ok()) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "BuscaNumeroNF : trava da numeracao indisponivel (%s)",
                          trava_numeracao().caminho().c_str());
        return nullptr;
    }
    std::lock_guard<plataforma::MutexRecursivo> trava(mutexNumeracao_);
    auto serieAtual =
        buscaNumeracao(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado, armazenado);
    // A series whose next number would pass the maximum moves on to the
    // next serie; one that cannot move on is refused.
    while (serieAtual && serieAtual->numero >= NUMERO_MAXIMO) {
        auto proxima = proxima_serie(serie);
        if (!proxima) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "BuscaNumeroNF : serie %s esgotada (ultimo numero %lu) e sem serie seguinte",
                              serie.c_str(), static_cast<unsigned long>(serieAtual->numero));
            return nullptr;
        }
        inicio = 1;
        serie = *proxima;
        serieAtual =
            buscaNumeracao(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado, armazenado);
    }

    auto resultado = std::make_unique<NumeracaoNF>();
    resultado->ambiente = ambiente;
    resultado->estabelecimento = estabelecimento;
    resultado->pontoExpedicao = pontoExpedicao;
    resultado->tipoDocumento = tipoDocumento;
    resultado->timbrado = timbrado;
    if (serieAtual) {
        resultado->serie = serieAtual->serie;
        resultado->ruc = serieAtual->ruc;
        resultado->numero = inicio > serieAtual->numero ? inicio : serieAtual->numero + 1;
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "BuscaNumeroNF : definiu número %lu para série %s",
                          static_cast<unsigned long>(resultado->numero), resultado->serie.c_str());
        return resultado;
    }

    // A new series: cached with the number before its first one, so that a
    // document that is never saved does not use the number up.
    NumeracaoNF nova{ambiente, serie, 0, ruc, estabelecimento, pontoExpedicao, tipoDocumento, timbrado};
    nova.numero = inicio - 1;
    numeracoesDaBase().push_back(nova);
    resultado->serie = serie;
    resultado->ruc = ruc;
    resultado->numero = inicio;
    return resultado;
}

int configuracao_uf::GravaNumeroNF(const NumeracaoNF& numeracao) {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "GravaNumeroNF - salvando serie=%s sequencial=%lu ambiente=%d ruc=%s",
                      numeracao.serie.c_str(), static_cast<unsigned long>(numeracao.numero),
                      static_cast<int>(numeracao.ambiente), numeracao.ruc.c_str());
    for (const std::string* parte : {&numeracao.ruc, &numeracao.estabelecimento, &numeracao.pontoExpedicao,
                                     &numeracao.tipoDocumento, &numeracao.serie, &numeracao.timbrado}) {
        if (!parteNomeValida(*parte)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "GravaNumeroNF - nome recusado, caracteres invalidos em [%s]",
                              parte->c_str());
            return -1;
        }
    }
    BaseFixada fixa;
    plataforma::TravaArquivo& travaNumeracao = trava_numeracao();
    plataforma::GuardaTravaArquivo travaArquivo(travaNumeracao, prazo_numeracao());
    if (!travaArquivo.ok()) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "GravaNumeroNF - trava da numeracao indisponivel (%s)",
                          travaNumeracao.caminho().c_str());
        return -1;
    }
    std::lock_guard<plataforma::MutexRecursivo> trava(mutexNumeracao_);
    const std::string nome = numeracao.nomePersistente();
    const std::shared_ptr<ValoresSerie> valores = CacheValores::instancia().de(travaNumeracao, nome);
    // A later number saved meanwhile is never replaced by an older one.
    const std::optional<std::uint32_t> armazenado = valores->le(travaNumeracao.posse());
    if (!armazenado || *armazenado < numeracao.numero) {
        const std::string texto = texto_armazenado(numeracao.numero);
        valores->esquece();
        if (!plataforma::registro_grava_no_lugar(SUBCHAVE_REGISTROS, nome, texto) &&
            !plataforma::grava_no_lugar(arquivo_reserva(nome), texto.data(), texto.size(), 0600)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "GravaNumeroNF - falha ao salvar serie=%s sequencial=%lu: nem o registro nem o "
                              "arquivo %s puderam ser gravados",
                              numeracao.serie.c_str(), static_cast<unsigned long>(numeracao.numero),
                              arquivo_reserva(nome).c_str());
            return -1;
        }
    }
    // Memory moves on only once the number is saved.
    NumeracaoNF* cache = entradaCache(numeracao.ambiente, numeracao.ruc, numeracao.estabelecimento,
                                      numeracao.pontoExpedicao, numeracao.tipoDocumento, numeracao.serie,
                                      numeracao.timbrado);
    if (cache == nullptr) {
        numeracoesDaBase().push_back(numeracao);
        cache = &numeracoesDaBase().back();
    }
    cache->numero = std::max({cache->numero, numeracao.numero, armazenado.value_or(0)});
    return 0;
}

std::unique_ptr<ReservaNumeroNF> ReservaNumeroNF::toma(std::shared_ptr<configuracao_uf> registro,
                                                       std::uint32_t ambiente, const std::string& ruc,
                                                       const std::string& estabelecimento,
                                                       const std::string& pontoExpedicao,
                                                       const std::string& tipoDocumento, std::string& serie,
                                                       const std::string& timbrado, std::uint32_t numeroPedido) {
    if (!registro) return nullptr;
    if (reserva_na_thread) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "BuscaNumeroNF : a thread ja tem um numero reservado");
        return nullptr;
    }
    // The base folder as it is now, for the whole reservation: its lock,
    // its values and its journal, whatever base is set meanwhile.
    BaseFixada fixa;
    plataforma::TravaArquivo& travaNumeracao = trava_numeracao();
    std::unique_ptr<ReservaNumeroNF> reserva(
        new ReservaNumeroNF(std::move(registro), diretorio_base(), travaNumeracao, prazo_numeracao()));
    if (!reserva->guarda_->ok()) {
        const int erro = errno;
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "BuscaNumeroNF : trava da numeracao indisponivel (%s)%s",
                          travaNumeracao.caminho().c_str(), erro == ETIMEDOUT ? ": ocupada por outro processo" : "");
        reserva->guarda_.reset();
        errno = erro;
        return nullptr;
    }
    std::optional<std::uint32_t> armazenado;
    std::unique_ptr<NumeracaoNF> escolhido;
    {
        std::lock_guard<plataforma::MutexRecursivo> trava(reserva->registro_->mutexNumeracao_);
        escolhido = reserva->registro_->buscaNumeroNF(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento,
                                                      serie, timbrado, numeroPedido, armazenado);
    }
    if (!escolhido) return nullptr;
    reserva->numeracao_ = *escolhido;
    reserva->anterior_ = armazenado;
    reserva_na_thread = true;
    return reserva;
}

ReservaNumeroNF::~ReservaNumeroNF() {
    if (guarda_) reserva_na_thread = false;
}

bool ReservaNumeroNF::confirma(std::string_view dados) { return salva(dados) && esperaDuravel(); }

bool ReservaNumeroNF::salva(std::string_view dados) {
    if (confirmada_ || bilhete_ != 0) return true;
    if (!guarda_) {
        errno = EINVAL;
        return false;
    }
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "GravaNumeroNF - salvando serie=%s sequencial=%lu ambiente=%d ruc=%s",
                      numeracao_.serie.c_str(), static_cast<unsigned long>(numeracao_.numero),
                      static_cast<int>(numeracao_.ambiente), numeracao_.ruc.c_str());
    BaseFixada fixa(base_);
    const std::string nome = numeracao_.nomePersistente();
    std::uint64_t bilhete = 0;
    {
        std::lock_guard<plataforma::MutexRecursivo> trava(registro_->mutexNumeracao_);
        // The journal's record first: a process killed before the value
        // files are written leaves the number recorded (used, unsettled),
        // never a value without its record.
        DiarioNumeracao& diario = DiarioNumeracao::de(trava_);
        pendencia_ = diario.anota(nome, numeracao_.numero, dados, bilhete);
        if (!pendencia_) {
            const int erro = errno;
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "GravaNumeroNF - falha ao salvar serie=%s sequencial=%lu: o diario da numeracao nao "
                              "pode ser gravado",
                              numeracao_.serie.c_str(), static_cast<unsigned long>(numeracao_.numero));
            errno = erro;
            return false;
        }
        const std::shared_ptr<ValoresSerie> valores = CacheValores::instancia().de(trava_, nome);
        if (!valores->escreve(trava_.posse(), texto_armazenado(numeracao_.numero))) {
            const int erro = errno;
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "GravaNumeroNF - falha ao salvar serie=%s sequencial=%lu: nem o registro nem o "
                              "arquivo %s puderam ser gravados",
                              numeracao_.serie.c_str(), static_cast<unsigned long>(numeracao_.numero),
                              arquivo_reserva(nome).c_str());
            valores->esquece();
            // Not saved: the record goes back, and the series with it.
            if (!diario.anula(std::move(pendencia_)))
                logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "GravaNumeroNF - registro do numero %lu nao desfeito",
                                  static_cast<unsigned long>(numeracao_.numero));
            errno = erro;
            return false;
        }
        NumeracaoNF* cache = registro_->entradaCache(numeracao_.ambiente, numeracao_.ruc, numeracao_.estabelecimento,
                                                     numeracao_.pontoExpedicao, numeracao_.tipoDocumento,
                                                     numeracao_.serie, numeracao_.timbrado);
        if (cache == nullptr) registro_->numeracoesDaBase().push_back(numeracao_);
        else cache->numero = std::max(cache->numero, numeracao_.numero);
    }
    // Saved as far as every process can see: the lock goes before the flush.
    guarda_.reset();
    reserva_na_thread = false;
    bilhete_ = bilhete;
    return true;
}

bool ReservaNumeroNF::esperaDuravel() {
    if (confirmada_) return true;
    if (bilhete_ == 0) {
        errno = EINVAL;
        return false;
    }
    if (!DiarioNumeracao::de(trava_).esperaDuravel(bilhete_)) {
        const int erro = errno;
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                          "GravaNumeroNF - falha ao salvar serie=%s sequencial=%lu: %s nao sincronizado",
                          numeracao_.serie.c_str(), static_cast<unsigned long>(numeracao_.numero),
                          DiarioNumeracao::de(trava_).caminho().c_str());
        // Used and never handed out: left to the next recovery.
        pendencia_.reset();
        errno = erro;
        return false;
    }
    confirmada_ = true;
    return true;
}

std::uint64_t ReservaNumeroNF::sincronias() { return DiarioNumeracao::sincronias(); }

void ReservaNumeroNF::defineAntesDaSincronia(std::function<void()> funcao) {
    DiarioNumeracao::defineAntesDaSincronia(std::move(funcao));
}

namespace {

InicioContingencia agora_local() {
    DataHora dh;
    pega_data_hora_atual(&dh);
    InicioContingencia r;
    r.dia = dh.dia;
    r.mes = dh.mes;
    r.ano = dh.ano;
    r.hora = dh.hora;
    r.minuto = dh.minuto;
    r.segundo = dh.segundo;
    r.fusoHoras = dh.fusoHoras;
    return r;
}

}  // namespace

InicioContingencia configuracao_uf::inicioContingencia() {
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    if (cfg.temValor("EMITIR_EN_CONTINGENCIA") && cfg.pegaInteiro("EMITIR_EN_CONTINGENCIA") != 0)
        return agora_local();
    std::int32_t tipo = cfg.temValor("TIPO_CONTINGENCIA") ? cfg.pegaInteiro("TIPO_CONTINGENCIA") : 1;
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    if (tipo >= 1 && inicio_.ano == 0) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "configuracao_uf::inicioContingencia - iniciando contingencia para %s",
                          uf_.c_str());
        inicio_ = agora_local();
        fimAgendado_ = 0;
    }
    return inicio_;
}

void configuracao_uf::resetaContingencia() {
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    std::int32_t retardo = cfg.temValor("CONTINGENCIA_RETARDO") ? cfg.pegaInteiro("CONTINGENCIA_RETARDO") : 300;
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    if (inicio_.ano != 0 && fimAgendado_ == 0) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2,
                          "configuracao_uf::resetaContingencia - agendando fim de contingencia para %s", uf_.c_str());
        fimAgendado_ = segundos_aproximados() + static_cast<std::uint32_t>(retardo);
        // 0 means "no end scheduled": an end that lands on 0 moves by one second.
        if (fimAgendado_ == 0) fimAgendado_ = 1;
    }
}

int configuracao_uf::contingencia() {
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    if (fimAgendado_ != 0 && fimAgendado_ <= segundos_aproximados()) {
        if (inicio_.ano != 0)
            logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "configuracao_uf::contingencia - finalizando contingencia para %s",
                              uf_.c_str());
        inicio_.ano = 0;
        fimAgendado_ = 0;
    }
    return inicio_.ano != 0 ? 1 : 0;
}

InicioContingencia configuracao_uf::dataInicioContingencia() const {
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    return inicio_;
}

std::uint32_t configuracao_uf::fimContingenciaAgendado() const {
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    return fimAgendado_;
}
