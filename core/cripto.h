// Digests, Base64 and the settings cipher (AES-128 per 16-byte block,
// zero padding). Byte strings travel in std::string, which always keeps a
// terminating NUL behind its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The cipher key: the environment variable ZFW_CHAVE_CONFIGURACAO holds 32
// hexadecimal digits, or names a file that holds them; otherwise the
// built-in key. Read once per process.
std::optional<std::string> cifra_dados(std::string_view dados);
// Deciphers whole blocks (a short last block is zero-filled first); the
// padding stays.
std::optional<std::string> decifra_dados(std::string_view dados);

std::string md5_hex(std::string_view dados);
std::array<unsigned char, 32> sha256_bin(std::string_view dados);
std::array<unsigned char, 20> sha1_bin(std::string_view dados);

std::string base64_codifica(std::string_view dados);
// Strict: length a non-zero multiple of 4 of alphabet characters and "=".
std::optional<std::string> base64_decodifica(std::string_view texto);
// Lenient: line feeds, blanks and "=" skipped anywhere; any other
// character outside the alphabet fails.
std::optional<std::string> base64_decodifica_tolerante(std::string_view texto);
