#include "Utils/crypto_util.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "TarvonicConfigCrypto/cbc_cipher.hpp"
#include "common/utf8.hpp"

namespace zyvra::CryptoUtil {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard Base64 with padding, after dropping every character outside the alphabet and "=".
// Text that still does not decode gives none.
std::optional<std::string> base64_decode_lenient(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c == '=' || kAlphabet.find(c) != std::string_view::npos) kept += c;
  }
  if (kept.size() % 4 != 0) return std::nullopt;
  const std::size_t pad = kept.ends_with("==") ? 2 : kept.ends_with('=') ? 1 : 0;
  if (kept.find('=') < kept.size() - pad) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < kept.size() - pad; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kAlphabet.find(kept[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string aes128Encrypt(std::string_view content, std::string_view key, std::string_view iv) {
  if (content.empty()) return {};
  return base64_encode(run_cipher(true, content, key, iv));
}

std::optional<std::string> aes128Decrypt(std::string_view base64, std::string_view key,
                                         std::string_view iv) {
  if (base64.empty()) return std::string();
  check_key_and_iv(key, iv);
  const auto bytes = base64_decode_lenient(base64);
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
