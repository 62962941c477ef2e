/*
 * Gives SOCKS4 reply codes and codec failures their readable forms, and converts a failure to the
 * general Error type. One table, reached through code_index, serves the kind, text and debug forms
 * of a code, so they agree on which bytes are named. Each error factory sets the kind and just the
 * payload that belongs to it, and text and debug switch on the kind to pick that payload.
 */
#include "transport/socks4/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tarvonic::transport::socks4 {

namespace {

struct CodeName {
  std::string_view text;
  std::string_view debug;
};

// Indexed by wire value less kRequestGranted.
constexpr std::array<CodeName, 4> kCodes{{
    {"request granted", "RequestGranted"},
    {"request rejected or failed", "RequestRejectedOrFailed"},
    {"request rejected because SOCKS server cannot connect to identd on the client",
     "RequestRejectedCannotConnect"},
    {"request rejected because the client program and identd report different user-ids",
     "RequestRejectedDifferentUserId"},
}};

std::optional<std::size_t> code_index(std::uint8_t value) {
  // 92 gives index 2 and 94 gives 4, which is past the table. A value below 90 wraps to a huge
  // index, so the result must not be used before the next line's tests.
  const auto i = static_cast<std::size_t>(value) - Socks4ResultCode::kRequestGranted;
  if (value < Socks4ResultCode::kRequestGranted || i >= kCodes.size()) return std::nullopt;
  return i;
}

}  // namespace

Socks4ResultCode::Kind Socks4ResultCode::kind() const {
  auto i = code_index(value_);
  // The cast needs the first four Kind enumerators in the same order as the rows of kCodes;
  // reordering either one would mislabel codes.
  return i ? static_cast<Kind>(*i) : Kind::Other;
}

std::string Socks4ResultCode::text() const {
  if (auto i = code_index(value_)) return std::string(kCodes[*i].text);
  return fmt::format("other result code {}", value_);
}

std::string Socks4ResultCode::debug() const {
  if (auto i = code_index(value_)) return std::string(kCodes[*i].debug);
  return fmt::format("Other({})", value_);
}

Socks4Error Socks4Error::io_error(Error error) {
  Socks4Error e(Kind::IoError);
  // This is the one place that fills io_, so text() and debug() may dereference it for IoError
  // without a check.
  e.io_ = std::move(error);
  return e;
}

Socks4Error Socks4Error::address_host_invalid_encoding() {
  return Socks4Error(Kind::AddressHostInvalidEncoding);
}

Socks4Error Socks4Error::unsupported_socks_version(std::uint8_t version) {
  Socks4Error e(Kind::UnsupportedSocksVersion);
  e.byte_ = version;
  return e;
}

Socks4Error Socks4Error::unsupported_command(std::uint8_t command) {
  Socks4Error e(Kind::UnsupportedCommand);
  e.byte_ = command;
  return e;
}

Socks4Error Socks4Error::result(Socks4ResultCode code) {
  Socks4Error e(Kind::Result);
  e.code_ = code;
  return e;
}

std::string Socks4Error::text() const {
  switch (kind_) {
    case Kind::IoError:
      return io_->text();
    case Kind::AddressHostInvalidEncoding:
      return "host must be UTF-8 encoding";
    case Kind::UnsupportedSocksVersion:
      // Shown in hex here, while debug() prints the same byte in decimal: 16 is "0x10" here and
      // "16" there.
      return fmt::format("unsupported socks version {:#x}", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("unsupported command {:#x}", byte_);
    case Kind::Result:
      return code_.text();
  }
  // Every enumerator returns above; this covers a kind_ value outside the enum.
  return {};
}

std::string Socks4Error::debug() const {
  switch (kind_) {
    case Kind::IoError:
      return fmt::format("IoError(Error {{ kind: \"{}\", text: \"{}\" }})", kind_name(io_->kind()),
                         io_->text());
    case Kind::AddressHostInvalidEncoding:
      return "AddressHostInvalidEncoding";
    case Kind::UnsupportedSocksVersion:
      return fmt::format("UnsupportedSocksVersion({})", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("UnsupportedCommand({})", byte_);
    case Kind::Result:
      return fmt::format("Result({})", code_.debug());
  }
  return {};
}

Error Socks4Error::into_io_error() const {
  // For IoError, text() is already the carried error's text, so the outer error and its cause read
  // the same.
  if (io_) return Error(ErrorKind::Other, text(), *io_);
  return Error(ErrorKind::Other, text());
}

}  // namespace tarvonic::transport::socks4
