/*
 * Checks how the `[dns]` section is read, from whole documents down to the single value readers.
 * Most cases build a document with `with_dns` and `dns_keys`, parse it through
 * `Config::from_toml`, then look at the resulting `DnsConfig` or at the error's message and key
 * path. The whole-document cases name their servers by IP address only. Where a host name is
 * needed, the test calls the name server reader itself and passes in the lookup, so no result
 * depends on a resolver.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "app/config.hpp"
#include "app/toml_reader.hpp"
#include "config_test_support.hpp"
#include "dravik/dns/nameserver.hpp"

namespace tarvonic::app {
namespace {

using boost::asio::ip::make_address;
using testing::message_of;

// A whole document whose [dns] table holds exactly `dns`.
std::string with_dns(std::string_view dns) {
  // The text lands right under the `[dns]` header, so bare keys belong to that table until a
  // header inside the text opens another.
  return "log_level = \"info\"\nrules = []\n[profile]\n[dns]\n" + std::string(dns) + "\n";
}

// The three required keys and `extra`.
std::string dns_keys(std::string_view extra) {
  // `extra` comes last: a table header in it, such as `[dns.hosts]`, would otherwise take the
  // required keys into its own table.
  return "enable = false\nlisten = \"127.0.0.1:53\"\nnameserver = []\n" + std::string(extra);
}

// The whole document is parsed, so a failure outside the section would come back from here as
// well.
Read<DnsConfig> read_dns(std::string_view dns) {
  auto config = Config::from_toml(with_dns(dns));
  if (!config) return std::unexpected(config.error());
  return config->dns;
}

// Refuses every lookup so a test can never reach a resolver.
Result<std::vector<dns::SocketAddr>> no_lookup(const std::string& host) {
  return fail(ErrorKind::Other, "lookup refused in test: " + host);
}

TEST(ConfigDnsTest, SmallestSectionTakesAbsentValues) {
  auto dns = read_dns(dns_keys(""));
  ASSERT_TRUE(dns) << dns.error().text();
  EXPECT_FALSE(dns->enable);
  EXPECT_EQ(dns->listen, "127.0.0.1:53");
  EXPECT_TRUE(dns->nameserver.empty());
  // An absent mode reads as `Normal`, while absent hosts, range and filter stay empty optionals.
  // That differs from a written `[]`, which gives a value, as the `Hosts` and `FakeIpFilter` tests
  // show.
  EXPECT_EQ(dns->enhanced_mode, EnhancedMode::Normal);
  EXPECT_FALSE(dns->hosts);
  EXPECT_FALSE(dns->fake_ip_range);
  EXPECT_FALSE(dns->fake_ip_filter);
}

TEST(ConfigDnsTest, SectionShapeErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Leaves out the `[dns]` header, so that a case can set `dns` itself to a number, a date-time or
  // an array.
  const std::string head = "log_level = \"info\"\nrules = []\nprofile = {}\n";
  // Missing keys are reported in field order: with only `enable` given, `listen` is named although
  // `nameserver` is absent too. `[dns.hosts]` makes `hosts` a map where a sequence is expected,
  // whereas `[[dns.hosts]]` makes it a sequence whose first element is a map, hence the two
  // messages. A date-time ends in a missing field, not in a type error. In the array form, 2
  // values fall short of the three required ones and 8 exceed the seven fields, each with its own
  // wording.
  const Case cases[] = {
      {with_dns(""), "missing field `enable`"},
      {with_dns("listen = \"l\"\nnameserver = []"), "missing field `enable`"},
      {with_dns("enable = true"), "missing field `listen`"},
      {with_dns("enable = true\nlisten = \"l\""), "missing field `nameserver`"},
      {with_dns("enable = \"yes\"\nlisten = \"l\"\nnameserver = []"),
       "invalid type: string \"yes\", expected a boolean"},
      {with_dns("enable = true\nlisten = 53\nnameserver = []"),
       "invalid type: integer `53`, expected a string"},
      {with_dns("enable = true\nlisten = \"l\"\nnameserver = \"8.8.8.8\""),
       "invalid type: string \"8.8.8.8\", expected a sequence"},
      {with_dns("enable = true\nlisten = \"l\"\nnameserver = [1]"),
       "invalid type: integer `1`, expected a string"},
      {with_dns(dns_keys("[dns.hosts]\na = 1")), "invalid type: map, expected a sequence"},
      {with_dns(dns_keys("[[dns.hosts]]\na = 1")), "invalid type: map, expected a string"},
      {with_dns(dns_keys("hosts = \"a,1.2.3.4\"")),
       "invalid type: string \"a,1.2.3.4\", expected a sequence"},
      {with_dns(dns_keys("fake_ip_filter = [\"a\", 2]")),
       "invalid type: integer `2`, expected a string"},
      {with_dns(dns_keys("fake_ip_range = 16")), "invalid type: integer `16`, expected a string"},
      {head + "dns = 5", "invalid type: integer `5`, expected struct Config"},
      {head + "dns = 1979-05-27T07:32:00Z", "missing field `enable`"},
      {head + "dns = [false, \"l\"]", "invalid length 2, expected struct Config with 7 elements"},
      {head + "dns = [false, \"l\", [], \"normal\", [], \"10.0.0.0/8\", [], 8]",
       "invalid length 8, expected 7 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(ConfigDnsTest, PositionalSection) {
  const std::string head = "log_level = \"info\"\nrules = []\nprofile = {}\n";
  // The shortest array accepted: the required values alone, with the four fields after them
  // treated like absent keys.
  auto three = Config::from_toml(head + "dns = [true, \"127.0.0.1:53\", []]");
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_TRUE(three->dns.enable);
  EXPECT_EQ(three->dns.enhanced_mode, EnhancedMode::Normal);
  EXPECT_FALSE(three->dns.hosts);

  // All seven values, which pins the order: enable, listen, nameserver, enhanced_mode, hosts,
  // fake_ip_range, fake_ip_filter.
  auto seven = Config::from_toml(
      head +
      "dns = [false, \"l\", [], \"fake-ip\", [\"a.lan,10.0.0.1\"], \"10.0.0.0/8\", [\"b\"]]");
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(seven->dns.enhanced_mode, EnhancedMode::FakeIp);
  ASSERT_TRUE(seven->dns.hosts);
  EXPECT_EQ(seven->dns.hosts->search("a.lan"), make_address("10.0.0.1"));
  EXPECT_EQ(seven->dns.fake_ip_range,
            (net::Ipv4Net{boost::asio::ip::make_address_v4("10.0.0.0"), 8}));
  ASSERT_TRUE(seven->dns.fake_ip_filter);
  EXPECT_TRUE(seven->dns.fake_ip_filter->search("b"));
}

TEST(ConfigDnsTest, UnknownKeysAreSkipped) {
  // `Enable` holds a number, so the read would fail if keys were matched without regard to case.
  // The `hosts` under `dns.extra` is a number as well and must not be taken for the section's own.
  auto dns =
      read_dns(dns_keys("default_nameserver = [\"1.1.1.1\"]\nEnable = 5\n"
                        "[dns.extra]\nhosts = 7"));
  ASSERT_TRUE(dns) << dns.error().text();
  EXPECT_FALSE(dns->hosts);
}

TEST(ConfigDnsTest, EnhancedMode) {
  EXPECT_EQ(read_dns(dns_keys("enhanced_mode = \"normal\""))->enhanced_mode, EnhancedMode::Normal);
  EXPECT_EQ(read_dns(dns_keys("enhanced_mode = \"fake-ip\""))->enhanced_mode, EnhancedMode::FakeIp);
  const std::string mode_error =
      "dns enhanced mode deserialisation error :provided string was not `normal` or `fake-ip`";
  // Matching is exact: other case, a trailing space and the empty string all fail, with one fixed
  // message that does not repeat the given text.
  for (std::string_view bad : {"Fake-IP", "proxy", "fake-ip ", "", "NORMAL"}) {
    auto dns = read_dns(dns_keys("enhanced_mode = \"" + std::string(bad) + "\""));
    ASSERT_FALSE(dns) << bad;
    EXPECT_EQ(dns.error().message, mode_error) << bad;
    EXPECT_EQ(dns.error().key_path, "dns.enhanced_mode");
  }
  EXPECT_EQ(message_of(with_dns(dns_keys("enhanced_mode = 1"))),
            "invalid type: integer `1`, expected a string");
}

TEST(ConfigDnsTest, Hosts) {
  auto empty = read_dns(dns_keys("hosts = []"));
  ASSERT_TRUE(empty) << empty.error().text();
  ASSERT_TRUE(empty->hosts);
  // Even an empty list gives a table that knows `localhost`.
  EXPECT_EQ(empty->hosts->search("localhost"), make_address("127.0.0.1"));
  EXPECT_FALSE(empty->hosts->search("example.com"));

  auto entries = read_dns(dns_keys(
      "hosts = [\"example.com,192.0.2.1\", \"v6.example.com,::1\", \"localhost,10.0.0.1\", "
      "\"example.com.,1.2.3.4\", \",1.2.3.4\", \"+.lan,10.0.0.2\", \"example.com,192.0.2.2\"]"));
  ASSERT_TRUE(entries) << entries.error().text();
  const auto& hosts = *entries->hosts;
  EXPECT_EQ(hosts.search("example.com"), make_address("192.0.2.2"));
  EXPECT_EQ(hosts.search("v6.example.com"), make_address("::1"));
  EXPECT_EQ(hosts.search("localhost"), make_address("10.0.0.1"));
  EXPECT_EQ(hosts.search("lan"), make_address("10.0.0.2"));
  EXPECT_EQ(hosts.search("a.b.lan"), make_address("10.0.0.2"));
  EXPECT_FALSE(hosts.search("other.com"));

  // An entry is a name, one comma and a bare IP address. A space beside the address, a second
  // comma, brackets, a scope id or a host name in its place is refused.
  for (std::string_view bad : {"example.com, 1.2.3.4", "example.com", "a.com,1.2.3.4,5",
                               "example.com,[::1]", "example.com,::1%1", "example.com,1.2.3",
                               "example.com,1.2.3.4 ", "example.com,", "example.com,host.lan"}) {
    // A good entry goes first, so the key path must carry the index of the bad one, 1, rather than
    // just the list.
    auto dns = read_dns(dns_keys("hosts = [\"ok.com,1.1.1.1\", \"" + std::string(bad) + "\"]"));
    ASSERT_FALSE(dns) << bad;
    EXPECT_EQ(dns.error().message, "invalid dns hosts: " + std::string(bad));
    EXPECT_EQ(dns.error().key_path, "dns.hosts[1]");
  }
}

TEST(ConfigDnsTest, FakeIpRange) {
  using boost::asio::ip::make_address_v4;
  auto plain = read_dns(dns_keys("fake_ip_range = \"198.18.0.0/16\""));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->fake_ip_range, (net::Ipv4Net{make_address_v4("198.18.0.0"), 16}));

  auto as_written = read_dns(dns_keys("fake_ip_range = \"198.18.5.7/16\""));
  ASSERT_TRUE(as_written) << as_written.error().text();
  EXPECT_EQ(as_written->fake_ip_range, (net::Ipv4Net{make_address_v4("198.18.5.7"), 16}));

  // Covers a prefix that is absent, empty, above 32 or written with a leading zero, as well as
  // IPv6, outer spaces and a missing address. The message repeats the text unchanged, spaces
  // included.
  for (std::string_view bad : {"198.18.0.0", "198.18.0.0/33", "fd00::/8", "198.18.0.0/016",
                               " 198.18.0.0/16", "198.18.0.0/16 ", "198.18.0.0/", "/16"}) {
    EXPECT_EQ(message_of(with_dns(dns_keys("fake_ip_range = \"" + std::string(bad) + "\""))),
              "invalid fake_ip_range: " + std::string(bad));
  }
}

TEST(ConfigDnsTest, FakeIpFilter) {
  // The pattern with a trailing dot and the empty one are accepted, yet "example.com." does not
  // match "example.com" below.
  auto dns =
      read_dns(dns_keys("fake_ip_filter = [\"+.lan\", \"example.com.\", \"\", \"*.local\"]"));
  ASSERT_TRUE(dns) << dns.error().text();
  const auto& filter = *dns->fake_ip_filter;
  EXPECT_TRUE(filter.search("lan"));
  EXPECT_TRUE(filter.search("printer.lan"));
  EXPECT_TRUE(filter.search("a.local"));
  EXPECT_FALSE(filter.search("example.com"));
  // Unlike the hosts table, a filter has no built-in `localhost`, with entries or without.
  EXPECT_FALSE(filter.search("localhost"));

  auto empty = read_dns(dns_keys("fake_ip_filter = []"));
  ASSERT_TRUE(empty) << empty.error().text();
  ASSERT_TRUE(empty->fake_ip_filter);
  EXPECT_FALSE(empty->fake_ip_filter->search("localhost"));
}

TEST(ConfigDnsTest, Nameservers) {
  using P = dns::NameServerProtocol;
  // An entry without a scheme is UDP, and the scheme is read without regard to case. A port that
  // is not written follows from the protocol: 53 for UDP, 853 for TLS, 443 for HTTPS.
  auto dns = read_dns(
      "enable = true\nlisten = \"l\"\nnameserver = [\"8.8.8.8\", \"tls://1.1.1.1\", "
      "\"https://1.1.1.1/dns-query\", \"tcp://8.8.8.8:5353\", \"UDP://9.9.9.9\", \"[::1]\", "
      "\"8.8.8.8\"]");
  ASSERT_TRUE(dns) << dns.error().text();
  const auto& servers = dns->nameserver;
  ASSERT_EQ(servers.size(), 7u);
  EXPECT_EQ(servers[0].protocol, P::Udp);
  EXPECT_EQ(servers[0].addr, dns::SocketAddr(make_address("8.8.8.8"), 53));
  EXPECT_EQ(servers[1].protocol, P::Tls);
  EXPECT_EQ(servers[1].addr.port(), 853);
  EXPECT_EQ(servers[2].protocol, P::Https);
  EXPECT_EQ(servers[2].addr.port(), 443);
  EXPECT_EQ(servers[2].path, "/dns-query");
  EXPECT_EQ(servers[3].protocol, P::Tcp);
  EXPECT_EQ(servers[3].addr.port(), 5353);
  EXPECT_EQ(servers[4].protocol, P::Udp);
  EXPECT_EQ(servers[5].addr, dns::SocketAddr(make_address("::1"), 53));
  EXPECT_EQ(servers[6], servers[0]);  // duplicates stay

  struct Bad {
    std::string_view list;
    std::string message;
  };
  // An IPv6 address needs its brackets: "[::1]" is read above, while the bare "::1" fails on its
  // port.
  const Bad bad[] = {
      {"[\"quic://1.1.1.1\"]", "dns nameserver deserialisation error :unsupport protocol: quic"},
      {"[\"8.8.8.8\", \"ftp://1.1.1.1\"]",
       "dns nameserver deserialisation error :unsupport protocol: ftp"},
      {"[\"::1\"]", "dns nameserver deserialisation error :invalid port number"},
      // The type check of every entry comes before any entry is parsed.
      {"[\"ftp://1.1.1.1\", true]", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& b : bad) {
    auto failed = read_dns("enable = true\nlisten = \"l\"\nnameserver = " + std::string(b.list));
    ASSERT_FALSE(failed) << b.list;
    EXPECT_EQ(failed.error().message, b.message) << b.list;
  }
}

TEST(ConfigDnsTest, NameserverLookupFailuresAreWrapped) {
  toml::table doc = toml::parse("nameserver = [\"8.8.8.8\", \"dns.example\"]");
  TomlValue value(*doc.get("nameserver"), "dns.nameserver");

  // The IP address at index 0 gets through although this lookup refuses everything, so only the
  // host name reaches it. It is handed over as "dns.example:53", with the default port already
  // added.
  auto refused = deserialize_nameservers(value, no_lookup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dns nameserver deserialisation error :lookup refused in test: dns.example:53");
  EXPECT_EQ(refused.error().key_path, "dns.nameserver[1]");

  // A lookup that succeeds with no address is an error of its own, and its message names the host
  // without the port.
  auto nothing = deserialize_nameservers(value, [](const std::string&) {
    return Result<std::vector<dns::SocketAddr>>(std::vector<dns::SocketAddr>{});
  });
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message,
            "dns nameserver deserialisation error :couldn't resolve host: dns.example");

  // The resolved address takes the place of the host name, and the order of the list is kept.
  auto found = deserialize_nameservers(value, [](const std::string&) {
    return Result<std::vector<dns::SocketAddr>>(
        std::vector<dns::SocketAddr>{{make_address("192.0.2.1"), 53}});
  });
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1].addr, dns::SocketAddr(make_address("192.0.2.1"), 53));

  toml::table none = toml::parse("nameserver = []");
  // Passing `no_lookup` also shows that an empty list asks for no lookup, since a call would fail
  // the read.
  auto empty = deserialize_nameservers(TomlValue(*none.get("nameserver"), "n"), no_lookup);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ConfigDnsTest, ReadersTakeTheirValueAlone) {
  toml::table doc = toml::parse(
      "mode = \"fake-ip\"\nrange = \"10.0.0.0/8\"\nhosts = [\"a,::2\"]\nfilter = [\"x.y\"]");
  // Hands a reader one value with its key as the path, without a section or a document around it.
  auto at = [&](std::string_view key) { return TomlValue(*doc.get(key), std::string(key)); };
  EXPECT_EQ(deserialize_enhanced_mode(at("mode")), EnhancedMode::FakeIp);
  EXPECT_EQ(deserialize_fake_ip_range(at("range"))->prefix, 8);
  EXPECT_EQ((*deserialize_hosts(at("hosts")))->search("a"), make_address("::2"));
  EXPECT_TRUE((*deserialize_fake_ip_filter(at("filter")))->search("x.y"));
  // The string under `mode` serves as a value of the wrong type, so the filter reader must do its
  // own type check.
  EXPECT_EQ(deserialize_fake_ip_filter(at("mode")).error().message,
            "invalid type: string \"fake-ip\", expected a sequence");
}

}  // namespace
}  // namespace tarvonic::app
