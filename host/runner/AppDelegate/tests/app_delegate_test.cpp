/*
 * Drives a whole delegate through launch, quitting, reopening and logging, with scripted fakes in
 * place of the helper, window, tray and network. Work put off to a later turn of the main queue
 * runs when a test drains that queue or waits for a result. Outcomes are read from the calls the
 * fakes recorded and from the log file. Where something must not happen, the test usually settles
 * first, so that a late call would have time to show.
 */
#include <Utils/device.hpp>

#include "app_delegate_test_support.hpp"

namespace zyvra::runner::testing {
namespace {

using apple_extension::TerminateReply;
using Stop = ScriptedHelperManager::Stop;

// Registered while statics are initialised, so it is set up before the first test runs. The test
// framework owns the object and deletes it.
const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

// Both preferences start as true, so finding false afterwards proves that the launch wrote them.
// The checks before the drain show what happens at once, and those after it what waits for the
// next turn.
TEST_F(AppDelegateTest, LaunchWritesTheRecordAndThePreferencesAndWatchesOneTurnLater) {
  preferences_.set(AppDelegate::kSandboxedKey, true);
  preferences_.set(AppDelegate::kAppStoreKey, true);
  launch();

  const std::string info = "Zyvra launching: [\"deviceOs\": \"Linux_" + Device::deviceOs() +
                           "\", \"appVersion\": \"2.4.1(241)\", \"vpnCore\": \"Tarvonic(0.5.11)\"]";
  EXPECT_TRUE(hasRecord("DEBUG", "logInfoWhenLaunching()", info))
      << testing_support::readText(logFile());
  // Opened anew from the file, so the values checked are the stored ones and not those cached in
  // the first object.
  apple_extension::UserDefaults reread(preferences_.file());
  EXPECT_EQ(reread.object(AppDelegate::kSandboxedKey), false);
  EXPECT_EQ(reread.object(AppDelegate::kAppStoreKey), false);
  ASSERT_EQ(statusItem_->items.size(), 2u);
  // Title and key are joined to check both at once: "Open app" with "o", then "Quit" with "q".
  EXPECT_EQ(statusItem_->items[0].title + statusItem_->items[0].key, "Open appo");
  EXPECT_EQ(statusItem_->items[1].title + statusItem_->items[1].key, "Quitq");

  // Nothing is watched before the next turn of the main queue; only the DNS restore is queued
  // on the daemon client already (see LaunchRestoreComesBeforeAnyConnect).
  EXPECT_FALSE(reachability_->handler);
  EXPECT_EQ(notifiersMade_, 0);
  EXPECT_TRUE(workspace_->handlers.empty());

  dispatch::mainQueue()->drain();
  ASSERT_TRUE(reachability_->queue);
  EXPECT_EQ(reachability_->queue->label(), "com.zyvra.networkReachability");
  ASSERT_TRUE(notifier_);
  EXPECT_TRUE(notifier_->started());
  EXPECT_EQ(notifier_->options.queue, dispatch::mainQueue());
  EXPECT_EQ(notifier_->options.debouncerDelay, std::chrono::milliseconds(2000));
  EXPECT_FALSE(notifier_->options.ignoreFirstUpdate);
  // One observer each for sleep, wake and power-off.
  EXPECT_EQ(workspace_->handlers.size(), 3u);

  ASSERT_TRUE(waitFor([&] { return helper_->count("restoreDNS") == 1; }));
  ASSERT_TRUE(waitFor([&] { return !messages("recordNetworkInfo()").empty(); }));
  EXPECT_EQ(messages("recordNetworkInfo()"),
            std::vector<std::string>{"NetworkChangeNotifier: current interfaceName is empty"});
  // The settling comes before the exact comparison, so a surplus helper call would be in the list
  // by then.
  settle();
  EXPECT_EQ(helper_->calls(), (std::vector<std::string>{"getHelperStatus", "restoreDNS"}));
  // The watch and the launch record share one notifier; a second one would mean that the single
  // creation is broken.
  EXPECT_EQ(notifiersMade_, 1);
}

TEST_F(AppDelegateTest, OnlyAnInstalledDaemonHasItsDnsRestoredAtLaunch) {
  using Kind = HelperStatus::Kind;
  for (auto kind : {Kind::notFound, Kind::needUpdate, Kind::requiresApproval}) {
    auto helper = std::make_shared<ScriptedHelperManager>();
    helper->status = HelperStatus{kind, true};
    auto withHelper = parts();
    withHelper.helperManager = helper;
    launch(std::move(withHelper));
    // Waits until the status has been read; without this, a count of zero might only mean that the
    // launch had not got that far.
    ASSERT_TRUE(waitFor([&] { return helper->count("getHelperStatus") == 1; }));
    settle();
    EXPECT_EQ(helper->count("restoreDNS"), 0) << static_cast<int>(kind);
  }
}

// Covers the order of the names: Wi-Fi, then display name, then nothing. The wg0 row has no
// address and expects an empty name although a display name is set, so the fixture's lookup has to
// answer for eth0 alone.
TEST_F(AppDelegateTest, TheLaunchRecordOfTheNetworkNamesTheInterface) {
  struct Case {
    std::optional<std::string> wifi, displayName;
    std::string interface, line;
  } cases[] = {
      {"HomeNet", "Ethernet", "eth0", "eth0, ipAddress is 10.1.2.3, SSID is HomeNet"},
      {std::nullopt, "Ethernet", "eth0", "eth0, ipAddress is 10.1.2.3, SSID is Ethernet"},
      {std::nullopt, std::nullopt, "eth0", "eth0, ipAddress is 10.1.2.3, SSID is "},
      {std::nullopt, "Ethernet", "wg0", "wg0, ipAddress is , SSID is "},
  };
  for (const auto& c : cases) {
    wifi_ = c.wifi;
    displayName_ = c.displayName;
    initialInterface_ = WatchedInterface{
        c.interface, c.interface == "eth0" ? std::optional<std::string>("10.1.2.3") : std::nullopt};
    // The records of earlier rows stay in the log, so the wait is for the count to grow, and the
    // newest line is the one compared.
    const auto before = messages("recordNetworkInfo()").size();
    launch();
    ASSERT_TRUE(waitFor([&] { return messages("recordNetworkInfo()").size() > before; }));
    EXPECT_EQ(messages("recordNetworkInfo()").back(),
              "NetworkChangeNotifier: current interfaceName is " + c.line);
  }
}

// Every way into quitting, and every state of the tunnel at that moment.
TEST_F(AppDelegateTest, QuitStopsARunningTunnelWithinTheLimitAndThenTerminates) {
  enum class Entry { request, menu };
  // Each row gives the way in, the tunnel's state, how the stop behaves, the number of stops
  // expected and whether the limit runs out. A failing stop still counts as a finished clean-up;
  // only a hanging one ends in the timeout.
  struct Case {
    Entry entry;
    VPNStatus status;
    Stop stop;
    int stops;
    bool timeout;
  } cases[] = {
      {Entry::request, VPNStatus::off, Stop::succeeds, 0, false},
      // Whatever is not off at the stop's turn is stopped (a start is waited for first).
      {Entry::request, VPNStatus::connecting, Stop::succeeds, 1, false},
      {Entry::request, VPNStatus::on, Stop::succeeds, 1, false},
      {Entry::menu, VPNStatus::on, Stop::succeeds, 1, false},
      {Entry::request, VPNStatus::on, Stop::fails, 1, false},
      {Entry::request, VPNStatus::on, Stop::hangs, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << static_cast<int>(c.status) << ", stop "
                                      << static_cast<int>(c.stop));
    auto helper = std::make_shared<ScriptedHelperManager>();
    helper->stopping = c.stop;
    auto withHelper = parts();
    withHelper.helperManager = helper;
    // A new application for each row, so replies and termination from the row before cannot
    // satisfy the checks.
    auto app = std::make_shared<RecordingApplication>();
    apple_extension::Application::setShared(app);
    auto delegate = launch(std::move(withHelper));
    app->setDelegate(delegate);
    // The launch's own deferred turn is run first, so that what follows belongs to the quit alone.
    dispatch::mainQueue()->drain();
    helper->setVpnStatus(c.status);
    // The timer is shared by all rows, so the check below compares with this count and not with a
    // fixed number.
    const auto limitsBefore = quitTimer_.limits().size();

    if (c.entry == Entry::request) {
      app->terminate();
      // The request is refused at first, and the delegate terminates the application itself once
      // the clean-up is over.
      EXPECT_EQ(app->replies(), std::vector<TerminateReply>{TerminateReply::terminateCancel});
    } else {
      // This launch's "Quit", the last item added.
      statusItem_->items.back().action();
    }
    // The terminating branch waits for a later turn.
    EXPECT_FALSE(delegate->isCallTerminate());
    // The main queue has not been drained since the request, so nothing can have been stopped yet.
    EXPECT_EQ(helper->count("stopVPN"), 0);

    if (c.stop == Stop::hangs) {
      ASSERT_TRUE(waitFor([&] { return helper->count("stopVPN") == 1; }));
      // A second request during the clean-up is granted at once.
      EXPECT_EQ(app->shouldTerminate(), TerminateReply::terminateNow);
      // Expired by hand, and only once the stop has begun, so the row reaches the timeout without
      // waiting five real seconds.
      quitTimer_.expire();
    }
    ASSERT_TRUE(waitFor([&] { return app->terminated(); }));
    EXPECT_EQ(helper->count("stopVPN"), c.stops);
    // One limit for each quit. In the hanging row the second request was granted without starting
    // another.
    ASSERT_EQ(quitTimer_.limits().size(), limitsBefore + 1);
    EXPECT_EQ(quitTimer_.limits().back(), std::chrono::seconds(5));
    const std::string finish = "Zyvra quit after clean up finish";
    const std::string timeout = "Zyvra quit after clean up timeout";
    // Exactly one of the two closing lines may appear, at debug level for a finish and at error
    // level for a timeout.
    EXPECT_EQ(hasRecord("DEBUG", "quitApp()", finish), !c.timeout);
    EXPECT_EQ(hasRecord("ERROR", "quitApp()", timeout), c.timeout);
    // Lets a hanging stop return before the row's objects go away.
    helper->release();
    // The log is closed and then deleted, so that the next row's search cannot match a line
    // written by this one.
    logger_kit::logging::Logging::removeAllDestinations();
    std::filesystem::remove(logFile());
  }
}

// The launch's restore is queued before the UI library can ask for anything: a connect that
// arrives at once still runs after it, so the restore never undoes that connect's takeover.
TEST_F(AppDelegateTest, LaunchRestoreComesBeforeAnyConnect) {
  auto helper = std::make_shared<ScriptedHelperManager>();
  auto withHelper = parts();
  withHelper.helperManager = helper;
  auto delegate = AppDelegate::make(std::move(withHelper));
  // Queued straight after make() and before the launch callback, the earliest moment a connect
  // could come. The expected order therefore holds only if make() has already queued the restore.
  helper->queueStart(nlohmann::json{{"config", "[tun]\n"}}, nullptr);
  app_->setDelegate(delegate);
  delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor([&] { return helper->count("startVPN") == 1; }));
  settle();
  EXPECT_EQ(helper->calls(),
            (std::vector<std::string>{"getHelperStatus", "restoreDNS", "startVPN"}));
  EXPECT_EQ(helper->vpnStatus(), VPNStatus::on);
  delegate_ = delegate;
}

// A quit while a start is still running waits for that start, within the quit's limit, and
// then stops what it brought up: the tunnel is not left behind.
TEST_F(AppDelegateTest, QuitDuringAStartWaitsForItAndThenStopsIt) {
  launch();
  dispatch::mainQueue()->drain();
  // Keeps the start from finishing, which leaves the tunnel in connecting for as long as the test
  // needs.
  helper_->holdStart = true;
  helper_->queueStart(nlohmann::json{{"config", "[tun]\n"}}, nullptr);
  ASSERT_TRUE(waitFor([&] { return helper_->startedWith().has_value(); }));
  EXPECT_EQ(helper_->vpnStatus(), VPNStatus::connecting);
  app_->terminate();
  // Gives a quit that ignored the running start time to terminate, so the two checks below would
  // catch it.
  settle();
  EXPECT_FALSE(app_->terminated()) << "the quit did not wait for the start";
  EXPECT_EQ(helper_->count("stopVPN"), 0);
  // The start now completes and the tunnel comes up; the quit has to stop it before it terminates.
  helper_->release();
  ASSERT_TRUE(waitFor([&] { return app_->terminated(); }));
  EXPECT_EQ(helper_->count("stopVPN"), 1);
  EXPECT_GT(helper_->timeOf("stopVPN"), helper_->timeOf("startVPN"));
  EXPECT_EQ(helper_->vpnStatus(), VPNStatus::off);
  EXPECT_TRUE(hasRecord("DEBUG", "quitApp()", "Zyvra quit after clean up finish"));
}

TEST_F(AppDelegateTest, TheStopIsFollowedByThePauseBeforeTerminating) {
  launch();
  dispatch::mainQueue()->drain();
  helper_->setVpnStatus(VPNStatus::on);
  delegate_->quitApp();
  ASSERT_TRUE(waitFor([&] { return app_->terminated(); }));
  const auto stopped = helper_->timeOf("stopVPN");
  // The time is taken after the termination was seen, so slow polling only lengthens the span and
  // cannot fail this lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(50));
}

TEST_F(AppDelegateTest, ReopenAndOpenBringTheWindowForwardAndClosingItKeepsRunning) {
  launch();
  // The argument makes no difference: with or without visible windows, the window comes forward
  // once per call.
  EXPECT_TRUE(app_->shouldHandleReopen(true));
  EXPECT_TRUE(app_->shouldHandleReopen(false));
  EXPECT_EQ(window_->fronts, 2);
  // The menu's "Open" also activates the application, which the two reopens before it did not,
  // hence one activation against three fronts.
  statusItem_->items.at(0).action();
  EXPECT_EQ(app_->activations, 1);
  EXPECT_EQ(window_->fronts, 3);
  EXPECT_FALSE(delegate_->applicationShouldTerminateAfterLastWindowClosed());

  // Without a window the same calls must still work: the activation count rises to 2 while the
  // window's count stays at 3.
  auto windowless = parts();
  windowless.mainUiWindow = nullptr;
  auto bare = AppDelegate::make(std::move(windowless));
  app_->setDelegate(bare);
  EXPECT_TRUE(app_->shouldHandleReopen(false));
  bare->openApp();
  bare->checkForUpdates();
  EXPECT_EQ(app_->activations, 2);
  EXPECT_EQ(window_->fronts, 3);
}

// No launch is needed here: make() alone settles the log's path, and the other answers are asked
// of the delegate directly.
TEST_F(AppDelegateTest, TheLoggerWritesDebugAndAboveSynchronouslyIntoTheConfigurationFolder) {
  auto delegate = AppDelegate::make(parts());
  EXPECT_EQ(delegate->logFileURL(), logFile());
  const auto& logger = logger_kit::LoggerKit::shared();
  EXPECT_EQ(delegate->shouldLoggerDestinationAsync(logger), false);
  EXPECT_EQ(delegate->logrotate(logger).fileAmount(), 2);
  // One mebibyte, 1024 times 1024 bytes.
  EXPECT_EQ(delegate->logrotate(logger).fileMaxSize(), 1'048'576);
  EXPECT_EQ(delegate->minLevel(logger), logger_kit::Level::debug);
  EXPECT_EQ(delegate->logFormat(logger), "$M");
}

}  // namespace
}  // namespace zyvra::runner::testing
