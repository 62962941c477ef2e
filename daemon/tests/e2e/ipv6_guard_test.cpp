// While connected, IPv6 leaves only through the tun: with the real nft in a network namespace
// of the test's own, an origin beside it on a veth with IPv6 is out of reach, and in reach again
// after the restore.
#include <sstream>

#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

// Before anything has made a thread: the daemons of every test here run in the private network.
const auto* const kNamespaces = ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

const std::string kLocal = "2001:db8:6::1";
const std::string kOrigin = "2001:db8:6::2";
constexpr std::string_view kVeth = "zv6a";

// Packets sent through `device` in this network namespace.
std::optional<std::uint64_t> sentPackets(std::string_view device) {
  std::istringstream lines(slurp("/proc/net/dev"));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != device) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t value = 0;
    for (int i = 0; i < 10 && fields >> value; ++i) {
      if (i == 9) return value;  // eight received fields, then sent bytes and packets
    }
  }
  return std::nullopt;
}

class Ipv6GuardTest : public ::testing::Test, public HelperFolders {
 protected:
  void SetUp() override {
    if (auto problem = privateNetwork()) GTEST_SKIP() << *problem;
    if (!fs::exists("/usr/sbin/nft")) GTEST_SKIP() << "no nft here";
    prepareFolders();
    // The real nft, in the test's own network namespace.
    fs::remove(installed("/usr/sbin/nft"));
    fs::create_symlink("/usr/sbin/nft", installed("/usr/sbin/nft"));
  }

  ToolRun curl6(std::uint16_t port) {
    return run({"curl", "-6", "-s", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}",
                "http://[" + kOrigin + "]:" + std::to_string(port) + "/"});
  }
};

TEST_F(Ipv6GuardTest, Ipv6LeavesOnlyThroughTheTunWhileConnected) {
  PeerNamespace origin("v6", dir_.path());
  ASSERT_TRUE(origin.ready());
  const std::string veth(kVeth);
  ASSERT_TRUE(run({"ip", "link", "add", veth, "type", "veth", "peer", "name", "zv6b", "netns",
                   origin.name()})
                  .ok());
  ASSERT_TRUE(run({"ip", "-6", "addr", "add", kLocal + "/64", "dev", veth, "nodad"}).ok());
  ASSERT_TRUE(run({"ip", "link", "set", veth, "up"}).ok());
  ASSERT_TRUE(
      origin.ok(origin.exec({"ip", "-6", "addr", "add", kOrigin + "/64", "dev", "zv6b", "nodad"})));
  ASSERT_TRUE(origin.ok(origin.exec({"ip", "link", "set", "zv6b", "up"})));
  const std::uint16_t port = 18000 + static_cast<std::uint16_t>(::getpid() % 2000);
  fs::create_directories(dir_.path() / "www");
  Child server(origin.exec({"python3", "-m", "http.server", "--bind", kOrigin, "--directory",
                            (dir_.path() / "www").string(), std::to_string(port)}),
               dir_.path() / "origin.out");
  ASSERT_TRUE(wait_until([&] { return curl6(port).output == "200"; }, 20s)) << server.output();

  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true}) << daemon->output();
  const auto before = sentPackets(kVeth);
  ASSERT_TRUE(before);
  const auto blocked = curl6(port);
  EXPECT_FALSE(blocked.ok()) << blocked.output;
  EXPECT_EQ(sentPackets(kVeth), before) << "IPv6 left through the veth while connected";

  ASSERT_EQ(client->call(sel::kRestoreDNS, {}), Value{true});
  EXPECT_EQ(curl6(port).output, "200");
  const auto rules = run({"/usr/sbin/nft", "list", "tables"});
  EXPECT_FALSE(contains(rules.output, "zyvra_ipv6")) << rules.output;

  // The exit path lifts it too, as a takeover left by a crash is lifted at the next start.
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});
  client.reset();
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
  EXPECT_EQ(curl6(port).output, "200");
}

}  // namespace
}  // namespace zyvra::daemon::testing
