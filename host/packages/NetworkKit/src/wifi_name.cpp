#include "NetworkKit/wifi_name.hpp"

namespace zyvra::network_kit {

std::optional<std::string> currentWifiNetworkName() { return std::nullopt; }

std::optional<std::string> wifiNetworkName(const std::string&) { return std::nullopt; }

}  // namespace zyvra::network_kit
