// What the caller sends reaches the DE exactly, or the DE is refused with
// a reason and no number: big and exact numbers (as JSON numbers and as
// strings), the parts of the CDC, the receiver's values in the QR text and
// the dates, each case with the exact XML and QR text or the exact answer.
#include "test_de_xml_apoio.h"

#include "core/datahora.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

using teste_de::AmbienteDE;
using teste_de::factura;
using teste_de::NOME_NUMERO_FACTURA;

namespace {

// Every refused case expects the whole message to be this text followed directly by its cause, so
// the trailing blank belongs to the expected answer.
constexpr const char* MENSAGEM_999 = "No fue posible validar las descripciones auxiliares del documentos. ";

// The invoice with the value at `caminho` (under "EnvioPY") replaced by the
// JSON text `valor`, written as it stands (a number no double holds must
// reach the reader as the caller wrote it); `valor` nullptr removes it.
std::string factura_com_texto(const char* caminho, const char* valor, const char* remove = nullptr) {
    // The fixture is parsed afresh on each call, so a case's edits never leak into the next case.
    json j = json::parse(factura());
    // Both `caminho` and `remove` are JSON pointers resolved inside this object, not from the
    // document root.
    json& e = j["EnvioPY"];
    if (remove != nullptr) {
        const json::json_pointer fora(remove);
        // The key is erased from its parent by its last token, so the parent must already exist in
        // the fixture.
        e[fora.parent_pointer()].erase(fora.back());
        // A receiver without a RUC is a non-taxpayer with an identity
        // document (the receiver checks ask for it).
        if (std::string(remove) == "/Receptor/NumRUCReceptor") {
            e["Receptor"]["CodNaturalezaReceptor"] = "2";
            e["Receptor"]["CodTipoDocumentoReceptor"] = "1";
        }
    }
    // A pointer into a missing key creates it on assignment below, so a case can add a value as
    // well as replace one.
    const json::json_pointer ponteiro(caminho);
    if (valor == nullptr) {
        // Removal returns the text at once; no placeholder is written, so `valor` never passes
        // through the JSON tree here.
        e[ponteiro.parent_pointer()].erase(ponteiro.back());
        return j.dump();
    }
    // A placeholder string goes through the tree instead of `valor`, so the tree never holds the
    // caller's number as a double; the raw text is swapped in after dumping.
    e[ponteiro] = "@VALOR@";
    std::string texto = j.dump();
    // 9 is the length of the dumped placeholder with its quotes (7 characters plus 2); find takes
    // the first occurrence, so the fixture must not already contain that string. With valor
    // "18446744073709551616" the text gets a bare number no double holds exactly.
    texto.replace(texto.find("\"@VALOR@\""), 9, valor);
    return texto;
}

// One input and its expected outcome. A non-null `causa` makes it a refusal; otherwise it is
// issued and `noXml` must be set, since it is always searched for.
struct Caso {
    const char* nome;
    const char* caminho;   // under "EnvioPY"
    const char* valor;     // JSON text; nullptr: key removed
    const char* noXml;     // issued: this text is in the XML
    const char* noQr;      // issued: this text is in the QR (nullptr: not checked)
    const char* causa;     // refused: the cause after the 999 text
    // Cases written with six initializers leave this null, so nothing is removed before `caminho`
    // is applied.
    const char* remove = nullptr;  // another key taken out first
};

// Each test gets a fresh environment with one economic activity and the invoice counter reset, so
// numbering expectations start from the same point.
class ValoresDoChamador : public ::testing::Test {
protected:
    // Storing "41" makes the first issued document of every test take number 42.
    void SetUp() override {
        teste_xml::define_atividades(ambiente_, teste_xml::uma_atividade());
        // A failed write stops the test here, before any case relies on the stored number.
        ASSERT_TRUE(grava_valor_registro(NOME_NUMERO_FACTURA, "41"));
    }
    // "-" stands for a missing record; it never equals a number's decimal text in the comparisons.
    static std::string numeroArmazenado() { return pega_valor_registro(NOME_NUMERO_FACTURA).value_or("-"); }

    // Walks the cases in order, tracking the number the next issued case must take. Trace from
    // stored 41: proximo is 42. A refusal must leave the store at 41. An issuance must take 42 and
    // moves proximo to 43, so a later refusal expects the store to read "42".
    void confere(const Caso* inicio, const Caso* fim) {
        std::uint32_t proximo = static_cast<std::uint32_t>(std::stoul(numeroArmazenado())) + 1;
        for (const Caso* c = inicio; c != fim; ++c) {
            // Failures inside the loop carry the case's name, since all cases share one test.
            SCOPED_TRACE(c->nome);
            auto de = teste_xml::constroi(factura_com_texto(c->caminho, c->valor, c->remove));
            // The refused branch checks the effective code, the exact message and that neither the
            // store nor the document recorded a number.
            if (c->causa != nullptr) {
                EXPECT_EQ(de->codigoEfetivo(), 999u);
                EXPECT_EQ(de->mensagemErro().value_or(""), std::string(MENSAGEM_999) + c->causa);
                EXPECT_EQ(numeroArmazenado(), std::to_string(proximo - 1));
                EXPECT_FALSE(de->numeroGravado());
                // A refused document has no XML, so the issued checks are skipped.
                continue;
            }
            // An ASSERT inside this helper returns from confere, so the cases after a failed
            // issuance are not run.
            ASSERT_EQ(de->codigoErro(), 0u) << de->mensagemErro().value_or("");
            ASSERT_TRUE(de->xml());
            EXPECT_EQ(de->campos().numeroDocumento, proximo++);
            // On failure the first 3000 characters of the XML are printed to show what was written
            // instead.
            EXPECT_NE(de->xml()->find(c->noXml), std::string::npos) << de->xml()->substr(0, 3000);
            if (c->noQr != nullptr) {
                EXPECT_NE(de->qrCode().find(c->noQr), std::string::npos) << de->qrCode();
            }
            // The check digit and the type the CDC was made with are the XML's.
            EXPECT_NE(de->xml()->find("<dDVEmi>" + de->campos().digitoVerificadorRuc + "</dDVEmi>"), std::string::npos);
            // The first two CDC characters are read as an integer, so "01" becomes
            // "<iTiDE>1</iTiDE>"; the XML carries the type without its leading zero.
            EXPECT_NE(de->xml()->find("<iTiDE>" + std::to_string(std::stoi(de->cdc().substr(0, 2))) + "</iTiDE>"),
                      std::string::npos);
        }
    }

    // Owned by the fixture for the test's lifetime; SetUp hands it to define_atividades before any
    // case is built.
    AmbienteDE ambiente_;
};

// Refusals come first: more than 15 integer digits in an amount, more than 8 decimals, an exponent
// inside a string, more than 10 integer digits in a quantity, a fraction in a tax rate. Issued
// values keep their text in the XML. The QR pads to 8 decimals: "0000131000.1200000000" appears in
// the QR as 131000.12000000.
TEST_F(ValoresDoChamador, NumerosExatosOuRecusados) {
    const Caso casos[] = {
        {"2^64 como numero", "/Totales/MonTotalOperacion", "18446744073709551616", nullptr, nullptr,
         "MonTotalOperacion (dTotOpe): más de 15 dígitos enteros."},
        {"10^20 como numero", "/Totales/MonTotalOperacion", "100000000000000000000", nullptr, nullptr,
         "MonTotalOperacion (dTotOpe): más de 15 dígitos enteros."},
        {"10^20 como texto", "/Totales/MonTotalOperacion", "\"100000000000000000000\"", nullptr, nullptr,
         "MonTotalOperacion (dTotOpe): más de 15 dígitos enteros."},
        {"30 digitos", "/Totales/MonTotalGeneral", "123456789012345678901234567890", nullptr, nullptr,
         "MonTotalGeneral (dTotGralOpe): más de 15 dígitos enteros."},
        {"1e+30 como numero", "/Totales/MonTotalOperacion", "1e+30", nullptr, nullptr,
         "MonTotalOperacion (dTotOpe): más de 15 dígitos enteros."},
        {"expoente em texto", "/Totales/MonTotalOperacion", "\"1e5\"", nullptr, nullptr,
         "MonTotalOperacion (dTotOpe): número en notación decimal simple (sin exponente)."},
        {"9 decimais", "/Totales/MonTotalOperacion", "\"12.123456789\"", nullptr, nullptr,
         "MonTotalOperacion (dTotOpe): más de 8 decimales."},
        {"quantidade de 20 digitos", "/DatosItem/0/NumCantidadItem", "12345678901234567890", nullptr, nullptr,
         "NumCantidadItem (dCantProSer): más de 10 dígitos enteros."},
        {"taxa com fracao", "/DatosItem/1/DatosIvaItem/NumTasaIVA", "\"5.5\"", nullptr, nullptr,
         "NumTasaIVA (dTasaIVA): número entero."},
        {"o maior montante como numero", "/Totales/MonTotalOperacion", "999999999999999.99999999",
         "<dTotOpe>999999999999999.99999999</dTotOpe>", "&dTotGralOpe=999999999999999.99999999&", nullptr},
        {"o maior montante como texto", "/Totales/MonTotalOperacion", "\"999999999999999.99999999\"",
         "<dTotOpe>999999999999999.99999999</dTotOpe>", "&dTotGralOpe=999999999999999.99999999&", nullptr},
        {"15 digitos inteiros", "/Totales/MonTotalGeneral", "123456789012345",
         "<dTotGralOpe>123456789012345</dTotGralOpe>", nullptr, nullptr},
        {"zeros a esquerda e a direita nao contam", "/Totales/MonTotalOperacion", "\"0000131000.1200000000\"",
         "<dTotOpe>0000131000.1200000000</dTotOpe>", "&dTotGralOpe=131000.12000000&", nullptr},
        {"decimais como escritos", "/Totales/MonTotalOperacion", "131000.50", "<dTotOpe>131000.50</dTotOpe>",
         "&dTotGralOpe=131000.50000000&", nullptr},
        {"expoente pequeno vira notacao simples", "/Totales/MonTotalOperacion", "1.31E+5",
         "<dTotOpe>131000</dTotOpe>", "&dTotGralOpe=131000.00000000&", nullptr},
        {"quantidade exata", "/DatosItem/0/NumCantidadItem", "1234567890.12345678",
         "<dCantProSer>1234567890.12345678</dCantProSer>", nullptr, nullptr},
        {"quantidade de 17 digitos significativos", "/DatosItem/0/NumCantidadItem", "123456789.12345678",
         "<dCantProSer>123456789.12345678</dCantProSer>", nullptr, nullptr},
    };
    // Only the issued cases consume numbers, so they take 42, 43 and so on in array order,
    // whatever refusals lie between them.
    confere(std::begin(casos), std::end(casos));
}

// Each code that builds the CDC is checked alone. Types 0, 10, 99, "a" and "1a" are refused. "01",
// or no type at all, gives type 1. The QR's Id starts with "01", then RUC 80012345, then check
// digit 0, matching the XML's dRucEm and dDVEmi.
TEST_F(ValoresDoChamador, PartesDoCdcDeUmaSoFonte) {
    const Caso casos[] = {
        {"tipo 0", "/IdDocumento/CodTipoDocumento", "0", nullptr, nullptr, "CodTipoDocumento: un código de 1 a 8."},
        {"tipo 10", "/IdDocumento/CodTipoDocumento", "10", nullptr, nullptr, "CodTipoDocumento: un código de 1 a 8."},
        {"tipo 99", "/IdDocumento/CodTipoDocumento", "\"99\"", nullptr, nullptr,
         "CodTipoDocumento: un código de 1 a 8."},
        {"tipo a", "/IdDocumento/CodTipoDocumento", "\"a\"", nullptr, nullptr, "CodTipoDocumento: un código de 1 a 8."},
        {"tipo 1a", "/IdDocumento/CodTipoDocumento", "\"1a\"", nullptr, nullptr,
         "CodTipoDocumento: un código de 1 a 8."},
        {"digito a", "/Emisor/NumRucDigitoVerificadorEmisor", "\"a\"", nullptr, nullptr,
         "NumRucDigitoVerificadorEmisor: un dígito."},
        {"digito vazio", "/Emisor/NumRucDigitoVerificadorEmisor", "\"\"", nullptr, nullptr,
         "NumRucDigitoVerificadorEmisor: un dígito."},
        {"digito 10", "/Emisor/NumRucDigitoVerificadorEmisor", "10", nullptr, nullptr,
         "NumRucDigitoVerificadorEmisor: un dígito."},
        {"digito diferente do configurado", "/Emisor/NumRucDigitoVerificadorEmisor", "\"5\"", nullptr, nullptr,
         "NumRucDigitoVerificadorEmisor: 5 difiere del dígito verificador del emisor configurado (0)."},
        {"RUC com letra", "/Emisor/NumRUCEmisor", "\"8001234X\"", nullptr, nullptr,
         "NumRUCEmisor: solo dígitos, de 1 a 8."},
        {"RUC com branco", "/Emisor/NumRUCEmisor", "\" 80012345\"", nullptr, nullptr,
         "NumRUCEmisor: solo dígitos, de 1 a 8."},
        {"contribuinte 1a", "/Emisor/CodTipoContribuyenteEmisor", "\"1a\"", nullptr, nullptr,
         "CodTipoContribuyenteEmisor: un dígito."},
        {"numero com letra", "/IdDocumento/NumDocumento", "\"12a\"", nullptr, nullptr,
         "NumDocumento: de 1 a 7 dígitos."},
        {"tipo 01", "/IdDocumento/CodTipoDocumento", "\"01\"", "<iTiDE>1</iTiDE>", "&Id=01800123450", nullptr},
        {"tipo ausente e 1", "/IdDocumento/CodTipoDocumento", nullptr, "<iTiDE>1</iTiDE>", "&Id=01800123450",
         nullptr},
        {"digito e contribuinte como numeros", "/Emisor/NumRucDigitoVerificadorEmisor", "0",
         "<dRucEm>80012345</dRucEm><dDVEmi>0</dDVEmi><iTipCont>2</iTipCont>", "&Id=01800123450", nullptr},
    };
    // Every refusal here must happen before a number is taken; confere checks the store after each
    // one.
    confere(std::begin(casos), std::end(casos));
    // A refused RUC opened no numbering series of its own.
    EXPECT_FALSE(pega_valor_registro("RegDE0800123400100101" "00" "12345678" "2").has_value());
}

// Every identity-document case first removes the receiver's RUC, so the receiver becomes a
// non-taxpayer with an identity document. Only letters, digits and hyphen are accepted, 1 to 20 of
// them. A blank, a quote, a non-ASCII byte or the QR's own "&" separator refuses the document. The
// value then reaches the XML and QR unchanged.
TEST_F(ValoresDoChamador, ReceptorNoQrSoComOAlfabetoDoEsquema) {
    const char* const semRuc = "/Receptor/NumRUCReceptor";
    const char* const id = "/Receptor/NumDocumentoIdentidadReceptor";
    // Shared by every refused identity case, so all of them expect the same answer whatever
    // character caused the refusal.
    const char* const causaId = "NumDocumentoIdentidadReceptor: solo letras, dígitos y guion, de 1 a 20.";
    // In these C++ literals "\"12\\\"34\"" is the JSON text of a string holding a quote, and
    // "\"12\\\\34\"" one holding a backslash.
    const Caso casos[] = {
        {"branco", id, "\"12 34\"", nullptr, nullptr, causaId, semRuc},
        {"menor que", id, "\"12<34\"", nullptr, nullptr, causaId, semRuc},
        {"aspas", id, "\"12\\\"34\"", nullptr, nullptr, causaId, semRuc},
        {"barra invertida", id, "\"12\\\\34\"", nullptr, nullptr, causaId, semRuc},
        {"e acentuado", id, "\"Jos\xC3\xA9\"", nullptr, nullptr, causaId, semRuc},
        {"NBSP", id, "\"12\xC2\xA0" "34\"", nullptr, nullptr, causaId, semRuc},
        {"U+202E", id, "\"12\xE2\x80\xAE" "34\"", nullptr, nullptr, causaId, semRuc},
        {"e comercial", id, "\"1&cItems=9\"", nullptr, nullptr, causaId, semRuc},
        {"21 caracteres", id, "\"123456789012345678901\"", nullptr, nullptr, causaId, semRuc},
        {"letras, digitos e hifen", id, "\"AB-123-4\"", "<dNumIDRec>AB-123-4</dNumIDRec>", "&dNumIDRec=AB-123-4&",
         nullptr, semRuc},
        {"20 caracteres inteiros", id, "\"12345678901234567890\"", "<dNumIDRec>12345678901234567890</dNumIDRec>",
         "&dNumIDRec=12345678901234567890&", nullptr, semRuc},
        {"RUC do receptor com branco", semRuc, "\"80054 21\"", nullptr, nullptr,
         "NumRUCReceptor: solo dígitos y letras A a D, hasta 8."},
        {"RUC do receptor com letra A", semRuc, "\"8005432A\"", "<dRucRec>8005432A</dRucRec>", "&dRucRec=8005432A&",
         nullptr},
    };
    confere(std::begin(casos), std::end(casos));
}

// Dates must exist on the calendar and match their form. Emission needs a full date and time: no
// bare date, no year 10000, no hour 24. The stamping start date needs AAAA-MM-DD, no earlier than
// 2018-05-01. February 29 passes in 2024 and fails in 2023.
TEST_F(ValoresDoChamador, DatasReaisOuRecusadas) {
    const char* const emissao = "/IdDocumento/FechEmision";
    const char* const timbrado = "/IdDocumento/FechInicioTimbrado";
    const char* const causaEmissao = "FechEmision: fecha y hora válidas en la forma AAAA-MM-DDThh:mm:ss.";
    const char* const causaTimbrado = "FechInicioTimbrado: fecha válida en la forma AAAA-MM-DD, desde 2018-05-01.";
    // Issued date cases expect the XML to carry the date exactly as sent; only the emission case
    // also checks the QR text.
    const Caso casos[] = {
        {"emissao x", emissao, "\"x\"", nullptr, nullptr, causaEmissao},
        {"emissao so data", emissao, "\"2024-05-14\"", nullptr, nullptr, causaEmissao},
        {"emissao ano 10000", emissao, "\"10000-01-01T00:00:00\"", nullptr, nullptr, causaEmissao},
        {"emissao 30 de fevereiro", emissao, "\"2024-02-30T10:00:00\"", nullptr, nullptr, causaEmissao},
        {"emissao 24 horas", emissao, "\"2024-02-01T24:00:00\"", nullptr, nullptr, causaEmissao},
        {"timbrado ano 0", timbrado, "\"0000-01-01\"", nullptr, nullptr, causaTimbrado},
        {"timbrado 30 de fevereiro", timbrado, "\"2024-02-30\"", nullptr, nullptr, causaTimbrado},
        {"timbrado mes 13", timbrado, "\"2024-13-01\"", nullptr, nullptr, causaTimbrado},
        {"timbrado antes de 2018-05-01", timbrado, "\"2018-04-30\"", nullptr, nullptr, causaTimbrado},
        {"outra data do XML", "/DatosEspecificosDocumento/DatosFacturaElectronica/FechFuturaTransMercaderia",
         "\"2023-02-29\"", nullptr, nullptr,
         "FechFuturaTransMercaderia (dFecEmNR): fecha válida en la forma AAAA-MM-DD."},
        {"timbrado 29 de fevereiro bissexto", timbrado, "\"2024-02-29\"", "<dFeIniT>2024-02-29</dFeIniT>", nullptr,
         nullptr},
        {"emissao como enviada", emissao, "\"2024-02-29T23:59:59\"", "<dFeEmiDE>2024-02-29T23:59:59</dFeEmiDE>",
         "&dFeEmiDE=323032342d30322d32395432333a35393a3539&", nullptr},
        {"data de entrega futura", "/DatosEspecificosDocumento/DatosFacturaElectronica/FechFuturaTransMercaderia",
         "\"2023-02-28\"", "<dFecEmNR>2023-02-28</dFecEmNR>", nullptr, nullptr},
    };
    confere(std::begin(casos), std::end(casos));
}

// Absent, "FechEmision" still means now: the date written back is the one
// the XML and the CDC carry.
TEST_F(ValoresDoChamador, EmissaoAusenteEAgora) {
    // The three forms are key removed, JSON null and empty string, all meaning now. The cast gives
    // the initializer list a single element type, since nullptr alone would not deduce as const
    // char*.
    for (const char* valor : {static_cast<const char*>(nullptr), "null", "\"\""}) {
        // The label is chosen before tracing because the absent case has no text to print.
        SCOPED_TRACE(valor ? valor : "(absent)");
        auto de = teste_xml::constroi(factura_com_texto("/IdDocumento/FechEmision", valor));
        ASSERT_EQ(de->codigoErro(), 0u) << de->mensagemErro().value_or("");
        // The date the build chose is read back, so the test needs no clock of its own.
        const std::string data = de->campos().dataEmissao;
        EXPECT_TRUE(data_hora_texto_valida(data)) << data;
        EXPECT_NE(de->xml()->find("<dFeEmiDE>" + data + "</dFeEmiDE>"), std::string::npos);
        // Characters 25 to 32 of the CDC hold the emission date as YYYYMMDD. For a date of
        // "2024-02-29T10:00:00" they must read "20240229".
        EXPECT_EQ(de->cdc().substr(25, 8), data.substr(0, 4) + data.substr(5, 2) + data.substr(8, 2));
    }
}

}  // namespace

namespace {

// Past the largest input a build takes, the document is refused at once,
// with the limit in the answer and no number taken.
TEST_F(ValoresDoChamador, EntradaAcimaDoLimiteRecusada) {
    json j = json::parse(factura());
    // The name alone is as long as the limit, so the whole dumped document, with the rest of the
    // fixture, is longer.
    j["EnvioPY"]["Receptor"]["DescNombreReceptor"] = std::string(DE::TAMANHO_MAXIMO_ENTRADA, 'a');
    auto de = teste_xml::constroi(j.dump());
    EXPECT_EQ(de->codigoEfetivo(), 999u);
    EXPECT_EQ(de->mensagemErro().value_or(""), std::string(MENSAGEM_999) + "El documento supera el límite de 32 MiB.");
    // No numbering was even set up for the document, unlike the refusals in confere, which only
    // check that no number was saved.
    EXPECT_EQ(de->numeracao(), nullptr);
    // Without confere, the store is checked directly against the value SetUp wrote.
    EXPECT_EQ(numeroArmazenado(), "41");
}

}  // namespace

namespace {

// Reserving the final size up front keeps the 400000-fold repeats from reallocating; zero repeats
// give an empty text.
std::string repete(std::string_view parte, std::size_t vezes) {
    std::string texto;
    texto.reserve(parte.size() * vezes);
    for (std::size_t i = 0; i < vezes; ++i) texto += parte;
    return texto;
}

// Inputs whose XML or record would take many times their size: the
// references the XML writes, the entries of a list and the values of the
// text each have a limit relative to the input; under it the document is
// issued as sent.
TEST_F(ValoresDoChamador, EntradasQueMultiplicamAMemoria) {
    // A mebibyte of "&", whose XML escape is five bytes each, is refused. The same count of "&"
    // diluted by a mebibyte of plain letters, in parteEComercial, is issued.
    const std::string soEComercial = "\"" + std::string(1u << 20, '&') + "\"";
    // In the JSON text each "\\r&" is an escaped carriage return followed by an ampersand, so the
    // string alternates those two characters.
    const std::string retornoEComercial = "\"" + repete("\\r&", 400000) + "\"";
    const std::string soMenor = "\"" + std::string(1u << 20, '<') + "\"";
    const std::string parteEComercial = "\"" + std::string(300000, '&') + std::string(1u << 20, 'a') + "\"";
    // "[{}" plus 15000 ",{}" makes 15001 entries, refused with that count in the answer. The 10001
    // of itensNoPiso are issued as empty items.
    const std::string itensDemais = "[{}" + repete(",{}", 15000) + "]";
    const std::string itensNoPiso = "[{}" + repete(",{}", 10000) + "]";
    // "[0" plus 600000 ",0" is 600001 values at two bytes each, more than one value every 8 bytes,
    // so it is refused. Each ",12345678" is 9 bytes, one value every 9 bytes, so that list is
    // issued.
    const std::string zeros = "[0" + repete(",0", 600000) + "]";
    const std::string numerosLongos = "[12345678" + repete(",12345678", 150000) + "]";
    const Caso casos[] = {
        {"so &", "/Receptor/DescNombreReceptor", soEComercial.c_str(), nullptr, nullptr,
         "Los caracteres &, < y > del documento superan el límite de su XML."},
        {"\\r e &", "/Receptor/DescNombreReceptor", retornoEComercial.c_str(), nullptr, nullptr,
         "Los caracteres &, < y > del documento superan el límite de su XML."},
        {"so <", "/Receptor/DescNombreReceptor", soMenor.c_str(), nullptr, nullptr,
         "Los caracteres &, < y > del documento superan el límite de su XML."},
        {"& dentro do limite", "/Receptor/DescNombreReceptor", parteEComercial.c_str(),
         "<dNomRec>&amp;&amp;&amp;", nullptr, nullptr},
        {"15001 itens vazios", "/DatosItem", itensDemais.c_str(), nullptr, nullptr,
         "EnvioPY no pudo leerse entero (falha ao ler o grupo DatosItem: una lista de 15001 entradas supera el "
         "límite de memoria del documento)."},
        {"10001 itens vazios", "/DatosItem", itensNoPiso.c_str(), "<gCamItem></gCamItem><gCamItem></gCamItem>",
         nullptr, nullptr},
        {"zeros", "/Adicional", zeros.c_str(), nullptr, nullptr, "El documento tiene más de un valor cada 8 bytes."},
        {"um valor a cada 9 bytes", "/Adicional", numerosLongos.c_str(), "<dNomRec>", nullptr, nullptr},
    };
    // The refusals here must also leave the stored number alone, which confere checks after each
    // one.
    confere(std::begin(casos), std::end(casos));
}

}  // namespace
