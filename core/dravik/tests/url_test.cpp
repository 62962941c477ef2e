/*
 * Two tables fix what parse_url gives for an input: the first pairs URLs that must parse with
 * their scheme, host, port and path, the second pairs URLs that must be refused with their
 * UrlError. Each test walks its own table from top to bottom and shares no state with the other.
 * Several rows sit on either side of a limit, such as port 65535 in the first table and 65536 in
 * the second, so changing a range check shows up in one of them.
 */
#include "dravik/dns/url.hpp"

#include <gtest/gtest.h>

namespace tarvonic::dns {
namespace {

TEST(UrlTest, ParsesWhatNameServerEntriesUse) {
  struct Case {
    std::string input;
    std::string scheme;
    std::optional<std::string> host;
    // Empty when the port is absent, blank after the colon, or the scheme's own default: https
    // with 443 or 0443 gives none, while https with 80 keeps 80. Leading zeros don't count, so
    // 0053 is 53.
    std::optional<std::uint16_t> port;
    // The query and fragment are not part of it: "/dns-query?dns=AAAB#top" leaves "/dns-query". A
    // missing path becomes "/" for https but stays empty for udp and tls.
    std::string path;
  };
  const Case cases[] = {
      // Non-special schemes: opaque host, no default port, path kept as written.
      {"udp://192.0.2.53", "udp", "192.0.2.53", std::nullopt, ""},
      {"UDP://Dns.Example:5353/x", "udp", "Dns.Example", 5353, "/x"},
      {"tls://dns.example:853", "tls", "dns.example", 853, ""},
      {"udp://dns.example:0053", "udp", "dns.example", 53, ""},
      {"udp://dns.example:", "udp", "dns.example", std::nullopt, ""},
      {"udp://dns.example:65535", "udp", "dns.example", 65535, ""},
      {"udp://user:pw@dns.example:54", "udp", "dns.example", 54, ""},
      {"udp://b\xC3\xBC", "udp", "b%C3%BC", std::nullopt, ""},
      {"udp://a%zz", "udp", "a%zz", std::nullopt, ""},
      {"udp://", "udp", std::nullopt, std::nullopt, ""},
      {"udp://:53", "udp", std::nullopt, 53, ""},
      {"udp:opaque?q", "udp", std::nullopt, std::nullopt, "opaque"},
      {" \tudp://a.\nb \x01", "udp", "a.b", std::nullopt, ""},
      // IPv6 literals are parsed and written back in their shortest form for every scheme.
      {"udp://[2001:DB8:0:0::1]:5353", "udp", "[2001:db8::1]", 5353, ""},
      {"udp://[::ffff:192.0.2.1]", "udp", "[::ffff:c000:201]", std::nullopt, ""},
      {"udp://[1:0:0:2:0:0:0:3]", "udp", "[1:0:0:2::3]", std::nullopt, ""},
      {"udp://[0:0:0:0:0:0:0:0]", "udp", "[::]", std::nullopt, ""},
      {"udp://[1:2:3:4:5:6:7:8]", "udp", "[1:2:3:4:5:6:7:8]", std::nullopt, ""},
      {"udp://[1:0:2:3:4:5:6:7]", "udp", "[1:0:2:3:4:5:6:7]", std::nullopt, ""},
      {"https://[::1]:8443", "https", "[::1]", 8443, "/"},
      // Special schemes: lower-cased, percent-decoded domains and WHATWG IPv4 forms.
      {"https://Dns.Example/dns-query?dns=AAAB#top", "https", "dns.example", std::nullopt,
       "/dns-query"},
      {"https://dns.example:443", "https", "dns.example", std::nullopt, "/"},
      {"https://dns.example:0443/", "https", "dns.example", std::nullopt, "/"},
      {"https://dns.example:80", "https", "dns.example", 80, "/"},
      {"https://dns.example?x", "https", "dns.example", std::nullopt, "/"},
      {"https://%44ns.example", "https", "dns.example", std::nullopt, "/"},
      {"https://user@dns.example:8443/p", "https", "dns.example", 8443, "/p"},
      {"https:dns.example", "https", "dns.example", std::nullopt, "/"},
      {"https:///dns.example", "https", "dns.example", std::nullopt, "/"},
      {"https:\\\\dns.example\\a\\b", "https", "dns.example", std::nullopt, "/a/b"},
      {"https://0x7f.1", "https", "127.0.0.1", std::nullopt, "/"},
      {"https://3232235521", "https", "192.168.0.1", std::nullopt, "/"},
      {"https://0300.0250.0.1", "https", "192.168.0.1", std::nullopt, "/"},
      {"https://1.2.65535", "https", "1.2.255.255", std::nullopt, "/"},
      {"https://192.0.2.1.", "https", "192.0.2.1", std::nullopt, "/"},
      {"https://0x", "https", "0.0.0.0", std::nullopt, "/"},
      {"https://1.2.3.4x", "https", "1.2.3.4x", std::nullopt, "/"},
      {"https://a.0xg1", "https", "a.0xg1", std::nullopt, "/"},
      // Paths: dot segments resolved, the path set percent-encoded.
      {"https://a/b/../c/./d", "https", "a", std::nullopt, "/c/d"},
      {"https://a/%2e%2E/x/.", "https", "a", std::nullopt, "/x/"},
      {"https://a/..", "https", "a", std::nullopt, "/"},
      {"https://a/a b{}`\"<>", "https", "a", std::nullopt, "/a%20b%7B%7D%60%22%3C%3E"},
      {"https://a/\xC3\xBC%41", "https", "a", std::nullopt, "/%C3%BC%41"},
      {"file:///etc/hosts", "file", std::nullopt, std::nullopt, "/etc/hosts"},
      {"file://localhost/x", "file", std::nullopt, std::nullopt, "/x"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // ASSERT leaves the test here, since the checks below dereference the result; the rows after a
    // refused one are then not run.
    ASSERT_TRUE(url) << c.input << ": " << url_error_text(url.error());
    // EXPECT carries on after a mismatch, so one run can report several wrong fields and rows; the
    // input names the row.
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
  }
}

TEST(UrlTest, RefusesWithTheErrorKind) {
  struct Case {
    std::string input;
    UrlError error;
  };
  const Case cases[] = {
      {"", UrlError::RelativeUrlWithoutBase},
      {"dns.example", UrlError::RelativeUrlWithoutBase},
      {"1udp://x", UrlError::RelativeUrlWithoutBase},
      {"ud p://x", UrlError::RelativeUrlWithoutBase},
      {"://x", UrlError::RelativeUrlWithoutBase},
      {"udp://::1", UrlError::InvalidPort},
      {"udp://a:65536", UrlError::InvalidPort},
      {"udp://a:99999999999999999999", UrlError::InvalidPort},
      {"udp://a:5x", UrlError::InvalidPort},
      {"udp://a:1:2", UrlError::InvalidPort},
      {"udp://[::1]:-1", UrlError::InvalidPort},
      {"https://a:b", UrlError::InvalidPort},
      {"https://", UrlError::EmptyHost},
      {"https:///", UrlError::EmptyHost},
      {"https://:443", UrlError::EmptyHost},
      {"ftp://", UrlError::EmptyHost},
      {"udp://user@", UrlError::EmptyHost},
      {"https://user@/x", UrlError::EmptyHost},
      {"https://1.2.3.256", UrlError::InvalidIpv4Address},
      {"https://256.1.1.1", UrlError::InvalidIpv4Address},
      {"https://1.2.3.4.5", UrlError::InvalidIpv4Address},
      {"https://1.2.65536", UrlError::InvalidIpv4Address},
      {"https://0x100000000", UrlError::InvalidIpv4Address},
      {"https://99999999999999999999", UrlError::InvalidIpv4Address},
      {"https://1..2", UrlError::InvalidIpv4Address},
      {"https://09.1", UrlError::InvalidIpv4Address},
      {"udp://[::1", UrlError::InvalidIpv6Address},
      {"udp://[::1]x", UrlError::InvalidIpv6Address},
      {"udp://[]", UrlError::InvalidIpv6Address},
      {"udp://[:1]", UrlError::InvalidIpv6Address},
      {"udp://[1:2:3:4:5:6:7:8:9]", UrlError::InvalidIpv6Address},
      {"udp://[1:2:3:4:5:6:7]", UrlError::InvalidIpv6Address},
      {"udp://[1::2::3]", UrlError::InvalidIpv6Address},
      {"udp://[1:]", UrlError::InvalidIpv6Address},
      {"udp://[12345::]", UrlError::InvalidIpv6Address},
      {"udp://[::1.2.3.256]", UrlError::InvalidIpv6Address},
      {"udp://[::1.2.3]", UrlError::InvalidIpv6Address},
      {"udp://[::01.2.3.4]", UrlError::InvalidIpv6Address},
      {"udp://[1:2:3:4:5:6:7:1.2.3.4]", UrlError::InvalidIpv6Address},
      {"udp://[fe80::1%25eth0]", UrlError::InvalidIpv6Address},
      {"https://[g::]", UrlError::InvalidIpv6Address},
      {"udp://dns example", UrlError::InvalidDomainCharacter},
      {"udp://a<b", UrlError::InvalidDomainCharacter},
      {"udp://a|b", UrlError::InvalidDomainCharacter},
      {"udp://a^b", UrlError::InvalidDomainCharacter},
      {"udp://a]b", UrlError::InvalidDomainCharacter},
      {"udp://a\\b", UrlError::InvalidDomainCharacter},
      {std::string("udp://a\0b", 9), UrlError::InvalidDomainCharacter},
      {"https://a%b", UrlError::InvalidDomainCharacter},
      {"https://a%00b", UrlError::InvalidDomainCharacter},
      {"https://a%20b", UrlError::InvalidDomainCharacter},
      {"https://a\x7F", UrlError::InvalidDomainCharacter},
      {"file://a:1/", UrlError::InvalidDomainCharacter},
      {"https://b\xC3\xBC"
       "cher.example",
       UrlError::IdnaError},
      {"https://b%C3%BCcher.example", UrlError::IdnaError},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // The error may be read only from a failed parse, so a row that parses ends the test here.
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error(), c.error) << c.input << ": " << url_error_text(url.error());
  }
}

}  // namespace
}  // namespace tarvonic::dns
