#pragma once

// The kinds of the current network connections, read from the links in sysfs.

#include <filesystem>
#include <string>
#include <vector>

namespace appcore::tools::analytics {

// The up, non-loopback links under `sysClassNet` in index order, each kind once: "wifi"
// (wireless), "vpn" (tun or wireguard), "ethernet" (other Ethernet), "other"; {"none"} when no
// link is up.
std::vector<std::string> connectivityNameList(
    const std::filesystem::path& sysClassNet = "/sys/class/net");
// The list joined with "," ("wifi,vpn").
std::string connectivityNames(const std::filesystem::path& sysClassNet = "/sys/class/net");

}  // namespace appcore::tools::analytics
