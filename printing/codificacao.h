// Text on its way to a printer: UTF-8 to the printer's 8-bit (Latin-1) text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Latin-1 bytes of a UTF-8 text; characters above U+00FF become "?" (so
// document text can never carry printer control bytes beyond what Latin-1
// has). Absent, with a log line, when the text is not valid UTF-8.
std::optional<std::string> encodingToANSI(std::string_view utf8);
