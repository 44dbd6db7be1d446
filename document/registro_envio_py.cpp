/*
 * Reads the caller's "EnvioPY" JSON into the record's text fields, one group at a time. Every
 * constructor ends in leGrupos. The JSON comes either from a copy the record parses and keeps
 * (constroi, leCopia) or from the caller's value read in place (Referencia). leGrupos stores a
 * view of each group and sub-object, then calls that group's reader. An exception stops the
 * reading, sets erroLeitura and leaves valido at 0. reservaListas limits how much memory list
 * entries may take, relative to the input's size. LeitorEnvioPY turns keys into CampoTexto and
 * looks descriptions up through the record's tables, reusing one scratch string. chaves_envio_py
 * lists every key the readers take.
 */
#include "document/registro_envio_py.h"

#include "core/json.h"
#include "core/log.h"
#include "document/registro_envio_py_leitor.h"

#include <exception>
#include <stdexcept>
#include <string>

using nlohmann::json;

// With chave.caminho set, the key is a path resolved by pega_referencia_json; otherwise it is a
// direct member of `objeto`. A number, bool, array or object is kept as its JSON text from
// texto_valor_json.
CampoTexto LeitorEnvioPY::leChave(const NoJSON& objeto, ChaveLinha chave) {
    // Decoded text: a caller's quote, backslash or line break reaches the
    // field as that character, not as its JSON escape. A string, the usual
    // value, is taken where it stands.
    const NoJSON* valor = chave.caminho ? pega_referencia_json(objeto, chave.texto) : objeto.membro(chave.texto);
    // A missing key yields a default CampoTexto: the field exists but holds an absent value,
    // unlike a field left std::nullopt because its group is absent.
    if (valor == nullptr) return CampoTexto();
    if (valor->is_string()) return CampoTexto::deTexto(valor->texto());
    return CampoTexto::deTexto(texto_valor_json(*valor));
}

// Returns a reference to the record's scratch `descricao`, which the next call overwrites. A
// caller must copy the text before calling again. A record without tables, such as an empty one,
// always gets an empty description.
const std::string& LeitorEnvioPY::descreve(Busca busca, std::uint32_t tipo, const char* codigo, unsigned flags) {
    std::string& descricao = registro_.descricao;
    // Cleared first so a lookup that finds nothing leaves it empty. Both the auxiliary retry below
    // and the caller test for that empty text.
    descricao.clear();
    const TabelasCodigos* tabelas = registro_.tabelas.get();
    if (tabelas == nullptr) return descricao;
    switch (busca) {
    case Busca::Nenhuma:
        break;
    case Busca::Codigo:
        // Searches by the primary code with an empty auxiliary code. The retry swaps the roles,
        // but only when the caller asked for it, a code was given and the first search found
        // nothing.
        tabelas->buscaDescricao(tipo, codigo, "", descricao);
        // A unit may be sent as its auxiliary code ("UNI" for code 77).
        if ((flags & DESCREVE_AUXILIAR) && codigo != nullptr && descricao.empty())
            tabelas->buscaDescricao(tipo, "", codigo, descricao);
        break;
    case Busca::Moeda: {
        std::uint32_t sequencial = 0;
        // sequencialMoeda changes only when the currency is found. On a miss it keeps the previous
        // currency's sequence.
        if (tabelas->buscaMoneda(codigo, descricao, sequencial)) registro_.sequencialMoeda = sequencial;
        break;
    }
    case Busca::Pais:
        tabelas->buscaPais(codigo, descricao);
        break;
    case Busca::Departamento:
        tabelas->buscaDepartamento(codigo, descricao);
        break;
    case Busca::Distrito:
        tabelas->buscaDistrito(codigo, descricao);
        break;
    case Busca::Cidade:
        tabelas->buscaCiudad(codigo, descricao);
        break;
    }
    return descricao;
}

// Joins group and key with "/": for example, "DatosItem[]/DatosIvaItem" and "NumTasaIVA" give
// "DatosItem[]/DatosIvaItem/NumTasaIVA". Only Busca::Codigo stores `tipo`; every other lookup
// leaves it 0.
void ListaChaves::acrescenta(std::string_view grupo, std::string_view chave, Busca busca, std::uint32_t tipo) {
    ChaveEnvioPY c;
    c.caminho = std::string(grupo) + "/" + std::string(chave);
    switch (busca) {
    case Busca::Nenhuma: break;
    case Busca::Codigo:
        c.tabela = "TabelaCodigosDescricoes";
        c.tipo = tipo;
        break;
    case Busca::Moeda: c.tabela = "TabelaMonedas"; break;
    case Busca::Pais: c.tabela = "TabelaPaises"; break;
    case Busca::Departamento: c.tabela = "TabelaDepartamentos"; break;
    case Busca::Distrito: c.tabela = "TabelaDistritos"; break;
    case Busca::Cidade: c.tabela = "TabelaCiudades"; break;
    }
    chaves_.push_back(std::move(c));
}

// The list's order is the order of these calls, each appending the keys of its readers.
std::vector<ChaveEnvioPY> chaves_envio_py() {
    std::vector<ChaveEnvioPY> chaves;
    ListaChaves lista(chaves);
    lista_chaves_identificacao(lista);
    lista_chaves_especificos(lista);
    lista_chaves_pago_item(lista);
    lista_chaves_complementares(lista);
    lista_chaves_totais(lista);
    return chaves;
}

RegistroEnvioPY::RegistroEnvioPY(const char* texto) { constroi(texto); }

// std::nullopt becomes a null text, so it yields the same empty record as NULL.
RegistroEnvioPY::RegistroEnvioPY(const std::optional<std::string>& texto) {
    constroi(texto ? texto->c_str() : nullptr);
}

RegistroEnvioPY::RegistroEnvioPY(Valor valor) { leCopia(valor.envio); }

RegistroEnvioPY::RegistroEnvioPY(Referencia referencia) {
    const NoJSON& envio = referencia.envio;
    // Reads in place only an object that is known, or checked here, to read back as its own text.
    // Anything else takes the copying path, so both paths give the same fields.
    if (!envio.is_object() || (!referencia.fiel && !valor_fiel_ao_texto(envio))) {
        // Read from its text, as the value's copy would be.
        constroi(texto_valor_json(envio).c_str());
        return;
    }
    try {
        tabelas = std::make_unique<TabelasCodigos>();
        // No document is kept here: the group views point into the caller's value, and `texto`
        // stays empty.
        if (leGrupos(envio) != 0) valido = 1;
    } catch (const std::exception& e) {
        falhaPreparo(e);
    }
}

void RegistroEnvioPY::leCopia(const json& envio) {
    // A value that is not an object goes through its text, so a string, array or number is handled
    // exactly as the same text passed to constroi.
    if (!envio.is_object()) {
        constroi(texto_valor_json(envio).c_str());
        return;
    }
    try {
        // The groups are read from the record's own loaded tree, so their views stay valid while
        // `documento` lives, independent of the caller's value.
        documento = std::make_unique<DocumentoJSON>();
        documento->carregaValor(envio);
        tabelas = std::make_unique<TabelasCodigos>();
        texto = documento->texto();
        if (leGrupos(documento->arvore()) != 0) valido = 1;
    } catch (const std::exception& e) {
        falhaPreparo(e);
    }
}

RegistroEnvioPY::~RegistroEnvioPY() = default;

void RegistroEnvioPY::constroi(const char* textoEnvio) {
    try {
        // The document exists even for empty input, but no tables are made, so descreve returns
        // empty text for such a record.
        documento = std::make_unique<DocumentoJSON>();
        // No "EnvioPY": an empty record, which the builder rejects by its
        // version check.
        if (textoEnvio == nullptr || *textoEnvio == '\0') return;
        // An exception from parsing the text or building the tables is caught below and reported
        // through falhaPreparo.
        documento->carregaDocumento(textoEnvio);
        tabelas = std::make_unique<TabelasCodigos>();
        texto = textoEnvio;
        if (leGrupos(documento->arvore()) != 0) valido = 1;
    } catch (const std::exception& e) {
        falhaPreparo(e);
    }
}

void RegistroEnvioPY::falhaPreparo(const std::exception& e) {
    // Marks the record invalid and keeps the exception's message, prefixed, in erroLeitura before
    // logging it.
    valido = 0;
    erroLeitura = std::string("falha ao preparar o registro: ") + e.what();
    logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "RegistroEnvioPY: %s", erroLeitura->c_str());
}

void RegistroEnvioPY::liberaCampos() {
    // Assigning a default CamposEnvioPY drops every field, list and group view. They are cleared
    // before `documento`, the tree those views may point into.
    static_cast<CamposEnvioPY&>(*this) = CamposEnvioPY{};
    documento.reset();
    texto.reset();
    tabelas.reset();
    valido = 0;
    erroLeitura.reset();
    sequencialMoeda = 0;
    descricao.clear();
}

namespace {

// A path that is missing or holds null gives a null GrupoJSON, which the caller tests with
// is_null.
GrupoJSON sub_objeto(const NoJSON& grupo, const char* caminho) { return GrupoJSON(pega_referencia_json(grupo, caminho)); }

}  // namespace

// The count adds up across all the lists of one leGrupos call. For example, with 8 MiB always
// accepted and a factor of 2, a document of predicted size 10 MiB may take 8 + 2 × 10 = 28 MiB of
// entries.
void RegistroEnvioPY::reservaListas(std::size_t entradas, std::size_t bytes) {
    bytesListas_ += bytes;
    if (bytesListas_ <= LISTAS_SEMPRE_ACEITAS) return;
    // Walked only for a document whose lists are this large.
    if (limiteListas_ == 0)
        limiteListas_ = LISTAS_SEMPRE_ACEITAS + FATOR_LISTAS * (raizLida_ != nullptr ? tamanho_previsto(*raizLida_) : 0);
    if (bytesListas_ > limiteListas_)
        throw std::length_error(formata_texto("una lista de %zu entradas supera el límite de memoria del documento",
                                              entradas));
}

int RegistroEnvioPY::leGrupos(const NoJSON& raiz) {
    const char* grupo = "";
    // The root and both counters are reset for each reading, so a second leGrupos call starts a
    // fresh count. The Esquece guard clears raizLida_ on every exit, including exceptions leGrupos
    // does not catch.
    raizLida_ = &raiz;
    bytesListas_ = 0;
    limiteListas_ = 0;
    struct Esquece {
        const NoJSON*& raiz;
        ~Esquece() { raiz = nullptr; }
    } esquece{raizLida_};
    try {
        // `grupo` always names the group being read, so the error message says where the reading
        // stopped.
        grupo = "IdDocumento";
        jsonIdDocumento = sub_objeto(raiz, "/IdDocumento");
        // An absent group's reader is never called, so that group's fields stay std::nullopt.
        if (!jsonIdDocumento.is_null()) leIdDocumento();

        grupo = "Emisor";
        jsonEmisor = sub_objeto(raiz, "/Emisor");
        if (!jsonEmisor.is_null()) {
            // Each sub-object is fetched before its group's reader runs, because the reader reads
            // the sub-objects through these views.
            jsonResponsableEmisionDE = sub_objeto(jsonEmisor, "/ResponsableEmisionDE");
            leEmisor();
        }

        grupo = "Receptor";
        jsonReceptor = sub_objeto(raiz, "/Receptor");
        if (!jsonReceptor.is_null()) leReceptor();

        grupo = "DatosEspecificosDocumento";
        jsonDatosEspecificosDocumento = sub_objeto(raiz, "/DatosEspecificosDocumento");
        if (!jsonDatosEspecificosDocumento.is_null()) {
            const NoJSON& g = jsonDatosEspecificosDocumento;
            jsonDatosFacturaElectronica = sub_objeto(g, "/DatosFacturaElectronica");
            jsonComprasPublicas = sub_objeto(g, "/ComprasPublicas");
            jsonDatosFacturaImportacion = sub_objeto(g, "/DatosFacturaImportacion");
            jsonDatosFacturaExportacion = sub_objeto(g, "/DatosFacturaExportacion");
            jsonDatosAutoFactura = sub_objeto(g, "/DatosAutoFactura");
            jsonDatosNotaCreditoDebito = sub_objeto(g, "/DatosNotaCreditoDebito");
            jsonDatosNotaRemision = sub_objeto(g, "/DatosNotaRemision");
            leDatosEspecificosDocumento();
        }

        grupo = "DatosPago";
        jsonDatosPago = sub_objeto(raiz, "/DatosPago");
        if (!jsonDatosPago.is_null()) {
            jsonDatosTipoPagoContado = sub_objeto(jsonDatosPago, "/DatosTipoPagoContado");
            jsonDatosPagoCredito = sub_objeto(jsonDatosPago, "/DatosPagoCredito");
            // When the credit object is absent, jsonCuotas keeps its previous view, which is null
            // for a freshly built record.
            if (!jsonDatosPagoCredito.is_null()) jsonCuotas = sub_objeto(jsonDatosPagoCredito, "/DatosPagoCredito");
            leDatosPago();
        }

        grupo = "DatosItem";
        jsonDatosItem = sub_objeto(raiz, "/DatosItem");
        if (!jsonDatosItem.is_null()) leDatosItem();

        grupo = "DatosComplementariosComerciales";
        jsonDatosComplementariosComerciales = sub_objeto(raiz, "/DatosComplementariosComerciales");
        if (!jsonDatosComplementariosComerciales.is_null()) {
            const NoJSON& g = jsonDatosComplementariosComerciales;
            jsonDatosVehiculosNuevos = sub_objeto(g, "/DatosVehiculosNuevos");
            jsonDatosEnergiaElectrica = sub_objeto(g, "/DatosEnergiaElectrica");
            jsonDatosSeguros = sub_objeto(g, "/DatosSeguros");
            if (!jsonDatosSeguros.is_null()) jsonDatosSegurosPoliza = sub_objeto(jsonDatosSeguros, "/DatosSegurosPoliza");
            jsonDatosSupermercado = sub_objeto(g, "/DatosSupermercado");
            jsonDatosAdicionales = sub_objeto(g, "/DatosAdicionales");
            if (!jsonDatosAdicionales.is_null())
                jsonFechasVencimiento = sub_objeto(jsonDatosAdicionales, "/FechasVencimiento");
            leDatosComplementariosComerciales();
        }

        grupo = "DatosTransporte";
        jsonDatosTransporte = sub_objeto(raiz, "/DatosTransporte");
        if (!jsonDatosTransporte.is_null()) {
            const NoJSON& g = jsonDatosTransporte;
            jsonDatosTransporteSalida = sub_objeto(g, "/DatosTransporteSalida");
            jsonDatosTransporteEntrega = sub_objeto(g, "/DatosTransporteEntrega");
            jsonDatosTransporteVehiculo = sub_objeto(g, "/DatosTransporteVehiculo");
            jsonDatosTransporteTransportista = sub_objeto(g, "/DatosTransporteTransportista");
            leDatosTransporte();
        }

        grupo = "Totales";
        jsonTotales = sub_objeto(raiz, "/Totales");
        if (!jsonTotales.is_null()) leTotales();

        grupo = "DatosComercialesGeneral";
        jsonDatosComercialesGeneral = sub_objeto(raiz, "/DatosComercialesGeneral");
        if (!jsonDatosComercialesGeneral.is_null()) {
            jsonDatosCargaGeneral = sub_objeto(jsonDatosComercialesGeneral, "/DatosCargaGeneral");
            leDatosComercialesGeneral();
        }

        grupo = "DocumentosAsociados";
        jsonDocumentosAsociados = sub_objeto(raiz, "/DocumentosAsociados");
        if (!jsonDocumentosAsociados.is_null()) leDocumentosAsociados();
    } catch (const std::exception& e) {
        // The groups after this one stay unread; the fields already made
        // stay. The record is not valid and says why.
        erroLeitura = formata_texto("falha ao ler o grupo %s: %s", grupo, e.what());
        logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "RegistroEnvioPY: %s", erroLeitura->c_str());
        return 0;
    }
    return 1;
}
