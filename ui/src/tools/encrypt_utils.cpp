/*
 * Encrypts and decrypts text with AES-CBC, carries the cipher text as Base64, and derives a
 * per-user key with MD5. Encryption goes through run() and then Base64; decryption takes the same
 * steps backwards. The shared cipher and Base64 routines return a value or an error, which this
 * layer turns into EncryptError, so callers have one exception type to handle. No state is kept
 * between calls.
 */
#include "tools/encrypt_utils.hpp"

#include <openssl/evp.h>

#include <array>

#include "TarvonicConfigCrypto/base64.hpp"
#include "TarvonicConfigCrypto/cbc_cipher.hpp"
#include "zyvra/builtin_aes.hpp"

namespace appcore::tools {
namespace {

// This library's own text for a bad key, checked before the shared routine sees it.
void checkKey(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    throw EncryptError("AES key must have 16, 24 or 32 bytes, not " + std::to_string(key.size()));
  }
}

std::string run(bool encrypt, std::string_view key, std::string_view input) {
  checkKey(key);
  // CBC needs an IV of exactly one AES block, 16 bytes; a wrong build setting stops compilation
  // here.
  static_assert(zyvra::kBuiltinAesIv.size() == 16);
  auto output = zyvra::tarvonic_config::cbcCipher(encrypt, input, key, zyvra::kBuiltinAesIv);
  // A wrong key of valid length has no error of its own: it shows as bad padding, if at all.
  if (!output) {
    throw EncryptError(
        (encrypt ? "encryption failed: " : "cipher text does not decrypt (length or padding): ") +
        output.error().description());
  }
  return std::move(*output);
}

}  // namespace

std::string EncryptUtils::encodeBase64(std::string_view bytes) {
  return zyvra::tarvonic_config::base64Encode(bytes);
}

std::string EncryptUtils::decodeBase64(std::string_view text) {
  using zyvra::tarvonic_config::Base64Fault;
  auto bytes =
      zyvra::tarvonic_config::base64Decode(text, zyvra::tarvonic_config::Base64Input::strict);
  if (bytes) return std::move(*bytes);
  switch (bytes.error()) {
    case Base64Fault::length:
      throw EncryptError("invalid Base64: length is not a multiple of 4");
    case Base64Fault::character:
      throw EncryptError("invalid Base64 character");
    // Leaves the switch for the throw below, which also ends the function on a path that returns
    // nothing. "QQ==" decodes to "A", while "QR==" leaves the bits 0001 over and is refused.
    case Base64Fault::strayBits:
      break;
  }
  // The bits that padding leaves over must be zero, so each text has one encoding.
  throw EncryptError("invalid Base64: stray bits");
}

std::string EncryptUtils::md5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw EncryptError("MD5 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and the 16 bytes of an MD5 digest become 32
    // digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string EncryptUtils::aesEncrypt(std::string_view text) {
  return encodeBase64(run(true, zyvra::kBuiltinAesKey, text));
}

std::string EncryptUtils::aesEncryptWithKey(std::string_view text) { return aesEncrypt(text); }

std::string EncryptUtils::aesDecrypt(std::string_view base64) {
  return aesDecryptWithKeyOffset(zyvra::kBuiltinAesKey, base64);
}

std::string EncryptUtils::aesDecryptWithKeyOffset(std::string_view key, std::string_view base64) {
  // run() checks the key as well, but only after its argument, the decoded text, has been
  // evaluated.
  checkKey(key);  // a bad key is reported before the text
  return run(false, key, decodeBase64(base64));
}

std::optional<std::string> EncryptUtils::getAESSecret(
    const std::optional<appcore::entities::UserInfoResponseData>& user) {
  if (!user || !user->uuid) return std::nullopt;
  std::string joined(zyvra::kBuiltinAesKey);
  joined += *user->uuid;
  // The digits stay text, so 16 of them are 16 bytes, a key length that checkKey() accepts.
  return md5Hex(joined).substr(0, 16);
}

}  // namespace appcore::tools
