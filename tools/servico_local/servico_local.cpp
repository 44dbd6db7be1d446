#include "tools/servico_local/servico_local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/configuracao.h"
#include "core/cripto.h"
#include "core/decimal.h"
#include "core/texto.h"
#include "core/xml.h"
#include "platform/relogio.h"
#include "tools/servico_local/dados_amostra.h"

namespace servico_local {

namespace {

// Room for every connection the tests and benchmarks keep open at once
// (callers, background workers, pending runs).
constexpr std::size_t THREADS_SERVIDOR = 32;

struct LiberaX509 {
    void operator()(X509* x) const { X509_free(x); }
};
struct LiberaChave {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, LiberaX509>;
using ChavePtr = std::unique_ptr<EVP_PKEY, LiberaChave>;

void exige(bool ok, const char* o_que) {
    if (!ok) throw std::runtime_error(std::string("servico_local: ") + o_que);
}

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class PastaTemporaria {
public:
    PastaTemporaria() {
        const char* base = std::getenv("TMPDIR");
        std::string modelo = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zfw-servico-local-XXXXXX";
        exige(::mkdtemp(modelo.data()) != nullptr, "pasta temporaria");
        caminho_ = modelo;
    }
    ~PastaTemporaria() {
        std::error_code ec;
        std::filesystem::remove_all(caminho_, ec);
    }
    PastaTemporaria(const PastaTemporaria&) = delete;
    PastaTemporaria& operator=(const PastaTemporaria&) = delete;
    const std::string& caminho() const { return caminho_; }

private:
    std::string caminho_;
};

void adiciona_extensao(X509* cert, X509* emissor, int nid, const char* valor) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, emissor, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
    exige(ext != nullptr, "extensao");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

ChavePtr nova_chave() {
    ChavePtr chave(EVP_EC_gen("P-256"));
    exige(chave != nullptr, "chave");
    return chave;
}

// A certificate for `chave` named `nome`, signed by the issuer's key (or
// its own when there is no issuer).
X509Ptr novo_certificado(EVP_PKEY* chave, const char* nome, bool ca, X509* emissor, EVP_PKEY* chaveEmissor,
                         long serie) {
    X509Ptr cert(X509_new());
    exige(cert != nullptr, "certificado");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serie);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), chave);
    X509_NAME* sujeito = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(sujeito, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(nome), -1, -1, 0);
    X509* emissorEfetivo = emissor != nullptr ? emissor : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(emissorEfetivo));
    if (ca) {
        adiciona_extensao(cert.get(), emissorEfetivo, NID_basic_constraints, "critical,CA:TRUE");
        adiciona_extensao(cert.get(), emissorEfetivo, NID_key_usage, "critical,keyCertSign,cRLSign");
        adiciona_extensao(cert.get(), emissorEfetivo, NID_subject_key_identifier, "hash");
    } else {
        adiciona_extensao(cert.get(), emissorEfetivo, NID_basic_constraints, "critical,CA:FALSE");
        adiciona_extensao(cert.get(), emissorEfetivo, NID_ext_key_usage, "serverAuth");
        adiciona_extensao(cert.get(), emissorEfetivo, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    exige(X509_sign(cert.get(), chaveEmissor != nullptr ? chaveEmissor : chave, EVP_sha256()) > 0, "assinatura");
    return cert;
}

// The test CA and two server certificates: one it signed, one signed by
// itself. Made once per process, or kept in a folder so that a stand-in
// started again is still trusted by clients that were pointed at its CA.
std::string& pasta_certificados() {
    static std::string pasta;
    return pasta;
}

template <typename T, typename Le>
T le_pem(const std::string& caminho, Le le) {
    FILE* f = std::fopen(caminho.c_str(), "r");
    if (f == nullptr) return T();
    T valor(le(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return valor;
}

void grava_pem(const std::string& caminho, const std::function<int(FILE*)>& grava) {
    FILE* f = std::fopen(caminho.c_str(), "w");
    exige(f != nullptr && grava(f) == 1, "arquivo PEM");
    std::fclose(f);
}

struct Certificados {
    ChavePtr chaveCA;
    X509Ptr ca;
    ChavePtr chaveServidor;
    X509Ptr servidor;
    X509Ptr autoassinado;
    PastaTemporaria pasta;
    std::string arquivoCA;

    Certificados() {
        const std::string guardada = pasta_certificados();
        if (!guardada.empty() && carrega(guardada)) return;
        chaveCA = nova_chave();
        ca = novo_certificado(chaveCA.get(), "CA de teste ZelvaroFramework", true, nullptr, nullptr, 1);
        chaveServidor = nova_chave();
        servidor = novo_certificado(chaveServidor.get(), "127.0.0.1", false, ca.get(), chaveCA.get(), 2);
        autoassinado = novo_certificado(chaveServidor.get(), "127.0.0.1", false, nullptr, nullptr, 3);
        const std::string destino = guardada.empty() ? pasta.caminho() : guardada;
        arquivoCA = destino + "/ca.pem";
        grava_pem(arquivoCA, [this](FILE* f) { return PEM_write_X509(f, ca.get()); });
        if (guardada.empty()) return;
        const mode_t anterior = ::umask(077);
        grava_pem(destino + "/servidor.pem", [this](FILE* f) { return PEM_write_X509(f, servidor.get()); });
        grava_pem(destino + "/servidor.key", [this](FILE* f) {
            return PEM_write_PrivateKey(f, chaveServidor.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
        ::umask(anterior);
    }

    // The CA and the server's key and certificate kept by an earlier run.
    bool carrega(const std::string& origem) {
        ca = le_pem<X509Ptr>(origem + "/ca.pem", PEM_read_X509);
        servidor = le_pem<X509Ptr>(origem + "/servidor.pem", PEM_read_X509);
        chaveServidor = le_pem<ChavePtr>(origem + "/servidor.key", PEM_read_PrivateKey);
        if (!ca || !servidor || !chaveServidor) return false;
        autoassinado = novo_certificado(chaveServidor.get(), "127.0.0.1", false, nullptr, nullptr, 3);
        arquivoCA = origem + "/ca.pem";
        return true;
    }
};

Certificados& certificados() {
    static Certificados c;
    return c;
}

std::string minusculas(std::string_view texto) {
    std::string s(texto);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

nlohmann::json cabecalho_aceito() {
    return {{"CodMensaje", "100"}, {"DescMensaje", "Lote recibido con exito."}};
}

// The reference data the stand-in serves: one row per address setting,
// with the path it answers, what the default address adds behind it, and
// the sample code table it serves (none for the company data).
struct Referencia {
    const char* chave;
    const char* caminho;
    const char* consulta;
    const char* tabela;
};
constexpr Referencia REFERENCIAS[] = {
    {"URLConsultarDatosEmisor", CAMINHO_DADOS_EMISSOR, "", nullptr},
    {"URLConsultarDescripciones", "/adadosoperacao_api.aspx", "", "TabelaCodigosDescricoes.json"},
    {"URLConsultaMonedas", "/amonedas_api.aspx", "", "TabelaMonedas.json"},
    {"URLConsultaPaises", "/apaises_api.aspx", "", "TabelaPaises.json"},
    {"URLConsultaDepartamentos", "/adepartamento.aspx", "", "TabelaDepartamentos.json"},
    {"URLConsultaDistritos", "/adistritos.aspx", "?departamento=0", "TabelaDistritos.json"},
    {"URLConsultaCiudades", "/aciudades.aspx", "?Departamento=0&Distrito=0", "TabelaCiudades.json"},
};

std::string_view arquivo_amostra(const char* nome) {
    for (const ArquivoAmostra& a : arquivos_amostra())
        if (std::strcmp(a.nome, nome) == 0) return a.conteudo;
    throw std::runtime_error(std::string("servico_local: amostra ausente ") + nome);
}

// The sample company: the "PY" record of the sample per-state
// configuration, as the company-data query answers it, and its CSC with
// the CSC's id as the QR names it.
struct EmpresaAmostra {
    std::string resposta;
    std::string csc;
    std::string idCsc;
};

EmpresaAmostra le_empresa_amostra() {
    DocumentoXML xml;
    exige(xml.carregaDocumento(arquivo_amostra("configura.xml")) == 1, "configura.xml da amostra");
    const std::string uf = "//UF[ident='PY']/";
    const auto campo = [&xml](const std::string& caminho) { return pega_texto_xpath(xml.contextoXPath(), caminho.c_str()); };
    const auto poe = [&](nlohmann::json& destino, const char* chave, const char* elemento) {
        if (std::optional<std::string> v = campo(uf + elemento)) destino[chave] = *v;
    };
    nlohmann::json empresa = nlohmann::json::object(), parametros = nlohmann::json::object(),
                   atividades = nlohmann::json::array(), r = nlohmann::json::object();
    poe(empresa, "EmpIdCSC", "idToken");
    poe(empresa, "EmpCSC", "CSC");
    poe(empresa, "CodTipoRegimenEmisor", "codTipoRegimenEmisor");
    poe(r, "EmpCodEstablecimiento", "empCodigoEstablecimiento");
    poe(parametros, "CodSistemaFacturacion", "codSistemaFacturacion");
    poe(parametros, "HusoFech", "husoFech");
    poe(r, "NumRucDigitoVerificadorEmisor", "numRucDigitoVerificadorEmisor");
    for (int i = 1;; ++i) {
        const std::string a = "(" + uf + "actividadesEconomicas/actividadeEconomica)[" + std::to_string(i) + "]/";
        std::optional<std::string> codigo = campo(a + "cod");
        if (!codigo) break;
        nlohmann::json atividade = {{"CodActividadEconomica", *codigo}};
        if (std::optional<std::string> descricao = campo(a + "desc")) atividade["DescActividadEconomica"] = *descricao;
        atividades.push_back(std::move(atividade));
    }
    r["Empresa"] = std::move(empresa);
    r["Parametros"] = std::move(parametros);
    r["ActividadesEconomicas"] = std::move(atividades);

    EmpresaAmostra e;
    e.resposta = r.dump();
    e.csc = campo(uf + "CSC").value_or("");
    char id[16];
    std::snprintf(id, sizeof id, "%04d", std::atoi(campo(uf + "idToken").value_or("0").c_str()));
    e.idCsc = id;
    exige(!e.csc.empty(), "CSC da amostra");
    return e;
}

const EmpresaAmostra& empresa_amostra() {
    static const EmpresaAmostra e = le_empresa_amostra();
    return e;
}

// The QR data the service adds to a DE it accepts ("gCamFuFD"/"dCarQR"),
// made as the library makes it, from the DE XML and the taxpayer's CSC
// (the sample company's). The DE comes back unchanged when it has its QR
// already (contingency) or is not one the QR can be made for.
std::string de_com_qr(const std::string& xmlBase64) {
    const std::string& CSC = empresa_amostra().csc;
    const std::string& ID_CSC = empresa_amostra().idCsc;
    const std::optional<std::string> xml = base64_decodifica_tolerante(xmlBase64);
    if (!xml || xml->find("<gCamFuFD") != std::string::npos) return xmlBase64;
    const std::size_t fim = xml->rfind("</rDE>");
    DocumentoXML de;
    if (fim == std::string::npos || de.carregaDocumento(*xml) != 1) return xmlBase64;
    if (!de.idDE() || de.idDE()->empty()) return xmlBase64;
    const std::string id = *de.idDE();
    const auto valor = [&de](const char* elemento) {
        const char* v = de.pegaValor("//*[local-name()='%s']", elemento);
        return std::string(v != nullptr ? v : "");
    };
    const auto total = [&valor](const char* elemento) {
        const std::string v = valor(elemento);
        return v.empty() ? std::string("00000000") : DecimalGrande(v).formata(8);
    };
    const std::string emissao = valor("dFeEmiDE"), ruc = valor("dRucRec"), documento = valor("dNumIDRec");
    const std::string totalGeral = total("dTotGralOpe"), totalIva = total("dTotIVA");
    std::size_t itens = 0;
    for (std::size_t p = xml->find("<gCamItem>"); p != std::string::npos; p = xml->find("<gCamItem>", p + 1)) ++itens;
    const std::optional<std::string> digest =
        calcula_digest_referencia(*xml, id.c_str(), "http://www.w3.org/2000/09/xmldsig#sha1");
    if (!digest) return xmlBase64;

    std::string parametros = "nVersion=150&Id=" + id + "&dFeEmiDE=" + bytes_para_hex(emissao.data(), emissao.size());
    parametros += ruc.empty() ? "&dNumIDRec=" + documento : "&dRucRec=" + ruc;
    parametros += "&dTotGralOpe=" + totalGeral + "&dTotIVA=" + totalIva + "&cItems=" + std::to_string(itens);
    parametros += "&DigestValue=" + bytes_para_hex(digest->data(), digest->size()) + "&IdCSC=" + ID_CSC;
    const auto hash = sha256_bin(parametros + CSC);
    std::string qr = std::string("https://ekuatia.set.gov.py/consultas-test/qr?") + parametros +
                     "&cHashQR=" + bytes_para_hex(hash.data(), hash.size());
    std::string escapado;
    for (char c : qr) escapado += c == '&' ? std::string("&amp;") : std::string(1, c);
    std::string novo = *xml;
    novo.insert(fim, "<gCamFuFD><dCarQR>" + escapado + "</dCarQR></gCamFuFD>");
    return base64_codifica(novo);
}

// The CDC a document of a body names ("" for none): a DE's, or the one a
// cancellation cancels.
std::string cdc_enviado(const nlohmann::json& d) {
    for (const char* caminho : {"/EnvioPY/IdDocumento/DescCDC", "/DatosEventoEspecifico/EventoCancelacion/NumCDC"}) {
        const nlohmann::json::json_pointer cdc(caminho);
        if (d.is_object() && d.contains(cdc) && d.at(cdc).is_string()) return d.at(cdc).get<std::string>();
    }
    return std::string();
}

std::string identidade_de(const nlohmann::json& d);

// Another CDC of the same form: its last character changed.
std::string outro_cdc(std::string cdc) {
    if (cdc.empty()) return cdc;
    char& c = cdc.back();
    c = c >= '0' && c <= '8' ? static_cast<char>(c + 1) : '0';
    return cdc;
}

nlohmann::json codigo_escrito(int codigo, RespostaRoteirizada::Entradas entradas) {
    using E = RespostaRoteirizada::Entradas;
    if (entradas == E::CodigoComSinal) return "+" + std::to_string(codigo);
    if (entradas == E::CodigoDecimal) return static_cast<double>(codigo);
    return std::to_string(codigo);
}

// The entry of one document: accepted with its QR added, or refused.
nlohmann::json entrada_recibo(const nlohmann::json& d, const std::string& cdc, bool aceito, const char* motivo,
                              const char* lista, RespostaRoteirizada::Entradas entradas) {
    nlohmann::json r;
    r["CodEstadoDocumento"] = aceito ? "2" : "4";
    // An entry about a document that names no CDC (a discard) names none either.
    if (!cdc.empty()) r["NumCDC"] = cdc;
    r["RetornosZelvaro"] = nlohmann::json::array(
        {{{"CodRetorno", codigo_escrito(aceito ? 100 : RespostaRoteirizada::CODIGO_RECUSA, entradas)},
          {"DescRetorno", aceito ? "Aprobado" : motivo}}});
    if (aceito && d.is_object() && d.contains("XMLBase64") && d["XMLBase64"].is_string()) {
        // An accepted DE comes back with the QR the service adds.
        r["XMLBase64"] = std::string_view(lista) == "ListadoDocumentos" ? de_com_qr(d["XMLBase64"].get<std::string>())
                                                                      : d["XMLBase64"].get<std::string>();
    }
    return r;
}

// One receipt per document of the body (an array, or one object), laid
// out as `como` says; the body as read, discarded when it is not JSON.
// `processados`: the CDCs of the DEs the stand-in processed before.
std::string resposta_recibos(const nlohmann::json& corpo, const char* lista, const RespostaRoteirizada& como,
                             const std::set<std::string>& processados) {
    using E = RespostaRoteirizada::Entradas;
    if (corpo.is_discarded()) {
        return nlohmann::json{{"Encabezado", {{"CodMensaje", "400"}, {"DescMensaje", "JSON invalido"}}}}.dump();
    }
    const nlohmann::json unico = corpo.is_array() ? nlohmann::json() : nlohmann::json::array({corpo});
    const nlohmann::json& documentos = corpo.is_array() ? corpo : unico;
    const E e = como.entradas;
    std::vector<nlohmann::json> recibos;
    for (const auto& d : documentos) {
        const std::string cdc = cdc_enviado(d);
        const bool repetido = como.recusaRepetidos && !cdc.empty() && processados.count(cdc) > 0;
        const bool aceito = !repetido && como.recusados.count(cdc.empty() ? identidade_de(d) : cdc) == 0;
        const char* motivo = repetido ? "CDC ya recibido" : "Rechazado";
        recibos.push_back(entrada_recibo(d, e == E::OutroCDC ? outro_cdc(cdc) : cdc, aceito, motivo, lista, e));
        if (e == E::Discordantes) recibos.push_back(entrada_recibo(d, cdc, !aceito, "Rechazado", lista, e));
    }
    switch (e) {
        case E::Invertidas: std::reverse(recibos.begin(), recibos.end()); break;
        case E::Rodadas:
            if (!recibos.empty()) std::rotate(recibos.begin(), recibos.begin() + 1, recibos.end());
            break;
        case E::UmaAMais: {
            const std::string cdc = documentos.empty() ? std::string() : cdc_enviado(documentos[0]);
            recibos.push_back(entrada_recibo(nlohmann::json(), outro_cdc(cdc.empty() ? std::string(44, '9') : cdc), true,
                                             "", lista, e));
            break;
        }
        case E::NomeadasPrimeiro:
            std::stable_partition(recibos.begin(), recibos.end(),
                                  [](const nlohmann::json& r) { return r.contains("NumCDC"); });
            break;
        case E::Duplicadas: {
            const std::size_t n = recibos.size();
            for (std::size_t i = 0; i < n; ++i) recibos.push_back(recibos[i]);
            break;
        }
        default: break;
    }
    const nlohmann::json encabezado = e == E::CabecalhoRecusa
                                          ? nlohmann::json{{"CodMensaje", "300"}, {"DescMensaje", "Lote rechazado"}}
                                          : cabecalho_aceito();
    return nlohmann::json{{"Encabezado", encabezado}, {lista, nlohmann::json(std::move(recibos))}}.dump();
}

// The answer to the certificate-validity query: the issuer's certificate
// expires a year from now.
RespostaRoteirizada resposta_validade_certificado() {
    const std::time_t vence = plataforma::agora() + 365 * 24 * 3600;
    std::tm t{};
    gmtime_r(&vence, &t);
    char data[32], hora[32];
    std::strftime(data, sizeof data, "%Y-%m-%d", &t);
    std::strftime(hora, sizeof hora, "%H:%M:%S", &t);
    RespostaRoteirizada r;
    r.corpo = std::string("<Retorno><Documento><Certificado><CertDtaVencimento>") + data +
              "</CertDtaVencimento><CertHoraVencimento>" + hora +
              "</CertHoraVencimento></Certificado></Documento></Retorno>";
    r.tipo = "application/xml";
    return r;
}

// The paths whose requests carry documents: their bodies are read once,
// for the ledger and the default answer.
bool caminho_de_documentos(const std::string& caminho) {
    return caminho == CAMINHO_EMISSAO || caminho == CAMINHO_EMISSAO_FW || caminho == CAMINHO_EVENTO;
}

// The path's default answer; the receipts laid out as `como` says.
RespostaRoteirizada resposta_padrao(const std::string& caminho, const nlohmann::json& corpo,
                                    const RespostaRoteirizada& como = RespostaRoteirizada(),
                                    const std::set<std::string>& processados = {}) {
    if (caminho == CAMINHO_EMISSAO || caminho == CAMINHO_EMISSAO_FW)
        return RespostaRoteirizada::json(resposta_recibos(corpo, "ListadoDocumentos", como, processados));
    if (caminho == CAMINHO_EVENTO)
        return RespostaRoteirizada::json(resposta_recibos(corpo, "ListadoEventos", como, processados));
    if (caminho == CAMINHO_CONSULTA)
        return RespostaRoteirizada::json(
            nlohmann::json{{"Encabezado", cabecalho_aceito()}, {"ListadoDocumentos", nlohmann::json::array()}}.dump());
    if (caminho == CAMINHO_TOKEN)
        return RespostaRoteirizada::json(
            nlohmann::json{{"accessToken", TOKEN_ACESSO_PADRAO}, {"refreshToken", TOKEN_RENOVACAO_PADRAO}}.dump());
    if (caminho == CAMINHO_VALIDADE_CERTIFICADO) return resposta_validade_certificado();
    // The reference data a new base asks for on its first emission.
    for (const Referencia& r : REFERENCIAS) {
        if (caminho != r.caminho) continue;
        return RespostaRoteirizada::json(r.tabela != nullptr ? std::string(arquivo_amostra(r.tabela))
                                                             : empresa_amostra().resposta);
    }
    return RespostaRoteirizada::json(R"({"Ok": true})");
}

// The HTTP library reads no body for a GET; the service's reference-data
// request sends one, so it is read here from the TLS stream.
std::string le_corpo_get(const httplib::Request& req) {
    if (req.method != "GET" || req.ssl == nullptr || !req.has_header("Content-Length")) return std::string();
    std::size_t falta = std::stoul(req.get_header_value("Content-Length"));
    std::string corpo;
    char buf[4096];
    while (falta > 0) {
        int n = SSL_read(const_cast<SSL*>(req.ssl), buf, static_cast<int>(std::min(falta, sizeof buf)));
        if (n <= 0) break;
        corpo.append(buf, static_cast<std::size_t>(n));
        falta -= static_cast<std::size_t>(n);
    }
    return corpo;
}

}  // namespace

std::optional<std::string> RequisicaoGravada::cabecalho(std::string_view nome) const {
    const std::string procurado = minusculas(nome);
    for (const auto& [k, v] : cabecalhos)
        if (minusculas(k) == procurado) return v;
    return std::nullopt;
}

RespostaRoteirizada RespostaRoteirizada::json(std::string corpo, int status) {
    RespostaRoteirizada r;
    r.status = status;
    r.corpo = std::move(corpo);
    return r;
}

RespostaRoteirizada RespostaRoteirizada::html(int status) {
    RespostaRoteirizada r;
    r.status = status;
    r.tipo = "text/html";
    r.corpo = "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>";
    return r;
}

RespostaRoteirizada RespostaRoteirizada::vazia(int status) {
    RespostaRoteirizada r;
    r.status = status;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::pendura() {
    RespostaRoteirizada r;
    r.modo = Modo::Pendura;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::fechaNoMeio(std::string corpo) {
    RespostaRoteirizada r;
    r.modo = Modo::FechaNoMeio;
    r.corpo = std::move(corpo);
    return r;
}

RespostaRoteirizada RespostaRoteirizada::padrao(int status) {
    RespostaRoteirizada r;
    r.modo = Modo::Padrao;
    r.status = status;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::lixo(int status) {
    return json(std::string("\x01\xfe<<lixo>>\x00 nada de JSON", 24), status);
}

RespostaRoteirizada RespostaRoteirizada::truncada(int status) {
    RespostaRoteirizada r = padrao(status);
    r.cortada = true;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::lenta(std::chrono::milliseconds atraso) {
    RespostaRoteirizada r = padrao();
    r.atraso = atraso;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::derruba() {
    RespostaRoteirizada r;
    r.modo = Modo::Derruba;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::comEntradas(Entradas entradas, std::set<std::string> recusados) {
    RespostaRoteirizada r = padrao();
    r.entradas = entradas;
    r.recusados = std::move(recusados);
    return r;
}

RespostaRoteirizada RespostaRoteirizada::recusandoRepetidos() {
    RespostaRoteirizada r = padrao();
    r.recusaRepetidos = true;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::penduraDepoisDosCabecalhos() {
    RespostaRoteirizada r;
    r.modo = Modo::PenduraCorpo;
    return r;
}

RespostaRoteirizada RespostaRoteirizada::excessiva(std::size_t tamanho, bool anunciada) {
    RespostaRoteirizada r;
    r.modo = Modo::Excessiva;
    r.tamanho = tamanho;
    r.anunciada = anunciada;
    return r;
}

namespace {

std::string identidade_exata(const nlohmann::json& d) {
    using ponteiro = nlohmann::json::json_pointer;
    auto texto = [&d](const char* caminho) -> std::optional<std::string> {
        const ponteiro p(caminho);
        if (!d.is_object() || !d.contains(p)) return std::nullopt;
        const nlohmann::json& v = d.at(p);
        return v.is_string() ? v.get<std::string>() : v.dump();
    };
    if (auto cdc = texto("/EnvioPY/IdDocumento/DescCDC")) return "DE " + *cdc;
    if (auto cdc = texto("/DatosEventoEspecifico/EventoCancelacion/NumCDC")) return "cancelamento " + *cdc;
    if (auto faixa = texto("/DatosEventoEspecifico/EventoInutilizacion")) return "inutilizacao " + *faixa;
    if (!d.is_object() || !d.contains("Informacoes")) return "documento " + d.dump();
    nlohmann::json semInformacoes = d;
    semInformacoes.erase("Informacoes");
    return "documento " + semInformacoes.dump();
}

std::string identidade_de(const nlohmann::json& d) {
    try {
        return identidade_exata(d);
    } catch (const nlohmann::json::exception&) {
        // A path that crosses a value of another type: the text itself.
        return "documento " + d.dump();
    }
}

// The identities of the documents of a request body as read: the
// elements of an array, or the one value; none for a body that is not JSON.
std::vector<std::string> identidades_do_corpo(const nlohmann::json& corpo) {
    std::vector<std::string> r;
    if (corpo.is_discarded()) return r;
    if (!corpo.is_array()) {
        r.push_back(identidade_de(corpo));
        return r;
    }
    r.reserve(corpo.size());
    for (const nlohmann::json& d : corpo) r.push_back(identidade_de(d));
    return r;
}

// Ends the connection of a request with a reset, before any byte of the
// answer: the socket is closed with no linger under the HTTP library,
// whose descriptor then points at /dev/null (what it still writes goes
// nowhere; its next read ends the connection).
void encerra_socket(int fd, bool reinicia) {
    if (reinicia) {
        const linger semEspera{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &semEspera, sizeof semEspera);
    } else {
        // A FIN, with no TLS close_notify before it.
        ::shutdown(fd, SHUT_RDWR);
    }
    const int nulo = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    exige(nulo >= 0, "/dev/null");
    const int r = ::dup2(nulo, fd);
    ::close(nulo);
    exige(r == fd, "dup2");
}

void derruba_conexao(const httplib::Request& req) {
    const int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
    exige(fd >= 0, "conexao sem socket");
    encerra_socket(fd, true);
}

// The socket's identity: a descriptor number is reused by the next
// connection, its inode is not.
ino_t inode_de(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// The protocols a ClientHello offers, from ALPN's wire form.
std::vector<std::string> protocolos_alpn(const unsigned char* dados, unsigned int tamanho) {
    std::vector<std::string> r;
    for (unsigned int i = 0; i < tamanho;) {
        const unsigned int n = dados[i++];
        if (i + n > tamanho) break;
        r.emplace_back(reinterpret_cast<const char*>(dados + i), n);
        i += n;
    }
    return r;
}

// Blanks after the answer keep it valid JSON however long it grows.
bool escreve_excessiva(const std::string& inicio, std::size_t total, std::size_t offset, std::size_t maximo,
                       httplib::DataSink& sink) {
    static const std::string brancos(64 * 1024, ' ');
    if (offset < inicio.size())
        return sink.write(inicio.data() + offset, std::min(maximo, inicio.size() - offset));
    return sink.write(brancos.data(), std::min({maximo, brancos.size(), total - offset}));
}

}  // namespace

std::string identidade_documento(std::string_view textoJson) {
    const nlohmann::json v = nlohmann::json::parse(textoJson, nullptr, false);
    return v.is_discarded() ? std::string() : identidade_de(v);
}

std::map<std::string, std::size_t> identidades_pendentes(const std::string& pasta) {
    std::map<std::string, std::size_t> r;
    std::error_code ec;
    for (const auto& entrada : std::filesystem::directory_iterator(pasta, ec)) {
        const std::string nome = entrada.path().filename().string();
        const std::string caminho = pasta + "/" + nome;
        struct stat st {};
        if (::stat(caminho.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (nome.size() < 5 || nome.compare(nome.size() - 5, 5, ".json") != 0) continue;
        std::ifstream f(caminho, std::ios::binary);
        exige(static_cast<bool>(f), "documento pendente ilegivel");
        std::ostringstream texto;
        texto << f.rdbuf();
        ++r[identidade_documento(texto.str())];
    }
    return r;
}

struct ServicoLocal::Estado {
    std::unique_ptr<httplib::SSLServer> servidor;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable liberado;
    bool parando = false;
    bool guardaRequisicoes = true;  // set before the server starts
    std::vector<RequisicaoGravada> gravadas;
    std::size_t recebidas = 0;
    std::map<std::string, std::vector<RespostaRoteirizada>> roteiros;
    std::map<std::string, LancamentoLivro> livro;
    std::vector<std::vector<std::string>> ofertasAlpn;
    bool ofereceH2 = false;  // set before the server starts

    // Idle connections the stand-in closes itself (bare FIN or reset): the
    // HTTP library's own idle close sends close_notify first. Each
    // connection by the inode of its socket, with its descriptor.
    struct Conexao {
        int fd;
        std::chrono::steady_clock::time_point ultima;  // the end of its last answer
        bool atendendo;                                // a request is being answered
    };
    std::optional<ServicoLocal::Fechamento> fechaSozinho;  // set before the server starts
    std::chrono::seconds ocioso{1};
    std::map<ino_t, Conexao> conexoes;
    std::size_t fechadasOciosas = 0;
    std::thread vigia;
    bool vigiaParando = false;

    // A request's connection, busy while it is answered: idle from then on.
    class Atendimento {
    public:
        Atendimento(Estado& e, const httplib::Request& req) : e_(e) {
            if (!e.fechaSozinho || req.ssl == nullptr) return;
            const int fd = SSL_get_fd(req.ssl);
            inode_ = fd >= 0 ? inode_de(fd) : 0;
            if (inode_ == 0) return;
            std::lock_guard t(e.mutex);
            e.conexoes[inode_] = Conexao{fd, std::chrono::steady_clock::now(), true};
        }
        ~Atendimento() {
            if (inode_ == 0) return;
            std::lock_guard t(e_.mutex);
            auto it = e_.conexoes.find(inode_);
            if (it == e_.conexoes.end()) return;
            it->second.atendendo = false;
            it->second.ultima = std::chrono::steady_clock::now();
        }
        Atendimento(const Atendimento&) = delete;
        Atendimento& operator=(const Atendimento&) = delete;

    private:
        Estado& e_;
        ino_t inode_ = 0;
    };

    // Closes the connections idle past the bound (all of them when
    // `todas`); a descriptor that is another socket now was closed by the
    // HTTP library and is forgotten.
    void fechaOciosas(bool todas) {
        std::lock_guard t(mutex);
        const auto agora = std::chrono::steady_clock::now();
        for (auto it = conexoes.begin(); it != conexoes.end();) {
            if (inode_de(it->second.fd) != it->first) {
                it = conexoes.erase(it);
                continue;
            }
            if (!todas && (it->second.atendendo || agora - it->second.ultima < ocioso)) {
                ++it;
                continue;
            }
            encerra_socket(it->second.fd, *fechaSozinho == ServicoLocal::Fechamento::Rst);
            ++fechadasOciosas;
            it = conexoes.erase(it);
        }
    }

    void vigiaOciosas() {
        std::unique_lock t(mutex);
        while (!liberado.wait_for(t, std::chrono::milliseconds(20), [this] { return vigiaParando; })) {
            t.unlock();
            fechaOciosas(false);
            t.lock();
        }
    }

    // ALPN: records the offer, then takes HTTP/2 when the stand-in offers
    // it and so does the client, else HTTP/1.1.
    static int escolheAlpn(SSL*, const unsigned char** escolhido, unsigned char* tamanho, const unsigned char* oferta,
                           unsigned int tamanhoOferta, void* estado) {
        static constexpr unsigned char H2_E_HTTP11[] = "\x02h2\x08http/1.1";
        static constexpr unsigned char SO_HTTP11[] = "\x08http/1.1";
        auto* e = static_cast<Estado*>(estado);
        {
            std::lock_guard t(e->mutex);
            e->ofertasAlpn.push_back(protocolos_alpn(oferta, tamanhoOferta));
        }
        const bool h2 = e->ofereceH2;
        unsigned char* saida = nullptr;
        if (SSL_select_next_proto(&saida, tamanho, h2 ? H2_E_HTTP11 : SO_HTTP11,
                                  h2 ? sizeof H2_E_HTTP11 - 1 : sizeof SO_HTTP11 - 1, oferta,
                                  tamanhoOferta) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
        *escolhido = saida;
        return SSL_TLSEXT_ERR_OK;
    }

    // Waits `atraso`, or less when the stand-in stops.
    void espera(std::chrono::milliseconds atraso) {
        std::unique_lock t(mutex);
        liberado.wait_for(t, atraso, [this] { return parando; });
    }

    void lanca(const std::vector<std::string>& identidades, bool processado) {
        if (identidades.empty()) return;
        std::lock_guard t(mutex);
        for (const std::string& identidade : identidades) {
            LancamentoLivro& l = livro[identidade];
            ++l.recebido;
            if (processado) ++l.processado;
        }
    }

    // The CDCs of the DEs processed so far.
    std::set<std::string> desProcessados() const {
        std::set<std::string> r;
        std::lock_guard t(mutex);
        for (const auto& [identidade, lancamento] : livro)
            if (lancamento.processado > 0 && identidade.rfind("DE ", 0) == 0) r.insert(identidade.substr(3));
        return r;
    }

    // The next scripted answer of the path, when it has a script.
    std::optional<RespostaRoteirizada> roteirizada(const std::string& caminho) {
        std::lock_guard t(mutex);
        auto it = roteiros.find(caminho);
        if (it == roteiros.end() || it->second.empty()) return std::nullopt;
        RespostaRoteirizada r = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return r;
    }

    void atende(const httplib::Request& req, httplib::Response& res) {
        // Parsing and answering happen outside the lock, which only
        // records the request and the ledger's counts: callers on many
        // threads are served at once.
        const Atendimento atendimento(*this, req);
        const bool documentos = caminho_de_documentos(req.path);
        const nlohmann::json corpo = documentos ? nlohmann::json::parse(req.body, nullptr, false) : nlohmann::json();
        // Only what arrives where documents are taken enters the ledger.
        const std::vector<std::string> identidades = documentos ? identidades_do_corpo(corpo) : std::vector<std::string>();
        // A GET's body is read from the stream whether it is kept or not.
        std::string corpoGet = req.body.empty() ? le_corpo_get(req) : std::string();
        RequisicaoGravada g;
        if (guardaRequisicoes) {
            g.metodo = req.method;
            g.caminho = req.path;
            auto q = req.target.find('?');
            if (q != std::string::npos) g.consulta = req.target.substr(q + 1);
            g.corpo = req.body.empty() ? std::move(corpoGet) : req.body;
            for (const auto& [k, v] : req.headers) g.cabecalhos.emplace_back(k, v);
        }
        {
            std::lock_guard t(mutex);
            ++recebidas;
            if (guardaRequisicoes) gravadas.push_back(std::move(g));
        }
        std::optional<RespostaRoteirizada> roteiro = roteirizada(req.path);
        RespostaRoteirizada r = roteiro ? std::move(*roteiro) : resposta_padrao(req.path, corpo);
        const std::set<std::string> processados = r.recusaRepetidos ? desProcessados() : std::set<std::string>();
        // Receipts for the documents mean they were processed, whatever the status.
        const bool recibos = r.modo == RespostaRoteirizada::Modo::Padrao || r.modo == RespostaRoteirizada::Modo::Excessiva;
        const bool tomado = recibos || (r.modo != RespostaRoteirizada::Modo::Pendura && r.status >= 200 && r.status <= 299);
        lanca(identidades, tomado);
        if (r.atraso.count() > 0) espera(r.atraso);
        switch (r.modo) {
            case RespostaRoteirizada::Modo::Pendura: {
                espera(std::chrono::seconds(30));
                res.status = 503;
                return;
            }
            case RespostaRoteirizada::Modo::FechaNoMeio: {
                auto metade = std::make_shared<std::string>(r.corpo);
                res.status = r.status;
                res.set_content_provider(metade->size(), r.tipo,
                                         [metade](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0) sink.write(metade->data(), metade->size() / 2);
                                             return false;  // drops the connection
                                         });
                return;
            }
            case RespostaRoteirizada::Modo::PenduraCorpo: {
                res.status = r.status;
                // The headers are out before the provider runs.
                res.set_content_provider(1000, r.tipo, [this](size_t, size_t, httplib::DataSink&) {
                    espera(std::chrono::seconds(30));
                    return false;
                });
                return;
            }
            case RespostaRoteirizada::Modo::Excessiva: {
                auto inicio = std::make_shared<std::string>(resposta_padrao(req.path, corpo).corpo);
                const std::size_t total = std::max(r.tamanho, inicio->size());
                res.status = r.status;
                if (r.anunciada) {
                    res.set_content_provider(total, r.tipo, [inicio, total](size_t offset, size_t maximo, httplib::DataSink& sink) {
                        return escreve_excessiva(*inicio, total, offset, maximo, sink);
                    });
                } else {
                    res.set_chunked_content_provider(r.tipo, [inicio, total](size_t offset, httplib::DataSink& sink) {
                        if (offset >= total) {
                            sink.done();
                            return true;
                        }
                        return escreve_excessiva(*inicio, total, offset, total - offset, sink);
                    });
                }
                return;
            }
            case RespostaRoteirizada::Modo::Derruba: {
                derruba_conexao(req);
                return;
            }
            case RespostaRoteirizada::Modo::Padrao: {
                std::string texto = resposta_padrao(req.path, corpo, r, processados).corpo;
                if (r.cortada) texto.resize(texto.size() / 2);
                res.status = r.status;
                res.set_content(texto, r.tipo.c_str());
                return;
            }
            case RespostaRoteirizada::Modo::Normal:
                res.status = r.status;
                if (!r.corpo.empty()) res.set_content(r.corpo, r.tipo.c_str());
                return;
        }
    }
};

ServicoLocal::ServicoLocal() : ServicoLocal(Opcoes{}) {}

ServicoLocal::ServicoLocal(Opcoes opcoes) : estado_(std::make_shared<Estado>()) {
    estado_->guardaRequisicoes = opcoes.guardaRequisicoes;
    estado_->ofereceH2 = opcoes.ofereceH2;
    estado_->ocioso = std::chrono::seconds(std::max(opcoes.ociosoSegundos, 1));
    if (opcoes.fechamento != Fechamento::CloseNotify) estado_->fechaSozinho = opcoes.fechamento;
    Certificados& c = certificados();
    estado_->servidor = std::make_unique<httplib::SSLServer>(
        opcoes.autoassinado ? c.autoassinado.get() : c.servidor.get(), c.chaveServidor.get());
    exige(estado_->servidor->is_valid(), "servidor TLS");
    Estado* e = estado_.get();
    auto atende = [e](const httplib::Request& req, httplib::Response& res) { e->atende(req, res); };
    // Each connection a client keeps open holds one of the server's
    // threads while it lives: with fewer threads than connections, a new
    // one would wait in the queue until another goes idle and times out.
    estado_->servidor->new_task_queue = [] { return new httplib::ThreadPool(THREADS_SERVIDOR); };
    estado_->servidor->Get(".*", atende);
    estado_->servidor->Post(".*", atende);
    SSL_CTX_set_alpn_select_cb(estado_->servidor->ssl_context(), &Estado::escolheAlpn, e);
    if (opcoes.recusaExpect)
        // A final 417 (not the library's bare status line, after which it
        // would read the body and answer again).
        estado_->servidor->set_expect_100_continue_handler([](const httplib::Request&, httplib::Response& res) {
            res.status = 417;
            return 0;
        });
    estado_->servidor->set_keep_alive_max_count(100);
    // Clients keep their connections open; a stop waits this long for
    // them. When the stand-in closes idle connections itself, the library
    // must not close them first.
    const int ocioso = static_cast<int>(estado_->ocioso.count());
    estado_->servidor->set_keep_alive_timeout(estado_->fechaSozinho ? ocioso + 5 : ocioso);
    // Answers leave at once (no wait for the peer's delayed acknowledgement).
    estado_->servidor->set_tcp_nodelay(true);
    porta_ = opcoes.porta > 0 ? (estado_->servidor->bind_to_port("127.0.0.1", opcoes.porta) ? opcoes.porta : -1)
                              : estado_->servidor->bind_to_any_port("127.0.0.1");
    exige(porta_ > 0, "porta");
    estado_->thread = std::thread([e] { e->servidor->listen_after_bind(); });
    if (estado_->fechaSozinho) estado_->vigia = std::thread([e] { e->vigiaOciosas(); });
    for (int i = 0; i < 500 && !estado_->servidor->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

ServicoLocal::~ServicoLocal() { para(); }

void ServicoLocal::para() {
    liberaPendentes();
    if (estado_->vigia.joinable()) {
        {
            std::lock_guard t(estado_->mutex);
            estado_->vigiaParando = true;
        }
        estado_->liberado.notify_all();
        estado_->vigia.join();
        // Connections left open would hold the stop for the library's idle time.
        estado_->fechaOciosas(true);
    }
    estado_->servidor->stop();
    if (estado_->thread.joinable()) estado_->thread.join();
}

std::string ServicoLocal::url(std::string_view caminho) const {
    return "https://127.0.0.1:" + std::to_string(porta_) + std::string(caminho);
}

const std::string& ServicoLocal::arquivoCA() { return certificados().arquivoCA; }

void ServicoLocal::definePastaCertificados(const std::string& pasta) { pasta_certificados() = pasta; }

void ServicoLocal::programa(const std::string& caminho, std::vector<RespostaRoteirizada> respostas) {
    std::lock_guard t(estado_->mutex);
    estado_->roteiros[caminho] = std::move(respostas);
}

std::vector<RequisicaoGravada> ServicoLocal::requisicoes() const {
    std::lock_guard t(estado_->mutex);
    return estado_->gravadas;
}

std::map<std::string, LancamentoLivro> ServicoLocal::livro() const {
    std::lock_guard t(estado_->mutex);
    return estado_->livro;
}

std::vector<std::vector<std::string>> ServicoLocal::ofertasAlpn() const {
    std::lock_guard t(estado_->mutex);
    return estado_->ofertasAlpn;
}

std::size_t ServicoLocal::fechadasOciosas() const {
    std::lock_guard t(estado_->mutex);
    return estado_->fechadasOciosas;
}

std::size_t ServicoLocal::conexoesAbertas() const {
    std::lock_guard t(estado_->mutex);
    return estado_->conexoes.size();
}

std::size_t ServicoLocal::quantidade() const {
    std::lock_guard t(estado_->mutex);
    return estado_->recebidas;
}

void ServicoLocal::liberaPendentes() {
    {
        std::lock_guard t(estado_->mutex);
        estado_->parando = true;
    }
    estado_->liberado.notify_all();
}

void ServicoLocal::apontaConfiguracao(Configuracao& configuracao) const {
    const std::pair<const char*, const char*> enderecos[] = {
        {"URLEmision", CAMINHO_EMISSAO},
        {"URLEmisionFW", CAMINHO_EMISSAO_FW},
        {"URLEvento", CAMINHO_EVENTO},
        {"URLConsulta", CAMINHO_CONSULTA},
        {"URLConsultaCertificado", CAMINHO_VALIDADE_CERTIFICADO},
    };
    for (const auto& [chave, caminho] : enderecos) configuracao.gravaValor(chave, url(caminho).c_str());
    for (const Referencia& r : REFERENCIAS)
        configuracao.gravaValor(r.chave, (url(r.caminho) + r.consulta).c_str());
    configuracao.gravaValor("GET_TOKEN_ZELVARO", url(CAMINHO_TOKEN).c_str());
    configuracao.gravaValor("WS_ARQUIVO_CA", arquivoCA().c_str());
}

PortaRecusada::PortaRecusada() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    exige(socket_ >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bool ok = ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    if (!ok) ::close(socket_);
    exige(ok, "porta recusada");
    porta_ = ntohs(a.sin_port);
}

PortaRecusada::~PortaRecusada() { ::close(socket_); }

std::string PortaRecusada::url(std::string_view caminho) const {
    return "https://127.0.0.1:" + std::to_string(porta_) + std::string(caminho);
}

}  // namespace servico_local
