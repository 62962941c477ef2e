#pragma once

// A network endpoint: a host and port, or a named service.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zyvra::network_kit {

struct NWEndpoint {
  struct IPv4 {
    in_addr address{};
  };
  struct IPv6 {
    in6_addr address{};
    std::optional<std::string> interfaceName;  // the scope of a link-local address
  };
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
std::string addressText(const NWEndpoint::IPv4& address);
std::string addressText(const NWEndpoint::IPv6& address);

}  // namespace zyvra::network_kit
