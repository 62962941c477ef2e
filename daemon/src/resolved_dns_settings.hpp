#pragma once

// DNS settings of systemd-resolved: each network link that is up, loopback aside, is a service,
// read and set through resolvectl.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns_settings.hpp"
#include "tool_runner.hpp"

namespace zyvra::daemon {

class ResolvedDnsSettings final : public DnsSettings {
 public:
  static constexpr std::string_view kResolvectlPath = "/usr/bin/resolvectl";
  using LinkLister = std::function<std::optional<std::vector<std::string>>()>;

  explicit ResolvedDnsSettings(ToolRunner run = succeedingToolRunner(),
                               std::string resolvectl = std::string(kResolvectlPath),
                               LinkLister links = upLinkNames);

  std::optional<std::vector<std::string>> activeServices() override;
  std::optional<std::string> servers(const std::string& link) override;
  // A takeover also routes every domain to the link; any other set first drops what the link
  // was given, so that it is back to what its network gave it.
  bool setServers(const std::string& link, const std::vector<std::string>& servers) override;

  // The links that are up and not loopback, by index; none when they cannot be listed.
  static std::optional<std::vector<std::string>> upLinkNames();

 private:
  ToolRunner run_;
  std::string resolvectl_;
  LinkLister links_;
};

// The servers of `resolvectl dns <link>` ("Link 2 (eth0): 10.0.0.1 fe80::1"), joined by one
// blank; none for output of another form.
std::optional<std::string> serversOfResolvectl(std::string_view output);

}  // namespace zyvra::daemon
