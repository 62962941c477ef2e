/*
 * Turns changes of the observable values into Qt signals and ends the session when the sign state
 * leaves signIn. The constructor links values to signals, so even an instance that is never
 * initialised notifies QML; init adds the reactions with side effects. Assigning signState is what
 * triggers a sign-out: onSignStateChanged calls signOut, which in turn assigns connectState and so
 * runs that value's listeners before it returns.
 */
#include "global/global_state.hpp"

#include "config/user_utils.hpp"
#include "global/app_services.hpp"
#include "global/logger_manager.hpp"
#include "platform/platform_native_utils.hpp"
#include "router/detach.hpp"
#include "router/router.hpp"

namespace appcore::global {

GlobalState& GlobalState::instance() {
  static GlobalState* const state = new GlobalState();  // lives for the whole process
  return *state;
}

GlobalState::GlobalState() {
  webSignInRunning.listen([this](bool) { emit webSignInRunningChanged(); });
  hasUnreadTicket.listen([this](bool) { emit hasUnreadTicketChanged(); });
  signState.listen([this](const SignState&) { emit signStateChanged(); });
  connectState.listen([this](const ConnectState&) { emit connectStateChanged(); });
  selectedLocation.listen([this](const auto&) { emit selectedLocationChanged(); });
  tunnelProblem.listen([this](const std::string&) { emit tunnelProblemChanged(); });
}

bool GlobalState::isSignIn() const { return signState.value() == SignState::signIn(); }

bool GlobalState::isSignOut() const {
  return signState.value() == SignState::signOut() || isOffline();
}

bool GlobalState::isOffline() const { return signState.value() == SignState::offLine(); }

QString GlobalState::signStateText() const {
  // Empty before init, when value() would raise.
  return signState.hasValue() ? QString::fromStdString(signState.value().value) : QString();
}

void GlobalState::init() {
  // Assigned before the reactions below are attached, so a first start without a signed-in user
  // does not run signOut.
  signState = config::UserUtils::checkUserLogin() ? SignState::signIn() : SignState::signOut();
  if (reacting_) return;  // a second start-up keeps the one pair of reactions
  reacting_ = true;
  signState.listen([this](const SignState& state) { onSignStateChanged(state); });
  connectState.listen([this](const ConnectState& state) { onConnectStateChanged(state); });
}

void GlobalState::onConnectStateChanged(const ConnectState& state) {
  LoggerManager::instance().writeOperationLog("connectStateChanged---" +
                                              std::to_string(state.code));
  if (state.code == ConnectState::connected) AppServices::instance().setStartAccelerateEvent();
}

void GlobalState::onSignStateChanged(const SignState& state) {
  if (state == SignState::signIn()) return;
  // Going offline only adds this dialog; the sign-out below is the same for both states.
  if (state == SignState::offLine()) AppServices::instance().showInfoDialog("warn", "offline");
  signOut();
}

void GlobalState::signOut() {
  if (auto* router = router::Router::current(); router && router->currentRoute() != "/main") {
    router->popUntil("/main");
  }
  // Has to be asked before connectState is reset below, or a running tunnel would no longer be
  // seen and would stay open.
  if (isConnected() || isConnecting())
    router::detach(platform::PlatformNativeUtils::closeConnect());
  hasUnreadTicket = false;
  connectState = ConnectState{ConnectState::unconnected};
  AppServices::instance().disposeWebsocket();
  config::UserUtils::clearUserCache([this] { selectedLocation = std::nullopt; });
}

}  // namespace appcore::global
