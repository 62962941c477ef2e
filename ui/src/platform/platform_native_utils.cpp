/*
 * Turns typed C++ calls into method-channel requests to the host and checks the kind of each
 * structured reply before the caller gets it. The facade's static functions forward to one
 * process-wide implementation object, which init must set first; that object's default methods go
 * through ChannelUtils. A reply of the wrong kind becomes a ChannelFailure raised from the awaited
 * task, while an empty system version or device name becomes none here and then "unknown" in the
 * facade.
 */
#include "platform/platform_native_utils.hpp"

#include <stdexcept>

#include "platform/channel_utils.hpp"
#include "zyvra/builtin_aes.hpp"

namespace appcore::platform {
namespace mc = zyvra::method_channel;

namespace {
// Null until init runs; platformNativeFunction tests for that.
std::shared_ptr<MacOsNativeUtils>& implementation() {
  static std::shared_ptr<MacOsNativeUtils> held;
  return held;
}
// Empty until setOperationLog is called, so closeConnect checks it before calling.
std::function<void(std::string_view)>& operationLog() {
  static std::function<void(std::string_view)> write;
  return write;
}
// A null or other non-Boolean reply throws instead of counting as false, so false means the host
// itself said so.
bool booleanReply(const char* method, const mc::Value& reply) {
  if (const auto* value = reply.asBool()) return *value;
  throw ChannelFailure(std::string(method) + ": the host's reply is not a Boolean");
}
std::optional<std::string> noneWhenEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}
}  // namespace

QCoro::Task<std::optional<std::string>> MacOsNativeUtils::getSystemVersion() {
  auto call = ChannelUtils::getDeviceOs();
  co_return noneWhenEmpty(co_await std::move(call));
}

QCoro::Task<std::string> MacOsNativeUtils::getDeviceID() { return ChannelUtils::getDeviceID(); }

QCoro::Task<std::optional<std::string>> MacOsNativeUtils::getDeviceName() {
  auto call = ChannelUtils::getDeviceName();
  co_return noneWhenEmpty(co_await std::move(call));
}

QCoro::Task<std::string> MacOsNativeUtils::getConfigDirPath() {
  return ChannelUtils::getConfigDirPath();
}

void MacOsNativeUtils::uiChannelOnReady() { ChannelUtils::send("uiChannelOnReady"); }

QCoro::Task<bool> MacOsNativeUtils::startConnect(std::string config) {
  mc::Map arguments{{"config", std::move(config)},
                    {"aesKey", std::string(zyvra::kBuiltinAesKey)},
                    {"aesOffset", std::string(APPCORE_CONNECT_AES_OFFSET)}};
  auto call = ChannelUtils::invoke("startConnect", mc::Value(std::move(arguments)));
  const mc::Value reply = co_await std::move(call);
  co_return booleanReply("startConnect", reply);
}

QCoro::Task<bool> MacOsNativeUtils::updateConnect(std::string config) {
  // The text itself is the argument here, not a map as in startConnect.
  auto call = ChannelUtils::invoke("updateConnect", mc::Value(std::move(config)));
  const mc::Value reply = co_await std::move(call);
  co_return booleanReply("updateConnect", reply);
}

QCoro::Task<bool> MacOsNativeUtils::closeConnect() {
  auto call = ChannelUtils::invoke("closeConnect", mc::Value());
  const mc::Value reply = co_await std::move(call);
  co_return booleanReply("closeConnect", reply);
}

QCoro::Task<std::vector<std::string>> MacOsNativeUtils::getNetworkInterfaceList() {
  auto call = ChannelUtils::invoke("networkInterfaceList", mc::Value());
  const mc::Value reply = co_await std::move(call);
  std::vector<std::string> names;
  // Null counts as no interfaces, but any other non-list is an error. One entry that is not text
  // fails the whole call, so no partial list comes back.
  if (reply.isNull()) co_return names;
  const auto* list = reply.asList();
  if (!list) throw ChannelFailure("networkInterfaceList: the host's reply is not a list");
  for (const auto& entry : *list) {
    const auto* name = entry.asString();
    if (!name) throw ChannelFailure("networkInterfaceList: an entry is not text");
    names.push_back(*name);
  }
  co_return names;
}

QCoro::Task<void> MacOsNativeUtils::prepareDiagnosticReports() {
  auto call = ChannelUtils::invoke("prepareDiagnosticReports", mc::Value());
  // Awaited although the value is dropped, so a failed call still raises in the caller's task.
  co_await std::move(call);
}

// A later call replaces the earlier object; references from platformNativeFunction then dangle
// unless someone else shares it.
void PlatformNativeUtils::init(std::shared_ptr<MacOsNativeUtils> chosen) {
  implementation() = chosen ? std::move(chosen) : std::make_shared<MacOsNativeUtils>();
}

MacOsNativeUtils& PlatformNativeUtils::platformNativeFunction() {
  if (!implementation()) throw std::logic_error("PlatformNativeUtils used before init");
  return *implementation();
}

void PlatformNativeUtils::setOperationLog(std::function<void(std::string_view)> write) {
  operationLog() = std::move(write);
}

// Not a coroutine: the log line is written, and a missing init throws, at the call itself and not
// on awaiting.
QCoro::Task<bool> PlatformNativeUtils::closeConnect() {
  if (operationLog()) operationLog()("closeConnect");
  return platformNativeFunction().closeConnect();
}

// A coroutine, so here a missing init surfaces when the task is awaited.
QCoro::Task<std::string> PlatformNativeUtils::getSystemVersion() {
  auto call = platformNativeFunction().getSystemVersion();
  co_return (co_await std::move(call)).value_or("unknown");
}

QCoro::Task<std::string> PlatformNativeUtils::getDeviceID() {
  return platformNativeFunction().getDeviceID();
}

QCoro::Task<std::string> PlatformNativeUtils::getDeviceName() {
  auto call = platformNativeFunction().getDeviceName();
  co_return (co_await std::move(call)).value_or("unknown");
}

QCoro::Task<std::string> PlatformNativeUtils::getConfigDirPath() {
  return platformNativeFunction().getConfigDirPath();
}

}  // namespace appcore::platform
