/*
 * Checks which host names an entry of DomainTrie matches, which of two overlapping entries
 * answers, and which entry texts are refused. The entries are stored with kA or kB as their value,
 * so the address a search returns shows which entry it came from.
 */
#include "dravik/dns/domain_trie.hpp"

#include <gtest/gtest.h>

namespace tarvonic::dns {
namespace {

const IpAddr kA = boost::asio::ip::make_address("10.0.0.1");
const IpAddr kB = boost::asio::ip::make_address("10.0.0.2");

TEST(DomainTrieTest, RefusesBadNames) {
  DomainTrie t;
  for (std::string bad : {"", ".", "example.com.", "a..b.com"}) {
    auto r = t.insert(bad, kA);
    ASSERT_FALSE(r) << bad;
    // The error is the refused text itself, unchanged.
    EXPECT_EQ(r.error(), bad);
  }
  EXPECT_TRUE(t.insert(".example.com", kA));
  EXPECT_TRUE(t.insert("+", kA));
}

TEST(DomainTrieTest, EntryFormsMatch) {
  struct Case {
    std::string entry;
    std::vector<std::string> match;
    std::vector<std::string> miss;
  };
  const Case cases[] = {
      {"example.com", {"example.com"}, {"a.example.com", "Example.com"}},
      {"+.example.com",
       {"example.com", "a.example.com", "b.a.example.com"},
       {"other.com", ".example.com"}},
      {".example.com", {"a.example.com", "b.a.example.com"}, {"example.com"}},
      {"*.example.com", {"a.example.com"}, {"example.com", "b.a.example.com"}},
      {"a.*.example.com", {"a.x.example.com"}, {"b.x.example.com"}},
      {"+", {"localhost", "a.b.c"}, {"", ".a", "a."}},
      {"Example.com", {}, {"example.com"}},
  };
  for (const auto& c : cases) {
    // A new trie for each row, so a hit can only come from that row's entry.
    DomainTrie t;
    ASSERT_TRUE(t.insert(c.entry, kA)) << c.entry;
    for (const auto& n : c.match) EXPECT_EQ(t.search(n), kA) << c.entry << " ~ " << n;
    for (const auto& n : c.miss) EXPECT_FALSE(t.search(n)) << c.entry << " !~ " << n;
  }
}

TEST(DomainTrieTest, PrecedenceAndReplacement) {
  DomainTrie t;
  ASSERT_TRUE(t.insert("+.example.com", kA));
  ASSERT_TRUE(t.insert("a.example.com", kB));
  EXPECT_EQ(t.search("a.example.com"), kB);
  // An exact entry does not reach the names below it, so this one falls back to the + entry.
  EXPECT_EQ(t.search("x.a.example.com"), kA);
  EXPECT_EQ(t.search("example.com"), kA);
  // The + entry had also answered for example.com itself; the exact insert takes over that one
  // name, and z.example.com keeps kA.
  ASSERT_TRUE(t.insert("example.com", kB));
  EXPECT_EQ(t.search("example.com"), kB);
  EXPECT_EQ(t.search("z.example.com"), kA);
  EXPECT_FALSE(t.search("example.com."));
  EXPECT_FALSE(t.search("a..example.com"));
  EXPECT_FALSE(DomainTrie().search("example.com"));
}

}  // namespace
}  // namespace tarvonic::dns
