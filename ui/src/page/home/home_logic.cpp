/*
 * Runs the connection from the button to the host's start call and keeps GlobalState's connect
 * state in step. A tap goes through clickConnect(), connect() and readyConnect(), which fetches
 * configuration and rules into the ConnectUtils caches; startConnected() then builds the text from
 * those caches and hands it to the host. A location change or a reload while connected takes the
 * shorter path through updateConnect(), which reuses the caches. Once the state is connecting, a
 * failed step has to bring it back to unconnected itself, since the host's report is what moves it
 * on to connected. Listeners registered in onInit() live until onClose().
 */
#include "page/home/home_logic.hpp"

#include <QString>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/device_info.hpp"
#include "components/utils/update_utils.hpp"
#include "config/connect_utils.hpp"
#include "config/core_config/config_manager.hpp"
#include "config/user_utils.hpp"
#include "global/app_services.hpp"
#include "global/db_utils.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"
#include "platform/channel_utils.hpp"
#include "platform/platform_native_utils.hpp"
#include "platform/system_utils.hpp"
#include "router/detach.hpp"
#include "router/scheduler.hpp"
#include "tools/analytics/event_utils.hpp"

namespace appcore::page {
namespace {

using global::ConnectState;
using global::GlobalState;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Each function looks its singleton up when it is called, not here, so HomeViewServices can borrow
// toLogin without touching the rest.
HomeServices HomeServices::defaults() {
  HomeServices services;
  services.toLogin = [] { global::AppServices::instance().toLogin(); };
  services.isVpnActive = [](std::vector<std::string> words) {
    return utils::NetworkUtils::isVpnActive(std::move(words));
  };
  services.copyCountryDatabase = []() -> QCoro::Task<void> {
    auto& db = global::DBUtils::instance();
    auto copy = db.copyAssetsFile(db.dbFilePathConnect(), db.dbFilePathAssets);
    co_await std::move(copy);
  };
  services.checkVersion = [] { router::detach(utils::UpdateUtils::checkVersionWithUpdater(true)); };
  // The hosted analytics client keeps no user id on this desktop: events stay local.
  services.setAnalyticsUserId = [](const std::string&) {};
  return services;
}

// A passed `api` is kept by reference and must outlive this object; null selects the shared
// instance.
HomeLogic::HomeLogic(ConnectApi* api, HomeServices services)
    : api_(api ? *api : NetConnectApi::instance()), services_(std::move(services)) {}

// onClose() may already have run, as HomeModel calls it first. The second run does nothing because
// the listener ids were reset.
HomeLogic::~HomeLogic() { onClose(); }

void HomeLogic::log(const std::string& text) {
  global::LoggerManager::instance().writeOperationLog(text);
}

void HomeLogic::setState(int code) { GlobalState::instance().connectState = ConnectState{code}; }

void HomeLogic::report(const std::string& content) {
  // The hook is optional; without it the failure is not reported.
  if (auto& report = global::AppServices::instance().reportStartConnectFailed) report(content);
}

void HomeLogic::onInit() {
  auto& state = GlobalState::instance();
  signListener_ = state.signState.listen([this](const global::SignState& sign) {
    if (sign != global::SignState::signIn()) return;
    log("signState == SignState.signIn");
    // No member refresh on this path; onReady() asks for one when the user was already signed in
    // at start.
    router::detach(router::owned(this, signSuccessInit(false)));
  });
  state.selectedLocation = config::ConnectUtils::getSelectedLocation();
  reloadListener_ = state.needReload.listen([this](bool needed) {
    if (!needed) return;
    // `this` is passed as a parameter, not captured: a parameter is copied into the coroutine's
    // frame, while a capture would die with the temporary lambda at the first suspension.
    router::detach([](HomeLogic* self) -> QCoro::Task<void> {
      co_await router::owned(self, self->reload());
      // Cleared once reload() returns, which is not when the update is done, since reload() merely
      // starts it. Clearing it does not reload again, because the listener ignores false.
      GlobalState::instance().needReload = false;
    }(this));
  });
}

void HomeLogic::onReady() {
  log("show home view");
  if (GlobalState::instance().isSignIn()) {
    log("signed");
    router::detach(router::owned(this, signSuccessInit(true)));
  }
}

void HomeLogic::onClose() {
  auto& state = GlobalState::instance();
  if (signListener_) state.signState.removeListener(*signListener_);
  if (reloadListener_) state.needReload.removeListener(*reloadListener_);
  signListener_.reset();
  reloadListener_.reset();
}

void HomeLogic::clickConnect() {
  log("clickConnect");
  if (GlobalState::instance().isSignOut()) {
    log("unsign in to sign in");
    services_.toLogin();
    return;
  }
  // A second tap before the first connect has settled would start a second one.
  if (connectRunning_) return;
  router::detach(runConnect());
}

QCoro::Task<void> HomeLogic::runConnect() {
  // The task starts running when it is made, so the flag is already set when clickConnect()
  // returns and a quick second tap sees it.
  connectRunning_ = true;
  QPointer<HomeLogic> self(this);
  try {
    co_await router::owned(this, connect());
  } catch (...) {
    // The failure can arrive after this object was destroyed, so the flag is written only while
    // the pointer still holds.
    if (self) connectRunning_ = false;
    throw;
  }
  connectRunning_ = false;
}

void HomeLogic::tapStop() { router::detach(router::owned(this, stopConnect())); }

QCoro::Task<void> HomeLogic::connect() {
  router::detach(components::DialogUtils::showLoading());
  auto refresh = api_.refreshMemberInfo();
  const bool refreshed = co_await router::owned(this, std::move(refresh));
  // Dismissed before the result is looked at, or a failed refresh would leave the loading dialog
  // up.
  co_await router::owned(this, components::DialogUtils::dismissDialog());
  if (!refreshed) co_return;
  co_await router::owned(this, readyConnect());
}

QCoro::Task<void> HomeLogic::readyConnect() {
  auto region = api_.checkRegionalAvailability();
  if (!co_await router::owned(this, std::move(region))) co_return;
  auto vpn = services_.isVpnActive(platform::MacClient::getOtherVpnList());
  if (co_await router::owned(this, std::move(vpn))) {
    // A warning only: another active VPN does not stop the connect.
    components::ToastUtils::show(qtext(i18n::tr("otherVpnOpen")));
  }
  // Set after the region check, so a refused region returns with the state untouched.
  setState(ConnectState::connecting);
  bool fetched = false;
  try {
    fetched = co_await router::owned(this, getConfigAndRules());
  } catch (const std::exception& error) {
    // The state is 1 now: a failure must still bring it back.
    log(std::string("getConfigAndRules error: ") + error.what());
  }
  if (fetched) {
    co_await router::owned(this, startConnected());
    co_return;
  }
  // Reached when the fetch returned false and also when it threw, as `fetched` is still false
  // then.
  connectFail();
  report("fetch rules or config failed");
}

QCoro::Task<bool> HomeLogic::getConfigAndRules() {
  auto lookup = api_.getIpInfoAsync();
  const auto ip = co_await router::owned(this, std::move(lookup));
  // There is no country without the address answer, so neither of the calls below could be made.
  if (!ip) co_return false;
  router::detach(tools::analytics::EventUtils::setDeviceInfoEvent(ip->outIp, ip->countryCode));
  // Both at once; each has started when it is made.
  auto configCall = api_.getPickUpPointConfigAsync(ip->countryCode);
  auto rulesCall = api_.getRuleListAsync(ip->countryCode);
  auto configuration = co_await router::owned(this, std::move(configCall));
  auto rules = co_await router::owned(this, std::move(rulesCall));
  // The caches are written when both answers are there. With one missing the old pair stays as it
  // was, so configuration and rules of different fetches are never mixed.
  if (!configuration || !rules) co_return false;
  config::ConnectUtils::cachedPickUpPointConfig() = std::move(configuration);
  config::ConnectUtils::cachedGroupRule() = std::move(rules);
  co_return true;
}

QCoro::Task<void> HomeLogic::startConnected() {
  std::optional<std::string> failure;
  // The desktop application's words on why, such as what the relay did.
  std::optional<std::string> reason;
  bool started = false;
  try {
    // Comes before the configuration is built and started, and a failure here ends in the outer
    // catch like a failed start.
    co_await router::owned(this, services_.copyCountryDatabase());
    auto build = config::ConfigManager::instance().handleCachedConfig();
    const auto text = co_await router::owned(this, std::move(build));
    // No configuration means nothing to start: the state goes back, without the toast or the
    // report of a failed start.
    if (!text) {
      log("handle config is null");
      setState(ConnectState::unconnected);
      co_return;
    }
    try {
      auto start = platform::PlatformNativeUtils::startConnect(*text);
      started = co_await router::owned(this, std::move(start));
    } catch (const platform::ChannelError& error) {
      // Caught apart from the outer handler because this type carries details. The report gets
      // what(), while the toast gets the details' text if there is one.
      log(std::string("startConnect error: ") + error.what());
      failure = error.what();
      if (const auto* text = error.details().asString()) reason = *text;
    }
  } catch (const std::exception& error) {
    // Any other failure would leave the state at 1 for good.
    log(std::string("startConnect error: ") + error.what());
    failure = error.what();
  }
  // The state is left at connecting on purpose; the host's status report turns it to connected. A
  // start that returned false without an error goes on below and is reported with an empty text.
  if (started) co_return;
  QString toast = qtext(i18n::tr("connectFail"));
  // With the reason "relay refused" the toast is the translated text followed by ": relay
  // refused"; without a reason, the translated text alone.
  if (reason && !reason->empty()) toast += QStringLiteral(": ") + QString::fromStdString(*reason);
  components::ToastUtils::show(toast);
  setState(ConnectState::unconnected);
  report(failure.value_or(""));
}

void HomeLogic::connectFail() { setState(ConnectState::unconnected); }

QCoro::Task<void> HomeLogic::stopConnect() {
  if (GlobalState::instance().isUnConnected()) co_return;
  router::detach(components::DialogUtils::showLoading());
  try {
    auto close = platform::PlatformNativeUtils::closeConnect();
    co_await router::owned(this, std::move(close));
  } catch (const std::exception& error) {
    // A failed close is logged and the flow goes on, so the dialog is still dismissed and the
    // state still settled.
    log(std::string("closeConnect error: ") + error.what());
  }
  co_await router::Scheduler::current().sleep(kStopSettle, this);
  router::detach(tools::analytics::EventUtils::setStopAccelerateEvent());
  co_await router::owned(this, components::DialogUtils::dismissDialog());
  // Read again after the 500 ms wait, since the state may have changed meanwhile. Connecting or
  // reloading belongs to another run and is not overwritten.
  const int code = GlobalState::instance().connectStateCode();
  if (code != ConnectState::connecting && code != ConnectState::reloading) {
    setState(ConnectState::unconnected);
  }
}

// When unconnected it starts at readyConnect(), without the member refresh and loading dialog of a
// button tap; when connected it updates the running tunnel. In the states between, it shows a
// toast and changes nothing.
void HomeLogic::switchConnectType() {
  log("switchConnectType start");
  log("switchConnectType saveConnectType finish");
  const int code = GlobalState::instance().connectStateCode();
  if (code == ConnectState::unconnected) {
    log("switchConnectType GlobalState is UnConnected");
    router::detach(router::owned(this, readyConnect()));
  } else if (code == ConnectState::connected) {
    log("switchConnectType GlobalState is Connected");
    router::detach(router::owned(this, updateConnect()));
  } else {
    log("WTF！！！！！当前状态为" + std::to_string(code));
    components::ToastUtils::show(QString::fromUtf8(kWtfToast));
  }
}

QCoro::Task<void> HomeLogic::updateConnect() {
  // The caches are normally filled by the connect before. If either one is missing both are
  // fetched again, and a failed fetch ends the connection after telling the user.
  if (!config::ConnectUtils::cachedPickUpPointConfig() ||
      !config::ConnectUtils::cachedGroupRule()) {
    log("配置和规则为空，重新获取");
    if (!co_await router::owned(this, getConfigAndRules())) {
      log("重新获取配置失败，准备断开加速");
      components::DialogUtils::showInfoDialog(QString::fromUtf8(kRefetchFailedDialog));
      router::detach(router::owned(this, stopConnect()));
      co_return;
    }
  }
  log("updateConnect start");
  // Stays empty both when the build throws and when it returns none, so one check below stops the
  // connection in either case.
  std::optional<std::string> text;
  try {
    auto build = config::ConfigManager::instance().handleCachedConfig();
    text = co_await router::owned(this, std::move(build));
  } catch (const std::exception& error) {
    // The chosen location cannot be applied: stop rather than keep the old one silently.
    log(std::string("updateConnect error: ") + error.what());
  }
  if (!text) {
    co_await router::owned(this, stopConnect());
    co_return;
  }
  try {
    auto update = platform::PlatformNativeUtils::updateConnect(*text);
    co_await router::owned(this, std::move(update));
  } catch (const std::exception& error) {
    log(std::string("updateConnect error: ") + error.what());
  }
}

// Acts only while connected. When unconnected there is nothing to update, as the next connect
// builds a new configuration anyway.
QCoro::Task<void> HomeLogic::reload() {
  auto& state = GlobalState::instance();
  if (state.isSignOut()) co_return;
  if (state.isConnected()) {
    log("updateConnect");
    router::detach(router::owned(this, updateConnect()));
  }
}

QCoro::Task<void> HomeLogic::signSuccessInit(bool refresh) {
  // Not awaited, so the update check and the analytics id do not wait for the back end.
  if (refresh) router::detach(api_.refreshMemberInfo());
  services_.checkVersion();
  const auto& user = config::UserUtils::userModule().value();
  // The user, its uuid or the uuid's text may be missing; the id is then left unset.
  if (user && user->uuid && !user->uuid->empty()) services_.setAnalyticsUserId(*user->uuid);
  co_return;
}

}  // namespace appcore::page
