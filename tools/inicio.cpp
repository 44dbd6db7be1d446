/*
 * Prepares the library's global state in a fixed order: the base folder, then the settings file,
 * then the log configured from those settings, then the per-state configuration.
 */
#include "tools/inicio.h"

#include "core/arquivos.h"
#include "core/log.h"
#include "document/configuracao_emissao.h"
#include "platform/sistema.h"

namespace ferramenta {

std::string base_padrao() { return plataforma::pasta_usuario() + "/ZelvaroFWPY"; }

bool inicia(const std::string& base, std::string& erro) {
    if (base.empty() || !plataforma::cria_pastas(base) || !plataforma::eh_pasta(base)) {
        erro = "nao foi possivel criar o diretorio base " + base;
        return false;
    }
    // This must come before the "$BASEDIR" paths below, which resolve against it.
    configura_basedir(base.c_str());

    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    cfg.defineArquivo("$BASEDIR/zelvaroframework.cfg");
    cfg.carregaArquivo();

    Log& log = logGlobal();
    log.ativa();
    // The settings are loaded first so that the log takes its configuration from them.
    log.configura(cfg);
    log.grava(GER, LOG_INFO, NIVEL_0, "zfw - inicio, diretorio base %s", diretorio_base().c_str());
    // Secrets masked.
    log.grava(GER, LOG_INFO, NIVEL_2, "zfw - configuracao:\r\n%s", cfg.textoMascarado().c_str());

    cfg.carregaConfiguracaoUF("$BASEDIR/configura.xml");
    log.grava(GER, LOG_INFO, NIVEL_2, "zfw - configura.xml:\r\n%s", cfg.textoMascaradoUF().c_str());
    return true;
}

}  // namespace ferramenta
