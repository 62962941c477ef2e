/*
 * Turns a key into the text of the current locale and falls back step by step when a table or a
 * key is missing. tr tries the entry for language and country, then the one for the language, then
 * the same two for the fallback locale, and at last returns the key. trPlural picks a key by
 * plural category and goes through tr. The free functions use the shared instance and fill in the
 * arguments, while updateLocale signals that texts must be read again.
 */
#include "internationalization/translation_store.hpp"

#include <array>

#include "internationalization/plural_rules.hpp"

namespace appcore::i18n {
namespace {
// Current codes only, so a language must go through canonicalLanguage before it is compared with
// these.
constexpr std::array<std::string_view, 5> kRtlLanguages{"ar", "fa", "he", "ps", "ur"};

// A key without an underscore is returned whole, since substr accepts npos: "zh_CN" gives "zh" and
// "ko" gives "ko".
std::string_view languageOfKey(std::string_view key) { return key.substr(0, key.find('_')); }
}  // namespace

TranslationStore& TranslationStore::instance() {
  static TranslationStore* const store = new TranslationStore();  // lives for the whole process
  return *store;
}

// Neither this nor setFallbackLocale raises the revision or emits; listeners learn of a change
// only through updateLocale.
void TranslationStore::setTranslations(TranslationMap translations) {
  translations_ = std::move(translations);
}

void TranslationStore::setFallbackLocale(std::optional<Locale> locale) {
  fallback_ = std::move(locale);
}

void TranslationStore::updateLocale(std::optional<Locale> locale) {
  locale_ = std::move(locale);
  // Raised before the signal, so a listener already reads the new number. Setting the same locale
  // again counts too.
  ++revision_;
  emit localeChanged();
}

void TranslationStore::install(std::optional<Locale> locale) {
  // Tables and fallback come first, because updateLocale emits and a listener may look up texts at
  // once.
  setTranslations(Messages::keys());
  setFallbackLocale(Locale{"en", "", "US"});
  updateLocale(std::move(locale));
}

const Table* TranslationStore::fullMatch(const Locale& locale) const {
  // A locale without a country is looked up as "<language>_null", which names no entry.
  const std::string country =
      locale.countryCode.empty() ? std::string("null") : canonicalCountry(locale.countryCode);
  // The name always holds an underscore, so an entry such as "ko" is never found here, only by
  // languageMatch. "in_ID" is searched as "id_ID".
  const std::string full = canonicalLanguage(locale.languageCode) + "_" + country;
  for (const auto& [key, table] : translations_) {
    if (key == full) return table.get();
  }
  return nullptr;
}

const Table* TranslationStore::languageMatch(std::string_view language) const {
  // Of several entries of one language the last in the map's order wins ("zh" is zh_TW).
  const Table* found = nullptr;
  for (const auto& [key, table] : translations_) {
    if (languageOfKey(key) == language) found = table.get();
  }
  return found;
}

std::string TranslationStore::tr(std::string_view key) const {
  if (!locale_) return std::string(key);
  // Treats a missing table like a missing key, so a table that lacks the key does not stop the
  // search. The pointer leads into a table that translations_ keeps alive.
  const auto lookup = [&](const Table* table) -> const std::string* {
    if (!table) return nullptr;
    const auto found = table->find(key);
    return found == table->end() ? nullptr : &found->second;
  };
  if (const auto* text = lookup(fullMatch(*locale_))) return *text;
  if (const auto* text = lookup(languageMatch(canonicalLanguage(locale_->languageCode)))) {
    return *text;
  }
  if (!fallback_) return std::string(key);
  if (const auto* text = lookup(fullMatch(*fallback_))) return *text;
  if (const auto* text = lookup(languageMatch(canonicalLanguage(fallback_->languageCode)))) {
    return *text;
  }
  return std::string(key);
}

std::string TranslationStore::trPlural(std::string_view key, std::int64_t count) const {
  if (!locale_) return std::string(key);
  // The rules of the language whose table answers, the fallback's when the locale has none.
  const std::string language = canonicalLanguage(locale_->languageCode);
  // Asks only whether the locale has a table, not whether the key is in it. For it_IT there is
  // none, so the English rules choose the category.
  const bool shown = fullMatch(*locale_) || languageMatch(language);
  const std::string rulesOf =
      shown || !fallback_ ? language : canonicalLanguage(fallback_->languageCode);
  const std::string category = pluralCategory(rulesOf, count);
  if (category != "other") {
    const std::string form = std::string(key) + "#" + category;
    std::string text = tr(form);
    // tr gives back its argument when nothing is found, so an unchanged "minutesAgo#one" means
    // that no such form exists and the plain key is used.
    if (text != form) return text;
  }
  return tr(key);
}

std::string fillPlaceholders(std::string text, const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    // Each search starts at the front, so a "%s" inside an argument already filled in is taken by
    // the next one.
    const auto at = text.find("%s");
    if (at == std::string::npos) break;
    text.replace(at, 2, argument);
  }
  return text;
}

std::string tr(std::string_view key) { return TranslationStore::instance().tr(key); }

std::string trPlural(std::string_view key, std::int64_t count) {
  // The count is the only argument, so it fills the first mark and any further mark stays.
  return fillPlaceholders(TranslationStore::instance().trPlural(key, count),
                          {std::to_string(count)});
}

std::string tr(std::string_view key, const std::vector<std::string>& arguments) {
  return fillPlaceholders(tr(key), arguments);
}

bool isRtlLanguage(const std::optional<Locale>& locale) {
  if (!locale) return false;
  const std::string language = canonicalLanguage(locale->languageCode);
  for (const auto rtl : kRtlLanguages) {
    if (language == rtl) return true;
  }
  return false;
}

}  // namespace appcore::i18n
