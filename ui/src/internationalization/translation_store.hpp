#pragma once

// The translation lookup `tr`: the translation map, the current locale and the fallback locale.
// A change of locale bumps `revision`, which QML passes to every lookup so that each text is
// evaluated again.

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internationalization/locale.hpp"
#include "internationalization/messages.hpp"

namespace appcore::i18n {

class TranslationStore : public QObject {
  Q_OBJECT

 public:
  static TranslationStore& instance();

  void setTranslations(TranslationMap translations);
  void setFallbackLocale(std::optional<Locale> locale);
  // Replaces the current locale and tells every screen to build again, also when it is the same.
  void updateLocale(std::optional<Locale> locale);
  const std::optional<Locale>& locale() const { return locale_; }
  int revision() const { return revision_; }

  std::string tr(std::string_view key) const;
  // The form of the key for the count in the language shown: "<key>#<category>" by that
  // language's plural rules, the key itself for "other" or a form no table holds.
  std::string trPlural(std::string_view key, std::int64_t count) const;

  // Sets the tables of Messages, fallback en_US and the given locale.
  void install(std::optional<Locale> locale);

  TranslationStore() = default;

 signals:
  void localeChanged();

 private:
  const Table* fullMatch(const Locale& locale) const;
  const Table* languageMatch(std::string_view language) const;

  TranslationMap translations_;
  std::optional<Locale> locale_;
  std::optional<Locale> fallback_;
  int revision_ = 0;
};

// The key's text in the current locale; the key itself when nothing holds it.
std::string tr(std::string_view key);
// The same, each argument replacing the first "%s" the text holds at that moment.
std::string tr(std::string_view key, const std::vector<std::string>& arguments);
// The count's form of the key, the count replacing its "%s".
std::string trPlural(std::string_view key, std::int64_t count);
std::string fillPlaceholders(std::string text, const std::vector<std::string>& arguments);

// Right-to-left languages of the current locale ("iw" counts as "he").
bool isRtlLanguage(const std::optional<Locale>& locale);

}  // namespace appcore::i18n
