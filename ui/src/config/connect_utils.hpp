#pragma once

// What the connect flow keeps between connects: the last pick-up-point configuration and group
// rules the back end sent (read again to rebuild the core's text on a location change), and the
// core's configuration file.

#include <optional>
#include <string>
#include <string_view>

#include "entities/connect_config_entities.hpp"
#include "entities/location_entities.hpp"

namespace appcore::config {

struct ConnectUtils {
  static std::optional<appcore::entities::PickUpPointConfigResponseData>& cachedPickUpPointConfig();
  static std::optional<appcore::entities::GroupRuleResponseData>& cachedGroupRule();
  // Drops both caches.
  static void clearCache();
  // Empties "tarvonic.toml", creating it when missing.
  static void clearConfig();

  // The applied exit location from "selected_location_key"; none for smart mode (the preference
  // missing, null or unreadable).
  static std::optional<appcore::entities::DropOffPointsResponseArray> getSelectedLocation();
  // Stores the location's JSON text, or null for smart mode.
  static void saveSelectedLocation(
      const std::optional<appcore::entities::DropOffPointsResponseArray>& location);
  // The exit-location list's plain text: Base64 AES-CBC under the signed-in user's key and the
  // built-in IV. None without a user key or when the text does not decrypt.
  static std::optional<std::string> handleDecryptConfig(std::string_view ciphertext);
  // The core's configuration text is ConfigManager::handleCachedConfig (core_config).
};

}  // namespace appcore::config
