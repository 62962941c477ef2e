#pragma once

// The name of the Wi-Fi network a link is joined to. This is the seam the Wi-Fi lookup
// serves; until it is there every answer is absent.

#include <optional>
#include <string>

namespace zyvra::network_kit {

// Of the default Wi-Fi link.
std::optional<std::string> currentWifiNetworkName();
std::optional<std::string> wifiNetworkName(const std::string& interfaceName);

}  // namespace zyvra::network_kit
