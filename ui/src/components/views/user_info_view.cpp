/*
 * Joins the sign state, the language and the user record into one changed signal, and works the
 * row's text out afresh on each read, so there is no stored copy to go stale.
 */
#include "components/views/user_info_view.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include "components/dialog/dialog_utils.hpp"
#include "config/user_utils.hpp"
#include "global/global_state.hpp"
#include "internationalization/translation_store.hpp"

namespace appcore::components {

UserInfoModel::UserInfoModel(QObject* parent) : QObject(parent) {
  auto& state = global::GlobalState::instance();
  signConnection_ =
      connect(&state, &global::GlobalState::signStateChanged, this, &UserInfoModel::changed);
  localeConnection_ =
      connect(&i18n::TranslationStore::instance(), &i18n::TranslationStore::localeChanged, this,
              &UserInfoModel::changed);
  // This listener is not a Qt connection that ends with the object: its callback holds this, so
  // the destructor has to remove it by the id kept here.
  recordListener_ = config::UserUtils::userModule().listen([this](const auto&) { emit changed(); });
}

UserInfoModel::~UserInfoModel() { config::UserUtils::userModule().removeListener(recordListener_); }

bool UserInfoModel::signedIn() const {
  const auto& state = global::GlobalState::instance();
  return state.signState.hasValue() && state.isSignIn();
}

QString UserInfoModel::shownText() const {
  if (!signedIn()) return QString::fromStdString(i18n::tr("pleaseSignIn"));
  const auto& record = config::UserUtils::userModule();
  // Signed in but without a record, or with a record that has no e-mail, the row shows an empty
  // text and not the sign-in prompt.
  if (!record.hasValue() || !record.value()) return {};
  return QString::fromStdString(record.value()->email.value_or(""));
}

void UserInfoModel::copy() {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(shownText());
  ToastUtils::show(QString::fromStdString(i18n::tr("copied")));
}

}  // namespace appcore::components
