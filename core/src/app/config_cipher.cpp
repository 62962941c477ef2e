// The error value of a load, and the encrypted form of the file: Base64, then AES-128-CBC.
// Kept apart from the loader so that they stand on nothing but the error layer.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "app/loader.hpp"
#include "common/utf8.hpp"

namespace tarvonic::app {

namespace {

constexpr std::size_t kAesKeyLen = 16;
constexpr std::size_t kAesBlockLen = 16;
constexpr std::string_view kBase64Prefix = "config base64 decode error: ";
constexpr std::string_view kDecryptPrefix = "config decrypt error: ";

// A fault without a length is reported as a sequence cut off by the end of the text; one with a
// length also names how many bytes are bad.
std::string describe(const common::Utf8Fault& fault) {
  if (!fault.length) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.length,
                     fault.valid_up_to);
}

// Maps the standard Base64 alphabet to 0..63. Everything else gives -1, including '=', white space
// and the '-' and '_' of the URL form.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each factory sets the kind together with the one payload that belongs to it. text(), debug() and
// to_error() dereference io_ or toml_ on the strength of kind_ alone, so the two must not get out
// of step.
ConfigError ConfigError::io(Error error) {
  ConfigError e(Kind::IoError);
  e.io_ = std::move(error);
  return e;
}

ConfigError ConfigError::toml(TomlError error) {
  ConfigError e(Kind::TomlError);
  e.toml_ = std::move(error);
  return e;
}

ConfigError ConfigError::invalid_value(std::string text) {
  ConfigError e(Kind::InvalidValue);
  e.value_ = std::move(text);
  return e;
}

std::string ConfigError::text() const {
  switch (kind_) {
    case Kind::IoError:
      return io_->text();
    case Kind::TomlError:
      return toml_->text();
    case Kind::InvalidValue:
      return "Invalid value: " + value_;
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::IoError:
      return fmt::format("IoError(Error {{ kind: {}, text: {:?} }})", kind_name(io_->kind()),
                         io_->text());
    case Kind::TomlError:
      return fmt::format("TomlError({:?})", toml_->text());
    case Kind::InvalidValue:
      return fmt::format("InvalidValue({:?})", value_);
  }
  return {};
}

// An I/O error keeps its own kind and hands the original on as third argument. A TOML error
// becomes InvalidData and a bad value InvalidInput.
Error ConfigError::to_error() const {
  switch (kind_) {
    case Kind::IoError:
      return Error(io_->kind(), text(), *io_);
    case Kind::TomlError:
      return Error(ErrorKind::InvalidData, text(), Error(ErrorKind::InvalidData, toml_->text()));
    case Kind::InvalidValue:
      return Error(ErrorKind::InvalidInput, text());
  }
  return Error(ErrorKind::Other, text());
}

// Decodes in two passes, so a foreign byte is reported with its offset before anything is decoded.
// Padding may be left out: "TWE=" and "TWE" both give the two bytes of "Ma". Line breaks are
// refused, even a final one.
std::expected<std::vector<std::uint8_t>, std::string> decode_config_base64(std::string_view text) {
  auto refuse = [](std::string why) { return std::unexpected(std::string(kBase64Prefix) + why); };
  // Padding may only close the text: count it and check where it stands first.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const std::size_t pad = text.size() - body;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (base64_value(c) < 0) return refuse(fmt::format("invalid byte {}, offset {}", c, i));
  }
  // When padding is present it has to fill the last group of four: two characters take "==", three
  // take "=". "TQ=" is refused at offset 2, where its padding begins.
  if (pad > 0) {
    if (pad > 2 || text.size() % 4 != 0 || (pad == 2 && body % 4 != 2) ||
        (pad == 1 && body % 4 != 3)) {
      return refuse(fmt::format("invalid padding at offset {}", body));
    }
  }
  // A single character left over carries 6 bits, too few for a byte.
  if (body % 4 == 1) return refuse("invalid input length");

  std::vector<std::uint8_t> out;
  // A partial last group adds up to two bytes: 7 characters give 3 + 2 = 5.
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = base64_value(static_cast<unsigned char>(text[i]));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Within a group the bit count runs 6, 12, 10, 8, so a byte comes out at the second, third and
    // fourth characters. Masking leaves just the unused bits in acc, which the check after the
    // loop relies on.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits of the last character beyond the last whole byte must be zero.
  if (bits > 0 && acc != 0) {
    // "TQ==" passes, but "TR==" leaves the bits 0001 and is refused with symbol 82 at offset 1.
    // Leftover bits imply at least one character, so body - 1 is a valid index.
    return refuse(fmt::format("invalid last symbol {}, offset {}",
                              static_cast<unsigned char>(text[body - 1]), body - 1));
  }
  return out;
}

ConfigResult<std::string> decrypt_config(const std::vector<std::uint8_t>& ciphertext,
                                         std::string_view aes_key) {
  // OpenSSL gets only a pointer to the key and reads 16 bytes from it, so a shorter key has to be
  // turned away here.
  if (aes_key.size() != kAesKeyLen) {
    return std::unexpected(ConfigError::invalid_value(
        fmt::format("aes key must be {} bytes long, got {}", kAesKeyLen, aes_key.size())));
  }
  // CBC output comes in whole blocks, and even an empty text is padded to one. Refusing empty
  // input also guarantees that plain.back() below has a byte to read.
  if (ciphertext.empty() || ciphertext.size() % kAesBlockLen != 0) {
    return std::unexpected(ConfigError::invalid_value(
        fmt::format("{}ciphertext of {} bytes is not a whole number of 16-byte blocks",
                    kDecryptPrefix, ciphertext.size())));
  }
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  std::string plain(ciphertext.size(), '\0');
  int out_len = 0;
  int final_len = 0;
  // The && chain stops at the first failing call, a failed context allocation included. OpenSSL's
  // own padding removal is switched off, so the output is as long as the ciphertext and the
  // padding is still there for the check below.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(aes_key.data()),
                         reinterpret_cast<const unsigned char*>(kConfigAesIv.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out_len,
                        ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + out_len,
                          &final_len) == 1;
  if (!ok || static_cast<std::size_t>(out_len + final_len) != plain.size()) {
    return std::unexpected(
        ConfigError::invalid_value(std::string(kDecryptPrefix) + "cipher failure"));
  }
  // PKCS#7: the last byte n is 1..16 and the last n bytes all equal n.
  const auto n = static_cast<unsigned char>(plain.back());
  // A 20-byte text fills 32 bytes and ends in twelve bytes of value 12; a 16-byte text gets a
  // whole extra block of 16s. As n is at most 16 and plain holds at least one block, the loop
  // stays inside the buffer.
  bool padded = n >= 1 && n <= kAesBlockLen;
  for (std::size_t k = 0; padded && k < n; ++k) {
    padded = static_cast<unsigned char>(plain[plain.size() - 1 - k]) == n;
  }
  if (!padded) {
    return std::unexpected(ConfigError::invalid_value(std::string(kDecryptPrefix) + "bad padding"));
  }
  plain.resize(plain.size() - n);
  // Text that is not UTF-8 comes back as an I/O error, unlike the failures above, which are
  // invalid values.
  if (auto fault = common::find_invalid_utf8(plain)) {
    return std::unexpected(
        ConfigError::io(Error(ErrorKind::Other, "invalid UTF-8 sequence: " + describe(*fault))));
  }
  return plain;
}

}  // namespace tarvonic::app
