#pragma once

// Root loads a rule file that a client wrote, so it loads only a file that cannot reach past
// the daemon's own table: nothing but blocks of that table, and no include (which would read
// any file as root and quote it into the client's log).

#include <optional>
#include <string>
#include <string_view>

namespace zyvra::daemon {

inline constexpr std::string_view kFirewallFamily = "inet";
inline constexpr std::string_view kFirewallTable = "zyvra";

// Why the rules may not be loaded; none when they may.
std::optional<std::string> firewallRulesProblem(std::string_view rules);

}  // namespace zyvra::daemon
