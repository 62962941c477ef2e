#pragma once

// DNS settings kept in the resolver file alone: one service, the file's path, whose servers are
// its nameserver lines. A takeover first copies the whole file into the state folder, where it
// survives a restart, since on Linux nothing else brings the servers back; the restore writes
// that copy back byte for byte.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns_settings.hpp"

namespace zyvra::daemon {

class FileDnsSettings final : public DnsSettings {
 public:
  static constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
  // The copy in PathUtil's state folder.
  static constexpr std::string_view kCopyName = "resolv.conf.orig";

  explicit FileDnsSettings(std::filesystem::path resolvConf = std::string(kResolvConfPath));

  // The file's path; none when the file cannot be read.
  std::optional<std::vector<std::string>> activeServices() override;
  std::optional<std::string> servers(const std::string& service) override;
  // A takeover rewrites the nameserver lines and keeps every other line. Any other set, while
  // the file still names the tunnel alone, writes the copy back when there is one (never an
  // empty one); without one it sets the given servers, or for none removes the lines naming the
  // tunnel. The file is rewritten in place, never replaced: it is
  // often a bind mount or the target of a link.
  bool setServers(const std::string& service, const std::vector<std::string>& servers) override;

 private:
  std::filesystem::path resolvConf_;
};

// The addresses of the nameserver lines, in their order.
std::vector<std::string> nameserversOf(std::string_view resolvConf);
// The file with its nameserver lines replaced by one line per server, where the first of them
// stood (at the end when there was none); every other line stays as it was.
std::string withNameservers(std::string_view resolvConf, const std::vector<std::string>& servers);
// The file without the nameserver lines naming `address`.
std::string withoutNameserver(std::string_view resolvConf, std::string_view address);

}  // namespace zyvra::daemon
