/*
 * Runs the app delegate with the real network change notifier and follows a path change through to
 * the log, the VPN reload and the reachability flag. Most of the tests feed paths through a fake
 * monitor with fixed address lookups, so the results do not depend on the machine. One test uses
 * the system's own monitor and needs a network namespace; it is disabled by name and started by
 * the last test in a separate run. Changes arrive asynchronously, so the tests wait for a monitor
 * to settle or a condition to hold before they check.
 */
#include "AppDelegate/network_watch.hpp"

#include <fake_path_monitor.hpp>
#include <test_namespace.hpp>

#include "app_delegate_test_support.hpp"

namespace zyvra::runner::testing {
namespace {

using network_kit::NWInterface;
using network_kit::NWPath;
using network_kit::testing::FakePathMonitor;
using network_kit::testing::makePath;
using Type = NWInterface::InterfaceType;

const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

NWPath wiredPath(const std::string& name, int index) {
  return makePath(NWPath::Status::satisfied, {NWInterface{name, Type::wiredEthernet, index}},
                  {Type::wiredEthernet});
}

// Addresses by link name: "eth<n>" has 10.0.0.<n>.
network_change_notifier::NetworkInterface::Lookups fixedLookups() {
  network_change_notifier::NetworkInterface::Lookups lookups;
  lookups.ipAddress = [](const std::optional<std::string>& name)
      -> std::optional<network_change_notifier::NetworkInterface::IPEndpoint> {
    // The first three letters are dropped and the rest becomes the last part of the address:
    // "eth4" gives 10.0.0.4. No name, or one shorter than four characters, has no address.
    if (!name || name->size() < 4) return std::nullopt;
    return network_change_notifier::NetworkInterface::IPEndpoint{"10.0.0." + name->substr(3),
                                                                 std::nullopt};
  };
  lookups.gateway = [](const std::optional<std::string>&) {
    return std::optional<network_change_notifier::NetworkInterface::IPEndpoint>();
  };
  // The clock stands still, so nothing computed from the time differs between runs.
  lookups.now = [] { return 1.0e9; };
  return lookups;
}

class RealNotifierTest : public AppDelegateTest {
 protected:
  AppDelegateParts withRealNotifier() {
    auto withParts = parts();
    // The three paths of the burst must be sent within this delay to be merged into one change.
    withParts.timing.debouncerDelay = std::chrono::milliseconds(150);
    withParts.makeNetworkChangeNotifier = [this](NetworkChangeSourceOptions options) {
      // Counts how often the delegate asks for a notifier; the burst test expects a single one for
      // its whole run. The lambda holds the fixture, so the parts must not outlive it.
      ++notifiersMade_;
      return makeNetworkChangeNotifier(std::move(options), {monitor_, fixedLookups()});
    };
    // Without network names there is no SSID to report, which is why the messages built by
    // onChange end right after "SSID is ".
    withParts.networkNames = NetworkNames{};
    return withParts;
  }
  std::shared_ptr<FakePathMonitor> monitor_ = std::make_shared<FakePathMonitor>();
};

std::string onChange(const std::string& name, const std::string& address) {
  return "NetworkChangeNotifier: on change, interfaceName is " + name + ", ipAddress is " +
         address + ", SSID is ";
}

TEST_F(RealNotifierTest, ABurstOfChangesGivesOneCallWithTheLastInterfaceAndOneReload) {
  launch(withRealNotifier());
  dispatch::mainQueue()->drain();
  ASSERT_TRUE(monitor_->started());
  monitor_->send(wiredPath("eth1", 2));
  ASSERT_TRUE(waitFor([&] { return !messages("watchNetworkChange()").empty(); }));
  EXPECT_EQ(messages("watchNetworkChange()"),
            std::vector<std::string>{onChange("eth1", "10.0.0.1")});

  // Turned on only after the eth1 change. The reload count below covers the whole test, so a
  // reload for eth1 as well would raise it to two.
  helper_->setVpnStatus(VPNStatus::on);
  // Sends eth2, eth3 and eth4 with indexes 3, 4 and 5, so each link differs from eth1 in both name
  // and index.
  for (int i = 2; i <= 4; ++i) monitor_->send(wiredPath("eth" + std::to_string(i), i + 1));
  ASSERT_TRUE(monitor_->settle());
  ASSERT_TRUE(waitFor([&] { return helper_->count("reloadVPN") > 0; }));
  // A second reload or a late message for eth2 or eth3 would come after the first reload, so time
  // is left for it before counting.
  settle();
  const auto changes = messages("watchNetworkChange()");
  ASSERT_GE(changes.size(), 2u);
  // Entry 0 is still the eth1 message, so entry 1 is the first one after the burst and must
  // already name the last interface.
  EXPECT_EQ(changes[1], onChange("eth4", "10.0.0.4"));
  EXPECT_EQ(std::count(changes.begin(), changes.end(), onChange("eth4", "10.0.0.4")), 1);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), onChange("eth2", "10.0.0.2")), 0);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), onChange("eth3", "10.0.0.3")), 0);
  EXPECT_EQ(helper_->count("reloadVPN"), 1);
  EXPECT_EQ(delegate_->networkChangeNotifier()->currentInterface()->bsdName, "eth4");
  EXPECT_EQ(notifiersMade_, 1);
}

TEST_F(RealNotifierTest, TheSatisfiedPathIsReachability) {
  // Reachability gets a monitor of its own, apart from the one that feeds the notifier, so only
  // the paths sent here can move the flag.
  auto reachabilityMonitor = std::make_shared<FakePathMonitor>();
  auto withParts = withRealNotifier();
  withParts.reachability = std::make_shared<PathReachabilityMonitor>(reachabilityMonitor);
  auto delegate = launch(std::move(withParts));
  dispatch::mainQueue()->drain();
  ASSERT_TRUE(reachabilityMonitor->started());
  // The path is satisfied again before requiresConnection, so the final false is a real change and
  // not left over from unsatisfied.
  const std::pair<NWPath::Status, bool> steps[] = {{NWPath::Status::satisfied, true},
                                                   {NWPath::Status::unsatisfied, false},
                                                   {NWPath::Status::satisfied, true},
                                                   {NWPath::Status::requiresConnection, false}};
  for (const auto& [status, reachable] : steps) {
    reachabilityMonitor->send(makePath(status, {}));
    // The report is handled asynchronously; reading the flag before the monitor settles could show
    // the previous step's value.
    ASSERT_TRUE(reachabilityMonitor->settle());
    EXPECT_EQ(delegate->isNetworkReachable(), reachable) << static_cast<int>(status);
  }
}

// Inside a namespace of its own: the machine's own monitor sees v0, and taking the link down is
// a change without an interface.
TEST_F(AppDelegateTest, DISABLED_TheSystemNotifierInsideTheNamespace) {
  auto withParts = parts();
  withParts.timing.debouncerDelay = std::chrono::milliseconds(200);
  // No monitor and no lookups are passed here, unlike in withRealNotifier, so the notifier works
  // on the system's own network state.
  withParts.makeNetworkChangeNotifier = [](NetworkChangeSourceOptions options) {
    return makeNetworkChangeNotifier(std::move(options));
  };
  withParts.reachability = std::make_shared<PathReachabilityMonitor>();
  withParts.networkNames = systemNetworkNames();
  wifi_ = std::nullopt;
  auto delegate = launch(std::move(withParts));
  dispatch::mainQueue()->drain();
  const std::string prefix =
      "NetworkChangeNotifier: on change, interfaceName is v0, ipAddress is " +
      std::string(network_kit::testing::kV0Address) + ", SSID is ";
  ASSERT_TRUE(waitFor([&] {
    const auto changes = messages("watchNetworkChange()");
    // Only the start of the message is compared, because what follows "SSID is" comes from the
    // system.
    return !changes.empty() && changes.back().starts_with(prefix);
  })) << testing_support::readText(logFile());
  // Reachability must be seen as true first, or the false expected after the link goes down would
  // prove nothing.
  ASSERT_TRUE(waitFor([&] { return delegate->isNetworkReachable(); }));

  std::string log;
  ASSERT_TRUE(network_kit::testing::run({"ip", "link", "set", "v0", "down"}, &log)) << log;
  ASSERT_TRUE(waitFor([&] {
    const auto changes = messages("watchNetworkChange()");
    return !changes.empty() &&
           changes.back() ==
               "NetworkChangeNotifier: on change, but interface is null, maybe network is down";
  })) << testing_support::readText(logFile());
  EXPECT_TRUE(waitFor([&] { return !delegate->isNetworkReachable(); }));
}

TEST(NamespaceNotifierTest, AVethInTheTestsNamespaceDrivesTheRealNotifier) {
  // The test program is run again inside the namespace; this check keeps that inner run from
  // starting yet another one.
  if (network_kit::testing::insideTestNamespace()) GTEST_SKIP() << "the inner run";
  const auto why = network_kit::testing::whyNoTestNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  // The disabled test is found by this text, so renaming it or its fixture means changing the
  // string too.
  EXPECT_TRUE(network_kit::testing::passesInNewNamespace(
      "shell", "AppDelegateTest.DISABLED_TheSystemNotifierInsideTheNamespace"));
}

}  // namespace
}  // namespace zyvra::runner::testing
