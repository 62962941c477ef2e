// The trojanx outbound over QUIC against the quic-go relay: sessions to a loopback HTTP target,
// connection sharing up to the stream limit, retiring a connection the relay closed, datagrams
// to a loopback echo, the endpoint's interface binding, relay addresses, and its log lines.

#include "outbound/quic/quic_connector.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/dialer/dial_options.hpp"
#include "context/context.hpp"
#include "dispatcher_test_support.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "outbound/quic/quic_endpoint.hpp"
#include "outbound/remote_server_addr.hpp"
#include "quic_test_support.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::quic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace tarvonic::testing::quic;

SocketAddr loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Every connector is built from a new config and new settings, so connectors within one test have
// no configuration object in common. They are created inside the test's coroutine, so that they
// are released before the run is judged to have drained.
class QuicConnectorTest : public QuicPeersTest {
 protected:
  // The default address is the relay itself; a test can pass another to try name lookup or a
  // silent peer. The TLS server name stays kServerName in either case, so the certificate can
  // match even if the relay is reached as "mixed.test".
  std::shared_ptr<QuicConnector> connector(std::uint32_t limit = 16,
                                           std::optional<Address> server = std::nullopt) {
    auto config = std::make_shared<QuicClientConfig>();
    config->roots_pem = peers_->ca_pem();
    Address relay = server ? *server : Address(loopback(peers_->relay_port));
    trojanx::TrojanxSettings settings;
    settings.password = QuicPeers::kPassword;
    settings.router_name = "smart_1";
    settings.remote = std::make_shared<RemoteServerAddr>(relay, std::nullopt);
    return std::make_shared<QuicConnector>(QuicPeers::kServerName, relay, std::move(config), limit,
                                           std::move(settings));
  }

  Session http_session() const {
    return Session::new_tcp(loopback(40000), Address("localhost", peers_->http_port), "TUN");
  }
};

// One GET through a new session of `c`.
awaitable<Result<std::string>> get_hello(QuicConnector& c, std::shared_ptr<Context> context,
                                         const Session& session, const DialOptions& dial) {
  // The connector, session and dial options are taken by reference and have to outlive the call.
  // The stream ends with this coroutine, so sessions awaited one after another do not overlap.
  auto stream = co_await c.connect_stream(context, session, dial);
  if (!stream) co_return std::unexpected(stream.error());
  auto reply = co_await http_exchange(**stream, "GET", "/hello");
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::string(reply->body.begin(), reply->body.end());
}

// streams_per_connection holds the expected stream count of each connection in the order opened.
// Its length is thus the expected number of connections, and its entries add up to `sessions`.
struct LimitCase {
  const char* name;
  std::uint32_t limit;
  int sessions;
  std::vector<std::size_t> streams_per_connection;
};

class QuicStreamLimitTest : public QuicConnectorTest,
                            public ::testing::WithParamInterface<LimitCase> {};

// The sessions run one after another, so at no time are many streams open together. That a new
// connection is still made at the limit shows that the limit counts all the streams a connection
// has ever opened, not those open now.
TEST_P(QuicStreamLimitTest, SessionsShareAConnectionUpToTheLimit) {
  const auto& c = GetParam();
  auto context = std::make_shared<Context>();
  DialOptions dial;
  const Session session = http_session();
  auto body = [&]() -> awaitable<Result<int>> {
    auto quic = connector(c.limit);
    for (int i = 0; i < c.sessions; ++i) {
      auto hello = co_await get_hello(*quic, context, session, dial);
      if (!hello) co_return std::unexpected(hello.error());
      if (*hello != "hello from loopback\n") co_return fail(ErrorKind::Other, "bad body");
    }
    co_return c.sessions;
  };
  bool drained = false;
  auto result = run_quic(body(), 2, 60s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  // Nothing of the outbound outlives it: the runtime runs out of work.
  EXPECT_TRUE(drained);
  // The relay numbers connections from 1, so entry 0 is compared with the lines of "conn=1".
  for (std::size_t conn = 0; conn < c.streams_per_connection.size(); ++conn) {
    EXPECT_EQ(peers_->relay.count("stream conn=" + std::to_string(conn + 1) + " cmd=1"),
              c.streams_per_connection[conn])
        << "connection " << conn + 1;
  }
  EXPECT_EQ(peers_->relay.count(" open "), c.streams_per_connection.size());
  // Handshake lines can lag behind the replies, so they are waited for before the ALPN count is
  // read.
  ASSERT_TRUE(peers_->relay.wait_count(" handshake ", c.streams_per_connection.size()));
  EXPECT_EQ(peers_->relay.count(" alpn=h3"), c.streams_per_connection.size());
}

// With limit 16, sessions 1 to 16 use the first connection and the 17th opens another, giving 16
// and 1. Limit 0 gives every session its own connection. With limit 2, five sessions fall into 2,
// 2 and 1.
INSTANTIATE_TEST_SUITE_P(Cases, QuicStreamLimitTest,
                         ::testing::Values(LimitCase{"DefaultLimit", 16, 17, {16, 1}},
                                           LimitCase{"LimitZero", 0, 3, {1, 1, 1}},
                                           LimitCase{"LimitTwo", 2, 5, {2, 2, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Retiring happens lazily, in the call that next looks for a connection, and removal one call
// later still. The test pins both steps, as code that reads the states will see a full connection
// that is not yet retired and a retired one that is still listed.
TEST_F(QuicConnectorTest, TheCallAtTheLimitRetiresAndTheNextRemoves) {
  auto context = std::make_shared<Context>();
  DialOptions dial;
  const Session session = http_session();
  using States = std::vector<QuicConnector::ConnectionState>;
  auto body = [&]() -> awaitable<Result<std::vector<States>>> {
    auto quic = connector(16);
    std::vector<States> seen;
    for (int i = 1; i <= 18; ++i) {
      auto hello = co_await get_hello(*quic, context, session, dial);
      if (!hello) co_return std::unexpected(hello.error());
      // Three snapshots are kept, after sessions 16, 17 and 18, so seen[0] belongs to the 16th.
      if (i >= 16) seen.push_back(co_await quic->connection_states());
    }
    co_return seen;
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 60s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  EXPECT_TRUE(drained);
  const auto& seen = result->value();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[0].size(), 1u);  // after the 16th session
  // The limit is reached, but nothing has asked for another stream yet, so the flag is still
  // unset.
  EXPECT_EQ(seen[0][0].opened_streams, 16u);
  EXPECT_FALSE(seen[0][0].retired);
  ASSERT_EQ(seen[1].size(), 2u);  // the 17th found the first at the limit
  EXPECT_TRUE(seen[1][0].retired);
  EXPECT_EQ(seen[1][1].opened_streams, 1u);
  ASSERT_EQ(seen[2].size(), 1u);  // the 18th removed it
  // Only the second connection is left, with the streams of sessions 17 and 18.
  EXPECT_EQ(seen[2][0].opened_streams, 2u);
}

TEST_F(QuicConnectorTest, AConnectionTheRelayClosedIsRetiredAndANewOneServes) {
  auto context = std::make_shared<Context>();
  DialOptions dial;
  const Session session = http_session();
  auto body = [&]() -> awaitable<Result<std::vector<QuicConnector::ConnectionState>>> {
    auto quic = connector(16);
    auto first = co_await get_hello(*quic, context, session, dial);
    if (!first) co_return std::unexpected(first.error());
    peers_->close_relay_connections();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Polls for up to 500 × 10 ms = 5 s until the connector has seen the close. Without the wait,
    // the next session could still pick the old connection.
    for (int i = 0; i < 500; ++i) {
      auto states = co_await quic->connection_states();
      if (!states.empty() && states[0].closed) break;
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto second = co_await get_hello(*quic, context, session, dial);
    if (!second) co_return std::unexpected(second.error());
    co_return co_await quic->connection_states();
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  EXPECT_TRUE(drained);
  const auto& states = result->value();
  // The first connection had opened 1 of its 16 streams, so it was retired because of the close
  // and not the limit. It is still listed, since the call that retires a connection leaves it in
  // place.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[0].retired);
  EXPECT_TRUE(states[0].closed);
  EXPECT_FALSE(states[1].retired);
  EXPECT_EQ(peers_->relay.count("stream conn=2 cmd=1"), 1u);
}

// Sends back every datagram it gets, until its socket closes.
awaitable<void> udp_echo(std::shared_ptr<udp::socket> socket) {
  // The buffer is larger than any UDP payload, so no datagram is cut. The shared pointer is a
  // parameter held in the coroutine frame, which keeps the socket alive while this runs detached.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    // as_tuple turns the error into a value, so closing the socket ends the loop quietly and
    // throws nothing out of the detached coroutine.
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The send is awaited before the next receive, because both use the same buffer.
    co_await socket->async_send_to(asio::buffer(buf.data(), n), from,
                                   asio::as_tuple(asio::use_awaitable));
  }
}

TEST_F(QuicConnectorTest, DatagramsReachALoopbackEchoOverAStream) {
  auto context = std::make_shared<Context>();
  DialOptions dial;
  // One byte is the smallest non-empty datagram, while 30000 bytes is far more than one QUIC
  // packet holds, so the far end has to put the datagram together again with its boundaries kept.
  const std::vector<std::vector<std::uint8_t>> payloads = {
      random_bytes(1, 1), random_bytes(1200, 2), random_bytes(30000, 3)};
  auto body = [&]() -> awaitable<Result<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto echo =
        std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Address echo_addr(loopback(echo->local_endpoint().port()));
    asio::co_spawn(ex, udp_echo(echo), asio::detached);
    // Closes the echo socket on every way out of the body, early error returns included. Otherwise
    // the detached echo would wait for ever and the run would never drain.
    struct CloseEcho {
      std::shared_ptr<udp::socket> socket;
      ~CloseEcho() { socket->close(); }
    } close_echo{echo};
    const Session session = Session::new_udp(loopback(40001), echo_addr, "TUN");
    auto quic = connector();
    auto datagram = co_await quic->connect_datagram(context, session, dial);
    if (!datagram) co_return std::unexpected(datagram.error());
    // split consumes the datagram object, hence the move; from here on only the two halves are
    // used.
    auto halves = std::move(**datagram).split();
    std::vector<std::uint8_t> buf(65536);
    for (const auto& p : payloads) {
      auto sent = co_await halves.send->send_to(p, echo_addr);
      if (!sent) co_return std::unexpected(sent.error());
      auto got = co_await halves.recv->recv_from(buf);
      if (!got) co_return std::unexpected(got.error());
      // The reply has to name the echo's address as its source, which shows that the relay passes
      // the sender back along with the payload.
      if (got->second != echo_addr) co_return fail(ErrorKind::Other, "source");
      // The lengths are compared first, so std::equal looks only at bytes that were received in
      // this round.
      if (got->first != p.size() || !std::equal(p.begin(), p.end(), buf.begin())) {
        co_return fail(ErrorKind::Other, "payload differs");
      }
    }
    co_return static_cast<int>(payloads.size());
  };
  // One thread: the echo socket is closed from the body.
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  EXPECT_TRUE(drained);
  // All three payloads travelled on a single stream, opened with command 3, where the TCP sessions
  // log command 1.
  EXPECT_EQ(peers_->relay.count("stream conn=1 cmd=3"), 1u);
}

TEST_F(QuicConnectorTest, TheEndpointSocketIsBoundToTheConfiguredInterface) {
  auto context = std::make_shared<Context>();
  const Session session = http_session();
  DialOptions wrong;
  wrong.bind_interface = std::make_shared<net::InterfaceName>("nosuchif0");
  DialOptions lo;
  lo.bind_interface = std::make_shared<net::InterfaceName>("lo");
  struct Seen {
    int bound_index = 0;
    bool v4 = false;
    std::uint16_t first_port = 0;
    std::uint16_t second_port = 0;
  };
  auto body = [&]() -> awaitable<Result<Seen>> {
    // Limit 0 makes every session open its own connection, so the third one below says something
    // about the endpoint and not about connection reuse.
    auto quic = connector(0);
    // The interface does not exist, so the endpoint cannot be made. Nothing of the attempt may be
    // kept, or the next session would inherit it and not bind to "lo".
    auto failed = co_await get_hello(*quic, context, session, wrong);
    if (failed) co_return fail(ErrorKind::Other, "bound to an interface that does not exist");
    if (quic->endpoint()) co_return fail(ErrorKind::Other, "a failed endpoint was kept");
    auto hello = co_await get_hello(*quic, context, session, lo);
    if (!hello) co_return std::unexpected(hello.error());
    Seen seen;
    auto endpoint = quic->endpoint();
    // getsockopt takes the buffer size through `len` and writes the used size back. bound_index
    // starts at 0, which is no interface's index, so a failed call cannot pass for a bound socket.
    socklen_t len = sizeof seen.bound_index;
    ::getsockopt(endpoint->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &seen.bound_index, &len);
    seen.v4 = endpoint->local_endpoint().address().is_v4();
    seen.first_port = endpoint->local_endpoint().port();
    // A second connection (limit 0) shares the endpoint, whatever the dial options say now.
    hello = co_await get_hello(*quic, context, session, wrong);
    if (!hello) co_return std::unexpected(hello.error());
    seen.second_port = quic->endpoint()->local_endpoint().port();
    co_return seen;
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  EXPECT_EQ(result->value().bound_index, static_cast<int>(::if_nametoindex("lo")));
  EXPECT_TRUE(result->value().v4);
  // The same local port for both connections shows that the second session used the socket already
  // there and made no new one.
  EXPECT_EQ(result->value().first_port, result->value().second_port);
  EXPECT_EQ(peers_->relay.count(" open "), 2u);
  EXPECT_TRUE(drained);
}

TEST_F(QuicConnectorTest, RelayNamesResolveToTheirFirstIpv4AddressOnly) {
  const std::uint16_t port = peers_->relay_port;
  dns::HostLookup lookup = [port](const std::string& host_port) -> Result<std::vector<SocketAddr>> {
    // The lookup is given host and port together; cutting at the last colon turns "mixed.test:443"
    // into "mixed.test".
    auto host = host_port.substr(0, host_port.rfind(':'));
    if (host == "v6only.test")
      return std::vector<SocketAddr>{{asio::ip::make_address("::1"), port}};
    // The IPv6 address comes first on purpose: a connector that simply took the first entry would
    // fail here, while one that looks for the first IPv4 address gets through.
    if (host == "mixed.test") {
      return std::vector<SocketAddr>{{asio::ip::make_address("::1"), port}, loopback(port)};
    }
    return fail(ErrorKind::NotFound, "no such host");
  };
  auto context = std::make_shared<Context>(lookup);
  DialOptions dial;
  const Session session = http_session();
  struct Outcome {
    Result<std::string> v6only, mixed, missing;
    bool v6only_endpoint = false;
  };
  // Two of the three sessions are meant to fail, so the outcomes are returned side by side and no
  // error ends the body early.
  auto body = [&]() -> awaitable<Outcome> {
    auto v6only = connector(16, Address("v6only.test", port));
    auto mixed = connector(16, Address("mixed.test", port));
    auto missing = connector(16, Address("missing.test", port));
    auto a = co_await get_hello(*v6only, context, session, dial);
    auto b = co_await get_hello(*mixed, context, session, dial);
    auto c = co_await get_hello(*missing, context, session, dial);
    // The endpoint has to be looked at here, while the connector still exists.
    Outcome out{std::move(a), std::move(b), std::move(c), v6only->endpoint() != nullptr};
    co_return out;
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  ASSERT_TRUE(result);
  EXPECT_TRUE(drained);
  EXPECT_FALSE(result->v6only);
  EXPECT_FALSE(result->v6only_endpoint) << "no endpoint is made for a relay it cannot reach";
  ASSERT_TRUE(result->mixed) << result->mixed.error().chain_text();
  EXPECT_EQ(*result->mixed, "hello from loopback\n");
  EXPECT_FALSE(result->missing);
}

// Runs at the "trace" level, so that the password check covers the most detailed lines as well.
TEST_F(QuicConnectorTest, LogLinesNameTheStepsAndNeverThePassword) {
  const Session session = http_session();
  // The log pipeline is installed in a child process, which keeps it out of the other tests.
  // Failures recorded there do not reach the parent's test result, so they travel as the exit
  // code: 2 when the pipeline cannot be set up, 1 when an expectation failed, 0 otherwise.
  auto child = tarvonic::testing::run_in_child([&] {
    auto writer = std::make_shared<tarvonic::testing::CaptureWriter>();
    auto filter = tracing::Filter::parse("trace");
    if (!filter || !tracing::install(*filter, writer)) return 2;
    auto context = std::make_shared<Context>();
    DialOptions dial;
    auto body = [&]() -> awaitable<Result<int>> {
      // The two connectors yield different lines. `quic` puts both sessions on one connection,
      // while `fresh`, with limit 0, makes two connections, the second of which can resume from
      // the first.
      auto quic = connector();
      auto fresh = connector(0);
      for (int i = 0; i < 2; ++i) {
        // A new connection each time: the second resumes with 0-RTT.
        auto hello = co_await get_hello(*fresh, context, session, dial);
        if (!hello) co_return std::unexpected(hello.error());
        hello = co_await get_hello(*quic, context, session, dial);
        if (!hello) co_return std::unexpected(hello.error());
      }
      co_return 0;
    };
    auto result = run_quic(body(), 1, 30s);
    EXPECT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
    auto has = [&](const std::string& text) {
      for (const auto& line : writer->lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("[QUIC] create quic endpoint succeeded, bind local_addr: 0.0.0.0:"));
    EXPECT_TRUE(has("[QUIC] open connection without 0-RTT"));
    EXPECT_TRUE(has("[QUIC] open 0-RTT connection succeeded"));
    EXPECT_TRUE(has("[QUIC] open quic stream on connection with rtt: "));
    // Comes from the second session of `quic`; the connections of `fresh` carry one stream each
    // and never reach 2.
    EXPECT_TRUE(has("ms, total_accepted: 2"));
    EXPECT_TRUE(has("trojanx send request header with cmd(1)"));
    EXPECT_FALSE(has(QuicPeers::kPassword)) << "the password reached a log line";
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

TEST_F(QuicConnectorTest, ConcurrentSessionsOnManyThreadsAllArrive) {
  auto context = std::make_shared<Context>();
  DialOptions dial;
  const Session session = http_session();
  constexpr int kSessions = 24;
  auto body = [&]() -> awaitable<Result<int>> {
    // With at most 5 streams each, 24 sessions need at least 5 connections; the exact number
    // depends on timing, so it is not checked.
    auto quic = connector(5);
    auto ex = co_await asio::this_coro::executor;
    // The sessions run on several threads at once, so both counters are atomic.
    std::atomic<int> done{0};
    std::atomic<int> good{0};
    auto one = [&]() -> awaitable<void> {
      auto hello = co_await get_hello(*quic, context, session, dial);
      // `good` is raised before `done`, so once `done` reads 24 the value of `good` is final.
      if (hello && *hello == "hello from loopback\n") ++good;
      ++done;
    };
    for (int i = 0; i < kSessions; ++i) asio::co_spawn(ex, one, asio::detached);
    asio::steady_timer tick(ex);
    // The detached sessions use the connector and counters of this frame by reference, so the body
    // stays here until all have finished, for up to 3000 × 10 ms = 30 s.
    for (int i = 0; i < 3000 && done < kSessions; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return good.load();
  };
  bool drained = false;
  auto result = run_quic(body(), 4, 60s, &drained);
  ASSERT_TRUE(result && *result) << (result ? result->error().chain_text() : "timed out");
  EXPECT_EQ(**result, kSessions);
  EXPECT_TRUE(drained);
  EXPECT_EQ(peers_->relay.count("stream conn="), static_cast<std::size_t>(kSessions));
  // No connection served more than the limit.
  for (int conn = 1; conn <= kSessions; ++conn) {
    // There cannot be more connections than sessions, so numbers 1 to 24 cover them all. A number
    // that was never used counts 0 and passes.
    EXPECT_LE(peers_->relay.count("stream conn=" + std::to_string(conn) + " cmd=1"), 5u);
  }
}

// A UDP socket on loopback that takes every datagram and answers none.
struct SilentRelay {
  // The context is never run: a bound socket is enough for the system to accept the datagrams, so
  // the client hears neither an answer nor a port-unreachable error. `io` comes first because the
  // socket is built from it.
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return socket.local_endpoint().port(); }
};

TEST_F(QuicConnectorTest, ACancelledConnectReturnsAtOnceAndLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  SilentRelay silent;
  auto context = std::make_shared<Context>();
  DialOptions dial;
  auto body = [&]() -> awaitable<Result<bool>> {
    auto quic = connector(16, Address(loopback(silent.port())));
    asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
    // An awaitable does nothing until it is awaited, so the connect starts only in the combined
    // wait below.
    auto connecting = quic->connect(context, dial);
    auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    // The operator runs both and, once one has finished, cancels the other and waits for it to
    // end. Index 1 is the timer, so the body returns true if the connect was still under way at
    // 300 ms and was cancelled.
    auto which = co_await (std::move(connecting) || std::move(waiting));
    co_return which.index() == 1;
  };
  bool drained = false;
  auto start = std::chrono::steady_clock::now();
  auto result = run_quic(body(), 2, 30s, &drained);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result) << "the connect finished before the limit";
  // A handshake or socket left running after the cancel would keep the run from draining.
  EXPECT_TRUE(drained);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Nothing cancels the connect here, so the connector's own handshake limit has to end it, and well
// before the 30 s allowed for the run. An empty outer result would mean that it did not.
TEST_F(QuicConnectorTest, ASilentRelayFailsTheHandshakeInBoundedTime) {
  SilentRelay silent;
  auto context = std::make_shared<Context>();
  DialOptions dial;
  auto body = [&]() -> awaitable<Result<ProxyStreamPtr>> {
    auto quic = connector(16, Address(loopback(silent.port())));
    co_return co_await quic->connect(context, dial);
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ErrorKind::Other);
  EXPECT_EQ(result->error().text(), "quic handshake timed out");
  EXPECT_TRUE(drained);
}

TEST_F(QuicConnectorTest, TheDispatcherRoutesASessionThroughTheQuicOutbound) {
  // An HTTP/1.0 request without keep-alive makes the target close after its answer, which lets the
  // relayed session come to an end by itself.
  const auto request =
      tarvonic::testing::tx::bytes_of("GET /hello HTTP/1.0\r\nHost: localhost\r\n\r\n");
  tarvonic::testing::TestCore tc(false);
  tarvonic::testing::tx::ScriptedStream inbound(request, 4096);
  // Like a client that waits for the whole answer before it hangs up.
  inbound.hold_until_shutdown = true;
  auto session = Session::new_tcp(loopback(1), Address("localhost", peers_->http_port), "SOCKS5");
  auto body = [&]() -> awaitable<Result<void>> {
    // The single MATCH rule sends every session to "relay". DIRECT is registered beside it, so the
    // outcome shows a choice between two outbounds.
    auto direct = std::make_shared<tarvonic::testing::LoopbackConnector>();
    auto d = tarvonic::testing::make_dispatcher(tc, {{"MATCH", "", "relay", {}}},
                                                {{"DIRECT", direct}, {"relay", connector()}});
    co_return co_await d->dispatch_tcp(session, inbound);
  };
  bool drained = false;
  auto done = run_quic(body(), 2, 30s, &drained);
  ASSERT_TRUE(done && *done) << (done ? done->error().chain_text() : "timed out");
  EXPECT_TRUE(drained);
  // The reply alone would not tell which way the session went, so the chosen outbound's name and,
  // further down, the relay's own stream line are checked too.
  EXPECT_EQ(session.outbound, "relay");
  const std::string reply(inbound.written.begin(), inbound.written.end());
  EXPECT_NE(reply.find("hello from loopback"), std::string::npos) << reply;
  EXPECT_EQ(peers_->relay.count("stream conn=1 cmd=1 target=127.0.0.1:" +
                                std::to_string(peers_->http_port)),
            1u);
}

}  // namespace
}  // namespace tarvonic::outbound::quic
