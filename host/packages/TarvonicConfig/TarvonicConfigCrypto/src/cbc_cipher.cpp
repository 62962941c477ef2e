/*
 * Runs AES-CBC in either direction through OpenSSL's EVP interface. cipherFor checks the lengths
 * of key and IV and picks the variant; cbcCipher then sets up a context, feeds the whole input in
 * one update and finishes the padding. Every failure becomes a CipherError, built by cipherFailure
 * directly or through openSslFailure when the library reported it.
 */
#include "TarvonicConfigCrypto/cbc_cipher.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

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
  // Both an empty queue and a code without a registered text end as "unknown error", so no null
  // pointer reaches the formatter.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return cipherFailure(fmt::format("{}: {}", step, reason != nullptr ? reason : "unknown error"));
}

// The key is judged first, so when both lengths are wrong the message names the key. The returned
// cipher belongs to OpenSSL and is not freed.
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

}  // namespace

Result<void> checkCbcKeyAndIV(std::string_view key, std::string_view iv) {
  auto cipher = cipherFor(key, iv);
  if (!cipher) return std::unexpected(cipher.error());
  return {};
}

Result<std::string> cbcCipher(bool encrypt, std::string_view input, std::string_view key,
                              std::string_view iv) {
  auto cipher = cipherFor(key, iv);
  if (!cipher) return std::unexpected(cipher.error());
  // EVP counts in int; the output holds up to one block more than the input, so neither may wrap.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kBlockSize) {
    return cipherFailure(fmt::format("input of {} bytes is too long", input.size()));
  }
  // The smart pointer frees the context on every return below.
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return openSslFailure("context");
  // EVP receives bare pointers without lengths and reads as much as the cipher needs, so cipherFor
  // must have passed before this call.
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    return openSslFailure("set-up");
  }
  // Padding adds 1 to 16 bytes, so 16 bytes of plain text become 32 of cipher text.
  std::string out(input.size() + kBlockSize, '\0');
  int updated = 0;
  int finished = 0;
  auto* buffer = reinterpret_cast<unsigned char*>(out.data());
  // The final call writes behind what the update produced and runs only if the update succeeded.
  // Encrypting 20 bytes yields 16 from the update and 16 from the final call; when decrypting, the
  // final call also checks the padding.
  if (EVP_CipherUpdate(ctx.get(), buffer, &updated,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), buffer + updated, &finished) != 1) {
    return openSslFailure(encrypt ? "encryption" : "decryption");
  }
  out.resize(static_cast<std::size_t>(updated + finished));
  return out;
}

}  // namespace zyvra::tarvonic_config
