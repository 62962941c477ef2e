// The smux outbound against the Go relay in trojanx mode: session pooling, concurrency and
// lifetime limits, the inactivity checker and the outbound's drop.
#include "outbound/smux/smux_connector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "context/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher_test_support.hpp"
#include "router_test_support.hpp"
#include "smux_test_support.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::smux {
namespace {

namespace ts = tarvonic::testing::smux;
using ts::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;

// Pool time that moves only when a test sets the offset, so session ages are exact to the second.
// The offset is atomic because runtime threads read it while the test thread writes. The checker's
// pause still runs on real time.
struct FakeClock {
  std::atomic<std::int64_t> offset_s{0};
  const TimePoint base = std::chrono::steady_clock::now();
  TimePoint now() const { return base + std::chrono::seconds(offset_s.load()); }
};

// The defaults give sessions no lifetime limit and eight streams each, with passes far enough
// apart that a short test rarely meets a second one.
struct Options {
  std::chrono::seconds lifetime{0};
  std::uint32_t concurrency = 8;
  std::chrono::milliseconds checker_period{10'000};
};

// The relay, its target and one smux outbound pointing at it.
class Rig {
 public:
  explicit Rig(Options options = {}) {
    peer_ = std::make_unique<ts::SmuxPeer>(
        dir_.path(), std::vector<std::string>{"-cert", cert_.cert, "-key", cert_.key, "-mode",
                                              "trojanx", "-events", events_path_});
    // Returning early leaves connector_ null, which ready() reports; a test has to assert ready()
    // before it uses the connector.
    if (!peer_->running()) return;
    auto remote = std::make_shared<RemoteServerAddr>(
        Address(SocketAddr(ts::asio::ip::address_v4::loopback(), peer_->port())), std::nullopt);
    auto tls = tls::TlsConnector::create(
        tls::TlsConfig{"relay.test", std::nullopt, std::nullopt, remote, true});
    if (!tls) return;
    trojanx::TrojanxSettings settings{"secret",     "1.2.3", "smart_1",   std::nullopt,
                                      std::nullopt, remote,  std::nullopt};
    SmuxTimings timings;
    // The lambda shares ownership of the clock, since the checker holds a copy of the timings and
    // can outlast the connector.
    timings.clock = [c = clock_] { return c->now(); };
    timings.checker_period = options.checker_period;
    connector_ =
        std::make_shared<SmuxConnector>(std::move(*tls), options.lifetime, options.concurrency,
                                        std::move(settings), std::move(timings));
  }
  // The connector goes first, while the threads still run, because its abort reaches the checker
  // as posted work. Stopping the threads first could leave that work unrun.
  ~Rig() {
    connector_.reset();
    io_.stop();
  }

  bool ready() const { return connector_ != nullptr; }
  SmuxConnector& connector() { return *connector_; }
  std::shared_ptr<SmuxConnector> shared_connector() { return connector_; }
  void drop_connector() { connector_.reset(); }
  FakeClock& clock() { return *clock_; }
  ts::IoThreads& io() { return io_; }

  Session session() const {
    return Session::new_tcp(
        SocketAddr(ts::asio::ip::address_v4::loopback(), 40000),
        Address(SocketAddr(ts::asio::ip::address_v4::loopback(), target_.port())), "TUN");
  }

  Result<ProxyStreamPtr> connect_stream() {
    auto s = session();
    return ts::run_sync(io_, connector_->connect_stream(context_, s, dial_));
  }

  // A stream through to the echo target, proven by one round trip.
  ProxyStreamPtr echo_stream() {
    auto stream = connect_stream();
    EXPECT_TRUE(stream) << stream.error().chain_text();
    if (!stream) return nullptr;
    // The coroutine reaches its captures through this closure, so round has to stay alive until
    // run_sync returns.
    auto round = [&]() -> awaitable<bool> {
      Bytes hello{'E', 'o', 'k'};
      if (!co_await write_all(**stream, hello)) co_return false;
      Bytes got(2);
      std::size_t have = 0;
      // A read may deliver one byte of the two, so the loop collects until both are there; an
      // error or an early end of data fails the round trip.
      while (have < 2) {
        auto n = co_await (*stream)->read(std::span(got).subspan(have));
        if (!n || *n == 0) co_return false;
        have += *n;
      }
      co_return got == Bytes{'o', 'k'};
    };
    EXPECT_TRUE(ts::run_sync(io_, round()));
    return std::move(*stream);
  }

  std::size_t sessions() {
    std::lock_guard lock(connector_->pool()->mutex);
    return connector_->pool()->sessions.size();
  }
  // Open streams of each pooled session, in no order.
  std::multiset<std::size_t> streams_per_session() {
    // The checker may erase entries on a runtime thread meanwhile, so the lock covers the whole
    // walk.
    std::lock_guard lock(connector_->pool()->mutex);
    std::multiset<std::size_t> out;
    for (auto& [id, s] : connector_->pool()->sessions) out.insert(s.mux->num_streams());
    return out;
  }
  std::string events() {
    std::ifstream f(events_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int relay_sessions() {
    std::istringstream in(events());
    int n = 0;
    // The trailing space in the prefix keeps "session-end" lines out of the count.
    for (std::string line; std::getline(in, line);) n += line.starts_with("session ") ? 1 : 0;
    return n;
  }

 private:
  // Members are destroyed in reverse order, so the threads and the directory, declared first,
  // outlive the target, the peer and the connector that use them.
  ts::IoThreads io_;
  ts::TempDir dir_;
  ts::CertFiles cert_ = ts::write_cert(dir_.path());
  std::string events_path_ = (dir_.path() / "events").string();
  ts::Target target_{io_};
  std::unique_ptr<ts::SmuxPeer> peer_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Context> context_ = std::make_shared<Context>();
  DialOptions dial_;
  std::shared_ptr<SmuxConnector> connector_;
};

// The session's own request carries the client version, and the stream inside it carries the
// target and password. Both are read from the relay's event log, so they show what arrived and not
// just what was sent.
TEST(SmuxConnector, FirstConnectSendsTheMuxRequestThenCarriesTrojanxStreams) {
  testing::in_log_child("tarvonic::proxy::smux=debug", [](testing::LogCapture& log) {
    Rig rig;
    ASSERT_TRUE(rig.ready());
    auto stream = rig.echo_stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(rig.sessions(), 1u);
    const auto ev = rig.events();
    // The match runs to the newline, so nothing may follow the version on the session's line.
    EXPECT_NE(ev.find("session 1 cmd=127 type=3 target=MUX_CONN version=1.2.3\n"),
              std::string::npos)
        << ev;
    EXPECT_TRUE(std::regex_search(ev, std::regex("stream 1 1 cmd=1 target=127\\.0\\.0\\.1:\\d+ "
                                                 "password=secret\n")))
        << ev;
    const auto lines = log.messages("tarvonic::proxy::smux");
    ASSERT_FALSE(lines.empty());
    // The creation line can come first because a checker pass over an empty pool logs nothing. The
    // pattern wants a version 4 UUID: a 4 opens the third group and 8, 9, a or b the fourth.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("DEBUG smux session [0-9a-f]{8}-[0-9a-f]{4}-"
                                                      "4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
                                                      " connector created")))
        << lines[0];
  });
}

// Streams are held so that they keep counting. The ninth finds 8 open, above the bound of 8 - 1 =
// 7, and gets a second connection.
TEST(SmuxConnector, DefaultConcurrencyPutsEightStreamsOnOneSession) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  std::vector<ProxyStreamPtr> held;
  for (int i = 0; i < 8; ++i) held.push_back(rig.echo_stream());
  EXPECT_EQ(rig.sessions(), 1u);
  held.push_back(rig.echo_stream());
  EXPECT_EQ(rig.sessions(), 2u);
  // The pool is an unordered map, so the counts are compared as a multiset, without saying which
  // session has which.
  EXPECT_EQ(rig.streams_per_session(), (std::multiset<std::size_t>{1, 8}));
  EXPECT_EQ(rig.relay_sessions(), 2);
  // A tenth goes where there is room.
  held.push_back(rig.echo_stream());
  EXPECT_EQ(rig.streams_per_session(), (std::multiset<std::size_t>{2, 8}));
}

// With a concurrency of 1 the bound is 0, so a session with one open stream is already full.
TEST(SmuxConnector, ConcurrencyOneGivesEverySessionItsOwnConnection) {
  Rig rig({.concurrency = 1});
  ASSERT_TRUE(rig.ready());
  auto a = rig.echo_stream();
  auto b = rig.echo_stream();
  auto c = rig.echo_stream();
  EXPECT_EQ(rig.sessions(), 3u);
  b.reset();
  // Dropping b leaves its session with 0 streams, which passes the bound again, so d needs no
  // fourth connection.
  auto d = rig.echo_stream();
  EXPECT_EQ(rig.sessions(), 3u) << "the freed session is reused";
  EXPECT_EQ(rig.relay_sessions(), 3);
}

// 0 - 1 wraps to 4294967295 in 32 bits, a bound that 20 streams do not come near, so they stay on
// one session.
TEST(SmuxConnector, ConcurrencyZeroSetsNoLimit) {
  Rig rig({.concurrency = 0});
  ASSERT_TRUE(rig.ready());
  std::vector<ProxyStreamPtr> held;
  for (int i = 0; i < 20; ++i) held.push_back(rig.echo_stream());
  EXPECT_EQ(rig.sessions(), 1u);
}

TEST(SmuxConnector, SessionLifetimeRetiresSessionsFromNewStreams) {
  struct Case {
    std::chrono::seconds lifetime;
    std::int64_t age;
    std::size_t sessions;
  };
  // Covers both sides of the boundary: 59 s is below 60 and reuses the session, while 60 and 61
  // force a second one. A lifetime of 0 skips the check even at an age of 100000 s.
  for (const Case& c :
       {Case{std::chrono::seconds(60), 59, 1}, Case{std::chrono::seconds(60), 60, 2},
        Case{std::chrono::seconds(60), 61, 2}, Case{std::chrono::seconds(0), 100000, 1}}) {
    SCOPED_TRACE("lifetime " + std::to_string(c.lifetime.count()) + " age " +
                 std::to_string(c.age));
    Rig rig({.lifetime = c.lifetime});
    ASSERT_TRUE(rig.ready());
    // Held across the clock jump: ages of 61 s and more are past the inactivity limit too, and the
    // open stream keeps the checker from removing the session and changing the count.
    auto first = rig.echo_stream();
    rig.clock().offset_s = c.age;
    auto second = rig.echo_stream();
    EXPECT_EQ(rig.sessions(), c.sessions);
    // A retired session keeps serving the stream it has.
    first.reset();
  }
}

// A session whose multiplexer has ended still looks usable to the scan, with no streams and dead
// unset. The failing open_stream marks it, and the same connect goes on to dial, so the caller
// sees no error.
TEST(SmuxConnector, CutSessionIsMarkedDeadAndReplacedInTheSameCall) {
  testing::in_log_child("tarvonic::proxy::smux=debug", [](testing::LogCapture& log) {
    Rig rig;
    ASSERT_TRUE(rig.ready());
    rig.echo_stream().reset();
    {
      std::lock_guard lock(rig.connector().pool()->mutex);
      for (auto& [id, s] : rig.connector().pool()->sessions) s.worker.abort();
    }
    // The abort is not assumed to take effect at once; connecting before the multiplexer is closed
    // could still get a stream from it.
    ASSERT_TRUE(ts::eventually([&] {
      std::lock_guard lock(rig.connector().pool()->mutex);
      return rig.connector().pool()->sessions.begin()->second.mux->is_closed();
    }));
    auto stream = rig.echo_stream();
    ASSERT_TRUE(stream);
    // The dead entry is still pooled beside its replacement, since reuse only marks it and removal
    // waits for a checker pass.
    EXPECT_EQ(rig.sessions(), 2u);
    std::size_t dead = 0;
    {
      std::lock_guard lock(rig.connector().pool()->mutex);
      for (auto& [id, s] : rig.connector().pool()->sessions) dead += s.dead ? 1 : 0;
    }
    EXPECT_EQ(dead, 1u);
    const auto lines = log.messages("tarvonic::proxy::smux");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR failed to reuse smux session to create stream: smux session "
                        "closed: smux session aborted"),
              lines.end());
  });
}

// No lock spans the dial, so two connects can both see an empty pool. Each must then end up with a
// pooled session, and neither may overwrite the other's entry.
TEST(SmuxConnector, SimultaneousConnectsOnAnEmptyPoolBothEnterThePool) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  auto one = [&rig]() -> awaitable<bool> {
    auto s = rig.session();
    std::shared_ptr<Context> ctx = std::make_shared<Context>();
    DialOptions dial;
    auto stream = co_await rig.connector().connect_stream(ctx, s, dial);
    // ASSERT macros return from the function, which a coroutine does not allow, so the failure is
    // recorded and the result returned.
    if (!stream) ADD_FAILURE() << stream.error().chain_text();
    co_return stream.has_value();
  };
  // Both are started by one step on one strand, so both look at the pool before either has a
  // session to put in it, however late a busy machine runs this thread.
  auto strand = ts::asio::make_strand(rig.io().executor());
  // Carries the two futures out of the strand's handler to this thread. The waits below are
  // bounded, so a stuck connect fails the test and does not hang it.
  auto started = std::make_shared<std::promise<std::pair<std::future<bool>, std::future<bool>>>>();
  ts::asio::post(strand, [strand, one, started] {
    auto first = ts::asio::co_spawn(strand, one(), ts::asio::use_future);
    auto second = ts::asio::co_spawn(strand, one(), ts::asio::use_future);
    started->set_value({std::move(first), std::move(second)});
  });
  auto both = started->get_future();
  ASSERT_EQ(both.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [a, b] = both.get();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(rig.sessions(), 2u);
}

// A concurrency of 1 puts the three streams on three sessions, so each can age on its own. The
// clock then steps past the limit for one session at a time, while real passes run every 100 ms.
TEST(SmuxConnector, CheckerClosesSessionsWithoutStreamsUnusedForOverAMinute) {
  testing::in_log_child("tarvonic::proxy::smux=debug", [](testing::LogCapture& log) {
    Rig rig({.concurrency = 1, .checker_period = std::chrono::milliseconds(100)});
    ASSERT_TRUE(rig.ready());
    auto a = rig.echo_stream();  // stays open: its session stays whatever its age
    auto b = rig.echo_stream();
    rig.clock().offset_s = 2;
    auto c = rig.echo_stream();
    b.reset();
    c.reset();
    ASSERT_EQ(rig.sessions(), 3u);

    // Each pass reports every session.
    const std::size_t mark = log.size();
    // Six lines are two passes over three sessions, which shows that the checker repeats and does
    // not run just once.
    ASSERT_TRUE(ts::eventually([&] {
      auto lines = log.messages("tarvonic::proxy::smux", mark);
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.find("current stream is") != std::string::npos;
             }) >= 6;
    }));
    const std::regex count_line("DEBUG smux session [0-9a-f-]{36} current stream is [01]");
    for (const auto& l : log.messages("tarvonic::proxy::smux", mark)) {
      if (l.find("current stream") != std::string::npos) {
        EXPECT_TRUE(std::regex_match(l, count_line)) << l;
      }
    }

    // b's session was last used at 0, c's at 2: at 61 only b's is over the minute.
    rig.clock().offset_s = 60;
    // About four checker periods of real time, enough for a wrong comparison to close b's session
    // at an age of exactly 60 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(rig.sessions(), 3u) << "exactly sixty seconds is not over the limit";
    // b's session is now 61 s old and c's 59 s, so one of the two goes.
    rig.clock().offset_s = 61;
    ASSERT_TRUE(ts::eventually([&] { return rig.sessions() == 2u; }));
    // c's session reaches 61 s. The one carrying a is 63 s old but has an open stream.
    rig.clock().offset_s = 63;
    ASSERT_TRUE(ts::eventually([&] { return rig.sessions() == 1u; }));
    EXPECT_EQ(rig.streams_per_session(), (std::multiset<std::size_t>{1})) << "a's session stays";

    // The pass logs the closing itself, while the worker's exit line comes from the multiplexer's
    // end handler, possibly later, so it is waited for before the exact counts.
    ASSERT_TRUE(ts::eventually([&] {
      auto lines = log.messages("tarvonic::proxy::smux");
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.find("worker exit") != std::string::npos;
             }) == 2;
    }));
    auto lines = log.messages("tarvonic::proxy::smux");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return std::regex_match(
                                  l, std::regex("INFO smux session [0-9a-f-]{36} is closed due to "
                                                "inactivity or dead"));
                            }),
              2);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return std::regex_match(
                                  l, std::regex("DEBUG smux session [0-9a-f-]{36} worker exit with "
                                                "error: smux session aborted"));
                            }),
              2);
  });
}

// The clock stays at 0 here, so age cannot close the session: removal has to come from the dead
// flag together with a stream count of 0.
TEST(SmuxConnector, CheckerKeepsADeadSessionUntilItsLastStreamCloses) {
  Rig rig({.checker_period = std::chrono::milliseconds(100)});
  ASSERT_TRUE(rig.ready());
  auto held = rig.echo_stream();
  {
    std::lock_guard lock(rig.connector().pool()->mutex);
    rig.connector().pool()->sessions.begin()->second.dead = true;
  }
  // Several passes see the dead session with its stream still open and have to leave it alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rig.sessions(), 1u);
  held.reset();
  EXPECT_TRUE(ts::eventually([&] { return rig.sessions() == 0u; }));
}

TEST(SmuxConnector, DroppingTheOutboundStopsTheCheckerAndClosesIdleSessions) {
  testing::in_log_child("tarvonic::proxy::smux=debug", [](testing::LogCapture& log) {
    Rig rig({.checker_period = std::chrono::milliseconds(100)});
    ASSERT_TRUE(rig.ready());
    rig.echo_stream().reset();
    // One line reports the new session, so three or more mean the checker has also been logging,
    // and is running when the connector is dropped.
    ASSERT_TRUE(ts::eventually([&] { return log.messages("tarvonic::proxy::smux").size() >= 3; }));
    rig.drop_connector();
    // The pooled session had no stream: with its last holder gone its connection ends.
    ASSERT_TRUE(
        ts::eventually([&] { return rig.events().find("session-end 1") != std::string::npos; }));
    // The checker co-owns the pool, so by the time the relay has seen the session end the checker
    // should have let go; four more periods must bring no stream counts.
    const std::size_t mark = log.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto after = log.messages("tarvonic::proxy::smux", mark);
    for (const auto& l : after) EXPECT_EQ(l.find("current stream"), std::string::npos) << l;
    auto lines = log.messages("tarvonic::proxy::smux");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG smux session checker aborted"),
              lines.end());
  });
}

TEST(SmuxConnector, DispatcherRelaysASessionThroughAnSmuxStream) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  testing::TestCore tc(false);
  auto d = testing::make_dispatcher(tc, {{"MATCH", "", "relay", {}}},
                                    {{"relay", rig.shared_connector()}});
  // The target sends this much and ends its side; the inbound's end of data ends ours.
  constexpr std::uint64_t kPush = 300'000;
  Bytes request{'P'};
  // Appends the size in big-endian order: 300000 is 0x0493E0, so the eight bytes are 00 00 00 00
  // 00 04 93 E0.
  for (int i = 7; i >= 0; --i) request.push_back(static_cast<std::uint8_t>(kPush >> (8 * i)));
  testing::tx::ScriptedStream inbound(request, 4096);
  auto session = rig.session();
  auto done = ts::run_sync(rig.io(), d->dispatch_tcp(session, inbound));
  ASSERT_TRUE(done) << done.error().chain_text();
  EXPECT_EQ(session.outbound, "relay");
  // Compares the whole payload, so lost, repeated or reordered data on the way through the
  // multiplexer fails the test, not just a wrong length.
  EXPECT_EQ(inbound.written, ts::pattern(kPush, static_cast<std::uint32_t>(kPush)));
  EXPECT_TRUE(inbound.shut_down);
  EXPECT_EQ(rig.sessions(), 1u);
  // The stream may close a little after the dispatch returns, hence the wait. Its session stays in
  // the pool with 0 streams, ready for the next connect.
  EXPECT_TRUE(
      ts::eventually([&] { return rig.streams_per_session() == std::multiset<std::size_t>{0}; }));
}

// Datagrams take the same path through the pool as TCP streams: one session is opened, and the
// relay logs cmd=3 where the TCP test saw cmd=1.
TEST(SmuxConnector, StreamModeDatagramsTravelOnAnSmuxStream) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  auto s = rig.session();
  s.network = Network::Udp;
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  DialOptions dial;
  auto datagram = ts::run_sync(rig.io(), rig.connector().connect_datagram(ctx, s, dial));
  ASSERT_TRUE(datagram) << datagram.error().chain_text();
  EXPECT_EQ(rig.sessions(), 1u);
  // The relay writes its log in its own time, so the line may appear after connect_datagram has
  // already returned.
  ASSERT_TRUE(ts::eventually([&] { return rig.events().find("cmd=3") != std::string::npos; }))
      << rig.events();
}

}  // namespace
}  // namespace tarvonic::outbound::smux
