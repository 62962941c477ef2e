/*
 * Checks how the delegate reacts to network changes, waking, sleep, power-off and reachability
 * reports, using scripted fakes in place of the real services. A test launches a delegate, drains
 * the main queue, sets the VPN status and fires events at the fixture's sources. The results are
 * then read from two sides: the log records, selected by the function that wrote them, and the
 * calls the fakes counted. Waiting for an expected record shows that it came; settle() then comes
 * before the checks that nothing more did.
 */
#include "app_delegate_test_support.hpp"

namespace zyvra::runner::testing {
namespace {

using Status = ReachabilityMonitor::Status;
using Event = WorkspaceNotifications::Event;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The static
// initialiser registers it before the tests are run.
const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

constexpr const char* kChange = "watchNetworkChange()";
// The name and address must match the WatchedInterface given in the cases below. The SSID is not
// part of that value, so it has to reach the record by another route.
const std::string kOnChange =
    "NetworkChangeNotifier: on change, interfaceName is wlan0, ipAddress is 192.168.1.20, SSID "
    "is HomeNet";

// Each row pairs a starting state with the exact records of the two functions involved. An empty
// ipRecords means that the public IP must not be asked for, as when the reload fails.
TEST_F(AppDelegateTest, AChangeReloadsOnlyWhileOnThenAsksForThePublicIp) {
  struct Case {
    std::string name;
    VPNStatus status;
    std::optional<WatchedInterface> interface;
    bool reloadFails = false;
    bool ipFails = false;
    std::vector<std::string> changeRecords;
    std::vector<std::string> ipRecords;
  } cases[] = {
      {"off",
       VPNStatus::off,
       WatchedInterface{"wlan0", "192.168.1.20"},
       false,
       false,
       {kOnChange},
       {}},
      {"connecting",
       VPNStatus::connecting,
       WatchedInterface{"wlan0", "192.168.1.20"},
       false,
       false,
       {kOnChange},
       {}},
      {"no interface",
       VPNStatus::on,
       std::nullopt,
       false,
       false,
       {"NetworkChangeNotifier: on change, but interface is null, maybe network is down"},
       {}},
      {"on",
       VPNStatus::on,
       WatchedInterface{"wlan0", "192.168.1.20"},
       false,
       false,
       {kOnChange, "NetworkChangeNotifier: vpn is on, native neeed reloadVPN",
        "NetworkChangeNotifier: native reloadVPN finished"},
       {"NetworkChangeNotifier checkIpInfo native start",
        R"(NetworkChangeNotifier checkIpInfo native success: {"ip":"203.0.113.9"})"}},
      {"failed reload",
       VPNStatus::on,
       WatchedInterface{"wlan0", "192.168.1.20"},
       true,
       false,
       {kOnChange, "NetworkChangeNotifier: vpn is on, native neeed reloadVPN",
        "NetworkChangeNotifier throw error: unable to reload VPN core"},
       {}},
      {"failed IP request",
       VPNStatus::on,
       WatchedInterface{"wlan0", "192.168.1.20"},
       false,
       true,
       {kOnChange, "NetworkChangeNotifier: vpn is on, native neeed reloadVPN",
        "NetworkChangeNotifier: native reloadVPN finished"},
       {"NetworkChangeNotifier checkIpInfo native start",
        "NetworkChangeNotifier checkIpInfo native error: request timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = std::make_shared<ScriptedHelperManager>();
    helper->reloadFails = c.reloadFails;
    auto ipInfo = std::make_shared<ScriptedIpInfo>();
    if (c.ipFails) ipInfo->answer = std::unexpected(std::string("request timed out"));
    auto withFakes = parts();
    withFakes.helperManager = helper;
    withFakes.ipInfo = ipInfo;
    launch(std::move(withFakes));
    dispatch::mainQueue()->drain();
    helper->setVpnStatus(c.status);

    // Taken before the delivery, so the measured span can only be longer than the real delay and
    // the lower bound below cannot fail by timing noise.
    const auto delivered = std::chrono::steady_clock::now();
    notifier_->deliver(c.interface);
    // The last record of the chain marks its end. For "failed reload" ipRecords is empty, so the
    // error in changeRecords is awaited; for "on" it is the IP success record. Every row needs at
    // least one change record, or back() would read an empty list.
    const auto& last = c.ipRecords.empty() ? c.changeRecords.back() : c.ipRecords.back();
    ASSERT_TRUE(waitFor([&] {
      // Read once per poll, so that begin and end belong to the same list.
      const auto all = records();
      return std::any_of(all.begin(), all.end(),
                         [&](const Record& r) { return r.message == last; });
    }));
    // The awaited record proves only that the chain got that far. Surplus records or calls need
    // this extra time to show up before the exact comparisons.
    settle();
    EXPECT_EQ(messages(kChange), c.changeRecords);
    EXPECT_EQ(messages("checkIpInfo()"), c.ipRecords);
    // A lone change record means the chain stopped before the reload: "off" has one and expects no
    // call, "on" has three and expects one. "failed reload" also has three, since a call that
    // fails is still counted.
    const bool reloads = c.changeRecords.size() > 1;
    EXPECT_EQ(helper->count("reloadVPN"), reloads ? 1 : 0);
    EXPECT_EQ(ipInfo->count(), c.ipRecords.empty() ? 0u : 1u);
    if (reloads) {
      // The reload may not follow the change at once: at least 50 ms must lie between them.
      EXPECT_GE(helper->timeOf("reloadVPN") - delivered, std::chrono::milliseconds(50));
    }
    if (!c.ipRecords.empty()) {
      // The IP request has to come at least 100 ms after the reload was called, and go out once
      // with a ten-second limit.
      EXPECT_GE(ipInfo->requested - helper->timeOf("reloadVPN"), std::chrono::milliseconds(100));
      EXPECT_EQ(ipInfo->requests, std::vector<std::string>{"/getIpInfo"});
      EXPECT_EQ(ipInfo->timeouts, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
    }
    // The error record is written at error level, the others at debug.
    if (c.reloadFails) {
      EXPECT_TRUE(hasRecord("ERROR", kChange, c.changeRecords.back()));
    }
    if (c.ipFails) {
      EXPECT_TRUE(hasRecord("ERROR", "checkIpInfo()", c.ipRecords.back()));
    }
    // The destinations are detached before their file is removed. The next row launches again and
    // compares whole lists, so records left from this row would spoil it.
    logger_kit::logging::Logging::removeAllDestinations();
    std::filesystem::remove(logFile());
  }
}

// The rows separate two questions: whether the network was reported reachable, and whether probes
// get through. Only reachable with failing probes leads to a reload; without a reachable report no
// probe runs at all, and with the VPN off a wake is merely logged.
TEST_F(AppDelegateTest, AWakeProbesAndReloadsOnlyWhenTheNetworkIsThereButTheTunnelIsNot) {
  const std::string kWake = "WorkspaceNotification: did wake from sleep";
  const std::string kThrough = "WorkspaceNotification: did wake and network is reachable ✅";
  const std::string kNot = "WorkspaceNotification: did wake and network is NOT reachable ⚠️";
  const std::string kTry = "WorkspaceNotification: try to reloadVPN";
  const std::string kFinished = "WorkspaceNotification: reloadVPN finished";
  const std::string kIgnore = "WorkspaceNotification: ignore reloadVPN";
  struct Case {
    std::string name;
    VPNStatus status;
    // None means that no report arrives before the wake, which must count as no network.
    std::optional<Status> reachability;
    bool probes;
    bool reloadFails;
    std::vector<std::string> records;
    std::size_t probeRuns;
    int reloads;
  } cases[] = {
      {"off", VPNStatus::off, Status::reachable, false, false, {kWake}, 0, 0},
      {"working tunnel", VPNStatus::on, Status::reachable, true, false, {kWake, kThrough}, 1, 0},
      {"probes fail",
       VPNStatus::on,
       Status::reachable,
       false,
       false,
       {kWake, kNot, kTry, kFinished},
       1,
       1},
      {"probes fail, reload fails",
       VPNStatus::on,
       Status::reachable,
       false,
       true,
       {kWake, kNot, kTry, kFinished},
       1,
       1},
      {"no network",
       VPNStatus::on,
       Status::notReachable,
       true,
       false,
       {kWake, kNot, kIgnore},
       0,
       0},
      {"never reported", VPNStatus::on, std::nullopt, true, false, {kWake, kNot, kIgnore}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = std::make_shared<ScriptedHelperManager>();
    helper->reloadFails = c.reloadFails;
    auto connectivity = std::make_shared<FixedConnectivity>();
    connectivity->answer = c.probes;
    auto withFakes = parts();
    withFakes.helperManager = helper;
    withFakes.connectivity = connectivity;
    launch(std::move(withFakes));
    dispatch::mainQueue()->drain();
    if (c.reachability) reachability_->report(*c.reachability);
    helper->setVpnStatus(c.status);

    workspace_->post(Event::didWake);
    // Waiting for "at least" lets a surplus record end the wait too; the exact comparison after
    // settle() then reports it.
    ASSERT_TRUE(waitFor([&] { return messages("systemDidWake()").size() >= c.records.size(); }));
    settle();
    EXPECT_EQ(messages("systemDidWake()"), c.records);
    EXPECT_EQ(connectivity->count(), c.probeRuns);
    EXPECT_EQ(helper->count("reloadVPN"), c.reloads);
    if (c.probeRuns > 0) {
      // The order of the methods is part of the expectation, as vectors compare element by
      // element.
      EXPECT_EQ(connectivity->asked.front(),
                (std::vector<ConnectivityMethod>{ConnectivityMethod::appleCaptive,
                                                 ConnectivityMethod::googleGstatic,
                                                 ConnectivityMethod::vivoWifi}));
    }
    logger_kit::logging::Logging::removeAllDestinations();
    std::filesystem::remove(logFile());
  }
}

TEST_F(AppDelegateTest, ReachabilityReportsSetTheFlagAndSleepAndPowerOffAreOnlyLogged) {
  auto delegate = launch();
  dispatch::mainQueue()->drain();
  EXPECT_FALSE(delegate->isNetworkReachable());
  reachability_->report(Status::reachable);
  EXPECT_TRUE(delegate->isNetworkReachable());
  // An unknown status must clear the flag just as notReachable does. The flag is raised again
  // afterwards so that notReachable has something to clear.
  reachability_->report(Status::unknown);
  EXPECT_FALSE(delegate->isNetworkReachable());
  reachability_->report(Status::reachable);
  reachability_->report(Status::notReachable);
  EXPECT_FALSE(delegate->isNetworkReachable());
  EXPECT_EQ(messages("watchNetworkReachability()"),
            (std::vector<std::string>{
                "NetworkReachability: reachable", "NetworkReachability: notReachable or unknown",
                "NetworkReachability: reachable", "NetworkReachability: notReachable or unknown"}));

  // With the VPN on, a handler that wrongly reloaded on sleep or power-off would add to the
  // helper's calls, which are bounded below.
  helper_->setVpnStatus(VPNStatus::on);
  workspace_->post(Event::willSleep);
  workspace_->post(Event::willPowerOff);
  settle();
  EXPECT_EQ(messages("systemWillSleep()"),
            std::vector<std::string>{"WorkspaceNotification: will sleep"});
  EXPECT_EQ(messages("systemWillPowerOff()"),
            std::vector<std::string>{"WorkspaceNotification: will PowerOff"});
  EXPECT_TRUE(helper_->calls().size() <= 2u);  // the launch's status query and DNS restore
}

TEST_F(AppDelegateTest, HandlersOfADelegateThatIsGoneDoNothing) {
  launch();
  dispatch::mainQueue()->drain();
  helper_->setVpnStatus(VPNStatus::on);
  // The sources are kept at hand so that events can still be fired after the delegate has been
  // released.
  auto notifier = notifier_;
  auto reachability = reachability_;
  logger_kit::LoggerKit::shared().setDelegate(nullptr);
  app_->setDelegate(nullptr);
  delegate_.reset();
  notifier->deliver(WatchedInterface{"wlan0", "192.168.1.20"});
  reachability->report(Status::reachable);
  workspace_->post(Event::didWake);
  settle();
  // The VPN is on and the change carries an interface, the same state in which a live delegate
  // reloads once in the first test. A count of zero therefore shows that the handlers did nothing.
  EXPECT_EQ(helper_->count("reloadVPN"), 0);
}

}  // namespace
}  // namespace zyvra::runner::testing
