#pragma once

// The machine's hardware ports: links with an Ethernet-type address, each with the kind text
// the network configuration uses for it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "NetworkKit/sys_class_net.hpp"

namespace zyvra::network_kit {

inline constexpr std::string_view kPortKindEthernet = "Ethernet";
inline constexpr std::string_view kPortKindIEEE80211 = "IEEE80211";
inline constexpr std::string_view kPortKindBridge = "Bridge";
inline constexpr std::string_view kPortKindWWAN = "WWAN";
inline constexpr std::string_view kPortKindBluetooth = "Bluetooth";

struct HardwarePort {
  std::string bsdName;
  std::string displayName;      // the link's name: Linux has no other
  std::string hardwareAddress;  // the MAC text
  std::string kind;             // one of the texts above

  friend bool operator==(const HardwarePort&, const HardwarePort&) = default;
};

// The ports under `root` by interface index; links without an Ethernet-type address are
// left out.
std::vector<HardwarePort> hardwarePorts(const std::filesystem::path& root = kSysClassNet);

}  // namespace zyvra::network_kit
