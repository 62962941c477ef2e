#pragma once

// Small additions to the network types: endpoint accessors, link type names and the
// reachability tests.

#include <NetworkKit/nw_endpoint.hpp>
#include <NetworkKit/nw_path.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::network_change_notifier {

using network_kit::NWEndpoint;
using network_kit::NWInterface;

std::optional<NWEndpoint::HostPort> hostPort(const NWEndpoint& endpoint);
std::optional<NWEndpoint::Service> service(const NWEndpoint& endpoint);
// The address text of a host-and-port endpoint whose host is an address of that family.
std::optional<std::string> iPv4Address(const NWEndpoint& endpoint);
std::optional<std::string> iPv6Address(const NWEndpoint& endpoint);
std::optional<std::string> iPv4Addr(const NWEndpoint::Host& host);
std::optional<std::string> iPv6Addr(const NWEndpoint::Host& host);

// "wifi", "cellular", "wiredEthernet", "loopback" or "other".
std::string_view name(NWInterface::InterfaceType type);
std::vector<std::string> bsdNames(const std::vector<NWInterface>& interfaces);

// Flags of a reachability answer.
struct ReachabilityFlags {
  static constexpr std::uint32_t reachable = 2;
  static constexpr std::uint32_t connectionRequired = 4;
  static constexpr std::uint32_t connectionOnTraffic = 8;
  static constexpr std::uint32_t interventionRequired = 16;
  static constexpr std::uint32_t connectionOnDemand = 32;

  std::uint32_t rawValue = 0;

  bool isReachable() const { return (rawValue & reachable) != 0; }
  bool isConnectionRequired() const { return (rawValue & connectionRequired) != 0; }
  bool canConnectAutomatically() const {
    return (rawValue & (connectionOnTraffic | connectionOnDemand)) != 0;
  }
  bool canConnectWithoutUserInteraction() const {
    return canConnectAutomatically() && (rawValue & interventionRequired) == 0;
  }
  bool isActuallyReachable() const {
    return isReachable() && (!isConnectionRequired() || canConnectWithoutUserInteraction());
  }
  // This machine has no cellular reachability answer.
  bool isCellular() const { return false; }
};

}  // namespace zyvra::network_change_notifier
