// The tunnel's sequences through the real daemon and its core, as root in namespaces of the
// test: the manager prepares the encrypted file from a text as the UI library writes it, the core
// brings its tun device up, and curl reaches a page behind the trojanx test relay by name, over
// a veth into a peer namespace.
#include <TarvonicConfigCrypto/config_crypto.hpp>
#include <TarvonicConfigTOML/config_toml.hpp>

#include "support/helper_manager_test_support.hpp"
#include "support/relay_peer_support.hpp"

namespace zyvra::testing {
namespace {

namespace fs = std::filesystem;
namespace tc = tarvonic_config;
using namespace std::chrono_literals;
using daemon::testing::kOriginalResolvConf;
using daemon::testing::kResolvConf;
using ipc::testing::slurp;
using ipc::testing::wait_until;

const auto* const kNamespaces =
    ::testing::AddGlobalTestEnvironment(new daemon::testing::PrivateNetworkEnvironment);

const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";
constexpr std::string_view kKey = "Q4v8Zr1Lm6Tn0Wx3";
constexpr std::string_view kCoreIV = TARVONIC_CONFIG_AES_IV;
constexpr std::string_view kPassword = "relay-pass-5Jd81q";
constexpr auto kName = RelayPeerFolders::kName;
constexpr auto kPage = RelayPeerFolders::kPage;
constexpr auto kPagePort = RelayPeerFolders::kPagePort;
constexpr auto kRelayAddress = RelayPeerFolders::kRelayAddress;

// As the UI library writes it: a stale interface and descriptor, which the preparation replaces
// and drops; the name goes to the relay, or by the reload's rules to REJECT.
std::string uiText(std::uint16_t relayPort, std::string_view nameTarget) {
  return "tun_fd = 12\ninterface_name = \"eth7\"\nlog_level = \"info\"\nrules = [\"DOMAIN," +
         std::string(kName) + "," + std::string(nameTarget) +
         "\", \"MATCH,DIRECT\"]\n\n"
         "[tun]\nenable = true\ndns_hijack = []\nauto_route = true\n"
         "auto_detect_interface = false\n\n[profile]\nstore_fake_ip = false\n\n"
         "[dns]\nenable = true\nlisten = \"127.0.0.1:0\"\nipv6 = false\n"
         "enhanced_mode = \"fake-ip\"\nfake_ip_range = \"198.18.0.0/16\"\nnameserver = []\n\n"
         "[[proxies]]\nname = \"relay\"\nprotocol = \"trojanx\"\nserver = \"" +
         std::string(kRelayAddress) +
         "\"\nsni = \"relay.test\"\nport = " + std::to_string(relayPort) + "\npassword = \"" +
         std::string(kPassword) + "\"\nrouter_name = \"smart_1\"\nskip_cert_verify = true\n";
}

class TunnelDaemonTest : public ::testing::Test, public RelayPeerFolders {
 protected:
  void SetUp() override {
    if (auto problem = daemon::testing::privateNetwork()) GTEST_SKIP() << *problem;
    ASSERT_TRUE(makePeer("tun")) << "no peer namespace";
    prepareFolders();
    fs::copy_file(kGeoIp, home() / "GeoIP2-Country.mmdb");
    logger_kit::LoggerKit::shared().setDelegate(logger_);
  }
  void TearDown() override { logger_kit::LoggerKit::shared().setDelegate(nullptr); }

  // The page by name, through the system's resolver and whatever routes there are.
  ToolRun curlPage() {
    return run({"curl", "-4", "-s", "--max-time", "5",
                "http://" + std::string(kName) + ":" + std::string(kPagePort) + "/page.txt"});
  }

  // The prepared file as the core reads it.
  std::optional<tc::TarvonicConfig> preparedFile() {
    auto plain = tc::decryptConfig(configFile(), kKey, kCoreIV);
    if (!plain) return std::nullopt;
    auto parsed = tc::parse(std::string_view(*plain));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // The error's text, "" when the sequence succeeded.
  template <class F>
  static std::string failure(F body) {
    try {
      body();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(TunnelDaemonTest, ConnectReloadAndDisconnectThroughTheDaemon) {
  ASSERT_TRUE(joinPeer("zva", "zpa", "10.77.1"));
  const auto relayPort = startPeers(kPassword);
  ASSERT_TRUE(relayPort) << peerOutput();
  auto daemon = startDaemon();
  ASSERT_TRUE(wait_until([&] { return fs::exists(socketPath()); })) << daemon->output();
  auto manager = makeManager();
  manager->setDelegate(delegate_);
  setPrimaryInterface("zva");
  const auto logs = [&] { return daemon->output() + vpnLog(home()); };

  // Connect: on, with the tun device, its routes and the resolver at the tunnel.
  const nlohmann::json start = {{"config", uiText(*relayPort, "relay")},
                                {"aesKey", std::string(kKey)},
                                {"aesOffset", std::string(kCoreIV)}};
  ASSERT_EQ(failure([&] { manager->startVPN(start); }), "") << logs();
  EXPECT_EQ(delegate_->heard(), (std::vector{VPNStatus::connecting, VPNStatus::on}));
  const auto tun = tunDevice();
  ASSERT_TRUE(tun) << logs();
  const auto routes = "\n" + run({"ip", "-4", "route", "show", "dev", *tun}).output;
  for (const char* network : {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                              "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "198.18.0.0/16"}) {
    EXPECT_NE(routes.find("\n" + std::string(network) + " "), std::string::npos)
        << network << " in" << routes;
  }
  const auto resolver = slurp(kResolvConf);
  EXPECT_NE(resolver.find("\nnameserver 6.6.6.6\n"), std::string::npos) << resolver;
  EXPECT_EQ(resolver.find("203.0.113."), std::string::npos) << resolver;
  const auto prepared = preparedFile();
  ASSERT_TRUE(prepared) << "the file does not decrypt with the key and the core's IV";
  EXPECT_EQ(prepared->interfaceName, "zva");
  EXPECT_FALSE(prepared->tunFd.has_value());
  const auto page = curlPage();
  EXPECT_EQ(page.output, kPage) << page.output << slurp(relayFile("log")) << logs();
  EXPECT_NE(slurp(relayFile("record")).find(std::string(kName) + ":" + std::string(kPagePort)),
            std::string::npos)
      << slurp(relayFile("record"));

  // Reload with the name sent to REJECT: the page is out of reach, the tunnel stays on.
  ASSERT_EQ(failure([&] { manager->reloadVPN(uiText(*relayPort, "REJECT")); }), "") << logs();
  EXPECT_TRUE(wait_until([&] { return curlPage().output != kPage; }, 20s));
  EXPECT_NE(logs().find("match DOMAIN(" + std::string(kName) + ") using REJECT"), std::string::npos)
      << logs();
  EXPECT_EQ(manager->vpnStatus(), VPNStatus::on);

  // A second veth becomes the default; the watchers' reload without a text follows it.
  ASSERT_TRUE(joinPeer("zvb", "zpb", "10.77.2"));
  ASSERT_TRUE(peer_->ok({"ip", "route", "add", "default", "via", "10.77.2.2", "dev", "zvb"}));
  setPrimaryInterface("zvb");
  ASSERT_EQ(failure([&] { manager->reloadVPN(std::nullopt); }), "") << logs();
  const auto reloaded = preparedFile();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->interfaceName, "zvb");
  EXPECT_EQ(manager->vpnStatus(), VPNStatus::on);

  // Disconnect: off, the device gone, the resolver file as it was, byte for byte.
  ASSERT_EQ(failure([&] { manager->stopVPN(); }), "") << logs();
  EXPECT_EQ(delegate_->heard(),
            (std::vector{VPNStatus::connecting, VPNStatus::on, VPNStatus::on, VPNStatus::on,
                         VPNStatus::disconnecting, VPNStatus::off}));
  EXPECT_TRUE(wait_until([&] { return !tunDevice(); })) << logs();
  EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);

  // Neither side's log holds the key or the relay's password.
  std::string everything = daemon->output();
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (entry.is_regular_file() && entry.path() != configFile()) everything += slurp(entry.path());
  }
  for (const auto& message : logger_->messages()) everything += message + "\n";
  EXPECT_NE(everything.find("start tarvonic finish"), std::string::npos) << everything;
  for (const auto secret : {kKey, kPassword}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in\n" << everything;
  }
}

}  // namespace
}  // namespace zyvra::testing
