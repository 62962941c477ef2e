/*
 * Encrypts and decrypts configuration text, and whole files in place. Both file functions take the
 * same path: configStr reads, checkKeyAndIV refuses an empty key or IV, the text function
 * transforms, and replaceFile stores the result. Storing comes last, so an earlier failure leaves
 * the file alone.
 */
#include "TarvonicConfigCrypto/config_crypto.hpp"

#include <fmt/format.h>

#include "TarvonicConfig/config_file.hpp"
#include "TarvonicConfig/tarvonic_config.hpp"
#include "TarvonicConfigCrypto/base64.hpp"
#include "TarvonicConfigCrypto/cbc_cipher.hpp"
#include "common/utf8.hpp"

namespace zyvra::tarvonic_config {

namespace {

constexpr std::size_t kBlockSize = 16;

}  // namespace

Result<void> checkKeyAndIV(std::string_view key, std::string_view iv) {
  if (key.empty()) return fail(TarvonicConfigError::cryptoKeyInvalid);
  if (iv.empty()) return fail(TarvonicConfigError::cryptoIVInvalid);
  return {};
}

Result<std::string> aes128Encrypt(std::string_view content, std::string_view key,
                                  std::string_view iv) {
  if (content.empty()) return std::string(content);
  // The key's length decides the variant inside cbcCipher, so a 32-byte key means AES-256 here
  // despite the function's name.
  auto sealed = cbcCipher(true, content, key, iv);
  if (!sealed) return sealed;
  return base64Encode(*sealed);
}

Result<std::optional<std::string>> aes128Decrypt(std::string_view base64, std::string_view key,
                                                 std::string_view iv) {
  if (base64.empty()) return std::string();
  // Checked ahead of the Base64 step, so a bad key or IV is reported even when the text is
  // malformed too.
  if (auto checked = checkCbcKeyAndIV(key, iv); !checked) return std::unexpected(checked.error());
  // A Base64 fault becomes an empty string, which the next check reports as cipher text of 0
  // bytes.
  const std::string sealed =
      base64Decode(base64, Base64Input::skipUnknownPaddingOptional).value_or(std::string());
  if (sealed.empty() || sealed.size() % kBlockSize != 0) {
    return fail(
        CipherError{fmt::format("cipher text of {} bytes is not a whole number of {}-byte blocks",
                                sealed.size(), kBlockSize)});
  }
  auto plain = cbcCipher(false, sealed, key, iv);
  if (!plain) return std::unexpected(plain.error());
  // A wrong key can by chance leave valid padding. Bytes that are then not UTF-8 yield a
  // successful result holding no text, distinct from a cipher failure.
  if (!tarvonic::common::is_utf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

Result<std::string> encryptConfig(const std::filesystem::path& file, std::string_view key,
                                  std::string_view iv) {
  // Nothing checks whether the file is already encrypted: a second call encrypts the Base64 text
  // again, and two decryptConfig calls are needed to undo it.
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
  // The outer result was checked above; this tests the inner optional, which is absent for bytes
  // that are not UTF-8.
  if (!*plain) return fail(TarvonicConfigError::cryptoFailed);
  // A cipher text holding only padding decrypts to nothing; the file then keeps its encrypted
  // content and the call returns an empty string.
  if (!(*plain)->empty()) {
    if (auto written = replaceFile(file, **plain); !written) {
      return std::unexpected(written.error());
    }
  }
  return std::move(**plain);
}

}  // namespace zyvra::tarvonic_config
