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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <cstdio>
#include <string>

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
    struct Caso {
        std::string argumentos;
        int codigo;
        const char* linha;  // part of the one line on standard error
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
// other than 100 and 108), a file that is not there or a call that failed;
// 2 a wrong call, where nothing runs. No failing call sets up a base
// folder of its own (the default one, under HOME, never appears).
TEST(ZfwSaidas, UmaTabelaDeChamadas) {
    teste_api::AmbienteApi a;
    kit::PastaTemporaria pasta;
    const std::string factura = pasta / "factura.json", recusada = pasta / "recusada.json",
                      ausente = pasta / "nao-existe.json";
    kit::escreve_arquivo(factura, kit::amostra("factura.json"));
    nlohmann::json ruim = nlohmann::json::parse(kit::amostra("factura.json"));
    ruim["EnvioPY"]["IdDocumento"]["CodTipoTransacion"] = "77";
    kit::escreve_arquivo(recusada, ruim.dump());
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

// A missing file sets up no base folder, whichever command is told it.
TEST(ZfwSaidas, ArquivoAusenteNaoCriaPastaBase) {
    teste_api::AmbienteApi a;
    const std::string ausente = a.casa() + "/nao-existe.json";
    const std::vector<std::vector<std::string>> chamadas = {
        {"emitir", ausente}, {"de", ausente}, {"recibo", ausente}, {"nfce", ausente},
        {"imprime", "--impressora", "NOME_SERVIDOR:127.0.0.1|PUERTO:9", ausente}};
    for (const auto& argumentos : chamadas) {
        SCOPED_TRACE(argumentos[0]);
        EXPECT_EQ(a.zfw(argumentos).codigo, 1);
        EXPECT_FALSE(kit::existe(a.casa() + "/ZelvaroFWPY"));
    }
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

    struct {
        const char* argumentos;
        int codigo;
    } usos[] = {{"", 2}, {"xyz", 2}, {"de", 2}, {"demo", 2}, {"de --base", 2}, {"de --json a.json", 2}};
    for (const auto& u : usos) EXPECT_EQ(zfw(u.argumentos).codigo, u.codigo) << u.argumentos;
    EXPECT_EQ(zfw("de --base " + q(base) + " " + q(pasta_ / "nao-existe.json")).codigo, 1);
}

}  // namespace
