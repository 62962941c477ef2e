#pragma once

// Dumps of the kernel's link and route tables over rtnetlink (libmnl): what the path monitor
// and the gateway lookup read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zyvra::network_kit {

struct LinkRecord {
  int index = 0;
  std::string name;
  unsigned flags = 0;             // IFF_*
  unsigned short arpType = 0;     // ARPHRD_*
  std::size_t addressLength = 0;  // bytes of the link-layer address
  std::string kind;               // the driver kind ("veth", "tun", "wireguard"), may be empty

  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// Where a route sends traffic: its output link and, when it has one, the next router.
struct NextHop {
  int oif = 0;
  int gatewayFamily = 0;  // AF_INET, AF_INET6, or 0 without a gateway
  std::optional<std::string> gateway;

  friend bool operator==(const NextHop&, const NextHop&) = default;
};

struct RouteRecord {
  int family = 0;
  unsigned table = 0;
  unsigned char type = 0;  // RTN_*
  unsigned char dstLength = 0;
  std::uint32_t priority = 0;  // the metric
  std::vector<NextHop> hops;   // one, or those of a multipath route

  bool isDefault() const;
  friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

// How long a dump may take, and a descriptor whose readability aborts it (-1: none).
struct DumpLimits {
  std::chrono::milliseconds timeout{2000};
  int cancelFd = -1;
};

std::expected<std::vector<LinkRecord>, std::string> dumpLinks(DumpLimits limits = {});
// AF_INET, AF_INET6 or AF_UNSPEC for both.
std::expected<std::vector<RouteRecord>, std::string> dumpRoutes(int family, DumpLimits limits = {});

}  // namespace zyvra::network_kit
