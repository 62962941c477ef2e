#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/address.hpp"

namespace tarvonic::inbound::http {

// A URI authority as written: [userinfo@]host[:port]; the host keeps its brackets.
struct Authority {
  std::string userinfo;
  std::string host;
  std::optional<std::uint16_t> port;

  // host, and ":port" when there is one.
  std::string to_string() const;
};

// host, [v6], reg-name (RFC 3986 characters), each with optional user information and port.
std::optional<Authority> parse_authority(std::string_view text);

// A request target in one of its four forms (origin "/p?q", absolute, authority, "*").
struct RequestTarget {
  std::optional<std::string> scheme;
  std::optional<Authority> authority;
  std::string path_and_query;  // empty in authority form

  std::string to_string() const;
  // The same without the user information, which may hold a password: the form for logs.
  std::string log_text() const;
};

// Nothing when the text is none of the four forms.
std::optional<RequestTarget> parse_request_target(std::string_view text);

// Target of an authority under a scheme: the port defaults to 80 (no scheme, "http") or 443
// ("https"); any other scheme without a port gives none. No name is resolved.
std::optional<Address> authority_to_address(const std::optional<std::string>& scheme,
                                            const Authority& authority);

// A request target or "Host" value as a client wrote it, for a log line: the user information
// of its authority (up to the last '@' before the path) is left out, whatever else it holds.
std::string uri_log_text(std::string_view text);

// Tab and 0x20 to 0x7E only.
bool is_visible_ascii(std::string_view text);

}  // namespace tarvonic::inbound::http
