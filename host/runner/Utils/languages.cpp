/*
 * Translates between the interface languages, their language codes and the stored locale text. One
 * table serves both directions, and Chinese is decided separately because its script depends on
 * the region. Updating reads the stored choice, maps it to a language and writes that language's
 * code as a one-element list.
 */
#include "Utils/languages.hpp"

#include <array>
#include <utility>

namespace zyvra::languages {
namespace {

constexpr std::array<std::pair<Languages, std::string_view>, 15> kCodes{{
    {Languages::english, "en"},
    {Languages::traditionalChinese, "zh-Hant"},
    {Languages::simplifiedChinese, "zh-Hans"},
    {Languages::japanese, "ja"},
    {Languages::spanish, "es"},
    {Languages::arabic, "ar"},
    {Languages::french, "fr"},
    {Languages::german, "de"},
    {Languages::korean, "ko"},
    {Languages::russian, "ru"},
    {Languages::vietnamese, "vi"},
    {Languages::thai, "th"},
    {Languages::portuguese, "pt"},
    {Languages::indonesian, "id"},
    {Languages::malaysian, "ms"},
}};

}  // namespace

std::string_view code(Languages language) {
  for (const auto& [candidate, text] : kCodes) {
    if (candidate == language) return text;
  }
  // Reached only by a value outside the enumeration, as the table has a row for each enumerator.
  return "en";
}

Languages fromCode(std::string_view text) {
  for (const auto& [language, candidate] : kCodes) {
    if (candidate == text) return language;
  }
  return Languages::english;
}

std::optional<Languages> fromLocaleString(const std::optional<std::string>& localeString) {
  if (!localeString || localeString->empty()) return std::nullopt;
  const std::string_view text = *localeString;
  // Without "_" this is npos and the whole text is taken; "pt_BR" gives "pt".
  const auto firstEnd = text.find('_');
  const std::string_view first = text.substr(0, firstEnd);
  if (first.empty()) return std::nullopt;
  // The table has no bare "zh", so without this branch "zh_CN" would end up as english.
  if (first != "zh") return fromCode(first);
  // Only the last part tells the script: zh_Hans_SG is traditional.
  const auto lastStart = text.rfind('_');
  const std::string_view last =
      lastStart == std::string_view::npos ? text : text.substr(lastStart + 1);
  if (last == "CN" || last == "Hans") return Languages::simplifiedChinese;
  // "zh_TW" and a lone "zh" arrive here.
  return Languages::traditionalChinese;
}

std::optional<std::string> getLocaleString(apple_extension::UserDefaults& defaults) {
  auto stored = defaults.object(spKeyLanguage);
  if (!stored || !stored->is_string()) return std::nullopt;
  return stored->get<std::string>();
}

void updateLanguage(apple_extension::UserDefaults& defaults) {
  auto language = fromLocaleString(getLocaleString(defaults));
  // An unknown locale such as "xx_YY" is not "no choice": it maps to english and stores "en".
  if (!language) {
    defaults.remove(kAppleLanguagesKey);
  } else {
    defaults.set(kAppleLanguagesKey, nlohmann::json::array({std::string(code(*language))}));
  }
  defaults.sync();
}

}  // namespace zyvra::languages
