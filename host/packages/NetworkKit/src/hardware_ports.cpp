#include "NetworkKit/hardware_ports.hpp"

namespace zyvra::network_kit {

std::vector<HardwarePort> hardwarePorts(const std::filesystem::path& root) {
  std::vector<HardwarePort> ports;
  for (const auto& link : sysNetLinks(root)) {
    if (!link.hasEthernetAddress()) continue;
    std::string_view kind = link.wireless ? kPortKindIEEE80211
                            : link.bridge ? kPortKindBridge
                                          : kPortKindEthernet;
    ports.push_back({link.name, link.name, *link.address, std::string(kind)});
  }
  return ports;
}

}  // namespace zyvra::network_kit
