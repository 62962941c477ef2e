/*
 * Sends client datagrams through a UdpAssociationManager and checks what reaches the outbound,
 * what comes back to the writer and which lines are logged. Most tests build an Inbound, whose
 * single rule leads to a recording connector, then run a coroutine that alternates sends with
 * co_await eventually, because a send only queues and the association works in coroutines of its
 * own. Idle expiry follows a clock the test moves by hand, while keep-alive ticks run in real
 * time. Log lines are compared once the coroutine has ended.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cerrno>
#include <system_error>

#include "association/udp_association_manager.hpp"
#include "dispatcher_test_support.hpp"

namespace tarvonic::association {
namespace {

namespace asio = boost::asio;
using testing::as_bytes;
using testing::DatagramConnector;
using testing::eventually;
using testing::in_log_child;
using testing::LogCapture;
using testing::RecordingWriter;
using testing::run_bounded;
using testing::sock;
using testing::TestCore;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "tarvonic::association";

// One inbound's table over a datagram outbound of the test, with a clock the test moves.
struct Inbound {
  // Members are built in this order and destroyed in reverse. The manager is built from tc, writer
  // and keepalive, so it has to stay last and goes first.
  TestCore tc;
  std::shared_ptr<DatagramConnector> relay = std::make_shared<DatagramConnector>();
  std::shared_ptr<RecordingWriter> writer;
  std::shared_ptr<KeepAliveChannel> keepalive;
  // Shared with the closure given to the manager, so writing through this pointer moves the
  // manager's time and leaves the real clock alone.
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  std::unique_ptr<UdpAssociationManager> manager;

  Inbound(asio::any_io_executor ex, bool fake_ip_mode, std::optional<std::size_t> capacity = {},
          bool refuse_domains = false)
      : tc(fake_ip_mode),
        writer(std::make_shared<RecordingWriter>(refuse_domains)),
        keepalive(std::make_shared<KeepAliveChannel>(ex, kKeepAliveCapacity)) {
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "RELAY", {}}}, {{"RELAY", relay}});
    manager = std::make_unique<UdpAssociationManager>(ex, std::nullopt, capacity, tc.core, d,
                                                      writer, keepalive, kTunInbound,
                                                      [now = now] { return *now; });
  }

  // A true result means only that the datagram was queued. A refused dispatch or a failed socket
  // send comes later and shows in the relay and the log, not here.
  Result<void> send(const SocketAddr& from, const Address& to, std::string_view payload) {
    return manager->send(from, to, as_bytes(payload));
  }
};

// Every line of `target` that contains `part`.
std::vector<std::string> lines_with(LogCapture& log, const std::string& part,
                                    const char* target = kTarget) {
  // Matches keep the order of the log, so comparing the vector checks the number and sequence of
  // lines along with their text.
  std::vector<std::string> out;
  for (auto& line : log.messages(target)) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// One association per client address: both targets of one client leave through one socket.
TEST(AssociationTest, OneAssociationPerClientAddress) {
  in_log_child("debug", [](LogCapture& log) {
    // The lambda is called at once, and its captures live in the closure, not in the coroutine's
    // frame. The closure is a temporary that lasts until this full expression ends, so log stays
    // reachable while run_bounded drives the coroutine.
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, false);
      const auto client = sock("10.0.0.2", 5000);
      EXPECT_TRUE(in.send(client, Address(sock("8.8.8.8", 53)), "one"));
      EXPECT_TRUE(in.send(client, Address(sock("1.1.1.1", 53)), "two"));
      // end(0) is null until the first dispatch has opened a socket, hence the check before
      // sends(). Waiting here also makes end(0) belong to port 5000 before port 5001 starts its
      // own association.
      co_await eventually(
          [&] { return in.relay->end(0) && in.relay->end(0)->sends().size() == 2; });
      EXPECT_TRUE(in.send(sock("10.0.0.2", 5001), Address(sock("8.8.8.8", 53)), "three"));
      co_await eventually([&] { return in.relay->end(1) != nullptr; });

      EXPECT_EQ(in.manager->size(), 2u);
      EXPECT_EQ(in.relay->calls(), 2);
      const auto sessions = in.relay->sessions();
      EXPECT_EQ(sessions[0].inbound, "TUN");
      EXPECT_EQ(sessions[0].destination, Address(sock("8.8.8.8", 53)));
      using Sent = std::vector<std::pair<Address, std::string>>;
      EXPECT_EQ(in.relay->end(0)->sends(), (Sent{{Address(sock("8.8.8.8", 53)), "one"},
                                                 {Address(sock("1.1.1.1", 53)), "two"}}));
    }());
    EXPECT_EQ(lines_with(log, "created udp association"),
              (std::vector<std::string>{"DEBUG created udp association for 10.0.0.2:5000",
                                        "DEBUG created udp association for 10.0.0.2:5001"}));
  });
}

// A failed dispatch drops only that datagram; the next one is dispatched again.
TEST(AssociationTest, FailedDispatchIsTriedAgainWithTheNextDatagram) {
  in_log_child("debug", [](LogCapture& log) {
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, false);
      in.relay->fail_next = 1;
      const auto client = sock("10.0.0.2", 5000);
      EXPECT_TRUE(in.send(client, Address(sock("8.8.8.8", 53)), "lost"));
      co_await eventually([&] { return in.relay->calls() == 1; });
      EXPECT_TRUE(in.send(client, Address("dns.example", 53), "kept"));
      // The refused call leaves no end behind, so end(0) is the socket opened by the second
      // dispatch.
      co_await eventually([&] { return in.relay->end(0) && !in.relay->end(0)->sends().empty(); });
      EXPECT_EQ(in.relay->calls(), 2);
      EXPECT_EQ(in.relay->end(0)->sends().front().second, "kept");
    }());
    EXPECT_EQ(
        lines_with(log, "udp relay"),
        std::vector<std::string>{
            "ERROR udp relay 10.0.0.2:5000 -> 8.8.8.8:53 with 4 bytes, error: relay refused"});
  });
}

// In fake-ip mode a fake target goes out as its name and a reply from the name comes back from
// its fake address; a fake address without a pair goes out as it is.
TEST(AssociationTest, FakeTargetsGoOutByNameAndRepliesComeBackFromTheFakeAddress) {
  in_log_child("debug", [](LogCapture& log) {
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, true);
      const auto fake = in.tc.fake_ip("example.com");
      const auto client = sock("10.0.0.2", 5000);
      EXPECT_TRUE(in.send(client, Address(SocketAddr(fake, 443)), "hello"));
      co_await eventually(
          [&] { return in.relay->end(0) && in.relay->end(0)->sends().size() == 1; });
      // An address the pool covers but has paired with no name: outbound_target logs the missing
      // record and returns the address as it stands.
      EXPECT_TRUE(in.send(client, Address(sock("198.18.9.9", 53)), "unpaired"));
      co_await eventually([&] { return in.relay->end(0)->sends().size() == 2; });
      // client_visible_sender turns example.com:443 back into the fake address with the same port,
      // which is the address the client wrote to.
      in.relay->end(0)->reply("world", Address("example.com", 443));
      co_await eventually([&] { return in.writer->replies().size() == 1; });

      using Sent = std::vector<std::pair<Address, std::string>>;
      EXPECT_EQ(in.relay->end(0)->sends(), (Sent{{Address("example.com", 443), "hello"},
                                                 {Address(sock("198.18.9.9", 53)), "unpaired"}}));
      // open_socket builds the session from the fake address, so the name seen here was put in by
      // the dispatcher before the connector was called.
      EXPECT_EQ(in.relay->sessions()[0].destination, Address("example.com", 443));
      auto reply = in.writer->replies().at(0);
      EXPECT_EQ(reply.data, "world");
      EXPECT_EQ(reply.from, Address(SocketAddr(fake, 443)));
      EXPECT_EQ(reply.to, client);
    }());
    EXPECT_EQ(lines_with(log, "fake DNS record"),
              std::vector<std::string>{"DEBUG fake DNS record 198.18.9.9 missing"});
  });
}

// With fake-ip mode off senders pass unchanged, and a writer that refuses a domain sender costs
// only that reply.
TEST(AssociationTest, RefusedReplyIsDroppedAndTheAssociationGoesOn) {
  in_log_child("debug", [](LogCapture& log) {
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, false, std::nullopt, true);
      const auto client = sock("10.0.0.2", 5000);
      EXPECT_TRUE(in.send(client, Address("example.com", 443), "q"));
      co_await eventually([&] { return in.relay->end(0) != nullptr; });
      // With fake-ip mode off this sender reaches the writer as a name and is refused. It goes
      // first so that the arrival of "plain" proves the receive loop went on after the refusal.
      in.relay->end(0)->reply("named", Address("example.com", 443));
      in.relay->end(0)->reply("plain", Address(sock("93.184.216.34", 443)));
      co_await eventually([&] { return in.writer->replies().size() == 1; });
      EXPECT_EQ(in.writer->replies().at(0).data, "plain");
      EXPECT_EQ(in.manager->size(), 1u);
    }());
    EXPECT_EQ(lines_with(log, "failed to send back"),
              std::vector<std::string>{
                  "WARN udp failed to send back 5 bytes to client 10.0.0.2:5000, from target "
                  "example.com:443, error: tun destination must not be an domain name address"});
  });
}

// While the first datagram waits for its outbound, the queue takes 1024 more and refuses the
// rest; once the outbound is open every queued datagram leaves.
TEST(AssociationTest, QueueHoldsTheBurstWhileTheOutboundOpens) {
  run_bounded([&]() -> asio::awaitable<void> {
    Inbound in(co_await asio::this_coro::executor, false);
    in.relay->hold = true;
    const auto client = sock("10.0.0.2", 5000);
    const Address target(sock("8.8.8.8", 53));
    EXPECT_TRUE(in.send(client, target, "first"));
    // Once the dispatch is pending, "first" has left the queue and all kQueueCapacity slots are
    // free. Without this wait it could still hold a slot, and the last datagram of the burst would
    // be refused.
    co_await eventually([&] { return in.relay->calls() == 1; });
    for (std::size_t i = 0; i < kQueueCapacity; ++i) {
      auto r = in.send(client, target, "burst");
      EXPECT_TRUE(r);
      if (!r) break;
    }
    auto over = in.send(client, target, "over");
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_EQ(over.error().kind(), ErrorKind::Other);
      EXPECT_EQ(over.error().text(), "udp relay channel full");
    }
    EXPECT_EQ(in.manager->size(), 1u);

    in.relay->hold = false;
    // With a capacity of 1024 the total is 1025: the datagram the task already holds plus the full
    // queue. The refused one is not among them.
    EXPECT_TRUE(co_await eventually([&] {
      return in.relay->end(0) && in.relay->end(0)->sends().size() == kQueueCapacity + 1;
    }));
  }());
}

// "No buffer space" drops one datagram and keeps the socket; any other send failure closes the
// socket and the next datagram opens a new one through a new session.
TEST(AssociationTest, SendFailures) {
  in_log_child("debug", [](LogCapture& log) {
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, false);
      const auto client = sock("10.0.0.2", 5000);
      const Address target(sock("8.8.8.8", 53));
      EXPECT_TRUE(in.send(client, target, "a"));
      co_await eventually(
          [&] { return in.relay->end(0) && in.relay->end(0)->sends().size() == 1; });
      auto first = in.relay->end(0);

      first->fail_next_send(Error::from_errno(ENOBUFS));
      EXPECT_TRUE(in.send(client, target, "bb"));
      EXPECT_TRUE(in.send(client, target, "c"));
      // The two recorded sends are "a" and "c". "bb" was dropped, and a call count still at 1
      // shows that no new socket was opened for "c".
      co_await eventually([&] { return first->sends().size() == 2; });
      EXPECT_EQ(in.relay->calls(), 1);

      first->fail_next_send(Error::from_errno(ENETUNREACH));
      EXPECT_TRUE(in.send(client, target, "ddd"));
      // closed comes from the explicit close after the failure; live_halves falls to 0 once the
      // receive loop has let go of the socket too. After that "e" has to open end(1).
      co_await eventually([&] { return first->closed.load() && first->live_halves == 0; });
      EXPECT_TRUE(in.send(client, target, "e"));
      co_await eventually(
          [&] { return in.relay->end(1) && in.relay->end(1)->sends().size() == 1; });
      EXPECT_EQ(in.relay->calls(), 2);
      EXPECT_NE(in.relay->sessions()[0].session_id, in.relay->sessions()[1].session_id);
    }());
    const std::string nobufs = std::system_category().message(ENOBUFS);
    const std::string unreachable = std::system_category().message(ENETUNREACH);
    EXPECT_EQ(
        lines_with(log, "sending"),
        (std::vector<std::string>{
            "WARN 10.0.0.2:5000 -> 8.8.8.8:53 sending 2 bytes dropped caused by: " + nobufs,
            "DEBUG 10.0.0.2:5000 -> 8.8.8.8:53 sending 3 bytes failed, error: " + unreachable}));
  });
}

// A reply of a whole buffer arrives whole; a failed receive closes the socket and the
// association waits for the client's next datagram.
TEST(AssociationTest, RepliesAndReceiveFailure) {
  in_log_child("debug", [](LogCapture& log) {
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, false);
      const auto client = sock("10.0.0.2", 5000);
      const Address target(sock("8.8.8.8", 53));
      EXPECT_TRUE(in.send(client, target, "q"));
      co_await eventually([&] { return in.relay->end(0) != nullptr; });
      const std::string big(kReplyBufferSize, 'r');
      in.relay->end(0)->reply(big, target);
      co_await eventually([&] { return in.writer->replies().size() == 1; });
      EXPECT_EQ(in.writer->replies().at(0).data, big);

      // Closing the channel makes the pending recv_from fail, which sends the receive loop down
      // its error branch.
      in.relay->end(0)->replies.close();
      co_await eventually([&] { return in.relay->end(0)->live_halves == 0; });
      EXPECT_TRUE(in.relay->end(0)->closed);
      EXPECT_EQ(in.manager->size(), 1u);
      EXPECT_TRUE(in.send(client, target, "again"));
      co_await eventually([&] { return in.relay->end(1) != nullptr; });
    }());
    auto failed = lines_with(log, "udp relay 10.0.0.2:5000 <- ... failed, error: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("ERROR ", 0), 0u);
  });
}

// Replies keep a silent client's entry alive through the keep-alive channel; an association
// with no activity for longer than the idle limit goes at the next sweep, with its closing line.
TEST(AssociationTest, KeepAliveAndIdleExpiry) {
  in_log_child("debug", [](LogCapture& log) {
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, false);
      const auto talker = sock("10.0.0.2", 5000);
      const auto silent = sock("10.0.0.3", 5000);
      const Address target(sock("8.8.8.8", 53));
      EXPECT_TRUE(in.send(talker, target, "q"));
      EXPECT_TRUE(in.send(silent, target, "q"));
      co_await eventually([&] { return in.relay->end(1) != nullptr; });
      // Each association runs on its own strand, so either client may have been dispatched first.
      // The session's source tells which end belongs to the talker.
      auto talker_end =
          in.relay->sessions()[0].source == talker ? in.relay->end(0) : in.relay->end(1);
      talker_end->reply("r", target);

      // The reply sets the association's replied flag, and the next tick of keep_alive_ticks puts
      // the client's address into the channel. That wait takes up to about one period of real time
      // and does not depend on in.now.
      auto [ec, renewed] = co_await in.keepalive->async_receive(testing::kAwait);
      EXPECT_FALSE(ec);
      EXPECT_EQ(renewed, talker);
      *in.now += std::chrono::seconds(50);
      in.manager->keep_alive(renewed);

      *in.now += std::chrono::seconds(11);  // 61 s after the silent client's last datagram
      // At second 61 the talker was last touched 11 s ago, by the renewal at second 50, and the
      // silent client 61 s ago, so the sweep takes only the silent one.
      in.manager->clean_expired();
      EXPECT_TRUE(in.manager->contains(talker));
      EXPECT_FALSE(in.manager->contains(silent));

      *in.now += std::chrono::seconds(50);  // 61 s after the keep-alive
      in.manager->clean_expired();
      EXPECT_EQ(in.manager->size(), 0u);
      // Dropping an entry only posts the stop to the association's strand, so the sockets go a
      // little later and have to be awaited.
      EXPECT_TRUE(co_await eventually([&] {
        return in.relay->end(0)->live_halves == 0 && in.relay->end(1)->live_halves == 0;
      }));
    }());
    EXPECT_EQ(lines_with(log, "is closed"),
              (std::vector<std::string>{"DEBUG udp association for 10.0.0.3:5000 is closed",
                                        "DEBUG udp association for 10.0.0.2:5000 is closed"}));
  });
}

// Removing an association that waits for its outbound cancels the wait: the closing line is
// written and no socket is left behind.
TEST(AssociationTest, RemovalWhileOpeningCancelsTheOpen) {
  in_log_child("debug", [](LogCapture& log) {
    run_bounded([&]() -> asio::awaitable<void> {
      Inbound in(co_await asio::this_coro::executor, false);
      in.relay->hold = true;
      EXPECT_TRUE(in.send(sock("10.0.0.2", 5000), Address(sock("8.8.8.8", 53)), "q"));
      // The task must be inside the dispatch before its entry expires. Otherwise it could be
      // stopped while still waiting on its queue, and the connector would have nothing to cancel.
      co_await eventually([&] { return in.relay->calls() == 1; });
      *in.now += std::chrono::seconds(61);
      in.manager->clean_expired();
      EXPECT_TRUE(co_await eventually([&] { return in.relay->saw_cancel.load(); }));
      EXPECT_TRUE(in.relay->ends().empty());
    }());
    EXPECT_EQ(lines_with(log, "is closed"),
              std::vector<std::string>{"DEBUG udp association for 10.0.0.2:5000 is closed"});
    // open_socket looks at stopped before it looks at the dispatch result, so the cancelled open
    // is not reported as a relay error.
    EXPECT_TRUE(lines_with(log, "udp relay").empty());
  });
}

// The table holds at most its capacity: a new client evicts the least recently used one. The
// default capacity bounds a flood of new source addresses.
TEST(AssociationTest, CapacityEvictsTheLeastRecentlyUsed) {
  run_bounded([&]() -> asio::awaitable<void> {
    Inbound in(co_await asio::this_coro::executor, false, 2);
    const Address target(sock("8.8.8.8", 53));
    EXPECT_TRUE(in.send(sock("10.0.0.1", 1), target, "q"));
    EXPECT_TRUE(in.send(sock("10.0.0.2", 1), target, "q"));
    EXPECT_TRUE(in.send(sock("10.0.0.1", 1), target, "q"));  // now the most recent
    EXPECT_TRUE(in.send(sock("10.0.0.3", 1), target, "q"));
    EXPECT_EQ(in.manager->size(), 2u);
    EXPECT_TRUE(in.manager->contains(sock("10.0.0.1", 1)));
    EXPECT_FALSE(in.manager->contains(sock("10.0.0.2", 1)));

    Inbound flood(co_await asio::this_coro::executor, false);
    for (std::size_t i = 0; i < kDefaultCapacity + 100; ++i) {
      auto source =
          SocketAddr(asio::ip::address_v4(0x0a000000u + static_cast<std::uint32_t>(i)), 9);
      EXPECT_TRUE(flood.send(source, target, "x"));
    }
    EXPECT_EQ(flood.manager->size(), kDefaultCapacity);
    // A lower bound, because an evicted association may or may not have dispatched before it was
    // stopped.
    co_await eventually([&] { return flood.relay->calls() >= static_cast<int>(kDefaultCapacity); });
  }());
}

// A datagram to a name's fake address goes through DIRECT to a loopback echo and the echo comes
// back to the client.
TEST(AssociationTest, FakeAddressThroughDirectToLoopbackEcho) {
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket echo(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // The lambda is passed uncalled, so co_spawn keeps the closure for as long as the coroutine
    // runs. echo is captured by reference and must outlive the exchange. One datagram is answered,
    // then the coroutine ends.
    asio::co_spawn(
        ex,
        [&echo]() -> asio::awaitable<void> {
          std::array<char, 2048> buf;
          asio::ip::udp::endpoint peer;
          auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), peer, testing::kAwait);
          if (!ec) co_await echo.async_send_to(asio::buffer(buf.data(), n), peer, testing::kAwait);
        },
        asio::detached);

    TestCore tc(true);
    // The pool leads from the fake address to echo.test and this answer from echo.test to
    // 127.0.0.1. The port is carried along unchanged, so the datagram ends at the echo socket.
    tc.resolver->answer("echo.test", {"127.0.0.1"});
    const auto fake = tc.fake_ip("echo.test");
    auto d = testing::make_dispatcher(tc, {{"MATCH", "", "DIRECT", {}}},
                                      {{"DIRECT", std::make_shared<testing::LoopbackConnector>()}});
    auto writer = std::make_shared<RecordingWriter>();
    UdpAssociationManager manager(ex, std::nullopt, std::nullopt, tc.core, d, writer,
                                  std::make_shared<KeepAliveChannel>(ex, kKeepAliveCapacity),
                                  kSocks5Inbound);
    const auto client = sock("127.0.0.1", 40000);
    const auto port = echo.local_endpoint().port();
    EXPECT_TRUE(manager.send(client, Address(SocketAddr(fake, port)), as_bytes("ping")));
    EXPECT_TRUE(co_await eventually([&] { return writer->replies().size() == 1; }));
    auto replies = writer->replies();
    if (replies.size() == 1) {
      EXPECT_EQ(replies[0].data, "ping");
      EXPECT_EQ(replies[0].to, client);
      EXPECT_EQ(replies[0].from.port(), port);
    }
    EXPECT_EQ(tc.core->totals->upload, 4u);
    EXPECT_EQ(tc.core->totals->download, 4u);
  }());
}

// Queued payload is counted against the table's byte budget until it leaves the queue.
TEST(AssociationTest, QueuedBytesAreBudgeted) {
  auto budget = std::make_shared<QueueBudget>(10);
  {
    // Constructing a QueueItem takes nothing from the budget, so the bytes are reserved first and
    // the item only owes their return.
    ASSERT_TRUE(budget->take(6));
    QueueItem item(Address("a.test", 1), std::vector<std::uint8_t>(6), budget);
    // 4 bytes of the 10 are left, so 5 are refused and the used count stays at 6.
    EXPECT_FALSE(budget->take(5));
    QueueItem moved(std::move(item));
    EXPECT_EQ(budget->used(), 6u);
  }
  // Both items are gone by now. The moved-from one no longer refers to the budget, so the 6 bytes
  // were given back once.
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(budget->take(10));
}

}  // namespace
}  // namespace tarvonic::association
