// The global emission configuration: the process-wide settings store plus
// the per-state records ("configura.xml"), each with its numbering series
// and its contingency window.
//
// Sharing: the record list holds std::shared_ptr, so a record found by one
// thread stays alive while a reload replaces or drops it. Values that a
// reload or a start-up query changes live in DadosUF behind the record's
// own lock; readers take a copy (dados()) and writers change them in one
// locked step (alteraDados). Numbering and contingency have locks of
// their own.
#pragma once

#include "core/configuracao.h"
#include "document/diario_numeracao.h"
#include "platform/sincronizacao.h"
#include "platform/trava_arquivo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Responsible technician of the NF-e path: CNPJ, xContato, email, fone,
// idCSRT, hashCSRT. Absent texts are std::nullopt.
struct RespTecnico {
    std::optional<std::string> CNPJ;
    std::optional<std::string> xContato;
    std::optional<std::string> email;
    std::optional<std::string> fone;
    std::optional<std::string> idCSRT;
    std::optional<std::string> hashCSRT;

    // Splits at every "|": the first six parts go to the fields in order;
    // a non-empty part replaces the field, an empty part leaves it absent;
    // fields without a part keep their value, parts past the sixth are dropped.
    void define(std::string_view texto);
};

struct WebServiceUF {
    std::string nome;
    std::string versao;
    std::string endereco;
};

struct AtividadeEconomica {
    std::string codigo;
    std::optional<std::string> descricao;
};

// The values of a per-state record that loads and queries replace. Text
// widths are the widths the record keeps; ajustaTamanhos() cuts longer values.
struct DadosUF {
    static constexpr std::size_t TAM_CSC = 128;
    static constexpr std::size_t TAM_ENDERECO = 1024;
    static constexpr std::size_t TAM_ESTABELECIMENTO = 3;
    static constexpr std::size_t TAM_SISTEMA_FACTURACION = 1;
    static constexpr std::size_t TAM_DV_EMISOR = 1;
    static constexpr std::size_t TAM_HUSO = 6;
    static constexpr std::size_t TAM_REGIMEN = 2;
    static constexpr std::size_t TAM_VERSAO_WS = 9;

    std::int32_t contingenciaOffline = 0;  // read from configura.xml, never written back
    std::int32_t imprimirUmaViaContingencia = 0;
    std::int32_t idToken = 0;
    std::string CSC;
    std::string qrcode;
    std::string consultaChave;
    std::int32_t serieMin = 0;
    std::int32_t serieMax = 0;
    std::optional<std::string> chaveParceiro;
    std::optional<std::string> chaveAcesso;
    std::int32_t idTokenNFCe = 0;
    std::string CSCNFCe;
    std::string empCodigoEstablecimiento;
    std::string codSistemaFacturacion;
    std::string numRucDigitoVerificadorEmisor;
    std::string husoFech;
    std::string codTipoRegimenEmisor;
    std::vector<WebServiceUF> webServices;  // read from configura.xml, never written back
    std::vector<AtividadeEconomica> atividadesEconomicas;
    std::optional<RespTecnico> respTecnico;  // from the "respTecnico<cod>" registry value

    void ajustaTamanhos();
};

// One numbering series. In a cached entry `numero` is the last number
// used; in a result of BuscaNumeroNF it is the number to use.
struct NumeracaoNF {
    std::uint32_t ambiente = 0;  // 0 in a cached entry matches any environment
    std::string serie;
    std::uint32_t numero = 0;
    std::string ruc;
    std::string estabelecimento;
    std::string pontoExpedicao;
    std::string tipoDocumento;
    std::string timbrado;

    // "RegDE" + RUC + establishment + point + type + serie + timbrado + "%d"
    // of the environment, nothing between them.
    std::string nomePersistente() const;
};

// Start of a contingency window, local time; ano != 0 means "in contingency".
struct InicioContingencia {
    std::int32_t dia = 0, mes = 0, ano = 0, hora = 0, minuto = 0, segundo = 0, fusoHoras = 0;
};

class configuracao_uf {
public:
    // Highest number of a series; past it the serie moves on.
    static constexpr std::uint32_t NUMERO_MAXIMO = 9999999;

    configuracao_uf(std::uint32_t codigo, std::string_view uf);
    configuracao_uf(const configuracao_uf&) = delete;
    configuracao_uf& operator=(const configuracao_uf&) = delete;

    std::uint32_t codigo() const { return codigo_; }
    const std::string& codigoTexto() const { return codigoTexto_; }  // "%02d"
    const std::string& ufTexto() const { return uf_; }               // at most 2 characters
    // The matching rule of lookups: a key that begins with a digit is read
    // as a decimal number and compared with the code, any other key with
    // the UF text.
    bool corresponde(std::string_view chave) const;

    // A consistent copy of the values.
    DadosUF dados() const;
    // Changes the values in one locked step (sizes are cut afterwards).
    void alteraDados(const std::function<void(DadosUF&)>& altera);

    // Numbering.
    // Numbers are taken and saved under trava_numeracao() (every process)
    // and then mutexNumeracao_ (this record), in that order.
    //
    // The series as stored now (read again on every call) merged into the
    // cache, the larger number winning; nothing when neither holds it or
    // the numbering lock cannot be had.
    std::optional<NumeracaoNF> buscaNumeracao(std::uint32_t ambiente, const std::string& ruc,
                                              const std::string& estabelecimento,
                                              const std::string& pontoExpedicao,
                                              const std::string& tipoDocumento,
                                              const std::string& serie, const std::string& timbrado);
    // The number to use, or nullptr (no RUC, a name part with characters
    // other than letters and digits, or a serie that cannot move on).
    // `serie` is rewritten when it is normalised or moves on.
    std::unique_ptr<NumeracaoNF> BuscaNumeroNF(std::uint32_t ambiente, const std::string& ruc,
                                               const std::string& estabelecimento,
                                               const std::string& pontoExpedicao,
                                               const std::string& tipoDocumento, std::string& serie,
                                               const std::string& timbrado,
                                               std::uint32_t numeroPedido);
    // The serie a number is taken on: "00" for an empty one, or for one of
    // two characters or more that are not both capital letters; any other
    // stays as it is.
    static void normalizaSerie(std::string& serie);
    // Stores the entry's number as the last of its series (registry store,
    // else the fallback file "$BASEDIR/zfwreg_<name>"), unless a later one
    // is stored already. The value is the number padded with blanks to ten
    // characters, rewritten in place with one flush. 0, or -1 when neither
    // could be written (logged; nothing changes, the number is not used).
    int GravaNumeroNF(const NumeracaoNF& numeracao);

    // Contingency window.
    InicioContingencia inicioContingencia();
    void resetaContingencia();
    int contingencia();
    InicioContingencia dataInicioContingencia() const;
    std::uint32_t fimContingenciaAgendado() const;

    // The lock that serialises numbering of this record.
    plataforma::MutexRecursivo& mutexNumeracao() { return mutexNumeracao_; }

private:
    friend class ReservaNumeroNF;
    static bool parteNomeValida(const std::string& parte);
    // As buscaNumeracao and BuscaNumeroNF; `armazenado` gets the value the
    // store held for the series looked up last (read under both locks).
    std::optional<NumeracaoNF> buscaNumeracao(std::uint32_t ambiente, const std::string& ruc,
                                              const std::string& estabelecimento,
                                              const std::string& pontoExpedicao,
                                              const std::string& tipoDocumento, const std::string& serie,
                                              const std::string& timbrado, std::optional<std::uint32_t>& armazenado);
    std::unique_ptr<NumeracaoNF> buscaNumeroNF(std::uint32_t ambiente, const std::string& ruc,
                                               const std::string& estabelecimento,
                                               const std::string& pontoExpedicao,
                                               const std::string& tipoDocumento, std::string& serie,
                                               const std::string& timbrado, std::uint32_t numeroPedido,
                                               std::optional<std::uint32_t>& armazenado);
    // The cached entry of the series, or nullptr (under mutexNumeracao_).
    NumeracaoNF* entradaCache(std::uint32_t ambiente, const std::string& ruc, const std::string& estabelecimento,
                              const std::string& pontoExpedicao, const std::string& tipoDocumento,
                              const std::string& serie, const std::string& timbrado);

    const std::uint32_t codigo_;
    const std::string codigoTexto_;
    const std::string uf_;

    mutable std::mutex mutexDados_;
    DadosUF dados_;

    plataforma::MutexRecursivo mutexNumeracao_;
    // The series seen, per base folder (a record outlives a change of base
    // folder, and each base keeps numbers of its own); under mutexNumeracao_.
    std::map<std::string, std::vector<NumeracaoNF>> numeracoes_;
    // This base folder's series (the thread's base, see BaseFixada).
    std::vector<NumeracaoNF>& numeracoesDaBase();

    mutable std::mutex mutexContingencia_;
    InicioContingencia inicio_;
    std::uint32_t fimAgendado_ = 0;
};

// A number taken for a document build on a per-state record.
//
// Taking it picks the number as BuscaNumeroNF does and keeps the numbering
// lock of every process (trava_numeracao(), of the base folder it was
// taken in) until the reservation is confirmed or ends: nothing is
// written meanwhile, so a build that fails leaves the series as it was and
// the next build, in any thread or process, gets the same number. Numbers
// of a series are thus saved, and handed out, in order. confirma() writes
// the number as the series' last and records it, unsettled, in the
// journal beside the numbering values (DiarioNumeracao), lets the lock go,
// and waits for the shared flush that makes both durable; the journal
// record is what is flushed, so the builds waiting together share one
// device flush. A thread holds one reservation at a time.
class ReservaNumeroNF {
public:
    // As BuscaNumeroNF on `registro` (same arguments, same refusals), or
    // nullptr (also when the lock cannot be had, or the thread already
    // holds a reservation).
    static std::unique_ptr<ReservaNumeroNF> toma(std::shared_ptr<configuracao_uf> registro,
                                                 std::uint32_t ambiente, const std::string& ruc,
                                                 const std::string& estabelecimento,
                                                 const std::string& pontoExpedicao,
                                                 const std::string& tipoDocumento, std::string& serie,
                                                 const std::string& timbrado, std::uint32_t numeroPedido);
    ReservaNumeroNF(const ReservaNumeroNF&) = delete;
    ReservaNumeroNF& operator=(const ReservaNumeroNF&) = delete;
    ~ReservaNumeroNF();

    const NumeracaoNF& numeracao() const { return numeracao_; }
    // Saves the number with `dados` (what its discard and cancellation
    // would be made from: a JSON object's text, or empty) and returns once
    // it is durable (true). False (logged, errno set) when it could not be
    // saved: nothing was written (the next build takes the number), or
    // the flush failed (the number is used, never handed out, and left
    // unsettled for the next recovery).
    bool confirma(std::string_view dados = {});
    bool confirmada() const { return confirmada_; }
    // confirma() in two steps, so that the caller can work while the flush
    // runs: the number saved and the lock let go (salva), then the wait
    // for the flush (esperaDuravel). Nothing may refuse the document in
    // between: the number is used from salva() on.
    bool salva(std::string_view dados = {});
    bool esperaDuravel();
    // After confirma(): the number, unsettled, for the caller to settle.
    std::unique_ptr<PendenciaNumero> tomaPendencia() { return std::move(pendencia_); }

    // Flushes made for numbers and settlements since the process began
    // (one serves every record written before it began).
    static std::uint64_t sincronias();
    // Runs in the thread that flushes, before it looks at what the flush
    // will cover (tests hold a flush back with it); empty: nothing.
    static void defineAntesDaSincronia(std::function<void()> funcao);
    // How long taking a number waits for the numbering lock another
    // process holds (30 s); toma() then gives nothing, errno ETIMEDOUT.
    static void defineEsperaMaxima(std::chrono::milliseconds espera);

private:
    ReservaNumeroNF(std::shared_ptr<configuracao_uf> registro, std::string base, plataforma::TravaArquivo& trava,
                    plataforma::TravaArquivo::Prazo prazo)
        : registro_(std::move(registro)), base_(std::move(base)), trava_(trava), guarda_(std::in_place, trava, prazo) {}

    std::shared_ptr<configuracao_uf> registro_;
    // The base folder the number was taken in: saved there, whatever base
    // is set meanwhile.
    const std::string base_;
    NumeracaoNF numeracao_;
    // The value stored before this number (written back when the journal
    // refuses the record).
    std::optional<std::uint32_t> anterior_;
    plataforma::TravaArquivo& trava_;
    // The numbering lock, held from the number taken to the number saved.
    std::optional<plataforma::GuardaTravaArquivo> guarda_;
    std::unique_ptr<PendenciaNumero> pendencia_;
    // The flush the saved number waits for (0: not saved yet).
    std::uint64_t bilhete_ = 0;
    bool confirmada_ = false;
};

class ConfiguracaoEmissao : public Configuracao {
public:
    ConfiguracaoEmissao();

    // The store every reader uses (the object itself).
    Configuracao& configuracaoAtiva() { return *ativa_; }

    // Loads the per-state file (the path may begin with "$BASEDIR"),
    // merging records by UF text (or code, for a digit key).
    void carregaConfiguracaoUF(const std::string& caminho);
    // Writes every record to "$BASEDIR/configura.xml" (mode 0600). False
    // when no text could be made or the file could not be written.
    bool gravaConfiguracaoUF();
    // The text gravaConfiguracaoUF writes.
    std::optional<std::string> textoConfiguracaoUF() const;

    std::shared_ptr<configuracao_uf> buscaConfiguracaoUF(std::string_view chave) const;
    // A snapshot of the list, for walking it.
    std::vector<std::shared_ptr<configuracao_uf>> registrosUF() const;
    void adicionaConfiguracaoUF(std::shared_ptr<configuracao_uf> registro);
    // Back to the default record alone, forgetting the last text (a new
    // base directory, tests).
    void reiniciaConfiguracaoUF();
    std::optional<std::string> ultimoTextoUF() const;
    // The per-state configuration for the log: CSC and keys masked.
    std::string textoMascaradoUF() const;

private:
    static std::shared_ptr<configuracao_uf> registroPadrao();

    Configuracao* ativa_;
    mutable std::mutex mutexLista_;
    std::vector<std::shared_ptr<configuracao_uf>> registros_;
    std::optional<std::string> ultimoTexto_;
    // Serialises whole loads and writes of the file.
    mutable std::mutex mutexArquivo_;
};

// The one process-wide instance (built on first use, never destroyed).
ConfiguracaoEmissao& configuracaoGlobal();

// The numbering lock every process shares: ".zfwnumeracao.trava" in the
// user's store of series values (shared by all of the user's base
// folders), or in the base folder when that store cannot hold it (the
// values then go to the base folder's fallback files). Held from reading
// the stored number to writing the next one (a document build holds it
// from the number taken to the number saved, see ReservaNumeroNF); the
// same thread may take it again. The journal of unsettled numbers lives
// beside it.
plataforma::TravaArquivo& trava_numeracao();
// How long from now a call waits for the numbering lock another process
// holds: 30 s (ReservaNumeroNF::defineEsperaMaxima changes it).
plataforma::TravaArquivo::Prazo prazo_numeracao();

// Takes over the unsettled numbers of this thread's base folder that no
// live work holds (DiarioNumeracao::recupera), in the journal beside the
// numbering lock and in the base folder's own; numbers the stored values
// show and no record accounts for are alerted. The number covered, or -1
// (errno ETIMEDOUT when the lock was not had by `prazo`).
int recupera_numeros_nao_liquidados(const std::function<bool(const NumeroNaoLiquidado&)>& cobre,
                                    std::optional<plataforma::TravaArquivo::Prazo> prazo);
