#pragma once

// The languages page's controller: the marked row and the tap handler of the rows.

#include <QObject>
#include <QStringList>
#include <optional>

#include "internationalization/languages.hpp"
#include "router/controller.hpp"
#include "tools/observable.hpp"

namespace appcore::i18n {

struct LanguagesState {
  // None marks the system-language row.
  tools::Observable<std::optional<Language>> language{std::nullopt};
};

class LanguagesLogic : public router::Controller {
  Q_OBJECT
  // 0 is the system-language row, then the languages in declaration order.
  Q_PROPERTY(int markedRow READ markedRow NOTIFY markedRowChanged)
  Q_PROPERTY(QStringList displayNames READ displayNames CONSTANT)

 public:
  explicit LanguagesLogic(QObject* parent = nullptr);

  void onInit() override;
  void onLanguageChanged(std::optional<Language> language);
  // The row's tap: 0 for the system row.
  Q_INVOKABLE void tapRow(int row);

  int markedRow() const;
  QStringList displayNames() const;
  LanguagesState& state() { return state_; }

 signals:
  void markedRowChanged();

 private:
  LanguagesState state_;
};

}  // namespace appcore::i18n
