// The session manager's task against relays in the test's process: passes, keepalives, time
// limits, lifetime, reloads and the published table.
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "outbound/trojanx/session_manager.hpp"
#include "router_test_support.hpp"
#include "session_manager_test_support.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojanx {
namespace {

namespace ts = tarvonic::testing::smux;
namespace tsess = tarvonic::testing::session;
using tarvonic::testing::in_log_child;
using tarvonic::testing::LogCapture;
using tarvonic::testing::tx::hex;
constexpr const char* kTarget = "tarvonic::proxy::trojanx::session_manager";

// Monotonic time that the test moves; with a step, every reading advances it by that much.
struct FakeClock {
  // Both values are atomic because the test changes them while the manager's threads read the
  // clock.
  std::atomic<std::int64_t> offset_ms{0};
  std::atomic<std::int64_t> step_ms{0};
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() {
    // fetch_add returns the value before the addition. With a step of 42 the readings are base,
    // base + 42 ms and base + 84 ms, so two neighbouring ones differ by 42 ms.
    return base + std::chrono::milliseconds(offset_ms.fetch_add(step_ms.load()));
  }
};

// Joins a manager to one relay with short periods. The fake clock governs connection ages and
// round trips, while ticks and limits run on real timers; moving the clock therefore expires a
// connection without speeding up the passes.
class Rig {
 public:
  explicit Rig(std::chrono::milliseconds tick = std::chrono::milliseconds(100)) {
    auto config = tsess::trusting(cert_);
    SessionTimings timings;
    timings.tick = tick;
    timings.limit = std::chrono::milliseconds(1000);
    // Captures the shared_ptr by copy, so the clock lives as long as the manager's timings.
    timings.clock = [c = clock_] { return c->now(); };
    manager_ = SessionManager::create(std::move(config), std::make_shared<Context>(),
                                      std::make_shared<const DialOptions>(), {}, timings);
  }
  // Stops the I/O first, because the coroutines of the relay and the manager still use the members
  // about to be destroyed.
  ~Rig() { io_.stop(); }

  void start(app::SessionServerMap servers) {
    // Set before the task starts, so the first pass already sees these servers.
    manager_->replace_servers(std::move(servers));
    ts::asio::co_spawn(io_.executor(), manager_->run(), ts::asio::detached);
  }
  SessionManager& manager() { return *manager_; }
  tsess::ControlRelay& relay() { return relay_; }
  FakeClock& clock() { return *clock_; }
  ts::IoThreads& io() { return io_; }
  std::shared_ptr<const app::SessionServer> server(std::string client_version = "") {
    return tsess::session_server(relay_.port(), "relay.test", std::move(client_version));
  }
  // Zero stands for nothing published, which is unambiguous because the relays here hand out the
  // ids 7 and 8.
  std::uint32_t published(const std::string& name) {
    auto d = manager_->lookup(name);
    return d ? d->session_id : 0;
  }

 private:
  ts::IoThreads io_;
  ts::TempDir dir_;
  ts::CertFiles cert_ = ts::write_cert(dir_.path());
  tsess::ControlRelay relay_{io_, cert_};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<SessionManager> manager_;
};

// Wants the whole line, with its level in front.
bool has_line(const LogCapture& log, const std::string& line) {
  auto lines = log.messages(kTarget);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For lines that end in an error text the test doesn't fix.
bool has_prefix(const LogCapture& log, const std::string& prefix) {
  auto lines = log.messages(kTarget);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(SessionManagerRun, WithoutServersEveryPassIsEmpty) {
  in_log_child("tarvonic=trace", [](LogCapture& log) {
    Rig rig;
    rig.start({});
    // Three such lines show that passes go on when there is nothing to keep.
    ASSERT_TRUE(ts::eventually([&] {
      auto lines = log.messages(kTarget);
      return std::count(lines.begin(), lines.end(), "TRACE session_server [] still established") >=
             3;
    }));
    EXPECT_EQ(rig.relay().accepted(), 0);
  });
}

TEST(SessionManagerRun, FirstPassConnectsAtOnceAndPublishes) {
  in_log_child("tarvonic=trace", [](LogCapture& log) {
    // With a 60 s tick and a wait of 3 s, data can come only from the first pass.
    Rig rig(std::chrono::seconds(60));
    rig.start({{"p1", rig.server()}});
    ASSERT_TRUE(ts::eventually([&] { return rig.published("p1") == 7; }, std::chrono::seconds(3)))
        << "the first pass does not wait for a tick";
    auto data = rig.manager().lookup("p1");
    EXPECT_EQ(to_string(data->udp_server_addr), "127.0.0.1:5000");
    EXPECT_EQ(data->routes, (std::map<std::string, std::uint32_t>{{"line_1", 2}}));
    EXPECT_EQ(rig.manager().lookup("p2"), nullptr);
    // attempt() logs before it publishes, so both lines precede the data found above.
    EXPECT_TRUE(
        has_line(log, "DEBUG create connection to session_server(p1) - session_id:7 successfully"));
    EXPECT_TRUE(has_line(log,
                         "DEBUG session_data: SessionData { session_id: 7, udp_server_addr: "
                         "127.0.0.1:5000, routes: {\"line_1\": 2}, private_key: <32 bytes> }"));
    // A pass lists its connections before it dials, so the list is empty although this same pass
    // connects p1.
    EXPECT_TRUE(has_line(log, "TRACE session_server [] still established"));
  });
}

TEST(SessionManagerRun, KeepalivesCarryTheRoundTripOfTheOneBefore) {
  in_log_child("tarvonic=trace", [](LogCapture& log) {
    Rig rig;
    // Each reading moves the clock by 42 ms, so an exchange timed by two neighbouring readings
    // lasts exactly 42 ms, however long it really takes.
    rig.clock().step_ms = 42;
    rig.start({{"p1", rig.server()}});
    ASSERT_TRUE(ts::eventually([&] {
      auto c = rig.relay().connections();
      // Takes at least four passes, as the first one connects and sends no keepalive.
      return !c.empty() && c[0].keepalives.size() >= 3;
    }));
    auto first = rig.relay().connections()[0];
    // There is no earlier round trip to report yet; the later two carry 2A, which is 42.
    EXPECT_EQ(first.keepalives[0], hex("0000"));
    EXPECT_EQ(first.keepalives[1], hex("0003A0012A"));
    EXPECT_EQ(first.keepalives[2], hex("0003A0012A"));
    // The other clock readings age the connection too, but by far less than its 3600 s, so one
    // connection serves all three keepalives.
    EXPECT_EQ(rig.relay().accepted(), 1);
    EXPECT_TRUE(has_line(log,
                         "TRACE keepalive session connection to session_server(p1) - "
                         "session_id:7 42ms"));
    EXPECT_TRUE(has_line(log, "TRACE session_server [\"p1\"] still established"));
  });
}

// The relay reads the keepalive and stays silent, so the 1 s limit ends the exchange. The entry is
// then erased, and the same pass dials again.
TEST(SessionManagerRun, StalledKeepaliveTimesOutAndReconnectsInTheSamePass) {
  in_log_child("tarvonic=debug", [](LogCapture& log) {
    Rig rig;
    rig.relay().set_keepalive(tsess::ControlRelay::Keepalive::Stall);
    rig.start({{"p1", rig.server()}});
    // At least two, not exactly two, because the replacement's keepalives stall as well.
    ASSERT_TRUE(ts::eventually([&] { return rig.relay().accepted() >= 2; }));
    EXPECT_TRUE(has_line(log,
                         "ERROR couldn't send keepalive to session_server(p1) - session_id:7 "
                         "with in 1s"));
    // The stalled connection is closed, not left behind.
    EXPECT_TRUE(ts::eventually([&] { return rig.relay().open() <= 1; }));
    // Dropping a connection leaves its published data in place.
    EXPECT_EQ(rig.published("p1"), 7u);
  });
}

// The relay hangs up after reading the keepalive, so the exchange fails with an error of its own
// before the limit. That gives a different log line from the stalled case.
TEST(SessionManagerRun, ClosedControlConnectionFailsItsKeepaliveAndIsReplaced) {
  in_log_child("tarvonic=debug", [](LogCapture& log) {
    Rig rig;
    rig.relay().set_keepalive(tsess::ControlRelay::Keepalive::Close);
    rig.start({{"p1", rig.server()}});
    ASSERT_TRUE(ts::eventually([&] { return rig.relay().accepted() >= 2; }));
    EXPECT_TRUE(
        has_prefix(log, "ERROR send keepalive to session_server(p1) - session_id:7 fails: "));
  });
}

TEST(SessionManagerRun, ExpiredConnectionIsReplacedWhileItsDataStaysPublished) {
  in_log_child("tarvonic=debug", [](LogCapture& log) {
    Rig rig;
    rig.start({{"p1", rig.server()}});
    ASSERT_TRUE(ts::eventually([&] { return rig.published("p1") == 7; }));
    // Set before the clock moves, so that the reconnect can't succeed and hide whether the old
    // data stayed.
    rig.relay().set_reply(hex("666F6C69760000"));  // no address: attempts fail
    // Exactly the lifetime: the clock has no step here, so the age becomes 3600 s, and a
    // connection expires when its age reaches the lifetime.
    rig.clock().offset_ms += 3600 * 1000;
    ASSERT_TRUE(ts::eventually([&] { return rig.relay().accepted() >= 2; }));
    ASSERT_TRUE(ts::eventually(
        [&] { return has_prefix(log, "ERROR create connection to session_server(p1) fails: "); }));
    EXPECT_EQ(rig.published("p1"), 7u) << "expiry alone does not unpublish";
    EXPECT_TRUE(ts::eventually([&] { return rig.relay().open() == 0; }));
    // The clock now stands still, so the new connection starts at age zero and isn't expired by
    // the next pass.
    rig.relay().set_reply(tsess::frame_of(tsess::control_reply(8)));
    EXPECT_TRUE(ts::eventually([&] { return rig.published("p1") == 8; }));
  });
}

TEST(SessionManagerRun, ReloadClosesRemovedProxiesWithoutLeakingSockets) {
  Rig rig;
  // Taken once the relay listens and before the manager dials, so the difference counts
  // connections alone.
  const int baseline = tsess::open_sockets();
  rig.start({{"p1", rig.server()}, {"p2", rig.server()}});
  ASSERT_TRUE(ts::eventually([&] { return rig.published("p1") && rig.published("p2"); }));
  // Client and relay share this process, so each connection takes two sockets and two connections
  // take four.
  ASSERT_TRUE(ts::eventually([&] { return tsess::open_sockets() == baseline + 4; }))
      << "two connections, both ends in this process: " << tsess::open_sockets() - baseline;

  // Removes p1, keeps p2 and adds p3 in one reload.
  rig.manager().replace_servers({{"p2", rig.server()}, {"p3", rig.server()}});
  EXPECT_TRUE(ts::eventually([&] { return rig.manager().lookup("p1") == nullptr; }));
  EXPECT_TRUE(ts::eventually([&] { return rig.published("p3") == 7; }));
  // Two connections from before plus one for p3. A fourth would mean that p2 was dialled again,
  // although connections are matched by name and its new entry must not matter.
  EXPECT_EQ(rig.relay().accepted(), 3);
  // Closing p1 frees two sockets and p3 takes two, so the count is back at four.
  EXPECT_TRUE(ts::eventually([&] { return tsess::open_sockets() == baseline + 4; }));

  rig.manager().replace_servers({});
  EXPECT_TRUE(ts::eventually([&] { return !rig.published("p2") && !rig.published("p3"); }));
  EXPECT_TRUE(ts::eventually([&] { return tsess::open_sockets() == baseline; }))
      << "open sockets: " << tsess::open_sockets() << ", before: " << baseline;
  EXPECT_EQ(rig.relay().open(), 0);
}

TEST(SessionManagerRun, UnusableReplyIsAFailedAttemptAndTheTaskGoesOn) {
  in_log_child("tarvonic=debug", [](LogCapture& log) {
    Rig rig;
    rig.relay().set_reply(hex("666F6C6978000000"));
    rig.start({{"p1", rig.server()}});
    // Three connections mean that the task tried again after two failures; each later pass dials
    // afresh.
    ASSERT_TRUE(ts::eventually([&] { return rig.relay().accepted() >= 3; }));
    EXPECT_TRUE(has_line(log,
                         "ERROR create connection to session_server(p1) fails: invalid "
                         "trojanx header"));
    // No attempt succeeded, so nothing was ever published under the name.
    EXPECT_EQ(rig.manager().lookup("p1"), nullptr);
  });
}

TEST(SessionManagerRun, AttemptThatNeverCompletesIsAbandonedWithinTheLimit) {
  in_log_child("tarvonic=debug", [](LogCapture& log) {
    Rig rig;
    // Takes the connection and never speaks TLS.
    ts::tcp::acceptor silent(rig.io().io(),
                             ts::tcp::endpoint(ts::asio::ip::address_v4::loopback(), 0));
    // Includes the silent listener, which matters for the count at the end.
    const int baseline = tsess::open_sockets();
    rig.start({{"p1", tsess::session_server(silent.local_endpoint().port())}});
    // The system completes the TCP connection from the listener's backlog, so the attempt gets as
    // far as the TLS handshake and waits there until the 1 s limit.
    ASSERT_TRUE(ts::eventually([&] {
      return has_line(log, "ERROR couldn't create connection to session_server(p1) with in 1s");
    }));
    rig.manager().replace_servers({});
    // Three ticks of 100 ms, time for a pass to see the empty registry and stop dialling.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Queued in the listener's backlog the connections stay, but none of ours is left open.
    boost::system::error_code ec;
    silent.close(ec);
    // Closing the silent listener takes one socket off the baseline, so a leaked client socket
    // would keep the count above baseline - 1.
    EXPECT_TRUE(ts::eventually([&] { return tsess::open_sockets() <= baseline - 1; }))
        << tsess::open_sockets() << " vs " << baseline;
  });
}

}  // namespace
}  // namespace tarvonic::outbound::trojanx
