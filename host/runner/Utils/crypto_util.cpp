#include "Utils/crypto_util.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "TarvonicConfigCrypto/base64.hpp"
#include "TarvonicConfigCrypto/cbc_cipher.hpp"
#include "common/utf8.hpp"

namespace zyvra::CryptoUtil {
namespace {

// The newest OpenSSL error, or `fallback` when the queue holds none.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// This utility's own texts for a bad IV or key, checked before the shared routine sees them.
void check_key_and_iv(std::string_view key, std::string_view iv) {
  if (iv.size() != 16) {
    throw CryptoError("AES IV must have 16 bytes, not " + std::to_string(iv.size()));
  }
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    throw CryptoError("AES key must have 16, 24 or 32 bytes, not " + std::to_string(key.size()));
  }
}

std::string run_cipher(bool encrypt, std::string_view input, std::string_view key,
                       std::string_view iv) {
  check_key_and_iv(key, iv);
  auto out = tarvonic_config::cbcCipher(encrypt, input, key, iv);
  if (!out) {
    throw CryptoError((encrypt ? "AES encryption failed: " : "AES decryption failed: ") +
                      out.error().description());
  }
  return std::move(*out);
}

}  // namespace

std::string aes128Encrypt(std::string_view content, std::string_view key, std::string_view iv) {
  if (content.empty()) return {};
  return tarvonic_config::base64Encode(run_cipher(true, content, key, iv));
}

std::optional<std::string> aes128Decrypt(std::string_view base64, std::string_view key,
                                         std::string_view iv) {
  if (base64.empty()) return std::string();
  check_key_and_iv(key, iv);
  // Characters outside the alphabet are skipped; what is left must be padded quanta.
  const auto bytes =
      tarvonic_config::base64Decode(base64, tarvonic_config::Base64Input::skipUnknownPadded);
  // No bytes cannot be CBC cipher text with padding; the cipher would refuse them too.
  if (!bytes || bytes->empty()) {
    throw CryptoError("AES decryption failed: the input holds no Base64 cipher text");
  }
  std::string plain = run_cipher(false, *bytes, key, iv);
  if (!tarvonic::common::is_utf8(plain)) return std::nullopt;
  return plain;
}

std::string md5(std::string_view content) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    // MD5 cannot fail on a working library; an empty digest would be a silent wrong answer.
    throw CryptoError("MD5 failed: " + openssl_error("digest unavailable"));
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace zyvra::CryptoUtil
