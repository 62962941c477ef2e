/*
 * Checks the text and header steps of the HTTP proxy on their own, without sockets or an event
 * loop. Authority text goes through parse_authority and then, together with the scheme, through
 * authority_to_address; whole request targets go through parse_request_target. Header sets are
 * built in memory, edited in place and compared with what should be left. In the tables an empty
 * optional means that no result is wanted, which is not the same as an empty one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inbound/http/header_rewrite.hpp"
#include "inbound/http/request_target.hpp"

namespace tarvonic::inbound::http {
namespace {

namespace bh = boost::beast::http;

// A scheme of std::nullopt differs from an unknown one: without a scheme the port falls back to
// 80, while "ws" or "ftp" gives an address only if the authority brings its own port.
struct AddressCase {
  std::optional<std::string> scheme;
  std::string authority;
  std::optional<std::string> expect;  // text form, or none
};

TEST(HttpAuthorityToAddress, Table) {
  const std::vector<AddressCase> cases{
      {std::nullopt, "example.com", "example.com:80"},
      {"http", "example.com", "example.com:80"},
      {"https", "example.com", "example.com:443"},
      {"ws", "example.com", std::nullopt},
      {"ws", "example.com:81", "example.com:81"},
      {"ftp", "example.com", std::nullopt},
      {"HTTP", "example.com", std::nullopt},
      {"http", "10.1.2.3:8080", "10.1.2.3:8080"},
      {"http", "[::1]", "[::1]:80"},
      {"http", "[::1]:9000", "[::1]:9000"},
      {"http", "[nothing]", std::nullopt},
      {"http", "user:pw@Example.COM:82", "Example.COM:82"},
      // 16 characters: a name, without an attempt at IPv4.
      {"http", "0001.0002.0003.4", "0001.0002.0003.4:80"},
      {"http", "256.1.1.1", "256.1.1.1:80"},
  };
  for (const auto& c : cases) {
    auto authority = parse_authority(c.authority);
    // Rows that expect no address must still parse: "[nothing]" passes as an authority and is
    // refused only by authority_to_address.
    ASSERT_TRUE(authority) << c.authority;
    auto addr = authority_to_address(c.scheme, *authority);
    if (c.expect) {
      ASSERT_TRUE(addr) << c.authority;
      EXPECT_EQ(addr->to_string(), *c.expect);
    } else {
      EXPECT_FALSE(addr) << c.authority;
    }
  }
  // The table compares text, which would not show whether an IP literal became a socket address or
  // stayed a name, so the kind is checked here.
  auto v6 = authority_to_address("http", *parse_authority("[::1]:9000"));
  ASSERT_TRUE(v6 && v6->is_socket());
  EXPECT_TRUE(v6->socket_addr().address().is_loopback());
  auto v4 = authority_to_address(std::nullopt, *parse_authority("10.1.2.3"));
  ASSERT_TRUE(v4 && v4->is_socket());
}

TEST(HttpAuthority, RejectsWhatIsNoAuthority) {
  for (std::string_view bad :
       {"", "a b", "host:port", "host:65536", "[::1", "[::1]x", "é.com", ":80", "a/b"}) {
    EXPECT_FALSE(parse_authority(bad)) << bad;
  }
  // A colon with no digits is accepted and leaves the port unset, so the scheme's default can
  // still apply.
  auto empty_port = parse_authority("a.com:");
  ASSERT_TRUE(empty_port);
  EXPECT_FALSE(empty_port->port);
}

TEST(HttpRequestTarget, Forms) {
  auto origin = parse_request_target("/a/b?c=d");
  ASSERT_TRUE(origin);
  EXPECT_FALSE(origin->authority);
  EXPECT_EQ(origin->path_and_query, "/a/b?c=d");

  // A query without a path gets a slash, so "?q" turns into "/?q", and to_string gives this form
  // and not the input.
  auto absolute = parse_request_target("http://host:8080?q");
  ASSERT_TRUE(absolute && absolute->authority);
  EXPECT_EQ(*absolute->scheme, "http");
  EXPECT_EQ(absolute->authority->to_string(), "host:8080");
  EXPECT_EQ(absolute->path_and_query, "/?q");
  EXPECT_EQ(absolute->to_string(), "http://host:8080/?q");

  auto connect = parse_request_target("example.com:443");
  ASSERT_TRUE(connect && connect->authority);
  EXPECT_FALSE(connect->scheme);
  EXPECT_EQ(connect->authority->port, 443);

  EXPECT_TRUE(parse_request_target("*"));
  EXPECT_FALSE(parse_request_target(""));
  EXPECT_FALSE(parse_request_target("1http://x/"));
  EXPECT_FALSE(parse_request_target("/a b"));
}

// insert adds a line even if the name is already there, so repeated headers stay separate, as they
// would arrive from a client.
bh::fields headers(std::vector<std::pair<std::string, std::string>> list) {
  bh::fields f;
  for (auto& [name, value] : list) f.insert(name, value);
  return f;
}

// The last value that decides wins. "keep-alive" counts as one piece of a list, but "close" only
// as a whole value: "close, upgrade" decides nothing. A value with a bad byte leaves the earlier
// decision standing.
TEST(HttpKeepAliveDecision, Table) {
  struct Case {
    std::vector<std::string> values;
    std::optional<bool> expect;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{"keep-alive", "close"}, false},
      {{"close", "keep-alive"}, true},
      {{"Keep-Alive, Upgrade"}, true},
      {{"close, keep-alive"}, true},
      {{"CLOSE"}, false},
      {{"upgrade"}, std::nullopt},
      {{"close, upgrade"}, std::nullopt},
      {{"keep-alive", "upgrade"}, true},
      {{"keep-alive", "clos\x80"}, true},
      {{" keep-alive ,x"}, true},
  };
  for (const auto& c : cases) {
    bh::fields f;
    for (const auto& v : c.values) f.insert("Connection", v);
    EXPECT_EQ(keep_alive_decision(f, "connection"), c.expect) << ::testing::PrintToString(c.values);
  }
}

// Gives the names in stored order and spelling, so comparing the result also shows that the
// remaining headers were not reordered.
std::vector<std::string> names(const bh::fields& f) {
  std::vector<std::string> out;
  for (const auto& h : f) out.emplace_back(h.name_string());
  return out;
}

// Connection names X-Named, and both spellings of it go, so the match ignores case and takes every
// line of that name. The other dropped headers go without being named.
TEST(HttpStripHopByHop, NamedAndFixedHeadersGo) {
  auto f = headers({{"Host", "a"},
                    {"Connection", "X-Named, keep-alive"},
                    {"X-Named", "1"},
                    {"Keep-Alive", "timeout=5"},
                    {"x-named", "2"},
                    {"TE", "trailers"},
                    {"Transfer-Encoding", "chunked"},
                    {"Proxy-Authorization", "Basic x"},
                    {"Upgrade", "h2c"},
                    {"Trailer", "X"},
                    {"Proxy-Authenticate", "x"},
                    {"Accept", "*/*"}});
  strip_hop_by_hop_headers(f);
  EXPECT_EQ(names(f), (std::vector<std::string>{"Host", "Accept"}));

  // Proxy-Connection can name further headers to drop, just as Connection does.
  auto p = headers({{"Proxy-Connection", "X-Other"}, {"X-Other", "1"}, {"X-Stay", "2"}});
  strip_hop_by_hop_headers(p);
  EXPECT_EQ(names(p), (std::vector<std::string>{"X-Stay"}));

  // "close" as a whole names nothing; an empty piece names nothing; bad bytes name nothing.
  auto c = headers({{"Connection", "close"},
                    {"Connection", ", ,"},
                    {"Connection", "X-A\x80"},
                    {"close", "1"},
                    {"X-A", "2"}});
  strip_hop_by_hop_headers(c);
  EXPECT_EQ(names(c), (std::vector<std::string>{"close", "X-A"}));
}

// Versions are major times ten plus minor, so 11 is HTTP/1.1. A header is expected only where the
// wish differs from the version's default: up to 10 that is to close, from 11 on to stay open.
TEST(HttpSetConnectionHeader, ByVersion) {
  struct Case {
    unsigned version;
    bool keep_alive;
    std::optional<std::string> expect;
  };
  for (const auto& c : std::vector<Case>{{10, true, "keep-alive"},
                                         {10, false, std::nullopt},
                                         {9, true, "keep-alive"},
                                         {11, true, std::nullopt},
                                         {11, false, "close"},
                                         {20, false, "close"}}) {
    bh::fields f;
    set_connection_header(c.version, f, c.keep_alive);
    auto it = f.find(bh::field::connection);
    if (c.expect) {
      ASSERT_NE(it, f.end());
      EXPECT_EQ(it->value(), *c.expect);
    } else {
      EXPECT_EQ(it, f.end());
    }
  }
  // Both old lines must give way to the one new "close"; adding without removing would make the
  // count 3.
  auto f = headers({{"Connection", "a"}, {"Connection", "b"}});
  set_connection_header(11, f, false);
  EXPECT_EQ(f.count("Connection"), 1u);
}

}  // namespace
}  // namespace tarvonic::inbound::http
