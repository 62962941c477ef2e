#pragma once

// The daemon's packet filter: one nft table of its own, loaded from the client's rule file and
// deleted again. The rest of the machine's rule set is never flushed or touched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tool_runner.hpp"

namespace zyvra::daemon {

class Firewall {
 public:
  static constexpr std::string_view kNftPath = "/usr/sbin/nft";

  // `run` gives none when the tool failed.
  explicit Firewall(ToolRunner run = succeedingToolRunner(),
                    std::string nftPath = std::string(kNftPath));

  // Replaces the daemon's table with what the rule file holds, in one transaction. The reason
  // when the file cannot be read, may not be loaded or nft refuses it; it is logged, and the
  // table in force stays then.
  std::optional<std::string> start(const std::filesystem::path& ruleFile);
  // Deletes the daemon's table.
  void close();

  // While connected only IPv4 is routed into the tun: every IPv6 packet that would leave through
  // another interface than the tun (or loopback) is refused, in a table of its own that the
  // client's rules cannot reach. False when nft did not take it.
  bool blockIpv6OutsideTun();
  // Removes that table; nothing to do when it is not there.
  void allowIpv6();

 private:
  void deleteTable();

  ToolRunner run_;
  std::string nftPath_;
};

}  // namespace zyvra::daemon
