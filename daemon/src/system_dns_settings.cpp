/*
 * Forwards DNS reads and changes to one of two owned backends, picked by where the resolver file's
 * links lead. The overrides all go through current(), which tests the paths afresh and keeps no
 * result, so two successive calls may reach different backends.
 */
#include "system_dns_settings.hpp"

#include <algorithm>

#include "file_dns_settings.hpp"
#include "resolved_dns_settings.hpp"

namespace zyvra::daemon {

SystemDnsSettings::SystemDnsSettings(std::unique_ptr<DnsSettings> file,
                                     std::unique_ptr<DnsSettings> resolved,
                                     std::filesystem::path resolvConf,
                                     std::filesystem::path resolvedFolder)
    : file_(std::move(file)),
      resolved_(std::move(resolved)),
      resolvConf_(std::move(resolvConf)),
      resolvedFolder_(std::move(resolvedFolder)) {}

bool SystemDnsSettings::resolvesInto(const std::filesystem::path& resolvConf,
                                     const std::filesystem::path& resolvedFolder) {
  std::error_code error;
  // A missing file or a dangling link fails here, which selects the file backend.
  const auto target = std::filesystem::canonical(resolvConf, error);
  if (error) return false;
  const auto folder = std::filesystem::weakly_canonical(resolvedFolder, error);
  if (error) return false;
  // Compares whole path components, not characters: /run/systemd/resolve/stub-resolv.conf matches
  // the folder to its end with one name left over, so it is inside. /run/systemd/resolve-old/x
  // differs at the third name, and the folder itself leaves nothing over; both give false.
  const auto [end, rest] =
      std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  return end == folder.end() && rest != target.end();
}

DnsSettings& SystemDnsSettings::current() {
  return resolvesInto(resolvConf_, resolvedFolder_) ? *resolved_ : *file_;
}

std::optional<std::vector<std::string>> SystemDnsSettings::activeServices() {
  return current().activeServices();
}

std::optional<std::string> SystemDnsSettings::servers(const std::string& service) {
  return current().servers(service);
}

bool SystemDnsSettings::setServers(const std::string& service,
                                   const std::vector<std::string>& servers) {
  return current().setServers(service, servers);
}

std::shared_ptr<DnsSettings> makeSystemDnsSettings() {
  const std::filesystem::path resolvConf(FileDnsSettings::kResolvConfPath);
  return std::make_shared<SystemDnsSettings>(std::make_unique<FileDnsSettings>(resolvConf),
                                             std::make_unique<ResolvedDnsSettings>(), resolvConf,
                                             std::string(SystemDnsSettings::kResolvedFolder));
}

}  // namespace zyvra::daemon
