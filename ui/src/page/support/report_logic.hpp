#pragma once

// The ticket list ("/reportRecordList"), the new-ticket form ("/reportProblem") and the
// feedback form ("/feedback", reached by no screen).

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "router/controller.hpp"

namespace appcore::page {

class ReportRecordListLogic : public router::Controller {
  Q_OBJECT
  // Rows of WorkTicket: the back end's tickets in its order, then the two help topics.
  Q_PROPERTY(QVariantList workList READ workList NOTIFY workListChanged)

 public:
  using router::Controller::Controller;

  void onReady() override;
  QCoro::Task<void> queryWorkList();
  // Open the new-ticket page or a row's conversation, and reload once it has closed.
  QCoro::Task<void> clickAdd();
  QCoro::Task<void> clickItem(int index);
  Q_INVOKABLE void runClickAdd();
  Q_INVOKABLE void runClickItem(int index);

  QVariantList workList() const { return workList_; }

 signals:
  void workListChanged();

 private:
  QVariantList workList_;
};

class ReportProblemLogic : public router::Controller {
  Q_OBJECT
  // False while a ticket is being sent.
  Q_PROPERTY(bool idle READ idle NOTIFY idleChanged)

 public:
  static constexpr const char* kLoadingTag = "tagCreateWorkTicket";

  using router::Controller::Controller;

  QCoro::Task<void> submit(QString text, QStringList images);
  Q_INVOKABLE void runSubmit(const QString& text, const QStringList& images);
  bool idle() const { return idle_; }

 signals:
  void idleChanged();

 private:
  void setIdle(bool idle);
  bool idle_ = true;
};

class FeedbackLogic : public router::Controller {
  Q_OBJECT
  Q_PROPERTY(QString content MEMBER content_ NOTIFY contentChanged)
  Q_PROPERTY(QString email MEMBER email_ NOTIFY emailChanged)
  // "Email us:" and the support address.
  Q_PROPERTY(QString emailUsLine READ emailUsLine CONSTANT)

 public:
  static constexpr const char* kSuccessIcon = "assets/images/icon_success.png";

  using router::Controller::Controller;

  void onReady() override;
  // The first failing check's toast, and false.
  bool verify();
  QCoro::Task<void> submit();
  Q_INVOKABLE void runSubmit();
  Q_INVOKABLE void copyEmail();
  void setContent(QString content) { content_ = std::move(content); }
  void setEmail(QString email) { email_ = std::move(email); }
  QString email() const { return email_; }
  QString emailUsLine() const;

 signals:
  void contentChanged();
  void emailChanged();

 private:
  void submitSuccess();

  QString content_;
  QString email_;
};

}  // namespace appcore::page
