#pragma once

// The machine's DNS settings: systemd-resolved's when the resolver file resolves into its
// folder, else the resolver file itself. The choice is made again at every call, since the
// file can be relinked while the daemon runs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns_settings.hpp"

namespace zyvra::daemon {

class SystemDnsSettings final : public DnsSettings {
 public:
  static constexpr std::string_view kResolvedFolder = "/run/systemd/resolve";

  SystemDnsSettings(std::unique_ptr<DnsSettings> file, std::unique_ptr<DnsSettings> resolved,
                    std::filesystem::path resolvConf, std::filesystem::path resolvedFolder);

  std::optional<std::vector<std::string>> activeServices() override;
  std::optional<std::string> servers(const std::string& service) override;
  bool setServers(const std::string& service, const std::vector<std::string>& servers) override;

  // True when `resolvConf`, its links followed, lies inside `resolvedFolder`.
  static bool resolvesInto(const std::filesystem::path& resolvConf,
                           const std::filesystem::path& resolvedFolder);

 private:
  DnsSettings& current();

  std::unique_ptr<DnsSettings> file_;
  std::unique_ptr<DnsSettings> resolved_;
  std::filesystem::path resolvConf_;
  std::filesystem::path resolvedFolder_;
};

// The backends on /etc/resolv.conf and resolvectl, run by ScriptRunner.
std::shared_ptr<DnsSettings> makeSystemDnsSettings();

}  // namespace zyvra::daemon
