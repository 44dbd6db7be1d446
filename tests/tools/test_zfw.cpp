// The zfw driver, run as a program: the demo on a fresh base directory,
// "zfw de" with its three outputs, numbering carried between runs, the
// error receipt of a rejected document and the usage errors.
#include "kit/kit.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using kit::Execucao;

// Runs zfw with the arguments (already quoted); stdout only.
Execucao zfw(const std::string& argumentos) {
    return kit::executa(std::string("'") + ZFW_BINARIO_ZFW + "' " + argumentos + " 2>/dev/null");
}

std::string q(const std::string& caminho) { return "'" + caminho + "'"; }

std::string secao(const std::string& saida, const std::string& titulo) {
    std::size_t i = saida.find("== " + titulo + " ==\n");
    if (i == std::string::npos) return std::string();
    i = saida.find('\n', i) + 1;
    std::size_t fim = saida.find("\n\n== ", i);
    std::string s = saida.substr(i, fim == std::string::npos ? std::string::npos : fim - i);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class Ferramenta : public ::testing::Test {
protected:
    kit::RegistroTemporario registro_;
    kit::PastaTemporaria pasta_;
};

TEST_F(Ferramenta, DemoEmiteAFaturaDeExemplo) {
    const std::string base = pasta_ / "a/b/base";
    Execucao e = zfw("demo --base " + q(base));
    ASSERT_EQ(e.codigo, 0) << e.saida;
    EXPECT_EQ(kit::permissao(base), 0700u);
    for (const char* f : {"configura.xml", "zelvaroframework.cfg", "TabelaCodigosDescricoes.json", "TabelaCiudades.json"})
        EXPECT_TRUE(kit::existe(base + "/" + f)) << f;

    nlohmann::json final = nlohmann::json::parse(secao(e.saida, "JSON"));
    const std::string cdc = final["EnvioPY"]["IdDocumento"]["DescCDC"];
    EXPECT_EQ(cdc.size(), 44u);
    ASSERT_TRUE(final.contains("XMLBase64"));
    const std::string xml = secao(e.saida, "XML");
    EXPECT_EQ(xml.rfind("<rDE ", 0), 0u) << xml.substr(0, 200);
    EXPECT_NE(xml.find("<DE Id=\"" + cdc + "\">"), std::string::npos);
    const std::string qr = secao(e.saida, "QR");
    EXPECT_EQ(qr.rfind("https://ekuatia.set.gov.py/consultas-test/qr?nVersion=150&Id=" + cdc + "&", 0), 0u) << qr;
    EXPECT_NE(qr.find("&cHashQR="), std::string::npos);

    // The demo never writes over what a folder already holds.
    kit::escreve_arquivo(base + "/configura.xml", "<configura_uf/>");
    Execucao outra = zfw("demo --base " + q(base));
    EXPECT_EQ(kit::le_arquivo(base + "/configura.xml"), "<configura_uf/>");
    EXPECT_EQ(outra.codigo, 1) << "no PY record in the file that was kept";
}

TEST_F(Ferramenta, DeImprimeJsonXmlEQrENumeraEmSequencia) {
    const std::string base = pasta_ / "base";
    ASSERT_EQ(zfw("demo --base " + q(base)).codigo, 0);
    const std::string factura = kit::caminho_fixture("envio/factura.json");

    Execucao json = zfw("de --base " + q(base) + " " + q(factura));
    ASSERT_EQ(json.codigo, 0) << json.saida;
    nlohmann::json final = nlohmann::json::parse(json.saida);
    const std::string numero = final["EnvioPY"]["IdDocumento"]["NumDocumento"];

    Execucao xml = zfw("de --xml --base " + q(base) + " " + q(factura));
    ASSERT_EQ(xml.codigo, 0);
    EXPECT_EQ(xml.saida.rfind("<rDE ", 0), 0u);
    Execucao qr = zfw("de --base " + q(base) + " --qr " + q(factura));
    ASSERT_EQ(qr.codigo, 0);
    EXPECT_EQ(qr.saida.rfind("https://ekuatia.set.gov.py/consultas-test/qr?", 0), 0u);
    EXPECT_EQ(qr.saida.find('\n'), qr.saida.size() - 1);

    // Each run took the next number of the series.
    EXPECT_EQ(std::stoi(numero) + 2,
              std::stoi(qr.saida.substr(qr.saida.find("&Id=") + 4 + 2 + 8 + 1 + 3 + 3, 7)));
}

// Receipts hold the buyer's data: each output of "zfw recibo" is the
// owner's only whatever the umask of the shell that ran it.
TEST_F(Ferramenta, ReciboGravaArquivosSoDoDono) {
    const std::string base = pasta_ / "base";
    ASSERT_EQ(zfw("demo --base " + q(base)).codigo, 0);
    const std::string factura = kit::caminho_fixture("envio/factura.json");
    Execucao de = zfw("de --base " + q(base) + " " + q(factura));
    ASSERT_EQ(de.codigo, 0) << de.saida;
    kit::escreve_arquivo(pasta_ / "final.json", de.saida);
    for (const char* mascara : {"022", "077", "000"}) {
        SCOPED_TRACE(mascara);
        const std::string saida = pasta_ / (std::string("r") + mascara);
        const std::string comando = std::string("sh -c \"umask ") + mascara + " && exec '" + ZFW_BINARIO_ZFW +
                                    "' recibo --base " + q(base) + " --pdf " + q(saida + ".pdf") + " --bmp " +
                                    q(saida + ".bmp") + " --escpos " + q(saida + ".bin") + " " +
                                    q(pasta_ / "final.json") + "\" 2>/dev/null";
        Execucao e = kit::executa(comando);
        ASSERT_EQ(e.codigo, 0) << e.saida;
        for (const char* extensao : {".pdf", ".bmp", ".bin"}) EXPECT_EQ(kit::permissao(saida + extensao), 0600u) << extensao;
    }
}

TEST_F(Ferramenta, RejeicaoImprimeReciboDeErro) {
    const std::string base = pasta_ / "base";
    ASSERT_EQ(zfw("demo --base " + q(base)).codigo, 0);
    nlohmann::json ruim = nlohmann::json::parse(kit::fixture("envio/factura.json"));
    ruim["EnvioPY"]["IdDocumento"]["CodTipoTransacion"] = "77";
    kit::escreve_arquivo(pasta_ / "ruim.json", ruim.dump());
    Execucao e = zfw("de --base " + q(base) + " " + q(pasta_ / "ruim.json"));
    EXPECT_EQ(e.codigo, 1);
    nlohmann::json recibo = nlohmann::json::parse(e.saida);
    EXPECT_EQ(recibo["RetornosZelvaro"][0]["CodRetorno"], "227");

    struct {
        const char* argumentos;
        int codigo;
    } usos[] = {{"", 2}, {"xyz", 2}, {"de", 2}, {"demo", 2}, {"de --base", 2}, {"de --json a.json", 2}};
    for (const auto& u : usos) EXPECT_EQ(zfw(u.argumentos).codigo, u.codigo) << u.argumentos;
    EXPECT_EQ(zfw("de --base " + q(base) + " " + q(pasta_ / "nao-existe.json")).codigo, 3);
}

}  // namespace
