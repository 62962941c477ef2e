/*
 * Runs the trojanx connector against a Python relay process on loopback and compares what arrives
 * with what the relay wrote down. The fixture makes a certificate, starts the relay and learns its
 * ports from a ready file; a test then builds a connector and a session, sends HTTP or UDP traffic
 * through them and reads the relay's record file, one JSON object per line. The relay's log is
 * searched for deviations once the process has been stopped. Since the fixture is rebuilt for each
 * test, record counts start at zero and can be compared exactly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatcher_test_support.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "outbound/trojanx/session_data.hpp"
#include "outbound/trojanx/trojanx_connector.hpp"
#include "trojan_peers.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojanx {
namespace {

namespace asio = boost::asio;
using testing::tx::LocalServers;
using testing::tx::loopback;

constexpr std::string_view kPassword = "user-token-5f2c9a";

// The trojanx test relay on loopback, with the test's certificate and session id 77.
class TrojanxRelayTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSessionId = 77;

  // The certificate has to exist before the relay starts, because its path and the key's go on the
  // command line. The ports are known only afterwards, so settings() and connector() give usable
  // results only once this has finished.
  void SetUp() override {
    cert_ = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    ASSERT_TRUE(testing::tx::make_test_certificate(cert_, key));
    const std::string script =
        std::string(TARVONIC_SOURCE_DIR) + "/core/tests/peers/trojanx/relay.py";
    relay_ = std::make_unique<testing::tx::PeerProcess>(
        std::vector<std::string>{"python3", script, "--cert", cert_, "--key", key, "--password",
                                 std::string(kPassword), "--ready", path("ready"), "--log",
                                 path("relay.log"), "--record", path("record"), "--session-id",
                                 std::to_string(kSessionId)},
        path("relay.out"));
    // The ready file doubles as the start signal and the source of the ports, which the relay
    // reports as JSON. If it does not appear within 10 seconds, the relay's own output becomes the
    // failure message.
    auto ready = testing::tx::wait_for_file(path("ready"), std::chrono::seconds(10));
    ASSERT_TRUE(ready) << testing::read_file(path("relay.out"));
    auto ports = nlohmann::json::parse(*ready);
    tcp_port_ = ports["tcp"].get<std::uint16_t>();
    udp_port_ = ports["udp"].get<std::uint16_t>();
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed, and then the relay may not have been
    // created yet.
    if (!relay_) return;
    // Stopping comes before reading, so that the log is complete when it is searched.
    relay_->stop();
    // The relay checks every byte it gets; nothing may have deviated.
    const std::string log = testing::read_file(path("relay.log"));
    EXPECT_EQ(log.find("DEVIATION"), std::string::npos) << log;
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Parses the record file afresh on each call, in the order the relay wrote it. A line that is
  // not valid JSON throws and so fails the test.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing::read_file(path("record")));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The baseline has no source name, no outbound address and no udp_port; tests copy it and set
  // only the field they are about. It needs tcp_port_, so it is built per call and not kept as a
  // constant.
  TrojanxSettings settings() const {
    return TrojanxSettings{
        .password = std::string(kPassword),
        .client_version = "1.4.0",
        .router_name = "smart_1",
        .source_name = std::nullopt,
        .udp_port = std::nullopt,
        .remote = std::make_shared<RemoteServerAddr>(Address(loopback(tcp_port_)), std::nullopt),
        .outbound = std::nullopt,
    };
  }

  // With `trust` false the TLS settings get no certificate to accept, so the relay's self-made one
  // has to be refused during the handshake.
  TrojanxConnector connector(TrojanxSettings s, bool trust = true) const {
    auto tls = testing::tx::relay_tls(tcp_port_, trust ? std::optional(cert_) : std::nullopt);
    return TrojanxConnector(std::move(tls), std::move(s));
  }

  // Opens a stream for the session, does one HTTP GET over it and returns the response text, or
  // the connect error. The lambda captures by reference and its coroutine uses those captures
  // while it runs; this holds because run_task delivers the result before the full expression ends
  // and the closure is destroyed.
  Result<std::string> fetch(TrojanxConnector& trojanx, const Session& session) {
    return testing::tx::run_task([&]() -> asio::awaitable<Result<std::string>> {
      auto stream = co_await trojanx.connect_stream(context_, session, dial_);
      if (!stream) co_return fail(stream.error());
      co_return co_await testing::tx::http_get(**stream);
    }());
  }

  // The datagram twin of fetch: sends "ping" to `target` and returns the payload that came back
  // together with the address it claims to come from. The socket is moved into the round trip, so
  // a flow serves one exchange here.
  Result<std::pair<std::string, Address>> echo(TrojanxConnector& trojanx, const Session& session,
                                               const Address& target) {
    return testing::tx::run_task([&]() -> asio::awaitable<Result<std::pair<std::string, Address>>> {
      auto socket = co_await trojanx.connect_datagram(context_, session, dial_);
      if (!socket) co_return fail(socket.error());
      co_return co_await testing::tx::udp_round_trip(std::move(*socket), target, "ping");
    }());
  }

  // Declared before relay_, hence destroyed after it: the process object goes first, while the
  // directory with its files is still there.
  testing::TempDir dir_;
  std::string cert_;
  std::unique_ptr<testing::tx::PeerProcess> relay_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
  LocalServers servers_;
  std::shared_ptr<Context> context_ = std::make_shared<Context>();
  DialOptions dial_;
};

TEST_F(TrojanxRelayTest, StreamsToALoopbackServer) {
  auto trojanx = connector(settings());
  // The name "localhost" is used on purpose: the record must show it unresolved, which proves that
  // resolving is left to the relay.
  auto session = Session::new_tcp(loopback(1), Address("localhost", servers_.http_port()), "t");
  auto body = fetch(trojanx, session);
  ASSERT_TRUE(body) << body.error().chain_text();
  EXPECT_NE(body->find(LocalServers::kBody), std::string::npos) << *body;

  auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["kind"], "connect");
  EXPECT_EQ(rec[0]["route"], "smart_1");
  EXPECT_TRUE(rec[0]["source"].is_null());
  EXPECT_EQ(rec[0]["client_version"], "1.4.0");
  EXPECT_EQ(rec[0]["target"], fmt::format("localhost:{}", servers_.http_port()));
  // The relay records the session id without hyphens. They sit at 8, 13, 18 and 23, but each erase
  // shifts the rest left by one, so the positions to erase are 8, 12, 16 and 20.
  EXPECT_EQ(rec[0]["uuid"],
            to_string(*session.session_id).erase(8, 1).erase(12, 1).erase(16, 1).erase(20, 1));
}

// The source name appears in the settings and in the session with different capitals, so the
// record tells which one was sent: the session's "Tokyo_4". Having a source name also changes the
// route from "smart_1" to "line_1".
TEST_F(TrojanxRelayTest, SessionSourceNameAndOutboundAddress) {
  auto s = settings();
  s.source_name = "tokyo_4";
  s.outbound = asio::ip::make_address_v4("10.1.2.3");
  auto trojanx = connector(s);
  auto session = Session::new_tcp(loopback(1), Address(loopback(servers_.http_port())), "t");
  session.source_name = "Tokyo_4";
  ASSERT_TRUE(fetch(trojanx, session));
  auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["route"], "line_1");
  EXPECT_EQ(rec[0]["source"], "Tokyo_4");
  EXPECT_EQ(rec[0]["outbound"], "10.1.2.3");
}

TEST_F(TrojanxRelayTest, RefusesARelayWithAnUntrustedCertificate) {
  auto trojanx = connector(settings(), false);
  auto session = Session::new_tcp(loopback(1), Address(loopback(servers_.http_port())), "t");
  auto body = fetch(trojanx, session);
  ASSERT_FALSE(body);
  // No record and no HTTP request means the connection ended before any trojanx request got
  // through, not merely that the reply was lost.
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(servers_.http_requests(), 0);
}

// Without session data in the session, datagrams travel inside a TLS stream. Both target forms are
// tried because an IP address and a name are encoded differently.
TEST_F(TrojanxRelayTest, DatagramsInStreamMode) {
  auto trojanx = connector(settings());
  const Address by_ip(loopback(servers_.echo_port()));
  const Address by_name("localhost", servers_.echo_port());
  for (const Address& target : {by_ip, by_name}) {
    auto session = Session::new_udp(loopback(1), target, "t");
    auto got = echo(trojanx, session, target);
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->first, "ping");
    // A reply to a name comes back under that name.
    EXPECT_EQ(got->second, target);
  }
  auto rec = records();
  // Each of the two flows leaves two records, one for the opening request and one for the datagram
  // itself, so 2 x 2 = 4. The size of 4 is the length of "ping".
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[0]["kind"], "datagram");
  EXPECT_EQ(rec[1]["kind"], "stream datagram");
  EXPECT_EQ(rec[1]["route"], "smart_1");
  EXPECT_EQ(rec[1]["size"], 4);
}

// Session data switches the datagrams to plain UDP with a short header. The two route ids are
// chosen so that one fits in a byte and the other does not.
TEST_F(TrojanxRelayTest, DatagramsInSessionMode) {
  auto data = std::make_shared<SessionData>(SessionData{
      .session_id = kSessionId,
      .udp_server_addr = loopback(udp_port_),
      .routes = {{"line_1", 5}, {"smart_1", 300}},
      .private_key = {1, 2, 3},
  });
  const Address target(loopback(servers_.echo_port()));
  {
    auto trojanx = connector(settings());
    auto session = Session::new_udp(loopback(1), target, "t");
    session.source_name = "hk_3";
    session.session_data = data;
    auto got = echo(trojanx, session, target);
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->first, "ping");
    EXPECT_EQ(got->second, target);
  }
  {
    // With udp_port the relay's own address is used, whatever the session data says.
    auto s = settings();
    s.udp_port = udp_port_;
    auto trojanx = connector(s);
    auto session = Session::new_udp(loopback(1), target, "t");
    // A copy, so that the change of address does not reach the data that the first session shares.
    auto moved = std::make_shared<SessionData>(*data);
    // The relay does not serve UDP on port 1, so the echo can only succeed if udp_port takes
    // precedence.
    moved->udp_server_addr = loopback(1);
    session.session_data = moved;
    auto got = echo(trojanx, session, target);
    ASSERT_TRUE(got) << got.error().chain_text();
  }
  auto rec = records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["kind"], "session datagram");
  EXPECT_EQ(rec[0]["session_id"], kSessionId);
  EXPECT_EQ(rec[0]["route"], 5);
  EXPECT_EQ(rec[0]["line"], 3);
  // The header has one byte for the route, so 300 arrives as 44.
  EXPECT_EQ(rec[1]["route"], 300 & 0xff);
  EXPECT_EQ(rec[1]["line"], 0);
}

// Goes through the dispatcher and its rule table instead of calling the connector directly. The
// single MATCH rule names "relay", and the direct connector is registered only to show that it
// stays unused.
TEST_F(TrojanxRelayTest, DispatcherRoutesASessionToTheProxy) {
  testing::TestCore tc(false);
  auto proxy = std::make_shared<TrojanxConnector>(connector(settings()));
  auto direct = std::make_shared<testing::LoopbackConnector>();
  auto d = testing::make_dispatcher(tc, {{"MATCH", "", "relay", {}}},
                                    {{"DIRECT", direct}, {"relay", proxy}});
  testing::tx::ScriptedStream inbound(
      testing::tx::bytes_of("GET / HTTP/1.0\r\nHost: target\r\n\r\n"), 4096);
  // The relay closes on a client's end of data, as TLS relays do, so the client waits.
  inbound.hold_until_shutdown = true;
  auto session = Session::new_tcp(loopback(1), Address(loopback(servers_.http_port())), "SOCKS5");
  auto done = testing::tx::run_task(d->dispatch_tcp(session, inbound));
  ASSERT_TRUE(done) << done.error().chain_text();
  EXPECT_EQ(session.outbound, "relay");
  // Checked along with the reply, because a direct connection to the same server would have
  // returned the same body.
  EXPECT_EQ(direct->streams, 0);
  const std::string reply(inbound.written.begin(), inbound.written.end());
  EXPECT_NE(reply.find(LocalServers::kBody), std::string::npos) << reply;
  auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["target"], fmt::format("127.0.0.1:{}", servers_.http_port()));
}

// Exit codes tell the parent which step failed: 10 to 13 for setup or an unexpected connection
// result, 20 for a leaked password and 21 for a missing request line.
TEST_F(TrojanxRelayTest, NeverLogsThePassword) {
  // The process-wide log can be set up once, so in a child.
  auto child = testing::run_in_child([&] {
    auto capture = std::make_shared<testing::CaptureWriter>();
    // Trace is the most detailed level, so the search covers the log lines most likely to carry
    // request contents.
    if (!tracing::install(tracing::Filter::of_level(tracing::Level::Trace), capture)) return 10;
    auto trojanx = connector(settings());
    auto tcp = Session::new_tcp(loopback(1), Address("localhost", servers_.http_port()), "t");
    if (!fetch(trojanx, tcp)) return 11;
    const Address target(loopback(servers_.echo_port()));
    auto udp = Session::new_udp(loopback(1), target, "t");
    if (!echo(trojanx, udp, target)) return 12;
    // A failing connect must not show it either.
    auto untrusted = connector(settings(), false);
    if (fetch(untrusted, tcp)) return 13;

    const auto lines = capture->lines();
    bool request_logged = false;
    for (const auto& line : lines) {
      if (line.find(kPassword) != std::string::npos) {
        std::fprintf(stderr, "password in: %s\n", line.c_str());
        return 20;
      }
      // Guards against an empty pass: if nothing was captured, or the request line was not logged,
      // the absence of the password would prove nothing.
      request_logged =
          request_logged || line.find("trojanx send request header") != std::string::npos;
    }
    return request_logged ? 0 : 21;
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

}  // namespace
}  // namespace tarvonic::outbound::trojanx
