#pragma once

// The e-mail sign-in page ("/signIn"): the form check, the remembered account, and the call
// into the sign-in pipeline.

#include <QCoroTask>
#include <QString>

#include "page/login/page_logic.hpp"

namespace appcore::page {

class SignInLogic : public PageLogic {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(bool isNoRemember READ isNoRemember WRITE setIsNoRemember NOTIFY isNoRememberChanged)
  Q_PROPERTY(bool isPwd READ isPwd WRITE setIsPwd NOTIFY isPwdChanged)

 public:
  // Reads "remember_key" once.
  explicit SignInLogic(QObject* parent = nullptr);

  void onReady() override { checkRemember(); }
  void checkRemember();
  // The first complaint as a toast; true when the form may be sent.
  Q_INVOKABLE bool verify();
  QCoro::Task<void> signIn();
  Q_INVOKABLE void runSignIn();
  // Stores the account after a sign-in. The page may already be gone, so it takes values.
  static void signSuccess(const QString& email, const QString& password, bool isNoRemember);

  QString email() const { return email_; }
  void setEmail(const QString& value);
  QString password() const { return password_; }
  void setPassword(const QString& value);
  bool isNoRemember() const { return isNoRemember_; }
  void setIsNoRemember(bool value);
  bool isPwd() const { return isPwd_; }
  void setIsPwd(bool value);

 signals:
  void emailChanged();
  void passwordChanged();
  void isNoRememberChanged();
  void isPwdChanged();

 private:
  QString email_;
  QString password_;
  bool isNoRemember_ = false;
  bool isPwd_ = true;
};

}  // namespace appcore::page
