/*
 * Runs whole TCP flows through the dispatcher over loopback sockets and checks the bytes, counts,
 * errors and log lines. Data goes from a client socket through the accepted inbound stream into
 * dispatch_tcp, then through a connector to a small server coroutine of the test, and back. The
 * dispatch of a relayed flow returns when its relay ends, so it runs side by side with the
 * client's part: && waits for both, || takes the first to finish and cancels the other. The
 * dispatch fills in the session, so outbound and destination are checked after it returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <random>
#include <regex>

#include "dispatcher/dispatcher.hpp"
#include "dispatcher_test_support.hpp"
#include "statistic/mon_stream.hpp"

namespace tarvonic::dispatcher {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::as_bytes;
using testing::eventually;
using testing::in_log_child;
using testing::kAwait;
using testing::LogCapture;
using testing::loopback;
using testing::run_bounded;
using testing::TestCore;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kTarget = "tarvonic::dispatcher";

std::string random_bytes(std::size_t n) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 gen(12345);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Mixes in each byte before a multiplication that wraps modulo 2^64, so the order of the bytes
// matters as well as their values. Comparing two hashes keeps a failure message short where
// comparing the strings would print megabytes.
std::uint64_t fnv1a(std::string_view data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Echoes every byte of one connection as it arrives, then ends its own sending.
asio::awaitable<void> echo_one(tcp::acceptor& acceptor) {
  auto [ec, s] = co_await acceptor.async_accept(kAwait);
  if (ec) co_return;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    if (rec) break;
    // The whole piece is written before the next read, which keeps the order and lets a slow
    // reader hold the sender back.
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAwait);
    if (wec) co_return;
  }
  s.shutdown(tcp::socket::shutdown_send);
}

// Reads the whole request up to the client's end, then answers "got <n>" and closes.
asio::awaitable<void> answer_after_end(tcp::acceptor& acceptor) {
  auto [ec, s] = co_await acceptor.async_accept(kAwait);
  if (ec) co_return;
  std::string request;
  // With a growing buffer the read goes on until an error, here the client's end of stream. That
  // is why rec is not checked: n still counts the bytes that came before it.
  auto [rec, n] = co_await asio::async_read(s, asio::dynamic_buffer(request), kAwait);
  std::string reply = "got " + std::to_string(n);
  // The socket is destroyed when the coroutine returns, and that close is the end the client waits
  // for.
  co_await asio::async_write(s, asio::buffer(reply), kAwait);
}

// Both ends of one client connection. The client side is driven by the test, the inbound side is
// given to the dispatcher.
struct Flow {
  tcp::socket client;
  std::unique_ptr<testing::InboundStream> inbound;
  SocketAddr source;
};

// A client connected to a loopback listener of the test; the accepted end is the inbound.
asio::awaitable<Flow> accept_flow() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, loopback());
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  // Taken before the socket is moved into the stream, after which accepted no longer has an
  // endpoint to ask for.
  SocketAddr source = accepted.remote_endpoint();
  co_return Flow{std::move(client), std::make_unique<testing::InboundStream>(std::move(accepted)),
                 source};
}

std::vector<std::string> without_ms(std::vector<std::string> lines) {
  static const std::regex kMs(R"(costs \d+ms)");
  // The connect time differs from run to run, so "costs 12ms" becomes "costs <ms>ms" and whole
  // lines can be compared.
  for (auto& line : lines) line = std::regex_replace(line, kMs, "costs <ms>ms");
  return lines;
}

// Sends `data` and half-closes while reading everything the other side sends back.
asio::awaitable<std::string> exchange(tcp::socket& client, const std::string& data) {
  // Sending and receiving have to overlap. With megabytes of echoed data, sending everything first
  // would fill the socket buffers both ways and stall, since nobody would be reading the echo.
  auto send = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(client, asio::buffer(data), kAwait);
    client.shutdown(tcp::socket::shutdown_send);
  };
  auto receive = [&]() -> asio::awaitable<std::string> {
    std::string got;
    // Runs until the other side ends or the connection fails; what had arrived by then is returned
    // in both cases.
    co_await asio::async_read(client, asio::dynamic_buffer(got), kAwait);
    co_return got;
  };
  // The void result of send drops out of the combined result, leaving the received text. Both
  // lambdas live in this coroutine's frame, which stays until both are done.
  co_return co_await (send() && receive());
}

// A fake address of a name is mapped back, routed to DIRECT, connected to a loopback echo and
// relayed both ways; the log tells the name, the outbound and both counts.
TEST(DispatcherTcpTest, FakeAddressReachesLoopbackEchoBothWays) {
  in_log_child("trace", [](LogCapture& log) {
    TestCore tc(true);
    tc.resolver->answer("echo.test", {"127.0.0.1"});
    const auto fake = tc.fake_ip("echo.test");
    auto direct = std::make_shared<testing::LoopbackConnector>();
    auto reject = std::make_shared<testing::LoopbackConnector>();
    // The first rule matches the name only. A flow still carrying the fake address would fall
    // through to MATCH and REJECT, so reaching DIRECT shows that the mapping comes before the
    // routing.
    auto d = testing::make_dispatcher(
        tc, {{"DOMAIN", "echo.test", "DIRECT", {}}, {"MATCH", "", "REJECT", {}}},
        {{"DIRECT", direct}, {"REJECT", reject}});
    // 4 << 20 is 4,194,304 bytes, far more than one 16,384 byte read of the echo, so the relay has
    // to move many pieces each way.
    const std::string data = random_bytes(4 << 20);

    struct Outcome {
      Result<void> dispatched;
      std::string echoed;
      Session session;
    };
    auto out = run_bounded([&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor echo(ex, loopback());
      asio::co_spawn(ex, echo_one(echo), asio::detached);
      Flow flow = co_await accept_flow();
      // The fake address carries the echo's real port, which has to survive the mapping to the
      // name.
      Session session = Session::new_tcp(
          flow.source, Address(SocketAddr(fake, echo.local_endpoint().port())), "SOCKS5");
      // The echo ends only after the client's half-close has passed through the relay, so neither
      // side can finish without the other being run.
      auto [dispatched, echoed] =
          co_await (d->dispatch_tcp(session, *flow.inbound) && exchange(flow.client, data));
      co_return Outcome{std::move(dispatched), std::move(echoed), std::move(session)};
    }());

    ASSERT_TRUE(out.dispatched) << out.dispatched.error().text();
    EXPECT_EQ(out.echoed.size(), data.size());
    EXPECT_EQ(fnv1a(out.echoed), fnv1a(data));
    EXPECT_EQ(out.session.outbound, "DIRECT");
    EXPECT_EQ(direct->streams, 1);
    EXPECT_EQ(reject->streams, 0);
    // The echo returns what it gets, so both totals must equal the size sent, with nothing counted
    // twice.
    EXPECT_EQ(tc.core->totals->upload, data.size());
    EXPECT_EQ(tc.core->totals->download, data.size());

    const std::string src = to_string(out.session.source);
    const std::string dst = out.session.destination.to_string();
    // A search limited to position 0 works as a starts-with test. The port is left out because the
    // system picks it.
    EXPECT_EQ(dst.rfind("echo.test:", 0), 0u) << dst;
    // Compares the complete list, so an extra, missing or reordered line fails as well.
    EXPECT_EQ(without_ms(log.messages(kTarget)),
              (std::vector<std::string>{
                  "DEBUG connect remote costs <ms>ms, stream_id: " + out.session.id_text(),
                  "DEBUG established tcp tunnel " + src + " <-> " + dst + " with DIRECT",
                  "DEBUG tcp tunnel " + src + " <-> " + dst + " (DIRECT) closed, L2R " +
                      std::to_string(data.size()) + " bytes, R2L " + std::to_string(data.size()) +
                      " bytes",
              }));
  });
}

// The client half-closes after a request of 20,000 bytes: the request reaches the outbound
// whole, the outbound's end is passed on, and its reply still flows back.
TEST(DispatcherTcpTest, HalfCloseKeepsTheReplyFlowing) {
  in_log_child("debug", [](LogCapture& log) {
    TestCore tc(false);
    auto direct = std::make_shared<testing::LoopbackConnector>();
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "DIRECT", {}}}, {{"DIRECT", direct}});
    const std::string request = random_bytes(20000);

    auto [dispatched,
          reply] = run_bounded([&]() -> asio::awaitable<std::pair<Result<void>, std::string>> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor server(ex, loopback());
      // This server stays silent until it has seen the client's end. If the relay did not pass the
      // half-close on, no reply would come; if it closed both directions, the reply would be lost.
      asio::co_spawn(ex, answer_after_end(server), asio::detached);
      Flow flow = co_await accept_flow();
      Session session = Session::new_tcp(flow.source, Address(server.local_endpoint()), "SOCKS5");
      auto [r, got] =
          co_await (d->dispatch_tcp(session, *flow.inbound) && exchange(flow.client, request));
      co_return std::pair{std::move(r), std::move(got)};
    }());

    ASSERT_TRUE(dispatched) << dispatched.error().text();
    EXPECT_EQ(reply, "got 20000");
    auto lines = log.messages(kTarget);
    ASSERT_FALSE(lines.empty());
    // Up go the 20,000 request bytes; down comes "got 20000", which is 9 characters.
    EXPECT_NE(lines.back().find("closed, L2R 20000 bytes, R2L 9 bytes"), std::string::npos)
        << lines.back();
  });
}

// A stream outbound that never answers: with `honour_cancel` it gives up when cancelled,
// otherwise it only ends on its own after a while.
class StallingConnector final : public outbound::OutboundConnector {
 public:
  explicit StallingConnector(bool honour_cancel) : honour_cancel_(honour_cancel) {}
  // The flags are atomic because the test reads them while an abandoned attempt may still be
  // running.
  std::atomic<int> started{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};

  outbound::awaitable<Result<outbound::ProxyStreamPtr>> connect_stream(
      const std::shared_ptr<Context>&, const Session&, const outbound::DialOptions&) override {
    ++started;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Two seconds is far beyond the 100 ms bound set by the test, yet finite, so an attempt nobody
    // cancels still comes to an end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      // With honour_cancel_ one wait spans the full two seconds and a cancellation cuts it short.
      // Otherwise the time is split into slices of 20 ms, about 100 of them, with a look at the
      // cancellation state after each.
      timer.expires_at(
          honour_cancel_ ? end : std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      auto [ec] = co_await timer.async_wait(kAwait);
      // A cancellation that lands between two waits is only recorded in the state.
      auto state = co_await asio::this_coro::cancellation_state;
      // An aborted wait means the cancellation arrived during it; the recorded state covers one
      // that arrived outside a wait.
      if (ec == asio::error::operation_aborted ||
          state.cancelled() != asio::cancellation_type::none) {
        cancelled = true;
        if (honour_cancel_) break;
      }
    }
    finished = true;
    co_return fail(ErrorKind::Other, "gave up");
  }
  outbound::awaitable<Result<outbound::OutboundDatagramPtr>> connect_datagram(
      const std::shared_ptr<Context>&, const Session&, const outbound::DialOptions&) override {
    co_return fail(ErrorKind::Other, "unused");
  }

 private:
  bool honour_cancel_;
};

// A connect that does not finish within the bound fails with "timed out" and is abandoned;
// the dispatch does not wait for an outbound that ignores the cancellation.
TEST(DispatcherTcpTest, ConnectBoundedAndAbandoned) {
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "honours cancellation" : "ignores cancellation");
    TestCore tc(false);
    auto stall = std::make_shared<StallingConnector>(honour);
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "SLOW", {}}}, {{"SLOW", stall}});
    // Short against the connector's two seconds, so the bound is what ends the connect in both
    // rounds.
    d->set_connect_timeout(std::chrono::milliseconds(100));

    struct Outcome {
      Result<void> dispatched;
      bool finished_when_returned;
      bool cancelled;
    };
    auto out = run_bounded([&]() -> asio::awaitable<Outcome> {
      Flow flow = co_await accept_flow();
      Session session = Session::new_tcp(flow.source, Address("slow.test", 443), "SOCKS5");
      auto r = co_await d->dispatch_tcp(session, *flow.inbound);
      // Sampled right after the dispatch returned and before the wait below, which would give the
      // attempt more time to finish.
      bool finished = stall->finished;
      // The abandoned attempt is told to stop.
      co_await eventually([&] { return stall->cancelled.load(); });
      co_return Outcome{std::move(r), finished, stall->cancelled};
    }());
    ASSERT_FALSE(out.dispatched);
    EXPECT_EQ(out.dispatched.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(out.dispatched.error().text(), "timed out");
    EXPECT_EQ(stall->started, 1);
    EXPECT_TRUE(out.cancelled);
    // Only checked for the connector that ignores cancellation. The other one may or may not have
    // finished by the time the dispatch returns, so neither value would be wrong.
    if (!honour) {
      EXPECT_FALSE(out.finished_when_returned);
    }
  }
}

// Calls connect_tcp directly, as no relay is needed. The rule's outbound is missing from the map,
// so the call fails with that name in the text and does not fall back to DIRECT, whose stream
// count stays 0.
TEST(DispatcherTcpTest, RuleNamingAnUnknownOutbound) {
  TestCore tc(false);
  auto direct = std::make_shared<testing::LoopbackConnector>();
  auto d = testing::make_dispatcher(tc, {{"MATCH", "", "Nowhere Proxy", {}}}, {{"DIRECT", direct}});
  Session session = Session::new_tcp(testing::sock("127.0.0.1", 5000),
                                     Address(testing::sock("127.0.0.1", 9)), "SOCKS5");
  auto r =
      run_bounded([&]() -> asio::awaitable<Result<std::unique_ptr<statistic::MonProxyStream>>> {
        co_return co_await d->connect_tcp(session);
      }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().text(), "missing outbound proxy: Nowhere Proxy");
  // The choice of the rule is recorded in the session even though the lookup failed.
  EXPECT_EQ(session.outbound, "Nowhere Proxy");
  EXPECT_EQ(direct->streams, 0);
}

// Destinations in and out of the pool, with the mode on and off.
TEST(DispatcherTcpTest, FakeAddressMapping) {
  TestCore on(true);
  const auto paired = on.fake_ip("example.com");
  // Lies in the pool, but this test pairs only example.com, so no name belongs to it.
  const auto unpaired = asio::ip::make_address_v4("198.18.0.200");
  const auto broadcast = asio::ip::make_address_v4("198.18.255.255");
  TestCore off(false);
  // Pairs the name in this core too, so that the mode-off case differs from the paired one by the
  // mode and not by a missing pair.
  off.fake_ip("example.com");

  struct Case {
    const char* name;
    // Points to one of the two cores above, which outlive the table.
    TestCore* core;
    Address destination;
    std::optional<Address> expected;  // nothing: the mapping fails
  };
  const std::vector<Case> cases = {
      {"paired", &on, Address(SocketAddr(paired, 443)), Address("example.com", 443)},
      {"no pair", &on, Address(SocketAddr(unpaired, 443)), std::nullopt},
      {"broadcast counts as fake", &on, Address(SocketAddr(broadcast, 80)), std::nullopt},
      {"other network", &on, Address(testing::sock("10.0.0.1", 443)),
       Address(testing::sock("10.0.0.1", 443))},
      {"ipv6", &on, Address(testing::sock("::1", 443)), Address(testing::sock("::1", 443))},
      {"domain", &on, Address("example.org", 80), Address("example.org", 80)},
      {"mode off", &off, Address(SocketAddr(paired, 443)), Address(SocketAddr(paired, 443))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::new_tcp(testing::sock("127.0.0.1", 4000), c.destination, "SOCKS5");
    // Rewrites the destination in the session itself. A destination that is not a fake address
    // counts as success and stays as it was.
    auto r = Dispatcher::resolve_fake_ip(*c.core->core, s);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().text();
      // The port is compared too: the fake address with port 443 has to become example.com with
      // port 443.
      EXPECT_EQ(s.destination, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
      EXPECT_EQ(
          r.error().text(),
          "fake DNS record " + c.destination.socket_addr().address().to_string() + " missing");
    }
  }
}

// A fake address without a pair is not routed and reaches no outbound.
TEST(DispatcherTcpTest, FakeAddressWithoutPairStopsTheFlow) {
  in_log_child("debug", [](LogCapture& log) {
    TestCore tc(true);
    auto direct = std::make_shared<testing::LoopbackConnector>();
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "DIRECT", {}}}, {{"DIRECT", direct}});
    auto r = run_bounded([&]() -> asio::awaitable<Result<void>> {
      Flow flow = co_await accept_flow();
      Session session =
          Session::new_tcp(flow.source, Address(testing::sock("198.18.0.5", 443)), "SOCKS5");
      // Awaited alone, without a client exchange: the dispatch fails before it relays anything, so
      // there is no data to move.
      co_return co_await d->dispatch_tcp(session, *flow.inbound);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "fake DNS record 198.18.0.5 missing");
    EXPECT_EQ(direct->streams, 0);
    // The single line shows that the flow went no further; a connect or a tunnel would have logged
    // lines of its own.
    EXPECT_EQ(log.messages(kTarget),
              std::vector<std::string>{"DEBUG fake DNS record 198.18.0.5 missing"});
  });
}

// The outbound resets the connection in the middle: one ERROR closing line, and the dispatch
// itself still succeeds.
TEST(DispatcherTcpTest, OutboundResetEndsTheRelayWithOneErrorLine) {
  in_log_child("debug", [](LogCapture& log) {
    TestCore tc(false);
    auto direct = std::make_shared<testing::LoopbackConnector>();
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "DIRECT", {}}}, {{"DIRECT", direct}});
    auto r = run_bounded([&]() -> asio::awaitable<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor server(ex, loopback());
      asio::co_spawn(
          ex,
          [&server]() -> asio::awaitable<void> {
            auto [ec, s] = co_await server.async_accept(kAwait);
            if (ec) co_return;
            // Takes just 100 bytes before the reset, so the relay is already running and the
            // client still has much to send.
            std::array<char, 100> buf;
            co_await asio::async_read(s, asio::buffer(buf), kAwait);
            s.set_option(asio::socket_base::linger(true, 0));
            s.close();  // with linger 0: a reset
          },
          asio::detached);
      Flow flow = co_await accept_flow();
      Session session = Session::new_tcp(flow.source, Address(server.local_endpoint()), "SOCKS5");
      // Offers up to 2000 chunks of 8192 bytes, 16,384,000 in all, so that data is still on its
      // way when the reset comes. It stops at the first failed write.
      auto feed = [&]() -> asio::awaitable<void> {
        std::vector<char> chunk(8192, 'x');
        for (int i = 0; i < 2000; ++i) {
          auto [ec, n] = co_await asio::async_write(flow.client, asio::buffer(chunk), kAwait);
          if (ec) break;
        }
      };
      auto first = co_await (d->dispatch_tcp(session, *flow.inbound) || feed());
      // Index 0 is the dispatch. If feed finished first, the relay was still running after all
      // chunks were taken or a write had failed.
      if (first.index() != 0) co_return fail(ErrorKind::Other, "the relay never ended");
      co_return std::get<0>(first);
    }());
    ASSERT_TRUE(r) << r.error().text();
    auto lines = log.messages(kTarget);
    int errors = 0;
    // A reset can show up in the read from the outbound as well as in the write to it, yet the
    // tunnel must report it once.
    for (const auto& line : lines) {
      if (line.rfind("ERROR ", 0) == 0) {
        ++errors;
        EXPECT_NE(line.find("(DIRECT) closed with error: "), std::string::npos) << line;
      }
    }
    EXPECT_EQ(errors, 1);
  });
}

// The client resets its connection while the server still sends: the tunnel ends without an
// ERROR line.
TEST(DispatcherTcpTest, AClientClosingWhileTheServerSendsIsNoError) {
  in_log_child("debug", [](LogCapture& log) {
    TestCore tc(false);
    auto direct = std::make_shared<testing::LoopbackConnector>();
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "DIRECT", {}}}, {{"DIRECT", direct}});
    auto r = run_bounded([&]() -> asio::awaitable<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor server(ex, loopback());
      asio::co_spawn(
          ex,
          [&server]() -> asio::awaitable<void> {
            auto [ec, s] = co_await server.async_accept(kAwait);
            if (ec) co_return;
            std::vector<char> chunk(8192, 'y');
            // Up to 4000 chunks of 8192 bytes, 32,768,000 in all, so the server is still sending
            // when the client leaves after 1000 bytes.
            for (int i = 0; i < 4000; ++i) {
              auto [wec, n] = co_await asio::async_write(s, asio::buffer(chunk), kAwait);
              if (wec) break;
            }
          },
          asio::detached);
      Flow flow = co_await accept_flow();
      Session session = Session::new_tcp(flow.source, Address(server.local_endpoint()), "SOCKS5");
      auto client_leaves = [&]() -> asio::awaitable<void> {
        std::array<char, 1000> buf;
        // Waiting for the first 1000 bytes makes sure the tunnel is up and carrying data before
        // the client resets it.
        co_await asio::async_read(flow.client, asio::buffer(buf), kAwait);
        flow.client.set_option(asio::socket_base::linger(true, 0));
        flow.client.close();  // with linger 0: a reset
        // Keeps this side pending after the reset. Returning at once would win the || and cancel
        // the dispatch before it could end by itself; after 20 seconds the test gives up on it.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(20));
        co_await t.async_wait(kAwait);
      };
      auto first = co_await (d->dispatch_tcp(session, *flow.inbound) || client_leaves());
      if (first.index() != 0) co_return fail(ErrorKind::Other, "the relay never ended");
      co_return std::get<0>(first);
    }());
    ASSERT_TRUE(r) << r.error().text();
    int errors = 0, closed = 0;
    for (const auto& line : log.messages(kTarget)) {
      if (line.rfind("ERROR ", 0) == 0) ++errors;
      // The closing line has the same "closed with error" wording as for a failing outbound, but
      // at DEBUG level. Which side failed decides the level, since a client that goes away is
      // ordinary.
      if (line.rfind("DEBUG tcp tunnel ", 0) == 0 &&
          line.find("(DIRECT) closed with error: ") != std::string::npos) {
        ++closed;
      }
    }
    EXPECT_EQ(errors, 0);
    // Exactly one closing line, so the failure is neither swallowed nor reported once per
    // direction.
    EXPECT_EQ(closed, 1);
  });
}

}  // namespace
}  // namespace tarvonic::dispatcher
