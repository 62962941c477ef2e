#include "router/ip_net.hpp"

#include <boost/system/error_code.hpp>
#include <span>
#include <string>

#include "dravik/net/ip_net.hpp"

namespace tarvonic::router {

namespace {

bool same_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                 unsigned prefix) {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (const unsigned rest = prefix % 8; rest != 0) {
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((a[whole] & mask) != (b[whole] & mask)) return false;
  }
  return true;
}

std::optional<IpNet> parse_ipv6_net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, slash);
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || host.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > 128) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v6(std::string(host), ec);
  if (ec) return std::nullopt;
  return IpNet{addr, static_cast<std::uint8_t>(prefix)};
}

}  // namespace

bool IpNet::contains(const boost::asio::ip::address& ip) const {
  if (addr.is_v4() != ip.is_v4()) return false;
  if (addr.is_v4()) {
    return same_prefix(addr.to_v4().to_bytes(), ip.to_v4().to_bytes(), prefix);
  }
  return same_prefix(addr.to_v6().to_bytes(), ip.to_v6().to_bytes(), prefix);
}

Result<IpNet> parse_ip_net(std::string_view text) {
  if (auto v4 = net::parse_ipv4_net(text)) return IpNet{v4->addr, v4->prefix};
  if (auto v6 = parse_ipv6_net(text)) return *v6;
  return fail(ErrorKind::InvalidInput, std::string(kInvalidIpNet));
}

}  // namespace tarvonic::router
