/*
 * Exercises the DNS response cache on a hand-moved clock, so lifetimes can be checked to the half
 * second without sleeping. The tests store a built response under a query, advance the clock, then
 * look the query up again and check the remaining TTLs or the miss. Lookups with `get` can change
 * the cache's state, while `contains` and `size` show what is still stored, so the order of calls
 * within a test matters.
 */
#include <gtest/gtest.h>

#include "dravik/dns/cache.hpp"

namespace tarvonic::dns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeClock {
  Clock::time_point now{};
};

Query query(std::string_view name, RecordType type = RecordType::A) {
  return {Name::from_text(name).value(), type, DnsClass::IN};
}

// Adds one A record per entry of `ttls`, so an empty list gives a response without answers. The
// OPT record is there in every case.
Message response(std::string_view name, std::vector<std::uint32_t> ttls) {
  Message m;
  m.header.id = 77;
  m.queries.push_back(query(name));
  for (auto ttl : ttls) {
    m.answers.push_back(Record::a(Name::from_text(name).value(), ttl,
                                  boost::asio::ip::make_address_v4("192.0.2.1")));
  }
  m.additionals.push_back({Name(), RecordType::OPT, static_cast<DnsClass>(1232), 0x8000, {}});
  return m;
}

class DnsCacheTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // The callback reads `clock.now` through `this` at each call, so moving the clock affects
  // entries already stored. `clock` is declared first and so outlives the cache.
  DnsCache cache{DnsCache::kCapacity, [this] { return clock.now; }};
};

TEST_F(DnsCacheTest, TtlsCountDownFromTheSmallestRecord) {
  cache.put(query("example.com."), response("example.com.", {300, 60}));
  clock.now += 40s;
  auto hit = cache.get(query("example.com."));
  ASSERT_TRUE(hit);
  // Both records take the smallest TTL: min(300, 60) - 40 = 20.
  EXPECT_EQ(hit->answers[0].ttl, 20u);
  EXPECT_EQ(hit->answers[1].ttl, 20u);
  EXPECT_EQ(hit->header.id, 77);
  // The OPT record's TTL field is EDNS flags, not a time.
  EXPECT_EQ(hit->additionals[0].ttl, 0x8000u);
  clock.now += 20s;
  EXPECT_FALSE(cache.get(query("example.com.")));
}

TEST_F(DnsCacheTest, ACnameDoesNotKeepItsShortLivedAddress) {
  // A long-lived alias in front of an address that changes every few seconds.
  Message m = response("www.example.", {});
  // The alias target in DNS wire form: each label follows its length byte, and a zero byte ends
  // the name.
  std::vector<std::uint8_t> target = {6,   'o', 'r', 'i', 'g', 'i', 'n', 7,
                                      'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  m.answers.push_back(
      {Name::from_text("www.example.").value(), RecordType::CNAME, DnsClass::IN, 3600, target});
  m.answers.push_back(Record::a(Name::from_text("origin.example.").value(), 5,
                                boost::asio::ip::make_address_v4("192.0.2.5")));
  cache.put(query("www.example."), m);
  clock.now += 2s;
  auto hit = cache.get(query("www.example."));
  ASSERT_TRUE(hit);
  // min(3600, 5) - 2 = 3, for the alias as well as the address.
  EXPECT_EQ(hit->answers[0].ttl, 3u);
  EXPECT_EQ(hit->answers[1].ttl, 3u);
  clock.now += 3s;
  EXPECT_FALSE(cache.get(query("www.example.")));
  EXPECT_FALSE(cache.contains(query("www.example.")));

  // An authority record counts as much as an answer.
  Message with_soa = response("soa.example.", {300});
  with_soa.authorities.push_back(Record::a(Name::from_text("soa.example.").value(), 10,
                                           boost::asio::ip::make_address_v4("192.0.2.6")));
  cache.put(query("soa.example."), with_soa);
  clock.now += 11s;
  EXPECT_FALSE(cache.get(query("soa.example.")));
}

TEST_F(DnsCacheTest, LastSecondIsAMissAndExpiryRemoves) {
  cache.put(query("example.com."), response("example.com.", {300}));
  // Half a second is left, which is zero whole seconds: a miss, though the entry stays stored
  // until the full 300 seconds are over.
  clock.now += 299500ms;
  EXPECT_FALSE(cache.get(query("example.com.")));
  EXPECT_TRUE(cache.contains(query("example.com.")));
  clock.now += 500ms;
  EXPECT_FALSE(cache.get(query("example.com.")));
  EXPECT_FALSE(cache.contains(query("example.com.")));
}

TEST_F(DnsCacheTest, UncacheableResponses) {
  cache.put(query("a.example."), response("a.example.", {}));
  // A zero TTL in either position makes the smallest TTL zero, so nothing is stored.
  cache.put(query("b.example."), response("b.example.", {0, 300}));
  cache.put(query("c.example."), response("c.example.", {300, 0}));
  Message truncated = response("d.example.", {300});
  truncated.header.truncated = true;
  cache.put(query("d.example."), truncated);
  EXPECT_EQ(cache.size(), 0u);
  for (auto name : {"a.example.", "b.example.", "c.example.", "d.example."}) {
    EXPECT_FALSE(cache.get(query(name))) << name;
  }
}

TEST_F(DnsCacheTest, KeyFoldsCaseButNotTypeNorLabelBoundaries) {
  cache.put(query("example.com."), response("example.com.", {300}));
  EXPECT_TRUE(cache.get(query("EXAMPLE.com.")));
  EXPECT_FALSE(cache.get(query("example.com.", RecordType::AAAA)));
  // One label holding a dot is another name than the two labels it reads like.
  cache.put(query("poison2.test."), response("poison2.test.", {300}));
  // The escaped dot belongs to the label, so this name is the single label "poison2.test".
  EXPECT_FALSE(cache.get(query("poison2\\.test.")));
  cache.put(query("poison2\\.test."), response("poison2\\.test.", {100}));
  auto two = cache.get(query("poison2.test."));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->answers[0].ttl, 300u);
  auto one = cache.get(query("POISON2\\.test."));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->answers[0].ttl, 100u);
  // The two spellings of poison2 and example.com; lookups in another case or type add no entry.
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(DnsCacheTest, ReplacesAndEvictsLeastRecent) {
  DnsCache small(3, [this] { return clock.now; });
  small.put(query("a."), response("a.", {10}));
  small.put(query("b."), response("b.", {10}));
  small.put(query("c."), response("c.", {10}));
  // This hit makes "a." the most recently used, so "b." is the one evicted when "d." exceeds the
  // capacity of 3.
  ASSERT_TRUE(small.get(query("a.")));
  small.put(query("d."), response("d.", {10}));
  EXPECT_TRUE(small.contains(query("a.")));
  EXPECT_FALSE(small.contains(query("b.")));
  small.put(query("a."), response("a.", {50}));
  clock.now += 20s;
  auto hit = small.get(query("a."));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers[0].ttl, 30u);
  // "c." and "d." ran out after 10 seconds but still count, since nothing has looked them up
  // since.
  EXPECT_EQ(small.size(), 3u);
}

}  // namespace
}  // namespace tarvonic::dns
