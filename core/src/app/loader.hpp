#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "common/error.hpp"

namespace tarvonic::app {

// Failure of a configuration load. Kinds in this order: an I/O error, the TOML reader's error,
// or an invalid value with a text.
class ConfigError {
 public:
  enum class Kind { IoError, TomlError, InvalidValue };

  static ConfigError io(Error error);
  static ConfigError toml(TomlError error);
  static ConfigError invalid_value(std::string text);

  Kind kind() const { return kind_; }
  // The I/O error's text, the TOML error's text, or "Invalid value: " and the text.
  std::string text() const;
  // The kind's name and the carried value in parentheses.
  std::string debug() const;

  const Error* io_error() const { return io_ ? &*io_ : nullptr; }
  const TomlError* toml_error() const { return toml_ ? &*toml_ : nullptr; }
  const std::string& value_text() const { return value_; }

  // The general error value: this error's text, then the carried error as its cause.
  Error to_error() const;

 private:
  explicit ConfigError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<Error> io_;
  std::optional<TomlError> toml_;
  std::string value_;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

// Reads the configuration file, decrypts it when `aes_key` is not empty, reads the TOML text,
// builds the outbounds and checks every rule target against them. Keeps nothing between calls.
ConfigResult<Config> load_config(std::string_view path, std::string_view aes_key);

// The encrypted form of the file: strict standard Base64 (padding optional, nothing trimmed).
// The error text says which byte was refused and where.
std::expected<std::vector<std::uint8_t>, std::string> decode_config_base64(std::string_view text);

// AES-128-CBC with the fixed IV and PKCS#7 padding removed; the key must be 16 bytes.
ConfigResult<std::string> decrypt_config(const std::vector<std::uint8_t>& ciphertext,
                                         std::string_view aes_key);

// The IV every writer of an encrypted configuration file uses; the file does not carry it.
inline constexpr std::string_view kConfigAesIv = "m3xk9tq2vz8wr4lp";

}  // namespace tarvonic::app
