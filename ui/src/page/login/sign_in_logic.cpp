/*
 * Backs the e-mail form: it prefills the stored account, checks the input and sends it through
 * LoginUtils::signIn. The password is held as plain text in the controller while the form is open,
 * and encrypted for the request and for storage. After a success signSuccess saves what
 * checkRemember reads the next time the page opens.
 */
#include "page/login/sign_in_logic.hpp"

#include "config/local_storage.hpp"
#include "config/user_utils.hpp"
#include "page/login/account_services.hpp"
#include "page/login/email_check.hpp"
#include "page/login/login_utils.hpp"
#include "router/detach.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::page {

using config::LocalStorage;
using config::StorageKeys;

// The stored flag has the negative sense: true under the remember key means the account is not to
// be filled in.
SignInLogic::SignInLogic(QObject* parent)
    : PageLogic(parent), isNoRemember_(LocalStorage::getBool(StorageKeys::remember)) {}

void SignInLogic::checkRemember() {
  if (isNoRemember_) return;
  // The page gets ready a moment after it shows: what a quick user typed meanwhile stays.
  if (!email_.isEmpty() || !password_.isEmpty()) return;
  // Goes through the setters so that bound fields update. The account is filled in even when no
  // password is stored.
  setEmail(QString::fromStdString(LocalStorage::getString(StorageKeys::account)));
  const std::string stored = LocalStorage::getString(StorageKeys::password);
  if (!stored.empty()) {
    setPassword(QString::fromStdString(tools::EncryptUtils::aesDecrypt(stored)));
  }
}

// The checks run in field order and stop at the first failure, so one toast appears at a time. The
// password is only required to be non-empty; its format is not judged here.
bool SignInLogic::verify() {
  auto& s = AccountServices::shared();
  const char* complaint = nullptr;
  if (email_.isEmpty()) {
    complaint = "emailEmpty";
  } else if (!EmailCheck::isValid(email_)) {
    complaint = "emailInvalid";
  } else if (password_.isEmpty()) {
    complaint = "passwordEmpty";
  }
  if (complaint) s.toast(s.tr(complaint));
  return complaint == nullptr;
}

void SignInLogic::runSignIn() { router::detach(signIn()); }

QCoro::Task<void> SignInLogic::signIn() {
  if (!verify()) co_return;
  // A successful sign-in closes this page: nothing below reads the controller.
  const QString email = email_;
  const QString password = password_;
  const bool isNoRemember = isNoRemember_;
  auto& s = AccountServices::shared();
  SignInArgs args;
  args.email = email.toStdString();
  // SignInArgs expects the password encrypted already; the pipeline passes it on as it is.
  args.password = tools::EncryptUtils::aesEncrypt(password.toStdString());
  s.showLoading();
  try {
    auto signing = LoginUtils::signIn(std::move(args));
    const bool signedIn = co_await std::move(signing);
    // On false the stored account, password and flag stay as they were.
    if (signedIn) signSuccess(email, password, isNoRemember);
  } catch (const std::exception& failure) {
    s.toast(QString::fromUtf8(failure.what()));
    s.writeOperationLog(std::string("signInError---") + failure.what());
  }
  // Placed after the try block so that success, refusal and exception all end the indicator;
  // co_await is not allowed in the handler itself.
  auto dismissing = s.dismissLoading();
  co_await std::move(dismissing);
}

void SignInLogic::signSuccess(const QString& email, const QString& password, bool isNoRemember) {
  // Not remembered means not stored: the password is kept only when the user asked for it.
  const std::string encrypted =
      isNoRemember ? std::string() : tools::EncryptUtils::aesEncrypt(password.toStdString());
  // The same values go to the in-memory copy and to local storage. With isNoRemember true, the
  // account is still stored, the password becomes empty, and checkRemember returns at its first
  // test next time.
  config::UserUtils::rememberedAccount() = email.toStdString();
  config::UserUtils::rememberedPassword() = encrypted;
  LocalStorage::setString(StorageKeys::account, email.toStdString());
  LocalStorage::setString(StorageKeys::password, encrypted);
  LocalStorage::setBool(StorageKeys::remember, isNoRemember);
}

void SignInLogic::setEmail(const QString& value) {
  // Without this test, writing back an unchanged value would emit the signal again and could keep
  // a two-way binding going.
  if (value == email_) return;
  email_ = value;
  emit emailChanged();
}

void SignInLogic::setPassword(const QString& value) {
  if (value == password_) return;
  password_ = value;
  emit passwordChanged();
}

void SignInLogic::setIsNoRemember(bool value) {
  if (value == isNoRemember_) return;
  isNoRemember_ = value;
  emit isNoRememberChanged();
}

void SignInLogic::setIsPwd(bool value) {
  if (value == isPwd_) return;
  isPwd_ = value;
  emit isPwdChanged();
}

}  // namespace appcore::page
