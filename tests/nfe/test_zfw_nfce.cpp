// "zfw nfce" run as a program on the golden Envio fixture: the document,
// the rejections and the issuer certificate's validity, which the road asks
// of the library's query (a stored validity, else the service).
#include "ambiente_nfe.h"

#include "core/arquivos.h"
#include "core/cripto.h"
#include "core/datahora.h"
#include "kit/servico_local.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using kit::Execucao;
using Ajustes = std::vector<std::pair<std::string, std::string>>;

constexpr const char* CNPJ = "11222333000181";
constexpr const char* REJEICAO_103 = "rejeicao=103 Rejeição: Data de validade do certificado está expirada\n";

Execucao zfw(const std::string& argumentos) {
    return kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' " + argumentos + " 2>/dev/null");
}

std::string linha(const std::string& saida, const std::string& prefixo) {
    auto i = saida.find("\n" + prefixo);
    if (i == std::string::npos) return "";
    i += 1 + prefixo.size();
    return saida.substr(i, saida.find('\n', i) - i);
}

// A base folder holding a per-state configuration and these settings.
void prepara_base(const std::string& base, const std::string& configura, const Ajustes& ajustes) {
    kit::escreve_arquivo(base + "/configura.xml", configura);
    std::string texto;
    for (const auto& [chave, valor] : ajustes) texto += chave + "=" + valor + "\r\n";
    kit::escreve_arquivo(base + "/zelvaroframework.cfg", texto);
}

// The settings that send every request to the stand-in.
Ajustes aponta(const kit::ServicoLocal& servico) {
    Configuracao c;
    servico.apontaConfiguracao(c);
    Ajustes r;
    for (const auto& e : c.entradas()) r.emplace_back(e.chave, e.valor);
    return r;
}

// The issuer certificate's validity, stored for the CNPJ as the library
// stores it.
void guarda_validade(const std::string& expira) {
    auto cifrado = cifra_dados(expira + "|" + CNPJ);
    ASSERT_TRUE(cifrado.has_value());
    ASSERT_TRUE(grava_valor_registro(std::string("cerEmitValidade") + CNPJ, base64_codifica(*cifrado)));
}

// The stored expiry, as a time value.
std::optional<std::time_t> validade_guardada() {
    auto v = pega_valor_registro(std::string("cerEmitValidade") + CNPJ);
    if (!v) return std::nullopt;
    auto bytes = base64_decodifica_tolerante(*v);
    auto texto = bytes ? decifra_dados(*bytes) : std::nullopt;
    if (!texto) return std::nullopt;
    texto->resize(std::strlen(texto->c_str()));
    if (texto->size() < 27 || texto->substr(25) != std::string("|") + CNPJ) return std::nullopt;
    DataHora dh;
    if (!converte_data_hora(texto->substr(0, 25).c_str(), dh) || dh.ano == 0) return std::nullopt;
    return tempo_de_data_hora(dh);
}

std::vector<kit::RequisicaoGravada> pedidos_de_validade(const kit::ServicoLocal& servico) {
    std::vector<kit::RequisicaoGravada> r;
    for (auto& p : servico.requisicoes())
        if (p.caminho == servico_local::CAMINHO_VALIDADE_CERTIFICADO) r.push_back(std::move(p));
    return r;
}

// A base whose settings send every request to the stand-in, with the
// issuer's CNPJ: the certificate-validity query is answered there.
void prepara_base_com_servico(const std::string& base, const kit::ServicoLocal& servico) {
    Ajustes ajustes = aponta(servico);
    ajustes.emplace_back("CNPJ", CNPJ);
    prepara_base(base, kit::fixture("nfe/configura.xml"), ajustes);
}

std::string comando_nfce(const std::string& base) {
    return "nfce --base '" + base + "' '" + kit::caminho_fixture("nfe/envio_nfce.xml") + "'";
}

}  // namespace

TEST(ZfwNFCe, FixtureDouradaViraNFeComChaveEQR) {
    kit::RegistroTemporario registro;
    kit::PastaTemporaria base;
    kit::ServicoLocal servico;
    prepara_base_com_servico(base.caminho(), servico);
    Execucao e = zfw(comando_nfce(base.caminho()));
    ASSERT_EQ(e.codigo, 0) << e.saida;
    EXPECT_EQ(linha(e.saida, "chave="), "35240311222333000181650010000001231000012345");
    EXPECT_EQ(linha(e.saida, "qrcode="),
              "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode?p=35240311222333000181650010000001231000012345"
              "|2|2|1|8e95b9b95aa94510b0e4bd0af50d0d8153a511aa");
    const std::string xml = e.saida.substr(0, e.saida.find("\nchave="));
    DocumentoXML d;
    ASSERT_EQ(d.carregaDocumento(std::string_view(xml)), 1) << xml;
    // Signed (the skeleton put back), it is schema-valid.
    DocumentoXML convertida;
    convertida.carregaDocumento(std::string_view(teste_nfe::nfe_convertida()));
    xmlAddChild(xmlDocGetRootElement(d.documento()),
                xmlDocCopyNode(convertida.pegaNo("//*[local-name()='Signature']"), d.documento(), 1));
    std::string erros;
    EXPECT_EQ(teste_nfe::valida_oficial(d.documento(), &erros), 0) << erros;
}

TEST(ZfwNFCe, RejeicaoEUso) {
    kit::RegistroTemporario registro;
    kit::PastaTemporaria base;
    kit::PortaRecusada semServico;
    // A known, unexpired certificate, but no record for the document's
    // state: no QR, so the document is not issued.
    guarda_validade("2099-12-31T23:59:59-00:00");
    prepara_base(base.caminho(), kit::amostra("configura.xml"),
                 {{"CNPJ", CNPJ}, {"URLConsultaCertificado", semServico.url(servico_local::CAMINHO_VALIDADE_CERTIFICADO)}});
    Execucao e = zfw(comando_nfce(base.caminho()));
    EXPECT_EQ(e.codigo, 1);
    EXPECT_EQ(e.saida, "rejeicao=999 Rejeição: Erro não catalogado\n");
    // And its one line on standard error.
    EXPECT_EQ(kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' " + comando_nfce(base.caminho()) + " 2>&1 >/dev/null")
                  .saida,
              "zfw: documento recusado: 999 Rejeição: Erro não catalogado\n");
    EXPECT_EQ(zfw("nfce").codigo, 2);
    EXPECT_EQ(zfw("nfce --base '" + base.caminho() + "' '" + base.caminho() + "/nada.xml'").codigo, 1);
}

// The road asks the library's certificate-validity query before it builds
// anything: no CNPJ, or no unexpired certificate stored and no answer from
// the service, refuses the document with 103; a stored unexpired validity
// or the service's answer lets it through.
TEST(ZfwNFCe, ValidadeDoCertificado) {
    kit::ServicoLocal servico;
    kit::PortaRecusada semServico;
    const Ajustes comServico = aponta(servico);
    const Ajustes semResposta = {{"URLConsultaCertificado", semServico.url(servico_local::CAMINHO_VALIDADE_CERTIFICADO)}};
    struct Caso {
        const char* nome;
        bool cnpj;
        std::optional<std::string> guardada;
        const Ajustes& ajustes;
        bool emitido;
        std::size_t pedidos;  // validity queries the stand-in received
        const char* motivo;   // the log's cause of a refusal
    };
    const Caso casos[] = {
        {"sem CNPJ", false, std::nullopt, comServico, false, 0, "CNPJ nao configurado"},
        {"sem CNPJ, validade guardada", false, "2099-12-31T23:59:59-00:00", comServico, false, 0, "CNPJ nao configurado"},
        {"resposta do servico", true, std::nullopt, comServico, true, 1, nullptr},
        {"validade guardada, sem resposta", true, "2099-12-31T23:59:59-00:00", semResposta, true, 0, nullptr},
        {"vencida, sem resposta", true, "2020-01-01T00:00:00-00:00", semResposta, false, 0,
         "sem resposta do servico e validade vencida em 2020-01-01T00:00:00"},
        {"nada guardado, sem resposta", true, std::nullopt, semResposta, false, 0,
         "sem resposta do servico e nenhuma validade guardada"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        kit::RegistroTemporario registro;
        kit::PastaTemporaria base;
        if (caso.guardada) guarda_validade(*caso.guardada);
        Ajustes ajustes = caso.ajustes;
        if (caso.cnpj) ajustes.emplace_back("CNPJ", CNPJ);
        prepara_base(base.caminho(), kit::fixture("nfe/configura.xml"), ajustes);
        const std::size_t antes = pedidos_de_validade(servico).size();

        Execucao e = zfw(comando_nfce(base.caminho()));

        if (caso.emitido) {
            EXPECT_EQ(e.codigo, 0) << e.saida;
            EXPECT_EQ(linha(e.saida, "chave="), "35240311222333000181650010000001231000012345");
        } else {
            EXPECT_EQ(e.codigo, 1);
            // The rejection alone: no document.
            EXPECT_EQ(e.saida, REJEICAO_103);
        }
        // One text for every cause; the log names which.
        std::string registros;
        for (const std::string& nome : kit::lista(base.caminho()))
            if (nome.rfind("zelvarofrmwrk", 0) == 0) registros += kit::le_arquivo(base / nome);
        if (caso.motivo != nullptr) {
            EXPECT_NE(registros.find(caso.motivo), std::string::npos) << registros.substr(0, 2000);
        } else {
            EXPECT_EQ(registros.find("nenhum certificado"), std::string::npos);
        }
        EXPECT_EQ(pedidos_de_validade(servico).size() - antes, caso.pedidos);
    }
}

// An expiry in the service's answer that is no real date and time, or has
// anything but blanks around its date or time, is no answer: the NF-e is
// refused with 103 and nothing is stored. The same answer with a real date
// issues it.
TEST(ZfwNFCe, ValidadeQueNaoEDataRealNaoEmite) {
    kit::ServicoLocal servico;
    auto resposta = [](const std::string& data, const std::string& hora) {
        return kit::RespostaRoteirizada::json("<Retorno><Documento><Certificado><CertDtaVencimento>" + data +
                                              "</CertDtaVencimento><CertHoraVencimento>" + hora +
                                              "</CertHoraVencimento></Certificado></Documento></Retorno>");
    };
    const struct {
        const char* data;
        const char* hora;
        bool emitido;
    } casos[] = {
        {"2099-13-45", "25:61:61", false}, {"2031xx", "12:00:00", false},   {"2099-02-29", "12:00:00", false},
        {"2099-04-31", "12:00:00", false}, {"2099-05-01", "24:00:00", false}, {"2099-05-01", "23:59:60", false},
        {"2096-02-29", "23:59:59", true},
        // Each read whole, blanks around it aside.
        {"2099-05-01-03:00", "12:00:00", false}, {" 2096-02-29 ", "\n23:59:59 ", true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.data) + " " + c.hora);
        kit::RegistroTemporario registro;
        kit::PastaTemporaria base;
        prepara_base_com_servico(base.caminho(), servico);
        servico.programa(servico_local::CAMINHO_VALIDADE_CERTIFICADO, resposta(c.data, c.hora));
        const std::size_t antes = pedidos_de_validade(servico).size();

        Execucao e = zfw(comando_nfce(base.caminho()));

        EXPECT_EQ(pedidos_de_validade(servico).size() - antes, 1u);
        if (c.emitido) {
            EXPECT_EQ(e.codigo, 0) << e.saida;
            EXPECT_TRUE(validade_guardada().has_value());
        } else {
            EXPECT_EQ(e.codigo, 1);
            EXPECT_EQ(e.saida, REJEICAO_103);
            EXPECT_FALSE(pega_valor_registro(std::string("cerEmitValidade") + CNPJ).has_value()) << "stored";
        }
    }
}

// The service's answer is kept: the certificate expires a year from now,
// and the next document of the day does not ask again.
TEST(ZfwNFCe, RespostaDoServicoGuardada) {
    kit::RegistroTemporario registro;
    kit::PastaTemporaria base;
    kit::ServicoLocal servico;
    prepara_base_com_servico(base.caminho(), servico);

    ASSERT_EQ(zfw(comando_nfce(base.caminho())).codigo, 0);
    const auto pedidos = pedidos_de_validade(servico);
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].metodo, "GET");
    EXPECT_NE(pedidos[0].corpo.find(std::string("<CnpjEmissor>") + CNPJ + "</CnpjEmissor>"), std::string::npos)
        << pedidos[0].corpo;
    EXPECT_NE(pedidos[0].corpo.find("<dhUF>35</dhUF>"), std::string::npos) << pedidos[0].corpo;
    const std::optional<std::time_t> expira = validade_guardada();
    ASSERT_TRUE(expira.has_value());
    const std::time_t agora = std::time(nullptr);
    EXPECT_GT(*expira, agora + 364 * 24 * 3600);
    EXPECT_LT(*expira, agora + 366 * 24 * 3600);

    ASSERT_EQ(zfw(comando_nfce(base.caminho())).codigo, 0);
    EXPECT_EQ(pedidos_de_validade(servico).size(), 1u);
}
