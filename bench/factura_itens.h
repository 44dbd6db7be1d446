// The sample invoice of tools/sample with n equal items of 10% VAT and
// totals to match, for the benchmarks.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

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
    json item = e["DatosItem"][0];
    e["DatosItem"] = json::array();
    for (int i = 0; i < n; ++i) {
        item["DescCodigoInternoItem"] = "A-" + std::to_string(1000 + i);
        e["DatosItem"].push_back(item);
    }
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

}  // namespace bench
