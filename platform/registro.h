// File-backed store of named string values, standing in for the system
// registry. A user store is read first, then a machine store; writes go to
// the first store that accepts them. Each sub-key is a folder and each
// value a file in it, written atomically. Names that could leave the
// store's folder are refused.
//
// Roots: user store $XDG_CONFIG_HOME/zelvaroframework/registro (else
// ~/.config/...), machine store /etc/zelvaroframework/registro. The
// environment variable ZFW_REGISTRO moves both under one folder
// ($ZFW_REGISTRO/usuario and $ZFW_REGISTRO/maquina); tests use it, and
// point it at something that is not a folder to make every write fail.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plataforma {

// Sub-keys use "\\" or "/" between levels ("SOFTWARE\\KESTOVA\\RegistrosPY\\").
// Reading: the user's value, else the machine's when the user has none (a
// user value that exists but cannot be read gives nothing, never the
// machine's older copy). Names are case-sensitive.
std::optional<std::string> registro_le(const std::string& subchave, const std::string& nome);
// Writing: the user store (its key folders made as needed); when that fails
// and the user holds no value of that name, the machine store. False when
// neither took it, or the name or a sub-key level is refused.
bool registro_grava(const std::string& subchave, const std::string& nome, const std::string& valor);
// As registro_grava, for a value of fixed size rewritten often: written in
// place with one flush when the stored value has the same size
// (grava_no_lugar).
bool registro_grava_no_lugar(const std::string& subchave, const std::string& nome, const std::string& valor);
// The sub-key's folders, user store first (they may not exist).
std::vector<std::string> registro_pastas(const std::string& subchave);
// Every value of the sub-key, user store first, names sorted; a name found
// in both stores is listed once (the user's).
std::vector<std::pair<std::string, std::string>> registro_lista(const std::string& subchave);
// True when the name can be stored (no separators, no "..", not empty,
// printable, at most 255 bytes, not beginning with "." so that no name
// meets the store's temporary files). Sub-key levels follow the same rule.
bool registro_nome_valido(const std::string& nome);

}  // namespace plataforma
