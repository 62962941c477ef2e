// Interface configurator and tun device: the platform layers of the start-up.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "hub/interface_configurator.hpp"
#include "inbound/tun/tun_device.hpp"
#include "tun_netns_support.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;

// Records every call; fails the call whose number is `fail_at`.
class RecordingConfigurator : public hub::InterfaceConfigurator {
 public:
  std::vector<std::string> calls;
  // Counts from 0, so 0 is the address and 1 the first route; -1 matches no call.
  int fail_at = -1;

  Result<void> assign_address(const std::string& ifname, std::string_view cidr) override {
    return record("addr " + ifname + " " + std::string(cidr));
  }
  Result<void> add_route(const std::string& ifname, std::string_view network,
                         std::string_view gateway) override {
    return record("route " + ifname + " " + std::string(network) + " " + std::string(gateway));
  }

 private:
  // The call is stored before it is refused, so the list includes the failing one: with fail_at =
  // 3 it ends at four entries.
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    if (static_cast<int>(calls.size()) - 1 == fail_at) {
      return fail(ErrorKind::Other, "exit status 2: RTNETLINK answers: Operation not permitted");
    }
    return {};
  }
};

// Ten calls are the address and nine routes, checked at both ends of the list. The prefixes
// checked are longer than a default route's /0, so the kernel prefers them without the default
// being replaced. With the last argument false, only the address is assigned.
TEST(InterfaceConfiguratorTest, AddressThenNineRoutesInOrder) {
  RecordingConfigurator c;
  ASSERT_TRUE(hub::configure_tun_interface(c, "utun3", true));
  ASSERT_EQ(c.calls.size(), 10u);
  EXPECT_EQ(c.calls[0], "addr utun3 198.18.0.1/16");
  EXPECT_EQ(c.calls[1], "route utun3 1.0.0.0/8 198.18.0.1");
  EXPECT_EQ(c.calls[8], "route utun3 128.0.0.0/1 198.18.0.1");
  EXPECT_EQ(c.calls[9], "route utun3 198.18.0.0/16 198.18.0.1");

  RecordingConfigurator no_routes;
  ASSERT_TRUE(hub::configure_tun_interface(no_routes, "utun3", false));
  EXPECT_EQ(no_routes.calls.size(), 1u);
}

// The core runs as root with the caller's environment: a program named `ip` early in PATH is
// never the one that runs.
TEST(InterfaceConfiguratorTest, IpRunsByAbsolutePathNotThroughPath) {
  auto program = hub::ip_program();
  ASSERT_TRUE(program) << program.error().text();
  // A path that starts with a slash is executed as it stands, with no search through PATH.
  EXPECT_EQ(program->front(), '/');

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and is copied
  // into dir only after the call.
  char dir_template[] = "/tmp/tarvonic-ip-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string marker = dir + "/ran";
  {
    // The inner scope closes the script before anything could run it: Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream fake(dir + "/ip");
    fake << "#!/bin/sh\ntouch " << marker << "\n";
  }
  ::chmod((dir + "/ip").c_str(), 0755);
  // The changed PATH and the new network namespace stay in the child; the test process keeps its
  // own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As root, the real `ip` works on a namespace of this child's own.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    ::setenv("PATH", dir.c_str(), 1);
    hub::IpCommandConfigurator configurator(5s);
    auto r = configurator.assign_address("tvnoexist0", hub::kTunAddressCidr);
    ::_exit(r ? 1 : 0);  // no such device: the real program refuses
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  // rmdir takes only an empty directory, so the files go first. Removing a marker that does not
  // exist fails harmlessly.
  std::remove((dir + "/ip").c_str());
  std::remove(marker.c_str());
  ::rmdir(dir.c_str());
}

TEST(InterfaceConfiguratorTest, FailuresStopWithTheirTexts) {
  RecordingConfigurator addr;
  // The address is the first call, so its refusal must leave a single entry: no route is tried.
  // The outer text names the step, and the command's own message stays in the cause.
  addr.fail_at = 0;
  auto a = hub::configure_tun_interface(addr, "utun3", true);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "failed to assign the IP address to the interface utun3");
  ASSERT_NE(a.error().cause(), nullptr);
  EXPECT_NE(a.error().cause()->text().find("exit status 2"), std::string::npos);
  EXPECT_EQ(addr.calls.size(), 1u);

  RecordingConfigurator route;
  // Call 0 is the address and calls 1 and 2 are routes that succeed; the third route is refused
  // and the other six are not tried.
  route.fail_at = 3;
  auto r = hub::configure_tun_interface(route, "utun3", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "couldn't add route on Linux");
  EXPECT_EQ(route.calls.size(), 4u);
}

// A prefix of the nine already routed through another device would bypass the tunnel: the
// start fails. Our own route of that prefix, present already, counts as added.
TEST(InterfaceConfiguratorTest, ARouteThroughAnotherDeviceRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tun device";
  testing::Netns ns(testing::netns_name("r"));
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.exec_ok({"ip", "link", "add", "rv0", "type", "veth", "peer", "name", "rv1"}) &&
              ns.exec_ok({"ip", "addr", "add", "10.77.0.1/24", "dev", "rv0"}) &&
              ns.exec_ok({"ip", "link", "set", "rv1", "up"}) &&
              ns.exec_ok({"ip", "link", "set", "rv0", "up"}) &&
              ns.exec_ok({"ip", "route", "add", "8.0.0.0/5", "via", "10.77.0.2", "dev", "rv0"}));
  // Starts as a text that is not empty, so leaving the thread early cannot look like the empty
  // string that means success.
  std::string refused, again_error = "not run";
  // The lambda writes to the locals above by reference, and the join makes both strings complete
  // before they are checked.
  testing::thread_in(ns, [&] {
    auto dev = inbound::tun::TunDevice::create("utun0");
    if (!dev) {
      refused = "no device: " + dev.error().chain_text();
      return;
    }
    hub::IpCommandConfigurator ip;
    auto r = hub::configure_tun_interface(ip, dev->name(), true);
    if (!r) refused = r.error().chain_text();
    auto again = ip.add_route(dev->name(), "1.0.0.0/8", hub::kTunGateway);
    again_error = again ? "" : again.error().chain_text();
  }).join();
  EXPECT_NE(refused.find("route 8.0.0.0/5 already exists through device rv0"), std::string::npos)
      << refused;
  EXPECT_EQ(again_error, "");
}

// The version is the high half of a packet's first byte: 0x45 gives 4 and a last prefix byte of 2,
// 0x60 gives 6 and 30. The array is reused, so the second call must also replace what the first
// wrote.
TEST(TunDeviceTest, FramePrefixFollowsTheIpVersion) {
  std::array<std::uint8_t, 4> p{};
  inbound::tun::write_frame_prefix(p, 0x45);
  EXPECT_EQ(p, (std::array<std::uint8_t, 4>{0, 0, 0, 2}));
  inbound::tun::write_frame_prefix(p, 0x60);
  EXPECT_EQ(p, (std::array<std::uint8_t, 4>{0, 0, 0, 30}));
  EXPECT_FALSE(inbound::tun::TunDevice::from_fd(-1));
}

// In a child with a network namespace of its own: a new device, its address and the nine
// routes through the real `ip` command; a route that is already there counts as added.
TEST(TunDeviceTest, NewDeviceGetsAddressAndRoutesInOwnNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tun device";
  // A failed check in the child would not reach the parent's test result, so the child sends its
  // verdict as text through this pipe.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // Ends the child, so the code after a failed check is not reached and dev can be dereferenced
    // below without another test.
    auto report = [&](const std::string& s) {
      (void)!::write(pipefd[1], s.data(), s.size());
      ::_exit(s == "ok" ? 0 : 1);
    };
    // Has to precede the device, so that the device, its address and its routes belong to the new
    // namespace and not to the host's.
    if (::unshare(CLONE_NEWNET) != 0) report("unshare failed");
    auto dev = inbound::tun::TunDevice::create("utun0");
    if (!dev) report("create: " + dev.error().chain_text());
    // rfind with position 0 tests the start of the name only, so the number after "utun" may
    // differ from the one asked for.
    if (dev->name().rfind("utun", 0) != 0) report("name " + dev->name());
    if (dev->mtu() <= 0) report("mtu");
    hub::IpCommandConfigurator ip;
    if (auto r = hub::configure_tun_interface(ip, dev->name(), true); !r) {
      report("configure: " + r.error().chain_text());
    }
    if (auto r = ip.add_route(dev->name(), "1.0.0.0/8", hub::kTunGateway); !r) {
      report("existing route: " + r.error().chain_text());
    }
    // Reads the address and routes back from the kernel instead of relying on the configurator's
    // own success.
    auto addr = common::run_process({"ip", "-4", "addr", "show", "dev", dev->name()}, 5s);
    if (!addr || addr->output.find("198.18.0.1/16") == std::string::npos) report("no address");
    auto routes = common::run_process({"ip", "route", "show"}, 5s);
    if (!routes) report("ip route failed");
    for (auto net : hub::kTunRouteList) {
      std::string want(net);
      if (routes->output.find(want) == std::string::npos) report("missing route " + want);
    }
    report("ok");
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  // Reads until the child's end of the pipe closes, which is seen only because the parent has
  // closed its own write end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that dies before reporting leaves the text empty, so this fails for a crash as well.
  EXPECT_EQ(msg, "ok");
}

}  // namespace
}  // namespace tarvonic
