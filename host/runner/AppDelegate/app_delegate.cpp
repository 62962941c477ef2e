#include "AppDelegate/app_delegate.hpp"

#include <AppleExtension/bundle.hpp>
#include <AppleExtension/task.hpp>
#include <Dispatch/global_queue.hpp>
#include <Dispatch/main_queue.hpp>
#include <Utils/device.hpp>
#include <Utils/path_util.hpp>
#include <future>
#include <zyvra/device_os.hpp>

namespace zyvra::runner {

using logger_kit::Level;

namespace {

std::string quotedText(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::make(AppDelegateParts parts) {
  std::shared_ptr<AppDelegate> delegate(new AppDelegate(std::move(parts)));
  // The launch's DNS restore goes first on the daemon client's queue, before any connect the UI
  // library can ask for, so that it never undoes that connect's takeover.
  if (delegate->parts_.helperManager) delegate->parts_.helperManager->queueLaunchRestore();
  // The UI library may call as soon as the window has loaded it, before the launch ends.
  delegate->installMethodCallHandler();
  return delegate;
}

AppDelegate::AppDelegate(AppDelegateParts parts) : parts_(std::move(parts)) {}

void AppDelegate::log(Level level, std::string_view routine, const logger_kit::Message& message,
                      std::source_location where) const {
  logger_kit::LoggerKit::shared().log(level, message, logger_kit::LoggerKit::Clock::now(),
                                      kFileName, routine, static_cast<int>(where.line()));
}

apple_extension::UserDefaults& AppDelegate::preferences() const {
  return parts_.preferences ? *parts_.preferences : apple_extension::UserDefaults::standard();
}

void AppDelegate::applicationDidFinishLaunching() {
  // Sudden termination has no counterpart here: the session asks before it ends a program.
  logger_kit::LoggerKit::shared().setDelegate(shared_from_this());
  logInfoWhenLaunching();
  statusView_ = parts_.makeStatusView ? parts_.makeStatusView() : nullptr;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  if (statusView_) {
    statusView_->addMenuItem("Open app", "o", [weak] {
      if (auto self = weak.lock()) self->openApp();
    });
    statusView_->addMenuItem("Quit", "q", [weak] {
      if (auto self = weak.lock()) self->quitApp();
    });
  }
  // After the status item: the client's thread reads it once the delegate is registered.
  if (parts_.helperManager) parts_.helperManager->setDelegate(shared_from_this());
  dispatch::mainQueue()->async([weak] {
    if (auto self = weak.lock()) self->deferredStartUp();
  });
  preferences().set(kSandboxedKey, false);
  preferences().set(kAppStoreKey, false);
}

void AppDelegate::deferredStartUp() {
  watchNetworkReachability();
  watchNetworkChange();
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  if (parts_.workspace) {
    using Event = WorkspaceNotifications::Event;
    parts_.workspace->addObserver(Event::willSleep, [weak] {
      if (auto self = weak.lock()) self->systemWillSleep();
    });
    parts_.workspace->addObserver(Event::didWake, [weak] {
      if (auto self = weak.lock()) self->systemDidWake();
    });
    parts_.workspace->addObserver(Event::willPowerOff, [weak] {
      if (auto self = weak.lock()) self->systemWillPowerOff();
    });
  }
  apple_extension::Task<void>([weak] {
    if (auto self = weak.lock()) self->recordNetworkInfo();
  });
}

void AppDelegate::logInfoWhenLaunching() {
  const auto bundle = apple_extension::Bundle::main();
  const std::string appVersion =
      bundle->stringForInfoDictionaryKey("CFBundleShortVersionString").value_or("") + "(" +
      bundle->stringForInfoDictionaryKey("CFBundleVersion").value_or("") + ")";
  const std::string deviceOs = std::string(kDeviceOsPrefix) + Device::deviceOs();
  const std::string vpnCore = "Tarvonic(" + CBridge::getTarvonicVersion() + ")";
  // The map as the system prints one: ["key": "value", ...].
  const std::string info = "[" + quotedText("deviceOs") + ": " + quotedText(deviceOs) + ", " +
                           quotedText("appVersion") + ": " + quotedText(appVersion) + ", " +
                           quotedText("vpnCore") + ": " + quotedText(vpnCore) + "]";
  log(Level::debug, "logInfoWhenLaunching()", "Zyvra launching: " + info);
}

std::optional<std::filesystem::path> AppDelegate::logFileURL() const {
  return PathUtil::operationNativeLogPath();
}

apple_extension::TerminateReply AppDelegate::applicationShouldTerminate(
    apple_extension::Application&) {
  if (isCallTerminate_) return apple_extension::TerminateReply::terminateNow;
  quitHop();
  return apple_extension::TerminateReply::terminateCancel;
}

bool AppDelegate::applicationShouldHandleReopen(apple_extension::Application&, bool) {
  if (parts_.mainUiWindow) parts_.mainUiWindow->bringToFront();
  return true;
}

void AppDelegate::openApp() {
  if (auto application = apple_extension::Application::shared()) application->activeApp();
  if (parts_.mainUiWindow) parts_.mainUiWindow->bringToFront();
}

void AppDelegate::checkForUpdates() {
  if (parts_.updaterController) parts_.updaterController->checkForUpdates();
}

// Through a global queue and back, so that the terminating branch runs in a later turn of the
// main queue than the request.
void AppDelegate::quitHop() {
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  dispatch::globalQueue()->async([weak] {
    dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) {
        self->isCallTerminate_ = true;
        self->quitApp();
      }
    });
  });
}

void AppDelegate::quitApp() {
  if (!isCallTerminate_) {
    quitHop();
    return;
  }
  auto helper = parts_.helperManager;
  const double pause = parts_.timing.quitPauseAfterStop;
  auto cleanup = [helper, pause] {
    if (!helper) return;
    // Queued behind a start that is still running, so that the start ends and is then stopped
    // rather than left behind with the tunnel and DNS taken over; the quit's limit bounds it.
    auto ended = std::make_shared<std::promise<bool>>();
    auto stopped = ended->get_future();
    helper->queueStopUnlessOff([ended](bool ran, std::exception_ptr) { ended->set_value(ran); });
    // Quitting goes on whatever the daemon says; the pause lets it finish its clean-up.
    if (stopped.get()) apple_extension::taskSleep(pause);
  };
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto outcome = [weak](apple_extension::Application::TerminateResult result) {
    auto self = weak.lock();
    if (!self) return;
    if (result == apple_extension::Application::TerminateResult::normal) {
      self->log(Level::debug, "quitApp()", "Zyvra quit after clean up finish");
    } else {
      self->log(Level::error, "quitApp()", "Zyvra quit after clean up timeout");
    }
  };
  if (!apple_extension::Application::shared()) {
    log(Level::error, "quitApp()", "Zyvra quit without a running application");
    return;
  }
  apple_extension::Application::terminateAfter(cleanup, parts_.timing.quitTimeout, outcome,
                                               parts_.timing.quitTimer);
}

}  // namespace zyvra::runner
