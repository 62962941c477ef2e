/*
 * Keeps one websocket going: connect() stores the address, headers and handler, open() builds a
 * channel from them, and onDone() schedules a reopening through reConnectWs(). Errors and
 * disconnects both end in onDone(), where a property on the socket lets the work run once per
 * channel. connected_ turns true as soon as a channel is created, before its handshake, whereas
 * isOpen() asks the socket itself. An older socket may still report after it was replaced, so
 * onError() and onDone() compare theirs with channel_.
 */
#include "network/websocket/websocket_manager.hpp"

#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <cstdint>
#include <iostream>

#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "network/net_client.hpp"

namespace appcore::network {
namespace {

constexpr const char* kDoneProperty = "zyvraWsDone";

// A failing logger is reported on std::clog instead of throwing into the socket callbacks that
// log.
void log(const std::string& text) {
  try {
    global::LoggerManager::instance().writeOperationLog(text);
  } catch (const std::exception& error) {
    std::clog << "websocket: not logged: " << error.what() << "\n";
  }
}

}  // namespace

WebsocketManager& WebsocketManager::instance() {
  static WebsocketManager* const manager = new WebsocketManager(NetUrl::settings().trustedCaFile);
  return *manager;
}

WebsocketManager::WebsocketManager(std::string trustedCaFile)
    : ssl_(QSslConfiguration::defaultConfiguration()) {
  // Certificates are always checked; the extra CAs only add trust.
  ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!trustedCaFile.empty()) {
    const auto extra = QSslCertificate::fromPath(QString::fromStdString(trustedCaFile));
    if (extra.isEmpty()) std::clog << "websocket: no CA in " << trustedCaFile << "\n";
    ssl_.addCaCertificates(extra);
  }
}

WebsocketManager::~WebsocketManager() {
  // The timers' callbacks capture this, so they must not outlive the manager.
  if (reconnect_) router::Scheduler::current().cancel(*reconnect_);
  for (const auto& [channel, limit] : handshakeLimits_) router::Scheduler::current().cancel(limit);
  if (channel_) {
    // Cut before abort(), whose signals would otherwise reach a manager being destroyed.
    channel_->disconnect(this);
    channel_->abort();
  }
}

std::string WebsocketManager::id() const {
  return std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0x3fffffff);
}

void WebsocketManager::connect(std::string address, std::function<TextPairs()> headers,
                               std::function<void(WsMessage)> handler) {
  if (connected_) return;  // a second sign-in keeps the channel it has
  address_ = std::move(address);
  headers_ = std::move(headers);
  handler_ = std::move(handler);
  open("连接socket");
}

void WebsocketManager::open(const char* logPrefix) {
  log(std::string(logPrefix) + "(" + id() + ")  url---" + *address_);
  auto* channel = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  channel->setSslConfiguration(ssl_);
  QNetworkRequest request(QUrl(QString::fromStdString(*address_)));
  // Calling an empty std::function throws, so a missing headers_ counts as no headers.
  for (const auto& [name, value] : headers_ ? headers_() : TextPairs{}) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  // Set before the socket is opened, so an error during opening already finds it as the current
  // channel.
  channel_ = channel;
  connected_ = true;
  listenWs(channel);
  QPointer<QWebSocket> guard(channel);
  // Keyed by channel, because a disposed socket keeps its limit until its own queued onDone(),
  // which may run after the next open().
  handshakeLimits_[channel] =
      router::Scheduler::current().start(kHandshakeLimit, [this, channel, guard] {
        // The timer is spent, so its entry goes first and endHandshakeLimit() finds nothing to
        // cancel when onDone() follows.
        handshakeLimits_.erase(channel);
        if (!guard || guard->state() == QAbstractSocket::ConnectedState) return;
        onError(guard, "HandshakeTimeout", "no answer within the handshake limit");
        guard->abort();
      });
  QObject::connect(channel, &QWebSocket::connected, this,
                   [this, channel] { endHandshakeLimit(channel); });
  channel->open(request);
}

void WebsocketManager::listenWs(QWebSocket* channel) {
  QObject::connect(channel, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
    if (handler_) handler_(WsMessage(text.toStdString()));
  });
  QObject::connect(channel, &QWebSocket::binaryMessageReceived, this,
                   [this](const QByteArray& bytes) {
                     if (handler_) handler_(WsMessage(bytes));
                   });
  QObject::connect(channel, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, channel](QAbstractSocket::SocketError error) {
                     // valueToKey() gives null for a value the enum does not name, hence the
                     // fallback below.
                     const char* name =
                         QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
                     onError(channel, name ? name : "SocketError", channel->errorString());
                   });
  // Queued: the end is never handled inside the socket's own call (an abort or a close).
  QPointer<QWebSocket> guard(channel);
  QObject::connect(
      channel, &QWebSocket::disconnected, this,
      [this, guard] {
        if (guard) onDone(guard);
      },
      Qt::QueuedConnection);
}

void WebsocketManager::onError(QWebSocket* channel, const QString& type, const QString& message) {
  // A replaced channel's failure must not mark the current one as unconnected, or connect() would
  // open a second beside it.
  if (channel == channel_) connected_ = false;
  log("websocket(" + id() + ")_onError-----" + type.toStdString() + " " + message.toStdString());
  // Not every failure (a refused handshake) is followed by "disconnected": the end is run here
  // too, once, so the retry is never lost.
  QPointer<QWebSocket> guard(channel);
  QTimer::singleShot(0, this, [this, guard] {
    if (guard) onDone(guard);
  });
}

void WebsocketManager::endHandshakeLimit(QWebSocket* channel) {
  const auto limit = handshakeLimits_.find(channel);
  if (limit == handshakeLimits_.end()) return;
  router::Scheduler::current().cancel(limit->second);
  handshakeLimits_.erase(limit);
}

void WebsocketManager::onDone(QWebSocket* channel) {
  endHandshakeLimit(channel);
  // An error followed by a disconnect gets here twice; without the mark the end would be logged
  // twice.
  if (channel->property(kDoneProperty).toBool()) return;
  channel->setProperty(kDoneProperty, true);
  log("websocket(" + id() + ")_onDone_close-----");
  if (channel != channel_) {
    // A disposed channel's end: the current channel, if any, is not its business.
    channel->deleteLater();
    return;
  }
  connected_ = false;
  // The mark is already set, so dispose() also has the socket deleted. It leaves address_ in
  // place, which the retry below needs.
  dispose();
  if (global::GlobalState::instance().isSignOut()) return;
  if (address_) {
    log("没连接，需要连接");
    reConnectWs();
  } else {
    log("已连接，不需要连接");
  }
}

void WebsocketManager::reConnectWs() {
  auto& scheduler = router::Scheduler::current();
  if (reconnect_) scheduler.cancel(*reconnect_);
  reconnect_ = scheduler.start(kReconnectDelay, [this] {
    // The sign state is not asked again at this point: a sign-out during the delay has to go
    // through dispose(), which cancels this timer.
    reconnect_.reset();
    open("重新连接socket");
  });
}

bool WebsocketManager::isOpen() const {
  return channel_ && channel_->state() == QAbstractSocket::ConnectedState;
}

void WebsocketManager::sendMessage(const std::string& text) {
  if (!connected_ || !channel_) return;
  channel_->sendTextMessage(QString::fromStdString(text));
}

void WebsocketManager::dispose() {
  log("websocket(" + id() + ")_dispose-----");
  connected_ = false;
  if (reconnect_) {
    // A reconnect still pending would open the old user's channel after a sign-out.
    router::Scheduler::current().cancel(*reconnect_);
    reconnect_.reset();
  }
  QPointer<QWebSocket> channel = channel_;
  // Forgotten before close(), so the end that close() brings about counts as an old channel's and
  // starts no reconnect.
  channel_ = nullptr;
  if (channel) {
    channel->close();
    // If the end has not been handled yet, deletion is left to the onDone() still to come. The
    // guard is asked again because it turns null if the socket is destroyed during close().
    if (channel && channel->property(kDoneProperty).toBool()) channel->deleteLater();
  }
}

}  // namespace appcore::network
