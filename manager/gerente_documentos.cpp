#include "manager/gerente_documentos.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/log.h"
#include "document/configuracao_emissao.h"
#include "document/documento.h"
#include "platform/sistema.h"
#include "service/enderecos.h"

namespace {

bool tem_quebra(std::string_view texto) { return texto.find_first_of("\r\n") != std::string_view::npos; }

// Keys whose change makes start-up queries due again. The access and
// partner keys appear under both spellings the settings have known.
struct MarcaChave {
    const char* chave;
    std::uint32_t marcas;
};
constexpr MarcaChave MARCAS_POR_CHAVE[] = {
    {"AMBIENTE", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN | GerenteDocumentos::CONSULTA_TABELAS},
    {"CNPJ", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
    {"CRYPTO.ChaveAcesso", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
    {"CRYPTO.ChaveParceiro", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
    {"RUC", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
    {"CODIGOINTEGRACION", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
    {"CRYPTO.ClaveAcceso", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
    {"CRYPTO.ClavePartner", GerenteDocumentos::CONSULTA_EMPRESA | GerenteDocumentos::CONSULTA_TOKEN},
};

// A value that reads as absent: it neither stores nor removes the key.
bool valor_ausente(const char* valor) {
    return valor == nullptr || *valor == '\0' || std::strcmp(valor, "NULL") == 0 || std::strcmp(valor, "null") == 0;
}

// The settings that replace an address of the service.
constexpr const EnderecoServico* ENDERECOS[] = {
    &enderecos::EMISSAO,  &enderecos::EMISSAO_FW, &enderecos::EVENTO,        &enderecos::CONSULTA,
    &enderecos::DADOS_EMISSOR, &enderecos::DESCRICOES, &enderecos::MOEDAS,   &enderecos::PAISES,
    &enderecos::DEPARTAMENTOS, &enderecos::DISTRITOS,  &enderecos::CIDADES,  &enderecos::TOKEN,
    &enderecos::VALIDADE_CERTIFICADO,
};

bool endereco_de_servico(const char* chave) {
    for (const EnderecoServico* e : ENDERECOS)
        if (strcasecmp(chave, e->chave) == 0) return true;
    return false;
}

bool comeca_com_https(const char* valor) { return strncasecmp(valor, "https://", 8) == 0 && valor[8] != '\0'; }

}  // namespace


GerenteDocumentos& gerenteGlobal() {
    static auto* g = new GerenteDocumentos;
    return *g;
}

void GerenteDocumentos::abrePendentes() {
    // Settings and per-state files are rewritten through temporary files
    // in the base directory: those of a process killed half-way go now
    // (the pending folders clear theirs when they are scanned).
    const std::string base = pasta_sem_barra(expande_basedir("$BASEDIR/"));
    if (!base.empty()) plataforma::remove_temporarios_orfaos(base);
    pendentes_.adicionaDiretorio("$BASEDIR/DocPendentes", "DocPendentes", true);
    auto diretorios = configuracaoGlobal().pegaValor("DIRETORIOS_EMISSAO");
    if (diretorios) pendentes_.defineDiretoriosEmissao(diretorios->c_str());
}

int GerenteDocumentos::gravaPendente(DocumentoGeral* documento) {
    if (documento == nullptr || documento->documentoJSON == nullptr || !documento->documentoJSON->temTexto()) {
        errno = EINVAL;
        return -1;
    }
    const std::string& texto = documento->documentoJSON->texto();
    if (documento->nome.empty()) documento->nome = "DOC" + md5_hex(texto);
    return inserePendente(documento->nome.c_str(), texto.c_str());
}

int GerenteDocumentos::inserePendente(const char* nome, const char* texto) {
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::inserePendente - inicio");
    if (nome == nullptr || texto == nullptr) {
        log.grava(GER, LOG_ERRO, NIVEL_2, "GerenteDocumentos::inserePendente - nao foi possivel ler documento");
        log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::inserePendente - fim");
        return -1;
    }
    std::string arquivo = std::strchr(nome, '.') != nullptr ? std::string(nome) : std::string(nome) + ".json";
    int resultado = -1;
    int erro = EINVAL;
    if (!nome_pendente_valido(arquivo)) {
        log.grava(GER, LOG_ERRO, NIVEL_2, "GerenteDocumentos::inserePendente - nome de arquivo recusado");
    } else {
        resultado = pendentes_.insere(arquivo, texto);
        erro = errno;
    }
    if (resultado != 1)
        log.grava(GER, LOG_ERRO, NIVEL_2, "GerenteDocumentos::inserePendente - falha ao salvar documento pendente");
    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::inserePendente - fim");
    // Whether a folder was held by another process, for the caller.
    if (resultado != 1) errno = erro;
    return resultado;
}

std::vector<ArquivoPendente> GerenteDocumentos::quantidadeDocumentosPendentes() { return pendentes_.lista(); }

void GerenteDocumentos::defineAplicacaoImpressoras(std::function<void(const Configuracao&)> aplica) {
    std::lock_guard t(mutexImpressoras_);
    aplicaImpressoras_ = std::move(aplica);
}

void GerenteDocumentos::aplicaConfiguracao(const Configuracao* configuracao) {
    ConfiguracaoEmissao& global = configuracaoGlobal();
    if (configuracao != nullptr) {
        std::string texto;
        const auto entradas = configuracao->entradas();
        for (const auto& e : entradas) {
            if (e.chaveCurta.empty() || e.valor.empty()) continue;
            // One line per entry: a line break would make settings of its own.
            if (tem_quebra(e.chave) || tem_quebra(e.valor) || e.chave.find('=') != std::string::npos) {
                logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                                  "GerenteDocumentos::aplicaConfiguracao - valor com quebra de linha recusado: %s",
                                  e.chave.c_str());
                continue;
            }
            texto += e.chave + "=" + e.valor + "\r\n";
        }
        if (!texto.empty()) {
            const int mudou = global.carregaTextoESalva(texto.c_str());
            if (mudou) {
                std::uint32_t marcas = 0;
                for (const auto& e : entradas) {
                    if (e.valor.empty()) continue;
                    for (const MarcaChave& m : MARCAS_POR_CHAVE)
                        if (e.chave == m.chave) marcas |= m.marcas;
                }
                marcaConsultas(marcas);
            }
        }
    }
    if (auto diretorios = global.pegaValor("DIRETORIOS_EMISSAO")) pendentes_.defineDiretoriosEmissao(diretorios->c_str());
    {
        std::lock_guard t(mutexImpressoras_);
        if (aplicaImpressoras_) aplicaImpressoras_(global);
    }
    logGlobal().configura(global);
}

bool gravaParametro(const char* chave, const char* valor) {
    Log& log = logGlobal();
    if (chave == nullptr || *chave == '\0') {
        log.grava(GER, LOG_ERRO, NIVEL_0, "gravaParametro - parametro sem nome recusado");
        return false;
    }
    if (tem_quebra(chave) || std::strchr(chave, '=') != nullptr || (valor != nullptr && tem_quebra(valor))) {
        // Only the key's name is logged: the value may be a secret.
        log.grava(GER, LOG_ERRO, NIVEL_0, "gravaParametro - valor com quebra de linha recusado para %s",
                  tem_quebra(chave) ? "<chave invalida>" : chave);
        return false;
    }
    if (valor_ausente(valor)) return true;  // changes nothing, by design
    if (endereco_de_servico(chave) && !comeca_com_https(valor)) {
        // Documents and the access token would travel in clear text.
        log.grava(GER, LOG_ERRO, NIVEL_0, "gravaParametro - endereco que nao e https:// recusado para %s", chave);
        return false;
    }
    Configuracao rascunho;
    rascunho.gravaValor(chave, valor);
    gerenteGlobal().aplicaConfiguracao(&rascunho);
    // A write that failed left the file's digest behind, so this tries
    // again and says whether the file now holds the value.
    if (!configuracaoGlobal().salvaArquivo()) {
        log.grava(GER, LOG_ERRO, NIVEL_0, "gravaParametro - arquivo de configuracao nao gravado para %s", chave);
        return false;
    }
    return true;
}
