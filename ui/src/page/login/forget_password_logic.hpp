/*
 * Exposes a password-reset form to QML as properties grouped under three signals. A step change
 * re-reads the button label, the hint and the password masking; a check re-reads the button's
 * enabled state and the error text; a field change re-reads the inputs. The current step is a
 * string that starts at the e-mail one, and the confirm action is a coroutine, so a step can wait
 * for an answer.
 */
#pragma once

// The forgotten-password page ("/forgetPassword"): three steps on one screen (e-mail and code
// request, the code, the new password), only moving forward; a reset signs the user out.

#include <QCoroTask>
#include <QString>
#include <functional>
#include <map>

#include "page/login/page_logic.hpp"

namespace appcore::page {

class ForgetPasswordLogic : public PageLogic {
  Q_OBJECT
  Q_PROPERTY(QString curState READ curState NOTIFY stepChanged)
  Q_PROPERTY(QString btnStr READ btnStr NOTIFY stepChanged)
  Q_PROPERTY(QString tips READ tips NOTIFY stepChanged)
  Q_PROPERTY(bool confirmBtnEnable READ confirmBtnEnable NOTIFY checkChanged)
  Q_PROPERTY(QString errorMsg READ errorMsg NOTIFY checkChanged)
  Q_PROPERTY(bool newPwdIsPwd MEMBER newPwdIsPwd_ NOTIFY stepChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
  Q_PROPERTY(QString newPwd READ newPwd WRITE setNewPwd NOTIFY fieldsChanged)

 public:
  static constexpr const char* kInputEmail = "input_email";
  static constexpr const char* kInputCode = "input_code";
  static constexpr const char* kInputPassword = "input_password";
  static constexpr const char* kSuccessIcon = "assets/images/icon_success.png";

  explicit ForgetPasswordLogic(QObject* parent = nullptr);

  void onReady() override;
  void verify();
  // The confirm button's action for the current step.
  QCoro::Task<void> confirm();
  // QML has no way to await a QCoro task, so the page calls this void form while C++ callers can
  // await confirm itself.
  Q_INVOKABLE void runConfirm();
  QCoro::Task<void> sendEmail();
  Q_INVOKABLE void runSendAgain();
  void submitSuccess();

  QString curState() const { return curState_; }
  QString btnStr() const { return btnStr_; }
  QString tips() const;
  bool confirmBtnEnable() const { return confirmBtnEnable_; }
  QString errorMsg() const { return errorMsg_; }
  QString email() const { return email_; }
  QString code() const { return code_; }
  QString newPwd() const { return newPwd_; }
  // Each change of the visible field runs verify.
  void setEmail(const QString& value);
  void setCode(const QString& value);
  void setNewPwd(const QString& value);

 signals:
  void stepChanged();
  void checkChanged();
  void fieldsChanged();

 private:
  void confirmCode();
  QCoro::Task<void> confirmPassword();
  // Takes both values together because the button state and the error text share checkChanged.
  void setCheck(bool enable, QString error);

  QString curState_ = QString::fromLatin1(kInputEmail);
  QString btnStr_;
  std::map<QString, QString> tips_;
  // Each value is a factory: calling it creates a new task, so the same step can be confirmed
  // again after a failed try.
  std::map<QString, std::function<QCoro::Task<void>()>> buttonFunctionMap_;
  bool confirmBtnEnable_ = false;
  QString errorMsg_;
  // Written by QML directly as a MEMBER property; the change emits stepChanged, so the label and
  // hint bindings are read again too.
  bool newPwdIsPwd_ = true;
  QString email_, code_, newPwd_;
};

}  // namespace appcore::page
