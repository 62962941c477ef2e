#pragma once

// One named method channel in process: two ends made together, each with the loop its owner
// runs. A call is encoded at the caller, decoded and handled on the receiving end's loop, and
// its reply is encoded there and delivered on the caller's loop. Every message goes through the
// standard codec, so what crosses is exactly what the codec carries.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "MethodChannel/standard_method_codec.hpp"
#include "MethodChannel/value.hpp"

namespace zyvra::method_channel {

// Hands a block to a loop that runs it later on its own thread. It may be called from any thread.
using Loop = std::function<void(std::function<void()>)>;

// Error code of replies the channel makes itself: a call or reply the codec refused, a handler
// that threw or dropped its call unanswered, an end that is gone.
inline constexpr const char* kChannelErrorCode = "channel-error";

// The reply of one call. Copies share it; it is answered once, from any thread. A second answer
// is a fault of the handler: it asserts, and in a release build it is dropped. When the last
// copy goes unanswered, the caller gets a channel error rather than waiting for ever.
class MethodResult {
 public:
  void success(Value result = {}) const;
  void error(std::string code, std::optional<std::string> message = std::nullopt,
             Value details = {}) const;
  void notImplemented() const;

  struct State;
  explicit MethodResult(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;
using ReplyCallback = std::function<void(MethodReply reply)>;

class MethodChannel : public std::enable_shared_from_this<MethodChannel> {
 public:
  // Both ends of the channel `name`: the first delivers on `firstLoop`, the second on
  // `secondLoop`. Each end keeps the other only weakly.
  static std::pair<std::shared_ptr<MethodChannel>, std::shared_ptr<MethodChannel>> makePair(
      std::string name, Loop firstLoop, Loop secondLoop);

  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Calls arriving at this end go to `handler` on this end's loop; without one every call is
  // answered as not implemented. May be replaced at any time, from any thread.
  void setMethodCallHandler(MethodCallHandler handler);

  // Sends a call to the other end; from any thread. `onReply` runs once on this end's loop;
  // without it no reply is awaited and whatever the other end answers is dropped.
  void invokeMethod(std::string method, Value arguments = {}, ReplyCallback onReply = {});

 private:
  MethodChannel(std::string name, Loop loop) : name_(std::move(name)), loop_(std::move(loop)) {}

  void receive(const Bytes& message, std::weak_ptr<MethodChannel> caller, ReplyCallback onReply);
  void failLocally(ReplyCallback onReply, std::string message);

  friend struct MethodResult::State;

  const std::string name_;
  const Loop loop_;
  std::weak_ptr<MethodChannel> peer_;  // set once, while the pair is made
  mutable std::mutex mutex_;
  MethodCallHandler handler_;
};

}  // namespace zyvra::method_channel
