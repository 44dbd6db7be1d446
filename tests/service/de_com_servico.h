// A DE emission set-up (see test_de_ambiente.h) whose settings aim every
// service address at a loopback stand-in; the stored last number of the
// reference invoice is 41 and no token is remembered between tests.
#pragma once

#include <gtest/gtest.h>

#include "../document/test_de_ambiente.h"
#include "core/arquivos.h"
#include "kit/servico_local.h"
#include "service/token.h"

namespace teste {

class DEComServico : public ::testing::Test {
protected:
    void SetUp() override {
        reinicia_estado_token();
        teste_de::AmbienteDE::montagemSimples();
        ASSERT_TRUE(grava_valor_registro(teste_de::NOME_NUMERO_FACTURA, "41"));
        servico.apontaConfiguracao(configuracaoGlobal());
    }
    void TearDown() override { reinicia_estado_token(); }

    teste_de::AmbienteDE ambiente;
    kit::ServicoLocal servico;
};

}  // namespace teste
