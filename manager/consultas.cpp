// Start-up queries: what the library learns from the service before the
// first document (company data into the "PY" record, the six code tables,
// the access token) and the issuer certificate's validity for the NF-e
// road. Each query travels as an internal document through the command
// layer, but the certificate validity's, an XML request, which goes to its
// own address; the dates of the last successes persist as settings.
#include "manager/gerente_documentos.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/arquivos.h"
#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/datahora.h"
#include "core/json.h"
#include "core/log.h"
#include "core/texto.h"
#include "core/xml.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "document/sifen.h"
#include "manager/comando.h"
#include "manager/rotas.h"
#include "nfe/nfce.h"
#include "platform/relogio.h"
#include "service/cliente_http.h"
#include "service/enderecos.h"
#include "service/requisicoes.h"
#include "service/token.h"

namespace {

// The settings that record which taxpayer and environment the stored
// company data belong to: a new RUC or AMBIENTE asks again the same day.
constexpr const char* CONSULTA_EMPRESA_CHAVE = "CONSULTA_CADASTRO_EMPRESA_CHAVE";

struct TabelaCodigos {
    int requisicao;
    const char* arquivo;
};
constexpr std::array<TabelaCodigos, 6> TABELAS = {{
    {2, "$BASEDIR\\TabelaCodigosDescricoes.json"},
    {3, "$BASEDIR\\TabelaMonedas.json"},
    {4, "$BASEDIR\\TabelaPaises.json"},
    {5, "$BASEDIR\\TabelaDepartamentos.json"},
    {6, "$BASEDIR\\TabelaDistritos.json"},
    {7, "$BASEDIR\\TabelaCiudades.json"},
}};

// Seconds before the expiry from which the validity is asked more often,
// and how often then.
constexpr std::time_t VALIDADE_PROXIMA = 1296000;
constexpr std::time_t INTERVALO_VALIDADE_PROXIMA = 7200;

std::mutex mutexRota;
// Under mutexRota; never destroyed: queries may run until the process ends.
RotaConsultas& rotaConsultas = *new RotaConsultas;

RotaConsultas rota_instalada() {
    std::lock_guard t(mutexRota);
    return rotaConsultas;
}

std::optional<std::string> pergunta(const char* pedido) {
    RotaConsultas rota = rota_instalada();
    return rota ? rota(pedido) : emiteDocumento(pedido, nullptr);
}

// The certificate-validity query's XML request, sent to its own address;
// the answer's text whatever it holds (an error page outside 2xx is none).
std::optional<std::string> pergunta_validade(const char* pedido) {
    if (RotaConsultas rota = rota_instalada()) return rota(pedido);
    const Configuracao& global = configuracaoGlobal();
    ClienteHttpJson cliente =
        ClienteHttpJson::prepara(endereco_servico(enderecos::VALIDADE_CERTIFICADO, ambiente_servico(global), global));
    ZelvaroExecuteConsultaZelvaro requisicao;
    requisicao.defineTentativas(1);
    requisicao.adicionaItem(DadosItem{pedido, std::nullopt});
    if (requisicao.executa(nullptr, cliente) != 1) return std::nullopt;
    const ItemRetorno* item = requisicao.raiz().primeiroFilho();
    const ItemRetorno* mensagem = item != nullptr ? item->buscaFilho("Mensagem") : nullptr;
    if (mensagem == nullptr) return std::nullopt;
    return mensagem->valor();
}

std::optional<std::string> valor(const char* chave) {
    auto v = configuracaoGlobal().pegaValor(chave);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Today's local date as "YYYY-MM-DD".
std::string data_hoje() {
    DataHora dh;
    pega_data_hora_atual(&dh);
    return formata_texto("%04d-%02d-%02d", dh.ano, dh.mes, dh.dia);
}

bool consultado_hoje(const char* chave) {
    auto v = valor(chave);
    return v && v->size() >= 10 && v->compare(0, 10, data_hoje()) == 0;
}

// An internal query through the command layer: the answer's JSON when it
// parsed and its batch code is 100.
std::unique_ptr<DocumentoJSON> consulta_interna(int requisicao) {
    const std::string pedido = formata_texto("{\"TipoDocumentoInterno\":\"%d\"}", requisicao);
    std::optional<std::string> resposta = pergunta(pedido.c_str());
    if (!resposta) return nullptr;
    auto documento = std::make_unique<DocumentoJSON>();
    if (documento->carregaDocumento(resposta->c_str()) != 1) return nullptr;
    auto codigo = pega_texto_json(std::as_const(*documento).valor(), "/Encabezado/CodMensaje");
    if (!codigo || converte_atoi(*codigo) != 100) return nullptr;
    return documento;
}

void preenche_empresa(DadosUF& d, const json& resposta) {
    if (auto v = pega_texto_json(resposta, "/ListadoDocumentos/0/Empresa/EmpIdCSC")) d.idToken = converte_atoi(*v);
    if (auto v = pega_texto_json(resposta, "/ListadoDocumentos/0/Empresa/EmpCSC")) d.CSC = *v;
    if (auto v = pega_texto_json(resposta, "/ListadoDocumentos/0/EmpCodEstablecimiento"))
        d.empCodigoEstablecimiento = *v;
    if (auto v = pega_texto_json(resposta, "/ListadoDocumentos/0/Parametros/CodSistemaFacturacion"))
        d.codSistemaFacturacion = v->substr(0, 1);
    if (auto v = pega_texto_json(resposta, "/ListadoDocumentos/0/NumRucDigitoVerificadorEmisor"))
        d.numRucDigitoVerificadorEmisor = v->substr(0, 1);
    if (const json* atividades = pega_referencia_json(resposta, "/ListadoDocumentos/0/ActividadesEconomicas");
        atividades != nullptr && atividades->is_array()) {
        d.atividadesEconomicas.clear();
        for (const json& a : *atividades) {
            AtividadeEconomica atividade;
            atividade.codigo = pega_texto_json(a, "/CodActividadEconomica").value_or(std::string());
            atividade.descricao = pega_texto_json(a, "/DescActividadEconomica");
            d.atividadesEconomicas.push_back(std::move(atividade));
        }
    }
    if (auto v = pega_texto_json(resposta, "/ListadoDocumentos/0/Parametros/HusoFech")) d.husoFech = *v;
    if (auto v = pega_texto_json(resposta, "/ListadoDocumentos/0/Empresa/CodTipoRegimenEmisor"))
        d.codTipoRegimenEmisor = *v;
}

// Local modification date of a file as "YYYYMMDD"; nothing when absent.
std::optional<std::string> data_modificacao(const std::string& caminho) {
    struct stat s {};
    if (::stat(caminho.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return std::nullopt;
    auto t = hora_local(s.st_mtime);
    if (!t) return std::nullopt;
    return formata_texto("%04d%02d%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday);
}

// The stored expiry for the CNPJ (a time value), when one is stored.
std::optional<std::time_t> validade_armazenada(const std::string& cnpj) {
    auto armazenado = pega_valor_registro("cerEmitValidade" + cnpj);
    if (!armazenado) return std::nullopt;
    auto bytes = base64_decodifica_tolerante(*armazenado);
    if (!bytes) return std::nullopt;
    auto texto = decifra_dados(*bytes);
    // The cipher's zero padding ends the text.
    if (texto) texto->resize(std::strlen(texto->c_str()));
    if (!texto || texto->size() < 27 || (*texto)[25] != '|' || texto->compare(26, std::string::npos, cnpj) != 0)
        return std::nullopt;
    // Only a real date is a validity: a conversion would roll any other
    // over into some real date.
    const std::optional<DataHora> dh = le_data_hora_real(texto->substr(0, 25));
    if (!dh) return std::nullopt;
    return tempo_de_data_hora(*dh);
}

// The expiry date-time of an answer to the validity query, when it holds
// one: a date "AAAA-MM-DD" and a time "hh:mm:ss", each whole but for the
// blanks around it. Read joined at fixed positions, a date with anything
// after it would give another time.
std::optional<std::time_t> le_validade(const std::string& resposta) {
    DocumentoXML externo;
    if (externo.carregaDocumento(resposta) != 1) return std::nullopt;
    auto interno = pega_texto_xpath(externo.contextoXPath(), "//Documento");
    if (!interno) return std::nullopt;
    DocumentoXML documento;
    if (documento.carregaDocumento(*interno) != 1) return std::nullopt;
    auto data = pega_texto_xpath(documento.contextoXPath(), "//CertDtaVencimento");
    auto hora = pega_texto_xpath(documento.contextoXPath(), "//CertHoraVencimento");
    if (!data || !hora) return std::nullopt;
    const std::string_view d = apara(*data);
    const std::string_view h = apara(*hora);
    if (!data_texto_valida(d) || !hora_texto_valida(h)) return std::nullopt;
    const std::optional<DataHora> dh = le_data_hora_real(std::string(d) + "T" + std::string(h));
    if (!dh) return std::nullopt;
    return tempo_de_data_hora(*dh);
}

// The stored validity in the log's words: what is known without the service.
std::string situacao_guardada(const std::optional<std::time_t>& guardada, std::time_t agora) {
    if (!guardada) return "nenhuma validade guardada";
    if (*guardada <= agora) return "validade vencida em " + data_hora_nfe(*guardada);
    return "validade guardada ate " + data_hora_nfe(*guardada);
}

}  // namespace

void define_rota_consultas(RotaConsultas rota) {
    std::lock_guard t(mutexRota);
    rotaConsultas = std::move(rota);
}

void instala_validade_certificado() {
    // The query reads and writes process-wide state only: the manager that
    // outlives every document answers it.
    NFCe::defineValidadeCertificado(
        [](const std::string&) { return gerenteGlobal().consultaDataValidadeCertificado() == 1; });
}

void GerenteDocumentos::verificaEfetuaConsultasZelvaro() {
    Log& log = logGlobal();
    log.grava(GER, LOG_INFO, NIVEL_2, "verificaEfetuaConsultasZelvaro - Ini");
    // Nothing due (the steady state): callers go on at once instead of
    // queueing on the lock one after the other.
    if (consultasDevidas() == 0) return;
    plataforma::Trava trava(mutexConsultas_);
    // A query comes back here through the command layer: nothing to do then.
    if (consultando_ || consultasDevidas() == 0) return;
    consultando_ = true;
    // The queries and the export call that runs them ask for a token once.
    TokenDaChamada token;
    struct Fim {
        bool& consultando;
        ~Fim() { consultando = false; }
    } fim{consultando_};

    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::consultaDadosEmpresa - ini");
    if (valor("RUC") && consultaDadosEmpresa()) limpaConsultas(CONSULTA_EMPRESA);

    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::obtemTabelaCodigosDescricoes - ini");
    if (obtemTabelaCodigosDescricoes() != 0) limpaConsultas(CONSULTA_TABELAS);

    log.grava(GER, LOG_INFO, NIVEL_2, "GerenteDocumentos::consultaDataValidadeCertificado - ini");
    if ((consultasDevidas() & CONSULTA_CERTIFICADO) != 0 && valor("CNPJ") &&
        configuracaoGlobal().registrosUF().size() >= 2) {
        consultaDataValidadeCertificado();
        limpaConsultas(CONSULTA_CERTIFICADO);
    }

    if (valor("RUC") && valor("CODIGOINTEGRACION") && valor("CRYPTO.ClaveAcceso") && valor("CRYPTO.ClavePartner")) {
        if (TokenDaChamada::garante() == 1) limpaConsultas(CONSULTA_TOKEN);
    }
}

bool GerenteDocumentos::consultaDadosEmpresa() {
    auto ruc = valor("RUC");
    if (!ruc || !valor("CODIGOINTEGRACION")) return false;
    const std::string chave = formata_texto("%s|%d", ruc->c_str(), static_cast<int>(ambiente_emissao()));
    if (consultado_hoje("CONSULTA_CADASTRO_EMPRESA") && valor(CONSULTA_EMPRESA_CHAVE) == chave) return true;

    std::unique_ptr<DocumentoJSON> resposta = consulta_interna(1);
    if (!resposta) return false;
    const json& r = std::as_const(*resposta).valor();
    // Only an answer that holds the company replaces the per-state records.
    const json* empresa = pega_referencia_json(r, "/ListadoDocumentos/0/Empresa");
    if (empresa == nullptr || !empresa->is_object()) {
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::consultaDadosEmpresa - resposta sem empresa");
        return false;
    }

    // The list starts again from the default record plus "PY", filled
    // before it is listed. Records that other threads hold stay alive with
    // them; the document build lock keeps every build from seeing the list
    // between the two steps.
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    auto novo = std::make_shared<configuracao_uf>(1, "PY");
    novo->alteraDados([&r](DadosUF& d) { preenche_empresa(d, r); });
    {
        plataforma::Trava construcao(trava_emissao_de());
        cfg.reiniciaConfiguracaoUF();
        if (std::shared_ptr<configuracao_uf> py = cfg.buscaConfiguracaoUF("PY"))
            py->alteraDados([&r](DadosUF& d) { preenche_empresa(d, r); });
        else
            cfg.adicionaConfiguracaoUF(novo);
    }
    gravaParametro("UF_CADASTRO", "PY");
    if (!cfg.gravaConfiguracaoUF())
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::consultaDadosEmpresa - falha ao gravar configura.xml");
    // Recorded last: a process that stops before this point asks again.
    gravaParametro("CONSULTA_CADASTRO_EMPRESA", data_hora_nfe(plataforma::agora()).c_str());
    gravaParametro(CONSULTA_EMPRESA_CHAVE, chave.c_str());
    return true;
}

int GerenteDocumentos::obtemTabelaCodigosDescricoes() {
    DataHora hoje;
    pega_data_hora_atual(&hoje);
    const std::string corte =
        soma_dias_data(formata_texto("%04d%02d%02d", hoje.ano, hoje.mes, hoje.dia).c_str(), -30);
    int resultado = 0;
    for (const TabelaCodigos& tabela : TABELAS) {
        const std::string caminho = expande_basedir(tabela.arquivo);
        if (auto data = data_modificacao(caminho); data && *data > corte) {
            resultado = 1;
            continue;
        }
        std::unique_ptr<DocumentoJSON> resposta = consulta_interna(tabela.requisicao);
        if (!resposta) continue;
        const json* lista = pega_referencia_json(std::as_const(*resposta).valor(), "/ListadoDocumentos/0");
        if (lista == nullptr || !lista->is_array()) continue;
        if (grava_dados_arquivo(caminho, lista->dump()) > 0) resultado = 1;
        else logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::obtemTabelaCodigosDescricoes - falha ao gravar %s",
                               caminho.c_str());
    }
    return resultado;
}

int GerenteDocumentos::consultaDataValidadeCertificado() {
    Log& log = logGlobal();
    auto cnpj = valor("CNPJ");
    if (!cnpj) {
        // Every cause answers the one refusal: the log tells them apart.
        log.grava(GER, LOG_ERRO, NIVEL_0,
                  "GerenteDocumentos::consultaDataValidadeCertificado - CNPJ nao configurado: nenhum certificado e valido");
        return 0;
    }
    // The day's query skips only a CNPJ whose own validity is stored: it
    // may have been another CNPJ's (the setting is one for all).
    bool devida = !consultado_hoje("CONSULTA_CERTIFICADO");
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    const auto registros = cfg.registrosUF();
    if (registros.empty()) {
        log.grava(GER, LOG_ERRO, NIVEL_0,
                  "GerenteDocumentos::consultaDataValidadeCertificado - nenhum registro de estado configurado");
        return 0;
    }

    const std::time_t agora = plataforma::agora();
    int resultado = 0;
    bool alterouVia = false;
    bool algumRegistro = false;
    // Why no certificate counts, each cause once, for the log.
    std::vector<std::string> motivos;
    auto motivo = [&motivos](std::string m) {
        if (std::find(motivos.begin(), motivos.end(), m) == motivos.end()) motivos.push_back(std::move(m));
    };
    for (const auto& registro : registros) {
        if (registro->codigo() == 0) continue;
        algumRegistro = true;
        const std::optional<std::time_t> guardada = validade_armazenada(*cnpj);
        if (!guardada) devida = true;
        if (guardada && *guardada > agora) {
            resultado = 1;
            if (*guardada - agora < VALIDADE_PROXIMA) {
                auto texto = valor("CONSULTA_CERTIFICADO");
                const std::optional<DataHora> ultima = texto ? le_data_hora_real(*texto) : std::nullopt;
                if (!ultima || agora - tempo_de_data_hora(*ultima) > INTERVALO_VALIDADE_PROXIMA) devida = true;
            }
        }
        const std::string guardadaTexto = situacao_guardada(guardada, agora);
        if (!devida) {
            if (guardada && *guardada <= agora) motivo(guardadaTexto + " e consulta do dia ja feita");
            continue;
        }

        XmlMontador pedido;
        pedido.adicionaElemento("Consulta");
        pedido.adicionaTexto("ModeloDocumento", "NFCe");
        pedido.adicionaTexto("Versao", "4.00");
        pedido.adicionaTextoFormatado("tpAmb", "%d", static_cast<int>(ambiente_emissao()));
        pedido.adicionaTexto("CnpjEmissor", cnpj->c_str());
        pedido.adicionaTexto("NumeroInicial", "0");
        pedido.adicionaTexto("NumeroFinal", "0");
        pedido.adicionaTexto("Serie", "");
        pedido.adicionaTexto("ChaveAcesso", "");
        pedido.adicionaTexto("DataEmissaoInicial", "0000-00-00T00:00:00");
        pedido.adicionaTexto("DataEmissaoFinal", "0000-00-00T00:00:00");
        pedido.adicionaTexto("dhUF", registro->codigoTexto().c_str());
        auto texto = pedido.canonico();
        if (!texto) {
            motivo("pedido nao montado e " + guardadaTexto);
            continue;
        }
        std::optional<std::string> resposta = pergunta_validade(texto->c_str());
        if (!resposta) {
            motivo("sem resposta do servico e " + guardadaTexto);
            continue;
        }

        // A validity is stored only when the answer held a date.
        if (auto expira = le_validade(*resposta)) {
            const std::string validade = data_hora_nfe(*expira) + "|" + *cnpj;
            if (auto cifrado = cifra_dados(validade)) {
                if (!grava_valor_registro("cerEmitValidade" + *cnpj, base64_codifica(*cifrado)))
                    logGlobal().grava(GER, LOG_ERRO, NIVEL_0,
                                      "GerenteDocumentos::consultaDataValidadeCertificado - falha ao gravar validade");
            }
            if (*expira > agora) {
                resultado = 1;
                gravaParametro("CONSULTA_CERTIFICADO", data_hora_nfe(agora).c_str());
            } else {
                resultado = 0;
                motivo("validade vencida em " + data_hora_nfe(*expira) + " na resposta do servico");
            }
        } else {
            motivo("resposta do servico sem validade legivel e " + guardadaTexto);
        }

        DocumentoXML leitura;
        if (leitura.carregaDocumento(*resposta) == 1) {
            if (auto via = pega_texto_xpath(leitura.contextoXPath(), "//ImprimirUmaViaContingencia")) {
                const std::int32_t nova = converte_atoi(*via);
                if (nova != registro->dados().imprimirUmaViaContingencia) {
                    registro->alteraDados([nova](DadosUF& d) { d.imprimirUmaViaContingencia = nova; });
                    alterouVia = true;
                }
            }
            if (auto nt = pega_texto_xpath(leitura.contextoXPath(), "//NTEmVigor"))
                gravaParametro("NT_EM_VIGOR", (*nt + "|").c_str());
        }
    }
    if (alterouVia) cfg.gravaConfiguracaoUF();
    if (resultado == 0) {
        std::string causa =
            algumRegistro ? std::string() : "nenhum registro de estado com codigo (servico nao consultado)";
        for (const std::string& m : motivos) causa += (causa.empty() ? "" : "; ") + m;
        log.grava(GER, LOG_ERRO, NIVEL_0,
                  "GerenteDocumentos::consultaDataValidadeCertificado - nenhum certificado valido para o CNPJ %s: %s",
                  cnpj->c_str(), causa.c_str());
    }
    return resultado;
}
