/*
 * Runs the netlink monitor and the interface lookups against the real kernel. The plain tests only
 * read the host's state, while the tests that change links and routes are disabled bodies which an
 * outer test starts again inside a fresh network namespace. Paths arrive on the monitor's queue
 * and are stored in a Recorder, which the test thread reads under a lock while it waits for the
 * path it expects.
 */
#include "NetworkKit/netlink_path_monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Dispatch/serial_queue.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "NetworkKit/hardware_ports.hpp"
#include "NetworkKit/interface_lookups.hpp"
#include "NetworkKit/rtnetlink.hpp"
#include "dispatch_test_support.hpp"
#include "test_namespace.hpp"
#include "thread_names.hpp"

namespace zyvra::network_kit {
namespace {

using dispatch::testing::eventually;
using Type = NWInterface::InterfaceType;

// Paths a monitor reported, from its queue.
class Recorder {
 public:
  void add(const NWPath& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
  }
  // Returns a copy, so the caller can look through it without the lock while the queue adds more.
  std::vector<NWPath> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // Only the newest path is tested, so the condition must describe a state the network stays in; a
  // path that is quickly replaced can be missed. With no path yet the answer is false and wanted
  // is not called.
  bool waitFor(const std::function<bool(const NWPath&)>& wanted) const {
    return eventually([&] {
      auto all = paths();
      return !all.empty() && wanted(all.back());
    });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<NWPath> paths_;
};

using testing::hasThread;

// Sockets of this process that a started program would inherit.
int socketsWithoutCloseOnExec() {
  namespace fs = std::filesystem;
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    auto target = fs::read_symlink(it->path(), linkError).string();
    // Links of socket descriptors read as socket:[inode]. A descriptor closed since the listing
    // gives an error here and is skipped.
    if (linkError || !target.starts_with("socket:")) continue;
    std::ifstream info(fs::path("/proc/self/fdinfo") / it->path().filename());
    std::string key;
    std::string flags;
    // Reads name and value pairs until the flags entry, leaving its value in flags.
    while (info >> key >> flags && key != "flags:") {
    }
    // The key is checked again because the loop also ends when the file cannot be read. The flags
    // are printed in octal, hence base 8.
    if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) ++count;
  }
  return count;
}

TEST(RtnetlinkTest, DumpsTheLoopbackLinkAndItsLocalRoutes) {
  auto links = dumpLinks();
  ASSERT_TRUE(links) << links.error();
  auto lo = std::find_if(links->begin(), links->end(),
                         [](const LinkRecord& l) { return l.name == "lo"; });
  ASSERT_NE(lo, links->end());
  EXPECT_NE(lo->flags & IFF_LOOPBACK, 0u);
  EXPECT_EQ(lo->index, static_cast<int>(::if_nametoindex("lo")));

  auto routes = dumpRoutes(AF_INET);
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_TRUE(std::all_of(routes->begin(), routes->end(),
                          [](const RouteRecord& r) { return r.family == AF_INET; }));
  // Linux normally keeps the routes through lo in its local table, so finding one shows that the
  // dump is not limited to the main table.
  EXPECT_TRUE(std::any_of(routes->begin(), routes->end(), [&](const RouteRecord& r) {
    return !r.hops.empty() && r.hops[0].oif == lo->index;
  }));
}

TEST(InterfaceLookupsTest, AddressesAndGatewaysOfOneInterface) {
  auto lo = interfaceAddressTexts("lo");
  ASSERT_TRUE(lo);
  EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1"), lo->ipv4.end());
  // An unknown interface is not an error: the result is present and both lists are empty.
  auto missing = interfaceAddressTexts("zyvra-none0");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->ipv4.empty() && missing->ipv6.empty());

  // No gateway is reported as nullopt, whether the interface is unknown, has none, or the family
  // is not an IP one.
  EXPECT_EQ(interfaceGateway("", AF_INET), std::nullopt);
  EXPECT_EQ(interfaceGateway("zyvra-none0", AF_INET), std::nullopt);
  EXPECT_EQ(interfaceGateway("lo", AF_INET), std::nullopt);
  EXPECT_EQ(interfaceGateway("lo", AF_UNIX), std::nullopt);
}

TEST(NetlinkPathMonitorTest, ReportsAtStartAndItsThreadEndsWithIt) {
  auto queue = dispatch::SerialQueue::make("test.netlinkMonitor");
  // The handler shares ownership, so a report that runs late still has a recorder to write to.
  auto recorder = std::make_shared<Recorder>();
  {
    NetlinkPathMonitor monitor;
    monitor.setPathUpdateHandler([recorder](const NWPath& path) { recorder->add(path); });
    monitor.start(queue);
    ASSERT_TRUE(eventually([&] { return !recorder->paths().empty(); })) << monitor.lastError();
    EXPECT_TRUE(hasThread(NetlinkPathMonitor::kThreadName));
    // Checked while the monitor is running, so that its own open sockets are among those counted.
    EXPECT_EQ(socketsWithoutCloseOnExec(), 0);
    auto last = recorder->paths().back();
    for (const auto& i : last.availableInterfaces) {
      EXPECT_NE(i.type, Type::loopback) << i.name;
    }
  }
  // There is no waiting here: the monitor's destructor has to end the thread before it returns.
  EXPECT_FALSE(hasThread(NetlinkPathMonitor::kThreadName));
}

// The namespace's run: v0 with a default route, then the route gone, then a tun in front.
TEST(NetlinkPathMonitorNamespaceTest, DISABLED_Inside) {
  // Normal runs leave this test out because of its DISABLED_ name. The check covers a run with
  // disabled tests switched on by hand, where the steps below would delete the machine's own
  // default route.
  if (!testing::insideTestNamespace()) GTEST_SKIP() << "runs inside its outer test's namespace";
  auto queue = dispatch::SerialQueue::make("test.netlinkMonitor");
  auto recorder = std::make_shared<Recorder>();
  NetlinkPathMonitor monitor;
  monitor.setPathUpdateHandler([recorder](const NWPath& path) { recorder->add(path); });
  monitor.start(queue);
  int v0 = static_cast<int>(::if_nametoindex("v0"));
  ASSERT_NE(v0, 0);
  NWPath withV0{
      NWPath::Status::satisfied, {{"v0", Type::wiredEthernet, v0}}, {Type::wiredEthernet}};
  // Compares the whole path, so status, interface index and used types must all be right in the
  // same report.
  ASSERT_TRUE(recorder->waitFor([&](const NWPath& p) { return p == withV0; }))
      << monitor.lastError();

  EXPECT_EQ(interfaceGateway("v0", AF_INET), testing::kV1Address);
  EXPECT_EQ(interfaceGateway("v0", AF_INET6), std::nullopt);
  auto texts = interfaceAddressTexts("v0");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->ipv4, std::vector<std::string>{testing::kV0Address});
  auto ports = hardwarePorts();
  ASSERT_EQ(ports.size(), 1u);  // not lo
  EXPECT_EQ(ports[0].bsdName, "v0");
  EXPECT_EQ(ports[0].kind, kPortKindEthernet);
  // The kernel gives a veth a random hardware address, so the expected value is read from the
  // system.
  EXPECT_EQ(ports[0].hardwareAddress, sysNetLink("v0")->address);

  ASSERT_TRUE(testing::run({"ip", "route", "del", "default"}));
  // Losing the route leaves v0 available, since the link is still up, but no type is in use.
  NWPath withoutRoute{NWPath::Status::unsatisfied, {{"v0", Type::wiredEthernet, v0}}, {}};
  ASSERT_TRUE(recorder->waitFor([&](const NWPath& p) { return p == withoutRoute; }));

  // The tun exists only while this descriptor is open, so it is closed after the last check that
  // needs it.
  int tunFd = testing::openTun("t0");
  ASSERT_GE(tunFd, 0);
  int t0 = static_cast<int>(::if_nametoindex("t0"));
  std::string log;
  // The link must be up before a route through it can be added. The metrics 50 and 100 put t0
  // ahead of v0, which is the order expected below.
  ASSERT_TRUE(testing::run({"ip", "link", "set", "t0", "up"}, &log) &&
              testing::run({"ip", "addr", "add", "10.8.0.1/24", "dev", "t0"}, &log) &&
              testing::run({"ip", "route", "add", "default", "dev", "t0", "metric", "50"}, &log) &&
              testing::run({"ip", "route", "add", "default", "via", testing::kV1Address, "dev",
                            "v0", "metric", "100"},
                           &log))
      << log;
  NWPath tunFirst{NWPath::Status::satisfied,
                  {{"t0", Type::other, t0}, {"v0", Type::wiredEthernet, v0}},
                  {Type::other, Type::wiredEthernet}};
  EXPECT_TRUE(recorder->waitFor([&](const NWPath& p) { return p == tunFirst; }));
  EXPECT_EQ(hardwarePorts().size(), 1u);  // not the tun
  ::close(tunFd);
  EXPECT_EQ(monitor.lastError(), "");
}

// A flood larger than the socket's buffer: messages are lost, the path still comes out right.
TEST(NetlinkPathMonitorNamespaceTest, DISABLED_InsideFlood) {
  if (!testing::insideTestNamespace()) GTEST_SKIP() << "runs inside its outer test's namespace";
  auto queue = dispatch::SerialQueue::make("test.netlinkMonitor");
  auto recorder = std::make_shared<Recorder>();
  NetlinkPathMonitor::Options options;
  options.receiveBufferBytes = 1;  // the kernel's least
  NetlinkPathMonitor monitor(options);
  monitor.setPathUpdateHandler([recorder](const NWPath& path) { recorder->add(path); });
  monitor.start(queue);
  // The path must be satisfied first; otherwise an unsatisfied path seen later would not prove
  // that the flood was followed.
  ASSERT_TRUE(
      recorder->waitFor([](const NWPath& p) { return p.status == NWPath::Status::satisfied; }));

  auto batch =
      std::filesystem::temp_directory_path() / ("zyvra-nk-flood-" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, so the whole batch is on disk before ip reads it.
    std::ofstream out(batch);
    for (int i = 0; i < 400; ++i) {
      out << "address add 10.20." << i / 200 << "." << i % 200 + 1 << "/32 dev v0\n";
    }
    // The change that matters comes last, when the small buffer may already have overflowed, so
    // the monitor cannot count on receiving its message.
    out << "route del default\n";
  }
  std::string log;
  bool flooded = testing::run({"ip", "-batch", batch.string()}, &log);
  // Removed before the assertion, which would otherwise leave the file behind on failure.
  std::filesystem::remove(batch);
  ASSERT_TRUE(flooded) << log;
  EXPECT_TRUE(recorder->waitFor([](const NWPath& p) {
    return p.status == NWPath::Status::unsatisfied && p.availableInterfaces.size() == 1;
  }));
  EXPECT_EQ(monitor.lastError(), "");
}

TEST(NetlinkPathMonitorNamespaceTest, FollowsRoutesAndLinksOfANamespace) {
  // Making namespaces needs root and the ip program; without them the test is skipped, not failed.
  if (auto why = testing::whyNoTestNamespace(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_TRUE(
      testing::passesInNewNamespace("nk", "NetlinkPathMonitorNamespaceTest.DISABLED_Inside"));
}

TEST(NetlinkPathMonitorNamespaceTest, CatchesUpAfterAFloodOfChanges) {
  if (auto why = testing::whyNoTestNamespace(); !why.empty()) GTEST_SKIP() << why;
  // The tag becomes part of the namespace name beside the process id, so it differs from that of
  // the test above.
  EXPECT_TRUE(
      testing::passesInNewNamespace("nkf", "NetlinkPathMonitorNamespaceTest.DISABLED_InsideFlood"));
}

}  // namespace
}  // namespace zyvra::network_kit
