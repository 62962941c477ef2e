#include "firewall.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "LoggerKit/logger_kit.hpp"
#include "common/unique_fd.hpp"
#include "firewall_rules.hpp"
#include "sealed_file.hpp"

namespace zyvra::daemon {
namespace {

using logger_kit::LoggerKit;
using tarvonic::common::UniqueFd;

// Only IPv4 is routed into the tun, whose names all begin so. A refusal rather than a silent
// drop, so that programs fall back to IPv4 at once.
constexpr std::string_view kIpv6GuardTable = "zyvra_ipv6";
constexpr std::string_view kIpv6GuardChains =
    "  chain output {\n"
    "    type filter hook output priority -10; policy accept;\n"
    "    meta nfproto ipv6 oifname \"lo\" accept\n"
    "    meta nfproto ipv6 oifname \"utun*\" accept\n"
    "    meta nfproto ipv6 reject with icmpx type admin-prohibited\n"
    "  }\n"
    "  chain forward {\n"
    "    type filter hook forward priority -10; policy accept;\n"
    "    meta nfproto ipv6 oifname \"utun*\" accept\n"
    "    meta nfproto ipv6 drop\n"
    "  }\n";

// The old table goes in the same transaction that loads the new one, so rules nft refuses leave
// the old table in force. The empty declaration makes the delete valid when there is none.
std::string replacing(std::string_view table, std::string_view rules) {
  const std::string name = std::string(kFirewallFamily) + " " + std::string(table);
  return "table " + name + " {\n}\ndelete table " + name + "\n" + std::string(rules);
}

}  // namespace

bool Firewall::blockIpv6OutsideTun() {
  const std::string table = "table " + std::string(kFirewallFamily) + " " +
                            std::string(kIpv6GuardTable) + " {\n" + std::string(kIpv6GuardChains) +
                            "}\n";
  const auto rules = sealedFile("zyvra-ipv6", replacing(kIpv6GuardTable, table));
  if (!rules || !run_(nftPath_, {"-f", pathOfDescriptor(rules->get())})) {
    LoggerKit::shared().error("IPv6 outside the tunnel not blocked: nft did not take the rules");
    return false;
  }
  return true;
}

void Firewall::allowIpv6() {
  run_(nftPath_, {"delete", "table", std::string(kFirewallFamily), std::string(kIpv6GuardTable)});
}

Firewall::Firewall(ToolRunner run, std::string nftPath)
    : run_(std::move(run)), nftPath_(std::move(nftPath)) {}

void Firewall::deleteTable() {
  // Fails when the table is not there, which is the state wanted.
  run_(nftPath_, {"delete", "table", std::string(kFirewallFamily), std::string(kFirewallTable)});
}

std::optional<std::string> Firewall::start(const std::filesystem::path& ruleFile) {
  auto refuse = [&](std::string problem) -> std::optional<std::string> {
    LoggerKit::shared().error("firewall rules of " + ruleFile.string() + " not loaded: " + problem);
    return problem;
  };
  UniqueFd file(::open(ruleFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const auto rules = file ? file.read_to_end() : std::nullopt;
  if (!rules) return refuse("the file cannot be read");
  if (auto problem = firewallRulesProblem(*rules)) return refuse(*problem);
  const auto copy = sealedFile("zyvra-rules", replacing(kFirewallTable, *rules));
  if (!copy) return refuse("they cannot be copied for loading");

  if (!run_(nftPath_, {"-f", pathOfDescriptor(copy->get())}))
    return refuse("nft did not load them");
  return std::nullopt;
}

void Firewall::close() { deleteTable(); }

}  // namespace zyvra::daemon
