// The connect flow end to end, as root in namespaces of the test's own: `HomeLogic` over Zyvra's
// channel handlers, the shell's HelperManager, the real daemon and its core, with the stand-in's
// proxies at the trojanx test relay in a peer namespace. A page behind the relay answers through
// the SOCKS port the flow built; a location change keeps that port; a stop ends at 0.
#include "helper_harness.hpp"

namespace appcore::page::testing {
// First of all environments: the stand-in back end, the daemon and the core must start inside the
// test's namespaces (inline, so that it is initialised before the environments of the headers).
inline const auto* const kPrivateNetworkFirst =
    ::testing::AddGlobalTestEnvironment(new zyvra::daemon::testing::PrivateNetworkEnvironment);
}  // namespace appcore::page::testing

#include "config/core_config/config_manager.hpp"
#include "connect_host_support.hpp"
#include "page/home/home_model.hpp"
#include "support/relay_peer_support.hpp"

namespace appcore::page {
namespace {

namespace fs = std::filesystem;
using testing::ConnectHostTest;
using namespace std::chrono_literals;
using global::GlobalState;
using zyvra::RelayCheckOptions;
using zyvra::RelayCheckTarget;
using zyvra::testing::RelayPeerFolders;

const auto* const kBundle =
    ::testing::AddGlobalTestEnvironment(new zyvra::runner::testing::ShippedBundle);

const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";
// Ada's token after each member refresh: the builder writes it as every proxy's password.
constexpr std::string_view kToken = "tok-ada-1";

class ConnectDaemonTest : public ConnectHostTest, public RelayPeerFolders {
 protected:
  void SetUp() override {
    if (auto problem = zyvra::daemon::testing::privateNetwork()) GTEST_SKIP() << *problem;
    zyvra::runner::testing::ChannelTest::SetUp();
    ASSERT_TRUE(makePeer("con")) << "no peer namespace";
    ASSERT_TRUE(joinPeer("zva", "zpa", "10.77.1"));
    const auto relayPort = startPeers(kToken);
    ASSERT_TRUE(relayPort) << peerOutput();
    prepareFolders();
    fs::copy_file(kGeoIp, home() / "GeoIP2-Country.mmdb");
    setPrimaryInterface("zva");
    daemon_ = startDaemon();
    ASSERT_TRUE(zyvra::ipc::testing::wait_until([&] { return fs::exists(socketPath()); }))
        << daemon_->output();

    auto parts = channelParts();
    // The page behind the relay is the check page; the unreachable time is shortened as the
    // application's setting does.
    RelayCheckOptions relayCheck;
    relayCheck.target = RelayCheckTarget::fromUrl("http://" + std::string(kName) + ":" +
                                                  std::string(kPagePort) + "/page.txt");
    relayCheck.unreachableAfter = kUnreachableAfter;
    relayCheck.interval = kUnreachableAfter / 5;
    relayCheck.limit = kUnreachableAfter / 2;
    parts.helperManager = makeManager(relayCheck);
    flowUp_ = true;
    setUpFlow(std::move(parts));
    appcore::testing::scriptConnectAnswers(appcore::testing::BackendEnvironment::backend(),
                                           relayFixture(*relayPort));
    // The member refresh keeps the relay's password as the token.
    const nlohmann::json member = {{"email", "ada@example.test"}, {"newToken", kToken}};
    appcore::testing::BackendEnvironment::backend().script(
        "/kestrom/api/member/getInfo",
        nlohmann::json::array(
            {{{"status", 200},
              {"times", 0},
              {"body", {{"code", "0"}, {"msg", ""}, {"success", true}, {"data", member}}}}}));
    // Ada's route name as the sign-in gives it: the core takes only names that begin with "smart"
    // or "line" (the stand-in's locations have others).
    auto user = *config::UserUtils::userModule().value();
    user.routerName = "smart_1";
    config::UserUtils::userModule() = user;
  }
  void TearDown() override {
    if (flowUp_) {
      ConnectHostTest::TearDown();
    } else {
      zyvra::runner::testing::ChannelTest::TearDown();
    }
  }

  // The stand-in's answers with every proxy at the relay, and the rules sending all to "smart",
  // so that nothing needs a name server.
  static nlohmann::json relayFixture(std::uint16_t relayPort) {
    auto fixture = appcore::testing::connectFixture();
    auto& configuration = fixture["pickUpPointConfig"];
    for (auto& proxy : configuration["proxies"]) {
      proxy["server"] = kRelayAddress;
      proxy["sni"] = kRelaySni;
      proxy["port"] = std::to_string(relayPort);
      proxy["skip-cert-verify"] = true;
      proxy.erase("smux");
    }
    configuration["dns"]["nameserver"] = nlohmann::json::array();
    configuration["dns"]["default-nameserver"] = nlohmann::json::array();
    fixture["groupRule"]["companyRule"] = nlohmann::json::array();
    fixture["groupRule"]["defaultRule"] = {"MATCH,smart"};
    return fixture;
  }

  // The SOCKS port of the last text the flow built.
  static std::optional<std::int64_t> builtSocksPort() {
    auto* core =
        dynamic_cast<config::ConfigStrategyCore*>(&config::ConfigManager::instance().strategy());
    if (!core || !core->lastBuilt()) return std::nullopt;
    return core->lastBuilt()->socksPort;
  }

  // The page by name through the SOCKS port; the relay resolves the name.
  ToolRun curlPage(std::int64_t socksPort) {
    return run({"curl", "-s", "--max-time", "5", "--socks5-hostname",
                "127.0.0.1:" + std::to_string(socksPort),
                "http://" + std::string(kName) + ":" + std::string(kPagePort) + "/page.txt"});
  }

  std::string logs() {
    std::string all =
        daemon_->output() + vpnLog(home()) + zyvra::ipc::testing::slurp(relayFile("log"));
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }

  // Connected through the relay, with the page answering through the SOCKS port.
  void connectThroughTheRelay() {
    logic_->clickConnect();
    ASSERT_TRUE(until([&] { return state() == 2; }, 90s)) << "state " << state() << "\n" << logs();
    const auto socksPort = builtSocksPort();
    ASSERT_TRUE(socksPort);
    EXPECT_EQ(curlPage(*socksPort).output, kPage) << logs();
  }
  static std::string problem() { return GlobalState::instance().tunnelProblem.value(); }
  static std::string resolvConf() {
    return zyvra::ipc::testing::slurp(zyvra::daemon::testing::kResolvConf);
  }

  static constexpr auto kUnreachableAfter = 2s;
  std::unique_ptr<zyvra::ipc::testing::Child> daemon_;
  bool flowUp_ = false;
};

TEST_F(ConnectDaemonTest, ConnectThroughTheRelayChangeTheLocationAndStop) {
  logic_->clickConnect();
  ASSERT_TRUE(until([&] { return state() == 2; }, 90s)) << "state " << state() << "\n" << logs();
  ASSERT_TRUE(tunDevice()) << logs();
  const auto socksPort = builtSocksPort();
  ASSERT_TRUE(socksPort);
  const auto page = curlPage(*socksPort);
  EXPECT_EQ(page.output, kPage) << page.output << logs();
  const auto record = zyvra::ipc::testing::slurp(relayFile("record"));
  EXPECT_NE(record.find(std::string(kName) + ":" + std::string(kPagePort)), std::string::npos)
      << record;

  // A location change while on: a new text with the same SOCKS port, which keeps answering.
  const auto firstFile = zyvra::ipc::testing::slurp(configFile());
  entities::DropOffPointsResponseArray tokyo;
  tokyo.qNodeCode = "JP-TYO";
  tokyo.routerName = "line_jp";
  config::ConnectUtils::saveSelectedLocation(tokyo);
  logic_->switchConnectType();
  ASSERT_TRUE(until([&] { return zyvra::ipc::testing::slurp(configFile()) != firstFile; }, 60s))
      << logs();
  EXPECT_EQ(builtSocksPort(), socksPort);
  EXPECT_TRUE(
      zyvra::ipc::testing::wait_until([&] { return curlPage(*socksPort).output == kPage; }, 20s))
      << logs();
  EXPECT_EQ(state(), 2);

  // The stop: off at the host, then 0 after the flow's wait on the fake clock.
  logic_->tapStop();
  ASSERT_TRUE(until([&] { return clock_->pending() == 1; }, 60s)) << logs();
  clock_->advance(500ms);
  ASSERT_TRUE(until([&] { return state() == 0; })) << "state " << state();
  EXPECT_TRUE(zyvra::ipc::testing::wait_until([&] { return !tunDevice(); })) << logs();
  EXPECT_FALSE(curlPage(*socksPort).ok());
  EXPECT_EQ(zyvra::ipc::testing::slurp(zyvra::daemon::testing::kResolvConf),
            zyvra::daemon::testing::kOriginalResolvConf);
}

// With the relay stopped the start never reaches "connected": it ends at 0 with the relay's
// reason shown, and the DNS was never taken over.
TEST_F(ConnectDaemonTest, RelayStoppedConnectFailsWithTheReason) {
  relay_.reset();
  logic_->clickConnect();
  ASSERT_TRUE(until([&] { return !logic_->connectRunning(); }, 90s)) << logs();
  ASSERT_TRUE(until([&] { return state() == 0; })) << "state " << state();
  const auto toast = components::DialogUtils::overlay().toastText().toStdString();
  EXPECT_EQ(toast.rfind("connectFail: the relay did not answer: the relay could not be reached", 0),
            0u)
      << toast << "\n"
      << logs();
  EXPECT_EQ(resolvConf(), zyvra::daemon::testing::kOriginalResolvConf);
  EXPECT_FALSE(tunDevice()) << logs();
}

// The relay killed while connected: still connected, and after the unreachable time (shortened
// by the setting) the state line says the relay cannot be reached.
TEST_F(ConnectDaemonTest, RelayKilledWhileConnectedIsUnreachable) {
  connectThroughTheRelay();
  EXPECT_EQ(problem(), "");
  relay_.reset();
  ASSERT_TRUE(until([&] { return problem() == "relayUnreachable"; }, 30s)) << logs();
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(stateLineKey(state(), problem()), "homeRelayUnreachable");
}

// The daemon killed while connected: off at once with the reason; nothing restored the DNS it
// left, which the state line says, until the daemon runs again and restores it on its start.
TEST_F(ConnectDaemonTest, DaemonKilledWhileConnectedSaysWhy) {
  connectThroughTheRelay();
  ASSERT_NE(resolvConf(), zyvra::daemon::testing::kOriginalResolvConf);
  ::kill(daemon_->pid(), SIGKILL);
  ASSERT_TRUE(until([&] { return state() == 0; }, 10s)) << logs();
  ASSERT_TRUE(until([&] { return problem() == "dnsNotRestored"; }, 20s)) << problem() << logs();
  EXPECT_EQ(stateLineKey(state(), problem()), "homeDnsNotRestored");

  daemon_ = startDaemon();
  EXPECT_TRUE(zyvra::ipc::testing::wait_until(
      [&] { return resolvConf() == zyvra::daemon::testing::kOriginalResolvConf; }, 20s))
      << resolvConf() << logs();
}

}  // namespace
}  // namespace appcore::page
