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
  DnsCache cache{DnsCache::kCapacity, [this] { return clock.now; }};
};

TEST_F(DnsCacheTest, TtlsCountDownFromTheFirstAnswer) {
  cache.put(query("example.com."), response("example.com.", {300, 60}));
  clock.now += 100s;
  auto hit = cache.get(query("example.com."));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers[0].ttl, 200u);
  EXPECT_EQ(hit->answers[1].ttl, 200u);
  EXPECT_EQ(hit->header.id, 77);
  // The OPT record's TTL field is EDNS flags, not a time.
  EXPECT_EQ(hit->additionals[0].ttl, 0x8000u);
}

TEST_F(DnsCacheTest, LastSecondIsAMissAndExpiryRemoves) {
  cache.put(query("example.com."), response("example.com.", {300}));
  clock.now += 299500ms;
  EXPECT_FALSE(cache.get(query("example.com.")));
  EXPECT_TRUE(cache.contains(query("example.com.")));
  clock.now += 500ms;
  EXPECT_FALSE(cache.get(query("example.com.")));
  EXPECT_FALSE(cache.contains(query("example.com.")));
}

TEST_F(DnsCacheTest, UncacheableResponses) {
  cache.put(query("a.example."), response("a.example.", {}));
  cache.put(query("b.example."), response("b.example.", {0, 300}));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.get(query("a.example.")));
  EXPECT_FALSE(cache.get(query("b.example.")));
}

TEST_F(DnsCacheTest, KeyFoldsCaseButNotType) {
  cache.put(query("example.com."), response("example.com.", {300}));
  EXPECT_TRUE(cache.get(query("EXAMPLE.com.")));
  EXPECT_FALSE(cache.get(query("example.com.", RecordType::AAAA)));
}

TEST_F(DnsCacheTest, ReplacesAndEvictsLeastRecent) {
  DnsCache small(3, [this] { return clock.now; });
  small.put(query("a."), response("a.", {10}));
  small.put(query("b."), response("b.", {10}));
  small.put(query("c."), response("c.", {10}));
  ASSERT_TRUE(small.get(query("a.")));
  small.put(query("d."), response("d.", {10}));
  EXPECT_TRUE(small.contains(query("a.")));
  EXPECT_FALSE(small.contains(query("b.")));
  small.put(query("a."), response("a.", {50}));
  clock.now += 20s;
  auto hit = small.get(query("a."));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers[0].ttl, 30u);
  EXPECT_EQ(small.size(), 3u);
}

}  // namespace
}  // namespace tarvonic::dns
