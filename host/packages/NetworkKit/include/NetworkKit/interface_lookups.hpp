#pragma once

// Lookups of one interface by name: its addresses (getifaddrs) and its gateways (a route dump).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::network_kit {

// Numeric address texts of one interface, in getifaddrs order. An IPv6 text with a scope
// carries it ("fe80::1%eth0").
struct InterfaceAddressTexts {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// None only when getifaddrs fails; an interface without addresses gives empty lists.
std::optional<InterfaceAddressTexts> interfaceAddressTexts(std::string_view name);

// The gateway of the first route of `name` that has one of `family` (AF_INET or AF_INET6), in
// the kernel's dump order; none without such a route or when the dump fails.
std::optional<std::string> interfaceGateway(std::string_view name, int family);

}  // namespace zyvra::network_kit
