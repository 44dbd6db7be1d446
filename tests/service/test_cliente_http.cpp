#include "service/cliente_http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/configuracao.h"
#include "kit/base.h"
#include "kit/servico_local.h"

namespace {

struct Troca {
    int resultado = 0;
    std::optional<std::string> resposta;
    std::uint32_t tamanho = 99;
    std::uint32_t codigo = 12345;
};

ClienteHttpJson cliente_para(const std::string& url, bool comCA = true) {
    ClienteHttpJson c(url);
    if (comCA) c.defineArquivoCA(kit::ServicoLocal::arquivoCA());
    return c;
}

Troca post(ClienteHttpJson& c, std::string_view corpo) {
    Troca t;
    t.resultado = c.enviaPost(corpo, t.resposta, t.tamanho, t.codigo);
    return t;
}

TEST(ClienteHttpJson, PostChegaByteAByteComOsCabecalhos) {
    kit::ServicoLocal servico;
    servico.programa("/eco", kit::RespostaRoteirizada::json(R"({"a":1})"));
    ClienteHttpJson c = cliente_para(servico.url("/eco"));
    c.defineCabecalhoExtra("Authorization: abc.def");
    const std::string corpo = "[{\"x\":\"\xc3\xa1\\n\"}]";
    Troca t = post(c, corpo);
    ASSERT_EQ(t.resultado, 0);
    EXPECT_EQ(t.codigo, 0u);
    EXPECT_EQ(t.resposta, std::optional<std::string>(R"({"a":1})"));
    EXPECT_EQ(t.tamanho, 7u);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].metodo, "POST");
    EXPECT_EQ(r[0].caminho, "/eco");
    EXPECT_EQ(r[0].corpo, corpo);
    EXPECT_EQ(r[0].cabecalho("Accept"), "application/json");
    EXPECT_EQ(r[0].cabecalho("Content-Type"), "application/json");
    EXPECT_EQ(r[0].cabecalho("Authorization"), "abc.def");
}

TEST(ClienteHttpJson, PostSemCorpoEnviaCorpoVazio) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/x"));
    Troca t = post(c, "");
    ASSERT_EQ(t.resultado, 0);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].corpo, "");
    EXPECT_EQ(r[0].cabecalho("Content-Length"), "0");
}

// Answers that complete a transfer are a success whatever their status;
// the bytes come back as they were sent.
TEST(ClienteHttpJson, RespostasCompletasSaoEntregues) {
    struct Caso {
        const char* nome;
        kit::RespostaRoteirizada resposta;
        std::optional<std::string> esperado;
        long status;
    };
    const std::string html = kit::RespostaRoteirizada::html().corpo;
    const Caso casos[] = {
        {"500 com corpo", kit::RespostaRoteirizada::json(R"({"erro":"interno"})", 500), R"({"erro":"interno"})", 500},
        {"pagina HTML", kit::RespostaRoteirizada::html(502), html, 502},
        {"corpo vazio", kit::RespostaRoteirizada::vazia(), std::nullopt, 200},
        {"nao JSON truncado", kit::RespostaRoteirizada::json(R"({"Encabezado": {"Cod)"), R"({"Encabezado": {"Cod)", 200},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        kit::ServicoLocal servico;
        servico.programa("/r", caso.resposta);
        ClienteHttpJson c = cliente_para(servico.url("/r"));
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, 0);
        EXPECT_EQ(t.resposta, caso.esperado);
        EXPECT_EQ(t.tamanho, caso.esperado ? caso.esperado->size() : 0u);
        EXPECT_EQ(c.statusHttp(), caso.status);
    }
}

TEST(ClienteHttpJson, ServidorMudoTentaUmaConexaoPorTentativa) {
    kit::ServicoLocal servico;
    servico.programa("/mudo", kit::RespostaRoteirizada::pendura());
    ClienteHttpJson c = cliente_para(servico.url("/mudo"));
    c.defineTempos(2, 2);
    c.defineTentativas(3);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 28u);
    EXPECT_EQ(t.tamanho, 0u);
    EXPECT_FALSE(t.resposta);
    EXPECT_EQ(c.transferencias(), 3);
    EXPECT_EQ(servico.quantidade(), 3u);
}

TEST(ClienteHttpJson, ConexaoRecusadaNaoRepete) {
    kit::PortaRecusada recusada;
    ClienteHttpJson c = cliente_para(recusada.url("/x"));
    c.defineTentativas(3);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 7u);
    EXPECT_EQ(c.transferencias(), 1);
    EXPECT_FALSE(t.resposta);
}

TEST(ClienteHttpJson, ConexaoFechadaNoMeioEhFalha) {
    kit::ServicoLocal servico;
    servico.programa("/meio", kit::RespostaRoteirizada::fechaNoMeio(std::string(4000, 'x')));
    ClienteHttpJson c = cliente_para(servico.url("/meio"));
    c.defineTentativas(2);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 18u);  // partial file: not retried
    EXPECT_FALSE(t.resposta);
    EXPECT_EQ(c.transferencias(), 1);
}

// A connection this thread reused from a query dies after the POST went
// out, before a byte of the answer: libcurl sends a plain request again on
// a new connection, but never one sent once, which fails instead. The next
// request sent once on the thread, a large one, goes out whole.
TEST(ClienteHttpJson, EnvioUnicoNaoSaiDuasVezes) {
    struct Caso {
        const char* nome;
        bool unico;
        std::size_t posts;  // POSTs the stand-in received
        int resultado;
    };
    const Caso casos[] = {
        {"reenviado pela biblioteca", false, 2, 0},
        {"enviado uma vez", true, 1, -1},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        kit::ServicoLocal servico;
        servico.programa("/doc", {kit::RespostaRoteirizada::derruba(), kit::RespostaRoteirizada::json(R"({"ok":1})")});
        ClienteHttpJson consulta = cliente_para(servico.url("/consulta"));
        Troca q;
        ASSERT_EQ(consulta.enviaGetConsulta("", q.resposta, q.tamanho, q.codigo), 0);
        ClienteHttpJson c = cliente_para(servico.url("/doc"));
        c.defineEnvioUnico(caso.unico);
        Troca t = post(c, "[{}]");
        EXPECT_EQ(t.resultado, caso.resultado);
        EXPECT_EQ(c.transferencias(), 1);
        std::size_t posts = 0;
        for (const auto& r : servico.requisicoes()) posts += r.metodo == "POST" ? 1 : 0;
        EXPECT_EQ(posts, caso.posts);
    }
    kit::ServicoLocal servico;
    std::string grande(300000, 'x');
    for (std::size_t i = 0; i < grande.size(); i += 7) grande[i] = static_cast<char>('a' + i % 26);
    ClienteHttpJson c = cliente_para(servico.url("/eco"));
    c.defineEnvioUnico(true);
    Troca t = post(c, grande);
    ASSERT_EQ(t.resultado, 0);
    const auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].corpo == grande);
    EXPECT_EQ(r[0].cabecalho("Content-Length"), std::to_string(grande.size()));
}

// A request of documents after its connection sat idle past the
// service's idle close goes out on a new connection, however the service
// closed the old one: with close_notify (which a peek at the socket takes
// for data, so the connection looks alive), a bare FIN or a reset. It is
// answered and arrives once. Requests back to back keep their connection.
TEST(ClienteHttpJson, EnvioUnicoDepoisDePausaUsaConexaoNova) {
    using F = kit::ServicoLocal::Fechamento;
    const std::pair<const char*, F> casos[] = {{"close_notify", F::CloseNotify}, {"FIN", F::Fin}, {"reset", F::Rst}};
    for (const auto& [nome, fechamento] : casos) {
        SCOPED_TRACE(nome);
        kit::ServicoLocal::Opcoes opcoes;
        opcoes.ociosoSegundos = 1;
        opcoes.fechamento = fechamento;
        kit::ServicoLocal servico(opcoes);
        ClienteHttpJson c = cliente_para(servico.url("/doc"));
        c.defineEnvioUnico(true);
        ASSERT_EQ(post(c, "[{\"n\":1}]").resultado, 0);
        ASSERT_EQ(post(c, "[{\"n\":2}]").resultado, 0);
        EXPECT_EQ(servico.ofertasAlpn().size(), 1u) << "requests back to back share one connection";

        // Past the service's idle close.
        if (fechamento == F::CloseNotify) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        } else {
            for (int i = 0; i < 500 && (servico.fechadasOciosas() == 0 || servico.conexoesAbertas() > 0); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(servico.fechadasOciosas(), 1u);
            ASSERT_EQ(servico.conexoesAbertas(), 0u);
        }
        const Troca t = post(c, "[{\"n\":3}]");
        EXPECT_EQ(t.resultado, 0);
        EXPECT_EQ(c.transferencias(), 1);
        std::vector<std::string> corpos;
        for (const auto& r : servico.requisicoes()) corpos.push_back(r.corpo);
        EXPECT_EQ(corpos, (std::vector<std::string>{"[{\"n\":1}]", "[{\"n\":2}]", "[{\"n\":3}]"}));
        EXPECT_EQ(servico.ofertasAlpn().size(), 2u);
    }
}

// A body past the size where libcurl would ask "Expect: 100-continue"
// goes out without that header: a service that answers 417 to it gets the
// body at once, and so does one that never answers 100.
TEST(ClienteHttpJson, CorpoGrandeSaiSemExpect) {
    kit::ServicoLocal::Opcoes opcoes;
    opcoes.recusaExpect = true;
    kit::ServicoLocal servico(opcoes);
    const std::string grande = "[\"" + std::string(1536 * 1024, 'x') + "\"]";
    for (const bool unico : {true, false}) {
        SCOPED_TRACE(unico ? "envio unico" : "envio comum");
        ClienteHttpJson c = cliente_para(servico.url("/doc"));
        c.defineEnvioUnico(unico);
        const Troca t = post(c, grande);
        EXPECT_EQ(t.resultado, 0);
        EXPECT_EQ(c.statusHttp(), 200);
    }
    const auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& q : r) {
        EXPECT_TRUE(q.corpo == grande);
        EXPECT_EQ(q.cabecalho("Expect"), std::nullopt);
    }
}

// The client speaks HTTP/1.1 only: it offers no other protocol in the
// handshake, so a service that would take HTTP/2 answers over HTTP/1.1
// (and an HTTP/2 stream the service refuses never arises).
TEST(ClienteHttpJson, FalaSoHttp11) {
    kit::ServicoLocal::Opcoes opcoes;
    opcoes.ofereceH2 = true;
    kit::ServicoLocal servico(opcoes);
    ClienteHttpJson c = cliente_para(servico.url("/doc"));
    c.defineEnvioUnico(true);
    EXPECT_EQ(post(c, "[{}]").resultado, 0);
    ClienteHttpJson q = cliente_para(servico.url("/consulta"));
    Troca t;
    EXPECT_EQ(q.enviaGetConsulta("?a=1", t.resposta, t.tamanho, t.codigo), 0);
    EXPECT_EQ(servico.quantidade(), 2u);
    for (const auto& oferta : servico.ofertasAlpn()) EXPECT_EQ(oferta, std::vector<std::string>{"http/1.1"});
}

// Bytes of an attempt that timed out never join the next attempt's reply.
TEST(ClienteHttpJson, TentativaQueExpirouNaoDeixaBytes) {
    kit::ServicoLocal servico;
    servico.programa("/lento", {kit::RespostaRoteirizada::pendura(), kit::RespostaRoteirizada::json("{\"ok\":2}")});
    ClienteHttpJson c = cliente_para(servico.url("/lento"));
    c.defineTempos(2, 2);
    c.defineTentativas(2);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, 0);
    EXPECT_EQ(t.resposta, std::optional<std::string>("{\"ok\":2}"));
    EXPECT_EQ(c.transferencias(), 2);
}

TEST(ClienteHttpJson, CertificadoVerificado) {
    {
        SCOPED_TRACE("CA de teste desconhecida: recusado");
        kit::ServicoLocal servico;
        ClienteHttpJson c = cliente_para(servico.url("/x"), false);
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, -1);
        EXPECT_EQ(t.codigo, 60u);
        EXPECT_EQ(servico.quantidade(), 0u);
    }
    {
        SCOPED_TRACE("CA de teste na configuracao: aceito");
        kit::ServicoLocal servico;
        ClienteHttpJson c = cliente_para(servico.url("/x"), true);
        EXPECT_EQ(post(c, "{}").resultado, 0);
    }
    {
        SCOPED_TRACE("autoassinado: recusado mesmo com a CA");
        kit::ServicoLocal servico({.autoassinado = true});
        ClienteHttpJson c = cliente_para(servico.url("/x"), true);
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, -1);
        EXPECT_EQ(t.codigo, 60u);
    }
    {
        SCOPED_TRACE("nome do host diferente do certificado: recusado");
        kit::ServicoLocal servico;
        ClienteHttpJson c = cliente_para("https://127.0.0.2:" + std::to_string(servico.porta()) + "/x", true);
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, -1);
    }
}

// New connections share the trusted certificates loaded once; a change of
// the extra CA file is read at the next new connection. Each step talks to
// a new stand-in, so each makes a new connection.
TEST(ClienteHttpJson, CertificadosConfiaveisCarregadosUmaVezPorVersao) {
    kit::PastaTemporaria pasta;
    const std::string arquivo = pasta / "ca.pem";
    std::ifstream origem(kit::ServicoLocal::arquivoCA(), std::ios::binary);
    std::ostringstream pem;
    pem << origem.rdbuf();
    const auto grava = [&arquivo](const std::string& texto) { std::ofstream(arquivo, std::ios::binary | std::ios::trunc) << texto; };
    grava(pem.str());
    struct Passo {
        const char* caso;
        std::optional<std::string> novoTexto;
        int resultado;
        std::uint64_t cargas;
    };
    const Passo passos[] = {
        {"primeira conexao: carrega", std::nullopt, 0, 1},
        {"outra conexao, arquivo igual: nada carregado", std::nullopt, 0, 0},
        {"arquivo reescrito: carregado de novo", pem.str() + "\n", 0, 1},
        {"arquivo sem certificado: recusado", std::string("nada"), -1, 0},
    };
    for (const Passo& p : passos) {
        SCOPED_TRACE(p.caso);
        if (p.novoTexto) grava(*p.novoTexto);
        kit::ServicoLocal servico;
        ClienteHttpJson c(servico.url("/x"));
        c.defineArquivoCA(arquivo);
        const std::uint64_t antes = cargas_confianca_http();
        Troca t = post(c, "{}");
        EXPECT_EQ(t.resultado, p.resultado);
        EXPECT_EQ(cargas_confianca_http() - antes, p.cargas);
        EXPECT_EQ(servico.quantidade(), p.resultado == 0 ? 1u : 0u);
    }
}

TEST(ClienteHttpJson, ConsultaMontadaPorRequisicao) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/aconsulta.aspx"));
    const std::string endereco = c.url();
    for (int i = 0; i < 2; ++i) {
        Troca t;
        EXPECT_EQ(c.enviaGetConsulta("?a=1&b=x%20y", t.resposta, t.tamanho, t.codigo), 0);
    }
    EXPECT_EQ(c.url(), endereco);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& g : r) {
        EXPECT_EQ(g.metodo, "GET");
        EXPECT_EQ(g.consulta, "a=1&b=x%20y");
        EXPECT_EQ(g.corpo, "");
    }
}

TEST(ClienteHttpJson, GetComCorpo) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/q"));
    Troca t;
    EXPECT_EQ(c.enviaGetComCorpo("{\"TipoDocumentoInterno\":1}", t.resposta, t.tamanho, t.codigo), 0);
    EXPECT_EQ(c.enviaGetComCorpo("", t.resposta, t.tamanho, t.codigo), 0);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].metodo, "GET");
    EXPECT_EQ(r[0].corpo, "{\"TipoDocumentoInterno\":1}");
    EXPECT_EQ(r[1].metodo, "GET");
    EXPECT_EQ(r[1].corpo, "");
    EXPECT_EQ(r[1].cabecalho("Content-Length").value_or("0"), "0");
}

TEST(ClienteHttpJson, CabecalhoComQuebraDeLinhaRecusado) {
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para(servico.url("/x"));
    c.defineCabecalhoExtra("Authorization: a\r\nX-Injetado: 1");
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(servico.quantidade(), 0u);
}

TEST(ClienteHttpJson, SemEnderecoFalhaSemTransferencia) {
    ClienteHttpJson c("");
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 12345u);
    EXPECT_EQ(t.tamanho, 0u);
}

// A loopback port that listens: a connection made to it waits in its
// queue, so after a call returns one can tell whether it connected.
class PortaOuvinte {
public:
    PortaOuvinte() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        const bool ok = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        ::listen(socket_, 16) == 0 && ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n) == 0 &&
                        ::fcntl(socket_, F_SETFL, O_NONBLOCK) == 0;
        if (!ok) throw std::runtime_error("porta ouvinte");
        porta_ = ntohs(a.sin_port);
    }
    ~PortaOuvinte() { ::close(socket_); }
    int porta() const { return porta_; }
    bool recebeuConexao() const { return leConexao().has_value(); }
    // The bytes of the first waiting connection, once its peer has closed.
    std::optional<std::string> leConexao() const {
        const int c = ::accept(socket_, nullptr, nullptr);
        if (c < 0) return std::nullopt;
        ::fcntl(c, F_SETFL, 0);
        std::string bytes;
        char buf[4096];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
        ::close(c);
        return bytes;
    }

private:
    int socket_ = -1;
    int porta_ = 0;
};

// Only https:// addresses are used: for any other no connection is made
// by any of the three requests, and the refusal is logged.
TEST(ClienteHttpJson, SoEnderecoHttpsEhUsado) {
    kit::LogCapturado log;
    PortaOuvinte ouvinte;
    const std::string destino = "127.0.0.1:" + std::to_string(ouvinte.porta()) + "/aemision.aspx";
    for (const std::string& url : {"http://" + destino, "HTTP://" + destino, "ftp://" + destino, destino, " https://" + destino,
                                   "httpsx://" + destino}) {
        for (int metodo = 0; metodo < 3; ++metodo) {
            SCOPED_TRACE(url + " metodo " + std::to_string(metodo));
            ClienteHttpJson c = cliente_para(url);
            c.defineCabecalhoExtra("Authorization: segredo");
            Troca t;
            if (metodo == 0) t.resultado = c.enviaPost("{}", t.resposta, t.tamanho, t.codigo);
            if (metodo == 1) t.resultado = c.enviaGetComCorpo("{}", t.resposta, t.tamanho, t.codigo);
            if (metodo == 2) t.resultado = c.enviaGetConsulta("?a=1", t.resposta, t.tamanho, t.codigo);
            EXPECT_EQ(t.resultado, -1);
            EXPECT_EQ(t.codigo, 12345u);
            EXPECT_EQ(t.tamanho, 0u);
            EXPECT_FALSE(t.resposta);
            EXPECT_EQ(c.transferencias(), 0);
            EXPECT_FALSE(ouvinte.recebeuConexao());
        }
    }
    EXPECT_NE(log.novos().find("ClienteHttpJson - endereco sem https recusado"), std::string::npos);
    kit::ServicoLocal servico;
    ClienteHttpJson c = cliente_para("HTTPS://127.0.0.1:" + std::to_string(servico.porta()) + "/x");
    EXPECT_EQ(post(c, "{}").resultado, 0) << "the scheme's case does not matter";
}

// Through a proxy the service is reached in a tunnel: the proxy sees the
// CONNECT request, never the token line.
TEST(ClienteHttpJson, TokenNaoVaiAoProxy) {
    PortaOuvinte proxy;
    ClienteHttpJson c = cliente_para("https://127.0.0.1:9/aemision.aspx");
    c.defineProxy("127.0.0.1", proxy.porta(), std::nullopt, std::nullopt, std::nullopt);
    c.defineCabecalhoExtra("Authorization: segredo-do-token");
    c.defineTempos(1, 1);
    EXPECT_EQ(post(c, "{\"doc\": 1}").resultado, -1);
    // The client gave up and closed: what it sent waits in the queue.
    const std::optional<std::string> enviado = proxy.leConexao();
    ASSERT_TRUE(enviado);
    EXPECT_EQ(enviado->rfind("CONNECT 127.0.0.1:9 ", 0), 0u) << *enviado;
    EXPECT_EQ(enviado->find("segredo"), std::string::npos);
    EXPECT_EQ(enviado->find("doc"), std::string::npos);
}

// A reply over the limit is not read on: the request fails whether the
// length was announced or the body came in chunks; a reply of exactly the
// limit is whole.
TEST(ClienteHttpJson, RespostaAlemDoLimite) {
    constexpr std::size_t LIMITE = ClienteHttpJson::TAMANHO_MAXIMO_RESPOSTA;
    static_assert(LIMITE == 16u * 1024u * 1024u);
    struct Caso {
        const char* nome;
        std::size_t tamanho;
        bool anunciada;
        int resultado;
    };
    const Caso casos[] = {
        {"anunciada acima", LIMITE + 1, true, -1},
        {"em pedacos acima", LIMITE + 1, false, -1},
        {"anunciada no limite", LIMITE, true, 0},
        {"em pedacos no limite", LIMITE, false, 0},
    };
    kit::ServicoLocal servico;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        servico.programa(kit::CAMINHO_EMISSAO, kit::RespostaRoteirizada::excessiva(caso.tamanho, caso.anunciada));
        ClienteHttpJson c = cliente_para(servico.url(kit::CAMINHO_EMISSAO));
        c.defineTentativas(2);
        Troca t = post(c, "[{}]");
        EXPECT_EQ(t.resultado, caso.resultado);
        EXPECT_EQ(c.respostaExcessiva(), caso.resultado != 0);
        EXPECT_EQ(c.transferencias(), 1);
        if (caso.resultado == 0) {
            ASSERT_TRUE(t.resposta);
            EXPECT_EQ(t.resposta->size(), LIMITE);
        } else {
            EXPECT_FALSE(t.resposta);
            EXPECT_EQ(t.tamanho, 0u);
            EXPECT_TRUE(t.codigo == 63u || t.codigo == 23u) << t.codigo;
        }
    }
}

// A slow answer within the time-out is an answer; one whose body never
// comes after the headers is a time-out.
TEST(ClienteHttpJson, LentaOuParadaDepoisDosCabecalhos) {
    kit::ServicoLocal servico;
    servico.programa("/lenta", kit::RespostaRoteirizada::lenta(std::chrono::milliseconds(300)));
    servico.programa("/parada", kit::RespostaRoteirizada::penduraDepoisDosCabecalhos());
    ClienteHttpJson lenta = cliente_para(servico.url("/lenta"));
    lenta.defineTempos(2, 2);
    Troca t = post(lenta, "{}");
    EXPECT_EQ(t.resultado, 0);
    EXPECT_TRUE(t.resposta);
    ClienteHttpJson parada = cliente_para(servico.url("/parada"));
    parada.defineTempos(1, 1);
    t = post(parada, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 28u);
    EXPECT_FALSE(t.resposta);
}

TEST(ConfiguracaoProxy, EnderecoComposto) {
    struct Caso {
        const char* texto;
        bool ativo;
        const char* proxyUrl;
    };
    const Caso casos[] = {
        {"HOST=proxy.local\r\nPORTA=3128\r\n", true, "http://proxy.local:3128"},
        {"DOMINIO=dominio.local\r\n", true, "http://dominio.local"},
        {"DOMINIO=dominio.local\r\nPORTA=8080\r\n", true, "http://dominio.local:8080"},
        {"HOST=h\r\nDOMINIO=d\r\n", true, "http://h"},
        {"PORTA=8080\r\nUSUARIO=u\r\n", false, ""},
        {"PORTA=abc\r\nHOST=h\r\n", true, "http://h"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.texto);
        ConfiguracaoProxy proxy;
        EXPECT_EQ(proxy.carrega(caso.texto), 0);
        EXPECT_EQ(proxy.ativo(), caso.ativo);
        ClienteHttpJson c("https://x");
        if (proxy.ativo()) c.aplicaProxy(proxy);
        EXPECT_EQ(c.proxyUrl(), caso.proxyUrl);
    }
    ClienteHttpJson c("https://x");
    c.defineProxy(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(c.proxyUrl(), "http");
}

TEST(ConfiguracaoProxy, SecaoLidaDaConfiguracao) {
    Configuracao c;
    c.carregaTexto("AMBIENTE=2\r\nPROXY.HOST=p.local\r\nOUTRO.HOST=nao\r\nPROXY.USUARIO=u\r\nPROXY.PORTA=8080\r\n");
    auto texto = texto_proxy(c);
    ASSERT_TRUE(texto);
    EXPECT_EQ(*texto, "HOST=p.local\r\nUSUARIO=u\r\nPORTA=8080\r\n");
    ConfiguracaoProxy proxy;
    proxy.carrega(texto->c_str());
    EXPECT_TRUE(proxy.ativo());
    EXPECT_EQ(proxy.usuario(), "u");
    EXPECT_FALSE(proxy.senha());
    Configuracao vazia;
    vazia.carregaTexto("AMBIENTE=2\r\n");
    EXPECT_FALSE(texto_proxy(vazia));
}

// Through a proxy that is not there the request fails as a refused
// connection: the proxy address is used, not the service's.
TEST(ConfiguracaoProxy, RequisicaoVaiAoProxy) {
    kit::ServicoLocal servico;
    kit::PortaRecusada recusada;
    ClienteHttpJson c = cliente_para(servico.url("/x"));
    c.defineProxy("127.0.0.1", recusada.porta(), std::string("u"), std::nullopt, std::nullopt);
    Troca t = post(c, "{}");
    EXPECT_EQ(t.resultado, -1);
    EXPECT_EQ(t.codigo, 7u);
    EXPECT_EQ(servico.quantidade(), 0u);
}

}  // namespace
