#include "router/ip_net.hpp"

#include <boost/system/error_code.hpp>
#include <optional>
#include <span>
#include <string>

namespace tarvonic::router {

namespace {

bool same_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                 unsigned prefix) {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  // For /20, two whole bytes are compared and rest is 4, so the mask is 0xf0: third bytes 16 and
  // 31 agree, 16 and 32 do not. At /32 rest is 0, and skipping this step avoids reading a fifth
  // byte.
  if (const unsigned rest = prefix % 8; rest != 0) {
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((a[whole] & mask) != (b[whole] & mask)) return false;
  }
  return true;
}

// One to three decimal digits, at most `max`.
std::optional<std::uint8_t> parse_prefix(std::string_view digits, unsigned max) {
  // Three digits keep value at 999 or below, so it cannot overflow. Leading zeros pass: "024"
  // gives 24.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<IpNet> parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, slash));
  // A scope belongs to an interface, not to a network.
  if (host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // A second slash ends up in the digits and is rejected there.
  const auto prefix = parse_prefix(text.substr(slash + 1), addr.is_v4() ? 32 : 128);
  if (!prefix) return std::nullopt;
  return IpNet{addr, *prefix};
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
  if (auto net = parse(text)) return *net;
  return fail(ErrorKind::InvalidInput, std::string(kInvalidIpNet));
}

}  // namespace tarvonic::router
