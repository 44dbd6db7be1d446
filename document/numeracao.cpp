// Numbering series and the contingency window of a per-state record.
#include "core/arquivos.h"
#include "core/datahora.h"
#include "core/log.h"
#include "core/texto.h"
#include "document/configuracao_emissao.h"
#include "platform/registro.h"
#include "platform/sistema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

namespace {

bool eh_maiuscula(char c) { return c >= 'A' && c <= 'Z'; }

bool eh_alfanumerico(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Next serie after an exhausted one: "00" -> "AA", "AZ" -> "BA". Nothing
// for a serie that cannot move on ("ZZ", one character, anything else).
std::optional<std::string> proxima_serie(const std::string& serie) {
    if (serie == "00") return std::string("AA");
    if (serie.size() != 2 || !eh_maiuscula(serie[0]) || !eh_maiuscula(serie[1])) return std::nullopt;
    std::string s = serie;
    if (s[1] < 'Z') {
        ++s[1];
        return s;
    }
    if (s[0] == 'Z') return std::nullopt;
    s[1] = 'A';
    ++s[0];
    return s;
}

std::uint32_t numero_armazenado(const std::string& texto) {
    std::int32_t n = converte_atoi(texto);
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

// A saved number is written blank-padded to a fixed width: after the first
// save every later one is an in-place rewrite of the same bytes (one flush).
constexpr std::size_t LARGURA_NUMERO = 10;

std::string texto_armazenado(std::uint32_t numero) {
    std::string texto = std::to_string(numero);
    texto.resize(LARGURA_NUMERO, ' ');
    return texto;
}

std::string arquivo_reserva(const std::string& nome) { return expande_basedir("$BASEDIR/zfwreg_" + nome); }

// The whole file, without logging (read for every number taken); nothing
// when it is absent or not a regular file.
std::optional<std::string> le_arquivo_quieto(const std::string& caminho) {
    int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> texto;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        texto.emplace();
        char bloco[256];
        for (;;) {
            ssize_t n = ::read(fd, bloco, sizeof bloco);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) texto.reset();
                break;
            }
            texto->append(bloco, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return texto;
}

std::optional<std::uint32_t> numero_do_texto(std::optional<std::string> texto) {
    if (!texto) return std::nullopt;
    auto fim = texto->find('\0');
    if (fim != std::string::npos) texto->resize(fim);
    return numero_armazenado(apara_texto(*texto));
}

// Writes killed half-way leave temporary files beside the values; they go
// the first time this process opens each folder.
void remove_temporarios_das_pastas() {
    // Never destroyed: a caller's thread may still issue while the process
    // exits and the other statics go.
    static std::mutex m;
    static std::set<std::string>& vistas = *new std::set<std::string>;
    std::vector<std::string> pastas = plataforma::registro_pastas(SUBCHAVE_REGISTROS);
    std::string base = expande_basedir("$BASEDIR/");
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    pastas.push_back(base.empty() ? "." : base);
    std::lock_guard<std::mutex> trava(m);
    for (const std::string& pasta : pastas)
        if (vistas.insert(pasta).second) plataforma::remove_temporarios_orfaos(pasta);
}

// The series' last number as saved now: the larger of the store's and the
// fallback file's (after a failed store write the file holds the later one).
std::optional<std::uint32_t> le_armazenado(const std::string& nome) {
    remove_temporarios_das_pastas();
    auto doRegistro = numero_do_texto(plataforma::registro_le(SUBCHAVE_REGISTROS, nome));
    auto doArquivo = numero_do_texto(le_arquivo_quieto(arquivo_reserva(nome)));
    if (!doRegistro) return doArquivo;
    if (!doArquivo) return doRegistro;
    return std::max(*doRegistro, *doArquivo);
}

bool partes_validas(std::initializer_list<const std::string*> partes) {
    for (const std::string* parte : partes)
        for (char c : *parte)
            if (!eh_alfanumerico(c)) return false;
    return true;
}

}  // namespace

plataforma::TravaArquivo& trava_numeracao() {
    return plataforma::TravaArquivo::de(expande_basedir("$BASEDIR/.zfwnumeracao.trava"));
}

std::string NumeracaoNF::nomePersistente() const {
    return "RegDE" + ruc + estabelecimento + pontoExpedicao + tipoDocumento + serie + timbrado +
           std::to_string(ambiente);
}

bool configuracao_uf::parteNomeValida(const std::string& parte) { return partes_validas({&parte}); }

NumeracaoNF* configuracao_uf::entradaCache(std::uint32_t ambiente, const std::string& ruc,
                                           const std::string& estabelecimento, const std::string& pontoExpedicao,
                                           const std::string& tipoDocumento, const std::string& serie,
                                           const std::string& timbrado) {
    for (NumeracaoNF& n : numeracoes_) {
        if (n.ruc == ruc && n.estabelecimento == estabelecimento && n.pontoExpedicao == pontoExpedicao &&
            n.serie == serie && n.tipoDocumento == tipoDocumento && n.timbrado == timbrado &&
            (n.ambiente == ambiente || n.ambiente == 0))
            return &n;
    }
    return nullptr;
}

std::optional<NumeracaoNF> configuracao_uf::buscaNumeracao(std::uint32_t ambiente, const std::string& ruc,
                                                           const std::string& estabelecimento,
                                                           const std::string& pontoExpedicao,
                                                           const std::string& tipoDocumento,
                                                           const std::string& serie,
                                                           const std::string& timbrado) {
    if (!partes_validas({&ruc, &estabelecimento, &pontoExpedicao, &tipoDocumento, &serie, &timbrado}))
        return std::nullopt;
    plataforma::GuardaTravaArquivo travaArquivo(trava_numeracao());
    if (!travaArquivo.ok()) return std::nullopt;
    std::lock_guard<plataforma::MutexRecursivo> trava(mutexNumeracao_);
    NumeracaoNF nova{ambiente, serie, 0, ruc, estabelecimento, pontoExpedicao, tipoDocumento, timbrado};
    // Other processes save numbers too: what is stored is read every time,
    // and memory only keeps a number not saved yet from going backwards.
    const std::optional<std::uint32_t> armazenado = le_armazenado(nova.nomePersistente());
    NumeracaoNF* cache = entradaCache(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado);
    if (cache == nullptr) {
        if (!armazenado) return std::nullopt;
        nova.numero = *armazenado;
        numeracoes_.push_back(nova);
        return nova;
    }
    if (armazenado && *armazenado > cache->numero) cache->numero = *armazenado;
    return *cache;
}

std::unique_ptr<NumeracaoNF> configuracao_uf::BuscaNumeroNF(std::uint32_t ambiente, const std::string& ruc,
                                                            const std::string& estabelecimento,
                                                            const std::string& pontoExpedicao,
                                                            const std::string& tipoDocumento,
                                                            std::string& serie, const std::string& timbrado,
                                                            std::uint32_t numeroPedido) {
    if (ruc.empty()) return nullptr;
    // No serie is the plain serie: a document sent without "DescSerie" and
    // its contingency re-issue (which reads it back empty) share one series.
    if (serie.empty() || (serie.size() >= 2 && !(eh_maiuscula(serie[0]) && eh_maiuscula(serie[1]))))
        serie = "00";

    // Every part ends up in a registry value name and a file name.
    for (const std::string* parte : std::initializer_list<const std::string*>{&ruc, &estabelecimento, &pontoExpedicao, &tipoDocumento, &serie, &timbrado}) {
        if (!parteNomeValida(*parte)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "BuscaNumeroNF : numeracao recusada, caracteres invalidos em [%s]",
                              parte->c_str());
            return nullptr;
        }
    }
    if (numeroPedido > NUMERO_MAXIMO) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "BuscaNumeroNF : numero %lu acima do maximo da serie %s",
                          static_cast<unsigned long>(numeroPedido), serie.c_str());
        return nullptr;
    }

    std::uint32_t inicio = numeroPedido != 0 ? numeroPedido : 1;
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "BuscaNumeroNF : buscando próximo número para série %s",
                      serie.c_str());

    // Held by the caller's build too, up to the save of the number.
    plataforma::GuardaTravaArquivo travaArquivo(trava_numeracao());
    if (!travaArquivo.ok()) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "BuscaNumeroNF : trava da numeracao indisponivel (%s)",
                          trava_numeracao().caminho().c_str());
        return nullptr;
    }
    std::lock_guard<plataforma::MutexRecursivo> trava(mutexNumeracao_);
    auto serieAtual = buscaNumeracao(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado);
    // A series whose next number would pass the maximum moves on to the
    // next serie; one that cannot move on is refused.
    while (serieAtual && serieAtual->numero >= NUMERO_MAXIMO) {
        auto proxima = proxima_serie(serie);
        if (!proxima) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "BuscaNumeroNF : serie %s esgotada (ultimo numero %lu) e sem serie seguinte",
                              serie.c_str(), static_cast<unsigned long>(serieAtual->numero));
            return nullptr;
        }
        inicio = 1;
        serie = *proxima;
        serieAtual = buscaNumeracao(ambiente, ruc, estabelecimento, pontoExpedicao, tipoDocumento, serie, timbrado);
    }

    auto resultado = std::make_unique<NumeracaoNF>();
    resultado->ambiente = ambiente;
    resultado->estabelecimento = estabelecimento;
    resultado->pontoExpedicao = pontoExpedicao;
    resultado->tipoDocumento = tipoDocumento;
    resultado->timbrado = timbrado;
    if (serieAtual) {
        resultado->serie = serieAtual->serie;
        resultado->ruc = serieAtual->ruc;
        resultado->numero = inicio > serieAtual->numero ? inicio : serieAtual->numero + 1;
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "BuscaNumeroNF : definiu número %lu para série %s",
                          static_cast<unsigned long>(resultado->numero), resultado->serie.c_str());
        return resultado;
    }

    // A new series: cached with the number before its first one, so that a
    // document that is never saved does not use the number up.
    NumeracaoNF nova{ambiente, serie, 0, ruc, estabelecimento, pontoExpedicao, tipoDocumento, timbrado};
    nova.numero = inicio - 1;
    numeracoes_.push_back(nova);
    resultado->serie = serie;
    resultado->ruc = ruc;
    resultado->numero = inicio;
    return resultado;
}

int configuracao_uf::GravaNumeroNF(const NumeracaoNF& numeracao) {
    logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "GravaNumeroNF - salvando serie=%s sequencial=%lu ambiente=%d ruc=%s",
                      numeracao.serie.c_str(), static_cast<unsigned long>(numeracao.numero),
                      static_cast<int>(numeracao.ambiente), numeracao.ruc.c_str());
    for (const std::string* parte : {&numeracao.ruc, &numeracao.estabelecimento, &numeracao.pontoExpedicao,
                                     &numeracao.tipoDocumento, &numeracao.serie, &numeracao.timbrado}) {
        if (!parteNomeValida(*parte)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "GravaNumeroNF - nome recusado, caracteres invalidos em [%s]",
                              parte->c_str());
            return -1;
        }
    }
    plataforma::GuardaTravaArquivo travaArquivo(trava_numeracao());
    if (!travaArquivo.ok()) {
        logGlobal().grava(SAT, LOG_ERRO, NIVEL_0, "GravaNumeroNF - trava da numeracao indisponivel (%s)",
                          trava_numeracao().caminho().c_str());
        return -1;
    }
    std::lock_guard<plataforma::MutexRecursivo> trava(mutexNumeracao_);
    const std::string nome = numeracao.nomePersistente();
    // A later number saved meanwhile is never replaced by an older one.
    const std::optional<std::uint32_t> armazenado = le_armazenado(nome);
    if (!armazenado || *armazenado < numeracao.numero) {
        const std::string texto = texto_armazenado(numeracao.numero);
        if (!plataforma::registro_grava_no_lugar(SUBCHAVE_REGISTROS, nome, texto) &&
            !plataforma::grava_no_lugar(arquivo_reserva(nome), texto.data(), texto.size(), 0600)) {
            logGlobal().grava(SAT, LOG_ERRO, NIVEL_0,
                              "GravaNumeroNF - falha ao salvar serie=%s sequencial=%lu: nem o registro nem o "
                              "arquivo %s puderam ser gravados",
                              numeracao.serie.c_str(), static_cast<unsigned long>(numeracao.numero),
                              arquivo_reserva(nome).c_str());
            return -1;
        }
    }
    // Memory moves on only once the number is saved.
    NumeracaoNF* cache = entradaCache(numeracao.ambiente, numeracao.ruc, numeracao.estabelecimento,
                                      numeracao.pontoExpedicao, numeracao.tipoDocumento, numeracao.serie,
                                      numeracao.timbrado);
    if (cache == nullptr) {
        numeracoes_.push_back(numeracao);
        cache = &numeracoes_.back();
    }
    cache->numero = std::max({cache->numero, numeracao.numero, armazenado.value_or(0)});
    return 0;
}

namespace {

InicioContingencia agora_local() {
    DataHora dh;
    pega_data_hora_atual(&dh);
    InicioContingencia r;
    r.dia = dh.dia;
    r.mes = dh.mes;
    r.ano = dh.ano;
    r.hora = dh.hora;
    r.minuto = dh.minuto;
    r.segundo = dh.segundo;
    r.fusoHoras = dh.fusoHoras;
    return r;
}

}  // namespace

InicioContingencia configuracao_uf::inicioContingencia() {
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    if (cfg.temValor("EMITIR_EN_CONTINGENCIA") && cfg.pegaInteiro("EMITIR_EN_CONTINGENCIA") != 0)
        return agora_local();
    std::int32_t tipo = cfg.temValor("TIPO_CONTINGENCIA") ? cfg.pegaInteiro("TIPO_CONTINGENCIA") : 1;
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    if (tipo >= 1 && inicio_.ano == 0) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "configuracao_uf::inicioContingencia - iniciando contingencia para %s",
                          uf_.c_str());
        inicio_ = agora_local();
        fimAgendado_ = 0;
    }
    return inicio_;
}

void configuracao_uf::resetaContingencia() {
    ConfiguracaoEmissao& cfg = configuracaoGlobal();
    std::int32_t retardo = cfg.temValor("CONTINGENCIA_RETARDO") ? cfg.pegaInteiro("CONTINGENCIA_RETARDO") : 300;
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    if (inicio_.ano != 0 && fimAgendado_ == 0) {
        logGlobal().grava(SAT, LOG_INFO, NIVEL_2,
                          "configuracao_uf::resetaContingencia - agendando fim de contingencia para %s", uf_.c_str());
        fimAgendado_ = segundos_aproximados() + static_cast<std::uint32_t>(retardo);
        // 0 means "no end scheduled": an end that lands on 0 moves by one second.
        if (fimAgendado_ == 0) fimAgendado_ = 1;
    }
}

int configuracao_uf::contingencia() {
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    if (fimAgendado_ != 0 && fimAgendado_ <= segundos_aproximados()) {
        if (inicio_.ano != 0)
            logGlobal().grava(SAT, LOG_INFO, NIVEL_2, "configuracao_uf::contingencia - finalizando contingencia para %s",
                              uf_.c_str());
        inicio_.ano = 0;
        fimAgendado_ = 0;
    }
    return inicio_.ano != 0 ? 1 : 0;
}

InicioContingencia configuracao_uf::dataInicioContingencia() const {
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    return inicio_;
}

std::uint32_t configuracao_uf::fimContingenciaAgendado() const {
    std::lock_guard<std::mutex> trava(mutexContingencia_);
    return fimAgendado_;
}
