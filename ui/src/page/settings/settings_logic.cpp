/*
 * Runs the settings tab: a tap leads to a page or to the sign-in, and a closed page leads to a
 * refresh. Everything outside goes through a set of replaceable functions, which are tested before
 * use because any may be empty. The unread marker is not kept here but read from the global state.
 */
#include "page/settings/settings_logic.hpp"

#include "global/app_services.hpp"
#include "global/global_state.hpp"
#include "network/member_info_api.hpp"
#include "router/detach.hpp"
#include "router/router.hpp"

namespace appcore::page {

SettingsServices SettingsServices::standard() {
  SettingsServices services;
  services.isSignIn = [] {
    // The value is checked first, so an undecided sign state counts as signed out.
    auto& state = global::GlobalState::instance();
    return state.signState.hasValue() && state.isSignIn();
  };
  services.toLogin = [] { global::AppServices::instance().toLogin(); };
  services.openPage = [](QString route) -> QCoro::Task<QVariant> {
    auto* router = router::Router::current();
    // Without a router the task ends at once, as if the page had already closed.
    if (!router) co_return QVariant();
    auto pushed = router->push(std::move(route));
    co_return co_await std::move(pushed);
  };
  services.refreshMemberInfo = [] {
    router::detach(network::MemberInfoApi::instance().refreshMemberInfo());
  };
  services.queryUnread = [] { return network::WorkTicketApi::instance().queryUnread(); };
  return services;
}

// Controllers copy this set when constructed, so a changed entry reaches only those made
// afterwards.
SettingsServices& SettingsServices::shared() {
  static SettingsServices services = standard();
  return services;
}

SettingsState::SettingsState(QObject* parent) : QObject(parent) {
  connect(&global::GlobalState::instance(), &global::GlobalState::hasUnreadTicketChanged, this,
          &SettingsState::hasUnreadTicketChanged);
}

bool SettingsState::hasUnreadTicket() const {
  return global::GlobalState::instance().hasUnreadTicket.value();
}

SettingsLogic::SettingsLogic(QObject* parent) : SettingsLogic(SettingsServices::shared(), parent) {}

SettingsLogic::SettingsLogic(SettingsServices services, QObject* parent)
    : router::Controller(parent), services_(std::move(services)) {}

void SettingsLogic::clickAccount() { router::detach(toPage(QString::fromLatin1(kAccountRoute))); }

void SettingsLogic::clickLanguages() {
  // Languages can be opened without an account.
  router::detach(toPage(QString::fromLatin1(kLanguagesRoute), false));
}

void SettingsLogic::clickReportProblem() {
  router::detach(toPage(QString::fromLatin1(kTicketsRoute)));
}

// A signed-out tap on a page that needs an account ends here, with no page opened and no refresh.
QCoro::Task<void> SettingsLogic::toPage(QString route, bool needSignIn) {
  if (needSignIn && !isSignIn()) {
    if (services_.toLogin) services_.toLogin();
    co_return;
  }
  if (services_.openPage) {
    auto closed = router::owned(this, services_.openPage(std::move(route)));
    co_await std::move(closed);
  }
  // The sign state is read again here, since it may have changed while the page was open.
  refreshMemberInfo();
}

void SettingsLogic::refreshMemberInfo() {
  if (!isSignIn()) return;
  if (services_.refreshMemberInfo) services_.refreshMemberInfo();
  // Runs alongside the member refresh; neither waits for the other.
  router::detach(queryUnreadTicket());
}

QCoro::Task<void> SettingsLogic::queryUnreadTicket() {
  if (!isSignIn() || !services_.queryUnread) co_return;
  auto query = router::owned(this, services_.queryUnread());
  co_await std::move(query);
}

void SettingsLogic::onReady() { refreshMemberInfo(); }

}  // namespace appcore::page
