/*
 * Runs the sign-up form in two independent actions: requesting a code by e-mail, and submitting
 * the account with that code. Both start with the same e-mail check and report the first complaint
 * as a toast. A sent code starts a repeating one-second timer that locks the send button until it
 * runs out; a successful sign-up announces an event and leaves the page.
 */
#include "page/login/sign_up_logic.hpp"

#include "components/utils/utils.hpp"
#include "page/login/account_services.hpp"
#include "page/login/email_check.hpp"
#include "router/detach.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::page {

void SignUpLogic::setForm(QString email, QString code, QString password) {
  email_ = std::move(email);
  verifyCode_ = std::move(code);
  password_ = std::move(password);
  emit formChanged();
}

const char* SignUpLogic::emailComplaint() const {
  if (email_.isEmpty()) return "emailEmpty";
  if (!EmailCheck::isValid(email_)) return "emailInvalid";
  return nullptr;
}

bool SignUpLogic::verify() {
  const char* complaint = emailComplaint();
  if (!complaint && verifyCode_.isEmpty()) complaint = "verifyCodeEmpty";
  if (!complaint && password_.isEmpty()) complaint = "passwordEmpty";
  // Comes after the empty test, so an empty password is reported as missing, not as invalid.
  if (!complaint && !utils::Utils::isCorrectPsw(password_.toStdString())) {
    complaint = "passwordInvalid";
  }
  auto& s = AccountServices::shared();
  if (complaint) s.toast(s.tr(complaint));
  return complaint == nullptr;
}

void SignUpLogic::runSendCode() { router::detach(sendCode()); }

QCoro::Task<void> SignUpLogic::sendCode() {
  auto& s = AccountServices::shared();
  if (const char* complaint = emailComplaint()) {
    s.toast(s.tr(complaint));
    co_return;
  }
  auto call = s.sendSignUpCode(email_.toStdString());
  const NetResponse answer = co_await router::owned(this, std::move(call));
  if (!answer.isSuccess()) {
    s.toast(QString::fromStdString(answer.msg.value_or("")));
    co_return;
  }
  s.toast(s.tr("sendCodeSuccess"));
  // Started only on success: after a refusal the button stays enabled and the user can retry at
  // once.
  startCountdown();
}

void SignUpLogic::startCountdown() {
  // Cancels an earlier timer first, since two running timers would count down twice a second.
  clearTimer();
  isCountdown_ = true;
  sendButtonEnable_ = false;
  emit countdownChanged();
  // The callback captures this, so the timer must not outlive the controller; onClose and the
  // destructor both cancel it.
  timer_ = router::Scheduler::current().start(
      std::chrono::seconds(1), [this] { tick(); }, true);
}

// From 60 the first tick gives 59 and the 59th gives 1. The 60th enables the button and restores
// 60 for the next run, so 0 is never shown.
void SignUpLogic::tick() {
  if (countdownSeconds_ == 1) {
    isCountdown_ = false;
    sendButtonEnable_ = true;
    countdownSeconds_ = kCountdownSecondsInit;
    clearTimer();
  } else {
    --countdownSeconds_;
  }
  emit countdownChanged();
}

// Zero means no timer, which timerRunning relies on and which makes repeated calls harmless.
void SignUpLogic::clearTimer() {
  if (timer_) router::Scheduler::current().cancel(timer_);
  timer_ = 0;
}

void SignUpLogic::runSignUp() { router::detach(signUp()); }

QCoro::Task<void> SignUpLogic::signUp() {
  if (!verify()) co_return;
  auto& s = AccountServices::shared();
  auto request = [&] {
    return s.signUp(email_.toStdString(), tools::EncryptUtils::aesEncrypt(password_.toStdString()),
                    verifyCode_.toStdString());
  };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (!answer.isSuccess()) {
    s.toast(QString::fromStdString(answer.msg.value_or("")));
    co_return;
  }
  s.toast(s.tr("signUpSuccess"));
  // The event goes out before the page is left.
  s.sendEvent(AccountEvents::signUp);
  s.back({});
}

}  // namespace appcore::page
