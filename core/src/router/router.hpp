#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "common/error.hpp"
#include "router/rule_entry.hpp"
#include "session/session.hpp"

namespace tarvonic {
class Context;
}

namespace tarvonic::router {

inline constexpr const char* kRouterTarget = "tarvonic::router";
inline constexpr std::string_view kDirect = "DIRECT";

// One configured rule line, split.
using RuleLine = app::RuleEntry;
using RuleLines = std::shared_ptr<const std::vector<RuleLine>>;

// The entries built from one rule list, and that list. Never changed once built: a route works
// on the snapshot it took, so a reload never waits for a route in progress.
struct RuleSet {
  std::vector<RuleEntry> entries;  // always holds a MATCH entry
  RuleLines lines;

  // The set of a configuration without rules: MATCH -> DIRECT, no database.
  static std::shared_ptr<const RuleSet> match_direct();
  // Opens "GeoIP2-Country.mmdb" in `home` and compiles `lines` in order. Fails with
  // "can't load maxminddb: <e>"; bad lines are skipped with a warning.
  static Result<std::shared_ptr<const RuleSet>> build(const std::filesystem::path& home,
                                                      RuleLines lines);
};

// Chooses the outbound of every session. Shared by pointer with the dispatcher; it guards its
// own rule set, so callers need no lock around it.
class Router {
 public:
  // Builds in the process's configuration directory ("path is not initialized" before it is
  // set).
  static Result<std::shared_ptr<Router>> create(RuleLines lines);
  static Result<std::shared_ptr<Router>> create_at(std::filesystem::path home, RuleLines lines);
  // Start-up: without a rules list, MATCH -> DIRECT and the database is not opened.
  static Result<std::shared_ptr<Router>> from_rules(std::optional<std::vector<RuleLine>> rules);

  // Reload: builds from the new list (an absent one counts as empty) and replaces the rule set
  // only on success; on failure the old rules stay in force.
  Result<void> update_rules(std::optional<std::vector<RuleLine>> rules);
  // The two halves of update_rules, so a reload can build everything before it changes anything.
  Result<std::shared_ptr<const RuleSet>> build_rules(
      std::optional<std::vector<RuleLine>> rules) const;
  void install_rules(std::shared_ptr<const RuleSet> set);

  // The outbound name for `session`, resolving a domain destination at most once when a rule
  // asks for an address. Writes resolved_addr and, on the match, the entry's options.
  boost::asio::awaitable<std::string> route(const Context& context, Session& session) const;

  std::shared_ptr<const RuleSet> rules() const;

  Router(std::optional<std::filesystem::path> home, std::shared_ptr<const RuleSet> rules);

 private:
  std::optional<std::filesystem::path> home_;  // where the database was read; empty until needed
  mutable std::mutex mutex_;                   // guards rules_ for one pointer copy or swap
  std::shared_ptr<const RuleSet> rules_;
};

}  // namespace tarvonic::router
