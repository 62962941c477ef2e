#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NetworkKit/nw_path.hpp"
#include "NetworkKit/rtnetlink.hpp"

namespace zyvra::network_kit {

// What decides a link's type: its rtnetlink record and two facts from sysfs.
struct LinkFacts {
  LinkRecord link;
  bool wireless = false;
  std::optional<std::string> devType;
};

NWInterface::InterfaceType classifyLink(const LinkFacts& facts);

// The path of these links and routes: satisfied when an up, non-loopback link carries a
// default route.
NWPath buildPath(const std::vector<LinkFacts>& links, const std::vector<RouteRecord>& routes);

}  // namespace zyvra::network_kit
