// The alert list: one alert per message, the XML it is handed out as.
#include "core/alertas.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string xml_de(const ListaAlertas& lista) {
    auto documento = gera_xml_alertas(lista);
    EXPECT_NE(documento, nullptr);
    if (!documento) return {};
    std::string texto = documento->texto();
    return apara_texto(texto);
}

TEST(ListaAlertas, UmaVezPorMensagemNaOrdemEmQueChegam) {
    kit::FusoHorario fuso("<-03>3");
    kit::RelogioFalso relogio(kit::hora_utc(2024, 3, 5, 13, 30, 0));
    ListaAlertas lista;
    lista.adiciona(0, "Documento %d - mais de %d dia pendente", 1, 1);
    lista.adiciona(0, "Documento 1 - mais de 1 dia pendente");
    // The message alone decides: another level is the same alert.
    lista.adiciona(2, "Documento 1 - mais de 1 dia pendente");
    lista.adiciona(1, "Documento 2 - mais de 1 dia pendente");
    lista.adiciona(1, nullptr);
    ASSERT_EQ(lista.quantidade(), 2u);
    const auto alertas = lista.copia();
    EXPECT_EQ(alertas[0].nivel, 0);
    EXPECT_EQ(alertas[0].digest.size(), 32u);
    EXPECT_EQ(xml_de(lista),
              "<Alertas><Alerta><Nivel>0</Nivel><Timestamp>2024-03-05T10:30:00-03:00</Timestamp>"
              "<Mensagem>Documento 1 - mais de 1 dia pendente</Mensagem></Alerta>"
              "<Alerta><Nivel>1</Nivel><Timestamp>2024-03-05T10:30:00-03:00</Timestamp>"
              "<Mensagem>Documento 2 - mais de 1 dia pendente</Mensagem></Alerta></Alertas>");
}

TEST(ListaAlertas, SemAlertasRaizVazia) {
    ListaAlertas lista;
    EXPECT_EQ(xml_de(lista), "<Alertas></Alertas>");
}

// Message text is data: markup characters are escaped on the way out and
// read back as they were.
TEST(ListaAlertas, MensagemComMarcacaoVoltaComoEra) {
    ListaAlertas lista;
    const std::string mensagem = "A & B < C > \"D\" </Mensagem>";
    lista.adiciona(0, "%s", mensagem.c_str());
    const std::string xml = xml_de(lista);
    EXPECT_EQ(xml.find("</Mensagem>\""), std::string::npos) << xml;
    DocumentoXML lido;
    ASSERT_EQ(lido.carregaDocumento(xml), 1);
    EXPECT_STREQ(lido.pegaValor("/Alertas/Alerta/Mensagem"), mensagem.c_str());
}

// The check and the append are one step: a message added by many threads
// at once is listed once.
TEST(ListaAlertas, ConcorrenciaNaoDuplica) {
    ListaAlertas lista;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&lista] {
            for (int i = 0; i < 200; ++i) lista.adiciona(0, "mensagem %d", i % 10);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lista.quantidade(), 10u);
}

}  // namespace
