/*
 * Carries method calls between two linked ends, each with a loop on which its blocks run. A call
 * is encoded on the calling thread, posted to the peer's loop, decoded there and passed to the
 * peer's handler. The answer goes back as an encoded envelope, posted to the caller's loop and
 * decoded there before the callback sees it. One shared state per call makes sure that a single
 * answer leaves, whether it comes from the handler, from an exception or from the handler dropping
 * the call. The ends refer to each other weakly, so either may go away first.
 */
#include "MethodChannel/method_channel.hpp"

#include <atomic>
#include <cassert>
#include <exception>

namespace zyvra::method_channel {

namespace {

MethodError channelError(std::string message) {
  return MethodError{kChannelErrorCode, std::move(message), Value()};
}

}  // namespace

// Shared by the copies of one call's MethodResult, so a handler may keep a copy and answer later
// from another thread. The atomic flag decides who answers; the other members are const and need
// no lock.
struct MethodResult::State {
  State(std::weak_ptr<MethodChannel> c, ReplyCallback r, std::string m)
      : caller(std::move(c)), onReply(std::move(r)), method(std::move(m)) {}

  ~State() {
    // The last owner is letting go, so nobody can answer any more and the caller would wait
    // forever. A plain load is enough, as no other thread still holds the state.
    if (!answered.load()) {
      deliver(StandardMethodCodec::encodeErrorEnvelope(
          channelError("\"" + method + "\" was dropped without a reply")));
    }
  }

  void send(Bytes envelope) {
    // Testing and claiming in one step lets just one of two racing threads deliver.
    if (answered.exchange(true)) {
      assert(!"a method call was answered twice");
      return;
    }
    deliver(std::move(envelope));
  }

  // Answers with `error` unless the handler has answered already.
  void sendUnlessAnswered(const MethodError& error) {
    // A handler that answers and then throws keeps its first answer; the late error is discarded
    // without the assertion in send.
    if (!answered.exchange(true)) deliver(StandardMethodCodec::encodeErrorEnvelope(error));
  }

  void deliver(Bytes envelope) {
    if (!onReply) return;
    // The reply needs the caller's loop to run on; once that end is gone, the reply is dropped.
    auto channel = caller.lock();
    if (!channel) return;
    channel->loop_([onReply = onReply, envelope = std::move(envelope)] {
      auto reply = StandardMethodCodec::decodeEnvelope(envelope);
      onReply(reply ? std::move(*reply)
                    : MethodReply(channelError("reply refused: " + reply.error().message)));
    });
  }

  const std::weak_ptr<MethodChannel> caller;
  const ReplyCallback onReply;
  const std::string method;
  std::atomic<bool> answered{false};
};

void MethodResult::success(Value result) const {
  Bytes envelope;
  // Encoding comes before the answer is claimed, so a result too long to encode still reaches the
  // caller, as a channel error.
  try {
    envelope = StandardMethodCodec::encodeSuccessEnvelope(result);
  } catch (const std::exception& e) {
    envelope = StandardMethodCodec::encodeErrorEnvelope(channelError(e.what()));
  }
  state_->send(std::move(envelope));
}

void MethodResult::error(std::string code, std::optional<std::string> message,
                         Value details) const {
  MethodError error{std::move(code), std::move(message), std::move(details)};
  Bytes envelope;
  try {
    envelope = StandardMethodCodec::encodeErrorEnvelope(error);
  } catch (const std::exception& e) {
    envelope = StandardMethodCodec::encodeErrorEnvelope(channelError(e.what()));
  }
  state_->send(std::move(envelope));
}

void MethodResult::notImplemented() const {
  state_->send(StandardMethodCodec::encodeNotImplementedEnvelope());
}

std::pair<std::shared_ptr<MethodChannel>, std::shared_ptr<MethodChannel>> MethodChannel::makePair(
    std::string name, Loop firstLoop, Loop secondLoop) {
  std::shared_ptr<MethodChannel> first(new MethodChannel(name, std::move(firstLoop)));
  std::shared_ptr<MethodChannel> second(new MethodChannel(std::move(name), std::move(secondLoop)));
  // These links are weak: the two ends do not keep each other alive, and whoever asked for the
  // pair must hold both.
  first->peer_ = second;
  second->peer_ = first;
  return {std::move(first), std::move(second)};
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Reports a call that never left this end. It goes through the loop like a real reply, so the
// callback runs in the same place either way.
void MethodChannel::failLocally(ReplyCallback onReply, std::string message) {
  if (!onReply) return;
  loop_([onReply = std::move(onReply), message = std::move(message)] {
    onReply(channelError(message));
  });
}

void MethodChannel::invokeMethod(std::string method, Value arguments, ReplyCallback onReply) {
  Bytes message;
  try {
    message =
        StandardMethodCodec::encodeMethodCall(MethodCall{std::move(method), std::move(arguments)});
  } catch (const std::exception& e) {
    failLocally(std::move(onReply), e.what());
    return;
  }
  auto peer = peer_.lock();
  if (!peer) {
    failLocally(std::move(onReply), "the other end of \"" + name_ + "\" is gone");
    return;
  }
  // Weak, so that a pending call does not keep its caller alive. The peer is captured strongly
  // below and lives until the block has run.
  std::weak_ptr<MethodChannel> caller = weak_from_this();
  peer->loop_([peer, message = std::move(message), caller = std::move(caller),
               onReply = std::move(onReply)]() mutable {
    peer->receive(message, std::move(caller), std::move(onReply));
  });
}

void MethodChannel::receive(const Bytes& message, std::weak_ptr<MethodChannel> caller,
                            ReplyCallback onReply) {
  auto call = StandardMethodCodec::decodeMethodCall(message);
  // Built even for a call that could not be decoded, with "?" as its name, so that the refusal
  // takes the normal reply path.
  auto state = std::make_shared<MethodResult::State>(std::move(caller), std::move(onReply),
                                                     call ? call->method : std::string("?"));
  if (!call) {
    state->sendUnlessAnswered(channelError("call refused: " + call.error().message));
    return;
  }
  // The handler is copied under the lock and run outside it, so it may itself call
  // setMethodCallHandler without deadlock, and replacing it does not destroy the one that is
  // running.
  MethodCallHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) {
    MethodResult(state).notImplemented();
    return;
  }
  try {
    // A handler that returns without keeping or using the result causes the "dropped" error once
    // this method releases its own reference to the state.
    handler(*call, MethodResult(state));
  } catch (const std::exception& e) {
    state->sendUnlessAnswered(channelError("\"" + call->method + "\" failed: " + e.what()));
  } catch (...) {
    state->sendUnlessAnswered(channelError("\"" + call->method + "\" failed"));
  }
}

}  // namespace zyvra::method_channel
