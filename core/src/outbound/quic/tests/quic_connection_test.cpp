// The QUIC connection and endpoint against the quic-go relay on loopback: streams to a loopback
// HTTP target, 0-RTT without early stream data, certificate checks, loss and reordering, and a
// connection the relay closes.

#include "outbound/quic/quic_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "outbound/quic/quic_endpoint.hpp"
#include "outbound/quic/quic_tls.hpp"
#include "outbound/trojanx/trojanx_outbound.hpp"
#include "quic_test_support.hpp"
#include "worker_threads.hpp"

namespace tarvonic::outbound::quic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace tarvonic::testing::quic;

// The trojanx connect request for localhost:port, as the outbound writes it.
awaitable<Result<ProxyStreamPtr>> start_request(ProxyStreamPtr stream, std::uint16_t port) {
  // The source address is only a value in the session; nothing here listens on port 40000. The
  // target goes out as the name "localhost", which the relay resolves: its log is later expected
  // to show 127.0.0.1.
  trojanx::TrojanxSettings settings;
  settings.password = QuicPeers::kPassword;
  settings.router_name = "smart_1";
  const Session session = Session::new_tcp(SocketAddr(asio::ip::address_v4::loopback(), 40000),
                                           Address("localhost", port), "TUN");
  co_return co_await trojanx::start_connect(std::move(stream), settings, session);
}

// The options are filled by position: trust anchors, skip_cert_verify, early_data on, ALPN. The
// anchors are passed as a view that create reads before it returns, so `roots` need not outlive
// this call. ASSERT cannot be used in a function that returns a value, so a failure is recorded
// with EXPECT and null is returned.
std::shared_ptr<QuicTlsContext> tls_for(const std::string& roots, bool skip = false) {
  auto tls = QuicTlsContext::create({roots, skip, true, {"h3"}});
  EXPECT_TRUE(tls) << (tls ? "" : tls.error().text());
  return tls ? *tls : nullptr;
}

// Port 0 lets the system pick a free port, so endpoints never compete for one. The socket's
// executor becomes the one the endpoint works on, so callers pass the executor of the coroutine
// that will use it.
Result<std::shared_ptr<QuicEndpoint>> loopback_endpoint(const asio::any_io_executor& ex) {
  udp::socket socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return QuicEndpoint::create(std::move(socket));
}

udp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

auto transport() { return std::make_shared<const QuicTransportConfig>(); }

// One GET through a new stream of `conn`.
awaitable<Result<HttpReply>> get(QuicConnection& conn, std::uint16_t http_port,
                                 const std::string& path) {
  // The stream is a local of this coroutine and is let go when it returns, so each GET costs
  // exactly one stream, which is what the relay's stream lines are counted against. Any failing
  // step ends the GET with its own error.
  auto opened = co_await conn.open_stream();
  if (!opened) co_return std::unexpected(opened.error());
  auto stream = co_await start_request(std::move(*opened), http_port);
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await http_exchange(**stream, "GET", path);
}

using QuicConnectionTest = QuicPeersTest;

// Three GETs run one after another on one connection. The bodies show that each stream got
// through, and the relay's log shows that they shared the connection: one open line for it, three
// stream lines on it, and no second connection.
TEST_F(QuicConnectionTest, StreamsReachTheHttpTargetAndShareOneConnection) {
  auto tls = tls_for(peers_->ca_pem());
  // The coroutine reaches its captures through this closure, so the closure is a named local that
  // lives until run_quic returns; calling a temporary lambda would leave the references dangling.
  auto body = [&]() -> awaitable<Result<std::vector<std::string>>> {
    auto endpoint = loopback_endpoint(co_await asio::this_coro::executor);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto c = co_await QuicConnection::connect(*endpoint, loopback(peers_->relay_port),
                                              QuicPeers::kServerName, tls, transport());
    if (!c) co_return std::unexpected(c.error());
    // The TLS context is new and holds no resumption state, so this has to be a full handshake.
    // EXPECT is used inside coroutines because ASSERT leaves with a plain return, which a
    // coroutine may not contain.
    EXPECT_FALSE(c->zero_rtt);
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
      auto reply = co_await get(*c->connection, peers_->http_port, "/hello");
      if (!reply) co_return std::unexpected(reply.error());
      bodies.emplace_back(reply->body.begin(), reply->body.end());
    }
    co_return bodies;
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  // There are two layers to check: the outer result is empty when the run timed out, the inner one
  // carries the coroutine's own error.
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().chain_text();
  EXPECT_EQ(*result, std::vector<std::string>(3, "hello from loopback\n"));
  EXPECT_TRUE(drained) << "the endpoint or a connection outlived its last user";
  EXPECT_EQ(peers_->relay.count("conn 1 open"), 1u);
  EXPECT_EQ(peers_->relay.count("stream conn=1 cmd=1"), 3u);
  EXPECT_EQ(peers_->relay.count("conn 2 open"), 0u);
}

// Connects to `port` and runs one GET on a new stream; also says whether 0-RTT was taken.
struct GetResult {
  bool zero_rtt = false;
  HttpReply reply;
};

// The arguments are taken by value so that the coroutine frame owns them across its suspensions.
// The connection is a local too, so every call makes a new one and lets it go at the end.
awaitable<Result<GetResult>> connect_and_get(std::shared_ptr<QuicEndpoint> endpoint,
                                             std::uint16_t port, std::string server_name,
                                             std::shared_ptr<QuicTlsContext> tls,
                                             std::uint16_t http_port, std::string path) {
  auto c = co_await QuicConnection::connect(endpoint, loopback(port), std::move(server_name), tls,
                                            transport());
  if (!c) co_return std::unexpected(c.error());
  auto reply = co_await get(*c->connection, http_port, path);
  if (!reply) co_return std::unexpected(reply.error());
  GetResult out;
  // This tells that the client started with 0-RTT, not that the relay accepted it: the test with a
  // restarted relay sees true here while the relay logs used0rtt=false.
  out.zero_rtt = c->zero_rtt;
  out.reply = std::move(*reply);
  co_return out;
}

// Both rounds share one TLS context, which carries the ticket from the first connection to the
// second. The first therefore reports no 0-RTT and the second does, yet the relay must have seen
// no stream bytes in early data on either.
TEST_F(QuicConnectionTest, SecondConnectionTakesZeroRttButSendsNoEarlyStreamData) {
  auto tls = tls_for(peers_->ca_pem());
  auto body = [&]() -> awaitable<Result<std::vector<GetResult>>> {
    auto endpoint = loopback_endpoint(co_await asio::this_coro::executor);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    std::vector<GetResult> out;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await connect_and_get(*endpoint, peers_->relay_port, QuicPeers::kServerName, tls,
                                        peers_->http_port, "/hello");
      if (!r) co_return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    co_return out;
  };
  auto result = run_quic(body(), 2);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  ASSERT_EQ(result->value().size(), 2u);
  EXPECT_FALSE(result->value()[0].zero_rtt);
  EXPECT_TRUE(result->value()[1].zero_rtt) << "no resumption ticket was kept";
  EXPECT_EQ(std::string(result->value()[1].reply.body.begin(), result->value()[1].reply.body.end()),
            "hello from loopback\n");
  // The relay is a separate process and may write its handshake line after the reply has already
  // arrived, so the test waits for the line before it counts the exact form.
  ASSERT_TRUE(peers_->relay.wait_count("conn 2 handshake", 1));
  EXPECT_EQ(peers_->relay.count("conn 2 handshake used0rtt=true"), 1u);
  // The request header with the credential came in 1-RTT packets only.
  EXPECT_EQ(peers_->relay.count("stream conn=2 cmd=1 target=127.0.0.1:" +
                                std::to_string(peers_->http_port) + " early_stream_bytes=0"),
            1u);
  // One line for each of the two connections' streams.
  EXPECT_EQ(peers_->relay.count("early_stream_bytes=0"), 2u);
}

TEST_F(QuicConnectionTest, ZeroRttRefusedByARestartedRelayStillServesTheStream) {
  // The restarted relay has new ticket keys and a new certificate, so the check is off here.
  auto tls = tls_for(peers_->ca_pem(), true);
  // Kept because the second relay has to listen on the same port: the lambda below runs once
  // against each of them and has to reach both at one address.
  const std::uint16_t port = peers_->relay_port;
  auto first = [&]() -> awaitable<Result<GetResult>> {
    auto endpoint = loopback_endpoint(co_await asio::this_coro::executor);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    co_return co_await connect_and_get(*endpoint, port, QuicPeers::kServerName, tls,
                                       peers_->http_port, "/hello");
  };
  auto r1 = run_quic(first());
  ASSERT_TRUE(r1 && *r1) << (r1 ? r1->error().chain_text() : "timed out");
  // Without a stored ticket the second run would be a plain full handshake, and the refusal would
  // never be exercised.
  ASSERT_TRUE(tls->resumption()) << "no ticket from the first relay";

  // The old relay has to give up its UDP port before the new one can bind it. Only the relay
  // process is stopped; the second run still asks for the HTTP target of the first set of peers.
  peers_->relay_process.stop();
  // Declared before the peers that use it, so the directory is destroyed after them.
  TempDir dir2;
  QuicPeers restarted(dir2.path().string(), port);
  ASSERT_TRUE(restarted.ready());
  auto r2 = run_quic(first());
  ASSERT_TRUE(r2 && *r2) << (r2 ? r2->error().chain_text() : "timed out");
  // The client did try 0-RTT with the old ticket. The relay's own line below shows the refusal,
  // and the body shows that the request was still served.
  EXPECT_TRUE(r2->value().zero_rtt);
  EXPECT_EQ(std::string(r2->value().reply.body.begin(), r2->value().reply.body.end()),
            "hello from loopback\n");
  ASSERT_TRUE(restarted.relay.wait_count("conn 1 handshake", 1));
  // The new relay process numbers its connections from 1 again.
  EXPECT_EQ(restarted.relay.count("conn 1 handshake used0rtt=false"), 1u);
}

// One row of the certificate table. The issuer and the name vary separately, so each failing row
// has a single cause; `name` becomes the suffix of the test's name.
struct CertCase {
  const char* name;
  bool relay_roots;  // the relay's own CA, or the system bundle
  const char* server_name;
  bool skip_verify;
  bool connects;
};

class QuicCertificateTest : public QuicConnectionTest,
                            public ::testing::WithParamInterface<CertCase> {};

TEST_P(QuicCertificateTest, ChecksTheServerCertificateUnlessTold) {
  const auto& c = GetParam();
  std::string roots = peers_->ca_pem();
  // The system bundle is a well-formed set of anchors that lacks the relay's CA, so loading it
  // succeeds and the failure comes from the handshake, where the case wants it.
  if (!c.relay_roots) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream text;
    text << in.rdbuf();
    roots = text.str();
  }
  auto tls = tls_for(roots, c.skip_verify);
  auto body = [&]() -> awaitable<Result<GetResult>> {
    auto endpoint = loopback_endpoint(co_await asio::this_coro::executor);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    co_return co_await connect_and_get(*endpoint, peers_->relay_port, c.server_name, tls,
                                       peers_->http_port, "/hello");
  };
  auto result = run_quic(body());
  ASSERT_TRUE(result);
  if (c.connects) {
    ASSERT_TRUE(*result) << result->error().chain_text();
    EXPECT_EQ(peers_->relay.count("stream conn=1 cmd=1"), 1u);
  } else {
    // The refusal has to name the certificate check, not some other failure, and has to come
    // before any request: a stream line in the relay's log would mean that the credential had been
    // sent to an unchecked server.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), ErrorKind::Other);
    EXPECT_NE(result->error().text().find("certificate verify failed"), std::string::npos)
        << result->error().text();
    EXPECT_EQ(peers_->relay.count("stream conn="), 0u);
  }
}

// The first row passes both checks. The second breaks only the issuer and the third only the name,
// and both must fail. The last two repeat those faults with the check off and must connect.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicCertificateTest,
    ::testing::Values(CertCase{"TrustedName", true, QuicPeers::kServerName, false, true},
                      CertCase{"UnknownIssuer", false, QuicPeers::kServerName, false, false},
                      CertCase{"OtherName", true, "other.test", false, false},
                      CertCase{"UnknownIssuerSkipped", false, QuicPeers::kServerName, true, true},
                      CertCase{"OtherNameSkipped", true, "other.test", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicConnectionTest, ConnectionClosedByTheRelayFailsItsStreams) {
  auto tls = tls_for(peers_->ca_pem());
  auto body = [&]() -> awaitable<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto endpoint = loopback_endpoint(ex);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto c = co_await QuicConnection::connect(*endpoint, loopback(peers_->relay_port),
                                              QuicPeers::kServerName, tls, transport());
    if (!c) co_return std::unexpected(c.error());
    // A complete GET first shows that the connection worked, so the later failure can only come
    // from the close.
    auto reply = co_await get(*c->connection, peers_->http_port, "/hello");
    if (!reply) co_return std::unexpected(reply.error());
    peers_->close_relay_connections();
    asio::steady_timer tick(ex);
    // The close arrives as a packet some time later, so the state is polled for up to 500 × 10 ms
    // = 5 s. Waiting on a timer instead of sleeping leaves the single thread free to receive that
    // packet.
    for (int i = 0; i < 500 && !c->connection->is_closed(); ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_TRUE(c->connection->is_closed());
    // Opening a stream on a closed connection has to fail with the reason for the close, not with
    // a general error.
    auto stream = co_await c->connection->open_stream();
    if (stream) co_return std::string("a stream opened on a closed connection");
    co_return stream.error().text();
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  // The text carries both the code and the reason given by the relay, so it shows that the peer's
  // close frame reached the caller intact.
  EXPECT_EQ(**result, "quic connection closed by peer: application error 0x100: relay closing");
  EXPECT_TRUE(drained);
}

// The connection runs on worker 0, where its endpoint's socket was made; its streams are opened
// and used on worker 1. A stream whose read waits when the relay closes the connection ends at
// once, with the connection's error.
TEST_F(QuicConnectionTest, StreamsOfAnotherWorkerEndPromptlyWhenTheConnectionCloses) {
  auto tls = tls_for(peers_->ca_pem());
  tarvonic::testing::WorkerThreads workers(2);
  // The lambda itself is given to co_spawn, not the awaitable it returns, so Asio keeps the
  // closure alive while the coroutine runs. The future lets the test's own thread wait with a time
  // limit.
  auto connecting = asio::co_spawn(
      workers[0],
      [&]() -> awaitable<Result<QuicConnection::Connected>> {
        auto endpoint = loopback_endpoint(co_await asio::this_coro::executor);
        if (!endpoint) co_return std::unexpected(endpoint.error());
        co_return co_await QuicConnection::connect(*endpoint, loopback(peers_->relay_port),
                                                   QuicPeers::kServerName, tls, transport());
      },
      asio::use_future);
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  auto connected = connecting.get();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  auto conn = connected->connection;

  // Set on worker 1 and polled by the test's thread, hence atomic.
  std::atomic<bool> reading{false};
  auto using_streams = asio::co_spawn(
      workers[1],
      [&]() -> awaitable<Result<std::string>> {
        // A whole GET from worker 1 shows first that a stream works across workers; its body is
        // joined to the later error, so one comparison checks both.
        auto reply = co_await get(*conn, peers_->http_port, "/hello");
        if (!reply) co_return std::unexpected(reply.error());
        auto opened = co_await conn->open_stream();
        if (!opened) co_return std::unexpected(opened.error());
        // The target waits for a request that never comes, so the read waits.
        auto stream = co_await start_request(std::move(*opened), peers_->http_port);
        if (!stream) co_return std::unexpected(stream.error());
        // Set just before the read and after the request went through, so once it is seen the
        // second stream exists and only the read is left.
        reading = true;
        std::array<std::uint8_t, 512> buf{};
        auto n = co_await (*stream)->read(buf);
        if (n) co_return std::string("read ") + std::to_string(*n) + " bytes";
        co_return std::string(reply->body.begin(), reply->body.end()) + n.error().text();
      },
      asio::use_future);
  // Waits up to 3000 × 10 ms = 30 s for both requests to get through.
  for (int i = 0; i < 3000 && !reading; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reading.load());
  // Still running after 300 ms means that the read really is waiting. Had it already ended, the
  // close below would prove nothing.
  EXPECT_EQ(using_streams.wait_for(300ms), std::future_status::timeout);
  peers_->close_relay_connections();
  // The bound makes "promptly" a checked claim: the close has to travel from the relay to worker 0
  // and on to the reader on worker 1 within 5 s.
  ASSERT_EQ(using_streams.wait_for(5s), std::future_status::ready);
  auto ended = using_streams.get();
  ASSERT_TRUE(ended) << ended.error().chain_text();
  EXPECT_EQ(*ended,
            "hello from loopback\nquic connection closed by peer: application error 0x100: relay "
            "closing");
  EXPECT_TRUE(conn->is_closed());
  conn.reset();
}

TEST_F(QuicConnectionTest, LossAndReorderingDoNotCorruptTransfers) {
  // The client connects to the forwarder's port and not to the relay's, so the traffic of both
  // directions passes through it.
  LossyForwarder lossy(peers_->relay_port, 0.05, 0.10, 20240601);
  auto tls = tls_for(peers_->ca_pem());
  // 3 << 20 is 3 × 1,048,576 = 3,145,728 bytes, enough to spread each transfer over thousands of
  // packets.
  const auto upload = random_bytes(3 << 20, 7);
  constexpr std::size_t kDownload = 3 << 20;
  struct Sums {
    std::string upload_echo;
    std::string download_header;
    std::string download_body;
  };
  auto body = [&]() -> awaitable<Result<Sums>> {
    auto endpoint = loopback_endpoint(co_await asio::this_coro::executor);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto c = co_await QuicConnection::connect(*endpoint, loopback(lossy.port()),
                                              QuicPeers::kServerName, tls, transport());
    if (!c) co_return std::unexpected(c.error());
    Sums sums;
    auto opened = co_await c->connection->open_stream();
    if (!opened) co_return std::unexpected(opened.error());
    auto up = co_await start_request(std::move(*opened), peers_->http_port);
    if (!up) co_return std::unexpected(up.error());
    // The target answers with the digest of the body it received, so a match with the local digest
    // shows that the upload arrived whole and in order.
    auto echo = co_await http_exchange(**up, "POST", "/sha256", upload);
    if (!echo) co_return std::unexpected(echo.error());
    sums.upload_echo.assign(echo->body.begin(), echo->body.end());
    auto down = co_await get(*c->connection, peers_->http_port,
                             "/bytes?n=" + std::to_string(kDownload) + "&seed=11");
    if (!down) co_return std::unexpected(down.error());
    // The length is checked first, so a cut-off download is reported as such and not as a digest
    // mismatch.
    if (down->body.size() != kDownload) {
      co_return fail(ErrorKind::Other, "short download: " + std::to_string(down->body.size()));
    }
    sums.download_header = down->header("X-Sha256");
    sums.download_body = sha256_hex(down->body);
    co_return sums;
  };
  bool drained = false;
  auto result = run_quic(body(), 4, 120s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  EXPECT_EQ(result->value().upload_echo, sha256_hex(upload));
  // Tells a missing header apart from a body that differs.
  EXPECT_FALSE(result->value().download_header.empty());
  EXPECT_EQ(result->value().download_body, result->value().download_header);
  // Without these the transfers could pass over a path that happened to lose and reorder nothing.
  EXPECT_GT(lossy.dropped(), 0);
  EXPECT_GT(lossy.reordered(), 0);
  EXPECT_TRUE(drained);
}

}  // namespace
}  // namespace tarvonic::outbound::quic
