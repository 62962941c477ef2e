// The connect flow end to end, as root in namespaces of the test's own: `HomeLogic` over Zyvra's
// channel handlers, the shell's HelperManager, the real daemon and its core, with the stand-in
// answering as it ships and its configuration naming the trojanx test relay in a peer namespace,
// which takes the stand-in's tokens. A page behind the relay answers through the SOCKS port the
// flow built; a location change keeps that port; a stop ends at 0.
#include "helper_harness.hpp"

namespace appcore::page::testing {
// First of all environments: the stand-in back end, the daemon and the core must start inside the
// test's namespaces (inline, so that it is initialised before the environments of the headers).
inline const auto* const kPrivateNetworkFirst =
    ::testing::AddGlobalTestEnvironment(new zyvra::daemon::testing::PrivateNetworkEnvironment);
}  // namespace appcore::page::testing

#include "config/core_config/config_manager.hpp"
#include "connect_host_support.hpp"
#include "network/request/api_classes.hpp"
#include "support/relay_peer_support.hpp"

namespace appcore::page {
namespace {

namespace fs = std::filesystem;
using testing::ConnectHostTest;
using namespace std::chrono_literals;
using zyvra::testing::RelayPeerFolders;

const auto* const kBundle =
    ::testing::AddGlobalTestEnvironment(new zyvra::runner::testing::ShippedBundle);

const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";

// Stores the answer of `call` in `answer`.
QCoro::Task<void> keep(QCoro::Task<network::NetResponse> call,
                       std::shared_ptr<std::optional<network::NetResponse>> answer) {
  *answer = co_await std::move(call);
}

class ConnectDaemonTest : public ConnectHostTest, public RelayPeerFolders {
 protected:
  void SetUp() override {
    if (auto problem = zyvra::daemon::testing::privateNetwork()) GTEST_SKIP() << *problem;
    zyvra::runner::testing::ChannelTest::SetUp();
    ASSERT_TRUE(makePeer("con")) << "no peer namespace";
    ASSERT_TRUE(joinPeer("zva", "zpa", "10.77.1"));
    auto& backend = appcore::testing::BackendEnvironment::backend();
    const auto relayPort = startPeersTakingTokens(backend.tokensFile());
    ASSERT_TRUE(relayPort) << peerOutput();
    prepareFolders();
    fs::copy_file(kGeoIp, home() / "GeoIP2-Country.mmdb");
    setPrimaryInterface("zva");
    daemon_ = startDaemon();
    ASSERT_TRUE(zyvra::ipc::testing::wait_until([&] { return fs::exists(socketPath()); }))
        << daemon_->output();

    auto parts = channelParts();
    parts.helperManager = makeManager();
    flowUp_ = true;
    setUpFlow(std::move(parts));
    // The stand-in's own configuration and rules, its one proxy at the relay; the relay's
    // certificate is its own, which the service marks as it marks its proxies that need it.
    backend.unscript();
    backend.command({{"op", "set_relay"},
                     {"host", kRelayAddress},
                     {"port", *relayPort},
                     {"sni", kRelaySni},
                     {"skip_cert_verify", true}});
    signInAsAda();
  }
  // Ada's record as the sign-in stores it: the stand-in's user info, with her route name, and
  // her token.
  void signInAsAda() {
    auto answer = std::make_shared<std::optional<network::NetResponse>>();
    keep(network::BaseClientUserApi::instance().getUserInfo(), answer);
    ASSERT_TRUE(until([&] { return answer->has_value(); }));
    ASSERT_TRUE((*answer)->isSuccess()) << (*answer)->msg.value_or("");
    auto user = entities::UserInfoResponseData::fromJson((*answer)->data->at("data"));
    user.token = config::UserUtils::userModule().value()->token;
    config::UserUtils::userModule() = user;
  }
  void TearDown() override {
    if (flowUp_) {
      ConnectHostTest::TearDown();
    } else {
      zyvra::runner::testing::ChannelTest::TearDown();
    }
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
  // Ada's route as the sign-in gave it ("smart"), with the default proxy's source: sent as
  // "line".
  EXPECT_NE(record.find("\"route\": \"line\", \"source\": \"SMART01\""), std::string::npos)
      << record;

  // A location change while on: a new text with the same SOCKS port, which keeps answering.
  const auto firstFile = zyvra::ipc::testing::slurp(configFile());
  entities::DropOffPointsResponseArray tokyo;
  tokyo.qNodeCode = "JP-TYO";
  tokyo.routerName = "smart-jp";  // Tokyo as the stand-in lists it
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

}  // namespace
}  // namespace appcore::page
