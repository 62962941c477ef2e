/*
 * Reads endpoints by testing which alternative of a variant they hold, and gives link types and
 * interface lists their texts. The address functions for a whole endpoint go through `hostPort`
 * first and then test the host, so a service endpoint and a host of the other family both yield
 * none.
 */
#include "NetworkChangeNotifier/extensions.hpp"

namespace zyvra::network_change_notifier {

std::optional<NWEndpoint::HostPort> hostPort(const NWEndpoint& endpoint) {
  if (auto* hp = std::get_if<NWEndpoint::HostPort>(&endpoint.value)) return *hp;
  return std::nullopt;
}

std::optional<NWEndpoint::Service> service(const NWEndpoint& endpoint) {
  if (auto* s = std::get_if<NWEndpoint::Service>(&endpoint.value)) return *s;
  return std::nullopt;
}

std::optional<std::string> iPv4Addr(const NWEndpoint::Host& host) {
  if (auto* a = std::get_if<NWEndpoint::IPv4>(&host)) return network_kit::addressText(*a);
  return std::nullopt;
}

std::optional<std::string> iPv6Addr(const NWEndpoint::Host& host) {
  if (auto* a = std::get_if<NWEndpoint::IPv6>(&host)) return network_kit::addressText(*a);
  return std::nullopt;
}

std::optional<std::string> iPv4Address(const NWEndpoint& endpoint) {
  auto hp = hostPort(endpoint);
  return hp ? iPv4Addr(hp->host) : std::nullopt;
}

std::optional<std::string> iPv6Address(const NWEndpoint& endpoint) {
  auto hp = hostPort(endpoint);
  return hp ? iPv6Addr(hp->host) : std::nullopt;
}

std::string_view name(NWInterface::InterfaceType type) {
  switch (type) {
    case NWInterface::InterfaceType::wifi:
      return "wifi";
    case NWInterface::InterfaceType::cellular:
      return "cellular";
    case NWInterface::InterfaceType::wiredEthernet:
      return "wiredEthernet";
    case NWInterface::InterfaceType::loopback:
      return "loopback";
    case NWInterface::InterfaceType::other:
      return "other";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "other";
}

// Keeps the order of the input, and repeated names too.
std::vector<std::string> bsdNames(const std::vector<NWInterface>& interfaces) {
  std::vector<std::string> names;
  names.reserve(interfaces.size());
  for (const auto& i : interfaces) names.push_back(i.name);
  return names;
}

}  // namespace zyvra::network_change_notifier
