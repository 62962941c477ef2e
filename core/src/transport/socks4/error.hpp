#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarvonic::transport::socks4 {

// The SOCKS4 reply code; bytes outside the four named codes are kept as Other.
class Socks4ResultCode {
 public:
  enum class Kind {
    RequestGranted,
    RequestRejectedOrFailed,
    RequestRejectedCannotConnect,
    RequestRejectedDifferentUserId,
    Other,
  };

  static constexpr std::uint8_t kRequestGranted = 90;
  static constexpr std::uint8_t kRequestRejectedOrFailed = 91;
  static constexpr std::uint8_t kRequestRejectedCannotConnect = 92;
  static constexpr std::uint8_t kRequestRejectedDifferentUserId = 93;

  constexpr explicit Socks4ResultCode(std::uint8_t value) : value_(value) {}
  static constexpr Socks4ResultCode from_u8(std::uint8_t value) { return Socks4ResultCode(value); }

  constexpr std::uint8_t as_u8() const { return value_; }
  Kind kind() const;
  std::string text() const;
  // Kind name, with the byte for Other: "RequestGranted", "Other(100)".
  std::string debug() const;

  bool operator==(const Socks4ResultCode&) const = default;

 private:
  std::uint8_t value_;
};

// A failure of the SOCKS4 codec.
class Socks4Error {
 public:
  enum class Kind {
    IoError,
    AddressHostInvalidEncoding,
    UnsupportedSocksVersion,
    UnsupportedCommand,
    Result,
  };

  static Socks4Error io_error(Error error);
  static Socks4Error address_host_invalid_encoding();
  static Socks4Error unsupported_socks_version(std::uint8_t version);
  static Socks4Error unsupported_command(std::uint8_t command);
  static Socks4Error result(Socks4ResultCode code);

  Kind kind() const { return kind_; }
  // The version or command byte of those kinds.
  std::uint8_t byte() const { return byte_; }
  Socks4ResultCode result_code() const { return code_; }

  std::string text() const;
  std::string debug() const;
  // The carried I/O error of IoError; nothing for the other kinds.
  const Error* cause() const { return io_ ? &*io_ : nullptr; }

  // An I/O error of kind "other" with this error's text, caused by what this one carries.
  Error into_io_error() const;

 private:
  explicit Socks4Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint8_t byte_ = 0;
  Socks4ResultCode code_{0};
  std::optional<Error> io_;
};

}  // namespace tarvonic::transport::socks4
