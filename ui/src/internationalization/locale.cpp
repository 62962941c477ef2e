/*
 * Splits locale names into parts, joins them again, and reads the parts out of a Qt locale. parse
 * keeps a deprecated code as it found it, so code that compares languages or countries passes them
 * through canonicalLanguage or canonicalCountry first. An empty part stands for one that was not
 * given, and toString leaves it out together with its separator.
 */
#include "internationalization/locale.hpp"

#include <array>
#include <utility>

namespace appcore::i18n {
namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLanguageAliases{
    {{"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCountryAliases{
    {{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}}};

template <std::size_t N>
std::string replaceAlias(std::string_view code,
                         const std::array<std::pair<std::string_view, std::string_view>, N>& map) {
  // The comparison is exact, case included: "in" becomes "id", while a code without an alias comes
  // back unchanged.
  for (const auto& [old, current] : map) {
    if (code == old) return std::string(current);
  }
  return std::string(code);
}

bool isScript(std::string_view part) {
  // A script subtag has four letters, the first upper case ("Hans").
  return part.size() == 4 && part[0] >= 'A' && part[0] <= 'Z';
}
}  // namespace

std::string canonicalLanguage(std::string_view code) {
  return replaceAlias(code, kLanguageAliases);
}
std::string canonicalCountry(std::string_view code) { return replaceAlias(code, kCountryAliases); }

std::string Locale::toString() const {
  std::string text = languageCode;
  if (!scriptCode.empty()) text += "_" + scriptCode;
  if (!countryCode.empty()) text += "_" + countryCode;
  return text;
}

Locale Locale::parse(std::string_view text) {
  Locale locale;
  std::size_t start = 0;
  int index = 0;
  // With <= an empty text still runs once and gives an empty language. For "zh_Hans_CN" the parts
  // start at 0, 3 and 8, and the next start, 11, ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("_-", start), text.size());
    const std::string_view part = text.substr(start, end - start);
    // In "en_US" the second part is no script and becomes the country. Once a country is set,
    // further parts are dropped.
    if (index == 0) {
      locale.languageCode = std::string(part);
    } else if (index == 1 && isScript(part)) {
      locale.scriptCode = std::string(part);
    } else if (locale.countryCode.empty()) {
      locale.countryCode = std::string(part);
    }
    ++index;
    start = end + 1;
  }
  return locale;
}

Locale Locale::fromQLocale(const QLocale& qt) {
  Locale locale;
  if (qt.language() == QLocale::C || qt.language() == QLocale::AnyLanguage) {
    locale.languageCode = "und";
    return locale;
  }
  locale.languageCode = QLocale::languageToCode(qt.language()).toStdString();
  // Qt fills in the likely script (Hans for zh_SG, Latn for en_US); only a script other than the
  // one implied by language and country was really given.
  const QLocale implied(qt.language(), qt.territory());
  // For zh_Hans_HK the implied script is Hant, so Hans is kept; for zh_SG it is Hans already and
  // is left out.
  if (qt.script() != QLocale::AnyScript && qt.script() != implied.script()) {
    locale.scriptCode = QLocale::scriptToCode(qt.script()).toStdString();
  }
  if (qt.territory() != QLocale::AnyTerritory) {
    locale.countryCode = QLocale::territoryToCode(qt.territory()).toStdString();
  }
  return locale;
}

}  // namespace appcore::i18n
