// The exports end to end: zfw loads the shared library with dlopen in a
// child process, as a caller's program would, against the loopback
// stand-in of the issuing service.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ambiente_api.h"
#include "processo_proprio.h"
#include "tools/biblioteca.h"

extern char** environ;

namespace {

using teste_api::AmbienteApi;
using teste_api::json_de;

std::string factura() { return kit::amostra("factura.json"); }

// Every file under a folder, with its path.
std::vector<std::string> arquivos_sob(const std::string& pasta) {
    auto e = kit::executa("find " + teste_api::aspas(pasta) + " -type f 2>/dev/null | sort");
    return AmbienteApi::linhas(e.saida);
}

TEST(Api, VersionEServicoNaoIniciamNada) {
    AmbienteApi a;
    auto e = a.zfw({"version", "+", "servicio"});
    ASSERT_EQ(e.codigo, 0);
    EXPECT_EQ(e.saida, "10209\n0\n");
    EXPECT_TRUE(arquivos_sob(a.casa()).empty()) << "nothing may be created by Version and Servico";
}

TEST(Api, PrimeiroConfigurarDirectorioIniciaNaPastaEOProximoProcessoContinuaLa) {
    AmbienteApi a;
    const std::string pasta = a.casa() + "/empresa/caixa 1";
    auto e = a.zfw({"configurar", "directorio", pasta});
    ASSERT_EQ(e.codigo, 0);
    EXPECT_EQ(e.saida, "1\n");
    EXPECT_TRUE(kit::existe(pasta + "/zelvaroframework.cfg"));
    EXPECT_TRUE(kit::existe(pasta + "/configura.xml"));
    EXPECT_EQ(kit::permissao(pasta) & 0777, 0700u);
    bool versao = false;
    for (const auto& f : arquivos_sob(pasta))
        if (kit::le_arquivo(f).find("Versao 01.02.09") != std::string::npos) versao = true;
    EXPECT_TRUE(versao) << "the day's log holds the version line";
    EXPECT_FALSE(kit::existe(a.casa() + "/ZelvaroFWPY"));

    // A new process, no directory given: it starts where the last one was told.
    ASSERT_EQ(a.zfw({"configurar", "LOG_DIAS", "3"}).saida, "1\n");
    EXPECT_NE(kit::le_arquivo(pasta + "/zelvaroframework.cfg").find("LOG_DIAS=3"), std::string::npos);
    EXPECT_FALSE(kit::existe(a.casa() + "/ZelvaroFWPY"));
}

TEST(Api, InicioEConfiguracaoNaoLevamSegredosAoLog) {
    AmbienteApi a;
    a.preparaBase();
    kit::escreve_arquivo(a.base() + "/zelvaroframework.cfg", "PROXY.SENHA=segredo-proxy-123\r\nLOG_NIVEL=2\r\n");
    auto e = a.zfw({"configurar", "directorio", a.base(), "+", "configurar", "CRYPTO.ClaveAcceso", "chave-secreta-456",
                    "+", "configurar", "zelvaro", "80012345", "0001", "chave-acesso-789", "chave-parceiro-000", "+",
                    "configurar", "PROXY.SENHA", "outra-senha-321"});
    ASSERT_EQ(e.codigo, 0);
    // A second process logs the settings file and the per-state configuration at its start.
    ASSERT_EQ(a.zfw({"informe"}).codigo, 0);
    std::string logs;
    for (const auto& f : arquivos_sob(a.base()))
        if (f.find("zelvaroframework.cfg") == std::string::npos && f.find("configura.xml") == std::string::npos)
            logs += kit::le_arquivo(f);
    ASSERT_NE(logs.find("Versao 01.02.09"), std::string::npos) << "the log is where the test looks";
    ASSERT_NE(logs.find("zelvaroframework.cfg=["), std::string::npos);
    for (const char* segredo : {"segredo-proxy-123", "chave-secreta-456", "chave-acesso-789", "chave-parceiro-000",
                                "outra-senha-321", "ABCD0000000000000000000000000000"})
        EXPECT_EQ(logs.find(segredo), std::string::npos) << segredo;
}

TEST(Api, SemDiretorioGuardadoIniciaEmZelvaroFWPYNaCasaDoUsuario) {
    AmbienteApi a;
    ASSERT_EQ(a.zfw({"configurar", "AMBIENTE", "2"}).saida, "1\n");
    EXPECT_NE(kit::le_arquivo(a.casa() + "/ZelvaroFWPY/zelvaroframework.cfg").find("AMBIENTE=2"), std::string::npos);
}

TEST(Api, EmitirAceitoDevolveOsRecibosDoServico) {
    AmbienteApi a;
    a.preparaBase();
    auto chamadas = a.chamadasConfiguracao();
    chamadas.insert(chamadas.end(), {"+", "emitir", kit::caminho_fixture("envio/factura.json")});
    auto e = a.zfw(chamadas);
    ASSERT_EQ(e.codigo, 0);
    const std::string resposta = AmbienteApi::linhas(e.saida).back();
    const std::string cabecalho = R"({"Encabezado": {"CodMensaje" : "100", "DescMensaje" : "Lote recibido con exito."},"ListadoDocumentos": [)";
    ASSERT_EQ(resposta.substr(0, cabecalho.size()), cabecalho) << resposta;
    auto j = json_de(resposta);
    ASSERT_FALSE(j.is_discarded()) << resposta;
    ASSERT_EQ(j["ListadoDocumentos"].size(), 1u);
    auto enviados = a.servico().requisicoes();
    ASSERT_EQ(enviados.size(), 1u);
    auto corpo = json_de(enviados[0].corpo);
    EXPECT_EQ(j["ListadoDocumentos"][0]["NumCDC"], corpo[0]["EnvioPY"]["IdDocumento"]["DescCDC"]);
    EXPECT_EQ(j["ListadoDocumentos"][0]["RetornosZelvaro"][0]["CodRetorno"], "100");
    EXPECT_TRUE(a.arquivosPendentes().empty());
}

// Input that cannot be a document never reaches the service: not even
// the start-up queries or the token request run for it, although the
// taxpayer's keys are set. zfw says which call failed.
TEST(Api, EntradaRuimNaoChegaAoServico) {
    AmbienteApi a;
    a.preparaBase();
    const std::string truncado = a.casa() + "/truncado.json", semEnvio = a.casa() + "/sem-envio.json",
                      latin1 = a.casa() + "/latin1.json", inexistente = a.casa() + "/nao-existe.json";
    kit::escreve_arquivo(truncado, factura().substr(0, factura().size() / 2));
    kit::escreve_arquivo(semEnvio, R"({"Factura": {"NumDocumento": "1"}})");
    std::string textoLatin1 = factura();
    textoLatin1.replace(textoLatin1.find("EnvioPY"), 0, "\xf1");
    kit::escreve_arquivo(latin1, textoLatin1);
    struct Caso {
        const std::string* arquivo;
        const char* mensagem;
    };
    const Caso casos[] = {{&truncado, "no es un JSON legible: error en la posicion"},
                          {&semEnvio, "no tiene \"EnvioPY\""},
                          {&latin1, "no es UTF-8: byte invalido en la posicion"},
                          {&inexistente, "El archivo de los datos no existe: "}};
    for (const Caso& caso : casos) {
        SCOPED_TRACE(*caso.arquivo);
        auto chamadas = a.chamadasConfiguracao();
        chamadas.insert(chamadas.end(), {"+", "configurar", "zelvaro", "80012345", "0001", "acesso", "parceiro", "+",
                                         "emitir", *caso.arquivo});
        auto e = a.zfw(chamadas);
        EXPECT_EQ(e.codigo, 1);
        auto resposta = json_de(AmbienteApi::linhas(e.saida).back());
        ASSERT_TRUE(resposta.is_object() && resposta.contains("Mensaje")) << e.saida;
        EXPECT_NE(resposta["Mensaje"].get<std::string>().find(caso.mensagem), std::string::npos) << e.saida;
    }
    EXPECT_TRUE(a.servico().requisicoes().empty());
    EXPECT_TRUE(a.arquivosPendentes().empty());
}

// Without RUC, keys and emission address every document still goes to
// contingency, and the alerts name what is missing, once.
TEST(Api, SemConfiguracaoAlertaUmaVez) {
    AmbienteApi a;
    a.preparaBase();
    kit::PortaRecusada recusada;
    std::vector<std::string> chamadas = {"configurar", "directorio", a.base()};
    // Every other address at a closed port; nothing may leave the machine.
    for (const auto& [chave, valor] : a.configuracaoServico(recusada.url(kit::CAMINHO_EMISSAO_FW)))
        if (chave != "URLEmisionFW") chamadas.insert(chamadas.end(), {"+", "configurar", chave, valor});
    chamadas.insert(chamadas.end(), {"+", "configurar", "EMITIR_EN_CONTINGENCIA", "1"});
    for (int i = 0; i < 3; ++i) chamadas.insert(chamadas.end(), {"+", "emitir", kit::caminho_fixture("envio/factura.json")});
    chamadas.insert(chamadas.end(), {"+", "alertas"});
    auto e = a.zfw(chamadas);
    ASSERT_EQ(e.codigo, 0) << e.saida;
    auto linhas = AmbienteApi::linhas(e.saida);
    ASSERT_GE(linhas.size(), 4u);
    for (std::size_t i = linhas.size() - 4; i < linhas.size() - 1; ++i) {
        auto r = json_de(linhas[i]);
        ASSERT_FALSE(r.is_discarded()) << linhas[i];
        EXPECT_EQ(r["ListadoDocumentos"][0]["RetornosZelvaro"][0]["CodRetorno"], "108") << linhas[i];
    }
    const std::string alertas = linhas.back();
    const std::string aviso = "Configuracion incompleta, faltan: RUC, CODIGOINTEGRACION, CRYPTO.ClaveAcceso, "
                              "CRYPTO.ClavePartner, URLEmisionFW. Los documentos se emiten en contingencia.";
    std::size_t vezes = 0;
    for (std::size_t p = alertas.find(aviso); p != std::string::npos; p = alertas.find(aviso, p + 1)) ++vezes;
    EXPECT_EQ(vezes, 1u) << alertas;
    EXPECT_TRUE(a.servico().requisicoes().empty());
    std::string logs;
    for (const auto& f : arquivos_sob(a.base()))
        if (f.find("DocPendentes") == std::string::npos && f.find("recibos") == std::string::npos) logs += kit::le_arquivo(f);
    EXPECT_NE(logs.find(aviso), std::string::npos) << "the log holds the alert";
}

TEST(Api, MensagemComAspasEBarrasContinuaJSONValido) {
    AmbienteApi a;
    a.preparaBase();
    const std::string mensagem = "Lote \"A\\B\" recibido\ttab";
    a.servico().programa(kit::CAMINHO_EMISSAO_FW,
                         kit::RespostaRoteirizada::json(nlohmann::json{
                             {"Encabezado", {{"CodMensaje", "100"}, {"DescMensaje", mensagem}}},
                             {"ListadoDocumentos",
                              nlohmann::json::array({{{"CodEstadoDocumento", "2"},
                                                      {"NumProtocolo", "x\"y"},
                                                      {"RetornosZelvaro", nlohmann::json::array({{{"CodRetorno", "100"},
                                                                                                   {"DescRetorno", "a\"b\\c"}}})}}})}}
                                                            .dump()));
    auto chamadas = a.chamadasConfiguracao();
    chamadas.insert(chamadas.end(), {"+", "emitir", kit::caminho_fixture("envio/factura.json")});
    auto e = a.zfw(chamadas);
    const std::string resposta = AmbienteApi::linhas(e.saida).back();
    auto j = json_de(resposta);
    ASSERT_FALSE(j.is_discarded()) << resposta;
    EXPECT_EQ(j["Encabezado"]["DescMensaje"], mensagem);
    EXPECT_EQ(j["ListadoDocumentos"][0]["NumProtocolo"], "x\"y");
}

// An entry's code written "+100" or 100.0 is the 100 the library read: the
// caller's "CodRetorno" says "100", and zfw takes the document as
// accepted, as the library did (nothing pending, nothing voided).
TEST(Api, CodigoDaEntradaChegaComoFoiLido) {
    for (const auto entradas : {kit::RespostaRoteirizada::Entradas::CodigoComSinal,
                                kit::RespostaRoteirizada::Entradas::CodigoDecimal}) {
        SCOPED_TRACE(static_cast<int>(entradas));
        AmbienteApi a;
        a.preparaBase();
        a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::comEntradas(entradas));
        auto chamadas = a.chamadasConfiguracao();
        chamadas.insert(chamadas.end(), {"+", "emitir", kit::caminho_fixture("envio/factura.json")});
        const auto e = a.zfw(chamadas);
        EXPECT_EQ(e.codigo, 0);
        const auto j = json_de(AmbienteApi::linhas(e.saida).back());
        EXPECT_EQ(j["ListadoDocumentos"][0]["RetornosZelvaro"][0]["CodRetorno"], "100") << e.saida;
        EXPECT_TRUE(a.arquivosPendentes().empty());
    }
}

TEST(Api, ServicoForaEmiteEmContingenciaEGuardaOsTresArquivos) {
    AmbienteApi a;
    a.preparaBase();
    kit::PortaRecusada recusada;
    auto chamadas = a.chamadasConfiguracao({}, recusada.url(kit::CAMINHO_EMISSAO_FW));
    chamadas.insert(chamadas.end(), {"+", "emitir", kit::caminho_fixture("envio/factura.json"), "+", "informe"});
    auto e = a.zfw(chamadas);
    auto linhas = AmbienteApi::linhas(e.saida);
    ASSERT_GE(linhas.size(), 2u);
    auto resposta = json_de(linhas[linhas.size() - 2]);
    ASSERT_FALSE(resposta.is_discarded()) << e.saida;
    ASSERT_EQ(resposta["ListadoDocumentos"].size(), 1u) << resposta.dump();
    const auto& recibo = resposta["ListadoDocumentos"][0];
    EXPECT_EQ(recibo["CodEstadoDocumento"], "99");
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "108");

    // The re-issued document, the discard of the first number and the
    // cancellation of the first CDC.
    auto arquivos = a.arquivosPendentes();
    ASSERT_EQ(arquivos.size(), 3u);
    std::multiset<std::string> tipos;
    for (const auto& n : arquivos) {
        auto j = json_de(kit::le_arquivo(a.pendentes() + "/" + n));
        ASSERT_FALSE(j.is_discarded()) << n;
        if (j.contains("EnvioPY")) {
            tipos.insert("DE");
            EXPECT_EQ(j["EnvioPY"]["IdDocumento"]["DescCDC"], recibo["NumCDC"]);
        } else {
            const auto& t = j["CodTipoEvento"];
            tipos.insert("Evento" + (t.is_string() ? t.get<std::string>() : t.dump()));
        }
    }
    EXPECT_EQ(tipos, (std::multiset<std::string>{"DE", "Evento1", "Evento2"}));
    auto informe = json_de(linhas.back());
    ASSERT_FALSE(informe.is_discarded()) << linhas.back();
    EXPECT_EQ(informe["Pendentes"]["Quantidade"], 3);
}

TEST(Api, ContingenciaDesligadaNaoGuardaNadaEDevolve999) {
    AmbienteApi a;
    a.preparaBase();
    kit::PortaRecusada recusada;
    auto chamadas = a.chamadasConfiguracao({{"TIPO_CONTINGENCIA", "0"}}, recusada.url(kit::CAMINHO_EMISSAO_FW));
    chamadas.insert(chamadas.end(), {"+", "emitir", kit::caminho_fixture("envio/factura.json")});
    auto e = a.zfw(chamadas);
    auto resposta = json_de(AmbienteApi::linhas(e.saida).back());
    ASSERT_FALSE(resposta.is_discarded()) << e.saida;
    EXPECT_EQ(resposta["Encabezado"]["CodMensaje"], "999");
    EXPECT_TRUE(a.arquivosPendentes().empty());
}

// A document whose request got no answer with contingency off keeps its
// number unsettled. A program that then asks once, in a process of its
// own after the first one ended, or in the same process: its answer
// already counts the discard of the number and the cancellation of its
// CDC (a pending call with nothing else pending stores and sends them).
TEST(Api, QuemPerguntaUmaVezVeADescarteDoNumeroSemResposta) {
    struct Caso {
        const char* nome;
        bool mesmoProcesso;
        const char* chamada;
    };
    const Caso casos[] = {
        {"the report of a new process", false, "informe"},
        {"a pending call of a new process", false, "enviar-pendientes"},
        {"a pending call in the same process", true, "enviar-pendientes"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        AmbienteApi a;
        a.preparaBase();
        kit::PortaRecusada recusada;
        auto chamadas = a.chamadasConfiguracao({{"TIPO_CONTINGENCIA", "0"}}, recusada.url(kit::CAMINHO_EMISSAO_FW));
        chamadas.insert(chamadas.end(), {"+", "emitir", kit::caminho_fixture("envio/factura.json")});
        std::vector<std::string> pergunta = {c.chamada};
        if (c.mesmoProcesso) {
            chamadas.push_back("+");
            chamadas.insert(chamadas.end(), pergunta.begin(), pergunta.end());
        }
        auto e = a.zfw(chamadas);
        auto linhas = AmbienteApi::linhas(e.saida);
        ASSERT_GE(linhas.size(), c.mesmoProcesso ? 2u : 1u);
        auto emissao = json_de(linhas[linhas.size() - (c.mesmoProcesso ? 2 : 1)]);
        ASSERT_EQ(emissao["Encabezado"]["CodMensaje"], "999") << e.saida;
        if (!c.mesmoProcesso) {
            ASSERT_TRUE(a.arquivosPendentes().empty());
            e = a.zfw(pergunta);
        }
        const std::string resposta = AmbienteApi::linhas(e.saida).back();
        std::cout << "[ figures  ] " << c.nome << ": " << resposta << "\n";
        if (std::string(c.chamada) == "informe") {
            auto informe = json_de(resposta);
            ASSERT_FALSE(informe.is_discarded()) << resposta;
            EXPECT_EQ(informe["Pendentes"]["Quantidade"], 2) << resposta;
            std::string descartado, cancelado;
            for (const auto& item : informe["Pendentes"]["Listado"]) {
                const auto tipo = item.value("Tipo", "");
                if (item.contains("NumDocumentoInicial")) descartado = item["NumDocumentoInicial"];
                if (item.contains("Chave") && tipo == "EventoCancelacion") cancelado = item["Chave"];
            }
            ASSERT_EQ(cancelado.size(), 44u) << resposta;
            EXPECT_EQ(std::stoi(descartado), std::stoi(cancelado.substr(17, 7))) << "not the same number";
        } else {
            // The events reach the service (only the emission address refuses).
            EXPECT_EQ(resposta, "2");
            std::map<std::string, std::size_t> eventos;
            for (const auto& [identidade, lancamento] : a.servico().livro()) {
                const std::string tipo = identidade.substr(0, identidade.find(' '));
                if (tipo == "cancelamento" || tipo == "inutilizacao") eventos[tipo] += lancamento.processado;
            }
            EXPECT_EQ(eventos, (std::map<std::string, std::size_t>{{"cancelamento", 1}, {"inutilizacao", 1}}));
            EXPECT_TRUE(a.arquivosPendentes().empty());
        }
    }
}

TEST(Api, EmContingenciaOProximoEmitirNaoVaiARede) {
    AmbienteApi a;
    a.preparaBase();
    // The answer breaks off: no receipt came back.
    a.servico().programa(kit::CAMINHO_EMISSAO_FW, kit::RespostaRoteirizada::fechaNoMeio(R"({"Encabezado": {}})"));
    auto chamadas = a.chamadasConfiguracao();
    const std::string doc = kit::caminho_fixture("envio/factura.json");
    chamadas.insert(chamadas.end(), {"+", "emitir", doc, "+", "emitir", doc});
    auto e = a.zfw(chamadas);
    auto linhas = AmbienteApi::linhas(e.saida);
    ASSERT_GE(linhas.size(), 2u);
    for (std::size_t i = linhas.size() - 2; i < linhas.size(); ++i) {
        auto r = json_de(linhas[i]);
        ASSERT_FALSE(r.is_discarded()) << linhas[i];
        EXPECT_EQ(r["ListadoDocumentos"][0]["RetornosZelvaro"][0]["CodRetorno"], "108") << linhas[i];
    }
    std::size_t emissoes = 0;
    for (const auto& r : a.servico().requisicoes()) emissoes += r.caminho == kit::CAMINHO_EMISSAO_FW;
    EXPECT_EQ(emissoes, 1u) << "the second document is issued in contingency without a request";
    EXPECT_EQ(a.arquivosPendentes().size(), 4u);  // two DEs, one discard, one cancellation
}

TEST(Api, PendentesEnviadosAosPoucosERelatorio) {
    AmbienteApi a;
    a.preparaBase();
    kit::PortaRecusada recusada;
    const std::string doc = kit::caminho_fixture("envio/factura.json");
    {
        auto chamadas = a.chamadasConfiguracao({}, recusada.url(kit::CAMINHO_EMISSAO_FW));
        for (int i = 0; i < 5; ++i) chamadas.insert(chamadas.end(), {"+", "emitir", doc});
        ASSERT_EQ(a.zfw(chamadas).codigo, 0);
    }
    // Five DEs issued in contingency, and the two events of the first one's
    // failed issue.
    ASSERT_EQ(a.arquivosPendentes().size(), 7u);

    // The service is back: a new process sends two of them.
    auto chamadas = a.chamadasConfiguracao();
    chamadas.insert(chamadas.end(), {"+", "enviar-pendientes", "2", "+", "informe"});
    auto e = a.zfw(chamadas);
    auto linhas = AmbienteApi::linhas(e.saida);
    ASSERT_GE(linhas.size(), 2u);
    const std::string& retorno = linhas[linhas.size() - 2];
    EXPECT_EQ(retorno.rfind("<MensagemItem><Codigo>100</Codigo><Descricao>Documentos processados</Descricao>", 0), 0u)
        << retorno;
    std::size_t documentos = 0;
    for (std::size_t p = retorno.find("<DocumentosItem>"); p != std::string::npos;
         p = retorno.find("<DocumentosItem>", p + 1))
        ++documentos;
    EXPECT_EQ(documentos, 2u);
    // The answer reaches the log whole, as returned.
    std::string registros;
    for (const std::string& nome : kit::lista(a.base()))
        if (nome.rfind("zelvarofrmwrk", 0) == 0) registros += kit::le_arquivo(a.base() + "/" + nome);
    EXPECT_NE(registros.find("|APP|info|ZelvaroFramework_EnviarDocumentosPendientesCantidad dadosRet=" + retorno + "\r\n"),
              std::string::npos);
    EXPECT_EQ(a.arquivosPendentes().size(), 5u);
    auto informe = json_de(linhas.back());
    ASSERT_FALSE(informe.is_discarded()) << linhas.back();
    EXPECT_EQ(informe["Pendentes"]["Quantidade"], 5);

    // Everything else, then nothing left.
    e = a.zfw({"enviar-pendientes", "+", "enviar-pendientes", "+", "enviar-pendientes", "1"});
    EXPECT_EQ(e.saida, "5\n0\n<erro/>\n");
    EXPECT_TRUE(a.arquivosPendentes().empty());
}

// Hostile input at every export, in this process: clear answers, no crash.
TEST(ApiProcesso, EntradasHostisTemRespostaClara) {
    kit::PastaTemporaria casa;
    kit::RegistroTemporario registro;
    kit::VariavelAmbiente home("HOME", casa.caminho());
    ferramenta::Biblioteca b(ferramenta::Biblioteca::caminhoPadrao());
    ASSERT_TRUE(b.carregada()) << b.erro();
    ASSERT_EQ(b.ConfigurarDirectorio((casa / "base").c_str()), 1);

    EXPECT_STREQ(b.Emitir("abc.json", nullptr), R"({"Mensaje": "El archivo de los datos no existe: abc.json"})");
    EXPECT_STREQ(b.Emitir("abc", nullptr), R"({"Mensaje": "El contenido de los datos no es un JSON."})");
    EXPECT_STREQ(b.Emitir("abc\n", nullptr), R"({"Mensaje": "El contenido de los datos no es un JSON."})");
    EXPECT_STREQ(b.Emitir(nullptr, nullptr), R"({"Mensaje": "error"})");
    EXPECT_STREQ(b.Emitir("{}", "x"), R"({"Mensaje": "El contenido de los parametros no es un JSON."})");
    EXPECT_STREQ(b.Emitir("{}", "x.json"), R"({"Mensaje": "El archivo de los parametros no existe: x.json"})");

    const std::string grande(10 * 1024 * 1024, 'a');
    const std::string profundo = std::string(100000, '[') + std::string(100000, ']');
    const std::string utf8_invalido = "{\"EnvioPY\": {\"IdDocumento\": \"\xff\xfe\xc3\"}}";
    const std::string tipos_errados = R"({"EnvioPY": {"IdDocumento": 5, "Items": "nao"}})";
    const std::string grande_json = "{\"EnvioPY\": \"" + grande + "\"}";
    for (const std::string* entrada : {&grande, &profundo, &utf8_invalido, &tipos_errados, &grande_json}) {
        const char* r = b.Emitir(entrada->c_str(), nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(json_de(r).is_discarded()) << std::string(r).substr(0, 200);
        EXPECT_LT(std::string(r).size(), 4096u);
        r = b.Emitir(factura().c_str(), entrada->c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(json_de(r).is_discarded()) << std::string(r).substr(0, 200);
    }
    // Refused values say so (0); a value that reads as absent changes nothing (1).
    EXPECT_EQ(b.Configurar(nullptr, nullptr), 0);
    EXPECT_EQ(b.Configurar("X", nullptr), 1);
    EXPECT_EQ(b.Configurar("LINHA\nNOVA", "1"), 0);
    EXPECT_EQ(b.ConfigurarZelvaro(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(b.ConfigurarDirectorio(nullptr), 0);
    EXPECT_EQ(b.ConfigurarDirectorio(""), 0);
    EXPECT_EQ(b.AmbienteEmision(-7), 1);
    EXPECT_EQ(b.ImprimirDE("<<<"), 0);
    EXPECT_EQ(b.ImprimirDE(profundo.c_str()), 0);
    EXPECT_EQ(b.ImprimirDE(nullptr), 0);
    EXPECT_STREQ(b.EnviarDocumentosPendientesCantidad(-5), "<erro/>");
    EXPECT_EQ(b.EnviarDocumentosPendientes(), 0);
    EXPECT_STREQ(b.InformePendientes(), R"({"Pendentes":{"Quantidade":0,"Listado":[]}})");
    // The only alert: the settings that send every document to contingency are missing.
    const std::string alertas = b.Alertas();
    EXPECT_EQ(alertas.rfind("<Alertas><Alerta>", 0), 0u) << alertas;
    EXPECT_EQ(alertas.find("<Alerta>", 1), alertas.rfind("<Alerta>")) << alertas;
    EXPECT_NE(alertas.find("Configuracion incompleta, faltan: RUC, CODIGOINTEGRACION"), std::string::npos) << alertas;
    EXPECT_EQ(b.Version(), 10209);
    EXPECT_EQ(b.Servico(), 0);
    // The settings file still reads: nothing hostile made a line of its own.
    const std::string cfg = kit::le_arquivo(casa / "base/zelvaroframework.cfg");
    EXPECT_EQ(cfg.find("NOVA"), std::string::npos);
}

// The configuration exports say whether the value was stored: 1, or 0
// for a refused value (line break, service address that is not https://)
// or a settings file that cannot be written.
TEST(ApiProcesso, ConfiguracaoDizSeGuardou) {
    kit::PastaTemporaria casa;
    kit::RegistroTemporario registro;
    kit::VariavelAmbiente home("HOME", casa.caminho());
    ferramenta::Biblioteca b(ferramenta::Biblioteca::caminhoPadrao());
    ASSERT_TRUE(b.carregada()) << b.erro();
    const std::string base = casa / "base";
    ASSERT_EQ(b.ConfigurarDirectorio(base.c_str()), 1);
    const std::string cfg = base + "/zelvaroframework.cfg";
    struct Caso {
        const char* parametro;
        const char* valor;
        int esperado;
        const char* noArquivo;  // a line the settings file then holds, or nullptr
    };
    const Caso casos[] = {
        {"LOG_DIAS", "7", 1, "LOG_DIAS=7"},
        {"URLEmisionFW", "https://127.0.0.1:9/aemisionfw.aspx", 1, "URLEmisionFW=https://127.0.0.1:9/aemisionfw.aspx"},
        {"GET_TOKEN_ZELVARO", "HTTPS://auth.example/token", 1, "GET_TOKEN_ZELVARO=HTTPS://auth.example/token"},
        {"URLEmisionFW", "http://127.0.0.1:9/aemisionfw.aspx", 0, "URLEmisionFW=https://127.0.0.1:9/aemisionfw.aspx"},
        {"URLEvento", "http://127.0.0.1:9/aeventos.aspx", 0, nullptr},
        {"URLConsultaCiudades", "ftp://127.0.0.1/x", 0, nullptr},
        {"URLConsultaCertificado", "http://127.0.0.1:9/acertificado_api.aspx", 0, nullptr},
        {"GET_TOKEN_ZELVARO", "127.0.0.1:9/token", 0, "GET_TOKEN_ZELVARO=HTTPS://auth.example/token"},
        {"URLEmision", "https://", 0, nullptr},
        {"RUC", "80012345", 1, "RUC=80012345"},
        {"RUC", "NULL", 1, "RUC=80012345"},
        {"RUC", "1\r\nAMBIENTE=1", 0, "RUC=80012345"},
        {"LINHA\nNOVA", "1", 0, nullptr},
        {"A=B", "1", 0, nullptr},
        {"", "1", 0, nullptr},
        {nullptr, "1", 0, nullptr},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(std::string(caso.parametro ? caso.parametro : "(null)") + " " + (caso.valor ? caso.valor : ""));
        EXPECT_EQ(b.Configurar(caso.parametro, caso.valor), caso.esperado);
        if (caso.noArquivo) {
            EXPECT_NE(kit::le_arquivo(cfg).find(caso.noArquivo), std::string::npos) << kit::le_arquivo(cfg);
        }
    }
    const std::string guardado = kit::le_arquivo(cfg);
    for (const char* ausente : {"http://", "ftp://", "NOVA", "AMBIENTE=1", "A=B"})
        EXPECT_EQ(guardado.find(ausente), std::string::npos) << ausente;
    EXPECT_EQ(b.AmbienteEmision(1), 1);
    EXPECT_EQ(b.ConfigurarZelvaro("80012346", "0001", "acesso", "parceiro"), 1);
    EXPECT_EQ(b.ConfigurarZelvaro("80012347\n", "0001", nullptr, nullptr), 0);

    // A settings file that cannot be written: every export says 0.
    std::filesystem::remove(cfg);
    std::filesystem::create_directory(cfg);
    EXPECT_EQ(b.Configurar("LOG_DIAS", "9"), 0);
    EXPECT_EQ(b.AmbienteEmision(2), 0);
    EXPECT_EQ(b.ConfigurarZelvaro("80012348", nullptr, nullptr, nullptr), 0);
}

// A folder that cannot be created or written is refused (0) and changes
// nothing: each refusal is followed by a Configurar that still stores in
// the old folder, in this process and in the next one (the folder kept for
// later processes stays the old one), and nothing is made where the
// refused folder points. The first row comes before anything started.
// Root writes through permission bits, so the folder that nobody may write
// is one of /proc; a folder without write permission counts only when not
// root. In a process of its own: nothing may have started before.
TEST(ApiProcesso, ConfigurarDirectorioRecusaPastaInutilizavel) {
    if (!teste_api::em_processo_proprio()) return;
    AmbienteApi a;
    ASSERT_EQ(a.zfw({"configurar", "directorio", a.base()}).saida, "1\n");
    const std::string cfg = a.base() + "/zelvaroframework.cfg";
    const std::string arquivo = a.casa() + "/arquivo";
    kit::escreve_arquivo(arquivo, "x");
    const std::string semEscrita = a.casa() + "/sem-escrita";
    std::filesystem::create_directory(semEscrita);
    std::filesystem::permissions(semEscrita, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    struct Caso {
        const char* nome;
        const char* pasta;
        bool soSemRoot;
    } casos[] = {
        {"a folder that cannot be created", "/proc/zfw/x", false},
        {"no folder", nullptr, false},
        {"an empty text", "", false},
        {"a path through a file", "/etc/passwd/x", false},
        {"a file", arquivo.c_str(), false},
        {"a folder nobody may write, root included", "/proc/self", false},
        {"a folder without write permission", semEscrita.c_str(), true},
    };
    ferramenta::Biblioteca b(ferramenta::Biblioteca::caminhoPadrao());
    ASSERT_TRUE(b.carregada()) << b.erro();
    int valor = 0;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        if (caso.soSemRoot && ::geteuid() == 0) continue;
        EXPECT_EQ(b.ConfigurarDirectorio(caso.pasta), 0);
        const std::string dias = std::to_string(++valor);
        EXPECT_EQ(b.Configurar("LOG_DIAS", dias.c_str()), 1);
        EXPECT_NE(kit::le_arquivo(cfg).find("LOG_DIAS=" + dias + "\r\n"), std::string::npos) << kit::le_arquivo(cfg);
    }
    EXPECT_FALSE(kit::existe("/proc/zfw"));
    EXPECT_EQ(kit::le_arquivo(arquivo), "x");
    EXPECT_TRUE(kit::lista(semEscrita).empty());
    // The next process, given no folder, starts in the old one.
    EXPECT_EQ(a.zfw({"configurar", "LOG_DIAS", "30"}).saida, "1\n");
    EXPECT_NE(kit::le_arquivo(cfg).find("LOG_DIAS=30\r\n"), std::string::npos) << kit::le_arquivo(cfg);
    EXPECT_FALSE(kit::existe(a.casa() + "/ZelvaroFWPY"));
}

// A caller's process killed at random moments while it issues, first
// with the service up, then with it unreachable: afterwards no number was
// handed out twice, every stored file still reads, and after the next
// start and a pending run every number up to the stored one is accounted
// for (accepted by the service, pending, or covered by a discard) and no
// document was accepted twice. ZFW_TESTE_QUEDAS_API kills per phase (100
// by default), each within ZFW_TESTE_QUEDA_MS milliseconds (300) of the
// start.
TEST(ApiQuedas, DISABLED_ProcessoMortoAoEmitir) {
    const int quedas = std::getenv("ZFW_TESTE_QUEDAS_API") ? std::atoi(std::getenv("ZFW_TESTE_QUEDAS_API")) : 100;
    const int janela = std::getenv("ZFW_TESTE_QUEDA_MS") ? std::atoi(std::getenv("ZFW_TESTE_QUEDA_MS")) : 300;
    AmbienteApi a;
    a.preparaBase();
    ASSERT_EQ(a.zfw(a.chamadasConfiguracao()).codigo, 0);
    const std::string doc = kit::caminho_fixture("envio/factura.json");
    std::mt19937 sorteio(20261213);
    std::uniform_int_distribution<int> espera(0, janela);
    auto mata_emitindo = [&] {
        for (int i = 0; i < quedas; ++i) {
            const char* argv[] = {ZFW_BINARIO_ZFW, "emitir", doc.c_str(), nullptr};
            pid_t pid = 0;
            posix_spawn_file_actions_t acoes;
            posix_spawn_file_actions_init(&acoes);
            posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
            ASSERT_EQ(posix_spawn(&pid, ZFW_BINARIO_ZFW, &acoes, nullptr, const_cast<char**>(argv), environ), 0);
            posix_spawn_file_actions_destroy(&acoes);
            ::usleep(static_cast<useconds_t>(espera(sorteio)) * 1000);
            ::kill(pid, SIGKILL);
            int estado = 0;
            ::waitpid(pid, &estado, 0);
        }
    };
    mata_emitindo();
    // The service unreachable: documents take the contingency road.
    kit::PortaRecusada recusada;
    ASSERT_EQ(a.zfw(a.chamadasConfiguracao({}, recusada.url(kit::CAMINHO_EMISSAO_FW))).codigo, 0);
    mata_emitindo();
    ASSERT_EQ(a.zfw(a.chamadasConfiguracao()).codigo, 0);

    // Every stored file still reads.
    for (const auto& linha : AmbienteApi::linhas(kit::le_arquivo(a.base() + "/zelvaroframework.cfg")))
        EXPECT_TRUE(linha.empty() || linha.find('=') != std::string::npos) << linha;
    EXPECT_NE(kit::le_arquivo(a.base() + "/configura.xml").find("</configura_uf>"), std::string::npos);
    for (const auto& n : a.arquivosPendentes()) EXPECT_FALSE(json_de(kit::le_arquivo(a.pendentes() + "/" + n)).is_discarded()) << n;

    // The next start covers what the killed processes left unsettled; its
    // pending runs send everything.
    for (int i = 0; i < 10 && !a.arquivosPendentes().empty(); ++i) a.zfw({"enviar-pendientes"});
    EXPECT_TRUE(a.arquivosPendentes().empty());

    // One more document, accepted: its number follows every other.
    auto e = a.zfw({"emitir", doc});
    auto r = json_de(AmbienteApi::linhas(e.saida).back());
    ASSERT_FALSE(r.is_discarded()) << e.saida;
    ASSERT_EQ(r["Encabezado"]["CodMensaje"], "100") << e.saida;
    const std::string ultimoCdc = r["ListadoDocumentos"][0]["NumCDC"];
    const int ultimo = std::stoi(ultimoCdc.substr(17, 7));

    // The service's ledger: what it accepted (DEs by number, and how often
    // each), and the numbers its accepted discards cover.
    std::map<int, std::set<std::string>> aceitosPorNumero;
    std::set<int> inutilizados;
    std::size_t aceitosDuasVezes = 0;
    for (const auto& [identidade, lancamento] : a.servico().livro()) {
        if (lancamento.processado == 0) continue;
        if (identidade.rfind("DE ", 0) == 0) {
            const std::string cdc = identidade.substr(3);
            aceitosPorNumero[std::stoi(cdc.substr(17, 7))].insert(cdc);
            if (lancamento.processado > 1) ++aceitosDuasVezes;
        } else if (identidade.rfind("inutilizacao ", 0) == 0) {
            auto faixa = json_de(identidade.substr(13));
            ASSERT_FALSE(faixa.is_discarded()) << identidade;
            for (int n = faixa["NumDocumentoInicial"].get<int>(); n <= faixa["NumDocumentoFinal"].get<int>(); ++n)
                inutilizados.insert(n);
        }
    }
    std::vector<int> semConta;
    for (int n = 1; n < ultimo; ++n)
        if (aceitosPorNumero.count(n) == 0 && inutilizados.count(n) == 0) semConta.push_back(n);
    for (const auto& [numero, cdcs] : aceitosPorNumero) EXPECT_EQ(cdcs.size(), 1u) << "number " << numero << " issued twice";
    EXPECT_TRUE(semConta.empty()) << semConta.size() << " numbers unaccounted for, the first " << semConta.front();
    EXPECT_EQ(aceitosDuasVezes, 0u);
    std::cout << quedas << " + " << quedas << " kills, " << (ultimo - 1) << " numbers, " << aceitosPorNumero.size()
              << " accepted, " << inutilizados.size() << " discarded, " << semConta.size() << " unaccounted for, "
              << aceitosDuasVezes << " accepted twice\n";
}

// A caller's program that ends while its threads are inside the exports,
// played by this program run again on the disabled test below. Four
// threads issue the document without pause, through the shared library as
// a caller loads it, and the main thread calls exit(0) after ZFW_SAIDA_MS
// milliseconds. This program links the HTTP library of the service's
// stand-in, which sets OpenSSL up (with its clean-up at exit) before the
// library is loaded: the library cannot be first here, as it is in most
// callers' processes.
constexpr const char* VAR_SAIDA_BASE = "ZFW_SAIDA_BASE";
constexpr const char* VAR_SAIDA_MS = "ZFW_SAIDA_MS";
constexpr const char* VAR_SAIDA_DOCUMENTO = "ZFW_SAIDA_DOCUMENTO";

TEST(ApiSaida, DISABLED_SaiComQuatroThreadsEmEmitir) {
    const char* base = std::getenv(VAR_SAIDA_BASE);
    const char* ms = std::getenv(VAR_SAIDA_MS);
    const char* documento = std::getenv(VAR_SAIDA_DOCUMENTO);
    ASSERT_TRUE(base != nullptr && ms != nullptr && documento != nullptr) << "run by ApiSaida tests only";
    ferramenta::Biblioteca b(ferramenta::Biblioteca::caminhoPadrao());
    ASSERT_TRUE(b.carregada()) << b.erro();
    ASSERT_EQ(b.ConfigurarDirectorio(base), 1);
    std::atomic<int> emitindo{0};
    for (int i = 0; i < 4; ++i) {
        std::thread([&b, &emitindo, documento] {
            ++emitindo;
            for (;;) b.Emitir(documento, nullptr);
        }).detach();
    }
    while (emitindo.load() < 4) std::this_thread::yield();
    ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    std::exit(0);
}

// A process that exits while four threads issue: with the service up and
// with it down (documents go to contingency), at a random instant from
// 100 to 1,500 ms after the start: it ends with status 0 and no sanitizer
// report. ZFW_TESTE_SAIDAS sets the exits of each case: 10 unless set, to
// keep CI short (ZFW_TESTE_SAIDAS=30 for the full count).
TEST(ApiSaida, SairComThreadsEmEmitirNaoQuebra) {
    const char* pedido = std::getenv("ZFW_TESTE_SAIDAS");
    const int vezes = pedido != nullptr && std::atoi(pedido) > 0 ? std::atoi(pedido) : 10;
    std::random_device semente;
    const unsigned s = semente();
    std::mt19937 sorteio(s);
    SCOPED_TRACE("seed " + std::to_string(s));
    std::uniform_int_distribution<int> atraso(100, 1500);
    for (const bool servicoFora : {false, true}) {
        const char* caso = servicoFora ? "service down" : "service up";
        SCOPED_TRACE(caso);
        AmbienteApi a;
        a.preparaBase();
        kit::PortaRecusada recusada;
        std::optional<std::string> emissao;
        if (servicoFora) emissao = recusada.url(kit::CAMINHO_EMISSAO_FW);
        ASSERT_EQ(a.zfw(a.chamadasConfiguracao({{"LOG_NIVEL", "1"}}, emissao)).codigo, 0);
        const std::string documento = kit::caminho_fixture("envio/factura.json");
        int quedas = 0, relatorios = 0;
        for (int i = 0; i < vezes; ++i) {
            const int ms = atraso(sorteio);
            SCOPED_TRACE("run " + std::to_string(i) + ", exit after " + std::to_string(ms) + " ms");
            const kit::Termino fim = kit::executa_este_programa(
                "ApiSaida.DISABLED_SaiComQuatroThreadsEmEmitir",
                {{VAR_SAIDA_BASE, a.base()}, {VAR_SAIDA_MS, std::to_string(ms)}, {VAR_SAIDA_DOCUMENTO, documento}});
            EXPECT_TRUE(fim.limpo()) << fim.descricao();
            EXPECT_FALSE(fim.relatorioSanitizador()) << fim.descricao();
            quedas += fim.limpo() ? 0 : 1;
            relatorios += fim.relatorioSanitizador() ? 1 : 0;
        }
        std::cout << "[ figures  ] " << caso << ": " << quedas << " of " << vezes << " exits failed, " << relatorios
                  << " with a sanitizer report\n";
    }
}

}  // namespace
