#pragma once

// The system's Wi-Fi client: the network name that the kernel's nl80211 interface reports for
// a station (client-mode) link. Machines without Wi-Fi, or without nl80211, answer none.

#include <optional>
#include <string>

namespace zyvra::network_kit {

// Of the first station link.
std::optional<std::string> currentWifiNetworkName();
// Of the station link `interfaceName`.
std::optional<std::string> wifiNetworkName(const std::string& interfaceName);

}  // namespace zyvra::network_kit
