#pragma once

// The walk of /sys/class/net: what the kernel tells of each link there. The root is a
// parameter so that a test can lay out a tree of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zyvra::network_kit {

inline const std::filesystem::path kSysClassNet = "/sys/class/net";

struct SysNetLink {
  std::string name;
  int index = 0;                       // "ifindex"
  int arpType = -1;                    // "type" (ARPHRD_*), -1 when unreadable
  std::optional<std::string> address;  // "address", as the kernel writes it
  unsigned flags = 0;                  // "flags" (IFF_*)
  bool wireless = false;               // has "phy80211"
  bool bridge = false;                 // has "bridge"
  std::optional<std::string> devType;  // DEVTYPE of "uevent"

  // An Ethernet-type link with a six-byte address ("aa:bb:cc:dd:ee:ff").
  bool hasEthernetAddress() const;
};

// Every link under `root`, by interface index.
std::vector<SysNetLink> sysNetLinks(const std::filesystem::path& root = kSysClassNet);
// One link; none when `root` has no such entry.
std::optional<SysNetLink> sysNetLink(const std::string& name,
                                     const std::filesystem::path& root = kSysClassNet);

}  // namespace zyvra::network_kit
