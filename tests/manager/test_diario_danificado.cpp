// The recovery at the next start facing a journal of unsettled numbers
// that was damaged, emptied, replaced by another folder's or torn at its
// end, after a process that held numbers was killed: what it covers, what
// it alerts, where the journal it could not trust is kept, and that
// numbering goes on in a new one.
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
    const int fd = std::atoi(aviso);
    ASSERT_EQ(::write(fd, "p", 1), 1);
    for (;;) ::pause();
}

// A process started afresh that runs the recovery and writes down what it
// was handed ("n <number>"), its alerts ("a <text>") and its result
// ("r <count>").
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
    kit::escreve_arquivo(saida, texto);
}

TEST(DiarioDanificado, DISABLED_Emissor) { emite_e_espera_a_morte(); }
TEST(DiarioDanificado, DISABLED_Recuperador) { recupera_num_processo_novo(); }

// Runs the issuing process with the store at `registro` and kills it
// (SIGKILL) once it holds its numbers: its records stay unsettled, with
// an owner that is dead.
void emite_e_morre(const std::string& registro, const std::string& base, const std::string& timbrado,
                   std::uint32_t abertos) {
    int canal[2];
    ASSERT_EQ(::pipe2(canal, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(canal[1], F_SETFD, 0), 0);  // the child's end
    const pid_t pid = kit::inicia_este_programa("DiarioDanificado.DISABLED_Emissor",
                                                {{"ZFW_REGISTRO", registro},
                                                 {VAR_BASE, base},
                                                 {VAR_TIMBRADO, timbrado},
                                                 {VAR_ABERTOS, std::to_string(abertos)},
                                                 {VAR_AVISO, std::to_string(canal[1])}});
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
};

Recuperacao recupera_em_outro_processo(const std::string& base) {
    kit::PastaTemporaria pasta;
    const std::string saida = pasta / "saida";
    const kit::Termino t =
        kit::executa_este_programa("DiarioDanificado.DISABLED_Recuperador", {{VAR_BASE, base}, {VAR_SAIDA, saida}});
    EXPECT_TRUE(t.limpo()) << t.descricao();
    Recuperacao r;
    std::istringstream linhas(kit::le_arquivo(saida));
    for (std::string linha; std::getline(linhas, linha);) {
        if (linha.rfind("n ", 0) == 0) r.cobertos.insert(static_cast<std::uint32_t>(std::stoul(linha.substr(2))));
        else if (linha.rfind("a ", 0) == 0) r.alertas.push_back(linha.substr(2));
        else if (linha.rfind("r ", 0) == 0) r.resultado = std::stoi(linha.substr(2));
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

// Each way a journal can reach the next start spoilt, on a fresh store and
// base folder: a process issued two accepted documents and was killed
// holding 64 more numbers. The recovery covers only what a journal that
// reads whole shows unsettled with a dead owner; a journal it cannot trust
// is kept aside as it was, named in an alert, and numbering goes on in a
// new one; the numbers the stored value shows and no record accounts for
// are alerted by series and range, once, and never covered.
TEST(DiarioDanificado, RecuperacaoDianteDeDiarioEstragado) {
    struct Caso {
        const char* nome;
        // The journal as the next start finds it, from the one left (and,
        // for another folder's, that folder's journal).
        std::function<std::string(const std::string& diario, const std::string& alheio)> estraga;
        bool alheio;                   // another folder's journal is made first
        std::set<std::uint32_t> cobertos;
        const char* guardadoComo;      // "" when the journal is not put aside
        std::string faixa;             // the numbers alerted as without a record
    };
    const Caso casos[] = {
        {"one byte flipped in a settled record between an accepted number's record and its settlement",
         [](const std::string& d, const std::string&) {
             std::string t = d;
             const std::vector<Linha> linhas = linhas_de(t);
             const Linha* s = liquidacao_de(linhas, 2);
             if (s == nullptr || liquidacao_de(linhas, 1) <= s) return t;
             // The last digit of the settled id, one bit off: still a record.
             const std::size_t fim = s->inicio + s->tamanho;
             const std::size_t aspas = t.rfind('"', fim - 1);
             t[aspas - 1] = static_cast<char>(t[aspas - 1] ^ 1);
             return t;
         },
         false, {}, "danificado", "3 a " + std::to_string(ULTIMO)},
        {"a settled record in the middle removed",
         [](const std::string& d, const std::string&) {
             std::string t = d;
             const std::vector<Linha> linhas = linhas_de(t);
             const Linha* s = liquidacao_de(linhas, 2);
             if (s == nullptr) return t;
             t.erase(s->inicio, s->tamanho + 1);
             return t;
         },
         false, {}, "danificado", "3 a " + std::to_string(ULTIMO)},
        {"emptied to 0 bytes", [](const std::string&, const std::string&) { return std::string(); }, false, {}, "",
         "ate " + std::to_string(ULTIMO)},
        {"another folder's journal copied over it",
         [](const std::string&, const std::string& alheio) { return alheio; }, true, {}, "alheio",
         "ate " + std::to_string(ULTIMO)},
        {"its last record torn, zeros after it",
         [](const std::string& d, const std::string&) {
             std::string t = d;
             const std::vector<Linha> linhas = linhas_de(t);
             const Linha& ultima = linhas.back();
             const std::size_t corte = ultima.inicio + ultima.tamanho / 2;
             std::fill(t.begin() + static_cast<std::ptrdiff_t>(corte), t.end(), '\0');
             return t;
         },
         false, de_ate(3, ULTIMO - 1), "", std::to_string(ULTIMO) + " a " + std::to_string(ULTIMO)},
    };
    // A series of its own per case, and per run of the test: alerts of
    // equal text are listed once per process.
    static int series = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string timbrado = std::to_string(12345000 + series++);
        const std::string serie = nome_serie(timbrado);
        kit::RegistroTemporario registro;
        kit::BaseTemporaria base;
        emite_e_morre(registro.raiz(), base.caminho(), timbrado, ABERTOS);
        if (HasFatalFailure()) return;
        const std::string diario = diario_numeracao().caminho();
        const std::string intacto = kit::le_arquivo(diario);
        ASSERT_EQ(linhas_de(intacto).size(), 1u + 2 * 2 + ABERTOS) << "the identity, two accepted, the unsettled";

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
        std::set<std::string> esperados = {faixa_sem_registro(c.faixa, serie)};
        if (*c.guardadoComo != '\0') {
            ASSERT_EQ(deLado.size(), 1u);
            EXPECT_EQ(deLado[0].rfind(diario + "." + c.guardadoComo + "-", 0), 0u) << deLado[0];
            EXPECT_EQ(kit::le_arquivo(deLado[0]), estragado) << "the journal kept aside is not as it was found";
            esperados.insert("Diario da numeracao " + diario + ": " + c.guardadoComo + ", guardado como " + deLado[0] +
                             "; numeros nao liquidados nele nao serao cobertos");
        } else {
            EXPECT_TRUE(deLado.empty());
        }
        // The log says the same.
        const std::string registrado = log.novos();
        EXPECT_NE(registrado.find("numeros " + c.faixa + " da serie " + serie + " sem registro no diario " + diario),
                  std::string::npos)
            << registrado;
        if (!deLado.empty()) {
            const std::string guardado = diario + " (" + c.guardadoComo + ") guardado como " + deLado[0];
            EXPECT_NE(registrado.find(guardado), std::string::npos) << registrado;
        }
        std::set<std::string> novos;
        const std::vector<Alerta> alertas = alertasGlobais().copia();
        for (std::size_t i = alertasAntes; i < alertas.size(); ++i) novos.insert(alertas[i].mensagem);
        EXPECT_EQ(novos, esperados);

        // The next start: nothing handed over, nothing alerted again.
        Recuperacao depois = recupera_em_outro_processo(base.caminho());
        EXPECT_EQ(depois.resultado, 0);
        EXPECT_TRUE(depois.cobertos.empty());
        EXPECT_TRUE(depois.alertas.empty()) << depois.alertas.front();

        // Numbering goes on in a new journal: the next number follows the
        // stored one and is recorded there; left unsettled, it is what the
        // next recovery covers.
        auto uf = std::make_shared<configuracao_uf>(1, "PY");
        auto seguinte = reserva(uf, timbrado);
        ASSERT_NE(seguinte, nullptr);
        EXPECT_EQ(seguinte->numeracao().numero, ULTIMO + 1);
        ASSERT_TRUE(seguinte->confirma());
        seguinte->tomaPendencia().reset();
        seguinte.reset();
        const std::vector<Linha> novo = linhas_de(kit::le_arquivo(diario));
        ASSERT_FALSE(novo.empty());
        EXPECT_EQ(novo.back().registro.value("t", ""), "T");
        EXPECT_EQ(novo.back().registro.value("n", 0u), ULTIMO + 1);
        cobertos.clear();
        EXPECT_EQ(recupera_numeros_nao_liquidados(cobre, prazo), 1);
        EXPECT_EQ(cobertos, std::set<std::uint32_t>{ULTIMO + 1});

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

}  // namespace
