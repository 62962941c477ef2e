/*
 * Converts bytes to Base64 and back with OpenSSL's block functions, adding the input rules of
 * Base64Input around them. Decoding gathers the symbols, splits off the padding, checks the
 * length, decodes whole quanta and cuts the surplus bytes. The strict rule then re-encodes the
 * result through base64Encode and compares.
 */
#include "TarvonicConfigCrypto/base64.hpp"

#include <openssl/evp.h>

namespace zyvra::tarvonic_config {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool inAlphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Rounds up to whole groups of three: 4 bytes need 4 * (6 / 3) = 8 symbols.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::expected<std::string, Base64Fault> base64Decode(std::string_view text, Base64Input rule) {
  std::string symbols;
  if (rule == Base64Input::strict) {
    if (text.size() % 4 != 0) return std::unexpected(Base64Fault::length);
    symbols = text;
  } else {
    symbols.reserve(text.size());
    for (const char c : text) {
      if (c == '=' || inAlphabet(c)) symbols.push_back(c);
    }
  }
  // Takes off at most two "=" signs; a third stays in the body and fails the alphabet check below.
  std::size_t body = symbols.size();
  while (body > 0 && symbols.size() - body < 2 && symbols[body - 1] == '=') --body;
  const std::size_t pad = symbols.size() - body;
  for (std::size_t i = 0; i < body; ++i) {
    if (!inAlphabet(symbols[i])) return std::unexpected(Base64Fault::character);
  }
  const bool padded = symbols.size() % 4 == 0;
  if (rule == Base64Input::skipUnknownPaddingOptional) {
    // "QQ" and "QQ==" pass, while "QQ=" is refused as half padded. A single left-over symbol holds
    // 6 bits, too few for a byte.
    if ((pad > 0 && !padded) || body % 4 == 1) return std::unexpected(Base64Fault::length);
  } else if (!padded) {
    return std::unexpected(Base64Fault::length);
  }
  if (body % 4 == 1) return std::unexpected(Base64Fault::length);
  // Whole quanta for OpenSSL, which decodes the padding as zero bytes that are then cut.
  std::string quanta = symbols.substr(0, body);
  quanta.append((4 - body % 4) % 4, '=');
  std::string out(quanta.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(quanta.data()),
                                static_cast<int>(quanta.size()));
  if (n < 0) return std::unexpected(Base64Fault::character);
  // Two left-over symbols give one byte and three give two: a body of 6 yields 3 + 1 = 4 bytes.
  out.resize(body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1));
  // "QR==" decodes to the same byte as "QQ==" but re-encodes to "QQ==", so it is refused.
  if (rule == Base64Input::strict && base64Encode(out) != symbols) {
    return std::unexpected(Base64Fault::strayBits);
  }
  return out;
}

}  // namespace zyvra::tarvonic_config
