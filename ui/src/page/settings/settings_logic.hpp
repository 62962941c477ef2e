#pragma once

// The settings tab's controller: the entries' taps (the web sign-in instead of a page that needs
// an account), and the refresh of the member information and the unread marker when the tab is
// ready and after every page opened from it closes.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

#include "router/controller.hpp"

namespace appcore::page {

// What the logic calls; standard() is the UI library's own, tests pass recorders.
struct SettingsServices {
  std::function<bool()> isSignIn;
  // The web sign-in, not awaited.
  std::function<void()> toLogin;
  // Opens the route and ends when its page closes.
  std::function<QCoro::Task<QVariant>(QString route)> openPage;
  // Started, not awaited.
  std::function<void()> refreshMemberInfo;
  std::function<QCoro::Task<void>()> queryUnread;

  static SettingsServices standard();
  // The set new controllers take; the web sign-in installs its entry here.
  static SettingsServices& shared();
};

// The tab's observed values.
class SettingsState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasUnreadTicket READ hasUnreadTicket NOTIFY hasUnreadTicketChanged)

 public:
  explicit SettingsState(QObject* parent = nullptr);
  bool hasUnreadTicket() const;

 signals:
  void hasUnreadTicketChanged();
};

class SettingsLogic : public router::Controller {
  Q_OBJECT
  Q_PROPERTY(appcore::page::SettingsState* state READ state CONSTANT)

 public:
  static constexpr const char* kAccountRoute = "/account";
  static constexpr const char* kLanguagesRoute = "/languages";
  static constexpr const char* kTicketsRoute = "/reportRecordList";

  explicit SettingsLogic(QObject* parent = nullptr);
  explicit SettingsLogic(SettingsServices services, QObject* parent = nullptr);

  SettingsState* state() { return &state_; }

  Q_INVOKABLE void clickAccount();
  Q_INVOKABLE void clickLanguages();
  Q_INVOKABLE void clickReportProblem();
  // The page's first frame.
  Q_INVOKABLE void ready() { onReady(); }

  QCoro::Task<void> toPage(QString route, bool needSignIn = true);
  void refreshMemberInfo();
  QCoro::Task<void> queryUnreadTicket();
  void onReady() override;

 private:
  bool isSignIn() const { return services_.isSignIn && services_.isSignIn(); }

  SettingsServices services_;
  SettingsState state_;
};

}  // namespace appcore::page
