#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zyvra/builtin_aes.hpp"

// Text encryption and digests of the application: AES-CBC with PKCS#7 padding, cipher text as
// standard Base64, and MD5 in hexadecimal.
namespace zyvra::CryptoUtil {

// The same values as the UI library's; they obfuscate only (see zyvra/builtin_aes.hpp).
inline constexpr std::string_view aesKey = kBuiltinAesKey;
inline constexpr std::string_view aesOffset = kBuiltinAesIv;

// A failure of the cipher: a key or IV of the wrong length, or cipher text that does not decrypt.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key's byte length picks AES-128, 192 or 256; the IV must have 16 bytes. Empty content comes
// back unchanged, without checking key or IV.
std::string aes128Encrypt(std::string_view content, std::string_view key, std::string_view iv);

// Base64 characters outside the alphabet are skipped. Empty input comes back as an empty text;
// plain bytes that are not UTF-8 give none.
std::optional<std::string> aes128Decrypt(std::string_view base64, std::string_view key,
                                         std::string_view iv);

// 32 lower-case hexadecimal digits.
std::string md5(std::string_view content);

}  // namespace zyvra::CryptoUtil
