// The command layer: a caller's document and parameters in, the JSON
// answer out, through the manager's sending run and the loopback stand-in
// of the service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "../service/de_com_servico.h"
#include "core/alertas.h"
#include "core/cripto.h"
#include "core/xml.h"
#include "document/de.h"
#include "document/documento.h"
#include "kit/impressora_local.h"
#include "kit/servico_local.h"
#include "manager/comando.h"
#include "manager/gerente_documentos.h"
#include "service/token.h"

namespace {

using nlohmann::json;
using teste_de::AmbienteDE;

// The exact answer when the data is neither JSON nor the name of a file; cases compare it byte for
// byte, and the final check in EntradasQueNaoSaoJSON pins its length at 55 bytes.
constexpr const char* DADOS_NAO_JSON = R"({"Mensaje": "El contenido de los datos no es un JSON."})";
// The matching answer for parameters, which the cases below only reach when the data is valid or
// absent.
constexpr const char* PARAMETROS_NAO_JSON = R"({"Mensaje": "El contenido de los parametros no es un JSON."})";

// Builds on DEComServico, which supplies ambiente, servico and emiteDocumento. It adds helpers for
// the pending folder and the last request, and a port that refuses connections.
class Comandos : public teste::DEComServico {
protected:
    void SetUp() override {
        // The base SetUp runs first, so abrePendentes works on the environment and settings it has
        // just prepared.
        DEComServico::SetUp();
        gerenteGlobal().abrePendentes();
    }

    void servicoFora() {
        // Points URLEmisionFW at the refusing port for the emission path, so every send in the
        // test fails to connect; recusada lives as long as the fixture.
        configuracaoGlobal().gravaValor("URLEmisionFW", recusada.url(kit::CAMINHO_EMISSAO_FW).c_str());
    }
    // File names in DocPendentes under the test base. Tests expect it empty when nothing was
    // queued, and three entries after a contingency emission.
    std::vector<std::string> pendentes() const { return kit::lista(ambiente.base() / "DocPendentes"); }
    // The documents the service received in its last emission request.
    json ultimoCorpo() const {
        // Returns a null json when no request was recorded, so callers get size 0 instead of a
        // parse error. Otherwise it parses only the most recent request's body.
        auto g = servico.requisicoes();
        return g.empty() ? json() : json::parse(g.back().corpo);
    }

    kit::PortaRecusada recusada;
};

TEST_F(Comandos, EntradasQueNaoSaoJSON) {
    // A real invoice and a non-JSON text are written to disk, so file-name inputs are tested both
    // when they hold JSON and when they don't.
    const std::string arquivo = ambiente.base() / "doc.json";
    kit::escreve_arquivo(arquivo, teste_de::factura());
    const std::string texto = ambiente.base() / "texto.txt";
    kit::escreve_arquivo(texto, "nada de json");
    const std::string factura = teste_de::factura();
    struct Caso {
        const char* nome;
        const char* dados;
        const char* parametros;
        std::optional<std::string> resposta;  // nothing: an answer that parses with code 100
        // When true, emiteDocumento must return no value at all, not even a message.
        bool semResposta = false;
    };
    // A name with a folder or an extension that names no file: "no existe".
    // A bare word or a number that names none is text that is not JSON.
    const std::string dadosSemArquivo = R"({"Mensaje": "El archivo de los datos no existe: nada.json"})";
    const std::string parametrosSemArquivo = R"({"Mensaje": "El archivo de los parametros no existe: p/x"})";
    // The cases fix an order. Bad data is reported before bad parameters: "abc" with "x" gives the
    // data message. Null data is skipped, so its parameters are checked. Null data with absent or
    // valid parameters gives no answer. An empty parameter string is taken like none.
    const Caso casos[] = {
        {"dados_abc", "abc", nullptr, DADOS_NAO_JSON},
        {"dados_null", "null", nullptr, DADOS_NAO_JSON},
        {"dados_numero", "1.5", nullptr, DADOS_NAO_JSON},
        {"dados_abc_parametros_x", "abc", "x", DADOS_NAO_JSON},
        {"dados_com_extensao", "nada.json", nullptr, dadosSemArquivo},
        {"dados_com_extensao_parametros_x", "nada.json", "x", dadosSemArquivo},
        {"dados_varias_linhas", "abc\ndef", nullptr, DADOS_NAO_JSON},
        {"arquivo_sem_json", texto.c_str(), nullptr, DADOS_NAO_JSON},
        {"parametros_x", factura.c_str(), "x", PARAMETROS_NAO_JSON},
        {"parametros_null", factura.c_str(), "null", PARAMETROS_NAO_JSON},
        {"parametros_em_pasta", factura.c_str(), "p/x", parametrosSemArquivo},
        {"dados_nulos_parametros_x", nullptr, "x", PARAMETROS_NAO_JSON},
        {"dados_nulos_parametros_em_pasta", nullptr, "p/x", parametrosSemArquivo},
        {"tudo_nulo", nullptr, nullptr, std::nullopt, true},
        {"dados_nulos", nullptr, "{}", std::nullopt, true},
        {"arquivo_com_json", arquivo.c_str(), nullptr, std::nullopt},
        {"parametros_vazios", factura.c_str(), "", std::nullopt},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // The null pointers from the table are passed through unchanged; the test relies on
        // emiteDocumento accepting them.
        std::optional<std::string> r = emiteDocumento(caso.dados, caso.parametros);
        if (caso.semResposta) {
            EXPECT_FALSE(r);
        } else if (caso.resposta) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *caso.resposta);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(json::parse(*r)["Encabezado"]["CodMensaje"], "100");
        }
    }
    // A change to the message text shows up here even if every case above is updated along with
    // it.
    EXPECT_EQ(std::string(DADOS_NAO_JSON).size(), 55u);
}

// A text that cannot be a document is answered in the "Mensaje" form,
// naming the problem, and nothing reaches the service.
TEST_F(Comandos, EntradaRecusadaNaoChegaAoServico) {
    const std::string base = ambiente.base().caminho();
    std::string latin1 = teste_de::factura();
    // The +1 lands just after the key's opening quote, so the inserted byte sits inside "EnvioPY".
    // A zero-length replace is an insertion, so the bad byte ends up at index posicaoLatin1, the
    // position the message must report.
    const std::size_t posicaoLatin1 = latin1.find("\"EnvioPY\"") + 1;
    latin1.replace(posicaoLatin1, 0, "\xe7");  // "ç" in Latin-1, inside the key
    kit::escreve_arquivo(base + "/latin1.json", latin1);
    // Cut at 200 bytes, the parser runs out of input there, so the expected message names position
    // 200.
    const std::string truncado = teste_de::factura().substr(0, 200);
    // Eighty list levels inside the object exceed the 64-level limit the message names, while
    // staying shallow enough for the parser itself.
    const std::string profundo = "{\"EnvioPY\": " + std::string(80, '[') + std::string(80, ']') + "}";
    // Readable JSON a byte-order mark or blanks stand before, as some
    // editors save it.
    const std::string bom = "\xEF\xBB\xBF" + teste_de::factura();
    kit::escreve_arquivo(base + "/bom.json", bom);
    const std::string mensagemBom =
        "El contenido de los datos empieza con una marca de orden de bytes (BOM) antes del JSON.";
    const std::string mensagemBranco = "El contenido de los datos empieza con espacios en blanco antes del JSON.";
    // A number a double cannot hold, far from the start of the text.
    std::string grande = teste_de::factura();
    const std::size_t posicaoGrande = grande.find("\"EnvioPY\"");
    // Inserted just before the "EnvioPY" key, so the text is valid JSON except for the number. The
    // offset is looked up after insertion, so it matches the string actually sent.
    grande.insert(posicaoGrande, "\"Extra\": [1, 2, -1e400], ");
    const std::size_t posicaoNumero = grande.find("-1e400");
    struct Caso {
        const char* nome;
        std::string dados;
        std::string mensagem;
    };
    // Messages are matched as substrings, so some cases give only a fragment. In "lixo_no_fim"
    // position 16 is the trailing x: the object closes at index 14 and a blank follows. In
    // "numero_grande_so" position 1 is where the number starts.
    const Caso casos[] = {
        {"truncado", truncado, "El contenido de los datos no es un JSON legible: error en la posicion 200 (parse error"},
        {"lixo_no_fim", R"({"EnvioPY": {}} x)", "no es un JSON legible: error en la posicion 16 ("},
        {"sem_envio_py", R"({"Factura": {"Numero": 1}})",
         R"(El contenido de los datos no es un documento conocido: no tiene "EnvioPY".)"},
        {"lista", "[1, 2, 3]", R"(no tiene "EnvioPY")"},
        {"latin1", latin1,
         "El contenido de los datos no es UTF-8: byte invalido en la posicion " + std::to_string(posicaoLatin1) + "."},
        {"arquivo_latin1", base + "/latin1.json", "no es UTF-8: byte invalido en la posicion"},
        {"arquivo_inexistente", base + "/nao-existe.json", "El archivo de los datos no existe: " + base + "/nao-existe.json"},
        {"profundo", profundo, "El contenido de los datos anida mas de 64 niveles."},
        {"bom", bom, mensagemBom},
        {"arquivo_bom", base + "/bom.json", mensagemBom},
        {"espaco", " " + teste_de::factura(), mensagemBranco},
        {"linha", "\r\n" + teste_de::factura(), mensagemBranco},
        {"tab", "\t" + teste_de::factura(), mensagemBranco},
        {"numero_grande", grande,
         "El contenido de los datos no es un JSON legible: error en la posicion " + std::to_string(posicaoNumero) +
             " (number overflow parsing '-1e400')."},
        {"numero_grande_so", "[1e400]", "error en la posicion 1 (number overflow parsing '1e400')."},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Parameters are absent, so each message below comes from the data alone.
        std::optional<std::string> r = emiteDocumento(caso.dados.c_str(), nullptr);
        ASSERT_TRUE(r);
        // Parsed without exceptions, so an answer that isn't JSON gives a discarded value. The
        // next assertion then fails and prints the text instead of aborting the test.
        const json j = json::parse(*r, nullptr, false);
        // The rejection form has exactly one key; an answer with a header or a list fails here.
        ASSERT_TRUE(j.is_object() && j.size() == 1u && j.contains("Mensaje")) << *r;
        EXPECT_NE(j["Mensaje"].get<std::string>().find(caso.mensagem), std::string::npos) << *r;
    }
    // Checked once after all cases: none of them may have produced a request or a pending file.
    EXPECT_TRUE(servico.requisicoes().empty());
    EXPECT_TRUE(pendentes().empty());
}

// Hostile documents end in an answer, never in a crash: deep nesting,
// bytes that are not UTF-8, a list where an object belongs.
TEST_F(Comandos, DocumentosHostisTemResposta) {
    // A hundred thousand levels and no "EnvioPY" key, which tests deep nesting without any
    // document around it.
    const std::string profundo = std::string(100000, '[') + std::string(100000, ']');
    const std::string utf8Invalido = teste_de::factura_com([](json& e) { e["IdDocumento"]["DescInformacionesDocumento"] = "x"; });
    std::string quebrado = utf8Invalido;
    // Replaces the three bytes of the quoted x with quotes around two bytes that are not valid
    // UTF-8, inside an otherwise well-formed invoice.
    quebrado.replace(quebrado.find("\"x\""), 3, "\"\xff\xfe\"");
    // Also a bare list, and an "EnvioPY" that is a list where an object belongs.
    for (const std::string& dados : {profundo, quebrado, std::string("[1,2,3]"), std::string("{\"EnvioPY\": []}")}) {
        SCOPED_TRACE(dados.substr(0, 40));
        std::optional<std::string> r = emiteDocumento(dados.c_str(), nullptr);
        // Returning nothing counts as a pass; the only demand on an answer that does come back is
        // that it parses.
        if (r) {
            EXPECT_TRUE(json::accept(*r)) << *r;
        }
    }
}

// The whole answer of an accepted batch, byte for byte: the header with
// the service's message, and the document's receipt as the service wrote
// it; an entry for a CDC that was not sent is no receipt of this call.
TEST_F(Comandos, AceitoRespostaExata) {
    // This receipt has no NumCDC. The next one names "X2", a CDC this call did not send.
    const std::string recibo = R"({"CodEstadoDocumento":"2","RetornosZelvaro":[{"CodRetorno":"100","DescRetorno":"Aprobado"}]})";
    const std::string outro = R"({"CodEstadoDocumento":"4","NumCDC":"X2","RetornosZelvaro":[{"CodRetorno":"160","DescRetorno":"Rechazo"}]})";
    // The service's message holds an escaped quote and a backslash, so the answer must escape them
    // again rather than copy raw bytes.
    servico.programa(kit::CAMINHO_EMISSAO_FW,
                     kit::RespostaRoteirizada::json(R"({"Encabezado":{"CodMensaje":"100","DescMensaje":"Lote \"A\" em c:\\fila"},)"
                                                    R"("ListadoDocumentos":[)" + recibo + "," + outro + "]}"));
    std::optional<std::string> r = emiteDocumento(teste_de::factura().c_str(), nullptr);
    ASSERT_TRUE(r);
    // The header uses the spaced "key" : "value" layout that montaResposta writes. Only the
    // receipt without NumCDC survives verbatim; the "X2" entry is dropped.
    EXPECT_EQ(*r, R"({"Encabezado": {"CodMensaje" : "100", "DescMensaje" : "Lote \"A\" em c:\\fila"},)"
                  R"("ListadoDocumentos": [)" + recibo + "]}");
    json j = json::parse(*r);
    // The parsed message equals the original, showing the escapes round-trip.
    EXPECT_EQ(j["Encabezado"]["DescMensaje"], "Lote \"A\" em c:\\fila");
    EXPECT_EQ(j["ListadoDocumentos"].size(), 1u);
    // An accepted document leaves nothing pending.
    EXPECT_TRUE(pendentes().empty());
}

// An error page where the service's answer should be never reaches the
// caller's answer as a receipt: the answer stays JSON.
TEST_F(Comandos, PaginaDeErroNaoQuebraAResposta) {
    // Status 200 but an HTML body with embedded quotes, so only the body's content, not the
    // status, can reveal the failure.
    servico.programa("/aemisordados_api.aspx",
                     kit::RespostaRoteirizada{kit::RespostaRoteirizada::Modo::Normal, 200,
                                              "<html><body>502 \"Bad\" gateway</body></html>", "text/html"});
    // Minimal data carrying only TipoDocumentoInterno.
    std::optional<std::string> r = emiteDocumento(R"({"TipoDocumentoInterno":"1"})", nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(json::accept(*r)) << *r;
    // No fragment of the page may leak into the answer, even inside a string.
    EXPECT_EQ(r->find("<html>"), std::string::npos) << *r;
}

// Caller text that looks like the markup of a request item travels as
// data: the document and the parameters reach the service unchanged.
TEST_F(Comandos, TextoDoChamadorNaoQuebraOItem) {
    // The text closes the current Documento and DadosItem tags and opens a forged item. Were it
    // spliced in as markup, the service would see two documents.
    const char* hostil = "a</Documento></DadosItem><DadosItem><Documento>{}</Documento><Parametros>x</Parametros>";
    const std::string dados = teste_de::factura_com([&](json& e) {
        e["IdDocumento"]["DescInformacionesDocumento"] = hostil;
        e["DatosItem"][0]["DescProducto"] = std::string("</DadosItem>") + hostil;
    });
    // The parameters carry closing tags too, including one for Parametros64.
    const std::string parametros =
        json{{"ParametrosAdicionales", {{"MensajePromocional", "</Parametros64></DadosItem>"}}}}.dump();
    std::optional<std::string> r = emiteDocumento(dados.c_str(), parametros.c_str());
    ASSERT_TRUE(r);
    json j = json::parse(*r);
    EXPECT_EQ(j["Encabezado"]["CodMensaje"], "100");
    ASSERT_EQ(j["ListadoDocumentos"].size(), 1u);
    json corpo = ultimoCorpo();
    // Exactly one document reached the service, and its fields equal the caller's text character
    // for character.
    ASSERT_EQ(corpo.size(), 1u);
    EXPECT_EQ(corpo[0]["EnvioPY"]["IdDocumento"]["DescInformacionesDocumento"], hostil);
    EXPECT_EQ(corpo[0]["EnvioPY"]["DatosItem"][0]["DescProducto"], std::string("</DadosItem>") + hostil);
}

// Service down: with the default settings the caller gets the contingency
// receipt and three pending files; with TIPO_CONTINGENCIA 0 the 999 answer
// and no file.
TEST_F(Comandos, ServicoForaContingenciaOuErro) {
    // No TIPO_CONTINGENCIA is written, so the defaults decide the outcome.
    servicoFora();
    std::optional<std::string> r = emiteDocumento(teste_de::factura().c_str(), nullptr);
    ASSERT_TRUE(r);
    json j = json::parse(*r);
    // The header stays at 100 even though the service could not be reached; the receipt carries
    // the state and return codes pinned below.
    EXPECT_EQ(j["Encabezado"]["CodMensaje"], "100");
    ASSERT_EQ(j["ListadoDocumentos"].size(), 1u);
    EXPECT_EQ(j["ListadoDocumentos"][0]["CodEstadoDocumento"], "99");
    EXPECT_EQ(j["ListadoDocumentos"][0]["RetornosZelvaro"][0]["CodRetorno"], "108");
    EXPECT_EQ(pendentes().size(), 3u);
}

// With contingency turned off, the failure reaches the caller as a header alone, with no
// ListadoDocumentos key, and nothing is queued.
TEST_F(Comandos, ServicoForaSemContingencia) {
    servicoFora();
    configuracaoGlobal().gravaValor("TIPO_CONTINGENCIA", "0");
    std::optional<std::string> r = emiteDocumento(teste_de::factura().c_str(), nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"Encabezado": {"CodMensaje" : "999", "DescMensaje" : "Error de comunicacion Zelvaro"}})");
    EXPECT_TRUE(pendentes().empty());
}

TEST_F(Comandos, MontaResposta) {
    struct Caso {
        const char* nome;
        std::uint32_t codigo;
        std::optional<std::string> mensagem;
        std::vector<std::string> itens;
        const char* esperado;
    };
    // Codes 0 and 999 give the header alone even when items exist, while 100 and 101 add the list,
    // empty when there are none. A missing message becomes "". An empty item becomes {}, and items
    // are joined with ", ". Control bytes are escaped, and the invalid byte is replaced instead of
    // copied.
    const Caso casos[] = {
        {"sem_mensagem", 0, std::nullopt, {"{\"a\":1}"}, R"({"Encabezado": {"CodMensaje" : "0", "DescMensaje" : ""}})"},
        {"falha", 999, "x", {"{\"a\":1}"}, R"({"Encabezado": {"CodMensaje" : "999", "DescMensaje" : "x"}})"},
        {"lista_vazia", 100, "ok", {}, R"({"Encabezado": {"CodMensaje" : "100", "DescMensaje" : "ok"},"ListadoDocumentos": []})"},
        {"vazio_no_meio", 100, std::nullopt, {"{\"a\":1}", "", "{\"b\":2}"},
         R"({"Encabezado": {"CodMensaje" : "100", "DescMensaje" : ""},"ListadoDocumentos": [{"a":1}, {}, {"b":2}]})"},
        {"controle_e_utf8_invalido", 101, std::string("l1\nl2\t\x01 \xff"), {},
         "{\"Encabezado\": {\"CodMensaje\" : \"101\", \"DescMensaje\" : \"l1\\nl2\\t\\u0001 \xef\xbf\xbd\"},"
         "\"ListadoDocumentos\": []}"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ContextoComando c;
        c.defineCodigoResultado(caso.codigo);
        c.defineMensagemResultado(caso.mensagem);
        for (const std::string& t : caso.itens) {
            ItemComando item;
            item.resposta = t;
            c.itensResposta().push_back(item);
        }
        c.montaResposta();
        ASSERT_TRUE(c.resposta());
        EXPECT_EQ(*c.resposta(), caso.esperado);
        // Beyond the exact bytes, every case must also parse.
        EXPECT_TRUE(json::accept(*c.resposta()));
    }
}

TEST_F(Comandos, TabelaEVinculo) {
    // The table's order is fixed. The last entry, "erro", has no processa function.
    const char* nomes[] = {"ping", "configura", "log", "uf", "documento", "erro"};
    auto tabela = tabela_comandos();
    ASSERT_EQ(tabela.size(), 6u);
    for (std::size_t i = 0; i < tabela.size(); ++i) EXPECT_STREQ(tabela[i].nome, nomes[i]);
    EXPECT_EQ(tabela[5].processa, nullptr);
    EXPECT_EQ(busca_comando("nada"), nullptr);

    // A fresh request comes bound to "documento". With no items, executa returns 100, builds no
    // answer and sends nothing.
    RequisicaoComando r;
    ASSERT_NE(r.contexto().comando(), nullptr);
    EXPECT_STREQ(r.contexto().comando()->nome, "documento");
    // No item: nothing runs, nothing is sent.
    EXPECT_EQ(r.executa(), 100u);
    EXPECT_FALSE(r.contexto().resposta());
    EXPECT_EQ(servico.quantidade(), 0u);

    ContextoComando solto;
    // An unbound context returns 1. Bound to "erro", whose processa is null, it returns 0.
    EXPECT_EQ(solto.executa(), 1);
    solto.vincula(busca_comando("erro"));
    EXPECT_EQ(solto.executa(), 0);
}

// Parameters given both plain and Base64-encoded: the Base64 ones win.
// Seen through "ImpresionRecibo": a contingency receipt that is printed
// leaves its PDF copy under "recibos".
TEST_F(Comandos, ParametrosBase64Prevalecem) {
    servicoFora();
    // A local TCP printer, configured as SERVIDOR and PUERTO of the loopback address.
    kit::ImpressoraTCP impressora;
    gerenteGlobal().impressao().configuraParametro("IMPRESORA_CONFIGURACION",
                                                   "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(impressora.porta()));
    auto parametros = [](const char* imprime) {
        return json{{"ParametrosAdicionales", {{"ImpresionRecibo", imprime}}}}.dump();
    };
    struct Caso {
        const char* simples;
        const char* codificado;
        bool pdf;
    };
    // The two cases swap the values. A PDF appears only when the encoded value is "1", so the
    // plain value has no say.
    for (const Caso& caso : {Caso{"1", "0", false}, Caso{"0", "1", true}}) {
        SCOPED_TRACE(caso.codificado);
        // Cleared each round, so the count below reflects this round alone.
        std::filesystem::remove_all(ambiente.base() / "recibos");
        ContextoComando c;
        c.vincula(busca_comando("documento"));
        ItemComando item;
        item.nome = "documento";
        // Starts at 1; after a successful run the item's code must read 0.
        item.codigo = 1;
        item.documento = teste_de::factura();
        item.parametros = parametros(caso.simples);
        item.parametros64 = base64_codifica(parametros(caso.codificado));
        c.itensRequisicao().push_back(item);
        ASSERT_EQ(c.executa(), 0);
        EXPECT_EQ(c.codigoResultado(), 100u);
        EXPECT_EQ(c.itensRequisicao()[0].codigo, 0u);
        ASSERT_EQ(c.itensResposta().size(), 1u);
        EXPECT_EQ(kit::lista(ambiente.base() / "recibos").size(), caso.pdf ? 1u : 0u);
    }
    // Waits for the printer's connections to close, passing 1: only the second case prints.
    EXPECT_TRUE(impressora.aguardaConexoesEncerradas(1));
}

// The stand-in answers like the service: an accepted DE comes back with
// the QR the service adds, the text the library itself makes for that DE,
// and the PDF copy of its printed receipt reads back as it. A receipt
// without a QR still prints, and the alerts say so, once.
TEST_F(Comandos, ReciboAceitoTemSeuQr) {
    DE::defineMontagemXML({});  // the whole DE XML: the service reads the QR's values from it
    kit::ImpressoraTCP impressora;
    gerenteGlobal().impressao().configuraParametro("IMPRESORA_CONFIGURACION",
                                                   "SERVIDOR:127.0.0.1|PUERTO:" + std::to_string(impressora.porta()));
    const std::string imprime = json{{"ParametrosAdicionales", {{"ImpresionRecibo", "1"}}}}.dump();
    std::optional<std::string> r = emiteDocumento(teste_de::factura().c_str(), imprime.c_str());
    ASSERT_TRUE(r);
    json recibo = json::parse(*r)["ListadoDocumentos"][0];
    const std::string cdc = recibo["NumCDC"];
    // A CDC of 44 characters is required before it is used to build the QR prefix and the PDF
    // name.
    ASSERT_EQ(cdc.size(), 44u) << *r;
    const std::optional<std::string> xml = base64_decodifica(recibo["XMLBase64"].get<std::string>());
    ASSERT_TRUE(xml);
    DocumentoXML de;
    // carregaDocumento returns 1 when the decoded XML loads.
    ASSERT_EQ(de.carregaDocumento(*xml), 1);
    // Matching by local-name() finds gCamFuFD/dCarQR whatever namespace prefix the XML uses.
    const char* dCarQR = de.pegaValor("%s", "//*[local-name()='gCamFuFD']/*[local-name()='dCarQR']");
    ASSERT_NE(dCarQR, nullptr) << *xml;
    const std::string qr = dCarQR;
    // rfind at position 0 is a starts-with check: the fixed prefix, then this CDC, then '&'.
    EXPECT_EQ(qr.rfind("https://ekuatia.set.gov.py/consultas-test/qr?nVersion=150&Id=" + cdc + "&", 0), 0u) << qr;

    // The library's own QR text for the document the service received,
    // built again without taking a number.
    json enviado = json::parse(servico.requisicoes().back().corpo);
    // The request body may be a list of documents; the first is the one this call sent.
    if (enviado.is_array()) enviado = enviado.at(0);
    configuracaoGlobal().gravaValor("AUTO_INCREMENTO", "0");
    DocumentoGenerico fabrica;
    std::unique_ptr<DocumentoGeral> outro = DocumentoGenerico::criaDocumento(&fabrica, enviado.dump());
    // Marked new before emite, so the rebuilt document goes through emission and its QR text is
    // produced.
    outro->novo = true;
    outro->emite();
    ASSERT_NE(outro->de(), nullptr);
    EXPECT_EQ(outro->de()->qrCode(), qr);

    const std::string pdf = ambiente.base() / ("recibos/DE" + cdc + ".pdf");
    ASSERT_TRUE(kit::existe(pdf));
    const std::string imagem = ambiente.base() / "pagina";
    // Renders the PDF in gray at 144 dpi to a single page, which pdftoppm writes as pagina.pgm.
    kit::executa("pdftoppm -gray -r 144 -singlefile '" + pdf + "' '" + imagem + "'");
    // zbarimg must find exactly one code, whose text is the QR from the XML, followed by a
    // newline.
    EXPECT_EQ(kit::executa("zbarimg -q '" + imagem + ".pgm' 2>/dev/null").saida, "QR-Code:" + qr + "\n");

    const std::string aviso = "Recibo del documento " + cdc + " impreso sin codigo QR";
    auto avisos = [&aviso] {
        std::size_t n = 0;
        // Counts only alerts whose message matches exactly, so other alerts do not affect the
        // totals.
        for (const Alerta& a : alertasGlobais().copia()) n += a.mensagem == aviso;
        return n;
    };
    EXPECT_EQ(avisos(), 0u);
    std::string semQr = *xml;
    const std::size_t inicio = semQr.find("<gCamFuFD>"), fim = semQr.find("</gCamFuFD>");
    ASSERT_NE(fim, std::string::npos);
    // Erases from the opening tag through the end of the closing tag, removing the whole block
    // that holds dCarQR.
    semQr.erase(inicio, fim + std::string("</gCamFuFD>").size() - inicio);
    recibo["XMLBase64"] = base64_codifica(semQr);
    // Printed twice, each call returning 1. The count of 1 below shows the alert is raised once,
    // not once per print.
    for (int vez = 0; vez < 2; ++vez) EXPECT_EQ(imprimeDocumento(gerenteGlobal(), recibo.dump().c_str()), 1);
    EXPECT_EQ(avisos(), 1u);
    // Three connections: one for the emitted receipt and one for each reprint.
    EXPECT_TRUE(impressora.aguardaConexoesEncerradas(3));
}

TEST_F(Comandos, ValidadoresEPing) {
    struct Caso {
        int (*valida)(std::string_view);
        const char* texto;
        int esperado;
    };
    // A validator accepts only its own root tag with non-empty content: "<ping/>", "<log></log>"
    // and a bare word all give 0.
    const Caso casos[] = {
        {ping_valida, "<ping>a</ping>", 1},     {ping_valida, "<ping/>", 0},         {ping_valida, "<log>a</log>", 0},
        {ping_valida, "ping", 0},               {configura_valida, "<configura>A=1</configura>", 1},
        {configura_valida, "<ping>a</ping>", 0}, {log_valida, "<log>1</log>", 1},     {log_valida, "<log></log>", 0},
        {uf_valida, "<configura_uf>x</configura_uf>", 1}, {uf_valida, "<configura>x</configura>", 0},
    };
    for (const Caso& caso : casos) EXPECT_EQ(caso.valida(caso.texto), caso.esperado) << caso.texto;

    ContextoComando c;
    c.vincula(busca_comando("ping"));
    ItemComando item;
    // The entities stay escaped in the answer, so ping echoes its content as written, without
    // decoding it.
    item.requisicao = "<ping>ola &amp; &lt;x&gt;</ping>";
    item.codigo = 1;
    c.itensRequisicao().push_back(item);
    ASSERT_EQ(c.executa(), 0);
    EXPECT_EQ(c.codigoResultado(), 0u);
    ASSERT_EQ(c.itensResposta().size(), 1u);
    EXPECT_EQ(c.itensResposta()[0].resposta, "<codigo>PING! ola &amp; &lt;x&gt;</codigo>");

    ContextoComando log;
    log.vincula(busca_comando("log"));
    log.executa();
    // Run with no items, log still sets its result code, here 1.
    EXPECT_EQ(log.codigoResultado(), 1u);
}

}  // namespace

namespace {

TEST_F(Comandos, ConfiguraEUf) {
    ContextoComando c;
    c.vincula(busca_comando("configura"));
    ItemComando item;
    // The newline separates the two pairs. The answer lists each setting as KEY=VALUE followed by
    // a semicolon.
    item.requisicao = "<configura>LOJA=7\nCAIXA=2</configura>";
    item.codigo = 1;
    c.itensRequisicao().push_back(item);
    ASSERT_EQ(c.executa(), 0);
    EXPECT_EQ(configuracaoGlobal().pegaValor("LOJA"), "7");
    ASSERT_EQ(c.itensResposta().size(), 1u);
    const std::string& lista = c.itensResposta()[0].resposta;
    EXPECT_NE(lista.find("LOJA=7;"), std::string::npos) << lista;
    EXPECT_NE(lista.find("CAIXA=2;"), std::string::npos) << lista;

    // "configura.xml" of the process's own folder; a text of another root
    // leaves it alone and still answers its content.
    kit::PastaTemporaria pasta;
    const std::filesystem::path anterior = std::filesystem::current_path();
    // configura.xml is written in the current folder, so the test moves into a temporary one. The
    // old folder is restored before any assertion, so a failing ASSERT cannot strand the process
    // there.
    std::filesystem::current_path(pasta.caminho());
    const std::string texto = "<configura_uf><uf>PY</uf></configura_uf>";
    ContextoComando u;
    u.vincula(busca_comando("uf"));
    // The second item has another root. It does not overwrite the file, yet its answer still
    // carries the saved content.
    for (const char* t : {texto.c_str(), "<outro>x</outro>"}) {
        ItemComando i;
        i.requisicao = t;
        u.itensRequisicao().push_back(i);
    }
    const int r = u.executa();
    std::filesystem::current_path(anterior);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(kit::le_arquivo(pasta / "configura.xml"), texto);
    ASSERT_EQ(u.itensResposta().size(), 2u);
    EXPECT_EQ(u.itensResposta()[0].resposta, texto);
    EXPECT_EQ(u.itensResposta()[1].resposta, texto);
}

}  // namespace

namespace {

// The command and its sending run share one token request: a token that
// arrives already expired is asked for once per call, not once per step.
TEST_F(Comandos, UmPedidoDeTokenPorChamada) {
    ConfiguracaoEmissao& g = configuracaoGlobal();
    // Sets the RUC, integration code and both CRYPTO keys in the global settings before any
    // emission.
    g.gravaValor("RUC", "80012345");
    g.gravaValor("CODIGOINTEGRACION", "42");
    g.gravaValor("CRYPTO.ClavePartner", "parceiro");
    g.gravaValor("CRYPTO.ClaveAcceso", "acesso");
    // A token with exp 1, long past, and a dummy signature. The service hands out this same token
    // on every request.
    const std::string vencido = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(R"({"exp":1})") + ".x";
    servico.programa(kit::CAMINHO_TOKEN,
                     kit::RespostaRoteirizada::json(json{{"accessToken", vencido}, {"refreshToken", "r"}}.dump()));
    auto pedidosDeToken = [this] {
        std::size_t n = 0;
        for (const auto& r : servico.requisicoes()) n += r.caminho == kit::CAMINHO_TOKEN;
        return n;
    };
    // The token-request count grows by exactly one per call, reading 1 after the first and 2 after
    // the second.
    for (std::size_t chamada = 1; chamada <= 2; ++chamada) {
        std::optional<std::string> r = emiteDocumento(teste_de::factura().c_str(), nullptr);
        ASSERT_TRUE(r);
        EXPECT_EQ(json::parse(*r)["Encabezado"]["CodMensaje"], "100");
        EXPECT_EQ(pedidosDeToken(), chamada);
    }
}

}  // namespace
