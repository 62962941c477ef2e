#include "global/global_state.hpp"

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
}

bool GlobalState::isSignIn() const { return signState.value() == SignState::signIn(); }

bool GlobalState::isSignOut() const {
  return signState.value() == SignState::signOut() || isOffline();
}

bool GlobalState::isOffline() const { return signState.value() == SignState::offLine(); }

QString GlobalState::signStateText() const {
  return signState.hasValue() ? QString::fromStdString(signState.value().value) : QString();
}

}  // namespace appcore::global
