#pragma once

// The UI library's AES-CBC cipher with PKCS#7 padding over UTF-8 text, cipher text as standard
// Base64. The build key and IV come from the build settings shared with the host; they obfuscate
// only. Unlike the host's CryptoUtil, the empty text encrypts to one block of padding, and
// malformed input raises rather than giving nothing.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "entities/account_entities.hpp"

namespace appcore::tools {

class EncryptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EncryptUtils {
  static std::string aesEncrypt(std::string_view text);
  // The same cipher, key and IV as aesEncrypt; used for the user file.
  static std::string aesEncryptWithKey(std::string_view text);
  static std::string aesDecrypt(std::string_view base64);
  // Decrypts with `key` (16, 24 or 32 bytes) and the build IV.
  static std::string aesDecryptWithKeyOffset(std::string_view key, std::string_view base64);
  // The per-user key: the first 16 hex digits of MD5(build key + uuid); none without a record or
  // a uuid. UserUtils::getAESSecret asks this with the record it holds.
  static std::optional<std::string> getAESSecret(
      const std::optional<appcore::entities::UserInfoResponseData>& user);

  // Strict standard Base64 with padding; raises EncryptError on anything else.
  static std::string decodeBase64(std::string_view base64);
  static std::string encodeBase64(std::string_view bytes);
  static std::string md5Hex(std::string_view bytes);
};

}  // namespace appcore::tools
