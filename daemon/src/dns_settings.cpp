/*
 * Matches exactly: an empty list or a second address fails.
 */
#include "dns_settings.hpp"

namespace zyvra::daemon {

bool isTakeover(const std::vector<std::string>& servers) {
  return servers.size() == 1 && servers.front() == kTunnelDnsAddress;
}

}  // namespace zyvra::daemon
