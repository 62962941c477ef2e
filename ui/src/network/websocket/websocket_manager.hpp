#pragma once

// The push channel: one websocket while a user is signed in. Its end (a close, an error, a
// refused handshake) reconnects after 5 s with the same address, unless the user is signed out or
// offline by then; a sign-out disposes it and cancels a pending reconnect. The headers are asked
// for at every open, so a reconnect after a token renewal carries the renewed token.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "network/net_response.hpp"
#include "router/scheduler.hpp"

class QWebSocket;

namespace appcore::network {

// A text frame or the bytes of a binary one.
using WsMessage = std::variant<std::string, QByteArray>;

class WebsocketManager : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kReconnectDelay{5'000};
  // A handshake that has not ended by then (on the Scheduler's clock) is aborted, an error like
  // any other.
  static constexpr std::chrono::milliseconds kHandshakeLimit{10'000};

  // The application's manager, trusting NetUrl's extra CA file.
  static WebsocketManager& instance();
  // A manager of its own (tests).
  explicit WebsocketManager(std::string trustedCaFile = {});
  ~WebsocketManager() override;

  // Nothing when a channel is already set up; else remembers the three and opens it.
  void connect(std::string address, std::function<TextPairs()> headers,
               std::function<void(WsMessage)> handler);
  // Drops the text unless a channel is open.
  void sendMessage(const std::string& text);
  // Closes and forgets the channel and cancels a pending reconnect; the address stays.
  void dispose();

  bool isConnected() const { return connected_; }
  // The handshake is done: frames sent now go out.
  bool isOpen() const;

 private:
  void open(const char* logPrefix);
  void listenWs(QWebSocket* channel);
  void reConnectWs();
  void onError(QWebSocket* channel, const QString& type, const QString& message);
  void onDone(QWebSocket* channel);
  void endHandshakeLimit(QWebSocket* channel);
  std::string id() const;

  bool connected_ = false;
  QPointer<QWebSocket> channel_;
  std::optional<std::string> address_;
  std::function<TextPairs()> headers_;
  std::function<void(WsMessage)> handler_;
  QSslConfiguration ssl_;
  std::optional<router::Scheduler::TimerId> reconnect_;
  std::map<QWebSocket*, router::Scheduler::TimerId> handshakeLimits_;
};

}  // namespace appcore::network
