// The recovery at the next start facing a journal of unsettled numbers
// that was damaged (its last record too), emptied, replaced by another
// folder's or torn at its end, after a process that held numbers was
// killed, and with the series' value file set back as a power cut leaves
// it: what it covers, what it alerts, where the journal it could not trust
// is kept, and that numbering goes on in a new one without a number twice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/alertas.h"
#include "core/arquivos.h"
#include "document/configuracao_emissao.h"
#include "document/diario_numeracao.h"
#include "kit/base.h"
#include "kit/diario.h"
#include "kit/kit.h"

namespace {

using nlohmann::json;

const std::string RUC = "80012345";
// Numbers the killed process leaves unsettled, after the two of accepted
// documents.
constexpr std::uint32_t ABERTOS = 64;
constexpr std::uint32_t ULTIMO = 2 + ABERTOS;

constexpr const char* VAR_BASE = "ZFW_TESTE_DANO_BASE";
constexpr const char* VAR_TIMBRADO = "ZFW_TESTE_DANO_TIMBRADO";
constexpr const char* VAR_ABERTOS = "ZFW_TESTE_DANO_ABERTOS";
constexpr const char* VAR_AVISO = "ZFW_TESTE_DANO_AVISO";  // a pipe's descriptor
constexpr const char* VAR_SAIDA = "ZFW_TESTE_DANO_SAIDA";
// Set: after its unsettled numbers, the process takes one more number and
// settles it, so the journal ends with a settlement.
constexpr const char* VAR_ACEITO_NO_FIM = "ZFW_TESTE_DANO_ACEITO_NO_FIM";
constexpr const char* VAR_TIMBRADO_PROXIMO = "ZFW_TESTE_DANO_TIMBRADO_PROXIMO";

std::unique_ptr<ReservaNumeroNF> reserva(const std::shared_ptr<configuracao_uf>& uf, const std::string& timbrado) {
    std::string serie = "00";
    return ReservaNumeroNF::toma(uf, 2, RUC, "001", "001", "01", serie, timbrado, 0);
}

std::string nome_serie(const std::string& timbrado) { return "RegDE" + RUC + "001" "001" "01" "00" + timbrado + "2"; }

// The journal's records as lines: where each begins and how long it is
// (without its break), up to the zeros past them.
struct Linha {
    std::size_t inicio = 0;
    std::size_t tamanho = 0;
    json registro;
};
std::vector<Linha> linhas_de(const std::string& texto) {
    std::vector<Linha> linhas;
    for (std::size_t inicio = 0, fim; inicio < texto.size() && texto[inicio] != '\0'; inicio = fim + 1) {
        fim = texto.find('\n', inicio);
        if (fim == std::string::npos) break;
        const std::string registro = texto.substr(inicio + 17, fim - inicio - 17);
        linhas.push_back({inicio, fim - inicio, json::parse(registro, nullptr, false)});
    }
    return linhas;
}

// The line of the settlement of number `n`.
const Linha* liquidacao_de(const std::vector<Linha>& linhas, std::uint32_t n) {
    std::string id;
    for (const Linha& l : linhas) {
        if (!l.registro.is_object()) continue;
        if (l.registro.value("t", "") == "T" && l.registro.value("n", 0u) == n) id = l.registro.value("id", "");
        if (l.registro.value("t", "") == "S" && !id.empty() && l.registro.value("id", "") == id) return &l;
    }
    return nullptr;
}

// A process that issues on the series: the numbers of two accepted
// documents (the second settled between the first's record and its
// settlement), then ABERTOS numbers it holds unsettled when it is killed.
// Run again by emite_e_morre() on the disabled test below.
void emite_e_espera_a_morte() {
    const char* base = std::getenv(VAR_BASE);
    const char* timbrado = std::getenv(VAR_TIMBRADO);
    const char* abertos = std::getenv(VAR_ABERTOS);
    const char* aviso = std::getenv(VAR_AVISO);
    if (!base || !timbrado || !abertos || !aviso) GTEST_SKIP() << "run by DiarioDanificado only";
    ::alarm(120);  // never outlives a parent that failed to kill it
    configura_basedir(base);
    auto uf = std::make_shared<configuracao_uf>(1, "PY");
    auto primeiro = reserva(uf, timbrado);
    ASSERT_NE(primeiro, nullptr);
    ASSERT_TRUE(primeiro->confirma());
    std::unique_ptr<PendenciaNumero> aceito = primeiro->tomaPendencia();
    primeiro.reset();
    auto segundo = reserva(uf, timbrado);
    ASSERT_NE(segundo, nullptr);
    ASSERT_TRUE(segundo->confirma());
    ASSERT_TRUE(segundo->tomaPendencia()->liquida());
    ASSERT_TRUE(aceito->liquida());
    std::vector<std::unique_ptr<PendenciaNumero>> seguros;
    for (int i = 0; i < std::atoi(abertos); ++i) {
        auto r = reserva(uf, timbrado);
        ASSERT_NE(r, nullptr);
        const std::string numero = std::to_string(r->numeracao().numero);
        ASSERT_TRUE(r->confirma(R"({"EnvioPY":{"IdDocumento":{"NumDocumento":")" + numero + "\"}}}"));
        seguros.push_back(r->tomaPendencia());
    }
    if (std::getenv(VAR_ACEITO_NO_FIM) != nullptr) {
        auto ultimo = reserva(uf, timbrado);
        ASSERT_NE(ultimo, nullptr);
        ASSERT_TRUE(ultimo->confirma());
        ASSERT_TRUE(ultimo->tomaPendencia()->liquida());
    }
    const int fd = std::atoi(aviso);
    ASSERT_EQ(::write(fd, "p", 1), 1);
    for (;;) ::pause();
}

// A process started afresh that runs the recovery and writes down what it
// was handed ("n <number>"), its alerts ("a <text>"), its result
// ("r <count>") and, with a series given, the number it would take next
// there ("p <number>"; taken and given back, nothing saved).
void recupera_num_processo_novo() {
    const char* base = std::getenv(VAR_BASE);
    const char* saida = std::getenv(VAR_SAIDA);
    if (!base || !saida) GTEST_SKIP() << "run by DiarioDanificado only";
    ::alarm(120);
    configura_basedir(base);
    std::string texto;
    const int r = recupera_numeros_nao_liquidados(
        [&](const NumeroNaoLiquidado& n) {
            texto += "n " + std::to_string(n.numero) + "\n";
            return true;
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(30));
    for (const Alerta& a : alertasGlobais().copia()) texto += "a " + a.mensagem + "\n";
    texto += "r " + std::to_string(r) + "\n";
    if (const char* timbrado = std::getenv(VAR_TIMBRADO_PROXIMO)) {
        auto uf = std::make_shared<configuracao_uf>(1, "PY");
        auto proximo = reserva(uf, timbrado);
        texto += "p " + std::to_string(proximo ? proximo->numeracao().numero : 0) + "\n";
    }
    kit::escreve_arquivo(saida, texto);
}

TEST(DiarioDanificado, DISABLED_Emissor) { emite_e_espera_a_morte(); }
TEST(DiarioDanificado, DISABLED_Recuperador) { recupera_num_processo_novo(); }

// Runs the issuing process with the store at `registro` and kills it
// (SIGKILL) once it holds its numbers: its records stay unsettled, with
// an owner that is dead.
void emite_e_morre(const std::string& registro, const std::string& base, const std::string& timbrado,
                   std::uint32_t abertos, bool aceitoNoFim = false) {
    int canal[2];
    ASSERT_EQ(::pipe2(canal, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(canal[1], F_SETFD, 0), 0);  // the child's end
    std::map<std::string, std::string> variaveis{{"ZFW_REGISTRO", registro},
                                                 {VAR_BASE, base},
                                                 {VAR_TIMBRADO, timbrado},
                                                 {VAR_ABERTOS, std::to_string(abertos)},
                                                 {VAR_AVISO, std::to_string(canal[1])}};
    if (aceitoNoFim) variaveis[VAR_ACEITO_NO_FIM] = "1";
    const pid_t pid = kit::inicia_este_programa("DiarioDanificado.DISABLED_Emissor", variaveis);
    ::close(canal[1]);
    ASSERT_GT(pid, 0);
    pollfd p{canal[0], POLLIN, 0};
    char c = 0;
    const bool pronto = ::poll(&p, 1, 120000) == 1 && ::read(canal[0], &c, 1) == 1;
    ::close(canal[0]);
    ::kill(pid, SIGKILL);
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(pronto) << "the issuing process ended before it held its numbers, status " << estado;
    ASSERT_TRUE(WIFSIGNALED(estado) && WTERMSIG(estado) == SIGKILL) << "status " << estado;
}

struct Recuperacao {
    std::set<std::uint32_t> cobertos;
    std::vector<std::string> alertas;
    int resultado = -2;
    std::uint32_t proximo = 0;
};

Recuperacao recupera_em_outro_processo(const std::string& base, const std::string& timbrado = {}) {
    kit::PastaTemporaria pasta;
    const std::string saida = pasta / "saida";
    std::map<std::string, std::string> variaveis{{VAR_BASE, base}, {VAR_SAIDA, saida}};
    if (!timbrado.empty()) variaveis[VAR_TIMBRADO_PROXIMO] = timbrado;
    const kit::Termino t = kit::executa_este_programa("DiarioDanificado.DISABLED_Recuperador", variaveis);
    EXPECT_TRUE(t.limpo()) << t.descricao();
    Recuperacao r;
    std::istringstream linhas(kit::le_arquivo(saida));
    for (std::string linha; std::getline(linhas, linha);) {
        if (linha.rfind("n ", 0) == 0) r.cobertos.insert(static_cast<std::uint32_t>(std::stoul(linha.substr(2))));
        else if (linha.rfind("a ", 0) == 0) r.alertas.push_back(linha.substr(2));
        else if (linha.rfind("r ", 0) == 0) r.resultado = std::stoi(linha.substr(2));
        else if (linha.rfind("p ", 0) == 0) r.proximo = static_cast<std::uint32_t>(std::stoul(linha.substr(2)));
    }
    return r;
}

// The files put aside beside the journal.
std::vector<std::string> guardados(const std::string& diario) {
    const std::filesystem::path p(diario);
    std::vector<std::string> v;
    for (const std::string& nome : kit::lista(p.parent_path().string()))
        if (nome.rfind(p.filename().string() + ".", 0) == 0) v.push_back(p.parent_path().string() + "/" + nome);
    return v;
}

std::string faixa_sem_registro(const std::string& faixa, const std::string& serie) {
    return "Numeros " + faixa + " da serie " + serie +
           " sem registro no diario da numeracao: nao foram cobertos; confira-os";
}

std::set<std::uint32_t> de_ate(std::uint32_t de, std::uint32_t ate) {
    std::set<std::uint32_t> s;
    for (std::uint32_t n = de; n <= ate; ++n) s.insert(n);
    return s;
}

// The last record of a journal, changed where `onde` says: the last digit
// of its id, or its closing brace.
std::string muda_ultimo(const std::string& d, bool chave) {
    std::string t = d;
    const std::vector<Linha> linhas = linhas_de(t);
    const Linha& ultima = linhas.back();
    const std::size_t fim = ultima.inicio + ultima.tamanho;  // its line break
    if (chave) {
        t[fim - 1] = ']';
    } else {
        const std::size_t aspas = t.rfind('"', fim - 1);
        t[aspas - 1] = static_cast<char>(t[aspas - 1] ^ 1);
    }
    return t;
}

// One bit of the last digit of the id in the settlement of number 2,
// which lies between number 1's record and its settlement: still a record.
std::string muda_liquidacao_do_meio(const std::string& d) {
    std::string t = d;
    const std::vector<Linha> linhas = linhas_de(t);
    const Linha* s = liquidacao_de(linhas, 2);
    if (s == nullptr || liquidacao_de(linhas, 1) <= s) return t;
    const std::size_t fim = s->inicio + s->tamanho;
    const std::size_t aspas = t.rfind('"', fim - 1);
    t[aspas - 1] = static_cast<char>(t[aspas - 1] ^ 1);
    return t;
}

// Each way a journal can reach the next start spoilt, on a fresh store and
// base folder: a process issued two accepted documents and was killed
// holding 64 more numbers (and, where the journal must end with a
// settlement, one more accepted). The recovery covers only what a journal
// that reads whole shows unsettled with a dead owner; a journal it cannot
// trust (any record changed, the last one too) is kept aside as it was,
// named in an alert with the numbers it shows unsettled, and numbering
// goes on in a new one that holds the highest number it shows, so a value
// file set back never lets a number out twice; the numbers the stored
// value shows and no record accounts for are alerted by series and range,
// once, and never covered.
TEST(DiarioDanificado, RecuperacaoDianteDeDiarioEstragado) {
    struct Caso {
        const char* nome;
        // The journal as the next start finds it, from the one left (and,
        // for another folder's, that folder's journal).
        std::function<std::string(const std::string& diario, const std::string& alheio)> estraga;
        bool alheio;                  // another folder's journal is made first
        bool aceitoNoFim;             // the journal ends with an accepted number's settlement
        std::uint32_t valorAtras;     // the series' value file set back to it (0: left)
        std::set<std::uint32_t> cobertos;
        const char* guardadoComo;     // "" when the journal is not put aside
        std::string semRegistro;      // the numbers alerted as without a record ("": none)
        std::string naoLiquidados;    // the numbers the journal put aside shows unsettled ("": none)
    };
    const std::string ultimo = std::to_string(ULTIMO);
    const Caso casos[] = {
        {"one byte flipped in a settled record between an accepted number's record and its settlement",
         [](const std::string& d, const std::string&) { return muda_liquidacao_do_meio(d); }, false, false, 0, {},
         "danificado", "", "2 a " + ultimo},
        {"a settled record in the middle removed",
         [](const std::string& d, const std::string&) {
             std::string t = d;
             const std::vector<Linha> linhas = linhas_de(t);
             const Linha* s = liquidacao_de(linhas, 2);
             if (s == nullptr) return t;
             t.erase(s->inicio, s->tamanho + 1);
             return t;
         },
         // The settlement after the one removed no longer verifies: it
         // settles nothing either.
         false, false, 0, {}, "danificado", "", "1 a " + ultimo},
        {"emptied to 0 bytes", [](const std::string&, const std::string&) { return std::string(); }, false, false, 0,
         {}, "", "ate " + ultimo, ""},
        {"another folder's journal copied over it",
         [](const std::string&, const std::string& alheio) { return alheio; }, true, false, 0, {}, "alheio",
         "ate " + ultimo, ""},
        {"its last record torn, zeros after it",
         [](const std::string& d, const std::string&) {
             std::string t = d;
             const std::vector<Linha> linhas = linhas_de(t);
             const Linha& ultima = linhas.back();
             const std::size_t corte = ultima.inicio + ultima.tamanho / 2;
             std::fill(t.begin() + static_cast<std::ptrdiff_t>(corte), t.end(), '\0');
             return t;
         },
         false, false, 0, de_ate(3, ULTIMO - 1), "", ultimo + " a " + ultimo, ""},
        {"the last record, an accepted number's settlement, with one digit of its id changed",
         [](const std::string& d, const std::string&) { return muda_ultimo(d, false); }, false, true, 0, {},
         "danificado", "", "3 a " + std::to_string(ULTIMO + 1)},
        {"the last record, an accepted number's settlement, with its closing brace changed",
         [](const std::string& d, const std::string&) { return muda_ultimo(d, true); }, false, true, 0, {},
         "danificado", "", "3 a " + std::to_string(ULTIMO + 1)},
        {"a settled record in the middle changed and the series' value set back to 4, as a power cut leaves it",
         [](const std::string& d, const std::string&) { return muda_liquidacao_do_meio(d); }, false, false, 4, {},
         "danificado", "", "2 a " + ultimo},
    };
    // A series of its own per case, and per run of the test: alerts of
    // equal text are listed once per process.
    static int series = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string timbrado = std::to_string(12345000 + series++);
        const std::string serie = nome_serie(timbrado);
        const std::uint32_t maior = ULTIMO + (c.aceitoNoFim ? 1 : 0);
        kit::RegistroTemporario registro;
        kit::BaseTemporaria base;
        emite_e_morre(registro.raiz(), base.caminho(), timbrado, ABERTOS, c.aceitoNoFim);
        if (HasFatalFailure()) return;
        const std::string diario = diario_numeracao().caminho();
        const std::string intacto = kit::le_arquivo(diario);
        ASSERT_EQ(linhas_de(intacto).size(), 1u + 2 * 2 + ABERTOS + (c.aceitoNoFim ? 2 : 0))
            << "the identity, two accepted, the unsettled";
        ASSERT_EQ(kit::le_diario(diario).linhas.size(), linhas_de(intacto).size()) << "every record verifies";

        // Another store's journal, of a process killed on the same base
        // folder with more numbers than this one: its records name this
        // base, so only the journal's identity keeps them from being covered.
        std::string alheio;
        kit::PastaTemporaria outraPasta;
        if (c.alheio) {
            const std::string outro = outraPasta / "registro";
            emite_e_morre(outro, base.caminho(), timbrado, ABERTOS + 5);
            if (HasFatalFailure()) return;
            alheio = kit::le_arquivo(outro + diario.substr(registro.raiz().size()));
            ASSERT_EQ(linhas_de(alheio).size(), 1u + 2 * 2 + ABERTOS + 5);
        }
        const std::string estragado = c.estraga(intacto, alheio);
        ASSERT_NE(estragado, intacto);
        kit::escreve_arquivo(diario, estragado);
        if (c.valorAtras != 0) {
            std::string valor = std::to_string(c.valorAtras);
            valor.resize(10, ' ');
            kit::escreve_arquivo(registro.raiz() + "/usuario/SOFTWARE/KESTOVA/RegistrosPY/" + serie, valor);
        }

        kit::LogCapturado log;
        const std::size_t alertasAntes = alertasGlobais().copia().size();
        std::set<std::uint32_t> cobertos;
        auto cobre = [&](const NumeroNaoLiquidado& n) {
            EXPECT_EQ(n.serie, serie);
            EXPECT_TRUE(cobertos.insert(n.numero).second) << n.numero << " handed over twice";
            return true;
        };
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        EXPECT_EQ(recupera_numeros_nao_liquidados(cobre, prazo), static_cast<int>(c.cobertos.size()));
        EXPECT_EQ(cobertos, c.cobertos);

        const std::vector<std::string> deLado = guardados(diario);
        std::set<std::string> esperados;
        if (!c.semRegistro.empty()) esperados.insert(faixa_sem_registro(c.semRegistro, serie));
        if (*c.guardadoComo != '\0') {
            ASSERT_EQ(deLado.size(), 1u);
            EXPECT_EQ(deLado[0].rfind(diario + "." + c.guardadoComo + "-", 0), 0u) << deLado[0];
            EXPECT_EQ(kit::le_arquivo(deLado[0]), estragado) << "the journal kept aside is not as it was found";
            esperados.insert("Diario da numeracao " + diario + ": " + c.guardadoComo + ", guardado como " + deLado[0] +
                             "; numeros nao liquidados nele nao serao cobertos");
            if (!c.naoLiquidados.empty())
                esperados.insert("Numeros " + c.naoLiquidados + " da serie " + serie +
                                 " sem liquidar no diario da numeracao " + deLado[0] + ": nao serao cobertos; confira-os");
        } else {
            EXPECT_TRUE(deLado.empty());
        }
        // The log says the same.
        const std::string registrado = log.novos();
        if (!c.semRegistro.empty()) {
            EXPECT_NE(registrado.find("numeros " + c.semRegistro + " da serie " + serie + " sem registro no diario " +
                                      diario),
                      std::string::npos)
                << registrado;
        }
        if (!deLado.empty()) {
            const std::string guardado = diario + " (" + c.guardadoComo + ") guardado como " + deLado[0];
            EXPECT_NE(registrado.find(guardado), std::string::npos) << registrado;
            if (!c.naoLiquidados.empty()) {
                EXPECT_NE(registrado.find("numeros " + c.naoLiquidados + " da serie " + serie + " sem liquidar em " +
                                          deLado[0]),
                          std::string::npos)
                    << registrado;
            }
        }
        std::set<std::string> novos;
        const std::vector<Alerta> alertas = alertasGlobais().copia();
        for (std::size_t i = alertasAntes; i < alertas.size(); ++i) novos.insert(alertas[i].mensagem);
        EXPECT_EQ(novos, esperados);

        // The next start: nothing handed over, nothing alerted again, and
        // the number it would take follows every number handed out, the
        // value file set back or not.
        Recuperacao depois = recupera_em_outro_processo(base.caminho(), timbrado);
        EXPECT_EQ(depois.resultado, 0);
        EXPECT_TRUE(depois.cobertos.empty());
        EXPECT_TRUE(depois.alertas.empty()) << depois.alertas.front();
        EXPECT_EQ(depois.proximo, maior + 1) << "a number would be handed out twice";

        // Numbering goes on in a new journal: the next number follows the
        // stored one and is recorded there; left unsettled, it is what the
        // next recovery covers.
        auto uf = std::make_shared<configuracao_uf>(1, "PY");
        auto seguinte = reserva(uf, timbrado);
        ASSERT_NE(seguinte, nullptr);
        EXPECT_EQ(seguinte->numeracao().numero, maior + 1);
        ASSERT_TRUE(seguinte->confirma());
        seguinte->tomaPendencia().reset();
        seguinte.reset();
        const std::vector<Linha> novo = linhas_de(kit::le_arquivo(diario));
        ASSERT_FALSE(novo.empty());
        EXPECT_EQ(novo.back().registro.value("t", ""), "T");
        EXPECT_EQ(novo.back().registro.value("n", 0u), maior + 1);
        cobertos.clear();
        EXPECT_EQ(recupera_numeros_nao_liquidados(cobre, prazo), 1);
        EXPECT_EQ(cobertos, std::set<std::uint32_t>{maior + 1});

        // Another start reads the new journal whole (nothing put aside,
        // nothing alerted); the one kept aside is as it was found.
        depois = recupera_em_outro_processo(base.caminho());
        EXPECT_EQ(depois.resultado, 0);
        EXPECT_TRUE(depois.cobertos.empty());
        EXPECT_TRUE(depois.alertas.empty()) << depois.alertas.front();
        EXPECT_EQ(guardados(diario), deLado);
        if (!deLado.empty()) {
            EXPECT_EQ(kit::le_arquivo(deLado[0]), estragado);
        }
    }
}

// A dead owner's numbers recorded for another base folder are left to
// that folder's programs while it is there; once it is gone, or another
// folder stands at its path, nobody would ever cover them: each is named
// in an alert with its series and its folder, once (the next start alerts
// nothing), and none is covered here.
TEST(DiarioDanificado, NumeroDeUmaPastaBaseQueSumiuEhAvisadoUmaVez) {
    struct Caso {
        const char* nome;
        std::function<void(const std::string& pasta)> muda;
        bool avisado;
    };
    const Caso casos[] = {
        {"the folder is still there", [](const std::string&) {}, false},
        {"the folder is gone", [](const std::string& pasta) { std::filesystem::remove_all(pasta); }, true},
        {"another folder stands at its path",
         [](const std::string& pasta) {
             std::filesystem::rename(pasta, pasta + ".antiga");
             std::filesystem::create_directory(pasta);
         },
         true},
    };
    static int series = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string timbrado = std::to_string(12346000 + series++);
        const std::string serie = nome_serie(timbrado);
        kit::RegistroTemporario registro;
        kit::PastaTemporaria pastas;
        const std::string antiga = pastas / "antiga";
        std::filesystem::create_directory(antiga);
        emite_e_morre(registro.raiz(), antiga, timbrado, 2);
        if (HasFatalFailure()) return;
        c.muda(antiga);

        kit::BaseTemporaria nova;
        const std::size_t alertasAntes = alertasGlobais().copia().size();
        int entregues = 0;
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        EXPECT_EQ(recupera_numeros_nao_liquidados(
                      [&](const NumeroNaoLiquidado&) {
                          ++entregues;
                          return true;
                      },
                      prazo),
                  0);
        EXPECT_EQ(entregues, 0) << "another base folder's number covered here";
        std::set<std::string> novos;
        const std::vector<Alerta> alertas = alertasGlobais().copia();
        for (std::size_t i = alertasAntes; i < alertas.size(); ++i) novos.insert(alertas[i].mensagem);
        std::set<std::string> esperados;
        if (c.avisado) {
            for (std::uint32_t n : {3u, 4u})
                esperados.insert("Numero " + std::to_string(n) + " da serie " + serie +
                                 " ficou sem liquidar na pasta base " + antiga +
                                 ", que nao existe mais ou e outra pasta: nao sera coberto; confira-o");
        }
        EXPECT_EQ(novos, esperados);
        // The numbering lock is the store's: a base folder that never
        // numbered gets no lock file of its own.
        EXPECT_FALSE(kit::existe(nova.caminho() + "/.zfwnumeracao.trava"));

        // The next start, in another process: nothing covered, nothing alerted again.
        const Recuperacao depois = recupera_em_outro_processo(nova.caminho());
        EXPECT_EQ(depois.resultado, 0);
        EXPECT_TRUE(depois.cobertos.empty());
        EXPECT_TRUE(depois.alertas.empty()) << depois.alertas.front();
    }
}

}  // namespace
