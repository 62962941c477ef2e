#pragma once

// What the connect flow keeps between connects: the last pick-up-point configuration and group
// rules the back end sent (read again to rebuild the core's text on a location change), and the
// core's configuration file.

#include <optional>

#include "entities/connect_config_entities.hpp"

namespace appcore::config {

struct ConnectUtils {
  static std::optional<appcore::entities::PickUpPointConfigResponseData>& cachedPickUpPointConfig();
  static std::optional<appcore::entities::GroupRuleResponseData>& cachedGroupRule();
  // Drops both caches.
  static void clearCache();
  // Empties "tarvonic.toml", creating it when missing.
  static void clearConfig();
};

}  // namespace appcore::config
