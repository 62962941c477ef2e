/*
 * Carries out a websocket connection's commands and turns the client's events into status changes,
 * delegate calls and timer changes. Public calls that act on the connection are wrapped by
 * onQueue() and reach their *Now counterpart through Home::run(); client events and timer ticks
 * take the same route but hold the util weakly. connectNow() builds a fresh client per attempt and
 * tags its events with a generation number, and handle() acts on those still current. Two timers
 * are created on first use and then paused or reset: one pings after a quiet spell, the other
 * retries the connection. Delegate, CA file and the queue pointer are reached from other threads
 * too, so mutexes guard them.
 */
#include "Utils/websocket_util.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <strings.h>

#include <Dispatch/main_queue.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <limits>

#include "Utils/system_log.hpp"

namespace zyvra {

namespace {

using repeat_timer::Interval;
using repeat_timer::Timer;

constexpr std::uint16_t kNormalClosure = 1000;

// The negated test sends NaN to zero along with zero and negative values. The cap at 1e15 keeps
// llround() within 64 bits, even for infinity. For example, 2.5 gives 2500 ms, and 0.0004 rounds
// to 0 ms.
std::chrono::milliseconds toMilliseconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  const double ms = std::min(seconds * 1000.0, 1e15);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

// The URL as logged: user information and query can carry credentials, so they are left out.
std::string loggableUrl(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return text;
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  const bool hadQuery = url.has_query();
  url.remove_query();
  url.remove_fragment();  // never sent
  return std::string(url.buffer()) + (hadQuery ? "?…" : "");
}

// Response fields as logged; a cookie stands as its length.
std::string loggableHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> shown;
  for (const auto& [name, value] : headers) {
    // HTTP field names ignore case, so "Set-Cookie" and "set-cookie" must both match.
    const bool secret = ::strcasecmp(name.c_str(), "set-cookie") == 0 ||
                        ::strcasecmp(name.c_str(), "authorization") == 0;
    shown[name] = secret ? fmt::format("<{} bytes>", value.size()) : value;
  }
  return fmt::format("{}", shown);
}

std::string errorText(const std::optional<std::error_code>& error) {
  if (!error) return "none";
  return fmt::format("{} ({}:{})", error->message(), error->category().name(), error->value());
}

}  // namespace

// The queue the util's state lives on. Work that reaches a queue the util no longer uses moves
// on to the current one, so two queues never run the util's work at the same time.
class WebSocketUtil::Home : public std::enable_shared_from_this<Home> {
 public:
  explicit Home(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}

  // May be null, which means that no queue was chosen; current() turns that into the main queue.
  std::shared_ptr<dispatch::Queue> configured() const {
    std::lock_guard lock(mutex_);
    return queue_;
  }
  std::shared_ptr<dispatch::Queue> current() const {
    auto queue = configured();
    return queue ? queue : std::shared_ptr<dispatch::Queue>(dispatch::mainQueue());
  }
  // Only from work running on the current queue.
  void set(std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
  }

  // Runs the work inline when already on the current queue, so a caller there sees its effect on
  // return. Otherwise the work is posted, and the captured `self` keeps this object alive until it
  // runs.
  void run(std::function<void()> work) {
    auto queue = current();
    if (queue->isCurrent()) return work();
    queue->async([self = shared_from_this(), queue, work = std::move(work)]() mutable {
      // The queue may have been replaced while the work waited. Work posted to queue A before a
      // switch to B finds B current when A reaches it, and is posted again to B instead of running
      // on A.
      if (self->current() != queue) return self->run(std::move(work));
      work();
    });
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<dispatch::Queue> queue_;
};

// The constructor is private, which rules out std::make_shared. The util must be owned by a
// shared_ptr, because onQueue() calls shared_from_this().
std::shared_ptr<WebSocketUtil> WebSocketUtil::make(std::string url, std::optional<Headers> header,
                                                   std::shared_ptr<dispatch::Queue> callbackQueue) {
  return std::shared_ptr<WebSocketUtil>(
      new WebSocketUtil(std::move(url), std::move(header), std::move(callbackQueue)));
}

WebSocketUtil::WebSocketUtil(std::string url, std::optional<Headers> header,
                             std::shared_ptr<dispatch::Queue> callbackQueue)
    : url_(std::move(url)),
      connectionHeaders_(std::move(header)),
      home_(std::make_shared<Home>(std::move(callbackQueue))) {}

WebSocketUtil::~WebSocketUtil() = default;

// The strong reference keeps the util alive until the work has run, even if the owner lets go
// meanwhile.
void WebSocketUtil::onQueue(std::function<void(WebSocketUtil&)> work) {
  home_->run([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void WebSocketUtil::onQueue(void (WebSocketUtil::*work)()) {
  onQueue([work](WebSocketUtil& self) { (self.*work)(); });
}

// The timer's own queue only passes the tick on: the util is looked up on the util's queue, so
// its last release never runs inside the timer.
std::function<void(Timer&)> WebSocketUtil::tickHandler(void (WebSocketUtil::*tick)()) {
  // `home` is held strongly because a tick may come after the util is gone and still needs a queue
  // on which to find that out.
  return [home = home_, weak = weak_from_this(), tick](Timer&) {
    home->run([weak, tick] {
      if (auto self = weak.lock()) ((*self).*tick)();
    });
  };
}

void WebSocketUtil::connect(double timeout) {
  onQueue([timeout](WebSocketUtil& self) { self.connectNow(timeout); });
}
void WebSocketUtil::disconnect(bool force) {
  onQueue([force](WebSocketUtil& self) { self.disconnectNow(force); });
}
void WebSocketUtil::send(std::string string, Completion completion) {
  onQueue([string = std::move(string), completion = std::move(completion)](WebSocketUtil& self) {
    self.sendNow(string, completion);
  });
}
void WebSocketUtil::ping(std::vector<std::uint8_t> data, Completion completion) {
  onQueue([data = std::move(data), completion = std::move(completion)](WebSocketUtil& self) {
    self.pingNow(data, completion);
  });
}
void WebSocketUtil::enableAutoPing(double interval) {
  onQueue([interval](WebSocketUtil& self) { self.enableAutoPingNow(interval); });
}
void WebSocketUtil::disableAutoPing() { onQueue(&WebSocketUtil::disableAutoPingNow); }
void WebSocketUtil::invalidateConnector() { onQueue(&WebSocketUtil::invalidateConnectorNow); }
void WebSocketUtil::resetPingTimer() { onQueue(&WebSocketUtil::resetPingTimerNow); }
void WebSocketUtil::scheduleConnector() { onQueue(&WebSocketUtil::scheduleConnectorNow); }
// Events fed in here skip the generation check in connectNow() and are handled as if they came
// from the current client.
void WebSocketUtil::didReceive(WebSocketEvent event) {
  onQueue([event = std::move(event)](WebSocketUtil& self) { self.handle(event); });
}

std::shared_ptr<dispatch::Queue> WebSocketUtil::callbackQueue() const {
  return home_->configured();
}
void WebSocketUtil::setCallbackQueue(std::shared_ptr<dispatch::Queue> queue) {
  // The switch runs as work on the old queue, as Home::set() requires. A client already made keeps
  // the queue it was given, but its events are passed on to the new one by Home::run().
  onQueue([queue = std::move(queue)](WebSocketUtil& self) { self.home_->set(queue); });
}
std::shared_ptr<WebSocketUtilDelegate> WebSocketUtil::delegate() const {
  std::lock_guard lock(ownerMutex_);
  return delegate_.lock();
}
void WebSocketUtil::setDelegate(std::weak_ptr<WebSocketUtilDelegate> delegate) {
  std::lock_guard lock(ownerMutex_);
  delegate_ = std::move(delegate);
}
void WebSocketUtil::setTrustedCAFile(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(ownerMutex_);
  trustedCAFile_ = std::move(file);
}

void WebSocketUtil::log(std::string_view message) {
  if (enableLogging_) SystemLog::write("🚀 " + std::string(message));
}
// For lines that already carry the prefix log() would add.
void WebSocketUtil::logFixed(std::string_view line) {
  if (enableLogging_) SystemLog::write(line);
}

// delegate() releases ownerMutex_ before the call is made, so the delegate may call setDelegate()
// from inside it. The strong reference keeps the delegate alive until the call returns.
template <class Call>
void WebSocketUtil::tellDelegate(Call call) {
  if (auto receiver = delegate()) call(*receiver);
}

// Ignored only while connected; a call made while connecting replaces the attempt under way.
void WebSocketUtil::connectNow(double timeout) {
  if (status_ == WebSocketConnectionStatus::connected) {
    return logFixed("🚀 websocket connect ignored: connection is already active");
  }
  // Kept for later attempts, which reconnectTick() and a suggested reconnect start without a
  // time-out of their own.
  connectTimeout_ = timeout;
  WebSocketRequest request;
  request.url = url_;
  request.timeout = toMilliseconds(timeout);
  if (connectionHeaders_) request.headers = *connectionHeaders_;
  {
    std::lock_guard lock(ownerMutex_);
    request.caFile = trustedCAFile_;
  }
  // The previous client goes, also one still connecting; its events no longer count.
  socket_ = std::make_unique<WebSocketClient>(std::move(request));
  // Events of the first client carry 1; once a second connect raises the counter to 2, a late
  // event still tagged 1 is dropped. Without this, an old client's error could mark the new
  // connection as disconnected.
  const auto generation = ++socketGeneration_;
  // With no queue configured the client falls back to the main queue, the same choice
  // Home::current() makes.
  if (auto queue = home_->configured()) socket_->setCallbackQueue(queue);
  status_ = WebSocketConnectionStatus::connecting;
  log("websocket connecting to url: " + loggableUrl(url_));
  // The util owns the client and the client holds this receiver, so a strong reference here would
  // be a cycle that keeps both alive. The event is copied because the work may run after the
  // receiver has returned.
  socket_->setEventReceiver(
      [home = home_, weak = weak_from_this(), generation](const WebSocketEvent& event) {
        home->run([weak, generation, event] {
          auto self = weak.lock();
          if (self && self->socketGeneration_ == generation) self->handle(event);
        });
      });
  socket_->connect();
}

// Leaves status_ alone: it changes when the client's Disconnected or Cancelled event reaches
// handle(). Both timers stop even without a client, which also ends pending retries.
void WebSocketUtil::disconnectNow(bool force) {
  logFixed("🚀 websocket disconnect");
  autoPingEnabled_ = false;
  if (pingTimer_) pingTimer_->pause();
  if (reconnectScheduler_) reconnectScheduler_->pause();
  if (!socket_) return;
  if (force) {
    socket_->forceDisconnect();
  } else {
    socket_->disconnect(kNormalClosure);
  }
}

// Text sent while not connected is dropped, not kept for later, and its completion is not called.
void WebSocketUtil::sendNow(std::string string, Completion completion) {
  if (status_ != WebSocketConnectionStatus::connected) {
    return logFixed("🚀 websocket send message discard: socket is disconnected");
  }
  log("websocket send string: " + string);
  socket_->write(std::move(string), std::move(completion));
  // Sending restarts the quiet period. With a 10 s interval and texts sent at 0 s and 4 s, the
  // next automatic ping is due at 14 s, not at 10 s.
  resetPingTimerNow();
}

void WebSocketUtil::pingNow(std::vector<std::uint8_t> data, Completion completion) {
  if (status_ != WebSocketConnectionStatus::connected) {
    return logFixed("🚀 websocket ping discard: socket not connected");
  }
  logFixed("🚀 websocket ping sent");
  socket_->writePing(std::move(data), std::move(completion));
  resetPingTimerNow();
}

// Does nothing while automatic pings are off, so sends and manual pings cannot restart a paused
// timer. An existing timer is given pingInterval_ again, which is how a changed interval takes
// effect.
void WebSocketUtil::resetPingTimerNow() {
  if (!autoPingEnabled_) return;
  if (pingTimer_) {
    pingTimer_->reset(Interval::seconds(pingInterval_), true);
  } else {
    pingTimer_ = Timer::every(Interval::seconds(pingInterval_), std::nullopt,
                              repeat_timer::DispatchTimeInterval::nanoseconds(0), nullptr,
                              tickHandler(&WebSocketUtil::pingTick));
  }
}

void WebSocketUtil::enableAutoPingNow(double interval) {
  pingInterval_ = interval;
  // Must be set before resetPingTimerNow(), which returns early while it is false.
  autoPingEnabled_ = true;
  resetPingTimerNow();
}

void WebSocketUtil::disableAutoPingNow() {
  autoPingEnabled_ = false;
  if (pingTimer_) pingTimer_->pause();
}

// Stops the present retries only; autoReconnect_ stays as it is, so a later Error event can
// schedule them again.
void WebSocketUtil::invalidateConnectorNow() {
  if (reconnectScheduler_) reconnectScheduler_->pause();
}

// Retries repeat until Connected, disconnectNow() or invalidateConnectorNow() pauses the timer.
// Calling this again resets the same timer rather than adding a second one.
void WebSocketUtil::scheduleConnectorNow() {
  logFixed("🚀 websocket schedule reconnector");
  if (reconnectScheduler_) {
    reconnectScheduler_->reset(Interval::seconds(kReconnectInterval), true);
  } else {
    reconnectScheduler_ = Timer::every(Interval::seconds(kReconnectInterval), std::nullopt,
                                       repeat_timer::DispatchTimeInterval::nanoseconds(0), nullptr,
                                       tickHandler(&WebSocketUtil::reconnectTick));
  }
}

void WebSocketUtil::pingTick() { pingNow({}, nullptr); }

void WebSocketUtil::reconnectTick() {
  if (!isUrlReachabile_) return logFixed("🚀 websocket reconnect failed: url is unreachabile");
  logFixed("🚀 websocket is trying reconnnecting");
  connectNow(connectTimeout_);
}

// Status is updated before the delegate is told, so a delegate that calls send() from
// websocketConnect() already counts as connected. Such calls normally run inline, inside this
// method.
void WebSocketUtil::handle(const WebSocketEvent& event) {
  namespace ev = websocket_event;
  if (auto* connected = std::get_if<ev::Connected>(&event)) {
    if (reconnectScheduler_) reconnectScheduler_->pause();
    status_ = WebSocketConnectionStatus::connected;
    log("websocket is connected: " + loggableHeaders(connected->headers));
    tellDelegate([&](WebSocketUtilDelegate& d) { d.websocketConnect(*this); });
  } else if (auto* disconnected = std::get_if<ev::Disconnected>(&event)) {
    status_ = WebSocketConnectionStatus::disconnected;
    log(fmt::format("websocket is disconnected: {} with code: {}", disconnected->reason,
                    disconnected->code));
    tellDelegate([&](WebSocketUtilDelegate& d) { d.websocketDisconnect(*this); });
    // Automatic pings stay off for later connections too, until enableAutoPing() is called again.
    // An Error event leaves the setting as it is.
    autoPingEnabled_ = false;
    if (pingTimer_) pingTimer_->pause();
  } else if (auto* text = std::get_if<ev::Text>(&event)) {
    log("websocket received text: " + text->text);
    tellDelegate([&](WebSocketUtilDelegate& d) { d.websocketDidReceive(*this, text->text); });
  } else if (auto* binary = std::get_if<ev::Binary>(&event)) {
    // Binary data goes no further than this size in the log; the delegate has no call for it.
    log(fmt::format("websocket received binaryData: {}", binary->data.size()));
  } else if (auto* error = std::get_if<ev::Error>(&event)) {
    status_ = WebSocketConnectionStatus::disconnected;
    log("websocket connect error: " + errorText(error->error));
    tellDelegate([&](WebSocketUtilDelegate& d) { d.websocketConnectError(*this, error->error); });
    // Read after the delegate was told, so its websocketConnectError() can still turn retries on
    // or off for this very error. Disconnected and Cancelled do not start retries.
    if (autoReconnect_) scheduleConnectorNow();
  } else if (auto* viability = std::get_if<ev::ViabilityChanged>(&event)) {
    log(fmt::format("websocket viability changed: {}", viability->viable));
    tellDelegate([&](WebSocketUtilDelegate& d) {
      d.websocketBroadcast(*this, WebSocketBroadcastEvent::viabilityChanged(viability->viable));
    });
  } else if (auto* suggested = std::get_if<ev::ReconnectSuggested>(&event)) {
    log(fmt::format("websocket reconnect suggested: {}", suggested->suggested));
    tellDelegate([&](WebSocketUtilDelegate& d) {
      d.websocketBroadcast(*this,
                           WebSocketBroadcastEvent::reconnectSuggested(suggested->suggested));
    });
    if (suggested->suggested) connectNow(connectTimeout_);
  } else if (std::holds_alternative<ev::Cancelled>(event)) {
    status_ = WebSocketConnectionStatus::disconnected;
    logFixed("🚀 websocket connect cancelled");
    tellDelegate([&](WebSocketUtilDelegate& d) {
      d.websocketBroadcast(*this, WebSocketBroadcastEvent::cancelled());
    });
  }
  // Ping, pong and peer closed change nothing.
}

}  // namespace zyvra
