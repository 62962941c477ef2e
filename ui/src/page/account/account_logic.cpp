/*
 * Runs the account pages' requests as coroutines: a form or tick is checked where there is one,
 * the answer is awaited under a loading indicator, and a toast reports the outcome. The run
 * methods detach these coroutines for callers that cannot await them. Signing out means writing
 * the shared sign state; logout does so whatever the answer, password change and deletion only on
 * success. Setting a first password keeps the user signed in and refreshes the stored record
 * instead.
 */
#include "page/account/account_logic.hpp"

#include "components/utils/utils.hpp"
#include "config/local_storage.hpp"
#include "config/user_utils.hpp"
#include "page/login/account_services.hpp"
#include "page/login/json_fields.hpp"
#include "router/detach.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::page {
namespace {

using config::LocalStorage;
using config::StorageKeys;
using config::UserUtils;

// An answer without a message gives an empty text.
QString msgOf(const NetResponse& answer) { return QString::fromStdString(answer.msg.value_or("")); }

// Back to the main screen, signed out (the sign-out reactions close what is above it).
void signOutToMain() {
  auto& s = AccountServices::shared();
  s.globalState().signState = global::SignState::signOut();
  s.popUntil(QStringLiteral("/main"));
}

}  // namespace

// --- AccountLogic

AccountLogic::AccountLogic(QObject* parent)
    : PageLogic(parent),
      isNoRemember_(LocalStorage::getBool(StorageKeys::remember)),
      hasPassword_(readHasPassword()) {}

QVariant AccountLogic::readHasPassword() {
  // The module may have no value, or a value that holds no record; either gives the invalid
  // QVariant.
  if (!UserUtils::userModule().hasValue() || !UserUtils::userModule().value()) return {};
  return UserUtils::hasPassword();
}

void AccountLogic::runLogout() { router::detach(logout()); }

QCoro::Task<void> AccountLogic::logout() {
  auto& s = AccountServices::shared();
  // A local of the coroutine, so it and the reference it captures live in the frame while the
  // request is awaited.
  auto request = [&] { return s.logout(); };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (answer.isSuccess()) {
    logoutSuccess();
  } else {
    // A refusal or a lost network ends in clear() as well, but sends no sign-out event.
    s.toast(msgOf(answer));
    clear();
  }
}

void AccountLogic::logoutSuccess() {
  auto& s = AccountServices::shared();
  s.sendEvent(AccountEvents::signOut);
  s.toast(s.tr("logoutSuccess"));
  clear();
}

void AccountLogic::clear() {
  auto& s = AccountServices::shared();
  // An empty value becomes none, which is passed on as something different from the empty text
  // stored when nothing is to be remembered.
  auto remembered = [](const std::string& value) {
    return value.empty() ? std::optional<std::string>() : std::optional<std::string>(value);
  };
  // The setting was read when the page was built, so changing it later does not affect this
  // sign-out.
  if (isNoRemember_) {
    LocalStorage::setString(StorageKeys::account, std::string());
    LocalStorage::setString(StorageKeys::password, std::string());
  } else {
    LocalStorage::setString(StorageKeys::account, remembered(UserUtils::rememberedAccount()));
    LocalStorage::setString(StorageKeys::password, remembered(UserUtils::rememberedPassword()));
  }
  // The sign-out reactions may delete this page: nothing below reads the controller.
  auto& state = s.globalState();
  state.signState = global::SignState::signOut();
  state.webSignInRunning = false;
}

void AccountLogic::runToSetPasswordPage() { router::detach(toSetPasswordPage()); }

QCoro::Task<void> AccountLogic::toSetPasswordPage() {
  auto page = AccountServices::shared().push(QStringLiteral("/setPassword"), {});
  co_await router::owned(this, std::move(page));
  // The mark is a copy taken at construction; without this second read the page would go on
  // showing the row for an account without a password.
  hasPassword_ = readHasPassword();
  emit hasPasswordChanged();
}

// --- ChangePasswordLogic

void ChangePasswordLogic::setForm(QString oldPassword, QString newPassword) {
  // Both fields are replaced before the single signal, so its listeners do not see a half-changed
  // form.
  oldPassword_ = std::move(oldPassword);
  newPassword_ = std::move(newPassword);
  emit formChanged();
}

bool ChangePasswordLogic::verify() {
  // The first failing rule wins, so an empty form complains about the old password only. The old
  // password just has to be present; the format rule applies to the new one.
  const char* complaint = nullptr;
  if (oldPassword_.isEmpty()) {
    complaint = "oldPasswordEmpty";
  } else if (newPassword_.isEmpty()) {
    complaint = "newPasswordEmpty";
  } else if (!utils::Utils::isCorrectPsw(newPassword_.toStdString())) {
    complaint = "passwordInvalid";
  }
  auto& s = AccountServices::shared();
  if (complaint) s.toast(s.tr(complaint));
  return complaint == nullptr;
}

void ChangePasswordLogic::runModifyPwd() { router::detach(modifyPwd()); }

QCoro::Task<void> ChangePasswordLogic::modifyPwd() {
  if (!verify()) co_return;
  auto& s = AccountServices::shared();
  // The fields are read and encrypted when this is called, not when it is created.
  auto request = [&] {
    return s.modifyPwd(tools::EncryptUtils::aesEncrypt(oldPassword_.toStdString()),
                       tools::EncryptUtils::aesEncrypt(newPassword_.toStdString()));
  };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (answer.isSuccess()) {
    modifySuccess();
  } else {
    s.toast(msgOf(answer));
  }
}

void ChangePasswordLogic::modifySuccess() {
  auto& s = AccountServices::shared();
  s.toast(s.tr("modifySuccess"));
  // A changed password ends the session on this device; a refused change leaves the user signed in
  // on the page.
  signOutToMain();
}

// --- SetPasswordLogic

void SetPasswordLogic::setForm(QString newPassword, QString confirmPassword) {
  newPassword_ = std::move(newPassword);
  confirmPassword_ = std::move(confirmPassword);
  emit formChanged();
}

bool SetPasswordLogic::isVerifySuccess() {
  // The format is tested before the confirmation is looked at: "five5" with an empty confirmation
  // is reported as an invalid password.
  const char* complaint = nullptr;
  if (newPassword_.isEmpty()) {
    complaint = "newPasswordEmpty";
  } else if (!utils::Utils::isCorrectPsw(newPassword_.toStdString())) {
    complaint = "passwordInvalid";
  } else if (confirmPassword_.isEmpty()) {
    complaint = "confirmPasswordEmpty";
  } else if (confirmPassword_ != newPassword_) {
    // The comparison is case-sensitive, so "sixsix" and "SIXSIX" do not match.
    complaint = "passwordNotMatch";
  }
  auto& s = AccountServices::shared();
  if (complaint) s.toast(s.tr(complaint));
  return complaint == nullptr;
}

void SetPasswordLogic::runSetPwd() { router::detach(setPwd()); }

QCoro::Task<void> SetPasswordLogic::setPwd() {
  if (!isVerifySuccess()) co_return;
  auto& s = AccountServices::shared();
  // Shown and dismissed by hand rather than through whileLoading, so that on success the indicator
  // also covers the refresh of the record.
  s.showLoading();
  auto call = s.initPassword(newPassword_.toStdString());
  const NetResponse answer = co_await router::owned(this, std::move(call));
  if (answer.isSuccess()) {
    // Must finish before back(): the account page reads the password mark again when this page
    // closes and would otherwise find the old one.
    auto refreshing = refreshUserInfo();
    co_await router::owned(this, std::move(refreshing));
    auto dismissing = s.dismissLoading();
    co_await router::owned(this, std::move(dismissing));
    s.toast(s.tr("setSuccess"));
    s.back({});
  } else {
    // After a refusal the indicator goes first and the record is refreshed without it. The
    // refusal's message is shown last, so it follows any toast from a failed refresh.
    auto dismissing = s.dismissLoading();
    co_await router::owned(this, std::move(dismissing));
    auto refreshing = refreshUserInfo();
    co_await router::owned(this, std::move(refreshing));
    s.toast(msgOf(answer));
  }
}

QCoro::Task<void> SetPasswordLogic::refreshUserInfo() {
  auto& s = AccountServices::shared();
  auto call = s.getUserInfo(UserUtils::getToken());
  const NetResponse answer = co_await std::move(call);
  if (!answer.isSuccess()) {
    s.toast(msgOf(answer));
    co_return;
  }
  auto& user = UserUtils::userModule();
  if (user.hasValue() && user.value()) {
    // Works on a copy and takes over only pwdIsNull, so the token and the other fields stay as
    // they were.
    auto record = *user.value();
    const auto data = dataOf(answer);
    // Cleared first, so an answer without a boolean leaves the mark unset instead of keeping the
    // old value.
    record.pwdIsNull.reset();
    if (data.is_object() && data.contains("pwdIsNull") && data["pwdIsNull"].is_boolean()) {
      record.pwdIsNull = data["pwdIsNull"].get<bool>();
    }
    user = UserUtils::Record(std::move(record));
  }
  s.writeUserFile();
}

// --- DeleteAccountLogic

void DeleteAccountLogic::setIsAgree(bool value) {
  // Setting the same value sends no signal, which keeps a two-way binding from going round in
  // circles.
  if (value == isAgree_) return;
  isAgree_ = value;
  emit isAgreeChanged();
}

void DeleteAccountLogic::openCancellationNotice() {
  AccountServices::shared().openExternal(utils::Constant::accountCancellationPolicyUri());
}

void DeleteAccountLogic::runDeleteAccount() { router::detach(deleteAccount()); }

QCoro::Task<void> DeleteAccountLogic::deleteAccount() {
  auto& s = AccountServices::shared();
  if (!isAgree_) {
    s.toast(s.tr("clickAgree"));
    co_return;
  }
  auto request = [&] { return s.deleteAccount(); };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (answer.isSuccess()) {
    deleteFinish();
  } else {
    // The tick is left as it is, so the user can try again at once.
    s.toast(msgOf(answer));
  }
}

void DeleteAccountLogic::deleteFinish() {
  auto& s = AccountServices::shared();
  // The steps after this write go through the shared services and do not read the page, which the
  // sign-out reactions may delete.
  s.globalState().signState = global::SignState::signOut();
  s.toast(s.tr("deleteAccountSuccess"));
  s.popUntil(QStringLiteral("/main"));
}

}  // namespace appcore::page
