#pragma once

// The account area: the account page ("/account") with its sign-out, the two password pages
// ("/changePassword", "/setPassword") and the account deletion ("/deleteAccount").

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include "page/login/page_logic.hpp"

namespace appcore::page {

class AccountLogic : public PageLogic {
  Q_OBJECT
  // True, false, or null (no record): exactly one password row shows for true or false.
  Q_PROPERTY(QVariant hasPassword READ hasPassword NOTIFY hasPasswordChanged)

 public:
  // Reads "remember_key" and the record's password mark once.
  explicit AccountLogic(QObject* parent = nullptr);

  QCoro::Task<void> logout();
  Q_INVOKABLE void runLogout();
  void logoutSuccess();
  // Signs out on this device whatever the back end said.
  void clear();
  QCoro::Task<void> toSetPasswordPage();
  Q_INVOKABLE void runToSetPasswordPage();

  QVariant hasPassword() const { return hasPassword_; }
  bool isNoRemember() const { return isNoRemember_; }

 signals:
  void hasPasswordChanged();

 private:
  static QVariant readHasPassword();

  bool isNoRemember_ = false;
  QVariant hasPassword_;
};

class ChangePasswordLogic : public PageLogic {
  Q_OBJECT
  Q_PROPERTY(QString oldPassword MEMBER oldPassword_ NOTIFY formChanged)
  Q_PROPERTY(QString newPassword MEMBER newPassword_ NOTIFY formChanged)

 public:
  using PageLogic::PageLogic;
  Q_INVOKABLE bool verify();
  QCoro::Task<void> modifyPwd();
  Q_INVOKABLE void runModifyPwd();
  void modifySuccess();
  void setForm(QString oldPassword, QString newPassword);

 signals:
  void formChanged();

 private:
  QString oldPassword_, newPassword_;
};

class SetPasswordLogic : public PageLogic {
  Q_OBJECT
  Q_PROPERTY(QString newPassword MEMBER newPassword_ NOTIFY formChanged)
  Q_PROPERTY(QString confirmPassword MEMBER confirmPassword_ NOTIFY formChanged)

 public:
  using PageLogic::PageLogic;
  Q_INVOKABLE bool isVerifySuccess();
  QCoro::Task<void> setPwd();
  Q_INVOKABLE void runSetPwd();
  QCoro::Task<void> refreshUserInfo();
  void setForm(QString newPassword, QString confirmPassword);

 signals:
  void formChanged();

 private:
  QString newPassword_, confirmPassword_;
};

class DeleteAccountLogic : public PageLogic {
  Q_OBJECT
  Q_PROPERTY(bool isAgree READ isAgree WRITE setIsAgree NOTIFY isAgreeChanged)

 public:
  using PageLogic::PageLogic;
  QCoro::Task<void> deleteAccount();
  Q_INVOKABLE void runDeleteAccount();
  void deleteFinish();
  Q_INVOKABLE void openCancellationNotice();

  bool isAgree() const { return isAgree_; }
  void setIsAgree(bool value);

 signals:
  void isAgreeChanged();

 private:
  bool isAgree_ = false;
};

}  // namespace appcore::page
