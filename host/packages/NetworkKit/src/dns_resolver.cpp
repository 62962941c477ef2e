#include "NetworkKit/dns_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <Dispatch/global_queue.hpp>
#include <algorithm>
#include <memory>

#include "NetworkKit/concurrent_map.hpp"

namespace zyvra::network_kit {

DNSResolutionError::DNSResolutionError(int errorCode, std::string address)
    : std::runtime_error(::gai_strerror(errorCode)),
      errorCode_(errorCode),
      address_(std::move(address)) {}

std::string DNSResolutionError::errorDescription() const { return ::gai_strerror(errorCode_); }

std::expected<IPAddress, int> DNSResolver::systemLookup(const std::string& name,
                                                        Endpoint::Port port) {
  addrinfo hints{};
  hints.ai_flags = AI_ALL;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (status != 0) {
    if (list) ::freeaddrinfo(list);
    return std::unexpected(status);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  std::optional<IPv6Address> lastIPv6;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (auto v4 = IPv4Address::fromAddrInfo(*entry)) return *v4;
    if (auto v6 = IPv6Address::fromAddrInfo(*entry)) lastIPv6 = *v6;
  }
  if (lastIPv6) return *lastIPv6;
  // A success without an address of either family: the resolver's own word for it.
  return std::unexpected(EAI_NODATA);
}

std::vector<std::optional<DNSResolution>> DNSResolver::resolveSync(
    const std::vector<std::optional<Endpoint>>& endpoints) {
  return resolveSync(endpoints, &DNSResolver::systemLookup);
}

std::vector<std::optional<DNSResolution>> DNSResolver::resolveSync(
    const std::vector<std::optional<Endpoint>>& endpoints, const NameLookup& lookup) {
  auto resolveOne =
      [&lookup](const std::optional<Endpoint>& endpoint) -> std::optional<DNSResolution> {
    if (!endpoint) return std::nullopt;
    auto name = endpoint->hostname();
    if (!name) return DNSResolution(*endpoint);
    auto address = lookup(*name, endpoint->port());
    if (!address) return DNSResolution(std::unexpect, address.error(), *name);
    Endpoint::Host host = std::visit([](const auto& a) -> Endpoint::Host { return a; }, *address);
    return DNSResolution(Endpoint(std::move(host), endpoint->port()));
  };
  bool anyName = std::any_of(endpoints.begin(), endpoints.end(),
                             [](const auto& e) { return e && !e->hasHostAsIPAddress(); });
  if (!anyName) {
    std::vector<std::optional<DNSResolution>> results;
    results.reserve(endpoints.size());
    for (const auto& endpoint : endpoints) results.push_back(resolveOne(endpoint));
    return results;
  }
  return concurrentMap(endpoints, resolveOne, dispatch::globalQueue());
}

std::optional<DNSServer> DNSServer::fromText(std::string_view text) {
  if (auto address = ipAddressFromText(text)) return DNSServer(*address);
  return std::nullopt;
}

bool operator==(const DNSServer& a, const DNSServer& b) {
  auto x = rawValue(a.address_);
  auto y = rawValue(b.address_);
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace zyvra::network_kit
