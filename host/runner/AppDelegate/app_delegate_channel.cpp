/*
 * Answers calls from the UI library and pushes the VPN status to it. An incoming call is looked up
 * by name in a constant table and handed to a member function together with its result object;
 * quick queries reply at once, while slower or order-sensitive ones go through a queue or a task
 * and reply from there. Status changes come from the daemon client and are held back by
 * isUiOnReady until the UI library has announced itself, at which point the current status is
 * sent.
 */
#include <Dispatch/global_queue.hpp>
#include <Dispatch/main_queue.hpp>
#include <array>
#include <utility>

#include "AppDelegate/app_delegate.hpp"
#include "AppDelegate/channel_values.hpp"

// The host's side of the channel to the UI library: the handler table, the plain queries and
// the status forwarding.
namespace zyvra::runner {

using logger_kit::Level;
using method_channel::List;
using method_channel::MethodCall;
using method_channel::Value;

namespace {

using Handler = void (AppDelegate::*)(const AppDelegate::Arguments&, AppDelegate::MethodResult);

// Exactly the methods the host implements.
constexpr std::array<std::pair<std::string_view, Handler>, 14> kHandlers = {{
    {"uiChannelOnReady", &AppDelegate::uiChannelOnReadyWithArguments},
    {"getDeviceID", &AppDelegate::getDeviceIDWithArguments},
    {"getDeviceName", &AppDelegate::getDeviceNameWithArguments},
    {"getDeviceOs", &AppDelegate::getDeviceOsWithArguments},
    {"getConfigDirPath", &AppDelegate::getConfigDirPathWithArguments},
    {"getProxyHost", &AppDelegate::getProxyHostWithArguments},
    {"startConnect", &AppDelegate::startConnectWithArguments},
    {"updateConnect", &AppDelegate::updateConnectWithArguments},
    {"closeConnect", &AppDelegate::closeConnectWithArguments},
    {"getConnectResult", &AppDelegate::getConnectResultWithArguments},
    {"getNetworkInterface", &AppDelegate::getNetworkInterfaceWithArguments},
    {"networkInterfaceList", &AppDelegate::networkInterfaceListWithArguments},
    {"prepareDiagnosticReports", &AppDelegate::prepareDiagnosticReportsWithArguments},
    {"onLanguageChanged", &AppDelegate::onLanguageChangedWithArguments},
}};

constexpr std::string_view kUpdateVPNStatus = "updateVPNStatus";

// The folder as a file URL's path: no trailing separator, "." for an empty path.
std::string folderText(const std::filesystem::path& folder) {
  // "/a/b//" becomes "/a/b", while "/" keeps its only character because the loop stops at length
  // one.
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

}  // namespace

void AppDelegate::installMethodCallHandler() {
  if (!parts_.methodChannel) return;
  // The delegate holds the channel through parts_, so a strong pointer in the channel's handler
  // would close a cycle and keep both alive.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  parts_.methodChannel->setMethodCallHandler(
      [weak](const MethodCall& call, method_channel::MethodResult result) {
        auto self = weak.lock();
        if (!self) {
          // A call that arrives after the delegate is gone still gets a reply, so the UI library
          // is not left waiting.
          result.notImplemented();
          return;
        }
        self->handleMethodCall(call, std::move(result));
      });
}

void AppDelegate::handleMethodCall(const MethodCall& call, MethodResult result) {
  for (const auto& [name, handler] : kHandlers) {
    if (name == call.method) {
      // A null argument value becomes nullopt, so handlers have one form of absence to test for.
      const Arguments arguments =
          call.arguments.isNull() ? std::nullopt : Arguments(call.arguments);
      (this->*handler)(arguments, std::move(result));
      // The result has been moved into the handler, so the fallback reply below must not run after
      // a match.
      return;
    }
  }
  result.notImplemented();
}

void AppDelegate::updateVPNStatus(const Value& arguments) {
  if (parts_.methodChannel)
    parts_.methodChannel->invokeMethod(std::string(kUpdateVPNStatus), arguments);
}

// A change made before the UI library is ready is not sent; the ready handler sends the then
// current status instead. The status item reacts to on and off alone, so during any other status
// it keeps showing the last of the two.
void AppDelegate::vpnStatusDidChange(VPNStatus status) {
  if (isUiOnReady.load()) updateVPNStatus(static_cast<int>(status));
  if (!statusView_) return;
  if (status == VPNStatus::on) statusView_->setEnable(true);
  if (status == VPNStatus::off) statusView_->setEnable(false);
}

void AppDelegate::uiChannelOnReadyWithArguments(const Arguments&, MethodResult result) {
  log(Level::info, "uiChannelOnReady(withArguments:result:)", "UI channel is ready");
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The result is captured by value because the reply is given in a later turn of the main queue,
  // after this method has returned.
  dispatch::mainQueue()->async([weak, result] {
    auto self = weak.lock();
    if (!self) {
      result.success();
      return;
    }
    const auto& helper = self->parts_.helperManager;
    // Without a daemon client there is no status to read, so the UI library is told off and can
    // still start.
    if (!helper) {
      self->isUiOnReady.store(true);
      self->updateVPNStatus(static_cast<int>(VPNStatus::off));
      result.success();
      return;
    }
    // Under the status writes' lock: a change made meanwhile is sent after this one, never
    // before it.
    helper->withStatus([&](VPNStatus status) {
      // The flag is set while the status is locked and before the send: an earlier change is
      // already in the status passed here, and a later one finds the flag set, so neither is lost.
      self->isUiOnReady.store(true);
      self->updateVPNStatus(static_cast<int>(status));
    });
    // Replies after the first status has been handed to the channel.
    result.success();
  });
}

void AppDelegate::getDeviceIDWithArguments(const Arguments&, MethodResult result) {
  const std::string id = parts_.queries.deviceID();
  log(Level::info, "getDeviceID(withArguments:result:)", "UI getDeviceID: " + id);
  result.success(id);
}

void AppDelegate::getDeviceNameWithArguments(const Arguments&, MethodResult result) {
  const std::string name = parts_.queries.deviceName();
  log(Level::info, "getDeviceName(withArguments:result:)", "UI getDeviceName: " + name);
  result.success(name);
}

void AppDelegate::getDeviceOsWithArguments(const Arguments&, MethodResult result) {
  const std::string os = parts_.queries.deviceOs();
  log(Level::info, "getDeviceOs(withArguments:result:)", "UI getDeviceOs: " + os);
  result.success(os);
}

void AppDelegate::getConfigDirPathWithArguments(const Arguments&, MethodResult result) {
  const auto folder = parts_.queries.configDir();
  // A missing folder is answered as a successful null value, not as an error; the log shows it as
  // "null".
  const std::optional<std::string> text =
      folder ? std::optional<std::string>(folderText(*folder)) : std::nullopt;
  log(Level::info, "getConfigDirPath(withArguments:result:)",
      "UI getConfigDirPath: " + text.value_or("null"));
  result.success(text ? Value(*text) : Value());
}

void AppDelegate::getProxyHostWithArguments(const Arguments&, MethodResult result) {
  // No record: the answer is asked for often and says nothing worth keeping.
  dispatch::globalQueue()->async([sources = parts_.queries.proxy, result] {
    // Detection runs off the main queue so that it cannot hold up the interface, and the reply
    // hops back to it. The lambdas capture copies of the sources and the result but not the
    // delegate, so the answer does not depend on its lifetime.
    const bool found = detectSystemProxy(sources);
    dispatch::mainQueue()->async([result, found] { result.success(found); });
  });
}

void AppDelegate::getNetworkInterfaceWithArguments(const Arguments&, MethodResult result) {
  auto notifier = networkChangeNotifier();
  // No notifier and a notifier without a current description both end as a null reply.
  const auto map = notifier ? notifier->currentDescriptionMap() : std::nullopt;
  const Value value = map ? fromJson(*map) : Value();
  log(Level::info, "getNetworkInterface(withArguments:result:)",
      "UI getNetworkInterface: " + method_channel::describe(value));
  result.success(value);
}

void AppDelegate::networkInterfaceListWithArguments(const Arguments&, MethodResult result) {
  auto notifier = networkChangeNotifier();
  // Stays empty without a notifier, so the UI library gets an empty list here, not null.
  List names;
  if (notifier) {
    for (auto& name : notifier->availableInterfaceNames()) names.emplace_back(std::move(name));
  }
  const Value value(std::move(names));
  log(Level::info, "networkInterfaceList(withArguments:result:)",
      "UI networkInterfaceList: " + method_channel::describe(value));
  result.success(value);
}

void AppDelegate::prepareDiagnosticReportsWithArguments(const Arguments&, MethodResult result) {
  constexpr std::string_view kRoutine = "prepareDiagnosticReports(withArguments:result:)";
  log(Level::info, kRoutine, "UI prepareDiagnosticReports");
  // The strong pointer keeps the delegate, and with it parts_, alive until the collection has
  // ended and the reply is out.
  apple_extension::Task<void>([self = shared_from_this(), result, kRoutine] {
    try {
      self->parts_.queries.prepareDiagnosticReports();
    } catch (...) {
      // The UI library gathers whatever is in place; a failed collection adds nothing.
    }
    result.success();
    self->log(Level::info, kRoutine, "UI prepareDiagnosticReports finish");
  });
}

void AppDelegate::onLanguageChangedWithArguments(const Arguments& arguments, MethodResult result) {
  log(Level::info, "onLanguageChanged(withArguments:result:)",
      "UI onLanguageChanged: " + (arguments ? method_channel::describe(*arguments) : "null"));
  // The change is only logged and acknowledged; nothing here stores or applies the language.
  dispatch::mainQueue()->async([result] { result.success(); });
}

}  // namespace zyvra::runner
