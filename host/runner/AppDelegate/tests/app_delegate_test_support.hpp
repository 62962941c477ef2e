/*
 * Builds a launched app delegate over scripted and recording fakes and reads back what it logged.
 * A test adjusts the fixture's fields, launches, drives a fake, runs the main queue until the
 * effect shows, then checks the fakes or the parsed log lines. The log destinations, the shared
 * application and the main queue are process-wide, so the fixture resets them before and after
 * each test. Work posted to the main queue moves only while a test drains it, so the waiting
 * helpers are part of nearly every check.
 */
#pragma once

#include <gtest/gtest.h>

#include <AppleExtension/bundle.hpp>
#include <AppleExtension/user_defaults.hpp>
#include <Dispatch/main_queue.hpp>
#include <LoggerKit/logging.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "AppDelegate/app_delegate.hpp"
#include "limit_timer_fake.hpp"
#include "support/shell_fakes.hpp"
#include "support/shell_test_support.hpp"

namespace zyvra::runner::testing {

// One line of operation_native.log, cut into its parts.
struct Record {
  std::string level;
  std::string routine;  // as printed: "systemDidWake()"
  std::string message;
};

// The shipped bundle, before anything reads the bundle folder name.
class ShippedBundle : public ::testing::Environment {
 public:
  // GoogleTest runs a registered environment's SetUp once, before the first test, and runs several
  // in the order they were registered.
  void SetUp() override {
    apple_extension::Bundle::setMain(
        apple_extension::Bundle(nlohmann::json{{"CFBundleName", "Zyvra"},
                                               {"CFBundleShortVersionString", "2.4.1"},
                                               {"CFBundleVersion", "241"}}));
  }
};

// Short waits; the quit limit runs on a timer the test expires.
inline AppDelegateTiming shortTiming(apple_extension::LimitTimer quitTimer) {
  AppDelegateTiming timing;
  timing.quitPauseAfterStop = 0.05;
  timing.reloadWaitAfterChange = 0.05;
  timing.ipInfoWaitAfterReload = 0.1;
  timing.probeWaitAfterWake = 0.05;
  // The timer is moved in, so the caller gives it up; parts() asks the fake for a timer on every
  // call.
  timing.quitTimer = std::move(quitTimer);
  return timing;
}

// A launched delegate over fakes, with the real logger writing into a temporary data home.
class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Destinations left by an earlier test would go on receiving lines, so they are removed before
    // the delegate sets up its own.
    logger_kit::logging::Logging::removeAllDestinations();
    // Blocks still queued from an earlier test would otherwise run in the middle of this one.
    dispatch::mainQueue()->drain();
    apple_extension::Application::setShared(app_);
  }
  void TearDown() override {
    helper_->release();
    logger_kit::LoggerKit::shared().setDelegate(nullptr);
    logger_kit::logging::Logging::removeAllDestinations();
    apple_extension::Application::setShared(nullptr);
    // GoogleTest destroys the fixture only after TearDown, so blocks drained here that captured it
    // still find its members alive.
    dispatch::mainQueue()->drain();
  }

  // The shared fakes are copied in at once, while the lambdas read wifi_, displayName_,
  // initialInterface_ and statusItem_ when they are called. A test may therefore change those
  // fields after taking the parts. The preferences go in as a bare pointer, so the fixture has to
  // outlive the delegate's use of them.
  AppDelegateParts parts() {
    AppDelegateParts parts;
    parts.helperManager = helper_;
    parts.makeStatusView = [this] { return statusItem_; };
    parts.mainUiWindow = window_;
    parts.reachability = reachability_;
    parts.workspace = workspace_;
    parts.ipInfo = ipInfo_;
    parts.connectivity = connectivity_;
    parts.makeNetworkChangeNotifier = [this](NetworkChangeSourceOptions options) {
      ++notifiersMade_;
      // notifier_ stays null until the delegate calls this factory, and then holds the latest
      // notifier made; a test can script it only after launch.
      notifier_ = std::make_shared<ScriptedNotifier>(std::move(options));
      // Set before the notifier is handed over, so the delegate never sees it without the starting
      // interface.
      notifier_->current = initialInterface_;
      return notifier_;
    };
    parts.networkNames.currentWifiSSID = [this] { return wifi_; };
    parts.networkNames.displayName = [this](const std::string& name) {
      return name == "eth0" ? displayName_ : std::nullopt;
    };
    parts.preferences = &preferences_;
    parts.timing = shortTiming(quitTimer_.timer());
    return parts;
  }

  // Launches and runs the deferred start-up.
  std::shared_ptr<AppDelegate> launch() { return launch(parts()); }
  // The application knows its delegate before launching is reported. Nothing here drains the main
  // queue: blocks posted during the launch wait for the caller, as launchWithChannel shows.
  std::shared_ptr<AppDelegate> launch(AppDelegateParts withParts) {
    delegate_ = AppDelegate::make(std::move(withParts));
    app_->setDelegate(delegate_);
    delegate_->applicationDidFinishLaunching();
    return delegate_;
  }

  std::filesystem::path logFile() const {
    return temp_ / "data/zyvra/.config/zyvra/operation_native.log";
  }
  std::vector<std::string> lines() const {
    // A log that does not exist yet fails to open and gives an empty list, not an error. The file
    // is read afresh on each call.
    std::ifstream in(logFile());
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  std::vector<Record> records() const {
    // The routine group keeps its parentheses, so messages() and hasRecord() must be asked for
    // "systemDidWake()", not "systemDidWake". It admits no colon, and lines of another shape are
    // dropped silently.
    static const std::regex kLine(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6} ([A-Z]+) AppDelegate\.([^:]+\)):\d+ \S+ (.*)$)");
    std::vector<Record> all;
    for (const auto& line : lines()) {
      std::smatch match;
      if (std::regex_match(line, match, kLine)) all.push_back({match[1], match[2], match[3]});
    }
    return all;
  }
  // The messages of one routine, in order.
  std::vector<std::string> messages(const std::string& routine) const {
    std::vector<std::string> found;
    for (const auto& record : records()) {
      if (record.routine == routine) found.push_back(record.message);
    }
    return found;
  }
  bool hasRecord(const std::string& level, const std::string& routine,
                 const std::string& message) const {
    for (const auto& record : records()) {
      if (record.level == level && record.routine == routine && record.message == message) {
        return true;
      }
    }
    return false;
  }
  // Runs the main queue until `done` holds.
  bool waitFor(const std::function<bool()>& done) {
    return dispatch::mainQueue()->drainUntil(done, std::chrono::seconds(10));
  }
  // Runs the main queue for a while: long enough for every short wait to have passed.
  void settle(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    // The condition never holds, so the queue runs for the full wait. Even the change and IP waits
    // one after the other, 0.05 + 0.1, end well inside the default 300 ms.
    dispatch::mainQueue()->drainUntil([] { return false; }, wait);
  }

  // Declared first because the environment overrides and the preferences path below are built from
  // it; it is also destroyed after them.
  testing_support::TempFolder temp_;
  testing_support::ScopedEnv home_{"HOME", (temp_ / "home").string()};
  testing_support::ScopedEnv data_{"XDG_DATA_HOME", (temp_ / "data").string()};
  apple_extension::UserDefaults preferences_{temp_ / "config/zyvra/preferences.json"};
  std::shared_ptr<RecordingApplication> app_ = std::make_shared<RecordingApplication>();
  std::shared_ptr<ScriptedHelperManager> helper_ = std::make_shared<ScriptedHelperManager>();
  std::shared_ptr<RecordingStatusItem> statusItem_ = std::make_shared<RecordingStatusItem>();
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::shared_ptr<ScriptedReachability> reachability_ = std::make_shared<ScriptedReachability>();
  std::shared_ptr<RecordingWorkspace> workspace_ = std::make_shared<RecordingWorkspace>();
  std::shared_ptr<ScriptedIpInfo> ipInfo_ = std::make_shared<ScriptedIpInfo>();
  std::shared_ptr<FixedConnectivity> connectivity_ = std::make_shared<FixedConnectivity>();
  std::shared_ptr<ScriptedNotifier> notifier_;
  std::optional<WatchedInterface> initialInterface_;
  std::optional<std::string> wifi_ = "HomeNet";
  std::optional<std::string> displayName_;
  std::atomic<int> notifiersMade_ = 0;
  apple_extension::testing::LimitTimerFake quitTimer_;
  // Declared last, so the fixture drops its hold on the delegate before the fakes and preferences
  // above are destroyed.
  std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace zyvra::runner::testing
