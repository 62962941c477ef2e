/*
 * Splits CIDR text at the first slash and checks the prefix by hand before Asio parses the
 * address, with nullopt for every failure.
 */
#include "dravik/net/ip_net.hpp"

#include <boost/system/error_code.hpp>

namespace tarvonic::net {

std::optional<Ipv4Net> parse_ipv4_net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Two digits cap the value at 99, so it cannot overflow: "/08" gives 8, "/033" fails.
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > 32) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v4(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  return Ipv4Net{addr, static_cast<std::uint8_t>(prefix)};
}

}  // namespace tarvonic::net
