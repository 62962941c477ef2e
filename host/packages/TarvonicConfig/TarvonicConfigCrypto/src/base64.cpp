#include "TarvonicConfigCrypto/base64.hpp"

#include <openssl/evp.h>

#include <cstdint>

namespace zyvra::tarvonic_config {

namespace {

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string base64DecodeIgnoringUnknown(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (const char c : text) {
    if (c == '=' || sextet(static_cast<unsigned char>(c)) >= 0) symbols.push_back(c);
  }
  // Padding may only close the text, at most two of it, and then only on a whole quantum.
  std::size_t body = symbols.size();
  while (body > 0 && symbols[body - 1] == '=') --body;
  const std::size_t pad = symbols.size() - body;
  if (symbols.find('=') < body) return {};
  if (pad > 2 || (pad > 0 && symbols.size() % 4 != 0) || body % 4 == 1) return {};

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(symbols[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace zyvra::tarvonic_config
