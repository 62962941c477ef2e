/*
 * Splits a request target into scheme, authority and path, joins the parts again, and turns an
 * authority into an address to connect to. parse_request_target picks the form by the first
 * characters and by "://", and leaves host and port to parse_authority, whose result
 * authority_to_address can take. Input that breaks a rule gives an empty optional, not a partial
 * result. uri_log_text works on the raw text without parsing it, so it also serves text that the
 * parsers refuse.
 */
#include "inbound/http/request_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarvonic::inbound::http {

namespace {

// '%' passes as an ordinary character; that two hex digits follow it is not checked.
bool is_reg_name_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_userinfo_char(unsigned char c) { return is_reg_name_char(c) || c == ':'; }

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// An empty text is no port; more than 65535 is no authority.
std::optional<std::optional<std::uint16_t>> parse_port(std::string_view text) {
  // The outer optional says whether the text is valid, the inner one whether there is a port. So
  // "host:" is accepted and has no port.
  if (text.empty()) return std::optional<std::uint16_t>{};
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long run of digits is refused before value can overflow.
    if (value > 65535) return std::nullopt;
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

bool is_path_char(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }

}  // namespace

std::string Authority::to_string() const { return port ? fmt::format("{}:{}", host, *port) : host; }

std::optional<Authority> parse_authority(std::string_view text) {
  Authority a;
  // The last '@' splits, but '@' is no user information character: "a@b@h" gives the information
  // "a@b" and is refused.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view info = text.substr(0, at);
    if (!std::all_of(info.begin(), info.end(),
                     [](char c) { return is_userinfo_char(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    a.userinfo = std::string(info);
    text.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host. In "[::1]:80" the ']' is at 4, so host is "[::1]", rest is
    // ":80" and port becomes "80".
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    // Only the characters are checked here, so "[abc]" passes; authority_to_address is what
    // requires a real IPv6 address.
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' ||
                 is_reg_name_char(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
  } else {
    // Splitting at the last colon makes an IPv6 address without brackets fail: "::1" gives the
    // host ":", and ':' is not allowed in a name. Without a colon, substr takes the whole text.
    auto colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return is_reg_name_char(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  a.host = std::string(host);
  a.port = *p;
  return a;
}

std::string RequestTarget::to_string() const {
  std::string out;
  if (scheme) out = *scheme + "://";
  if (authority) {
    if (!authority->userinfo.empty()) out += authority->userinfo + "@";
    out += authority->to_string();
  }
  out += path_and_query;
  return out;
}

std::string RequestTarget::log_text() const {
  std::string out;
  if (scheme) out = *scheme + "://";
  if (authority) out += authority->to_string();
  out += path_and_query;
  return out;
}

std::string uri_log_text(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

std::optional<RequestTarget> parse_request_target(std::string_view text) {
  if (text.empty()) return std::nullopt;
  RequestTarget t;
  auto path_ok = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(),
                       [](char c) { return is_path_char(static_cast<unsigned char>(c)); });
  };
  if (text == "*" || text.front() == '/') {
    if (!path_ok(text)) return std::nullopt;
    t.path_and_query = std::string(text);
    return t;
  }
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = text.substr(0, sep);
    if (!is_scheme(scheme)) return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = parse_authority(rest.substr(0, end));
    if (!authority) return std::nullopt;
    std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
    // The fragment is cut off before path_ok, which refuses '#'. A target that starts with '/'
    // gets no such cut and is refused if it has one.
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (!path_ok(path)) return std::nullopt;
    t.scheme = std::string(scheme);
    t.authority = std::move(*authority);
    t.path_and_query =
        path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return t;
  }
  auto authority = parse_authority(text);
  if (!authority) return std::nullopt;
  t.authority = std::move(*authority);
  return t;
}

std::optional<Address> authority_to_address(const std::optional<std::string>& scheme,
                                            const Authority& authority) {
  std::uint16_t port = 0;
  // A written port wins under any scheme; the scheme matters only when there is none.
  if (authority.port) {
    port = *authority.port;
  } else if (!scheme || *scheme == "http") {
    port = 80;
  } else if (*scheme == "https") {
    port = 443;
  } else {
    return std::nullopt;
  }
  const std::string& host = authority.host;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    // A zone is not part of a URI's IPv6 literal.
    if (ec || host.find('%') != std::string::npos) return std::nullopt;
    return Address(SocketAddr(v6, port));
  }
  if (host.size() <= 15) {
    auto v4 = boost::asio::ip::make_address_v4(host, ec);
    if (!ec) return Address(SocketAddr(v4, port));
  }
  return Address(host, port);
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

}  // namespace tarvonic::inbound::http
