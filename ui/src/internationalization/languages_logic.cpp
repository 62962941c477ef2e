/*
 * Keeps the marked row of the languages page and turns a tap on a row into a stored and applied
 * locale. onInit reads the stored preference into the state, and a tap goes through
 * onLanguageChanged, which writes the state and then saves the locale. A listener on the state
 * tells the page to read the mark again.
 */
#include "internationalization/languages_logic.hpp"

#include "config/local_storage.hpp"

namespace appcore::i18n {

LanguagesLogic::LanguagesLogic(QObject* parent) : router::Controller(parent) {
  state_.language.listen([this](const auto&) { emit markedRowChanged(); });
}

void LanguagesLogic::onInit() {
  state_.language =
      Languages::fromLocaleString(config::LocalStorage::getString(Languages::kPreferenceKey));
}

void LanguagesLogic::onLanguageChanged(std::optional<Language> language) {
  // The rows re-mark before the screens rebuild in the new language.
  state_.language = language;
  Languages::saveLocale(language ? std::optional<Locale>(Languages::info(*language).locale)
                                 : std::nullopt);
}

void LanguagesLogic::tapRow(int row) {
  // Both ends are valid rows: with fifteen languages, row 15 passes and reads values()[14].
  if (row < 0 || row > static_cast<int>(Languages::values().size())) return;
  onLanguageChanged(row == 0 ? std::nullopt
                             : std::optional<Language>(Languages::values()[row - 1].value));
}

int LanguagesLogic::markedRow() const {
  const auto& marked = state_.language.value();
  // The enum's number plus one, so arabic (5) is row 6. It agrees with tapRow only while values()
  // keeps the declaration order.
  return marked ? static_cast<int>(*marked) + 1 : 0;
}

QStringList LanguagesLogic::displayNames() const {
  QStringList names;
  for (const auto& entry : Languages::values()) {
    names << QString::fromUtf8(entry.displayName.data(),
                               static_cast<qsizetype>(entry.displayName.size()));
  }
  return names;
}

}  // namespace appcore::i18n
