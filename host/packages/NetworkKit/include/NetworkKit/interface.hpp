#pragma once

// The machine's interface addresses, one record per address (getifaddrs), with the interface's
// flags and hardware address; and its hardware ports.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NetworkKit/uuid.hpp"

namespace zyvra::network_kit {

inline constexpr std::string_view version = "0.0.9";

// One hardware port: what the application shows of a link that has a MAC.
struct NetworkInterface {
  std::string hardwarePortName;
  std::string bsdName;
  std::string ethernetAddress;
  std::string interfaceType;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

class Interface {
 public:
  enum class Family { ipv4 = 0, ipv6 = 1, ethernet = 2, other = 3 };
  using Filter = std::function<bool(const std::string& name, Family family)>;

  // None outside 0 to 3.
  static std::optional<Family> familyFromRawValue(std::int64_t value);
  static std::string_view toString(Family family);

  Interface(std::string name, Family family, std::optional<std::string> hardwareAddress,
            std::optional<std::string> address, std::optional<std::string> netmask, bool running,
            bool up, bool loopback, bool multicastSupported,
            std::optional<std::string> broadcastAddress);

  // Every IPv4 and IPv6 address, in getifaddrs order.
  static std::vector<Interface> allInterfaces();
  // The addresses of any family (link records as `ethernet`) that `filter` keeps.
  static std::vector<Interface> interfaces(const Filter& filter);
  // Names of the kept addresses, each once, none empty, in no fixed order.
  static std::vector<std::string> interfaceNameList(const Filter& filter);
  // The hardware ports, from the same /sys/class/net walk as the network watcher's.
  static std::vector<NetworkInterface> allNetworkInterfaceInfo();

  UUID id;

  const std::string& name() const { return name_; }
  Family family() const { return family_; }
  const std::optional<std::string>& hardwareAddress() const { return hardwareAddress_; }
  const std::optional<std::string>& address() const { return address_; }
  const std::optional<std::string>& netmask() const { return netmask_; }
  const std::optional<std::string>& broadcastAddress() const { return broadcastAddress_; }
  bool isRunning() const { return running_; }
  bool isUp() const { return up_; }
  bool isLoopback() const { return loopback_; }
  bool supportsMulticast() const { return multicastSupported_; }

  // The address as 4 or 16 bytes; none for a link record or an unreadable text.
  std::optional<std::vector<std::uint8_t>> addressBytes() const;
  const std::string& description() const { return name_; }
  std::string debugDescription() const;

  nlohmann::ordered_json encode() const;
  // Throws DecodingError.
  static Interface decode(const nlohmann::json& value);

  // Everything but `id` and `broadcastAddress`.
  friend bool operator==(const Interface& a, const Interface& b);

 private:
  std::string name_;
  Family family_;
  std::optional<std::string> hardwareAddress_;
  std::optional<std::string> address_;
  std::optional<std::string> netmask_;
  std::optional<std::string> broadcastAddress_;
  bool running_;
  bool up_;
  bool loopback_;
  bool multicastSupported_;
};

// The MAC text of an Ethernet-type link (SIOCGIFHWADDR); none for any other link.
std::optional<std::string> hardwareAddressOf(const std::string& name);

}  // namespace zyvra::network_kit
