// The channel's connection commands through the shell's manager and the real daemon, as root in
// namespaces of the test's own: "startConnect" brings the core's tun device up, "closeConnect"
// removes it, and the UI's end hears every status on the way.
#include "channel_test_support.hpp"
#include "support/daemon_manager_support.hpp"

namespace zyvra::runner::testing {
namespace {

namespace fs = std::filesystem;
using ipc::testing::wait_until;

// Before the bundle and before anything has made a thread.
const auto* const kNamespaces =
    ::testing::AddGlobalTestEnvironment(new daemon::testing::PrivateNetworkEnvironment);
const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";
const std::string kTunConfig =
    "log_level = \"info\"\nrules = [\"MATCH,DIRECT\"]\n[tun]\nenable = true\nauto_route = true\n"
    "auto_detect_interface = false\n[profile]\n[dns]\nenable = false\n"
    "listen = \"127.0.0.1:0\"\nnameserver = []\n";

class ChannelDaemonTest : public ChannelTest, public zyvra::testing::DaemonManagerFolders {
 protected:
  // A command answered by the daemon: given more time than the channel's short calls.
  MethodReply command(const std::string& method, Value arguments = {}) {
    const auto before = ui_.replyCount(method);
    ui_.send(method, std::move(arguments));
    if (!dispatch::mainQueue()->drainUntil([&] { return ui_.replyCount(method) > before; },
                                           std::chrono::seconds(60))) {
      return MethodError{"test", "no reply to " + method, {}};
    }
    return ui_.lastReply(method);
  }

  void SetUp() override {
    if (auto problem = daemon::testing::privateNetwork()) GTEST_SKIP() << *problem;
    ChannelTest::SetUp();
    prepareFolders();
    fs::copy_file(kGeoIp, home() / "GeoIP2-Country.mmdb");
  }
};

TEST_F(ChannelDaemonTest, StartBringsTheTunUpAndCloseRemovesIt) {
  // The primary interface, as the shell's notifier would report it.
  ASSERT_TRUE(run({"ip", "link", "add", "zva", "type", "veth", "peer", "name", "zvp"}).ok());
  ASSERT_TRUE(run({"ip", "addr", "add", "10.77.3.1/24", "dev", "zva"}).ok());
  ASSERT_TRUE(run({"ip", "link", "set", "zva", "up"}).ok());
  setPrimaryInterface("zva");
  auto daemon = startDaemon();
  ASSERT_TRUE(wait_until([&] { return fs::exists(socketPath()); })) << daemon->output();
  const auto logs = [&] {
    std::string all = daemon->output() + vpnLog(home());
    for (const auto& line : lines()) all += line + "\n";
    return all;
  };

  auto withDaemon = channelParts();
  withDaemon.helperManager = makeManager();
  launch(std::move(withDaemon));
  // The launch's own restore of DNS may reach the daemon at any point before the close; the
  // resolver file ends as it began either way.
  dispatch::mainQueue()->drain();
  ui_.call("uiChannelOnReady");
  ui_.clearEvents();

  EXPECT_EQ(command("startConnect", Map{{"config", kTunConfig}}), MethodReply(Value(true)))
      << logs();
  const auto tun = tunDevice();
  ASSERT_TRUE(tun) << logs();
  EXPECT_NE(run({"ip", "link", "show", *tun}).output.find(",UP"), std::string::npos);
  EXPECT_EQ(command("closeConnect"), MethodReply(Value(true))) << logs();
  EXPECT_TRUE(wait_until([&] { return !tunDevice(); })) << logs();
  EXPECT_FALSE(run({"ip", "link", "show", *tun}).ok());
  EXPECT_EQ(ipc::testing::slurp(daemon::testing::kResolvConf),
            daemon::testing::kOriginalResolvConf);
  EXPECT_EQ(ui_.events(), (std::vector<std::string>{"status 1", "status 2", "reply startConnect",
                                                    "status 3", "status 0", "reply closeConnect"}));
}

}  // namespace
}  // namespace zyvra::runner::testing
