/*
 * Turns a password into the hex text of its SHA-224 digest in one OpenSSL call, with an error if
 * that call fails.
 */
#include "proxy/trojan/trojan_connector.hpp"

#include <openssl/evp.h>

namespace tarvonic::proxy::trojan {

Result<std::string> password_hash(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr) != 1) {
    return fail(ErrorKind::Other, "sha224 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa3 gives "a3", so 28 bytes give 56 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarvonic::proxy::trojan
