#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvonic::net {

// An IPv4 network as written: the address keeps any bits below the prefix.
struct Ipv4Net {
  boost::asio::ip::address_v4 addr;
  std::uint8_t prefix = 0;

  bool operator==(const Ipv4Net&) const = default;
};

// Whole text in CIDR notation: dotted-decimal address, "/", one or two digits no greater than 32.
std::optional<Ipv4Net> parse_ipv4_net(std::string_view text);

}  // namespace tarvonic::net
