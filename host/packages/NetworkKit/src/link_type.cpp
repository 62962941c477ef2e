/*
 * Turns link and route records into an NWPath, working only on its arguments. buildPath finds the
 * best default-route metric of each output link, classifies the links with classifyLink, drops
 * loopback and inactive ones, and sorts the rest by preference. The sorted list then gives the
 * available interfaces, the used types and the status.
 */
#include "NetworkKit/link_type.hpp"

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string_view>

namespace zyvra::network_kit {

namespace {

using Type = NWInterface::InterfaceType;

// Drivers whose links carry no Ethernet, whatever address they show (a tap has one).
constexpr std::array<std::string_view, 3> kTunnelKinds = {"tun", "ppp", "wireguard"};

// IFF_UP is the administrative state and IFF_RUNNING the operational one; an enabled port with no
// cable has only the first.
bool isUp(const LinkRecord& link) {
  return (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0;
}

}  // namespace

Type classifyLink(const LinkFacts& facts) {
  const auto& link = facts.link;
  if ((link.flags & IFF_LOOPBACK) != 0 || link.arpType == ARPHRD_LOOPBACK) return Type::loopback;
  if (std::find(kTunnelKinds.begin(), kTunnelKinds.end(), link.kind) != kTunnelKinds.end()) {
    return Type::other;
  }
  // Before the address test: most modems are raw IP and have no link-layer address.
  if (facts.devType == "wwan") return Type::cellular;
  if (link.arpType != ARPHRD_ETHER || link.addressLength != 6) return Type::other;
  if (facts.wireless) return Type::wifi;
  return Type::wiredEthernet;
}

NWPath buildPath(const std::vector<LinkFacts>& links, const std::vector<RouteRecord>& routes) {
  // The lowest metric of a default route per output link.
  std::map<int, std::uint32_t> defaultMetric;
  for (const auto& route : routes) {
    if (!route.isDefault()) continue;
    for (const auto& hop : route.hops) {
      // Every hop of a multipath default route counts for its own link; index 0 names no link.
      if (hop.oif == 0) continue;
      auto [it, added] = defaultMetric.emplace(hop.oif, route.priority);
      // emplace leaves an existing entry alone, so the lower value is put in here: metrics 600 and
      // 100 on one link leave 100.
      if (!added) it->second = std::min(it->second, route.priority);
    }
  }

  struct Candidate {
    NWInterface interface;
    std::optional<std::uint32_t> metric;
  };
  std::vector<Candidate> candidates;
  for (const auto& facts : links) {
    Type type = classifyLink(facts);
    if (type == Type::loopback || !isUp(facts.link)) continue;
    auto found = defaultMetric.find(facts.link.index);
    std::optional<std::uint32_t> metric;
    if (found != defaultMetric.end()) metric = found->second;
    candidates.push_back({{facts.link.name, type, facts.link.index}, metric});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     // Links with a default route come first, then lower metrics, then lower
                     // indexes. Past this test both metrics are set or both are empty, so the next
                     // line dereferences them only when both hold a value.
                     if (a.metric.has_value() != b.metric.has_value()) return a.metric.has_value();
                     if (a.metric != b.metric) return *a.metric < *b.metric;
                     return a.interface.index < b.interface.index;
                   });

  NWPath path;
  for (const auto& candidate : candidates) {
    path.availableInterfaces.push_back(candidate.interface);
    // Links without a default route stay available but add no used type. Each type is added once,
    // at its best position: Ethernet at 100 and two Wi-Fi links at 600 give wiredEthernet, wifi.
    if (candidate.metric && !path.usesInterfaceType(candidate.interface.type)) {
      path.usedTypes.push_back(candidate.interface.type);
    }
  }
  path.status = path.usedTypes.empty() ? NWPath::Status::unsatisfied : NWPath::Status::satisfied;
  return path;
}

}  // namespace zyvra::network_kit
