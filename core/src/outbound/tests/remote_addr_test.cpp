/*
 * Checks how RemoteServerAddr turns a configured address into a master and an optional backup, and
 * how long it relies on an earlier resolution. Fixture stands in for the resolver and the clock: a
 * test sets the answer, moves the time forward and calls pick, which runs one selection on an
 * io_context of its own. The lookup counter then shows whether that selection used the cache or
 * resolved again. The last test goes through select and a fake host table instead of the scripted
 * lookup.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "dialer_support.hpp"
#include "outbound/remote_server_addr.hpp"

namespace tarvonic::outbound {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so the text must be a valid address with a port; IPv6
// goes in brackets.
SocketAddr sa(const char* text) { return *parse_socket_addr(text); }

// A scripted resolver and clock: each lookup returns `answer` and counts itself.
struct Fixture {
  // Moves only when a test adds to it, so the age of the cache is exact in every step.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  Result<std::vector<SocketAddr>> answer = std::vector<SocketAddr>{};
  int lookups = 0;

  RemoteServerAddr::Lookup lookup() {
    // The answer is read after the suspension below, through the captured fixture, so the fixture
    // must outlive the selection. `host` is a reference and is also read after it.
    return [this](const std::string& host,
                  std::uint16_t port) -> asio::awaitable<Result<std::vector<SocketAddr>>> {
      ++lookups;
      // Suspend like a real resolver, so that other picks queue on the lock meanwhile.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_EQ(host, "relay.example");
      EXPECT_EQ(port, 443);
      co_return answer;
    };
  }

  std::unique_ptr<RemoteServerAddr> make(Address address,
                                         std::optional<std::vector<std::uint16_t>> backups = {}) {
    // The clock callback reads `now` through the fixture, so a later change of `now` reaches an
    // object already made.
    return std::make_unique<RemoteServerAddr>(std::move(address), std::move(backups),
                                              [this] { return now; });
  }

  Result<ServerPick> pick(RemoteServerAddr& remote) {
    asio::io_context io;
    // The context is new for each pick, so whatever carries over from one pick to the next is held
    // by `remote`.
    auto f = asio::co_spawn(io, remote.select_with(lookup()), asio::use_future);
    io.run_for(seconds(5));
    return f.get();
  }
};

const Address kDomain("relay.example", 443);

TEST(RemoteAddrTest, NoBackupPortsKeepsThePort) {
  Fixture fx;
  // The IPv6 entry must turn up neither as master nor as backup: the first IPv4 address is the
  // master and the other two are the backup candidates.
  fx.answer = std::vector<SocketAddr>{sa("192.0.2.1:443"), sa("[2001:db8::1]:443"),
                                      sa("192.0.2.2:443"), sa("192.0.2.3:443")};
  auto remote = fx.make(kDomain);
  std::set<SocketAddr> backups;
  // The backup is drawn anew for each pick. If both candidates are equally likely, 64 draws miss
  // one of them about once in 2^63 runs.
  for (int i = 0; i < 64; ++i) {
    auto p = fx.pick(*remote);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->master, sa("192.0.2.1:443"));
    ASSERT_TRUE(p->backup);
    EXPECT_TRUE(p->backup->address().is_v4());
    EXPECT_EQ(p->backup->port(), 443);
    backups.insert(*p->backup);
  }
  EXPECT_EQ(backups, (std::set<SocketAddr>{sa("192.0.2.2:443"), sa("192.0.2.3:443")}));
  // The clock stood still, so the first resolution served all 64 picks.
  EXPECT_EQ(fx.lookups, 1);

  // One address only: no backup at all.
  Fixture single;
  single.answer = std::vector<SocketAddr>{sa("192.0.2.9:443")};
  auto lone = single.make(kDomain);
  auto p = single.pick(*lone);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->backup);
}

TEST(RemoteAddrTest, PortsAreDrawnInBothOrders) {
  Fixture fx;
  fx.answer = std::vector<SocketAddr>{sa("192.0.2.1:443")};
  // One address with two ports gives two possible pairs, 443 then 8443 or the reverse, and 64
  // draws must show both.
  auto remote = fx.make(kDomain, std::vector<std::uint16_t>{8443});
  std::set<std::pair<std::uint16_t, std::uint16_t>> orders;
  for (int i = 0; i < 64; ++i) {
    auto p = fx.pick(*remote);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->backup);
    EXPECT_EQ(p->master.address(), p->backup->address());
    EXPECT_NE(p->master.port(), p->backup->port());
    orders.insert({p->master.port(), p->backup->port()});
  }
  EXPECT_EQ(orders, (std::set<std::pair<std::uint16_t, std::uint16_t>>{{443, 8443}, {8443, 443}}));
}

TEST(RemoteAddrTest, CacheLivesFor120Seconds) {
  Fixture fx;
  fx.answer = std::vector<SocketAddr>{sa("192.0.2.1:443")};
  auto remote = fx.make(kDomain);
  ASSERT_TRUE(fx.pick(*remote));
  fx.now += seconds(10);
  ASSERT_TRUE(fx.pick(*remote));
  EXPECT_EQ(fx.lookups, 1);
  // Now 10 + 109 = 119 s after the resolution, so the cache still holds.
  fx.now += seconds(109);
  ASSERT_TRUE(fx.pick(*remote));
  EXPECT_EQ(fx.lookups, 1);
  // The last pick was only 2 s ago, yet this one resolves: the age counts from the resolution, not
  // from the last use.
  fx.now += seconds(2);  // 121 s after the resolution
  ASSERT_TRUE(fx.pick(*remote));
  EXPECT_EQ(fx.lookups, 2);
}

TEST(RemoteAddrTest, MasterStaysWhileInTheAnswer) {
  Fixture fx;
  fx.answer = std::vector<SocketAddr>{sa("192.0.2.1:443"), sa("192.0.2.2:443")};
  auto remote = fx.make(kDomain);
  EXPECT_EQ(fx.pick(*remote)->master, sa("192.0.2.1:443"));

  fx.now += seconds(121);
  // The old master comes second here and still stays master; the other address becomes the backup.
  fx.answer = std::vector<SocketAddr>{sa("192.0.2.3:443"), sa("192.0.2.1:443")};
  auto p = fx.pick(*remote);
  EXPECT_EQ(p->master, sa("192.0.2.1:443"));
  EXPECT_EQ(p->backup, sa("192.0.2.3:443"));

  fx.now += seconds(121);
  // The old master is gone from this answer, so the order of the new one decides.
  fx.answer = std::vector<SocketAddr>{sa("192.0.2.4:443"), sa("192.0.2.5:443")};
  p = fx.pick(*remote);
  EXPECT_EQ(p->master, sa("192.0.2.4:443"));
  EXPECT_EQ(p->backup, sa("192.0.2.5:443"));
}

TEST(RemoteAddrTest, FailuresFallBackToTheCache) {
  Fixture fx;
  auto remote = fx.make(kDomain);

  // Nothing cached yet: the resolver's error is only logged.
  for (auto answer : {Result<std::vector<SocketAddr>>(fail(ErrorKind::TimedOut, "timed out")),
                      Result<std::vector<SocketAddr>>(std::vector{sa("[2001:db8::1]:443")}),
                      Result<std::vector<SocketAddr>>(std::vector<SocketAddr>{})}) {
    // An error, an IPv6-only answer and an empty one all leave nothing to use. None of them is
    // cached either, so each round looks up again.
    fx.answer = answer;
    auto p = fx.pick(*remote);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ErrorKind::Other);
    EXPECT_EQ(p.error().text(), "missing server address cache");
  }
  EXPECT_EQ(fx.lookups, 3);

  fx.answer = std::vector<SocketAddr>{sa("192.0.2.1:443"), sa("192.0.2.2:443")};
  ASSERT_TRUE(fx.pick(*remote));
  // Long past the cache period, a failed resolution still uses the old answer, and every later
  // call resolves again.
  fx.now += seconds(3600);
  fx.answer = fail(ErrorKind::Other, "no answer");
  for (int i = 0; i < 3; ++i) {
    auto p = fx.pick(*remote);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->master, sa("192.0.2.1:443"));
    EXPECT_EQ(p->backup, sa("192.0.2.2:443"));
  }
  // Three unusable answers, one good one and three failed refreshes: 3 + 1 + 3 = 7.
  EXPECT_EQ(fx.lookups, 7);
}

TEST(RemoteAddrTest, LiteralAddressIsNeverResolved) {
  Fixture fx;
  auto plain = fx.make(Address(sa("203.0.113.5:443")));
  auto p = fx.pick(*plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->master, sa("203.0.113.5:443"));
  EXPECT_FALSE(p->backup);

  auto with_backup = fx.make(Address(sa("203.0.113.5:443")), std::vector<std::uint16_t>{8443});
  for (int i = 0; i < 16; ++i) {
    p = fx.pick(*with_backup);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->backup);
    EXPECT_EQ(p->backup->address(), p->master.address());
    // The sum is the same whichever port is drawn as the master, so the check needs no case for
    // the order.
    EXPECT_EQ(p->master.port() + p->backup->port(), 443 + 8443);
  }
  EXPECT_EQ(fx.lookups, 0);
}

TEST(RemoteAddrTest, ConcurrentPicksResolveOnce) {
  Fixture fx;
  fx.answer = std::vector<SocketAddr>{sa("192.0.2.1:443")};
  auto remote = fx.make(kDomain);
  asio::io_context io;
  std::vector<std::future<Result<ServerPick>>> picks;
  // All eight are queued before the context runs. The first lookup suspends, the other picks wait
  // for it and then find its result in the cache.
  for (int i = 0; i < 8; ++i) {
    picks.push_back(asio::co_spawn(io, remote->select_with(fx.lookup()), asio::use_future));
  }
  io.run_for(seconds(5));
  for (auto& f : picks) EXPECT_TRUE(f.get());
  EXPECT_EQ(fx.lookups, 1);
}

TEST(RemoteAddrTest, ResolvesThroughTheContext) {
  auto hosts = std::make_shared<testing::FakeHosts>();
  // IPv6 is listed first, so the master shows that it is passed over on this path too. The one
  // IPv4 address left gives no backup.
  hosts->table["relay.example"] = {asio::ip::make_address("2001:db8::1"),
                                   asio::ip::make_address("192.0.2.1")};
  RemoteServerAddr remote(kDomain, std::nullopt);
  asio::io_context io;
  auto p = testing::run_on(io, remote.select(hosts->context()));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->master, sa("192.0.2.1:443"));
  EXPECT_FALSE(p->backup);
  EXPECT_TRUE(testing::run_on(io, remote.select(hosts->context())));
  EXPECT_EQ(hosts->lookups, 1);
}

}  // namespace
}  // namespace tarvonic::outbound
