#include <gtest/gtest.h>

#include "outbound/trojan/trojan_connector.hpp"
#include "router_test_support.hpp"
#include "trojan_peers.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojan {
namespace {

namespace asio = boost::asio;
using testing::tx::LocalServers;
using testing::tx::loopback;

constexpr std::string_view kPassword = "trojan-test-password";

// Debian's trojan server on a loopback port with the test's certificate; what fails its
// password check goes to the fallback server of `servers`.
class TrojanServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/trojan")) return;
    dir_ = new testing::TempDir;
    cert_ = (dir_->path() / "cert.pem").string();
    const std::string key = (dir_->path() / "key.pem").string();
    if (!testing::tx::make_test_certificate(cert_, key)) return;
    servers_ = new LocalServers;
    port_ = testing::tx::free_port();
    const std::string config = fmt::format(
        R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
  "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 1,
  "ssl": {{"cert": "{}", "key": "{}", "alpn": ["http/1.1"]}},
  "tcp": {{"no_delay": true, "keep_alive": true}}}})",
        port_, servers_->fallback_port(), kPassword, cert_, key);
    const std::string config_path = testing::write_file(*dir_, "server.json", config);
    server_ = new testing::tx::PeerProcess({"trojan", "-c", config_path},
                                           (dir_->path() / "trojan.log").string());
    ready_ = server_->started() && testing::tx::wait_listening(port_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete servers_;
    delete dir_;
    server_ = nullptr;
    servers_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/trojan")) GTEST_SKIP() << "trojan is not installed";
    ASSERT_TRUE(ready_) << "trojan server did not come up";
  }

  static TrojanConnector connector(std::string_view password) {
    return TrojanConnector(testing::tx::relay_tls(port_, cert_), *password_hash(password));
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline LocalServers* servers_ = nullptr;
  static inline testing::tx::PeerProcess* server_ = nullptr;
  static inline std::string cert_;
  static inline std::uint16_t port_ = 0;
  static inline bool ready_ = false;

  std::shared_ptr<Context> context_ = std::make_shared<Context>();
  DialOptions dial_;
};

TEST_F(TrojanServerTest, FetchesThroughTheServer) {
  auto trojan = connector(kPassword);
  const int before = servers_->http_requests();
  for (const Address& target :
       {Address(loopback(servers_->http_port())), Address("localhost", servers_->http_port())}) {
    auto session = Session::new_tcp(loopback(1), target, "test");
    auto body = testing::tx::run_task([&]() -> asio::awaitable<Result<std::string>> {
      auto stream = co_await trojan.connect_stream(context_, session, dial_);
      if (!stream) co_return fail(stream.error());
      co_return co_await testing::tx::http_get(**stream);
    }());
    ASSERT_TRUE(body) << body.error().chain_text();
    EXPECT_NE(body->find(LocalServers::kBody), std::string::npos) << *body;
  }
  EXPECT_EQ(servers_->http_requests(), before + 2);
}

TEST_F(TrojanServerTest, RelaysUdpToAnEcho) {
  auto trojan = connector(kPassword);
  auto session = Session::new_udp(loopback(1), Address(loopback(servers_->echo_port())), "test");
  auto echoed =
      testing::tx::run_task([&]() -> asio::awaitable<Result<std::pair<std::string, Address>>> {
        auto socket = co_await trojan.connect_datagram(context_, session, dial_);
        if (!socket) co_return fail(socket.error());
        co_return co_await testing::tx::udp_round_trip(
            std::move(*socket), Address(loopback(servers_->echo_port())), "ping");
      }());
  ASSERT_TRUE(echoed) << echoed.error().chain_text();
  EXPECT_EQ(echoed->first, "ping");
  EXPECT_EQ(echoed->second, Address(loopback(servers_->echo_port())));
}

TEST_F(TrojanServerTest, WrongPasswordReachesTheFallback) {
  auto trojan = connector("not the password");
  const int target_before = servers_->http_requests();
  const int fallback_before = servers_->fallback_requests();
  auto session = Session::new_tcp(loopback(1), Address(loopback(servers_->http_port())), "test");
  auto body = testing::tx::run_task([&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await trojan.connect_stream(context_, session, dial_);
    if (!stream) co_return fail(stream.error());
    co_return co_await testing::tx::http_get(**stream);
  }());
  ASSERT_TRUE(body) << body.error().chain_text();
  EXPECT_NE(body->find(LocalServers::kFallbackBody), std::string::npos) << *body;
  EXPECT_EQ(servers_->http_requests(), target_before);
  EXPECT_EQ(servers_->fallback_requests(), fallback_before + 1);
}

TEST_F(TrojanServerTest, ChecksTheCertificateUnlessSkipped) {
  // The built-in roots do not know the test's certificate.
  for (bool skip : {false, true}) {
    TrojanConnector trojan(testing::tx::relay_tls(port_, std::nullopt, skip),
                           *password_hash(kPassword));
    auto session = Session::new_tcp(loopback(1), Address(loopback(servers_->http_port())), "t");
    // The stream's socket belongs to this context: it goes after the stream.
    asio::io_context io;
    auto stream = testing::tx::run_task_on(io, trojan.connect_stream(context_, session, dial_));
    EXPECT_EQ(stream.has_value(), skip) << (stream ? "" : stream.error().chain_text());
  }
}

}  // namespace
}  // namespace tarvonic::outbound::trojan
