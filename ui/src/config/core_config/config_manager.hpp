#pragma once

// The one shared manager of the core's configuration text: merges the group's rules, applies the
// "isUseProxy" preference and hands the build to its strategy.

#include <QCoroTask>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/core_config/config_strategy.hpp"
#include "entities/connect_config_entities.hpp"
#include "entities/location_entities.hpp"

namespace appcore::config {

class ConfigManager {
 public:
  static constexpr std::string_view kUseProxyKey = "isUseProxy";

  static ConfigManager& instance();

  // Overwrites the configuration's tun "enable" with the negated preference, as the service's
  // clients do; no key of the text reads it. ConfigBuildError or PortSearchError on failure.
  std::string handleConfig(entities::PickUpPointConfigResponseData& configuration,
                           const entities::GroupRuleResponseData& groupRules,
                           const std::optional<entities::DropOffPointsResponseArray>& location,
                           const ConfigContext& context);

  // The text from ConnectUtils' cached configuration and rules, the stored location, the user
  // record and the connection state; none when either cache is empty.
  QCoro::Task<std::optional<std::string>> handleCachedConfig();

  // The default rules with the company rules put before the first "GEO" rule (else before the
  // first "MATCH,smart" rule, else left out); with a location every "GEO" rule is dropped.
  static std::vector<std::string> handleRules(
      const entities::GroupRuleResponseData& groupRules,
      const std::optional<entities::DropOffPointsResponseArray>& location);

  // A manager of its own for tests; the application uses instance().
  explicit ConfigManager(
      std::unique_ptr<ConfigStrategy> strategy = std::make_unique<ConfigStrategyCore>())
      : strategy_(std::move(strategy)) {}

  ConfigStrategy& strategy() { return *strategy_; }

 private:
  std::unique_ptr<ConfigStrategy> strategy_;
};

}  // namespace appcore::config
