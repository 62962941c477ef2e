#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace tarvonic::router {

inline constexpr std::string_view kInvalidIpNet = "invalid IP address syntax";

// An IPv4 or IPv6 network as written; only the first `prefix` bits of `addr` count.
struct IpNet {
  boost::asio::ip::address addr;
  std::uint8_t prefix = 0;

  // Whether `ip` is of this network's family and shares its first `prefix` bits.
  bool contains(const boost::asio::ip::address& ip) const;
};

// CIDR notation with a required prefix length (0-32 or 0-128); fails with
// "invalid IP address syntax".
Result<IpNet> parse_ip_net(std::string_view text);

}  // namespace tarvonic::router
