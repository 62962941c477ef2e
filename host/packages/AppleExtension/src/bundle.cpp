/*
 * Answers lookups in an information table, with a translated table laid over it for some keys, and
 * in a table of localized strings. One bundle is installed for the whole process: main() hands out
 * the current one and setMain() replaces it, both under the same mutex. Installed bundles are
 * const, so a caller that still holds the old one keeps reading unchanged data.
 */
#include "AppleExtension/bundle.hpp"

#include <mutex>

namespace zyvra::apple_extension {
namespace {

std::optional<std::string> textEntry(const nlohmann::json& table, std::string_view key) {
  if (!table.is_object()) return std::nullopt;
  auto it = table.find(key);
  if (it == table.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::mutex& mainMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Bundle>& mainBundle() {
  static std::shared_ptr<const Bundle> bundle = std::make_shared<const Bundle>();
  return bundle;
}

}  // namespace

Bundle::Bundle(nlohmann::json info, nlohmann::json localizedInfo, Strings strings)
    : info_(std::move(info)),
      localizedInfo_(std::move(localizedInfo)),
      strings_(std::move(strings)) {}

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard lock(mainMutex());
  return mainBundle();
}

void Bundle::setMain(Bundle bundle) {
  auto installed = std::make_shared<const Bundle>(std::move(bundle));
  std::lock_guard lock(mainMutex());
  // The swap leaves the previous bundle in the local pointer. That pointer was declared before the
  // lock, so it is released only after the mutex is free again.
  mainBundle().swap(installed);
}

std::string Bundle::rawText(std::string_view key) const {
  return textEntry(info_, key).value_or("");
}

std::string Bundle::appDisplayName() const { return rawText("CFBundleDisplayName"); }
std::string Bundle::namespaceName() const { return rawText("CFBundleExecutable"); }
std::string Bundle::appBundleIdentifier() const { return rawText("CFBundleIdentifier"); }

std::string Bundle::bundleName() const {
  return stringForInfoDictionaryKey("CFBundleName").value_or("");
}
std::string Bundle::bundleShortVersion() const {
  return stringForInfoDictionaryKey("CFBundleShortVersionString").value_or("");
}
std::string Bundle::bundleVersion() const {
  return stringForInfoDictionaryKey("CFBundleVersion").value_or("");
}

std::optional<std::string> Bundle::stringForInfoDictionaryKey(std::string_view key) const {
  // Where a translation of the key exists, it is what the key reads.
  if (localizedInfo_.is_object() && localizedInfo_.contains(key)) {
    // A translated entry that is not a string reads as none; there is no fallback to the
    // untranslated table.
    return textEntry(localizedInfo_, key);
  }
  return textEntry(info_, key);
}

std::string Bundle::localizedString(std::string_view key, std::string_view value) const {
  // For an unknown key the result is the given value, or the key itself when that value is empty.
  if (auto it = strings_.find(key); it != strings_.end()) return it->second;
  return std::string(value.empty() ? key : value);
}

}  // namespace zyvra::apple_extension
