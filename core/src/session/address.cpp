#include "session/address.hpp"

#include <fmt/format.h>

#include <boost/system/error_code.hpp>

namespace tarvonic {

namespace {

// Decimal digits only, 1 to 5 of them, at most 65535.
std::optional<std::uint16_t> parse_plain_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Optional leading "+", then one or more digits, at most 65535.
std::optional<std::uint16_t> parse_signed_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps the value small however long the text is. Leading zeros are
    // accepted too: 0000080 gives 80, though the strict parser above refuses it for its length.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddr unmap_v4(const SocketAddr& addr) {
  const auto& a = addr.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // The v4_mapped tag makes Asio take the last four bytes; it throws for an address that is not
    // mapped, hence the test above.
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()), addr.port()};
  }
  return addr;
}

std::string to_string(const SocketAddr& addr) {
  if (addr.address().is_v6()) {
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  }
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For [::1]:8080 the closing pair is found at 4, so the host is the 3 characters from index 1
    // and the port text starts at 6.
    std::string_view host = text.substr(1, close - 1);
    auto port = parse_plain_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::string_view scope;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      scope = host.substr(pct + 1);
      host = host.substr(0, pct);
      // The scope must be a number: fe80::1%3 passes, while fe80::1%eth0 or a bare trailing % is
      // refused.
      if (scope.empty()) return std::nullopt;
      for (char c : scope) {
        if (c < '0' || c > '9') return std::nullopt;
      }
    }
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    if (!scope.empty()) {
      unsigned long id = 0;
      for (char c : scope) {
        id = id * 10 + static_cast<unsigned long>(c - '0');
        if (id > 0xffffffffUL) return std::nullopt;
      }
      v6.scope_id(static_cast<boost::asio::ip::scope_id_type>(id));
    }
    return SocketAddr(v6, *port);
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // An IPv6 address without brackets ends here: ::1 splits at index 0 and leaves :1 as port text,
  // which is not all digits.
  auto port = parse_plain_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto v4 = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return SocketAddr(v4, *port);
}

Result<Address> Address::from_str(std::string_view text) {
  if (auto sa = parse_socket_addr(text)) return Address(*sa);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return Address(std::string(text), 80);
  std::string_view rest = text.substr(colon + 1);
  // Text after a second colon is dropped, so example.com:443:1 gives port 443.
  std::string_view port_text = rest.substr(0, rest.find(':'));
  auto port = parse_signed_port(port_text);
  if (!port) return fail(ErrorKind::Other, std::string(kInvalidAddress));
  return Address(std::string(text.substr(0, colon)), *port);
}

std::uint16_t Address::port() const { return is_socket() ? socket_addr().port() : domain().port; }

std::string Address::to_string() const {
  if (is_socket()) return tarvonic::to_string(socket_addr());
  return fmt::format("{}:{}", domain().host, domain().port);
}

bool Address::socks5_fits() const { return is_socket() || domain().host.size() <= 255; }

std::size_t Address::socks5_len() const {
  // One type byte, 4 or 16 address bytes and 2 port bytes.
  if (is_socket()) return socket_addr().address().is_v4() ? 7 : 19;
  // The 4 covers the type byte, the length byte and the port.
  return 4 + domain().host.size();
}

void Address::write_socks5(std::vector<std::uint8_t>& out) const {
  if (is_socket()) {
    const auto& ip = socket_addr().address();
    if (ip.is_v4()) {
      out.push_back(kSocks5AddrIpv4);
      auto bytes = ip.to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(kSocks5AddrIpv6);
      auto bytes = ip.to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else {
    const auto& host = domain().host;
    out.push_back(kSocks5AddrDomain);
    // The length has one byte, so a host of 256 would be announced as 0 and the reader would lose
    // its place.
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  std::uint16_t p = port();
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p & 0xff));
}

}  // namespace tarvonic
