/*
 * Checks what a configuration reload does to TCP flows, both running and new. start_flow connects
 * a loopback client, hands the accepted end to dispatch_tcp in a detached coroutine and returns at
 * once, so a test can change rules and outbounds while the relay runs. echo_all plays the
 * destination, and round_trip proves that a flow still carries data both ways. The reload itself
 * is done as a caller would do it, through the write locks of the router and of the outbound map.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dispatcher/dispatcher.hpp"
#include "dispatcher_test_support.hpp"

namespace tarvonic::dispatcher {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::eventually;
using testing::kAwait;
using testing::loopback;
using testing::LoopbackConnector;
using testing::run_bounded;
using testing::TestCore;
namespace asio = boost::asio;
using asio::ip::tcp;

// Echoes every connection it accepts, each until its client ends.
asio::awaitable<void> echo_all(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    // Each connection gets its own coroutine, so a second flow can be echoed while the first is
    // still open. The closure owns the socket for as long as the coroutine runs.
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(s)]() mutable -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(4096);
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
            if (rec) break;
            co_await asio::async_write(s, asio::buffer(buf.data(), n), kAwait);
          }
          // Passes the end on after everything was echoed, so the relay sees this direction finish
          // too.
          s.shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
  }
}

// The test's view of a running flow. Session and result are shared with the dispatch coroutine,
// and result stays empty until the dispatch returns.
struct Client {
  tcp::socket socket;
  std::shared_ptr<Session> session;
  std::shared_ptr<std::optional<Result<void>>> result;
};

// Starts a dispatch of a new loopback client to `dest`; it relays until the client ends.
asio::awaitable<Client> start_flow(Dispatcher& d, SocketAddr dest) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, loopback());
  tcp::socket client(ex);
  // Connecting before accepting works in a single coroutine because the listening socket completes
  // the handshake from its backlog.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  auto session = std::make_shared<Session>(
      Session::new_tcp(accepted.remote_endpoint(), Address(dest), "SOCKS5"));
  auto result = std::make_shared<std::optional<Result<void>>>();
  // dispatch_tcp takes the session and the stream by reference, so the closure holds shared
  // ownership of both until it returns. The dispatcher is captured by reference and has to outlive
  // the flow.
  asio::co_spawn(
      ex,
      [&d, session, result,
       inbound = std::make_shared<testing::InboundStream>(std::move(accepted))]()
          -> asio::awaitable<void> { *result = co_await d.dispatch_tcp(*session, *inbound); },
      asio::detached);
  co_return Client{std::move(client), session, result};
}

// Reads exactly as many bytes as were sent, so it returns without waiting for an end. If the
// connection fails, the missing bytes stay '\0' and the comparison in the test fails.
asio::awaitable<std::string> round_trip(tcp::socket& s, const std::string& text) {
  co_await asio::async_write(s, asio::buffer(text), kAwait);
  std::string got(text.size(), '\0');
  co_await asio::async_read(s, asio::buffer(got), kAwait);
  co_return got;
}

// A reload swaps rules and outbounds while a flow runs: the flow keeps its outbound, the next
// flow takes the new rules and the new map.
TEST(DispatcherReloadTest, RunningFlowsKeepTheirOutboundNewOnesTakeTheNewMap) {
  TestCore tc(false);
  auto old_out = std::make_shared<LoopbackConnector>();
  auto new_out = std::make_shared<LoopbackConnector>();
  // Watches the old connector's lifetime without extending it.
  std::weak_ptr<LoopbackConnector> old_weak = old_out;
  auto d = testing::make_dispatcher(tc, {{"MATCH", "", "OLD", {}}}, {{"OLD", old_out}});

  struct Outcome {
    std::string before, after, second;
    std::string first_outbound, second_outbound;
    bool old_alive_while_running = false;
    bool first_ok = false;
  };
  auto out = run_bounded([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor echo(ex, loopback());
    asio::co_spawn(ex, echo_all(echo), asio::detached);
    const SocketAddr dest = echo.local_endpoint();

    Client first = co_await start_flow(*d, dest);
    o.before = co_await round_trip(first.socket, "before reload");

    {
      // Both guards last to the end of the block and are released in reverse order, the map first.
      // A flow that waited for the router therefore finds the new map in place.
      auto router = co_await d->router().write();
      EXPECT_TRUE(router);
      auto updated =
          (**router)->update_rules(std::vector<router::RuleLine>{{"MATCH", "", "NEW", {}}});
      EXPECT_TRUE(updated);
      auto map = co_await d->outbounds().write();
      EXPECT_TRUE(map);
      **map = app::OutboundMap{{"NEW", new_out}};
    }
    // The map no longer names OLD and the test gives up its own reference, so whatever keeps the
    // connector alive now belongs to the running flow.
    old_out.reset();
    o.old_alive_while_running = !old_weak.expired();
    o.after = co_await round_trip(first.socket, "after reload");

    Client second = co_await start_flow(*d, dest);
    o.second = co_await round_trip(second.socket, "second flow");
    // Half-closing the clients ends the flows: the end travels to the echo, which ends its own
    // sending in turn.
    first.socket.shutdown(tcp::socket::shutdown_send);
    second.socket.shutdown(tcp::socket::shutdown_send);
    // The sessions are filled in by the dispatches, so they are read only after both have
    // returned.
    co_await eventually([&] { return first.result->has_value() && second.result->has_value(); });
    o.first_ok = first.result->has_value() && first.result->value().has_value();
    o.first_outbound = first.session->outbound;
    o.second_outbound = second.session->outbound;
    co_return o;
  }());

  EXPECT_EQ(out.before, "before reload");
  EXPECT_EQ(out.after, "after reload");
  EXPECT_EQ(out.second, "second flow");
  EXPECT_TRUE(out.old_alive_while_running);
  EXPECT_TRUE(out.first_ok);
  EXPECT_EQ(out.first_outbound, "OLD");
  EXPECT_EQ(out.second_outbound, "NEW");
  // One stream for the second flow; the first did not open another one after the reload.
  EXPECT_EQ(new_out->streams, 1);
  // Released with the relay that held it.
  EXPECT_TRUE(old_weak.expired());
}

// While a reload holds a write lock, new flows wait; they go on once it is released.
TEST(DispatcherReloadTest, WriteLockHoldsNewFlowsBack) {
  // A new flow needs the rules and the map, so each lock has to hold it back on its own.
  for (bool router_lock : {true, false}) {
    SCOPED_TRACE(router_lock ? "router" : "outbound map");
    TestCore tc(false);
    auto out = std::make_shared<LoopbackConnector>();
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "DIRECT", {}}}, {{"DIRECT", out}});
    struct Seen {
      // Starts at -1 so that a value never recorded cannot pass for 0 streams.
      int while_locked = -1;
      std::string echoed;
    };
    auto seen = run_bounded([&]() -> asio::awaitable<Seen> {
      Seen s;
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor echo(ex, loopback());
      asio::co_spawn(ex, echo_all(echo), asio::detached);
      // The lock not under test gets an empty Guard, so the code below is the same for both
      // rounds.
      auto held_router = router_lock ? d->router().lock().try_write() : AsyncRwLock::Guard();
      auto held_map = router_lock ? AsyncRwLock::Guard() : d->outbounds().lock().try_write();
      Client c = co_await start_flow(*d, echo.local_endpoint());
      // Gives the flow 50 ms in which it would reach the connector if nothing held it back;
      // without the pause, 0 streams would prove little.
      co_await eventually([] { return false; }, std::chrono::milliseconds(50));
      s.while_locked = out->streams;
      held_router.unlock();
      held_map.unlock();
      s.echoed = co_await round_trip(c.socket, "let through");
      c.socket.shutdown(tcp::socket::shutdown_send);
      co_await eventually([&] { return c.result->has_value(); });
      co_return s;
    }());
    EXPECT_EQ(seen.while_locked, 0);
    EXPECT_EQ(seen.echoed, "let through");
    EXPECT_EQ(out->streams, 1);
  }
}

}  // namespace
}  // namespace tarvonic::dispatcher
