/*
 * Carries calls from the UI to the host over one shared channel and lets coroutines await the
 * replies. A call takes the current channel, suspends in an awaiter, and is resumed by the reply
 * callback on the GUI loop; the reply is then turned into a value or one of two exception types.
 * setChannel has to come before init and before any call, since each of them throws without a
 * channel.
 */
#include "platform/channel_utils.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace appcore::platform {
namespace mc = zyvra::method_channel;

namespace {

std::shared_ptr<mc::MethodChannel>& held() {
  static std::shared_ptr<mc::MethodChannel> channel;
  return channel;
}

// Suspends the task until the reply arrives on the GUI loop.
struct ReplyAwaiter {
  // The awaiter holds its own reference, so replacing the shared channel during the wait does not
  // destroy the one in use.
  std::shared_ptr<mc::MethodChannel> channel;
  std::string method;
  mc::Value arguments;
  std::optional<mc::MethodReply> reply;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    // Capturing this is possible because the awaiter sits in the suspended coroutine's frame. The
    // reply must be stored before resuming, as await_resume reads it at once.
    channel->invokeMethod(method, std::move(arguments), [this, handle](mc::MethodReply answer) {
      reply = std::move(answer);
      handle.resume();
    });
  }
  mc::MethodReply await_resume() { return std::move(*reply); }
};

}  // namespace

ChannelError::ChannelError(std::string method, std::string code, std::optional<std::string> message,
                           mc::Value details)
    : std::runtime_error(method + " failed: " + code + (message ? " " + *message : std::string())),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

mc::Loop ChannelUtils::guiLoop() {
  return [](std::function<void()> block) {
    auto* app = QCoreApplication::instance();
    if (!app) return;  // the application is gone: nobody is left to hear the reply
    // Queued delivery runs the block in a later pass of the event loop, even when posted from the
    // GUI thread, so a reply never runs inside the call that posted it.
    QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
  };
}

void ChannelUtils::setChannel(std::shared_ptr<mc::MethodChannel> channel) {
  held() = std::move(channel);
}

std::shared_ptr<mc::MethodChannel> ChannelUtils::channel() { return held(); }

void ChannelUtils::init(mc::MethodCallHandler handler) {
  if (!held()) throw std::logic_error("the channel is not set");
  held()->setMethodCallHandler(std::move(handler));
}

QCoro::Task<mc::Value> ChannelUtils::invoke(std::string method, mc::Value arguments) {
  auto end = held();
  if (!end) throw ChannelFailure(method + ": the channel is not set");
  ReplyAwaiter awaiter{end, method, std::move(arguments), std::nullopt};
  mc::MethodReply reply = co_await awaiter;
  if (auto* value = std::get_if<mc::Value>(&reply)) co_return std::move(*value);
  if (auto* error = std::get_if<mc::MethodError>(&reply)) {
    // This code marks a failure of the channel itself, not an answer from the host, so it becomes
    // ChannelFailure and code catching ChannelError does not see it.
    if (error->code == zyvra::method_channel::kChannelErrorCode) {
      throw ChannelFailure(method + ": " + error->message.value_or("the channel failed"));
    }
    throw ChannelError(method, error->code, error->message, error->details);
  }
  throw ChannelFailure(method + " is not implemented by the host");
}

QCoro::Task<std::string> ChannelUtils::invokeText(std::string method, mc::Value arguments) {
  auto call = invoke(method, std::move(arguments));
  mc::Value value = co_await std::move(call);
  // Null is tested before the type, because asString would not yield text for it and the call
  // would end in a failure.
  if (value.isNull()) co_return std::string();
  if (const auto* text = value.asString()) co_return *text;
  throw ChannelFailure(method + ": the host's reply is not text");
}

void ChannelUtils::send(std::string method, mc::Value arguments) {
  auto end = held();
  // This is not a coroutine, so the exception reaches the caller directly and not through an
  // awaited task.
  if (!end) throw ChannelFailure(method + ": the channel is not set");
  end->invokeMethod(std::move(method), std::move(arguments));
}

}  // namespace appcore::platform
