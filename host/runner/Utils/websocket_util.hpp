#pragma once

#include <Dispatch/queue.hpp>
#include <RepeatTimer/timer.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Utils/websocket_client.hpp"

namespace zyvra {

enum class WebSocketConnectionStatus { connecting, disconnected, connected };

struct WebSocketBroadcastEvent {
  enum class Kind { viabilityChanged, reconnectSuggested, cancelled };
  Kind kind = Kind::cancelled;
  bool flag = false;  // for viabilityChanged and reconnectSuggested

  static WebSocketBroadcastEvent viabilityChanged(bool viable) {
    return {Kind::viabilityChanged, viable};
  }
  static WebSocketBroadcastEvent reconnectSuggested(bool suggested) {
    return {Kind::reconnectSuggested, suggested};
  }
  static WebSocketBroadcastEvent cancelled() { return {Kind::cancelled, false}; }
  friend bool operator==(const WebSocketBroadcastEvent&, const WebSocketBroadcastEvent&) = default;
};

// Declared for callers; nothing here raises it.
class WebSocketError : public std::runtime_error {
 public:
  static WebSocketError initializationFailed(const std::string& text) {
    return WebSocketError(text);
  }

 private:
  explicit WebSocketError(const std::string& text) : std::runtime_error(text) {}
};

class WebSocketUtil;

// Receives a util's events on its callback queue; every call has a default that does nothing.
// The util holds its delegate weakly.
class WebSocketUtilDelegate {
 public:
  virtual ~WebSocketUtilDelegate() = default;
  virtual void websocketConnect(WebSocketUtil&) {}
  virtual void websocketDisconnect(WebSocketUtil&) {}
  virtual void websocketDidReceive(WebSocketUtil&, const std::string& /*text*/) {}
  virtual void websocketConnectError(WebSocketUtil&, const std::optional<std::error_code>&) {}
  virtual void websocketBroadcast(WebSocketUtil&, const WebSocketBroadcastEvent&) {}
};

// Keeps one websocket connection to one URL for its owner: connects with a time-out and extra
// header fields, sends text and pings, pings after a quiet period, reconnects every 3 s after an
// error when asked to, and logs what it does.
//
// Its connection state changes only on one serial queue, the callback queue (the main queue
// without one): the owner's calls, the client's events and the timers' ticks all hop there, so
// they never race. The owner's calls return at once (they run inline when made on that queue).
// The timers hold the util weakly: once the owner lets it go, their ticks do nothing.
class WebSocketUtil : public std::enable_shared_from_this<WebSocketUtil> {
 public:
  using Headers = std::map<std::string, std::string>;
  using Completion = std::function<void()>;

  static constexpr double kReconnectInterval = 3.0;  // seconds

  static std::shared_ptr<WebSocketUtil> make(std::string url, std::optional<Headers> header,
                                             std::shared_ptr<dispatch::Queue> callbackQueue);
  ~WebSocketUtil();
  WebSocketUtil(const WebSocketUtil&) = delete;
  WebSocketUtil& operator=(const WebSocketUtil&) = delete;

  void connect(double timeout);
  void disconnect(bool force);
  void send(std::string string, Completion completion = nullptr);
  void ping(std::vector<std::uint8_t> data, Completion completion = nullptr);
  void enableAutoPing(double pingInterval);
  void disableAutoPing();
  void invalidateConnector();
  void resetPingTimer();
  void scheduleConnector();
  void log(std::string_view message);
  // The client's events come in here; tests feed the ones this platform has no source for.
  void didReceive(WebSocketEvent event);

  bool isconnected() const { return status() == WebSocketConnectionStatus::connected; }

  // What the owner may set.
  bool enableLogging() const { return enableLogging_; }
  void setEnableLogging(bool on) { enableLogging_ = on; }
  bool autoReconnect() const { return autoReconnect_; }
  void setAutoReconnect(bool on) { autoReconnect_ = on; }
  std::shared_ptr<dispatch::Queue> callbackQueue() const;
  // Takes effect on the queue in place now, after the work queued there before it.
  void setCallbackQueue(std::shared_ptr<dispatch::Queue> queue);
  std::shared_ptr<WebSocketUtilDelegate> delegate() const;
  void setDelegate(std::weak_ptr<WebSocketUtilDelegate> delegate);
  // Certificates trusted besides the system's, for the connections made from now on.
  void setTrustedCAFile(std::optional<std::filesystem::path> file);

  // Snapshots of what the operations change.
  const std::string& url() const { return url_; }
  const std::optional<Headers>& connectionHeaders() const { return connectionHeaders_; }
  WebSocketConnectionStatus status() const { return status_; }
  bool isUrlReachabile() const { return isUrlReachabile_; }
  double connectTimeout() const { return connectTimeout_; }
  double pingInterval() const { return pingInterval_; }
  bool autoPingEnabled() const { return autoPingEnabled_; }

  class Home;

 private:
  WebSocketUtil(std::string url, std::optional<Headers> header,
                std::shared_ptr<dispatch::Queue> callbackQueue);

  // Runs `work` on the util's queue, holding the util until it ran.
  void onQueue(void (WebSocketUtil::*work)());
  void onQueue(std::function<void(WebSocketUtil&)> work);
  std::function<void(repeat_timer::Timer&)> tickHandler(void (WebSocketUtil::*tick)());

  // These run on the util's queue.
  void connectNow(double timeout);
  void disconnectNow(bool force);
  void sendNow(std::string string, Completion completion);
  void pingNow(std::vector<std::uint8_t> data, Completion completion);
  void resetPingTimerNow();
  void scheduleConnectorNow();
  void enableAutoPingNow(double interval);
  void disableAutoPingNow();
  void invalidateConnectorNow();
  void pingTick();
  void reconnectTick();
  void handle(const WebSocketEvent& event);
  void logFixed(std::string_view line);
  template <class Call>
  void tellDelegate(Call call);

  const std::string url_;
  const std::optional<Headers> connectionHeaders_;
  const std::shared_ptr<Home> home_;

  std::atomic<WebSocketConnectionStatus> status_{WebSocketConnectionStatus::disconnected};
  std::atomic<bool> isUrlReachabile_{true};
  std::atomic<double> connectTimeout_{5.0};
  std::atomic<double> pingInterval_{10.0};
  std::atomic<bool> autoPingEnabled_{true};
  std::atomic<bool> enableLogging_{true};
  std::atomic<bool> autoReconnect_{false};

  // Touched only on the util's queue.
  std::unique_ptr<WebSocketClient> socket_;
  std::uint64_t socketGeneration_ = 0;
  std::shared_ptr<repeat_timer::Timer> reconnectScheduler_;
  std::shared_ptr<repeat_timer::Timer> pingTimer_;

  mutable std::mutex ownerMutex_;  // guards the fields below, which the owner sets
  std::weak_ptr<WebSocketUtilDelegate> delegate_;
  std::optional<std::filesystem::path> trustedCAFile_;
};

}  // namespace zyvra
