#pragma once

#include <AppleExtension/application.hpp>
#include <AppleExtension/task.hpp>
#include <AppleExtension/user_defaults.hpp>
#include <Dispatch/queue.hpp>
#include <LoggerKit/logger_kit.hpp>
#include <MethodChannel/method_channel.hpp>
#include <Utils/helper_manager.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "AppDelegate/channel_queries.hpp"
#include "AppDelegate/shell_services.hpp"

namespace zyvra::runner {

// The version of the tunnel core the application is built with.
struct CBridge {
  static std::string getTarvonicVersion() { return "0.5.11"; }
};

// The waits of start-up, quit and the watchers, in seconds; tests pass short ones.
struct AppDelegateTiming {
  double quitTimeout = 5.0;
  double quitPauseAfterStop = 0.8;
  double reloadWaitAfterChange = 0.25;
  double ipInfoWaitAfterReload = 1.0;
  double probeWaitAfterWake = 2.0;
  std::chrono::milliseconds ipInfoTimeout{10'000};
  std::chrono::milliseconds debouncerDelay{2'000};
  // Runs the quit clean-up's time limit.
  apple_extension::LimitTimer quitTimer = apple_extension::defaultLimitTimer();
};

// What the delegate is made with. Absent parts are skipped, as on a desktop without them.
struct AppDelegateParts {
  std::shared_ptr<HelperManager> helperManager;
  std::function<std::shared_ptr<StatusItem>()> makeStatusView;
  std::shared_ptr<MainWindow> mainUiWindow;
  std::shared_ptr<UpdaterController> updaterController;
  std::shared_ptr<ReachabilityMonitor> reachability;
  std::shared_ptr<WorkspaceNotifications> workspace;
  std::shared_ptr<PublicIpRequester> ipInfo;
  std::shared_ptr<ConnectivityChecker> connectivity;
  // Makes the one notifier at its first use.
  std::function<std::shared_ptr<NetworkChangeSource>(NetworkChangeSourceOptions)>
      makeNetworkChangeNotifier;
  NetworkNames networkNames;
  // The preferences the UI library reads; the standard ones when absent.
  apple_extension::UserDefaults* preferences = nullptr;
  AppDelegateTiming timing;
  // The application's end of the channel to the UI library; the main window makes the pair.
  std::shared_ptr<method_channel::MethodChannel> methodChannel;
  ChannelQueries queries;
};

// The application's hub: start-up, quit, the logger's answers and the watchers. Its toolkit
// callbacks and actions run on the main queue; it hands itself out only weakly.
class AppDelegate : public logger_kit::LoggerKitDelegate,
                    public HelperManagerDelegate,
                    public apple_extension::ApplicationDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr std::string_view kFileName = "AppDelegate";
  static constexpr std::string_view kSandboxedKey = "ui.isMacSandBoxed";
  static constexpr std::string_view kAppStoreKey = "ui.isMacAppStore";
  static constexpr std::string_view kReachabilityQueueLabel = "com.zyvra.networkReachability";
  static constexpr std::string_view kIpInfoPath = "/getIpInfo";

  static std::shared_ptr<AppDelegate> make(AppDelegateParts parts);

  // Start-up and quit.
  void applicationDidFinishLaunching();
  apple_extension::TerminateReply applicationShouldTerminate(
      apple_extension::Application& application) override;
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  bool applicationShouldHandleReopen(apple_extension::Application& application,
                                     bool hasVisibleWindows) override;
  bool applicationSupportsSecureRestorableState() const { return true; }
  void openApp();
  void quitApp();
  void checkForUpdates();
  void logInfoWhenLaunching();

  // The logger's answers.
  std::optional<std::filesystem::path> logFileURL() const override;
  std::optional<bool> shouldLoggerDestinationAsync(const logger_kit::LoggerKit&) const override {
    return false;
  }
  logger_kit::Logrotate logrotate(const logger_kit::LoggerKit&) const override {
    return logger_kit::Logrotate::activated(2, 1'048'576);
  }
  logger_kit::Level minLevel(const logger_kit::LoggerKit&) const override {
    return logger_kit::Level::debug;
  }

  // Told by the daemon client, on the thread that changed the status: the UI library hears it
  // once it is ready, and the status-bar item follows on and off.
  void vpnStatusDidChange(VPNStatus status) override;

  // The channel to the UI library. Each handler replies exactly once through `result`.
  static constexpr std::string_view methodChannelName = "kestrom";
  using Arguments = std::optional<method_channel::Value>;
  using MethodResult = method_channel::MethodResult;
  // Routes a call to its handler; a name outside the table is not implemented.
  void handleMethodCall(const method_channel::MethodCall& call, MethodResult result);
  void uiChannelOnReadyWithArguments(const Arguments& arguments, MethodResult result);
  void getDeviceIDWithArguments(const Arguments& arguments, MethodResult result);
  void getDeviceNameWithArguments(const Arguments& arguments, MethodResult result);
  void getDeviceOsWithArguments(const Arguments& arguments, MethodResult result);
  void getConfigDirPathWithArguments(const Arguments& arguments, MethodResult result);
  void getProxyHostWithArguments(const Arguments& arguments, MethodResult result);
  void startConnectWithArguments(const Arguments& arguments, MethodResult result);
  void updateConnectWithArguments(const Arguments& arguments, MethodResult result);
  void closeConnectWithArguments(const Arguments& arguments, MethodResult result);
  void getConnectResultWithArguments(const Arguments& arguments, MethodResult result);
  void getNetworkInterfaceWithArguments(const Arguments& arguments, MethodResult result);
  void networkInterfaceListWithArguments(const Arguments& arguments, MethodResult result);
  void prepareDiagnosticReportsWithArguments(const Arguments& arguments, MethodResult result);
  void onLanguageChangedWithArguments(const Arguments& arguments, MethodResult result);
  // Sends "updateVPNStatus" without awaiting a reply; from any thread.
  void updateVPNStatus(const method_channel::Value& arguments);

  // Watchers.
  void watchNetworkReachability();
  void watchNetworkChange();
  void recordNetworkInfo();
  void systemWillSleep();
  void systemDidWake();
  void systemWillPowerOff();
  void checkIpInfo();
  // The one notifier, made at its first use.
  std::shared_ptr<NetworkChangeSource> networkChangeNotifier();

  bool isCallTerminate() const { return isCallTerminate_; }
  bool isNetworkReachable() const { return isNetworkReachable_; }
  std::atomic<bool> isUiOnReady{false};
  const std::shared_ptr<HelperManager>& helperManager() const { return parts_.helperManager; }
  const std::shared_ptr<StatusItem>& statusView() const { return statusView_; }

 private:
  explicit AppDelegate(AppDelegateParts parts);

  void installMethodCallHandler();
  // A connection command: `operation` queues its sequence on the daemon client, whose end
  // gives the success record and true, or the failure record and the error reply.
  struct CommandTexts {
    std::string_view routine, success, failurePrefix, code, message;
  };
  using QueuedOperation = std::function<void(HelperManager&, HelperManager::Done)>;
  void runConnectionCommand(const CommandTexts& texts, QueuedOperation operation,
                            MethodResult result);

  void deferredStartUp();
  void quitHop();
  void networkChanged(const std::optional<WatchedInterface>& interface);
  std::string interfaceLine(std::string_view prefix, const WatchedInterface& interface) const;
  void log(logger_kit::Level level, std::string_view routine, const logger_kit::Message& message,
           std::source_location where = std::source_location::current()) const;
  apple_extension::UserDefaults& preferences() const;

  AppDelegateParts parts_;
  // Made before the delegate is registered with the daemon client, whose thread reads it.
  std::shared_ptr<StatusItem> statusView_;
  bool isCallTerminate_ = false;  // main queue only
  std::atomic<bool> isNetworkReachable_{false};
  std::shared_ptr<dispatch::Queue> reachabilityQueue_;
  std::once_flag notifierOnce_;
  std::shared_ptr<NetworkChangeSource> notifier_;
};

}  // namespace zyvra::runner
