/*
 * Dispatches the host's method calls to handlers that update the global connection, tunnel and
 * sign-in state or write to the operation log, and then answers through the call's result. Both
 * channels share one path for connection status, while the other methods belong to one channel
 * each. The main channel must be set before ChannelHandlers::init, whereas the second channel gets
 * an end of its own if none was set before ClientManager::init.
 */
#include "platform/channel/channel_handlers.hpp"

#include "global/app_services.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "platform/channel_utils.hpp"
#include "platform/platform_native_utils.hpp"
#include "platform/system_utils.hpp"

namespace appcore::platform {
namespace mc = zyvra::method_channel;
using global::ConnectState;
using global::GlobalState;
using global::LoggerManager;

namespace {

void badArgument(const mc::MethodResult& result, const std::string& method, const char* what) {
  result.error(ChannelHandlers::kBadArgumentCode, method + ": " + what);
}

// Looks up a key and applies the given typed accessor to its value. A missing key and a value of
// another type both give nullptr, so callers need one check for the two cases.
template <class T>
const T* member(const mc::Map& map, std::string_view key, const T* (mc::Value::*as)() const) {
  const mc::Value* value = map.find(key);
  return value ? (value->*as)() : nullptr;
}

// "updateVPNStatus" on either channel.
void answerStatus(const mc::MethodCall& call, const mc::MethodResult& result) {
  const auto* status = call.arguments.asInt();
  if (!status) return badArgument(result, call.method, "the status is not an integer");
  ChannelHandlers::handleUpdateVPNStatus(*status);
  result.success();
}

}  // namespace

void ChannelHandlers::init() {
  // This throws when no channel has been set, in which case the operation log hook below is not
  // installed either.
  ChannelUtils::init(&ChannelHandlers::handleMethodCall);
  PlatformNativeUtils::setOperationLog(
      [](std::string_view text) { LoggerManager::instance().writeOperationLog(text); });
}

void ChannelHandlers::handleMethodCall(const mc::MethodCall& call, mc::MethodResult result) {
  if (call.method == "updateVPNStatus") return answerStatus(call, result);
  if (call.method == "updateTunnelProblem") {
    const auto* name = call.arguments.asString();
    // The null test comes first because the name is dereferenced next. A non-text argument and an
    // unknown name end in the same error.
    if (!name || !handleUpdateTunnelProblem(*name)) {
      return badArgument(result, call.method, "not a known problem");
    }
    return result.success();
  }
  if (call.method == "websocketOffline") {
    handleWebsocketOffline();
    return result.success();
  }
  if (call.method == "nativeLog") {
    const auto* map = call.arguments.asMap();
    if (!map || !writeLog(*map)) return badArgument(result, call.method, "a key is missing");
    return result.success();
  }
  result.success();
}

std::string_view ChannelHandlers::statusWord(std::int64_t status) {
  switch (status) {
    case 1:
      return "connecting";
    case 2:
      return "connected";
    case 3:
      return "disconnecting";
    case 4:
      return "reloading";
    default:
      return "unconnected";
  }
}

void ChannelHandlers::handleUpdateVPNStatus(std::int64_t status) {
  // Logging happens before any decision, so a status that leaves the state alone still appears in
  // the log.
  LoggerManager::instance().writeOperationLog("收到连接状态更新的信息：" +
                                              std::string(statusWord(status)));
  auto& state = GlobalState::instance();
  // Only connected and unconnected can change the state; the in-between statuses are just logged.
  // For example, 0 arriving in state 4 (reloading) leaves 4, so the drop during a reload is not
  // shown as a disconnect, while 0 arriving in state 1 gives 0. A value such as 9 is logged as
  // "unconnected" by statusWord but changes nothing.
  if (status == ConnectState::connected) {
    state.connectState = ConnectState{ConnectState::connected};
  } else if (status == ConnectState::unconnected && !state.isUnConnected() &&
             !state.isReloadConnect()) {
    state.connectState = ConnectState{ConnectState::unconnected};
  }
}

bool ChannelHandlers::handleUpdateTunnelProblem(const std::string& name) {
  // The empty name skips the lookup because it stands for no problem and clears the one held.
  if (!name.empty() && !global::isTunnelProblem(name)) return false;
  LoggerManager::instance().writeOperationLog("收到隧道问题的信息：" +
                                              (name.empty() ? std::string("none") : name));
  GlobalState::instance().tunnelProblem = name;
  return true;
}

void ChannelHandlers::handleWebsocketOffline() {
  GlobalState::instance().signState = global::SignState::offLine();
}

bool ChannelHandlers::writeLog(const mc::Map& map) {
  const auto* level = member(map, "level", &mc::Value::asString);
  const auto* file = member(map, "file", &mc::Value::asString);
  const auto* function = member(map, "function", &mc::Value::asString);
  const auto* line = member(map, "line", &mc::Value::asInt);
  const auto* message = member(map, "message", &mc::Value::asString);
  // All five values are checked before the logger is called, so a record is written whole or not
  // at all. A line number sent as text fails here too.
  if (!level || !file || !function || !line || !message) return false;
  LoggerManager::instance().writeOperationLogNative(*level, *file, *function, *line, *message);
  return true;
}

TarvonicChannel& TarvonicChannel::instance() {
  // The object is never deleted, so no destructor runs for it at exit and late users cannot find
  // it destroyed.
  static TarvonicChannel* const holder = new TarvonicChannel();  // lives for the whole process
  return *holder;
}

void TarvonicChannel::setChannel(std::shared_ptr<mc::MethodChannel> channel) {
  channel_ = std::move(channel);
}

void TarvonicChannel::initCallHandler() {
  // A channel given through setChannel beforehand is kept; the pair is made only when there is
  // none.
  if (!channel_) {
    // The host never calls on this channel; an end nobody holds is enough to answer it.
    channel_ =
        mc::MethodChannel::makePair(kChannelName, ChannelUtils::guiLoop(), ChannelUtils::guiLoop())
            .first;
  }
  channel_->setMethodCallHandler(&TarvonicChannel::handleMethodCall);
}

void TarvonicChannel::handleMethodCall(const mc::MethodCall& call, mc::MethodResult result) {
  if (call.method == "updateVPNStatus") return answerStatus(call, result);
  // The argument is turned into text whatever its type, so this report has no bad-argument answer.
  // The call is answered after the report function returns.
  if (call.method == "reportException") {
    global::AppServices::instance().reportStartConnectFailed(mc::describe(call.arguments));
  }
  result.success();
}

std::shared_ptr<MacClient> ClientFactory::createClient() { return std::make_shared<MacClient>(); }

std::shared_ptr<MacClient>& ClientManager::client() {
  // Empty until init runs. Callers get a reference to the shared pointer itself, so assigning
  // through it replaces the client for everyone.
  static std::shared_ptr<MacClient> held;
  return held;
}

void ClientManager::init() {
  client() = ClientFactory::createClient();
  TarvonicChannel::instance().initCallHandler();
}

}  // namespace appcore::platform
