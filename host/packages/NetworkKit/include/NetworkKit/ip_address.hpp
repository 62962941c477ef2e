#pragma once

// IPv4 and IPv6 addresses: raw bytes in network order and an optional interface, read from and
// written as their usual texts with the interface after a "%".

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zyvra::network_kit {

class IPv4Address {
 public:
  static constexpr std::size_t kLength = 4;

  // Dotted decimal, optionally followed by "%" and an interface name.
  static std::optional<IPv4Address> fromText(std::string_view text);
  // Exactly four bytes.
  static std::optional<IPv4Address> fromBytes(std::span<const std::uint8_t> bytes,
                                              std::optional<std::string> interfaceName = {});
  // An AF_INET entry of getaddrinfo's list; the interface is never set.
  static std::optional<IPv4Address> fromAddrInfo(const addrinfo& entry);
  static IPv4Address fromInAddr(const in_addr& address);

  IPv4Address() = default;

  std::span<const std::uint8_t> rawValue() const { return bytes_; }
  in_addr inAddr() const;
  const std::optional<std::string>& interfaceName() const { return interfaceName_; }
  std::string text() const;

  bool isLoopback() const;
  bool isLinkLocal() const;
  bool isMulticast() const;
  // Addresses that stay on this host or its link; private ranges are not local.
  bool isLocalAddress() const;

  nlohmann::json encode() const;
  // Throws DecodingError: not a string, or "Invalid IPv4 representation".
  static IPv4Address decode(const nlohmann::json& value);

  friend bool operator==(const IPv4Address&, const IPv4Address&) = default;

 private:
  std::array<std::uint8_t, kLength> bytes_{};
  std::optional<std::string> interfaceName_;
};

class IPv6Address {
 public:
  static constexpr std::size_t kLength = 16;

  static std::optional<IPv6Address> fromText(std::string_view text);
  static std::optional<IPv6Address> fromBytes(std::span<const std::uint8_t> bytes,
                                              std::optional<std::string> interfaceName = {});
  // An AF_INET6 entry; its scope id is not read, so the interface is never set.
  static std::optional<IPv6Address> fromAddrInfo(const addrinfo& entry);
  static IPv6Address fromIn6Addr(const in6_addr& address,
                                 std::optional<std::string> interfaceName = {});

  IPv6Address() = default;

  std::span<const std::uint8_t> rawValue() const { return bytes_; }
  in6_addr in6Addr() const;
  const std::optional<std::string>& interfaceName() const { return interfaceName_; }
  // The compressed form; "%" and the interface when there is one.
  std::string text() const;

  bool isLoopback() const;
  bool isLinkLocal() const;
  bool isUniqueLocal() const;
  bool isMulticast() const;
  bool isLocalAddress() const;

  nlohmann::json encode() const;
  // Throws DecodingError: not a string, or "Invalid IPv6 representation".
  static IPv6Address decode(const nlohmann::json& value);

  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;

 private:
  std::array<std::uint8_t, kLength> bytes_{};
  std::optional<std::string> interfaceName_;
};

// An address of either family.
using IPAddress = std::variant<IPv4Address, IPv6Address>;

inline bool isIPv4(const IPAddress& address) {
  return std::holds_alternative<IPv4Address>(address);
}
inline bool isIPv6(const IPAddress& address) {
  return std::holds_alternative<IPv6Address>(address);
}
std::span<const std::uint8_t> rawValue(const IPAddress& address);
std::string addressText(const IPAddress& address);
// IPv4 first, then IPv6; none for anything else.
std::optional<IPAddress> ipAddressFromText(std::string_view text);
// Four bytes make an IPv4 address, sixteen an IPv6 one.
std::optional<IPAddress> ipAddressFromBytes(std::span<const std::uint8_t> bytes);

}  // namespace zyvra::network_kit
