// Shared set-up of the service tests: a temporary base directory with the
// code tables, the registry in a temporary folder, the global settings
// backed by "$BASEDIR/zelvaroframework.cfg" with every address aimed at a
// loopback stand-in, new tokens stored through the manager's configuration
// change, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include "core/log.h"
#include "document/configuracao_emissao.h"
#include "kit/base.h"
#include "kit/documento.h"
#include "kit/servico_local.h"
#include "manager/gerente_documentos.h"
#include "service/token.h"

namespace teste {

inline constexpr const char* ARQUIVO_CONFIGURACAO = "$BASEDIR/zelvaroframework.cfg";

class AmbienteServico : public ::testing::Test {
protected:
    void SetUp() override {
        reinicia_estado_token();
        define_aplicacao_tokens([](const Configuracao& c) { gerenteGlobal().aplicaConfiguracao(&c); });
        ConfiguracaoEmissao& g = configuracaoGlobal();
        g.limpa();
        g.reiniciaConfiguracaoUF();
        g.defineArquivo(ARQUIVO_CONFIGURACAO);
        servico.apontaConfiguracao(g);
        g.gravaValor("AMBIENTE", "2");
        g.salvaArquivo();
    }
    void TearDown() override {
        ConfiguracaoEmissao& g = configuracaoGlobal();
        g.limpa();
        g.reiniciaConfiguracaoUF();
        g.defineArquivo("");
        reinicia_estado_token();
    }
    // Taxpayer, code and both keys, so that a token can be requested.
    void configuraCredenciais() {
        ConfiguracaoEmissao& g = configuracaoGlobal();
        g.gravaValor("RUC", "1234567");
        g.gravaValor("CODIGOINTEGRACION", "42");
        g.gravaValor("CRYPTO.ClavePartner", "parceiro-secreto");
        g.gravaValor("CRYPTO.ClaveAcceso", "chave-de-acesso-secreta");
        g.salvaArquivo();
    }
    std::string arquivoConfiguracao() const { return kit::le_arquivo(base.caminho() + "/zelvaroframework.cfg"); }

    kit::RegistroTemporario registro;
    kit::BaseComTabelas base;
    kit::ServicoLocal servico;
    kit::LogCapturado log;
};

}  // namespace teste
