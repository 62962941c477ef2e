/*
 * Runs the channel's two network queries against the real notifier instead of the scripted one.
 * The test sends paths into a fake monitor, the notifier turns them into a current interface and a
 * list of available ones, and the UI client reads both through the delegate. Updates pass through
 * a debounce, so a test has to wait for the interface before asking for it.
 */
#include <fake_path_monitor.hpp>

#include "AppDelegate/network_watch.hpp"
#include "channel_test_support.hpp"

namespace zyvra::runner::testing {
namespace {

using network_kit::NWInterface;
using network_kit::NWPath;
using network_kit::testing::FakePathMonitor;
using network_kit::testing::makePath;
using Type = NWInterface::InterfaceType;

const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

// The package notifier behind the channel, fed by a path monitor the test drives.
class ChannelNetworkTest : public ChannelTest {
 protected:
  std::shared_ptr<AppDelegate> launchWithNotifier() {
    auto withParts = channelParts();
    withParts.timing.debouncerDelay = std::chrono::milliseconds(50);
    // Replaces the fixture's factory, so notifier_ stays null in these tests and the notifier is
    // reached through the delegate.
    withParts.makeNetworkChangeNotifier = [this](NetworkChangeSourceOptions options) {
      network_change_notifier::NetworkInterface::Lookups lookups;
      // Address and gateway lookups find nothing and the clock is fixed, so the interface map
      // holds no machine-specific entries and its timestamp is exactly 1.7e9.
      lookups.ipAddress = [](const std::optional<std::string>&) {
        return std::optional<network_change_notifier::NetworkInterface::IPEndpoint>();
      };
      lookups.gateway = lookups.ipAddress;
      lookups.now = [] { return 1.7e9; };
      return makeNetworkChangeNotifier(std::move(options), {monitor_, lookups});
    };
    auto delegate = launch(std::move(withParts));
    dispatch::mainQueue()->drain();
    return delegate;
  }
  std::shared_ptr<FakePathMonitor> monitor_ = std::make_shared<FakePathMonitor>();
};

TEST_F(ChannelNetworkTest, TheNotifiersInterfaceAndListThroughTheChannel) {
  auto delegate = launchWithNotifier();
  ASSERT_TRUE(monitor_->started());
  EXPECT_EQ(ui_.call("getNetworkInterface"), MethodReply(Value()));

  monitor_->send(
      makePath(NWPath::Status::satisfied,
               {NWInterface{"eth0", Type::wiredEthernet, 2}, NWInterface{"wlp2s0", Type::wifi, 3}},
               {Type::wiredEthernet}));
  // Waits on the monitor's side only; the debounced interface arrives later, through the main
  // queue, which the waitFor below runs.
  ASSERT_TRUE(monitor_->settle());
  auto notifier = delegate->networkChangeNotifier();
  ASSERT_TRUE(waitFor([&] { return notifier->currentInterface().has_value(); }));
  // Without addresses, display name, hardware address or kind: only the three keys.
  EXPECT_EQ(ui_.call("getNetworkInterface"),
            MethodReply(
                Value(Map{{"bsdName", "eth0"}, {"type", "wiredEthernet"}, {"timestamp", 1.7e9}})));
  EXPECT_EQ(ui_.call("networkInterfaceList"), MethodReply(Value(List{"eth0", "wlp2s0"})));

  monitor_->send(
      makePath(NWPath::Status::unsatisfied, {NWInterface{"eth0", Type::wiredEthernet, 2}}, {}));
  ASSERT_TRUE(monitor_->settle());
  // The unsatisfied path still names eth0, yet the list is empty: interfaces count only while the
  // path is satisfied.
  EXPECT_EQ(ui_.call("networkInterfaceList"), MethodReply(Value(List{})));
}

}  // namespace
}  // namespace zyvra::runner::testing
