#include "document/tabelas_codigos.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "core/texto.h"
#include "platform/relogio.h"
#include "platform/vigia_pasta.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// Where the four members of an entry of the code-description table are
// (nullptr: absent), found once per file instead of once per lookup.
struct MembrosDescricao {
    const json* entrada = nullptr;
    const json* codAuxiliar = nullptr;
    const json* codigo = nullptr;
    const json* descricao = nullptr;
    const json* tipo = nullptr;
};

}  // namespace

struct TabelaLida {
    explicit TabelaLida(json lido) : valor(std::move(lido)) {}
    TabelaLida(const TabelaLida&) = delete;
    TabelaLida& operator=(const TabelaLida&) = delete;

    const json valor;
    // The entries of the value, in the order a scan visits them, with their
    // members (filled for the code-description table only).
    std::vector<MembrosDescricao> descricoes;
    // For the search by code with no auxiliary code (nearly every one):
    // the first entry each type and code find, and the first entry where
    // such a scan stops on a bad member. A search that would get that far
    // scans, so that it stops there as before.
    std::unordered_map<std::string, std::size_t> primeiraPorCodigo;
    std::size_t primeiraInvalidaPorCodigo = SEM_ENTRADA;

    static constexpr std::size_t SEM_ENTRADA = static_cast<std::size_t>(-1);
};

namespace {

constexpr const char* ARQUIVO_CODIGOS = "TabelaCodigosDescricoes.json";
constexpr const char* ARQUIVO_MOEDAS = "TabelaMonedas.json";
constexpr const char* ARQUIVO_PAISES = "TabelaPaises.json";
constexpr const char* ARQUIVO_DEPARTAMENTOS = "TabelaDepartamentos.json";
constexpr const char* ARQUIVO_DISTRITOS = "TabelaDistritos.json";
constexpr const char* ARQUIVO_CIDADES = "TabelaCiudades.json";

// File times are kept at a coarse granularity (a clock tick, or seconds on
// some file systems): a file changed less than this long before it was
// read may change again without its times moving.
constexpr std::chrono::seconds INTERVALO_INCERTO{2};

// What tells one state of a file from another without reading it.
struct IdentidadeArquivo {
    dev_t dispositivo = 0;
    ino_t inode = 0;
    off_t tamanho = 0;
    std::int64_t modificacaoNs = 0;
    std::int64_t alteracaoNs = 0;

    bool operator==(const IdentidadeArquivo&) const = default;
};

std::int64_t em_ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The file's identity, or nothing when it is not a regular file.
std::optional<IdentidadeArquivo> identidade(const std::string& caminho) {
    struct stat st {};
    if (::stat(caminho.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return IdentidadeArquivo{st.st_dev, st.st_ino, st.st_size, em_ns(st.st_mtim), em_ns(st.st_ctim)};
}

// The folder of a path.
std::string_view pasta_de(std::string_view caminho) {
    const std::size_t barra = caminho.find_last_of('/');
    return barra == std::string_view::npos ? std::string_view(".") : caminho.substr(0, barra == 0 ? 1 : barra);
}

// A regular file of its own: not a link, not linked from elsewhere (its
// changes show in its folder's watch).
bool arquivo_proprio(const std::string& caminho) {
    struct stat st {};
    return ::lstat(caminho.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The system's real time, in the form of file times (not the
// application's clock: file times come from the system's).
std::int64_t agora_ns() { return plataforma::agora_sistema_ns(); }

// Whether the file had changed so shortly before `momento` (taken before
// its identity) that a change after it might leave the identity as it is.
bool mudou_ha_pouco(const IdentidadeArquivo& id, std::int64_t momento) {
    const std::int64_t limite = momento - std::chrono::nanoseconds(INTERVALO_INCERTO).count();
    return id.modificacaoNs >= limite || id.alteracaoNs >= limite;
}

// The index key of a type and a code.
std::string chave_tipo_codigo(std::uint32_t tipo, std::string_view codigo) {
    std::string chave(reinterpret_cast<const char*>(&tipo), sizeof tipo);
    chave.append(codigo);
    return chave;
}

// The type an entry's "DsaTipo" equals as a number, when it is one a
// search can ask for.
std::optional<std::uint32_t> tipo_da_entrada(const json* tipo) {
    if (tipo == nullptr || !tipo->is_number()) return std::nullopt;
    if (tipo->is_number_unsigned()) {
        const auto v = tipo->get<std::uint64_t>();
        if (v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
    } else if (tipo->is_number_integer()) {
        const auto v = tipo->get<std::int64_t>();
        if (v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(v);
    } else {
        const double v = tipo->get<double>();
        if (v >= 0 && v <= UINT32_MAX && std::floor(v) == v) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

// What a scan by code with no auxiliary code meets, entry by entry: the
// entries it would take, until the first one it would stop at.
void indexa_por_codigo(TabelaLida& tabela) {
    for (std::size_t i = 0; i < tabela.descricoes.size(); ++i) {
        const MembrosDescricao& m = tabela.descricoes[i];
        if (m.entrada->is_null()) continue;
        const bool invalida = !m.entrada->is_object() || (m.codAuxiliar != nullptr && !m.codAuxiliar->is_string()) ||
                              (m.descricao != nullptr && !m.descricao->is_string());
        if (invalida) {
            tabela.primeiraInvalidaPorCodigo = i;
            return;
        }
        const std::optional<std::uint32_t> tipo = tipo_da_entrada(m.tipo);
        if (tipo && m.codAuxiliar != nullptr && m.descricao != nullptr && m.codigo != nullptr &&
            m.codigo->is_string() && !m.codigo->get_ref<const std::string&>().empty())
            tabela.primeiraPorCodigo.emplace(chave_tipo_codigo(*tipo, m.codigo->get_ref<const std::string&>()), i);
    }
}

// The parsed file made ready for the lookups: the code-description table
// gets the members of its entries found once.
std::shared_ptr<const TabelaLida> prepara(const char* arquivo, json valor) {
    auto tabela = std::make_shared<TabelaLida>(std::move(valor));
    if (std::string_view(arquivo) == ARQUIVO_CODIGOS) {
        for (const json& entrada : tabela->valor) {
            MembrosDescricao membros;
            membros.entrada = &entrada;
            if (entrada.is_object()) {
                auto membro = [&entrada](const char* nome) {
                    auto it = entrada.find(nome);
                    return it != entrada.end() ? &*it : nullptr;
                };
                membros.codAuxiliar = membro("DsaCodAuxiliar");
                membros.codigo = membro("DsaCodigo");
                membros.descricao = membro("DsaDescricao");
                membros.tipo = membro("DsaTipo");
            }
            tabela->descricoes.push_back(membros);
        }
        indexa_por_codigo(*tabela);
    }
    return tabela;
}

// The parsed table files, shared by every record: one entry per table (one
// base directory at a time). A file whose identity is unchanged since it
// was read is not read again; one read shortly after a change is read again
// and compared with the text kept, and is parsed again only when its text
// differs. A file that cannot be read or parsed is not kept.
class TabelasLidas {
public:
    // The parsed value of the file; nullptr when it cannot be read or
    // parsed (logged as a read or a parse of it is).
    std::shared_ptr<const TabelaLida> le(const char* arquivo, const std::string& caminho,
                                         RodadaTabelas& rodada) {
        // Asked before the file is looked at: a change made after shows
        // in the next round.
        inicia(rodada, pasta_de(caminho));
        if (rodada.vigiada) {
            if (std::shared_ptr<const TabelaLida> valor = semMudancaNaPasta(arquivo, caminho, rodada.geracao)) {
                logGlobal().grava(APP, LOG_INFO, NIVEL_2, "pega_dados_arquivo %s", caminho.c_str());
                return valor;
            }
        }
        // Taken before the read: a change made after it shows next time.
        const std::int64_t momento = agora_ns();
        const std::optional<IdentidadeArquivo> id = identidade(caminho);
        if (id) {
            if (std::shared_ptr<const TabelaLida> valor = semMudanca(arquivo, caminho, *id, rodada)) {
                // The same trace as a read of the file.
                logGlobal().grava(APP, LOG_INFO, NIVEL_2, "pega_dados_arquivo %s", caminho.c_str());
                return valor;
            }
        }
        std::optional<std::string> texto = pega_dados_arquivo(caminho);
        if (!texto) {
            esquece(arquivo);
            return nullptr;
        }
        std::shared_ptr<const TabelaLida> valor = mesmoTexto(arquivo, caminho, *texto);
        if (!valor) {
            try {
                valor = prepara(arquivo, json::parse(*texto));
            } catch (const json::parse_error& e) {
                logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "Tabela de codigos %s ignorada: %s", arquivo, e.what());
                esquece(arquivo);
                return nullptr;
            }
        }
        if (id) {
            std::lock_guard<std::mutex> trava(trava_);
            // A file seen through a link may change where the watch does
            // not look: it is looked at every time.
            const bool vigiada = rodada.vigiada && arquivo_proprio(caminho);
            entradas_.insert_or_assign(arquivo, Entrada{caminho, *id, mudou_ha_pouco(*id, momento), std::move(*texto),
                                                        valor, vigiada, rodada.geracao});
        } else {
            esquece(arquivo);
        }
        return valor;
    }

private:
    struct Entrada {
        std::string caminho;
        IdentidadeArquivo identidade;
        bool conferir = false;  // the identity is not to be trusted: compare the text
        std::string texto;
        std::shared_ptr<const TabelaLida> valor;
        // Read under the folder's watch at that generation: while it has
        // not moved, the file has not changed.
        bool vigiada = false;
        std::uint64_t geracao = 0;
    };

    // The round's watch of the folder, asked once per round.
    void inicia(RodadaTabelas& rodada, std::string_view pasta) {
        if (rodada.geracao != 0 && rodada.pasta == pasta) return;
        std::lock_guard<std::mutex> trava(trava_);
        auto it = vigias_.find(pasta);
        if (it == vigias_.end())
            it = vigias_.emplace(pasta, std::make_unique<plataforma::VigiaPasta>(std::string(pasta))).first;
        rodada.pasta = pasta;
        rodada.geracao = it->second->geracao();
        rodada.vigiada = it->second->ativa();
    }

    std::shared_ptr<const TabelaLida> semMudancaNaPasta(const char* arquivo, const std::string& caminho,
                                                        std::uint64_t geracao) {
        std::lock_guard<std::mutex> trava(trava_);
        auto it = entradas_.find(arquivo);
        if (it == entradas_.end() || !it->second.vigiada || it->second.geracao != geracao ||
            it->second.caminho != caminho)
            return nullptr;
        return it->second.valor;
    }

    // An entry whose file has its identity still: it stands for this round
    // of the watch as well (the round was asked before the file was looked
    // at), so that a change elsewhere in the folder does not make every
    // later build look at each file again.
    std::shared_ptr<const TabelaLida> semMudanca(const char* arquivo, const std::string& caminho,
                                                 const IdentidadeArquivo& id, const RodadaTabelas& rodada) {
        std::lock_guard<std::mutex> trava(trava_);
        auto it = entradas_.find(arquivo);
        if (it == entradas_.end() || it->second.conferir || it->second.caminho != caminho ||
            it->second.identidade != id)
            return nullptr;
        if (rodada.vigiada && arquivo_proprio(caminho)) {
            it->second.vigiada = true;
            it->second.geracao = rodada.geracao;
        }
        return it->second.valor;
    }

    std::shared_ptr<const TabelaLida> mesmoTexto(const char* arquivo, const std::string& caminho,
                                                 const std::string& texto) {
        std::lock_guard<std::mutex> trava(trava_);
        auto it = entradas_.find(arquivo);
        if (it == entradas_.end() || it->second.caminho != caminho || it->second.texto != texto) return nullptr;
        return it->second.valor;
    }

    void esquece(const char* arquivo) {
        std::lock_guard<std::mutex> trava(trava_);
        if (auto it = entradas_.find(arquivo); it != entradas_.end()) entradas_.erase(it);
    }

    std::mutex trava_;
    std::map<std::string, Entrada, std::less<>> entradas_;
    std::map<std::string, std::unique_ptr<plataforma::VigiaPasta>, std::less<>> vigias_;
};

TabelasLidas& tabelas_lidas() {
    static auto* tabelas = new TabelasLidas;
    return *tabelas;
}

const json& conteudo(const std::shared_ptr<const TabelaLida>& tabela) {
    static const auto* nulo = new json;  // never destroyed, as the tables are not
    return tabela ? tabela->valor : *nulo;
}

[[noreturn]] void tabela_invalida(const char* arquivo, std::size_t indice, const char* problema) {
    throw std::runtime_error(formata_texto("tabela %s, entrada %zu: %s", arquivo, indice, problema));
}

// A visited entry must be an object; null entries have no members.
bool entrada_visitavel(const json& entrada, const char* arquivo, std::size_t indice) {
    if (entrada.is_null()) return false;
    if (!entrada.is_object()) tabela_invalida(arquivo, indice, "entrada nao e um objeto");
    return true;
}

// A description member, which must be a text.
const std::string* texto_da_descricao(const json& valor, const char* membro, const char* arquivo,
                                      std::size_t indice) {
    if (!valor.is_string()) tabela_invalida(arquivo, indice, formata_texto("%s nao e um texto", membro).c_str());
    return &valor.get_ref<const std::string&>();
}

// The description member, which must be a text when present.
const std::string* descricao_da_entrada(const json& entrada, const char* membro, const char* arquivo,
                                        std::size_t indice) {
    auto it = entrada.find(membro);
    if (it == entrada.end()) return nullptr;
    return texto_da_descricao(*it, membro, arquivo, indice);
}

// A code member against the searched code: equal texts; an empty search
// value takes any text, and then a member of another type is an error.
bool confere_codigo(const json& membro, std::string_view busca, const char* nome, const char* arquivo,
                    std::size_t indice) {
    if (busca.empty()) {
        if (!membro.is_string()) tabela_invalida(arquivo, indice, formata_texto("%s nao e um texto", nome).c_str());
        return true;
    }
    return membro.is_string() && membro.get_ref<const std::string&>() == busca;
}

// "MdaSequencial" as a 32-bit number.
std::uint32_t numero32(const json& valor) {
    if (valor.is_number_unsigned()) return static_cast<std::uint32_t>(valor.get<std::uint64_t>());
    if (valor.is_number_integer()) return static_cast<std::uint32_t>(valor.get<std::int64_t>());
    double d = valor.get<double>();
    if (!std::isfinite(d) || d <= -2147483649.0 || d >= 4294967296.0) return 0;
    return d < 0 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(d)) : static_cast<std::uint32_t>(d);
}

}  // namespace

std::string corta_utf8(std::string_view texto, std::size_t limite) {
    if (texto.size() <= limite) return std::string(texto);
    std::size_t n = limite;
    // Back up while the byte at the cut is a continuation byte.
    while (n > 0 && (static_cast<unsigned char>(texto[n]) & 0xC0) == 0x80) --n;
    return std::string(texto.substr(0, n));
}

TabelasCodigos::TabelasCodigos() {
    rodada_.emplace();
    carregaCodigosDescricoes();
    carregaMonedas();
    carregaPaises();
    carregaDepartamentos();
    carregaDistritos();
    carregaCiudades();
    // A table loaded again later is checked on its own.
    rodada_.reset();
}

int TabelasCodigos::carrega(const char* arquivo, Tabela& valor, std::uint8_t& carregado) {
    RodadaTabelas avulsa;
    valor = tabelas_lidas().le(arquivo, expande_basedir(std::string("$BASEDIR/") + arquivo), rodada_ ? *rodada_ : avulsa);
    const json& tabela = conteudo(valor);
    if (tabela.is_array() || tabela.is_object()) carregado = tabela.empty() ? 0 : 1;
    else carregado = tabela.is_null() ? 0 : 1;
    return carregado;
}

int TabelasCodigos::carregaCodigosDescricoes() {
    return carrega(ARQUIVO_CODIGOS, codigosDescricoes_, codigosDescricoesCarregado_);
}
int TabelasCodigos::carregaMonedas() { return carrega(ARQUIVO_MOEDAS, moedas_, moedasCarregado_); }
int TabelasCodigos::carregaPaises() { return carrega(ARQUIVO_PAISES, paises_, paisesCarregado_); }
int TabelasCodigos::carregaDepartamentos() {
    return carrega(ARQUIVO_DEPARTAMENTOS, departamentos_, departamentosCarregado_);
}
int TabelasCodigos::carregaDistritos() { return carrega(ARQUIVO_DISTRITOS, distritos_, distritosCarregado_); }
int TabelasCodigos::carregaCiudades() { return carrega(ARQUIVO_CIDADES, cidades_, cidadesCarregado_); }

bool TabelasCodigos::buscaDescricao(std::uint32_t tipo, const char* codigo, const char* codigoAuxiliar,
                                    std::string& descricao) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    std::string_view busca(codigo);
    std::string_view buscaAuxiliar(codigoAuxiliar != nullptr ? codigoAuxiliar : "");
    if (!codigosDescricoes_) return false;
    if (!busca.empty() && buscaAuxiliar.empty()) {
        const TabelaLida& t = *codigosDescricoes_;
        const auto achada = t.primeiraPorCodigo.find(chave_tipo_codigo(tipo, busca));
        const std::size_t entrada = achada != t.primeiraPorCodigo.end() ? achada->second : TabelaLida::SEM_ENTRADA;
        if (entrada < t.primeiraInvalidaPorCodigo || t.primeiraInvalidaPorCodigo == TabelaLida::SEM_ENTRADA) {
            if (entrada == TabelaLida::SEM_ENTRADA) return false;
            descricao = corta_utf8(t.descricoes[entrada].descricao->get_ref<const std::string&>(), TAMANHO_DESCRICAO);
            return true;
        }
    }
    const json tipoBuscado(tipo);
    std::size_t indice = 0;
    for (const MembrosDescricao& m : codigosDescricoes_->descricoes) {
        ++indice;
        if (!entrada_visitavel(*m.entrada, ARQUIVO_CODIGOS, indice)) continue;
        // Every member of a visited entry is examined, in key order
        // ("DsaCodAuxiliar", "DsaCodigo", "DsaDescricao", "DsaTipo"), so a
        // bad member stops the scan even in an entry that would not match.
        const bool auxiliarConfere =
            m.codAuxiliar != nullptr &&
            confere_codigo(*m.codAuxiliar, buscaAuxiliar, "DsaCodAuxiliar", ARQUIVO_CODIGOS, indice);
        const bool codigoConfere =
            m.codigo != nullptr && confere_codigo(*m.codigo, busca, "DsaCodigo", ARQUIVO_CODIGOS, indice);
        const std::string* texto =
            m.descricao != nullptr ? texto_da_descricao(*m.descricao, "DsaDescricao", ARQUIVO_CODIGOS, indice)
                                   : nullptr;
        const bool tipoConfere = m.tipo != nullptr && m.tipo->is_number() && *m.tipo == tipoBuscado;
        if (tipoConfere && codigoConfere && auxiliarConfere && texto != nullptr) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaMoneda(const char* codigo, std::string& descricao, std::uint32_t& sequencial) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    std::string_view busca(codigo);
    std::size_t indice = 0;
    for (const json& entrada : conteudo(moedas_)) {
        ++indice;
        if (!entrada_visitavel(entrada, ARQUIVO_MOEDAS, indice)) continue;
        const std::string* texto = descricao_da_entrada(entrada, "MdaDescricao", ARQUIVO_MOEDAS, indice);
        auto seq = entrada.find("MdaSequencial");
        if (seq != entrada.end() && !seq->is_number())
            tabela_invalida(ARQUIVO_MOEDAS, indice, "MdaSequencial nao e um numero");
        auto cod = entrada.find("MdaCodigo");
        bool confere = cod != entrada.end() && cod->is_string() && cod->get_ref<const std::string&>() == busca;
        if (confere && texto != nullptr && seq != entrada.end()) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            sequencial = numero32(*seq);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaPais(const char* codigo, std::string& descricao) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    std::string_view busca(codigo);
    std::size_t indice = 0;
    for (const json& entrada : conteudo(paises_)) {
        ++indice;
        if (!entrada_visitavel(entrada, ARQUIVO_PAISES, indice)) continue;
        const std::string* texto = descricao_da_entrada(entrada, "PaisDescricao", ARQUIVO_PAISES, indice);
        auto cod = entrada.find("PaisCodigo");
        bool confere = cod != entrada.end() && cod->is_string() && cod->get_ref<const std::string&>() == busca;
        if (confere && texto != nullptr) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaNumerica(const Tabela& tabela, const char* arquivo, const char* membroCodigo,
                                   const char* membroDescricao, const char* codigo,
                                   std::string& descricao) const {
    descricao.clear();
    if (codigo == nullptr) return false;
    const json numero(converte_atoi(codigo));
    std::size_t indice = 0;
    for (const json& entrada : conteudo(tabela)) {
        ++indice;
        if (!entrada_visitavel(entrada, arquivo, indice)) continue;
        const std::string* texto = descricao_da_entrada(entrada, membroDescricao, arquivo, indice);
        auto cod = entrada.find(membroCodigo);
        bool confere = cod != entrada.end() && cod->is_number() && *cod == numero;
        if (confere && texto != nullptr) {
            descricao = corta_utf8(*texto, TAMANHO_DESCRICAO);
            return true;
        }
    }
    return false;
}

bool TabelasCodigos::buscaDepartamento(const char* codigo, std::string& descricao) const {
    return buscaNumerica(departamentos_, ARQUIVO_DEPARTAMENTOS, "DepCodigo", "DepDescricao", codigo, descricao);
}
bool TabelasCodigos::buscaDistrito(const char* codigo, std::string& descricao) const {
    return buscaNumerica(distritos_, ARQUIVO_DISTRITOS, "DisCodigo", "DisDescricao", codigo, descricao);
}
bool TabelasCodigos::buscaCiudad(const char* codigo, std::string& descricao) const {
    return buscaNumerica(cidades_, ARQUIVO_CIDADES, "CidCodigo", "CidDescricao", codigo, descricao);
}
