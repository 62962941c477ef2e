#pragma once

// A service on the network: a host (a name or an address) and a port, with one text form
// ("name:53", "192.0.2.1:53", "[2001:db8::1]:53") in which it is also coded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "NetworkKit/nw_endpoint.hpp"

namespace zyvra::network_kit {

class Endpoint {
 public:
  using Host = NWEndpoint::Host;
  using Port = std::uint16_t;

  Endpoint(Host host, Port port) : host_(std::move(host)), port_(port) {}

  // None for a rejected text; never throws.
  static std::optional<Endpoint> fromText(std::string_view text);

  const Host& host() const { return host_; }
  Port port() const { return port_; }
  bool hasHostAsIPAddress() const;
  // The name of a name host; none for an address.
  std::optional<std::string> hostname() const;
  std::string stringRepresentation() const;

  nlohmann::json encode() const { return stringRepresentation(); }
  // Throws DecodingError: not a string, or "Invalid Endpoint representation".
  static Endpoint decode(const nlohmann::json& value);

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  Host host_;
  Port port_;
};

// A port as decimal 0 to 65535; service names are not known.
std::optional<Endpoint::Port> portFromText(std::string_view text);
// An IPv4 host for an IPv4 text, an IPv6 host for an IPv6 text, a name otherwise.
Endpoint::Host hostFromText(std::string_view text);

}  // namespace zyvra::network_kit

template <>
struct std::hash<zyvra::network_kit::Endpoint> {
  std::size_t operator()(const zyvra::network_kit::Endpoint& endpoint) const noexcept;
};
