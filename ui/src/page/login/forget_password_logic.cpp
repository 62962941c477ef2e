/*
 * Runs a password reset in three steps, address, code and new password, with curState_ naming the
 * current one. onReady fills a map from step to action, and confirm runs the entry for the current
 * step, so before onReady it finds nothing to do. Each edit goes through verify, which decides
 * whether the button is enabled. A finished step moves curState_ on and disables the button until
 * the next edit.
 */
#include "page/login/forget_password_logic.hpp"

#include "components/utils/utils.hpp"
#include "config/local_storage.hpp"
#include "page/login/account_services.hpp"
#include "page/login/email_check.hpp"
#include "router/detach.hpp"

namespace appcore::page {

ForgetPasswordLogic::ForgetPasswordLogic(QObject* parent) : PageLogic(parent) {
  auto& s = AccountServices::shared();
  btnStr_ = s.tr("sendEmail");
  // The password step has no tip; verify supplies its hints through errorMsg_.
  tips_ = {
      {kInputEmail, s.tr("enterEmail")}, {kInputCode, s.tr("checkCode")}, {kInputPassword, {}}};
}

QString ForgetPasswordLogic::tips() const {
  const auto found = tips_.find(curState_);
  return found == tips_.end() ? QString() : found->second;
}

void ForgetPasswordLogic::onReady() {
  buttonFunctionMap_ = {
      {kInputEmail, [this] { return sendEmail(); }},
      {kInputCode,
       [this]() -> QCoro::Task<void> {
         confirmCode();
         co_return;
       }},
      {kInputPassword, [this] { return confirmPassword(); }},
  };
  email_ = QString::fromStdString(config::LocalStorage::getString(config::StorageKeys::account));
  emit fieldsChanged();
  // Checks the address taken from storage, so a valid one enables the button without an edit.
  verify();
}

void ForgetPasswordLogic::setCheck(bool enable, QString error) {
  // Signals only a real change, so typing that leaves the check as it was causes no update.
  if (enable == confirmBtnEnable_ && error == errorMsg_) return;
  confirmBtnEnable_ = enable;
  errorMsg_ = std::move(error);
  emit checkChanged();
}

void ForgetPasswordLogic::verify() {
  auto& s = AccountServices::shared();
  if (curState_ == kInputEmail) {
    // The first two steps pass the current message back in: a bad address or empty code disables
    // the button without showing an error.
    setCheck(!email_.isEmpty() && EmailCheck::isValid(email_), errorMsg_);
  } else if (curState_ == kInputCode) {
    setCheck(!code_.isEmpty(), errorMsg_);
  } else if (newPwd_.isEmpty()) {
    setCheck(false, s.tr("passwordEmpty"));
  } else if (!utils::Utils::isCorrectPsw(newPwd_.toStdString())) {
    setCheck(false, s.tr("passwordInvalid"));
  } else {
    setCheck(true, {});
  }
}

void ForgetPasswordLogic::setEmail(const QString& value) {
  email_ = value;
  emit fieldsChanged();
  verify();
}

void ForgetPasswordLogic::setCode(const QString& value) {
  code_ = value;
  emit fieldsChanged();
  verify();
}

void ForgetPasswordLogic::setNewPwd(const QString& value) {
  newPwd_ = value;
  emit fieldsChanged();
  verify();
}

QCoro::Task<void> ForgetPasswordLogic::confirm() {
  // Checked here as well, so a call that does not come from the button can't skip the validation.
  if (!confirmBtnEnable_) co_return;
  const auto found = buttonFunctionMap_.find(curState_);
  if (found == buttonFunctionMap_.end()) co_return;
  auto step = found->second();
  co_await std::move(step);
}

void ForgetPasswordLogic::runConfirm() { router::detach(confirm()); }
void ForgetPasswordLogic::runSendAgain() { router::detach(sendEmail()); }

QCoro::Task<void> ForgetPasswordLogic::sendEmail() {
  auto& s = AccountServices::shared();
  // Capturing by reference works because this coroutine's frame, which holds s, stays alive while
  // whileLoading is awaited.
  auto request = [&] { return s.sendForgetPwdCode(email_.toStdString()); };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (!answer.isSuccess()) {
    // A refusal leaves curState_ alone, so the user can correct the address and send again.
    s.toast(QString::fromStdString(answer.msg.value_or("")));
    co_return;
  }
  s.toast(s.tr("sendCodeSuccess"));
  curState_ = QString::fromLatin1(kInputCode);
  btnStr_ = s.tr("confirm");
  emit stepChanged();
  setCheck(false, errorMsg_);
}

// Nothing is sent to the back end here. The code travels with the new password in confirmPassword,
// so a wrong one is only refused there.
void ForgetPasswordLogic::confirmCode() {
  curState_ = QString::fromLatin1(kInputPassword);
  emit stepChanged();
  setCheck(false, errorMsg_);
}

QCoro::Task<void> ForgetPasswordLogic::confirmPassword() {
  auto& s = AccountServices::shared();
  auto request = [&] {
    return s.forgetPassword(email_.toStdString(), newPwd_.toStdString(), code_.toStdString());
  };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (answer.isSuccess()) {
    submitSuccess();
  } else {
    s.showInfoDialog(QString::fromStdString(answer.msg.value_or("")), std::nullopt, {});
  }
}

void ForgetPasswordLogic::submitSuccess() {
  auto& s = AccountServices::shared();
  // The stored sign-in and the global state are cleared before the dialog opens, so this does not
  // depend on the user pressing its button.
  config::LocalStorage::setString(config::StorageKeys::account, std::string());
  config::LocalStorage::setString(config::StorageKeys::password, std::string());
  s.globalState().signState = global::SignState::signOut();
  // The handler captures nothing and fetches the services again, so it still works if this page is
  // gone by then.
  s.showInfoDialog(s.tr("forgotPasswordSuccess"), QString::fromLatin1(kSuccessIcon), [] {
    AccountServices::shared().offNamedUntil(QStringLiteral("/signIn"), QStringLiteral("/main"));
  });
}

}  // namespace appcore::page
