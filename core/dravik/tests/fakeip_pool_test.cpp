/*
 * Checks that a fake-IP pool pairs host names with IPv4 addresses in rising order, returns the
 * same address while the pair is stored, and takes addresses back once the network or the store is
 * full. The MemoryStore tests cover the two-way table beneath it, where a pair is two entries, one
 * by address and one by name, evicted and deleted by separate rules. The SharedFakeIpPool tests
 * then run the same lookups through the wrapper for threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dravik/fakeip/fake_ip_pool.hpp"
#include "dravik/fakeip/memory_store.hpp"

namespace tarvonic::fakeip {
namespace {

Ipv4Addr ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

// The network text must parse and leave at least one address to hand out, since both results are
// dereferenced. The pool gets no filter and keeps its pairs in memory.
FakeIpPool pool(const char* net, std::uint64_t size = 2048) {
  auto r = FakeIpPool::create(size, nullptr, *net::parse_ipv4_net(net), false);
  EXPECT_TRUE(r) << net;
  return std::move(*r);
}

TEST(FakeIpPoolTest, HandsOutAddressesInRisingOrder) {
  auto p = pool("198.18.0.0/16");
  EXPECT_EQ(p.lookup("a.example"), ip("198.18.0.2"));
  EXPECT_EQ(p.lookup("b.example"), ip("198.18.0.3"));
  EXPECT_EQ(p.lookup("c.example"), ip("198.18.0.4"));
  // A paired name gets its old address and uses up no new one, which is why the next new name
  // below gets .5 and not .6.
  EXPECT_EQ(p.lookup("a.example"), ip("198.18.0.2"));
  EXPECT_EQ(p.store().get_by_ip(ip("198.18.0.3")), "b.example");
  EXPECT_EQ(p.lookup(""), ip("198.18.0.5"));  // the root name pairs like any other
  EXPECT_EQ(p.gateway(), ip("198.18.0.1"));
}

TEST(FakeIpPoolTest, UnmaskedNetworkIsKept) {
  auto p = pool("198.18.7.9/16");
  EXPECT_EQ(p.lookup("a.example"), ip("198.18.0.2"));
  EXPECT_EQ(p.network(), *net::parse_ipv4_net("198.18.7.9/16"));
  EXPECT_EQ(p.max(), ip("198.18.255.255"));
}

TEST(FakeIpPoolTest, SlashThirtyHasOneAddressAndReusesIt) {
  auto p = pool("10.0.0.0/30");
  // A /30 spans .0 to .3. The base .0, the gateway .1 and the last address .3 are not handed out,
  // which leaves .2 alone.
  EXPECT_EQ(p.min(), ip("10.0.0.2"));
  EXPECT_EQ(p.lookup("first"), ip("10.0.0.2"));
  EXPECT_EQ(p.lookup("second"), ip("10.0.0.2"));
  EXPECT_EQ(p.store().get_by_ip(ip("10.0.0.2")), "second");
  // Giving .2 to a new name removes the old pair in both directions, so "first" has to be paired
  // again below.
  EXPECT_FALSE(p.store().get_by_host("first"));
  EXPECT_EQ(p.lookup("first"), ip("10.0.0.2"));
  EXPECT_EQ(p.store().get_by_ip(ip("10.0.0.2")), "first");
}

TEST(FakeIpPoolTest, FullPoolReusesTheAddressAfterTheLastOne) {
  auto p = pool("10.0.0.0/29");  // hands out .2 to .6
  for (const char* n : {"a", "b", "c", "d", "e"}) p.lookup(n);
  // Five names use up the range, so the sixth starts again at .2 and pushes out "a", and the
  // seventh goes on to .3.
  EXPECT_EQ(p.lookup("f"), ip("10.0.0.2"));
  EXPECT_FALSE(p.store().get_by_host("a"));
  EXPECT_EQ(p.lookup("g"), ip("10.0.0.3"));
  EXPECT_EQ(p.lookup("c"), ip("10.0.0.4"));  // still paired
}

TEST(FakeIpPoolTest, RefusesNetworksWithoutAddresses) {
  // Counting from the base, the first usable address is the third, which a /31 or /32 does not
  // have. The /0 is refused as well, while the /1 below is accepted.
  for (const char* n : {"10.0.0.0/31", "10.0.0.1/32", "0.0.0.0/0"}) {
    auto r = FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net(n), false);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "ipnet don't have valid ip");
  }
  EXPECT_TRUE(FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net("128.0.0.0/1"), false));
}

TEST(FakeIpPoolTest, IsFakeIpCoversBroadcastButNotGateway) {
  auto p = pool("198.18.0.0/16");
  // No name has been looked up yet, so the answer rests on the range .0.2 to .255.255 and not on
  // stored pairs.
  EXPECT_TRUE(p.is_fake_ip(ip("198.18.0.2")));
  EXPECT_TRUE(p.is_fake_ip(ip("198.18.255.255")));
  EXPECT_FALSE(p.is_fake_ip(ip("198.18.0.1")));
  EXPECT_FALSE(p.is_fake_ip(ip("198.19.0.0")));
}

TEST(FakeIpPoolTest, KeepsTheFilterForTheHandle) {
  auto filter = std::make_shared<dns::DomainTrie>();
  ASSERT_TRUE(filter->insert("example.com", boost::asio::ip::make_address("127.0.0.1")));
  auto p = FakeIpPool::create(16, filter, *net::parse_ipv4_net("198.18.0.0/16"), false);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->filter());
  // The address stored in the filter plays no part here; what counts is whether a name is found.
  EXPECT_TRUE(p->filter()->search("example.com"));
  EXPECT_FALSE(p->filter()->search("other.example"));
}

TEST(FakeIpPoolTest, PersistenceNeedsTheStore) {
  // No test in this process opens the cache store.
  auto r = FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net("198.18.0.0/16"), true);
  // Asking for persistence without an open store fails the creation; the pool does not fall back
  // to memory.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cachefile is not initialized");
}

TEST(MemoryStoreTest, EvictsOneEntryAtATimeAndKeepsReadPairs) {
  // The limit counts entries, not pairs: 2048 pairs with two entries each fill all 4096 places.
  MemoryStore store(4096);
  for (std::uint32_t i = 0; i < 2048; ++i) store.put_by_ip(Ipv4Addr(i), "h" + std::to_string(i));
  // The oldest pair is read, so both of its entries become the most recent.
  store.put_by_host("h0", Ipv4Addr(0));
  for (std::uint32_t i = 1; i < 2048; ++i) store.put_by_host("h" + std::to_string(i), Ipv4Addr(i));
  ASSERT_EQ(store.size(), 4096u);
  // This read is what saves pair 0. Its address entry was the oldest of all, and refreshing both
  // halves leaves address 1 as the next to go.
  EXPECT_EQ(store.get_by_host("h0"), Ipv4Addr(0));
  store.put_by_ip(Ipv4Addr(5000), "new");  // the 4097th key
  EXPECT_EQ(store.size(), 4096u);
  EXPECT_TRUE(store.exist(Ipv4Addr(0)));
  EXPECT_TRUE(store.has_host("h0"));
  EXPECT_FALSE(store.exist(Ipv4Addr(1)));           // least recent: the address entry of pair 1
  EXPECT_EQ(store.get_by_host("h1"), Ipv4Addr(1));  // the other half still answers
}

TEST(MemoryStoreTest, DeleteAndBadValues) {
  MemoryStore store(16);
  store.put_by_ip(ip("198.18.0.5"), "a.example");
  store.put_by_host("a.example", ip("198.18.0.5"));
  // Deleting by address also drops the entry of the name it was paired with.
  store.del_by_ip(ip("198.18.0.5"));
  EXPECT_FALSE(store.exist(ip("198.18.0.5")));
  EXPECT_FALSE(store.get_by_host("a.example"));
  // Only the address halves are stored, so a hit on the name "7" could come only from confusing it
  // with the address key 7.
  store.put_by_ip(Ipv4Addr(7), "x");
  store.put_by_ip(Ipv4Addr(8), "y");
  // The name "7" is not the address 7.
  EXPECT_FALSE(store.get_by_host("7"));
  EXPECT_FALSE(store.get_by_host_shared("7"));
  EXPECT_FALSE(store.has_host("7"));
  store.put_by_host("x", Ipv4Addr(7));
  EXPECT_EQ(store.get_by_host_shared("x"), Ipv4Addr(7));
}

TEST(MemoryStoreTest, DeleteSparesANamePairedElsewhere) {
  MemoryStore store(16);
  store.put_by_ip(ip("198.18.0.5"), "a.example");
  // The name's own entry was lost and it was paired afresh; the old address entry remains.
  store.put_by_ip(ip("198.18.0.6"), "a.example");
  store.put_by_host("a.example", ip("198.18.0.6"));
  // The entry of .5 still says a.example, but that name now leads to .6. Its name entry may go
  // only when it leads back to the deleted address, or the live pair would be broken.
  store.del_by_ip(ip("198.18.0.5"));
  EXPECT_FALSE(store.exist(ip("198.18.0.5")));
  EXPECT_EQ(store.get_by_host("a.example"), ip("198.18.0.6"));
}

TEST(FakeIpPoolTest, NumericNamesDoNotTakeOverAddresses) {
  auto p = pool("198.18.0.0/16");
  ASSERT_EQ(p.lookup("a.example"), ip("198.18.0.2"));
  // 3323068418 is the number of 198.18.0.2; 3323068419 that of 198.18.0.3.
  EXPECT_EQ(p.lookup("3323068418"), ip("198.18.0.3"));
  // This name spells the number of .3, paired just above, and still has to count as new and get
  // .4.
  EXPECT_EQ(p.lookup("3323068419"), ip("198.18.0.4"));
  EXPECT_EQ(p.store().get_by_ip(ip("198.18.0.2")), "a.example");
  EXPECT_EQ(p.store().get_by_ip(ip("198.18.0.3")), "3323068418");
  EXPECT_EQ(p.lookup("a.example"), ip("198.18.0.2"));
  EXPECT_EQ(p.lookup("3323068418"), ip("198.18.0.3"));
}

// A paired name found on the shared path refreshes both entries of its pair as `lookup` does, so
// the store evicts the same entries either way.
TEST(SharedFakeIpPoolTest, SharedLookupKeepsRecencyAsLookupDoes) {
  for (bool shared : {false, true}) {
    SharedFakeIpPool p(pool("198.18.0.0/16", 2));  // room for two pairs
    EXPECT_EQ(p.lookup("a"), ip("198.18.0.2"));
    EXPECT_EQ(p.lookup("b"), ip("198.18.0.3"));
    // The callback of with() receives the pool itself and so takes the plain lookup path. Both
    // paths must leave "a" more recent than "b".
    auto again = shared ? p.lookup("a") : p.with([](FakeIpPool& f) { return f.lookup("a"); });
    EXPECT_EQ(again, ip("198.18.0.2"));
    EXPECT_EQ(p.lookup("c"), ip("198.18.0.4"));  // evicts the pair of b, the least recent
    p.with([&](FakeIpPool& f) {
      EXPECT_EQ(f.store().get_by_ip(ip("198.18.0.2")), "a") << shared;
      EXPECT_FALSE(f.store().get_by_ip(ip("198.18.0.3"))) << shared;
      // lookup_paired reports an existing pair and makes none, so asking for "b" here does not
      // bring it back.
      EXPECT_FALSE(f.lookup_paired("b")) << shared;
      EXPECT_EQ(f.lookup_paired("a"), ip("198.18.0.2")) << shared;
    });
  }
}

// Threads looking up the same names, some new, some paired, all agree on one address a name.
TEST(SharedFakeIpPoolTest, ConcurrentLookupsAgree) {
  SharedFakeIpPool p(pool("198.18.0.0/16"));
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  // Sized before the threads start, with one row for each, so no two threads write to the same
  // element and no lock is needed.
  std::vector<std::vector<Ipv4Addr>> seen(kThreads, std::vector<Ipv4Addr>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int n = 0; n < kNames; ++n) {
          // Thread t starts 7 * t names further on, thread 3 at name 21 for example, so a name can
          // be new to one thread while another has already paired it.
          int name = (n + t * 7) % kNames;
          auto got = p.lookup("n" + std::to_string(name) + ".example");
          // The first round records the addresses; the other 19 must find them unchanged.
          if (round == 0) {
            seen[t][name] = got;
          } else if (got != seen[t][name]) {
            ADD_FAILURE() << "name " << name << " moved";
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<Ipv4Addr> distinct;
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << n;
    distinct.insert(seen[0][n]);
  }
  EXPECT_EQ(distinct.size(), std::size_t{kNames});
  // 200 addresses in a row from .2 end at offset 199, so threads racing for a new name did not use
  // up a second address for it.
  p.with([](FakeIpPool& f) { EXPECT_EQ(f.offset(), std::uint32_t{kNames - 1}); });
}

}  // namespace
}  // namespace tarvonic::fakeip
