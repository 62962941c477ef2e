#pragma once

// The UI library's one store of observable application state, shown to QML through Qt
// properties. Everything runs on the GUI thread.

#include <QObject>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "entities/location_entities.hpp"
#include "tools/observable.hpp"

namespace appcore::global {

struct SignState {
  std::string value;
  static SignState signIn() { return {"signIn"}; }
  static SignState signOut() { return {"signOut"}; }
  static SignState offLine() { return {"offLine"}; }
  friend bool operator==(const SignState&, const SignState&) = default;
};

// 3 and 4 are named but never assigned.
struct ConnectState {
  int code = 0;
  static constexpr int unconnected = 0, connecting = 1, connected = 2, disconnecting = 3,
                       reloading = 4;
  friend bool operator==(const ConnectState&, const ConnectState&) = default;
};

// The names of the tunnel problems the desktop application reports.
inline constexpr std::string_view kRelayUnreachable = "relayUnreachable";
inline constexpr std::string_view kCoreStopped = "coreStopped";
inline constexpr std::string_view kHelperStopped = "helperStopped";
inline constexpr std::string_view kDnsNotRestored = "dnsNotRestored";
inline bool isTunnelProblem(std::string_view name) {
  return name == kRelayUnreachable || name == kCoreStopped || name == kHelperStopped ||
         name == kDnsNotRestored;
}

class GlobalState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool webSignInRunning READ webSignInRunningValue NOTIFY webSignInRunningChanged)
  Q_PROPERTY(bool hasUnreadTicket READ hasUnreadTicketValue NOTIFY hasUnreadTicketChanged)
  Q_PROPERTY(QString signState READ signStateText NOTIFY signStateChanged)
  Q_PROPERTY(int connectState READ connectStateCode NOTIFY connectStateChanged)
  Q_PROPERTY(bool isSignIn READ isSignIn NOTIFY signStateChanged)
  Q_PROPERTY(bool isConnected READ isConnected NOTIFY connectStateChanged)
  Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY connectStateChanged)
  Q_PROPERTY(bool hasSelectedLocation READ hasSelectedLocation NOTIFY selectedLocationChanged)
  Q_PROPERTY(QString tunnelProblem READ tunnelProblemText NOTIFY tunnelProblemChanged)

 public:
  static GlobalState& instance();

  tools::Observable<bool> webSignInRunning{false};
  tools::Observable<bool> hasUnreadTicket{false};
  tools::Observable<bool> needReload{false};
  // No value until init assigns it.
  tools::Observable<SignState> signState;
  tools::Observable<ConnectState> connectState{ConnectState{}};
  tools::Observable<std::optional<appcore::entities::DropOffPointsResponseArray>> selectedLocation{
      std::nullopt};
  // What the desktop application last said is wrong with the tunnel ("relayUnreachable",
  // "coreStopped", "helperStopped", "dnsNotRestored"); empty when nothing is.
  tools::Observable<std::string> tunnelProblem{std::string()};

  bool isSignIn() const;
  // "offLine" counts as signed out.
  bool isSignOut() const;
  bool isOffline() const;
  bool isUnConnected() const { return connectState.value().code == ConnectState::unconnected; }
  bool isConnecting() const { return connectState.value().code == ConnectState::connecting; }
  bool isConnected() const { return connectState.value().code == ConnectState::connected; }
  bool isReloadConnect() const { return connectState.value().code == ConnectState::reloading; }

  bool webSignInRunningValue() const { return webSignInRunning.value(); }
  bool hasUnreadTicketValue() const { return hasUnreadTicket.value(); }
  QString signStateText() const;
  int connectStateCode() const { return connectState.value().code; }
  bool hasSelectedLocation() const { return selectedLocation.value().has_value(); }
  QString tunnelProblemText() const { return QString::fromStdString(tunnelProblem.value()); }

  // Once the preferences are open: the sign state from the stored user record (signIn with a
  // record that has a token), then the reactions to later changes of both states.
  void init();
  // Runs on every change of the sign state to signOut or offLine: back to "/main", the tunnel
  // closed (not awaited) when it runs or starts, the connection state 0, the push channel
  // closed, the user's data wiped.
  void signOut();

  // A fresh instance for tests; the application uses instance().
  GlobalState();

 private:
  bool reacting_ = false;
  void onSignStateChanged(const SignState& state);
  void onConnectStateChanged(const ConnectState& state);

 signals:
  void webSignInRunningChanged();
  void hasUnreadTicketChanged();
  void signStateChanged();
  void connectStateChanged();
  void selectedLocationChanged();
  void tunnelProblemChanged();
};

}  // namespace appcore::global
