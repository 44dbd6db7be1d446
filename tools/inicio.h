// The start-up pieces the driver needs before a document can be built:
// base directory, settings file, log and per-state configuration.
#pragma once

#include <string>

namespace ferramenta {

// "ZelvaroFWPY" under the user's home folder.
std::string base_padrao();

// Creates the base directory with its parents (0700) and makes it the
// library's base; loads "$BASEDIR/zelvaroframework.cfg" into the global
// settings, switches the log on as they say, and loads
// "$BASEDIR/configura.xml". False (with `erro` set) when the folder cannot
// be made.
bool inicia(const std::string& base, std::string& erro);

}  // namespace ferramenta
