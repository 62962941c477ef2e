/*
 * Compiles configured rule lines into an immutable RuleSet and lets a Router swap sets while
 * routes are running. Building opens the country database, turns each usable line into an entry in
 * list order and makes sure a MATCH entry exists. A reload does this work without the lock, then
 * install_rules exchanges one pointer under it. Routes that took the old set through rules() keep
 * it alive until they finish.
 */
#include "router/router.hpp"

#include "common/path.hpp"
#include "dravik-tracing/log.hpp"
#include "router/domain_rule.hpp"
#include "router/geoip.hpp"
#include "router/geoip_rule.hpp"
#include "router/ip_cidr_rule.hpp"

namespace tarvonic::router {

namespace {

constexpr std::string_view kNoResolve = "no-resolve";

bool has_no_resolve(const RuleLine& line) {
  for (const auto& option : line.options) {
    if (option == kNoResolve) return true;
  }
  return false;
}

// The family of the parsed address picks the class, not the keyword: an IP-CIDR line with an IPv6
// network becomes an IpCidr6Rule and reports itself as IP-CIDR6.
std::unique_ptr<const Rule> ip_rule(const IpNet& net, const std::string& payload, bool no_resolve,
                                    bool is_source) {
  if (net.addr.is_v4()) return std::make_unique<IpCidrRule>(net, payload, no_resolve, is_source);
  return std::make_unique<IpCidr6Rule>(net, payload, no_resolve, is_source);
}

// The rule of one line, or nothing when the line is skipped (with its warning).
std::unique_ptr<const Rule> make_rule(const RuleLine& line,
                                      const std::shared_ptr<const GeoIpDatabase>& database) {
  const std::string& kind = line.rule_type;
  if (kind == "MATCH") return std::make_unique<MatchRule>();
  if (kind == "DOMAIN") return std::make_unique<DomainRule>(line.payload);
  if (kind == "DOMAIN-SUFFIX") return std::make_unique<DomainSuffixRule>(line.payload);
  if (kind == "DOMAIN-KEYWORD") return std::make_unique<DomainKeywordRule>(line.payload);
  if (kind == "IP-CIDR" || kind == "IP-CIDR6") {
    auto net = parse_ip_net(line.payload);
    if (!net) {
      TV_WARN(kRouterTarget, "ignore invalid IP-CIDR/IP-CIDR6: {}, parse error: {}", line.payload,
              net.error().text());
      return nullptr;
    }
    return ip_rule(*net, line.payload, has_no_resolve(line), false);
  }
  if (kind == "SRC-IP-CIDR" || kind == "SRC-IP-CIDR6") {
    auto net = parse_ip_net(line.payload);
    if (!net) {
      TV_WARN(kRouterTarget, "ignore invalid SRC-IP-CIDR/SRC-IP-CIDR6: {}, parse error: {}",
              line.payload, net.error().text());
      return nullptr;
    }
    // no_resolve is fixed to true because a source test has no use for the destination's address,
    // so the rule never triggers a lookup.
    return ip_rule(*net, line.payload, true, true);
  }
  if (kind == "GEOIP") {
    return std::make_unique<GeoIpRule>(line.payload, database, has_no_resolve(line));
  }
  TV_WARN(kRouterTarget, "ignore invalid rule type: {}", kind);
  return nullptr;
}

RuleEntry match_direct_entry() {
  return RuleEntry::make(std::string(kDirect), std::make_unique<MatchRule>(), {});
}

}  // namespace

std::shared_ptr<const RuleSet> RuleSet::match_direct() {
  auto set = std::make_shared<RuleSet>();
  set->entries.push_back(match_direct_entry());
  set->lines = std::make_shared<const std::vector<RuleLine>>();
  return set;
}

Result<std::shared_ptr<const RuleSet>> RuleSet::build(const std::filesystem::path& home,
                                                      RuleLines lines) {
  // Opened whether or not a GEOIP line is present, so a missing file fails the build even for an
  // empty list. Each GeoIpRule shares ownership; with none, the mapping is released when build
  // returns.
  auto database = GeoIpDatabase::open(home / kGeoIpFileName);
  if (!database) {
    const Error& e = database.error();
    return fail(Error(ErrorKind::Other, fmt::format("can't load maxminddb: {}", e.text()), e));
  }
  TV_INFO(kRouterTarget, "maxminddb version: {}.{}, build epoch: {}",
          (*database)->binary_format_major_version(), (*database)->binary_format_minor_version(),
          (*database)->build_epoch());

  auto set = std::make_shared<RuleSet>();
  // A null list becomes an empty one, which keeps the loop valid and set->lines non-null.
  if (!lines) lines = std::make_shared<const std::vector<RuleLine>>();
  bool has_match = false;
  for (const RuleLine& line : *lines) {
    auto rule = make_rule(line, *database);
    if (!rule) continue;
    has_match = has_match || line.rule_type == "MATCH";
    set->entries.push_back(RuleEntry::make(line.target, std::move(rule), line.options));
  }
  // Two DOMAIN lines and an IP-CIDR line with a bad payload give two entries plus this one, three
  // in all. set->lines still holds the skipped line.
  if (!has_match) set->entries.push_back(match_direct_entry());
  set->lines = std::move(lines);
  return std::shared_ptr<const RuleSet>(std::move(set));
}

Router::Router(std::optional<std::filesystem::path> home, std::shared_ptr<const RuleSet> rules)
    : home_(std::move(home)), rules_(std::move(rules)) {}

Result<std::shared_ptr<Router>> Router::create(RuleLines lines) {
  auto home = common::config_dir();
  if (!home) return fail(home.error());
  return create_at(std::move(*home), std::move(lines));
}

Result<std::shared_ptr<Router>> Router::create_at(std::filesystem::path home, RuleLines lines) {
  // home is only read here and moved into the router afterwards, so the build must come first.
  auto set = RuleSet::build(home, std::move(lines));
  if (!set) return fail(set.error());
  return std::make_shared<Router>(std::move(home), std::move(*set));
}

Result<std::shared_ptr<Router>> Router::from_rules(std::optional<std::vector<RuleLine>> rules) {
  // An absent list differs from an empty one: the empty list goes through create and needs the
  // database.
  if (!rules) return std::make_shared<Router>(std::nullopt, RuleSet::match_direct());
  return create(std::make_shared<const std::vector<RuleLine>>(std::move(*rules)));
}

Result<void> Router::update_rules(std::optional<std::vector<RuleLine>> rules) {
  // A failure returns before install_rules, so rules_ is untouched.
  auto set = build_rules(std::move(rules));
  if (!set) return fail(set.error());
  install_rules(std::move(*set));
  return {};
}

Result<std::shared_ptr<const RuleSet>> Router::build_rules(
    std::optional<std::vector<RuleLine>> rules) const {
  std::filesystem::path home;
  // A router started without rules has no home_, so the configuration directory is looked up at
  // each build and not stored.
  if (home_) {
    home = *home_;
  } else {
    auto dir = common::config_dir();
    if (!dir) return fail(dir.error());
    home = std::move(*dir);
  }
  auto lines = std::make_shared<const std::vector<RuleLine>>(rules ? std::move(*rules)
                                                                   : std::vector<RuleLine>{});
  return RuleSet::build(home, std::move(lines));
}

// The set must not be null, since route reads its entries without a check.
void Router::install_rules(std::shared_ptr<const RuleSet> set) {
  std::shared_ptr<const RuleSet> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(rules_, std::move(set));
  }
  // The old set (and with it perhaps the database mapping) goes outside the lock.
}

// The copy is made under the lock, and its share of ownership keeps the set valid after a later
// swap.
std::shared_ptr<const RuleSet> Router::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

}  // namespace tarvonic::router
