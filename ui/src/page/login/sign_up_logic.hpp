#pragma once

// The sign-up page ("/signUp"): the form check, the code request with its 60-second countdown
// on the Scheduler, and the sign-up call. The page does not sign the user in.

#include <QCoroTask>
#include <QString>

#include "page/login/page_logic.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {

class SignUpLogic : public PageLogic {
  Q_OBJECT
  Q_PROPERTY(QString email MEMBER email_ NOTIFY formChanged)
  Q_PROPERTY(QString verifyCode MEMBER verifyCode_ NOTIFY formChanged)
  Q_PROPERTY(QString password MEMBER password_ NOTIFY formChanged)
  Q_PROPERTY(bool isPwd MEMBER isPwd_ NOTIFY formChanged)
  Q_PROPERTY(bool sendButtonEnable READ sendButtonEnable NOTIFY countdownChanged)
  Q_PROPERTY(bool isCountdown READ isCountdown NOTIFY countdownChanged)
  Q_PROPERTY(int countdownSeconds READ countdownSeconds NOTIFY countdownChanged)

 public:
  static constexpr int kCountdownSecondsInit = 60;

  using PageLogic::PageLogic;
  ~SignUpLogic() override { clearTimer(); }

  Q_INVOKABLE bool verify();
  QCoro::Task<void> sendCode();
  Q_INVOKABLE void runSendCode();
  void startCountdown();
  void clearTimer();
  QCoro::Task<void> signUp();
  Q_INVOKABLE void runSignUp();
  void onClose() override { clearTimer(); }

  void setForm(QString email, QString code, QString password);
  bool sendButtonEnable() const { return sendButtonEnable_; }
  bool isCountdown() const { return isCountdown_; }
  int countdownSeconds() const { return countdownSeconds_; }
  bool timerRunning() const { return timer_ != 0; }

 signals:
  void formChanged();
  void countdownChanged();

 private:
  void tick();
  // The e-mail rules shared by the code request and the form: the complaint's key, or none.
  const char* emailComplaint() const;

  QString email_, verifyCode_, password_;
  bool isPwd_ = true;
  bool sendButtonEnable_ = true;
  bool isCountdown_ = false;
  int countdownSeconds_ = kCountdownSecondsInit;
  router::Scheduler::TimerId timer_ = 0;
};

}  // namespace appcore::page
