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

  explicit Firewall(ToolRunner run = systemToolRunner(),
                    std::string nftPath = std::string(kNftPath));

  // Replaces the daemon's table with what the rule file holds. The reason when the file cannot
  // be read or may not be loaded; it is logged, and nothing is changed then.
  std::optional<std::string> start(const std::filesystem::path& ruleFile);
  // Deletes the daemon's table.
  void close();

 private:
  void deleteTable();

  ToolRunner run_;
  std::string nftPath_;
};

}  // namespace zyvra::daemon
