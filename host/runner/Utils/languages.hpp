#pragma once

#include <AppleExtension/user_defaults.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra {

// The user interface's languages, in their fixed order.
enum class Languages {
  english,
  traditionalChinese,
  simplifiedChinese,
  japanese,
  spanish,
  arabic,
  french,
  german,
  korean,
  russian,
  vietnamese,
  thai,
  portuguese,
  indonesian,
  malaysian,
};

namespace languages {

// Where the UI library keeps the locale text of the user's choice.
inline constexpr std::string_view spKeyLanguage = "ui.language";
// The per-application language list read at the next launch.
inline constexpr std::string_view kAppleLanguagesKey = "AppleLanguages";

std::string_view code(Languages language);
// The case with exactly this code; anything else is english.
Languages fromCode(std::string_view code);
// From a locale text such as "zh_CN" or "pt_BR"; none for no text, an empty one, or one that
// begins with "_".
std::optional<Languages> fromLocaleString(const std::optional<std::string>& localeString);

std::optional<std::string> getLocaleString(
    apple_extension::UserDefaults& defaults = apple_extension::UserDefaults::standard());
// Sets "AppleLanguages" to the one code of the stored choice, or removes it without one.
void updateLanguage(
    apple_extension::UserDefaults& defaults = apple_extension::UserDefaults::standard());

}  // namespace languages
}  // namespace zyvra
