/*
 * Checks how service addresses are derived from the settings and how a request's JSON gets its
 * "Informacoes" block. AmbienteVezesConfiguracao crosses six AMBIENTE values with three states of
 * each URL setting and three address functions, checking ambiente_servico and the URL built from
 * its result. The other tests cover the reference and token addresses, which use hosts of their
 * own, and adiciona_informacoes on an object, a null value, an array and a non-object block.
 */
#include "service/enderecos.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "core/configuracao.h"
#include "service/hosts.h"

namespace {

TEST(Enderecos, AmbienteVezesConfiguracao) {
    const std::optional<std::string> ambientes[] = {std::nullopt, "", "0", "1", "2", "3"};
    enum class Ajuste { Ausente, Curto, Completo };
    const Ajuste ajustes[] = {Ajuste::Ausente, Ajuste::Curto, Ajuste::Completo};
    struct Linha {
        std::string (*funcao)(std::int32_t, const Configuracao&);
        const char* chave;
        const char* caminho;
    };
    const Linha linhas[] = {{url_emissao, "URLEmision", "/aemision.aspx"},
                            {url_evento, "URLEvento", "/aeventos.aspx"},
                            {url_consulta, "URLConsulta", "/aconsulta.aspx"}};
    for (const auto& ambiente : ambientes) {
        for (Ajuste ajuste : ajustes) {
            for (const Linha& linha : linhas) {
                SCOPED_TRACE(std::string(linha.chave) + " AMBIENTE=" + ambiente.value_or("<ausente>") + " ajuste=" +
                             std::to_string(static_cast<int>(ajuste)));
                Configuracao c;
                if (ambiente) c.carregaTexto(("AMBIENTE=" + *ambiente + "\r\n").c_str());
                if (ajuste == Ajuste::Curto) c.gravaValor(linha.chave, "abcd");
                if (ajuste == Ajuste::Completo) c.gravaValor(linha.chave, "http://x/y");
                const std::int32_t amb = ambiente_servico(c);
                EXPECT_EQ(amb, !ambiente || ambiente->empty() ? 2 : std::stoi(*ambiente));
                const std::string esperado =
                    ajuste == Ajuste::Completo
                        ? "http://x/y"
                        : std::string("https://") + (amb == 1 ? zelvaro::HOST_PRODUCAO : zelvaro::HOST_TESTE) + linha.caminho;
                EXPECT_EQ(linha.funcao(amb, c), esperado);
            }
        }
    }
}

// Reference entries carry their own path and query, and for environment 2 they go to the test
// host. Entries 0 and 8 read the URLConsulta setting and entry 7 reads URLConsultaCiudades. The
// token address uses the authentication hosts: production for 1, test for 3.
TEST(Enderecos, ReferenciaETokenNoHostProprio) {
    Configuracao c;
    EXPECT_EQ(endereco_servico(endereco_referencia(6), 2, c),
              std::string("https://") + zelvaro::HOST_TESTE + "/adistritos.aspx?departamento=0");
    EXPECT_STREQ(endereco_referencia(0).chave, "URLConsulta");
    EXPECT_STREQ(endereco_referencia(8).chave, "URLConsulta");
    EXPECT_STREQ(endereco_referencia(7).chave, "URLConsultaCiudades");
    EXPECT_EQ(endereco_servico(enderecos::TOKEN, 1, c),
              std::string("https://") + zelvaro::HOST_AUTENTICACAO_PRODUCAO + "/oauth2/framework/auth");
    EXPECT_EQ(endereco_servico(enderecos::TOKEN, 3, c),
              std::string("https://") + zelvaro::HOST_AUTENTICACAO_TESTE + "/oauth2/framework/auth");
}

// Existing members of "Informacoes" such as "Extra" are kept, while MAC is replaced by an
// uppercase colon-separated address. A null first argument is accepted.
TEST(Informacoes, AdicionadasOuRenovadas) {
    nlohmann::json d = nlohmann::json::parse(R"({"b":1,"Informacoes":{"Extra":"x","MAC":"velho"}})");
    ASSERT_TRUE(adiciona_informacoes(nullptr, d));
    const auto& info = d["Informacoes"];
    EXPECT_EQ(info["Extra"], "x");
    EXPECT_EQ(info["Framework"], "ZelvaroFramework");
    EXPECT_EQ(info["VersaoFramework"], "01.02.09");
    EXPECT_EQ(info["Plataforma"], "Windows64");
    EXPECT_EQ(info["Impressora"], "Termica nao fiscal");
    EXPECT_TRUE(std::regex_match(info["MAC"].get<std::string>(), std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
    // Members in ascending key order when written.
    EXPECT_EQ(d.dump().rfind(R"({"Informacoes":{"Extra":"x","Framework":"ZelvaroFramework","Impressora":"Termica nao fiscal","MAC":)", 0), 0u);

    // A null value becomes an object and counts as success. An array root or a non-object
    // "Informacoes" is refused and left exactly as it was.
    nlohmann::json nulo;
    EXPECT_TRUE(adiciona_informacoes(nullptr, nulo));
    EXPECT_TRUE(nulo.is_object());

    nlohmann::json lote = nlohmann::json::parse(R"([{"a":1}])");
    EXPECT_FALSE(adiciona_informacoes(nullptr, lote));
    EXPECT_EQ(lote.dump(), R"([{"a":1}])");

    nlohmann::json ruim = nlohmann::json::parse(R"({"Informacoes":"texto"})");
    EXPECT_FALSE(adiciona_informacoes(nullptr, ruim));
    EXPECT_EQ(ruim.dump(), R"({"Informacoes":"texto"})");
}

}  // namespace
