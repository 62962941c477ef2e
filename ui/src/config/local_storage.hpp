#pragma once

// The UI library's preferences: keys under "ui." in the preference file the host shares. Every
// access goes to that file (a write re-reads it under its lock), so neither side's writes drop the
// other's keys.

#include <AppleExtension/user_defaults.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace appcore::config {

// The keys the UI library keeps (stored with the prefix).
struct StorageKeys {
  static constexpr std::string_view selectedLocation = "selected_location_key";
  static constexpr std::string_view language = "language";
  static constexpr std::string_view ipInfo = "ipInfo";
  static constexpr std::string_view isUseProxy = "isUseProxy";
  static constexpr std::string_view account = "account_key";
  static constexpr std::string_view password = "password_key";
  static constexpr std::string_view remember = "remember_key";
};

class LocalStorage {
 public:
  static constexpr std::string_view kPrefix = "ui.";

  // Opens the store; the standard preference file when none is given. Before init every access is
  // a programming error.
  static void init(zyvra::apple_extension::UserDefaults* store = nullptr);

  static std::string getString(std::string_view key);
  // None removes the key.
  static void setString(std::string_view key, std::optional<std::string> value);
  static bool getBool(std::string_view key);
  static void setBool(std::string_view key, bool value);
  // The stored JSON text decoded by `convert`; none when absent or not JSON.
  template <class T>
  static std::optional<T> getObj(std::string_view key,
                                 const std::function<T(const nlohmann::ordered_json&)>& convert) {
    const std::string text = getString(key);
    if (text.empty()) return std::nullopt;
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || parsed.is_null()) return std::nullopt;
    return convert(parsed);
  }
  // Stores the object's JSON text.
  static void setObj(std::string_view key, const nlohmann::ordered_json& object);
  static void remove(std::string_view key);

 private:
  static zyvra::apple_extension::UserDefaults& store();
};

}  // namespace appcore::config
