// The numbering journal and the owners' files of settlements as another
// program reads them, written out apart from the library: each line is a
// record behind a 16-digit hexadecimal digest and a blank; in the journal
// the digest is FNV-1a 64 of the previous digest's eight bytes (least
// significant first; the FNV offset basis before the first record) and
// then the record, in an owner's file of a fixed seed and the record.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.h"

namespace kit {

inline constexpr std::uint64_t DIARIO_BASE_FNV = 14695981039346656037ull;
inline constexpr std::uint64_t SEMENTE_DONO = 0x9e3779b97f4a7c15ull;
inline constexpr std::size_t PREFIXO_DIARIO = 17;

inline std::uint64_t fnv1a(std::string_view texto, std::uint64_t h = DIARIO_BASE_FNV) {
    for (unsigned char c : texto) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

inline std::uint64_t digesto_diario(std::uint64_t anterior, std::string_view registro) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((anterior >> (8 * i)) & 0xff));
    return fnv1a(registro, fnv1a(bytes));
}

inline std::string prefixo_diario(std::uint64_t digesto) {
    char b[PREFIXO_DIARIO + 1];
    std::snprintf(b, sizeof b, "%016llx ", static_cast<unsigned long long>(digesto));
    return b;
}

// A record's whole line after `anterior` (its digest moves `anterior` on).
inline std::string linha_diario(std::uint64_t& anterior, std::string_view registro) {
    anterior = digesto_diario(anterior, registro);
    return prefixo_diario(anterior) + std::string(registro) + "\n";
}

// A settlement's line in an owner's file.
inline std::string linha_dono(std::string_view registro) {
    return prefixo_diario(digesto_diario(SEMENTE_DONO, registro)) + std::string(registro) + "\n";
}

struct LinhaDiario {
    std::size_t inicio = 0;
    std::size_t tamanho = 0;  // without its break
    nlohmann::json registro;
};

struct Diario {
    std::string texto;
    std::size_t fimValido = 0;             // where its valid records end
    std::uint64_t cadeia = DIARIO_BASE_FNV;  // what a record written there chains on
    std::vector<LinhaDiario> linhas;       // the valid records
    std::map<std::string, std::uint32_t> naoLiquidados;  // id -> number
    std::string serie;                     // the series of its last taken number
    std::uint32_t maior = 0;               // the highest number taken
    std::size_t linhaT = 0, linhaS = 0;    // the bytes of the last taken and settled records
};

// The records up to the first line that is not a whole record chaining on
// (none when there is no journal yet).
inline Diario le_diario(const std::string& caminho) {
    Diario d;
    if (!existe(caminho)) return d;
    d.texto = le_arquivo(caminho);
    std::size_t inicio = 0;
    for (;;) {
        const std::size_t fim = d.texto.find('\n', inicio);
        if (fim == std::string::npos) break;
        const std::string_view linha(d.texto.data() + inicio, fim - inicio);
        if (linha.find('\0') != std::string_view::npos || linha.size() <= PREFIXO_DIARIO) break;
        const std::uint64_t proxima = digesto_diario(d.cadeia, linha.substr(PREFIXO_DIARIO));
        if (linha.substr(0, PREFIXO_DIARIO) != prefixo_diario(proxima)) break;
        nlohmann::json r = nlohmann::json::parse(linha.substr(PREFIXO_DIARIO), nullptr, false);
        if (r.is_object()) {
            const std::string tipo = r.value("t", "");
            const std::string id = r.value("id", "");
            if (tipo == "T") {
                d.naoLiquidados[id] = r.value("n", 0u);
                d.serie = r.value("s", "");
                d.maior = std::max(d.maior, r.value("n", 0u));
                d.linhaT = fim + 1 - inicio;
            } else if (tipo == "S" || tipo == "V") {
                d.naoLiquidados.erase(id);
                if (tipo == "S") d.linhaS = fim + 1 - inicio;
            }
        }
        d.linhas.push_back({inicio, fim - inicio, std::move(r)});
        d.cadeia = proxima;
        inicio = fim + 1;
    }
    d.fimValido = inicio;
    return d;
}

// The ids an owner's file settles (its whole lines that verify).
inline std::set<std::string> liquidados_no_dono(const std::string& caminho) {
    std::set<std::string> ids;
    if (!existe(caminho)) return ids;
    const std::string texto = le_arquivo(caminho);
    std::size_t inicio = 0;
    for (;;) {
        while (inicio < texto.size() && texto[inicio] == '\0') ++inicio;
        const std::size_t fim = texto.find('\n', inicio);
        if (fim == std::string::npos) break;
        const std::string_view linha(texto.data() + inicio, fim - inicio);
        inicio = fim + 1;
        if (linha.find('\0') != std::string_view::npos || linha.size() <= PREFIXO_DIARIO) continue;
        if (linha_dono(linha.substr(PREFIXO_DIARIO)) != std::string(linha) + "\n") continue;
        const nlohmann::json r = nlohmann::json::parse(linha.substr(PREFIXO_DIARIO), nullptr, false);
        if (r.is_object() && r.value("t", "") == "S") ids.insert(r.value("id", ""));
    }
    return ids;
}

}  // namespace kit
