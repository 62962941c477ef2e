#pragma once

// A locale as the translation lookup and the language choice see it: language, optional script,
// optional country, each as the system spells it (deprecated codes are mapped where compared).

#include <QLocale>
#include <string>
#include <string_view>

namespace appcore::i18n {

struct Locale {
  std::string languageCode;
  std::string scriptCode;   // empty: none
  std::string countryCode;  // empty: none

  // "zh_Hans_SG", "ja_JP", "it".
  std::string toString() const;
  // "en_US" and "zh_Hans_CN" back into their parts; a part that is not there stays empty.
  static Locale parse(std::string_view text);
  // The parts of a Qt locale, the script only where the name needs it; "C" gives "und".
  static Locale fromQLocale(const QLocale& locale);

  friend bool operator==(const Locale&, const Locale&) = default;
};

// The current form of a deprecated language or country code ("in" is "id", "BU" is "MM").
std::string canonicalLanguage(std::string_view code);
std::string canonicalCountry(std::string_view code);

}  // namespace appcore::i18n
