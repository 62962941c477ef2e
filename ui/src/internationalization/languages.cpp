/*
 * Chooses the interface language from a fixed table, the stored preference and the system's
 * locale. currentLocale() reads the preference and turns to systemLocale() when there is none;
 * saveLocale() stores a choice and then passes the resulting locale to the TranslationStore.
 * Lookups in both directions go through the one table in values().
 */
#include "internationalization/languages.hpp"

#include <iostream>
#include <stdexcept>

#include "config/local_storage.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"

namespace appcore::i18n {
namespace {
// While the source is empty, systemLocale() asks Qt instead.
Languages::SystemLocaleSource& systemSource() {
  static Languages::SystemLocaleSource source;
  return source;
}

void writeLog(const std::string& text) {
  try {
    // Throws std::logic_error while the log is not open; the text then goes to std::clog, so a
    // locale can be looked up before that.
    global::LoggerManager::instance().writeOperationLog(text);
  } catch (const std::logic_error&) {
    std::clog << "operation log not open: " << text << "\n";
  }
}
}  // namespace

const std::vector<LanguageInfo>& Languages::values() {
  // Each entry has to stand at the index of its enum value, because info() uses the value as the
  // position.
  static const std::vector<LanguageInfo> all{
      {Language::english, "english", "English", {"en", "", "US"}},
      {Language::traditionalChinese, "traditionalChinese", "繁體中文", {"zh", "", "TW"}},
      {Language::simplifiedChinese, "simplifiedChinese", "简体中文", {"zh", "", "CN"}},
      {Language::japanese, "japanese", "日本語", {"ja", "", "JP"}},
      {Language::spanish, "spanish", "Español", {"es", "", "ES"}},
      {Language::arabic, "arabic", "العربية", {"ar", "", "SA"}},
      {Language::french, "french", "Français", {"fr", "", "FR"}},
      {Language::german, "german", "Deutsch", {"de", "", "DE"}},
      {Language::korean, "korean", "한국어", {"ko", "", "KR"}},
      {Language::russian, "russian", "Русский", {"ru", "", "RU"}},
      {Language::vietnamese, "vietnamese", "Tiếng Việt", {"vi", "", "VN"}},
      {Language::thai, "thai", "ไทย", {"th", "", "TH"}},
      {Language::portuguese, "portuguese", "Português", {"pt", "", "PT"}},
      {Language::indonesian, "indonesian", "Bahasa Indonesia", {"id", "", "ID"}},
      {Language::malaysian, "malaysian", "Bahasa Melayu", {"ms", "", "MY"}},
  };
  return all;
}

const LanguageInfo& Languages::info(Language language) {
  return values().at(static_cast<std::size_t>(language));
}

std::string Languages::toString(Language language) {
  return "Languages." + std::string(info(language).name);
}

// Orders by locale text, not by name: "ar_SA" sorts before "en_US", so Arabic against English is
// negative.
int Languages::compareTo(Language a, Language b) {
  return info(a).locale.toString().compare(info(b).locale.toString());
}

void Languages::setSystemLocaleSource(SystemLocaleSource source) {
  systemSource() = std::move(source);
}

Locale Languages::systemLocale() {
  const Locale system = systemSource() ? systemSource()() : Locale::fromQLocale(QLocale::system());
  writeLog("UI return locale: " + system.toString());
  const std::string language = canonicalLanguage(system.languageCode);
  if (language == "zh") {
    // Other Chinese locales, such as zh_HK without a script, get traditional Chinese.
    if (system.scriptCode == "Hans" || system.toString() == "zh_CN") {
      return info(Language::simplifiedChinese).locale;
    }
    return info(Language::traditionalChinese).locale;
  }
  // Only the language counts here, so fr_CA becomes fr_FR. A language outside the table is
  // returned as the system gave it.
  for (const auto& entry : values()) {
    if (entry.locale.languageCode == language) return entry.locale;
  }
  return system;
}

std::optional<Language> Languages::fromLocaleString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const auto& entry : values()) {
    // Needs the full text: "en" alone does not match "en_US".
    if (entry.locale.toString() == text) return entry.value;
  }
  return std::nullopt;
}

Locale Languages::currentLocale() {
  const std::string stored = config::LocalStorage::getString(kPreferenceKey);
  if (stored.empty()) return systemLocale();
  const auto language = fromLocaleString(stored);
  // An unknown stored value gives English, not the system's locale.
  return info(language.value_or(Language::english)).locale;
}

void Languages::saveLocale(const std::optional<Locale>& locale) {
  config::LocalStorage::setString(
      kPreferenceKey, locale ? std::optional<std::string>(locale->toString()) : std::nullopt);
  TranslationStore::instance().updateLocale(locale ? *locale : systemLocale());
}

}  // namespace appcore::i18n
