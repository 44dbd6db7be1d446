// The sample invoice of tools/sample with n equal items of 10% VAT and
// totals to match, for the benchmarks.
#pragma once

#include "core/arquivos.h"
#include "document/configuracao_emissao.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

// Reads the whole file as raw bytes. A file that cannot be opened throws runtime_error naming the
// path.
inline std::string le(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + caminho);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string factura(int n) {
    using nlohmann::json;
    json j = json::parse(le(std::string(ZFW_AMOSTRAS) + "/factura.json"));
    json& e = j["EnvioPY"];
    // The sample's first item is copied out before the item array is emptied, so these two lines
    // must stay in this order.
    json item = e["DatosItem"][0];
    e["DatosItem"] = json::array();
    for (int i = 0; i < n; ++i) {
        // Each copy gets its own internal code: "A-1000" for the first item, "A-1009" for the
        // tenth.
        item["DescCodigoInternoItem"] = "A-" + std::to_string(1000 + i);
        e["DatosItem"].push_back(item);
    }
    // The totals grow with n. Each item has a base of 100000 plus 10000 of 10% VAT, which makes
    // 110000, so for n = 10 the general total is "1100000" and the 5% fields stay "0".
    auto v = [n](long unidade) { return std::to_string(unidade * n); };
    json& t = e["Totales"];
    t["MonSubTotalIVA5"] = "0";
    t["MonSubTotalIVA10"] = v(110000);
    t["MonTotalOperacion"] = v(110000);
    t["MonTotalGeneral"] = v(110000);
    t["MonLiquidacionIVA5"] = "0";
    t["MonLiquidacionIVA10"] = v(10000);
    t["MonTotalLiquidacionIVA"] = v(10000);
    t["MonBaseGravadaIVA5"] = "0";
    t["MonBaseGravadaIVA10"] = v(100000);
    t["MonTotalBaseImponibleIVA"] = v(100000);
    e["DatosPago"]["DatosTipoPagoContado"][0]["MonPago"] = v(110000);
    return j.dump();
}

// A base directory and registry store of the run, with the code tables and
// the per-state configuration of tools/sample; removed at the end.
class BaseAmostras {
public:
    explicit BaseAmostras(const char* nome) {
        namespace fs = std::filesystem;
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used when it is set and not empty, else /tmp. mkdtemp replaces the six X in
        // place, so pasta_ takes the name it made.
        std::string modelo = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + nome + "-XXXXXX";
        if (mkdtemp(modelo.data()) == nullptr) throw std::runtime_error("mkdtemp");
        pasta_ = modelo;
        // ZFW_REGISTRO is overwritten to point inside the run folder, so the run's registry store
        // goes away with it.
        setenv("ZFW_REGISTRO", (pasta_ + "/registro").c_str(), 1);
        fs::create_directories(pasta_ + "/base");
        configura_basedir((pasta_ + "/base").c_str());
        // copy_file throws when a sample table is missing or already present in the base.
        for (const char* t : {"TabelaCodigosDescricoes.json", "TabelaMonedas.json", "TabelaPaises.json",
                              "TabelaDepartamentos.json", "TabelaDistritos.json", "TabelaCiudades.json",
                              "configura.xml"})
            fs::copy_file(std::string(ZFW_AMOSTRAS) + "/" + t, pasta_ + "/base/" + t);
    }
    ~BaseAmostras() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing when the removal fails.
        std::filesystem::remove_all(pasta_, ec);
    }
    // Copying is deleted because every copy would remove the same folder when destroyed.
    BaseAmostras(const BaseAmostras&) = delete;
    BaseAmostras& operator=(const BaseAmostras&) = delete;

    // Reads the sample per-state configuration; throws without its "PY" record.
    static void carregaConfiguracao() {
        // The path starts with the $BASEDIR marker, so it resolves against the base that a
        // constructed BaseAmostras set.
        configuracaoGlobal().carregaConfiguracaoUF("$BASEDIR/configura.xml");
        if (!configuracaoGlobal().buscaConfiguracaoUF("PY")) throw std::runtime_error("no PY record");
    }
    const std::string& pasta() const { return pasta_; }

private:
    std::string pasta_;
};

}  // namespace bench
