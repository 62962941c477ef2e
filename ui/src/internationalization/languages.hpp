#pragma once

// The fifteen languages of the UI and the choice of the locale in use: the stored preference
// "language", else the system's language.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internationalization/locale.hpp"

namespace appcore::i18n {

enum class Language {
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

struct LanguageInfo {
  Language value;
  std::string_view name;         // "english"
  std::string_view displayName;  // shown untranslated
  Locale locale;
};

struct Languages {
  static constexpr std::string_view kPreferenceKey = "language";

  // In declaration order, which is also the order of the languages page.
  static const std::vector<LanguageInfo>& values();
  static const LanguageInfo& info(Language language);
  // "Languages.english".
  static std::string toString(Language language);
  // By locale text, plain text order.
  static int compareTo(Language a, Language b);

  static Locale currentLocale();
  // Logs "UI return locale: <text>" on every call.
  static Locale systemLocale();
  static std::optional<Language> fromLocaleString(std::string_view text);
  // Stores the choice (none removes it) and applies it at once; none applies the system locale.
  static void saveLocale(const std::optional<Locale>& locale);

  using SystemLocaleSource = std::function<Locale()>;
  // The system's preferred locale; QLocale::system() when none is set.
  static void setSystemLocaleSource(SystemLocaleSource source);
};

}  // namespace appcore::i18n
