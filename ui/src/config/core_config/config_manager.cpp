/*
 * Prepares the input for the core's configuration text and leaves the building to the strategy. A
 * fresh build enters at handleConfig; a rebuild enters at handleCachedConfig, which gathers the
 * cached answers, the token, the router name and the connection state, then takes the same path.
 * Both merge the rules first.
 */
#include "config/core_config/config_manager.hpp"

#include <algorithm>

#include "components/utils/device_info.hpp"
#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
#include "config/user_utils.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"

namespace appcore::config {
namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix);
}

}  // namespace

ConfigManager& ConfigManager::instance() {
  static ConfigManager* const manager = new ConfigManager();  // lives for the whole process
  return *manager;
}

std::string ConfigManager::handleConfig(
    entities::PickUpPointConfigResponseData& configuration,
    const entities::GroupRuleResponseData& groupRules,
    const std::optional<entities::DropOffPointsResponseArray>& location,
    const ConfigContext& context) {
  const auto rules = handleRules(groupRules, location);
  const bool useProxy = LocalStorage::getBool(kUseProxyKey);
  // Writes into the caller's object; on the cached path that is the cache itself.
  if (configuration.tun) configuration.tun->enable = !useProxy;
  return strategy_->handleConfig(configuration, rules, location, context);
}

QCoro::Task<std::optional<std::string>> ConfigManager::handleCachedConfig() {
  // References and not copies, so the second check after the await sees a cache that was emptied
  // in between.
  auto& configuration = ConnectUtils::cachedPickUpPointConfig();
  const auto& rules = ConnectUtils::cachedGroupRule();
  if (!configuration || !rules) co_return std::nullopt;
  ConfigContext context;
  auto version = utils::DeviceUtils::getClientVersion();
  context.clientVersion = co_await std::move(version);
  context.token = UserUtils::getToken();
  const auto& user = UserUtils::userModule().value();
  context.userRouterName = user ? user->routerName.value_or("") : "";
  context.connectState = global::GlobalState::instance().connectStateCode();
  // Read after the await: a sign-out meanwhile empties the caches.
  if (!configuration || !rules) co_return std::nullopt;
  co_return handleConfig(*configuration, *rules, ConnectUtils::getSelectedLocation(), context);
}

std::vector<std::string> ConfigManager::handleRules(
    const entities::GroupRuleResponseData& groupRules,
    const std::optional<entities::DropOffPointsResponseArray>& location) {
  auto& log = global::LoggerManager::instance();
  log.writeOperationLog("handleRules start");
  std::vector<std::string> rules = groupRules.defaultRule.value_or(std::vector<std::string>{});
  const auto company = groupRules.companyRule.value_or(std::vector<std::string>{});
  if (!company.empty()) {
    // With the rules "DOMAIN,a", "GEOIP,b", "MATCH,smart" and the company rule "DOMAIN,c", the
    // result is "DOMAIN,a", "DOMAIN,c", "GEOIP,b", "MATCH,smart".
    auto at = std::find_if(rules.begin(), rules.end(),
                           [](const std::string& rule) { return startsWith(rule, "GEO"); });
    if (at == rules.end()) {
      at = std::find_if(rules.begin(), rules.end(),
                        [](const std::string& rule) { return startsWith(rule, "MATCH,smart"); });
    }
    if (at != rules.end()) rules.insert(at, company.begin(), company.end());
  }
  // Runs after the insertion because the first "GEO" rule marks the place; dropping them earlier
  // would send the company rules to "MATCH,smart" instead. Company rules that start with "GEO" go
  // too.
  if (location) {
    std::erase_if(rules, [](const std::string& rule) { return startsWith(rule, "GEO"); });
  }
  log.writeOperationLog("handleRules end");
  return rules;
}

}  // namespace appcore::config
