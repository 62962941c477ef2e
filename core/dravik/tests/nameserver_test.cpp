/*
 * Checks how the text of a name server entry becomes a protocol, a socket address, an optional
 * host name and a path. An IP host is settled by parsing alone, while a name goes to the lookup
 * function passed in as "host:port". FakeLookup takes that place here, so the tests control the
 * answer and can see whether, and with what text, it was asked. The last test goes to the system's
 * own lookup.
 */
#include "dravik/dns/nameserver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace tarvonic::dns {
namespace {

using boost::asio::ip::make_address;

// Answers one prepared result and records every text it was asked for.
struct FakeLookup {
  Result<std::vector<SocketAddr>> answer = std::vector<SocketAddr>{};
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, which must therefore outlive it and stay
  // in place. In return, a test can replace `answer` between two calls.
  HostLookup fn() {
    return [this](const std::string& host_port) {
      asked.push_back(host_port);
      return answer;
    };
  }
};

SocketAddr sa(const char* ip, std::uint16_t port) { return SocketAddr(make_address(ip), port); }

TEST(NameServerTest, SchemeTable) {
  EXPECT_EQ(scheme_of(NameServerProtocol::Udp), "udp");
  EXPECT_EQ(scheme_of(NameServerProtocol::Tcp), "tcp");
  EXPECT_EQ(scheme_of(NameServerProtocol::Tls), "tls");
  EXPECT_EQ(scheme_of(NameServerProtocol::Https), "https");
  EXPECT_EQ(default_port(NameServerProtocol::Udp), 53);
  EXPECT_EQ(default_port(NameServerProtocol::Tcp), 53);
  EXPECT_EQ(default_port(NameServerProtocol::Tls), 853);
  EXPECT_EQ(default_port(NameServerProtocol::Https), 443);
}

TEST(NameServerTest, IpHostsNeedNoLookup) {
  using P = NameServerProtocol;
  struct Case {
    std::string entry;
    NameServer want;
  };
  // An entry without a scheme counts as UDP. Only the HTTPS rows keep a path, "/" when none is
  // given, and the query and fragment are cut off; with TLS even the path is dropped. Schemes
  // match in any letter case, a user name is ignored, and 0xc0 is hexadecimal for 192. An IPv4
  // host leaves the host name unset.
  const Case cases[] = {
      {"192.0.2.53", {P::Udp, sa("192.0.2.53", 53), std::nullopt, ""}},
      {"192.0.2.53:5353", {P::Udp, sa("192.0.2.53", 5353), std::nullopt, ""}},
      {"udp://192.0.2.53", {P::Udp, sa("192.0.2.53", 53), std::nullopt, ""}},
      {"tcp://192.0.2.53", {P::Tcp, sa("192.0.2.53", 53), std::nullopt, ""}},
      {"tls://192.0.2.53", {P::Tls, sa("192.0.2.53", 853), std::nullopt, ""}},
      {"tls://192.0.2.53:8853/ignored?q#f", {P::Tls, sa("192.0.2.53", 8853), std::nullopt, ""}},
      {"https://192.0.2.53", {P::Https, sa("192.0.2.53", 443), std::nullopt, "/"}},
      {"https://192.0.2.53:443", {P::Https, sa("192.0.2.53", 443), std::nullopt, "/"}},
      {"https://192.0.2.53:8443/dns-query?dns=AAAB#x",
       {P::Https, sa("192.0.2.53", 8443), std::nullopt, "/dns-query"}},
      {"https://0xc0.0.2.53/q", {P::Https, sa("192.0.2.53", 443), std::nullopt, "/q"}},
      {"UDP://192.0.2.53", {P::Udp, sa("192.0.2.53", 53), std::nullopt, ""}},
      {"Tcp://192.0.2.53", {P::Tcp, sa("192.0.2.53", 53), std::nullopt, ""}},
      {"TLS://192.0.2.53", {P::Tls, sa("192.0.2.53", 853), std::nullopt, ""}},
      {"HTTPS://192.0.2.53", {P::Https, sa("192.0.2.53", 443), std::nullopt, "/"}},
      {"udp://user@192.0.2.53", {P::Udp, sa("192.0.2.53", 53), std::nullopt, ""}},
      // A bracketed IPv6 host is a socket address already and keeps its brackets as host name.
      {"udp://[2001:db8::1]:5353", {P::Udp, sa("2001:db8::1", 5353), "[2001:db8::1]", ""}},
      {"tls://[2001:DB8:0::1]", {P::Tls, sa("2001:db8::1", 853), "[2001:db8::1]", ""}},
      {"https://[::1]/dns-query", {P::Https, sa("::1", 443), "[::1]", "/dns-query"}},
  };
  for (const auto& c : cases) {
    // A new recorder for each row, so the check that nothing was asked speaks for this entry
    // alone.
    FakeLookup lookup;
    auto got = parse_nameserver(c.entry, lookup.fn());
    ASSERT_TRUE(got) << c.entry << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.entry << " -> " << got->addr << " " << got->path;
    EXPECT_TRUE(lookup.asked.empty()) << c.entry;
  }
}

TEST(NameServerTest, RefusedEntries) {
  const std::pair<std::string, std::string> cases[] = {
      {"quic://192.0.2.53", "unsupport protocol: quic"},
      {"QUIC://192.0.2.53", "unsupport protocol: quic"},
      {"quic://", "unsupport protocol: quic"},  // the scheme is judged before the host
      {"http://192.0.2.53", "unsupport protocol: http"},
      {"a:b://c", "unsupport protocol: a"},
      {"", "empty host"},
      {"udp://", "empty host"},
      {"udp://:53", "empty host"},
      {"udp:x://y", "empty host"},
      {"https://", "empty host"},
      {"::1", "invalid port number"},
      {"192.0.2.53:65536", "invalid port number"},
      {"https://192.0.2.53:x", "invalid port number"},
      {"https://192.0.2.300", "invalid IPv4 address"},
      {"https://dns.1.2", "invalid IPv4 address"},
      {"udp://[2001:db8::g]", "invalid IPv6 address"},
      {"[::1", "invalid IPv6 address"},
      {"udp://dns example", "invalid domain character"},
      {"https://dns%25.example", "invalid domain character"},
      {"https://b\xC3\xBC"
       "cher.example",
       "invalid international domain name"},
      {"1x://192.0.2.53", "relative URL without a base"},
      {"x y://192.0.2.53", "relative URL without a base"},
  };
  for (const auto& [entry, text] : cases) {
    FakeLookup lookup;
    auto got = parse_nameserver(entry, lookup.fn());
    ASSERT_FALSE(got) << entry;
    EXPECT_EQ(got.error().text(), text) << entry;
    // A refused entry fails before the lookup, so it costs no query.
    EXPECT_TRUE(lookup.asked.empty()) << entry;
  }
}

TEST(NameServerTest, NamesGoThroughTheLookup) {
  FakeLookup lookup;
  // The answers carry port 0 and the result 443: only the address of the first answer is used, and
  // the port comes from the entry or its protocol.
  lookup.answer = std::vector<SocketAddr>{sa("198.51.100.7", 0), sa("2001:db8::7", 0)};
  // The HTTPS host is put in lower case before it is looked up and stored, and the query is cut
  // from the path.
  auto https = parse_nameserver("https://Dns.Example/dns-query?dns=AAAB", lookup.fn());
  ASSERT_TRUE(https) << https.error().text();
  EXPECT_EQ(*https, (NameServer{NameServerProtocol::Https, sa("198.51.100.7", 443), "dns.example",
                                "/dns-query"}));

  // The system's order decides the family; the opaque host keeps its case.
  lookup.answer = std::vector<SocketAddr>{sa("2001:db8::7", 1), sa("198.51.100.7", 1)};
  auto tls = parse_nameserver("tls://Dns.Example:8853", lookup.fn());
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_EQ(*tls,
            (NameServer{NameServerProtocol::Tls, sa("2001:db8::7", 8853), "Dns.Example", ""}));

  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"dns.example:443", "Dns.Example:8853"}));
}

TEST(NameServerTest, LookupFailures) {
  FakeLookup lookup;
  // A failed lookup comes back with its text and kind unchanged.
  lookup.answer = fail(ErrorKind::Other, "Name or service not known");
  auto failed = parse_nameserver("tcp://dns.example", lookup.fn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Name or service not known");
  EXPECT_EQ(failed.error().kind(), ErrorKind::Other);

  // An empty list is a success of the lookup, so the parser has to raise an error of its own,
  // which names the host without the port.
  lookup.answer = std::vector<SocketAddr>{};
  auto empty = parse_nameserver("https://dns.example:8443", lookup.fn());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "couldn't resolve host: dns.example");
  EXPECT_EQ(empty.error().kind(), ErrorKind::Other);
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"dns.example:53", "dns.example:8443"}));
}

// localhost comes from /etc/hosts: the machine's resolver is never asked.
TEST(NameServerTest, SystemLookupOfLocalhost) {
  auto found = system_host_lookup("localhost:5353");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_FALSE(found->empty());
  for (const auto& addr : *found) {
    EXPECT_TRUE(addr.address().is_loopback()) << addr;
    EXPECT_EQ(addr.port(), 5353);
  }

  // Without a second argument the parser does a lookup of its own. Its address must be the first
  // one found above, which relies on both lookups giving the same order.
  auto server = parse_nameserver("tcp://localhost:5353");
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(server->addr, found->front());
  EXPECT_EQ(server->hostname, "localhost");
}

}  // namespace
}  // namespace tarvonic::dns
