/*
 * Formats endpoint addresses as numeric text with inet_ntop, adding the interface name to IPv6
 * ones that have it.
 */
#include "NetworkKit/nw_endpoint.hpp"

#include <arpa/inet.h>

namespace zyvra::network_kit {

std::string addressText(const NWEndpoint::IPv4& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.address, text, sizeof text);
  return text;
}

std::string addressText(const NWEndpoint::IPv6& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address.address, text, sizeof text);
  std::string result = text;
  // The scope follows the address, as in "fe80::1%eth0".
  if (address.interfaceName) result += "%" + *address.interfaceName;
  return result;
}

}  // namespace zyvra::network_kit
