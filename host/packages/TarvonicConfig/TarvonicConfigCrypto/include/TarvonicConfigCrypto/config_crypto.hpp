#pragma once

// Encryption of the configuration file in place: the whole file becomes the standard Base64 text
// (no line breaks) of AES-CBC with PKCS#7 padding over its UTF-8 bytes. The key's UTF-8 bytes
// choose the variant by their length (16, 24 or 32); the IV must be 16 bytes. Nothing else is
// stored: the reader has to know the IV.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TarvonicConfig/config_error.hpp"

namespace zyvra::tarvonic_config {

// `cryptoKeyInvalid` for an empty key, else `cryptoIVInvalid` for an empty IV; lengths are left
// to the cipher.
Result<void> checkKeyAndIV(std::string_view key, std::string_view iv);

// Empty content comes back unchanged without touching the cipher.
Result<std::string> aes128Encrypt(std::string_view content, std::string_view key,
                                  std::string_view iv);

// Characters outside the Base64 alphabet are skipped. Empty input comes back as empty text;
// plain bytes that are not UTF-8 give none.
Result<std::optional<std::string>> aes128Decrypt(std::string_view base64, std::string_view key,
                                                 std::string_view iv);

// Reads the file, checks key and IV, and replaces the file with its encrypted text, which it
// returns. The file stays as it was on every failure.
Result<std::string> encryptConfig(const std::filesystem::path& file, std::string_view key,
                                  std::string_view iv);

// The inverse: replaces the file with its plain text (unless that is empty) and returns it;
// plain bytes that are not UTF-8 are `cryptoFailed`.
Result<std::string> decryptConfig(const std::filesystem::path& file, std::string_view key,
                                  std::string_view iv);

}  // namespace zyvra::tarvonic_config
