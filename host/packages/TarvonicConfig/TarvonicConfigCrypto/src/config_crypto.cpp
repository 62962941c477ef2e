#include "TarvonicConfigCrypto/config_crypto.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "TarvonicConfig/config_file.hpp"
#include "TarvonicConfig/tarvonic_config.hpp"
#include "TarvonicConfigCrypto/base64.hpp"
#include "common/utf8.hpp"

namespace zyvra::tarvonic_config {

namespace {

constexpr std::size_t kBlockSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::unexpected<Failure> cipherFailure(std::string reason) {
  return fail(CipherError{std::move(reason)});
}

// OpenSSL's reason for the last failure, leaving its queue empty for the next call.
std::unexpected<Failure> openSslFailure(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return cipherFailure(fmt::format("{}: {}", step, reason != nullptr ? reason : "unknown error"));
}

Result<const EVP_CIPHER*> cipherFor(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return cipherFailure(
          fmt::format("a key of {} bytes; AES takes 16, 24 or 32 bytes", key.size()));
  }
  if (iv.size() != kBlockSize) {
    return cipherFailure(
        fmt::format("an IV of {} bytes; CBC takes {} bytes", iv.size(), kBlockSize));
  }
  return cipher;
}

// One pass of AES-CBC with PKCS#7 padding in either direction.
Result<std::string> runCipher(std::string_view input, std::string_view key, std::string_view iv,
                              bool encrypt) {
  auto cipher = cipherFor(key, iv);
  if (!cipher) return std::unexpected(cipher.error());
  // EVP counts in int; a configuration file is never near that, but the count must not wrap.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kBlockSize) {
    return cipherFailure(fmt::format("input of {} bytes is too long", input.size()));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return openSslFailure("context");
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    return openSslFailure("set-up");
  }
  std::string out(input.size() + kBlockSize, '\0');
  int updated = 0;
  int finished = 0;
  auto* buffer = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), buffer, &updated,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), buffer + updated, &finished) != 1) {
    return openSslFailure(encrypt ? "encryption" : "decryption");
  }
  out.resize(static_cast<std::size_t>(updated + finished));
  return out;
}

}  // namespace

Result<void> checkKeyAndIV(std::string_view key, std::string_view iv) {
  if (key.empty()) return fail(TarvonicConfigError::cryptoKeyInvalid);
  if (iv.empty()) return fail(TarvonicConfigError::cryptoIVInvalid);
  return {};
}

Result<std::string> aes128Encrypt(std::string_view content, std::string_view key,
                                  std::string_view iv) {
  if (content.empty()) return std::string(content);
  auto sealed = runCipher(content, key, iv, true);
  if (!sealed) return sealed;
  return base64Encode(*sealed);
}

Result<std::optional<std::string>> aes128Decrypt(std::string_view base64, std::string_view key,
                                                 std::string_view iv) {
  if (base64.empty()) return std::string();
  auto cipher = cipherFor(key, iv);
  if (!cipher) return std::unexpected(cipher.error());
  const std::string sealed = base64DecodeIgnoringUnknown(base64);
  if (sealed.empty() || sealed.size() % kBlockSize != 0) {
    return cipherFailure(
        fmt::format("cipher text of {} bytes is not a whole number of {}-byte blocks",
                    sealed.size(), kBlockSize));
  }
  auto plain = runCipher(sealed, key, iv, false);
  if (!plain) return std::unexpected(plain.error());
  if (!tarvonic::common::is_utf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

Result<std::string> encryptConfig(const std::filesystem::path& file, std::string_view key,
                                  std::string_view iv) {
  auto text = TarvonicConfig::configStr(file);
  if (!text) return text;
  if (auto checked = checkKeyAndIV(key, iv); !checked) return std::unexpected(checked.error());
  auto sealed = aes128Encrypt(*text, key, iv);
  if (!sealed) return sealed;
  if (!sealed->empty()) {
    if (auto written = replaceFile(file, *sealed); !written) {
      return std::unexpected(written.error());
    }
  }
  return sealed;
}

Result<std::string> decryptConfig(const std::filesystem::path& file, std::string_view key,
                                  std::string_view iv) {
  auto text = TarvonicConfig::configStr(file);
  if (!text) return text;
  if (auto checked = checkKeyAndIV(key, iv); !checked) return std::unexpected(checked.error());
  auto plain = aes128Decrypt(*text, key, iv);
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return fail(TarvonicConfigError::cryptoFailed);
  if (!(*plain)->empty()) {
    if (auto written = replaceFile(file, **plain); !written) {
      return std::unexpected(written.error());
    }
  }
  return std::move(**plain);
}

}  // namespace zyvra::tarvonic_config
