#pragma once

// Points the DNS servers of every active network service at the tunnel while it is up, and puts
// back what they had. Everything it knows between calls is in the backup file: one compact JSON
// object from service name to its servers text ("" for none of its own).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns_settings.hpp"
#include "system_dns_settings.hpp"

namespace zyvra::daemon {

class DNSManager {
 public:
  // The backup file is PathUtil's; the settings default to the machine's.
  explicit DNSManager(std::shared_ptr<DnsSettings> settings = makeSystemDnsSettings());

  // The active services; none when they cannot be read.
  std::optional<std::vector<std::string>> allNetworkNames();

  // Saves every active service's servers, then points each at `address` ("" clears them).
  // False when the services cannot be read or one of them was not taken over.
  bool takeOverDNS(const std::string& address);
  // Puts back what the backup holds for the services active now that still point at the tunnel
  // alone (the settings leave the others alone), then clears every service still pointing at
  // the tunnel.
  void restoreDNS();

 private:
  std::shared_ptr<DnsSettings> settings_;
};

// A list as the log shows it: ["Wi-Fi", "Thunderbolt Bridge"], each name quoted as JSON text.
std::string nameListText(const std::vector<std::string>& names);

}  // namespace zyvra::daemon
