// libFuzzer target: arbitrary bytes as the caller's EnvioPY text through
// the whole DE build (numbering off: no number is taken or saved). The
// base directory and the registry store are temporary folders.
#include "core/arquivos.h"
#include "document/configuracao_emissao.h"
#include "document/de.h"
#include "kit/registro_py.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

void prepara() {
    fs::path pasta = fs::temp_directory_path() / ("zfw-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(pasta / "base");
    setenv("ZFW_REGISTRO", (pasta / "registro").c_str(), 1);
    for (const char* t : {"TabelaCodigosDescricoes.json", "TabelaMonedas.json", "TabelaPaises.json",
                          "TabelaDepartamentos.json", "TabelaDistritos.json", "TabelaCiudades.json"})
        fs::copy_file(fs::path(ZFW_AMOSTRAS) / t, pasta / "base" / t,
                      fs::copy_options::overwrite_existing);
    configura_basedir((pasta / "base").c_str());
    auto py = kit::registro_py();
    py->alteraDados([](DadosUF& d) { d.atividadesEconomicas = {{"46510", std::string("Comercio al por mayor")}}; });
    configuracaoGlobal().adicionaConfiguracaoUF(py);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    prepara();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
    DE de;
    de.carrega(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
    de.preparaNovo();
    de.documentoDE(0);
    return 0;
}
