#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvonic::dns {

// Why the URL parser refused a text.
enum class UrlError : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  Overflow,
};

std::string_view url_error_text(UrlError error);

// An absolute URL as the WHATWG URL rules write it, reduced to the parts name-server entries use.
// No IDNA mapping: a special URL whose domain is not ASCII is refused with IdnaError.
struct Url {
  std::string scheme;  // lower case
  // Serialized host: a domain (lower case) or dotted IPv4 address for special schemes, opaque text
  // for the others, an IPv6 address in square brackets for both. Absent when the URL has no host
  // or an empty one.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not written or equal to the scheme's default
  std::string path;                   // serialized path; query and fragment are dropped
};

// Parses `input` as an absolute URL (no base URL).
std::expected<Url, UrlError> parse_url(std::string_view input);

}  // namespace tarvonic::dns
