/*
 * Checks the notifier against real route changes in a private network namespace, and checks that
 * dropping it ends its threads. An outer test starts the disabled one inside a new namespace,
 * where `ip` commands add, delete and flap the default route. The handler given to start() appends
 * to a Deliveries, which the test thread reads as copies under the same mutex. Each step builds on
 * the routes and the delivery count the step before it left, so the steps can't be reordered on
 * their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <Dispatch/serial_queue.hpp>
#include <NetworkKit/interface_lookups.hpp>
#include <NetworkKit/netlink_path_monitor.hpp>
#include <NetworkKit/sys_class_net.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "NetworkChangeNotifier/network_change_notifier.hpp"
#include "dispatch_test_support.hpp"
#include "test_namespace.hpp"
#include "thread_names.hpp"

namespace zyvra::network_change_notifier {
namespace {

using dispatch::testing::eventually;
using network_kit::testing::kV0Address;
using network_kit::testing::kV1Address;
using network_kit::testing::run;
using namespace std::chrono_literals;

// What the callback received, in order.
class Deliveries {
 public:
  NetworkChangeNotifier::ChangeHandler handler() {
    return [this](const std::optional<NetworkInterface>& interface) {
      std::lock_guard lock(mutex_);
      seen_.push_back(interface);
    };
  }
  std::vector<std::optional<NetworkInterface>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits for the `n`th, then long enough for a further one (after the 200 ms delay) to show.
  bool settleAt(std::size_t n) const {
    if (!eventually([&] { return seen().size() >= n; })) return false;
    std::this_thread::sleep_for(600ms);
    // True means at least `n` arrived, so callers compare the exact count afterwards; a surplus
    // delivery shows up there.
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<NetworkInterface>> seen_;
};

const std::vector<std::string> kAddDefault = {"route", "add", "default", "via", kV1Address,
                                              "dev",   "v0",  "metric",  "100"};

// Runs `ip` commands from one batch file, so that they land within a few milliseconds.
bool ipBatch(const std::vector<std::string>& lines, std::string* log) {
  auto file =
      std::filesystem::temp_directory_path() / ("zyvra-ncn-batch-" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, which writes its buffer out before `ip` reads the file.
    std::ofstream out(file);
    for (const auto& line : lines) out << line << "\n";
  }
  bool ok = run({"ip", "-batch", file.string()}, log);
  std::filesystem::remove(file);
  return ok;
}

TEST(NotifierNamespaceTest, DISABLED_Inside) {
  // Started by hand in the ordinary network, the test skips before it can delete the host's
  // default route.
  if (!network_kit::testing::insideTestNamespace()) {
    GTEST_SKIP() << "runs inside its outer test's namespace";
  }
  // The link-local address comes a moment after the link.
  ASSERT_TRUE(eventually([] {
    auto texts = network_kit::interfaceAddressTexts("v0");
    return texts && !texts->ipv6.empty();
  }));
  auto notifier =
      NetworkChangeNotifier::make(dispatch::SerialQueue::make("test.handler"),
                                  repeat_timer::Interval::milliseconds(200), std::nullopt, false);
  // The route goes only after the notifier has seen v0, and start() comes only after it has seen
  // the loss. The first delivery then stems from the route added below.
  ASSERT_TRUE(eventually([&] { return notifier->currentBSDName() == "v0"; }));
  std::string log;
  ASSERT_TRUE(run({"ip", "route", "del", "default"}, &log)) << log;
  ASSERT_TRUE(eventually([&] { return !notifier->currentInterface(); }));

  Deliveries deliveries;
  notifier->start(deliveries.handler());
  std::vector<std::string> add = {"ip"};
  add.insert(add.end(), kAddDefault.begin(), kAddDefault.end());
  ASSERT_TRUE(run(add, &log)) << log;
  ASSERT_TRUE(deliveries.settleAt(1));
  auto seen = deliveries.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->bsdName, "v0");
  EXPECT_EQ(seen[0]->type, NetworkInterface::InterfaceType::wiredEthernet);
  ASSERT_TRUE(seen[0]->address);
  EXPECT_EQ(seen[0]->address->iPv4Address, kV0Address);
  auto v6 = seen[0]->address->iPv6Address.value_or("");
  EXPECT_TRUE(v6.starts_with("fe80:") && v6.ends_with("%v0")) << v6;
  EXPECT_EQ(NetworkInterface::getGateway("v0")->iPv4Address, kV1Address);
  EXPECT_EQ(NetworkInterface::getGateway("v0")->iPv6Address, std::nullopt);

  ASSERT_TRUE(run({"ip", "route", "del", "default"}, &log)) << log;
  ASSERT_TRUE(deliveries.settleAt(2));
  seen = deliveries.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::nullopt);

  // Three flaps, ending with the route in place: one delivery.
  std::string addLine, delLine = "route del default";
  for (const auto& word : kAddDefault) addLine += word + " ";
  // The route is absent here, so four adds and three deletes alternate without an error and end
  // with it present. The last delivery was nullopt and the settled state is v0, so one more is
  // due: 2 + 1 = 3.
  ASSERT_TRUE(ipBatch({addLine, delLine, addLine, delLine, addLine, delLine, addLine}, &log))
      << log;
  ASSERT_TRUE(deliveries.settleAt(3));
  seen = deliveries.seen();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[2]);
  EXPECT_EQ(seen[2]->bsdName, "v0");

  // A tun in front, by metric: v0 stays the interface, so nothing is delivered.
  int tunFd = network_kit::testing::openTun("t0");
  ASSERT_GE(tunFd, 0);
  // Linux prefers the lower metric, so 50 goes ahead of v0's 100.
  ASSERT_TRUE(run({"ip", "link", "set", "t0", "up"}, &log) &&
              run({"ip", "addr", "add", "10.8.0.1/24", "dev", "t0"}, &log) &&
              run({"ip", "route", "add", "default", "dev", "t0", "metric", "50"}, &log))
      << log;
  // Without this wait the checks for silence could pass before the notifier had noticed t0.
  ASSERT_TRUE(eventually([&] {
    auto available = notifier->availableInterfaces();
    return !available.empty() && available[0].name == "t0";
  }));
  // Three deliveries are already there, so this is just the 600 ms of listening, three times the
  // 200 ms interval.
  ASSERT_TRUE(deliveries.settleAt(3));
  EXPECT_EQ(deliveries.seen().size(), 3u);
  EXPECT_EQ(notifier->currentBSDName(), "v0");
  EXPECT_EQ(NetworkInterface::fromPath(notifier->currentPath())->bsdName, "v0");

  auto all = NetworkInterface::all();
  ASSERT_EQ(all.size(), 1u);  // neither lo nor the tun
  EXPECT_EQ(all[0].bsdName, "v0");
  EXPECT_EQ(all[0].hardMAC, network_kit::sysNetLink("v0")->address);
  EXPECT_EQ(all[0].kind, "Ethernet");
  EXPECT_EQ(all[0].address->iPv4Address, kV0Address);
  EXPECT_EQ(all[0].gateway->iPv4Address, kV1Address);
  ::close(tunFd);
}

TEST(NotifierNamespaceTest, FollowsTheNetworkOfANamespace) {
  if (auto why = network_kit::testing::whyNoTestNamespace(); !why.empty()) GTEST_SKIP() << why;
  // The text must match the disabled test's suite and name exactly, as it selects what runs in the
  // namespace.
  EXPECT_TRUE(
      network_kit::testing::passesInNewNamespace("ncn", "NotifierNamespaceTest.DISABLED_Inside"));
}

TEST(NotifierThreadsTest, DroppingTheNotifierEndsItsThreadsAtOnce) {
  std::string queueThread = kPathMonitorQueueLabel;
  // Linux keeps at most 15 characters of a thread name, and the tail is looked for here. A label
  // shorter than 15 would make the subtraction wrap and substr() throw.
  queueThread = queueThread.substr(queueThread.size() - 15);  // as the kernel keeps it
  auto notifier =
      NetworkChangeNotifier::make(dispatch::SerialQueue::make("test.handler"),
                                  repeat_timer::Interval::milliseconds(20), std::nullopt, false);
  // Both threads must be found first, or the checks after reset() would pass on a mistyped name.
  ASSERT_TRUE(network_kit::testing::hasThread(network_kit::NetlinkPathMonitor::kThreadName));
  ASSERT_TRUE(network_kit::testing::hasThread(queueThread));
  std::this_thread::sleep_for(50ms);  // lets the first path arrive
  notifier.reset();
  // No waiting here: the threads have to be gone by the time reset() returns.
  EXPECT_FALSE(network_kit::testing::hasThread(network_kit::NetlinkPathMonitor::kThreadName));
  EXPECT_FALSE(network_kit::testing::hasThread(queueThread));
}

}  // namespace
}  // namespace zyvra::network_change_notifier
