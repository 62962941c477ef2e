#pragma once

// An IP network in CIDR notation: an address as written and a prefix length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "NetworkKit/ip_address.hpp"

namespace zyvra::network_kit {

class IPAddressRange {
 public:
  // "address" or "address/prefix"; a prefix above the family's maximum is lowered to it.
  static std::optional<IPAddressRange> fromText(std::string_view text);

  const IPAddress& address() const { return address_; }
  std::uint8_t networkPrefixLength() const { return prefixLength_; }
  std::string stringRepresentation() const;

  IPAddress subnetMask() const;
  IPAddress maskedAddress() const;
  bool contains(const IPAddress& address) const;
  bool contains(std::string_view text) const;

  nlohmann::json encode() const { return stringRepresentation(); }
  // Throws DecodingError: not a string, or "Invalid IPAddressRange representation".
  static IPAddressRange decode(const nlohmann::json& value);

  // By raw address bytes and prefix length; an interface takes no part.
  friend bool operator==(const IPAddressRange& a, const IPAddressRange& b);

 private:
  IPAddressRange(IPAddress address, std::uint8_t prefixLength)
      : address_(std::move(address)), prefixLength_(prefixLength) {}

  IPAddress address_;
  std::uint8_t prefixLength_;
};

}  // namespace zyvra::network_kit

template <>
struct std::hash<zyvra::network_kit::IPAddressRange> {
  std::size_t operator()(const zyvra::network_kit::IPAddressRange& range) const noexcept;
};
