/*
 * Gives each SOCKS5 failure three faces: a message for people, a debug form and the reply byte for
 * the client. A Socks5Error is built by a factory that sets the kind and at most one payload: a
 * byte, an I/O error or a received reply. text(), debug() and as_reply() then switch on the kind
 * and read just the payload that belongs to it. Reply names come from one table, whose order has
 * to match both the wire values and Socks5Reply::Kind.
 */
#include "transport/socks5/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tarvonic::transport::socks5 {

namespace {

// Views of string literals, which live as long as the program; text() and debug() copy them into
// owned strings.
struct ReplyName {
  std::string_view text;
  std::string_view debug;
};

// Indexed by wire value.
constexpr std::array<ReplyName, 9> kReplies{{
    {"Succeeded", "Succeeded"},
    {"General failure", "GeneralFailure"},
    {"Connection not allowed", "ConnectionNotAllowed"},
    {"Network unreachable", "NetworkUnreachable"},
    {"Host unreachable", "HostUnreachable"},
    {"Connection refused", "ConnectionRefused"},
    {"TTL expired", "TtlExpired"},
    {"Command not supported", "CommandNotSupported"},
    {"Address type not supported", "AddressTypeNotSupported"},
}};

}  // namespace

// The cast is valid because the first nine enumerators follow the table order. Byte 5 gives
// ConnectionRefused, while 9 and 200 both give OtherReply and value_ still holds the original
// byte.
Socks5Reply::Kind Socks5Reply::kind() const {
  return value_ < kReplies.size() ? static_cast<Kind>(value_) : Kind::OtherReply;
}

std::string Socks5Reply::text() const {
  if (value_ < kReplies.size()) return std::string(kReplies[value_].text);
  return fmt::format("Other reply ({})", value_);
}

std::string Socks5Reply::debug() const {
  if (value_ < kReplies.size()) return std::string(kReplies[value_].debug);
  return fmt::format("OtherReply({})", value_);
}

Socks5Error Socks5Error::with_byte(Kind kind, std::uint8_t byte) {
  Socks5Error e(kind);
  e.byte_ = byte;
  return e;
}

// The one factory that fills io_. text(), debug() and as_reply() dereference io_ for IoError
// without a check, so this kind must not be created without it.
Socks5Error Socks5Error::io_error(Error error) {
  Socks5Error e(Kind::IoError);
  e.io_ = std::move(error);
  return e;
}

Socks5Error Socks5Error::address_type_not_supported(std::uint8_t address_type) {
  return with_byte(Kind::AddressTypeNotSupported, address_type);
}

Socks5Error Socks5Error::address_domain_invalid_encoding() {
  return Socks5Error(Kind::AddressDomainInvalidEncoding);
}

Socks5Error Socks5Error::unsupported_socks_version(std::uint8_t version) {
  return with_byte(Kind::UnsupportedSocksVersion, version);
}

Socks5Error Socks5Error::unsupported_command(std::uint8_t command) {
  return with_byte(Kind::UnsupportedCommand, command);
}

Socks5Error Socks5Error::unsupported_passwd_auth_version(std::uint8_t version) {
  return with_byte(Kind::UnsupportedPasswdAuthVersion, version);
}

Socks5Error Socks5Error::passwd_auth_invalid_request() {
  return Socks5Error(Kind::PasswdAuthInvalidRequest);
}

Socks5Error Socks5Error::reply(Socks5Reply reply) {
  Socks5Error e(Kind::Reply);
  e.reply_ = reply;
  return e;
}

std::string Socks5Error::text() const {
  switch (kind_) {
    case Kind::IoError:
      return io_->text();
    case Kind::AddressTypeNotSupported:
      // The # flag adds the 0x prefix, so byte 2 prints as 0x2 and 255 as 0xff.
      return fmt::format("address type {:#x} not supported", byte_);
    case Kind::AddressDomainInvalidEncoding:
      return "address domain name must be UTF-8 encoding";
    case Kind::UnsupportedSocksVersion:
      return fmt::format("unsupported socks version {:#x}", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("unsupported command {:#x}", byte_);
    case Kind::UnsupportedPasswdAuthVersion:
      return fmt::format("unsupported username/password authentication version {:#x}", byte_);
    case Kind::PasswdAuthInvalidRequest:
      return "username/password authentication invalid request";
    case Kind::Reply:
      return reply_.text();
  }
  // Reached only if kind_ holds a value outside the enumerators, as each case returns.
  return {};
}

std::string Socks5Error::debug() const {
  switch (kind_) {
    case Kind::IoError:
      // Doubled braces print as single literal ones.
      return fmt::format("IoError(Error {{ kind: \"{}\", text: \"{}\" }})", kind_name(io_->kind()),
                         io_->text());
    case Kind::AddressTypeNotSupported:
      // Bytes are decimal here but hexadecimal in text(): 255 shows as 255, not 0xff.
      return fmt::format("AddressTypeNotSupported({})", byte_);
    case Kind::AddressDomainInvalidEncoding:
      return "AddressDomainInvalidEncoding";
    case Kind::UnsupportedSocksVersion:
      return fmt::format("UnsupportedSocksVersion({})", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("UnsupportedCommand({})", byte_);
    case Kind::UnsupportedPasswdAuthVersion:
      return fmt::format("UnsupportedPasswdAuthVersion({})", byte_);
    case Kind::PasswdAuthInvalidRequest:
      return "PasswdAuthInvalidRequest";
    case Kind::Reply:
      return fmt::format("Reply({})", reply_.debug());
  }
  return {};
}

Socks5Reply Socks5Error::as_reply() const {
  using R = Socks5Reply::Kind;
  switch (kind_) {
    case Kind::IoError:
      // A refused connection keeps its own code, 5; other I/O errors, a timeout for instance,
      // become 1.
      return Socks5Reply(io_->kind() == ErrorKind::ConnectionRefused ? R::ConnectionRefused
                                                                     : R::GeneralFailure);
    case Kind::AddressTypeNotSupported:
      return Socks5Reply(R::AddressTypeNotSupported);
    case Kind::UnsupportedCommand:
      return Socks5Reply(R::CommandNotSupported);
    case Kind::Reply:
      // Passed on unchanged, so an unnamed byte such as 9 survives.
      return reply_;
    // These kinds have no reply code of their own and fall through to the general failure below.
    case Kind::AddressDomainInvalidEncoding:
    case Kind::UnsupportedSocksVersion:
    case Kind::UnsupportedPasswdAuthVersion:
    case Kind::PasswdAuthInvalidRequest:
      break;
  }
  return Socks5Reply(R::GeneralFailure);
}

// The message stays the same while the caller picks the kind. Only an error made by io_error() has
// a cause to attach.
Error Socks5Error::into_io_error(ErrorKind kind) const {
  if (io_) return Error(kind, text(), *io_);
  return Error(kind, text());
}

}  // namespace tarvonic::transport::socks5
