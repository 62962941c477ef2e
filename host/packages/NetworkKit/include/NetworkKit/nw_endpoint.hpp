#pragma once

// A network endpoint: a host and port, or a named service.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "NetworkKit/ip_address.hpp"

namespace zyvra::network_kit {

struct NWEndpoint {
  using IPv4 = IPv4Address;
  // Its interface is the scope of a link-local address.
  using IPv6 = IPv6Address;
  // A host by name or by address.
  using Host = std::variant<std::string, IPv4, IPv6>;

  struct HostPort {
    Host host;
    std::uint16_t port = 0;
  };
  struct Service {
    std::string name;
    std::string type;
    std::string domain;
    std::optional<std::string> interfaceName;
  };
  struct UnixPath {
    std::string path;
  };

  std::variant<HostPort, Service, UnixPath> value;
};

// Addresses as their usual texts; an IPv6 scope follows a "%".
inline std::string addressText(const IPv4Address& address) { return address.text(); }
inline std::string addressText(const IPv6Address& address) { return address.text(); }

}  // namespace zyvra::network_kit
