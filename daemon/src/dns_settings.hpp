#pragma once

// The DNS servers of the machine's network services, as the DNS takeover reads and sets them.
// A service is whatever the backend calls one: the resolver file, or a network link.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::daemon {

// The tunnel's DNS address: a set to exactly this one address is a takeover.
inline constexpr std::string_view kTunnelDnsAddress = "6.6.6.6";

class DnsSettings {
 public:
  virtual ~DnsSettings() = default;

  // The services whose servers the takeover changes; none when they cannot be read.
  virtual std::optional<std::vector<std::string>> activeServices() = 0;
  // None when the service gives no usable answer, "" when it has no servers of its own, else
  // the addresses joined by one blank.
  virtual std::optional<std::string> servers(const std::string& service) = 0;
  // An empty list clears the service's own servers. Any set other than a takeover undoes only
  // the takeover's own change: a service that no longer holds the tunnel's address alone has
  // been changed by someone else since, and is left alone. False when the set failed.
  virtual bool setServers(const std::string& service, const std::vector<std::string>& servers) = 0;
};

// True for a list that is the tunnel's address alone.
bool isTakeover(const std::vector<std::string>& servers);

}  // namespace zyvra::daemon
