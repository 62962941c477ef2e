#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra::apple_extension {

// The identity of a program: each program compiles in its own information table and installs it
// as the main bundle at start-up. Readers never fail: a missing or non-text entry gives "".
class Bundle {
 public:
  using Strings = std::map<std::string, std::string, std::less<>>;

  Bundle() = default;
  // `info` holds the raw entries; `localizedInfo` the entries a translation overrides;
  // `strings` the default strings table.
  explicit Bundle(nlohmann::json info, nlohmann::json localizedInfo = nlohmann::json::object(),
                  Strings strings = {});

  static std::shared_ptr<const Bundle> main();
  static void setMain(Bundle bundle);

  // Raw entries, never a translation.
  std::string appDisplayName() const;
  std::string namespaceName() const;
  std::string appBundleIdentifier() const;
  // Looked up, translations first.
  std::string bundleName() const;
  std::string bundleShortVersion() const;
  std::string bundleVersion() const;
  std::optional<std::string> stringForInfoDictionaryKey(std::string_view key) const;

  // No code signatures on this system, so never sandboxed.
  bool isSandboxed() const { return false; }

  // The default table's text for `key`; `value`, or the key itself when that is empty, otherwise.
  std::string localizedString(std::string_view key, std::string_view value = {}) const;

  const nlohmann::json& infoDictionary() const { return info_; }

 private:
  std::string rawText(std::string_view key) const;

  nlohmann::json info_ = nlohmann::json::object();
  nlohmann::json localizedInfo_ = nlohmann::json::object();
  Strings strings_;
};

}  // namespace zyvra::apple_extension
