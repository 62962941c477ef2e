#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarvonic::transport::socks5 {

// The RFC 1928 reply field; bytes past the named codes are kept as OtherReply.
class Socks5Reply {
 public:
  enum class Kind {
    Succeeded,
    GeneralFailure,
    ConnectionNotAllowed,
    NetworkUnreachable,
    HostUnreachable,
    ConnectionRefused,
    TtlExpired,
    CommandNotSupported,
    AddressTypeNotSupported,
    OtherReply,
  };

  constexpr explicit Socks5Reply(std::uint8_t value) : value_(value) {}
  constexpr explicit Socks5Reply(Kind kind) : value_(static_cast<std::uint8_t>(kind)) {}
  static constexpr Socks5Reply from_u8(std::uint8_t value) { return Socks5Reply(value); }

  constexpr std::uint8_t as_u8() const { return value_; }
  Kind kind() const;
  std::string text() const;
  // Kind name, with the byte for OtherReply: "GeneralFailure", "OtherReply(9)".
  std::string debug() const;

  bool operator==(const Socks5Reply&) const = default;

 private:
  std::uint8_t value_;
};

// A failure of the SOCKS5 codec, with the reply code the server answers it with.
class Socks5Error {
 public:
  enum class Kind {
    IoError,
    AddressTypeNotSupported,
    AddressDomainInvalidEncoding,
    UnsupportedSocksVersion,
    UnsupportedCommand,
    UnsupportedPasswdAuthVersion,
    PasswdAuthInvalidRequest,
    Reply,
  };

  static Socks5Error io_error(Error error);
  static Socks5Error address_type_not_supported(std::uint8_t address_type);
  static Socks5Error address_domain_invalid_encoding();
  static Socks5Error unsupported_socks_version(std::uint8_t version);
  static Socks5Error unsupported_command(std::uint8_t command);
  static Socks5Error unsupported_passwd_auth_version(std::uint8_t version);
  static Socks5Error passwd_auth_invalid_request();
  static Socks5Error reply(Socks5Reply reply);

  Kind kind() const { return kind_; }
  // The byte of the kinds that carry one.
  std::uint8_t byte() const { return byte_; }

  std::string text() const;
  std::string debug() const;
  const Error* cause() const { return io_ ? &*io_ : nullptr; }

  // The reply code written back to the client for this failure.
  Socks5Reply as_reply() const;
  // An I/O error of `kind` with this error's text, caused by what this one carries.
  Error into_io_error(ErrorKind kind) const;

 private:
  explicit Socks5Error(Kind kind) : kind_(kind) {}
  static Socks5Error with_byte(Kind kind, std::uint8_t byte);

  Kind kind_;
  std::uint8_t byte_ = 0;
  Socks5Reply reply_{0};
  std::optional<Error> io_;
};

}  // namespace tarvonic::transport::socks5
