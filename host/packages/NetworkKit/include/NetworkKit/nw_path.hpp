#pragma once

// The network path as the host packages see it: which links are up, which carry the default
// route, and what kind of link each is. Link the `NetworkKit` target.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::network_kit {

// One link of a path.
struct NWInterface {
  enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };

  std::string name;
  InterfaceType type = InterfaceType::other;
  int index = 0;

  friend bool operator==(const NWInterface&, const NWInterface&) = default;
};

struct NWPath {
  enum class Status { satisfied, unsatisfied, requiresConnection };

  Status status = Status::unsatisfied;
  // Links that can carry traffic: those with a default route first, lowest metric first.
  std::vector<NWInterface> availableInterfaces;
  // Types of the links that carry a default route.
  std::vector<NWInterface::InterfaceType> usedTypes;

  bool usesInterfaceType(NWInterface::InterfaceType type) const {
    return std::find(usedTypes.begin(), usedTypes.end(), type) != usedTypes.end();
  }

  friend bool operator==(const NWPath&, const NWPath&) = default;
};

}  // namespace zyvra::network_kit
