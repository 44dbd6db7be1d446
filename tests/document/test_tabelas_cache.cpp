// Code tables shared between records: a table file is parsed again only
// when it changed, whatever way it changed (rewritten in place at once,
// replaced by a rename, removed, another base directory), and the records
// see exactly what a fresh read would give. Also the input record built
// from the "EnvioPY" value, which reads the same shared tables and must
// equal the record built from the value's text.
#include "test_de_xml_apoio.h"

#include "core/log.h"
#include "document/registro_envio_py.h"
#include "document/tabelas_codigos.h"
#include "kit/base.h"
#include "kit/documento.h"
#include "platform/relogio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using kit::ocorrencias;

std::string moedas(const std::string& descricao) {
    return R"([{"MdaCodigo": "PYG", "MdaDescricao": ")" + descricao + R"(", "MdaSequencial": 1}])";
}

std::string descricao_pyg(const TabelasCodigos& tabelas) {
    std::string descricao;
    std::uint32_t sequencial = 0;
    tabelas.buscaMoneda("PYG", descricao, sequencial);
    return descricao;
}

std::string descricao_pyg() { return descricao_pyg(TabelasCodigos()); }

// Replaces the file as the start-up query does: a new file renamed over it.
void substitui(const kit::BaseComTabelas& base, const std::string& nome, const std::string& texto) {
    const std::string temporario = base.caminho() + "/." + nome + ".novo";
    kit::escreve_arquivo(temporario, texto);
    ASSERT_EQ(std::rename(temporario.c_str(), (base.caminho() + "/" + nome).c_str()), 0);
}

// Makes a file just written look older than the file system's time
// granularity, without waiting: its modification time goes an hour back,
// and the system's time runs ahead of its change time for the object's
// lifetime. A later write of the file moves its modification time again.
class ArquivoAntigo {
public:
    explicit ArquivoAntigo(const std::string& caminho) {
        const timespec tempos[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, caminho.c_str(), tempos, 0), 0) << caminho;
        plataforma::define_adiantamento_sistema(std::chrono::seconds(10));
    }
    ~ArquivoAntigo() { plataforma::define_adiantamento_sistema(std::chrono::nanoseconds(0)); }
    ArquivoAntigo(const ArquivoAntigo&) = delete;
    ArquivoAntigo& operator=(const ArquivoAntigo&) = delete;
};

// Rewritten in place right after being read, with the same size: the file's
// times may not have moved, and the new text must still be seen.
TEST(TabelasCompartilhadas, ReescritaImediataDoMesmoTamanho) {
    kit::BaseComTabelas base;
    base.escreveTabela("TabelaMonedas.json", moedas("Guarani0"));
    TabelasCodigos antigas;
    EXPECT_EQ(descricao_pyg(antigas), "Guarani0");
    for (char c = '1'; c <= '9'; ++c) {
        const std::string descricao = std::string("Guarani") + c;
        base.escreveTabela("TabelaMonedas.json", moedas(descricao));
        EXPECT_EQ(descricao_pyg(), descricao);
    }
    // A record keeps the tables it was built with.
    EXPECT_EQ(descricao_pyg(antigas), "Guarani0");
}

// A file older than the file system's time granularity is taken by its
// identity; a replaced or rewritten file is read again, and every use is
// logged as a read of the file.
TEST(TabelasCompartilhadas, ArquivoEstavelTrocadoOuReescrito) {
    kit::BaseComTabelas base;
    base.escreveTabela("TabelaMonedas.json", moedas("Guarani"));
    kit::LogCapturado log;
    const std::string leitura = "|APP|info|pega_dados_arquivo " + base.caminho() + "/TabelaMonedas.json";
    {
        ArquivoAntigo antigo(base.caminho() + "/TabelaMonedas.json");
        EXPECT_EQ(descricao_pyg(), "Guarani");
        EXPECT_EQ(descricao_pyg(), "Guarani");
    }
    EXPECT_EQ(ocorrencias(log.novos(), leitura), 2u);

    substitui(base, "TabelaMonedas.json", moedas("Dolares"));
    EXPECT_EQ(descricao_pyg(), "Dolares");
    base.escreveTabela("TabelaMonedas.json", moedas("Reales!"));
    EXPECT_EQ(descricao_pyg(), "Reales!");
}

// A table reached through a link, or with a second name elsewhere, changes
// where the folder's watch does not look: its change still shows at the
// next read, rewritten in place with the same size and times as before.
TEST(TabelasCompartilhadas, TabelaLigadaDeOutraPasta) {
    kit::BaseComTabelas base;
    kit::PastaTemporaria fora;
    const std::string alvo = fora / "moedas.json";
    const std::string tabela = base.caminho() + "/TabelaMonedas.json";
    for (const bool simbolica : {true, false}) {
        SCOPED_TRACE(simbolica ? "symbolic link" : "hard link");
        kit::escreve_arquivo(alvo, moedas("Guarani1"));
        std::remove(tabela.c_str());
        ASSERT_EQ(simbolica ? ::symlink(alvo.c_str(), tabela.c_str()) : ::link(alvo.c_str(), tabela.c_str()), 0);
        ArquivoAntigo antigo(alvo);
        EXPECT_EQ(descricao_pyg(), "Guarani1");
        EXPECT_EQ(descricao_pyg(), "Guarani1");
        kit::escreve_arquivo(alvo, moedas("Guarani2"));
        EXPECT_EQ(descricao_pyg(), "Guarani2");
    }
}

TEST(TabelasCompartilhadas, RemovidaERecolocada) {
    kit::BaseComTabelas base;
    EXPECT_EQ(descricao_pyg(), "Guarani");
    base.removeTabela("TabelaMonedas.json");
    TabelasCodigos sem;
    EXPECT_EQ(sem.carregaMonedas(), 0);
    EXPECT_EQ(descricao_pyg(sem), "");
    base.escreveTabela("TabelaMonedas.json", moedas("Otra"));
    TabelasCodigos com;
    EXPECT_EQ(com.carregaMonedas(), 1);
    EXPECT_EQ(descricao_pyg(com), "Otra");
}

TEST(TabelasCompartilhadas, CadaBaseComAsSuasTabelas) {
    kit::BaseComTabelas primeira;
    primeira.escreveTabela("TabelaMonedas.json", moedas("Primeira"));
    EXPECT_EQ(descricao_pyg(), "Primeira");
    {
        kit::BaseComTabelas segunda;
        segunda.escreveTabela("TabelaMonedas.json", moedas("Segunda"));
        EXPECT_EQ(descricao_pyg(), "Segunda");
    }
    EXPECT_EQ(descricao_pyg(), "Primeira");
}

// A table that does not parse is never kept: every record tries it again
// and logs it again.
TEST(TabelasCompartilhadas, TabelaInvalidaLidaELogadaACadaRegistro) {
    kit::BaseComTabelas base;
    base.escreveTabela("TabelaMonedas.json", "[1, 2");
    kit::LogCapturado log;
    for (int i = 0; i < 3; ++i) {
        TabelasCodigos tabelas;
        EXPECT_EQ(tabelas.carregaMonedas(), 0);
    }
    // The constructor and carregaMonedas, three times.
    EXPECT_EQ(ocorrencias(log.novos(), "Tabela de codigos TabelaMonedas.json ignorada"), 6u);
    base.escreveTabela("TabelaMonedas.json", moedas("Valida"));
    EXPECT_EQ(descricao_pyg(), "Valida");
}

// Records built on several threads while the file is replaced: each sees
// one whole version of the table.
TEST(TabelasCompartilhadas, LeiturasConcorrentesComSubstituicao) {
    kit::BaseComTabelas base;
    base.escreveTabela("TabelaMonedas.json", moedas("Guarani"));
    std::atomic<bool> parar{false};
    std::atomic<int> inesperadas{0};
    std::vector<std::thread> leitores;
    for (int t = 0; t < 4; ++t) {
        leitores.emplace_back([&] {
            while (!parar) {
                const std::string d = descricao_pyg();
                if (d != "Guarani" && d != "Dolares americanos") ++inesperadas;
            }
        });
    }
    for (int i = 0; i < 100; ++i) substitui(base, "TabelaMonedas.json", moedas(i % 2 ? "Guarani" : "Dolares americanos"));
    parar = true;
    for (std::thread& t : leitores) t.join();
    EXPECT_EQ(inesperadas, 0);
}

// ---------------------------------------------------------------- the record from the value

// The DE tree of a record, with the fixed values of the golden builds.
std::optional<std::string> arvore(RegistroEnvioPY& registro) {
    DE de;
    CamposDE campos;
    campos.dataEmissao = "2023-01-31T10:20:30";
    campos.ruc = "80012345";
    de.defineCampos(campos);
    de.defineIdentificacao(IdentificacaoDE{"", "01800123450001001000004222023013111234567894", "4", "123456789"});
    de.verificaGrupos(registro);
    XmlMontador montador;
    if (!de.montaXMLSifen(registro, montador)) return std::nullopt;
    return montador.canonico();
}

void confere_mesmo_registro(const json& envio) {
    SCOPED_TRACE(envio.dump(-1, ' ', false, json::error_handler_t::replace));
    RegistroEnvioPY doTexto(texto_valor_json(envio));
    RegistroEnvioPY doValor(RegistroEnvioPY::Valor{envio});
    EXPECT_EQ(doValor.texto, doTexto.texto);
    EXPECT_EQ(doValor.valido, doTexto.valido);
    EXPECT_EQ(doValor.erroLeitura, doTexto.erroLeitura);
    EXPECT_EQ(doValor.tabelas != nullptr, doTexto.tabelas != nullptr);
    ASSERT_NE(doValor.documento, nullptr);
    EXPECT_EQ(doValor.documento->texto(), doTexto.documento->texto());
    EXPECT_EQ(std::as_const(*doValor.documento).valor(), std::as_const(*doTexto.documento).valor());
    EXPECT_EQ(kit::estado(doValor.NumVersion), kit::estado(doTexto.NumVersion));
    EXPECT_EQ(kit::estado(doValor.DescNombreEmisor), kit::estado(doTexto.DescNombreEmisor));
    if (doTexto.valido) {
        EXPECT_EQ(arvore(doValor), arvore(doTexto));
    }

    // Read in place, the record has the same fields and tree; a value
    // whose text would not read back as it is read from a copy instead.
    const std::unique_ptr<ArvoreJSON> lido = ArvoreJSON::deJson(envio);
    RegistroEnvioPY noLugar(RegistroEnvioPY::Referencia{lido->raiz()});
    EXPECT_EQ(noLugar.documento == nullptr, envio.is_object() && valor_fiel_ao_texto(envio));
    EXPECT_EQ(noLugar.valido, doTexto.valido);
    EXPECT_EQ(noLugar.erroLeitura, doTexto.erroLeitura);
    EXPECT_EQ(kit::estado(noLugar.NumVersion), kit::estado(doTexto.NumVersion));
    EXPECT_EQ(kit::estado(noLugar.DescNombreEmisor), kit::estado(doTexto.DescNombreEmisor));
    EXPECT_EQ(texto_valor_json(noLugar.jsonDatosItem.valor()), texto_valor_json(doTexto.jsonDatosItem.valor()));
    if (doTexto.valido) {
        EXPECT_EQ(arvore(noLugar), arvore(doTexto));
    }
}

TEST(RegistroDoValor, IgualAoRegistroDoTexto) {
    teste_de::AmbienteDE ambiente;
    teste_xml::define_atividades(ambiente, teste_xml::uma_atividade());
    for (const char* nome : {"factura", "nota_credito", "nota_remision", "autofactura"}) {
        SCOPED_TRACE(nome);
        confere_mesmo_registro(kit::documento_envio(nome).at("EnvioPY"));
    }

    json estranho = kit::documento_envio("factura").at("EnvioPY");
    estranho["Emisor"]["DescNombreEmisor"] = "Raz\xf3n";  // not UTF-8: written replaced
    estranho["Totales"]["Real"] = std::nan("");
    estranho["IdDocumento"]["Negativo"] = -5;
    estranho["IdDocumento"]["Inteiro"] = json(static_cast<std::int64_t>(5));
    confere_mesmo_registro(estranho);
    // Numbers where texts are expected, a signed integer: read in place.
    json numeros = kit::documento_envio("factura").at("EnvioPY");
    numeros["IdDocumento"]["Inteiro"] = json(static_cast<std::int64_t>(5));
    numeros["Totales"]["MonTotalOperacion"] = 131000;
    numeros["DatosItem"][0]["NumCantidadItem"] = 2.5;
    confere_mesmo_registro(numeros);

    // Values that are not objects go through their text, as before.
    for (const json& valor : {json("texto"), json(""), json(5), json::array({1, 2}), json(nullptr), json::object()})
        confere_mesmo_registro(valor);
}

}  // namespace
