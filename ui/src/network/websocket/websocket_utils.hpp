#pragma once

// What the push channel says: its address and headers from the signed-in user, and the offline
// notices among the texts it receives (a JSON object whose "code" is one of the codes).

#include <QCoroTask>
#include <functional>
#include <string>

#include "entities/account_entities.hpp"
#include "network/websocket/websocket_manager.hpp"

namespace appcore::network {

class WebsocketUtils {
 public:
  // Settings that must match the back end (the build's defaults unless replaced).
  struct Codes {
    int offline;        // acknowledged
    int offlineSecond;  // not acknowledged
    int ack;
    static Codes defaults();
  };

  static WebsocketUtils& instance();
  // One of its own (tests): its manager, the channel's base address, its codes.
  WebsocketUtils(WebsocketManager& manager, std::function<std::string()> baseUrl, Codes codes)
      : manager_(manager), baseUrl_(std::move(baseUrl)), codes_(codes) {}

  // Opens the channel for the signed-in user (callers do not wait).
  QCoro::Task<void> connect();
  void dispose() { manager_.dispose(); }
  void sendMessage(const std::string& text) { manager_.sendMessage(text); }

  // base + "?userIds=" + email_companyID_groupID_deviceId (-1 for a missing number), the value
  // percent-encoded only where the query would change.
  static std::string address(const std::string& base,
                             const std::optional<entities::UserInfoResponseData>& user,
                             const std::string& deviceId);
  // "x-token" and "x-user-id", empty texts when unknown.
  static TextPairs headers(const std::optional<entities::UserInfoResponseData>& user);

  void onReceive(const WsMessage& message);
  const Codes& codes() const { return codes_; }

 private:
  WebsocketManager& manager_;
  std::function<std::string()> baseUrl_;
  Codes codes_;
};

// Installs this folder's parts into the UI runtime's services: the push channel's dispose, the
// "start_accelerate" event and the start-connect exception report (neither awaited).
void installBackendServices();

}  // namespace appcore::network
