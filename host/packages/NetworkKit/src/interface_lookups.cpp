#include "NetworkKit/interface_lookups.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "NetworkKit/rtnetlink.hpp"
#include "numeric_host.hpp"

namespace zyvra::network_kit {

namespace detail {

std::optional<std::string> numericHost(const sockaddr* address) {
  socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Room for any host text getnameinfo may give.
  char host[2049] = {};
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

}  // namespace detail

std::optional<InterfaceAddressTexts> interfaceAddressTexts(std::string_view name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    if (list) ::freeifaddrs(list);
    return std::nullopt;
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  InterfaceAddressTexts texts;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name || name != entry->ifa_name) continue;
    int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      texts.ipv4.push_back(detail::numericHost(entry->ifa_addr).value_or(""));
    } else if (family == AF_INET6) {
      texts.ipv6.push_back(detail::numericHost(entry->ifa_addr).value_or(""));
    }
  }
  return texts;
}

std::optional<std::string> interfaceGateway(std::string_view name, int family) {
  if (name.empty() || (family != AF_INET && family != AF_INET6)) return std::nullopt;
  unsigned index = ::if_nametoindex(std::string(name).c_str());
  if (index == 0) return std::nullopt;
  auto routes = dumpRoutes(family);
  if (!routes) return std::nullopt;
  for (const auto& route : *routes) {
    for (const auto& hop : route.hops) {
      if (hop.oif == static_cast<int>(index) && hop.gatewayFamily == family && hop.gateway) {
        return hop.gateway;
      }
    }
  }
  return std::nullopt;
}

}  // namespace zyvra::network_kit
