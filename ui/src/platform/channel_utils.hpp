#pragma once

// The UI side of the method channel "kestrom". Calls start on the GUI thread and their replies
// resume the awaiting task there. An error the host answers ends the call with ChannelError
// (its code, message and details); anything else that goes wrong (no handler, a reply of the
// wrong kind, no channel) with ChannelFailure.

#include <MethodChannel/method_channel.hpp>
#include <QCoroTask>
#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace appcore::platform {

// An error reply of the host, e.g. code "START_CONNET_FAILED".
class ChannelError : public std::runtime_error {
 public:
  ChannelError(std::string method, std::string code, std::optional<std::string> message,
               zyvra::method_channel::Value details);
  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const zyvra::method_channel::Value& details() const { return details_; }

 private:
  std::string code_;
  std::optional<std::string> message_;
  zyvra::method_channel::Value details_;
};

// A call that failed on this side of the channel or got an answer it cannot use.
class ChannelFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChannelUtils {
 public:
  static constexpr const char* kChannelName = "kestrom";

  // A loop that runs blocks on the application's GUI thread; the UI end of the pair uses it.
  static zyvra::method_channel::Loop guiLoop();
  // The one channel object every call and the host-call handler share.
  static void setChannel(std::shared_ptr<zyvra::method_channel::MethodChannel> channel);
  static std::shared_ptr<zyvra::method_channel::MethodChannel> channel();
  // Installs the handler of the host's calls.
  static void init(zyvra::method_channel::MethodCallHandler handler);

  // The success value of `method`; ChannelError or ChannelFailure.
  static QCoro::Task<zyvra::method_channel::Value> invoke(std::string method,
                                                          zyvra::method_channel::Value arguments);
  // A text reply; null counts as "".
  static QCoro::Task<std::string> invokeText(std::string method,
                                             zyvra::method_channel::Value arguments = {});
  // Sends without waiting for an answer.
  static void send(std::string method, zyvra::method_channel::Value arguments = {});

  static QCoro::Task<std::string> getDeviceOs() { return invokeText("getDeviceOs"); }
  static QCoro::Task<std::string> getDeviceID() { return invokeText("getDeviceID"); }
  static QCoro::Task<std::string> getDeviceName() { return invokeText("getDeviceName"); }
  static QCoro::Task<std::string> getConfigDirPath() { return invokeText("getConfigDirPath"); }
};

}  // namespace appcore::platform
