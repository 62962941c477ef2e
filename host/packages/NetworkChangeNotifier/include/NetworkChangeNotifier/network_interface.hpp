#pragma once

// The machine's current network attachment as one value. Link the `NetworkChangeNotifier`
// target.

#include <NetworkKit/nw_path.hpp>
#include <NetworkKit/sys_class_net.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::network_change_notifier {

double secondsSince1970();

struct NetworkInterface {
  struct IPEndpoint {
    std::optional<std::string> iPv4Address;
    std::optional<std::string> iPv6Address;

    friend bool operator==(const IPEndpoint&, const IPEndpoint&) = default;
  };

  enum class InterfaceType { wifi, cellular, wiredEthernet, bluetooth, loopback, other };

  // What a value from a path is made with: the lookups of one interface and the clock of its
  // timestamp. `system()` asks this machine.
  struct Lookups {
    std::function<std::optional<IPEndpoint>(const std::optional<std::string>&)> ipAddress;
    std::function<std::optional<IPEndpoint>(const std::optional<std::string>&)> gateway;
    std::function<double()> now;

    static Lookups system();
  };

  std::string bsdName;
  std::optional<std::string> displayName;
  std::optional<std::string> hardMAC;
  std::optional<IPEndpoint> address;
  std::optional<IPEndpoint> gateway;
  std::optional<std::string> kind;
  InterfaceType type = InterfaceType::other;
  double timestamp = secondsSince1970();

  // Equal on `bsdName` and `address` only.
  friend bool operator==(const NetworkInterface& a, const NetworkInterface& b) {
    return a.bsdName == b.bsdName && a.address == b.address;
  }

  // The interface a path goes out by: the first used link that is not `other`, else the first
  // available one that is not; none when the path is unsatisfied or has neither.
  static std::optional<NetworkInterface> fromPath(const network_kit::NWPath& path,
                                                  const Lookups& lookups = Lookups::system());

  // The keyed form: absent optionals are left out.
  nlohmann::ordered_json encode() const;
  // Needs "bsdName", "type" (one of the six raw values) and "timestamp"; other keys are
  // ignored. The error names the key at fault.
  static std::expected<NetworkInterface, std::string> decode(const nlohmann::json& json);
  // The keyed form as a map; none when it is not one.
  std::optional<nlohmann::ordered_json> descriptionMap() const;

  std::optional<std::string> wifiSSID() const;

  // The first IPv4 and IPv6 texts of the interface; none for an absent or empty name, or when
  // the address list cannot be read.
  static std::optional<IPEndpoint> getIPAddress(const std::optional<std::string>& bsdName);
  // The interface's gateway of each family; none for an absent or empty name.
  static std::optional<IPEndpoint> getGateway(const std::optional<std::string>& bsdName);
  static std::optional<std::string> currentWifiSSID();
  static std::optional<std::string> wifiSSID(const std::string& bsdName);

  // Every hardware port with its addresses and gateways, read afresh.
  static std::vector<NetworkInterface> all(
      const std::filesystem::path& sysClassNet = network_kit::kSysClassNet);
  // The display name and hardware address of the port named `bsdName` in `all()`.
  static std::optional<std::string> displayNameWith(
      const std::string& bsdName,
      const std::filesystem::path& sysClassNet = network_kit::kSysClassNet);
  static std::optional<std::string> hardMACWith(
      const std::string& bsdName,
      const std::filesystem::path& sysClassNet = network_kit::kSysClassNet);
};

std::string_view rawValue(NetworkInterface::InterfaceType type);
std::optional<NetworkInterface::InterfaceType> interfaceTypeFromRawValue(std::string_view raw);
// From a port kind text: Ethernet, IEEE80211 and WWAN (as Wi-Fi), Bluetooth; anything else,
// and no text, is `other`.
NetworkInterface::InterfaceType interfaceTypeFromKind(const std::optional<std::string>& kind);
NetworkInterface::InterfaceType interfaceTypeFromPath(network_kit::NWInterface::InterfaceType type);

}  // namespace zyvra::network_change_notifier
