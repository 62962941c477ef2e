#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace zyvra::tarvonic_config {

// The package's own error cases; each has a fixed description.
enum class TarvonicConfigError {
  configPathBuildFailed,
  configNotExist,
  cryptoKeyInvalid,
  cryptoIVInvalid,
  cryptoFailed,
  jsonParseFailed,
};

std::string_view errorDescription(TarvonicConfigError error);

// A file could not be read or written; `reason` is the system's text.
struct FileError {
  std::string operation;
  std::string path;
  std::string reason;

  std::string description() const;
  bool operator==(const FileError&) const = default;
};

// AES-CBC refused the key, the IV or the cipher text.
struct CipherError {
  std::string reason;

  std::string description() const;
  bool operator==(const CipherError&) const = default;
};

// Where a TOML syntax fault begins and ends, both 1-based.
struct SourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const SourcePosition&) const = default;
};

// The TOML parser's own description of a syntax fault, with its source region.
struct TomlSyntaxError {
  std::string reason;
  SourcePosition begin;
  SourcePosition end;

  std::string description() const;
  bool operator==(const TomlSyntaxError&) const = default;
};

// A parsed document that does not fit the record. `codingPath` names the key, with list indices
// in brackets ("proxies[1].port").
struct DecodingError {
  enum class Kind {
    keyNotFound,    // a scalar key holds a value of another kind
    typeMismatch,   // a section or list, or a list element, of the wrong kind
    dataCorrupted,  // the right kind but not an accepted value (enumeration text, integer range)
  };
  Kind kind;
  std::string codingPath;
  std::string expected;
  std::string found;
  // Where set, the reader's own text in place of `expected` and `found`: the core's words for a
  // value it refuses, so that both ends say the same.
  std::string reason{};

  std::string description() const;
  bool operator==(const DecodingError&) const = default;
};

// A record value that TOML cannot hold.
struct EncodingError {
  std::string codingPath;
  std::string reason;

  std::string description() const;
  bool operator==(const EncodingError&) const = default;
};

// Every failure of the package, carried as the layer that raised it.
class Failure {
 public:
  using Cause = std::variant<TarvonicConfigError, FileError, CipherError, TomlSyntaxError,
                             DecodingError, EncodingError>;

  Failure(TarvonicConfigError error) : cause_(error) {}
  Failure(FileError error) : cause_(std::move(error)) {}
  Failure(CipherError error) : cause_(std::move(error)) {}
  Failure(TomlSyntaxError error) : cause_(std::move(error)) {}
  Failure(DecodingError error) : cause_(std::move(error)) {}
  Failure(EncodingError error) : cause_(std::move(error)) {}

  const Cause& cause() const { return cause_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&cause_);
  }
  // What a caller shows: the fixed text of a package case, the layer's own text otherwise.
  std::string description() const;

  bool operator==(const Failure&) const = default;

 private:
  Cause cause_;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected<Failure>(std::move(failure));
}

}  // namespace zyvra::tarvonic_config
