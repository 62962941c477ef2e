/*
 * Checks address parsing, printing and SOCKS5 encoding, and the ids of new sessions. The address
 * tests run tables of cases through the public functions and compare exact text or bytes. The
 * session test collects ids from two threads in one set, so a repeated id shows up as a failed
 * insert.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvonic {
namespace {

TEST(AddressTest, ParsesTexts) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string expect;  // to_string of the result
    bool socket;
  };
  const Case cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4:80", true},
      {"[::1]:8080", true, "[::1]:8080", true},
      {"::1", false, "", false},
      {"example.com", true, "example.com:80", false},
      {"10.0.0.1", true, "10.0.0.1:80", false},
      {"example.com:+443", true, "example.com:443", false},
      {"example.com:443:1", true, "example.com:443", false},
      {":80", true, ":80", false},
      {"example.com:", false, "", false},
      {"example.com:-1", false, "", false},
      {"example.com:65536", false, "", false},
      {"example.com:4a", false, "", false},
      {"example.com:+", false, "", false},
      {"1.2.3.4:65535", true, "1.2.3.4:65535", true},
  };
  for (const auto& c : cases) {
    auto a = Address::from_str(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // A refused text has no value to read, so the loop must go on before the checks below.
    if (!c.ok) {
      EXPECT_EQ(a.error().text(), "invalid Address") << c.text;
      continue;
    }
    EXPECT_EQ(a->to_string(), c.expect) << c.text;
    EXPECT_EQ(a->is_socket(), c.socket) << c.text;
  }
}

// An explicit port 80 and a defaulted one give equal values, because the port is stored as a
// number and printed every time.
TEST(AddressTest, DomainTextRoundTrips) {
  Address a("example.com", 80);
  auto back = Address::from_str(a.to_string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

TEST(AddressTest, Socks5Form) {
  struct Case {
    Address addr;
    std::vector<std::uint8_t> bytes;
  };
  // The ports show the byte order: 80 is 00 50, 443 is 01 bb, and 0x1234 is 12 34.
  const Case cases[] = {
      {*Address::from_str("1.2.3.4:80"), {1, 1, 2, 3, 4, 0x00, 0x50}},
      {*Address::from_str("[::1]:443"),
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}},
      {Address("ab.c", 0x1234), {3, 4, 'a', 'b', '.', 'c', 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    c.addr.write_socks5(out);
    EXPECT_EQ(out, c.bytes) << c.addr.to_string();
    EXPECT_EQ(c.addr.socks5_len(), c.bytes.size());
  }
  EXPECT_FALSE(Address(std::string(256, 'a'), 1).socks5_fits());
  EXPECT_TRUE(Address(std::string(255, 'a'), 1).socks5_fits());
}

TEST(SessionTest, FreshSessionsHaveDistinctV4Ids) {
  SocketAddr src(boost::asio::ip::make_address("127.0.0.1"), 5000);
  std::set<std::string> seen;
  // Enough of them to draw the random bytes anew several times.
  for (int i = 0; i < 1000; ++i) {
    Session s = Session::new_tcp(src, Address("example.com", 443), "SOCKS5");
    std::string id = s.id_text();
    ASSERT_EQ(id.size(), 36u);
    // Dashes stand at 8, 13, 18 and 23, so index 14 is the version digit and index 19 the variant
    // digit.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(s.outbound.empty());
    EXPECT_FALSE(s.resolved_addr || s.source_name || s.outbound_ip || s.session_data);
  }
  // Another thread's ids are its own.
  std::vector<std::string> other;
  // The new thread fills its own pool. It is joined before its ids are read, so the vector needs
  // no lock.
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) other.push_back(to_string(new_session_id()));
  }).join();
  for (const auto& id : other) EXPECT_TRUE(seen.insert(id).second) << id;
  EXPECT_EQ(Session::new_udp(src, Address("a", 1), "TUN").network, Network::Udp);
  EXPECT_EQ(to_string(Network::Tcp), "TCP");
}

}  // namespace
}  // namespace tarvonic
