// The zfw driver, run as a program: the demo on a fresh base directory,
// "zfw de" with its three outputs, numbering carried between runs, the
// error receipt of a rejected document and the usage errors.
#include "../manager/ambiente_api.h"
#include "kit/kit.h"
#include "kit/servico_local.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kit::Execucao;

// Runs zfw with the arguments (already quoted); stdout only.
Execucao zfw(const std::string& argumentos) {
    return kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' " + argumentos + " 2>/dev/null");
}

std::string q(const std::string& caminho) { return "'" + caminho + "'"; }

std::string secao(const std::string& saida, const std::string& titulo) {
    std::size_t i = saida.find("== " + titulo + " ==\n");
    if (i == std::string::npos) return std::string();
    i = saida.find('\n', i) + 1;
    std::size_t fim = saida.find("\n\n== ", i);
    std::string s = saida.substr(i, fim == std::string::npos ? std::string::npos : fim - i);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class Ferramenta : public ::testing::Test {
protected:
    kit::RegistroTemporario registro_;
    kit::PastaTemporaria pasta_;
};

TEST_F(Ferramenta, DemoEmiteAFaturaDeExemplo) {
    const std::string base = pasta_ / "a/b/base";
    Execucao e = zfw("demo --base " + q(base));
    ASSERT_EQ(e.codigo, 0) << e.saida;
    EXPECT_EQ(kit::permissao(base), 0700u);
    for (const char* f : {"configura.xml", "zelvaroframework.cfg", "TabelaCodigosDescricoes.json", "TabelaCiudades.json"})
        EXPECT_TRUE(kit::existe(base + "/" + f)) << f;

    nlohmann::json final = nlohmann::json::parse(secao(e.saida, "JSON"));
    const std::string cdc = final["EnvioPY"]["IdDocumento"]["DescCDC"];
    EXPECT_EQ(cdc.size(), 44u);
    ASSERT_TRUE(final.contains("XMLBase64"));
    const std::string xml = secao(e.saida, "XML");
    EXPECT_EQ(xml.rfind("<rDE ", 0), 0u) << xml.substr(0, 200);
    EXPECT_NE(xml.find("<DE Id=\"" + cdc + "\">"), std::string::npos);
    const std::string qr = secao(e.saida, "QR");
    EXPECT_EQ(qr.rfind("https://ekuatia.set.gov.py/consultas-test/qr?nVersion=150&Id=" + cdc + "&", 0), 0u) << qr;
    EXPECT_NE(qr.find("&cHashQR="), std::string::npos);

    // The demo never writes over what a folder already holds.
    kit::escreve_arquivo(base + "/configura.xml", "<configura_uf/>");
    Execucao outra = zfw("demo --base " + q(base));
    EXPECT_EQ(kit::le_arquivo(base + "/configura.xml"), "<configura_uf/>");
    EXPECT_EQ(outra.codigo, 1) << "no PY record in the file that was kept";
}

// "zfw de" is a preview: it takes no number of the base it runs on (the
// document keeps the file's NumDocumento) unless --numerar asks for one.
TEST_F(Ferramenta, DeImprimeJsonXmlEQrENumeraSoComNumerar) {
    const std::string base = pasta_ / "base";
    Execucao demo = zfw("demo --base " + q(base));
    ASSERT_EQ(demo.codigo, 0);
    const int numeroDemo = std::stoi(nlohmann::json::parse(secao(demo.saida, "JSON"))["EnvioPY"]["IdDocumento"]
                                         ["NumDocumento"].get<std::string>());
    const std::string factura = kit::caminho_fixture("envio/factura.json");
    const int numeroArquivo = std::stoi(nlohmann::json::parse(kit::fixture("envio/factura.json"))["EnvioPY"]
                                            ["IdDocumento"]["NumDocumento"].get<std::string>());
    ASSERT_NE(numeroArquivo, numeroDemo + 1) << "the file's number must tell the two roads apart";
    auto numero_do_qr = [](const std::string& qr) {
        return std::stoi(qr.substr(qr.find("&Id=") + 4 + 2 + 8 + 1 + 3 + 3, 7));
    };

    Execucao json = zfw("de --base " + q(base) + " " + q(factura));
    ASSERT_EQ(json.codigo, 0) << json.saida;
    nlohmann::json final = nlohmann::json::parse(json.saida);
    EXPECT_EQ(std::stoi(final["EnvioPY"]["IdDocumento"]["NumDocumento"].get<std::string>()), numeroArquivo);
    Execucao xml = zfw("de --xml --base " + q(base) + " " + q(factura));
    ASSERT_EQ(xml.codigo, 0);
    EXPECT_EQ(xml.saida.rfind("<rDE ", 0), 0u);
    Execucao qr = zfw("de --base " + q(base) + " --qr " + q(factura));
    ASSERT_EQ(qr.codigo, 0);
    EXPECT_EQ(qr.saida.rfind("https://ekuatia.set.gov.py/consultas-test/qr?", 0), 0u);
    EXPECT_EQ(qr.saida.find('\n'), qr.saida.size() - 1);
    EXPECT_EQ(numero_do_qr(qr.saida), numeroArquivo);

    // Asked for: the next numbers of the series, as if no preview had run.
    for (int i = 1; i <= 2; ++i) {
        Execucao numerado = zfw("de --numerar --base " + q(base) + " --qr " + q(factura));
        ASSERT_EQ(numerado.codigo, 0);
        EXPECT_EQ(numero_do_qr(numerado.saida), numeroDemo + i);
    }
}

// --help lists every command and exits 0; every failure exits non-zero
// with one line on standard error.
TEST_F(Ferramenta, AjudaEFalhasClaras) {
    Execucao ajuda = zfw("--help");
    EXPECT_EQ(ajuda.codigo, 0);
    for (const char* comando : {"zfw de ", "--numerar", "zfw nfce", "zfw imprime", "zfw recibo", "zfw demo",
                                "zfw servicio-local", "zfw emitir", "zfw enviar-pendientes", "zfw informe", "alertas",
                                "zfw imprimir", "zfw configurar directorio", "zfw configurar zelvaro",
                                "zfw configurar ambiente", "zfw configurar PARAMETRO", "version", "servicio\n"})
        EXPECT_NE(ajuda.saida.find(comando), std::string::npos) << comando;

    const std::string latin1 = pasta_ / "latin1.json";
    kit::escreve_arquivo(latin1, "{\"EnvioPY\": {\"x\": \"Asunci\xf3n\"}}");
    // Readable JSON of 1 MiB with a value every 2 bytes, and one of no known kind.
    const std::string valores = pasta_ / "valores.json";
    std::string muitos = "{\"EnvioPY\": [0";
    while (muitos.size() < (1u << 20)) muitos += ",0";
    kit::escreve_arquivo(valores, muitos + "]}");
    const std::string outro = pasta_ / "outro.json";
    kit::escreve_arquivo(outro, "{\"Outro\": 1}");
    const std::string texto = pasta_ / "texto.txt";
    kit::escreve_arquivo(texto, "recibo\n");
    struct Caso {
        std::string argumentos;
        int codigo;
        std::string linha;  // part of the one line on standard error
    };
    const Caso casos[] = {
        {"", 2, "falta o comando"},
        {"xyz", 2, "comando desconhecido: xyz"},
        {"de", 2, "zfw de sem ARQUIVO.json"},
        {"de --json a.json", 2, "argumentos invalidos"},
        {"informe + xyz", 2, "chamada invalida: xyz"},
        {"de --base " + q(pasta_ / "b") + " " + q(pasta_ / "nao-existe.json"), 1, "nao-existe.json nao existe"},
        {"de --base " + q(pasta_ / "b") + " " + q(latin1), 1, "no es UTF-8"},
        {"de --base " + q(pasta_ / "b") + " " + q(valores), 1, "recusado pelo leitor JSON: mais de um valor a cada 8 bytes"},
        {"de --base " + q(pasta_ / "b") + " " + q(outro), 1, "no tiene \"EnvioPY\""},
        {"emitir " + q(pasta_ / "nao-existe.json"), 1, "El archivo de los datos no existe"},
        {"emitir " + q(latin1), 1, "El contenido de los datos no es UTF-8"},
        {"imprimir " + q(pasta_ / "nao-existe.json"), 1, "imprimir " + pasta_ / "nao-existe.json" + ": o arquivo nao existe"},
        {"imprimir " + q(texto), 1, "o arquivo nao contem um recibo (JSON ou XML)"},
        {"recibo --pdf " + q(pasta_ / "nao-ha/r.pdf") + " " + q(kit::caminho_fixture("recibo/de.xml")), 3,
         "nao foi possivel gravar " + pasta_ / "nao-ha/r.pdf" + ": a pasta " + pasta_ / "nao-ha" + " nao existe"},
        {"servicio-local --port 0", 2, "porta invalida 0"},
        {"servicio-local --port 99999", 2, "porta invalida 99999"},
        {"servicio-local --port abc", 2, "porta invalida abc"},
    };
    kit::VariavelAmbiente home("HOME", pasta_.caminho());
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.argumentos);
        const std::string erro =
            kit::executa("'" + std::string(ZFW_BINARIO_ZFW) + "' " + caso.argumentos + " 2>&1 >/dev/null").saida;
        EXPECT_EQ(zfw(caso.argumentos).codigo, caso.codigo);
        EXPECT_NE(erro.find(caso.linha), std::string::npos) << erro;
        EXPECT_EQ(std::count(erro.begin(), erro.end(), '\n'), 1) << erro;
    }
}

// A port that something already listens on is refused; the stand-in does
// not start beside it.
TEST_F(Ferramenta, ServicoLocalRecusaPortaOcupada) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const std::string porta = std::to_string(ntohs(a.sin_port));
    // Bounded: a stand-in that started anyway would serve until killed.
    const std::string erro = kit::executa("timeout 20 '" + std::string(ZFW_BINARIO_ZFW) + "' servicio-local --port " +
                                          porta + " 2>&1 >/dev/null; echo \"saida=$?\"")
                                 .saida;
    ::close(s);
    EXPECT_NE(erro.find("porta " + porta + " ja esta em uso"), std::string::npos) << erro;
    EXPECT_NE(erro.find("saida=3"), std::string::npos) << erro;
}

// Receipts hold the buyer's data: each output of "zfw recibo" is the
// owner's only whatever the umask of the shell that ran it.
TEST_F(Ferramenta, ReciboGravaArquivosSoDoDono) {
    const std::string base = pasta_ / "base";
    ASSERT_EQ(zfw("demo --base " + q(base)).codigo, 0);
    const std::string factura = kit::caminho_fixture("envio/factura.json");
    Execucao de = zfw("de --base " + q(base) + " " + q(factura));
    ASSERT_EQ(de.codigo, 0) << de.saida;
    kit::escreve_arquivo(pasta_ / "final.json", de.saida);
    for (const char* mascara : {"022", "077", "000"}) {
        SCOPED_TRACE(mascara);
        const std::string saida = pasta_ / (std::string("r") + mascara);
        const std::string comando = std::string("sh -c \"umask ") + mascara + " && exec '" + ZFW_BINARIO_ZFW +
                                    "' recibo --base " + q(base) + " --pdf " + q(saida + ".pdf") + " --bmp " +
                                    q(saida + ".bmp") + " --escpos " + q(saida + ".bin") + " " +
                                    q(pasta_ / "final.json") + "\" 2>/dev/null";
        Execucao e = kit::executa(comando);
        ASSERT_EQ(e.codigo, 0) << e.saida;
        for (const char* extensao : {".pdf", ".bmp", ".bin"}) EXPECT_EQ(kit::permissao(saida + extensao), 0600u) << extensao;
    }
}

// Exit codes, one row per zfw run, in order on one base directory that
// the stand-in serves: 0 done; 1 a document refused (a per-document code
// other than 100 and 108), a file that is not there or holds no document,
// or a call that failed, whether or not an earlier call of the run started
// the library; 2 a wrong call, where nothing runs; 3 an output that cannot
// be written. No failing call sets up a base folder of its own (the
// default one, under HOME, never appears).
TEST(ZfwSaidas, UmaTabelaDeChamadas) {
    teste_api::AmbienteApi a;
    kit::PastaTemporaria pasta;
    const std::string factura = pasta / "factura.json", recusada = pasta / "recusada.json",
                      ausente = pasta / "nao-existe.json";
    kit::escreve_arquivo(factura, kit::amostra("factura.json"));
    nlohmann::json ruim = nlohmann::json::parse(kit::amostra("factura.json"));
    ruim["EnvioPY"]["IdDocumento"]["CodTipoTransacion"] = "77";
    kit::escreve_arquivo(recusada, ruim.dump());
    const std::string ilegivel = pasta / "ilegivel.json", de = kit::caminho_fixture("recibo/de.xml");
    kit::escreve_arquivo(ilegivel, "{\"EnvioPY\": {");
    kit::PortaRecusada fora;
    // The service down, or back: every address that takes documents.
    const auto enderecos = [](const std::string& emissaoFw, const std::string& emissao, const std::string& evento) {
        return std::vector<std::string>{"configurar", "URLEmisionFW", emissaoFw, "+", "configurar", "URLEmision",
                                        emissao,      "+",            "configurar", "URLEvento", evento};
    };
    auto chamadas = a.chamadasConfiguracao();
    chamadas.insert(chamadas.end(), {"+", "configurar", "zelvaro", "80012345", "0001", "acesso", "parceiro"});
    ASSERT_EQ(a.zfw(chamadas).codigo, 0);

    struct Caso {
        const char* nome;
        std::vector<std::string> argumentos;
        int codigo;
    };
    const Caso casos[] = {
        {"versao", {"version"}, 0},
        {"zelvaro_com_um_valor", {"configurar", "zelvaro", "99999999"}, 2},
        {"zelvaro_com_cinco_valores", {"configurar", "zelvaro", "1", "2", "3", "4", "5"}, 2},
        {"directorio_sem_valor", {"configurar", "directorio"}, 2},
        {"ambiente_que_nao_e_numero", {"configurar", "ambiente", "x"}, 2},
        {"parametro_sem_valor", {"configurar", "LOG_NIVEL"}, 2},
        {"emitir_sem_arquivo", {"emitir"}, 2},
        {"emitir_com_tres_valores", {"emitir", factura, "{}", "x"}, 2},
        {"quantidade_que_nao_e_numero", {"enviar-pendientes", "x"}, 2},
        {"informe_com_valor", {"informe", "x"}, 2},
        {"chamada_errada_depois_de_uma_certa", {"configurar", "LOG_DIAS", "7", "+", "configurar", "zelvaro", "1"}, 2},
        {"endereco_que_nao_e_https", {"configurar", "URLEmisionFW", "http://x"}, 1},
        {"aceita", {"emitir", factura}, 0},
        {"recusada", {"emitir", recusada}, 1},
        {"arquivo_ausente", {"emitir", ausente}, 1},
        {"parametros_ausentes", {"emitir", factura, ausente}, 1},
        {"json_ilegivel", {"emitir", ilegivel}, 1},
        {"json_ilegivel_com_a_biblioteca_iniciada", {"configurar", "LOG_NIVEL", "2", "+", "emitir", ilegivel}, 1},
        {"imprimir_ausente", {"imprimir", ausente}, 1},
        {"imprimir_ausente_com_a_biblioteca_iniciada", {"configurar", "LOG_NIVEL", "2", "+", "imprimir", ausente}, 1},
        {"imprimir_sem_recibo", {"imprimir", ilegivel}, 1},
        {"imprimir_sem_impressora", {"imprimir", de}, 0},
        {"recibo_em_pasta_ausente", {"recibo", "--pdf", pasta / "nao-ha/recibo.pdf", de}, 3},
        {"recibo_sobre_uma_pasta", {"recibo", "--bmp", pasta.caminho(), de}, 3},
        {"de_ausente", {"de", ausente}, 1},
        {"recibo_ausente", {"recibo", ausente}, 1},
        {"nfce_ausente", {"nfce", ausente}, 1},
        {"imprime_ausente", {"imprime", "--impressora", "NOME_SERVIDOR:127.0.0.1|PUERTO:9", ausente}, 1},
        {"nada_pendente", {"enviar-pendientes"}, 0},
        {"servico_fora",
         enderecos(fora.url(kit::CAMINHO_EMISSAO_FW), fora.url(kit::CAMINHO_EMISSAO), fora.url(kit::CAMINHO_EVENTO)), 0},
        {"contingencia", {"emitir", factura}, 0},
        {"pendentes_sem_servico", {"enviar-pendientes"}, 1},
        {"servico_de_volta",
         enderecos(a.servico().url(kit::CAMINHO_EMISSAO_FW), a.servico().url(kit::CAMINHO_EMISSAO),
                   a.servico().url(kit::CAMINHO_EVENTO)),
         0},
        {"pendentes_enviados", {"enviar-pendientes"}, 0},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        EXPECT_EQ(a.zfw(caso.argumentos).codigo, caso.codigo);
    }
    EXPECT_TRUE(a.arquivosPendentes().empty());
    // Wrong calls stored nothing: neither the junk of "configurar zelvaro"
    // with one value nor the call before a wrong one.
    const std::string cfg = kit::le_arquivo(a.base() + "/zelvaroframework.cfg");
    EXPECT_EQ(cfg.find("zelvaro="), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("LOG_DIAS"), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("99999999"), std::string::npos) << cfg;
    EXPECT_FALSE(kit::existe(a.casa() + "/ZelvaroFWPY"));
}

// zfw emitir judges a document by its own code as the library and a
// pending run do: 100 to 104 accepted, 108 issued in contingency (exit 0);
// any other code refused (exit 1).
TEST(ZfwSaidas, CodigosDoDocumentoComoABibliotecaOsLe) {
    teste_api::AmbienteApi a;
    kit::PastaTemporaria pasta;
    kit::escreve_arquivo(pasta / "factura.json", kit::amostra("factura.json"));
    auto chamadas = a.chamadasConfiguracao();
    chamadas.insert(chamadas.end(), {"+", "configurar", "zelvaro", "80012345", "0001", "acesso", "parceiro"});
    ASSERT_EQ(a.zfw(chamadas).codigo, 0);
    const std::pair<const char*, int> casos[] = {{"100", 0}, {"101", 0}, {"104", 0}, {"105", 1}, {"300", 1}};
    for (const auto& [codigo, saida] : casos) {
        SCOPED_TRACE(codigo);
        const nlohmann::json entrada = {{"CodEstadoDocumento", "2"},
                                        {"RetornosZelvaro", {{{"CodRetorno", codigo}, {"DescRetorno", "Observado"}}}}};
        a.servico().programa(kit::CAMINHO_EMISSAO_FW,
                             kit::RespostaRoteirizada::json(
                                 nlohmann::json{{"Encabezado", {{"CodMensaje", "100"}, {"DescMensaje", "ok"}}},
                                                {"ListadoDocumentos", {entrada}}}
                                     .dump()));
        const kit::Execucao e = a.zfw({"emitir", pasta / "factura.json"});
        EXPECT_EQ(e.codigo, saida) << e.saida;
    }
}

// The README's path: a new, empty base folder pointed at the stand-in
// issues the sample invoice on its first Emitir. The company data and the
// code tables it needs come from the stand-in, and are the sample's.
TEST(ZfwServicoLocal, BaseVaziaEmiteNaPrimeiraVez) {
    teste_api::AmbienteApi a;
    ASSERT_FALSE(kit::existe(a.base()));
    kit::PastaTemporaria pasta;
    kit::escreve_arquivo(pasta / "factura.json", kit::amostra("factura.json"));
    auto chamadas = a.chamadasConfiguracao();
    chamadas.insert(chamadas.end(), {"+", "configurar", "zelvaro", "80012345", "0001", "acesso", "parceiro", "+",
                                     "emitir", pasta / "factura.json"});
    kit::Execucao e = a.zfw(chamadas);
    ASSERT_EQ(e.codigo, 0) << e.saida;
    const nlohmann::json resposta = teste_api::json_de(teste_api::AmbienteApi::linhas(e.saida).back());
    ASSERT_TRUE(resposta.contains("ListadoDocumentos")) << e.saida;
    EXPECT_EQ(resposta["ListadoDocumentos"][0]["RetornosZelvaro"][0]["CodRetorno"], "100") << e.saida;

    // The state's record as the sample per-state configuration has it.
    const auto registro_py = [](const std::string& xml) {
        const std::size_t i = xml.find("<UF cod=\"01\">");
        return i == std::string::npos ? std::string() : xml.substr(i, xml.find("</UF>", i) - i);
    };
    const std::string py = registro_py(kit::amostra("configura.xml"));
    ASSERT_FALSE(py.empty());
    EXPECT_EQ(registro_py(kit::le_arquivo(a.base() + "/configura.xml")), py);
    for (const char* tabela : teste_api::TABELAS) {
        SCOPED_TRACE(tabela);
        EXPECT_EQ(nlohmann::json::parse(kit::le_arquivo(a.base() + "/" + tabela)), nlohmann::json::parse(kit::amostra(tabela)));
    }
}

// "zfw servicio-local" as a child process started from `pasta`, its
// standard output in a file there; stopped (SIGTERM) when it goes.
class ServicoFilho {
public:
    ServicoFilho(const std::string& pasta, const std::vector<std::string>& argumentos)
        : saida_(pasta + "/servico.cfg") {
        // Everything the child uses is made before the fork: this process
        // has threads.
        std::vector<std::string> palavras = {ZFW_BINARIO_ZFW};
        palavras.insert(palavras.end(), argumentos.begin(), argumentos.end());
        std::vector<char*> argv;
        for (std::string& p : palavras) argv.push_back(p.data());
        argv.push_back(nullptr);
        // An earlier stand-in's settings, left in the same file, would pass
        // for this one's before it listens.
        ::unlink(saida_.c_str());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(saida_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int nulo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (::chdir(pasta.c_str()) != 0 || fd < 0 || nulo < 0 || ::dup2(fd, 1) < 0 || ::dup2(nulo, 2) < 0) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ServicoFilho() { para(); }
    ServicoFilho(const ServicoFilho&) = delete;
    ServicoFilho& operator=(const ServicoFilho&) = delete;

    // The settings it printed (the CA file comes last), or nothing when it
    // ended first or 20 s passed.
    std::vector<std::pair<std::string, std::string>> configuracao() {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < limite) {
            const std::string texto = kit::existe(saida_) ? kit::le_arquivo(saida_) : std::string();
            if (texto.find("WS_ARQUIVO_CA=") != std::string::npos && texto.back() == '\n') {
                std::vector<std::pair<std::string, std::string>> r;
                for (const std::string& linha : teste_api::AmbienteApi::linhas(texto)) {
                    const std::size_t igual = linha.find('=');
                    if (igual != std::string::npos) r.emplace_back(linha.substr(0, igual), linha.substr(igual + 1));
                }
                return r;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }
    void para() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string saida_;
    pid_t pid_ = -1;
};

// A loopback port nothing listens on now.
int porta_livre() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    if (s >= 0) ::close(s);
    return ok ? ntohs(a.sin_port) : 0;
}

// The document number inside a CDC.
int numero_do_cdc(const std::string& cdc) { return cdc.size() < 24 ? -1 : std::stoi(cdc.substr(17, 7)); }

// The README's outage: the stand-in on a fixed port with a kept
// certificates folder (named relative to where it starts) is stopped and
// started again with the same command, and the base's settings still reach
// it. The first sale of the outage got no answer ("connection refused"):
// it is issued again in contingency under the next number, and the number
// it first took leaves its discard and its CDC's cancellation pending.
TEST(ZfwServicoLocal, ParadoEDeVoltaNaMesmaPortaComOsMesmosCertificados) {
    teste_api::AmbienteApi a;
    kit::PastaTemporaria pasta;
    const std::string factura = pasta / "factura.json";
    kit::escreve_arquivo(factura, kit::amostra("factura.json"));
    const int porta = porta_livre();
    ASSERT_GT(porta, 0);
    const std::vector<std::string> comando = {"servicio-local", "--port", std::to_string(porta), "--certificados",
                                              "certificados"};
    auto servico = std::make_unique<ServicoFilho>(pasta.caminho(), comando);
    const auto configuracao = servico->configuracao();
    ASSERT_FALSE(configuracao.empty());
    ASSERT_EQ(configuracao.back(), std::make_pair(std::string("WS_ARQUIVO_CA"), pasta / "certificados/ca.pem"));
    std::vector<std::string> chamadas = {"configurar", "directorio", a.base()};
    for (const auto& [chave, valor] : configuracao) chamadas.insert(chamadas.end(), {"+", "configurar", chave, valor});
    chamadas.insert(chamadas.end(), {"+", "configurar", "zelvaro", "80012345", "0001", "acesso", "parceiro"});
    ASSERT_EQ(a.zfw(chamadas).codigo, 0);

    const kit::Execucao aceita = a.zfw({"emitir", factura});
    ASSERT_EQ(aceita.codigo, 0) << aceita.saida;
    const nlohmann::json recibo = teste_api::json_de(aceita.saida)["ListadoDocumentos"][0];
    ASSERT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "100") << aceita.saida;
    const int numero = numero_do_cdc(recibo["NumCDC"]);

    servico->para();
    const kit::Execucao queda = a.zfw({"emitir", factura, "+", "informe"});
    ASSERT_EQ(queda.codigo, 0) << queda.saida;
    const std::vector<std::string> linhas = teste_api::AmbienteApi::linhas(queda.saida);
    ASSERT_EQ(linhas.size(), 2u) << queda.saida;
    const nlohmann::json contingencia = teste_api::json_de(linhas[0])["ListadoDocumentos"][0];
    EXPECT_EQ(contingencia["RetornosZelvaro"][0]["CodRetorno"], "108") << linhas[0];
    EXPECT_EQ(std::stoi(contingencia["NumDocumento"].get<std::string>()), numero + 2) << linhas[0];
    const nlohmann::json informe = teste_api::json_de(linhas[1])["Pendentes"];
    ASSERT_EQ(informe["Quantidade"], 3) << linhas[1];
    // The report's event entries carry "Tipo" twice; the reader keeps the last.
    std::map<std::string, std::string> eventos;
    for (const nlohmann::json& e : informe["Listado"]) {
        if (e["Tipo"] == "EventoInutilizacion") eventos[e["Tipo"]] = e["NumDocumentoInicial"];
        else if (e["Tipo"] == "EventoCancelacion") eventos[e["Tipo"]] = e["Chave"];
        else EXPECT_EQ(e["Chave"], contingencia["NumCDC"]);
    }
    ASSERT_EQ(eventos.size(), 2u) << linhas[1];
    EXPECT_EQ(std::stoi(eventos["EventoInutilizacion"]), numero + 1);
    EXPECT_EQ(numero_do_cdc(eventos["EventoCancelacion"]), numero + 1);

    servico = std::make_unique<ServicoFilho>(pasta.caminho(), comando);
    EXPECT_EQ(servico->configuracao(), configuracao);
    const kit::Execucao envio = a.zfw({"enviar-pendientes", "+", "informe"});
    EXPECT_EQ(envio.codigo, 0) << envio.saida;
    EXPECT_EQ(envio.saida, "3\n{\"Pendentes\":{\"Quantidade\":0,\"Listado\":[]}}\n");
}

// A command that only reports a failure sets up no base folder, whichever
// command it is: on a HOME where nothing is configured, each run exits with
// its code and leaves HOME empty. The last row goes through and makes the
// default base folder, so the table would see one made.
TEST(ZfwSaidas, FalhaSoRelatadaNaoCriaPastaBase) {
    teste_api::AmbienteApi a;
    kit::PastaTemporaria pasta;
    const std::string ausente = pasta / "nao-existe.json", ilegivel = pasta / "ilegivel.json",
                      factura = pasta / "factura.json", de = kit::caminho_fixture("recibo/de.xml");
    kit::escreve_arquivo(ilegivel, "{\"EnvioPY\": {");
    kit::escreve_arquivo(factura, kit::amostra("factura.json"));
    struct Caso {
        const char* nome;
        std::vector<std::string> argumentos;
        int codigo;
    };
    const Caso casos[] = {
        {"emitir_ausente", {"emitir", ausente}, 1},
        {"emitir_parametros_ausentes", {"emitir", factura, ausente}, 1},
        {"emitir_json_ilegivel", {"emitir", ilegivel}, 1},
        {"imprimir_ausente", {"imprimir", ausente}, 1},
        {"imprimir_json_ilegivel", {"imprimir", ilegivel}, 1},
        {"imprimir_pasta", {"imprimir", pasta.caminho()}, 1},
        {"de_ausente", {"de", ausente}, 1},
        {"recibo_ausente", {"recibo", ausente}, 1},
        {"recibo_em_pasta_ausente", {"recibo", "--pdf", pasta / "nao-ha/recibo.pdf", de}, 3},
        {"recibo_sobre_uma_pasta", {"recibo", "--escpos", pasta.caminho(), de}, 3},
        {"nfce_ausente", {"nfce", ausente}, 1},
        {"imprime_ausente", {"imprime", "--impressora", "NOME_SERVIDOR:127.0.0.1|PUERTO:9", ausente}, 1},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        EXPECT_EQ(a.zfw(caso.argumentos).codigo, caso.codigo);
        // Each row judged alone: what one left is reported and removed.
        for (const std::string& nome : kit::lista(a.casa())) {
            ADD_FAILURE() << "HOME holds " << nome;
            std::filesystem::remove_all(a.casa() + "/" + nome);
        }
    }
    EXPECT_FALSE(kit::existe(pasta / "nao-ha"));
    EXPECT_EQ(a.zfw({"imprimir", de}).codigo, 0);
    EXPECT_TRUE(kit::existe(a.casa() + "/ZelvaroFWPY"));
}

TEST_F(Ferramenta, RejeicaoImprimeReciboDeErro) {
    const std::string base = pasta_ / "base";
    ASSERT_EQ(zfw("demo --base " + q(base)).codigo, 0);
    nlohmann::json ruim = nlohmann::json::parse(kit::fixture("envio/factura.json"));
    ruim["EnvioPY"]["IdDocumento"]["CodTipoTransacion"] = "77";
    kit::escreve_arquivo(pasta_ / "ruim.json", ruim.dump());
    Execucao e = zfw("de --base " + q(base) + " " + q(pasta_ / "ruim.json"));
    EXPECT_EQ(e.codigo, 1);
    nlohmann::json recibo = nlohmann::json::parse(e.saida);
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "227");
    // The failure's one line on standard error names the code.
    const std::string erro =
        kit::executa("'" + std::string(ZFW_BINARIO_ZFW) + "' de --base " + q(base) + " " + q(pasta_ / "ruim.json") +
                     " 2>&1 >/dev/null")
            .saida;
    EXPECT_EQ(std::count(erro.begin(), erro.end(), '\n'), 1) << erro;
    EXPECT_EQ(erro.rfind("zfw: documento recusado: 227 ", 0), 0u) << erro;

    struct {
        const char* argumentos;
        int codigo;
    } usos[] = {{"", 2}, {"xyz", 2}, {"de", 2}, {"demo", 2}, {"de --base", 2}, {"de --json a.json", 2}};
    for (const auto& u : usos) EXPECT_EQ(zfw(u.argumentos).codigo, u.codigo) << u.argumentos;
    EXPECT_EQ(zfw("de --base " + q(base) + " " + q(pasta_ / "nao-existe.json")).codigo, 1);
}

}  // namespace
