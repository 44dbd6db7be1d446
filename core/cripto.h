// Digests, Base64 and the settings cipher (AES-128 per 16-byte block,
// zero padding). Byte strings travel in std::string, which always keeps a
// terminating NUL behind its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Initialises OpenSSL for the process without its clean-up at exit, which
// would free the ciphers, digests and TLS state under threads still inside
// a call while the process ends. It must come before any other first use
// of OpenSSL in the process (libcurl's global initialisation included): it
// runs when the library is loaded, and again, harmlessly, from those
// initialisations.
void inicia_openssl();

// The cipher key: the environment variable ZFW_CHAVE_CONFIGURACAO holds 32
// hexadecimal digits, or names a file that holds them; otherwise the
// built-in key. Read once per process (a malformed value leaves the
// built-in key).
// The result is the input zero-padded to whole blocks, each block
// enciphered on its own; empty input gives an empty result.
std::optional<std::string> cifra_dados(std::string_view dados);
// Deciphers whole blocks (a short last block is zero-filled first); the
// padding stays, so the size is the input length rounded up to 16 and a
// NUL always follows the last block. Empty input gives nothing.
std::optional<std::string> decifra_dados(std::string_view dados);

std::string md5_hex(std::string_view dados);
std::array<unsigned char, 32> sha256_bin(std::string_view dados);
std::array<unsigned char, 20> sha1_bin(std::string_view dados);
// SHA-1 of the parts one after the other, as of their concatenation.
std::array<unsigned char, 20> sha1_partes(std::initializer_list<std::string_view> partes);

std::string base64_codifica(std::string_view dados);
// Length of the Base64 of `n` bytes.
constexpr std::size_t tamanho_base64(std::size_t n) { return (n + 2) / 3 * 4; }
// The Base64 of the bytes written at `destino` (tamanho_base64 bytes);
// returns the end.
char* base64_escreve(std::string_view dados, char* destino);
// Strict: length a non-zero multiple of 4 of alphabet characters, with
// "=" only as the padding that closes the text.
std::optional<std::string> base64_decodifica(std::string_view texto);
// Lenient: line feeds, blanks and "=" skipped anywhere; any other
// character outside the alphabet fails.
std::optional<std::string> base64_decodifica_tolerante(std::string_view texto);
