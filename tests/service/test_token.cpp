/*
 * Tests how the service obtains and keeps its access token. The helpers decode base64url, split a
 * compact JWS on its dots and recompute HMAC-SHA256 with OpenSSL, so signatures are checked
 * independently of the code under test. The free tests pin jws_hs256 to a published vector and fix
 * the subject's zero padding. The fixture tests follow one fetch from the signed request, through
 * the enciphered entries kept in the configuration, to the rules that decide whether a stored
 * token is still usable. They also cover the wait after a failure and the one request that is
 * shared by callers arriving while it is in flight.
 */
#include "service/token.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ambiente_servico.h"
#include "kit/bloqueio.h"
#include "core/cripto.h"
#include "manager/gerente_documentos.h"
#include "service/enderecos.h"

namespace {

// Maps the URL-safe alphabet back to the standard one and pads to a multiple of four before
// decoding, so a 22-character segment gets two '='. A decode failure yields a marker text, so the
// comparison fails instead of dereferencing an empty optional.
std::string de_base64url(std::string t) {
    std::replace(t.begin(), t.end(), '-', '+');
    std::replace(t.begin(), t.end(), '_', '/');
    while (t.size() % 4 != 0) t += '=';
    auto d = base64_decodifica(t);
    return d ? *d : std::string("<invalido>");
}

// Splits on every dot and keeps empty pieces, so "a..b" gives three parts and a text without dots
// gives one.
std::vector<std::string> partes(const std::string& jws) {
    std::vector<std::string> p;
    std::size_t inicio = 0;
    for (;;) {
        auto ponto = jws.find('.', inicio);
        // On the last piece ponto is npos, and substr clamps the length npos - inicio to the rest
        // of the string.
        p.push_back(jws.substr(inicio, ponto - inicio));
        if (ponto == std::string::npos) break;
        inicio = ponto + 1;
    }
    return p;
}

// Returns the raw MAC bytes, n of them (32 for SHA-256), to compare with the decoded third
// segment.
std::string hmac_sha256(const std::string& chave, const std::string& dados) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), chave.data(), static_cast<int>(chave.size()), reinterpret_cast<const unsigned char*>(dados.data()),
         dados.size(), mac, &n);
    return std::string(reinterpret_cast<const char*>(mac), n);
}

// RFC 7515, appendix A.1: the HS256 example, byte for byte.
TEST(Jws, ExemploHs256DaRfc7515) {
    // The CR LF and spaces must stay exactly as written, because the expected output encodes these
    // bytes, not a reformatted JSON.
    const std::string cabecalho = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
    const std::string carga = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
    const std::string chave =
        de_base64url("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    // The header and payload are encoded as given, not parsed and serialised again; otherwise this
    // byte-exact expectation could not hold.
    EXPECT_EQ(jws_hs256(cabecalho, carga, chave),
              "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
              ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
              ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(Jws, SujeitoPreenchidoComZeros) {
    // The first value is padded to 8 digits and the second to 10, joined by a hyphen: "1234567"
    // becomes "01234567" and "42" becomes "0000000042".
    EXPECT_EQ(sujeito_token("1234567", "42"), "01234567-0000000042");
    EXPECT_EQ(sujeito_token("", ""), "00000000-0000000000");
    // Longer values are kept whole, never cut.
    EXPECT_EQ(sujeito_token("123456789", "12345678901"), "123456789-12345678901");
}

using Token = teste::AmbienteServico;

TEST_F(Token, PedidoAssinadoComAsDeclaracoes) {
    // The fake clock fixes "iat" at 1700000000 so the claims can be compared exactly.
    kit::RelogioFalso relogio(1700000000);
    configuraCredenciais();
    ASSERT_EQ(Autentica::buscaToken(), 1);
    auto r = servico.requisicoes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].metodo, "POST");
    EXPECT_EQ(r[0].caminho, kit::CAMINHO_TOKEN);
    auto corpo = nlohmann::json::parse(r[0].corpo);
    // Rebuilding the body from the parsed token checks the raw text, including the space after the
    // colon, not just equal JSON.
    ASSERT_EQ(r[0].corpo, "{\"token\": \"" + corpo["token"].get<std::string>() + "\"}");
    auto p = partes(corpo["token"].get<std::string>());
    ASSERT_EQ(p.size(), 3u);
    auto cabecalho = nlohmann::json::parse(de_base64url(p[0]));
    EXPECT_EQ(cabecalho, nlohmann::json({{"typ", "JWT"}, {"alg", "HS256"}}));
    auto claims = nlohmann::json::parse(de_base64url(p[1]));
    EXPECT_EQ(claims["iat"], 1700000000);
    // Only the difference is asserted: the token is asked for with a lifetime of 600 seconds.
    EXPECT_EQ(claims["exp"].get<long>() - claims["iat"].get<long>(), 600);
    EXPECT_EQ(claims["sub"], "01234567-0000000042");
    EXPECT_EQ(claims["partnerKey"], "parceiro-secreto");
    // The signature covers the two base64url segments joined by a dot and uses the access key,
    // while the partner key travels only as a claim.
    EXPECT_EQ(de_base64url(p[2]), hmac_sha256("chave-de-acesso-secreta", p[0] + "." + p[1]));
}

TEST_F(Token, RespostaBoaGravaTokensCifrados) {
    configuraCredenciais();
    // With AMBIENTE set to "1" the entry names end in ...421, where the other tests, left at the
    // default, see ...422.
    configuracaoGlobal().gravaValor("AMBIENTE", "1");
    servico.programa(kit::CAMINHO_TOKEN, kit::RespostaRoteirizada::json(R"({"accessToken": "A-tok.en_1", "refreshToken": "R-tok"})"));
    ASSERT_EQ(Autentica::buscaToken(), 1);
    const std::string arquivo = arquivoConfiguracao();
    // On disk only the CRYPTO.-prefixed names appear, and neither token's text does.
    EXPECT_NE(arquivo.find("CRYPTO.ZELVARO_AUTH.AT1234567421="), std::string::npos) << arquivo;
    EXPECT_NE(arquivo.find("CRYPTO.ZELVARO_AUTH.RT1234567421="), std::string::npos) << arquivo;
    EXPECT_EQ(arquivo.find("A-tok.en_1"), std::string::npos);
    EXPECT_EQ(arquivo.find("R-tok"), std::string::npos);
    // Reading the name without the prefix yields the deciphered value.
    EXPECT_EQ(configuracaoGlobal().pegaValor("ZELVARO_AUTH.AT1234567421"), "A-tok.en_1");
    EXPECT_EQ(configuracaoGlobal().pegaValor("ZELVARO_AUTH.RT1234567421"), "R-tok");
    EXPECT_EQ(token_acesso_atual(configuracaoGlobal()), "A-tok.en_1");
    EXPECT_TRUE(token_utilizavel(configuracaoGlobal()));
    // None of the four secrets may reach the log, neither the tokens received nor the credentials
    // sent.
    const std::string registros = log.novos();
    EXPECT_EQ(registros.find("A-tok.en_1"), std::string::npos);
    EXPECT_EQ(registros.find("R-tok"), std::string::npos);
    EXPECT_EQ(registros.find("parceiro-secreto"), std::string::npos);
    EXPECT_EQ(registros.find("chave-de-acesso-secreta"), std::string::npos);
}

TEST_F(Token, EntradaSimplesAntigaLidaEDepoisSubstituida) {
    configuraCredenciais();
    // A plain entry with no CRYPTO. prefix is still read as the current token.
    configuracaoGlobal().gravaValor("ZELVARO_AUTH.AT1234567422", "antigo");
    EXPECT_EQ(token_acesso_atual(configuracaoGlobal()), "antigo");
    EXPECT_TRUE(token_utilizavel(configuracaoGlobal()));
    ASSERT_EQ(Autentica::buscaToken(), 1);
    EXPECT_EQ(token_acesso_atual(configuracaoGlobal()), kit::TOKEN_ACESSO_PADRAO);
    // After a successful fetch the plain entry is gone both from memory (index -1) and from the
    // saved file.
    EXPECT_EQ(configuracaoGlobal().buscaIndice("ZELVARO_AUTH.AT1234567422", false), -1);
    EXPECT_EQ(arquivoConfiguracao().find("ZELVARO_AUTH.AT1234567422=antigo"), std::string::npos);
}

TEST_F(Token, RespostasRuinsNaoMudamNada) {
    struct Caso {
        const char* nome;
        kit::RespostaRoteirizada resposta;
    };
    // Every case must return 0, leave the saved file byte for byte as it was and keep "velho" as
    // the current token.
    const Caso casos[] = {
        {"sem refreshToken", kit::RespostaRoteirizada::json(R"({"accessToken": "A"})")},
        {"401 JSON", kit::RespostaRoteirizada::json(R"({"error": "unauthorized"})", 401)},
        {"vazia", kit::RespostaRoteirizada::vazia()},
        {"CR LF no token", kit::RespostaRoteirizada::json(R"({"accessToken": "A\r\nX-Injetado: 1", "refreshToken": "R"})")},
        {"token vazio", kit::RespostaRoteirizada::json(R"({"accessToken": "", "refreshToken": "R"})")},
        {"tipo errado", kit::RespostaRoteirizada::json(R"({"accessToken": 5, "refreshToken": "R"})")},
        {"HTML", kit::RespostaRoteirizada::html()},
        {"truncada", kit::RespostaRoteirizada::json(R"({"accessToken": "A", "refr)")},
        {"fechada no meio", kit::RespostaRoteirizada::fechaNoMeio(R"({"accessToken": "A", "refreshToken": "R"})")},
    };
    configuraCredenciais();
    configuracaoGlobal().gravaValor("CRYPTO.ZELVARO_AUTH.AT1234567422", "velho");
    // Saving first makes antes the on-disk state that each failing case is compared with.
    configuracaoGlobal().salvaArquivo();
    const std::string antes = arquivoConfiguracao();
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        servico.programa(kit::CAMINHO_TOKEN, caso.resposta);
        EXPECT_EQ(Autentica::buscaToken(), 0);
        EXPECT_EQ(arquivoConfiguracao(), antes);
        EXPECT_EQ(token_acesso_atual(configuracaoGlobal()), "velho");
    }
    const std::string registros = log.novos();
    EXPECT_NE(registros.find("nao foi possivel obter o token inicial"), std::string::npos);
    // In the CR LF case the injected header text must not be echoed into the log.
    EXPECT_EQ(registros.find("X-Injetado"), std::string::npos);
    EXPECT_EQ(registros.find("velho"), std::string::npos);
}

TEST_F(Token, ConfiguracaoIncompletaNaoEnviaNada) {
    configuraCredenciais();
    // "NULL" counts as missing: the credentials are checked before anything is sent, and the log
    // reports each one as Ok or NOk.
    configuracaoGlobal().gravaValor("CRYPTO.ClaveAcceso", "NULL");
    EXPECT_EQ(Autentica::buscaToken(), 0);
    EXPECT_EQ(servico.quantidade(), 0u);
    EXPECT_NE(log.novos().find("RUC:Ok CODIGOINTEGRACION:Ok ClavePartner:Ok ClaveAcceso:NOk"), std::string::npos);
}

// The tokens go to the registered routine as one store of enciphered
// entries; without a routine nothing is asked of the service.
TEST_F(Token, TokensVaoParaORotinaRegistrada) {
    configuraCredenciais();
    std::vector<Configuracao::Entrada> recebidas;
    int chamadas = 0;
    // The routine receives the whole store of enciphered entries that would otherwise be written
    // into the global configuration.
    define_aplicacao_tokens([&](const Configuracao& c) {
        ++chamadas;
        recebidas = c.entradas();
    });
    ASSERT_EQ(Autentica::buscaToken(), 1);
    ASSERT_EQ(chamadas, 1);
    std::vector<std::string> chaves;
    for (const auto& e : recebidas) chaves.push_back(e.chave);
    std::sort(chaves.begin(), chaves.end());
    // Of the three sorted names only the first and the last are pinned.
    ASSERT_EQ(chaves.size(), 3u);
    EXPECT_EQ(chaves[0], "CRYPTO.ZELVARO_AUTH.AT1234567422");
    EXPECT_EQ(chaves[2], "CRYPTO.ZELVARO_AUTH.RT1234567422");
    EXPECT_FALSE(token_acesso_atual(configuracaoGlobal()).has_value());  // the routine kept them, not the request

    define_aplicacao_tokens({});
    EXPECT_EQ(Autentica::buscaToken(), 0);
    // The count is still the single request from the first fetch, so the second fetch sent
    // nothing.
    EXPECT_EQ(servico.quantidade(), 1u);
    EXPECT_NE(log.novos().find("nenhum destino para gravar os tokens"), std::string::npos);
}

TEST_F(Token, TokenUtilizavelUmaRegraSo) {
    kit::RelogioFalso relogio(1700000000);
    configuraCredenciais();
    Configuracao& g = configuracaoGlobal();
    EXPECT_FALSE(token_utilizavel(g));
    // The key "k" is arbitrary: the next check shows usability depends on "exp", not on the
    // signature.
    auto jwt = [](long exp) {
        return jws_hs256(R"({"alg":"HS256"})", nlohmann::json({{"exp", exp}}).dump(), "k");
    };
    const std::string nome = "CRYPTO.ZELVARO_AUTH.AT1234567422";
    g.gravaValor(nome, jwt(1700000100).c_str());
    EXPECT_TRUE(token_utilizavel(g));
    // A token whose "exp" equals the current second is already expired.
    relogio.define(1700000100);
    EXPECT_FALSE(token_utilizavel(g)) << "expirado";
    // A value that is not a JWT has no "exp" and counts as usable.
    g.gravaValor(nome, "opaco");
    EXPECT_TRUE(token_utilizavel(g)) << "sem exp";
    // The refusal is tied to the token's value, so storing a different value clears it.
    marca_token_recusado("opaco");
    EXPECT_FALSE(token_utilizavel(g)) << "recusado pelo servico";
    g.gravaValor(nome, "outro");
    EXPECT_TRUE(token_utilizavel(g)) << "um token novo nao herda a recusa";
    // With another environment the lookup uses another entry name, which holds nothing.
    g.gravaValor("AMBIENTE", "1");
    EXPECT_FALSE(token_utilizavel(g)) << "outro ambiente, outro nome";
}

// A token the service hands out is used until the second its "exp"
// names; from then on the next call asks for a new one.
TEST_F(Token, TokenDoServicoVenceNoSeuExp) {
    kit::RelogioFalso relogio(1700000000);
    configuraCredenciais();
    // Builds both the access token and the scripted response that carries it, so the stored token
    // can be compared with what was served.
    auto resposta = [](long exp) {
        const std::string acesso = jws_hs256(R"({"alg":"HS256","typ":"JWT"})",
                                             nlohmann::json({{"sub", "servico"}, {"exp", exp}}).dump(), "chave-do-servico");
        return std::make_pair(acesso, kit::RespostaRoteirizada::json(
                                          nlohmann::json({{"accessToken", acesso}, {"refreshToken", "R"}}).dump()));
    };
    const auto primeiro = resposta(1700000300);
    servico.programa(kit::CAMINHO_TOKEN, primeiro.second);
    struct Caso {
        std::time_t agora;
        std::size_t pedidos;  // token requests the stand-in has seen by then
    };
    // All three seconds fall before exp 1700000300: the first case makes the one request, and the
    // next two reuse its token.
    for (const Caso& c : {Caso{1700000000, 1}, Caso{1700000100, 1}, Caso{1700000299, 1}}) {
        SCOPED_TRACE(c.agora);
        relogio.define(c.agora);
        BuscaTokenUnica chamada;
        EXPECT_EQ(chamada.garante(), 1);
        EXPECT_EQ(servico.quantidade(), c.pedidos);
        EXPECT_EQ(token_acesso_atual(configuracaoGlobal()), primeiro.first);
    }
    const auto segundo = resposta(1700000900);
    servico.programa(kit::CAMINHO_TOKEN, segundo.second);
    // At exactly the exp second the token is expired, so a second request is made and its token
    // replaces the first.
    relogio.define(1700000300);
    BuscaTokenUnica chamada;
    EXPECT_EQ(chamada.garante(), 1);
    EXPECT_EQ(servico.quantidade(), 2u) << "expired at its exp: a new token is asked for";
    EXPECT_EQ(token_acesso_atual(configuracaoGlobal()), segundo.first);
    EXPECT_TRUE(token_utilizavel(configuracaoGlobal()));
}

// Changing a key makes the token obtained with the old keys unusable, so
// the next start-up asks for a new one.
TEST_F(Token, TrocaDeChaveRenovaOToken) {
    configuraCredenciais();
    ASSERT_EQ(Autentica::buscaToken(), 1);
    EXPECT_TRUE(token_utilizavel(configuracaoGlobal()));
    gerenteGlobal().limpaConsultas(~0u);
    gravaParametro("CRYPTO.ClaveAcceso", "chave-nova");
    EXPECT_FALSE(token_utilizavel(configuracaoGlobal()));
    EXPECT_NE(gerenteGlobal().consultasDevidas() & GerenteDocumentos::CONSULTA_TOKEN, 0u);
    gerenteGlobal().limpaConsultas(~0u);
}

TEST_F(Token, UmPedidoPorChamadaComEsperaAposFalha) {
    kit::RelogioFalso relogio(1700000000);
    configuraCredenciais();
    servico.programa(kit::CAMINHO_TOKEN, kit::RespostaRoteirizada::json(R"({"error": "down"})", 503));
    {
        // A second garante on the same object sends nothing more: each BuscaTokenUnica makes at
        // most one request.
        BuscaTokenUnica chamada;
        EXPECT_EQ(chamada.garante(), 0);
        EXPECT_EQ(chamada.garante(), 0);
        EXPECT_EQ(servico.quantidade(), 1u);
    }
    {
        // A new object inside the waiting period after the 503 also sends nothing.
        BuscaTokenUnica chamada;
        EXPECT_EQ(chamada.garante(), 0);
        EXPECT_EQ(servico.quantidade(), 1u) << "durante a espera nenhum pedido";
    }
    // Thirty-one seconds later the wait is over, and the next object sends a request again.
    relogio.avanca(31);
    servico.programa(kit::CAMINHO_TOKEN, kit::RespostaRoteirizada::json(R"({"accessToken": "A", "refreshToken": "R"})"));
    {
        BuscaTokenUnica chamada;
        EXPECT_EQ(chamada.garante(), 1);
        EXPECT_EQ(servico.quantidade(), 2u);
    }
    {
        BuscaTokenUnica chamada;
        EXPECT_EQ(chamada.garante(), 1);
        EXPECT_EQ(servico.quantidade(), 2u) << "token utilizavel: nenhum pedido";
    }
}

// Callers that need a token while another thread's request is in flight
// wait for it and take its outcome: one request, whatever it brings.
TEST_F(Token, UmPedidoServeTodasAsChamadasQueEsperam) {
    configuraCredenciais();
    struct Caso {
        const char* nome;
        const char* resposta;
        int status;
        int esperado;
    };
    const Caso casos[] = {
        {"resposta ruim: nenhuma chamada com token, nenhum outro pedido", R"({"error": "down"})", 503, 0},
        {"tokens recebidos: todas as chamadas com token", R"({"accessToken": "A", "refreshToken": "R"})", 200, 1},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Called at the start of each case so that the first case's 503 does not carry over into
        // the second.
        reinicia_estado_token();
        kit::ServicoLocal local;
        kit::RespostaRoteirizada resposta = kit::RespostaRoteirizada::json(caso.resposta, caso.status);
        // Held until the others are waiting (liberaPendentes).
        resposta.atraso = std::chrono::seconds(30);
        local.programa(kit::CAMINHO_TOKEN, resposta);
        // Points the token address at this local server, whose response can be held back.
        configuracaoGlobal().gravaValor("GET_TOKEN_ZELVARO", local.url(kit::CAMINHO_TOKEN).c_str());

        constexpr int CHAMADAS = 8;
        std::vector<int> resultados(CHAMADAS, -1);
        // Each thread publishes its kernel thread id so the main thread can check where that
        // thread is blocked.
        std::vector<std::atomic<pid_t>> tids(CHAMADAS);
        std::vector<std::thread> threads;
        const auto chama = [&](int i) {
            return [&, i] {
                tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
                // The TokenDaChamada object stays alive around the static garante call.
                TokenDaChamada chamada;
                resultados[i] = TokenDaChamada::garante();
            };
        };
        // Thread 0 starts alone, and the loop waits up to 20 s for its request, so the request in
        // flight is known to be its own.
        threads.emplace_back(chama(0));
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (local.quantidade() == 0 && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(local.quantidade(), 1u);
        for (int i = 1; i < CHAMADAS; ++i) threads.emplace_back(chama(i));
        // Each of the others sleeps on the request in flight, unless it
        // sent one of its own.
        for (int i = 1; i < CHAMADAS; ++i) {
            while (tids[i].load() == 0) std::this_thread::yield();
            // Passes the futex syscall number and a condition that turns true if a second request
            // reaches the server.
            EXPECT_TRUE(kit::espera_bloqueio(tids[i].load(), SYS_futex, [&] { return local.quantidade() > 1; }))
                << "chamada " << i;
        }
        // Only after every other caller is waiting is the delayed response sent; afterwards one
        // request and identical results in all eight threads are required.
        local.liberaPendentes();
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(local.quantidade(), 1u);
        for (int i = 0; i < CHAMADAS; ++i) EXPECT_EQ(resultados[i], caso.esperado) << "chamada " << i;
    }
}

}  // namespace
